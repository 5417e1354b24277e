// The scripted web-mail service (tests/data/webmail_fake_service.py) started
// for one test on a loopback address: folders of messages, Digest logins and
// answers the test's JSON script sets. It logs each request and each breach
// of what a client must send; every test asserts there is none. Stopped when
// the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace halvorn::test {

class WebmailFakeService {
 public:
  // Port 0 takes a free one.
  explicit WebmailFakeService(const std::string& scriptJson, const std::string& host = "127.0.0.1",
                              std::uint16_t port = 0);
  ~WebmailFakeService();
  WebmailFakeService(const WebmailFakeService&) = delete;
  WebmailFakeService& operator=(const WebmailFakeService&) = delete;

  bool Ok() const { return FPort != 0; }
  const std::string& Error() const { return FError; }
  std::uint16_t Port() const { return FPort; }
  // "http://host:port".
  std::string BaseUrl() const;

  std::string LogText() const;
  // The log's "request" lines and "breach" lines.
  std::vector<std::string> Requests() const;
  std::vector<std::string> Breaches() const;
  // The bytes of the n-th request (from 1); empty when there is none.
  std::string RequestBytes(int n) const;
  // What the n-th request (a POST) delivered.
  std::string SentBytes(int n) const;

 private:
  TempFolder FFolder;
  ChildProcess FServer;
  std::string FHost;
  std::uint16_t FPort = 0;
  std::string FError;
};

}  // namespace halvorn::test
