// A fresh install protecting real mail, run as a user runs it, in a network
// namespace of the test's own: Dovecot holds corpus ham and spam, the data
// folder holds nothing but the README's accounts file, and the halvorn
// program (the test build's, offscreen) fetches, judges and serves the mail
// to Python's poplib. Its first start makes the built-in test, action and
// rule and writes the rules and settings files; a start with no mail changes
// neither; a change the user writes into the rules file while it is stopped
// (a value, and the README's rule appended as printed) takes effect and
// survives the next stop and start. With processing switched off in
// the rules file, the reader gets Dovecot's bytes and the header lines the
// program adds, damaged messages too.
//
// The block-list and central-service look-ups stay in the namespace: its DNS
// server (dnsmasq on 127.0.0.1:53) knows no names.
#include <cstring>
#include <regex>
#include <set>

#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "message/store/mail_store.h"
#include "processing/rules_file.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "transport/pop3_test_support.h"
#include "ui/app/settings_file.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

constexpr int kProtectionStopMs = 30000;
// How many block-list rows the program has built in.
constexpr int kBuiltInBlockLists = 140;
const std::regex kSpamHoldReason(
    "The probability that this email is Spam is ([0-9]+)% this exceeds the current threshold "
    "value of 76%");

// Rewrites values of the rules file as the user would with an editor while
// the program is stopped: each row sets one key of one section.
struct TIniEdit {
  std::string Section, Name, Value;
};
bool EditIniFile(const std::string& path, const std::vector<TIniEdit>& edits) {
  TQuorIniFile ini("", true);
  ini.LoadFromStream(ReadFileBytes(path));
  for (const TIniEdit& edit : edits) ini.WriteString(edit.Section, edit.Name, edit.Value);
  return WriteFileBytes(path, ini.SaveToStream());
}

class HalvornProtection : public testing::Test {
 protected:
  // Inside the namespace: the DNS server that knows no names, Dovecot for
  // alice, and a data folder holding only the README's accounts file.
  void Prepare() {
    FDns = std::make_unique<PrivateNetworkDns>(std::vector<std::string>{});
    ASSERT_TRUE(FDns->Ok()) << FDns->Error();
    FDovecot = AlicesDovecot();
    ASSERT_TRUE(FDovecot->Ok()) << FDovecot->Error();
    FHome = DataFolderWithAccounts(FRoot, kMailFlowRemotePort);
    ASSERT_FALSE(FHome.empty());
  }

  // Puts the corpus files into alice's mailbox, numbered from FNextNumber
  // on; answers their numbers.
  std::vector<int> AddMail(const std::vector<std::string>& files) {
    std::vector<int> numbers;
    for (const std::string& file : files) {
      const int number = FNextNumber++;
      const std::string text = kNumberHeader + std::to_string(number) + "\r\n" + MailboxText(file);
      EXPECT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(100 + number), text));
      numbers.push_back(number);
      FFileOf[number] = std::filesystem::path(file).parent_path().filename().string() + "/" +
                        std::filesystem::path(file).filename().string();
    }
    return numbers;
  }

  // What Dovecot serves now, by number, as the program must store it.
  static std::map<int, std::string> Served() {
    std::map<int, std::string> served;
    for (const ServerMessage& message : DovecotMessages())
      served[MessageNumber(message.Text)] = message.Text;
    return served;
  }

  // The program started on the data folder, listening.
  std::unique_ptr<HalvornRun> Start() { return StartProgram(FHome); }

  // Stops the program: SIGTERM ends it in order.
  void Stop(HalvornRun& program) { StopProgram(program, FHome, kProtectionStopMs); }

  std::map<int, std::string> HeldReasons() const { return test::HeldReasons(FHome); }

  // Reads the reader's mailbox until every message of `numbers` is there or
  // held, then deletes what it read in a last session. Answers what that
  // session read, by number (the welcome message as -1).
  std::map<int, std::string> ReadAllMail(HalvornRun& program, const std::vector<int>& numbers) {
    const auto arrived = [&](const std::vector<ReaderMessage>& read) {
      std::set<int> seen;
      for (const ReaderMessage& message : read) seen.insert(MessageNumber(message.Text));
      for (const auto& [number, reason] : HeldReasons()) seen.insert(number);
      return std::all_of(numbers.begin(), numbers.end(),
                         [&](int number) { return seen.count(number) > 0; });
    };
    std::vector<ReaderMessage> read;
    // A login waits at most 10 s for the download and the processing.
    EXPECT_TRUE(Eventually([&] { return arrived(read = ReadMailFlow()); }, 240000))
        << program.LogText();
    std::string uidls;
    for (const ReaderMessage& message : read) uidls += (uidls.empty() ? "" : ",") + message.Uidl;
    read = ReadMailFlow(uidls);
    std::map<int, std::string> byNumber;
    for (const ReaderMessage& message : read) {
      const int number = MessageNumber(message.Text);
      EXPECT_EQ(byNumber.count(number), 0u) << "message " << number << " read twice";
      byNumber[number] = message.Text;
    }
    return byNumber;
  }

  std::string RulesPath() const { return FHome + "/QuorRules.txt"; }
  std::string SettingsPath() const { return FHome + "/QuorSettings.txt"; }

  TempFolder FRoot;
  std::string FHome;
  int FNextNumber = 0;
  std::map<int, std::string> FFileOf;  // "group/file" of each number
  std::unique_ptr<PrivateNetworkDns> FDns;
  std::unique_ptr<DovecotServer> FDovecot;
};

