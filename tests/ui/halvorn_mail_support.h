// Mail through the whole program, for the program's own tests: Dovecot's
// port inside the test's namespace, what Dovecot serves, a poplib reader on
// the program's port, and the comparison of what the reader got with what
// Dovecot served, but for the lines the program adds on the way.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "message/store/mail_store.h"
#include "support/test_support.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {

// Dovecot's port inside the namespace (the program takes 110 there).
inline constexpr std::uint16_t kMailFlowRemotePort = 10110;

// A private Dovecot for alice (password "pw") on the mail-flow port. Its
// unprivileged processes must reach its folder, so it is made under /tmp.
inline std::unique_ptr<DovecotServer> AlicesDovecot() {
  ScopedEnv temp("TMPDIR", "/tmp");
  return std::make_unique<DovecotServer>(kMailFlowRemotePort,
                                         std::vector<DovecotServer::User>{{"alice", "pw"}});
}

// The data folder in use now, named as the program is started on it: without
// the trailing slash GetInstallDir keeps.
inline std::string DataFolderInUse() {
  std::string home = GetInstallDir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

// The program started on the data folder, listening.
inline std::unique_ptr<HalvornRun> StartProgram(const std::string& home) {
  auto program = std::make_unique<HalvornRun>(home);
  EXPECT_TRUE(program->StartServing());
  return program;
}

// Stops the program: SIGTERM ends it in order, within `stopMs`, and it
// never asked whether it could go on.
inline void StopProgram(HalvornRun& program, const std::string& home, int stopMs) {
  EXPECT_EQ(program.Signal(SIGTERM, stopMs), 0) << program.Output();
  EXPECT_EQ(program.LogText().find("answered Abort"), std::string::npos) << program.LogText();
  RemoveIgnoreRecord(home);
}

// What Dovecot holds for alice, as the program must store it.
inline std::vector<ServerMessage> DovecotMessages() {
  const CommandResult result =
      RunCommand({PythonPath(), DataPath("pop3_server_messages.py"), "127.0.0.1",
                  std::to_string(kMailFlowRemotePort), "alice", "pw"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  std::vector<ServerMessage> messages;
  for (const std::string& line : OutputLines(result.Output)) {
    const std::size_t a = line.find(' ');
    const std::size_t b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    messages.push_back({0, line.substr(a + 1, b - a - 1), BytesFromHex(line.substr(b + 1))});
  }
  return messages;
}

inline std::vector<std::string> MailLines(const std::string& text) {
  std::vector<std::string> lines = OutputLines(text);
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// The lines of a message the reader got, without those the program adds on
// the way, sorted: the Received line of the download on top, the category
// headers, and the notice: its multipart frame (the new Content-Type, the
// preamble, the boundaries; the original Content-Type heads the first
// part), its information block at the end of the text, and the HTML
// alternative it makes of the text. Blank lines are left out on both sides
// (the frame and the block bring some).
inline std::vector<std::string> WithoutAddedLines(const std::string& text) {
  const std::vector<std::string> lines = MailLines(text);
  const std::string frame = "Content-Type: multipart/alternative; boundary=\"----Quor";
  std::string boundary;
  int boundaries = 0;
  bool inBlock = false;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    if (i == 0 && line.rfind("Received: from 127.0.0.1 by ", 0) == 0) continue;
    if (line.rfind("X-Quor-", 0) == 0) continue;
    if (boundary.empty() && line.rfind(frame, 0) == 0) {
      // The boundary's value starts at "----Quor" and ends before the quote.
      const std::size_t value = frame.size() - 8;
      boundary = "--" + line.substr(value, line.size() - value - 1);
      continue;
    }
    if (line == "This is a multi-part message in MIME format added by Quorvantis.") continue;
    if (!boundary.empty() && line.rfind(boundary, 0) == 0) {
      ++boundaries;
      continue;
    }
    if (boundaries >= 2) continue;  // the HTML alternative
    if (line.find("Begin_Quorvantis_Information") != std::string::npos) inBlock = true;
    const bool blockEnds = line.find("End_Quorvantis_Information") != std::string::npos;
    if (inBlock) {
      inBlock = !blockEnds;
      continue;
    }
    kept.push_back(line);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The lines of a message as Dovecot served it, blank lines aside, sorted.
inline std::vector<std::string> ServedMailLines(const std::string& text) {
  std::vector<std::string> kept;
  for (const std::string& line : MailLines(text))
    if (!line.empty()) kept.push_back(line);
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Empty when the reader's message is the served one with added lines only;
// else a line that differs.
inline std::string MailDifference(const std::string& served, const std::string& read) {
  const std::vector<std::string> want = ServedMailLines(served);
  const std::vector<std::string> got = WithoutAddedLines(read);
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  if (!missing.empty()) return "missing line: " + missing.front();
  if (!extra.empty()) return "unexpected line: " + extra.front();
  return {};
}

// Matches the reader's messages to Dovecot's (order aside): each reader
// message to one served message. Empty when every message matched.
inline std::string MatchMailFlow(const std::vector<ServerMessage>& served,
                  const std::vector<ReaderMessage>& read) {
  if (served.size() != read.size())
    return "served " + std::to_string(served.size()) + ", read " + std::to_string(read.size());
  std::vector<bool> used(served.size(), false);
  std::string problems;
  for (const ReaderMessage& message : read) {
    if (message.Text.find("Received: from 127.0.0.1 by ") == std::string::npos)
      problems += message.Uidl + ": no Received line of the download\n";
    std::string closest;
    bool found = false;
    for (std::size_t i = 0; i < served.size() && !found; ++i) {
      if (used[i]) continue;
      const std::string difference = MailDifference(served[i].Text, message.Text);
      if (difference.empty()) {
        used[i] = true;
        found = true;
      } else {
        closest += " [" + std::to_string(i) + "] " + difference;
      }
    }
    if (!found) problems += message.Uidl + ": matches no served message (" + closest + ")\n";
  }
  return problems;
}

// The header line the tests put on top of each message they give Dovecot.
inline const std::string kNumberHeader = "X-Test-Number: ";

// The number a message carries, or -1.
inline int MessageNumber(const std::string& text) {
  const std::size_t at = text.find(kNumberHeader);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + kNumberHeader.size());
}

// The value of the first header line "Name: value" of the message's head
// (unfolded); empty when there is none.
inline std::string HeaderOf(const std::string& text, const std::string& name) {
  const std::size_t end = text.find("\r\n\r\n");
  const std::string head = "\r\n" + text.substr(0, end);
  std::size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  std::string value;
  for (;;) {
    const std::size_t eol = head.find("\r\n", at);
    value += head.substr(at, eol - at);
    if (eol == std::string::npos || eol + 2 >= head.size() ||
        (head[eol + 2] != ' ' && head[eol + 2] != '\t'))
      break;
    at = eol + 2;
  }
  const std::size_t first = value.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : value.substr(first);
}

// The message as the reader got it without the lines the program may add
// with processing off: its Received line on top and the X-Quor- header
// lines (with their continuation lines).
inline std::string WithoutReceivedAndCategoryLines(const std::string& text) {
  std::string rest = text;
  if (rest.rfind("Received: from 127.0.0.1 by ", 0) == 0) {
    std::size_t eol = rest.find("\r\n");
    while (eol != std::string::npos && eol + 2 < rest.size() &&
           (rest[eol + 2] == ' ' || rest[eol + 2] == '\t'))
      eol = rest.find("\r\n", eol + 2);
    rest.erase(0, eol == std::string::npos ? rest.size() : eol + 2);
  }
  const std::size_t headEnd = rest.find("\r\n\r\n");
  std::string out;
  bool dropping = false;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t eol = rest.find("\r\n", at);
    eol = eol == std::string::npos ? rest.size() : eol + 2;
    const std::string line = rest.substr(at, eol - at);
    if (headEnd != std::string::npos && at <= headEnd) {
      const bool continuation = line[0] == ' ' || line[0] == '\t';
      if (!continuation) dropping = line.rfind("X-Quor-", 0) == 0;
      if (!dropping) out += line;
    } else {
      out += line;
    }
    at = eol;
  }
  return out;
}

// Per message number, the reason its held copy in the Pendhold carries
// (its side record's "PendholdText").
inline std::map<int, std::string> HeldReasons(const std::string& home) {
  ScopedEnv env("HALVORN_HOME", home);
  ResetFolderCachesForTests();
  std::map<int, std::string> held;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(GetPendholdDir(kSingleUserName), error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".eml" || name[0] == '.') continue;
    const std::string text = ReadFileBytes(entry.path().string());
    const std::string properties = text.substr(0, text.find("\r\n"));
    const std::size_t id = properties.find("ContentId=");
    std::string reason = "<no side record>";
    if (id != std::string::npos) {
      const std::size_t start = id + std::strlen("ContentId=");
      const std::string record =
          ReadFileBytes(GetInstallDir() + "/EmailInfo/" +
                        properties.substr(start, properties.find(',', start) - start) + ".dat");
      const std::size_t at = record.find("PendholdText=");
      if (at != std::string::npos)
        reason = record.substr(at + 13, record.find_first_of("\r\n", at) - at - 13);
    }
    held[MessageNumber(text)] = reason;
  }
  ResetFolderCachesForTests();
  return held;
}

// A corpus message as a mailbox holds it: without the mbox separator line.
inline std::string MailboxText(const std::string& path) {
  std::string text = ReadFileBytes(path);
  if (text.rfind("From ", 0) == 0) text.erase(0, text.find('\n') + 1);
  return text;
}

// One poplib session on the program's port: every message retrieved, those
// named (by the program's UIDL) deleted.
inline std::vector<ReaderMessage> ReadMailFlow(const std::string& deleteUidls = "") {
  std::vector<std::string> argv = {PythonPath(), "-c", kPoplibReader, "110"};
  if (!deleteUidls.empty()) argv.push_back(deleteUidls);
  // The login may be held while the program downloads and processes: on a
  // loaded machine that takes minutes. The bound only ends a hung session.
  argv.insert(argv.begin(), {"env", "POP3_READER_TIMEOUT=300"});
  const CommandResult result = RunCommand(argv, {}, 400000);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return ParseReaderOutput(result.Output);
}

// The program on the data folder until the reader has every message of
// `served` and the Pendhold queue every one of `held` (each by its number),
// then stopped within `stopMs`; answers what the reader got, by number.
inline std::map<int, std::string> RunProgramUntil(const std::string& home,
                                                  const std::vector<int>& served,
                                                  const std::vector<int>& held, int stopMs) {
  std::unique_ptr<HalvornRun> program = StartProgram(home);
  std::map<int, std::string> read;
  if (::testing::Test::HasFailure()) return read;
  const auto done = [&] {
    for (const ReaderMessage& message : ReadMailFlow())
      read[MessageNumber(message.Text)] = message.Text;
    const std::map<int, std::string> holding = HeldReasons(home);
    for (const int number : served)
      if (!read.count(number)) return false;
    for (const int number : held)
      if (!holding.count(number)) return false;
    return true;
  };
  EXPECT_TRUE(Eventually(done, 240000)) << program->LogText();
  StopProgram(*program, home, stopMs);
  return read;
}

// One fetchmail run (as the transport tests run it: no SSL, UIDLs kept,
// messages kept on the server) as bob on the program's port 110; each
// message delivered becomes one entry (its UIDL left empty). Empty when
// fetchmail is not installed or failed.
inline std::vector<ReaderMessage> FetchmailMessages(const std::string& work) {
  const std::string rc = work + "/fetchmailrc";
  std::filesystem::create_directories(work);
  WriteFileBytes(rc, "poll 127.0.0.1 protocol pop3 port 110 user bob password secret\n");
  ::chmod(rc.c_str(), 0600);
  const std::string mail = work + "/mail";
  std::filesystem::create_directories(mail);
  const CommandResult run = RunCommand(
      {"env", "FETCHMAILHOME=" + work, "fetchmail", "-N", "-n", "--invisible", "--sslproto", "",
       "-f", rc, "--pidfile", work + "/pid", "-i", work + "/ids", "--uidl", "--keep", "--mda",
       PythonPath() + " " + DataPath("mda_writer.py") + " " + mail},
      {}, 400000);  // fetchmail waits up to 300 s for a held login
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  std::vector<ReaderMessage> messages;
  for (const auto& entry : std::filesystem::directory_iterator(mail))
    messages.push_back({"", 0, 0, ReadFileBytes(entry.path().string())});
  return messages;
}

}  // namespace halvorn::test
