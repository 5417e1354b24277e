// A test seam: saves of the rules and settings files at a fast pace, each
// reported on standard output, so that a test killing the program at random
// moments knows which save was the last to finish (main_quor_form.h says
// what is reported). Nothing of it runs unless HALVORN_TEST_SAVE_MS is set.
#include <unistd.h>

#include <QTimer>
#include <cerrno>
#include <cstdlib>

#include "foundation/crypto/md5.h"
#include "foundation/log/log_sink.h"
#include "message/category_probability.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

namespace {

constexpr const char* kSaveSeamVariable = "HALVORN_TEST_SAVE_MS";

int SaveSeamInterval() {
  const char* value = std::getenv(kSaveSeamVariable);
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const long ms = std::strtol(value, &end, 10);
  return *end == '\0' && ms >= 1 && ms <= 60000 ? static_cast<int>(ms) : 0;
}

}  // namespace

void TMainQuorForm::StartSaveSeam() {
  FSaveSeamMs = SaveSeamInterval();
  if (FSaveSeamMs == 0) return;
  std::string rules = "none";
  std::string settings = "none";
  try {
    // Made from nothing, the objects match the first save's bytes: a test
    // must not take them for that save having reached the disk.
    if (FFiles->RulesDefaults())
      rules = "defaults";
    else if (FFiles->RulesSavable())
      rules = MD5Hex(FFiles->BuildRulesToSave());
    if (FFiles->SettingsDefaults())
      settings = "defaults";
    else if (FFiles->SettingsSavable())
      settings = MD5Hex(BuildSettingsText());
  } catch (const std::exception& e) {
    Log("Main", std::string("Save seam: cannot build the files: ") + e.what(), 10, true);
  }
  SaveSeamReport("loaded rules " + rules + " settings " + settings);
  SaveSeamTimer = new QTimer(this);
  SaveSeamTimer->setObjectName(QStringLiteral("SaveSeamTimer"));
  SaveSeamTimer->setInterval(FSaveSeamMs);
  connect(SaveSeamTimer, &QTimer::timeout, this, [this] { SaveSeamTick(); });
  SaveSeamTimer->start();
}

void TMainQuorForm::SaveSeamTick() {
  if (FShutDownSequence->ShutDownDone() || FShutDownSequence->Closing()) return;
  // Each save differs from the last: one of the nine category counts (the
  // last key of the rules file among them) and the settings file's last
  // value go up by one.
  ++ApprovedSenderCount;
  const auto category = static_cast<std::uint8_t>(1 + (ApprovedSenderCount % 9 + 9) % 9);
  SetGlobalCategoryCount(category, GlobalCategoryCount(category) + 1);
  SaveSettings();
}

void TMainQuorForm::SaveSeamReport(const std::string& line) const {
  if (FSaveSeamMs == 0) return;
  const std::string text = "Save seam: " + line + "\n";
  // One write: a kill leaves the line whole or absent.
  ssize_t written;
  do {
    written = ::write(STDOUT_FILENO, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace halvorn
