// The central service's information of incoming mail against the fake
// service (tests/data/qch_fake_service.py): what its answers write into the
// match report and the danger points, what a missing answer leaves, and the
// test reports the stop codes ask for, compared with qch_frames.py.
#include "processing/qch_information.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/dns/dns_lookups.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/trite_array.h"
#include "lists/file_extensions.h"
#include "lists/qch/qch_client_socket.h"
#include "lists/qch/qch_service.h"
#include "lists/qch/qch_udp.h"
#include "lists/qch/qch_udp_msg.h"
#include "message/accounts.h"
#include "message/category_probability.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "message/store/repository_test_support.h"
#include "processing/attachment_danger.h"
#include "processing_test_support.h"
#include "support/qch_fake_in_use.h"
#include "support/qch_fake_service.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::QchFakeService;

constexpr const char* kUnreachable =
    "  Halvorn was not able to reach it's server to get more information on this message</b>";

std::string MessageText(const std::string& extraParts = {}) {
  std::string text =
      "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nThe quick brown fox jumps over the lazy dog. "
      "It came back the next day.\r\n";
  text += extraParts;
  return text + "--B--\r\n";
}

TEmailMsgRef QchMessage(const std::string& extraParts = {}) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetText(MessageText(extraParts));
  return msg;
}

// A match record as qch_frames.py reads it.
std::string QchInfoRecord(int kind, int common, int extra = 0, int missing = 0, int itemId = 0,
                          int times = 1, const std::string& counts = "[0,0,0,0,0,0,0,0,0]",
                          int staff = 0) {
  return "{\"kind\": " + std::to_string(kind) + ", \"times_encountered\": " +
         std::to_string(times) + ", \"counts\": " + counts + ", \"staff\": " +
         std::to_string(staff) + ", \"item_id\": " + std::to_string(itemId) +
         ", \"extra_count\": " + std::to_string(extra) + ", \"common_count\": " +
         std::to_string(common) + ", \"missing_count\": " + std::to_string(missing) + "}";
}

// The level of the first report line that contains the text; -1 when none.
int LevelOf(const TSimpleHtml& info, const std::string& text) {
  for (int i = 0; i < info.Count(); ++i)
    if (info[i].find(text) != std::string::npos) return info.GetLevel(i);
  return -1;
}

class QchInformation : public test::RepositoryTest {
 protected:
  QchInformation() {
    FAccount = GlobalLocalAccounts().Add();
    FAccount->SetUserId(kSingleUserName);
    SetQchUdpPolling(false);
  }
  ~QchInformation() override {
    FScope.reset();
    SetQchUdpPolling(true);
  }

  // The fake answering the match query with the reply's fields.
  void StartAnswering(const std::string& replyFields) {
    Start(R"({"requests": {"7": [[{"reply": {)" + replyFields + "}}]]}}");
  }
  void Start(const std::string& script) {
    test::StartQchFake(script, FFake, FScope);
    FSocket = std::make_unique<TQCHClientSocket>("Test");
    FSocket->UserName = kSingleUserName;
  }
  // The match information of the message as the fake's answer makes it.
  void Produce(TEmailMsg& msg, int threshold = 30) {
    std::int32_t id = kQchNoQuery;
    ProduceQchInfo(msg, *FSocket, id, threshold);
  }

  TLocalAccountRef FAccount;
  std::unique_ptr<QchFakeService> FFake;
  std::unique_ptr<ScopedQchServiceForTests> FScope;
  std::unique_ptr<TQCHClientSocket> FSocket;
};

