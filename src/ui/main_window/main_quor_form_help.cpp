// The main window's help: the handler every help request reaches, F1, the
// Help tab and the web-mail page's help button.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include "foundation/app/processes.h"
#include "foundation/files/version_info.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/heartbeat.h"
#include "platform/desktop_help.h"
#include "platform/qt_text.h"
#include "ui/help/help_pages.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

void TMainQuorForm::BuildHelpTab() {
  HelpTabSheet = new QWidget(MainPageControl);
  HelpTabSheet->setObjectName(QStringLiteral("HelpTabSheet"));
  auto* layout = new QVBoxLayout(HelpTabSheet);
  std::string product = GetProductName();
  if (product.empty()) product = "Halvorn";
  auto* version = new QLabel(QString::fromStdString(product + " " + GetVersionText()), HelpTabSheet);
  version->setObjectName(QStringLiteral("HelpVersionLabel"));
  layout->addWidget(version);
  auto* about = new QLabel(QStringLiteral("The help pages explain each tab of this window in the "
                                          "mode you use. Press F1 anywhere for the page of what "
                                          "you are looking at."),
                           HelpTabSheet);
  about->setObjectName(QStringLiteral("HelpAboutLabel"));
  about->setWordWrap(true);
  layout->addWidget(about);
  GeneralHelpBitBtn = new QPushButton(QStringLiteral("&View Help..."), HelpTabSheet);
  GeneralHelpBitBtn->setObjectName(QStringLiteral("GeneralHelpBitBtn"));
  layout->addWidget(GeneralHelpBitBtn, 0, Qt::AlignLeft);
  layout->addStretch();
  MainPageControl->addTab(HelpTabSheet, QStringLiteral("&Help"));
  connect(GeneralHelpBitBtn, &QPushButton::clicked, this, [this] { GeneralHelpBitBtnClick(); });
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
  f1->setContext(Qt::WindowShortcut);
  connect(f1, &QShortcut::activated, this, [this] { HelpKeyPressed(); });
}

void TMainQuorForm::InstallHelp() {
  const std::string error = InstallHelpPages();
  if (!error.empty()) Log("Main", "The help pages could not all be written: " + error, 8, true);
  platform::SetHelpHandler([this](int context) {
    bool callHelp = true;
    FormHelp(1, context, callHelp);
  });
}

bool TMainQuorForm::FormHelp(int command, int context, bool& callHelp) {
  if (command != 1 && command != 8 && command != 10) return false;
  callHelp = false;
  std::string tabPage;
  if (QWidget* tab = MainPageControl->currentWidget()) {
    const std::string caption =
        platform::ToCodePage1252(MainPageControl->tabText(MainPageControl->currentIndex()));
    std::string protectionPage;
    // The Protection tab's own pages: the caption of its active page, or
    // that page's object name where the caption is not telling.
    if (auto* pages = tab->findChild<QTabWidget*>()) {
      if (QWidget* page = pages->currentWidget()) {
        const std::string name = page->objectName().toStdString();
        protectionPage = name == "LiteContentTabSheet" || name == "LiteUnwantedPhrasesTabSheet"
                             ? name
                             : platform::ToCodePage1252(pages->tabText(pages->currentIndex()));
      }
    }
    tabPage = HelpPageForTab(caption, protectionPage);
  }
  const std::string page = HelpPageForContext(context, tabPage, UiMode.load());
  std::string error;
  ShowHtmlHelp(HelpFolder(), page, error);
  if (!error.empty()) Log("Main", "Help for context " + std::to_string(context) + ": " + error, 8, false);
  return error.empty();
}

void TMainQuorForm::HelpKeyPressed() {
  int context = 0;
  for (QWidget* at = QApplication::focusWidget(); at != nullptr && at != this;
       at = at->parentWidget()) {
    const QVariant value = at->property(kHelpContextProperty);
    if (value.isValid() && value.toInt() != 0) {
      context = value.toInt();
      break;
    }
  }
  bool callHelp = true;
  FormHelp(1, context, callHelp);
}

void TMainQuorForm::WebmailHelpButtonClick() {
  bool callHelp = true;
  FormHelp(1, 3, callHelp);
}

void TMainQuorForm::GeneralHelpBitBtnClick() {
  bool callHelp = true;
  FormHelp(1, 1, callHelp);
}

}  // namespace halvorn
