// The phishing heuristic: the cases of a payment-service sender, images,
// forms and links of bank and vendor mail, the verdicts and the hoax score,
// and hand-made links whose host, user part and address form Python's
// urllib and ipaddress read the same way.
#include "classify/content/phishing_check.h"
#include "message/link_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "classify/simple/simple_tests_support.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_address.h"
#include "message/quor_url.h"
#include "support/corpus_headers.h"

namespace halvorn {
namespace {

using test::Lines;
using test::MessageFromBytes;

// A message from the address, with the header lines given and, when `html`
// is not empty, an HTML body.
TEmailMsgRef Mail(const std::string& from, const std::string& header, const std::string& html = {}) {
  std::string text = "From: " + from + "\r\nSubject: Your account\r\n" + header;
  if (html.empty()) {
    text += "Content-Type: text/plain\r\n\r\nPlease log in.\r\n";
  } else {
    text += "Content-Type: text/html\r\n\r\n<html><body>" + html + "</body></html>\r\n";
  }
  return MessageFromBytes(text);
}

// The lines CheckPhishing left in the report section, as "level text".
Lines Report(TEmailMsg& msg) {
  TCriticalSectionGuard guard(msg.MessageLock());
  Lines lines;
  const TSimpleHtml& report = msg.GeneralInfo();
  for (int i = 0; i < report.Count(); ++i)
    lines.push_back(std::to_string(report.GetLevel(i)) + " " + report[i]);
  return lines;
}

const std::string kConfirmed = "Received: from mx.paypal.com (mx.paypal.com [64.4.240.1])\r\n";
const std::string kGenuineId = "Message-ID: <123@PayPal.com>\r\n";
const std::string kMayBe =
    "10 <br><b>Certain irregularities with this email indicate that it may be a phishing "
    "hoax.</b>";
const std::string kOrange =
    "10 <font color=\"orange\"><br>Certain irregularities with this email indicate that it is a "
    "phishing hoax.</font>";
const std::string kRed =
    "10 <font color=\"red\"><br>Certain irregularities with this email strongly indicate that it "
    "is a phishing hoax.</font>";

TEST(PhishingCheck, PaymentServiceSenders) {
  struct Row {
    std::string name, header;
    int hoaxBefore, hoaxAfter;
    Lines findings;  // after the verdict, before the closing lines
  } rows[] = {
      {"confirmed, genuine id, no HTML", kConfirmed + kGenuineId, 50, 50, {}},
      {"no message id",
       kConfirmed,
       50,
       70,
       {kMayBe, "5 <br>o The email does not have a messageid.",
        "5 <br>&nbsp; Genuine Email from Paypal should have \"paypal\" in the message id."}},
      {"foreign message id",
       kConfirmed + "Message-ID: <1@mailer.example.net>\r\nX-Mailer: Microsoft Outlook Express 6\r\n",
       60,
       65,
       {kMayBe,
        "5 <br>o The messageid of the email does not indicate that it comes from Paypal.",
        "5 <br>&nbsp; Genuine Email from Paypal should have \"paypal\" in the message id.",
        "5 <br>o The email was created using Outlook Express.",
        "5 <br>&nbsp; Paypal does not use Outlook Express to create it's emails."}},
      {"unconfirmed, no message id",
       "Received: from relay.example.net ([10.1.1.1])\r\n",
       50,
       100,
       {kRed, "5 <br>o The email does not appear to have come from a Paypal server.",
        "5 <br>&nbsp; This is highly suspicious.", "5 <br>o The email does not have a messageid.",
        "5 <br>&nbsp; Genuine Email from Paypal should have \"paypal\" in the message id."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TEmailMsgRef msg = Mail("PayPal <service@paypal.com>", row.header);
    std::int32_t hoax = row.hoaxBefore;
    CheckPhishing(*msg, hoax, "Owner");
    EXPECT_EQ(hoax, row.hoaxAfter);
    const Lines report = Report(*msg);
    if (row.findings.empty()) {
      EXPECT_TRUE(report.empty());
      continue;
    }
    ASSERT_EQ(report.size(), row.findings.size() + (row.hoaxBefore == 50 ? 3 : 2));
    EXPECT_EQ(Lines(report.begin(), report.begin() + row.findings.size()), row.findings);
    std::size_t next = row.findings.size();
    if (row.hoaxBefore == 50) {
      EXPECT_EQ(report[next++], "5 <br>Quorvantis does not currently have this email flagged as "
                                "a hoax in our database.");
      EXPECT_EQ(report[next++],
                "5 <br>This warning was issued due to the suspicious attributes listed above.");
    } else {
      EXPECT_EQ(report[next++], "5 <br>Emails similar to this have been flagged in the Quorvantis "
                                "database as hoaxes.");
    }
    TStringList signedPairs;
    for (const std::string& pair : {std::string("MsgId=0"),
                                    "ContentId=" + std::to_string(msg->GetContentId()),
                                    std::string("UserId=Owner"), std::string("Category=5")})
      signedPairs.Add(pair);
    EXPECT_EQ(report[next],
              "5 <br>Click <a href=\"http://127.0.0.1:6173/Categorize?Hint=Hoax&MsgId=0&ContentId=" +
                  std::to_string(msg->GetContentId()) + "&UserId=Owner&Category=5&LinkSig=" +
                  LinkSignature("Categorize", signedPairs) +
                  "\">here</a> to report this email as a hoax.");
  }
  // A sender that is no bank, payment service or large vendor: nothing.
  std::int32_t hoax = 50;
  const TEmailMsgRef other = Mail("a@example.org", "", "<a href=\"http://10.0.0.1/\">https</a>");
  CheckPhishing(*other, hoax, "Owner");
  EXPECT_EQ(hoax, 50);
  EXPECT_TRUE(Report(*other).empty());
  // Nor without a From.
  const TEmailMsgRef anonymous = MessageFromBytes("Subject: x\r\n\r\nbody\r\n");
  CheckPhishing(*anonymous, hoax, "Owner");
  EXPECT_TRUE(Report(*anonymous).empty());
}

TEST(PhishingCheck, ImagesFormsAndLinksOfVendorMail) {
  struct Row {
    std::string html;
    Lines findings;
    int points;
  } rows[] = {
      {"<img src=\"http://pics.ebay.com/a.gif\"><a href=\"http://www.ebay.com/\">ebay</a>", {}, 0},
      {"<img src=\"http://10.0.0.1/a.gif\"><img src=\"http://cdn.example.net/b.gif\">",
       {"o The email contains references to images from a suspicious server",
        "&nbsp; Email from legitimate companies get their pictures from their own servers.",
        "o The email contains image references to from a server that does not appear to belong "
        "to the sender",
        "&nbsp; Email from legitimate companies get their pictures from their own servers."},
       50},
      {"<form action=\"http://192.168.3.4/login.php\"><input name=p></form>",
       {"o The email contains a form that returns information to \"192.168.3.4\".",
        "&nbsp; Legitimate companies will not ask you to fill out information in an email.",
        "&nbsp; Instead they will give you a link to their server where you can enter "
        "information.",
        "&nbsp; The server the information is being sent to does not appear to belong to the "
        "company this email claims to be from.",
        "&nbsp; The server the information is being sent to looks suspicious."},
       120},
      // Two links that look secure: 70 each.
      {"<a href=\"http://signin.ebay.com/\">https://signin.ebay.com</a>"
       "<a href=\"http://www.ebay.com/\">HTTPS</a>",
       {"o The email contains what looks like a secure link but is not actually secure.",
        "o The email contains what looks like a secure link but is not actually secure."},
       140},
      {"<a href=\"http://0x7f000001/\">http://www.ebay.com/</a>",
       {"o The email contains a link to a suspisious (IP) server.",
        "&nbsp; This fact is hidded in the text of the email."},
       70},
      {"<a href=\"http://www.ebay.com@10.1.2.3/\">sign in</a>",
       {"o The email contains a link to a suspisious (IP) server.",
        "o The email contains a deceptive link.",
        "&nbsp; The link has been faked to look like it will take you to ebay.com"},
       100},
      // The sender's own domain, behind "//", a user part or a label, is no
      // look-alike; a name that only ends like it is.
      {"<a href=\"https://ebay.com/\">ebay</a><a href=\"http://x@ebay.com/\">x</a>"
       "<a href=\"http://ww.ebay.com/\">w</a>",
       {"o The email contains a deceptive link."},
       30},
      {"<a href=\"http://secure-ebay.com/login\">ebay</a>",
       {"o The email contains a link to a website who's name looks like ebay.com but is not"},
       30},
      // Only web links: a mail address and a relative link are no links to a
      // server.
      {"<a href=\"mailto:service@ebay.com\">write</a><a href=\"/help\">help</a>", {}, 0},
      // An image-only link is left alone.
      {"<a href=\"http://10.0.0.1/\"><img src=\"cid:x\"></a>", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.html);
    const TEmailMsgRef msg = Mail("eBay <aw-confirm@ebay.com>", "", row.html);
    std::int32_t hoax = 0;
    CheckPhishing(*msg, hoax, "Owner");
    EXPECT_EQ(hoax, row.points / 2);
    const Lines report = Report(*msg);
    if (row.findings.empty()) {
      EXPECT_TRUE(report.empty());
      continue;
    }
    ASSERT_EQ(report.size(), row.findings.size() + 3);
    EXPECT_EQ(report[0], row.points < 50 ? kMayBe : row.points < 75 ? kOrange : kRed);
    for (std::size_t i = 0; i < row.findings.size(); ++i)
      EXPECT_EQ(report[i + 1], "5 <br>" + row.findings[i]);
  }
}

// A From domain with characters a pattern would read as its own (a bank by
// the suffix test) is compared as text.
TEST(PhishingCheck, ASenderDomainIsTakenAsText) {
  EXPECT_TRUE(IsBankingDomain("*paypal.com"));
  const TEmailMsgRef msg = Mail("X <x@*paypal.com>", kConfirmed + kGenuineId,
                                "<a href=\"http://a*paypal.com/\">x</a><a href=\"http://ax.com/\">y</a>");
  std::int32_t hoax = 50;
  EXPECT_NO_THROW(CheckPhishing(*msg, hoax, "Owner"));
  EXPECT_EQ(hoax, 65);
  struct Row {
    std::string target, domain;
    bool looksLike;
  } rows[] = {
      {"http://paypal.com/", "paypal.com", false},
      {"http://PayPal.com.evil.net/", "paypal.com", false},
      {"http://my-PAYPAL.COM/x", "paypal.com", true},
      {"http://paypal.com@evil.net/paypal.com/", "paypal.com", false},
      {"http://evil.net/xpaypal.com/", "paypal.com", true},
      {"http://a.b.c/", "b.c", false},
      {"http://abXc/", "b.c", false},
      {"", "paypal.com", false},
      {"http://x/", "", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(LooksLikeDomain(row.target, row.domain), row.looksLike) << row.target;
}

// Python reads each link's host, user part and whether the host is an
// address or no host name: "host", "user" ("-" for none) and "ip" (1 or 0)
// a line.
const char* const kPythonLinks = R"PY(
import ipaddress, sys
from urllib.parse import urlsplit

def ip_like(host):
    if not host or '.' not in host:
        return True
    if host.lower().startswith('0x'):
        return True
    if host.isdigit():
        return True
    try:
        ipaddress.IPv4Address(host)
        return True
    except ValueError:
        return False

for url in sys.stdin.read().split('\n'):
    if not url:
        continue
    parts = urlsplit(url)
    host = parts.hostname or ''
    print('%s %s %d' % (host or '-', parts.username or '-', ip_like(host)))
)PY";

TEST(PhishingCheck, LinkHostsUsersAndAddressesAgreeWithPython) {
  const std::vector<std::string> links = {
      "http://www.ebay.com/ws/eBayISAPI.dll",
      "http://192.168.1.20/signin",
      "http://3232235796/signin",
      "http://0xC0A80114/signin",
      "http://localhost/x",
      "https://user@ebay.com/",
      "http://ebay.com:80@203.0.113.9/login",
      "http://user:pass@signin.ebay.com.evil.net/",
      "ftp://files.example.org/pub/a.zip",
      "http://www.paypal.com.account-update.biz/",
  };
  std::string input;
  for (const std::string& link : links) input += link + "\n";
  const test::CommandResult python = test::RunPython(kPythonLinks, input);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  const std::vector<std::string> lines = test::OutputLines(python.Output);
  ASSERT_EQ(lines.size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i]);
    std::istringstream in(lines[i]);
    std::string host, user;
    int ipLike = 0;
    in >> host >> user >> ipLike;
    TQuorUrl url;
    url.SetUrl(links[i]);
    EXPECT_TRUE(SameText1252(url.Host, host == "-" ? "" : host)) << url.Host;
    EXPECT_EQ(url.User, user == "-" ? "" : user);
    EXPECT_EQ(url.HostKind() != 0, ipLike == 1);
    // The heuristic says the same of the link in vendor mail.
    const TEmailMsgRef msg =
        Mail("service@ebay.com", "", "<a href=\"" + links[i] + "\">Click</a>");
    std::int32_t hoax = 0;
    CheckPhishing(*msg, hoax, "Owner");
    const Lines report = Report(*msg);
    auto said = [&report](const std::string& line) {
      return std::find(report.begin(), report.end(), "5 <br>" + line) != report.end();
    };
    EXPECT_EQ(said("o The email contains a link to a suspisious (IP) server."), ipLike == 1);
    EXPECT_EQ(said("o The email contains a deceptive link."), user != "-");
  }
}

// The built-in bank and vendor domains are plain suffixes: none may make a
// sender of ordinary mail a bank.
TEST(PhishingCheck, NoSenderOfOrdinaryMailIsABank) {
  const std::vector<std::string> files = test::CorpusFiles("easy-ham-1");
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  int senders = 0;
  for (const std::string& file : files) {
    const TEmailMsgRef msg = MessageFromBytes(test::CorpusHeaderText(file) + "\r\n\r\n");
    std::string from;
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      if (!msg->GetHeader()->GetValue("From", from)) continue;
    }
    TEmailAddress address;
    address.Parse(from);
    ++senders;
    EXPECT_FALSE(IsBankingDomain(address.GetDomain())) << file << ": " << from;
  }
  EXPECT_GT(senders, 2400);
}

}  // namespace
}  // namespace halvorn
