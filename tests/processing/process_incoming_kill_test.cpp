// Kill safety of the incoming processing thread: this test program, run
// again as a child, processes a few hundred messages and a split message
// with hold, delete and tag rules, and is killed with SIGKILL at random
// moments and started again (25 times; with HALVORN_FULL_KILLS=1 until it
// finishes by itself), then left to finish. After every kill each message
// is in exactly one place and whole: in processed-incoming
// always finished (tagged once where a tag rule fires), in the Pendhold
// queue finished or as it arrived, in unprocessed-incoming as it arrived or
// finished; a deleted one is gone, or lies in the trash as it arrived;
// nothing lies anywhere twice. At the end every message is where its rules
// send it. The user's lists approve some senders and ban others, and some
// messages carry an attachment worth 10 danger points: a finished message
// has one notice (in each of its text and HTML forms), its lists' verdict,
// and shows the attachment's danger once (20 % would be an entry twice).
// The built-in rule comes last, its action tagging every message that is
// not whitelisted as spam: a message that reaches it is tagged once, loses
// its attachment once (one deletion line in each form of the notice), and
// is held when its sender is banned. A forwarded message lies in
// processed-outgoing as it arrived, with its envelope recipient; a bounced
// one there as the reply with the key, beside its held copy as it arrived
// carrying the same key, or in neither. A send thread in the child sends
// what lies in processed-outgoing to aiosmtpd, which records each message it
// takes with the login of the child that sent it (its process id): a sent
// forward or reply has left processed-outgoing, and a message reaches
// aiosmtpd twice only across a kill, one message at most per kill.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "foundation/net/connection_checks.h"
#include "lists/file_extensions.h"
#include "lists/network_tests.h"
#include "lists/phrases_list.h"
#include "message/store/mail_store.h"
#include "message/store/partial_messages.h"
#include "processing/queue_actions.h"
#include "processing/sending_actions.h"
#include "processing_test_support.h"
#include "support/child_process.h"
#include "support/dns_test_servers.h"
#include "support/kill_tests.h"
#include "support/loopback_network.h"
#include "support/store_test_support.h"
#include "support/test_support.h"
#include "transport/send_mail_thread.h"

namespace halvorn {
namespace {

constexpr const char* kChildVariable = "HALVORN_INCOMING_KILL_CHILD";
constexpr int kPerKind = 40;     // messages of each kind
constexpr int kMostKills = 400;  // the child gives up after this many
// Kills before the child is let finish the work: the window below reaches
// later batches' commits within them; HALVORN_FULL_KILLS=1 kills until the
// work is done (a loaded machine takes a few hundred).
const int kKills = test::KillCount(25, kMostKills);
constexpr const char* kKinds[] = {"keep",    "tag",     "hold0",   "hold1", "delete0",
                                  "delete1", "taghold", "forward", "bounce"};
// Where the forward sends, and what the bounce's reply says.
constexpr const char* kForwardTo = "boss@example.net";
constexpr const char* kBounceLine = "Please re-send your e-mail with the key \"";
constexpr const char* kTag = "[TAG] ";
// The built-in action's spam tag, which goes in front of kTag.
constexpr const char* kSpamTag = "[SPAM]";
// Written into the body by the notice: a message with it is finished.
constexpr const char* kKillNoticeMark = "Begin_Quorvantis_Information";
// Senders the lists approve and ban, and the attachment some messages carry.
constexpr const char* kFriend = "friend@example.com";
constexpr const char* kFoe = "foe@example.com";
constexpr const char* kWhitelisted =
    "This email was whitelisted because it is from an Approved Sender.";
constexpr const char* kTextNotice = "| ---------------------Begin_Quorvantis_Information";
constexpr const char* kHtmlNotice = "<!Begin_Quorvantis_Information>";
constexpr const char* kDangerShown = "The danger level associated with the original e-mail is ";
constexpr const char* kAttachmentData = "0M8R4KGxGuE=";

// Of the messages of each kind, every fourth from the first comes from the
// approved sender, from the second from the banned one, and from the third
// carries a Word document (risk moderate: 10 danger points).
int VariantOf(const std::string& subject) {
  return std::stoi(subject.substr(subject.find('-') + 1)) % 4;
}

std::size_t CountOf(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

std::string KindOf(const std::string& subject) {
  return subject.substr(0, subject.find('-'));
}

// The kinds whose messages reach the built-in rule: no earlier rule
// consumes them.
constexpr const char* kIncomingKillPortFile = "smtp-port";
constexpr const char* kIncomingKillPassword = "kill-pw";

// aiosmtpd with AUTH LOGIN in clear: any login "pid..." with the password.
// Prints "READY" once it listens; records "DELIVERED login key" for each
// message it takes, the key being the first kind and number in its text.
constexpr const char* kIncomingKillServer = R"PY(
import logging, re, sys, time, warnings
warnings.simplefilter('ignore')
logging.disable(logging.WARNING)
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
log = open(sys.argv[2], 'a')
class Handler:
    async def handle_DATA(self, server, session, envelope):
        m = re.search(rb'((?:forward|bounce)-[0-9]+)', envelope.original_content)
        key = m.group(1).decode() if m else '?'
        log.write('DELIVERED %s %s\n' % (session.auth_data.login.decode(), key))
        log.flush()
        return '250 OK queued'
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.startswith(b'pid') and auth_data.password == b'kill-pw'
    return AuthResult(success=ok, auth_data=auth_data)
c = Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1]), authenticator=authenticator,
               auth_require_tls=False, auth_required=True)