// The answer's records against the report: the summary's level at the
// threshold's edge, the counts of partial and perfect matches, the virus
// votes of a perfect match as danger points, at most ten detailed matches,
// and the search result only for a best match that a record carries.
TEST_F(QchInformation, AnswersMakeTheReport) {
  const std::string virus5 = "[0,0,0,0,0,0,5,0,0]";
  std::string twelve;
  for (int i = 0; i < 12; ++i)
    twelve += (i ? "," : "") + QchInfoRecord(1, 10 + i, 90 - i, 0, 500 + i);
  struct Row {
    const char* Name;
    std::string Reply;
    std::vector<std::pair<std::string, int>> Lines;  // text, level (-1: absent)
    int Danger;
  } rows[] = {
      {"29 %",
       R"("records": [)" + QchInfoRecord(1, 29, 71) + "]",
       {{"  Quorvantis found 1 partial message matches. No perfect matches were found.", 11},
        {"  The best match seen was 29%", 8}},
       0},
      {"30 %",
       R"("records": [)" + QchInfoRecord(1, 30, 70) + "]",
       {{"  Quorvantis found 1 partial message matches. No perfect matches were found.", 3},
        {"  The best match seen was 30%", 8}},
       0},
      {"perfect, voted virus by 5 users",
       R"("records": [)" + QchInfoRecord(1, 4, 0, 0, 77, 6, virus5) + "," + QchInfoRecord(1, 3, 1) +
           "]",
       {{"  Quorvantis found one perfect match and 1 partial message matches.", 3},
        {"  The identical message has been seen 6 times.", 8},
        {"  This message has been categorized as a Virus by 5 users.", 3},
        {"15 danger points added to message due to user Virus categorization", 11},
        {"MsgId=77", 8}},
       15},
      {"perfect, staff virus",
       R"("records": [)" + QchInfoRecord(1, 4, 0, 0, 78, 2, virus5, 7) + "," +
           QchInfoRecord(1, 4, 0, 0, 79, 3) + "]",
       {{"  Quorvantis found 0 partial message matches and 2 perfect matches.", 3},
        {"  The identical message has been seen 5 times.", 8},
        {"  This message has been categorized as a Virus by Quorvantis", 3}},
       100},
      {"twelve matches",
       R"("records": [)" + twelve + "]",
       {{"Message match 1 of 12", 11},
        {"Message match 10 of 12", 11},
        {"Message match 11 of 12", -1},
        {"  The best match seen was 21%", 8}},
       0},
      {"best match carried",
       R"("records": [)" + QchInfoRecord(1, 9, 1, 0, 42) +
           R"(], "text_item_id": 42, "extra_info": ")" + test::HexOf("T=hello") + "\"",
       {{"  A search for information on this e-mail yielded the following results:", 3},
        {"hello", 3}},
       0},
      {"best match no record carries",
       R"("records": [)" + QchInfoRecord(1, 9, 1, 0, 42) +
           R"(], "text_item_id": 43, "extra_info": ")" + test::HexOf("T=hello") + "\"",
       {{"  A search for information on this e-mail yielded the following results:", -1},
        {"hello", -1}},
       0},
      {"statistics",
       R"("records": [)" + QchInfoRecord(3, 0, 0, 0, 50, 10, "[1,2,3,4,5,6,7,8,9]") + "]",
       {{"  Quorvantis found 0 partial message matches. No perfect matches were found.", 11},
        {"Personal count: 9", 11},
        {"Commercial Spam count: 8", 11},
        {"  This message has a repetition factor of 5.", 11}},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    StartAnswering(R"("msg_number": 4321, )" + row.Reply);
    TEmailMsgRef msg = QchMessage();
    Produce(*msg);
    const TSimpleHtml& info = msg->QchInfo();
    for (const auto& [text, level] : row.Lines)
      EXPECT_EQ(LevelOf(info, text), level) << text << "\n" << info.Text();
    EXPECT_EQ(LevelOf(info, kUnreachable), -1);
    EXPECT_EQ(msg->GetScore(), row.Danger);
    std::int32_t id = 0;
    msg->WithInfo([&](TEmailInfo& record) { id = record.QCHMsgId(); });
    EXPECT_EQ(id, 4321);
  }
}

