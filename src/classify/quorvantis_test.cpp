/*
 * Judges a message by ten sub-tests, four phrase lists and the central service's records, and
 * feeds the outcome to a network with one layer of weights. Evaluate gathers everything in a local
 * TMessageState and publishes it under the test lock; GetResultCode writes that state and nine
 * sub-tests' own codes as one comma text. BuildNNInputs works from such a text alone, so a message
 * judged earlier can be scored, reported or learnt from again without the message. The input
 * positions are used alike by the names in the constructor, by kGroups, BuildNNInputs and
 * FitSettings, so a change to one must be made in the others.
 */
#include "classify/quorvantis_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/bayes/bayesian_tests.h"
#include "classify/content/phishing_check.h"
#include "classify/framework/test_numbers.h"
#include "classify/network_tests/dcc_test.h"
#include "classify/network_tests/dictionary_attack_test.h"
#include "classify/network_tests/qch_tests.h"
#include "classify/network_tests/spam_assassin_test.h"
#include "classify/network_tests/surbl_test.h"
#include "classify/network_tests/valid_ret_addr_test.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/regex/phrase_wildcards.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/string_library.h"
#include "foundation/text/text_compression.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/header_errors.h"
#include "message/message_checksums.h"

namespace halvorn {

namespace {

// Held as 64 bits so that the sums clamped against it below are computed in 64 bits and cannot
// overflow first.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The header errors the flagship never keeps, and the ones its code drops.
constexpr std::uint32_t kUnkeptHeaderErrors =
    (1u << 11) | (1u << 14) | (1u << 15) | (1u << 16) | (1u << 18) | (1u << 19);
// These bits stay in the published state and leave only when the code is written or read. With the
// unkept ones they silence nine of the twenty inputs, so eleven header errors can reach the
// network.
constexpr std::uint32_t kDroppedHeaderErrors = (1u << 3) | (1u << 9) | (1u << 10);
constexpr int kHeaderErrorCount = 20;

// The index is both the bit number in the header's flags and the offset from inHeaderErrors, so an
// entry may not be moved or removed by itself: bit 17 is "heReceivedFromNameIP" and lights input
// inHeaderErrors + 17.
const char* const kHeaderErrorNames[kHeaderErrorCount] = {
    "heMissingEndBoundary",          "heMalformedParameter",
    "heMissingContentType",          "heMissingContentTransferEncoding",
    "heNonBinaryEncodingOfMultipart", "heUnknownContentTransferEncoding",
    "heIllegalCharsInFileName",      "heCharsetWithoutText",
    "heUnspecifiedDisposition",      "heReceivedLineNotWraped",
    "heReceivedOutOfOrder",          "heReceivedDateMissing",
    "heReceivedDateYearLast",        "heReceivedDate12HrClock",
    "heReceivedDateTimeNotPadded",   "heReceivedFromNameMissing",
    "heReceivedFromNameNotADomain",  "heReceivedFromNameIP",
    "heReceivedFromPTRNotDomain",    "heReceivedByNameMissing"};

// The four phrase lists in the order they are searched, with the words of
// their explanation line.
struct TPhraseListUse {
  // The built-in list's number, by which MatchedPhrase finds the entry and MatchPhrases looks up
  // the list's name.
  int List;
  // Number of the standard test that records whether this list matched.
  std::int32_t StandardTest;
  // Appended directly after the closing quote of the phrase, hence the leading blank.
  const char* Where;
};
// The position here is also the index into FPhrases, so MatchPhrases and MatchedPhrase must both
// go by this table.
const TPhraseListUse kPhraseLists[4] = {
    {bplPornographicKeywords, 782, " which was found in your Pornographic Phrases list"},
    {bplSexualWordList, 783, " which was found in your Sexual Phrases list"},
    {bplProfanityList, 784, " which was found in your Profanity list"},
    {bplMiscellaneousKeywords, 785, " which was found in your miscellaneous keywords list"},
};

constexpr int kQuorvantisExplanationLevel = 5;

// The sub-tests' groups of inputs, in input order, with their code keys.
struct TGroup {
  // BuildNNInputs casts this sub-test to TNNTest, so a test that is no TNNTest must not be entered
  // in the table.
  TQuorvantisTest::TSubTest Test;
  // The sub-test's input i becomes input Start + i of the whole network.
  int Start;
  // The same key must be used by GetResultCode, which stores the sub-test's own code under it.
  const char* Key;
};
// The two Bayesian tests are absent because their codes are read for a probability and binned by
// decile, and the QCH category test because it has no code of its own in the result.
const TGroup kGroups[] = {
    {TQuorvantisTest::stReturnAddress, TQuorvantisTest::inReturnAddress, "VR"},
    {TQuorvantisTest::stRuleSet, TQuorvantisTest::inRuleSet, "SA"},
    {TQuorvantisTest::stDcc, TQuorvantisTest::inDcc, "DC"},
    {TQuorvantisTest::stDictionaryAttack, TQuorvantisTest::inDictAttack, "DA"},
    {TQuorvantisTest::stBlockList, TQuorvantisTest::inBlockList, "BH"},
    {TQuorvantisTest::stHtml, TQuorvantisTest::inHtml, "HT"},
    {TQuorvantisTest::stUriBlockList, TQuorvantisTest::inUriBlockList, "SB"},
};

// Makes the label only: k = 3 gives "30%-40%". The range that rounding really sends to that input
// is told by DecileInputCovers.
std::string DecileName(int k) {
  return std::to_string(k * 10) + "%-" + std::to_string(k * 10 + 10) + "%";
}

// The decile groups of inputs (CodeDecile's binning, and the flattened
// checksums' alike).
constexpr int kDecileGroups[] = {TQuorvantisTest::inBayes, TQuorvantisTest::inUniqueness,
                                 TQuorvantisTest::inFlattened};

// An integer value of a stored code; nothing when missing or unreadable.
std::optional<std::int32_t> CodeInt(const std::string& code, std::string_view key) {
  // Returning nothing rather than 0 lets a caller tell a missing value from a stored zero; the
  // category scores, for instance, fall back to 50 when missing but keep a stored 0.
  std::int32_t value = 0;
  if (!TryStrToInt(CommaTextValue(code, key), value)) return std::nullopt;
  return value;
}

// The decile of a stored probability: the integer nearest to p x 10 (halves
// to even), at most 9; nothing for a missing, unreadable or infinite value.
std::optional<std::int32_t> CodeDecile(const std::string& text) {
  // Negative values are kept, since BuildNNInputs reads them as marks for "no probability".
  // Examples: 0.25 gives 2.5 and so 2, 0.97 gives 10 and so 9, -1 gives -10.
  double p = 0;
  if (!TryStrToFloat(text, p) || !std::isfinite(p)) return std::nullopt;
  const double k = std::nearbyint(p * 10);
  if (k >= 9) return 9;
  // Converting a double that does not fit an int32 is undefined, so a hugely negative value is
  // answered as the smallest int32 before the cast; it still counts as negative.
  if (k < -1e9) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(k);
}

// Missing, unreadable and negative values all become 0, which keeps a negative number from turning
// into a huge unsigned one on its way to EncodeNumberToInputs.
std::uint32_t CodeNonNegative(const std::string& code, std::string_view key) {
  const std::optional<std::int32_t> value = CodeInt(code, key);
  return value && *value > 0 ? static_cast<std::uint32_t>(*value) : 0u;
}

// Takes 64 bits so that the unclamped sums of Evaluate can be passed directly: 125 becomes 100 and
// -5 becomes 0.
std::int32_t HeldScore(std::int64_t score) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(score, 0, 100));
}

