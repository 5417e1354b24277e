#include "support/webmail_fake_service.h"

#include <sstream>

namespace halvorn::test {

namespace {

std::vector<std::string> WebmailLogLines(const std::string& text, const std::string& kind) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(kind + " ", 0) == 0) lines.push_back(line);
  return lines;
}

}  // namespace

WebmailFakeService::WebmailFakeService(const std::string& scriptJson, const std::string& host,
                                       std::uint16_t port)
    : FHost(host) {
  if (!WriteFileBytes(FFolder.Sub("script.json"), scriptJson)) {
    FError = "cannot write the script";
    return;
  }
  std::string error;
  const std::string line = StartAndReadFirstLine(
      FServer,
      {PythonPath(), "-u", DataPath("webmail_fake_service.py"), FFolder.Sub("script.json"),
       FFolder.Sub("log.txt"), FFolder.Path(), host, std::to_string(port)},
      {}, error);
  std::istringstream words(line);
  std::string tag;
  unsigned number = 0;
  if (words >> tag >> number && tag == "PORT")
    FPort = static_cast<std::uint16_t>(number);
  else
    FError = "the fake web-mail service did not start: " + line + error;
}

WebmailFakeService::~WebmailFakeService() {
  FServer.Stop();
}

std::string WebmailFakeService::BaseUrl() const {
  return "http://" + FHost + ":" + std::to_string(FPort);
}

std::string WebmailFakeService::LogText() const {
  return ReadFileBytes(FFolder.Sub("log.txt"));
}

std::vector<std::string> WebmailFakeService::Requests() const {
  return WebmailLogLines(LogText(), "request");
}

std::vector<std::string> WebmailFakeService::Breaches() const {
  return WebmailLogLines(LogText(), "breach");
}

std::string WebmailFakeService::RequestBytes(int n) const {
  return ReadFileBytes(FFolder.Sub("req-" + std::to_string(n) + ".bin"));
}

std::string WebmailFakeService::SentBytes(int n) const {
  return ReadFileBytes(FFolder.Sub("sent-" + std::to_string(n) + ".eml"));
}

}  // namespace halvorn::test
