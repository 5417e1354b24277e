// The views of a message that the tests read: text parts, texts and areas,
// URLs, Bayesian words, HTML tags, and the checks of the rule catalogue;
// then every corpus message through every view.
#include "message/email_msg_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "email_msg_fakes.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Lines;

// Each call makes a new message, so lists and caches filled for one table row never reach the
// next. The flag is set before the caller sees the message, so every message the tests here make
// through this helper carries it.
TEmailMsgRef ViewScratch(const std::string& text) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->LoadFromStream(text);
  msg->FSetFlaggedDeleted(true);
  return msg;
}

// The first decoded line of a part, or "-" for none.
std::string FirstLine(TEmailMsgPart* part) {
  // A null part gives "-" while a part without lines gives an empty string, so the tables can tell
  // a missing part from an empty one. A part whose first line really is "-" would look missing, so
  // keep that text out of the rows.
  if (part == nullptr) return "-";
  TStringList lines;
  part->DecodeToStringList(lines, false);
  return lines.Empty() ? std::string() : lines[0];
}

// Several tests count on this exact text: two header lines and a blank before the body, one URL in
// the plain part only, and "words" and "here" in both parts. A change here also changes the
// expected values in TextParts, PlainTexts, Areas and BayesianWords.
const std::string kViewsAlternative =
    "Subject: Re: Fw: Cheap offer today\r\nContent-Type: multipart/alternative; "
    "boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain\r\n\r\nplain words here http://plain.com/x\r\n--a\r\n"
    "Content-Type: text/html\r\n\r\n<p>html <b>words</b> here</p>\r\n--a--\r\n";

// ---------------------------------------------------------------------------
// Text parts and texts

