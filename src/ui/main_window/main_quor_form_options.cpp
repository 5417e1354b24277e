// The Server Options tab (the local POP3 and ESMTP servers) and the Client
// Options tab (the download and the send thread).
//
// The settings fields (TSettingsFields) stay the one store of every value:
// a control shows its field and, when the user leaves or clicks it, its
// value is checked, written to the field and applied by the field's handler;
// the settings file is saved 2 s after the last change. A value out of its
// range is refused with a message naming the field, before anything is
// multiplied, and the field keeps the value in use.
#include <QCheckBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/app/developer_mode.h"
#include "foundation/app/log.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/quor_thread.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

namespace {

// A multi-line box that says when it is left.
class TOptionsMemo : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  std::function<void()> OnExit;

 protected:
  void focusOutEvent(QFocusEvent* event) override {
    QPlainTextEdit::focusOutEvent(event);
    if (OnExit && event->reason() != Qt::ActiveWindowFocusReason &&
        event->reason() != Qt::PopupFocusReason)
      OnExit();
  }
};

// How a control applies its value once stored.
enum class TOptionApply {
  None,
  Pop3Server,
  Pop3Port,
  SmtpServer,
  SmtpPort,
  SmtpTimeout,
  LocalDomains,
  PopClient,
  PopClientTimeout,
  AutoPopDownload,
  SmtpClient,
  SmtpClientTimeout,
  SmtpRetry,
  SmtpMaxRetrys,
  PopFailures,
  SmtpFailures,
};

// One option control: its object name, caption, the field it shows (none
// for the two processing options), its range when it holds a number, and
// what applies it.
struct TOptionControlRow {
  const char* Name;
  const char* Caption;
  TSettingField Field;
  bool IsText;
  std::int32_t Min, Max;
  TOptionApply Apply;
};

using TOptionFields = TSettingsFields;

// The pages' controls, page by page and group by group: the group's object
// name opens a row with no caption and no field.
struct TOptionPageRows {
  const char* PageName;
  const char* PageCaption;
  bool Server;
  std::vector<TOptionControlRow> Rows;
};

TOptionControlRow OptionCheckRow(const char* name, const char* caption, bool TOptionFields::*field, TOptionApply apply) {
  return {name, caption, field, false, 0, 0, apply};
}
TOptionControlRow OptionNumberRow(const char* name, const char* caption, std::string TOptionFields::*field,
                         std::int32_t min, std::int32_t max, TOptionApply apply) {
  return {name, caption, field, true, min, max, apply};
}
TOptionControlRow OptionGroupRow(const char* name, const char* caption) {
  return {name, caption, static_cast<bool TOptionFields::*>(nullptr), false, 0, 0, TOptionApply::None};
}