// The central service's number of the message with this content key; 0
// when the message or its number is unknown.
std::int32_t QchMsgIdOf(std::int32_t key) {
  // Keys of 0 or less are answered without a lookup; GetResultCode and ShowCategoryProbabilities
  // may both pass 0 when no message is known.
  if (key <= 0) return 0;
  TBorrowedEmailInfo record;
  if (!AcquireEmailInfo(key, record.Ref()) || !record.Get()) return 0;
  return record.Get()->QCHMsgId();
}

// Both ends are included, and each test gives one letter even when it was not recorded, so letter
// i always belongs to test first + i. BuildNNInputs depends on that position and looks for 'y'.
std::string TriteLetters(const TTriteArray& trites, int first, int last) {
  std::string letters;
  for (int i = first; i <= last; ++i) letters += TriteToChar(TriteGet(trites, i));
  return letters;
}

}  // namespace

// ---- Creation

TQuorvantisTest::TQuorvantisTest() : TNNTest(kInputs, "QuorvantisTest NN", {}) {
  // The name is given before the test is stored, and the enumeration value is the slot in
  // FSubTests; SubTest relies on each slot being filled here.
  auto make = [this](TSubTest which, std::unique_ptr<TTest> test, const char* name) {
    test->SetName(name);
    FSubTests[which] = std::move(test);
  };
  make(stQchCategory, std::make_unique<TQCHCategoryTest>(), "Quorvantis QCH Category Test");
  {
    // Configured through its own type first, because make takes it as a plain TTest; the same
    // holds for the block-list test below.
    auto test = std::make_unique<TValidRetAddrTest>();
    test->SetTestLevel(acl_Data);
    make(stReturnAddress, std::move(test), "Quorvantis Valid Return Address Test");
  }
  make(stRuleSet, std::make_unique<TSpamAssassinTest>(), "Quorvantis SpamAssassin Test");
  make(stDcc, std::make_unique<TDccTest>(), "Quorvantis Dcc Test");
  make(stDictionaryAttack, std::make_unique<TDictionaryAttackTest>(),
       "Quorvantis Dictionary Attack Test");
  {
    auto test = std::make_unique<TBlackHoleTest>();
    test->SetServerName(TBlackHoleTest::kAnyEnabled);
    test->SetIPNumber(TBlackHoleTest::kLastExternalRelay);
    make(stBlockList, std::move(test), "Quorvantis BlackHole Test");
  }
  make(stBayesian, std::make_unique<TBayesianTest>(), "Quorvantis Bayesian test");
  make(stUniqueness, std::make_unique<TBayesianUniquenessTest>(),
       "Quorvantis Bayesian Uniqueness test");
  make(stHtml, std::make_unique<THTMLCheck>(), "Quorvantis HTML Check");
  make(stUriBlockList, std::make_unique<TSURBLTest>(), "Quorvantis SURBL Test");

  // Two layers, the inputs and one output, mean that each input has a single weight and no hidden
  // layer stands between. Clear goes first so that no layer of the base class's construction
  // remains.
  TQuorNeuralNet& net = Net();
  net.Clear();
  net.AddLayer(kInputs);
  net.AddLayer(1);
  net.Init();
  net.SetContinueTeach(true);
  net.SetEpoch(true);
  net.SetAutoInit(false);
  net.SetName("QuorvantisTest NN");

  // The names must be added in the order of the input positions, since a name belongs to an input
  // only by its place in this list. One name too many or too few shifts the labels of all later
  // inputs.
  std::vector<std::string> names;
  names.reserve(kInputs);
  // Takes over a sub-network's own names, so a group's labels follow the sub-test. It needs the
  // sub-tests to exist already, which is why the names come after the make calls.
  auto subNames = [&](TSubTest which) {
    for (std::string& name : static_cast<TNNTest&>(SubTest(which)).Net().InputNames())
      names.push_back(std::move(name));
  };
  names.push_back("QUOR_SPAM");
  for (int i = 0; i < 16; ++i) names.push_back("SpamChkSmStats" + std::to_string(i));
  for (int i = 0; i < 16; ++i) names.push_back("PersChkSmStats" + std::to_string(i));
  for (int i = 0; i < 10; ++i) names.push_back("RepFactor" + std::to_string(i));
  for (int i = 0; i < 7; ++i) names.push_back("Match90" + std::to_string(i));
  for (int i = 0; i < 8; ++i) names.push_back("Seen90" + std::to_string(i));
  // The first eight characters of the standard test's name are cut off; twelve attachment names
  // and, in the next loop, four phrase names must result, as BuildNNInputs reads that many letters
  // for "AT" and "PH".
  for (int n = TESTNUM_ATTACH_RISK_LOW; n <= TESTNUM_ATTACH_NO_NAME; ++n)
    names.push_back(std::string(NamedStandardTestName(n)).substr(8));
  for (int n = TESTNUM_LITE_PORN; n <= TESTNUM_LITE_MISC; ++n)
    names.push_back(std::string(NamedStandardTestName(n)).substr(8));
  for (const char* name : kHeaderErrorNames) names.push_back(name);
  subNames(stReturnAddress);
  subNames(stRuleSet);
  subNames(stDcc);
  subNames(stDictionaryAttack);
  subNames(stBlockList);
  subNames(stHtml);
  for (int h = 0; h < 24; ++h) names.push_back("Arrived " + std::to_string(h) + ":00 hrs");
  for (int k = 0; k < 10; ++k) names.push_back("Bayesian prob " + DecileName(k));
  names.push_back("Bayesian not enough data.");
  for (int k = 0; k < 10; ++k) names.push_back("Bayesian Uniqueness " + DecileName(k));
  names.push_back("Bayesian too few words.");
  names.push_back("Bayesian very few occurances.");
  names.push_back("Unknown X-Mailer");
  names.push_back("Unknown html tags");
  names.push_back("Too many unknown html tags");
  for (int k = 0; k < 10; ++k) names.push_back("flattened Bays chks " + DecileName(k));
  names.push_back("Few words+picture");
  subNames(stUriBlockList);
  // Holds the list to exactly one name per input: a surplus is cut and missing names become empty.
  names.resize(kInputs);
  net.SetInputNames(std::move(names));

  // Comes last because it resets sub-tests and loads weights and bindings, so both the sub-tests
  // and the network's layers must be in place.
  ResetStats();
}

