/*
 * Holds the tests and does the work that concerns the whole list: lookup, renames, storing and
 * loading by owner, result codes and training. Renames, saving, result codes and training run over
 * a Snapshot, so FLock is free while a test works and the shared pointers keep a removed test
 * alive until the loop ends. FLock guards the vector and the section name. FTrainLock is taken
 * before FLock, and Train holds it for the whole pass. The switches are process-wide atomics, four
 * of them kept in the registry settings.
 */
#include "classify/framework/test_list.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "classify/framework/test_class_hook.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/files/registry_settings.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/shared_lists.h"
#include "lists/qch/qch_client_socket.h"

namespace halvorn {

std::atomic<bool> UpdateNNTestSets{true};
std::atomic<bool> TrainNeuralNets{true};
std::atomic<bool> BackgroundTrainNNs{false};
std::atomic<bool> DetailedBayesianReporting{false};
std::atomic<bool> TrainOnError{true};
std::atomic<bool> StopTrainNNOnNoErr{true};
std::atomic<bool> SeperateTrainAndTestSets{false};
std::atomic<bool> BuildingTestStats{false};

namespace {

struct TStoredSwitch {
  const char* Section;
  const char* Name;
  std::atomic<bool>* Flag;
};

// ReadTestSwitches and WriteTestSwitches handle just these four; the other flags above are not
// touched by either.
const TStoredSwitch kStoredSwitches[] = {
    {"NeuralNets", "UpdateNNTestSets", &UpdateNNTestSets},
    {"NeuralNets", "TrainNeuralNets", &TrainNeuralNets},
    {"Report", "DetailedBayesianReporting", &DetailedBayesianReporting},
    {"NeuralNets", "BuildingTestStats", &BuildingTestStats},
};

TGlobalHolder<TTestList> globalList;

}  // namespace

void ReadTestSwitches() {
  for (const TStoredSwitch& entry : kStoredSwitches) {
    // Starts from the flag's present value, and the flag is stored only after a successful read,
    // so a setting that cannot be read leaves the switch as it was.
    bool value = entry.Flag->load();
    if (RegReadBoolVar(entry.Section, entry.Name, value)) entry.Flag->store(value);
  }
}

bool WriteTestSwitches() {
  bool written = true;
  // The write stands left of the &&, so one failed write makes the answer false without skipping
  // the switches after it.
  for (const TStoredSwitch& entry : kStoredSwitches)
    written = RegWriteBool(entry.Section, entry.Name, entry.Flag->load()) && written;
  return written;
}

std::shared_ptr<TTestList> GlobalTestList() { return globalList.Get(); }

void SetGlobalTestList(std::shared_ptr<TTestList> list) { globalList.Set(std::move(list)); }

TMutexCriticalSection& RulesEditLock() {
  // Never destroyed: workers may still resolve rules while statics go.
  static auto* lock = new TMutexCriticalSection("RulesEdit_CS");
  return *lock;
}

TTestList::TTestList() = default;

TTestList::~TTestList() {
  try {
    // Train holds this lock for its whole pass, so the tests are not released in the middle of
    // one.
    TCriticalSectionGuard guard(FTrainLock);
    // The tests are still in the list: the pending categorisations reach
    // them before they go.
    ApplyPendingAtEnd();
    // The tests are swapped out under FLock and released after it is left, so no test's destructor
    // runs while the list is locked.
    std::vector<std::shared_ptr<TTest>> tests;
    {
      TCriticalSectionGuard listGuard(FLock);
      tests.swap(FTests);
    }
    tests.clear();
    FServiceSocket.reset();
  } catch (const std::exception& error) {
    Log("Tests", std::string("The test list goes without its training lock: ") + error.what(), 3,
        true);
    if (!FPending.empty())
      Log("Tests", std::to_string(FPending.size()) + " user categorisations are dropped", 3, true);
  }
}

int TTestList::Count() {
  TCriticalSectionGuard guard(FLock);
  return static_cast<int>(FTests.size());
}

std::shared_ptr<TTest> TTestList::Items(int index) {
  TCriticalSectionGuard guard(FLock);
  if (index < 0 || index >= static_cast<int>(FTests.size()))
    throw std::out_of_range("Test list index " + std::to_string(index) + " out of bounds (count " +
                            std::to_string(FTests.size()) + ")");
  return FTests[static_cast<std::size_t>(index)];
}

std::vector<std::shared_ptr<TTest>> TTestList::Snapshot() {
  TCriticalSectionGuard guard(FLock);
  return FTests;
}

void TTestList::AddTest(std::shared_ptr<TTest> test) {
  if (!test) return;
  TCriticalSectionGuard guard(FLock);
  // Compares objects, not names: adding the same test again changes nothing, while two tests of
  // one name are both accepted here.
  for (const auto& present : FTests)
    if (present == test) return;
  FTests.push_back(std::move(test));
}

int TTestList::IndexOf(const TTest* test) {
  TCriticalSectionGuard guard(FLock);
  for (std::size_t i = 0; i < FTests.size(); ++i)
    if (FTests[i].get() == test) return static_cast<int>(i);
  return -1;
}

std::shared_ptr<TTest> TTestList::RemoveTest(const TTest* test) {
  TCriticalSectionGuard guard(FLock);
  for (auto it = FTests.begin(); it != FTests.end(); ++it) {
    if (it->get() == test) {
      // Moved out before the erase, which destroys the element; the list's share of the ownership
      // passes to the caller.
      std::shared_ptr<TTest> removed = std::move(*it);
      FTests.erase(it);
      return removed;
    }
  }
  return nullptr;
}

std::shared_ptr<TTest> TTestList::FindTestByName(std::string_view name) {
  if (name.empty()) return nullptr;
  // Every rule looks its test up for every message: no snapshot here, each
  // test's own lock taken under the list's (the list's lock first, as
  // always).
  TCriticalSectionGuard guard(FLock);
  for (const auto& test : FTests)
    if (test->HasName(name)) return test;
  return nullptr;
}

// Unlike FindTestByName, an empty name is looked for too, so LoadFromIni also recognises a second
// test without a name.
bool TTestList::HasTestNamed(std::string_view name) {
  TCriticalSectionGuard guard(FLock);
  for (const auto& test : FTests)
    if (test->HasName(name)) return true;
  return false;
}

bool TTestList::HasDuplicateNames() {
  const auto tests = Snapshot();
  std::vector<std::string> names;
  names.reserve(tests.size());
  // The names are copied first, so the comparison of every pair (6 for 4 tests) takes no test's
  // lock.
  for (const auto& test : tests) names.push_back(test->Name());
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (SameText1252(names[i], names[j])) return true;
  return false;
}

void TTestList::TestRenamed(const std::string& newName, const std::string& oldName) {
  for (const auto& test : Snapshot()) test->TestRenamed(newName, oldName);
}

void TTestList::PhraseListRenamed(const std::string& newName, const std::string& oldName) {
  for (const auto& test : Snapshot()) test->PhraseListRenamed(newName, oldName);
}

std::string TTestList::ListSectionName() {
  TCriticalSectionGuard guard(FLock);
  return FListSectionName;
}

void TTestList::SaveToIni(TQuorIniFile& ini, const std::string& owner) {
  std::string section;
  {
    TCriticalSectionGuard guard(FLock);
    if (FListSectionName.empty()) FListSectionName = kTestListSection;
    section = FListSectionName;
  }
  std::vector<std::shared_ptr<TTest>> written;
  for (const auto& test : Snapshot()) {
    if (test->Owner() != owner) continue;
    // The number counts the tests written so far, not the place in the list: with owners Global,
    // A, Global, saving Global writes Test0 and Test1. LoadFromIni needs this, because it stops at
    // the first gap.
    ini.WriteString(section, "Test" + std::to_string(written.size()), test->SectionName());
    written.push_back(test);
  }
  for (const auto& test : written) test->SaveToIni(ini);
}

void TTestList::LoadFromIni(TQuorIniFile& ini, const std::string& owner) {
  std::string section;
  {
    TCriticalSectionGuard guard(FLock);
    if (FListSectionName.empty()) FListSectionName = kTestListSection;
    section = FListSectionName;
  }
  int n = 0;
  std::string value = TrimText(ini.ReadString(section, "Test0", ""));
  // The first missing or blank entry ends the list.
  while (!value.empty()) {
    std::shared_ptr<TTest> test =
        MakeTestOfClass(ini.ReadString(value, "ClassName", kMissingTestClassName));
    // Counted before the test is checked, so an unknown class or a repeated name skips that entry
    // only: when Test1 cannot be made, Test2 is still read.
    ++n;
    // The name must be set before LoadFromIni, which reads from the section built from it:
    // "Test-Spam" gives the name "Spam", and that gives "Test-Spam" again.
    if (test) test->SetNameFromSection(value);
    if (test && HasTestNamed(test->Name())) {
      // Two tests of one name (ignoring case) would share one section, and
      // one of them would be lost at the next save and load.
      Log("Tests", "The rules name the test \"" + test->Name() + "\" twice; it is loaded once", 3,
          true);
    } else if (test) {
      // Loaded before it joins the list, so no other thread sees it half read.
      test->SetOwner(owner);
      test->LoadFromIni(ini);
      AddTest(test);
    }
    value = TrimText(ini.ReadString(section, "Test" + std::to_string(n), ""));
  }
}

std::string TTestList::CollectResultCodes(std::int32_t msgKey) {
  TStringList codes;
  // Keyed by UniqueId rather than by name, so a later rename does not part a test from its code.
  for (const auto& test : Snapshot()) codes.SetValue(test->UniqueId(), test->GetResultCode(msgKey));
  return codes.CommaText();
}

void TTestList::Train() {
  // Either switch is enough to let training run.
  if (!BackgroundTrainNNs.load() && !TrainNeuralNets.load()) return;
  // Tries the lock instead of waiting: a call that finds it held by another thread returns at once
  // and trains nothing.
  TTryEnterGuard training(FTrainLock);
  if (!training.Taken()) return;
  CatchAllButAbandonment(
      [&] {
        for (const auto& test : Snapshot()) {
          // Asked before each test, so a stop request met here leaves the remaining tests
          // untrained, while the tests already done keep what they learned.
          if (Heartbeat("", -1, -1)) break;
          // One test's damaged training set must not keep the later ones from
          // training.
          CatchAllButAbandonment([&] { test->Train(); }, [&](const std::string& error) {
            Log("Tests", "Training of " + test->Name() + " failed: " + error, 3, true);
          });
        }
      },
      [](const std::string& error) { Log("Tests", "Training stopped: " + error, 3, true); });
}

}  // namespace halvorn
