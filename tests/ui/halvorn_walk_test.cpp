// A new user's first days with Halvorn, end to end, in a network namespace
// of the test's own: Dovecot holds alice's mail, the data folder holds only
// the README's accounts file, the halvorn program (the test build's,
// offscreen) fetches, judges and serves the mail, Python's poplib reads it
// and curl follows the links of its notices and of the reports they lead
// to. In order: a mailing list's messages with a scam among them, then a
// direct message from the scammer; a sender banned through the report of
// its notice, then its list message and a plain note; a friend approved
// the same way, personal mail from the friend to the user, then spam
// forged from the user's address; PGP/MIME and S/MIME mail; a message
// whose subject begins with a dot; a rules file written by hand (no save
// markers, no [CategoryCounts], no last line end) that switches processing
// off; two restarts; a last batch with processing off. Then the lists, the
// held mail, the signatures, the queues and the bytes the reader got are
// checked, and `halvorn-classify`, with the network tests on in the
// namespace as the program had them, judges the messages on the data
// folder exactly as the program judged them.
//
// The block-list and central-service look-ups stay in the namespace: its DNS
// server (dnsmasq on 127.0.0.1:53) knows no names.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "support/mail_signer.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/store_test_support.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

constexpr int kWalkStopMs = 30000;
const std::string kUser = "alice@home.example";

// A plain message to alice as her provider delivers it.
std::string Mail(const std::string& from, const std::string& subject, const std::string& body,
                 const std::string& extra = "", const std::string& to = kUser) {
  static int serial = 0;
  return "Delivered-To: " + kUser + "\r\n" + extra + "From: " + from + "\r\nTo: " + to +
         "\r\nSubject: " + subject + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <walk-" +
         std::to_string(++serial) + "@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + body;
}

// The header lines of a post of the Garden list.
const std::string kGardenList =
    "List-Id: Garden Club <garden.lists.example>\r\nList-Post: <mailto:garden@lists.example>\r\n"
    "List-Subscribe: <mailto:garden-join@lists.example>\r\n"
    "List-Unsubscribe: <mailto:garden-leave@lists.example?subject=leave>\r\n"
    "X-BeenThere: garden@lists.example\r\nSender: garden-bounces@lists.example\r\n"
    "Precedence: list\r\n";
std::string ListMail(const std::string& from, const std::string& subject, const std::string& body) {
  return Mail(from, "[Garden] " + subject, body, kGardenList, "garden@lists.example");
}

const char* const kScamText =
    "Dear friend,\r\n\r\nI am the manager of a bank and have 25 million US dollars left by a late "
    "client. Send me your bank account number, your full name and a fee of 500 dollars by Western "
    "Union and we share the money. This is 100% risk free and confidential. Act now, reply today "
    "to claim your share of the money!\r\n";
const char* const kForgedSpamText =
    "CLICK HERE to get cheap pills and viagra at 90% off! Lose weight fast, free money, "
    "guaranteed income from home, no credit check. Order now: http://cheap-pills.example/buy\r\n"
    "To be removed from our mailing list reply with REMOVE in the subject.\r\n";

// A PGP/MIME message (boundary "sig") signing the entity.
std::string PgpMime(MailSigner& signer, const std::string& head, const std::string& entity) {
  return head +
         "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256;\r\n"
         " protocol=\"application/pgp-signature\"; boundary=\"sig\"\r\n\r\n"
         "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n--sig\r\n" +
         entity + "\r\n--sig\r\nContent-Type: application/pgp-signature\r\n\r\n" +
         signer.PgpSignature(entity) + "\r\n--sig--\r\n";
}

// An S/MIME message (detached) signing the entity; openssl writes its own
// MIME-Version and Content-Type.
std::string SmimeMail(MailSigner& signer, const std::string& head, const std::string& entity) {
  return head + signer.Smime(entity + "\r\n", false);
}

// The signed part and the signature of the PGP/MIME message, cut from the
// bytes the reader got, verified by gpg.
bool PgpMimeVerifies(MailSigner& signer, const std::string& delivered) {
  std::string first, second, whole;
  return CutTwoParts(delivered, "sig", first, second, whole) && signer.PgpVerifies(first, second);
}

