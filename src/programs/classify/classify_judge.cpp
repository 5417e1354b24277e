#include "programs/classify/classify_judge.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/classify_module.h"
#include "classify/framework/test_list.h"
#include "classify/network_tests/nn_test.h"
#include "classify/network_tests/spam_assassin_test.h"
#include "classify/networks/vector_file_store.h"
#include "classify/quorvantis_test.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "lists/file_extensions.h"
#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/network_tests.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/category_probability.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/msg_category.h"
#include "message/simple_html.h"
#include "message/store/store_files.h"
#include "platform/single_instance.h"
#include "processing/action_list.h"
#include "processing/black_white_lists.h"
#include "processing/default_rule_set.h"
#include "processing/message_analysis.h"
#include "processing/processing_module.h"
#include "processing/protection_action.h"
#include "processing/rule_list.h"
#include "processing/rules_file.h"

namespace halvorn {

namespace {

namespace fs = std::filesystem;

// How many messages' writes one durability commit takes.
constexpr int kMessagesPerCommit = 100;

// A network trains only once each of its training sets holds this many.
constexpr std::int32_t kVectorsToTrain = 2 * kNNWorkingSetSize;

bool gVerbose = false;

void PrintLog(const std::string& service, const std::string& text, std::uint8_t, bool error) {
  if (gVerbose)
    std::fprintf(stderr, "%s%s: %s\n", error ? "error: " : "", service.c_str(), text.c_str());
}

void Complain(const std::string& text) {
  std::fprintf(stderr, "halvorn-classify: %s\n", text.c_str());
}

// ---------------------------------------------------------------------------
// Where messages come from.

// A folder's message files, recursively, sorted by path. The "tmp" folder of
// a Maildir holds deliveries under way and is left out.
void FolderFiles(const fs::path& folder, std::vector<std::string>& files) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  const bool maildir = fs::is_directory(folder / "cur", error) && fs::is_directory(folder / "new", error);
  for (const fs::path& entry : entries) {
    if (fs::is_directory(entry, error)) {
      if (!(maildir && entry.filename() == "tmp")) FolderFiles(entry, files);
    } else if (fs::is_regular_file(entry, error)) {
      files.push_back(entry.string());
    }
  }
}

// The text looks like a message: its first line (after an mbox "From "
// line) is a header field, "name:" with a name of printable characters.
bool LooksLikeMail(const std::string& bytes) {
  std::size_t start = 0;
  if (bytes.rfind("From ", 0) == 0) {
    start = bytes.find('\n');
    if (start == std::string::npos) return false;
    ++start;
  }
  std::size_t i = start;
  while (i < bytes.size() && bytes[i] > ' ' && bytes[i] < 127 && bytes[i] != ':') ++i;
  return i > start && i < bytes.size() && bytes[i] == ':';
}

// The messages of an mbox file: split before each "From " line that starts
// the file or follows an empty line; the one empty line a writer puts
// between messages is dropped, and ">From " at a line start loses its ">".
std::vector<std::string> SplitMbox(const std::string& bytes) {
  std::vector<std::string> messages;
  std::string current;
  bool inMessage = false;
  bool previousEmpty = true;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    end = end == std::string::npos ? bytes.size() : end + 1;
    std::string line = bytes.substr(pos, end - pos);
    pos = end;
    if (previousEmpty && line.rfind("From ", 0) == 0) {
      if (inMessage) messages.push_back(current);
      current.clear();
      inMessage = true;
      previousEmpty = false;
      continue;
    }
    previousEmpty = line == "\n" || line == "\r\n";
    if (!inMessage) continue;
    if (line.rfind(">From ", 0) == 0) line.erase(0, 1);
    current += line;
  }
  if (inMessage) messages.push_back(current);
  for (std::string& message : messages) {
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\n\n") == 0)
      message.pop_back();
  }
  return messages;
}

struct TSource {
  std::string Label;  // the path; "<path>:<n>" for the n-th message of an mbox
  std::string Bytes;
  std::string Error;  // why it cannot be judged; empty when it can
};

