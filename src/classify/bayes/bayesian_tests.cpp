/*
 * Judges a message by how often its word chains occur in a spam and a personal dictionary, and
 * learns from messages the user categorises. An evaluation opens the dictionaries, builds
 * features, computes a probability, compares it with two thresholds and stores the outcome
 * together with the features. The result code carries the probability on to the category
 * percentages and, for the main test, the key by which a later categorisation finds the features
 * again. Settings, dictionary references and the last judgement are shared between threads under
 * TestLock; opening dictionaries and writing settings happen outside it.
 */
#include "classify/bayes/bayesian_tests.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "classify/framework/combine_probabilities.h"
#include "foundation/app/developer_mode.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/message_checksums.h"
#include "message/msg_category.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

constexpr const char* kNotEnoughText = "Email did not contain enough text to make a reliable judgment.";
constexpr const char* kSeenRarely = "Email text has been seen <i>very</i> rarely.";
// The very plain text lines the uniqueness test reads.
constexpr int kUniquenessLines = 1000;
// A raw backup larger than this is no message the program took in.
constexpr std::size_t kMaxBackupBytes = 64u * 1024 * 1024;
constexpr double kThresholdScale = 10000;

// A value as a whole percentage: times 100, truncated, "%".
std::string Percent(long double value) {
  // Truncation means a value just short of the next percentage is shown lower: 0.999 gives "99%",
  // not "100%".
  return std::to_string(static_cast<long long>(std::trunc(value * 100))) + "%";
}

// The stored form of a threshold: times 10000, rounded to the nearest
// integer (a truncation turned 0.57 into 5699), within 32 bits.
std::int64_t StoredThreshold(double value) {
  // NaN must be caught first, because clamping would let it through to the rounding, which has no
  // defined result for it. Infinities are handled by the clamp.
  if (std::isnan(value)) return 0;
  const double scaled = std::clamp(value * kThresholdScale, static_cast<double>(INT32_MIN),
                                   static_cast<double>(INT32_MAX));
  return std::llround(scaled);
}

// The share of the sorted totals above `value`: the index of the first
// total above it over their number; 0.5 with fewer than two totals, 0.99
// when none is above.
double RankAmong(const std::vector<std::uint32_t>& sorted, std::uint32_t value) {
  if (sorted.size() < 2) return 0.5;
  // Equal totals are stepped over: in {1, 3, 3, 8} the value 3 gets index 3 and so 0.75, while 8
  // has nothing above it and gets 0.99. A higher rank therefore means a feature seen more often
  // than others in the same message.
  const auto above = std::upper_bound(sorted.begin(), sorted.end(), value);
  if (above == sorted.end()) return 0.99;
  return static_cast<double>(above - sorted.begin()) / static_cast<double>(sorted.size());
}

std::string QuotedSentence(const std::string& name) {
  return "\"" + name + "\".";
}

}  // namespace