const std::vector<TOptionPageRows>& OptionPages() {
  static const std::vector<TOptionPageRows> pages = {
      {"Pop3ServerOptionsTabSheet",
       "&POP3 Server",
       true,
       {
           OptionCheckRow("PopServerActiveCheckBox", "Active (the &mail reader collects its mail here)",
                 &TOptionFields::PopServerActiveCheckBox, TOptionApply::Pop3Server),
           OptionGroupRow("ActiveGroupBox", "Connection"),
           OptionCheckRow("AutoSelectPopPortCheckBox", "Auto &Select Port", &TOptionFields::AutoSelectPopPortCheckBox,
                 TOptionApply::Pop3Server),
           OptionNumberRow("PortEdit", "&Port:", &TOptionFields::PortEdit, 1, 65535, TOptionApply::Pop3Port),
           OptionCheckRow("RestrictToLocalCheckBox", "&Restrict connections to this machine",
                 &TOptionFields::RestrictToLocalCheckBox, TOptionApply::Pop3Server),
           OptionNumberRow("MaxConnectEdit", "Maximum &connections:", &TOptionFields::MaxConnectEdit, 1, 1000,
                  TOptionApply::Pop3Server),
           OptionGroupRow("Pop3OtherOptionsGroupBox", "Options"),
           OptionCheckRow("AnyPopLocalHostCheckBox", "Accept an&y local host name",
                 &TOptionFields::AnyPopLocalHostCheckBox, TOptionApply::Pop3Server),
           OptionCheckRow("PopReturnAllOnDirectCheckBox", "Return all mail on a direct lo&gin",
                 &TOptionFields::PopReturnAllOnDirectCheckBox, TOptionApply::None),
           OptionNumberRow("PopServerTimeoutEdit", "&Time-out (seconds):", &TOptionFields::PopServerTimeoutEdit, 1,
                  3600, TOptionApply::Pop3Server),
           OptionCheckRow("AutoPopDownloadCheckBox", "Check &for remote mail when mail requested",
                 &TOptionFields::AutoPopDownloadCheckBox, TOptionApply::AutoPopDownload),
           OptionNumberRow("AutoPopDownloadIntEdit", "&but don't make me wait longer than",
                  &TOptionFields::AutoPopDownloadIntEdit, 0, 999, TOptionApply::None),
       }},
      {"SmtpServerOptionsTabSheet",
       "&SMTP Server",
       true,
       {
           OptionCheckRow("SMTPActiveCheckBox", "Active (the &mail reader sends its mail here)",
                 &TOptionFields::SMTPActiveCheckBox, TOptionApply::SmtpServer),
           OptionGroupRow("SmtpOptionsGroupBox", "Connection"),
           OptionCheckRow("AutoSelectSmtpPortCheckBox", "Auto &Select Port", &TOptionFields::AutoSelectSmtpPortCheckBox,
                 TOptionApply::SmtpServer),
           OptionNumberRow("SmtpPortEdit", "&Port:", &TOptionFields::SmtpPortEdit, 1, 65535, TOptionApply::SmtpPort),
           OptionCheckRow("LocalSmtpOnlyCheckBox", "&Restrict connections to this machine",
                 &TOptionFields::LocalSmtpOnlyCheckBox, TOptionApply::SmtpServer),
           OptionNumberRow("MaxSmtpConnectionsEdit", "Maximum &connections:", &TOptionFields::MaxSmtpConnectionsEdit,
                  1, 1000, TOptionApply::SmtpServer),
           OptionGroupRow("IncommingSmtpGroupBox", "Mail from other machines"),
           OptionNumberRow("LocalDomainsMemo", "&Local domains (one a line):", &TOptionFields::LocalDomainsMemo, 0, 0,
                  TOptionApply::LocalDomains),
           OptionCheckRow("ValidSmptUsersOnlyCheckBox", "&Only accept mail for for valid users.",
                 &TOptionFields::ValidSmptUsersOnlyCheckBox, TOptionApply::SmtpServer),
           OptionGroupRow("SmtpOtherOptionsGroupBox", "Options"),
           OptionCheckRow("AnySmptLocalHostCheckBox", "Accept an&y local host name",
                 &TOptionFields::AnySmptLocalHostCheckBox, TOptionApply::SmtpServer),
           OptionNumberRow("SMTPSizeLimitMaskEdit", "Largest message (&kB):", &TOptionFields::SMTPSizeLimitMaskEdit, 1,
                  2000000, TOptionApply::SmtpServer),
           OptionNumberRow("SmtpServerTimeoutEdit", "&Time-out (seconds):", &TOptionFields::SmtpServerTimeoutEdit, 1,
                  3600, TOptionApply::SmtpTimeout),
           OptionCheckRow("CheckDestinationServerCheckBox",
                 "Check the &destination server before accepting a message",
                 &TOptionFields::CheckDestinationServerCheckBox, TOptionApply::SmtpServer),
       }},
      {"Pop3ClientOptionsTabSheet",
       "&POP3 (Incoming Mail)",
       false,
       {
           OptionCheckRow("Pop3ClientActiveCheckBox", "&Client Active (Check for incoming mail)",
                 &TOptionFields::Pop3ClientActiveCheckBox, TOptionApply::PopClient),
           OptionGroupRow("Pop3ClientOptionsGroupBox", "Options"),
           OptionCheckRow("PopCheckAtStartCheckBox", "Check for mail at &startup",
                 &TOptionFields::PopCheckAtStartCheckBox, TOptionApply::None),
           OptionNumberRow("CheckMailTimeEdit", "Check for mail every (&minutes):", &TOptionFields::CheckMailTimeEdit,
                  1, 1440, TOptionApply::None),
           OptionNumberRow("PopClientTimeoutEdit", "&Time-out (seconds):", &TOptionFields::PopClientTimeoutEdit, 1,
                  3600, TOptionApply::PopClientTimeout),
           OptionNumberRow("MaxPopFailuresMaskEdit", "&Warn after this many failed checks:",
                  static_cast<std::string TOptionFields::*>(nullptr), 0, 999, TOptionApply::PopFailures),
       }},
      {"SmtpClientOptionsTabSheet",
       "&SMTP (Outgoing Mail)",
       false,
       {
           OptionCheckRow("SmtpClientActiveCheckBox", "&Client Active (Send outgoing mail)",
                 &TOptionFields::SmtpClientActiveCheckBox, TOptionApply::SmtpClient),
           OptionGroupRow("SmtpClientOptionsGroupBox", "Options"),
           OptionCheckRow("SmtpSendAtStartCheckBox", "Send mail at &startup", &TOptionFields::SmtpSendAtStartCheckBox,
                 TOptionApply::None),
           OptionNumberRow("RetrySmtpSendEdit", "&Retry failed mail every (minutes):",
                  &TOptionFields::RetrySmtpSendEdit, 1, 1440, TOptionApply::SmtpRetry),
           OptionNumberRow("SmtpMaxRetrysMaskEdit", "&Maximum retries:", &TOptionFields::SmtpMaxRetrysMaskEdit, 0,
                  1000, TOptionApply::SmtpMaxRetrys),
           OptionNumberRow("SmtpClientTimeoutEdit", "&Time-out (seconds):", &TOptionFields::SmtpClientTimeoutEdit, 1,
                  3600, TOptionApply::SmtpClientTimeout),
           OptionNumberRow("MaxSMTPFailuresMaskEdit", "&Warn after this many failed sends:",
                  static_cast<std::string TOptionFields::*>(nullptr), 0, 999, TOptionApply::SmtpFailures),
       }},
  };
  return pages;
}