// No answer, for each reason: the service silent, away, or the message
// without anything to ask. The report says so and QCHMsgId is negative.
TEST_F(QchInformation, NoAnswerLeavesANegativeId) {
  struct Row {
    const char* Name;
    const char* Script;  // null: nobody listens
    bool Empty;          // a message without checksums
  } rows[] = {
      {"silent", R"({"requests": {"7": [[{"silent": true}]]}})", false},
      {"closed", R"({"requests": {"7": [[{"close": true}]]}})", false},
      {"nothing to ask", R"({})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Start(row.Script);
    FSocket->ReplyWait = 300;
    TEmailMsgRef msg = TEmailMsg::Create();
    msg->SetText(row.Empty ? "Subject: s\r\n\r\n" : MessageText());
    std::int32_t query = kQchNoQuery;
    ProduceQchInfo(*msg, *FSocket, query, 30);
    std::int32_t id = 0;
    msg->WithInfo([&](TEmailInfo& record) { id = record.QCHMsgId(); });
    EXPECT_LT(id, 0);
    EXPECT_EQ(LevelOf(msg->QchInfo(), kUnreachable), 9);
    EXPECT_EQ(LevelOf(msg->QchInfo(), "  Found no message matches"), row.Empty ? 9 : -1);
    if (row.Empty) {
      EXPECT_EQ(query, kQchNothingToAsk);
    }
    EXPECT_EQ(FFake->Count("tcp", Qch_MatchQuery), row.Empty ? 0 : 1);
  }
}

// A query started early (pre-processing) is answered later: one query, and
// its answer is the one used.
TEST_F(QchInformation, AnEarlyQueryIsAnsweredOnce) {
  StartAnswering(R"("msg_number": 99, "records": [)" + QchInfoRecord(1, 5, 5) + "]");
  TEmailMsgRef msg = QchMessage();
  std::int32_t id = kQchNoQuery;
  EXPECT_TRUE(StartQchMatchQuery(*msg, *FSocket, id));
  EXPECT_FALSE(StartQchMatchQuery(*msg, *FSocket, id));
  ProduceQchInfo(*msg, *FSocket, id, 30);
  EXPECT_EQ(FFake->Count("tcp", Qch_MatchQuery), 1);
  EXPECT_EQ(LevelOf(msg->QchInfo(), "  The best match seen was 50%"), 8);
}

// Attachment records land on the part with their checksum: the attachment
// analysis then warns of the votes, and the match lines name the
// attachment, escaped.
TEST_F(QchInformation, AttachmentVotesReachTheAttachmentAnalysis) {
  TEmailMsgRef msg = QchMessage(
      "--B\r\nContent-Type: image/gif; name=\"<script>x&.gif\"\r\n"
      "Content-Disposition: attachment; filename=\"<script>x&.gif\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n");
  TEmailMsgPartCollection& parts = msg->GetParts();
  const auto checksum = static_cast<std::int32_t>(parts.Items(parts.Count() - 1)->CheckSum());
  StartAnswering(R"("records": [)" + QchInfoRecord(2, 0, 0, 0, checksum, 8, "[0,0,0,0,0,0,3,0,2]") +
                 "]");
  Produce(*msg);
  const std::string info = msg->QchInfo().Text();
  EXPECT_NE(info.find("\"scriptx&amp;.gif\""), std::string::npos) << info;
  EXPECT_NE(info.find("  Flaged as a virus 3 times."), std::string::npos);
  EXPECT_NE(info.find("  Flagged as Personal 2 times."), std::string::npos);
  auto table = std::make_shared<TFileExtensionList>();
  table->LoadBuiltIn();
  CheckAttachedFiles(*msg, table.get());
  EXPECT_NE(msg->AttachmentInfo().Text().find("Warning: 3 users have flagged this attached file"),
            std::string::npos);
}

// The stop-code bits steer the test report: UDP kinds 4 and 7 byte for byte
// as qch_frames.py builds them, and the TCP report with what it carries.
TEST_F(QchInformation, StopCodesSteerTheTestReport) {
  struct Row {
    bool B160, B163, B166, B169;
    bool Udp4, Udp7, Tcp;
  } rows[] = {
      {false, false, true, true, false, false, false},
      {true, false, true, false, true, false, false},
      {false, true, false, true, false, true, false},
      {true, true, true, true, true, true, false},
      {true, false, false, false, false, false, true},
      {false, true, false, false, false, false, true},
      {true, true, true, false, true, false, true},
      {true, true, false, true, false, true, true},
  };
  const std::string trites = "ynuy";
  const std::string statData = "A=\"Pa=y\",B=1";
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.B160 << row.B163 << row.B166 << row.B169);
    Start("{}");
    TEmailMsgRef msg = QchMessage();
    msg->WithInfo([&](TEmailInfo& record) { record.SetStandardTests(TriteArrayFromText(trites)); });
    msg->SetInfoValue(TEmailInfoKey::StatData, statData);
    TStopCodesQchUdpMsg codes;
    codes.SetBit(160, row.B160);
    codes.SetBit(163, row.B163);
    codes.SetBit(166, row.B166);
    codes.SetBit(169, row.B169);
    codes.SetBit(TStopCodesQchUdpMsg::kReturnProbOnTestReport, true);
    SetQchStopCodes(std::make_shared<TStopCodesQchUdpMsg>(codes));
    SubmitQchTests(*msg, *FSocket, codes);
    const int udp = (row.Udp4 ? 1 : 0) + (row.Udp7 ? 1 : 0);
    ASSERT_TRUE(test::Eventually([&] { return FFake->Count("udp") == udp; }, 5000));
    for (const auto& event : FFake->EventsOf("udp")) {
      const std::string bytes = test::BytesFromHex(event.at("hex"));
      const TQchUdpMsg datagram(bytes);
      const bool kind4 = datagram.Kind() == kQchUdpTestsDone;
      EXPECT_TRUE(kind4 ? row.Udp4 : row.Udp7);
      const std::string payload =
          kind4 ? TriteArrayToCompressedText(TriteArrayFromText(trites)) : statData;
      const test::CommandResult expected = test::RunPythonModule(
          "qch_frames", "q",
          "d = bytes.fromhex(sys.argv[2])\n"
          "print(q.udp_datagram(q.udp_int(d, 3), 0, q.udp_int(d, 11), q.udp_int(d, 15),"
          " bytes.fromhex(sys.argv[3])).hex())\n",
          {}, {event.at("hex"), test::HexOf(payload)});
      EXPECT_EQ(test::OutputLines(expected.Output), std::vector<std::string>{test::HexOf(bytes)})
          << expected.Output;
    }
    const auto reports = FFake->EventsOf("tcp", Qch_SubmitTestsReq);
    ASSERT_EQ(reports.size(), row.Tcp ? 1u : 0u);
    if (row.Tcp) {
      const test::CommandResult decoded = test::RunPythonModule(
          "qch_frames", "q",
          "m = q.decode(bytes.fromhex(sys.argv[2]))\n"
          "print(m['trites'])\nprint(bytes.fromhex(m['stat_data']).decode('latin-1'))\n"
          "print(m['occasion'])\n",
          {}, {reports[0].at("frame")});
      EXPECT_EQ(test::OutputLines(decoded.Output),
                (std::vector<std::string>{row.B160 ? trites : "", row.B163 ? statData : "", "0"}))
          << decoded.Output;
      // The service's probabilities join the message's.
      ASSERT_EQ(msg->Probabilities().Count(), 1);
      EXPECT_EQ(msg->Probabilities().Items(0).Name, kQchProbabilitiesName);
      EXPECT_EQ(msg->Probabilities().Items(0).Percentage(Mc_CommercialSpam), 80);
    } else {
      EXPECT_EQ(msg->Probabilities().Count(), 0);
    }
  }
}