// Hands every message of the paths to `use`, in order; `use` may take the
// bytes of the message it is handed.
template <class Use>
void ForEachMessage(const std::vector<std::string>& paths, bool mbox, Use&& use) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code error;
    if (path != "-" && fs::is_directory(path, error))
      FolderFiles(path, files);
    else
      files.push_back(path);
  }
  for (const std::string& file : files) {
    TSource source{file, {}, {}};
    if (file == "-") {
      source.Bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
      source.Label = "-";
    } else {
      source.Error = ReadFileBytes(file, kMaxMessageBytes, source.Bytes, "message file");
    }
    if (!source.Error.empty() || !mbox) {
      if (source.Error.empty() && !LooksLikeMail(source.Bytes)) source.Error = "not a mail message";
      use(source);
      continue;
    }
    std::vector<std::string> messages = SplitMbox(source.Bytes);
    if (messages.empty()) {
      source.Error = "not an mbox file";
      use(source);
    }
    // The file's bytes are in its messages now.
    std::string().swap(source.Bytes);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      TSource message{file + ":" + std::to_string(i + 1), std::move(messages[i]), {}};
      if (!LooksLikeMail(message.Bytes)) message.Error = "not a mail message";
      use(message);
    }
  }
}

// ---------------------------------------------------------------------------
// Judging.

int Percent(std::int32_t value) { return std::clamp<std::int32_t>(value, 0, 100); }

// The settings of the built-in rule's protection action; its defaults when
// the rules have none.
TProtectionSettings BuiltInActionSettings() {
  if (const std::shared_ptr<TActionList> actions = GlobalActionList())
    if (auto* action = dynamic_cast<TQuorvantisAction*>(actions->FindByName(kDefaultActionName).get()))
      return action->Settings();
  return TQuorvantisAction().Settings();
}

// The action's phrase step: the first phrase found, in the order of the
// lists, whose list is not allowed (2) holds the message, unless its list
// deletes (1). Whitelisting is the incoming thread's and not judged here.
bool HeldForPhrase(const TProtectionSettings& settings, const TQuorvantisTest& test) {
  const std::pair<int, std::int32_t> lists[] = {
      {bplPornographicKeywords, settings.PornoAction},
      {bplSexualWordList, settings.SexAction},
      {bplProfanityList, settings.ProfanityAction},
      {bplMiscellaneousKeywords, settings.MiscPhrasesAction}};
  for (const auto& [list, setting] : lists) {
    if (setting == 2 || test.MatchedPhrase(list).empty()) continue;
    return setting != 1;
  }
  return false;
}

void PrintExplanation(const std::vector<std::shared_ptr<TTest>>& tests, int detail) {
  for (const auto& test : tests) {
    TSimpleHtml kept;
    test->Explanation().CopyFiltered(kept, detail, kHtmlKindPlainText);
    TStringList lines;
    kept.ToPlainText(lines);
    for (int i = 0; i < lines.Count(); ++i)
      if (!lines[i].empty()) std::printf("  %s\n", lines[i].c_str());
  }
}

// How many of the network's inputs --explain names.
constexpr std::size_t kReasonInputs = 10;

// The end of a message's explanation, at every detail level: the black and
// white check's lines, the verdict and its rule, and the built-in test's
// network output with the inputs that moved it most.
void PrintReasons(TRuleSetSession& session, const TVerdict& verdict) {
  for (const std::string& line : verdict.CheckLines)
    std::printf("  Black and white check: %s\n", line.c_str());
  const char* kind = verdict.Spam ? "spam" : "ham";
  if (verdict.Listed != 0)
    std::printf("  Verdict: %s, because the black and white check %s the message (commercial "
                "spam %d%%, bulk %d%%).\n",
                kind, verdict.Listed > 0 ? "whitelisted" : "blacklisted", verdict.SpamPercent,
                verdict.BulkPercent);
  else
    std::printf("  Verdict: %s, because the commercial spam %d%% is %s the threshold %d%%.\n", kind,
                verdict.SpamPercent, verdict.Spam ? "above" : "not above", verdict.Threshold);
  const TNetworkReasons reasons = session.NetworkReasons(verdict, kReasonInputs);
  if (reasons.Output < 0) {
    std::printf("  The rules have no built-in test with a network.\n");
    return;
  }
  std::printf("  Network output %.4f; the inputs that moved it most (name = value: "
              "contribution):\n",
              reasons.Output);
  for (const TInputContribution& input : reasons.Inputs)
    std::printf("    %s = %s: %+.4f\n", input.Name.c_str(), FloatToText(input.Value).c_str(),
                input.Contribution);
}

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------
// The data folder.

