#include "transport/http_response_reader.h"

#include <algorithm>

#include "foundation/text/code_page_1252.h"

namespace halvorn {

namespace {

constexpr std::string_view kHttpBlanks = " \t";

std::string_view TrimHttpBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kHttpBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kHttpBlanks);
  return text.substr(first, last - first + 1);
}

void DropTrailingCr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The value of a header line whose name is `name` (any case); false when the
// line has another name.
bool HeaderLineValue(const std::string& line, std::string_view name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  if (LowerCase1252(TrimHttpBlanks(std::string_view(line).substr(0, colon))) != name) return false;
  value = TrimHttpBlanks(std::string_view(line).substr(colon + 1));
  return true;
}

int HttpChunkHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

THttpResponseReader::THttpResponseReader(THttpReaderLimits limits) : FLimits(limits) {}

int THttpResponseReader::StatusOfLine(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return -1;
  const std::size_t gap = line.find(' ', first);
  if (gap == std::string_view::npos) return -1;
  const std::size_t start = line.find_first_not_of(' ', gap);
  if (start == std::string_view::npos) return -1;
  std::size_t end = line.find(' ', start);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view word = line.substr(start, end - start);
  if (word.size() != 3 || !std::all_of(word.begin(), word.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return -1;
  return (word[0] - '0') * 100 + (word[1] - '0') * 10 + (word[2] - '0');
}

THttpResponseReader::TState THttpResponseReader::Fail(const std::string& error, bool tooLarge) {
  FError = error;
  FTooLarge = tooLarge;
  FState = TState::Failed;
  return FState;
}

THttpResponseReader::TState THttpResponseReader::Feed(std::string_view bytes) {
  if (!bytes.empty()) FReceivedAnything = true;
  while (!bytes.empty() && (FState == TState::Header || FState == TState::Body)) {
    std::size_t used = 0;
    if (FState == TState::Header)
      used = FeedHeader(bytes);
    else if (FFraming == TFraming::Chunked)
      used = FeedChunked(bytes);
    else
      used = FeedBody(bytes);
    bytes.remove_prefix(used);
  }
  return FState;
}

THttpResponseReader::TState THttpResponseReader::Close() {
  if (FState == TState::Header) return Fail("Disconnected while reading header.");
  if (FState == TState::Body) {
    if (FFraming == TFraming::UntilClose) {
      FState = TState::Done;
      return FState;
    }
    return Fail("Connection dropped while reading body");
  }
  return FState;
}

std::size_t THttpResponseReader::FeedHeader(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && FState == TState::Header) {
    const std::size_t lf = bytes.find('\n', used);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    FHeaderBytes += end - used;
    if (FHeaderBytes > FLimits.MaxHeaderBytes) {
      Fail(kAnswerTooLarge, true);
      return bytes.size();
    }
    if (lf == std::string_view::npos) {
      FLine.append(bytes.substr(used));
      return bytes.size();
    }
    FLine.append(bytes.substr(used, lf - used));
    used = end;
    std::string line = std::move(FLine);
    FLine.clear();
    DropTrailingCr(line);
    if (!line.empty()) {
      AddHeaderLine(std::move(line));
    } else if (!FHeaderLines.empty()) {
      EndHeaderBlock();
    }
  }
  return used;
}

void THttpResponseReader::AddHeaderLine(std::string line) {
  // A folded line continues the header line before it (not the status line).
  if ((line[0] == ' ' || line[0] == '\t') && FHeaderLines.size() > 1) {
    FHeaderLines.back().append(" ").append(TrimHttpBlanks(line));
    return;
  }
  FHeaderLines.push_back(std::move(line));
}

void THttpResponseReader::EndHeaderBlock() {
  const int status = StatusOfLine(FHeaderLines.front());
  if (status >= 100 && status < 200 && status != 101) {
    // The count says how many were dropped: the one past the cap is
    // refused, not counted.
    if (FInterim >= FLimits.MaxInterimAnswers) {
      Fail(kAnswerTooLarge, true);
      return;
    }
    ++FInterim;
    FHeaderLines.clear();
    FHeaderBytes = 0;
    return;
  }
  FStatus = status;
  if (!ChooseFraming()) return;
  FState = FFraming == TFraming::None ? TState::Done : TState::Body;
}

bool THttpResponseReader::ChooseFraming() {
  if (FStatus < 200 || FStatus == 204 || FStatus == 304) {
    FFraming = TFraming::None;
    return true;
  }
  std::string lastCoding;
  bool haveCoding = false;
  bool haveLength = false;
  std::uint64_t length = 0;
  for (std::size_t i = 1; i < FHeaderLines.size(); ++i) {
    std::string_view value;
    if (HeaderLineValue(FHeaderLines[i], "transfer-encoding", value)) {
      const std::size_t comma = value.rfind(',');
      const std::string_view coding =
          TrimHttpBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
      if (!coding.empty()) {
        lastCoding = LowerCase1252(coding);
        haveCoding = true;
      }
    } else if (HeaderLineValue(FHeaderLines[i], "content-length", value)) {
      // A list of equal values counts as one (RFC 9110, 8.6).
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view digits = TrimHttpBlanks(value.substr(start, comma - start));
        if (digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          Fail("Bad Content-Length: " + std::string(value));
          return false;
        }
        const std::uint64_t number = std::stoull(std::string(digits));
        if (haveLength && number != length) {
          Fail("Conflicting Content-Length");
          return false;
        }
        haveLength = true;
        length = number;
        start = comma + 1;
      }
    }
  }
  if (haveCoding) {
    // Chunked wins over any Content-Length; another last coding runs until close.
    FFraming = lastCoding == "chunked" ? TFraming::Chunked : TFraming::UntilClose;
    FChunkStep = TChunkStep::Size;
    return true;
  }
  if (haveLength) {
    if (length > FLimits.MaxBodyBytes) {
      Fail(kAnswerTooLarge, true);
      return false;
    }
    FFraming = length == 0 ? TFraming::None : TFraming::Length;
    FRemaining = length;
    return true;
  }
  FFraming = TFraming::UntilClose;
  return true;
}

