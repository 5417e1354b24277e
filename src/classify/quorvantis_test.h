// TQuorvantisTest ("Quorvantis Test"): the built-in test the default rule
// uses. It owns ten sub-tests (central-service category, return address,
// rule set, DCC, dictionary attack, block list, Bayesian, Bayesian
// uniqueness, HTML, URI block list), runs them on every message, gathers
// signals of its own (the central service's match records, attachment and
// header findings, four phrase lists, mailing-list headers, the phishing
// heuristic) and writes all of it into one long result code. From that code
// it builds the 945 inputs of one scoring network with no hidden layer: the
// network's output is the commercial-spam percentage (personal = 100 minus
// it), and the test's own scores give bulk, chain letter, petition, urban
// legend, hoax, joke and virus. Evaluate always answers true; what counts is
// the probability and the explanation, which holds every sub-test's lines.
//
// Result code, in this order: the base "Pa", then "CID", "QCH", "BP" ...
// "VP", "AS", "SC", "PC", "RF", "ML", "BS" (only when 0 or more), "M9",
// "S9", "HR", "AT", "PH", "HE", the sub-tests' codes as comma-text values
// ("VR", "SA", "DC", "DA", "BH", "HT", "BY", "BU", "SB"), "ST", "XM" (eight
// hexadecimal digits, only when not 0) and "TC" (the tag hashes, four bytes
// each least significant first, compressed; only when there are any).
// Stored codes come back from side-record files, so BuildNNInputs and
// GetCategoryProbability trust none of it: every number is held to its
// range and anything unreadable counts as missing.
//
// The sub-tests differ in order on purpose in four places: the inputs follow
// the input table, Preprocess starts the slowest look-up (the return
// address) first, Evaluate runs them in the explanation's order, and the
// code keys follow the result-code table.
//
// Settings: the base keys ("TestStats" holds the statistics and the weight
// text), then "BlackHoleTestNeurons": the block-list sub-test's 50 input
// bindings as 200 bytes, packed.
//
// Threads. Evaluate and Preprocess run on the processing thread only; one
// instance never judges two messages at once. An evaluation builds the
// per-message state apart and publishes it with the message key under
// TestLock, so result codes, the four matched phrases and the HTML findings
// may be read from any thread (copies); the block-list bindings live under
// the block-list sub-test's lock. TestLock is never held while a sub-test,
// the network or a dictionary is called. Training and categorisation run under the test list's
// TrainLock; the network, the dictionaries and each sub-test carry their own
// locks. Not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classify/network_tests/black_hole_test.h"
#include "classify/network_tests/html_check.h"
#include "classify/network_tests/nn_test.h"
#include "lists/qch/qch_records.h"

namespace halvorn {

class TQCHCategoryTest;
class TValidRetAddrTest;
class TSpamAssassinTest;
class TDccTest;
class TDictionaryAttackTest;
class TBayesianTest;
class TBayesianUniquenessTest;
class TSURBLTest;

// The trained default weight text (one line, form "e"), compiled in.
std::string_view ShippedQuorvantisTestWeights();

// The default statistics (TTestStats text form) ResetStats restores.
inline constexpr const char* kQuorvantisDefaultStats =
    "45|955032|56|1070918;0|955020|0|1070900;138|955076|176|1070942;"
    "32542|955427|116818|1071560;1077|954036|505|1070951;0|955020|20|1070900;"
    "448|990529|2011|1190025;801150|190550|831292|362572;189540|802160|361832|832032";
// The default block-list bindings in their stored form: test numbers 838,
// 855, 862, 868, 887 to 895 and 897.
inline constexpr const char* kQuorvantisDefaultBindings =
    "AkYDAABXAwAAXgMAAGQDAAB3AwAAeAMAAHkDAAB6AwAAewMAAHwDAAB9AwAAfgMAAH8DAACBAw==";

// The match-record kind whose TimesEncountered is the flattened value.
inline constexpr std::uint8_t kMatchFlattened = 5;

class TQuorvantisTest : public TNNTest {
 public:
  static constexpr const char* kClassName = "TQuorvantisTest";
  static constexpr const char* kTypeName = "Quorvantis Test";
  static constexpr int kInputs = 945;