const TOptionControlRow* FindOptionRow(const QString& name) {
  for (const TOptionPageRows& page : OptionPages())
    for (const TOptionControlRow& row : page.Rows)
      if (name == QLatin1String(row.Name)) return &row;
  return nullptr;
}

bool IsGroupRow(const TOptionControlRow& row) {
  return std::holds_alternative<bool TOptionFields::*>(row.Field) && std::get<bool TOptionFields::*>(row.Field) == nullptr &&
         !row.IsText && row.Apply == TOptionApply::None &&
         QByteArray(row.Name).endsWith("GroupBox");
}

std::string PlainOptionCaption(const char* caption) {
  std::string text = caption;
  text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  return text;
}

// The memo's lines as comma text, and back.
std::string MemoCommaText(const QPlainTextEdit* memo) {
  TStringList lines;
  for (const QString& line : memo->toPlainText().split(QLatin1Char('\n')))
    lines.Add(line.trimmed().toStdString());
  return lines.CommaText();
}
QString MemoLines(const std::string& commaText) {
  TStringList lines;
  lines.SetCommaText(commaText);
  QStringList out;
  for (int i = 0; i < lines.Count(); ++i) out << QString::fromStdString(lines[i]);
  return out.join(QLatin1Char('\n'));
}

}  // namespace

