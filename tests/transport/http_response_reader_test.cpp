// Reading an HTTP answer from bytes: framing by status, Content-Length,
// chunked and close; interim answers; the caps; the same outcome however the
// bytes are cut into reads.
#include "transport/http_response_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorn {
namespace {

using TState = THttpResponseReader::TState;

struct ReaderRow {
  const char* Name;
  std::string Bytes;
  bool CloseAtEnd;  // the peer closes after the bytes
  TState Expected;
  int Status;
  std::string Body;
  std::string Error;
};

THttpResponseReader ReadCut(const std::string& bytes, std::size_t cut, bool close) {
  THttpResponseReader reader;
  reader.Feed(std::string_view(bytes).substr(0, cut));
  reader.Feed(std::string_view(bytes).substr(cut));
  if (close) reader.Close();
  return reader;
}

TEST(HttpResponseReader, FramesEachAnswerAlikeAtEverySplit) {
  using namespace std::string_literals;
  const ReaderRow rows[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, TState::Done, 200,
       "hello", ""},
      {"bytes after the answer are ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false, TState::Done, 200, "he", ""},
      {"binary body kept exactly", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\na\nb\0\r\xe9\r"s,
       false, TState::Done, 200, "a\nb\0\r\xe9\r"s, ""},
      {"bare LF header", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, TState::Done, 200,
       "ok", ""},
      {"leading empty lines skipped", "\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false,
       TState::Done, 204, "", ""},
      {"204 has no body though Content-Length says",
       "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, TState::Done, 204, "", ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, TState::Done, 304, "", ""},
      {"100 then 207", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 207 Multi\r\nContent-Length: 3\r\n\r\nxml",
       false, TState::Done, 207, "xml", ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 207 Multi\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n"
       "A\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       false, TState::Done, 207, "abc0123456789", ""},
      {"chunked wins over Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       false, TState::Done, 200, "ok", ""},
      {"207 without length runs until close", "HTTP/1.1 207 Multi\r\n\r\n<a/>\n<b/>", true,
       TState::Done, 207, "<a/>\n<b/>", ""},
      {"200 without length runs until close as well", "HTTP/1.0 200 OK\r\n\r\nbody", true,
       TState::Done, 200, "body", ""},
      {"no status line: no body", "garbage\r\n\r\nmore", false, TState::Done, -1, "", ""},
      {"equal Content-Length values", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false,
       TState::Done, 200, "ok", ""},
      {"conflicting Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false,
       TState::Failed, 200, "", "Conflicting Content-Length"},
      {"Content-Length no number", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", false,
       TState::Failed, 200, "", "Bad Content-Length: 1e3"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       TState::Failed, 200, "", "Bad chunk size"},
      {"chunk data longer than said",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", false,
       TState::Failed, 200, "ab", "Bad chunk end"},
      {"cut in the header", "HTTP/1.1 200 OK\r\nContent-", true, TState::Failed, -1, "",
       "Disconnected while reading header."},
      {"nothing at all", "", true, TState::Failed, -1, "", "Disconnected while reading header."},
      {"cut in a length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
       TState::Failed, 200, "abc", "Connection dropped while reading body"},
      {"cut in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       true, TState::Failed, 200, "ab", "Connection dropped while reading body"},
      {"still waiting", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, TState::Body,
       200, "abc", ""},
  };
  for (const ReaderRow& row : rows) {
    SCOPED_TRACE(row.Name);
    for (std::size_t cut = 0; cut <= row.Bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const THttpResponseReader reader = ReadCut(row.Bytes, cut, row.CloseAtEnd);
      ASSERT_EQ(reader.State(), row.Expected);
      EXPECT_EQ(reader.Status(), row.Status);
      EXPECT_EQ(reader.Body(), row.Body);
      EXPECT_EQ(reader.Error(), row.Error);
    }
    // And one byte a read.
    THttpResponseReader bytewise;
    for (char c : row.Bytes) bytewise.Feed(std::string_view(&c, 1));
    if (row.CloseAtEnd) bytewise.Close();
    EXPECT_EQ(bytewise.State(), row.Expected);
    EXPECT_EQ(bytewise.Body(), row.Body);
  }
}

TEST(HttpResponseReader, KeepsTheFinalHeaderWithFoldedLines) {
  THttpResponseReader reader;
  reader.Feed(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\",\r\n"
      "\tnonce=\"n\"\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(reader.State(), TState::Done);
  EXPECT_EQ(reader.InterimAnswers(), 1);
  const std::vector<std::string> expected = {"HTTP/1.1 401 Unauthorized",
                                             "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"",
                                             "Content-Length: 0"};
  EXPECT_EQ(reader.HeaderLines(), expected);
}

TEST(HttpResponseReader, EachCapEndsTheAnswerAsTooLarge) {
  THttpReaderLimits limits;  // the client's: 64 KiB, 5, 16 MiB, 1 KiB
  struct CapRow {
    const char* Name;
    std::string Bytes;
  };
  std::string interim;
  for (int i = 0; i < 6; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  const CapRow rows[] = {
      {"header over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"a header line without end", "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a')},
      {"six interim answers", interim + "HTTP/1.1 200 OK\r\n\r\n"},
      {"Content-Length over the body cap",
       "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n"},
      {"chunk over the body cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n"},
      {"chunk-size line over 1 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1100, 'e')},
  };
  for (const CapRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THttpResponseReader reader(limits);
    EXPECT_EQ(reader.Feed(row.Bytes), TState::Failed);
    EXPECT_TRUE(reader.TooLarge());
    EXPECT_EQ(reader.Error(), kAnswerTooLarge);
    // The refused one is not counted: the count never passes its cap.
    EXPECT_LE(reader.InterimAnswers(), limits.MaxInterimAnswers);
  }
  // A body read until close stops at the cap, not at the end of memory.
  THttpReaderLimits small;
  small.MaxBodyBytes = 10;
  THttpResponseReader reader(small);
  reader.Feed("HTTP/1.1 207 Multi\r\n\r\n0123456789");
  EXPECT_EQ(reader.State(), TState::Body);
  EXPECT_EQ(reader.Feed("x"), TState::Failed);
  EXPECT_TRUE(reader.TooLarge());
  // Exactly at the cap is fine.
  THttpResponseReader exact(small);
  exact.Feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(exact.State(), TState::Done);
}

}  // namespace
}  // namespace halvorn
