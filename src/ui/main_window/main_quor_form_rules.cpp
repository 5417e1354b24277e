// The window's side of the rules file (program_files.h): loaded once as a
// step of the settings load, saved before the settings. The window adds the
// user's message, the Rules tab's staged changes and the steps that show
// what was loaded.
#include "foundation/threads/heartbeat.h"
#include "platform/dialogs.h"
#include "processing/default_rule_set.h"
#include "ui/main_window/main_quor_form.h"

#include <QTabWidget>

#include "ui/list_editors/file_ext_lookup_form.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

void TMainQuorForm::LoadRules() {
  // The message waits for the user only outside Lite mode and the first run
  // (the mode is the one the settings file gave; it applies after this).
  const bool quiet = FirstTimeRun.load() || ModeRadioGroup == kUiModeLite;
  const TRulesLoadReport report = FFiles->LoadRules(quiet);
  if (!report.UserMessage.empty())
    AskUser(report.UserMessage, platform::mtInformation, platform::mbOK);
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
    hooks.SaveRules = [this] { return FFiles->SaveRulesQuietly(); };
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
  // What the rules tab has staged is part of what is saved.
  if (FFiles->RulesLoaded() && RulesTabSheet != nullptr) RulesTabSheet->PublishStaged();
  FFiles->SaveRules();
}

bool TMainQuorForm::SaveRulesForScan() {
  if (FFiles->RulesLoaded() && RulesTabSheet != nullptr) RulesTabSheet->PublishStaged();
  return FFiles->SaveRulesForScan();
}

void TMainQuorForm::ReviewApprovalsOnce() { FFiles->ReviewApprovalsOnce(); }

}  // namespace halvorn
