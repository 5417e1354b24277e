// halvorn-classify's command line as a user runs it: the kinds of paths it
// judges (one table), that judging leaves the data folder as it was, and
// that learning refuses while the program runs on the folder and otherwise
// leaves a rules file the program loads back; with --network, what it asks
// of a DNS server of the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "classify/classify_module.h"
#include "classify/framework/test_list.h"
#include "classify/network_tests/black_hole_test.h"
#include "classify/test_factory.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/trite_array.h"
#include "foundation/time/clock.h"
#include "lists/lists_module.h"
#include "lists/network_tests.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"
#include "platform/single_instance.h"
#include "processing/default_rule_set.h"
#include "processing/processing_module.h"
#include "processing/rule_list.h"
#include "processing/rules_file.h"
#include "programs/classify/classify_judge.h"
#include "support/durability_recording.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = HALVORN_CLASSIFY_PROGRAM;

test::CommandResult Classify(std::vector<std::string> arguments, const std::string& input = {}) {
  arguments.insert(arguments.begin(), kProgram);
  return test::RunCommand(arguments, input);
}

const std::string kHam =
    "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: Minutes\n"
    "Date: Tue, 20 Aug 2002 10:00:00 +0100\nMessage-Id: <1@example.org>\n\n"
    "The minutes of yesterday's meeting are attached below.\nFrom here on, the agenda.\n";
const std::string kSpam =
    "From: Deals <deals@offers.example>\nTo: bob@example.org\nSubject: CHEAP PILLS!!!\n"
    "Date: Tue, 20 Aug 2002 10:00:00 +0100\nMessage-Id: <2@offers.example>\n"
    "Content-Type: text/html\n\n<html><body><a href=\"http://offers.example/buy\">"
    "Buy cheap pills online now, limited offer, click here!</a></body></html>\n";

// The verdict line without its path.
std::string VerdictOf(const std::string& line) {
  return line.substr(0, line.rfind('\t'));
}
std::string Label(const std::string& line) { return line.substr(line.rfind('\t') + 1); }

class HalvornClassifyCommand : public ::testing::Test {
 protected:
  HalvornClassifyCommand() {
    test::WriteFileBytes(FFolder.Sub("ham.eml"), kHam);
    test::WriteFileBytes(FFolder.Sub("spam.eml"), kSpam);
    fs::create_directories(FFolder.Sub("folder/sub"));
    test::WriteFileBytes(FFolder.Sub("folder/a.eml"), kHam);
    test::WriteFileBytes(FFolder.Sub("folder/sub/b.eml"), kSpam);
    for (const char* part : {"cur", "new", "tmp"}) fs::create_directories(FFolder.Sub("Maildir/") + part);
    test::WriteFileBytes(FFolder.Sub("Maildir/cur/1.host:2,S"), kHam);
    test::WriteFileBytes(FFolder.Sub("Maildir/new/2.host"), kSpam);
    test::WriteFileBytes(FFolder.Sub("Maildir/tmp/3.host"), "half a delivery");
    fs::create_directories(FFolder.Sub("empty"));
    test::WriteFileBytes(FFolder.Sub("binary.bin"), std::string("\x00\x01\xff\x7f garbage\n", 14));
    fs::create_symlink(FFolder.Sub("nowhere"), FFolder.Sub("dangling.eml"));
  }
  std::string Data() const { return FFolder.Sub("data"); }
  test::TempFolder FFolder;
};