// Looks up each feature in both dictionaries and folds the telling ones into one running
// probability, counting them in Relevant. If either dictionary holds no tokens, the default
// judgement comes back with no feature examined, as there is nothing to compare against.
TBayesJudgement JudgeBayesianFeatures(const TStringList& features, TBayesianDictionary& spam,
                                      TBayesianDictionary& personal) {
  TBayesJudgement judgement;
  const std::uint32_t spamTokens = spam.TokenSum();
  const std::uint32_t personalTokens = personal.TokenSum();
  if (spamTokens == 0 || personalTokens == 0) return judgement;
  const long double scale = static_cast<long double>(spamTokens) + personalTokens;
  std::vector<std::uint32_t> spamCounts;
  std::vector<std::uint32_t> personalCounts;
  spam.GetCounts(features, spamCounts);
  personal.GetCounts(features, personalCounts);
  std::vector<std::uint32_t> totals(spamCounts.size());
  // The totals are sorted on their own, while the count vectors keep the feature order, since the
  // loop below pairs them by index. Features unknown to both sides stay in as zeros and so raise
  // the rank of the known ones.
  for (std::size_t i = 0; i < totals.size(); ++i) totals[i] = spamCounts[i] + personalCounts[i];
  std::sort(totals.begin(), totals.end());
  for (std::size_t i = 0; i < totals.size(); ++i) {
    std::uint32_t s = spamCounts[i];
    std::uint32_t p = personalCounts[i];
    if (s == 0 && p == 0) continue;
    // A feature one side has never seen is not certain proof.
    if (s == 0 || p == 0) {
      // Both sides are raised, not just the missing one: 0 and 4 become 1 and 5. The raised sum,
      // here 6, is also what gets ranked below.
      ++s;
      ++p;
    }
    const long double ps = static_cast<long double>(s) / scale;
    const long double pp = static_cast<long double>(p) / scale;
    const long double single = CombineTwoProbabilities(ps, pp);
    const double rank = RankAmong(totals, s + p);
    // A feature counts if it ranks high in this message or if its own probability is not extreme.
    // A single value of 0.95 is passed over at rank 0.5 but counts at rank 0.75; one of 0.5 counts
    // at either rank.
    if (rank >= 0.6 || (single >= 0.01L && single <= 0.8L)) {
      judgement.Probability =
          CombineProbabilities(ps, judgement.Probability, pp, 1 - judgement.Probability);
      ++judgement.Relevant;
    }
  }
  return judgement;
}

// Joins the message's Bayesian words with the words of its plain text, reduces them to letters and
// turns the distinct ones into chains. The list is built aside and moved in at the end, so earlier
// contents of `features` are replaced.
void BuildUniquenessFeatures(TEmailMsg& msg, int chainLength, TStringList& features) {
  TStringList words;
  msg.GetBayesianWords(words, true);
  std::string text;
  msg.GetVeryPlainText(text, false, kUniquenessLines);
  TStringList plainWords;
  ParseIntoWords(text, plainWords);
  words.AddStrings(plainWords);
  TStringList reduced;
  for (int i = 0; i < words.Count(); ++i) {
    std::string word = TrimText(KeepCharsMatchingCopy(words[i], IsLetterChar));
    // A word without letters, such as a plain number, is empty by now and must not take a place in
    // the chains.
    if (!word.empty()) reduced.Add(std::move(word));
  }
  // Has to come before the chains are built: afterwards the entries are no longer single words,
  // and repeated words would already have gone into the chains.
  RemoveDuplicateLinesUnsorted(reduced);
  BuildWordChains(reduced, CheckSumOfText, chainLength);
  features = std::move(reduced);
}

// ---------------------------------------------------------------------------
// TBayesianTestBase

void TBayesianTestBase::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const std::string section = SectionName();
  std::string spamPath;
  std::string persPath;
  double minimum;
  double maximum;
  {
    // Copies all four settings under one lock, so the saved set belongs together, and releases it
    // before the writes to the file object.
    TCriticalSectionGuard guard(TestLock());
    spamPath = FSpamDictPath;
    persPath = FPersDictPath;
    minimum = FMinThreshold;
    maximum = FMaxThreshold;
  }
  ini.WriteString(section, "SpamDictPath", spamPath);
  ini.WriteString(section, "PersDictPath", persPath);
  ini.WriteInteger(section, "MinThreshold", StoredThreshold(minimum));
  ini.WriteInteger(section, "MaxThreshold", StoredThreshold(maximum));
}

void TBayesianTestBase::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  // The current path serves as the default, so a missing key changes nothing, and an unchanged
  // path keeps the dictionary that is already open. A threshold that cannot be read likewise keeps
  // its value.
  SetSpamDictPath(ini.ReadString(section, "SpamDictPath", SpamDictPath()));
  SetPersDictPath(ini.ReadString(section, "PersDictPath", PersDictPath()));
  std::int32_t stored = 0;
  if (ini.TryReadInteger(section, "MinThreshold", stored)) SetMinThreshold(stored / kThresholdScale);
  if (ini.TryReadInteger(section, "MaxThreshold", stored)) SetMaxThreshold(stored / kThresholdScale);
}

