// Held mail on the whole road (see pendhold_flow_support.h): Dovecot holds
// four messages, three from a banned sender are held, and in the viewer
// the main window opens the user reads the first held message's pages
// (Python's email reads both as Dovecot's copy), releases it, deletes the
// second with removal from the server on, as the Options page shows, and
// categorises the third as spam. The check for mail the window starts for
// the deletion removes the second from Dovecot; Python's poplib then gets
// the released message from the local POP3 server, equal to Dovecot's copy
// by Python's email but for what processing adds, and never the deleted
// one. The third expires on the test clock: the service gets its category,
// its subject joins the banned subject lines and its checksum the spam
// checksums, and the next check for mail removes it from Dovecot. The
// viewer's rows show the figures the processing wrote into the files.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "lists/phrases_list.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "processing/categorisation_worker.h"
#include "processing/held_mail_expiry.h"
#include "processing/rule_list.h"
#include "support/network_namespace.h"
#include "ui/held_mail/view_pendhold_form.h"
#include "ui/pendhold_flow_support.h"

namespace halvorn {
namespace {

// name -> text, as Dovecot serves them (in name order).
const std::map<std::string, std::string>& FlowFixtures() {
  static const std::map<std::string, std::string> fixtures = {
      {"1-plain.eml",
       "From: Friend <friend@example.org>\r\nTo: alice@example.net\r\n"
       "Subject: Lunch on Friday\r\nMessage-ID: <plain@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:00:00 +0000\r\n\r\nShall we meet at noon?\r\n"},
      {"2-release.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: Your invoice, really\r\nMessage-ID: <release@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:05:00 +0000\r\n\r\nThe invoice the user wants after all.\r\n"
       "A second line.\r\n"},
      {"3-delete.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: You have been selected\r\nMessage-ID: <delete@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:10:00 +0000\r\n\r\nClaim your prize now.\r\n"},
      {"4-expire.eml",
       "From: Foe <foe@banned.example>\r\nTo: alice@example.net\r\n"
       "Subject: Limited offer ends soon\r\nMessage-ID: <expire@flow.example>\r\n"
       "Date: Mon, 2 Mar 2026 10:15:00 +0000\r\n\r\nOnly today.\r\n"},
  };
  return fixtures;
}

// Python's email reading of a message against Dovecot's copy of it. The
// input: the mode, the copy and the other text, each on a line of its own
// in hexadecimal. "mail" compares two whole messages: every header of the
// copy is there with its value, the other's further headers are only the
// ones processing adds (its Received line, its own X-Quor- headers, the
// multipart frame of an HTML alternative it adds), the subject may carry the
// spam tag, and the decoded (plain) bodies are equal, the notice block
// processing writes into a body left out. "plain" compares the
// copy's decoded body with a page's text. Prints nothing when they agree.
constexpr const char* kFlowEmailCompare = R"PY(
import sys, email
from email import policy
mode, served, other = sys.stdin.read().split("\n")[:3]
served, other = bytes.fromhex(served), bytes.fromhex(other)
problems = []

def lines_of(text):
    out, block = [], False
    for line in text.replace("\r\n", "\n").split("\n"):
        if "Begin_Quorvantis_Information" in line:
            block = True
        if block:
            block = "End_Quorvantis_Information" not in line
            continue
        out.append(line.rstrip())
    while out and not out[-1]:
        out.pop()
    while out and not out[0]:
        out.pop(0)
    return out

def body_of(msg):
    part = msg
    if msg.is_multipart():
        part = next((p for p in msg.walk() if p.get_content_type() == "text/plain"), None)
        if part is None:
            problems.append("no text/plain part")
            return []
    data = part.get_payload(decode=True) or b""
    return lines_of(data.decode(part.get_content_charset() or "latin-1"))

def headers_of(msg):
    return [(k.lower(), " ".join(str(v).split())) for k, v in msg.items()]

PREAMBLE = "This is a multi-part message in MIME format added by Quorvantis."

def added(name, value, wrapped):
    if wrapped and (name == "mime-version" or (
            name == "content-type" and value.startswith("multipart/alternative;"))):
        return True
    return name.startswith("x-quor-") or (
        name == "received" and value.startswith("from 127.0.0.1 by "))

want = email.message_from_bytes(served, policy=policy.compat32)
if mode == "plain":
    got = lines_of(other.decode("latin-1"))
    if got != body_of(want):
        problems.append("plain text %r, copy's body %r" % (got, body_of(want)))
else:
    msg = email.message_from_bytes(other, policy=policy.compat32)
    if msg.defects:
        problems.append("defects: %r" % msg.defects)
    mine = headers_of(msg)
    for i, (name, value) in enumerate(mine):
        if name == "subject" and value.startswith("[SPAM]"):
            mine[i] = (name, " ".join(value[6:].split()))
    theirs = headers_of(want)
    for header in theirs:
        if header in mine:
            mine.remove(header)
        else:
            problems.append("missing header %r" % (header,))
    # Processing may give a message of one text part an HTML alternative.
    wrapped = (msg.is_multipart() and not want.is_multipart()
               and (msg.preamble or "").strip() == PREAMBLE)
    problems += ["added header %r" % (h,) for h in mine if not added(*h, wrapped)]
    if body_of(msg) != body_of(want):
        problems.append("body %r, copy's %r" % (body_of(msg), body_of(want)))
print("\n".join(problems))
)PY";

// What Python's email finds different between Dovecot's copy and the other
// text (see kFlowEmailCompare); empty when they agree.
std::string FlowEmailDifference(const std::string& mode, const std::string& served,
                                const std::string& other) {
  const test::CommandResult result = test::RunPython(
      kFlowEmailCompare, mode + "\n" + test::HexOf(served) + "\n" + test::HexOf(other) + "\n");
  if (result.ExitCode != 0) return "python: " + result.Output;
  std::string output = result.Output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// The phrases of {Spam Checksums} as the rules file saves them.
std::vector<std::string> FlowSpamChecksums() {
  TQuorIniFile ini("");
  GlobalRuleList()->SaveToIni(ini, "Global");
  TStringList values;
  ini.ReadSectionValues("{Spam Checksums}", values);
  std::vector<std::string> phrases;
  for (int i = 0; i < values.Count(); ++i) {
    const std::string key = values.Names(i);
    if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos) continue;
    TStringList item;
    item.SetCommaText(values.ValueFromIndex(i));
    phrases.push_back(item.Values("Phrase"));
  }
  return phrases;
}

using test::FlowServiceLog;
using test::MessageIdOf;
using test::ReceivedCategorisations;

using ViewPendholdFlow = test::PendholdFlowFixture;

TEST_F(ViewPendholdFlow, ReleasedReachesTheReaderAndDeletedLeavesTheServer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (test::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  HoldFromDovecot(FlowFixtures());
  if (HasFatalFailure()) return;
  ASSERT_EQ(Held().Count(), 3);
  test::QchFakeService* fake = FFake.get();

  std::vector<TPendholdCategorisation> verdicts;
  SetPendholdCategoriser([&](const TPendholdCategorisation& entry) { verdicts.push_back(entry); });
  int deleted = 0;
  const test::ServerMessage& original = FServed.at("release@flow.example");
  const auto inViewer = [&](TViewPendholdForm& form) {
    ASSERT_EQ(test::HeldRowCount(form), 3);
    // Each row shows the spam figure its file holds: the processing writes
    // it after the hold (the row was once made at the hold, "?").
    for (int i = 0; i < test::HeldRowCount(form); ++i) {
      const QPersistentModelIndex item = test::HeldRowAt(form, i);
      const std::string file = test::ReadFileBytes(form.ListModel->MessageAt(i)->GetFileName());
      const std::size_t at = file.find("\r\nX-Quor-CommercialSpam: ");
      ASSERT_NE(at, std::string::npos) << file;
      const std::size_t start = file.find(':', at) + 2;
      const std::string figure = file.substr(start, file.find("\r\n", start) - start);
      EXPECT_EQ(test::HeldCell(item, 2), figure + "%");
    }
    // The Options page says deleted mail goes from the server too.
    form.PageControl1->setCurrentWidget(form.OptionsTabSheet);
    EXPECT_TRUE(form.RemoveFromServerCheckBox->isChecked());
    QPersistentModelIndex keep = test::HeldRowWithSubject(form, "Your invoice, really");
    QPersistentModelIndex drop = test::HeldRowWithSubject(form, "You have been selected");
    QPersistentModelIndex expire = test::HeldRowWithSubject(form, "Limited offer ends soon");
    ASSERT_TRUE(keep.isValid());
    ASSERT_TRUE(drop.isValid());
    ASSERT_TRUE(expire.isValid());
    // The third is the user's spam: it stays held until it expires.
    SelectOnly(form, expire);
    form.CategorizeSelected(Mc_CommercialSpam);
    EXPECT_EQ(test::HeldCell(expire, 1), "Spam");

    // The user reads the first one: Python's email reads its raw text as
    // Dovecot's copy with what processing added, its plain text as the
    // copy's body.
    SelectOnly(form, keep);
    form.PageControl1->setCurrentWidget(form.RawTextTabSheet);
    const std::string raw = platform::ToCodePage1252(form.RawTextMemo->toPlainText());
    EXPECT_EQ(FlowEmailDifference("mail", original.Text, raw), "") << raw;
    form.PageControl1->setCurrentWidget(form.PlainTextTabSheet);
    const std::string plain = platform::ToCodePage1252(form.PlainTextMemo->toPlainText());
    EXPECT_EQ(FlowEmailDifference("plain", original.Text, plain), "") << plain;

    // Released: the guess (spam) is made Personal first.
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYes; });
    form.ReleaseSelected();
    platform::SetMessageDlgAnswerHook({});
    ASSERT_EQ(test::HeldRowCount(form), 2);
    // The second is deleted.
    drop = test::HeldRowWithSubject(form, "You have been selected");
    ASSERT_TRUE(drop.isValid());
    SelectOnly(form, drop);
    form.DeleteSelected();
    deleted = form.DeletedCount();
  };
  // The user clicks "Pendhold" on the Status tab; the viewer opens modal.
  // Something was deleted: closing the viewer starts a check for mail. The
  // window's end drops the categorisations still queued: what the release
  // and the deletion tell the service reaches it first.
  EXPECT_EQ(
      InViewerOfMainWindow(inViewer,
                           [&] {
                             EXPECT_TRUE(test::Eventually(
                                 [&] { return ReceivedCategorisations(*fake).size() >= 2; }, 30000))
                                 << FlowServiceLog();
                           }),
      1u);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(Held().Count(), 1);
  // That check, run for real, removes the deleted one from Dovecot.
  ASSERT_TRUE(RunDownload());
  std::map<std::string, test::ServerMessage> left;
  for (const test::ServerMessage& message : ServerMessages("alice", "pw"))
    left[MessageIdOf(message.Text)] = message;
  EXPECT_EQ(left.count("delete@flow.example"), 0u);
  EXPECT_EQ(left.count("release@flow.example"), 1u);
  EXPECT_EQ(left.count("plain@flow.example"), 1u);
  EXPECT_EQ(left.count("expire@flow.example"), 1u);