TEST_F(HalvornClassifyCommand, JudgesEveryKindOfPath) {
  // The mbox Python's mailbox writes of the two files.
  const auto python = test::RunCommand({test::PythonPath(), "-c",
                                        "import mailbox, sys\n"
                                        "box = mailbox.mbox(sys.argv[1])\n"
                                        "for path in sys.argv[2:]:\n"
                                        "    box.add(open(path, 'rb').read())\n"
                                        "box.flush()\n",
                                        FFolder.Sub("box.mbox"), FFolder.Sub("ham.eml"),
                                        FFolder.Sub("spam.eml")});
  ASSERT_EQ(python.ExitCode, 0);
  const auto files = Classify({"--data", Data(), FFolder.Sub("ham.eml"), FFolder.Sub("spam.eml")});
  ASSERT_NE(files.ExitCode, 2) << files.Output;
  const auto fileLines = test::OutputLines(files.Output);
  ASSERT_EQ(fileLines.size(), 2u);
  const std::string ham = VerdictOf(fileLines[0]);
  const std::string spam = VerdictOf(fileLines[1]);

  struct Row {
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Input;
    std::vector<std::string> Lines;  // verdict and path of each line
    int ExitCode;                    // -1: 0 or 1 by the verdicts
  } rows[] = {
      {"a file", {FFolder.Sub("ham.eml")}, "", {ham + "\t" + FFolder.Sub("ham.eml")}, -1},
      {"a folder, recursively and sorted",
       {FFolder.Sub("folder")},
       "",
       {ham + "\t" + FFolder.Sub("folder/a.eml"), spam + "\t" + FFolder.Sub("folder/sub/b.eml")},
       -1},
      {"a Maildir without its tmp",
       {FFolder.Sub("Maildir")},
       "",
       {ham + "\t" + FFolder.Sub("Maildir/cur/1.host:2,S"), spam + "\t" + FFolder.Sub("Maildir/new/2.host")},
       -1},
      {"standard input", {"-"}, kSpam, {spam + "\t-"}, -1},
      {"an mbox of Python's mailbox",
       {"--mbox", FFolder.Sub("box.mbox")},
       "",
       {ham + "\t" + FFolder.Sub("box.mbox") + ":1", spam + "\t" + FFolder.Sub("box.mbox") + ":2"},
       -1},
      {"a file that cannot be read",
       {FFolder.Sub("dangling.eml"), FFolder.Sub("ham.eml")},
       "",
       {"error\t-\t-\t-\t" + FFolder.Sub("dangling.eml"), ham + "\t" + FFolder.Sub("ham.eml")},
       2},
      {"bytes that are not mail", {FFolder.Sub("binary.bin")}, "", {"error\t-\t-\t-\t" + FFolder.Sub("binary.bin")}, 2},
      {"an empty folder", {FFolder.Sub("empty")}, "", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<std::string> arguments = {"--data", Data()};
    arguments.insert(arguments.end(), row.Arguments.begin(), row.Arguments.end());
    const auto result = Classify(arguments, row.Input);
    EXPECT_EQ(test::OutputLines(result.Output), row.Lines);
    bool anySpam = false;
    for (const std::string& line : row.Lines) anySpam = anySpam || line.rfind("spam\t", 0) == 0;
    EXPECT_EQ(result.ExitCode, row.ExitCode >= 0 ? row.ExitCode : anySpam ? 1 : 0);
  }
}

TEST_F(HalvornClassifyCommand, SummaryAndExplanationFollowTheLines) {
  const auto result = Classify({"--data", Data(), "--explain", "--summary", FFolder.Sub("folder")});
  const auto lines = test::OutputLines(result.Output);
  ASSERT_GE(lines.size(), 3u) << result.Output;
  EXPECT_EQ(Label(lines.front()), FFolder.Sub("folder/a.eml"));
  EXPECT_EQ(lines.back().rfind("messages 2, spam ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("messages per CPU-second; peak memory "), std::string::npos);
  // Phrases come with the central service's match records, never asked
  // here: nothing is held for one.
  EXPECT_NE(lines.back().find("; 0 held for a phrase; "), std::string::npos) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" reached a rule-time budget")) << lines.back();
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (Label(lines[i]) == FFolder.Sub("folder/sub/b.eml")) continue;
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << "explanations are indented: " << lines[i];
  }
}

