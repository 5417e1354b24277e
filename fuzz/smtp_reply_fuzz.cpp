// Arbitrary bytes as the lines a server answers with (cut at LF; bytes after
// the last LF are a line that never comes): the one reply reader of the
// program's SMTP clients. Checked against a plain reading of RFC 5321's
// grammar: the reply is the lines up to the first that does not continue
// ("ddd-"), nothing beyond it is read, its code is the digits every line
// shares (0 for a garbled reply), and no reply outgrows its limits. Reading
// the first line apart (as the address check does) answers the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/smtp/smtp_reply.h"

namespace {

int Digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// The reference: a line's code, or 0.
int ReferenceCode(const std::string& line) {
  if (line.size() < 3) return 0;
  const int a = Digit(line[0]), b = Digit(line[1]), c = Digit(line[2]);
  if (a < 2 || a > 5 || b < 0 || b > 5 || c < 0) return 0;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
  return a * 100 + b * 10 + c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Small limits now and then, so that the fuzzer reaches them.
  TSmtpReplyLimits limits;
  if (size > 0 && data[0] == '9') limits = {200, 3};

  std::size_t next = 0;
  auto readLine = [&](std::string& line) {
    if (next >= lines.size()) return false;
    line = lines[next++];
    return true;
  };
  const TSmtpReply reply = ReadSmtpReply(readLine, limits);

  // The reference reading.
  std::size_t used = 0;
  std::string text;
  int code = -1;
  bool same = true;
  TSmtpReply::TEnd end = TSmtpReply::ReadFailed;
  for (;;) {
    if (used >= lines.size()) break;
    const std::string& line = lines[used++];
    text += (used > 1 ? "\r\n" : "") + line;
    const int lineCode = ReferenceCode(line);
    if (code < 0) code = lineCode;
    if (lineCode != code) same = false;
    if (text.size() > limits.MaxBytes) {
      end = TSmtpReply::TooLong;
      break;
    }
    const bool continues = lineCode != 0 && line.size() > 3 && line[3] == '-';
    if (!continues) {
      end = TSmtpReply::Whole;
      break;
    }
    if (static_cast<int>(used) >= limits.MaxLines) {
      end = TSmtpReply::TooLong;
      break;
    }
  }
  if (lines.empty()) {
    if (reply.End != TSmtpReply::ReadFailed || !reply.Text.empty()) std::abort();
    return 0;
  }
  if (reply.End != end || next != used || reply.Text != text) std::abort();
  const int expectedCode = end == TSmtpReply::Whole && same ? code : 0;
  if (reply.Code != expectedCode) std::abort();
  if (reply.Positive() != (expectedCode >= 200 && expectedCode < 400)) std::abort();

  // The first line read apart: the same reply.
  next = 0;
  std::string first;
  readLine(first);
  const TSmtpReply apart = ContinueSmtpReply(first, readLine, limits);
  if (apart.End != reply.End || apart.Code != reply.Code || apart.Text != reply.Text ||
      next != used)
    std::abort();
  return 0;
}
