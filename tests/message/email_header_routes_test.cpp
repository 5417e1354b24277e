// The header's readings of addresses, Received lines, the last external
// relay and the mailing-list fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/net/host_names.h"
#include "foundation/time/clock.h"
#include "message/email_header.h"
#include "message/mailing_list.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Lines;

// A header of the given Received values, top first, below a Return-Path
// line and above a Subject line.
std::string ReceivedHeader(const Lines& received) {
  // Every header built here starts with Return-Path, so the Received lines are not the first
  // entries; an empty list gives a header without any Received line.
  std::string text = "Return-Path: <a@example.com>\r\n";
  for (const std::string& value : received) text += "Received: " + value + "\r\n";
  return text + "Subject: s\r\n";
}

// ---------------------------------------------------------------------------
// Addresses

TEST(EmailHeaderAddresses, Collections) {
  TEmailHeader header;
  header.ParseText(
      "To: Ann <ann@example.com>, bob@example.org\r\n"
      "To: second@example.com\r\n"
      "Cc: =?iso-8859-1?Q?J=F6rg?= <jorg@example.net>\r\n"
      "BCC: undisclosed-recipients:;, hidden@example.com\r\n");
  const auto to = header.GetTo();
  ASSERT_NE(to, nullptr);
  ASSERT_EQ(to->Count(), 2);  // the first To only
  EXPECT_EQ(to->Items(1).Address, "bob@example.org");
  const auto cc = header.GetCC();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->Items(0).DisplayName, "J\xF6rg");  // decoded
  // Two addresses from the first To and one from Cc make 3; the BCC line adds nothing here.
  const auto both = header.GetToAndCC();
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->Count(), 3);

  // GetAddresses reads the value unfolded but not decoded.
  TEmailAddressCollection raw;
  header.GetAddresses("CC", raw);
  ASSERT_EQ(raw.Count(), 1);
  EXPECT_EQ(raw.Items(0).DisplayName, "=?iso-8859-1?Q?J=F6rg?=");

  TStringList recipients;
  // The recipients come in the order To, Cc, BCC: 2 + 1 + 1 = 4. The second To line is left out
  // here too, and the empty group "undisclosed-recipients:;" yields no entry.
  header.GetRecipients(recipients);
  EXPECT_EQ(recipients.ToVector(), (Lines{"ann@example.com", "bob@example.org", "jorg@example.net",
                                          "hidden@example.com"}));
  std::string first;
  EXPECT_TRUE(header.GetFirstRecipient(first));
  EXPECT_EQ(first, "ann@example.com");

  double score = -1;
  EXPECT_TRUE(header.RecipientListScore(false, score));
  // An exact comparison of doubles holds because the header's score is expected to be the very
  // score of its To and CC collection, with BCC left out.
  EXPECT_EQ(score, both->RecipientListScore(false));
}

TEST(EmailHeaderAddresses, NoRecipients) {
  TEmailHeader header;
  header.ParseText("To: \r\nSubject: s\r\n");
  EXPECT_NE(header.GetTo(), nullptr);  // present, if empty
  EXPECT_EQ(header.GetCC(), nullptr);
  // The empty To that gives GetTo a collection is not enough here: with no address to gather the
  // result is null, so a caller must test the pointer even when a To line exists.
  EXPECT_EQ(header.GetToAndCC(), nullptr);
  double score = -1;
  EXPECT_FALSE(header.RecipientListScore(true, score));
  // A failed call still writes its output: the -1 set before becomes 0, so the score alone cannot
  // tell "no recipients" from a real zero.
  EXPECT_EQ(score, 0.0);
  std::string first = "junk";
  EXPECT_FALSE(header.GetFirstRecipient(first));
  EXPECT_EQ(first, "");
}