  // The reader gets the released one and the plain one, never the deleted.
  StartServer().SetAcceptAnyLocal(true);
  std::map<std::string, std::string> read;
  for (const test::ReaderMessage& message : test::ParseReaderOutput(RunClient(test::kPoplibReader)))
    read[MessageIdOf(message.Text)] = message.Text;
  EXPECT_EQ(read.count("delete@flow.example"), 0u);
  ASSERT_EQ(read.count("release@flow.example"), 1u);
  ASSERT_EQ(read.count("plain@flow.example"), 1u);
  // Equal to Dovecot's copy but for what processing added: the Received
  // line, its own headers and notice, and the spam tag on the subject.
  const std::string& released = read.at("release@flow.example");
  EXPECT_NE(released.find("Subject: [SPAM]"), std::string::npos) << released;
  EXPECT_EQ(FlowEmailDifference("mail", original.Text, released), "") << released;

  // The third expires once its days are over: the service gets the user's
  // category under the message's number, the banned subject lines and the
  // spam checksums learn it, and the next check for mail removes it from
  // Dovecot.
  ASSERT_EQ(Held().Count(), 1);
  std::int32_t number = 0;
  std::string checksum;
  Held().Snapshot().front()->WithInfo([&](TEmailInfo& info) {
    number = info.QCHMsgId();
    for (TEmailInfoKey key :
         {TEmailInfoKey::DccFuz2, TEmailInfoKey::DccFuz1, TEmailInfoKey::DccBody})
      if (checksum.empty()) checksum = info.Value(key);
  });
  EXPECT_GT(number, 0);
  ASSERT_FALSE(checksum.empty());
  const std::vector<std::string> checksumsBefore = FlowSpamChecksums();
  EXPECT_EQ(std::count(checksumsBefore.begin(), checksumsBefore.end(), checksum), 0);
  // The viewer's release told the service Personal, its deletion Spam, as
  // the user confirmed (every message has the fake's one number).
  EXPECT_EQ(ReceivedCategorisations(*fake),
            (std::vector<std::pair<int, int>>{{number, Mc_Personal}, {number, Mc_CommercialSpam}}));
  const std::size_t toldBefore = ReceivedCategorisations(*fake).size();
  {
    const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
    ScopedClockForTests later(Now() + options.PendholdTime + 1);
    TCategorisationWorker worker;
    EXPECT_EQ(CullRepositoryHeldMail(Repository(), worker), 1);
    EXPECT_TRUE(test::Eventually(
        [&] { return worker.Pending() == 0 && worker.AwaitingTraining() == 0; }, 60000));
    EXPECT_TRUE(
        test::Eventually([&] { return ReceivedCategorisations(*fake).size() > toldBefore; }, 30000))
        << FlowServiceLog();
    worker.Stop();
  }
  std::vector<std::pair<int, int>> told = ReceivedCategorisations(*fake);
  told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(toldBefore));
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{number, Mc_CommercialSpam}}));
  EXPECT_EQ(Held().Count(), 0);
  const TStringList banned =
      GlobalPhrasesList()->GetBuiltInList(bplBannedSubjectLines)->EntryTexts();
  bool learned = false;
  for (int i = 0; i < banned.Count(); ++i)
    learned = learned || banned[i].find("limited offer ends soon") != std::string::npos;
  EXPECT_TRUE(learned) << banned.Text();
  const std::vector<std::string> checksumsAfter = FlowSpamChecksums();
  EXPECT_EQ(std::count(checksumsAfter.begin(), checksumsAfter.end(), checksum), 1);
  ASSERT_TRUE(RunDownload());
  left.clear();
  for (const test::ServerMessage& message : ServerMessages("alice", "pw"))
    left[MessageIdOf(message.Text)] = message;
  EXPECT_EQ(left.count("expire@flow.example"), 0u);
  EXPECT_EQ(left.count("release@flow.example"), 1u);
}

}  // namespace
}  // namespace halvorn
