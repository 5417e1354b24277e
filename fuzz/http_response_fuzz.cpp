// Reads any bytes as an HTTP answer twice, whole and cut into reads where the
// first byte says, under small caps: both must end alike (state, error,
// status, header lines, body); the caps must hold; a completed chunked body
// written out again in chunks must read back the same. The rest of the input
// is also read as a Set-Cookie value and a Digest challenge, which must not
// fault and must answer within what they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/http_client.h"
#include "transport/http_response_reader.h"

namespace {

using halvorn::THttpReaderLimits;
using halvorn::THttpResponseReader;

THttpReaderLimits SmallLimits() {
  THttpReaderLimits limits;
  limits.MaxHeaderBytes = 512;
  limits.MaxInterimAnswers = 2;
  limits.MaxBodyBytes = 1024;
  limits.MaxChunkLineBytes = 32;
  return limits;
}

THttpResponseReader ReadInSteps(std::string_view input, std::size_t step, bool close) {
  THttpResponseReader reader(SmallLimits());
  for (std::size_t pos = 0; pos < input.size(); pos += step) reader.Feed(input.substr(pos, step));
  if (close) reader.Close();
  return reader;
}

bool SameOutcome(const THttpResponseReader& a, const THttpResponseReader& b) {
  return a.State() == b.State() && a.Error() == b.Error() && a.Status() == b.Status() &&
         a.Body() == b.Body() && a.HeaderLines() == b.HeaderLines() &&
         a.InterimAnswers() == b.InterimAnswers();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const bool close = (data[0] & 0x80) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const THttpResponseReader whole = ReadInSteps(input, input.size() + 1, close);
  const THttpResponseReader cut = ReadInSteps(input, step, close);
  if (!SameOutcome(whole, cut)) std::abort();

  const THttpReaderLimits limits = SmallLimits();
  if (cut.Body().size() > limits.MaxBodyBytes) std::abort();
  if (cut.InterimAnswers() > limits.MaxInterimAnswers) std::abort();
  std::size_t headerBytes = 0;
  for (const std::string& line : cut.HeaderLines()) headerBytes += line.size();
  if (headerBytes > limits.MaxHeaderBytes) std::abort();
  if (cut.State() == THttpResponseReader::TState::Failed && cut.Error().empty()) std::abort();

  // Any body, sent chunked in pieces of `step`, comes back whole.
  if (cut.State() == THttpResponseReader::TState::Done) {
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string& body = cut.Body();
    static const char* const kHex = "0123456789abcdef";
    for (std::size_t pos = 0; pos < body.size(); pos += step) {
      const std::size_t n = std::min(step, body.size() - pos);
      chunked += kHex[n >> 4];
      chunked += kHex[n & 15];
      chunked += "\r\n" + body.substr(pos, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    THttpResponseReader again(SmallLimits());
    again.Feed(chunked);
    if (again.State() != THttpResponseReader::TState::Done || again.Body() != body) std::abort();
  }

  const std::string text(input);
  halvorn::THttpCookie cookie;
  if (cookie.Parse(text) && (cookie.Name.empty() || cookie.Domain.empty())) std::abort();
  std::string realm;
  std::string nonce;
  std::string qop;
  std::string opaque;
  halvorn::ParseDigestChallenge(text, realm, nonce, qop, &opaque);
  if (realm.size() > text.size() || nonce.size() > text.size()) std::abort();
  return 0;
}
