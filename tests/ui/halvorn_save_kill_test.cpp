// The program saving its rules and settings files at a fast pace (the save
// seam, HALVORN_TEST_SAVE_MS: main_quor_form.h) is killed with SIGKILL at
// random moments, again and again (HALVORN_FULL_KILLS=1 for many more
// rounds). The seam reports each save's bytes before they are written and
// once they are durable, and what each start loaded. Every start must load
// the last save reported finished, or the one under way when it reached the
// disk: never a half file, never an older save. Between the runs each file
// on disk is one of those two saves whole, each backup some earlier save
// whole, and nothing is ever set aside as damaged.
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/crypto/md5.h"
#include "support/network_namespace.h"
#include "support/store_test_support.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

const int kSaveKills = test::KillCount(24, 60);
constexpr int kSaveMs = 20;
constexpr int kSaveStopMs = 30000;
constexpr const char* kSeam = "Save seam: ";

// What the runs reported of one of the two files.
struct TSavedFile {
  const char* Name;      // as the seam names it
  const char* FileName;  // in the data folder
  std::string Finished;  // md5 of the last save reported durable; empty: none yet
  std::string Pending;   // md5 of a save announced after it, which may be on disk
  std::set<std::string> Saved;  // every save announced (a backup holds one of them)
};

class HalvornSaveKill : public testing::Test {
 protected:
  // Reads the seam's lines of one run's output in order: a load is checked
  // against what the earlier runs saved, saves move the expectations on.
  void FollowRun(const std::string& output, int round) {
    for (const std::string& line : OutputLines(output)) {
      if (line.rfind(kSeam, 0) != 0) continue;
      std::istringstream words(line.substr(std::strlen(kSeam)));
      std::string verb, name, md5;
      words >> verb >> name >> md5;
      if (verb == "loaded") {
        // "loaded rules <md5> settings <md5>"
        std::string settingsName, settingsMd5;
        words >> settingsName >> settingsMd5;
        Loaded(FRules, md5, round);
        Loaded(FSettings, settingsMd5, round);
        ++FLoads;
        continue;
      }
      TSavedFile& file = name == FRules.Name ? FRules : FSettings;
      if (verb == "saving") {
        file.Pending = md5;
        file.Saved.insert(md5);
      } else if (verb == "saved") {
        ASSERT_FALSE(file.Pending.empty()) << line << " with no save announced, round " << round;
        file.Finished = file.Pending;
        file.Pending.clear();
        ++FSaves;
      }
    }
  }

  // The objects a start loaded, against the last finished save.
  static void Loaded(TSavedFile& file, const std::string& md5, int round) {
    if (md5 == "defaults") {
      // No file: no save ever reached the disk. (The defaults are the bytes
      // of a first save, so their md5 would pass for that save's.)
      EXPECT_TRUE(file.Finished.empty())
          << file.Name << " made the defaults after round " << round << "; last finished save "
          << file.Finished;
      file.Pending.clear();
      return;
    }
    if (!file.Finished.empty()) {
      EXPECT_TRUE(md5 == file.Finished || md5 == file.Pending)
          << file.Name << " loaded " << md5 << " after round " << round
          << "; last finished save " << file.Finished << ", save under way "
          << (file.Pending.empty() ? "none" : file.Pending);
    }
    // The save under way either reached the disk or did not; the load shows
    // which, and the next load must show the same.
    if (md5 == file.Pending) file.Finished = file.Pending;
    file.Pending.clear();
  }

