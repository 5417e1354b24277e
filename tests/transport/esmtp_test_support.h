// Shared by the tests that drive the local ESMTP server with outside mail
// programs: the server on this thread's event loop beside the POP3 fixture,
// clients run as programs of their own while the loop runs, and Python's
// email package reading a stored message file back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "transport/esmtp_server.h"
#include "transport/pop3_test_support.h"

namespace halvorn::test {

class EsmtpFixture : public Pop3Fixture {
 protected:
  void TearDown() override {
    FSmtp.reset();
    Pop3Fixture::TearDown();
  }

  // The server on a free port, serving the domain "local.test" locally;
  // banners after 20 ms.
  TESMTPServer& StartSmtp(int port = 0) {
    FSmtp = std::make_unique<TESMTPServer>();
    FSmtp->SetPort(port);
    FSmtp->SetTickInterval(20);
    FSmtp->SetLocalDomains({"local.test"});
    EXPECT_EQ(FSmtp->SetActive(true), "");
    return *FSmtp;
  }

  // A scripted dialogue with the server (pop3_dialogue.py): the lines
  // received, each without CR LF, "<EOF>" for the end of the connection.
  std::vector<std::string> SmtpDialogue(const std::vector<Pop3Step>& steps,
                                        const std::vector<std::string>& prefix = {},
                                        const std::string& host = "127.0.0.1",
                                        const std::string& source = "") {
    std::vector<std::string> lines =
        RunDialogue(FSmtp->BoundPort(), steps, prefix, host, source, FDialogueScript, 120000);
    WaitForSessionsAndCommits();
    return lines;
  }

  // Runs a program while this thread serves; what it printed. Fails the test
  // unless it exits with 0.
  std::string RunSmtpClient(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment = {},
                            int timeoutMs = 120000) {
    const ProgramRun run = RunHandlingEvents(argv, environment, timeoutMs);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    WaitForSessionsAndCommits();
    return run.Output;
  }

  // Until every session has ended and the server's commits with them: a
  // sender hears "250" once its mail is safe, which may be before the
  // commit has ended and the mail joined its queue.
  void WaitForSessionsAndCommits(int timeoutMs = 5000) {
    RunEventsUntil(
        [&] { return FSmtp->ActiveConnections() == 0 && !FSmtp->CommitPending(); }, timeoutMs);
  }

  // Runs a Python script with the server's port as its first argument.
  std::string RunSmtpScript(const std::string& script, const std::vector<std::string>& args = {},
                            int timeoutMs = 120000) {
    TempFolder scripts;
    const std::string path = scripts.Sub("client.py");
    EXPECT_TRUE(WriteFileBytes(path, script));
    std::vector<std::string> argv = {PythonPath(), path, std::to_string(FSmtp->BoundPort())};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunSmtpClient(argv, {}, timeoutMs);
  }

  static TEmailMsgList& Outgoing() { return *Repository().UnprocessedOutGoing(); }

  std::unique_ptr<TESMTPServer> FSmtp;
};

// What Python's email package reads from a stored message file (the X-SMTP
// line first, then the message).
struct StoredSmtpMessage {
  std::string FirstField;               // the name of the message's first header field
  int ReceivedCount = 0;                // its Received fields
  std::string ReceivedId;               // the token after "id" in the first of them
  std::vector<std::string> Properties;  // the X-SMTP names, in order
  std::string Body;                     // the bytes after the header
};

inline const char* kStoredSmtpReader = R"PY(
import binascii, csv, email, email.policy, sys
with open(sys.argv[1], "rb") as f:
    data = f.read()
first, rest = data.split(b"\r\n", 1)
assert first.startswith(b"X-SMTP: "), first
msg = email.message_from_bytes(rest, policy=email.policy.compat32)
print("first", msg.items()[0][0])
received = msg.get_all("Received") or []
print("received", len(received))
if received:
    words = received[0].split()
    print("id", words[words.index("id") + 1].rstrip(";") if "id" in words else "-")
fields = next(csv.reader([first[8:].decode("latin-1")]))
names = [p.split("=", 1)[0] for p in fields]
print("props", " ".join(names))
print("body", binascii.hexlify(rest.split(b"\r\n\r\n", 1)[1]).decode())
)PY";

inline StoredSmtpMessage ReadStoredSmtpMessage(const std::string& path) {
  TempFolder scripts;
  const std::string script = scripts.Sub("reader.py");
  WriteFileBytes(script, kStoredSmtpReader);
  const CommandResult result = RunCommand({PythonPath(), script, path});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  StoredSmtpMessage stored;
  for (const std::string& line : OutputLines(result.Output)) {
    const std::size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (name == "first") stored.FirstField = value;
    if (name == "received") stored.ReceivedCount = std::stoi(value);
    if (name == "id") stored.ReceivedId = value;
    if (name == "body") stored.Body = BytesFromHex(value);
    if (name == "props") {
      std::size_t start = 0;
      while (start < value.size()) {
        const std::size_t end = value.find(' ', start);
        stored.Properties.push_back(value.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  return stored;
}

}  // namespace halvorn::test