// The multipart/signed of the S/MIME message cut from the bytes the reader
// got, with the Content-Type it came with, verified by openssl.
bool SmimeMailVerifies(MailSigner& signer, const std::string& delivered,
                       const std::string& contentType) {
  const std::string boundary = BoundaryOf(contentType);
  std::string first, second, whole;
  return !boundary.empty() && CutTwoParts(delivered, boundary, first, second, whole) &&
         signer.SmimeVerifies("MIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n\r\n" +
                              whole + "\r\n");
}

// The reader: logs in as bob, retrieves every message (printed as
// kPoplibReader prints it) and deletes each but those whose X-Test-Number
// the comma list names.
const char* const kWalkReader = R"PY(
import binascii, poplib, re, sys
keep = set(sys.argv[1].split(","))
p = poplib.POP3("127.0.0.1", 110, timeout=60)
p.user("bob")
p.pass_("secret")
uidls = dict((int(n), u) for n, u in (l.decode("latin-1").split() for l in p.uidl()[1]))
sizes = dict((int(n), int(s)) for n, s in (l.decode().split() for l in p.list()[1]))
for n in sorted(uidls):
    resp, lines, octets = p.retr(n)
    text = b"".join(l + b"\r\n" for l in lines)
    print(uidls[n], sizes[n], octets, binascii.hexlify(text).decode())
    number = re.search(rb"^X-Test-Number: (\d+)", text, re.M)
    if not number or number.group(1).decode() not in keep:
        p.dele(n)
p.quit()
)PY";

// Two readers of bob's mailbox at once: the first logs in and stays in its
// session while the second tries. Prints the second's answer.
const char* const kTwoReaders = R"PY(
import poplib
first = poplib.POP3("127.0.0.1", 110, timeout=60)
first.user("bob")
first.pass_("secret")
first.stat()
second = poplib.POP3("127.0.0.1", 110, timeout=60)
second.user("bob")
try:
    print("SECOND", second.pass_("secret").decode("latin-1"))
except poplib.error_proto as error:
    print("SECOND", error.args[0].decode("latin-1"))
first.quit()
)PY";

// The first link after the words in the text of a notice, up to the blank
// or line end after it.
std::string LinkAfter(const std::string& text, const std::string& words) {
  const std::size_t at = text.find(words);
  if (at == std::string::npos) return {};
  const std::size_t start = text.find("http", at + words.size());
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_first_of("\r\n \t", start) - start);
}

// The target of the anchor that follows the words in a page.
std::string AnchorAfter(const std::string& page, const std::string& words) {
  const std::string lead = words + "<a href=\"";
  const std::size_t at = page.find(lead);
  if (at == std::string::npos) return {};
  const std::size_t start = at + lead.size();
  std::string link = page.substr(start, page.find('"', start) - start);
  for (std::size_t amp; (amp = link.find("&amp;")) != std::string::npos;) link.erase(amp + 1, 4);
  return link;
}

// The entries of a phrase list as the rules file holds them (a section of
// the list's name, a line per entry), lower-cased.
std::set<std::string> ListEntries(const std::string& rulesText, const std::string& listName) {
  TQuorIniFile ini("", true);
  ini.LoadFromStream(rulesText);
  TStringList lines;
  ini.ReadSectionValues(listName, lines);
  std::set<std::string> entries;
  for (int i = 0; i < lines.Count(); ++i) {
    TStringList item;
    item.SetCommaText(lines.ValueFromIndex(i));
    std::string value = item.Values("Phrase");
    if (value.empty()) continue;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    entries.insert(value);
  }
  return entries;
}

class HalvornWalk : public testing::Test {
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

  // Puts a message into alice's mailbox under the next number; answers it.
  int Add(const std::string& text) {
    const int number = FNextNumber++;
    const std::string numbered = kNumberHeader + std::to_string(number) + "\r\n" + text;
    EXPECT_TRUE(FDovecot->AddMessage("alice", "m" + std::to_string(100 + number), numbered));
    FServed[number] = numbered;
    return number;
  }

  std::unique_ptr<HalvornRun> Start() { return StartProgram(FHome); }

