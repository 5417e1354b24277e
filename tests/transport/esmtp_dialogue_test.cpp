// Raw dialogues with the local ESMTP server (a Python socket client, every
// reply read byte for byte) for what the main dialogue table leaves out:
// the unimplemented commands, commands out of turn after a login or a
// sender, a session of two messages, a peer of another machine before its
// greeting and after its login, and a disabled account from the user's own
// program and from another user's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/text_compression.h"
#include "support/far_host.h"
#include "support/network_namespace.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

using test::Pop3Step;

// A step and the lines it must bring.
struct SmtpRow {
  Pop3Step Step;
  std::vector<std::string> Replies;
};

std::vector<Pop3Step> SmtpRowSteps(const std::vector<SmtpRow>& rows) {
  std::vector<Pop3Step> steps;
  for (const SmtpRow& row : rows) steps.push_back(row.Step);
  return steps;
}

std::vector<std::string> SmtpRowReplies(const std::vector<SmtpRow>& rows) {
  std::vector<std::string> replies;
  for (const SmtpRow& row : rows)
    replies.insert(replies.end(), row.Replies.begin(), row.Replies.end());
  return replies;
}

const char* const kSmtpSignOff = " Halvorn ESMTP server signing off";

class EsmtpDialogue : public test::EsmtpFixture {
 protected:
  std::string Banner() const { return std::string(kSmtpBanner) + FSmtp->IdentifierText(); }
};