  // Where each group of inputs starts (see the input table of the
  // constructor).
  enum TInput : int {
    inQuorSpam = 0,
    inSpamStats = 1,       // 16
    inPersStats = 17,      // 16
    inRepetition = 33,     // 10
    inMatch90 = 43,        // 7
    inSeen90 = 50,         // 8
    inAttachments = 58,    // 12
    inPhrases = 70,        // 4
    inHeaderErrors = 74,   // 20
    inReturnAddress = 94,  // 40
    inRuleSet = 134,       // 633
    inDcc = 767,           // 47
    inDictAttack = 814,    // 7
    inBlockList = 821,     // 50
    inHtml = 871,          // 6
    inArrivalHour = 877,   // 24
    inBayes = 901,         // 10, then 911: too little data
    inBayesNoData = 911,
    inUniqueness = 912,    // 10, then 922 and 923
    inFewWords = 922,
    inFewOccurrences = 923,
    inUnknownMailer = 924,
    inUnknownTag = 925,
    inUnknownTags = 926,
    inFlattened = 927,     // 10
    inFewWordsPicture = 937,
    inUriBlockList = 938,  // 7
  };

  // The sub-tests, in the order the constructor makes them.
  enum TSubTest : int {
    stQchCategory,
    stReturnAddress,
    stRuleSet,
    stDcc,
    stDictionaryAttack,
    stBlockList,
    stBayesian,
    stUniqueness,
    stHtml,
    stUriBlockList,
    kSubTestCount
  };

  // The ten sub-tests with their fixed names and the network of 945 inputs
  // with its names; then the default statistics, weights and bindings.
  TQuorvantisTest();
  ~TQuorvantisTest() override;

  // A sub-test (owned by this test; it lives as long as the test).
  TTest& SubTest(TSubTest which) const;
  TBlackHoleTest& BlockListTest() const;
  THTMLCheck& HtmlTest() const;

  // The phrase the last message judged matched in a built-in phrase list
  // (bplPornographicKeywords, bplSexualWordList, bplProfanityList,
  // bplMiscellaneousKeywords); empty when none, and for any other list.
  // Any thread.
  std::string MatchedPhrase(int list) const;
  // What the HTML sub-test found in the last message judged. Any thread.
  THTMLCheck::TFindings HtmlFindings() const;

  // Sets the block-list bindings from their stored form: an empty text (or
  // one that expands to nothing) frees all 50; otherwise the first bytes,
  // at most 200, go over the start of the bindings and the rest keep their
  // values. A text that does not expand is logged and changes nothing. The
  // sub-test's input names follow. Any thread.
  void SetBlockListNeurons(const std::string& text);
  // The bindings in their stored form.
  std::string BlockListNeuronsText() const;

  // Every weight of the network 0 (the developer menu's fresh start; the
  // statistics stay). Any thread.
  void ResetWeights();

  // The probabilities a decile input stands for, as "15-25 %", for the
  // inputs of the Bayesian probability, the Bayesian uniqueness and the
  // flattened checksums (inBayes, inUniqueness, inFlattened, ten each);
  // empty for any other input. Their names say the decile ("20%-30%") while
  // a probability goes to the input nearest to it times ten (halves to even,
  // at most 9): the input named "20%-30%" is set from 15 up to 25 %.
  static std::string DecileInputCovers(int input);