// A copy of the data folder's settings and dictionaries (the files of the
// install folder and of the user folder, not the mail beneath them), which
// judging may change as it likes: the data folder itself stays as it was.
std::string CopySettingsTo(const fs::path& data, const fs::path& scratch) {
  const fs::path user = fs::path("Users") / kSingleUserName;
  for (const fs::path& folder : {fs::path(), user}) {
    std::error_code error;
    if (!fs::is_directory(data / folder, error)) continue;
    fs::create_directories(scratch / folder, error);
    for (const auto& entry : fs::directory_iterator(data / folder, error)) {
      if (!entry.is_regular_file()) continue;
      fs::copy_file(entry.path(), scratch / folder / entry.path().filename(), error);
      if (error) return "cannot copy " + entry.path().string() + ": " + error.message();
    }
    if (error) return "cannot read " + (data / folder).string() + ": " + error.message();
  }
  return {};
}

// Turns flushing off for the scope (SetThrowAwayFiles), however it ends.
class TThrowAwayFilesScope {
 public:
  TThrowAwayFilesScope() : FBefore(ThrowAwayFiles()) { SetThrowAwayFiles(true); }
  ~TThrowAwayFilesScope() { SetThrowAwayFiles(FBefore); }
  TThrowAwayFilesScope(const TThrowAwayFilesScope&) = delete;
  TThrowAwayFilesScope& operator=(const TThrowAwayFilesScope&) = delete;

 private:
  bool FBefore;
};

// Removes the scratch copy however the run ends.
class TScratchFolder {
 public:
  TScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/halvorn-classify-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) FPath = pattern;
  }
  ~TScratchFolder() {
    std::error_code error;
    if (!FPath.empty()) fs::remove_all(FPath, error);
  }
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// The modules of a program without a window, started and ended in the
// program's order. From scratch the dictionaries start empty: no seed is
// installed.
void StartModules(bool fromScratch) {
  InitializeListsModule();
  if (fromScratch) {
    SetGlobalTestList(std::make_shared<TTestList>());
    ReadTestSwitches();
    StartBayesianModule();
  } else {
    InitializeClassifyModule();
  }
  StartProcessingModule();
}

void EndModules() {
  EndProcessingModule();
  FinalizeClassifyModule();
  FinalizeListsModule();
}

std::shared_ptr<TFileExtensionList> FileExtensions() {
  auto table = std::make_shared<TFileExtensionList>();
  const std::string path = GetFileExtensionsFilePath("Global");
  if (!GetFileStamp(path).Exists || !table->LoadFromFile(path)) table->LoadBuiltIn();
  return table;
}

// The distinct tests of the enabled rules, in rule order. No action runs
// here, so a rule whose action is missing or not built still has its test
// judge; a test that cannot run says so in its own explanation.
std::vector<std::shared_ptr<TTest>> RuleTests() {
  std::vector<std::shared_ptr<TTest>> tests;
  const std::shared_ptr<TRuleList> rules = GlobalRuleList();
  if (!rules) return tests;
  for (const TRuleRef& rule : rules->Snapshot()) {
    if (!rule->Enabled()) continue;
    std::shared_ptr<TTest> test = rule->GetTest();
    if (test && std::find(tests.begin(), tests.end(), test) == tests.end())
      tests.push_back(std::move(test));
  }
  return tests;
}

