// Kill safety of the Outlook Express received-mail step: this test program,
// run again as a child, scans a Wine prefix whose identity holds 20 folder
// files, each with messages from an approved friend to people of its own,
// saving the rules file whenever the scan asks. It is killed with SIGKILL
// at random moments of the received-mail step and started again. After
// every run each folder that "AddressBooks" "Outlook Express" names has all
// its people in {Approved Senders} of "QuorRules.txt" (both read by
// Python's configparser); the run left to finish names all 20. The kills
// fall within the time a whole run of the step takes (measured first),
// its end included: the rules file's save and the mark after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "addressbooks/address_book_thread.h"
#include "addressbooks/trovix_binding.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "foundation/threads/quor_thread.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"
#include "support/child_process.h"
#include "support/kill_tests.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOeKillVariable = "HALVORN_OE_KILL_ROOT";
constexpr int kOeKillFolders = 20;
constexpr int kOeKillMessages = 40;  // per folder

// The child's window side: it saves the rules file when asked and marks
// the start of the received-mail step with the file "ready".
class TOeKillScanView : public TAddressScanView {
 public:
  TOeKillScanView(std::shared_ptr<TAddressScanState> state, std::string ready)
      : FState(std::move(state)), FReady(std::move(ready)) {}
  void PostOpen() override {}
  void PostDrain() override {
    for (const TScanProgress& item : FState->Drain()) {
      if (!FMarked && (item.Text.rfind("Opening Outlook Express folder ", 0) == 0 ||
                       item.Text.rfind("Skipping previously scanned folder ", 0) == 0)) {
        std::ofstream(FReady) << "ready\n";
        FMarked = true;
      }
      if (item.Text == "Checking for Microsoft Outlook (MAPI)...")
        std::ofstream(FReady + "-step-done") << "done\n";
    }
  }
  void PostFinished() override {
    PostDrain();
    FState->SetClosed();
  }
  void PostSaveRules(std::uint64_t ticket) override {
    FState->SaveDone(ticket, SaveRulesFile().empty());
  }

 private:
  std::shared_ptr<TAddressScanState> FState;
  std::string FReady;
  bool FMarked = false;
};

class OutlookExpressKillChild : public test::ProcessingTest {};

TEST_F(OutlookExpressKillChild, ScansTheReceivedMail) {
  const char* root = std::getenv(kOeKillVariable);
  if (root == nullptr)
    GTEST_SKIP() << "run by OutlookExpressKill.EveryFolderMarkedReadHasItsApprovalsSaved";
  const std::string base = root;
  test::ScopedEnv home("HALVORN_HOME", base + "/data");
  test::ScopedEnv prefix("WINEPREFIX", base + "/prefix");
  test::ScopedEnv user("HOME", base + "/home");
  ResetFolderCachesForTests();
  {
    std::ofstream paths(base + "/paths.txt");
    paths << GetRulesFilePath("Global") << "\n" << GetRegistryFilePath() << "\n";
  }
  bool found = false;
  ASSERT_EQ(LoadRulesFile(found), "");
  GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.org");
  GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders)->Add("friend@example.com");
  SetTrovixProgramFolderForTests(fs::path(HALVORN_TROVIX_LIBRARY).parent_path().string());

  auto state = std::make_shared<TAddressScanState>();
  auto view = std::make_shared<TOeKillScanView>(state, base + "/ready");
  const TThreadHandle handle = StartAddressBookScan(true, view, state);
  ASSERT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(handle); }, 300000));
  UnloadTrovixLibrary();
  ResetFolderCachesForTests();
}

TEST(OutlookExpressKill, EveryFolderMarkedReadHasItsApprovalsSaved) {
  test::TempFolder root;
  fs::create_directories(root.Sub("data"));
  fs::create_directories(root.Sub("home"));
  const test::CommandResult made = test::RunPythonModule(
      "outlook_express_prefix", "oe", R"PY(
prefix, folders, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
oe.make_prefix(prefix, oe.identity_keys('{A}', 'Amy', {'5.0': 'C:\\OE\\Amy\\'}))
for i in range(folders):
    texts = [oe.message('friend@example.com', to=['f%dm%d@example.com' % (i, j)]) for j in range(count)]
    texts.append(oe.message('stranger@example.com', to=['nobody%d@example.com' % i]))
    oe.write_folder(prefix + '/drive_c/OE/Amy/F%02d.dbx' % i, texts)
)PY",
      {}, {root.Sub("prefix"), std::to_string(kOeKillFolders), std::to_string(kOeKillMessages)});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;

  // What a run left: the number of folders marked read, once each one's
  // people are found in the saved rules file; -1 when one is not.
  const std::string checkScript = R"PY(
