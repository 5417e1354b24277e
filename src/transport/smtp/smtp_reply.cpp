#include "transport/smtp/smtp_reply.h"

#include <algorithm>
#include <utility>

#include "foundation/text/code_page_1252.h"

namespace halvorn {

int SmtpLineCode(std::string_view line) {
  if (line.size() < 3) return 0;
  const char a = line[0], b = line[1], c = line[2];
  if (a < '2' || a > '5' || b < '0' || b > '5' || c < '0' || c > '9') return 0;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
  return (a - '0') * 100 + (b - '0') * 10 + (c - '0');
}

bool SmtpLineContinues(std::string_view line) {
  return SmtpLineCode(line) != 0 && line.size() > 3 && line[3] == '-';
}

namespace {

// Looks for an extension keyword of an EHLO reply (the first line names the
// server and offers nothing); true when offered, the parameters of every
// line that offers it upper-cased into `parameters`.
bool FindEhloKeyword(std::string_view reply, std::string_view keyword,
                     std::vector<std::string>& parameters) {
  const std::string wanted = UpperCase1252(std::string(keyword));
  bool found = false;
  bool first = true;
  for (std::size_t start = 0; start < reply.size();) {
    const std::size_t end = reply.find("\r\n", start);
    const std::string_view line =
        reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? reply.size() : end + 2;
    if (first || line.size() < 4) {
      first = false;
      continue;
    }
    // A TAB between the words is read as the blank RFC 5321 asks for.
    std::string upper = UpperCase1252(std::string(line.substr(4)));
    std::replace(upper.begin(), upper.end(), '\t', ' ');
    if (upper.compare(0, wanted.size(), wanted) != 0) continue;
    if (upper.size() > wanted.size() && upper[wanted.size()] != ' ' && upper[wanted.size()] != '=')
      continue;
    std::string word;
    for (std::size_t i = wanted.size(); i <= upper.size(); ++i) {
      if (i == upper.size() || upper[i] == ' ' || upper[i] == '=') {
        if (!word.empty()) parameters.push_back(word);
        word.clear();
      } else {
        word += upper[i];
      }
    }
    found = true;
  }
  return found;
}

}  // namespace

std::vector<std::string> EhloKeywordParameters(std::string_view reply, std::string_view keyword) {
  std::vector<std::string> found;
  FindEhloKeyword(reply, keyword, found);
  return found;
}

bool EhloOffers(std::string_view reply, std::string_view keyword) {
  std::vector<std::string> parameters;
  return FindEhloKeyword(reply, keyword, parameters);
}

TSmtpReply ContinueSmtpReply(std::string firstLine,
                             const std::function<bool(std::string& line)>& readLine,
                             const TSmtpReplyLimits& limits) {
  TSmtpReply reply;
  reply.Text = std::move(firstLine);
  int code = SmtpLineCode(reply.Text);
  bool sameCode = true;
  bool more = SmtpLineContinues(reply.Text);
  int lines = 1;
  for (;;) {
    if (reply.Text.size() > limits.MaxBytes) {
      reply.End = TSmtpReply::TooLong;
      return reply;
    }
    if (!more) break;
    if (lines >= limits.MaxLines) {
      reply.End = TSmtpReply::TooLong;
      return reply;
    }
    std::string line;
    if (!readLine(line)) {
      reply.End = TSmtpReply::ReadFailed;
      return reply;
    }
    ++lines;
    const int lineCode = SmtpLineCode(line);
    if (lineCode != code) sameCode = false;
    more = SmtpLineContinues(line);
    reply.Text += "\r\n";
    reply.Text += line;
  }
  reply.End = TSmtpReply::Whole;
  reply.Code = sameCode ? code : 0;
  return reply;
}

TSmtpReply ReadSmtpReply(const std::function<bool(std::string& line)>& readLine,
                         const TSmtpReplyLimits& limits) {
  std::string first;
  if (!readLine(first)) {
    TSmtpReply failed;
    failed.End = TSmtpReply::ReadFailed;
    return failed;
  }
  return ContinueSmtpReply(std::move(first), readLine, limits);
}

}  // namespace halvorn