c.start()
print('READY', flush=True)
while True:
    time.sleep(60)
)PY";

// A forward's text without the Resent- fields the forward put on top of
// the header: the message as it arrived.
std::string WithoutResentFields(const std::string& text) {
  std::string rest = text;
  while (rest.rfind("Resent-", 0) == 0) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string::npos) break;
    rest.erase(0, end + 2);
  }
  return rest;
}

bool ReachesBuiltInRule(const std::string& kind) {
  return kind == "keep" || kind == "tag";
}

// The child: the rules by subject, and the thread driven until nothing
// waits.
TEST(IncomingKillChild, ProcessesUntilKilled) {
  // What the last kill interrupted is finished or undone first, as the
  // program's start does.
  // The account sends through the parent's aiosmtpd with a login of this
  // process's id.
  test::KillChild child(kChildVariable, false, [] {
    const std::string root = std::getenv(kChildVariable);
    TLocalAccountRef local = GlobalLocalAccounts().Add();
    local->SetUserId("user");
    local->SetSMTPServer("127.0.0.1");
    local->SMTPPort = std::atoi(test::ReadFileBytes(root + "/" + kIncomingKillPortFile).c_str());
    local->SetSMTPUserId("pid" + std::to_string(::getpid()));
    local->SetSMTPPassword(kIncomingKillPassword);
  });
  if (!child.Started()) GTEST_SKIP() << "runs only as the child of the kill test";
  const std::string root = child.Root();
  InitializeListsModule();
  InitializeClassifyModule();
  StartProcessingModule();
  GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders)->Add(kFriend);
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add(kFoe);
  test::TScriptedTestBinding scripted;
  test::TTestActionBindings actions;
  std::map<std::string, std::shared_ptr<test::TScriptedTest>> tests;
  for (const char* kind : kKinds) {
    tests[kind] = test::MakeScriptedTest(kind, false);
    GlobalTestList()->AddTest(tests[kind]);
  }
  test::TScriptedStep yes;
  yes.Answer = true;
  for (int i = 0; i < kPerKind; ++i) {
    for (const char* kind : kKinds) {
      const std::string subject = std::string(kind) + "-" + std::to_string(i);
      tests[kind]->Script(subject, yes);
      tests[kind]->Script(kTag + subject, yes);
    }
  }
  GlobalActionList()->Add(test::MakeAction<test::TTagAction>("Tag", kTag));
  // The program's own hold and delete: the hold writes its note and rule
  // table, the delete marks the message read and lets the trash forget it.
  auto hold = std::make_shared<TSendToPendholdAction>();
  hold->SetName("Hold");
  GlobalActionList()->Add(hold);
  auto erase = std::make_shared<TDeleteAction>();
  erase->SetName("Delete");
  erase->SetDeleteRemote(false);
  GlobalActionList()->Add(erase);
  auto forward = std::make_shared<TForwardAction>();
  forward->SetName("Forward");
  forward->SetAddress(kForwardTo);
  GlobalActionList()->Add(forward);
  auto bounce = std::make_shared<TBounceWithKeyAction>();
  bounce->SetName("Bounce");
  GlobalActionList()->Add(bounce);
  struct RuleRow {
    const char *name, *test, *action;
    std::uint8_t time;
  };
  const RuleRow rules[] = {
      {"Tag", "tag", "Tag", Rt_ReceiveAfterProcessing},
      {"Hold early", "hold0", "Hold", Rt_ReceiveBeforeProcessing},
      {"Hold late", "hold1", "Hold", Rt_ReceiveAfterProcessing},
      {"Delete early", "delete0", "Delete", Rt_ReceiveBeforeProcessing},
      {"Delete late", "delete1", "Delete", Rt_ReceiveAfterProcessing},
      {"Tag then", "taghold", "Tag", Rt_ReceiveBeforeProcessing},
      {"Hold then", "taghold", "Hold", Rt_ReceiveAfterProcessing},
      {"Forward", "forward", "Forward", Rt_ReceiveBeforeProcessing},
      {"Bounce", "bounce", "Bounce", Rt_ReceiveAfterProcessing},
  };
  for (const RuleRow& row : rules) {
    auto rule = std::make_shared<TRule>();
    rule->SetName(row.name);
    rule->SetTestName(row.test);
    rule->SetActionName(row.action);
    rule->SetTime(row.time);
    GlobalRuleList()->Add(rule);
  }
  // The built-in rule last; its action tags whatever is not whitelisted
  // (every percentage exceeds -1). The judging asks no network.
  test::UseBuiltInRuleTaggingSpamAbove(-1);
  ASSERT_FALSE(HasFatalFailure());
  TScopedNetworkTests offline(false);
  test::IncomingThreadHarness harness(50);
  auto extensions = std::make_shared<TFileExtensionList>();
  extensions->LoadBuiltIn();
  harness.Thread().SetFileExtensionList(extensions);
  // The network counts as up; a failure that is counted makes its message
  // wait an hour, and the child never finishes.
  test::CountLoopbackAsTheNetwork();
  SetSmtpRetryDelayMs(3600000);
  auto* sender = CreateQuorThread<TSendMailThread>(true);
  sender->SetTimeOut(30000);
  const TThreadHandle senderHandle = sender->Handle();
  harness.Thread().Resume();
  sender->Resume();
  ASSERT_TRUE(test::WriteFileBytes(std::string(root) + "/ready", ""));
  // The status tick, for both threads, until nothing waits in either queue.
  TEmailMsgList& outgoing = *GetMessageRepository(kSingleUserName)->ProcessedOutGoing();
  ASSERT_TRUE(test::Eventually(
      [&] {
        if (!harness.RunUntilIdle(1)) return false;
        if (!ThreadHandleAlive(senderHandle)) return true;
        if (!sender->Suspended()) return false;
        if (outgoing.Count() == 0) return true;
        sender->Resume();
        return false;
      },
      600000));
  ASSERT_TRUE(ThreadHandleAlive(senderHandle));
  sender->SetStopRequested(true);
  sender->Resume();
  ASSERT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(senderHandle); }, 60000));
  harness.Stop();
  EndProcessingModule();
  FinalizeClassifyModule();
  FinalizeListsModule();
  EndMessageRepositoryModule();
  EndAccountsModule();
}