std::string TBayesianTestBase::SpamDictPath() const {
  TCriticalSectionGuard guard(TestLock());
  return FSpamDictPath;
}

std::string TBayesianTestBase::PersDictPath() const {
  TCriticalSectionGuard guard(TestLock());
  return FPersDictPath;
}

void TBayesianTestBase::SetSpamDictPath(const std::string& path) {
  // Locals are destroyed in reverse order, so `old` has to be declared before the guard: the lock
  // is then released first. Dropping the reference makes the next OpenDictionaries open the new
  // path.
  TBayesianDictionaryRef old;  // let go of outside the lock
  TCriticalSectionGuard guard(TestLock());
  if (path == FSpamDictPath) return;
  FSpamDictPath = path;
  old = std::move(FDictionaries.Spam);
}

void TBayesianTestBase::SetPersDictPath(const std::string& path) {
  // Declared ahead of the guard for the same reason as in SetSpamDictPath.
  TBayesianDictionaryRef old;
  TCriticalSectionGuard guard(TestLock());
  if (path == FPersDictPath) return;
  FPersDictPath = path;
  old = std::move(FDictionaries.Personal);
}

double TBayesianTestBase::MinThreshold() const {
  TCriticalSectionGuard guard(TestLock());
  return FMinThreshold;
}

double TBayesianTestBase::MaxThreshold() const {
  TCriticalSectionGuard guard(TestLock());
  return FMaxThreshold;
}

void TBayesianTestBase::SetMinThreshold(double value) {
  TCriticalSectionGuard guard(TestLock());
  FMinThreshold = value;
}

void TBayesianTestBase::SetMaxThreshold(double value) {
  TCriticalSectionGuard guard(TestLock());
  FMaxThreshold = value;
}

// Can also be a negative marker instead of a probability: -1 for too little text, -2 for text seen
// very rarely.
long double TBayesianTestBase::Probability() const {
  TCriticalSectionGuard guard(TestLock());
  return FProbability;
}

// Returns the features and the key of their message from under one lock, so the two always match.
TStringList TBayesianTestBase::LastFeatures(std::int32_t& msgKey) const {
  TCriticalSectionGuard guard(TestLock());
  msgKey = FFeaturesKey;
  return FFeatures;
}

// Just the latest judgement is kept, so a message judged before it gives false; `features` is then
// left as it was.
bool TBayesianTestBase::StoredFeatures(std::int32_t msgKey, TStringList& features) const {
  TCriticalSectionGuard guard(TestLock());
  if (FFeaturesKey != msgKey) return false;
  features = FFeatures;
  return true;
}

// Hands out references of the caller's own, so a judgement can go on with its dictionaries even if
// a path changes and the test drops them.
TBayesianTestBase::TDictionaries TBayesianTestBase::Dictionaries() const {
  TCriticalSectionGuard guard(TestLock());
  return FDictionaries;
}

void TBayesianTestBase::Preprocess(TEmailMsg&) {
  OpenDictionaries();
}

// Works in three steps: see under the lock what is missing, open it unlocked, then store it under
// the lock again. An empty path selects the global dictionary. When both are already open it
// returns after the first step, so calling it for each message costs little.
void TBayesianTestBase::OpenDictionaries() {
  std::string spamPath;
  std::string persPath;
  bool needSpam;
  bool needPers;
  {
    TCriticalSectionGuard guard(TestLock());
    spamPath = FSpamDictPath;
    persPath = FPersDictPath;
    needSpam = !FDictionaries.Spam;
    needPers = !FDictionaries.Personal;
  }
  if (!needSpam && !needPers) return;
  // Opened without the test's lock: opening takes the dictionary's.
  TBayesianDictionaryRef spam;
  TBayesianDictionaryRef personal;
  if (needSpam) spam = spamPath.empty() ? SpamBayesianDictionary() : OpenBayesianDictionary(spamPath);
  if (needPers)
    personal = persPath.empty() ? PersonalBayesianDictionary() : OpenBayesianDictionary(persPath);
  TCriticalSectionGuard guard(TestLock());
  // The copies let go of at the end stay held by the test (or by nobody
  // when the path changed meanwhile, which is then let go of unlocked).
  if (!FDictionaries.Spam && FSpamDictPath == spamPath) FDictionaries.Spam = spam;
  if (!FDictionaries.Personal && FPersDictPath == persPath) FDictionaries.Personal = personal;
}