void TMainQuorForm::BuildOptionTabs() {
  OptionsSaveTimer = new QTimer(this);
  OptionsSaveTimer->setObjectName(QStringLiteral("OptionsSaveTimer"));
  OptionsSaveTimer->setSingleShot(true);
  connect(OptionsSaveTimer, &QTimer::timeout, this, [this] {
    if (!IsClosing() && FFiles->SettingsApplied()) SaveSettings();
  });
  ServerOptionsTabSheet = new QWidget(MainPageControl);
  ServerOptionsTabSheet->setObjectName(QStringLiteral("ServerOptionsTabSheet"));
  MainPageControl->addTab(ServerOptionsTabSheet, QStringLiteral("Ser&ver"));
  ServerOptionsPageControl = new QTabWidget(ServerOptionsTabSheet);
  ServerOptionsPageControl->setObjectName(QStringLiteral("ServerOptionsPageControl"));
  (new QVBoxLayout(ServerOptionsTabSheet))->addWidget(ServerOptionsPageControl);
  ClientOptionsTabSheet = new QWidget(MainPageControl);
  ClientOptionsTabSheet->setObjectName(QStringLiteral("ClientOptionsTabSheet"));
  MainPageControl->addTab(ClientOptionsTabSheet, QStringLiteral("&Client"));
  ClientOptionsPageControl = new QTabWidget(ClientOptionsTabSheet);
  ClientOptionsPageControl->setObjectName(QStringLiteral("ClientOptionsPageControl"));
  (new QVBoxLayout(ClientOptionsTabSheet))->addWidget(ClientOptionsPageControl);

  for (const TOptionPageRows& page : OptionPages()) {
    QTabWidget* pages = page.Server ? ServerOptionsPageControl : ClientOptionsPageControl;
    auto* sheet = new QWidget(pages);
    sheet->setObjectName(QString::fromLatin1(page.PageName));
    pages->addTab(sheet, QString::fromLatin1(page.PageCaption));
    auto* sheetLayout = new QVBoxLayout(sheet);
    QWidget* parent = sheet;
    QFormLayout* form = nullptr;
    for (const TOptionControlRow& row : page.Rows) {
      if (IsGroupRow(row)) {
        auto* group = new QGroupBox(QString::fromLatin1(row.Caption), sheet);
        group->setObjectName(QString::fromLatin1(row.Name));
        sheetLayout->addWidget(group);
        form = new QFormLayout(group);
        parent = group;
        continue;
      }
      if (!row.IsText) {
        auto* box = new QCheckBox(QString::fromLatin1(row.Caption), parent);
        box->setObjectName(QString::fromLatin1(row.Name));
        if (form != nullptr) form->addRow(box);
        else sheetLayout->addWidget(box);
        connect(box, &QCheckBox::clicked, this, [this, box] { OptionControlChanged(box); });
        continue;
      }
      auto* label = new QLabel(QString::fromLatin1(row.Caption), parent);
      label->setObjectName(QString::fromLatin1(row.Name) + QStringLiteral("Label"));
      QWidget* control = nullptr;
      if (QByteArray(row.Name).endsWith("Memo")) {
        auto* memo = new TOptionsMemo(parent);
        memo->setTabChangesFocus(true);
        memo->setMaximumHeight(90);
        memo->OnExit = [this, memo] { OptionControlChanged(memo); };
        control = memo;
      } else {
        auto* edit = new QLineEdit(parent);
        edit->setMaxLength(9);
        connect(edit, &QLineEdit::editingFinished, this,
                [this, edit] { OptionControlChanged(edit); });
        control = edit;
      }
      control->setObjectName(QString::fromLatin1(row.Name));
      control->setAccessibleName(QString::fromStdString(PlainOptionCaption(row.Caption)));
      label->setBuddy(control);
      if (std::string_view(row.Name) == "AutoPopDownloadIntEdit") {
        // "... than [10] seconds."
        auto* line = new QWidget(parent);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        lineLayout->addWidget(control);
        auto* seconds = new QLabel(QStringLiteral("seconds."), line);
        seconds->setObjectName(QStringLiteral("AutoPopDownloadSecondsLabel"));
        lineLayout->addWidget(seconds);
        lineLayout->addStretch(1);
        form->addRow(label, line);
      } else {
        form->addRow(label, control);
      }
    }
    if (page.Server) {
      const bool pop = std::string_view(page.PageName) == "Pop3ServerOptionsTabSheet";
      auto* restore = new QPushButton(QStringLiteral("Restore &Defaults"), sheet);
      restore->setObjectName(pop ? QStringLiteral("RestoreOptionDefaultsButton")
                                 : QStringLiteral("RestoreSmtpDefaultsButton"));
      sheetLayout->addWidget(restore, 0, Qt::AlignLeft);
      connect(restore, &QPushButton::clicked, this, [this, pop] {
        if (pop) RestoreOptionDefaultsButtonClick();
        else RestoreSmtpDefaultsButtonClick();
        ShowOptionPages();
        ScheduleOptionsSave();
      });
      if (!pop) {
        // The hidden switch of the selective open relay (developer mode only).
        auto* sor = new QCheckBox(QStringLiteral("S.O.R."), sheet);
        sor->setObjectName(QStringLiteral("SORCheckBox"));
        sor->setToolTip(QStringLiteral(
            "Act as a Selective Open Relay\nIf this is checked Halvorn will act as an open relay "
            "attempting to relay probes only.\n(Internal use only)"));
        sor->hide();
        sheetLayout->addWidget(sor);
        connect(sor, &QCheckBox::clicked, this, [this] { SORCheckBoxClick(); });
      }
    }
    sheetLayout->addStretch(1);
  }
  connect(MainPageControl, &QTabWidget::currentChanged, this, [this](int) {
    QWidget* page = MainPageControl->currentWidget();
    if (page == ServerOptionsTabSheet || page == ClientOptionsTabSheet) ShowOptionPages();
  });
  auto* relayKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::ALT | Qt::Key_O), this);
  relayKey->setObjectName(QStringLiteral("SelectiveOpenRelayShortcut"));
  connect(relayKey, &QShortcut::activated, this, [this] { FormKeyUpSelectiveOpenRelay(); });
}