TEST(EmailHeaderAddresses, SenderAddresses) {
  TEmailHeader header;
  header.ParseText(
      "From: \"Joe\" <Joe@Example.com>\r\nReply-To: reply@example.com (Joe)\r\n"
      "X-Sender: xs@example.com\r\nSender: <list-bounces@example.org>\r\n"
      "X-ReturnPath: no address\r\n");
  using Getter = bool (TEmailHeader::*)(std::string&);
  // The case of an address is kept as written, and display names and trailing comments are
  // dropped. The last row shows that true means the header line was found, not that it holds a
  // usable address: "no address" is answered with true and a bare "@".
  const std::pair<Getter, std::string> rows[] = {
      {&TEmailHeader::GetFromAddress, "Joe@Example.com"},
      {&TEmailHeader::GetReplyToAddress, "reply@example.com"},
      {&TEmailHeader::GetXSenderAddress, "xs@example.com"},
      {&TEmailHeader::GetSenderAddress, "list-bounces@example.org"},
      {&TEmailHeader::GetXReturnPathAddress, "@"},
  };
  for (const auto& [getter, expected] : rows) {
    SCOPED_TRACE(expected);
    std::string address;
    EXPECT_TRUE((header.*getter)(address));
    EXPECT_EQ(address, expected);
    // Asked again, the same answer.
    EXPECT_TRUE((header.*getter)(address));
    EXPECT_EQ(address, expected);
  }
  // Every change of the header is seen by the next question.
  std::string address;
  header.SetValue("From", "Other <other@example.net>");
  EXPECT_TRUE(header.GetFromAddress(address));
  EXPECT_EQ(address, "other@example.net");
  // An empty value counts as no sender at all, unlike the X-ReturnPath text without an address
  // above, which still answers true.
  header.SetValue("From", "");
  EXPECT_FALSE(header.GetFromAddress(address));
  EXPECT_EQ(address, "");
  // Parsing replaces the whole header instead of adding to it, so the X-Sender of the first text,
  // answered above, must be gone below.
  header.ParseText("Reply-To: new@example.com\r\n");
  EXPECT_TRUE(header.GetReplyToAddress(address));
  EXPECT_EQ(address, "new@example.com");
  EXPECT_FALSE(header.GetXSenderAddress(address));
  header.Clear();
  EXPECT_FALSE(header.GetReplyToAddress(address));
  TEmailHeader empty;
  // The output is emptied on failure, so a caller never goes on with the address of an earlier
  // question.
  address = "junk";
  EXPECT_FALSE(empty.GetFromAddress(address));
  EXPECT_EQ(address, "");
}