// At every detail level each message's explanation ends with the verdict's
// reasons: the verdict with its rule, the network's output, and its inputs
// that moved it most, largest first, each "name = value: contribution"; the
// verdict said there is the line's.
TEST_F(HalvornClassifyCommand, ExplanationEndsWithTheVerdictsReasons) {
  for (const char* detail : {"0", "5", "255"}) {
    SCOPED_TRACE(detail);
    const auto result = Classify({"--data", Data(), "--explain", "--detail", detail,
                                  FFolder.Sub("ham.eml"), FFolder.Sub("spam.eml")});
    ASSERT_NE(result.ExitCode, 2) << result.Output;
    const auto lines = test::OutputLines(result.Output);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("  ", 0) != 0) starts.push_back(i);
    ASSERT_EQ(starts.size(), 2u) << result.Output;
    starts.push_back(lines.size());
    for (std::size_t m = 0; m < 2; ++m) {
      const std::string verdict = lines[starts[m]].substr(0, lines[starts[m]].find('\t'));
      std::size_t at = starts[m] + 1;
      while (at < starts[m + 1] && lines[at].rfind("  Verdict: ", 0) != 0) ++at;
      ASSERT_LT(at + 1, starts[m + 1]) << result.Output;
      EXPECT_EQ(lines[at].rfind("  Verdict: " + verdict + ", because the commercial spam ", 0), 0u)
          << lines[at];
      EXPECT_EQ(lines[at + 1].rfind("  Network output 0.", 0) == 0 ||
                    lines[at + 1].rfind("  Network output 1.", 0) == 0,
                true)
          << lines[at + 1];
      double previous = 2;
      int inputs = 0;
      for (std::size_t i = at + 2; i < starts[m + 1]; ++i, ++inputs) {
        const std::string& line = lines[i];
        ASSERT_EQ(line.rfind("    ", 0), 0u) << "nothing follows the inputs: " << line;
        const std::size_t equals = line.find(" = ");
        const std::size_t colon = line.rfind(": ");
        ASSERT_TRUE(equals != std::string::npos && colon != std::string::npos && equals < colon)
            << line;
        const double contribution = std::abs(std::stod(line.substr(colon + 2)));
        EXPECT_LE(contribution, previous) << "largest first: " << line;
        previous = contribution;
      }
      EXPECT_GT(inputs, 0);
      EXPECT_LE(inputs, 10);
    }
  }
}

std::map<std::string, std::string> FolderBytes(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().string()] = test::ReadFileBytes(entry.path().string());
  return files;
}

TEST_F(HalvornClassifyCommand, JudgingLeavesTheDataFolderAsItWas) {
  ASSERT_EQ(Classify({"--data", Data(), "--rounds", "1", "--learn-ham", FFolder.Sub("ham.eml"),
                      "--learn-spam", FFolder.Sub("spam.eml")})
                .ExitCode,
            0);
  const auto before = FolderBytes(Data());
  ASSERT_TRUE(before.count(Data() + "/QuorRules.txt"));
  // Nor does it leave a file in the temporary folder (each message judged
  // once left a copy of itself there).
  fs::create_directories(FFolder.Sub("tmp"));
  test::ScopedEnv tmp("TMPDIR", FFolder.Sub("tmp"));
  const auto result = Classify({"--data", Data(), "--explain", "--codes", FFolder.Sub("folder")});
  EXPECT_NE(result.ExitCode, 2);
  EXPECT_TRUE(FolderBytes(Data()) == before) << "judging wrote into the data folder";
  EXPECT_TRUE(fs::is_empty(FFolder.Sub("tmp"))) << "judging left files in TMPDIR";
}

// Points this process's folders at the data folder for the test's length.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& folder) : FEnv("HALVORN_HOME", folder) {
    ResetFolderCachesForTests();
  }
  ~ScopedHome() { ResetFolderCachesForTests(); }

 private:
  test::ScopedEnv FEnv;
};

// Runs judging or learning in this process, so the durability mechanism's
// recording sees what it writes and flushes; the environment and folders
// come back afterwards.
int RunInProcess(const TJudgeOptions& options) {
  test::ScopedEnv home("HALVORN_HOME", options.Data);
  const int status = RunJudgeOrLearn(options);
  ResetFolderCachesForTests();
  return status;
}