// After learning: a network whose training sets hold too few vectors cannot
// train yet; say so.
void ReportUntrainedNetworks(const std::vector<std::shared_ptr<TTest>>& tests) {
  for (const auto& test : tests) {
    auto* network = dynamic_cast<TNNTest*>(test.get());
    if (network == nullptr) continue;
    std::int32_t counts[2] = {0, 0};
    for (bool spam : {true, false}) {
      try {
        counts[spam ? 0 : 1] = OpenSharedVectorStore(network->VectorStorePath(spam))->Count();
      } catch (const std::exception& error) {
        Complain(error.what());
      }
    }
    if (counts[0] < kVectorsToTrain || counts[1] < kVectorsToTrain)
      std::fprintf(stderr,
                   "halvorn-classify: the network of \"%s\" cannot train yet: it has %d spam and "
                   "%d personal examples, and needs %d of each\n",
                   test->Name().c_str(), counts[0], counts[1], kVectorsToTrain);
  }
}


int RunJudging(const TJudgeOptions& options, bool learning) {
  SetNetworkTestsOn(options.Network);
  std::optional<TRuleSetSession> session;
  try {
    session.emplace(options.FromScratch, 0);
  } catch (const std::exception& failure) {
    Complain(failure.what());
    return 2;
  }
  // Learning teaches the tests from what they find, which the check does
  // not change, and works on the data folder itself, whose lists only the
  // user changes.
  if (learning) session->SetBlackWhiteCheck(false);
  int judged = 0;
  int spam = 0;
  int errors = 0;
  int heldForPhrase = 0;
  // What learning writes goes through one batch, handed to each
  // categorisation and committed every hundred messages and at the end: the
  // training vectors are made durable then, not at every message (a
  // categorisation reads the record of its message from the live message,
  // and the messages are content only: their side records are never
  // written). Judging hands the batch nothing: its commits flush nothing.
  TDurabilityBatch batch;
  int failedCommits = 0;
  auto commitBatch = [&] {
    const std::string error = batch.Commit();
    if (error.empty()) return;
    Complain(error);
    ++failedCommits;
  };
  const double cpuStart = CpuSeconds();
  auto judgeAll = [&](const std::vector<std::string>& paths, std::uint8_t category) {
    ForEachMessage(paths, options.Mbox, [&](TSource& source) {
      if ((judged + errors) % kMessagesPerCommit == kMessagesPerCommit - 1) commitBatch();
      TVerdict verdict;
      std::string error = source.Error;
      if (error.empty()) {
        // Not the user's mail: nothing of it is written out when it goes
        // (a message without a file would be saved to the temporary folder).
        TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
        try {
          msg->LoadFromStream(source.Bytes);
          // The message holds its lines now: a large one's bytes need not
          // stay beside them while it is judged.
          std::string().swap(source.Bytes);
          verdict = category == Mc_Unknown ? session->Judge(*msg)
                                           : session->Learn(*msg, category, &batch);
        } catch (const std::exception& failure) {
          error = failure.what();
        }
      }
      if (!error.empty()) {
        ++errors;
        Complain(source.Label + ": " + error);
        if (category == Mc_Unknown) std::printf("error\t-\t-\t-\t%s\n", source.Label.c_str());
        return;
      }
      ++judged;
      spam += verdict.Spam;
      heldForPhrase += verdict.HeldForPhrase;
      if (category != Mc_Unknown) return;
      std::printf("%s\t%d\t%d\t%d\t%s\n", verdict.Spam ? "spam" : "ham", verdict.SpamPercent,
                  verdict.BulkPercent, verdict.DangerPercent, source.Label.c_str());
      if (options.Codes)
        std::printf("  %s\n", verdict.Code.c_str());
      else if (options.Explain)
        PrintExplanation(session->Tests(), options.Detail);
      if (options.Explain) PrintReasons(*session, verdict);
    });
  };
  judgeAll(options.Judge, Mc_Unknown);
  judgeAll(options.LearnHam, Mc_Personal);
  judgeAll(options.LearnSpam, Mc_CommercialSpam);
  commitBatch();
  // What comes after (training, saving) makes its own writes durable.
  // Learning's record of what it learned is durable before the networks
  // train on it; a commit that failed is an error of the run.
  errors += failedCommits;
  const double cpuSeconds = CpuSeconds() - cpuStart;
  std::fflush(stdout);

  if (learning) errors += session->TrainAndSave(options.Rounds);
  if (options.Summary) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("messages %d, spam %d, ham %d, errors %d; %.1f messages per CPU-second; "
                "peak memory %ld KiB; %d held for a phrase; %lld reached a rule-time budget\n",
                judged + errors, spam, judged - spam, errors,
                cpuSeconds > 0 ? judged / cpuSeconds : 0.0, usage.ru_maxrss, heldForPhrase,
                static_cast<long long>(session->RuleBudgetMessages()));
  }
  std::fflush(stdout);
  if (errors > 0) return 2;
  return spam > 0 && !learning ? 1 : 0;
}

}  // namespace

