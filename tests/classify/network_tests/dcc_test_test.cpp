// The DCC test: the verdict over answered counts, its stored settings, its
// inputs and report, what it says when it cannot ask, and whole judgements
// of Python-made messages against the fake DCC server (standard tests 706 to
// 724, the metrics header as Python's email reads it, failures that record
// nothing).
#include "classify/network_tests/dcc_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "classify/framework/test_numbers.h"
#include "classify/network_tests/network_tests_support.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/net/host_names.h"
#include "foundation/text/list_helpers.h"
#include "lists/dcc/dcc_server_list.h"
#include "support/dcc_fake_server.h"

namespace halvorn {
namespace {

using TConditions = std::array<TDccTest::TCondition, TDccTest::kKinds>;

// Only the operator is changed, so the count and the comparison of each condition keep their
// defaults. Judge over seven such conditions gives false, so a case built on this passes only
// through the conditions it adds.
TConditions AllIgnored() {
  TConditions c;
  for (auto& k : c) k.Operator = TDccTest::kIgnored;
  return c;
}

// A record answered with the counts per kind (in the kinds' order).
TDccChecksums Answered(const std::array<std::uint32_t, TDccTest::kKinds>& counts) {
  // Builds by hand what a query would leave behind, so that Judge can be tried without a server or
  // a message.
  TDccChecksums record;
  // Cleared before the first sum goes in, so that the record holds only the sums set in the loop.
  ClearDccRecord(record);
  for (int k = 0; k < TDccTest::kKinds; ++k) {
    const int type = TDccTest::Kinds()[static_cast<std::size_t>(k)].ChecksumType;
    TDigest16 sum{};
    // The digest is zero but for its first byte, which carries the checksum type.
    sum[0] = static_cast<std::uint8_t>(type);
    SetDccSum(type, sum, record);
    // The lookup has to come after SetDccSum, which enters the type in the record. IndexOfDccSum
    // counts from 1, so one is taken off to index Slots.
    record.Slots[static_cast<std::size_t>(IndexOfDccSum(type, record) - 1)].TargetCount =
        counts[static_cast<std::size_t>(k)];
  }
  return record;
}

TEST(DccTestJudge, ConditionsJoinInKindOrder) {
  // Position is the kind: the body count at index 4 is 50, the first fuzzy count at index 5 is
  // MANY and the second at index 6 is 7. The cases below are worked out from these three.
  const TDccChecksums record = Answered({1, 2, 3, 4, 50, DCC_TGTS_TOO_MANY, 7});
  constexpr int kBody = 4, kFuz1 = 5, kFuz2 = 6;
  struct Case {
    const char* Name;
    TConditions Conditions;
    bool Judged;
  };
  // Kinds that a case does not name stay ignored, so its verdict rests on the listed conditions
  // alone.
  auto with = [](std::initializer_list<std::pair<int, TDccTest::TCondition>> set) {
    TConditions c = AllIgnored();
    for (const auto& [kind, condition] : set) c[static_cast<std::size_t>(kind)] = condition;
    return c;
  };
  using C = TDccTest::TCondition;
  // The comparisons are strict: a body count of 50 is more than 49 and less than 51, but not more
  // than 50. In "and fails" the body matches 50 exactly, but the second fuzzy count is 7 and not
  // 8, so the pair fails. In "or passes" the body is not 49, yet the 7 matches and is enough.
  const Case cases[] = {
      {"all ignored", AllIgnored(), false},
      {"fuzzy MANY", with({{kFuz1, C{TDccTest::kOr, DCC_TGTS_TOO_MANY, TDccTest::kExactly}}}), true},
      {"body more than 49", with({{kBody, C{TDccTest::kOr, 49, TDccTest::kMoreThan}}}), true},
      {"body more than 50", with({{kBody, C{TDccTest::kOr, 50, TDccTest::kMoreThan}}}), false},
      {"body less than 51", with({{kBody, C{TDccTest::kOr, 51, TDccTest::kLessThan}}}), true},
      {"and fails", with({{kBody, C{TDccTest::kOr, 50, TDccTest::kExactly}},
                          {kFuz2, C{TDccTest::kAnd, 8, TDccTest::kExactly}}}), false},
      {"or passes", with({{kBody, C{TDccTest::kOr, 49, TDccTest::kExactly}},
                          {kFuz2, C{TDccTest::kOr, 7, TDccTest::kExactly}}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(TDccTest::Judge(c.Conditions, record), c.Judged) << c.Name;
}

TEST(DccTestSettings, StoredInputsAndReport) {
  TDccTest test;
  test.SetName("Dcc");
  test.SetServerId(1234);
  // All three fields of one kind are set, so the round trip through the ini file covers operator,
  // count and comparison at once.
  test.SetCondition(5, {TDccTest::kAnd, 17, TDccTest::kLessThan});
  const std::string path = test::OutputFolder("DccTest") + "/rules.ini";
  TQuorIniFile ini(path);
  test.SaveToIni(ini);
  TDccTest loaded;
  loaded.SetName("Dcc");
  loaded.LoadFromIni(ini);
  EXPECT_EQ(loaded.ServerId(), 1234);
  // Every kind is compared, not just the changed one, so a value stored under the wrong kind shows
  // up too.
  for (int k = 0; k < TDccTest::kKinds; ++k) EXPECT_EQ(loaded.Condition(k), test.Condition(k)) << k;

  // The fuzzy count MANY sets its own input, named after it in the report.
  const TVectorFloat inputs = test.BuildNNInputs("BC=3,F1=" + std::to_string(DCC_TGTS_TOO_MANY) + ",F2=3,ML=0");
  // An ASSERT, because the next line indexes into the vector and must not run on a shorter one.
  ASSERT_EQ(inputs.size(), 47u);
  EXPECT_EQ(inputs[5], 1.0);
  TSimpleHtml html;
  // Takes the same code as BuildNNInputs above, so the report and the inputs describe one result.
  ASSERT_TRUE(test.ShowCategoryProbabilities("BC=3,F1=" + std::to_string(DCC_TGTS_TOO_MANY) + ",F2=3,ML=0", html));
  std::string report;
  for (int i = 0; i < html.Count(); ++i) report += html[i] + "\n";
  EXPECT_NE(report.find("Fuzz1 MANY"), std::string::npos) << report;
  EXPECT_NE(report.find("FuzzBodyDif7"), std::string::npos) << report;
  EXPECT_EQ(report.find("Body At Least one"), std::string::npos);
}

TEST(DccTestSettings, WithoutServersNothingIsRecorded) {
  // Kept for the last line of the test, since the list is global and outlives it.
  const auto old = GlobalDccServerList();
  SetGlobalDccServerList(std::make_shared<TDccServerList>());
  TDccTest test;
  test.SetName("Dcc");
  test.SetStandardTestNum(70);
  const std::string reason = test.Validate();
  // Either reason will do: this test sets no library folder, so Validate may stop at the library
  // before it comes to the empty list.
  EXPECT_TRUE(reason.find(kDccLibraryFileName) != std::string::npos ||
              reason == "No Dcc servers have been added to the list")
      << reason;
  TEmailMsgRef msg = test::MessageFromBytes("From: a@b.test\r\nSubject: x\r\n\r\nBody\r\n");
  test.Preprocess(*msg);
  // Evaluate is called although Validate has just given a reason, so it has to cope with the empty
  // list by itself and return false.
  EXPECT_FALSE(test.Evaluate(*msg, nullptr));
  for (std::int32_t number : {70, 706, 724}) EXPECT_EQ(test::StandardTrite(*msg, number), kTriteUnknown) << number;
  // The list is put back by hand. The checks above are EXPECTs, which carry on after a failure; an
  // ASSERT would return early and leave the empty list to later tests.
  SetGlobalDccServerList(old);
}

// A fake DCC server answering counts by checksum type, as the one server of
// the global list, and our checksum library, for one test's scope.
class ScopedDccFake {
 public:
  // The old list is read in the initializer list, before the body replaces it. The order matters,
  // as the destructor hands FOld back.
  ScopedDccFake(const std::string& address, const std::string& mode,
                const std::map<int, std::uint32_t>& counts, const std::string& brand = "Fake-1")
      : FServer(test::DccFakeServerScript(address, mode, brand, 100, counts)),
        FOld(GlobalDccServerList()) {
    SetDccFolderForTests(HALVORN_DCC_LIBRARY_FOLDER);
    auto list = std::make_shared<TDccServerList>();
    // If the server did not start, the list stays empty and Ok() is false.
    if (FServer.Ok()) list->SetServerCommaText(false, address);
    SetGlobalDccServerList(list);
  }
  // The body runs before the members are destroyed, so the global list stops naming the fake while
  // its server still exists.
  ~ScopedDccFake() {
    SetGlobalDccServerList(FOld);
    SetDccFolderForTests("");
  }
  // A copy would have its own destructor and restore the global settings a second time, perhaps
  // while the first object is still in use.
  ScopedDccFake(const ScopedDccFake&) = delete;
  ScopedDccFake& operator=(const ScopedDccFake&) = delete;
  // Counting the list as well catches an address that the list did not take, even when the server
  // itself is running.
  bool Ok() const { return FServer.Ok() && GlobalDccServerList()->Count() == 1; }
  std::string Error() const { return FServer.Error() + " " + FServer.Output(); }

 private:
  test::ScriptedUdpServer FServer;
  std::shared_ptr<TDccServerList> FOld;
};

std::string DccExplanation(const TTest& test) {
  std::string text;
  for (const std::string& l : test::ExplanationLines(test)) text += l + "\n";
  return text;
}

// Whole judgements: the verdict, the standard tests 706 to 724 (by the
// larger ordinary fuzzy count g: 710 + k yes while g >= 2^k), the result code
// and the list flag.
TEST(DccTestEvaluate, CountsRecordTheStandardTestsAndTheVerdict) {
  using C = TDccTest::TCondition;
  // An index into the kinds, as SetCondition wants it, not a checksum type such as DCC_CK_BODY.
  constexpr int kBody = 4;
  struct Case {
    const char* Name;
    const char* Fixture;
    std::map<int, std::uint32_t> Counts;
    bool BodyOnly;  // only the body kind, with the condition below
    C Body;
    bool Passes;
    // In the first case MANY is no ordinary count, so g is 7: at least 4 but below 8, which gives
    // 710 to 712 next to 706. In the third case neither fuzzy count is ordinary, so nothing from
    // 710 up is yes. 16384 is 2^14 and so reaches 724, the last number.
    std::vector<std::int32_t> Yes;  // of 706 to 724; the others no
  } cases[] = {
      {"fuzz1 MANY, defaults", "two_relays",
       {{DCC_CK_BODY, 5}, {DCC_CK_FUZ1, DCC_TGTS_TOO_MANY}, {DCC_CK_FUZ2, 7}}, false, {}, true,
       {706, 710, 711, 712}},
      {"fuzz1 OK2, fuzz2 7", "two_relays",
       {{DCC_CK_BODY, 5}, {DCC_CK_FUZ1, DCC_TGTS_OK2}, {DCC_CK_FUZ2, 7}}, false, {}, false,
       {708, 710, 711, 712}},
      {"both fuzzy MANY and OK", "mailing_list",
       {{DCC_CK_FUZ1, DCC_TGTS_OK}, {DCC_CK_FUZ2, DCC_TGTS_TOO_MANY}}, false, {}, true, {707, 708}},
      {"g of 16384", "two_relays", {{DCC_CK_FUZ1, 16384}, {DCC_CK_FUZ2, 3}}, false, {}, false,
       {710, 711, 712, 713, 714, 715, 716, 717, 718, 719, 720, 721, 722, 723, 724}},
      {"body more than 3", "two_relays", {{DCC_CK_BODY, 5}}, true,
       C{TDccTest::kOr, 3, TDccTest::kMoreThan}, true, {}},
      {"body less than 3", "two_relays", {{DCC_CK_BODY, 5}}, true,
       C{TDccTest::kOr, 3, TDccTest::kLessThan}, false, {}},
  };
  // The six cases take final octets 40 to 45 and the later tests 50 to 52, so no two fakes in this
  // file share an address.
  int address = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedDccFake fake("127.0.29." + std::to_string(address++), "table", c.Counts);
    ASSERT_TRUE(fake.Ok()) << fake.Error();
    TDccTest test;
    test.SetName("Dcc");
    test.SetStandardTestNum(70);
    if (c.BodyOnly) {
      // Every kind is ignored first and the body is set afterwards; in the other order the loop
      // would wipe out the body's condition.
      for (int k = 0; k < TDccTest::kKinds; ++k)
        test.SetCondition(k, {TDccTest::kIgnored, DCC_TGTS_TOO_MANY, TDccTest::kExactly});
      test.SetCondition(kBody, c.Body);
    }
    ASSERT_EQ(test.Validate(), "");
    TEmailMsgRef msg = test::NetworkFixture(c.Fixture);
    test.Preprocess(*msg);
    EXPECT_EQ(test.Evaluate(*msg, nullptr), c.Passes) << DccExplanation(test);
    // True for the failing cases too: a verdict of no is not a failed query.
    EXPECT_TRUE(test.LastQueryOK());
    EXPECT_EQ(test::StandardTrite(*msg, 70), c.Passes ? kTriteYes : kTriteNo);
    // Checks the whole range in both directions. The body-only cases list no number, so they show
    // that an answered query records No and does not leave the numbers unknown.
    for (std::int32_t number = TESTNUM_DCC_MANY1; number <= TESTNUM_DCC_16384; ++number) {
      const bool yes = std::find(c.Yes.begin(), c.Yes.end(), number) != c.Yes.end();
      EXPECT_EQ(test::StandardTrite(*msg, number), yes ? kTriteYes : kTriteNo) << number;
    }
    // A type that the case leaves out is expected as 0 in the result code, as with BC in the
    // mailing-list case.
    auto count = [&](int type) {
      const auto found = c.Counts.find(type);
      return std::to_string(found == c.Counts.end() ? 0u : found->second);
    };
    const std::string code = test.GetResultCode(msg->GetContentId());
    EXPECT_EQ(CommaTextValue(code, "BC"), count(DCC_CK_BODY)) << code;
    EXPECT_EQ(CommaTextValue(code, "F1"), count(DCC_CK_FUZ1)) << code;
    EXPECT_EQ(CommaTextValue(code, "F2"), count(DCC_CK_FUZ2)) << code;
    EXPECT_EQ(CommaTextValue(code, "ML"), std::string(c.Fixture) == "mailing_list" ? "1" : "0");
    const std::string explanation = DccExplanation(test);
    EXPECT_NE(explanation.find("Queried server \"Fake-1\"."), std::string::npos) << explanation;
    EXPECT_NE(explanation.find("Checksum: "), std::string::npos) << explanation;
  }
}

// A brand made to break the header: the metrics header keeps the brand's
// letters, digits and "-" in its name, and Python's email still reads the
// message as it was, with the header's value; a second judgement replaces the
// header instead of adding one.
TEST(DccTestEvaluate, MetricsHeaderSurvivesAHostileBrand) {
  // Holds line breaks, a header line of its own, markup and a blank line, which would end the
  // header block if it were written as it stands.
  const std::string brand = "Evil: X\r\nInjected: <b>1</b>\r\n\r\nbody";
  ScopedDccFake fake("127.0.29.50", "table",
                     {{DCC_CK_BODY, 12}, {DCC_CK_FUZ1, DCC_TGTS_TOO_MANY}, {DCC_CK_FUZ2, DCC_TGTS_OK}},
                     brand);
  ASSERT_TRUE(fake.Ok()) << fake.Error();
  TDccTest test;
  test.SetName("Dcc");
  TEmailMsgRef msg = test::NetworkFixture("two_relays");
  ASSERT_TRUE(test.Evaluate(*msg, nullptr)) << DccExplanation(test);
  // The explanation keeps the line breaks of the brand and escapes only the angle brackets; the
  // header name further down drops both.
  EXPECT_NE(DccExplanation(test).find("Queried server \"Evil: X\r\nInjected: &lt;b&gt;1&lt;/b&gt;"),
            std::string::npos)
      << DccExplanation(test);
  TDccTest again;  // judged again: the header is replaced
  again.SetName("Dcc again");
  ASSERT_TRUE(again.Evaluate(*msg, nullptr));
  std::string bytes;
  // Saved only after both judgements, so a second metrics header would be in these bytes if one
  // had been added.
  ASSERT_TRUE(msg->SaveToStream(bytes));
  const test::CommandResult python = test::RunPython(R"PY(
import sys, email
from email import policy
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.default)
names = [k for k in m.keys() if k.lower().startswith('x-dcc')]
print(names)
print(m[names[0]] if names else '')
print(m['Subject'], '|', m['Injected'], '|', len(m.defects))
print(m.get_content().splitlines()[0])
)PY", bytes);
  ASSERT_EQ(python.ExitCode, 0) << python.Output;
  const std::vector<std::string> lines = test::OutputLines(python.Output);
  // The script prints four lines when the header value and the others each fit on one; a value
  // with a line break in it would raise the count.
  ASSERT_EQ(lines.size(), 4u) << python.Output;
  // Without its colons, blanks, brackets, slash and line breaks the brand runs together as
  // EvilXInjectedb1bbody. A list of one name also shows that the header was replaced.
  EXPECT_EQ(lines[0], "['X-DCC-EvilXInjectedb1bbody-Metrics']");
  EXPECT_EQ(lines[1].substr(0, 16), "Quorvantis 4711;") << lines[1];
  EXPECT_NE(lines[1].find(" Body=12 Fuz1=MANY Fuz2=OK"), std::string::npos) << lines[1];
  // None means that Python found no Injected header, and 0 that it noted no defects in the
  // message.
  EXPECT_EQ(lines[2], "Weekly offer | None | 0");
  EXPECT_EQ(lines[3], "Dear friend,");
}

// A server that answers with an error, and one that stays silent: the test
// fails with the server's (escaped) words, logs them, and records and caches
// nothing, so the next judgement asks again.
TEST(DccTestEvaluate, FailuresRecordNothing) {
  struct Case {
    const char* Mode;
    const char* Text;
  } cases[] = {
      {"error", "Dcc Query on Fake-1 failed with no &lt;b&gt;way&lt;/b&gt;"},
      {"silent", "Dcc Query on Fake-1 failed with Timed out"},
  };
  int address = 51;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    ScopedDccFake fake("127.0.29." + std::to_string(address++), c.Mode, {});
    ASSERT_TRUE(fake.Ok()) << fake.Error();
    TDccTest test;
    test.SetName("Dcc");
    test.SetStandardTestNum(70);
    TEmailMsgRef msg = test::NetworkFixture("two_relays");
    EXPECT_FALSE(test.Evaluate(*msg, nullptr));
    // This is what tells a failed query from an answered one whose verdict is no, since Evaluate
    // returns false for both.
    EXPECT_FALSE(test.LastQueryOK());
    const std::string explanation = DccExplanation(test);
    EXPECT_NE(explanation.find("email failed DCC test: \"Dcc\"."), std::string::npos) << explanation;
    EXPECT_NE(explanation.find(c.Text), std::string::npos) << explanation;
    // Unknown and not No, for the test's own number as well: without an answer there is nothing to
    // say about the message.
    for (std::int32_t number : {70, 706, 710, 724})
      EXPECT_EQ(test::StandardTrite(*msg, number), kTriteUnknown) << number;
    // An empty code shows that no result was kept under this message's content id.
    EXPECT_EQ(test.GetResultCode(msg->GetContentId()), "");
  }
}

}  // namespace
}  // namespace halvorn