import configparser, csv, re, sys
rules_path, registry_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
def read(path):
    ini = configparser.RawConfigParser(strict=False, interpolation=None)
    ini.optionxform = str
    try:
        with open(path, encoding='latin-1') as f:
            ini.read_file(f)
    except FileNotFoundError:
        pass
    return ini
registry = read(registry_path)
value = ''
for section in registry.sections():
    if section.lower().endswith('\\addressbooks'):
        value = registry.get(section, 'Outlook Express', fallback='')
if value.startswith('s:'):
    value = value[2:]
folders = [line.split('=', 1)[0] for line in next(csv.reader([value]), []) if line]
rules = read(rules_path)
approved = set()
if rules.has_section('{Approved Senders}'):
    for _, entry in rules.items('{Approved Senders}'):
        approved.update(re.findall(r'Phrase=([^",]+)', entry))
missing = []
for name in folders:
    i = int(re.match(r'Amy - F(\d+)$', name).group(1))
    missing += [a for a in ('f%dm%d@example.com' % (i, j) for j in range(count)) if a not in approved]
if missing:
    print('folders', folders, 'missing', len(missing), missing[:5])
    sys.exit(1)
print(len(set(folders)))
)PY";
  auto marked = [&]() -> int {
    std::ifstream pathsFile(root.Sub("paths.txt"));
    std::string rules, registry;
    if (!std::getline(pathsFile, rules) || !std::getline(pathsFile, registry)) return 0;
    const test::CommandResult checked = test::RunCommand(
        {test::PythonPath(), "-c", checkScript, rules, registry, std::to_string(kOeKillMessages)});
    EXPECT_EQ(checked.ExitCode, 0) << checked.Output;
    return checked.ExitCode == 0 ? std::atoi(checked.Output.c_str()) : -1;
  };

  // How long the received-mail step and the scan's end take: a run of its
  // own, on the same prefix with a data folder of its own, left to finish.
  const std::string filter = "OutlookExpressKillChild.ScansTheReceivedMail";
  fs::create_directories(root.Sub("calibration/data"));
  fs::create_directories(root.Sub("calibration/home"));
  fs::create_directory_symlink(root.Sub("prefix"), root.Sub("calibration/prefix"));
  std::chrono::microseconds step{};
  {
    test::ChildProcess calibration;
    ASSERT_NO_FATAL_FAILURE(test::StartKillChild(
        calibration, filter, test::QuietKillChildOptions(kOeKillVariable, root.Sub("calibration")),
        root.Sub("calibration/ready"), 120000));
    const auto readyAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::Eventually(
        [&] {
          return fs::exists(root.Sub("calibration/ready-step-done")) || !calibration.Running();
        },
        300000));
    step = std::max(std::chrono::microseconds(50000),
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - readyAt));
    ASSERT_TRUE(calibration.Wait(300000));
    ASSERT_EQ(calibration.ExitCode(), 0);
  }

  std::mt19937 random(std::random_device{}());
  const unsigned seed = random();
  random.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<int> markedAfter;
  test::KillRuns runs;
  ASSERT_NO_FATAL_FAILURE(test::RunKilledUntilFinished(
      filter, test::QuietKillChildOptions(kOeKillVariable, root.Path()), root.Sub("ready"),
      test::KillCount(4, 40),
      [&](int) { return std::chrono::microseconds(random() % step.count()); },
      [&](int) { markedAfter.push_back(marked()); }, runs));
  std::string counts;
  for (int count : markedAfter) counts += " " + std::to_string(count);
  std::printf("step %lld ms, %d kills; folders marked after each run:%s\n",
              static_cast<long long>(step.count() / 1000), runs.Kills, counts.c_str());
  ASSERT_TRUE(runs.Finished);
  ASSERT_FALSE(markedAfter.empty());
  for (int count : markedAfter) EXPECT_GE(count, 0);
  // The run left to finish read every folder the killed ones had not.
  EXPECT_EQ(markedAfter.back(), kOeKillFolders);
}

}  // namespace
}  // namespace halvorn