TRuleSetSession::TRuleSetSession(bool fromScratch, int chainLength) {
  StartModules(fromScratch);
  try {
    if (fromScratch && chainLength != 0)
      for (const TBayesianDictionaryRef& dictionary :
           {SpamBayesianDictionary(), PersonalBayesianDictionary()})
        if (dictionary) dictionary->SetChainLength(static_cast<std::uint8_t>(chainLength));
    bool found = false;
    const std::string loadError = LoadRulesFile(found);
    if (!loadError.empty()) throw std::runtime_error(loadError);
    EnsureDefaultRule(false);
    FExtensions = FileExtensions();
    FTests = RuleTests();
    if (fromScratch)
      for (const auto& test : FTests)
        if (auto* builtIn = dynamic_cast<TQuorvantisTest*>(test.get())) builtIn->ResetWeights();
  } catch (...) {
    FTests.clear();
    EndModules();
    throw;
  }
}

// What the black and white check may change in the lists (the known
// mailing lists, the approved senders), as the session found them.
struct TRuleSetSession::TPristineLists {
  std::shared_ptr<TMailingListList> Table;
  TMailingListList TableCopy;
  std::shared_ptr<TPhrases> Approved;
  TPhrases ApprovedCopy;
  bool ApprovedChanged = false;

  TPristineLists() {
    Table = GlobalMailingListList();
    if (Table) TableCopy.Assign(*Table);
    Approved = BuiltInList(bplApprovedSenders);
    if (Approved) {
      ApprovedCopy.Assign(*Approved);
      Approved->SetOnChange([this] { ApprovedChanged = true; });
    }
  }
  ~TPristineLists() {
    if (Approved) Approved->SetOnChange(nullptr);
  }
  TPristineLists(const TPristineLists&) = delete;
  TPristineLists& operator=(const TPristineLists&) = delete;

  // Puts back what the check of one message changed: the table when it
  // took in the message's list, the approved senders when they changed.
  void Restore(bool tableTouched) {
    if (tableTouched && Table) Table->Assign(TableCopy);
    if (ApprovedChanged && Approved) Approved->Assign(ApprovedCopy);
    ApprovedChanged = false;
  }
};

TRuleSetSession::~TRuleSetSession() {
  FPristine.reset();
  for (std::int32_t key : FLearnedKeys) {
    std::error_code ignored;
    fs::remove(SideRecordPath(key), ignored);
  }
  FTests.clear();
  EndModules();
}

void TRuleSetSession::Analyze(TEmailMsg& msg) { AnalyzeBeforeRules(msg, FExtensions.get()); }

void TRuleSetSession::CheckBlackWhite(TEmailMsg& msg, TVerdict& verdict) {
  if (!FPristine) FPristine = std::make_unique<TPristineLists>();
  TSimpleHtml mainReason;
  TSimpleHtmlList& extra = msg.AdditionalInfo();
  const int extraBefore = extra.Count();
  try {
    CheckBlackWhiteMessage(msg, false, nullptr, mainReason);
  } catch (...) {
    FPristine->Restore(true);
    throw;
  }
  FPristine->Restore(!msg.GetInfoValue(TEmailInfoKey::MailListId).empty());
  auto addLines = [&](const TSimpleHtml& html) {
    TSimpleHtml kept;
    html.CopyFiltered(kept, 255, kHtmlKindPlainText);
    TStringList lines;
    kept.ToPlainText(lines);
    for (int i = 0; i < lines.Count(); ++i)
      if (!TrimText(lines[i]).empty()) verdict.CheckLines.push_back(lines[i]);
  };
  addLines(mainReason);
  for (int i = extraBefore; i < extra.Count(); ++i) addLines(extra.Items(i));
  const TTrite wanted = msg.GetUserWanted();
  verdict.Listed = wanted == kTriteYes ? 1 : wanted == kTriteNo ? -1 : 0;
}

