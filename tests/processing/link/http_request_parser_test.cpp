// The link server's request parser on its own: every request of the table
// split into two reads at every byte (and byte by byte) ends as it does in
// one read, with the limits held at their edges.
#include "processing/link/http_request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorn {
namespace {

struct Outcome {
  THttpParseState State;
  std::string Summary;  // method|path|headers|body|length|connection|head
};

Outcome Parse(const std::vector<std::string>& reads) {
  THttpRequestParser parser;
  parser.MaxHeaderBytes = 64;
  parser.MaxBodyBytes = 16;
  parser.MaxQueryBytes = 10;
  parser.MaxHeaderLines = 3;
  for (const std::string& read : reads)
    if (parser.Append(read) != THttpParseState::NeedMore) break;
  const TLinkHttpRequest& r = parser.Request();
  return {parser.State(), r.Method + "|" + r.Path + "|" + r.Headers.Text() + "|" + r.Body.Text() +
                              "|" + std::to_string(r.ContentLength) + "|" +
                              std::to_string(r.ConnectionHeader) + "|" +
                              (r.HeadOnly ? "head" : "")};
}

TEST(HttpRequestParser, SameRequestWhereverTheReadsSplitIt) {
  using S = THttpParseState;
  const std::string header62 = "GET / HTTP/1.1\r\nX: " + std::string(62 - 19, 'y');
  const struct Row {
    std::string Bytes;
    S State;
    std::string Summary;  // checked when not empty
  } rows[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", S::Complete,
       "GET|/a?b=1|Host: x\r\nConnection: close\r\n|GET /a?b=1 HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n|-1|1|"},
      // The body, CR LF CR LF and all; the bytes after it are not this
      // request's.
      {"POST /p HTTP/1.1\r\ncontent-LENGTH: 10\r\n\r\na=1\r\n\r\nb=2GET", S::Complete,
       "POST|/p|content-LENGTH: 10\r\n|a=1\r\n\r\nb=2\r\n|10|2|"},
      {"HEAD /h HTTP/1.1\r\nConnection: Close, Keep-Alive\r\n\r\n", S::Complete,
       "HEAD|/h|Connection: Close, Keep-Alive\r\n|HEAD /h HTTP/1.1\r\nConnection: Close, "
       "Keep-Alive\r\n|-1|0|head"},
      // HTTP/1.0 keeps the connection only when it asks to; without a
      // version the request names no preference.
      {"GET /a HTTP/1.0\r\n\r\n", S::Complete, "GET|/a||GET /a HTTP/1.0\r\n|-1|1|"},
      {"GET /a http/1.0\r\nHost: x\r\n\r\n", S::Complete,
       "GET|/a|Host: x\r\n|GET /a http/1.0\r\nHost: x\r\n|-1|1|"},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", S::Complete,
       "GET|/a|Connection: keep-alive\r\n|GET /a HTTP/1.0\r\nConnection: keep-alive\r\n|-1|0|"},
      {"GET /a HTTP/1.1\r\n\r\n", S::Complete, "GET|/a||GET /a HTTP/1.1\r\n|-1|2|"},
      {"GET /a\r\n\r\n", S::Complete, "GET|||GET /a\r\n|-1|2|"},
      {"GET /q?0123456789 HTTP/1.1\r\n\r\n", S::Complete, ""},
      {"GET /q?0123456789A HTTP/1.1\r\n\r\n", S::QueryTooLong, ""},
      {"POST /p HTTP/1.1\r\nContent-Length: 17\r\n\r\n", S::BodyTooLarge, ""},
      {"POST /p HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", S::BodyTooLarge, ""},
      {"POST /p HTTP/1.1\r\nContent-Length: -5\r\n\r\nrest", S::Complete, ""},
      {"\r\n\r\n\r\n\r\n", S::Malformed, ""},
      // A header whose end reaches the limit exactly, however its CR LF
      // CR LF is cut, and one a byte longer.
      {header62 + "zz\r\n\r\n", S::Complete, ""},
      {header62 + "zzz\r\n\r\n", S::HeaderTooLarge, ""},
      {header62 + "zzzzzzzz", S::HeaderTooLarge, ""},
      {"GET / HTTP/1.1\r\nX: y", S::NeedMore, ""},
      // At most three header lines; blank ones do not count, lone CR or LF
      // end lines as CR LF does.
      {"GET / HTTP/1.1\r\nA\r\nB\r\nC\r\n\r\n", S::Complete, ""},
      {"GET / HTTP/1.1\r\nA\r\n\r\r\nB\nC\r\n\r\n", S::Complete, ""},
      {"GET / HTTP/1.1\r\nA\r\nB\r\nC\r\nD\r\n\r\n", S::TooManyHeaderLines, ""},
      {"GET / HTTP/1.1\r\nA\rB\nC\rD\r\n\r\n", S::TooManyHeaderLines, ""},
      // Refused before the header's end comes.
      {"GET / HTTP/1.1\r\nA\r\nB\r\nC\r\nD", S::TooManyHeaderLines, ""},
      // Whichever limit its bytes reach first, in one read or many: a line
      // too many long before the header's length is too large, and the
      // length too large before a line too many.
      {"GET / HTTP/1.1\r\nA\r\nB\r\nC\r\nD\r\n" + std::string(80, 'x'), S::TooManyHeaderLines, ""},
      {"GET / HTTP/1.1\r\nA\r\n" + std::string(70, 'x') + "\r\nB\r\nC\r\nD\r\n\r\n",
       S::HeaderTooLarge, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Bytes);
    const Outcome whole = Parse({row.Bytes});
    EXPECT_EQ(whole.State, row.State);
    if (!row.Summary.empty()) {
      EXPECT_EQ(whole.Summary, row.Summary);
    }
    std::vector<std::string> bytes;
    for (char c : row.Bytes) bytes.emplace_back(1, c);
    const Outcome single = Parse(bytes);
    EXPECT_EQ(single.State, whole.State);
    EXPECT_EQ(single.Summary, whole.Summary);
    for (std::size_t cut = 1; cut < row.Bytes.size(); ++cut) {
      const Outcome two = Parse({row.Bytes.substr(0, cut), row.Bytes.substr(cut)});
      ASSERT_EQ(two.State, whole.State) << "cut at " << cut;
      ASSERT_EQ(two.Summary, whole.Summary) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace halvorn
