// The request side of the local link server's HTTP: bytes in, as many reads
// as the peer likes, one request out. It finds the end of the header (the
// first CR LF CR LF after the first byte; the search resumes where it
// stopped), splits the request line, reads Content-Length and the
// connection preference, waits for the body, and holds the limits: the
// header and the body each at most `MaxHeaderBytes`/`MaxBodyBytes`, the
// header at most `MaxHeaderLines` lines after the request line (browsers
// send fewer than 30; a request's cost grows with its lines), the query at
// most `MaxQueryBytes`. The first request found is the same
// whatever way its bytes were split into reads.
//
// No sockets and no logging: the connection owns a parser and turns its
// results into replies. Not thread-safe; one parser per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text/string_list.h"

namespace halvorn {

enum class THttpParseState {
  NeedMore,        // no whole request yet
  Complete,        // Request() holds one
  Malformed,       // the header holds no line at all
  HeaderTooLarge,  // the header is longer than MaxHeaderBytes
  TooManyHeaderLines,  // more than MaxHeaderLines lines after the request line
  BodyTooLarge,    // Content-Length is above MaxBodyBytes
  QueryTooLong,    // the path's query is longer than MaxQueryBytes
};

struct TLinkHttpRequest {
  std::string Method;
  // The request line's second word, empty when the line has fewer than
  // three.
  std::string Path;
  // The header's lines after the request line, blank ones left out.
  TStringList Headers;
  // The body's lines for a positive Content-Length; otherwise the header's
  // own lines again (request line included).
  TStringList Body;
  // Content-Length as given (the first one); -1 without one, 0 when it is
  // no number.
  std::int32_t ContentLength = -1;
  // 0 "Keep-Alive", 1 "Close" (or none given by an HTTP/1.0 request), 2
  // none given.
  std::uint8_t ConnectionHeader = 2;
  bool HeadOnly = false;  // a HEAD request
};

class THttpRequestParser {
 public:
  std::size_t MaxHeaderBytes = 64 * 1024;
  std::size_t MaxBodyBytes = 64 * 1024;
  std::size_t MaxQueryBytes = 9999;
  std::size_t MaxHeaderLines = 100;

  // Adds bytes the peer sent and parses as far as they go. Once a state
  // other than NeedMore is reached it stays, and further bytes are ignored,
  // until Clear.
  THttpParseState Append(std::string_view bytes);
  THttpParseState State() const { return FState; }
  // The request: whole once Complete; its method, connection preference and
  // HEAD flag are known too in the BodyTooLarge and QueryTooLong states.
  const TLinkHttpRequest& Request() const { return FRequest; }
  // True once any byte of a request has come.
  bool Started() const { return !FData.empty() || FState != THttpParseState::NeedMore; }
  // Forgets the request and every buffered byte (a later request in the
  // same read included).
  void Clear();

 private:
  THttpParseState ParseHeader(std::size_t end);

  std::string FData;
  // The header's bytes looked at so far, and the lines that are not blank
  // among them (runs of characters between line ends): a header of too many
  // lines, or too long, is refused at the byte that makes it so, before the
  // rest of it is looked at.
  std::size_t FLinesCountedTo = 0;
  std::size_t FLinesSoFar = 0;
  bool FInLine = false;
  bool FHeaderDone = false;
  std::size_t FBodyStart = 0;
  THttpParseState FState = THttpParseState::NeedMore;
  TLinkHttpRequest FRequest;
};

}  // namespace halvorn
