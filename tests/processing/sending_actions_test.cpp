#include "processing/sending_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "classify/framework/test_list.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/time/clock.h"
#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_msg.h"
#include "lists/qch/qch_service.h"
#include "lists/qch/qch_udp.h"
#include "message/email_address.h"
#include "message/email_info.h"
#include "message/own_trace.h"
#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "message/store/store_files.h"
#include "processing_test_support.h"
#include "support/list_text.h"
#include "support/qch_fake_in_use.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using Lines = std::vector<std::string>;

const std::string kRequest =
    "| Sorry for the inconvenience, but due to security concerns we ask that you kindly "
    "re-submit your e-mail according to the above instructions.";
const std::string kThanks = "| Thank you for your understanding.";

Lines SendingCommaLines(const std::string& text) {
  TStringList lines;
  lines.SetCommaText(text);
  return lines.ToVector();
}

// A fixture message's bytes, as Python's email writes it.
std::string SendingFixture(const std::string& name) {
  const test::CommandResult made = test::RunPythonModule(
      "sending_action_fixtures", "f", "sys.stdout.buffer.write(f.fixture(sys.argv[2]))\n", {},
      {name});
  EXPECT_EQ(made.ExitCode, 0) << made.Output;
  return made.Output;
}

// What Python's email reads in a message (file) text: the fields, the
// decoded subject, the parts.
Lines PythonReading(const std::string& bytes) {
  const test::CommandResult read = test::RunPythonModule(
      "sending_action_fixtures", "f",
      "sys.stdout.buffer.write('\\n'.join(f.read(sys.stdin.buffer.read())).encode('utf-8'))\n",
      bytes);
  EXPECT_EQ(read.ExitCode, 0) << read.Output;
  return test::OutputLines(read.Output);
}

// Each line with the text `from` replaced by `to`.
Lines Replaced(Lines lines, const std::string& from, const std::string& to) {
  for (std::string& line : lines)
    for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
      line.replace(at, from.size(), to);
  return lines;
}

// ---------------------------------------------------------------------------
// Validate and Describe

// Every branch of both: the forward's reasons in their order and its
// invalid prefix; the bounce checks only its name and describes itself
// without asking; the submission is always valid.
TEST(SendingActions, ValidateAndDescribe) {
  struct Row {
    std::string Class, Name, Setting, Reason, Description;
  };
  const std::string bounceDefault =
      "Reply to the sender with a key to allow the e-mail though and the text:\r\n\"" +
      std::string(kDefaultBounceText) + "\"\r\n";
  const std::string submit =
      "Submit a msg along with a category to the QCH server. You must be a administrator to use "
      "this.";
  const Row rows[] = {
      {"TForwardAction", "Fwd", "boss@example.com", "", "Forward e-mail to \"boss@example.com\"."},
      {"TForwardAction", "Fwd", "a@example.com\r\nb@example.com", "",
       "Forward e-mail to \"a@example.com\r\nb@example.com\"."},
      {"TForwardAction", "Fwd", "", "no address to send to has been supplied",
       "THIS ACTION IS INCOMPLETE/INVALID because no address to send to has been supplied.\r\n"
       "Forward e-mail to \"\"."},
      {"TForwardAction", "Fwd", " \r\n ", "no address to send to has been supplied",
       "THIS ACTION IS INCOMPLETE/INVALID because no address to send to has been supplied.\r\n"
       "Forward e-mail to \" \r\n \"."},
      {"TForwardAction", "", "", "has no name",
       "THIS ACTION IS INCOMPLETE/INVALID because has no name.\r\nForward e-mail to \"\"."},
      {"TForwardAction", "", "boss@example.com", "has no name",
       "THIS ACTION IS INCOMPLETE/INVALID because has no name.\r\n"
       "Forward e-mail to \"boss@example.com\"."},
      {"TBounceWithKeyAction", "Bounce", "", "", bounceDefault},
      {"TBounceWithKeyAction", "", "", "has no name", bounceDefault},
      {"TBounceWithKeyAction", "Bounce", "Send it again, please.", "",
       "Reply to the sender with a key to allow the e-mail though and the text:\r\n"
       "\"Send it again, please.\"\r\n"},
      {"TSubmitAction", "Submit", "", "", submit},
      {"TSubmitAction", "", "2", "", submit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Class + "|" + row.Name + "|" + row.Setting);
    TActionRef action = CreateActionFromClassName(row.Class);
    ASSERT_NE(action, nullptr);
    ASSERT_EQ(action->ClassName(), row.Class);
    action->SetName(row.Name);
    if (auto forward = std::dynamic_pointer_cast<TForwardAction>(action))
      forward->SetAddress(row.Setting);
    else if (auto bounce = std::dynamic_pointer_cast<TBounceWithKeyAction>(action))
      bounce->SetUserText(row.Setting);
    else
      ASSERT_NE(std::dynamic_pointer_cast<TSubmitAction>(action), nullptr);
    EXPECT_EQ(action->Validate(), row.Reason);
    EXPECT_EQ(action->Describe(), row.Description);
  }
}

// ---------------------------------------------------------------------------
// The rules file