// `count` small messages, ham and spam in turn, each with its own words so
// that every one teaches something; their paths.
std::vector<std::string> GeneratedMessages(const test::TempFolder& folder, const std::string& name,
                                           int count) {
  std::vector<std::string> paths;
  fs::create_directories(folder.Sub(name));
  for (int i = 0; i < count; ++i) {
    const std::string word = "w" + std::to_string(i) + "x" + std::to_string(i * 7919 % 1000);
    std::string bytes = (i % 2 == 0 ? kHam : kSpam);
    bytes += "Also " + word + " and " + word + "y here.\n";
    paths.push_back(folder.Sub(name + "/" + std::to_string(i) + ".eml"));
    test::WriteFileBytes(paths.back(), bytes);
  }
  return paths;
}

int SyncCount(const test::DurabilityRecording& recording) {
  return static_cast<int>(recording.SyncedPaths().size());
}

// Judging writes only into its scratch copy, which goes at the end: it
// makes nothing durable, whatever it writes. Learning makes its writes
// durable a hundred messages at a time, not message by message: two hundred
// more messages cost the two commits more (two flushes each), and the
// training-set stores' closing flushes come or not as their headers were
// last written (every tenth addition on average), a few either way: at most
// ten in all, where a flush a message would be two hundred.
TEST_F(HalvornClassifyCommand, JudgingFlushesNothingAndLearningFlushesPerHundred) {
  auto learnSyncs = [&](const std::string& data, int messages) {
    TJudgeOptions learn;
    learn.Data = data;
    learn.Rounds = 0;  // the networks' training saves on its own rhythm
    const auto paths = GeneratedMessages(FFolder, "learn" + std::to_string(messages), messages);
    for (std::size_t i = 0; i < paths.size(); ++i)
      (i % 2 == 0 ? learn.LearnHam : learn.LearnSpam).push_back(paths[i]);
    test::DurabilityRecording recording;
    EXPECT_EQ(RunInProcess(learn), 0);
    return SyncCount(recording);
  };
  const int few = learnSyncs(FFolder.Sub("few"), 20);
  const int many = learnSyncs(Data(), 220);
  EXPECT_GT(few, 0) << "learning makes what it learned durable";
  EXPECT_LE(many - few, 10) << "learning flushes per message: " << few << " flushes for 20 "
                           << "messages, " << many << " for 220";

  TJudgeOptions judge;
  judge.Data = Data();
  judge.Judge = GeneratedMessages(FFolder, "judge", 150);
  test::DurabilityRecording recording;
  const std::uint64_t flushesBefore = DurabilityFlushCount();
  EXPECT_NE(RunInProcess(judge), 2);
  EXPECT_EQ(SyncCount(recording), 0);
  EXPECT_EQ(DurabilityFlushCount(), flushesBefore);
  int written = 0;
  for (const TDurabilityOp& op : recording.Ops()) {
    written += op.Kind == TDurabilityOp::Content;
    // The judged messages are content only: their side records stay unwritten.
    EXPECT_EQ(op.Path.find("/EmailInfo/"), std::string::npos) << op.Path;
  }
  EXPECT_GT(written, 0) << "judging wrote around the mechanism: its flush count shows nothing";
  EXPECT_FALSE(ThrowAwayFiles()) << "the throw-away switch outlived the run";
}

// Fills the data folder's lists as the user would have: entries added to
// the built-in lists of its rules file.
void AddListEntries(const std::string& data,
                    const std::vector<std::pair<int, std::string>>& entries) {
  fs::create_directories(data);
  ScopedHome home(data);
  InitializeListsModule();
  InitializeClassifyModule();
  StartProcessingModule();
  bool found = false;
  EXPECT_EQ(LoadRulesFile(found), "");
  EnsureDefaultRule(false);
  for (const auto& [list, entry] : entries) GlobalPhrasesList()->GetBuiltInList(list)->Add(entry);
  EXPECT_EQ(SaveRulesFile(), "");
  EndProcessingModule();
  FinalizeClassifyModule();
  FinalizeListsModule();
}