TEST_F(EsmtpDialogue, CommandsOutOfTurnAndASessionOfTwoMessages) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  std::vector<SmtpRow> rows = {
      {{std::nullopt, "1"}, {Banner()}},
      {{"helo  lower.case ", "1"}, {"250 Halvorn SMTP at your service \"lower.case\""}},
  };
  // Each unimplemented word, whatever follows it; each resets the count of
  // bad commands (ten unknown ones around them do not end the session).
  for (const char* word :
       {"XEXCH50 1", "ETRN #x", "DSN", "TURN", "SIZE=10", "vrfy bob", "ONEX", "XUSR"}) {
    rows.push_back({{"UNKNOWN", "1"}, {"500 Command \"UNKNOWN\" not recognized."}});
    rows.push_back({{word, "1"}, {"502 Command not implemented."}});
  }
  const std::vector<SmtpRow> rest = {
      {{"AUTH LOGIN " + Base64Encode("bob"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{Base64Encode("secret"), "1"}, {"235 LOGIN authentication successful"}},
      // Logged in: no second login.
      {{"AUTH LOGIN", "1"}, {"503 Auth Login command inappropriate at this time."}},
      {{"MAIL FROM:<bob@local.test>", "1"}, {"250 OK - mail from \"<bob@local.test>\""}},
      {{"MAIL FROM:<bob@local.test>", "1"},
       {"503 \"Mail From\" command inappropriate at this time."}},
      {{"DATA", "1"}, {"503 \"Data\" command inappropriate at this time."}},
      {{"RCPT TO:<bob@local.test>", "1"}, {"250 OK - Rcpt To \"<bob@local.test>\""}},
      {{"RCPT TO:<carol@far.example>", "1"}, {"250 OK - Rcpt To \"<carol@far.example>\""}},
      {{"DATA", "1"}, {"354 OK - Waiting for message text"}},
      // Commands inside the text are text.
      {{"Subject: first", "0"}, {}},
      {{"", "0"}, {}},
      {{"QUIT", "0"}, {}},
      {{"RSET", "0"}, {}},
      {{".", "1"}, {"250 OK - message Received."}},
      // The session goes on: a second message needs a new sender.
      {{"RCPT TO:<bob@local.test>", "1"}, {"503 \"Rcpt To\" command inappropriate at this time."}},
      {{"MAIL FROM:<bob@local.test>", "1"}, {"250 OK - mail from \"<bob@local.test>\""}},
      {{"RCPT TO:<bob@local.test>", "1"}, {"250 OK - Rcpt To \"<bob@local.test>\""}},
      {{"DATA", "1"}, {"354 OK - Waiting for message text"}},
      {{"Subject: second", "0"}, {}},
      {{"", "0"}, {}},
      {{".", "1"}, {"250 OK - message Received."}},
      {{"QUIT", "E"}, {std::string("221 OK Dropping line.") + kSmtpSignOff, "<EOF>"}},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  EXPECT_EQ(SmtpDialogue(SmtpRowSteps(rows)), SmtpRowReplies(rows));
  EXPECT_EQ(Subjects(Unprocessed()), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(Outgoing().Count(), 1);
  EXPECT_EQ(Subjects(Outgoing()), std::vector<std::string>{"first"});
  const std::string text = test::ReadFileBytes(Outgoing().Snapshot().front()->GetFileName());
  EXPECT_NE(text.find("\r\n\r\nQUIT\r\nRSET\r\n"), std::string::npos) << text;
}

// MAIL FROM and RCPT TO parameters of extensions the EHLO reply never
// offered (SIZE, 8BITMIME, SMTPUTF8, DSN) are refused with 555, never kept
// to reach the provider; AUTH=, which the offer of AUTH brings, is taken
// after EHLO and dropped. After HELO no extension applies at all.
TEST_F(EsmtpDialogue, ParametersOfExtensionsNeverOffered) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::string refused = "555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented";
  const std::vector<SmtpRow> login = {
      {{"AUTH LOGIN " + Base64Encode("bob"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{Base64Encode("secret"), "1"}, {"235 LOGIN authentication successful"}},
  };
  std::vector<SmtpRow> rows = {
      {{std::nullopt, "1"}, {Banner()}},
      {{"EHLO reader.test", "1"}, {"250-QuorvantisSMTP Hello [127.0.0.1]"}},
      {{std::nullopt, "1"}, {"250-HELP"}},
      {{std::nullopt, "1"}, {"250-AUTH LOGIN"}},
      {{std::nullopt, "1"}, {"250 AUTH=LOGIN"}}};
  rows.insert(rows.end(), login.begin(), login.end());
  for (const char* parameter : {"SIZE=1200", "BODY=8BITMIME", "SMTPUTF8", "RET=HDRS"})
    rows.push_back({{std::string("MAIL FROM:<bob@local.test> ") + parameter, "1"}, {refused}});
  const std::vector<SmtpRow> rest = {
      {{"MAIL FROM:<bob@local.test> AUTH=<>", "1"},
       {"250 OK - mail from \"<bob@local.test> AUTH=<>\""}},
      {{"RCPT TO:<carol@far.example> NOTIFY=NEVER", "1"}, {refused}},
      {{"RCPT TO:<carol@far.example> ORCPT=rfc822;carol@far.example", "1"}, {refused}},
      {{"RCPT TO:<carol@far.example> AUTH=<>", "1"}, {refused}},
      {{"RCPT TO:<carol@far.example>", "1"}, {"250 OK - Rcpt To \"<carol@far.example>\""}},
      {{"DATA", "1"}, {"354 OK - Waiting for message text"}},
      {{"Subject: clean envelope", "0"}, {}},
      {{"", "0"}, {}},
      {{".", "1"}, {"250 OK - message Received."}},
      {{"QUIT", "E"}, {std::string("221 OK Dropping line.") + kSmtpSignOff, "<EOF>"}},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  EXPECT_EQ(SmtpDialogue(SmtpRowSteps(rows)), SmtpRowReplies(rows));
  ASSERT_EQ(Outgoing().Count(), 1);
  const TEmailMsgRef queued = Outgoing().Snapshot().front();
  EXPECT_EQ(queued->GetProperty("MailFrom"), "<bob@local.test>");
  EXPECT_EQ(queued->GetProperty("RcptTo"), "<carol@far.example>");

  std::vector<SmtpRow> helo = {{{std::nullopt, "1"}, {Banner()}},
                               {{"HELO reader.test", "1"},
                                {"250 Halvorn SMTP at your service \"reader.test\""}}};
  helo.insert(helo.end(), login.begin(), login.end());
  const std::vector<SmtpRow> heloRest = {
      {{"MAIL FROM:<bob@local.test> AUTH=<>", "1"}, {refused}},
      {{"MAIL FROM:<bob@local.test> BODY=8BITMIME", "1"}, {refused}},
      {{"MAIL FROM:<bob@local.test>", "1"}, {"250 OK - mail from \"<bob@local.test>\""}},
      {{"QUIT", "E"}, {std::string("221 OK Dropping line.") + kSmtpSignOff, "<EOF>"}},
  };
  helo.insert(helo.end(), heloRest.begin(), heloRest.end());
  EXPECT_EQ(SmtpDialogue(SmtpRowSteps(helo)), SmtpRowReplies(helo));
}

// Each recipient once: a repeat, in any case and with or without its angle
// brackets, is answered as taken and kept once, so its owner gets one copy
// however the message is split later. This server offers no SMTPUTF8: an
// address outside ASCII, sender or recipient, is refused with 553 5.6.7
// (RFC 6531 3.7.4.1) and the session goes on.
TEST_F(EsmtpDialogue, EachRecipientOnceAndNoAddressOutsideAscii) {
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  const std::string outsideAscii =
      "553 5.6.7 Addresses outside ASCII need SMTPUTF8, which this server does not offer";
  const std::vector<SmtpRow> rows = {
      {{std::nullopt, "1"}, {Banner()}},
      {{"EHLO reader.test", "4"},
       {"250-QuorvantisSMTP Hello [127.0.0.1]", "250-HELP", "250-AUTH LOGIN", "250 AUTH=LOGIN"}},
      {{"AUTH LOGIN " + Base64Encode("bob"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{Base64Encode("secret"), "1"}, {"235 LOGIN authentication successful"}},
      {{"MAIL FROM:<j\xc3\xb6rg@local.test>", "1"}, {outsideAscii}},
      {{"MAIL FROM:<bob@local.test>", "1"}, {"250 OK - mail from \"<bob@local.test>\""}},
      {{"RCPT TO:<carol@far.example>", "1"}, {"250 OK - Rcpt To \"<carol@far.example>\""}},
      {{"RCPT TO:<Carol@Far.Example>", "1"}, {"250 OK - Rcpt To \"<Carol@Far.Example>\""}},
      {{"RCPT TO:CAROL@far.example", "1"}, {"250 OK - Rcpt To \"CAROL@far.example\""}},
      {{"RCPT TO:<m\xc3\xbcller@far.example>", "1"}, {outsideAscii}},
      {{"RCPT TO:<dave@far.example>", "1"}, {"250 OK - Rcpt To \"<dave@far.example>\""}},
      {{"RCPT TO:<carol@far.example>", "1"}, {"250 OK - Rcpt To \"<carol@far.example>\""}},
      {{"DATA", "1"}, {"354 OK - Waiting for message text"}},
      {{"Subject: once each", "0"}, {}},
      {{"", "0"}, {}},
      {{".", "1"}, {"250 OK - message Received."}},
      {{"QUIT", "E"}, {std::string("221 OK Dropping line.") + kSmtpSignOff, "<EOF>"}},
  };
  EXPECT_EQ(SmtpDialogue(SmtpRowSteps(rows)), SmtpRowReplies(rows));
  ASSERT_EQ(Outgoing().Count(), 1);
  const TEmailMsgRef queued = Outgoing().Snapshot().front();
  EXPECT_EQ(queued->GetProperty("MailFrom"), "<bob@local.test>");
  EXPECT_EQ(queued->GetProperty("RcptTo"), "<carol@far.example>,<dave@far.example>");
}

// A peer of another machine (a second network namespace behind a veth
// pair): MAIL FROM before its greeting asks for a login; once logged in it
// may relay.
TEST_F(EsmtpDialogue, APeerOfAnotherMachineMayRelayOnlyOnceLoggedIn) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const test::FarHost farHost("remote", "10.78.0", "here0", "remote0");
  ASSERT_EQ(farHost.Error(), "");
  MakeLocalAccount("bob", "secret");
  StartSmtp().SetAnyLocalHost(true);
  const std::vector<SmtpRow> rows = {
      {{std::nullopt, "1"}, {Banner()}},
      {{"MAIL FROM:<bob@local.test>", "1"}, {"535 Authentication requrired."}},
      {{"HELO remote", "1"}, {"250 Halvorn SMTP at your service \"remote\""}},
      // A wrong password is no login from afar, whatever the own programs
      // are allowed.
      {{"AUTH LOGIN " + Base64Encode("bob"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{Base64Encode("wrong"), "1"}, {"535 LOGIN authentication failed"}},
      {{"RCPT TO:<carol@far.example>", "1"},
       {"503 \"Rcpt To\" command inappropriate at this time."}},
      // From afar the name counts as well: one no account has is refused
      // as a wrong password is, whatever the password.
      {{"AUTH LOGIN " + Base64Encode("anyone@far.example"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{Base64Encode("secret"), "1"}, {"535 LOGIN authentication failed"}},
      {{"AUTH LOGIN " + Base64Encode("bob@far.example"), "1"}, {"334 UGFzc3dvcmQ6"}},
      {{Base64Encode("secret"), "1"}, {"235 LOGIN authentication successful"}},
      {{"MAIL FROM:<bob@local.test>", "1"}, {"250 OK - mail from \"<bob@local.test>\""}},
      {{"RCPT TO:<carol@far.example>", "1"}, {"250 OK - Rcpt To \"<carol@far.example>\""}},
      {{"DATA", "1"}, {"354 OK - Waiting for message text"}},
      {{"Subject: relayed", "0"}, {}},
      {{"", "0"}, {}},
      {{".", "1"}, {"250 OK - message Received."}},
      {{"QUIT", "E"}, {std::string("221 OK Dropping line.") + kSmtpSignOff, "<EOF>"}},
  };
  EXPECT_EQ(SmtpDialogue(SmtpRowSteps(rows), farHost.Command(), farHost.NearAddress()),
            SmtpRowReplies(rows));
  ASSERT_EQ(Outgoing().Count(), 1);
  EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty("UserAuthenticated"), "1");
  // The login was to this server: it does not go on with the message.
  EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty("AuthName"), "");
  EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty("AuthPassword"), "");
  EXPECT_EQ(Outgoing().Snapshot().front()->GetProperty(kPropSendingAccount),
            GlobalLocalAccounts().GetFirstAccount()->UniqueId());
  EXPECT_EQ(GlobalLocalAccounts().GetFirstAccount()->BadSmtpPasswordCount.load(), 1);
}

// A disabled account logs in from the user's own program (its allowance)
// and not from another user's (served at all only on port 25: a root
// installation, in the test's own network namespace).
TEST_F(EsmtpDialogue, ADisabledAccountLogsInOnlyFromTheUsersOwnProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const test::TempFolder readable = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(readable.Path().c_str(), 0755), 0);
  FDialogueScript = readable.Sub("pop3_dialogue.py");
  ASSERT_TRUE(test::WriteFileBytes(FDialogueScript,
                                   test::ReadFileBytes(test::DataPath("pop3_dialogue.py"))));
  ASSERT_EQ(::chmod(FDialogueScript.c_str(), 0644), 0);
  MakeLocalAccount("bob", "secret")->Enabled = false;
  StartSmtp(25).SetAnyLocalHost(true);
  struct Row {
    const char* Case;
    std::vector<std::string> Prefix;
    const char* Reply;
  } rows[] = {
      {"own program", {}, "235 LOGIN authentication successful"},
      {"another user",
       {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
       "535 Account has been disabled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    const std::vector<std::string> lines = SmtpDialogue({{std::nullopt, "1"},
                                                         {"HELO me", "1"},
                                                         {"AUTH LOGIN " + Base64Encode("bob"), "1"},
                                                         {Base64Encode("secret"), "1"},
                                                         {"QUIT", "E"}},
                                                        row.Prefix);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], row.Reply);
  }
}

}  // namespace
}  // namespace halvorn
