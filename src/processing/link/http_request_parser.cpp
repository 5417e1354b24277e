#include "processing/link/http_request_parser.h"

#include <algorithm>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"

namespace halvorn {

namespace {

bool ContainsNoCase(const std::string& text, const std::string& part) {
  return LowerCase1252(text).find(LowerCase1252(part)) != std::string::npos;
}

}  // namespace

void THttpRequestParser::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FLinesCountedTo = 0;
  FLinesSoFar = 0;
  FInLine = false;
  FHeaderDone = false;
  FBodyStart = 0;
  FState = THttpParseState::NeedMore;
  FRequest = TLinkHttpRequest();
}

THttpParseState THttpRequestParser::Append(std::string_view bytes) {
  if (FState != THttpParseState::NeedMore) return FState;
  FData.append(bytes);
  if (!FHeaderDone) {
    if (FData.size() < 5) return FState;
    // One pass over the new bytes, byte by byte in the order they came,
    // stopping at the first of: the header's end (CR LF CR LF, not at the
    // very start), a line too many, or a header too long. Every verdict is
    // the one a single read would give, and a refused header costs only the
    // bytes up to its refusal, however much of it came in this read.
    std::size_t end = std::string::npos;
    for (; FLinesCountedTo < FData.size(); ++FLinesCountedTo) {
      const std::size_t i = FLinesCountedTo;
      if (i >= 4 && FData[i] == '\n' && FData[i - 1] == '\r' && FData[i - 2] == '\n' &&
          FData[i - 3] == '\r') {
        end = i - 3;
        break;
      }
      // Without an end through this byte, the header is at least as long as
      // the bytes before its last three.
      if (i >= MaxHeaderBytes + 3) return FState = THttpParseState::HeaderTooLarge;
      const char c = FData[i];
      const bool lineEnd = c == '\r' || c == '\n';
      if (!lineEnd && !FInLine && ++FLinesSoFar > MaxHeaderLines + 1)
        return FState = THttpParseState::TooManyHeaderLines;
      FInLine = !lineEnd;
    }
    if (end == std::string::npos) return FState;
    FHeaderDone = true;
    FState = ParseHeader(end);
    if (FState != THttpParseState::NeedMore) return FState;
  }
  if (FRequest.ContentLength > 0) {
    const auto length = static_cast<std::size_t>(FRequest.ContentLength);
    if (FData.size() - FBodyStart < length) return FState;
    FRequest.Body.SetText(std::string_view(FData).substr(FBodyStart, length));
  }
  return FState = THttpParseState::Complete;
}

THttpParseState THttpRequestParser::ParseHeader(std::size_t end) {
  // The lines that are not blank, counted before any is copied: the runs of
  // characters between line ends.
  std::size_t nonBlank = 0;
  bool inLine = false;
  for (std::size_t i = 0; i < end; ++i) {
    const bool lineEnd = FData[i] == '\r' || FData[i] == '\n';
    if (!lineEnd && !inLine) ++nonBlank;
    inLine = !lineEnd;
  }
  if (nonBlank > MaxHeaderLines + 1) return THttpParseState::TooManyHeaderLines;
  TStringList lines;
  lines.SetText(std::string_view(FData).substr(0, end));
  TStringList kept;
  for (int i = 0; i < lines.Count(); ++i)
    if (!lines[i].empty()) kept.Add(lines[i]);
  if (kept.Count() == 0) return THttpParseState::Malformed;

  const std::string& first = kept[0];
  const std::size_t space = first.find(' ');
  FRequest.Method = first.substr(0, space);
  FRequest.HeadOnly = LowerCase1252(FRequest.Method) == "head";
  if (space != std::string::npos) {
    const std::size_t next = first.find(' ', space + 1);
    if (next != std::string::npos) FRequest.Path = first.substr(space + 1, next - space - 1);
  }
  for (int i = 1; i < kept.Count(); ++i) FRequest.Headers.Add(kept[i]);

  bool lengthSeen = false;
  FRequest.ConnectionHeader = 2;
  for (int i = 0; i < FRequest.Headers.Count(); ++i) {
    const std::string& line = FRequest.Headers[i];
    if (!lengthSeen && StartsText1252(line, "Content-length:")) {
      lengthSeen = true;
      // The value from the 16th character on.
      const std::string value = TrimText(line.substr(15, 999));
      // A number too large for 32 bits is as much too large as any other.
      const bool digits =
          !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      std::int32_t n = 0;
      if (digits && value.size() > 9)
        FRequest.ContentLength = static_cast<std::int32_t>(
            std::min<std::size_t>(MaxBodyBytes, INT32_MAX - 1) + 1);
      else
        FRequest.ContentLength = TryStrToInt(value, n) ? n : 0;
    } else if (StartsText1252(line, "Connection:")) {
      // Keep-Alive wins over Close on the same line.
      if (ContainsNoCase(line, "Keep-Alive"))
        FRequest.ConnectionHeader = 0;
      else if (ContainsNoCase(line, "Close"))
        FRequest.ConnectionHeader = 1;
    }
  }

  // HTTP/1.0 keeps a connection only when it asks to: its client waits for
  // the close to end a reply.
  if (FRequest.ConnectionHeader == 2 && space != std::string::npos) {
    const std::size_t next = first.find(' ', space + 1);
    const std::string version =
        next == std::string::npos ? std::string() : UpperCase1252(TrimText(first.substr(next + 1)));
    if (version == "HTTP/1.0" || version.rfind("HTTP/0.", 0) == 0) FRequest.ConnectionHeader = 1;
  }

  const std::size_t question = FRequest.Path.find('?');
  if (question != std::string::npos && FRequest.Path.size() - question - 1 > MaxQueryBytes)
    return THttpParseState::QueryTooLong;
  if (FRequest.ContentLength > 0) {
    if (static_cast<std::size_t>(FRequest.ContentLength) > MaxBodyBytes)
      return THttpParseState::BodyTooLarge;
    FBodyStart = end + 4;
  } else {
    // No body: the handlers read the header's own lines in its place.
    FRequest.Body = lines;
  }
  return THttpParseState::NeedMore;
}

}  // namespace halvorn