std::string MailText(const std::string& from, const std::string& subject, const std::string& extra,
                     const std::string& body) {
  return "From: " + from + "\nTo: bob@example.org\nSubject: " + subject +
         "\nDate: Tue, 20 Aug 2002 10:00:00 +0100\nMessage-Id: <" + std::to_string(body.size()) +
         subject.substr(0, 3) + "@example.org>\n" + extra + "\n" + body;
}

// The black and white check decides before the tests, as the program's
// incoming mail has it: whitelisted is ham at 0 % and blacklisted spam at
// 100 % (their X-Quor- headers' figures), an approval beats a ban, and
// --explain says why. Each message is checked alone: a list message whose
// sender is approved makes its list subscribed in the program, and its next
// message whitelisted; here the next one is judged as if alone.
TEST_F(HalvornClassifyCommand, TheBlackAndWhiteCheckDecidesEachMessageAlone) {
  const std::string spamBody = kSpam.substr(kSpam.find("\n\n") + 2);
  const std::string hamBody = kHam.substr(kHam.find("\n\n") + 2);
  const std::string spamType = "Content-Type: text/html\n";
  const std::string list =
      "List-Id: Gadgets <gadgets.lists.example.net>\nList-Post: <mailto:gadgets@lists.example.net>\n"
      "Sender: gadgets-admin@lists.example.net\nPrecedence: list\n";
  AddListEntries(Data(), {{bplApprovedSenders, "friend@example.com"},
                          {bplApprovedSenders, "*@trusted.example"},
                          {bplBannedSenders, "pest@example.net"},
                          {bplBannedSubjectLines, "Forbidden topic"},
                          {bplApprovedSubjectLines, "Family news"}});
  struct Row {
    const char* Name;
    std::string Bytes;
    const char* Verdict;   // the line's start: verdict and spam %; empty: as with no lists
    const char* Line;      // a line of --explain's check lines; empty: none
  } rows[] = {
      {"an approved sender's spam",
       MailText("friend@example.com", "CHEAP PILLS!!!", spamType, spamBody), "ham\t0\t",
       "whitelisted because the From address \"friend@example.com\""},
      {"a wildcard approval",
       MailText("Ann <ann@trusted.example>", "CHEAP PILLS!!!", spamType, spamBody), "ham\t0\t",
       "matched the approved sender \"*@trusted.example\""},
      {"an approved subject", MailText("x@spam.example", "Family news", spamType, spamBody),
       "ham\t0\t", "whitelisted because the Subject \"Family news\""},
      {"a banned sender's note", MailText("pest@example.net", "Minutes", "", hamBody),
       "spam\t100\t", "blacklisted because the From address \"pest@example.net\""},
      {"a banned subject", MailText("ann@example.org", "Forbidden topic", "", hamBody),
       "spam\t100\t", "blacklisted because the subject \"Forbidden topic\""},
      {"an approval beats a ban", MailText("friend@example.com", "Forbidden topic", "", hamBody),
       "ham\t0\t", "not blacklisted even though the subject \"Forbidden topic\""},
      {"a list message of an approved sender",
       MailText("friend@example.com", "Gadgets weekly", list, hamBody), "ham\t0\t",
       "whitelisted because the From address \"friend@example.com\""},
      {"the list's next message, judged alone",
       MailText("Deals <deals@lists.example.net>", "Gadgets weekly", list + spamType, spamBody), "",
       ""},
      {"nothing listed", kSpam, "", ""},
  };
  std::vector<std::string> arguments = {"--data", Data(), "--explain", "--detail", "0"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string path = FFolder.Sub("check/" + std::to_string(i) + ".eml");
    fs::create_directories(FFolder.Sub("check"));
    test::WriteFileBytes(path, rows[i].Bytes);
    arguments.push_back(path);
  }
  const auto result = Classify(arguments);
  ASSERT_NE(result.ExitCode, 2) << result.Output;
  // The messages' lines and the check lines below each.
  std::map<std::string, std::string> verdicts, checkLines;
  std::string current;
  for (const std::string& line : test::OutputLines(result.Output)) {
    if (line.rfind("  ", 0) != 0) {
      current = Label(line);
      verdicts[current] = VerdictOf(line);
    } else if (line.rfind("  Black and white check: ", 0) == 0) {
      checkLines[current] += line + "\n";
    }
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.Name);
    const std::string path = FFolder.Sub("check/" + std::to_string(i) + ".eml");
    ASSERT_TRUE(verdicts.count(path)) << result.Output;
    // Alone, and with no lists: the same line, or the check's verdict.
    const auto alone = test::OutputLines(Classify({"--data", Data(), path}).Output);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(VerdictOf(alone[0]), verdicts[path]) << "judged otherwise after other messages";
    const auto unlisted = test::OutputLines(Classify({"--data", FFolder.Sub("nolists"), path}).Output);
    ASSERT_EQ(unlisted.size(), 1u);
    if (std::string(row.Verdict).empty()) {
      EXPECT_EQ(verdicts[path], VerdictOf(unlisted[0]));
    } else {
      EXPECT_EQ(verdicts[path].rfind(row.Verdict, 0), 0u) << verdicts[path];
    }
    if (std::string(row.Line).empty())
      EXPECT_EQ(checkLines[path].find("listed"), std::string::npos) << checkLines[path];
    else
      EXPECT_NE(checkLines[path].find(row.Line), std::string::npos) << checkLines[path];
  }
  // The data folder's lists are as they were: judging wrote nothing.
  const auto before = FolderBytes(Data());
  Classify(arguments);
  EXPECT_TRUE(FolderBytes(Data()) == before);
}