// Gives the range that CodeDecile's rounding sends to an input: offset 0 is "0-5 %", offset 3 is
// "25-35 %" and offset 9 is "85-100 %", so the outer two are not ten wide. An input outside the
// three decile groups gives an empty text.
std::string TQuorvantisTest::DecileInputCovers(int input) {
  for (const int start : kDecileGroups) {
    if (input < start || input >= start + 10) continue;
    const int k = input - start;
    const int low = k == 0 ? 0 : k * 10 - 5;
    const int high = k == 9 ? 100 : k * 10 + 5;
    return std::to_string(low) + "-" + std::to_string(high) + " %";
  }
  return {};
}

TQuorvantisTest::~TQuorvantisTest() {
  // The order the sub-tests go in: the Bayesian pair last.
  for (TSubTest which : {stQchCategory, stReturnAddress, stRuleSet, stDcc, stDictionaryAttack,
                         stBlockList, stHtml, stUriBlockList, stBayesian, stUniqueness})
    FSubTests[which].reset();
}

// A number outside the array raises std::out_of_range. The reference is good only as long as this
// object lives, and it is not const although the method is.
TTest& TQuorvantisTest::SubTest(TSubTest which) const {
  return *FSubTests.at(static_cast<std::size_t>(which));
}

// Answers a copy made under the lock, so the caller sees one message's state even while another
// evaluation publishes its own.
TQuorvantisTest::TMessageState TQuorvantisTest::State() const {
  TCriticalSectionGuard guard(TestLock());
  return FState;
}

TBlackHoleTest& TQuorvantisTest::BlockListTest() const {
  return static_cast<TBlackHoleTest&>(SubTest(stBlockList));
}

THTMLCheck& TQuorvantisTest::HtmlTest() const {
  return static_cast<THTMLCheck&>(SubTest(stHtml));
}

// Empty for a list number not in kPhraseLists, and also when that list matched nothing in the
// message last evaluated. Evaluate clears the phrases at its start, so an empty answer may also
// mean that an evaluation is under way.
std::string TQuorvantisTest::MatchedPhrase(int list) const {
  for (std::size_t i = 0; i < 4; ++i) {
    if (kPhraseLists[i].List != list) continue;
    TCriticalSectionGuard guard(TestLock());
    return FPhrases[i];
  }
  return {};
}

// These are the findings published together with FState, not the HTML test's current ones, which
// may already belong to the next message.
THTMLCheck::TFindings TQuorvantisTest::HtmlFindings() const {
  TCriticalSectionGuard guard(TestLock());
  return FHtmlFindings;
}

// ---- Settings

void TQuorvantisTest::SetBlockListNeurons(const std::string& text) {
  // A text that does not expand leaves the present bindings untouched, while an empty text, or one
  // that expands to nothing, frees them all.
  TBlackHoleTest& blockList = BlockListTest();
  bool empty = text.empty();
  if (!empty) {
    try {
      // Expanded here only to learn whether anything is in it; SetNeuronsText gets the text in its
      // stored form.
      empty = ExpandTextCopy(text).empty();
    } catch (const ECompressionError& error) {
      Log(Name(), std::string("The block-list bindings did not expand: ") + error.what(), 5,
          true);
      return;
    }
  }
  if (empty)
    blockList.SetNeurons({});
  else if (!blockList.SetNeuronsText(text))
    Log(Name(), "The block-list bindings did not expand", 5, true);
  // The input names depend on the bindings, so they are rebuilt after either outcome above; only
  // the early return skips this, as nothing has changed there.
  blockList.RebuildInputNames();
}

std::string TQuorvantisTest::BlockListNeuronsText() const {
  return BlockListTest().NeuronsText();
}

// Only initialises the network. The shipped weights come back through ResetStats, which loads them
// after its own Init.
void TQuorvantisTest::ResetWeights() {
  Net().Init();
}

void TQuorvantisTest::SaveToIni(TQuorIniFile& ini) {
  TNNTest::SaveToIni(ini);
  // The bindings live in the block-list sub-test, so they are written here beside what the base
  // class saves, in the same section.
  ini.WriteString(SectionName(), "BlackHoleTestNeurons", BlockListNeuronsText());
}

void TQuorvantisTest::LoadFromIni(TQuorIniFile& ini) {
  TNNTest::LoadFromIni(ini);
  // A section without this entry reads as an empty text and so leaves no bindings; the defaults
  // are put in by ResetStats alone.
  SetBlockListNeurons(ini.ReadString(SectionName(), "BlackHoleTestNeurons", ""));
}

std::string TQuorvantisTest::Describe() {
  return "This test is a collection of other tests designed to meet the needs of most users.";
}

// ---- Statistics

void TQuorvantisTest::ResetStats() {
  // Calls TTest's reset directly, passing over TNNTest, because this method sets the network and
  // its statistics itself further down. The QCH category test and the two Bayesian tests are left
  // out of the loop and keep what they have.
  TTest::ResetStats();
  for (TSubTest which : {stReturnAddress, stRuleSet, stDcc, stDictionaryAttack, stBlockList,
                         stHtml, stUriBlockList})
    SubTest(which).ResetStats();
  // Builds a comma text of two items, the default statistics and then the weights. Adding them to
  // a list lets CommaText do the quoting, so commas inside an item do not split it.
  TStringList items;
  items.Add(kQuorvantisDefaultStats);
  items.Add(std::string(TrimText(ShippedQuorvantisTestWeights())));
  // Must stand before SetStatsText, which puts the shipped weights in; initialising afterwards
  // would wipe them out.
  Net().Init();
  SetStatsText(items.CommaText());
  // A reset brings back exactly the default bindings: the stored form
  // covers 13 and a half of the 50 entries, so the rest are freed first.
  BlockListTest().SetNeurons({});
  SetBlockListNeurons(kQuorvantisDefaultBindings);
}

// ---- Evaluation

void TQuorvantisTest::Preprocess(TEmailMsg& msg) {
  // The HTML, QCH category and Bayesian tests are not prepared here; they take part only from
  // RunSubTests on.
  for (TSubTest which : {stReturnAddress, stRuleSet, stDcc, stDictionaryAttack, stBlockList,
                         stUriBlockList})
    SubTest(which).Preprocess(msg);
}