// Non-default values go out and come back byte for byte; a bare section
// loads the table's "missing" values (a forward without address, a
// submission of 1, a bounce keeping what it had) and saves them.
TEST(SendingActions, KeysRoundTripAndMissingValues) {
  TActionList list;
  auto forward = std::make_shared<TForwardAction>();
  forward->SetName("Fwd");
  forward->SetAddress("a@example.com\r\nB Person <b@example.com>\r\n");
  auto bounce = std::make_shared<TBounceWithKeyAction>();
  bounce->SetName("Bounce");
  bounce->SetUserText("Send it again.");
  bounce->SetSendToPendhold(false);
  bounce->SetAllowRepeatedApplications(true);
  auto submit = std::make_shared<TSubmitAction>();
  submit->SetName("Submit");
  submit->SetSendFullText(2);
  list.Add(forward);
  list.Add(bounce);
  list.Add(submit);
  const std::string saved = test::SaveListText(list);
  EXPECT_EQ(saved,
            "[ActionList]\r\nAction0=Action-Fwd\r\nAction1=Action-Bounce\r\nAction2=Action-Submit"
            "\r\n\r\n[Action-Fwd]\r\nClassName=TForwardAction\r\nAllowRepeatedApplications=0\r\n"
            "Address=a@example.com, B Person <b@example.com>\r\n\r\n[Action-Bounce]\r\n"
            "ClassName=TBounceWithKeyAction\r\nAllowRepeatedApplications=1\r\n"
            "UserText=Send it again.\r\nSendToPendhold=0\r\n\r\n[Action-Submit]\r\n"
            "ClassName=TSubmitAction\r\nAllowRepeatedApplications=0\r\nSendFullText=2\r\n\r\n");
  TQuorIniFile ini("");
  ini.LoadFromStream(saved);
  TActionList loaded;
  loaded.LoadFromIni(ini, "Global");
  EXPECT_EQ(test::SaveListText(loaded), saved);

  // New objects write their defaults; a bare section of each loads the
  // "missing" values.
  TActionList fresh;
  for (const char* name : {"TForwardAction", "TBounceWithKeyAction", "TSubmitAction"}) {
    TActionRef action = CreateActionFromClassName(name);
    action->SetName(name);
    fresh.Add(action);
  }
  EXPECT_EQ(test::SaveListText(fresh),
            "[ActionList]\r\nAction0=Action-TForwardAction\r\nAction1=Action-TBounceWithKeyAction"
            "\r\nAction2=Action-TSubmitAction\r\n\r\n[Action-TForwardAction]\r\n"
            "ClassName=TForwardAction\r\nAllowRepeatedApplications=0\r\n\r\n"
            "[Action-TBounceWithKeyAction]\r\nClassName=TBounceWithKeyAction\r\n"
            "AllowRepeatedApplications=0\r\nSendToPendhold=1\r\n\r\n[Action-TSubmitAction]\r\n"
            "ClassName=TSubmitAction\r\nAllowRepeatedApplications=0\r\nSendFullText=0\r\n\r\n");
  TQuorIniFile bare("");
  bare.LoadFromStream(
      "[ActionList]\r\nAction0=Action-F\r\nAction1=Action-B\r\nAction2=Action-S\r\n"
      "[Action-F]\r\nClassName=TForwardAction\r\n[Action-B]\r\nClassName=TBounceWithKeyAction\r\n"
      "[Action-S]\r\nClassName=TSubmitAction\r\n");
  TActionList bareList;
  bareList.LoadFromIni(bare, "Global");
  ASSERT_EQ(bareList.Count(), 3);
  EXPECT_EQ(std::dynamic_pointer_cast<TForwardAction>(bareList.Items(0))->Address(), "");
  auto bareBounce = std::dynamic_pointer_cast<TBounceWithKeyAction>(bareList.Items(1));
  EXPECT_EQ(bareBounce->UserText(), "");
  EXPECT_TRUE(bareBounce->SendToPendhold());
  EXPECT_EQ(std::dynamic_pointer_cast<TSubmitAction>(bareList.Items(2))->SendFullText(), 1);
  EXPECT_EQ(test::SaveListText(bareList),
            "[ActionList]\r\nAction0=Action-F\r\nAction1=Action-B\r\nAction2=Action-S\r\n\r\n"
            "[Action-F]\r\nClassName=TForwardAction\r\nAllowRepeatedApplications=0\r\n\r\n"
            "[Action-B]\r\nClassName=TBounceWithKeyAction\r\nAllowRepeatedApplications=0\r\n"
            "SendToPendhold=1\r\n\r\n[Action-S]\r\nClassName=TSubmitAction\r\n"
            "AllowRepeatedApplications=0\r\nSendFullText=1\r\n\r\n");

  // The bounce keeps what it holds for keys the section lacks; the forward
  // does not.
  loaded.Items(0)->LoadFromIni(bare);  // its own section is gone from this file
  EXPECT_EQ(std::dynamic_pointer_cast<TForwardAction>(loaded.Items(0))->Address(), "");
  TQuorIniFile keeps("");
  keeps.LoadFromStream("[Action-Bounce]\r\nClassName=TBounceWithKeyAction\r\n");
  auto kept = std::dynamic_pointer_cast<TBounceWithKeyAction>(loaded.Items(1));
  kept->LoadFromIni(keeps);
  EXPECT_EQ(kept->UserText(), "Send it again.");
  EXPECT_FALSE(kept->SendToPendhold());
  EXPECT_TRUE(kept->AllowRepeatedApplications());
}

// ---------------------------------------------------------------------------
// Perform

class SendingPerform : public test::ProcessingTest {
 protected:
  SendingPerform() {
    FLocal = GlobalLocalAccounts().Add();
    FLocal->SetUserId("bob");
    FRemote = FLocal->RemoteAccounts->Add();
    FRemote->SetUserId("alice");
    FRemote->SetHost("pop.example.com", false);
    FRemote->SetEmailAddress("me@example.com");
  }

  // The fixture as a saved message of unprocessed-incoming, fetched from
  // the user's account (`from`, else alice at pop.example.com, whose
  // address is me@example.com), its mailbox that address.
  TEmailMsgRef Queued(const std::string& fixture, const std::string& uidl,
                      const TRemoteAccountRef& from = nullptr) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(SendingFixture(fixture));
    msg->SetInfoValue(TEmailInfoKey::UIDL, uidl);
    msg->SetInfoValue(TEmailInfoKey::MailBox, "me@example.com");
    msg->FSetSourceRemoteAccount(from ? from : FRemote);
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }
  // The message part of the only file of the queue.
  static std::string OnlyIn(TEmailMsgList* queue) { return test::OnlyMessageIn(queue->Folder()); }
  static std::vector<std::string> Files(TEmailMsgList* queue) { return test::EmlFiles(queue->Folder()); }
  static std::string FileIn(TEmailMsgList* queue, int index = 0) {
    return test::ReadFileBytes(queue->Folder() + "/" + Files(queue).at(static_cast<std::size_t>(index)));
  }
  static bool Logged(const std::string& text) {
    for (const auto& record : test::LogRecorder::Records())
      if (record.Text == text) return record.Service == "Rules" && record.Detail == 5;
    return false;
  }
  // A bounce, or a forward to boss@example.net, named "Send on".
  static TActionRef SendOn(bool bounce) {
    TActionRef action;
    if (bounce) {
      action = std::make_shared<TBounceWithKeyAction>();
    } else {
      auto forward = std::make_shared<TForwardAction>();
      forward->SetAddress("boss@example.net");
      action = forward;
    }
    action->SetName("Send on");
    return action;
  }
  // Empties the queues' folders of files between rows.
  void EmptyQueues() {
    for (TEmailMsgList* queue : Repository().Queues())
      for (const TEmailMsgRef& msg : queue->Snapshot()) msg->Obliterate(false, "test");
  }

  std::shared_ptr<test::TScriptedTest> FTestRef = test::MakeScriptedTest("Always", true);
  TTest& FTest = *FTestRef;
  TLocalAccountRef FLocal;
  TRemoteAccountRef FRemote;
};

// The forward sets the envelope recipients (the bare address of each
// recipient line), makes the message due now and moves it, its header and
// body untouched, to processed-outgoing.
TEST_F(SendingPerform, ForwardKeepsTheMessageAndSetsTheEnvelope) {
  auto action = std::make_shared<TForwardAction>();
  action->SetName("Fwd");
  action->SetAddress("boss@example.com\r\nB Person <b@example.net>, c@example.net\r\n");
  int n = 0;
  for (const char* fixture : {"plain", "html", "alternative", "mixed", "utf8", "latin1", "nosubject"}) {
    SCOPED_TRACE(fixture);
    const std::string uidl = "FWD-" + std::to_string(++n);
    TEmailMsgRef msg = Queued(fixture, uidl);
    const Lines before = PythonReading(SendingFixture(fixture));
    test::LogRecorder log;
    const TDateTime start = Now();

    EXPECT_TRUE(action->Perform(*msg, FTest, "comments", "Rule"));
    // The run's end saves the message where the action left it.
    ASSERT_TRUE(msg->SaveToFile());

    EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
    EXPECT_EQ(SendingCommaLines(msg->GetProperty("RcptTo")),
              (Lines{"boss@example.com", "b@example.net", "c@example.net"}));
    // The user's address is the envelope sender.
    EXPECT_EQ(msg->GetProperty("MailFrom"), "me@example.com");
    EXPECT_GE(msg->GetSendTime(), start - 2.0 / 86400);
    EXPECT_LE(msg->GetSendTime(), Now() + 1.0 / 86400);
    EXPECT_EQ(PythonReading(OnlyIn(Repository().ProcessedOutGoing())), before);
    EXPECT_TRUE(Logged("Forwarding e-mail with Uidl: " + uidl +
                       " to boss@example.com\r\nB Person <b@example.net>, c@example.net\r\n."
                       " According to action Fwd"));
    EXPECT_TRUE(action->Explanation().Empty());
    EmptyQueues();
  }
}