// With no lists the check finds nothing, and the figures and result codes
// (but the messages' content keys) are those of judging without it.
TEST_F(HalvornClassifyCommand, AnEmptyFolderMakesTheCheckChangeNothing) {
  std::vector<std::string> messages = {kHam, kSpam};
  for (const auto& group : {"easy-ham-2", "spam-2"}) {
    const auto files = test::CorpusFiles(group);
    for (std::size_t i = 0; i < files.size() && i < 40; ++i)
      messages.push_back(test::ReadFileBytes(files[i]));
  }
  fs::create_directories(Data());
  ScopedHome home(Data());
  TScopedNetworkTests offline(false);
  ScopedClockForTests clock(EncodeDateTime(2003, 1, 1), 0);
  auto judgeAll = [&](bool check) {
    std::vector<std::string> lines;
    TRuleSetSession session(false, 0);
    session.StopRuleBudgets();
    session.SetBlackWhiteCheck(check);
    for (const std::string& bytes : messages) {
      TEmailMsgRef msg = TEmailMsg::Create();
      msg->SetSaveChanges(false);
      msg->FSetFlaggedDeleted(true);
      msg->LoadFromStream(bytes);
      const TVerdict verdict = session.Judge(*msg);
      EXPECT_EQ(verdict.Listed, 0);
      lines.push_back(std::to_string(verdict.Spam) + " " + std::to_string(verdict.SpamPercent) +
                      " " + std::to_string(verdict.BulkPercent) + " " +
                      std::to_string(verdict.DangerPercent) + " " +
                      // Without the message's content key, drawn anew for each.
                      std::regex_replace(verdict.Code, std::regex("C(ID)?=[0-9]+"), "C="));
    }
    return lines;
  };
  const auto with = judgeAll(true);
  const auto without = judgeAll(false);
  ASSERT_EQ(with.size(), without.size());
  for (std::size_t i = 0; i < with.size(); ++i) EXPECT_EQ(with[i], without[i]) << "message " << i;
}