// The first `count` files of the corpus group from `skip` on.
std::vector<std::string> Sample(const std::string& group, std::size_t skip, std::size_t count) {
  const std::vector<std::string> files = CorpusFiles(group);
  if (files.size() < skip + count) return {};
  return {files.begin() + skip, files.begin() + skip + count};
}

TEST_F(HalvornProtection, FirstRunJudgesTheMailAndKeepsTheFilesAndTheUsersChange) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::vector<std::string> ham = Sample("easy-ham-1", 0, 10);
  const std::vector<std::string> spam = Sample("spam-1", 0, 16);
  if (ham.empty() || spam.empty()) GTEST_SKIP() << "the mail corpus is not there";
  Prepare();
  if (HasFatalFailure()) return;

  // The first start: the mail is judged with the built-in objects, each
  // message served with its notice or held for its spam value.
  std::vector<int> hams = AddMail(ham);
  std::vector<int> spams = AddMail({spam.begin(), spam.begin() + 10});
  std::vector<int> numbers = hams;
  numbers.insert(numbers.end(), spams.begin(), spams.end());
  std::unique_ptr<HalvornRun> program = Start();
  if (HasFailure()) return;
  // Both files are written once the start-up is over.
  EXPECT_TRUE(Eventually(
      [&] {
        return RulesFileProblem(ReadFileBytes(RulesPath())).empty() &&
               SettingsFileProblem(ReadFileBytes(SettingsPath())).empty();
      },
      60000))
      << program->LogText();
  std::map<int, std::string> read = ReadAllMail(*program, numbers);
  Stop(*program);
  const std::map<int, std::string> held = HeldReasons();

  ASSERT_EQ(read.count(-1), 1u) << "no welcome message";
  EXPECT_EQ(HeaderOf(read[-1], "Subject"), "Welcome to Halvorn");
  int heldSpam = 0;
  int servedHam = 0;
  for (const int number : numbers) {
    SCOPED_TRACE("message " + std::to_string(number));
    ASSERT_EQ(read.count(number) + held.count(number), 1u);
    if (held.count(number)) {
      std::smatch match;
      EXPECT_TRUE(std::regex_search(held.at(number), match, kSpamHoldReason)) << held.at(number);
      EXPECT_GT(std::atoi(match.str(1).c_str()), 76);
      heldSpam += std::count(spams.begin(), spams.end(), number) > 0;
      continue;
    }
    const std::string& text = read[number];
    servedHam += std::count(hams.begin(), hams.end(), number) > 0;
    const std::string value = HeaderOf(text, "X-Quor-CommercialSpam");
    ASSERT_FALSE(value.empty()) << text.substr(0, 2000);
    EXPECT_LE(std::atoi(value.c_str()), 76);
    EXPECT_NE(text.find("Begin_Quorvantis_Information"), std::string::npos) << "no notice";
  }
  // The built-in judging works: most ham reaches the reader, most spam is
  // held (the corpus groups it was trained on).
  EXPECT_GE(servedHam, 8);
  EXPECT_GE(heldSpam, 8);

  // The files hold the built-in objects and the built-in block lists.
  const std::string rules = ReadFileBytes(RulesPath());
  const std::string settings = ReadFileBytes(SettingsPath());
  ASSERT_EQ(RulesFileProblem(rules), "");
  ASSERT_EQ(SettingsFileProblem(settings), "");
  {
    TQuorIniFile ini("", true);
    ini.LoadFromStream(rules);
    EXPECT_EQ(ini.ReadString("RuleList", "Rule0", ""), "Rule-Quorvantis Rule");
    EXPECT_EQ(ini.ReadString("Rule-Quorvantis Rule", "Test", ""), "Quorvantis Test");
    EXPECT_EQ(ini.ReadString("Rule-Quorvantis Rule", "Action", ""), "Quorvantis Action");
    EXPECT_EQ(ini.ReadString("Rule-Quorvantis Rule", "Enabled", ""), "1");
    EXPECT_EQ(ini.ReadString("Test-Quorvantis Test", "ClassName", ""), "TQuorvantisTest");
    EXPECT_EQ(ini.ReadString("Action-Quorvantis Action", "ClassName", ""), "TQuorvantisAction");
    EXPECT_EQ(ini.ReadString("Action-Quorvantis Action", "SpamAction", ""), "1");
    EXPECT_TRUE(ini.SectionExists("DNSDatabase" + std::to_string(kBuiltInBlockLists - 1)));
    EXPECT_FALSE(ini.SectionExists("DNSDatabase" + std::to_string(kBuiltInBlockLists)));
  }

  // A start with no mail: no second welcome message, both files as they were.
  program = Start();
  if (HasFailure()) return;
  EXPECT_EQ(ReadMailFlow().size(), 0u) << program->LogText();
  Stop(*program);
  EXPECT_EQ(ReadFileBytes(RulesPath()), rules);
  EXPECT_EQ(ReadFileBytes(SettingsPath()), settings);

  // The user tags spam instead of holding it, and appends the README's rule
  // that flags "cheap pills" (whose list sections repeat the file's): written
  // while it is stopped, the changes reach new mail and survive the next stop.
  ASSERT_TRUE(EditIniFile(RulesPath(), {{"Action-Quorvantis Action", "SpamAction", "0"}}));
  const std::string example = ReadmeListing("[Test-Cheap pills]");
  ASSERT_FALSE(example.empty());
  ASSERT_TRUE(WriteFileBytes(RulesPath(), ReadFileBytes(RulesPath()) + example));
  TempFolder fixtures;
  const auto pillsMail = [&](const std::string& name, const std::string& subject) {
    const std::string path = fixtures.Sub(name);
    EXPECT_TRUE(WriteFileBytes(
        path, "From: Seller <seller@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject +
                  "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + name +
                  "@example.com>\r\n\r\nOrder now.\r\n"));
    return AddMail({path})[0];
  };
  numbers = AddMail({spam.begin() + 10, spam.end()});
  const int pills = pillsMail("pills-1", "Cheap pills for you");
  numbers.push_back(pills);
  const std::map<int, std::string> served = Served();
  program = Start();
  if (HasFailure()) return;
  read = ReadAllMail(*program, numbers);
  Stop(*program);
  ASSERT_EQ(read.count(pills), 1u);
  EXPECT_EQ(HeaderOf(read.at(pills), "X-Spam-Flag"), "YES");
  EXPECT_EQ(HeldReasons().size(), held.size()) << "new mail was held";
  int tagged = 0;
  for (const int number : numbers) {
    SCOPED_TRACE("message " + std::to_string(number));
    ASSERT_EQ(read.count(number), 1u);
    const std::string& text = read[number];
    // The tag goes before the decoded subject, which is read trimmed.
    std::string subject = HeaderOf(served.at(number), "Subject");
    subject.erase(subject.find_last_not_of(" \t") + 1);
    const bool spamValue = std::atoi(HeaderOf(text, "X-Quor-CommercialSpam").c_str()) > 76;
    EXPECT_EQ(HeaderOf(text, "Subject"), (spamValue ? "[SPAM]" : "") + subject);
    tagged += spamValue;
  }
  EXPECT_GE(tagged, 4);
  const std::string saved = ReadFileBytes(RulesPath());
  EXPECT_EQ(RulesFileProblem(saved), "");
  TQuorIniFile ini("", true);
  ini.LoadFromStream(saved);
  EXPECT_EQ(ini.ReadString("Action-Quorvantis Action", "SpamAction", ""), "0");
  EXPECT_EQ(ini.ReadString("RuleList", "Rule1", ""), "Rule-Cheap pills");
  EXPECT_EQ(ini.ReadString("Test-Cheap pills", "Value", ""), "*cheap pills*");

  // The next start reads the saved rule, which still flags.
  const int morePills = pillsMail("pills-2", "Re: cheap pills");
  program = Start();
  if (HasFailure()) return;
  read = ReadAllMail(*program, {morePills});
  Stop(*program);
  ASSERT_EQ(read.count(morePills), 1u);
  EXPECT_EQ(HeaderOf(read.at(morePills), "X-Spam-Flag"), "YES");
}