  void Stop(HalvornRun& program) { StopProgram(program, FHome, kWalkStopMs); }

  // Reads the mailbox until every message of `numbers` was read or is
  // held; each session deletes what it read but the messages of `keep`.
  // Records what the reader got (FRead) and answers what these sessions
  // read, by number (the welcome message as -1).
  std::map<int, std::string> ReadAll(HalvornRun& program, const std::vector<int>& numbers,
                                     const std::set<int>& keep = {}) {
    std::map<int, std::string> byNumber;
    std::string keepList;
    for (const int number : keep) keepList += (keepList.empty() ? "" : ",") + std::to_string(number);
    const auto arrived = [&] {
      const CommandResult result =
          RunCommand({PythonPath(), "-c", kWalkReader, keepList.empty() ? "-" : keepList}, {}, 60000);
      EXPECT_EQ(result.ExitCode, 0) << result.Output;
      for (const ReaderMessage& message : ParseReaderOutput(result.Output)) {
        const int number = MessageNumber(message.Text);
        EXPECT_EQ(byNumber.count(number), 0u) << "message " << number << " read twice";
        byNumber[number] = message.Text;
        if (number >= 0) FRead[number] = message.Text;
      }
      const std::map<int, std::string> held = HeldReasons(FHome);
      return std::all_of(numbers.begin(), numbers.end(),
                         [&](int number) { return byNumber.count(number) + held.count(number) > 0; });
    };
    // A login waits at most 10 s for the download and the processing.
    EXPECT_TRUE(Eventually(arrived, 60000)) << program.LogText();
    return byNumber;
  }

  // Follows a link of a notice with curl; answers the page.
  static std::string Follow(const std::string& link) {
    const CommandResult result = RunCommand({"curl", "-s", "-L", "--max-time", "20", link});
    EXPECT_EQ(result.ExitCode, 0) << link;
    return result.Output;
  }

  std::string RulesPath() const { return FHome + "/QuorRules.txt"; }

  // Where `halvorn-classify`, judging the messages on the data folder,
  // differs from what the program made of them: held (for spam or a ban)
  // is spam, served is ham with the commercial spam value of its X-Quor-
  // header (a banned message is spam at 100). `changed` names messages the
  // program judged before the user's lists or the mailing-list table came
  // to decide them, with the verdict they give them now. Empty when the two
  // agree, message by message.
  std::string ClassifyDisagreements(const std::vector<int>& numbers,
                                    const std::map<int, std::string>& changed = {}) {
    const std::map<int, std::string> held = HeldReasons(FHome);
    const std::string folder = FRoot.Sub("classify-" + std::to_string(++FClassifyRuns));
    std::filesystem::create_directories(folder);
    // The network tests as the program ran them: in this namespace only its
    // DNS server answers, and it knows no names.
    std::vector<std::string> argv = {HALVORN_CLASSIFY_PROGRAM, "--data", FHome, "--network"};
    for (const int number : numbers) {
      argv.push_back(folder + "/" + std::to_string(number) + ".eml");
      // The message as the program judged it: the download's Received line
      // on top of the served bytes.
      const std::string& read = FRead.count(number) ? FRead[number] : FServed[number];
      const std::string received =
          read.rfind("Received: ", 0) == 0 ? read.substr(0, read.find("\r\n") + 2) : "";
      WriteFileBytes(argv.back(), received + FServed[number]);
    }
    const CommandResult result = RunCommand(argv, {}, 120000);
    if (result.ExitCode < 0 || result.ExitCode > 1) return "halvorn-classify: " + result.Output;
    std::string problems;
    std::size_t lines = 0;
    for (const std::string& line : OutputLines(result.Output)) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      fields.push_back(line.substr(start));
      if (fields.size() != 5) continue;
      ++lines;
      const int number = std::atoi(std::filesystem::path(fields[4]).stem().c_str());
      const bool banned = held.count(number) && held.at(number).find("banned") != std::string::npos;
      std::string verdict = held.count(number) ? "spam" : FRead.count(number) ? "ham" : "?";
      std::string spam = FRead.count(number) ? HeaderOf(FRead[number], "X-Quor-CommercialSpam")
                                             : banned ? "100" : "";
      if (changed.count(number)) {
        verdict = changed.at(number);
        spam = verdict == "spam" ? "100" : "0";
      }
      if (fields[0] != verdict || (!spam.empty() && fields[1] != spam))
        problems += "message " + std::to_string(number) + ": the program " + verdict + " " + spam +
                    ", halvorn-classify " + fields[0] + " " + fields[1] + "\n";
    }
    if (lines != numbers.size()) problems += "halvorn-classify answered:\n" + result.Output;
    return problems;
  }


  // The copies of the message in the six queues, hidden files counted;
  // `hidden` gets the names of those that begin with a dot.
  std::size_t QueuedCopiesOf(int number, std::vector<std::string>& hidden) {
    ScopedEnv env("HALVORN_HOME", FHome);
    ResetFolderCachesForTests();
    std::size_t copies = 0;
    for (const std::string& folder : QueueFolders()) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        if (MessageNumber(ReadFileBytes(entry.path().string())) != number) continue;
        ++copies;
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') hidden.push_back(name);
      }
    }
    ResetFolderCachesForTests();
    return copies;
  }

  TempFolder FRoot;
  std::string FHome;
  int FNextNumber = 0;
  int FClassifyRuns = 0;
  std::map<int, std::string> FServed;  // what Dovecot was given, by number
  std::map<int, std::string> FRead;    // what the reader last got, by number
  std::unique_ptr<PrivateNetworkDns> FDns;
  std::unique_ptr<DovecotServer> FDovecot;
};