// Runs the sub-tests one after another and copies each explanation as soon as its test ends. If
// one raises, the lines of the earlier tests are already in the caller's list and can still be
// shown.
void TQuorvantisTest::RunSubTests(TEmailMsg& msg, const std::atomic<bool>* abort,
                                  TSimpleHtml& lines, bool& aborted) {
  auto run = [&](TSubTest which, bool emptyBefore, bool emptyAfter, bool checkAbort) {
    // Once an abort is noted, every later call does nothing, the last three included.
    if (aborted) return;
    // The flag is looked at before a test, not after it. An abort raised during the return-address
    // test is therefore not noted here: the last three run unchecked, aborted stays false and
    // Evaluate goes on to the phrases.
    if (checkAbort && Aborted(abort)) {
      aborted = true;
      return;
    }
    TTest& test = SubTest(which);
    test.Evaluate(msg, abort);
    // The two blank-line switches only space out the explanation. The block-list test has both,
    // and the tests after it bring their blank line behind them, so no two blank lines are added
    // in a row.
    if (emptyBefore) lines.AddLine("", -1, kHtmlKindAll, true);
    test.Explanation().CopyFiltered(lines, 255, 0);
    if (emptyAfter) lines.AddLine("", -1, kHtmlKindAll, true);
  };
  run(stRuleSet, true, false, true);
  run(stDcc, true, false, true);
  run(stDictionaryAttack, true, false, true);
  run(stHtml, true, false, true);
  run(stUriBlockList, true, false, true);
  run(stBlockList, true, true, true);
  run(stReturnAddress, false, true, true);
  run(stQchCategory, false, true, false);
  run(stBayesian, false, true, false);
  run(stUniqueness, false, true, false);
}

void TQuorvantisTest::MatchPhrases(TEmailMsg& msg) {
  std::string subject;
  std::string from;
  bool hasFrom = false;
  {
    // The lock covers only the reading of the header; the strings are copies, so the long phrase
    // search runs without it.
    TCriticalSectionGuard guard(msg.MessageLock());
    if (TEmailHeader* header = msg.GetHeader()) {
      header->GetSubject(subject);
      hasFrom = header->GetValue("from", from);
    }
  }
  // Two blanks, the subject, the sender and each line of the plain text,
  // each followed by a blank, and one blank more; made in one buffer of its
  // exact size, so that a large message's text is not held in several
  // growing copies at once.
  std::string padded;
  {
    // The list of lines lives only in this block, so its memory is released before the search
    // begins.
    TStringList plain;
    msg.GetPlainText(plain, false);
    // The 4 stands for two leading blanks, the one after the subject and the closing one. Subject
    // "Hi", sender "a@b" and one line "Yo" need 4 + 2 + 4 + 3 = 13 characters, exactly what is
    // appended.
    std::size_t size = 4 + subject.size() + (hasFrom ? from.size() + 1 : 0);
    for (int i = 0; i < plain.Count(); ++i) size += plain[i].size() + 1;
    padded.reserve(size);
    padded.append("  ").append(subject).append(" ");
    if (hasFrom) padded.append(from).append(" ");
    for (int i = 0; i < plain.Count(); ++i) padded.append(plain[i]).append(" ");
  }
  padded.append(" ");

  std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList();
  std::array<std::string, 4> found;
  for (std::size_t i = 0; i < 4; ++i) {
    const TPhraseListUse& use = kPhraseLists[i];
    const TBuiltInPhraseListInfo* info = BuiltInPhraseListInfo(use.List);
    std::shared_ptr<TPhrases> list = lists && info ? lists->FindList(info->Name) : nullptr;
    // With no such list the standard test is not recorded at all, neither as hit nor as miss.
    if (!list) continue;
    list->PurgeExpired();
    std::string piece;
    std::string entry;
    // A match counts only when its entry has text, since the entry is what is explained and
    // stored.
    const bool hit = list->FindMatch(padded, piece, false, &entry) >= 0 && !entry.empty();
    // Recorded for a miss too, so that the result code can tell "searched, not found" from "not
    // searched".
    RecordStandardTestAt(msg, use.StandardTest, hit);
    if (!hit) continue;
    found[i] = entry;
    AddExplanation("This email contained the phrase \"" + entry + "\"" + use.Where,
                   kQuorvantisExplanationLevel);
    const std::string listName = info->Name;
    // The list of banned phrases is read, extended and written back within one WithInfo call, and
    // the new item has the form entry=list name.
    msg.WithInfo([&](TEmailInfo& record) {
      TStringList banned = record.BannedPhrases();
      banned.Add(entry + "=" + listName);
      record.SetBannedPhrases(banned);
    });
  }
  // All four results are swapped in under one lock; a reader never sees some phrases of this
  // message and some of the last.
  TCriticalSectionGuard guard(TestLock());
  FPhrases = std::move(found);
}

// Looks for signs of bulk mail in falling order: a mailing-list header gives 100, X-Return_Path
// 90, and Precedence "list" or "bulk" 100. The DCC counts are asked only if none of these headers
// is there. Evaluate must call this before it adds the sightings to BulkScore.
void TQuorvantisTest::ScoreFromHeaders(TEmailMsg& msg, TMessageState& state) {
  static const char* const kListHeaders[] = {"List-Software",  "List-Digest",    "List-Help",
                                             "List-Subscribe", "List-Unsubscribe", "List-Post",
                                             "List-Owner",     "List-Archive"};
  static const char* const kListHeaders2[] = {"List-ID", "Mailing-List", "Errors-To",
                                              "X-BeenThere"};
  // Stays empty when nothing was found, and BulkScore then keeps the value it had.
  std::optional<std::int32_t> bulk;
  bool precedence = false;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    // Leaves the whole method, so a message without a header does not get a score from DCC either.
    if (header == nullptr) return;
    // Only the presence of a header matters; one with an empty value counts as well.
    auto any = [header](const auto& names) {
      for (const char* name : names)
        if (header->IndexOfName(name) >= 0) return true;
      return false;
    };
    std::string value;
    if (any(kListHeaders) || any(kListHeaders2)) {
      bulk = 100;
    } else if (header->IndexOfName("X-Return_Path") >= 0) {
      bulk = 90;
    } else if (header->GetValue("Precedence", value)) {
      // Any Precedence header keeps DCC from being asked. With "Precedence: first-class" no score
      // is set at all.
      precedence = true;
      value = LowerCase1252(TrimText(value));
      if (value == "list" || value == "bulk") bulk = 100;
    }
  }
  if (!bulk && !precedence) {
    const TDccTest& dcc = static_cast<TDccTest&>(SubTest(stDcc));
    // The sub-test remembers only its last message, so its counts are used only when they belong
    // to this one and the query succeeded.
    if (dcc.LastMsgKey() == msg.GetContentId() && dcc.LastQueryOK()) {
      auto counts = [](std::uint32_t n) { return n > 0 && n != 16777216u; };
      if (counts(dcc.BodyCount()) || counts(dcc.Fuz1Count()) || counts(dcc.Fuz2Count()))
        bulk = 100;
    }
  }
  if (bulk) state.BulkScore = *bulk;
}