// A line that holds no address goes on as written, for the send thread to
// report.
TEST_F(SendingPerform, ForwardPassesOnWhatItCannotRead) {
  auto action = std::make_shared<TForwardAction>();
  action->SetName("Fwd");
  action->SetAddress("not an address\r\nok@example.com;\"Doe, Jo\" <jo@example.com>,x@example.com");
  TEmailMsgRef msg = Queued("plain", "FWD-X");
  EXPECT_TRUE(action->Perform(*msg, FTest, "", "Rule"));
  EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
  EXPECT_EQ(SendingCommaLines(msg->GetProperty("RcptTo")), (Lines{"not an address", "ok@example.com", "jo@example.com", "x@example.com"}));
}

// The forward is staged in the batch its message is open in: nothing moves
// on the disk, and the send thread takes nothing, until that batch commits.
TEST_F(SendingPerform, ForwardWaitsForTheRunsCommit) {
  auto action = std::make_shared<TForwardAction>();
  action->SetName("Fwd");
  action->SetAddress("boss@example.com");
  TEmailMsgRef msg = Queued("plain", "FWD-B");
  TMailStore& store = GetMailStore();
  TScopedClaimOwner run;
  TMailStore::TBatch batch(store);
  batch.KeepClaimed(msg, run.Token(), "run");
  ASSERT_TRUE(msg->Lock(run.Token(), "run"));

  EXPECT_TRUE(action->Perform(*msg, FTest, "", "Rule"));
  EXPECT_EQ(store.CommitProcessed(batch, msg, run.Token(), "run"), TMailStore::TIncomingEnd::Kept);
  EXPECT_EQ(Files(Repository().UnProcessedIncoming()).size(), 1u);
  EXPECT_TRUE(Files(Repository().ProcessedOutGoing()).empty());
  TScopedClaimOwner sender;
  {
    TMailStore::TBatch sending(store);
    EXPECT_EQ(store.TakeForSending(sending, sender.Token(), "send"), nullptr);
  }

  EXPECT_EQ(batch.Commit(), "");
  EXPECT_TRUE(Files(Repository().UnProcessedIncoming()).empty());
  EXPECT_EQ(Files(Repository().ProcessedOutGoing()).size(), 1u);
  TMailStore::TBatch sending(store);
  EXPECT_EQ(store.TakeForSending(sending, sender.Token(), "send"), msg);
}