  // The fit of the shipped weights and of the program's retraining
  // (network_fit.h): the Bayesian inputs (inBayes to inFewOccurrences,
  // inFlattened to inFewWordsPicture) at the strength, every other input at
  // kFitOtherPenalty times it, so that format and rule inputs, which
  // separate the training mail all too well, cannot outvote what the
  // message's words say; the bias then lowered until at most 0.5 % of the
  // held-out ham reaches the verdict (77).
  bool FitSettings(TNetworkFitSettings& settings) const override;
  static constexpr double kFitStrength = 3e-4;
  static constexpr double kFitOtherPenalty = 100;

  std::string ClassName() const override { return kClassName; }
  std::string GetTypeName() override { return kTypeName; }
  // The base keys, then "BlackHoleTestNeurons".
  void SaveToIni(TQuorIniFile& ini) override;
  // The base keys, then "BlackHoleTestNeurons" (missing: all bindings
  // free).
  void LoadFromIni(TQuorIniFile& ini) override;
  std::string Validate() override { return {}; }
  std::string Describe() override;
  std::string GetNote() override { return {}; }
  // Always true, also after an abort (which skips the sub-tests not yet
  // run and the scores). Errors of a sub-test reach the caller.
  bool Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) override;
  // The return-address, rule-set, DCC, dictionary-attack, block-list and
  // URI block-list sub-tests' look-ups, in that order.
  void Preprocess(TEmailMsg& msg) override;
  // See the top of this file; empty for a message not judged last.
  std::string GetResultCode(std::int32_t msgKey) override;
  // For personal mail (9) the code's mailer and tag hashes go into the
  // personal dictionary (errors logged and swallowed); then the network's
  // training data and the statistics; then the Bayesian sub-test.
  void UserCategorised(std::uint8_t category, const std::string& resultCode) override;
  // CommercialSpam and Personal from the network; Bulk the larger of
  // CommercialSpam and "BP"; the other five from their codes (50 when
  // missing). Every percentage 0 to 100.
  void GetCategoryProbability(const std::string& resultCode,
                              TCategoryProbability& probability) override;
  bool ShowCategoryProbabilities(const std::string& resultCode, TSimpleHtml& html) override;
  // The base statistics and seven sub-tests' statistics, then the default
  // statistics and weights, and the default bindings over freed ones.
  void ResetStats() override;
  // The 945 inputs, each 0 or 1 (see the top of this file for the trust).
  TVectorFloat BuildNNInputs(const std::string& resultCode) override;

  // The per-message figures of the last message judged.
  struct TMessageState {
    std::int32_t BulkScore = 50;
    std::int32_t ChainLetterScore = 50;
    std::int32_t PetitionScore = 50;
    std::int32_t UrbanLegendScore = 50;
    std::int32_t HoaxScore = 50;
    std::int32_t JokeScore = 50;
    std::int32_t VirusScore = 50;
    TTriteArray StandardTests;
    std::uint32_t HeaderErrors = 0;  // bits of THeaderError
    bool MailingList = false;
    TMsgSearchRec Statistics{};
    std::int32_t Flattened = -1;
    double RepetitionFactor = 0;
    std::int32_t StrongMatches = 0;
    std::int32_t Sightings = 0;  // held to 2^31 - 1
    std::int32_t ArrivalHour = -1;
    std::uint32_t MailerHash = 0;
    std::vector<std::uint32_t> TagHashes;
  };
  // A copy of the last message's figures. Any thread.
  TMessageState State() const;

 private:
  // The bodies of Evaluate's steps.
  void ScoreFromHeaders(TEmailMsg& msg, TMessageState& state);
  void MatchPhrases(TEmailMsg& msg);
  void RunSubTests(TEmailMsg& msg, const std::atomic<bool>* abort, TSimpleHtml& lines,
                   bool& aborted);

  std::array<std::unique_ptr<TTest>, kSubTestCount> FSubTests;
  // Under TestLock(): the last message's figures (published whole by
  // Evaluate), the phrases and the HTML findings.
  TMessageState FState;
  std::array<std::string, 4> FPhrases;
  THTMLCheck::TFindings FHtmlFindings;
};

}  // namespace halvorn