bool TQuorvantisTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  // Step 1: everything of the message judged before goes.
  ClearExplanation();
  // Nobody else can see this object while the steps fill it, so they need no test lock for it.
  TMessageState state;  // published whole at the end
  {
    TCriticalSectionGuard guard(TestLock());
    FPhrases = {};
    FHtmlFindings = {};
  }
  // Copied under the message lock, so the later loops and finish can go through the records
  // without holding it.
  TMsgSearchRecArray records;
  std::string contentType;
  bool hasContentType = false;
  std::string mailer;
  bool hasMailer = false;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    records = msg.SearchRecs();
    if (TEmailHeader* header = msg.GetHeader()) {
      hasContentType = header->GetValue("Content-Type", contentType);
      hasMailer = header->GetValue("x-mailer", mailer) || header->GetValue("user-agent", mailer);
    }
  }

  // Steps 2 to 22; the final step runs also when a step raises.
  auto finish = [&] {
    // Completes the state with what can be read from the message whatever happened before, then
    // publishes it. It runs exactly once: as the failure action if a step raises, otherwise by the
    // call at the end, which an aborted run reaches too.
    TEmailHeader* header = nullptr;
    {
      TCriticalSectionGuard guard(msg.MessageLock());
      header = msg.GetHeader();
      if (header != nullptr) state.HeaderErrors = header->GetFlags() & ~kUnkeptHeaderErrors;
      // Leaves bits 0 to 19, one for each name in kHeaderErrorNames.
      state.HeaderErrors &= (1u << kHeaderErrorCount) - 1;
    }
    msg.WithInfo([&](TEmailInfo& info) { state.StandardTests = info.StandardTests(); });
    state.MailingList = msg.HasMailingListHeaders();
    for (const TMsgSearchRec& record : records)
      if (record.Kind == kMatchFlattened) {
        // The first flattened record decides. Without one the field keeps its initial value, and
        // GetResultCode leaves "BS" out if that is negative.
        state.Flattened = record.TimesEncountered;
        break;
      }
    // After an abort or a failure the HTML test may still hold the previous message; the key
    // comparison then gives empty findings instead of foreign ones.
    const THTMLCheck::TFindings findings = HtmlTest().LastMsgKey() == msg.GetContentId()
                                               ? HtmlTest().Findings()
                                               : THTMLCheck::TFindings{};
    // The state, the findings and the message key in one step, so that a
    // reader's code always describes one message.
    TCriticalSectionGuard guard(TestLock());
    FState = state;
    FHtmlFindings = findings;
    CacheResult(msg, true);
  };

  UndoOnFailure(
      [&] {
        // Without a Content-Type header both tests remain unrecorded rather than being recorded as
        // "no".
        if (hasContentType) {
          RecordStandardTestAt(msg, TESTNUM_LITE_MULTI_RELAT,
                               WildcardFind(contentType, "*Multipart/Related*", false));
          RecordStandardTestAt(msg, TESTNUM_LITE_HAS_ATTACH,
                               WildcardFind(contentType, "*Multipart/Mixed*", false));
        }
        if (records.empty())
          AddExplanation("No information on this email was returned by the Quorvantis server.",
                         kQuorvantisExplanationLevel);

        // Step 5: a mailer the user's own mail never showed.
        TBayesianDictionaryRef personal = PersonalBayesianDictionary();
        if (hasMailer) {
          // The hash is kept even when no personal dictionary is open, because the result code
          // carries it and UserCategorised can learn it later.
          state.MailerHash = CheckSumOfText(mailer);
          if (personal)
            RecordStandardTestAt(msg, TESTNUM_UNKNOWN_XMAILER,
                                 personal->GetCount(state.MailerHash) == 0);
        }
        // Step 6: HTML tags the user's own mail never showed.
        // (The tags go before the sub-tests run: they take a large
        // message's room of their own.)
        {
          // The tags are needed only inside this block; what outlives it is their hashes, again
          // kept with or without a dictionary.
          TStringList tags;
          if (msg.GetHtmlTags(tags, false) && tags.Count() > 0) {
            BuildWordChains(tags, &CheckSumOfText, 1);
            for (int i = 0; i < tags.Count(); ++i)
              state.TagHashes.push_back(static_cast<std::uint32_t>(tags.Numbers(i)));
            if (personal) {
              // The share is judged twice: 0.01 records only the first test as true, 0.03 records
              // both, and 0 neither.
              const long double unseen = UnseenFeatureShare(tags, *personal);
              RecordStandardTestAt(msg, TESTNUM_UNKNOWN_HTML_TAG, unseen > 0.0000001L);
              RecordStandardTestAt(msg, TESTNUM_UNKNOWN_HTML_TAGS, unseen > 0.025L);
            }
          }
        }

        // Steps 7 to 11: what the central service's records say.
        {
          TCriticalSectionGuard guard(msg.MessageLock());
          // A value that is not finite becomes 0, and the upper bound keeps the later conversion
          // to an integer defined and the number readable as an int32 when it returns from the
          // code.
          const double factor = msg.GetRepetitionFactor();
          state.RepetitionFactor =
              std::isfinite(factor) ? std::clamp(factor, 0.0, double(kInt32Max)) : 0.0;
        }
        std::int64_t sightings = 0;
        // A later repetition record replaces an earlier one. Strong matches are summed: two
        // records with overlap 0.9 or more, seen 3 and 4 times, give StrongMatches 2 and 7
        // sightings. Negative counts add nothing, and the sum stops at the largest int32.
        for (const TMsgSearchRec& record : records) {
          if (record.Kind == kMatchRepetition) state.Statistics = record;
          if (record.Kind == kMatchMessage && QchMatchOverlap(record) >= 0.9) {
            ++state.StrongMatches;
            sightings = std::min<std::int64_t>(
                kInt32Max, sightings + std::max<std::int32_t>(0, record.TimesEncountered));
          }
        }
        state.Sightings = static_cast<std::int32_t>(sightings);
        if (state.StrongMatches > 0) {
          AddExplanation(std::to_string(state.StrongMatches) +
                             " different emails have been received by Quorvantis users that "
                             "are at least a 90% match to this one.",
                         kQuorvantisExplanationLevel);
          AddExplanation("These emails have been seen a total of " +
                             std::to_string(state.Sightings) + " times.",
                         kQuorvantisExplanationLevel);
        }
        AddExplanation("This email has a repetition factor of " +
                           std::to_string(static_cast<std::int64_t>(state.RepetitionFactor)) + ".",
                       kQuorvantisExplanationLevel);
        // Records fifteen steps, each twice the one before, so lower steps stay true as the count
        // grows. With 7 sightings the steps 1, 2 and 4 are true, and 8 up to 16384 are false.
        for (int k = 0; k <= 14; ++k)
          RecordStandardTestAt(msg, TESTNUM_QUOR_SEEN_1 + k, sightings >= (std::int64_t{1} << k));
        {
          TCriticalSectionGuard guard(msg.MessageLock());
          if (TEmailHeader* header = msg.GetHeader()) state.ArrivalHour = header->GetArrivalHour();
        }

        // Step 13: the sub-tests, their lines in the explanation's order.
        TSimpleHtml lines;
        bool aborted = false;
        // If a sub-test raises, the lines gathered so far are still added to the explanation. The
        // block after this call does the same for the normal and the aborted case, so the lines
        // are added once either way.
        UndoOnFailure([&] { RunSubTests(msg, abort, lines, aborted); },
                      [&] {
                        TSimpleHtml all = Explanation();
                        lines.CopyFiltered(all, 255, 0);
                        PublishExplanation(std::move(all));
                      });
        {
          TSimpleHtml all = Explanation();
          lines.CopyFiltered(all, 255, 0);
          PublishExplanation(std::move(all));
        }
        // Leaves only the lambda: finish still publishes the state and caches the result, but the
        // phrases are not searched and the category scores keep their initial values.
        if (aborted) return;

        MatchPhrases(msg);

        // Steps 15 to 21: the scores of the other categories.
        ScoreFromHeaders(msg, state);
        // Needs ScoreFromHeaders to have run. The sums are 64 bits wide and held only at the end:
        // 90 from the headers and 7 sightings make 125, stored as 100.
        std::int64_t bulk = state.BulkScore + 5 * sightings;
        std::int64_t chain = state.ChainLetterScore, petition = state.PetitionScore,
                     legend = state.UrbanLegendScore, hoax = state.HoaxScore,
                     joke = state.JokeScore;
        for (const TMsgSearchRec& record : records) {
          // Uses the same limit of 0.9 as the strong matches above, so a staff category counts
          // only from a record that also counted there.
          if (record.Kind != kMatchMessage || QchMatchOverlap(record) < 0.9) continue;
          // A staff category sets the score to 100 instead of adding to it; the quarters added
          // afterwards can only be cut off again.
          switch (record.Counts.StaffCategory) {
            case Mc_Bulk: bulk = 100; break;
            case Mc_ChainLetter: chain = 100; break;
            case Mc_Petition: petition = 100; break;
            case Mc_UrbanLegend: legend = 100; break;
            case Mc_Hoax: hoax = 100; break;
            case Mc_Joke: joke = 100; break;
            default: break;
          }
        }
        TMsgCategoryCounts weighted{};
        WeightedQchCategoryCounts(records, weighted, 0.5);
        // Cuts the fraction away, so a weighted count of 7 adds 1 and a count below 4 adds
        // nothing.
        auto quarter = [](std::uint16_t n) { return static_cast<std::int64_t>(n * 0.25); };
        bulk += quarter(weighted.Bulk);
        chain += quarter(weighted.ChainLetter);
        petition += quarter(weighted.Petition);
        legend += quarter(weighted.UrbanLegend);
        hoax += quarter(weighted.Hoax);
        joke += quarter(weighted.Joke);
        // Held before CheckPhishing receives it, and held again when stored below, so the score
        // stays within 0 to 100 whatever that call makes of it.
        std::int32_t hoaxScore = HeldScore(hoax);
        CheckPhishing(msg, hoaxScore, Owner());
        std::int64_t virus = msg.GetScore();
        // Each attachment record adds ten per virus count, on top of the message's own score: from
        // 0, a count of 3 gives 30; a next record of staff category virus with count 2 gives 100 +
        // 20, stored as 100. The bound inside the loop keeps the sum small however many records
        // there are.
        for (const TMsgSearchRec& record : records) {
          if (record.Kind != kMatchAttachment) continue;
          if (record.Counts.StaffCategory == Mc_Virus) virus = 100;
          virus = std::min<std::int64_t>(virus + 10 * std::int64_t{record.Counts.Virus}, 1000000);
        }
        state.BulkScore = HeldScore(bulk);
        state.ChainLetterScore = HeldScore(chain);
        state.PetitionScore = HeldScore(petition);
        state.UrbanLegendScore = HeldScore(legend);
        state.HoaxScore = HeldScore(hoaxScore);
        state.JokeScore = HeldScore(joke);
        state.VirusScore = HeldScore(virus);
      },
      finish);
  finish();
  // True even after an abort; the caller has to look at its own flag to tell the difference.
  return true;
}