// A forward to the user's own address comes back: the copy the forward
// sent carries this installation's Resent-Message-ID, and a forward of it
// holds it instead, with a note saying why. So does a forward or a bounce of
// anything else this installation sent (its Received id, a bounce's own
// Message-ID); mail it only fetched (the download's Received id) or another
// installation's goes on.
TEST_F(SendingPerform, ForwardAndBounceNeverActOnMailSentHereBefore) {
  auto forward = std::make_shared<TForwardAction>();
  forward->SetName("Fwd");
  forward->SetAddress("me@example.com");
  TEmailMsgRef first = Queued("plain", "LOOP-1");
  ASSERT_TRUE(forward->Perform(*first, FTest, "", "Rule"));
  ASSERT_TRUE(first->SaveToFile());
  ASSERT_EQ(first->GetList(), Repository().ProcessedOutGoing());
  // What the provider hands back: the copy as it left, under its Received.
  const std::string forwarded = OnlyIn(Repository().ProcessedOutGoing());
  ASSERT_NE(forwarded.find("Resent-Message-ID: <"), std::string::npos) << forwarded;
  EmptyQueues();

  const std::string plain = SendingFixture("plain");
  const struct {
    const char* Name;
    std::string Text;
    const char* Field;  // the field that names the trace; empty: none
  } rows[] = {
      {"the forward come back", "Received: from mx.example.net by pop.example.net; Mon, 1 Jan 2024\r\n" + forwarded,
       "Resent-Message-ID"},
      {"sent through the ESMTP server",
       "Received: from me (vm) by vm with ESMTP id " + MakeOwnTraceId() + "; Mon, 1 Jan 2024\r\n" + plain,
       "Received"},
      {"a bounce come back", "Message-ID: " + MakeOwnMessageId() + "\r\n" + plain.substr(plain.find("\r\n") + 2),
       "Message-ID"},
      {"fetched here", "Received: from pop by vm with POP3 id " + MakeOwnTraceId(TTraceKind::Fetched) +
                           "; Mon, 1 Jan 2024\r\n" + plain,
       ""},
      {"another installation's",
       "Received: from me by mx with ESMTP id 0123456789abcdef0123456789abcdef; Mon, 1 Jan 2024\r\n" + plain,
       ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    for (const bool bounce : {false, true}) {
      SCOPED_TRACE(bounce ? "bounce" : "forward");
      TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
      msg->SetText(row.Text);
      msg->SetInfoValue(TEmailInfoKey::UIDL, "LOOP-" + std::to_string(++n));
      msg->SetInfoValue(TEmailInfoKey::MailBox, "me@example.com");
      msg->FSetSourceRemoteAccount(FRemote);
      ASSERT_TRUE(msg->SaveToFile());
      auto bouncer = std::make_shared<TBounceWithKeyAction>();
      bouncer->SetName("Bounce");
      TAction& action = bounce ? static_cast<TAction&>(*bouncer) : static_cast<TAction&>(*forward);
      EXPECT_TRUE(action.Perform(*msg, FTest, "", "Rule"));
      ASSERT_TRUE(msg->SaveToFile());
      if (*row.Field) {
        EXPECT_TRUE(msg->IsInPendhold());
        EXPECT_TRUE(Files(Repository().ProcessedOutGoing()).empty());
        const std::string note = msg->GetInfoValue(TEmailInfoKey::PendholdText);
        EXPECT_NE(note.find("passed through Halvorn before (its " + std::string(row.Field) +
                            " field says so)"),
                  std::string::npos)
            << note;
      } else {
        EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
      }
      EmptyQueues();
    }
  }
}

// A forward or bounce goes from the address of the account the mail came
// through: its EmailAddress, else its login when that is an address, else
// a web-mail account's mailbox; for mail the local ESMTP server took from
// the mail program (no account), the sender the program gave. Never one
// made of a login and the server, nor one at an IP address, nor another
// account's: without an address the message is held with a note that says
// what to set, and nothing goes out.
TEST_F(SendingPerform, EachSendsFromTheAddressOfTheAccountItCameThrough) {
  const TLocalAccountRef dave = GlobalLocalAccounts().Add();
  dave->SetUserId("dave");
  auto remote = [](const TLocalAccountRef& local, const std::string& user, const std::string& host,
                   const std::string& address) {
    TRemoteAccountRef account = local->RemoteAccounts->Add();
    account->SetUserId(user);
    account->SetHost(host, false);
    account->SetEmailAddress(address);
    return account;
  };
  const std::string hasNone =
      "Halvorn sends mail for you only from the e-mail address of the account the mail came "
      "through, and account ";
  struct Row {
    std::string Name;
    TRemoteAccountRef From;  // null: none
    std::string MailFrom;    // the mail program's, for mail of no account
    std::string Sender;      // empty: held
    std::string Note;        // the held note's words
    TLocalAccountRef Through;  // the local account it is sent through (null: none named)
  };
  const Row rows[] = {
      {"its address", FRemote, "", "me@example.com", "", FLocal},
      {"its login, an address", remote(FLocal, "ann.login@provider.example", "pop.provider.example", ""),
       "", "ann.login@provider.example", "", FLocal},
      {"a login that is no address", remote(FLocal, "bob", "10.20.0.2", ""), "", "",
       hasNone + "\"bob\" on 10.20.0.2 has none. Set the account's E-Mail Address on the "
                 "Accounts tab of Halvorn (EmailAddress in QuorAccounts.txt).",
       nullptr},
      {"an address at an IP address", remote(FLocal, "bob", "10.20.0.2", "bob@10.20.0.2"), "", "",
       hasNone + "\"bob\" on 10.20.0.2 has none.", nullptr},
      {"a web-mail account", remote(FLocal, "webann", "Hotmail", ""), "", "webann@hotmail.com", "",
       FLocal},
      {"another local account's", remote(dave, "dave", "pop.dave.example", "dave@dave.example"), "",
       "dave@dave.example", "", dave},
      {"no account, the mail program's sender", nullptr, "<me@local.test>", "<me@local.test>", "",
       nullptr},
      {"no account, no sender", nullptr, "", "",
       "Halvorn sends mail for you only from the e-mail address of the account the mail came "
       "through, and this mail came through none of your accounts.",
       nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (const bool bounce : {false, true}) {
      SCOPED_TRACE(row.Name + (bounce ? " (bounce)" : " (forward)"));
      TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
      msg->SetText(SendingFixture("plain"));
      msg->SetInfoValue(TEmailInfoKey::UIDL, "SENDER-" + std::to_string(++n));
      if (row.From) msg->FSetSourceRemoteAccount(row.From);
      if (!row.MailFrom.empty()) msg->SetProperty("MailFrom", row.MailFrom);
      ASSERT_TRUE(msg->SaveToFile());
      const int keysBefore = GetGlobalProcessingOptions(kSingleUserName)->Keys.Count();
      const TActionRef action = SendOn(bounce);

      EXPECT_TRUE(action->Perform(*msg, FTest, "", "Rule"));
      ASSERT_TRUE(msg->SaveToFile());

      if (row.Sender.empty()) {
        EXPECT_TRUE(msg->IsInPendhold());
        EXPECT_TRUE(Files(Repository().ProcessedOutGoing()).empty());
        EXPECT_EQ(GetGlobalProcessingOptions(kSingleUserName)->Keys.Count(), keysBefore);
        const Lines note = SendingCommaLines(msg->GetInfoValue(TEmailInfoKey::PendholdText));
        ASSERT_EQ(note.size(), 2u);
        EXPECT_NE(note[1].find(row.Note), std::string::npos) << note[1];
        EXPECT_EQ(note[1].find("@10.20.0.2"), std::string::npos) << note[1];
        EXPECT_EQ(action->Explanation().Count(), 2);
      } else {
        const std::string bare = NormalizeEmailAddress(row.Sender);
        ASSERT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
        EXPECT_EQ(msg->GetProperty("MailFrom"), row.Sender);
        EXPECT_EQ(msg->GetProperty(kPropSendingAccount), row.Through ? row.Through->UniqueId() : "");
        const std::string sent = OnlyIn(Repository().ProcessedOutGoing());
        if (bounce) {
          const Lines reading = PythonReading(sent);
          ASSERT_GE(reading.size(), 3u);
          EXPECT_EQ(Lines(reading.begin(), reading.begin() + 2),
                    (Lines{"From: " + bare, "Reply-To: " + bare}));
        } else {
          EXPECT_EQ(sent.rfind("Resent-Date: ", 0), 0u) << sent.substr(0, 200);
          EXPECT_NE(sent.find("\r\nResent-From: <" + bare + ">\r\n"), std::string::npos)
              << sent.substr(0, 300);
        }
      }
      EmptyQueues();
    }
  }
}

// A forward or bounce the store refuses to queue (here: processed-outgoing
// cannot be written) is reported, not done: the action answers not
// consumed, the message stays as it came to it (text, envelope, send time),
// the bounce's copy is taken back and no key remembered. The run then
// passes the message on to the user's mailbox as it arrived.
TEST_F(SendingPerform, WhatTheStoreRefusesToQueueStaysAsItWas) {
  for (const bool bounce : {false, true}) {
    SCOPED_TRACE(bounce ? "bounce" : "forward");
    TEmailMsgRef msg = Queued("mixed", bounce ? "REFUSED-B" : "REFUSED-F");
    TMailStore& store = GetMailStore();
    TScopedClaimOwner run;
    TMailStore::TBatch batch(store);
    batch.KeepClaimed(msg, run.Token(), "run");
    ASSERT_TRUE(msg->Lock(run.Token(), "run"));
    std::string textBefore;
    ASSERT_TRUE(msg->GetRawTextJoined(textBefore));
    const TStringList propertiesBefore = msg->GetProperties();
    const int keysBefore = GetGlobalProcessingOptions(kSingleUserName)->Keys.Count();
    const std::filesystem::path records =
        std::filesystem::path(SideRecordPath(msg->GetContentId())).parent_path();
    auto recordCount = [&] {
      return std::distance(std::filesystem::directory_iterator(records),
                           std::filesystem::directory_iterator());
    };
    const auto recordsBefore = recordCount();
    // The queue's folder is a file: nothing can be written into it.
    const std::string folder = Repository().ProcessedOutGoing()->Folder();
    const std::string aside = folder + ".aside";
    std::filesystem::rename(folder, aside);
    ASSERT_TRUE(test::WriteFileBytes(folder, "not a folder"));
    const TActionRef action = SendOn(bounce);
    test::LogRecorder log;

    const bool consumed = action->Perform(*msg, FTest, "", "Rule");
    std::filesystem::remove(folder);
    std::filesystem::rename(aside, folder);

    EXPECT_FALSE(consumed);
    EXPECT_EQ(msg->GetList(), Repository().UnProcessedIncoming());
    std::string textAfter;
    ASSERT_TRUE(msg->GetRawTextJoined(textAfter));
    EXPECT_TRUE(textAfter == textBefore) << textAfter.substr(0, 400);
    EXPECT_EQ(msg->GetProperties().ToVector(), propertiesBefore.ToVector());
    EXPECT_EQ(GetGlobalProcessingOptions(kSingleUserName)->Keys.Count(), keysBefore);
    bool reported = false;
    for (const auto& record : test::LogRecorder::Records())
      reported = reported || (record.Error && record.Text.find("Could not queue the e-mail") == 0);
    EXPECT_TRUE(reported);
    const TSimpleHtml explanation = action->Explanation();
    ASSERT_EQ(explanation.Count(), 2);
    EXPECT_NE(explanation[1].find("could not be queued for sending"), std::string::npos)
        << explanation[1];

    EXPECT_EQ(store.CommitProcessed(batch, msg, run.Token(), "run"),
              TMailStore::TIncomingEnd::Processed);
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_TRUE(Files(Repository().Pendhold()).empty());
    EXPECT_TRUE(Files(Repository().ProcessedOutGoing()).empty());
    // Nor a side record of the copy taken back.
    EXPECT_EQ(recordCount(), recordsBefore);
    EXPECT_EQ(PythonReading(OnlyIn(Repository().ProcessedIncoming())),
              PythonReading(SendingFixture("mixed")));
    EmptyQueues();
  }
}

// One row of the bounce's table.
struct BounceRow {
  std::string Fixture;
  std::string UserText;
  bool KeepCopy;
  std::string Comments;
  // The reply as Python reads it ("KEY" for the key); empty: no reply.
  Lines Reply;
};

class BouncePerform : public SendingPerform {
 protected:
  // The fields of a reply to `to` of a plain fixture, then its parts.
  static Lines ReplyHead(const std::string& to, const std::string& subject = "Plain subject") {
    return {"From: me@example.com",
            "Reply-To: me@example.com",
            "Return-Path: -",  // absent: the receiving server writes it
            "To: " + to,
            "Cc: -",  // the original's bystanders get no answer
            "Auto-Submitted: auto-replied",
            "Message-ID: <own>",
            "Subject: " + subject,
            "defects: 0",
            "part text/plain",
            "| Please re-send your e-mail with the key \"KEY\" in the SUBJECT LINE of your email."};
  }
  // The head, the request's lines and the empty line after them.
  static Lines With(Lines head, const Lines& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    head.push_back("| ");
    return head;
  }
  // The last key the options hold; empty when none.
  static std::string LastKey() {
    const auto options = GetGlobalProcessingOptions(kSingleUserName);
    return options->Keys.Empty() ? std::string() : options->Keys[options->Keys.Count() - 1];
  }
};

// The reply carries the original's header with sender and recipient turned
// round and one text part with the key line and the request; nothing of the
// original's body or attachments. The held copy keeps the whole original,
// the key and the reason; the key is remembered with today's day.
TEST_F(BouncePerform, RepliesWithTheHeaderAndTheRequestOnly) {
  const Lines standard = {kRequest, kThanks};
  const BounceRow rows[] = {
      {"plain", "", true, "", With(ReplyHead("ann@example.org"), standard)},
      {"html", "", true, "Strangers", With(ReplyHead("ann@example.org"), standard)},
      {"alternative", "", false, "", With(ReplyHead("ann@example.org"), standard)},
      {"mixed", "Send it again,\r\nplease.", true, "",
       With(ReplyHead("ann@example.org"), {"| Send it again,", "| please."})},
      {"utf8", "Merci d'avance, \xe9quipe.", true, "",
       With(ReplyHead("ann@example.org", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x9c\x93"),
            {"| Merci d'avance, \xc3\xa9quipe."})},
      {"latin1", "", true, "", With(ReplyHead("ann@example.org", "Caf\xc3\xa9 cr\xc3\xa8me"), standard)},
      {"nosubject", "", true, "", With(ReplyHead("ann@example.org", "-"), standard)},
      {"replyto", "", true, "", With(ReplyHead("answers@example.org"), standard)},
      {"autono", "", true, "", With(ReplyHead("ann@example.org"), standard)},
  };
  int n = 0;
  for (const BounceRow& row : rows) {
    SCOPED_TRACE(row.Fixture + "|" + row.UserText);
    const std::string uidl = "BOUNCE-" + std::to_string(++n);
    TEmailMsgRef msg = Queued(row.Fixture, uidl);
    auto action = std::make_shared<TBounceWithKeyAction>();
    action->SetName("Bounce");
    action->SetUserText(row.UserText);
    action->SetSendToPendhold(row.KeepCopy);
    const int keysBefore = GetGlobalProcessingOptions(kSingleUserName)->Keys.Count();
    test::LogRecorder log;

    EXPECT_TRUE(action->Perform(*msg, FTest, row.Comments, "Rule"));
    ASSERT_TRUE(msg->SaveToFile());

    const std::string key = LastKey();
    ASSERT_EQ(GetGlobalProcessingOptions(kSingleUserName)->Keys.Count(), keysBefore + 1);
    EXPECT_EQ(key.size(), 12u);
    EXPECT_EQ(key.rfind("Key=", 0), 0u);
    EXPECT_EQ(GetGlobalProcessingOptions(kSingleUserName)->Keys.Numbers(
                  GetGlobalProcessingOptions(kSingleUserName)->Keys.Count() - 1),
              static_cast<std::int64_t>(Now()));
    EXPECT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
    EXPECT_EQ(test::OwnMessageIdsNamed(PythonReading(OnlyIn(Repository().ProcessedOutGoing()))),
              Replaced(row.Reply, "KEY", key));
    const std::string sent = OnlyIn(Repository().ProcessedOutGoing());
    // A message of its own, answering the original.
    EXPECT_NE(sent.find("\r\nIn-Reply-To: <sending@example.org>\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nReferences: <sending@example.org>\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("4711"), std::string::npos);
    EXPECT_EQ(sent.find("Inner words"), std::string::npos);
    EXPECT_EQ(SendingCommaLines(msg->GetProperty("RcptTo")),
              (Lines{row.Fixture == "replyto" ? "answers@example.org" : "ann@example.org"}));
    EXPECT_EQ(msg->GetProperty("MailFrom"), "me@example.com");
    EXPECT_TRUE(Logged("Bouncing e-mail with Uidl: " + uidl + " back to sender. According to action Bounce"));

    if (row.KeepCopy) {
      ASSERT_EQ(Files(Repository().Pendhold()).size(), 1u);
      const TEmailMsgRef copy = Repository().Pendhold()->Snapshot().at(0);
      EXPECT_EQ(PythonReading(FileIn(Repository().Pendhold())), PythonReading(SendingFixture(row.Fixture)));
      EXPECT_EQ(copy->GetProperty("Key"), key);
      EXPECT_NE(copy->GetUidl(), uidl);
      Lines reason = {"Quorvantis action \"Bounce\" was applied to this e-mail.",
                      "The sender of this e-mail was sent the unblock code \"" + key + "\"."};
      if (!row.Comments.empty())
        reason.push_back("Comments for Rule that caused this are: \"" + row.Comments + "\"");
      EXPECT_EQ(SendingCommaLines(copy->GetInfoValue(TEmailInfoKey::PendholdText)), reason);
      EXPECT_TRUE(Logged("Sending copy of e-mail with Uidl: " + uidl +
                         " to the Pendhold. According to action Bounce. New Uidl is: " +
                         copy->GetUidl()));
    } else {
      EXPECT_TRUE(Files(Repository().Pendhold()).empty());
    }
    EmptyQueues();
  }
}

// The reply is a new message: a date of its own, and nothing the program
// wrote into the original (its download's Received line, folded or not, and
// its judgements); the stranger's own Received lines stay with the rest of
// the header. Python's email reads the reply.
TEST_F(BouncePerform, TheReplyIsANewMessageWithoutTheProgramsFields) {
  const std::string fetched =
      "Received: from pop.example.com by vm with POP3 Quorvantis Halvorn 1.0 id " +
      MakeOwnTraceId(TTraceKind::Fetched) + "; Tue, 03 Sep 2002 08:00:00 +0000\r\n";
  const std::string folded = "Received: from pop.example.com by vm with POP3 Quorvantis Halvorn\r\n"
                             "\tid " + MakeOwnTraceId(TTraceKind::Fetched) +
                             "; Tue, 03 Sep 2002 08:00:00 +0000\r\n";
  const std::string judged = "X-Quor-CommercialSpam: 97\r\nX-Quor-Report: see\r\n the report\r\n";
  int n = 0;
  for (const std::string& head : {fetched + judged, folded + judged}) {
    SCOPED_TRACE(n);
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(head + SendingFixture("plain"));
    msg->SetInfoValue(TEmailInfoKey::UIDL, "NEW-" + std::to_string(++n));
    msg->FSetSourceRemoteAccount(FRemote);
    ASSERT_TRUE(msg->SaveToFile());
    auto action = std::make_shared<TBounceWithKeyAction>();
    action->SetName("Bounce");
    ASSERT_TRUE(action->Perform(*msg, FTest, "", "Rule"));
    ASSERT_TRUE(msg->SaveToFile());
    const test::CommandResult read = test::RunPython(
        "import sys, time, email, email.utils\n"
        "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
        "when = email.utils.parsedate_to_datetime(m['Date']).timestamp()\n"
        "print('fresh', abs(time.time() - when) < 3600, len(m.get_all('Date')))\n"
        "for name in m.keys():\n"
        "    if name.lower().startswith('x-quor') or name.lower() == 'received':\n"
        "        print(name, ' '.join(m[name].split()[:2]))\n",
        OnlyIn(Repository().ProcessedOutGoing()));
    ASSERT_EQ(read.ExitCode, 0) << read.Output;
    EXPECT_EQ(test::OutputLines(read.Output),
              (Lines{"fresh True 1", "Received from relay.example.org"}));
    EmptyQueues();
  }
}

// No reply without a return address, to automatic mail or to the user's own
// address: the message is held with the reason, nothing goes out, no key is
// issued.
TEST_F(BouncePerform, HoldsWhatItMustNotAnswer) {
  const std::string asked =
      "Quorvantis action \"Bounce\" was asked to reply to the sender of this e-mail with a code "
      "to unblock the e-mail.";
  auto automatic = [](const std::string& why) {
    return "However the e-mail was sent automatically (" + why +
           "), and a reply could start an endless exchange with another automatic sender, so no "
           "unblock code was sent.";
  };
  auto own = [](const std::string& address) {
    return "However the return address \"" + address +
           "\" is one of your own, and the reply would be bounced again without end, so no "
           "unblock code was sent.";
  };
  struct Row {
    std::string Fixture, Comments, However;
  };
  const Row rows[] = {
      {"nosender", "", "However no return address was provided and so no unblock code was sent."},
      {"nosender", "Strangers", "However no return address was provided and so no unblock code was sent."},
      {"autosubmitted", "", automatic("Auto-Submitted: auto-replied")},
      {"bulk", "", automatic("Precedence: bulk")},
      {"nullpath", "", automatic("Return-Path: <>")},
      {"own", "", own("ME@example.com")},
      {"ownaccount", "", own("me.too@account.example")},
  };
  const int keysBefore = GetGlobalProcessingOptions(kSingleUserName)->Keys.Count();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Fixture + "|" + row.Comments);
    TEmailMsgRef msg = Queued(row.Fixture, "HOLD-" + std::to_string(++n));
    auto action = std::make_shared<TBounceWithKeyAction>();
    action->SetName("Bounce");

    EXPECT_TRUE(action->Perform(*msg, FTest, row.Comments, "Rule"));
    ASSERT_TRUE(msg->SaveToFile());

    EXPECT_TRUE(msg->IsInPendhold());
    Lines reason = {asked, row.However};
    if (!row.Comments.empty())
      reason.push_back("Comments for Rule that caused this are: \"" + row.Comments + "\"");
    EXPECT_EQ(SendingCommaLines(msg->GetInfoValue(TEmailInfoKey::PendholdText)), reason);
    EXPECT_EQ(PythonReading(FileIn(Repository().Pendhold())), PythonReading(SendingFixture(row.Fixture)));
    EXPECT_TRUE(Files(Repository().ProcessedOutGoing()).empty());
    EXPECT_EQ(Files(Repository().Pendhold()).size(), 1u);
    const TSimpleHtml explanation = action->Explanation();
    ASSERT_EQ(explanation.Count(), static_cast<int>(reason.size()));
    for (std::size_t i = 0; i < reason.size(); ++i)
      EXPECT_NE(explanation[static_cast<int>(i)].find(reason[i]), std::string::npos);
    EmptyQueues();
  }
  EXPECT_EQ(GetGlobalProcessingOptions(kSingleUserName)->Keys.Count(), keysBefore);
}

// No answer goes to a list, a report or a robot: list mail (any List-
// field, a list's Sender, whatever its Reply-To says), delivery and read
// reports, auto-responders and out-of-office replies by any of their marks,
// robot mailboxes in any case, whichever field names them. Such mail is held
// as other unanswerable mail is. A person's mail is answered at its
// Reply-To, and the answer goes to that one person: its header names
// nobody else the original named (no Cc, Bcc, Sender, Resent- field or
// list field) and carries no Return-Path.
TEST_F(BouncePerform, AnswersOnlyAPerson) {
  const std::string person = "From: Ann <ann@example.org>\r\nTo: me@example.com\r\n"
                             "Subject: s\r\nMessage-ID: <m@example.org>\r\n";
  const std::string listHead =
      "Return-Path: <talk-bounces@lists.example>\r\nFrom: Poster <poster@example.org>\r\n"
      "To: talk@lists.example\r\nSubject: s\r\n";
  const std::string report =
      "From: Mail Delivery System <mailer-daemon@relay.example>\r\nTo: me@example.com\r\n"
      "Subject: Undelivered Mail\r\nMIME-Version: 1.0\r\n";
  const std::string parts =
      "\r\n--b\r\nContent-Type: text/plain\r\n\r\nIt failed.\r\n"
      "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; relay\r\n"
      "\r\n--b--\r\n";
  const std::string mdnParts =
      "\r\n--b\r\nContent-Type: text/plain\r\n\r\nIt was read.\r\n"
      "--b\r\nContent-Type: message/disposition-notification\r\n\r\nFinal-Recipient: "
      "rfc822; ann@example.org\r\n\r\n--b--\r\n";
  struct Row {
    const char* What;
    std::string Text;
    std::string Why;  // the held reason's words; empty: answered
    std::string To;   // the answer's recipient
  } rows[] = {
      {"list mail with a Reply-To to the list",
       listHead + "Reply-To: talk@lists.example\r\nList-Id: Talk <talk.lists.example>\r\n"
                  "List-Post: <mailto:talk@lists.example>\r\n"
                  "List-Unsubscribe: <mailto:talk-leave@lists.example>\r\n\r\nhi all\r\n",
       "List-Id: Talk <talk.lists.example>", ""},
      {"list mail without Reply-To, List-Post only",
       listHead + "List-Post: <mailto:talk@lists.example>\r\n\r\nhi all\r\n",
       "List-Post: <mailto:talk@lists.example>", ""},
      {"a list's Sender", listHead + "Sender: talk-bounces@lists.example\r\n\r\nhi\r\n",
       "Sender: talk-bounces@lists.example, a mailing list's", ""},
      {"a delivery report from MAILER-DAEMON",
       report + "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n" +
           parts,
       "From: mailer-daemon@relay.example", ""},
      {"a delivery report from a mailbox of no robot's name",
       "From: Relay <relay-admin@relay.example>\r\nTo: me@example.com\r\nSubject: x\r\n"
       "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n" + parts,
       "Content-Type: multipart/report; report-type=delivery-status; boundary=b", ""},
      {"a read report whose type only its part names",
       "From: Ann <ann@example.org>\r\nTo: me@example.com\r\nSubject: Read\r\n"
       "Content-Type: multipart/report; boundary=b\r\n" + mdnParts,
       "a multipart/report with a message/disposition-notification part", ""},
      {"a shop's No-Reply with List-Unsubscribe",
       "From: Shop <No-Reply@Shop.example>\r\nTo: me@example.com\r\nSubject: Offer\r\n"
       "List-Unsubscribe: <https://shop.example/u>\r\n\r\nbuy\r\n",
       "From: no-reply@shop.example", ""},
      {"noreply as the Reply-To",
       person + "Reply-To: noreply@example.org\r\n\r\nhi\r\n",
       "its answer would go to noreply@example.org, a mail robot's mailbox", ""},
      {"postmaster", "From: POSTMASTER@example.org\r\nTo: me@example.com\r\nSubject: x\r\n\r\nx\r\n",
       "From: postmaster@example.org", ""},
      {"a person's mail with Reply-To and a List-Unsubscribe of its own",
       person + "Reply-To: answers@example.org\r\nList-Unsubscribe: <mailto:u@example.org>\r\n"
                "List-Help: <mailto:h@example.org>\r\n\r\nhi\r\n",
       "List-Unsubscribe: <mailto:u@example.org>", ""},
      {"a classic list server: Sender and Reply-To the list, no List-Id or List-Post",
       "From: Poster <poster@example.org>\r\nSender: talk@lists.example\r\n"
       "Reply-To: talk@lists.example\r\nTo: talk@lists.example\r\nSubject: s\r\n"
       "List-Help: <mailto:talk-request@lists.example?subject=help>\r\n"
       "List-Subscribe: <mailto:talk-request@lists.example?subject=subscribe>\r\n"
       "List-Unsubscribe: <mailto:talk-request@lists.example?subject=unsubscribe>\r\n"
       "List-Owner: <mailto:talk-admin@lists.example>\r\n"
       "List-Archive: <https://lists.example/talk/>\r\n\r\nhi all\r\n",
       "Sender: talk@lists.example, a mailing list's", ""},
      {"a list's Sender that is the To address, no list field",
       "From: Poster <poster@example.org>\r\nSender: Talk <TALK@lists.example>\r\n"
       "To: other@example.net, talk@lists.example\r\nSubject: s\r\n\r\nhi all\r\n",
       "Sender: talk@lists.example, a mailing list's", ""},
      {"a list's fields alone, in any case",
       "From: Poster <poster@example.org>\r\nTo: me@example.com\r\nSubject: s\r\n"
       "list-archive: <https://lists.example/talk/>\r\n\r\nhi all\r\n",
       "list-archive: <https://lists.example/talk/>", ""},
      {"a newsletter with only List-Unsubscribe and List-Unsubscribe-Post",
       "From: News <news@shop.example>\r\nTo: me@example.com\r\nSubject: News\r\n"
       "List-Unsubscribe: <https://shop.example/u?id=1>\r\n"
       "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nnews\r\n",
       "List-Unsubscribe: <https://shop.example/u?id=1>", ""},
      {"an autoresponder", person + "X-Autoreply: yes\r\nPrecedence: auto_reply\r\n\r\naway\r\n",
       "Precedence: auto_reply", ""},
      {"X-Autoreply alone", person + "X-Autoreply: yes\r\n\r\naway\r\n", "X-Autoreply: yes", ""},
      {"X-Autorespond alone", person + "X-Autorespond: away until Monday\r\n\r\naway\r\n",
       "X-Autorespond: away until Monday", ""},
      {"an out-of-office reply",
       person + "X-Auto-Response-Suppress: All\r\n\r\naway\r\n",
       "X-Auto-Response-Suppress: All", ""},
      {"Auto-Submitted of another kind",
       person + "Auto-Submitted: auto-notified; owner-email=\"x@example.org\"\r\n\r\nx\r\n",
       "Auto-Submitted: auto-notified", ""},
      {"Auto-Submitted without a kind", person + "Auto-Submitted:\r\n\r\nx\r\n",
       "Auto-Submitted: (no kind given)", ""},
      {"a person's mail passed on by a secretary and resent, with bystanders",
       "Return-Path: <boss-errors@example.org>\r\nFrom: Boss <boss@example.org>\r\n"
       "Sender: Secretary <secretary@example.org>\r\nTo: me@example.com\r\n"
       "Cc: Bystander <bystander@example.net>,\r\n the.boss@example.org\r\n"
       "Bcc: hidden@example.net\r\nResent-From: forwarder@example.net\r\n"
       "Resent-To: me@example.com\r\nResent-Date: Tue, 03 Sep 2002 08:00:00 +0000\r\n"
       "Subject: s\r\nAuto-Submitted: no\r\n\r\nhi\r\n",
       "", "boss@example.org"},
      {"a person's mail", person + "\r\nhi\r\n", "", "ann@example.org"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(row.Text);
    msg->SetInfoValue(TEmailInfoKey::UIDL, "PERSON-" + std::to_string(++n));
    msg->SetInfoValue(TEmailInfoKey::MailBox, "me@example.com");
    msg->FSetSourceRemoteAccount(FRemote);
    ASSERT_TRUE(msg->SaveToFile());
    auto action = std::make_shared<TBounceWithKeyAction>();
    action->SetName("Bounce");
    EXPECT_TRUE(action->Perform(*msg, FTest, "", "Rule"));
    ASSERT_TRUE(msg->SaveToFile());
    if (!row.Why.empty()) {
      EXPECT_TRUE(msg->IsInPendhold());
      EXPECT_TRUE(Files(Repository().ProcessedOutGoing()).empty());
      const std::string held = LowerCase1252(msg->GetInfoValue(TEmailInfoKey::PendholdText));
      EXPECT_NE(held.find(LowerCase1252("sent automatically (" + row.Why + ")")), std::string::npos)
          << held;
    } else {
      ASSERT_EQ(msg->GetList(), Repository().ProcessedOutGoing());
      EXPECT_EQ(SendingCommaLines(msg->GetProperty("RcptTo")), Lines{row.To});
      const std::string sent = OnlyIn(Repository().ProcessedOutGoing());
      const std::string head = "\r\n" + LowerCase1252(sent.substr(0, sent.find("\r\n\r\n")));
      for (const char* field : {"list-", "cc:", "bcc:", "sender:", "return-path:", "resent-"})
        EXPECT_EQ(head.find(std::string("\r\n") + field), std::string::npos) << field << sent;
      // Nobody the original named besides its sender is named in the answer.
      for (const char* bystander : {"bystander@", "the.boss@", "hidden@", "secretary@",
                                    "forwarder@", "boss-errors@"})
        EXPECT_EQ(head.find(bystander), std::string::npos) << bystander << sent;
      EXPECT_NE(head.find("\r\nto: " + row.To), std::string::npos) << sent;
    }
    EmptyQueues();
  }
}

// In the run's batch the copy and the reply are staged: neither file is
// placed, and the send thread takes nothing, until the commit. A later
// message with the key in its subject passes the unblock-code test.
TEST_F(BouncePerform, StagedInTheRunsBatchAndTheKeyUnblocks) {
  auto action = std::make_shared<TBounceWithKeyAction>();
  action->SetName("Bounce");
  TEmailMsgRef msg = Queued("mixed", "STAGED");
  TMailStore& store = GetMailStore();
  TScopedClaimOwner run;
  TMailStore::TBatch batch(store);
  batch.KeepClaimed(msg, run.Token(), "run");
  ASSERT_TRUE(msg->Lock(run.Token(), "run"));

  EXPECT_TRUE(action->Perform(*msg, FTest, "", "Rule"));
  EXPECT_EQ(store.CommitProcessed(batch, msg, run.Token(), "run"), TMailStore::TIncomingEnd::Kept);
  EXPECT_TRUE(Files(Repository().Pendhold()).empty());
  EXPECT_TRUE(Files(Repository().ProcessedOutGoing()).empty());
  EXPECT_EQ(PythonReading(OnlyIn(Repository().UnProcessedIncoming())), PythonReading(SendingFixture("mixed")));
  TScopedClaimOwner sender;
  {
    TMailStore::TBatch sending(store);
    EXPECT_EQ(store.TakeForSending(sending, sender.Token(), "send"), nullptr);
  }

  EXPECT_EQ(batch.Commit(), "");
  EXPECT_TRUE(Files(Repository().UnProcessedIncoming()).empty());
  EXPECT_EQ(Files(Repository().Pendhold()).size(), 1u);
  EXPECT_EQ(Files(Repository().ProcessedOutGoing()).size(), 1u);
  EXPECT_EQ(PythonReading(FileIn(Repository().Pendhold())), PythonReading(SendingFixture("mixed")));
  TMailStore::TBatch sending(store);
  EXPECT_EQ(store.TakeForSending(sending, sender.Token(), "send"), msg);

  // The sender sends again with the key in the subject.
  const std::string key = LastKey();
  auto unblock = CreateTestFromClassName("TContainsUnblockCodeTest");
  ASSERT_NE(unblock, nullptr);
  unblock->SetName("Unblock");
  TEmailMsgRef again = test::MakeTestMessage("Re: Plain subject " + key);
  EXPECT_TRUE(unblock->Evaluate(*again, nullptr));
  TEmailMsgRef other = test::MakeTestMessage("Re: Plain subject Key=00000000");
  EXPECT_FALSE(unblock->Evaluate(*other, nullptr));
}

// ---------------------------------------------------------------------------
// Submission to the central service

class SubmitPerform : public SendingPerform {
 protected:
  SubmitPerform() { SetQchUdpPolling(false); }
  ~SubmitPerform() override {
    FScope.reset();
    SetQchUdpPolling(true);
  }
  TEmailMsgRef Categorised(const std::string& category) {
    TEmailMsgRef msg = Queued("mixed", "SUBMIT");
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      TEmailHeader* header = msg->GetHeader();
      header->SetValue("X-Quor-R", "r1 r2");
      header->SetValue("X-Quor-H", "h");
      header->SetValue("X-Quor-T", "t,1");
      header->SetValue("X-Quor-P", "p");
      header->SetValue("X-Quor-F", "f");
      if (!category.empty()) header->SetValue("X-Quor-Category", category);
    }
    EXPECT_TRUE(msg->SaveToFile());
    return msg;
  }

  std::shared_ptr<test::TScriptedTest> FLearner = AddTest("Learner");
  std::unique_ptr<test::QchFakeService> FFake;
  std::unique_ptr<ScopedQchServiceForTests> FScope;
};

// The frame carries the lines in their order, the whole text unless
// SendFullText is 1 (raw for 2), and the header's category; the
// categorisation is queued for the tests. Never consumed.
TEST_F(SubmitPerform, SubmitsTheLinesAndTheCategory) {
  test::StartQchFake("{}", FFake, FScope);
  struct Row {
    int FullText;
    std::string Category;
    int Expected;
  };
  const Row rows[] = {{1, "8", 8}, {0, "3", 3}, {2, "", 0}, {1, "many", 0}, {1, "12", 0}};
  int sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.FullText) + "|" + row.Category);
    TEmailMsgRef msg = Categorised(row.Category);
    auto action = std::make_shared<TSubmitAction>();
    action->SetName("Submit");
    action->SetSendFullText(row.FullText);
    test::LogRecorder log;

    EXPECT_FALSE(action->Perform(*msg, FTest, "", "Rule"));

    EXPECT_EQ(msg->GetList(), Repository().UnProcessedIncoming());
    EXPECT_TRUE(Logged("Submitted e-mail with Uidl: SUBMIT to QCH with category" +
                       MsgCategoryEnumName(static_cast<std::uint8_t>(row.Expected)) +
                       ". According to action Submit"));
    const auto frames = FFake->EventsOf("tcp", Qch_SubmitTxtReq);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(++sent));
    const test::CommandResult decoded = test::RunPythonModule(
        "qch_frames", "q",
        "import csv\n"
        "m = q.decode(bytes.fromhex(sys.argv[2]))\n"
        "print(m['category'])\n"
        "items = next(csv.reader([bytes.fromhex(m['text']).decode('latin-1')]))\n"
        "for item in items:\n"
        "    name, _, value = item.partition('=')\n"
        "    if name == 'Email':\n"
        "        lines = next(csv.reader([value]))\n"
        "        print('Email', len(lines), '4711' in value, 'JVBERi0' in value)\n"
        "    else:\n"
        "        print(name, value)\n"
        "print(len(m['check_sums']) > 0)\n",
        {}, {frames.back().at("frame")});
    Lines expected = {std::to_string(row.Expected), "R \"r1 r2\"", "H h", "T \"t,1\"",
                      "MB me@example.com", "P p", "F f"};
    // The body's words travel in both forms; the attachment only in the raw
    // one (the rebuilt text leaves attachments out).
    if (row.FullText != 1) expected.push_back(row.FullText == 2 ? "Email True True" : "Email True False");
    expected.push_back("True");
    Lines got = test::OutputLines(decoded.Output);
    for (std::string& line : got)
      if (line.rfind("Email ", 0) == 0) line = line.substr(0, 6) + line.substr(line.find(' ', 6) + 1);
    EXPECT_EQ(got, expected) << decoded.Output;
    // The categorisation reaches the tests.
    GlobalTestList()->ApplyPendingWhenFree();
    ASSERT_FALSE(FLearner->Categorisations().empty());
    EXPECT_EQ(FLearner->Categorisations().back().first, row.Expected);
  }
}

