// Any bytes as what a client sends the link server, fed to the request
// parser whole and in reads whose lengths the first bytes say, with small
// limits: both must end in the same state with the same request, and a
// whole request must keep within the limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "processing/link/http_request_parser.h"

namespace {

using halvorn::THttpParseState;
using halvorn::THttpRequestParser;

constexpr std::size_t kMaxHeader = 200;
constexpr std::size_t kMaxBody = 100;
constexpr std::size_t kMaxQuery = 40;

THttpRequestParser NewParser() {
  THttpRequestParser parser;
  parser.MaxHeaderBytes = kMaxHeader;
  parser.MaxBodyBytes = kMaxBody;
  parser.MaxQueryBytes = kMaxQuery;
  return parser;
}

// Feeds the reads in turn (their lengths in a cycle) until a state other
// than NeedMore comes.
void FeedParser(THttpRequestParser& parser, std::string_view input,
                const std::vector<std::size_t>& lengths) {
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < input.size(); ++i) {
    const std::size_t n = lengths[i % lengths.size()];
    if (parser.Append(input.substr(pos, n)) != THttpParseState::NeedMore) return;
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(1 + data[0] % 4, size - 1);
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < count; ++i) lengths.push_back(1 + data[1 + i] % 32);
  if (lengths.empty()) lengths.push_back(1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

  THttpRequestParser whole = NewParser();
  whole.Append(input);
  THttpRequestParser cut = NewParser();
  FeedParser(cut, input, lengths);
  if (whole.State() != cut.State()) std::abort();
  if (whole.State() != THttpParseState::Complete) return 0;

  const halvorn::TLinkHttpRequest& a = whole.Request();
  const halvorn::TLinkHttpRequest& b = cut.Request();
  if (a.Method != b.Method || a.Path != b.Path || a.Headers.Text() != b.Headers.Text() ||
      a.Body.Text() != b.Body.Text() || a.ContentLength != b.ContentLength ||
      a.ConnectionHeader != b.ConnectionHeader || a.HeadOnly != b.HeadOnly)
    std::abort();
  // Within the limits.
  const std::size_t question = a.Path.find('?');
  if (question != std::string::npos && a.Path.size() - question - 1 > kMaxQuery) std::abort();
  if (a.ContentLength > static_cast<std::int32_t>(kMaxBody)) std::abort();
  std::size_t headerBytes = a.Method.size() + a.Path.size();
  for (int i = 0; i < a.Headers.Count(); ++i) headerBytes += a.Headers[i].size();
  if (headerBytes > kMaxHeader) std::abort();
  // Once whole, more bytes change nothing.
  const std::string before = a.Body.Text();
  whole.Append("GET /other HTTP/1.1\r\n\r\n");
  if (whole.Request().Body.Text() != before || whole.State() != THttpParseState::Complete)
    std::abort();
  return 0;
}