  // The data folder between two runs.
  void CheckFiles(int round) {
    for (const TSavedFile* file : {&FRules, &FSettings}) {
      SCOPED_TRACE(std::string(file->Name) + " after round " + std::to_string(round));
      const std::string path = FHome + "/" + file->FileName;
      if (std::filesystem::exists(path)) {
        const std::string md5 = MD5Hex(ReadFileBytes(path));
        EXPECT_TRUE((!file->Finished.empty() && md5 == file->Finished) ||
                    (!file->Pending.empty() && md5 == file->Pending))
            << "the file holds " << md5 << "; last finished save "
            << (file->Finished.empty() ? "none" : file->Finished);
      } else {
        EXPECT_TRUE(file->Finished.empty()) << "the file is gone after a finished save";
      }
      if (std::filesystem::exists(path + ".bak")) {
        EXPECT_EQ(file->Saved.count(MD5Hex(ReadFileBytes(path + ".bak"))), 1u)
            << "the backup is no save of this test";
      }
    }
    for (const auto& [name, bytes] : FolderSnapshot(FHome))
      EXPECT_EQ(name.find(".damaged"), std::string::npos) << name << " after round " << round;
  }

  // This run's part of the output file (runs append to it).
  std::string RunOutput(const HalvornRun& program, std::size_t offset) const {
    const std::string all = program.Output();
    return offset < all.size() ? all.substr(offset) : std::string();
  }

  TempFolder FRoot;
  std::string FHome = FRoot.Sub("data");
  TSavedFile FRules{"rules", "QuorRules.txt", {}, {}, {}};
  TSavedFile FSettings{"settings", "QuorSettings.txt", {}, {}, {}};
  int FLoads = 0;
  int FSaves = 0;
};

TEST_F(HalvornSaveKill, EachStartLoadsTheLastFinishedSave) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  std::filesystem::create_directories(FHome);
  ASSERT_TRUE(WriteFileBytes(FHome + "/QuorAccounts.txt", AccountsFileText()));
  const std::vector<std::string> seam = {"HALVORN_TEST_SAVE_MS=" + std::to_string(kSaveMs)};

  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int startupMs = 1000;  // the last start's time to its load report
  for (int round = 0; round < kSaveKills && !HasFailure(); ++round) {
    HalvornRun program(FHome);
    const std::size_t offset = program.Output().size();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.Start({}, seam)) << "round " << round;
    if (random() % 4 == 0) {
      // During the start-up: the load, the first run's saves.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % (startupMs + 1)));
    } else {
      ASSERT_TRUE(Eventually(
          [&] {
            return RunOutput(program, offset).find("Save seam: loaded") != std::string::npos ||
                   !program.Running();
          },
          120000))
          << "round " << round;
      ASSERT_TRUE(program.Running()) << "round " << round << "\n" << RunOutput(program, offset);
      startupMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
      // Amid the saves.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    }
    EXPECT_EQ(program.Signal(SIGKILL, 10000), 128 + SIGKILL)
        << "round " << round << "\n" << RunOutput(program, offset);
    FollowRun(RunOutput(program, offset), round);
    CheckFiles(round);
  }
  ASSERT_FALSE(HasFailure());

  // A last run stopped in order: it loads the last finished save and its
  // stop's save is the files' content.
  HalvornRun program(FHome);
  const std::size_t offset = program.Output().size();
  ASSERT_TRUE(program.Start({}, seam));
  ASSERT_TRUE(Eventually(
      [&] { return RunOutput(program, offset).find("Save seam: saved settings") != std::string::npos; },
      120000))
      << RunOutput(program, offset);
  EXPECT_EQ(program.Signal(SIGTERM, kSaveStopMs), 0) << RunOutput(program, offset);
  FollowRun(RunOutput(program, offset), kSaveKills);
  CheckFiles(kSaveKills);
  for (const TSavedFile* file : {&FRules, &FSettings})
    EXPECT_EQ(MD5Hex(ReadFileBytes(FHome + "/" + file->FileName)), file->Finished) << file->Name;
  // The rounds did what they are for: starts that loaded saved files, and
  // saves that kills could cut.
  EXPECT_GT(FLoads, 1);
  EXPECT_GT(FSaves, 0);
  RemoveIgnoreRecord(FHome);
}

}  // namespace
}  // namespace halvorn::test