// The sender addresses answer the same whether the mailing-list fingerprint
// (whose walk finds them too) was asked for first or not, one by one or all
// at once; and the fingerprint is the same whether they were known before it.
TEST(EmailHeaderAddresses, SenderAddressesWithTheFingerprintOnCorpusHeaders) {
  std::vector<std::string> files = test::CorpusFiles("easy-ham-1");
  const std::vector<std::string> spam = test::CorpusFiles("spam-1");
  // Both sets are required; with either one missing the test is skipped rather than passed on half
  // of the mail.
  if (files.empty() || spam.empty()) GTEST_SKIP() << "no mail corpus";
  files.insert(files.end(), spam.begin(), spam.end());
  using Getter = bool (TEmailHeader::*)(std::string&);
  // The order matters: the position of a getter is the index and the bit under which
  // GetSenderAddresses reports the same address. An array with too few entries would still compile
  // and hold null member pointers at its end.
  const std::array<Getter, TEmailHeader::kSenderAddressCount> getters = {
      &TEmailHeader::GetFromAddress, &TEmailHeader::GetReplyToAddress,
      &TEmailHeader::GetXSenderAddress, &TEmailHeader::GetSenderAddress,
      &TEmailHeader::GetXReturnPathAddress};
  // Found starts as false throughout, so an entry that a call does not write can be told from one
  // it found.
  struct TAnswers {
    std::string Addresses[TEmailHeader::kSenderAddressCount];
    bool Found[TEmailHeader::kSenderAddressCount] = {};
  };
  // Asks one question per address, in getter order, so whatever the header keeps between questions
  // is built up step by step instead of in one go.
  const auto oneByOne = [&](TEmailHeader& header) {
    TAnswers answers;
    std::size_t i = 0;
    for (const Getter getter : getters) {
      answers.Found[i] = (header.*getter)(answers.Addresses[i]);
      ++i;
    }
    return answers;
  };
  const auto expectSame = [](const TAnswers& a, const TAnswers& b) {
    for (std::size_t i = 0; i < TEmailHeader::kSenderAddressCount; ++i) {
      EXPECT_EQ(a.Found[i], b.Found[i]) << i;
      EXPECT_EQ(a.Addresses[i], b.Addresses[i]) << i;
    }
  };
  // Flattens a fingerprint to its texts so that one comparison covers them all. The subject is
  // appended separately after the table's fields, and UniqueId is not part of the comparison.
  const auto fieldsOf = [](const TMailingList& list) {
    std::vector<std::string> fields;
    for (const TMailingListHeaderField& field : kMailingListHeaderFields) fields.push_back(list.*field.Field);
    fields.push_back(list.FLastSubject);
    return fields;
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string text = test::ReadFileBytes(file);
    // The view points into text, which therefore has to live until the three headers are parsed;
    // cutting at HeaderTextEnd keeps the body out of them.
    const std::string_view head = std::string_view(text).substr(0, HeaderTextEnd(text));
    // Three headers of the same text differ only in the order of questions: addresses alone,
    // fingerprint before addresses, and one address before the fingerprint.
    TEmailHeader alone, listFirst, addressesFirst;
    alone.ParseText(head);
    listFirst.ParseText(head);
    addressesFirst.ParseText(head);
    const TAnswers expected = oneByOne(alone);
    const std::unique_ptr<TMailingList> fromWalk = listFirst.GetMailingList();
    TAnswers together;
    // 0x1F is binary 11111, bits 0 to 4, one for each of the five getters.
    listFirst.GetSenderAddresses(0x1F, together.Addresses, together.Found);
    expectSame(together, expected);
    // Asking singly after the call for all five must not change the answers.
    expectSame(oneByOne(listFirst), expected);
    // Only the fields asked for are written.
    TAnswers some;
    // A marker in a field whose bit is not requested: it must survive the call below, which asks
    // for bit 0 alone.
    some.Addresses[1] = "kept";
    addressesFirst.GetSenderAddresses(TEmailHeader::kSenderAddressBit(0), some.Addresses, some.Found);
    EXPECT_EQ(some.Addresses[0], expected.Addresses[0]);
    EXPECT_EQ(some.Found[0], expected.Found[0]);
    EXPECT_EQ(some.Addresses[1], "kept");
    EXPECT_FALSE(some.Found[1]);
    // At this point one address is known and the others are not, so the walk of the fingerprint
    // meets a partly answered header.
    const std::unique_ptr<TMailingList> afterAddresses = addressesFirst.GetMailingList();
    // The assertion ends the whole test at the first file whose fingerprints differ, while the
    // address comparisons only record a failure and go on.
    ASSERT_EQ(fieldsOf(*fromWalk), fieldsOf(*afterAddresses));
    expectSame(oneByOne(addressesFirst), expected);
  }
}

// ---------------------------------------------------------------------------
// Received lines

