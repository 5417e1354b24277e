// The program's questions to the user (ask_user.h).
#include "ui/app/ask_user.h"

#include <QApplication>
#include <QGuiApplication>

#include "foundation/files/registry_settings.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/text_normalisation.h"
#include "platform/dialogs.h"

namespace halvorn {

namespace {

constexpr const char* kAskUserLog = "Main";
// Where the answers of "Never show this dialogue again." are kept.
constexpr const char* kNeverAgainSection = "Dialogues";
bool AskUserOffscreenForTests = false;

}  // namespace

bool RunningOffscreen() {
  return QGuiApplication::platformName() == QLatin1String("offscreen");
}

void SetAskUserOffscreenForTests(bool allow) {
  AskUserOffscreenForTests = allow;
}

int AskUser(const std::string& text, int type, std::uint16_t buttons, int helpContext,
            const std::string& neverAgainKey) {
  if (int kept = platform::mrNone; platform::RecallNeverAgainAnswer(neverAgainKey, kept))
    return kept;
  if ((!platform::CanAskUser() && !AskUserOffscreenForTests) ||
      QApplication::instance() == nullptr) {
    std::string flat = text;
    ReplaceAll("\r\n", " / ", flat);
    Log(kAskUserLog, "No one can answer offscreen; answered Abort: " + flat, 10, true);
    return platform::mrAbort;
  }
  return platform::QuorMessageDlg(text, type, buttons, std::string(), 0, neverAgainKey, helpContext,
                                  platform::mrNone);
}

void InstallNeverAgainAnswers() {
  platform::TNeverAgainAnswers answers;
  answers.Recall = [](const std::string& key, int& answer) {
    std::int32_t kept = 0;
    if (!RegTryReadInteger(kNeverAgainSection, key, kept)) return false;
    answer = kept;
    return true;
  };
  answers.Remember = [](const std::string& key, int answer) {
    RegWriteInteger(kNeverAgainSection, key, answer);
  };
  platform::SetNeverAgainAnswers(std::move(answers));
}

}  // namespace halvorn