// ---- Result code

std::string TQuorvantisTest::GetResultCode(std::int32_t msgKey) {
  std::string code;
  TMessageState s;
  std::int32_t key = 0;
  {
    // The base code, the state and the key are read in one hold of the lock, matching the single
    // step in which finish publishes them, so the text cannot mix two messages.
    TCriticalSectionGuard guard(TestLock());
    code = TNNTest::GetResultCode(msgKey);
    // An empty base code is passed on as it is, with none of the values below added.
    if (code.empty()) return code;
    s = FState;
    key = LastMsgKey();
  }
  // Looked up after the lock is released, so the test lock is not held while the message's record
  // is fetched.
  const std::int32_t qchId = QchMsgIdOf(key);
  // The thirty-odd values set into one list, read from the code and written
  // back once (setting each into the text would read and write it each time).
  TStringList codes;
  codes.SetCommaText(code);
  auto set = [&codes](const char* name, const std::string& value) { codes.SetValue(name, value); };
  auto number = [](std::int64_t n) { return std::to_string(n); };
  set("CID", number(key));
  set("QCH", number(qchId));
  set("BP", number(s.BulkScore));
  set("CP", number(s.ChainLetterScore));
  set("PP", number(s.PetitionScore));
  set("UP", number(s.UrbanLegendScore));
  set("HP", number(s.HoaxScore));
  set("JP", number(s.JokeScore));
  set("VP", number(s.VirusScore));
  set("AS", std::string(1, TriteToChar(TriteGet(s.StandardTests, TESTNUM_QUOR_SPAM))));
  set("SC", number(s.Statistics.Counts.CommercialSpam));
  set("PC", number(s.Statistics.Counts.Personal));
  set("RF", number(static_cast<std::int64_t>(s.RepetitionFactor)));
  set("ML", s.MailingList ? "1" : "0");
  // Left out when negative, so that BuildNNInputs finds no value and lights none of the flattened
  // inputs.
  if (s.Flattened >= 0) set("BS", number(s.Flattened));
  set("M9", number(s.StrongMatches));
  set("S9", number(s.Sightings));
  set("HR", number(s.ArrivalHour));
  set("AT", TriteLetters(s.StandardTests, TESTNUM_ATTACH_RISK_LOW, TESTNUM_ATTACH_NO_NAME));
  set("PH", TriteLetters(s.StandardTests, TESTNUM_LITE_PORN, TESTNUM_LITE_MISC));
  set("HE", number(s.HeaderErrors & ~kDroppedHeaderErrors));
  // Each sub-test's code is itself a comma text stored as one value, which is why readers call
  // CommaTextValue twice, first for "BY" and then for "P" within it.
  for (auto [which, name] : {std::pair{stReturnAddress, "VR"}, std::pair{stRuleSet, "SA"},
                             std::pair{stDcc, "DC"}, std::pair{stDictionaryAttack, "DA"},
                             std::pair{stBlockList, "BH"}, std::pair{stHtml, "HT"},
                             std::pair{stBayesian, "BY"}, std::pair{stUniqueness, "BU"},
                             std::pair{stUriBlockList, "SB"}})
    set(name, SubTest(which).GetResultCode(msgKey));
  set("ST", TriteLetters(s.StandardTests, TESTNUM_UNKNOWN_XMAILER, TESTNUM_UNKNOWN_HTML_TAGS));
  // Zero means that no mailer was seen, and UserCategorised likewise ignores a zero.
  if (s.MailerHash != 0) set("XM", IntToHexDigits(s.MailerHash, 8));
  // Each hash is written as four bytes, lowest first, whatever the machine's own order: 0x01020304
  // becomes 04 03 02 01. UserCategorised puts them together in the same order, so the two loops
  // must change together.
  if (!s.TagHashes.empty()) {
    std::string bytes;
    bytes.reserve(s.TagHashes.size() * 4);
    for (std::uint32_t hash : s.TagHashes)
      for (int b = 0; b < 4; ++b) bytes += static_cast<char>((hash >> (8 * b)) & 0xFF);
    set("TC", CompressBytesToText(bytes.data(), bytes.size()));
  }
  return codes.CommaText();
}

