// The main window's rules file ("QuorRules.txt", processing/rules_file.h):
// loaded once as a step of the settings load, saved before the settings.
// The file work is TRulesFile's, shared with halvorn-classify; the window
// adds the user's message, the log lines and the steps that show what was
// loaded.
#include "foundation/crypto/md5.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/heartbeat.h"
#include "lists/automatic_approvals.h"
#include "platform/dialogs.h"
#include "processing/default_rule_set.h"
#include "ui/main_quor_form.h"

#include <QTabWidget>

#include "ui/file_ext_lookup_form.h"
#include "ui/rules_tab.h"

namespace halvorn {

void TMainQuorForm::LoadRules() {
  // The message waits for the user only outside Lite mode and the first run
  // (the mode is the one the settings file gave; it applies after this).
  const bool quiet = FirstTimeRun.load() || ModeRadioGroup == kUiModeLite;
  FRulesLoaded = true;
  const TRulesLoadReport report = FRulesFile.Load(quiet, FCurrentUserId);
  for (const std::string& line : LimitProblems(report.Problems)) Log("Error", line, 10, true);
  if (!report.UserMessage.empty())
    AskUser(report.UserMessage, platform::mtInformation, platform::mbOK);
  FRulesDefaults = report.MadeDefaults;
  // 1. With new defaults the Protection tab's settings go into the new
  // built-in action; the controls start at what a new action holds, so
  // nothing but the class defaults reaches it.
  if (report.MadeDefaults) {
    EnsureDefaultRule(false);
    LiteOptionsChange(nullptr);
  }
  // 10. The rules tab.
  ShowRulesTabForMode();
  // 11. The Receiving and Sending tabs show the options just loaded.
  ShowReceivingOptions();
  // 12. The Protection tab shows the built-in action: it is made sure of
  // first.
  EnsureDefaultRule(true);
  ShowLiteOptions();
}

void TMainQuorForm::ShowRulesTabForMode() {
  if (RulesTabSheet == nullptr) {
    TRulesTabHooks hooks;
    // The tab's own saves write the rules file only.
    hooks.SaveRules = [this]() -> std::string {
      if (!FRulesLoaded) return {};
      return FRulesFile.Save();
    };
    hooks.ShowProtectionTab = [this](bool visible) {
      for (int i = 0; i < MainPageControl->count(); ++i)
        if (MainPageControl->widget(i)->objectName() == QStringLiteral("ProtectionTabSheet"))
          MainPageControl->setTabVisible(i, visible);
    };
    hooks.ViewPendhold = [this] { ViewPendholdButtonClick(); };
    hooks.EditFileExtensions = [this] {
      TFileExtLookupForm form(this);
      form.FSetFileExtensionList(FFileExtensions);
      form.exec();
    };
    RulesTabSheet = new TRulesTab(std::move(hooks), MainPageControl);
    MainPageControl->addTab(RulesTabSheet, QStringLiteral("R&ules"));
    ArrangeMainTabs();
    connect(MainPageControl, &QTabWidget::currentChanged, RulesTabSheet, [this](int index) {
      if (MainPageControl->widget(index) == RulesTabSheet) RulesTabSheet->RulesTabSheetShow();
    });
  }
  const int index = MainPageControl->indexOf(RulesTabSheet);
  const bool power = UiMode.load() == kUiModePowerUser;
  if (!power) RulesTabSheet->Flush();
  MainPageControl->setTabVisible(index, power);
  if (power) RulesTabSheet->RulesTabSheetShow();
}

void TMainQuorForm::SaveRules() {
  if (!FRulesLoaded) return;  // this run never read the file: nothing of ours to write
  // What the rules tab has staged is part of what is saved.
  if (RulesTabSheet != nullptr) RulesTabSheet->PublishStaged();
  Heartbeat("Saving Rules", -1, -1);
  // The save seam names the exact bytes before they reach the disk.
  const std::string error = FRulesFile.Save([this](const std::string& bytes) {
    if (FSaveSeamMs > 0) SaveSeamReport("saving rules " + MD5Hex(bytes));
  });
  if (!error.empty()) {
    Log("Error", "The rules were " + error, 10, FRulesFile.Savable());
  } else {
    FRulesDefaults = false;
    SaveSeamReport("saved rules");
  }
}

bool TMainQuorForm::SaveRulesForScan() {
  if (!FRulesLoaded) return false;
  if (RulesTabSheet != nullptr) RulesTabSheet->PublishStaged();
  const std::string error = FRulesFile.Save();
  if (!error.empty()) {
    Log("Error", "The rules were " + error, 10, FRulesFile.Savable());
    return false;
  }
  FRulesDefaults = false;
  return true;
}

void TMainQuorForm::ReviewApprovalsOnce() {
  if (!FRulesLoaded || !FRulesFile.Savable() || !ApprovalReviewDue()) return;
  const TApprovalReview review = ReviewApprovedSenders();
  if (!review.Removed.empty()) {
    // The entries taken off are on disk before the review counts as done.
    const std::string error = FRulesFile.Save();
    if (!error.empty()) {
      Log("Error", "The reviewed approved senders were " + error + "; the review runs again", 10,
          true);
      return;
    }
  }
  StoreApprovalReviewMessage(review);
  MarkApprovalReviewDone();
}

}  // namespace halvorn