struct TArrived {
  std::string Subject;
  std::string Text;  // as it arrived
};

// One message file as the checks see it.
struct TFound {
  std::string Folder, Path, Properties, Text, Subject, Key;
  bool SpamTagged = false;  // the subject starts with kSpamTag
  bool Tagged = false;      // kTag follows it, or starts the subject
};

TFound ReadFound(const std::string& folder, const std::string& path) {
  TFound found;
  found.Folder = folder;
  found.Path = path;
  const std::string bytes = test::ReadFileBytes(path);
  found.Text = test::MessagePartOf(bytes);
  if (bytes.rfind("X-SMTP: ", 0) == 0) found.Properties = bytes.substr(8, bytes.find("\r\n") - 8);
  const std::size_t subject = found.Text.find("Subject: ");
  if (subject != std::string::npos)
    found.Subject = found.Text.substr(subject + 9, found.Text.find("\r\n", subject) - subject - 9);
  found.Key = found.Subject;
  found.SpamTagged = found.Key.rfind(kSpamTag, 0) == 0;
  if (found.SpamTagged) found.Key.erase(0, std::string(kSpamTag).size());
  found.Tagged = found.Key.rfind(kTag, 0) == 0;
  if (found.Tagged) found.Key.erase(0, std::string(kTag).size());
  return found;
}