void TMainQuorForm::ShowOptionPages() {
  if (ServerOptionsTabSheet == nullptr) return;
  const TProcessingOptions options = GetProcessingOptions(FFiles->CurrentUserId());
  for (const TOptionPageRows& page : OptionPages()) {
    for (const TOptionControlRow& row : page.Rows) {
      QWidget* control = findChild<QWidget*>(QString::fromLatin1(row.Name));
      if (control == nullptr || IsGroupRow(row)) continue;
      if (auto* box = qobject_cast<QCheckBox*>(control)) {
        box->setChecked(this->*std::get<bool TOptionFields::*>(row.Field));
      } else if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        memo->setPlainText(MemoLines(this->*std::get<std::string TOptionFields::*>(row.Field)));
      } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        if (row.Apply == TOptionApply::PopFailures)
          edit->setText(QString::number(options.PopFailureWarningCount));
        else if (row.Apply == TOptionApply::SmtpFailures)
          edit->setText(QString::number(options.SMTPFailureWarningCount));
        else
          edit->setText(QString::fromStdString(this->*std::get<std::string TOptionFields::*>(row.Field)));
      }
    }
  }
  const auto show = [this](const char* name, bool visible) {
    if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setVisible(visible);
  };
  // The POP3 server page: the port only without automatic choice; the
  // connection settings and the defaults only while the server is inactive.
  const bool popActive = Pop3Server1() && Pop3Server1()->Active();
  show("PortEditLabel", !AutoSelectPopPortCheckBox);
  show("PortEdit", !AutoSelectPopPortCheckBox);
  show("ActiveGroupBox", !popActive);
  show("RestoreOptionDefaultsButton", !popActive);
  const bool autoPop = AutoPopDownloadCheckBox;
  show("AutoPopDownloadIntEditLabel", autoPop);
  show("AutoPopDownloadIntEdit", autoPop);
  show("AutoPopDownloadSecondsLabel", autoPop);
  // The ESMTP server page.
  const bool smtpActive = ESMTPServer1() && ESMTPServer1()->Active();
  show("SmtpPortEditLabel", !AutoSelectSmtpPortCheckBox);
  show("SmtpPortEdit", !AutoSelectSmtpPortCheckBox);
  show("SmtpOptionsGroupBox", !smtpActive);
  show("RestoreSmtpDefaultsButton", !smtpActive);
  show("IncommingSmtpGroupBox", !LocalSmtpOnlyCheckBox);
  show("ValidSmptUsersOnlyCheckBox", !TrimText(LocalDomainsMemo).empty());
  // The clients.
  show("Pop3ClientOptionsGroupBox", Pop3ClientActiveCheckBox);
  show("SmtpClientOptionsGroupBox", SmtpClientActiveCheckBox);
}

void TMainQuorForm::ScheduleOptionsSave() {
  if (OptionsSaveTimer == nullptr || IsClosing()) return;
  OptionsSaveTimer->start(FTimings.OptionsSaveDelayMs);
}