// Processing switched off in the rules file: no notice, no alternative, no
// web-bug, security or phrase step, no spam action. The reader gets every
// message as Dovecot served it but for the Received line of the download on
// top and the X-Quor- category headers: no closing delimiter the sender
// left out, no header field respaced, no attachment name rewritten.
TEST_F(HalvornProtection, WithProcessingOffTheReaderGetsDovecotsBytes) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  const std::vector<std::string> ham = Sample("easy-ham-1", 10, 6);
  // Among them a text attachment and an inline HTML file (the 6th and 20th).
  const std::vector<std::string> spam = Sample("spam-1", 16, 20);
  if (ham.empty() || spam.empty()) GTEST_SKIP() << "the mail corpus is not there";
  Prepare();
  if (HasFatalFailure()) return;

  // The first start writes the files; the welcome message is read away.
  std::unique_ptr<HalvornRun> program = Start();
  if (HasFailure()) return;
  EXPECT_TRUE(
      Eventually([&] { return RulesFileProblem(ReadFileBytes(RulesPath())).empty(); }, 60000));
  EXPECT_EQ(ReadAllMail(*program, {}).size(), 1u);
  Stop(*program);

  const std::string action = "Action-Quorvantis Action";
  std::vector<TIniEdit> off = {{"ProcessingOptions", "InfoType", "4"},
                               {"ProcessingOptions", "AddMultipartAlternative", "0"},
                               {action, "WebBugs", "0"},
                               {action, "AttachmentBlocking", "3"},
                               {action, "HtmlBlocking", "2"},
                               {action, "PornoAction", "2"},
                               {action, "SexAction", "2"},
                               {action, "ProfanityAction", "2"},
                               {action, "MiscPhrasesAction", "2"},
                               {action, "SpamThreshold", "101"}};
  for (int test = 1; test <= 24; ++test)
    off.push_back({action, "SecurityTest" + std::to_string(test), "0"});
  ASSERT_TRUE(EditIniFile(RulesPath(), off));

  std::vector<int> numbers = AddMail(ham);
  const std::vector<int> spams = AddMail(spam);
  numbers.insert(numbers.end(), spams.begin(), spams.end());
  // A folded ISO-2022-JP attachment name in a multipart without its closing
  // delimiter (once written back as "}CXg[.bmp", the delimiter added).
  TempFolder fixtures;
  const std::string folded = fixtures.Sub("iso-2022-jp-name.eml");
  const std::string name =
      "\"=?iso-2022-jp?B?GyRCJV4lJCVrJTkbKEI=?=\r\n =?iso-2022-jp?B?GyRCJUghPCVzST08KBsoQg==?=.bmp\"";
  ASSERT_TRUE(WriteFileBytes(
      folded, "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: a picture\r\n"
              "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <iso2022@example.com>\r\n"
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
              "Content-Type: text/plain\r\n\r\nThe picture.\r\n--b\r\nContent-Type: image/bmp;\r\n name=" +
                  name + "\r\nContent-Disposition: attachment;\r\n filename=" + name +
                  "\r\nContent-Transfer-Encoding: base64\r\n\r\nQk0eAAAAAAAAABoAAAAMAAAAAQABAAEAGAAAAP8A\r\n"));
  const std::vector<int> fixture = AddMail({folded});
  numbers.insert(numbers.end(), fixture.begin(), fixture.end());
  const std::map<int, std::string> served = Served();
  ASSERT_EQ(served.size(), numbers.size());
  program = Start();
  if (HasFailure()) return;
  std::map<int, std::string> read = ReadAllMail(*program, numbers);
  Stop(*program);
  EXPECT_TRUE(HeldReasons().empty());
  for (const int number : numbers) {
    SCOPED_TRACE("message " + std::to_string(number) + ", " + FFileOf[number]);
    ASSERT_EQ(read.count(number), 1u);
    const std::string& text = read[number];
    EXPECT_FALSE(HeaderOf(text, "X-Quor-CommercialSpam").empty());
    EXPECT_EQ(WithoutReceivedAndCategoryLines(text), served.at(number));
  }
}

}  // namespace
}  // namespace halvorn::test