std::size_t THttpResponseReader::FeedBody(std::string_view bytes) {
  if (FFraming == TFraming::Length) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, bytes.size()));
    FBody.append(bytes.substr(0, take));
    FRemaining -= take;
    if (FRemaining == 0) FState = TState::Done;
    return bytes.size();  // anything after the answer is dropped
  }
  if (FBody.size() + bytes.size() > FLimits.MaxBodyBytes) {
    // The body as far as the cap, however the bytes came in pieces.
    FBody.append(bytes.substr(0, FLimits.MaxBodyBytes - FBody.size()));
    Fail(kAnswerTooLarge, true);
    return bytes.size();
  }
  FBody.append(bytes);
  return bytes.size();
}

std::size_t THttpResponseReader::FeedChunked(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && FState == TState::Body) {
    if (FChunkStep == TChunkStep::Data) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, bytes.size() - used));
      FBody.append(bytes.substr(used, take));
      used += take;
      FRemaining -= take;
      if (FRemaining == 0) FChunkStep = TChunkStep::DataEnd;
      continue;
    }
    // The other steps read a line.
    const std::size_t start = used;
    const std::size_t lf = bytes.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    FLine.append(bytes.substr(start, end - start));
    used = lf == std::string_view::npos ? bytes.size() : lf + 1;
    bool tooLarge = false;
    if (FChunkStep == TChunkStep::Trailer) {
      FHeaderBytes += used - start;
      tooLarge = FHeaderBytes > FLimits.MaxHeaderBytes;
    } else {
      tooLarge = FLine.size() > FLimits.MaxChunkLineBytes;
    }
    if (tooLarge) {
      Fail(kAnswerTooLarge, true);
      return bytes.size();
    }
    if (lf == std::string_view::npos) break;
    std::string line = std::move(FLine);
    FLine.clear();
    DropTrailingCr(line);
    switch (FChunkStep) {
      case TChunkStep::Size: {
        std::string_view size = line;
        const std::size_t semicolon = size.find(';');
        if (semicolon != std::string_view::npos) size = size.substr(0, semicolon);
        size = TrimHttpBlanks(size);
        std::uint64_t number = 0;
        if (size.empty() || size.size() > 15) {
          Fail("Bad chunk size");
          return bytes.size();
        }
        for (char c : size) {
          const int digit = HttpChunkHexDigit(c);
          if (digit < 0) {
            Fail("Bad chunk size");
            return bytes.size();
          }
          number = number * 16 + static_cast<std::uint64_t>(digit);
        }
        if (number == 0) {
          FChunkStep = TChunkStep::Trailer;
          FHeaderBytes = 0;
        } else if (FBody.size() + number > FLimits.MaxBodyBytes) {
          Fail(kAnswerTooLarge, true);
          return bytes.size();
        } else {
          FRemaining = number;
          FChunkStep = TChunkStep::Data;
        }
        break;
      }
      case TChunkStep::DataEnd:
        if (!line.empty()) {
          Fail("Bad chunk end");
          return bytes.size();
        }
        FChunkStep = TChunkStep::Size;
        break;
      case TChunkStep::Trailer:
        if (line.empty()) FState = TState::Done;
        break;
      case TChunkStep::Data:
        break;
    }
  }
  return FState == TState::Body ? used : bytes.size();
}

}  // namespace halvorn