TVerdict TRuleSetSession::Judge(TEmailMsg& msg) {
  TVerdict verdict;
  if (FBlackWhiteCheck) CheckBlackWhite(msg, verdict);
  Analyze(msg);
  for (const auto& test : FTests) test->Preprocess(msg);
  for (const auto& test : FTests) test->Evaluate(msg, nullptr);
  const TProtectionSettings settings = BuiltInActionSettings();
  TCategoryProbability probability(kDefaultTestName);
  const std::shared_ptr<TTest> builtIn = FindGlobalTest(kDefaultTestName);
  if (builtIn) {
    verdict.Code = builtIn->GetResultCode(msg.GetContentId());
    builtIn->GetCategoryProbability(verdict.Code, probability);
    if (auto* flagship = dynamic_cast<TQuorvantisTest*>(builtIn.get()))
      verdict.HeldForPhrase = HeldForPhrase(settings, *flagship);
  }
  verdict.DangerPercent = Percent(msg.GetScore());
  verdict.Threshold = settings.SpamThreshold;
  if (builtIn || verdict.Listed != 0) {
    // As the protection action treats the message: the test's judgement
    // joins those the tests added to the message (the mailing-list test's
    // bulk one among them), and the combined figures, pulled towards 50 by
    // the curve, are those of the X-Quor- headers and those the spam
    // threshold holds by; a whitelisted message is never held, a
    // blacklisted one always (for its banned entry or its 100 %).
    probability.ClampValues();
    {
      TCriticalSectionGuard guard(msg.MessageLock());
      msg.Probabilities().Add(std::move(probability));
    }
    TCategoryProbability figures;
    msg.GetCategoryProbabilities(figures, false);
    verdict.SpamPercent = Percent(figures.Percentage(Mc_CommercialSpam));
    verdict.BulkPercent = Percent(figures.Percentage(Mc_Bulk));
  }
  verdict.Spam = verdict.Listed != 0 ? verdict.Listed < 0 : verdict.SpamPercent > settings.SpamThreshold;
  if (verdict.Listed > 0) verdict.HeldForPhrase = false;
  return verdict;
}

TNetworkReasons TRuleSetSession::NetworkReasons(const TVerdict& verdict, std::size_t count) {
  TNetworkReasons reasons;
  auto* network = dynamic_cast<TNNTest*>(FindGlobalTest(kDefaultTestName).get());
  if (network == nullptr) return reasons;
  const TVectorFloat inputs = network->BuildNNInputs(verdict.Code);
  reasons.Output = network->Net().EvaluateInputs(inputs);
  reasons.Inputs = InputContributions(network->Net(), inputs, count);
  // A decile input's name says its decile; the probabilities it stands for
  // lie half a decile lower.
  if (dynamic_cast<TQuorvantisTest*>(network) != nullptr)
    for (TInputContribution& input : reasons.Inputs) {
      const std::string covers = TQuorvantisTest::DecileInputCovers(static_cast<int>(input.Index));
      if (!covers.empty()) input.Name += " (" + covers + ")";
    }
  return reasons;
}

TVerdict TRuleSetSession::Learn(TEmailMsg& msg, std::uint8_t category, TDurabilityBatch* batch) {
  TVerdict verdict = Judge(msg);
  const std::shared_ptr<TTestList> testList = GlobalTestList();
  const std::int32_t key = msg.GetContentId();
  msg.SetInfoValue(TEmailInfoKey::StatData, testList->CollectResultCodes(key));
  FLearnedKeys.push_back(key);
  testList->QueueUserCategorisation(key, category, batch);
  return verdict;
}

