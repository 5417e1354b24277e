// Any bytes as a request to the link server, parsed and passed through its
// checks (Host, Origin, signature, nonce, the old key) to a table of
// commands that only record that they ran. The fuzzer cannot sign nor know
// a nonce: no command that changes something may run; without the old key
// anywhere in the request no command but "Image" may run, and a picture run
// so must not see the values it would record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/link_key.h"
#include "processing/link/http_request_parser.h"
#include "processing/link/link_server.h"

namespace {

constexpr char kRequestChecksKey[] = "0123456789abcdef0123456789abcdef";

// The bytes with each %XX replaced by the byte it stands for (once, as a
// link's values are decoded).
std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Recorder {
  std::string Command;
  std::string CId;
  std::string OrigUrl;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static halvorn::TCategorizeHttpServer* server = [] {
    halvorn::SetLinkKeyForTesting(kRequestChecksKey);
    return new halvorn::TCategorizeHttpServer();
  }();
  static Recorder* last = new Recorder();
  static bool bound = [] {
    for (const std::string& name : halvorn::LinkCommandNames())
      server->BindCommand(name, [name](halvorn::TCategorizeHttpServerSpawnedSocket& c,
                                       const halvorn::TQuorUrl& link, const halvorn::TStringList&) {
        *last = {name, link.Values("CId"), link.Values("OrigUrl")};
        c.SendHtml(200, name, "done");
      });
    return true;
  }();
  (void)bound;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  halvorn::THttpRequestParser parser;
  if (parser.Append(input) != halvorn::THttpParseState::Complete) return 0;
  const halvorn::TLinkHttpRequest& request = parser.Request();
  if (request.Path == "NOOP") return 0;
  // No socket: every reply goes nowhere.
  halvorn::TCategorizeHttpServerSpawnedSocket connection(server, nullptr);
  *last = {};
  connection.HandleRequest(request.Method, request.Path, request.Body, request.Headers);
  if (last->Command.empty()) return 0;
  if (halvorn::IsChangingLinkCommand(last->Command)) std::abort();
  if (input.find(kRequestChecksKey) == std::string_view::npos &&
      PercentDecoded(input).find(kRequestChecksKey) == std::string::npos) {
    if (last->Command != "Image") std::abort();
    if (!last->CId.empty() || !last->OrigUrl.empty()) std::abort();
  }
  return 0;
}
