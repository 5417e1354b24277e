// The dictionary-attack test: recipients tried from a list against people
// who really share a message, its result code ("VA" rounded as Python's
// round does), its inputs and its stored threshold.
#include "classify/network_tests/dictionary_attack_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/framework/test_numbers.h"
#include "classify/network_tests/network_tests_support.h"
#include "classify/simple/simple_tests_support.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"

namespace halvorn {
namespace {

using test::MessageFromBytes;

// Each address after the first starts a new line with a leading blank, which makes it a
// continuation of the same To header. Without the blank, it would be read as a header line of its
// own.
std::string MessageTo(const std::vector<std::string>& recipients) {
  std::string to;
  for (const std::string& r : recipients) to += (to.empty() ? "" : ",\r\n ") + r + "@example.test";
  return "From: a@sender.test\r\nTo: " + to + "\r\nSubject: Hi\r\n\r\nHello\r\n";
}

// The names differ only in the number at their end, jsmith0 to jsmith19 for a count of 20, so each
// one has a close match among the others.
std::vector<std::string> Tried(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("jsmith" + std::to_string(i));
  return names;
}

TEST(DictionaryAttackTest, TriedNamesPassAndRealOnesFail) {
  struct Case {
    const char* Name;
    std::vector<std::string> Recipients;
    bool Passes;
  } cases[] = {
      {"tried names", Tried(20), true},
      {"200 tried names", Tried(200), true},
      {"people", {"alice", "robert", "xu", "margarethe", "k.oyelaran"}, false},
  };
  // Collected by case position for the comparison after the loop: index 0 is the 20 tried names
  // and index 2 the people, so the order of the cases matters.
  std::vector<double> matches;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TEmailMsgRef msg = MessageFromBytes(MessageTo(c.Recipients));
    TDictionaryAttackTest test;
    test.SetName("Dict");
    test.SetThreshold(60);
    test.SetStandardTestNum(70);
    EXPECT_EQ(test.Evaluate(*msg, nullptr), c.Passes);
    // Read after Evaluate, which works out the likeness for this message.
    const double match = test.RecipientMatch();
    matches.push_back(match);
    EXPECT_EQ(test::StandardTrite(*msg, 70), c.Passes ? kTriteYes : kTriteNo);
    // 741 only for a likeness above 30.
    EXPECT_EQ(test::StandardTrite(*msg, TESTNUM_DICT_ATTACK),
              match > 30 ? (c.Passes ? kTriteYes : kTriteNo) : kTriteUnknown);
    const std::string code = test.GetResultCode(msg->GetContentId());
    ASSERT_FALSE(code.empty());
    // The default of -1 stands out from any rounded likeness, so a missing or unreadable VA fails
    // the comparison with Python.
    const std::int32_t va = StrToIntDef(CommaTextValue(code, "VA"), -1);
    // Python rounds halves to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4. The likeness
    // goes over as text that reads back as the same number, so both sides round one value.
    const auto python = test::RunPython("print(round(float(input())))", ShortestFloatText(match) + "\n");
    EXPECT_EQ(std::to_string(va) + "\n", python.Output);
    // The inputs are VA's binary digits, least significant first.
    const TVectorFloat inputs = test.BuildNNInputs(code);
    // Seven binary digits reach 127, enough for a percentage up to 100.
    ASSERT_EQ(inputs.size(), 7u);
    for (int bit = 0; bit < 7; ++bit) EXPECT_EQ(inputs[bit], (va >> bit & 1) ? 1.0 : 0.0) << bit;
  }
  EXPECT_GT(matches[0], matches[2]);
}

// A Python-made message to 51 tried names, its To header folded over many
// lines with display names: the same likeness as the bare addresses on one
// line.
TEST(DictionaryAttackTest, FoldedRecipientsOfAPythonMadeMessage) {
  TDictionaryAttackTest folded, plain;
  for (TDictionaryAttackTest* t : {&folded, &plain}) {
    t->SetName("Dict");
    t->SetThreshold(60);
  }
  TEmailMsgRef msg = test::NetworkFixture("tried_names");
  EXPECT_TRUE(folded.Evaluate(*msg, nullptr));
  // These are the same 51 names without display names, so only the writing of the header differs
  // between the two messages.
  TEmailMsgRef same = MessageFromBytes(MessageTo(Tried(51)));
  EXPECT_TRUE(plain.Evaluate(*same, nullptr));
  EXPECT_DOUBLE_EQ(folded.RecipientMatch(), plain.RecipientMatch());
}

TEST(DictionaryAttackTest, RoundsHalvesToEvenAndStoresTheThreshold) {
  TDictionaryAttackTest test;
  // A threshold of 0 counts as not given, so Validate refuses it.
  test.SetThreshold(0);
  EXPECT_EQ(test.Validate(), "there is no threshold probability specified.");
  test.SetThreshold(45);
  EXPECT_EQ(test.Validate(), "");
  EXPECT_EQ(test.Describe(), "the average best match between recipients is greater than 45.");
  // 5 is 1 + 4 and sets inputs 0 and 2; 100 is 4 + 32 + 64 and sets inputs 2, 5 and 6. The "x" is
  // no number and leaves all inputs at 0.
  struct Case {
    const char* Va;
    std::vector<double> Inputs;
  } cases[] = {{"5", {1, 0, 1, 0, 0, 0, 0}}, {"100", {0, 0, 1, 0, 0, 1, 1}}, {"x", {0, 0, 0, 0, 0, 0, 0}}};
  for (const Case& c : cases)
    EXPECT_EQ(test.BuildNNInputs(std::string("VA=") + c.Va), c.Inputs) << c.Va;

  const std::string path = test::OutputFolder("DictAttack") + "/rules.ini";
  {
    TQuorIniFile ini(path);
    test.SetName("Dict");
    test.SaveToIni(ini);
    TDictionaryAttackTest loaded;
    // The loading test gets the name that the settings were saved under, and its threshold is left
    // for LoadFromIni to set.
    loaded.SetName("Dict");
    loaded.LoadFromIni(ini);
    EXPECT_EQ(loaded.Threshold(), 45);
  }
  // The scale does not start at zero and has already reached 100 at 97. The function is called on
  // the class, so no threshold of a test enters into it.
  EXPECT_DOUBLE_EQ(TDictionaryAttackTest::AttackProbability(0), 45.49);
  EXPECT_DOUBLE_EQ(TDictionaryAttackTest::AttackProbability(97), 100);
}

}  // namespace
}  // namespace halvorn
