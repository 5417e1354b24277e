// Arbitrary bytes as the rules file and its backup (the first two bytes
// give the file's length, the rest after it is the backup). Whatever loads,
// the objects, with the sections the load keeps, save to a whole file that
// loads into fresh objects and saves to the same bytes again; a plain text with a zero byte or an over-long
// line is never judged whole. The files are the run's throw-away ones:
// written, placed and removed as ever, never flushed to the disk.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "classify/framework/test_list.h"
#include "file_and_backup.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/category_probability.h"
#include "message/processing_options.h"
#include "processing/action_list.h"
#include "processing/rule_list.h"
#include "processing/rules_file.h"

namespace {

using namespace halvorn;

// The program's folders in a folder of our own, the clock fixed (phrase
// dates and unblock keys are read against it).
void Prepare() {
  static const bool done = [] {
    char pattern[] = "/tmp/rules-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    setenv("HALVORN_HOME", made, 1);
    SetThrowAwayFiles(true);
    SetClockForTests(EncodeDateTime(2025, 3, 14, 9, 30, 0));
    return true;
  }();
  (void)done;
}

// Empty global objects, as at start-up.
void FreshObjects() {
  SetGlobalTestList(std::make_shared<TTestList>());
  SetGlobalActionList(std::make_shared<TActionList>());
  SetGlobalRuleList(std::make_shared<TRuleList>());
  SetGlobalPhrasesList(std::make_shared<TPhrasesList>());
  SetGlobalMailingListList(std::make_shared<TMailingListList>());
  SetGlobalDnsrblServers({});
  TProcessingOptions defaults;
  SetProcessingOptions("", defaults);
  for (const TCategoryCountKey& key : CategoryCountKeys()) SetGlobalCategoryCount(key.Category, 0);
}

bool HasOverlongLine(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kMaxIniLineLength) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Prepare();
  const fuzz::TFileAndBackup input = fuzz::SplitFileAndBackup(data, size);
  const std::string& file = input.File;
  const std::string& backup = input.Backup;
  const bool enciphered = input.Enciphered;
  if (!enciphered && (file.find('\0') != std::string::npos || HasOverlongLine(file)) &&
      RulesFileProblem(file).empty())
    std::abort();

  const std::string path = GetRulesFilePath(kRulesFileOwner);
  const std::string backupPath = GetRulesFileBackupPath();
  CreateFolderTree(GetInstallDir());
  CreateFolderTree(GetDataDir());
  std::remove(GetLiteRulesFilePath().c_str());
  if (!WriteFileAtomically(path, file).empty() || !WriteFileAtomically(backupPath, backup).empty())
    std::abort();
  FreshObjects();
  TRulesFile rules;
  rules.Load(true, kRulesFileOwner);
  std::remove((path + ".damaged").c_str());
  const std::string saved = rules.BuildToSave();
  if (!RulesFileProblem(saved).empty()) std::abort();

  // The saved bytes load into fresh objects and save to themselves.
  if (!WriteFileAtomically(path, saved).empty()) std::abort();
  FreshObjects();
  TRulesFile again;
  const TRulesLoadReport report = again.Load(true, kRulesFileOwner);
  if (report.Origin != TRulesOrigin::File) std::abort();
  if (again.BuildToSave() != saved) std::abort();
  return 0;
}