void TBayesianTestBase::GetCategoryProbability(const std::string& resultCode,
                                               TCategoryProbability& probability) {
  TTest::GetCategoryProbability(resultCode, probability);
  if (resultCode.empty()) return;
  double p = 0;
  // -1 (too little text) and -2 (seen very rarely) are no opinion; nor is
  // a stored value no judgement gives.
  if (!ReadProbability(resultCode, p) || !(p >= 0 && p <= 1)) return;
  // Both shares are cut to whole numbers separately, so they may add up to 99: 0.755 gives 75 for
  // spam and 24 for personal.
  probability.SetPercentage(Mc_CommercialSpam, static_cast<std::int32_t>(std::trunc(p * 100)));
  probability.SetPercentage(Mc_Personal, static_cast<std::int32_t>(std::trunc((1 - p) * 100)));
}

std::string TBayesianTestBase::DescribeAnalysis(const std::string& what) {
  const std::string reason = Validate();
  if (!reason.empty()) return "This Test IS INCOMPLETE/INVALID because " + reason + ".";
  return "A statistical analysis of " + what +
         " indicates that the probability that it is spam is greater than " +
         FloatToText(MinThreshold()) + " and less than " + FloatToText(MaxThreshold());
}

// Explains the comparison line by line and returns whether the value lies within the thresholds,
// both ends included. The maximum is mentioned on a pass only if it is below 1, since a
// probability cannot exceed 1 anyway.
bool TBayesianTestBase::AddThresholdLines(long double value, const std::string& lead) {
  const double minimum = MinThreshold();
  const double maximum = MaxThreshold();
  AddExplanation(lead + Percent(value), kBayesLineLevel);
  const bool passed = minimum <= value && value <= maximum;
  if (passed) {
    std::string line = "This is greater than the minimum threshold of " + Percent(minimum);
    if (maximum < 1) line += " and less than the maximum threshold of " + Percent(maximum);
    AddExplanation(line, kBayesLineLevel);
    return true;
  }
  // Two separate tests, not a choice: with a minimum of 0.9 and a maximum of 0.1, a value of 0.5
  // misses both and gets both lines.
  if (value < minimum)
    AddExplanation("This is less than the minimum threshold of " + Percent(minimum),
                   kBayesLineLevel);
  if (value > maximum)
    AddExplanation("This is greater than the maximum threshold of " + Percent(maximum),
                   kBayesLineLevel);
  return false;
}

// Empties the caller's `features` by moving them, so whatever the caller still needs from the list
// must be taken before this call.
void TBayesianTestBase::StoreJudgement(TEmailMsg& msg, TStringList& features,
                                       long double probability, bool result,
                                       const std::string& summary) {
  const std::int32_t key = msg.GetContentId();
  {
    // Features, key, probability and cached result change under one lock, so a reader that takes
    // the lock cannot see the features of one message with the probability of another.
    TCriticalSectionGuard guard(TestLock());
    FFeatures = std::move(features);
    FFeaturesKey = key;
    FProbability = probability;
    CacheResult(msg, result);
  }
  // Goes in at position 0 because the detail lines were added earlier and the summary is to stand
  // above them.
  InsertExplanation(0, summary + QuotedSentence(Name()), kBayesSummaryLevel);
}

// Opens the dictionaries and takes the references used for the whole judgement. On false the
// caller must return `answer` at once: it is false when a dictionary is missing, otherwise
// whatever BeginEvaluate left in it.
bool TBayesianTestBase::BeginJudgement(TEmailMsg& msg, const std::atomic<bool>* abort,
                                       TDictionaries& dictionaries, bool& answer) {
  answer = false;
  Preprocess(msg);
  dictionaries = Dictionaries();
  if (!dictionaries.Spam || !dictionaries.Personal) return false;
  return BeginEvaluate(msg, abort, answer);
}