// A relayed spam message goes to the service with its checksums, the
// category commercial spam, where its copy lies and how many recipients it
// had (in the extra text: the frame has no field for it); one without checksums
// is not sent.
TEST_F(QchInformation, RelayedSpamIsSubmitted) {
  Start("{}");
  TEmailMsgRef msg = QchMessage();
  msg->SetProperty("RcptTo", "<a@example.org>,<b@example.org>,<d@example.org>");
  EXPECT_TRUE(SubmitRelayedMessage(*msg, *FSocket, "/tmp/Relay Spam/a.eml", "maker.example"));
  const auto frames = FFake->EventsOf("tcp", Qch_SubmitTxtReq);
  ASSERT_EQ(frames.size(), 1u);
  const test::CommandResult decoded = test::RunPythonModule(
      "qch_frames", "q",
      "m = q.decode(bytes.fromhex(sys.argv[2]))\n"
      "print(m['category'])\nprint(bytes.fromhex(m['text']).decode('latin-1'))\n"
      "print(len(m['check_sums']) > 0)\n",
      {}, {frames[0].at("frame")});
  EXPECT_EQ(test::OutputLines(decoded.Output),
            (std::vector<std::string>{"8", "MB=maker.example,\"P=/tmp/Relay Spam/a.eml\",RC=3", "True"}))
      << decoded.Output;
  TEmailMsgRef empty = TEmailMsg::Create();
  empty->SetText("Subject: s\r\n\r\n");
  EXPECT_FALSE(SubmitRelayedMessage(*empty, *FSocket, "/tmp/b.eml", "maker.example"));
  EXPECT_EQ(FFake->Count("tcp", Qch_SubmitTxtReq), 1);
}