// Per message key, the runs (by index in `runs.Pids`) whose child
// delivered it to aiosmtpd, in order; a login of no run is a problem.
std::map<std::string, std::vector<std::size_t>> DeliveredByRun(const std::string& log,
                                                               const test::KillRuns& runs,
                                                               std::vector<std::string>& problems) {
  std::map<pid_t, std::size_t> runOf;
  for (std::size_t run = 0; run < runs.Pids.size(); ++run) runOf[runs.Pids[run]] = run;
  std::map<std::string, std::vector<std::size_t>> delivered;
  for (const std::string& line : test::OutputLines(test::ReadFileBytes(log))) {
    char login[64] = {}, key[64] = {};
    if (std::sscanf(line.c_str(), "DELIVERED pid%63s %63s", login, key) != 2) continue;
    const auto run = runOf.find(static_cast<pid_t>(std::atol(login)));
    if (run == runOf.end()) {
      problems.push_back(std::string("delivered by no run of the test: ") + key);
      continue;
    }
    delivered[key].push_back(run->second);
  }
  // A second delivery is laid to the kill of the run that delivered before:
  // a killed run, one message at most per run.
  std::map<std::size_t, std::set<std::string>> repeatsOfRun;
  for (auto& [key, inRuns] : delivered) {
    std::sort(inRuns.begin(), inRuns.end());
    for (std::size_t i = 1; i < inRuns.size(); ++i) {
      const std::size_t before = inRuns[i - 1];
      if (before == inRuns[i] || !runs.Killed[before])
        problems.push_back(key + " reached aiosmtpd twice without a kill in between");
      repeatsOfRun[before].insert(key);
    }
  }
  for (const auto& [run, keys] : repeatsOfRun)
    if (keys.size() > 1)
      problems.push_back(std::to_string(keys.size()) + " messages repeated after the kill of run " +
                         std::to_string(run) + ", the first " + *keys.begin());
  return delivered;
}

class IncomingThreadKill : public test::MessageFolderTest {};