bool TBayesianTestBase::ReadProbability(const std::string& resultCode, double& probability) {
  return TryStrToFloat(CommaTextValue(resultCode, "P"), probability);
}

// Appends to the base class's code, whose entries are kept if there are any. With an empty base, a
// key of 42 gives a "C=42" entry followed by the "P=" entry; UserCategorised and
// GetCategoryProbability read these back by name.
std::string TBayesianTestBase::ResultCodeWith(std::int32_t msgKey, bool withKey) {
  const std::string base = TTest::GetResultCode(msgKey);
  std::int32_t key;
  long double probability;
  {
    TCriticalSectionGuard guard(TestLock());
    key = LastMsgKey();
    probability = FProbability;
  }
  TStringList code;
  if (!base.empty()) code.SetCommaText(base);
  if (withKey) code.Add("C=" + std::to_string(key));
  code.Add("P=" + FloatToText(static_cast<double>(probability)));
  return code.CommaText();
}

// ---------------------------------------------------------------------------
// TBayesianTest

std::string TBayesianTest::Describe() {
  return DescribeAnalysis("the email text");
}

bool TBayesianTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  TDictionaries dictionaries;
  bool answer = false;
  if (!BeginJudgement(msg, abort, dictionaries, answer)) return answer;

  TStringList features;
  msg.GetBayesianWords(features, true);
  // The spam dictionary's chain length sets the form of the features looked up in both
  // dictionaries. UserCategorised uses the same length when it rebuilds features from a backup, so
  // that what is learned matches what is judged.
  BuildWordChains(features, CheckSumOfText, dictionaries.Spam->ChainLength());
  const TBayesJudgement judgement =
      JudgeBayesianFeatures(features, *dictionaries.Spam, *dictionaries.Personal);
  long double probability = judgement.Probability;
  bool result = false;
  if (judgement.Relevant < kBayesMinRelevantFeatures) {
    // The marker lies outside 0 to 1, so GetCategoryProbability sees no opinion in it, and the
    // test does not pass whatever the thresholds are.
    probability = -1;
    AddExplanation(kNotEnoughText, kBayesLineLevel);
  } else {
    result = AddThresholdLines(probability, "Email has spam probability of ");
  }
  AddExplanation(std::to_string(judgement.Relevant) + " relevant words were found in the email.",
                 kBayesLineLevel);
  // Taken here because StoreJudgement empties the list, while the developer lines below still need
  // its size.
  const int featureCount = features.Count();
  FRelevant.store(judgement.Relevant);
  StoreJudgement(msg, features, probability, result,
                 result ? "email passed Bayesian Test: " : "email failed Bayesian Test: ");

  if (IsDeveloperMode()) {
    AddExplanation("Total Word Count = " + std::to_string(featureCount), kBayesLineLevel);
    const std::pair<const char*, TBayesianDictionary*> named[] = {
        {"SpamDict", dictionaries.Spam.get()}, {"PersDict", dictionaries.Personal.get()}};
    for (const auto& [name, dictionary] : named) {
      const std::string prefix(name);
      AddExplanation(prefix + " TokenCount = " + std::to_string(dictionary->TokenCount()),
                     kBayesLineLevel);
      AddExplanation(prefix + " TokenSum = " + std::to_string(dictionary->TokenSum()),
                     kBayesLineLevel);
      AddExplanation(prefix + " NewTokenProb = " + FloatToText(dictionary->NoveltyRate()),
                     kBayesLineLevel);
    }
  }
  return result;
}

std::string TBayesianTest::GetResultCode(std::int32_t msgKey) {
  return ResultCodeWith(msgKey, true);
}