TEST(EmailMsgViews, TextParts) {
  struct Row {
    const char* what;
    std::string text;
    const char* plain;  // first decoded line, "-" for none
    const char* html;
  } rows[] = {
      {"a single plain part", "Subject: s\r\n\r\nbody\r\n", "body", "-"},
      {"an alternative message", kViewsAlternative, "plain words here http://plain.com/x",
       "<p>html <b>words</b> here</p>"},
      {"a mixed message with an alternative part and a text attachment",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n"
       "Content-Disposition: attachment; filename=a.txt\r\n\r\nattached\r\n--m\r\n"
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
       "text/plain\r\n\r\n"
       "inner plain\r\n--a\r\nContent-Type: text/html\r\n\r\ninner html\r\n--a--\r\n--m--\r\n",
       "inner plain", "inner html"},
      {"an alternative whose HTML stands in a related part",
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
       "text/plain\r\n\r\n"
       "p\r\n--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: "
       "text/html"
       "\r\n\r\nh\r\n--r\r\nContent-Type: image/gif\r\n\r\ng\r\n--r--\r\n--a--\r\n",
       "p", "h"},
      {"the text of an attached message is not the body's",
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: "
       "text/html\r\n\r\nouter\r\n"
       "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ninner plain\r\n--m--\r\n",
       "-", "outer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef msg = ViewScratch(row.text);
    // The part pointers lead into the message, so the lock stays held until both have been read.
    // The guard is declared after msg and is therefore released before the reference goes.
    TCriticalSectionGuard guard(msg->MessageLock());
    // Both start as null, so a kind of text that the message lacks reads as "-" below instead of
    // through an unset pointer.
    TEmailMsgPart* plain = nullptr;
    TEmailMsgPart* html = nullptr;
    msg->GetTextParts(plain, html);
    EXPECT_EQ(FirstLine(plain), row.plain);
    EXPECT_EQ(FirstLine(html), row.html);
  }
}

TEST(EmailMsgViews, PlainTexts) {
  TEmailMsgRef msg = ViewScratch(kViewsAlternative);
  TStringList lines;
  msg->GetPlainText(lines, false);
  EXPECT_EQ(lines.ToVector(), Lines{"plain words here http://plain.com/x"});
  // With true the HTML's text joins in. The plain part's line must still come first, and the exact
  // number of added lines is left open.
  msg->GetPlainText(lines, true);
  EXPECT_GE(lines.Count(), 2);
  EXPECT_EQ(lines[0], "plain words here http://plain.com/x");

  TEmailMsgRef html = ViewScratch(
      "Content-Type: text/html\r\n\r\n<p>one\ttwo&nbsp;&nbsp; \xe9</p>\r\n"
      "<p>three    four</p>\r\n");
  std::string text;
  html->GetVeryPlainText(text, false);
  EXPECT_EQ(text.find('\t'), std::string::npos) << text;
  EXPECT_EQ(text.find('\xe9'), std::string::npos) << text;
  // The text searched for begins with a blank, so the second paragraph must also be kept apart
  // from what stands before it.
  EXPECT_NE(text.find(" three  four"), std::string::npos) << text;  // four blanks halved once
  // The HTML gives an empty line, "one two ...", "three four": the first two
  // lines only.
  html->GetVeryPlainText(text, false, 2);
  EXPECT_NE(text.find("one"), std::string::npos) << text;
  EXPECT_EQ(text.find("three"), std::string::npos) << text;
}

TEST(EmailMsgViews, Areas) {
  struct Name {
    TMessageArea area;
    const char* name;
  } names[] = {
      {0, "whole message undecoded"},  {3, "decoded body text"}, {5, "decoded Body html"},
      {6, "urls extracted from body"}, {7, "No area specified"}, {134, "urls extracted from body"},
  };
  // 134 is 128 + 6 and shares the name of 6, while 7 has a name of its own. Names and contents
  // part here: further down GetArea answers 134 and 7 alike, with the whole message.
  for (const Name& row : names) EXPECT_EQ(MessageAreaName(row.area), row.name) << int(row.area);
  // The name is found inside a longer text and whatever its case. A text that holds no known name
  // gives the whole message, not an error.
  EXPECT_EQ(MessageAreaFromName("test on the DECODED BODY HTML of it"), maDecodedBodyHtml);
  EXPECT_EQ(MessageAreaFromName("nothing known"), maWholeMessageUndecoded);

  TEmailMsgRef msg = ViewScratch(kViewsAlternative);
  TStringList whole;
  msg->GetRawText(whole, true);
  struct Row {
    std::uint8_t area;
    Lines expected;
  } rows[] = {
      {1,
       {"Subject: Re: Fw: Cheap offer today",
        "Content-Type: multipart/alternative; boundary=\"a\""}},
      {5, {"<p>html <b>words</b> here</p>"}},
      {6, {"http://plain.com/x"}},
  };
  for (const Row& row : rows) {
    // The list starts with a stale line, so the comparison fails if GetArea adds to the list
    // instead of replacing it.
    TStringList lines{"old"};
    msg->GetArea(row.area, lines);
    // The area is an eight-bit number, which a stream would print as a character; the cast makes a
    // failure show the number.
    EXPECT_EQ(lines.ToVector(), row.expected) << int(row.area);
  }
  for (std::uint8_t area : {0, 7, 134}) {
    TStringList lines;
    msg->GetArea(area, lines);
    EXPECT_EQ(lines.ToVector(), whole.ToVector()) << int(area);
  }
  TStringList body;
  msg->GetArea(maBodyUndecoded, body);
  EXPECT_EQ(body[0], "--a");
  // The three lines missing from the body are the subject, the content type and the blank line
  // that ends the headers.
  EXPECT_EQ(body.Count(), whole.Count() - 3);
}

TEST(EmailMsgViews, UrlsAreSortedUniqueAndCached) {
  // Four addresses stand in the two parts, and b.com/two is in both, so three remain. The HTML one
  // is written with an escaped ampersand and must come out with a plain one.
  TEmailMsgRef msg = ViewScratch(
      "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
      "text/plain\r\n\r\n"
      "see http://b.com/two and http://a.com/one\r\n--a\r\nContent-Type: text/html\r\n\r\n"
      "<a href=\"http://a.com/one?x=1&amp;y=2\">x</a> http://b.com/two\r\n--a--\r\n");
  TStringList urls;
  msg->GetUrls(urls);
  EXPECT_EQ(urls.ToVector(),
            (Lines{"http://a.com/one", "http://a.com/one?x=1&y=2", "http://b.com/two"}));
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    TEmailMsgPart* plain = nullptr;
    TEmailMsgPart* html = nullptr;
    msg->GetTextParts(plain, html);
    // The parts are changed directly, behind the message's back, so that the next call can show
    // whether the old list is still served. The lock covers only these edits and is gone before
    // GetUrls is called again.
    plain->EncodeFromStringList(test::ListOf({"now http://c.com/three"}), false);
    html->EncodeFromStringList(test::ListOf({"<p>none</p>"}), false);
  }
  msg->GetUrls(urls);
  // Still the three old addresses: changing a part's text does not drop the cached list. Code that
  // edits parts this way sees the new addresses only after ClearCaches.
  EXPECT_EQ(urls.Count(), 3);
  msg->ClearCaches();
  msg->GetUrls(urls);
  EXPECT_EQ(urls.ToVector(), Lines{"http://c.com/three"});
}