TEST_F(HalvornClassifyCommand, LearningRefusesWhileTheProgramHoldsTheFolder) {
  std::filesystem::create_directories(Data());
  ScopedHome home(Data());
  platform::SingleInstanceGuard program(SingleInstanceName(ApplicationTitle()));
  ASSERT_TRUE(program.Acquire());
  EXPECT_EQ(Classify({"--data", Data(), "--learn-ham", FFolder.Sub("ham.eml")}).ExitCode, 2);
  // The tool form saves the dictionaries at its end, whatever it was asked.
  EXPECT_EQ(Classify({"--data", Data(), "--chain-length", "1", "--learn-ham", FFolder.Sub("ham.eml")})
                .ExitCode,
            2);
  EXPECT_EQ(Classify({"--data", Data(), "--judge", FFolder.Sub("ham.eml")}).ExitCode, 2);
  EXPECT_FALSE(fs::exists(Data() + "/QuorRules.txt"));
  EXPECT_FALSE(fs::exists(Data() + "/Users"));
  // Judging needs no lock.
  EXPECT_NE(Classify({"--data", Data(), FFolder.Sub("ham.eml")}).ExitCode, 2);
}

TEST_F(HalvornClassifyCommand, LearningWritesARulesFileThatLoadsBack) {
  const auto ham = test::CorpusFiles("easy-ham-1");
  const auto spam = test::CorpusFiles("spam-1");
  if (ham.size() < 30 || spam.size() < 30) GTEST_SKIP() << "no mail corpus";
  std::vector<std::string> arguments = {"--data", Data(), "--rounds", "1", "--learn-ham"};
  arguments.insert(arguments.end(), ham.begin(), ham.begin() + 30);
  arguments.push_back("--learn-spam");
  arguments.insert(arguments.end(), spam.begin(), spam.begin() + 30);
  ASSERT_EQ(Classify(arguments).ExitCode, 0);
  EXPECT_TRUE(!fs::exists(Data() + "/EmailInfo") || fs::is_empty(Data() + "/EmailInfo"))
      << "the learned messages' side records were written";

  ScopedHome home(Data());
  InitializeListsModule();
  InitializeClassifyModule();
  StartProcessingModule();
  bool found = false;
  EXPECT_EQ(LoadRulesFile(found), "");
  EXPECT_TRUE(found);
  const TRuleRef rule = GlobalRuleList()->FindByName(kDefaultRuleName);
  ASSERT_NE(rule, nullptr);
  EXPECT_NE(rule->GetTest(), nullptr);
  EXPECT_NE(rule->GetAction(), nullptr);
  EXPECT_EQ(GlobalRuleList()->Count(), 1);
  if (IsTestClassBound(kDefaultTestClassName)) {
    // The built-in network's training sets got one vector per message.
    int sets = 0;
    for (const auto& entry : fs::directory_iterator(Data() + "/Users/SingleUser")) {
      const std::string name = entry.path().filename().string();
      if (name.find("Training Set.dat") == std::string::npos) continue;
      ++sets;
      const std::string bytes = test::ReadFileBytes(entry.path().string());
      ASSERT_GE(bytes.size(), 8u);
      EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 30) << name;
    }
    EXPECT_GE(sets, 2);
  }
  EndProcessingModule();
  FinalizeClassifyModule();
  FinalizeListsModule();
}

// A socket of this test on 127.0.0.1 that records whether anyone sent to
// it: a datagram socket, or a listening stream socket.
class TListener {
 public:
  TListener(int type, int port) : FFd(::socket(AF_INET, type | SOCK_NONBLOCK, 0)), FType(type) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FOk = FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          (type != SOCK_STREAM || ::listen(FFd, 8) == 0);
  }
  ~TListener() {
    if (FFd >= 0) ::close(FFd);
  }
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;
  bool Ok() const { return FOk; }
  bool Reached() const {
    if (FType == SOCK_STREAM) {
      const int connection = ::accept(FFd, nullptr, nullptr);
      if (connection >= 0) ::close(connection);
      return connection >= 0;
    }
    char byte = 0;
    return ::recv(FFd, &byte, 1, MSG_DONTWAIT) >= 0;
  }

 private:
  int FFd;
  int FType;
  bool FOk = false;
};