// Rebuilds a message's features from its raw backup, with the same word and chain steps as
// Evaluate. Gives false when the message has no record or no backup file, but throws when the file
// exists and cannot be read, which UserCategorised logs.
bool TBayesianTest::BackupFeatures(std::int32_t msgKey, int chainLength, TStringList& features) {
  TBorrowedEmailInfo record;
  if (!AcquireEmailInfo(msgKey, record.Ref())) return false;
  const std::string name = record.Get()->Value(TEmailInfoKey::BackupFile);
  // The store looks for the name in the backups folder only.
  if (!StoreFileExists(TStoreFileKind::Backup, Owner(), name)) return false;
  std::string bytes;
  if (!ReadStoreFile(TStoreFileKind::Backup, Owner(), name, bytes, kMaxBackupBytes))
    throw std::runtime_error("Cannot read the message backup " + name);
  // A message of its own: it writes nothing and shares no side record.
  TEmailMsgRef backup = TEmailMsg::CreateContentOnly();
  backup->SetText(bytes);
  backup->GetBayesianWords(features, true);
  BuildWordChains(features, CheckSumOfText, chainLength);
  return true;
}

// Adds the message's features to the dictionary of the chosen category. They come from the last
// judgement if the key in the result code matches it, otherwise from the backup. Other categories,
// a missing dictionary or a code without a readable "C" entry end the call before the base class
// is told.
void TBayesianTest::UserCategorised(std::uint8_t category, const std::string& resultCode) {
  if (category != Mc_CommercialSpam && category != Mc_Personal) return;
  // No evaluation needs to have run before this, so the dictionaries may not be open yet.
  OpenDictionaries();
  const TDictionaries dictionaries = Dictionaries();
  if (!dictionaries.Spam || !dictionaries.Personal) return;
  std::int32_t key = 0;
  if (!TryStrToInt(CommaTextValue(resultCode, "C"), key)) return;
  // False when the message has neither stored features nor a backup: then
  // not even the statistics follow.
  const bool found = CatchAllButAbandonment(
      [&] {
        TStringList features;
        if (!StoredFeatures(key, features) &&
            !BackupFeatures(key, dictionaries.Spam->ChainLength(), features))
          return false;
        TBayesianDictionary& target =
            category == Mc_CommercialSpam ? *dictionaries.Spam : *dictionaries.Personal;
        target.AddFeatures(features);
        return true;
      },
      [&](const std::string& error) {
        Log(Name(), "The categorised message was not learned: " + error, 5, true);
        // A failure to learn counts as found, so the base class still gets the categorisation;
        // false is kept for a message with no features to be had.
        return true;
      });
  if (!found) return;
  TTest::UserCategorised(category, resultCode);
}

// ---------------------------------------------------------------------------
// TBayesianUniquenessTest

std::string TBayesianUniquenessTest::Describe() {
  return DescribeAnalysis("the uniqueness of the email text");
}

// Follows the same course as the main test, but with features from BuildUniquenessFeatures and a
// measure of how rare they are. Values from 0 up are compared with the thresholds; the markers -1
// and -2 get an explanation instead and do not pass.
bool TBayesianUniquenessTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  TDictionaries dictionaries;
  bool answer = false;
  if (!BeginJudgement(msg, abort, dictionaries, answer)) return answer;

  TStringList features;
  BuildUniquenessFeatures(msg, dictionaries.Spam->ChainLength(), features);
  const long double uniqueness =
      RareFeatureProbability(features, *dictionaries.Spam, *dictionaries.Personal, 0.5);
  bool result = false;
  if (uniqueness >= 0) {
    result = AddThresholdLines(uniqueness, "Email has uniqueness of ");
  } else if (uniqueness == -1) {
    AddExplanation(kNotEnoughText, kBayesLineLevel);
  } else if (uniqueness == -2) {
    AddExplanation(kSeenRarely, kBayesLineLevel);
  } else {
    result = true;
    AddExplanation("Error.", kBayesLineLevel);
  }
  StoreJudgement(msg, features, uniqueness, result,
                 result ? "email passed Bayesian Uniqueness Test: "
                        : "email failed Bayesian Uniqueness Test: ");
  return result;
}

// Leaves out the "C" entry, so this code carries the probability but no key for finding stored
// features.
std::string TBayesianUniquenessTest::GetResultCode(std::int32_t msgKey) {
  return ResultCodeWith(msgKey, false);
}

}  // namespace halvorn