// Through the real thread, the fake answering: each message is asked about
// once (the first two by the pre-processing, ahead of their runs), the
// external address is learnt once, the full report holds the match lines
// and the perfect virus match's danger points, and the test report goes out
// after the analysis.
class QchThroughTheThread : public test::ProcessingTest {};

TEST_F(QchThroughTheThread, EveryMessageIsAskedAboutOnce) {
  const std::string answer = R"([{"reply": {"msg_number": 11, "records": [)" +
                             QchInfoRecord(1, 4, 0, 0, 77, 6, "[0,0,0,0,0,0,5,0,0]") + "]}}]";
  QchFakeService fake(R"({"requests": {"7": [)" + answer + "," + answer + "," + answer + "]}}");
  ASSERT_TRUE(fake.Ok()) << fake.Error();
  ScopedQchServiceForTests scope(fake.Host(), fake.TcpPort(), fake.UdpPort());
  SetQchUdpPolling(false);
  TStopCodesQchUdpMsg codes;
  codes.SetBit(TStopCodesQchUdpMsg::kRepQuorTestStatDataOnDoneProcessing, true);
  SetQchStopCodes(std::make_shared<TStopCodesQchUdpMsg>(codes));
  ExternalIP.store(0);
  for (int i = 0; i < 3; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText("From: a@example.com\r\nSubject: Asked " + std::to_string(i) +
                 "\r\nMessage-ID: <q" + std::to_string(i) + "@example.com>\r\n\r\n" +
                 "Sentence number " + std::to_string(i) + " of the quick brown fox.\r\n");
    ASSERT_TRUE(msg->SaveToFile());
  }
  {
    test::IncomingThreadHarness harness;
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  SetQchUdpPolling(true);
  EXPECT_EQ(fake.Count("tcp", Qch_MatchQuery), 3);
  EXPECT_EQ(fake.Count("tcp", Qch_GetExternalIp), 1);
  EXPECT_EQ(ExternalIP.load(), StrToIP("127.0.0.1"));
  EXPECT_EQ(fake.Count("udp", kQchUdpStatDataDone), 3);
  TStringList reports;
  ListFilesInDir(GetReportsDir(kSingleUserName), "Full_Report*.htm", false, 100, reports);
  ASSERT_EQ(reports.Count(), 3);
  for (int i = 0; i < reports.Count(); ++i) {
    const std::string page = test::ReadFileBytes(reports[i]);
    EXPECT_NE(page.find("Quorvantis found one perfect match and 0 partial message matches."),
              std::string::npos);
    EXPECT_NE(page.find("15 danger points added due to Categorized as Virus by users."),
              std::string::npos);
    EXPECT_EQ(page.find(kUnreachable), std::string::npos);
  }
  ExternalIP.store(0);
}

// Hostile text in the sender, the subject and an attachment name goes
// through the thread (the service unreachable): the full and summary reports
// and the InfoType-0 notice of the processed message, read by html.parser and
// html5lib, hold no element or attribute that came from the message, and
// still carry the lines of the analysis.
TEST_F(QchThroughTheThread, NoElementComesFromMessageText) {
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  options.InfoType = 0;
  options.DetailLevel = 11;
  SetProcessingOptions(kSingleUserName, options);
  const std::string hostile = "<script>alert(1)</script>\"><img src=x onerror=alert(2)>";
  TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
  msg->SetText("From: \"" + hostile + "\" <evil&x@example.com>\r\nReply-To: <r\"@example.com>\r\n"
               "Subject: " + hostile + "\r\nMessage-ID: <h@example.com>\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
               "--B\r\nContent-Type: text/html\r\n\r\n<html><body><p>Hello there.</p></body></html>\r\n"
               "--B\r\nContent-Type: application/octet-stream; name=\"a&b\u00e9 onerror=x.exe\"\r\n"
               "Content-Disposition: attachment; filename=\"a&b onerror=x.exe\"\r\n\r\nAAAA\r\n"
               "--B--\r\n");
  ASSERT_TRUE(msg->SaveToFile());
  {
    test::IncomingThreadHarness harness;
    ASSERT_TRUE(harness.RunUntilIdle());
  }
  std::string paths;
  TStringList reports;
  ListFilesInDir(GetReportsDir(kSingleUserName), "*.htm", false, 100, reports);
  ASSERT_EQ(reports.Count(), 2);  // the full and the summary report
  for (int i = 0; i < reports.Count(); ++i) paths += reports[i] + "\n";
  const std::vector<std::string> processed = test::EmlFiles(Repository().ProcessedIncoming()->Folder());
  ASSERT_EQ(processed.size(), 1u);
  paths += "notice:" + Repository().ProcessedIncoming()->Folder() + "/" + processed[0] + "\n";
  const test::CommandResult result = test::RunPython(
      "import sys, email, html5lib\n"
      "from email import policy\n"
      "from html.parser import HTMLParser\n"
      "class Tags(HTMLParser):\n"
      "    def __init__(self):\n"
      "        super().__init__(); self.found = []\n"
      "    def handle_starttag(self, tag, attrs):\n"
      "        self.found.append((tag, [a for a, _ in attrs]))\n"
      "for path in sys.stdin.read().split('\\n'):\n"
      "    if not path: continue\n"
      "    if path.startswith('notice:'):\n"
      "        data = open(path[7:], 'rb').read()\n"
      "        if data.startswith(b'X-SMTP: '): data = data.split(b'\\r\\n', 1)[1]\n"
      "        msg = email.message_from_bytes(data, policy=policy.compat32)\n"
      "        page = [p for p in msg.walk() if p.get_content_type() == 'text/html'][0]\n"
      "        text = page.get_payload(decode=True).decode('latin-1')\n"
      "    else:\n"
      "        text = open(path, 'rb').read().decode('latin-1')\n"
      "    p = Tags(); p.feed(text)\n"
      "    tree = html5lib.parse(text, namespaceHTMLElements=False)\n"
      "    bad = [t for t, attrs in p.found if 'onerror' in attrs or t == 'script']\n"
      "    bad += [e.tag for e in tree.iter() if 'onerror' in e.attrib or\n"
      "            (e.tag == 'script' and 'alert' in (e.text or ''))]\n"
      "    print('%s %s %s %s %s' % (path.rsplit('/', 1)[-1][:8], 'bad' if bad else 'ok',\n"
      "          'lines' if 'danger level' in text else 'nolines',\n"
      "          'escaped' if '&lt;script&gt;' in text else 'absent', bad))\n",
      paths);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  for (const std::string& line : test::OutputLines(result.Output)) {
    EXPECT_NE(line.find(" ok "), std::string::npos) << line;
    EXPECT_NE(line.find("lines"), std::string::npos) << line;
    // The hostile text is there, as text.
    if (line.rfind("Full_Rep", 0) == 0) {
      EXPECT_NE(line.find("escaped"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(test::OutputLines(result.Output).size(), 3u) << result.Output;
}

}  // namespace
}  // namespace halvorn