// A text that would make the frame longer than the service reads is left
// out (logged); the rest still goes.
TEST_F(SubmitPerform, ATextTooLongForTheServiceIsLeftOut) {
  test::StartQchFake("{}", FFake, FScope);
  std::string text = "From: ann@example.org\r\nSubject: Big\r\nX-Quor-Category: 8\r\n\r\n";
  const std::string line = std::string(76, 'a') + "\r\n";
  while (text.size() < static_cast<std::size_t>(kQchMaxFrameSize) / 10 * 11) text += line;
  TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
  msg->SetText(text);
  auto action = std::make_shared<TSubmitAction>();
  action->SetName("Submit");
  action->SetSendFullText(2);
  test::LogRecorder log;
  EXPECT_FALSE(action->Perform(*msg, FTest, "", "Rule"));
  bool logged = false;
  for (const auto& record : test::LogRecorder::Records())
    logged = logged || (record.Error && record.Text.find("is too long for the QCH server") !=
                                            std::string::npos);
  EXPECT_TRUE(logged);
  const auto frames = FFake->EventsOf("tcp", Qch_SubmitTxtReq);
  ASSERT_EQ(frames.size(), 1u);
  const test::CommandResult decoded = test::RunPythonModule(
      "qch_frames", "q",
      "import csv\n"
      "m = q.decode(bytes.fromhex(sys.argv[2]))\n"
      "items = next(csv.reader([bytes.fromhex(m['text']).decode('latin-1')]))\n"
      "print(m['category'], ' '.join(i.partition('=')[0] for i in items))\n",
      {}, {frames[0].at("frame")});
  EXPECT_EQ(test::OutputLines(decoded.Output), (Lines{"8 R H T MB P F"})) << decoded.Output;
}

// Without the service nothing is sent, and the categorisation is queued
// all the same.
TEST_F(SubmitPerform, WithoutTheServiceTheCategorisationIsQueuedAnyway) {
  test::StartQchFake("{}", FFake, FScope);
  const std::string host = FFake->Host();
  const std::uint16_t port = FFake->TcpPort();
  FScope.reset();
  FFake.reset();
  FScope = std::make_unique<ScopedQchServiceForTests>(host, port, 0);
  TEmailMsgRef msg = Categorised("8");
  auto action = std::make_shared<TSubmitAction>();
  action->SetName("Submit");
  EXPECT_FALSE(action->Perform(*msg, FTest, "", "Rule"));
  GlobalTestList()->ApplyPendingWhenFree();
  ASSERT_FALSE(FLearner->Categorisations().empty());
  EXPECT_EQ(FLearner->Categorisations().back().first, 8);
}

}  // namespace
}  // namespace halvorn