TEST_F(HalvornWalk, ANewUsersMailFromListsToSignedMailToProcessingOff) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  if (RunCommand({"curl", "--version"}).ExitCode != 0) GTEST_SKIP() << "curl is not installed";
  MailSigner signer;
  if (!signer.Ready()) GTEST_SKIP() << "gpg or openssl could not make a key: " << signer.Why();
  Prepare();
  if (HasFatalFailure()) return;

  // The first start: the Garden list's mail with a scam among it, a shop's
  // note and a friend's.
  const int garden1 = Add(ListMail("rose@example.org", "Spring planting", "Tulips go in now.\r\n"));
  const int garden2 = Add(ListMail("fern@example.net", "Compost", "Mine is ready.\r\n"));
  const int scamOnList = Add(ListMail("winner@fraud.example", "Your share", kScamText));
  const int garden3 = Add(ListMail("rose@example.org", "Re: Compost", "Lovely.\r\n"));
  const int shopNote = Add(Mail("Pest Shop <news@pest.example>", "Our offers", "Offers inside.\r\n"));
  const int friendNote =
      Add(Mail("Fred <fred@pals.example>", "Dinner", "Dinner on Friday at ours?\r\n"));
  std::unique_ptr<HalvornRun> program = Start();
  ASSERT_TRUE(program->Running());
  std::map<int, std::string> read =
      ReadAll(*program, {garden1, garden2, scamOnList, garden3, shopNote, friendNote});

  // The user bans the shop and approves the friend through the summary
  // reports their notices lead to.
  for (const auto& [number, words, list] :
       std::vector<std::tuple<int, std::string, std::string>>{
           {shopNote, "List of Banned Senders click ", "{Banned Senders}"},
           {friendNote, "List of Approved Senders click ", "{Approved Senders}"}}) {
    ASSERT_EQ(read.count(number), 1u) << program->LogText();
    const std::string report =
        LinkAfter(read[number], "To view Halvorn's summary report for this e-mail click here:");
    ASSERT_FALSE(report.empty()) << read[number];
    const std::string page = Follow(report);
    const std::string link = AnchorAfter(page, words);
    ASSERT_FALSE(link.empty()) << page;
    EXPECT_NE(Follow(link).find("sucessfully added to the list \"" + list + "\""),
              std::string::npos);
  }

  // Then the scammer directly, the shop through the list and directly, and
  // the friend's personal mail to the user with a copy to a pal.
  const int scamDirect = Add(Mail("winner@fraud.example", "Your share", kScamText));
  const int shopOnList = Add(ListMail("news@pest.example", "Garden offers", "Seeds on sale.\r\n"));
  const int shopAgain = Add(Mail("news@pest.example", "More offers", "Even more offers.\r\n"));
  const int personal = Add(Mail("Fred <fred@pals.example>", "Friday",
                                "See you on Friday.\r\n", "CC: Pat <pat@pals.example>\r\n"));
  read = ReadAll(*program, {scamDirect, shopOnList, shopAgain, personal});

  // Then spam forged from the user's own address, signed mail and a subject
  // that begins with a dot (kept on the server and in the reader's mailbox).
  const int forged = Add(Mail(kUser, "Cheap pills", kForgedSpamText));
  const std::string signedHead =
      "Delivered-To: " + kUser + "\r\nFrom: Signer <signer@example.com>\r\nTo: " + kUser +
      "\r\nSubject: signed\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n";
  const std::string entity =
      "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello, this text is signed.\r\n-- \r\nSigner";
  const int pgp = Add(PgpMime(signer, signedHead + "Message-ID: <pgp@example.com>\r\n", entity));
  const int smime =
      Add(SmimeMail(signer, signedHead + "Message-ID: <smime@example.com>\r\n", entity));
  const int dot = Add(Mail("Ann <ann@example.org>", ".profile tips", "Keep PATH short.\r\n"));
  read = ReadAll(*program, {forged, pgp, smime, dot}, {dot});
  Stop(*program);
  const std::map<int, std::string> heldAfterFirstRun = HeldReasons(FHome);
  const std::string saved = ReadFileBytes(RulesPath());

  // The lists the program filled on its own: no scam sender, no own or list
  // address, the ban standing; the friend approved by the user stays.
  const std::set<std::string> approved = ListEntries(saved, "{Approved Senders}");
  const std::set<std::string> banned = ListEntries(saved, "{Banned Senders}");
  EXPECT_TRUE(approved.count("fred@pals.example")) << saved;
  for (const char* address :
       {"winner@fraud.example", "alice@home.example", "news@pest.example", "garden@lists.example",
        "garden-bounces@lists.example", "garden-join@lists.example", "garden-leave@lists.example"})
    EXPECT_EQ(approved.count(address), 0u) << address;
  EXPECT_TRUE(banned.count("news@pest.example")) << saved;
  // The banned shop's note is held for the ban; the spam forged from the
  // user is not taken for personal mail.
  ASSERT_TRUE(heldAfterFirstRun.count(shopAgain)) << program->LogText();
  EXPECT_NE(heldAfterFirstRun.at(shopAgain).find("found in your banned senders list"),
            std::string::npos)
      << heldAfterFirstRun.at(shopAgain);
  if (FRead.count(forged)) {
    EXPECT_NE(HeaderOf(FRead[forged], "X-Quor-Personal"), "100");
  }
  // The signatures verify on what the reader got.
  ASSERT_TRUE(FRead.count(pgp) && FRead.count(smime));
  EXPECT_TRUE(PgpMimeVerifies(signer, FRead[pgp])) << FRead[pgp];
  EXPECT_TRUE(SmimeMailVerifies(signer, FRead[smime], HeaderOf(FServed[smime], "Content-Type")))
      << FRead[smime];

  // halvorn-classify on the data folder judges the first run's mail as the
  // program did. The first Garden post was judged on its content, before
  // the program took the list for subscribed (from that post, in the first
  // run's grace period); the shop's note and the friend's before the user
  // listed their senders: now the lists decide them.
  EXPECT_EQ(ClassifyDisagreements({garden1, garden2, scamOnList, garden3, shopNote, friendNote,
                                   scamDirect, shopOnList, shopAgain, personal, forged, pgp,
                                   smime, dot},
                                  {{garden1, "ham"}, {shopNote, "spam"}, {friendNote, "ham"}}),
            "");

  // A rules file written by hand from the saved one: no save markers, no
  // [CategoryCounts], no line end after its last line, and processing off.
  {
    TQuorIniFile ini("", true);
    ini.LoadFromStream(saved);
    for (const char* section : {"HalvornSaveBegins", "HalvornSaveEnds", "CategoryCounts"})
      ini.EraseSection(section);
    const std::string action = "Action-Quorvantis Action";
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> off = {
        {"ProcessingOptions", {"InfoType", "4"}},
        {"ProcessingOptions", {"AddMultipartAlternative", "0"}},
        {action, {"WebBugs", "0"}},
        {action, {"AttachmentBlocking", "3"}},
        {action, {"HtmlBlocking", "2"}},
        {action, {"PornoAction", "2"}},
        {action, {"SexAction", "2"}},
        {action, {"ProfanityAction", "2"}},
        {action, {"MiscPhrasesAction", "2"}},
        {action, {"SpamThreshold", "101"}}};
    for (int test = 1; test <= 24; ++test)
      off.push_back({action, {"SecurityTest" + std::to_string(test), "0"}});
    for (const auto& [section, value] : off) ini.WriteString(section, value.first, value.second);
    std::string text = ini.SaveToStream();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    ASSERT_EQ(text.find("[HalvornSave"), std::string::npos);
    ASSERT_TRUE(WriteFileBytes(RulesPath(), text));
  }

  // Two restarts: the dot message is neither fetched again nor lost, one
  // copy in one queue; a second reader while the first reads is told the
  // mailbox is in use.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    program = Start();
    ASSERT_TRUE(program->Running());
    read = ReadAll(*program, {dot}, {dot});
    EXPECT_EQ(read.size(), 1u) << program->LogText();
    EXPECT_EQ(read.count(dot), 1u);
    std::vector<std::string> hidden;
    EXPECT_EQ(QueuedCopiesOf(dot, hidden), 1u);
    EXPECT_TRUE(hidden.empty()) << hidden.front();
    if (restart == 1) {
      const CommandResult readers = RunCommand({PythonPath(), "-c", kTwoReaders}, {}, 60000);
      EXPECT_NE(readers.Output.find("SECOND -ERR [IN-USE]"), std::string::npos)
          << readers.Output;
      Stop(*program);
      EXPECT_EQ(program->LogText().find("damaged"), std::string::npos) << program->LogText();
    }
  }

  // The last batch, processing off: a folded ISO-2022-JP attachment name in
  // a multipart without its closing delimiter, and an alternative without
  // its own. The reader gets Dovecot's bytes and the added header lines.
  const std::string name =
      "\"=?iso-2022-jp?B?GyRCJV4lJCVrJTkbKEI=?=\r\n =?iso-2022-jp?B?GyRCJUghPCVzST08KBsoQg==?=.bmp\"";
  const int picture = Add(
      "From: Sender <sender@example.com>\r\nTo: " + kUser + "\r\nSubject: a picture\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <iso2022@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nThe picture.\r\n--b\r\nContent-Type: image/bmp;\r\n name=" +
      name + "\r\nContent-Disposition: attachment;\r\n filename=" + name +
      "\r\nContent-Transfer-Encoding: base64\r\n\r\nQk0eAAAAAAAAABoAAAAMAAAAAQABAAEAGAAAAP8A\r\n");
  const int unclosed = Add(
      "From: Ann <ann@example.org>\r\nTo: " + kUser + "\r\nSubject: unclosed\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <unclosed@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
      "Content-Type: text/plain\r\n\r\nHello there\r\n--alt\r\nContent-Type: text/html\r\n\r\n"
      "<p>Hello <b>there</b></p>\r\n");
  read = ReadAll(*program, {picture, unclosed});
  Stop(*program);
  for (const int number : {picture, unclosed}) {
    SCOPED_TRACE("message " + std::to_string(number));
    ASSERT_EQ(read.count(number), 1u);
    EXPECT_FALSE(HeaderOf(read[number], "X-Quor-CommercialSpam").empty());
    EXPECT_EQ(WithoutReceivedAndCategoryLines(read[number]), FServed[number]);
  }

  EXPECT_EQ(ClassifyDisagreements({picture, unclosed}), "");

  // No file anywhere in the data folder was set aside as damaged.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FHome))
    EXPECT_NE(entry.path().extension(), ".damaged") << entry.path();
}

}  // namespace
}  // namespace halvorn::test