// ---- Network inputs

TVectorFloat TQuorvantisTest::BuildNNInputs(const std::string& resultCode) {
  // Everything starts at 0 and the steps below only fill in what the code holds, so a missing or
  // unreadable value simply leaves its inputs dark.
  TVectorFloat inputs(kInputs, 0.0);
  const std::string& code = resultCode;
  auto flag = [&inputs](int index, bool on) {
    if (on) inputs[static_cast<std::size_t>(index)] = 1.0;
  };
  // A text shorter than the group leaves the remaining inputs at 0, and letters beyond the group
  // are ignored. Any letter but 'y' counts as not set.
  auto letters = [&](const char* key, int start, int count) {
    const std::string text = CommaTextValue(code, key);
    for (int i = 0; i < count && i < static_cast<int>(text.size()); ++i)
      flag(start + i, text[static_cast<std::size_t>(i)] == 'y');
  };

  flag(inQuorSpam, CommaTextValue(code, "AS") == "y");
  // Held to 65535 to stay within the range the sixteen inputs are given: a stored 70000 enters as
  // 65535.
  EncodeNumberToInputs(inSpamStats, 0, 65535, 16, std::min(CodeNonNegative(code, "SC"), 65535u),
                       inputs);
  EncodeNumberToInputs(inPersStats, 0, 65535, 16, std::min(CodeNonNegative(code, "PC"), 65535u),
                       inputs);
  // For a message with mailing-list headers the repetition, match and sighting numbers are encoded
  // as 0, whatever the code says. The code keeps the real numbers.
  const bool list = CommaTextValue(code, "ML") == "1";
  EncodeNumberToInputs(inRepetition, 0, 0, 10, list ? 0 : CodeNonNegative(code, "RF"), inputs);
  EncodeNumberToInputs(inMatch90, 0, 0, 7, list ? 0 : CodeNonNegative(code, "M9"), inputs);
  EncodeNumberToInputs(inSeen90, 0, 2000, 8, list ? 0 : CodeNonNegative(code, "S9"), inputs);
  letters("AT", inAttachments, 12);
  letters("PH", inPhrases, 4);
  // Masked again because a stored code may contain any bits. "HE" 1545 has bits 0, 3, 9 and 10;
  // the last three are dropped and only the first header-error input is lit.
  const std::uint32_t errors =
      static_cast<std::uint32_t>(CodeInt(code, "HE").value_or(0)) & ~kDroppedHeaderErrors &
      ~kUnkeptHeaderErrors;
  for (int i = 0; i < kHeaderErrorCount; ++i) flag(inHeaderErrors + i, (errors >> i) & 1u);

  // Each sub-test turns its own nested code into inputs, which are copied to its place. The index
  // is not checked against the next group, so a sub-network must not have more inputs than the
  // room left for it from Start.
  for (const TGroup& group : kGroups) {
    auto& test = static_cast<TNNTest&>(SubTest(group.Test));
    const TVectorFloat sub = test.BuildNNInputs(CommaTextValue(code, group.Key));
    const int size = test.Net().GetInputCount();
    for (int i = 0; i < size && i < static_cast<int>(sub.size()); ++i) {
      const double v = sub[static_cast<std::size_t>(i)];
      // Values that are not finite become 0 and others are held to 0 to 1, so one odd sub-test
      // value cannot dominate the sum.
      inputs[static_cast<std::size_t>(group.Start + i)] = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
    }
  }

  // Arrival hour: 24 is a time of 23:30 or later rounded up, so midnight.
  if (std::optional<std::int32_t> hour = CodeInt(code, "HR"); hour && *hour >= 0 && *hour <= 24)
    flag(inArrivalHour + (*hour % 24), true);

  // A readable negative probability lights the "not enough data" input; a missing one lights none
  // at all.
  const std::optional<std::int32_t> bayes = CodeDecile(CommaTextValue(CommaTextValue(code, "BY"), "P"));
  if (bayes) flag(*bayes < 0 ? inBayesNoData : inBayes + *bayes, true);
  // Stored probabilities of -1 and -2 arrive here as -10 and -20 and mean too few words and very
  // few occurrences. Other negative values light nothing.
  if (std::optional<std::int32_t> k = CodeDecile(CommaTextValue(CommaTextValue(code, "BU"), "P"))) {
    if (*k >= 0)
      flag(inUniqueness + *k, true);
    else if (*k == -10)
      flag(inFewWords, true);
    else if (*k == -20)
      flag(inFewOccurrences, true);
  }
  letters("ST", inUnknownMailer, 3);

  // The stored integer is scaled to 0 to 1 by the largest int32, sharpened, and then binned with
  // the same rounding as CodeDecile, the top bin taking everything from 9 up.
  if (std::optional<std::int32_t> flattened = CodeInt(code, "BS"); flattened && *flattened >= 0) {
    const double x = SharpenProbability(double(*flattened) / 2147483647.0);
    if (std::isfinite(x) && x >= 0) {
      const double k = std::min(9.0, std::nearbyint(x * 10));
      flag(inFlattened + static_cast<int>(k), true);
    }
  }
  // Needs two things at once: a Bayesian probability that is present but negative, and an "ER"
  // number above 0 in the HTML test's code. If "BY" is missing the input stays at 0.
  std::int32_t htmlRefs = 0;
  flag(inFewWordsPicture,
       bayes && *bayes < 0 &&
           TryStrToInt(CommaTextValue(CommaTextValue(code, "HT"), "ER"), htmlRefs) &&
           htmlRefs > 0);
  return inputs;
}