void TMainQuorForm::OptionControlChanged(QWidget* control) {
  const TOptionControlRow* row = FindOptionRow(control->objectName());
  if (row == nullptr || IsClosing()) return;
  if (auto* box = qobject_cast<QCheckBox*>(control)) {
    this->*std::get<bool TOptionFields::*>(row->Field) = box->isChecked();
  } else if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
    std::string& field = this->*std::get<std::string TOptionFields::*>(row->Field);
    const std::string text = MemoCommaText(memo);
    if (text == field) return;
    field = text;
  } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    const std::string text = TrimText(edit->text().toStdString());
    std::int32_t value = 0;
    if (!TryStrToInt(text, value) || value < row->Min || value > row->Max) {
      ShowUserMessage("The " + PlainOptionCaption(row->Caption) + " takes a whole number from " +
                      std::to_string(row->Min) + " to " + std::to_string(row->Max) +
                      "; it was not changed.");
      ShowOptionPages();
      return;
    }
    if (row->Apply == TOptionApply::PopFailures || row->Apply == TOptionApply::SmtpFailures) {
      TProcessingOptions options = GetProcessingOptions(FFiles->CurrentUserId());
      std::int32_t& count = row->Apply == TOptionApply::PopFailures
                                ? options.PopFailureWarningCount
                                : options.SMTPFailureWarningCount;
      if (count == value) return;
      count = value;
      SetProcessingOptions(FFiles->CurrentUserId(), options);
      ScheduleOptionsSave();  // the processing options live in the rules file
      return;
    }
    std::string& field = this->*std::get<std::string TOptionFields::*>(row->Field);
    if (field == std::to_string(value)) return;
    field = std::to_string(value);
  }
  switch (row->Apply) {
    case TOptionApply::Pop3Server:
      UpdatePop3Server(TUpdateSender::Control);
      break;
    case TOptionApply::Pop3Port:
      UpdatePop3Server(TUpdateSender::PortEdit);
      break;
    case TOptionApply::SmtpServer:
      UpdateSmtpServer(TUpdateSender::Control);
      break;
    case TOptionApply::SmtpPort:
      UpdateSmtpServer(TUpdateSender::SmtpPortEdit);
      break;
    case TOptionApply::SmtpTimeout:
      SmtpServerTimeoutEditChange();
      break;
    case TOptionApply::LocalDomains:
      LocalDomainsMemoChange();
      UpdateSmtpServer(TUpdateSender::Control);
      break;
    case TOptionApply::PopClientTimeout:
      PopClientTimeoutEditChange();
      break;
    case TOptionApply::SmtpClientTimeout:
      SmtpClientTimeoutEditChange();
      break;
    case TOptionApply::SmtpRetry:
      RetrySmtpSendEditExit();
      break;
    case TOptionApply::SmtpMaxRetrys:
      SmtpMaxRetrysMaskEditExit();
      break;
    case TOptionApply::None:
    case TOptionApply::PopClient:
    case TOptionApply::AutoPopDownload:
    case TOptionApply::SmtpClient:
    case TOptionApply::PopFailures:
    case TOptionApply::SmtpFailures:
      break;  // shown by ShowOptionPages, read where they are used
  }
  ShowOptionPages();
  ScheduleOptionsSave();
}

void TMainQuorForm::RestoreOptionDefaultsButtonClick() {
  RestrictToLocalCheckBox = true;
  PortEdit = "110";
  MaxConnectEdit = "1";
  UpdatePop3Server(TUpdateSender::Control);
}

void TMainQuorForm::PopClientTimeoutEditChange() { FSupervisor->ApplyDownloadTimeOut(); }

void TMainQuorForm::FormKeyUpSelectiveOpenRelay() {
  // An open relay delivers probes for anyone: never by accident.
  if (!IsDeveloperMode()) {
    Log("Main", "Shift+Alt+O ignored: the selective open relay is for developer mode only", 5,
        false);
    return;
  }
  auto* sor = findChild<QCheckBox*>(QStringLiteral("SORCheckBox"));
  if (sor == nullptr) return;
  if (AskUser("Act as a Selective Open Relay?\r\nHalvorn will relay probes for anyone. Internal "
              "use only.\r\nContinue?",
              platform::mtWarning, platform::mbYes | platform::mbNo) != platform::mrYes)
    return;
  sor->show();
  sor->setChecked(true);
  ValidSmptUsersOnlyCheckBox = false;
  UpdateSmtpServer(TUpdateSender::Control);
  setWindowTitle(QStringLiteral("Selective Open Relay!"));
  SORCheckBoxClick();
  ShowOptionPages();
}

void TMainQuorForm::SORCheckBoxClick() {
  auto* sor = findChild<QCheckBox*>(QStringLiteral("SORCheckBox"));
  SelectiveOpenRelay.store(sor != nullptr && sor->isChecked());
}

}  // namespace halvorn