TEST(EmailMsgViews, BayesianWords) {
  struct Row {
    const char* what;
    std::string text;
    // A ratio of zero or more is a share of words; the negative values are codes that say why no
    // share could be worked out. The plain part and the HTML have different codes for being
    // absent, so -2 and -3 must not be swapped.
    double ratio;
  } rows[] = {
      {"not alternative", "Content-Type: text/html\r\n\r\n<p>x</p>\r\n", -1},
      {"alternative without HTML",
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
       "text/plain\r\n\r\n"
       "p\r\n--a--\r\n",
       -3},
      {"alternative without plain",
       "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: "
       "text/html\r\n\r\n"
       "h\r\n--a--\r\n",
       -2},
      // plain: plain words here httpplaincomx; html: html words here -> 2 + 1 of 7.
      {"both", kViewsAlternative, 3.0 / 7.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailMsgRef msg = ViewScratch(row.text);
    TStringList words;
    // For the last row the plain part has four words and the HTML three, seven in all. Two stand
    // only in the plain part and one only in the HTML, which gives 3 / 7.
    EXPECT_DOUBLE_EQ(msg->GetBayesianWords(words, false), row.ratio);
  }
  TEmailMsgRef msg = ViewScratch(kViewsAlternative);
  TStringList words;
  // With true the subject's words follow, each marked with "!", and the "Re:" and "Fw:" prefixes
  // are left out. The HTML's words come first, then those that only the plain part has, so a
  // shared word is listed once.
  msg->GetBayesianWords(words, true);
  EXPECT_EQ(words.ToVector(), (Lines{"html", "words", "here", "plain", "httpplaincomx", "Cheap!",
                                     "offer!", "today!"}));
  // Kept until the caches go, whatever changes meanwhile.
  TStringList again;
  EXPECT_DOUBLE_EQ(msg->GetBayesianWords(again, true), 3.0 / 7.0);
  EXPECT_EQ(again.ToVector(), words.ToVector());
}

TEST(EmailMsgViews, HtmlTags) {
  // The document type and the tag with a colon in its name must both be missing from the list. The
  // rest come in document order, in lower case and without their attributes.
  TEmailMsgRef msg = ViewScratch(
      "Content-Type: text/html\r\n\r\n<!DOCTYPE html><HTML><body bgcolor=white><o:p></o:p>"
      "<a href=\"x\">a</a><br><A HREF=y>b</a><img src=x></BODY></html>\r\n");
  TStringList tags;
  EXPECT_TRUE(msg->GetHtmlTags(tags, false));
  EXPECT_EQ(tags.ToVector(), (Lines{"<html>", "<body>", "<a>", "</a>", "<br>", "<a>", "</a>",
                                    "<img>", "</body>", "</html>"}));
  EXPECT_TRUE(msg->GetHtmlTags(tags, true));
  // Ten tags less the second opening and the second closing tag of the links: with true a repeated
  // tag is listed once.
  EXPECT_EQ(tags.Count(), 8);
  TEmailMsgRef plain = ViewScratch("Subject: s\r\n\r\nx\r\n");
  EXPECT_FALSE(plain->GetHtmlTags(tags, false));
  // The list still held eight tags from the call before, so a message without HTML must empty it
  // as well as return false.
  EXPECT_TRUE(tags.Empty());
}

// ---------------------------------------------------------------------------
// Checks and counts

std::string WithAttachment(const std::string& type, const std::string& name) {
  // Type and name are pasted in as they are, so a name with a double quote would end the filename
  // early. The plain part in front has no disposition, which lets the tests expect exactly one
  // attachment.
  return "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: "
         "text/plain\r\n\r\np\r\n"
         "--m\r\nContent-Type: " +
         type + "\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\n\r\nxx\r\n--m--\r\n";
}

TEST(EmailMsgViews, AttachmentTypes) {
  // The two answers are independent: a script sent under its proper type is no mismatch but still
  // executable, and a document under a general type is the reverse. The names in capitals show
  // that the case of the extension does not matter.
  struct Row {
    const char* type;
    const char* name;
    bool mismatch;
    bool executable;
  } rows[] = {
      {"text/html", "report.HTML", false, false},
      {"application/octet-stream", "report.HTML", true, false},
      {"application/octet-stream", "setup.exe", true, true},
      {"application/javascript", "notes.JS", false, true},
      {"application/msword", "a.doc", false, false},
      {"application/octet-stream", "a.doc", true, false},
      {"application/vnd.ms-powerpoint", "a.ppt", false, false},
      {"text/plain", "a.vbs", true, true},
      {"image/jpeg", "photo.jpeg", false, false},
      {"image/png", "photo.jpg", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.name);
    TEmailMsgRef msg = ViewScratch(WithAttachment(row.type, row.name));
    EXPECT_EQ(msg->HasMismatchedAttachmentType(), row.mismatch);
    EXPECT_EQ(msg->HasExecutableAttachment(), row.executable);
    EXPECT_EQ(msg->CountAttachments(), 1);
  }
}

TEST(EmailMsgViews, CatalogueCounts) {
  // The first and third rows hold the same reference, but only the one with a line break inside
  // counts; the break added to every row below is not enough. The second row's codes are
  // characters that HTML itself uses, and none counts. The last row sets the neighbours 20 and 21,
  // and 125 and 126, beside a 65 with leading zeros, and three of its five references count.
  struct Row {
    const char* html;
    int count;
  } rows[] = {
      {"<p>&#65;\r\nB</p>", 1},
      {"<p>&#60;&#34;&#38;&#62;\r\nx</p>", 0},
      {"<p>&#65; one line</p>", 0},
      {"&#20;&#21;&#125;&#126;&#0065;\r\n", 3},
  };
  for (const Row& row : rows) {
    TEmailMsgRef msg =
        ViewScratch(std::string("Content-Type: text/html\r\n\r\n") + row.html + "\r\n");
    EXPECT_EQ(msg->SA_CountUnnecessaryHtmlEncoding(), row.count) << row.html;
  }

  TEmailMsgRef html = ViewScratch("Content-Type: text/html\r\n\r\n" + std::string(41, 'x') +
                                  "\r\n" + std::string(40, 'y') + "\r\n");
  EXPECT_TRUE(html->IsHtmlWithoutCharset());
  // Only the line of 41 characters is long, so the limit lies between 40 and 41. The longest
  // length is 41 and not 43, as the line end is not counted.
  EXPECT_EQ(html->CountLongLines(), 1);
  EXPECT_EQ(html->GetMaxLineLength(false), 41);
  TEmailMsgRef charset = ViewScratch("Content-Type: text/html; charset=utf-8\r\n\r\nx\r\n");
  EXPECT_FALSE(charset->IsHtmlWithoutCharset());

  // The encoded text lies inside a multipart message, so the check has to look past the outermost
  // part.
  TEmailMsgRef base64 = ViewScratch(
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n--m--\r\n");
  EXPECT_TRUE(base64->HasBase64TextPart());
  EXPECT_FALSE(html->HasBase64TextPart());

  // The content type is folded over two lines, so its parameters are found only if the header is
  // unfolded first. The name ends in an underscore because "signed" is a keyword.
  TEmailMsgRef signed_ = ViewScratch(
      "Content-Type: multipart/signed; micalg=pgp-sha1;\r\n "
      "protocol=\"application/pgp-signature\"; "
      "boundary=s\r\n\r\n--s\r\nContent-Type: text/plain\r\n\r\nx\r\n--s\r\nContent-Type: "
      "application/pgp-signature\r\n\r\nsig\r\n--s--\r\n");
  EXPECT_TRUE(signed_->HasPgpSignature());
  EXPECT_FALSE(html->HasPgpSignature());
}

TEST(EmailMsgViews, ContentLocationsIdsAndChecksumNames) {
  TEmailMsgRef msg = ViewScratch(
      "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
      "<img src=cid:one>\r\n--r\r\nContent-Type: image/gif\r\nContent-ID: <one@x>\r\n"
      "Content-Location: a b.gif\r\nContent-Disposition: attachment; filename=\"a.gif\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlh\r\n--r--\r\n");
  TStringList lines;
  msg->GetContentIds(lines);
  // The identifier comes without its angle brackets, and the location below loses the blank inside
  // it.
  EXPECT_EQ(lines.ToVector(), Lines{"one@x"});
  // Emptied by hand, so the next check holds whether the call adds to the list or replaces it.
  lines.Clear();
  msg->GetContentLocations(lines);
  EXPECT_EQ(lines.ToVector(), Lines{"ab.gif"});
  std::uint32_t sum = 0;
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    // Index 2 is the image: the multipart container is 0 and the HTML part is 1. The sum is copied
    // out, so the lock need not be held for the lookups below.
    sum = msg->GetParts().Items(2)->CheckSum();
  }
  // The lookups need a real checksum. Were it zero, the lookup with 0 and the one with the part's
  // own sum would be the same call with opposite expectations.
  ASSERT_NE(sum, 0u);
  std::string name = "unchanged";
  // No part matches this sum, and the name passed in must then stay as it was. The sum is
  // unsigned, so adding one wraps at the top instead of overflowing.
  msg->GetAttachmentNameByCheckSum(sum + 1, name);
  EXPECT_EQ(name, "unchanged");
  msg->GetAttachmentNameByCheckSum(0, name);  // the checksum of content that did not decode
  EXPECT_EQ(name, "unchanged");
  msg->GetAttachmentNameByCheckSum(sum, name);
  EXPECT_EQ(name, "a.gif");
}

TEST(EmailMsgViews, RepetitionFactorNeverDividesByANonPositiveCount) {
  TEmailMsgRef msg = ViewScratch("Subject: s\r\n\r\nx\r\n");
  TMsgSearchRec record;
  InitMsgSearchRec(record);
  record.Kind = kMatchRepetition;
  record.ItemId = 10;
  for (std::int32_t times : {0, -2}) {
    record.TimesEncountered = times;
    // The assignment replaces the whole list, so each pass works with one record and nothing from
    // the pass before.
    msg->SearchRecs() = {record};
    EXPECT_EQ(msg->GetRepetitionFactor(), 0.0) << times;
  }
  record.TimesEncountered = 4;
  msg->SearchRecs() = {record};
  // The item id of 10 divided by the 4 encounters gives 2.5.
  EXPECT_DOUBLE_EQ(msg->GetRepetitionFactor(), 2.5);
}

// ---------------------------------------------------------------------------
// What depends on the source account, with and without one

class EmailMsgViewsAccounts : public test::MessageFolderTest {
 protected:
  // The module is started before the global account list is used. The base class sets up its
  // message folder before this runs and takes it down only after the destructor below has ended
  // the module.
  EmailMsgViewsAccounts() {
    StartAccountsModule();
    Local = GlobalLocalAccounts().Add();
    Local->SetUserId("user");
    Remote = Local->RemoteAccounts->Add();
  }
  ~EmailMsgViewsAccounts() override { EndAccountsModule(); }

  // The account is attached by reference and shared by all messages of a test, so set up Remote
  // first and then make the message.
  TEmailMsgRef FromRemote(const std::string& text) {
    TEmailMsgRef msg = ViewScratch(text);
    msg->FSetSourceRemoteAccount(Remote);
    return msg;
  }

  // Remote is an entry in Local's own list. Every test gets a fresh pair, so a changed host or
  // address does not carry over to the next test.
  TLocalAccountRef Local;
  TRemoteAccountRef Remote;
};

TEST_F(EmailMsgViewsAccounts, AccountAddressInHeaders) {
  const std::string text =
      "From: Sender <s@x.example>\r\nTo: \"Me\" <Me@Home.example>, other@x.example\r\n"
      "X-MDaemon-Deliver-To: box@home.example\r\n\r\nbody\r\n";
  EXPECT_EQ(ViewScratch(text)->AccountAddressNotInHeaders(), 2);  // no source account
  struct Row {
    const char* address;
    // 0 means the address was found, 1 that it was not, and 2 that there is nothing to judge: no
    // source account, no address, or an address whose host is a bare IP number. The third row
    // matches despite different capitals, and the fourth is found only in the deliver-to header.
    int answer;
  } rows[] = {
      {"", 2},
      {"me@192.168.1.10", 2},
      {"me@home.example", 0},
      {"box@home.example", 0},
      {"nobody@home.example", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Remote->SetEmailAddress(row.address);
    EXPECT_EQ(FromRemote(text)->AccountAddressNotInHeaders(), row.answer);
  }
  // The address that was found above is set again, so the answer 1 comes from the missing headers
  // and not from the address the last row left behind.
  Remote->SetEmailAddress("me@home.example");
  EXPECT_EQ(FromRemote("Subject: no addresses\r\n\r\nx\r\n")->AccountAddressNotInHeaders(), 1);
}

TEST_F(EmailMsgViewsAccounts, FromHotmail) {
  const std::string plain = "Subject: s\r\n\r\nx\r\n";
  EXPECT_FALSE(ViewScratch(plain)->IsFromHotmail());
  // A source account alone is not enough; this must run before the host is changed below, since
  // the change stays on the shared account.
  EXPECT_FALSE(FromRemote(plain)->IsFromHotmail());
  // A Received line that is a web-mail relay's host name as a whole.
  EXPECT_TRUE(
      ViewScratch("Received: from a by b\r\nReceived: bay0-omc1-s12.bay0.hotmail.com\r\n\r\nx\r\n")
          ->IsFromHotmail());
  // With no Received line in the text, the account's host name alone now decides the answer.
  Remote->SetHost("Hotmail", false);
  EXPECT_TRUE(FromRemote(plain)->IsFromHotmail());
}

// ---------------------------------------------------------------------------
// The corpus

// Every view of every fourth corpus message (every message with
// HALVORN_FULL_CORPUS=1): none fails, the lists agree with each other, and
// none changes the message.
TEST(EmailMsgViewsCorpus, EveryMessageThroughEveryView) {
  const std::vector<std::string> files = test::CorpusSample(4);
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string bytes = test::ReadFileBytes(file);
    // Drops a mailbox separator line, which has a blank after "From" where a header has a colon.
    // If there is no line break at all, find returns npos, adding one wraps to zero, and nothing
    // is erased.
    if (bytes.rfind("From ", 0) == 0) bytes.erase(0, bytes.find('\n') + 1);
    TEmailMsgRef msg = ViewScratch(bytes);
    // The parts are asked for before the first copy of the text is taken, so the comparison at the
    // end covers only what the views do.
    msg->GetParts();
    TStringList before;
    msg->GetRawText(before, true);

    TStringList lines;
    // The bound is inclusive, so the first number past the areas is tried too. The counter has
    // eight bits, so the constant must stay below 255 or the loop would never end.
    for (std::uint8_t area = 0; area <= kMessageAreaCount; ++area) msg->GetArea(area, lines);
    TStringList urls;
    msg->GetUrls(urls);
    msg->GetArea(maBodyUrls, lines);
    EXPECT_EQ(lines.ToVector(), urls.ToVector());
    // In a sorted list equal entries stand side by side, so comparing neighbours finds every
    // duplicate. Lists of none or one skip the loop.
    for (int i = 1; i < urls.Count(); ++i) EXPECT_NE(urls[i - 1], urls[i]);
    std::string text;
    msg->GetVeryPlainText(text, true, 1000);
    // From here on the results are thrown away and lines is only scratch space; these calls are
    // checked for not failing and for leaving the message as it was.
    msg->GetBayesianWords(lines, true);
    msg->GetHtmlTags(lines, true);
    msg->GetContentIds(lines);
    msg->GetContentLocations(lines);
    msg->GetAlternativePart();
    msg->CountAttachments();
    msg->HasBase64TextPart();
    msg->IsHtmlWithoutCharset();
    msg->CountLongLines();
    msg->SA_CountUnnecessaryQuotedPrintable();
    msg->SA_CountUnnecessaryHtmlEncoding();
    msg->GetMaxQuotedPrintableLineLength();
    msg->GetMaxLineLength(true);
    msg->HasMismatchedAttachmentType();
    msg->HasExecutableAttachment();
    msg->HasPgpSignature();
    msg->AccountAddressNotInHeaders();
    msg->GetPartHeaderFlags();
    msg->IsFromHotmail();
    msg->GetMailingList();
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      TEmailMsgPart* plain = nullptr;
      TEmailMsgPart* html = nullptr;
      msg->GetTextParts(plain, html);
      // Many messages have no HTML part, and the part's own views can be called only when there is
      // one. The lock is held for as long as the pointer is used.
      if (html != nullptr) {
        html->GetExtImageRefUrls(lines, true);
        html->GetUrls(lines);
        html->GetFormActions(text);
      }
    }
    TStringList after;
    msg->GetRawText(after, true);
    // The lists are compared inside EXPECT_TRUE, so a difference reports the file from the trace
    // without printing two whole messages.
    EXPECT_TRUE(after.ToVector() == before.ToVector());
  }
}

}  // namespace
}  // namespace halvorn