// Without --network nothing leaves the program: no DNS question, nothing to
// the DCC port or to port 25, for 200 messages of the corpus.
TEST(HalvornClassifyNetwork, OffSendsNothing) {
  if (!test::DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  auto messages = test::CorpusFiles("easy-ham-2");
  const auto spam = test::CorpusFiles("spam-2");
  if (messages.size() < 100 || spam.size() < 100) GTEST_SKIP() << "no mail corpus";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  messages.resize(100);
  messages.insert(messages.end(), spam.begin(), spam.begin() + 100);
  test::PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  TListener dcc(SOCK_DGRAM, 6277);
  TListener smtp(SOCK_STREAM, 25);
  ASSERT_TRUE(dcc.Ok() && smtp.Ok());
  test::TempFolder folder;
  std::vector<std::string> arguments = {"--data", folder.Sub("data")};
  arguments.insert(arguments.end(), messages.begin(), messages.end());
  const auto result = Classify(arguments);
  ASSERT_NE(result.ExitCode, 2);
  EXPECT_EQ(test::OutputLines(result.Output).size(), 200u);
  int questions = 0;
  for (const std::string& line : test::OutputLines(dns.LogText()))
    questions += line.find("query[") != std::string::npos && line.find("ready.invalid") == std::string::npos;
  EXPECT_EQ(questions, 0) << dns.LogText();
  EXPECT_FALSE(dcc.Reached());
  EXPECT_FALSE(smtp.Reached());
}

// The block-list sub-test's inputs a --codes line records: one per bound
// input, true when its list named the relay.
std::vector<int> ListedBlockListInputs(const std::string& codeLine) {
  const std::string blockList = CommaTextValue(codeLine.substr(codeLine.find_first_not_of(' ')), "BH");
  const TTriteArray trites = TriteArrayFromText(CommaTextValue(blockList, "VA"));
  std::vector<int> listed;
  for (int i = 0; i < TBlackHoleTest::kInputs; ++i)
    if (TriteIsYes(TriteGet(trites, i))) listed.push_back(i);
  return listed;
}

// With --network the block lists are asked, through the resolver of
// /etc/resolv.conf, here the namespace's own dnsmasq: a relay one enabled
// list names sets that list's input, a relay no list names sets none.
TEST(HalvornClassifyNetwork, OnAListedRelaySetsItsInput) {
  if (!test::DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  // Spamhaus's SBL, enabled among the built-in lists, names 66.35.250.150.
  test::PrivateNetworkDns dns({"host-record=150.250.35.66.sbl.spamhaus.org,127.0.0.2"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  test::TempFolder folder;
  const auto message = [](const std::string& relay) {
    return "Received: from relay.example.com (relay.example.com [" + relay +
           "]) by mx.example.org with SMTP; Tue, 20 Aug 2002 10:00:00 +0100\n" + kHam;
  };
  test::WriteFileBytes(folder.Sub("listed.eml"), message("66.35.250.150"));
  test::WriteFileBytes(folder.Sub("unlisted.eml"), message("66.35.250.151"));
  const auto result = Classify({"--data", folder.Sub("data"), "--network", "--codes",
                                folder.Sub("listed.eml"), folder.Sub("unlisted.eml")});
  ASSERT_NE(result.ExitCode, 2) << result.Output;
  const auto lines = test::OutputLines(result.Output);
  ASSERT_EQ(lines.size(), 4u) << result.Output;
  EXPECT_EQ(ListedBlockListInputs(lines[1]).size(), 1u) << lines[1];
  EXPECT_EQ(ListedBlockListInputs(lines[3]), std::vector<int>()) << lines[3];
  EXPECT_GE(dns.QueriesFor("A", "150.250.35.66.sbl.spamhaus.org"), 1) << dns.LogText();
  EXPECT_GE(dns.QueriesFor("A", "151.250.35.66.sbl.spamhaus.org"), 1) << dns.LogText();
}

}  // namespace
}  // namespace halvorn