void TRuleSetSession::StopRuleBudgets() {
  for (const auto& test : FTests)
    if (TSpamAssassinTest* rules = RuleSetOf(test.get()))
      rules->SetProgramClock([] { return std::int64_t{0}; });
}

int TRuleSetSession::TrainAndSave(int rounds) {
  int failures = 0;
  const std::shared_ptr<TTestList> testList = GlobalTestList();
  TrainNeuralNets.store(true);
  for (int round = 0; round < rounds; ++round) testList->Train();
  ReportUntrainedNetworks(FTests);
  const std::string saveError = SaveRulesFile();
  if (!saveError.empty()) {
    Complain(saveError);
    ++failures;
  }
  const int unsaved = static_cast<int>(SpamBayesianDictionary()->IsChanged()) +
                      static_cast<int>(PersonalBayesianDictionary()->IsChanged());
  if (SaveChangedBayesianDictionaries() < unsaved) {
    Complain("the dictionaries could not be saved");
    ++failures;
  }
  return failures;
}

std::int64_t TRuleSetSession::RuleBudgetMessages() const {
  std::int64_t count = 0;
  for (const auto& test : FTests)
    if (const TSpamAssassinTest* rules = RuleSetOf(test.get())) count += rules->BudgetMessages();
  return count;
}

TSpamAssassinTest* RuleSetOf(TTest* test) {
  if (auto* builtIn = dynamic_cast<TQuorvantisTest*>(test))
    test = &builtIn->SubTest(TQuorvantisTest::stRuleSet);
  return dynamic_cast<TSpamAssassinTest*>(test);
}

std::string FromScratchConflict() {
  const std::string user = GetUserDir(kSingleUserName);
  for (const std::string& path :
       {user + "/" + kSpamDictionaryFileName, user + "/" + kPersDictionaryFileName,
        GetInstallDir() + "/" + kSpamSeedFileName, GetInstallDir() + "/" + kPersSeedFileName}) {
    if (GetFileStamp(path).Exists) return path;
  }
  return {};
}

int RunJudgeOrLearn(const TJudgeOptions& options) {
  gVerbose = options.Verbose;
  SetLogReceiver(PrintLog);
  const bool learning = !options.LearnHam.empty() || !options.LearnSpam.empty();
  std::error_code error;
  fs::path data = options.Data.empty() ? fs::path(GetInstallDir()) : fs::absolute(options.Data, error);
  if (error) {
    Complain("cannot use the data folder " + options.Data);
    return 2;
  }
  if (!learning) {
    TScratchFolder scratch;
    if (scratch.Path().empty()) {
      Complain("cannot make a scratch folder");
      return 2;
    }
    const std::string copyError = CopySettingsTo(data, scratch.Path());
    if (!copyError.empty()) {
      Complain(copyError);
      return 2;
    }
    ::setenv("HALVORN_HOME", scratch.Path().c_str(), 1);
    ResetFolderCachesForTests();
    // Everything written from here on lies in the scratch copy, which goes
    // at the end: nothing of it needs to survive a power cut.
    TThrowAwayFilesScope throwAway;
    return RunJudging(options, false);
  }
  if (!CreateFolderTree(data.string())) {
    Complain("cannot use the data folder " + data.string());
    return 2;
  }
  ::setenv("HALVORN_HOME", data.c_str(), 1);
  ResetFolderCachesForTests();
  if (options.FromScratch) {
    const std::string conflict = FromScratchConflict();
    if (!conflict.empty()) {
      Complain("--from-scratch needs a folder without " + conflict);
      return 2;
    }
  }
  const auto guard = TakeDataFolder(data.string());
  if (!guard) return 2;
  return RunJudging(options, true);
}

std::unique_ptr<platform::SingleInstanceGuard> TakeDataFolder(const std::string& folder) {
  auto guard = std::make_unique<platform::SingleInstanceGuard>(SingleInstanceName(ApplicationTitle()));
  if (guard->Acquire()) return guard;
  if (guard->AlreadyExists())
    Complain("Halvorn is running on " + folder + ": close it before learning");
  else
    Complain("cannot take the data folder " + folder + ": " + guard->ErrorText());
  return nullptr;
}

}  // namespace halvorn