TEST_F(IncomingThreadKill, EveryMessageEndsOnceWhereItsRulesSendIt) {
  const std::string user = kSingleUserName;
  const std::string incoming = GetUnprocessedIncomingDir(user);
  const std::string processed = GetProcessedIncomingDir(user);
  const std::string pendhold = GetPendholdDir(user);
  const std::string trash = GetTrashDir(user);
  const std::string outgoing = GetProcessedOutgoingDir(user);
  const std::string partials = GetPartialsDir(user);
  const std::string serverLog = FRoot.Sub("aiosmtpd.log");
  const std::uint16_t port = test::FreeLocalPort();
  test::ChildProcess server;
  std::string error;
  ASSERT_EQ(
      test::StartAndReadFirstLine(
          server, {test::PythonPath(), "-c", kIncomingKillServer, std::to_string(port), serverLog},
          {}, error),
      "READY")
      << error;
  ASSERT_TRUE(test::WriteFileBytes(FRoot.Sub(kIncomingKillPortFile), std::to_string(port)));
  std::map<std::string, TArrived> arrived;  // by subject
  for (int i = 0; i < kPerKind; ++i) {
    for (const char* kind : kKinds) {
      const std::string subject = std::string(kind) + "-" + std::to_string(i);
      const int variant = VariantOf(subject);
      const std::string from = variant == 1 ? kFriend : variant == 2 ? kFoe : "sender@example.com";
      std::string text = "From: " + from + "\r\nTo: user@example.com\r\nSubject: " + subject +
                         "\r\nMessage-ID: <" + subject + "@kill>\r\n";
      std::string body;
      for (int line = 0; line < 20; ++line) body += "line " + std::to_string(line) + "\r\n";
      if (variant == 3) {
        text +=
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"K\"\r\n\r\n"
            "--K\r\nContent-Type: text/plain\r\n\r\n" +
            body +
            "--K\r\nContent-Type: application/msword\r\n"
            "Content-Disposition: attachment; filename=\"report.doc\"\r\n\r\n" +
            std::string(kAttachmentData) +
            "\r\n"
            "--K--\r\n";
      } else {
        text += "\r\n" + body;
      }
      arrived[subject] = {subject, text};
      // Mail to be sent on carries the sender it goes from (as the local
      // ESMTP server keeps the mail program's with a local copy): it came
      // through no remote account whose address it could go from.
      const bool sentOn = std::string(kind) == "forward" || std::string(kind) == "bounce";
      test::WriteMessageFile(incoming, subject + ".eml",
                             (sentOn ? "X-SMTP: MailFrom=user@example.com\r\n" : "") + text);
    }
  }
  // A split message.
  std::string payload;
  for (int i = 0; i < 400; ++i) payload += "split payload line " + std::to_string(i) + "\n";
  ASSERT_TRUE(test::WriteFileBytes(FRoot.Sub("payload.txt"), payload));
  const test::CommandResult split = test::RunCommand(
      {"mpack", "-s", "split-0", "-m", "4000", "-o", FRoot.Sub("piece"), FRoot.Sub("payload.txt")});
  ASSERT_EQ(split.ExitCode, 0) << split.Output;
  std::set<std::string> pieceTexts;
  for (int n = 1; n <= 9; ++n) {
    const std::string piece = FRoot.Sub("piece") + ".0" + std::to_string(n);
    if (!std::filesystem::exists(piece)) continue;
    std::string crlf;
    for (char c : test::ReadFileBytes(piece))
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    test::WriteMessageFile(incoming, "piece" + std::to_string(n) + ".eml", crlf);
    pieceTexts.insert(crlf);
  }
  ASSERT_GE(pieceTexts.size(), 2u);

  std::mt19937 random(20240315);
  // The kill falls at a random moment of a window after the child is ready.
  // The thread commits a batch of up to 50 messages at a time, which takes
  // longer than a short window (seconds, with the built-in test judging
  // each message under the sanitizers): the window starts at 40 ms and
  // doubles (up to 20.48 s) after each run in which no message left the
  // incoming queue, and halves after one in which some did, so kills also
  // reach the commits and renames of later batches and the work ends in a
  // few dozen runs instead of the child's last.
  int windowUs = 40000;
  std::size_t movedBefore = 0;
  test::KillRuns runs;
  const auto pause = [&](int) { return std::chrono::microseconds(random() % windowUs); };
  const auto check = [&](int) {
    // A kill between a commit's renames and its removals leaves both files;
    // the start-up replay of the commit journals finishes that commit, so
    // the files are counted as the next start finds them.
    ReplayDurabilityJournals(StoreJournalFolder(user), GetInstallDir());

    std::vector<std::string> problems;
    const std::map<std::string, std::vector<std::size_t>> delivered =
        DeliveredByRun(serverLog, runs, problems);
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems[0];
    // Every file, once, whole, in a place its rules allow.
    std::map<std::string, std::vector<TFound>> seen;
    int joined = 0;
    for (const std::string& folder : {incoming, processed, pendhold, trash, outgoing}) {
      for (const std::string& name : test::MessageFilesAfterKill(folder)) {
        const TFound found = ReadFound(folder, folder + "/" + name);
        if (pieceTexts.count(found.Text)) {
          EXPECT_EQ(folder, incoming) << "a piece went on: " << name;
          continue;
        }
        seen[found.Key].push_back(found);
      }
    }
    for (const auto& [key, places] : seen) {
      SCOPED_TRACE(key);
      if (KindOf(key) == "bounce" && places.size() == 2) {
        // The reply and its held copy, which the same commit placed.
        const TFound& reply = places[0].Folder == outgoing ? places[0] : places[1];
        const TFound& copy = places[0].Folder == outgoing ? places[1] : places[0];
        ASSERT_EQ(reply.Folder, outgoing) << reply.Path;
        ASSERT_EQ(copy.Folder, pendhold) << copy.Path;
        EXPECT_EQ(copy.Text, arrived[key].Text) << copy.Path;
        const std::size_t at = reply.Text.find(kBounceLine);
        ASSERT_NE(at, std::string::npos) << reply.Path;
        const std::string code = reply.Text.substr(at + std::string(kBounceLine).size(), 12);
        EXPECT_NE(copy.Properties.find("Key=" + code), std::string::npos) << copy.Path;
        EXPECT_NE(reply.Text.find("Auto-Submitted: auto-replied\r\n"), std::string::npos);
        EXPECT_EQ(reply.Text.find("line 5\r\n"), std::string::npos) << "the body went back";
        continue;
      }
      ASSERT_EQ(places.size(), 1u) << places[0].Path << " and " << places.back().Path;
      const TFound& found = places[0];
      if (key == "split-0") {
        ++joined;
        EXPECT_NE(found.Folder, pendhold);
        continue;
      }
      ASSERT_TRUE(arrived.count(key)) << found.Path;
      const std::string kind = KindOf(key);
      const bool asArrived = found.Text == arrived[key].Text;
      const bool isFinished = found.Text.find(kKillNoticeMark) != std::string::npos;
      const bool tagged = found.Tagged;
      EXPECT_EQ(found.Key.find("[TAG]"), std::string::npos) << "tagged twice: " << found.Path;
      EXPECT_EQ(found.Key.find(kSpamTag), std::string::npos) << "spam twice: " << found.Path;
      // Only the built-in action tags spam, and only when it finishes.
      const int variant = VariantOf(key);
      EXPECT_EQ(found.SpamTagged, isFinished && ReachesBuiltInRule(kind) && variant != 1)
          << found.Path;
      EXPECT_EQ(found.Properties.find("Excepted"), std::string::npos) << found.Path;
      if (isFinished) {
        const std::size_t text = CountOf(found.Text, kTextNotice);
        const std::size_t html = CountOf(found.Text, kHtmlNotice);
        EXPECT_TRUE(text <= 1 && html <= 1 && text + html >= 1) << "notices: " << found.Path;
        EXPECT_EQ(CountOf(found.Text, kWhitelisted) > 0, variant == 1) << found.Path;
        const std::string danger = kDangerShown + std::string(variant == 3 ? "10%." : "0%.");
        EXPECT_EQ(CountOf(found.Text, danger), CountOf(found.Text, kDangerShown))
            << found.Path << ": " << found.Text.substr(found.Text.find(kDangerShown), 64);
        EXPECT_GE(CountOf(found.Text, danger), 1u) << found.Path;
        // The built-in action removed the attachment, once: its data is
        // gone, and each form of the notice names it once.
        if (variant == 3 && ReachesBuiltInRule(kind)) {
          EXPECT_EQ(CountOf(found.Text, kAttachmentData), 0u) << found.Path;
          EXPECT_EQ(CountOf(found.Text, "\"report.doc\""), text + html) << found.Path;
        }
      }
      if (variant == 3 && !(isFinished && ReachesBuiltInRule(kind))) {
        EXPECT_EQ(CountOf(found.Text, kAttachmentData), 1u) << found.Path;
      }
      // The built-in action holds what a banned sender sent.
      const bool heldBanned = ReachesBuiltInRule(kind) && variant == 2;
      if (found.Folder == processed) {
        EXPECT_TRUE(isFinished) << found.Path;
        EXPECT_TRUE(ReachesBuiltInRule(kind) && !heldBanned) << found.Path;
        EXPECT_EQ(tagged, kind == "tag") << found.Path;
      } else if (found.Folder == pendhold && kind == "bounce") {
        // The held copy, its reply sent.
        EXPECT_TRUE(delivered.count(key)) << "held without its reply: " << found.Path;
        EXPECT_TRUE(asArrived) << found.Path;
        EXPECT_NE(found.Properties.find("Key="), std::string::npos) << found.Path;
      } else if (found.Folder == pendhold) {
        EXPECT_TRUE(kind == "hold0" || kind == "hold1" || kind == "taghold" || heldBanned)
            << found.Path;
        EXPECT_TRUE(asArrived || isFinished) << found.Path;
        if (isFinished) {
          EXPECT_EQ(tagged, kind == "taghold" || kind == "tag") << found.Path;
        }
      } else if (found.Folder == outgoing) {
        EXPECT_EQ(kind, "forward") << "alone in processed-outgoing: " << found.Path;
        EXPECT_NE(found.Text.find("Resent-Message-ID: "), std::string::npos) << found.Path;
        EXPECT_EQ(WithoutResentFields(found.Text), arrived[key].Text) << found.Path;
        EXPECT_NE(found.Properties.find(std::string("RcptTo=") + kForwardTo), std::string::npos)
            << found.Path;
      } else if (found.Folder == trash) {
        EXPECT_TRUE(kind == "delete0" || kind == "delete1") << found.Path;
        EXPECT_TRUE(asArrived) << found.Path;
      } else {
        const bool markedFinished =
            found.Properties.find("Started ProcessingInc=3") != std::string::npos;
        EXPECT_TRUE(asArrived || (markedFinished && isFinished)) << found.Path;
        EXPECT_EQ(found.Properties.find("Started ProcessingInc=1"), std::string::npos);
        EXPECT_EQ(found.Properties.find("Started ProcessingInc=2"), std::string::npos);
      }
    }
    std::size_t moved = 0;
    for (const auto& [key, places] : seen) moved += places[0].Folder != incoming ? 1 : 0;
    // A message sent is a step too.
    for (const auto& [key, inRuns] : delivered) moved += seen.count(key) ? 0 : 1;
    windowUs =
        moved > movedBefore ? std::max(windowUs / 2, 40000) : std::min(2 * windowUs, 20480000);
    movedBefore = std::max(moved, movedBefore);
    // Nothing lost: whatever is not deleted lies somewhere.
    // Sent and still queued: only a message in flight at a kill, one a run
    // at most. It need not be the last kill's: the next start reads the
    // queue in its files' order and may send others first.
    std::map<std::size_t, std::vector<std::string>> queuedAfterSending;
    for (const auto& [subject, message] : arrived) {
      const std::string kind = KindOf(subject);
      if (kind == "delete0" || kind == "delete1") continue;
      const bool sent = delivered.count(subject) > 0;
      if (kind == "forward" && sent && seen.count(subject) == 0) continue;
      EXPECT_EQ(seen.count(subject), 1u) << subject << " is lost";
      if (sent && seen.count(subject) > 0)
        for (const TFound& found : seen[subject])
          if (found.Folder == outgoing)
            queuedAfterSending[delivered.at(subject).back()].push_back(subject);
    }
    for (const auto& [sentBy, subjects] : queuedAfterSending) {
      EXPECT_TRUE(runs.Killed[sentBy])
          << subjects[0] << " is still queued after run " << sentBy << " sent it and ended";
      EXPECT_EQ(subjects.size(), 1u) << subjects.size() << " messages sent by run " << sentBy
                                     << " are still queued, the first " << subjects[0];
    }
    // The joined message once at most, counting a join waiting beside the
    // pieces.
    TStringList waiting;
    ListFilesInDir(partials, "*.joined", false, 100, waiting);
    EXPECT_LE(joined + waiting.Count(), 1);
  };
  ASSERT_NO_FATAL_FAILURE(
      test::RunKilledUntilFinished("IncomingKillChild.ProcessesUntilKilled",
                                   test::QuietKillChildOptions(kChildVariable, FRoot.Path()),
                                   FRoot.Sub("ready"), kKills, pause, check, runs));
  ASSERT_TRUE(runs.Finished) << "the child never finished after " << kKills << " kills";
  RecordProperty("kills", runs.Kills);
  std::printf("%d kills before the work was done\n", runs.Kills);
  // The end: everything where its rules send it.
  EXPECT_TRUE(test::EmlFiles(incoming).empty());
  // Of keep and tag, a quarter comes from the banned sender and is held.
  EXPECT_EQ(static_cast<int>(test::EmlFiles(processed).size()), 2 * kPerKind - kPerKind / 2 + 1);
  EXPECT_EQ(static_cast<int>(test::EmlFiles(pendhold).size()), 4 * kPerKind + kPerKind / 2);
  // Every forward and reply sent, and none left to send.
  EXPECT_TRUE(test::EmlFiles(outgoing).empty());
  std::vector<std::string> problems;
  const std::map<std::string, std::vector<std::size_t>> delivered =
      DeliveredByRun(serverLog, runs, problems);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems[0];
  int repeated = 0;
  for (const auto& [key, inRuns] : delivered) repeated += static_cast<int>(inRuns.size()) - 1;
  std::printf("%d repeated deliveries to aiosmtpd\n", repeated);
  RecordProperty("repeated", repeated);
  for (int i = 0; i < kPerKind; ++i)
    for (const char* kind : {"forward", "bounce"})
      EXPECT_TRUE(delivered.count(kind + std::string("-") + std::to_string(i)))
          << kind << "-" << i << " never reached aiosmtpd";
  TStringList left;
  ListFilesInDir(partials, "*", false, 100, left);
  EXPECT_EQ(left.Count(), 0);
}

}  // namespace
}  // namespace halvorn