// ---- Category probability and learning

void TQuorvantisTest::GetCategoryProbability(const std::string& resultCode,
                                             TCategoryProbability& probability) {
  // The base class must fill in the network's answer first, since the spam percentage read next is
  // its result and the basis of the personal and bulk figures.
  TNNTest::GetCategoryProbability(resultCode, probability);
  const std::int32_t spam = HeldScore(probability.Percentage(Mc_CommercialSpam));
  probability.SetPercentage(Mc_CommercialSpam, spam);
  // Always the complement, so the two add up to 100: a spam value of 130 is held to 100 and leaves
  // personal 0.
  probability.SetPercentage(Mc_Personal, 100 - spam);
  const std::optional<std::int32_t> bulk = CodeInt(resultCode, "BP");
  // Bulk is never below spam: spam 30 with "BP" 80 gives 80, spam 90 gives 90. The -1 for a
  // missing score lets spam decide.
  probability.SetPercentage(Mc_Bulk, std::max(spam, bulk ? HeldScore(*bulk) : -1));
  // A missing score is taken as 50, undecided, not as 0, which would say the category was ruled
  // out.
  auto score = [&](const char* key) { return HeldScore(CodeInt(resultCode, key).value_or(50)); };
  probability.SetPercentage(Mc_ChainLetter, score("CP"));
  probability.SetPercentage(Mc_Petition, score("PP"));
  probability.SetPercentage(Mc_UrbanLegend, score("UP"));
  probability.SetPercentage(Mc_Hoax, score("HP"));
  probability.SetPercentage(Mc_Joke, score("JP"));
  probability.SetPercentage(Mc_Virus, score("VP"));
}

void TQuorvantisTest::UserCategorised(std::uint8_t category, const std::string& resultCode) {
  // Only personal mail teaches mailers and tags, because the unknown-mailer and unknown-tag tests
  // in Evaluate ask what the user's own mail has shown.
  if (category == Mc_Personal) {
    // A failure in here is logged and the learning below still takes place; only an abandonment
    // passes through and ends the whole call.
    CatchAllButAbandonment(
        [&] {
          TBayesianDictionaryRef personal = PersonalBayesianDictionary();
          if (!personal) return;
          std::int32_t old = 0;
          const std::uint32_t mailer = HexToInt(CommaTextValue(resultCode, "XM"));
          if (mailer != 0) personal->AddFeature(mailer, old);
          const std::string tags = ExpandTextCopy(CommaTextValue(resultCode, "TC"));
          // Reads whole groups of four bytes and ignores a shorter rest: ten bytes give two
          // hashes.
          for (std::size_t i = 0; i + 4 <= tags.size(); i += 4) {
            std::uint32_t hash = 0;
            for (int b = 0; b < 4; ++b)
              hash |= std::uint32_t{static_cast<std::uint8_t>(tags[i + b])} << (8 * b);
            personal->AddFeature(hash, old);
          }
        },
        [&](const std::string& error) {
          Log(Name(), "The mailer and tags of a personal message were not learnt: " + error, 5,
              true);
        });
  }
  TNNTest::UserCategorised(category, resultCode);
  // The Bayesian sub-test learns from its own nested code. It is the only sub-test told here, and
  // it is told for every category.
  SubTest(stBayesian).UserCategorised(category, CommaTextValue(resultCode, "BY"));
}

bool TQuorvantisTest::ShowCategoryProbabilities(const std::string& resultCode,
                                                TSimpleHtml& html) {
  // The key comes from the stored code and not from the last message, so the page can be shown for
  // any message whose code was kept; without "CID" the number shown is 0.
  const std::int32_t qchId = QchMsgIdOf(CodeInt(resultCode, "CID").value_or(0));
  html.AddLine("<font face=\"Courier New\">", -1, kHtmlKindAll, true);
  html.AddLine("<pre>", -1, kHtmlKindAll, true);
  html.AddLine("content id = " + CommaTextValue(resultCode, "CID"), -1, kHtmlKindAll, true);
  html.AddLine("QCH id = " + std::to_string(qchId), -1, kHtmlKindAll, true);
  // The inputs are rebuilt from the code and run through the network with its present weights, so
  // the report may differ from the judgement made at the time. The evaluation must come before
  // WriteReport, which reports on the network as it was left.
  TVectorFloat inputs = BuildNNInputs(resultCode);
  Net().EvaluateInputs(inputs, false);
  TStringList report;
  Net().WriteReport(51, 0, report);
  html.AddStrings(report);
  html.AddLine("</pre>", -1, kHtmlKindAll, false);
  html.AddLine("</font>", -1, kHtmlKindAll, true);
  return true;
}

bool TQuorvantisTest::FitSettings(TNetworkFitSettings& settings) const {
  settings = {};
  // A single strength is offered, and every input starts with the same penalty scale before the
  // groups below are changed.
  settings.Strengths = {kFitStrength};
  settings.PenaltyScale.assign(kInputs, kFitOtherPenalty);
  // Both ends are included. Going by the order of names in the constructor, the first call covers
  // 23 inputs (Bayesian, uniqueness and their three marks) and the second 11, so an input inserted
  // between these ends would get scale 1 as well.
  const auto words = [&](int from, int to) {
    for (int i = from; i <= to; ++i) settings.PenaltyScale[static_cast<std::size_t>(i)] = 1;
  };
  words(inBayes, inFewOccurrences);
  words(inFlattened, inFewWordsPicture);
  settings.HamCeiling = 0.77;
  settings.HamShare = 0.005;
  return true;
}

}  // namespace halvorn