TEST(EmailHeaderReceived, CountingFromBothEnds) {
  TEmailHeader header;
  header.ParseText(
      "Received: top\r\nRECEIVED: middle\r\n  folded\r\nSubject: s\r\nreceived: bottom Quor\r\n"
      "Received : not counted\r\n");
  // Names match in any case and a folded line belongs to the one above it, but a space before the
  // colon makes it another name, so five physical lines starting with or continuing Received count
  // as 3.
  EXPECT_EQ(header.ReceivedCount(), 3);
  struct Row {
    // Negative numbers count from the top and positive ones from the bottom, so with three lines
    // -1 and 3 are the same line, as are -3 and 1. Zero names no line. The smallest int is tried
    // because it has no positive counterpart: negating it would overflow.
    int n;
    bool found;
    std::string line;
  } rows[] = {
      {-1, true, "top"},
      {-2, true, "middle folded"},
      {-3, true, "bottom Quor"},
      {1, true, "bottom Quor"},
      {3, true, "top"},
      {0, false, ""},
      {-4, false, ""},
      {4, false, ""},
      {-2147483647 - 1, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    std::string line = "junk";
    EXPECT_EQ(header.GetReceivedLine(row.n, line), row.found);
    EXPECT_EQ(line, row.line);
    // The object form and the text form must agree on which numbers exist; a number out of range
    // gives null.
    EXPECT_EQ(header.CreateReceivedLine(row.n) != nullptr, row.found);
  }
}

TEST(EmailHeaderReceived, OrderAndWrappingFlags) {
  struct Row {
    const char* what;
    std::string text;
    // Counting and reading raise different flags. Counting raises 0x400 when the line lies below
    // another header; the single unfolded line "a" has 0 after counting and gets 0x200 only once
    // its value is read.
    std::uint32_t countFlags;  // after ReceivedCount
    std::uint32_t readFlags;   // after reading every line too
  } rows[] = {
      {"all on top, folded", "Received: a\r\n b\r\nReceived: c\r\n d\r\nTo: x\r\n", 0, 0},
      {"below another header", "To: x\r\nReceived: a\r\n b\r\n", 0x400, 0x400},
      // The exception looks at the counted entry's own name.
      {"below Return-Path", "Return-Path: x\r\nReceived: a\r\n b\r\n", 0x400, 0x400},
      {"one line", "Received: a\r\n", 0, 0x200},
      {"one line of the program's own", "Received: by Quorvantis\r\n", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailHeader header;
    header.ParseText(row.text);
    // The flags are a side effect of the count, so GetFlags has to be asked after it and before
    // any line is read.
    const int count = header.ReceivedCount();
    EXPECT_EQ(header.GetFlags(), row.countFlags);
    std::string line;
    for (int n = 1; n <= count; ++n) header.GetReceivedLine(n, line);
    EXPECT_EQ(header.GetFlags(), row.readFlags);
    // The values visited where they lie are the ones read, with the flags.
    TEmailHeader listed, visited;
    listed.ParseText(row.text);
    visited.ParseText(row.text);
    std::vector<std::string> lines, seen;
    listed.GetReceivedLines(lines);
    // The visitor gets a reference to the value, so it copies the text into seen to compare it
    // after the walk.
    visited.ForEachReceivedValue([&](const std::string& value) { seen.push_back(value); });
    EXPECT_EQ(seen, lines);
    EXPECT_EQ(visited.GetFlags(), listed.GetFlags());
  }
  TEmailHeader header;
  header.ParseText("To: x\r\nReturn-Path: a\r\nX-Message-Info: b\r\nreturn-path: c\r\n");
  EXPECT_EQ(header.CountHeader("Return-Path"), 2);
  EXPECT_EQ(header.GetFlags(), 0x400u);  // only "return-path" is not exactly the name
  // The 0x400 raised above must not outlast this, or the zero expected below would fail.
  header.Clear();
  header.ParseText("To: x\r\nX-Message-Info: b\r\n");
  EXPECT_EQ(header.CountHeader("X-Message-Info"), 1);
  EXPECT_EQ(header.GetFlags(), 0u);
}

TEST(EmailHeaderReceived, DatesAndTheArrivalHour) {
  // A fixed clock makes the comparison with Now() below exact. Its hour, 3, is none of the hours
  // expected in the table, so falling back to the current time would show up as a failure.
  ScopedClockForTests clock(EncodeDateTime(2003, 1, 1, 3, 0, 0));
  struct Row {
    const char* what;
    Lines received;
    // The time is rounded to the nearest hour, not cut: 10:29:59 gives 10, 10:30 is 10.5 and goes
    // to the even 10, 13:30 is 13.5 and goes to the even 14, and 23:45 gives 24. The range is thus
    // 0 to 24, with -1 for no date, which matters to anyone using it as an index.
    int hour;
  } rows[] = {
      {"as written, zone not applied", {"from a by b; Mon, 22 Jul 2002 10:29:59 -0700"}, 10},
      {"a half rounds to even, down", {"from a by b; Mon, 22 Jul 2002 10:30:00 +0000"}, 10},
      {"a half rounds to even, up", {"from a by b; Mon, 22 Jul 2002 13:30:00 +0000"}, 14},
      {"late evening", {"from a by b; Mon, 22 Jul 2002 23:45:00 +0000"}, 24},
      {"the program's own line is passed over",
       {"Quorvantis; Mon, 22 Jul 2002 05:00:00 +0000",
        "from a by b; Mon, 22 Jul 2002 07:00:00 +0000"},
       7},
      {"a line without a date is passed over",
       {"from a by b; no date", "from c by d; x; Mon, 22 Jul 2002 08:00:00 +0000; y"},
       8},
      {"no readable date", {"from a by b"}, -1},
      {"no Received line", {}, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailHeader header;
    header.ParseText(ReceivedHeader(row.received));
    EXPECT_EQ(header.GetReceivedHour(), row.hour);
    EXPECT_EQ(header.GetArrivalHour(), row.hour);
  }
  TEmailHeader header;
  header.ParseText(ReceivedHeader({"from a by b; Mon, 22 Jul 2002 10:29:59 -0700"}));
  TDateTime date = 0, zone = 0;
  // The result is a set of bits, so only the irregular one is masked out and tested.
  EXPECT_EQ(header.GetReceivedDate(-1, date, zone) & kDateIrregular, 0);
  EXPECT_EQ(date, EncodeDateTime(2002, 7, 22, 10, 29, 59));
  // The zone is a fraction of a day, here minus seven hours or about -0.29, and is returned beside
  // the date without being applied to it.
  EXPECT_DOUBLE_EQ(zone, -7.0 / 24);
  // There is only one line, so number 2 does not exist. The date is then filled with the current
  // time and the zone with 0, which look like a real answer unless the result is checked.
  EXPECT_EQ(header.GetReceivedDate(2, date, zone), kDateEmpty);
  EXPECT_EQ(date, Now());
  EXPECT_EQ(zone, 0);
}

TEST(EmailHeaderReceived, SendingAddressOfALine) {
  TEmailHeader header;
  header.ParseText(ReceivedHeader({"from a (a.example [203.0.113.1]) by b", "from c by d"}));
  std::string address;
  EXPECT_TRUE(header.GetReceivedFromIP(-1, address));
  EXPECT_EQ(address, "203.0.113.1");
  // With two lines, 2 from the bottom is the same line as -1 from the top, so both methods must
  // give the same address.
  EXPECT_TRUE(header.GetReceivedIP(2, address));
  EXPECT_EQ(address, "203.0.113.1");
  EXPECT_FALSE(header.GetReceivedIP(1, address));
  EXPECT_FALSE(header.GetReceivedIP(3, address));
  EXPECT_EQ(address, "");
}

// Chains as they reach the user: the program's own line on top, hops inside
// the user's network, web-mail relays and the relay that handed the message
// over.
TEST(EmailHeaderReceived, LastExternalRelay) {
  const std::string date = "; Mon, 22 Jul 2002 10:00:00 +0000";
  // The address on this line is an outside one on purpose: the line has to be passed over because
  // it is the program's own, not because of its address.
  const std::string own = "Quorvantis from relay.example ([203.0.113.99]) by pc1" + date;
  const std::string local =
      "from localhost (localhost [127.0.0.1]) by mail.user.test (Postfix) with ESMTP" + date;
  const std::string lan = "from gw.user.test (gw.user.test [192.168.1.1]) by mail.user.test" + date;
  const std::string external =
      "from mx.sender.test (mx.sender.test [203.0.113.7]) by gw.user.test with ESMTP" + date;
  // This is an outside address too, but it lies below the relay that handed the message over; the
  // search goes from the top and stops before reaching it.
  const std::string origin = "from pc.sender.test ([198.51.100.2]) by mx.sender.test" + date;
  struct Row {
    const char* what;
    Lines received;
    bool found;
    // The index counts from the top as a negative number: own, local, lan and external make the
    // fourth line, hence -4. It is 0 when there are lines but none qualifies. A hop between two
    // web-mail hosts is passed over, as is one whose hosts belong to one organisation, unless it
    // is the bottom line. A web-mail host handing over to another receiver counts as the relay.
    int index;
    std::string address;
  } rows[] = {
      {"past the own line and the local hops",
       {own, local, lan, external, origin},
       true,
       -4,
       "203.0.113.7"},
      {"the topmost line", {external, origin}, true, -1, "203.0.113.7"},
      {"only local hops", {local, lan}, false, 0, ""},
      {"only the own line", {own}, false, 0, ""},
      {"no address", {"from a by b" + date}, false, 0, ""},
      {"between two web-mail relays",
       {"from bay0-omc1-s12.bay0.hotmail.com ([65.54.246.148]) by bay0-omc3-s7.bay0.hotmail.com "
        "with Microsoft SMTPSVC" +
            date,
        "from mail pickup service by hotmail.com with Microsoft SMTPSVC" + date,
        "from [203.0.113.20] by lw15fd.law15.hotmail.msn.com with HTTP" + date},
       true,
       -3,
       "203.0.113.20"},
      {"from a web-mail relay to the user",
       {"from bay0-omc1-s12.bay0.hotmail.com ([65.54.246.148]) by mx.user.test" + date, origin},
       true,
       -1,
       "65.54.246.148"},
      {"a hop inside one organisation",
       {"from smtp.in.corp.example.com ([198.51.100.4]) by smtp.in.corp.mx.example.com" + date,
        "from pc.out.test ([203.0.113.30]) by smtp.in.corp.example.com" + date},
       true,
       -2,
       "203.0.113.30"},
      {"the bottom line counts even so",
       {"from smtp.in.corp.example.com ([198.51.100.4]) by smtp.in.corp.mx.example.com" + date},
       true,
       -1,
       "198.51.100.4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TEmailHeader header;
    header.ParseText(ReceivedHeader(row.received));
    for (int pass = 0; pass < 2; ++pass) {  // the second answer comes from the cache
      // Start values that no row expects, so that the call has to write both outputs even when it
      // finds nothing.
      int index = 99;
      std::string address = "junk";
      EXPECT_EQ(header.GetLastExternalReceivedIP(index, address), row.found);
      EXPECT_EQ(index, row.index);
      EXPECT_EQ(address, row.address);
    }
  }
  TEmailHeader none;
  int index = 99;
  std::string address;
  EXPECT_FALSE(none.GetLastExternalReceivedIP(index, address));
  // A header with no Received line at all reports -1 with the false result, unlike the 0 given
  // when lines exist but hold no external relay.
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(none.GetLastExternalReceivedIP(index, address));
}

// The kept answer belongs to the lines it was found in.
TEST(EmailHeaderReceived, RelayAnswerFollowsTheLines) {
  const std::string external = "from mx.sender.test ([203.0.113.7]) by gw.user.test";
  const std::string other = "from mx.other.test ([198.51.100.9]) by gw.user.test";
  TEmailHeader header;
  header.ParseText(ReceivedHeader({external}));
  int index = 0;
  std::string address;
  ASSERT_TRUE(header.GetLastExternalReceivedIP(index, address));
  EXPECT_EQ(address, "203.0.113.7");

  // The new line sits at the same index as the old one, so only the address can show whether the
  // answer was worked out again.
  header.ParseText(ReceivedHeader({other}));
  ASSERT_TRUE(header.GetLastExternalReceivedIP(index, address));
  EXPECT_EQ(address, "198.51.100.9");

  // A change through SetValue has to drop the kept answer as a new parse does; the loopback
  // address that replaces it leaves no relay.
  header.SetValue("Received", "from localhost ([127.0.0.1]) by gw.user.test");
  EXPECT_FALSE(header.GetLastExternalReceivedIP(index, address));
  EXPECT_EQ(index, 0);
}

// A hop from this computer's own address is no external relay. The own host
// name gets an address outside 127/8 and 192/8 from a DNS server of the
// test's own, in a network namespace of its own (support/namespace_dns.h).
TEST(EmailHeaderReceivedInNamespace, OwnAddressIsNoRelay) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::string own = GetHostNameOrLocal();
  ASSERT_NE(own, "LocalHost");
  // The record gives this computer's name the address used in the top Received line below, which
  // otherwise looks like any outside address.
  const test::PrivateNetworkDns dns({"host-record=" + own + ",203.0.113.77"});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  FinalizeHostNames();
  TEmailHeader header;
  header.ParseText(ReceivedHeader(
      {"from pc ([203.0.113.77]) by mail.user.test", "from mx.sender.test ([203.0.113.7]) by pc"}));
  int index = 0;
  std::string address;
  ASSERT_TRUE(header.GetLastExternalReceivedIP(index, address));
  // Without the check for the own address the top hop would win with -1 and 203.0.113.77.
  EXPECT_EQ(index, -2);
  EXPECT_EQ(address, "203.0.113.7");
  FinalizeHostNames();
}

TEST(EmailHeaderReceived, WebmailHopIsAWholeLine) {
  TEmailHeader header;
  header.ParseText(
      ReceivedHeader({"from bay0-omc1-s12.bay0.hotmail.com ([65.54.246.148]) by mx.user.test"}));
  // A web-mail host named inside a longer line is not enough; the next header, where the name is
  // the entire value, is the one that matches.
  EXPECT_FALSE(header.HasHotmailReceivedHop());
  header.ParseText(ReceivedHeader({"from a by b", "bay0-omc1-s12.bay0.hotmail.com"}));
  EXPECT_TRUE(header.HasHotmailReceivedHop());
}

// ---------------------------------------------------------------------------
// Mailing lists

TEST(EmailHeaderMailingList, Fingerprint) {
  TEmailHeader header;
  header.ParseText(
      "List-Software: Mailman\r\nList-Digest: d\r\nList-Help: <mailto:h@x>\r\n"
      "List-Subscribe: <mailto:s@x>\r\nList-Unsubscribe: <mailto:u@x>\r\nList-Post: "
      "<mailto:p@x>\r\nList-Owner: o\r\nList-Archive: a\r\nList-Id: Talk <talk.x>\r\n"
      "Mailing-List: m\r\nPrecedence: bulk\r\nErrors-To: e@x\r\nX-BeenThere: b@x\r\n"
      "X-Return_Path: r@x\r\nX-Return-Path: not this\r\nSender: s@x\r\n"
      "Subject: =?iso-8859-1?Q?caf=E9?=\r\n");
  const std::unique_ptr<TMailingList> list = header.GetMailingList();
  EXPECT_EQ(list->List_Software, "Mailman");
  EXPECT_EQ(list->List_Digest, "d");
  EXPECT_EQ(list->List_Help, "<mailto:h@x>");
  EXPECT_EQ(list->List_Subscribe, "<mailto:s@x>");
  EXPECT_EQ(list->List_Unsubscribe, "<mailto:u@x>");
  EXPECT_EQ(list->List_Post, "<mailto:p@x>");
  EXPECT_EQ(list->List_Owner, "o");
  EXPECT_EQ(list->List_Archive, "a");
  EXPECT_EQ(list->List_ID, "Talk <talk.x>");
  EXPECT_EQ(list->Mailing_List, "m");
  EXPECT_EQ(list->Precedence, "bulk");
  EXPECT_EQ(list->Errors_To, "e@x");
  EXPECT_EQ(list->X_BeenThere, "b@x");
  // This field's header name really holds an underscore, so the X-Return-Path line with a hyphen,
  // which follows it in the text, must not be taken.
  EXPECT_EQ(list->X_Return_Path, "r@x");
  // The text does have a Sender line, yet the field stays empty: the walk does not store it in the
  // fingerprint.
  EXPECT_EQ(list->Sender, "");
  EXPECT_EQ(list->FLastSubject, "caf\xE9");
  EXPECT_EQ(list->Subscribed(), kTriteUnknown);
  EXPECT_EQ(list->MsgCount, 0);
  EXPECT_LT(list->UniqueId, 0x7FFFFFFFu);
  EXPECT_FALSE(list->IsEmpty());
  // Even an empty header yields an object rather than null, so the result can be used without a
  // test.
  EXPECT_TRUE(TEmailHeader().GetMailingList()->IsEmpty());
}

// The fingerprint reads its fourteen fields in one walk over the lines; each
// must be what a look-up of its name answers: the first line of the name in
// any case, unfolded and decoded, never a line whose name only looks alike
// (same length, same first and last letters).
TEST(EmailHeaderMailingList, FingerprintFieldsAreTheLookUps) {
  // The fields' header names: "_" read as "-", except the underscore the
  // return path's name holds itself.
  std::vector<std::pair<std::string, std::string TMailingListFields::*>> fields;
  // Derives each header name from the table's key, so a field added to the table is checked
  // without a change here beyond the count below.
  for (const TMailingListHeaderField& field : kMailingListHeaderFields) {
    std::string name = field.Key;
    if (name == "Sender") continue;  // never read from a header
    std::replace(name.begin(), name.end(), '_', '-');
    if (name == "X-Return-Path") name = "X-Return_Path";
    fields.emplace_back(name, field.Field);
  }
  // Guards the derivation: if the table changed or the Sender entry were no longer skipped, the
  // loop below would check another set than intended.
  ASSERT_EQ(fields.size(), 14u);
  // Besides the real names in several cases, the list holds look-alikes such as List-Hxxp and
  // Lxst-Post, and names as short as "L", which a comparison by length and by single letters must
  // handle.
  const std::vector<std::string> names = {
      "List-Software", "LIST-SOFTWARE", "List-Digest", "list-help", "List-Hxxp", "List-Subscribe",
      "List-Unsubscribe", "List-Post", "Lxst-Post", "List-Owner", "List-Archive", "List-Id",
      "LIST-ID", "List-Ix", "Mailing-List", "Precedence", "Errors-To", "Errors-Tx",
      "X-BeenThere", "X-Return_Path", "X-Return-Path", "Received", "Subject", "From",
      "Message-ID", "X-Mailer", "Sender", "MIME-Version", "Lx", "L"};
  const std::vector<std::string> values = {
      "<mailto:talk@example.org>", "  spaced  ", "folded\r\n continued", "=?utf-8?Q?caf=C3=A9?= list",
      "bulk", "Talk <talk.example.org>", "", "a\r\n\tb\r\n c"};
  // The fixed seed gives the same headers on every run, and the plain remainder, unlike a library
  // distribution, keeps them the same with every standard library.
  std::mt19937 rng(35);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // From 0 to 23 lines, so the empty header occurs as well, and longer ones often repeat a name,
    // which tests that the first line wins.
    const int lines = static_cast<int>(rng() % 24);
    for (int i = 0; i < lines; ++i)
      text += names[rng() % names.size()] + ": " + values[rng() % values.size()] + "\r\n";
    SCOPED_TRACE(text);
    TEmailHeader header;
    header.ParseText(text);
    const std::unique_ptr<TMailingList> list = header.GetMailingList();
    for (const auto& [name, field] : fields) {
      std::string expected;
      // The ordinary look-up serves as the reference, so the test needs no second model of
      // unfolding and decoding.
      header.GetValue(name, expected);
      EXPECT_EQ((*list).*field, expected) << name;
    }
    std::string subject;
    header.GetSubject(subject);
    EXPECT_EQ(list->FLastSubject, subject);
  }
}

TEST(EmailHeaderMailingList, LooksLikeAList) {
  struct Row {
    std::string header;
    // Either of List-Id and Mailing-List is enough, and so is Precedence with the value list in
    // any case. Precedence of bulk or junk, Errors-To and X-BeenThere do not make a list by
    // themselves.
    bool list;
  } rows[] = {
      {"Subject: s", false},
      {"List-Id: <talk.example.org>", true},
      {"Mailing-List: contact talk-help@example.org", true},
      {"Precedence: List", true},
      {"Precedence: bulk", false},
      {"Errors-To: e@example.org", false},
      {"X-BeenThere: talk@example.org\r\nPrecedence: junk", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    TEmailHeader header;
    // The texts have no line end after the last header, which must be read all the same.
    header.ParseText(row.header);
    EXPECT_EQ(header.IsKnownMailingList(), row.list);
  }
}

// The lists subsystem answers in place of the field rules once it has
// started; the header's lock is held while it answers.
TEST(EmailHeaderMailingList, TheListsSubsystemAnswers) {
  TEmailHeader header;
  // By the field rules X-BeenThere alone is no list, so a true answer can only have come from the
  // function installed below.
  header.ParseText("X-BeenThere: talk@example.org\r\nSubject: s");
  std::string seen;
  // The function is installed for the whole program, not for this header. It works from the
  // fingerprint it is handed and asks the header nothing, since the lock is held during the call.
  SetLooksLikeMailingList([&](TMailingList& fingerprint) {
    seen = fingerprint.X_BeenThere;
    return true;
  });
  EXPECT_TRUE(header.IsKnownMailingList());
  EXPECT_EQ(seen, "talk@example.org");
  // The function refers to the local variable seen, so it has to be removed before the test ends;
  // otherwise later tests would call it with a dead reference. The checks above do not stop the
  // test on failure, so this line is still reached.
  SetLooksLikeMailingList(nullptr);
  EXPECT_FALSE(header.IsKnownMailingList());
}

}  // namespace
}  // namespace halvorn
