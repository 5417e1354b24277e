// The main window: its controls and its start-up. The posted messages are
// handled in main_quor_form_messages.cpp, the clocks and workers in
// main_quor_form_status.cpp, the stop in main_quor_form_close.cpp, the files
// in main_quor_form_files.cpp and the POP3 and ESMTP servers' options in
// main_quor_form_servers.cpp.
#include "ui/app/closing_form.h"
#include "ui/app/cool_tray_icon.h"
#include "ui/app/install_wizard_form.h"
#include "ui/app/splash_form.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/rules/rules_tab.h"
#include "ui/widgets/tab_keyboard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "foundation/app/log.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/app/module_startup.h"
#include "foundation/app/processes.h"
#include "foundation/app/sys_info.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/intercept/lsp_requests.h"
#include "foundation/net/connection_checks.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/message_loop.h"
#include "foundation/time/clock.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/file_extensions.h"
#include "message/accounts_saver.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/dialogs.h"
#include "platform/qt_main_thread.h"
#include "platform/qt_window_messages.h"
#include "processing/link/categorize_commands.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"
#include "processing/link/report_images.h"
#include "processing/process_incoming_thread.h"
#include "processing/process_outgoing_thread.h"
#include "transport/download_remote_mail_thread.h"
#include "ui/help/help_pages.h"
#include "ui/main_window/main_quor_form_log.h"

namespace halvorn {

namespace {

constexpr const char* kMainQuorFormLog = "Main";
// The tray's hint until the first status tick sets its own.
constexpr const char* kFirstTrayHint = "Halvorn E-mail Filter.";
// What a process of the firewall that blocks the program is called.
constexpr const char* kZoneAlarmPattern = "*.ZLCLIENT.EXE";
// Room for the title bar and borders of a window, which lie outside it.
constexpr QSize kWindowDecoration(16, 48);

// Lines of a dialog text are separated by CR LF.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

// The two images of the window's image list: the program's shield, and the
// shield marked for held mail.
QIcon TrayImage(int index) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1F, 0x5F, 0xA8));
  painter.setPen(Qt::NoPen);
  const QPointF shield[] = {{4, 3}, {28, 3}, {28, 16}, {16, 30}, {4, 16}};
  painter.drawPolygon(shield, 5);
  if (index == 1) {
    painter.setBrush(QColor(0xE0, 0x40, 0x20));
    painter.drawEllipse(QPointF(23, 23), 7, 7);
  }
  return QIcon(pixmap);
}

QLabel* NewLabel(QWidget* parent, QLayout* layout, const char* name, const char* text = "") {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  layout->addWidget(label);
  return label;
}

QPushButton* NewButton(QWidget* parent, QLayout* layout, const char* name, const char* text) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  layout->addWidget(button);
  return button;
}

QProgressBar* NewBar(QWidget* parent, QLayout* layout, const char* name) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QString::fromLatin1(name));
  bar->setRange(0, 100);
  bar->setValue(0);
  layout->addWidget(bar);
  return bar;
}

}  // namespace

std::uint8_t DownloadReasonFor(TCheckMailSender sender) {
  switch (sender) {
    case TCheckMailSender::CheckForMailNowButton:
    case TCheckMailSender::Window:
      return 1;
    case TCheckMailSender::MailClock:
    case TCheckMailSender::StatusTab:
      return 2;
    case TCheckMailSender::Startup:
      return 3;
    case TCheckMailSender::WaitingSession:
      return 4;
    case TCheckMailSender::AccountMenuItem:
      return 6;
    case TCheckMailSender::ViewPendholdButton:
      return 7;
    case TCheckMailSender::Other:
    case TCheckMailSender::MenuItem:
      break;
  }
  return 0;
}

TMailWorkerFactory RealMailWorkers() {
  TMailWorkerFactory workers;
  workers.NewDownload = []() -> TQuorThread* {
    return CreateQuorThread<TDownloadRemoteMailThread>(true);
  };
  workers.SetDownloadTimeOut = [](TQuorThread& thread, int ms) {
    static_cast<TDownloadRemoteMailThread&>(thread).SetTimeOut(ms);
  };
  workers.StartDownload = [](TQuorThread& thread, std::uint8_t reason) {
    static_cast<TDownloadRemoteMailThread&>(thread).StartWithMode(reason);
  };
  workers.RequestDownloadStop = [](TQuorThread& thread) {
    static_cast<TDownloadRemoteMailThread&>(thread).FStopRequested = true;
  };
  workers.CancelDownload = [](TQuorThread& thread) {
    static_cast<TDownloadRemoteMailThread&>(thread).CancelDownload();
  };
  workers.DownloadClass = TThreadClass::Of<TDownloadRemoteMailThread>();
  // The incoming processing thread runs with the rule list as loaded (empty
  // until the rules file is read) and the window's file-extension table.
  workers.NewIncoming = []() -> TQuorThread* {
    auto* thread = CreateQuorThread<TProcessIncomingThread>(true);
    thread->SetFreeOnTerminate(true);
    return thread;
  };
  workers.SetIncomingFileExtensions = [](TQuorThread& thread,
                                         std::shared_ptr<TFileExtensionList> table) {
    static_cast<TProcessIncomingThread&>(thread).SetFileExtensionList(std::move(table));
  };
  workers.RequestIncomingStop = [](TQuorThread& thread) {
    static_cast<TProcessIncomingThread&>(thread).SetStopRequested(true);
  };
  workers.SetIncomingPauseRequest = [](TQuorThread& thread, bool pause) {
    static_cast<TProcessIncomingThread&>(thread).SetPauseRequested(pause);
  };
  workers.IncomingClass = TThreadClass::Of<TProcessIncomingThread>();
  workers.NewOutgoing = []() -> TQuorThread* {
    auto* thread = CreateQuorThread<TProcessOutgoingThread>(true);
    thread->SetFreeOnTerminate(true);
    return thread;
  };
  workers.RequestOutgoingStop = [](TQuorThread& thread) {
    static_cast<TProcessOutgoingThread&>(thread).SetStopRequested(true);
  };
  workers.OutgoingClass = TThreadClass::Of<TProcessOutgoingThread>();
  AddSendWorker(workers);
  return workers;
}

// ---------------------------------------------------------------------------
// Construction

TMainQuorForm::TMainQuorForm(TMailWorkerFactory workers) {
  setObjectName(QStringLiteral("MainQuorForm"));
  TWorkerSupervisorHooks supervision;
  supervision.Creating = [this] { return FInFormCreate; };
  supervision.Closing = [this] { return FShutDownSequence->Closing(); };
  supervision.Destroying = [this] { return FDestroying; };
  supervision.SendOptionsOpen = [this] { return FSendMailOptionsForm != nullptr; };
  supervision.FileExtensions = [this] { return FFileExtensions; };
  FSupervisor = std::make_unique<TWorkerSupervisor>(std::move(workers), *this, supervision);
  TShutDownHooks stopping;
  stopping.TerminateApplication = [this] { TerminateApplication(); };
  stopping.StartupPending = [this] { return FStartupPending; };
  stopping.StopOwnWork = [this] {
    // The Accounts tab's look-ups end (their answers are dropped); a pending
    // accounts save is made with the others.
    StopAccountLookups();
    if (AccountsSaveTimer != nullptr) AccountsSaveTimer->stop();
    if (OptionsSaveTimer != nullptr) OptionsSaveTimer->stop();
  };
  stopping.StopTimers = [this] {
    CheckForMailTimer->stop();
    StatusShowTimer->stop();
    StatusShowShortTimer->stop();
  };
  stopping.StopSmtpServer = [this] { StopSmtpServer(); };
  stopping.SaveAccounts = [this] { SaveAccounts(); };
  stopping.SaveSettings = [this] { SaveSettings(); };
  stopping.FreeLinkServer = [this] { FLinkServer.reset(); };
  stopping.FreeFileExtensions = [this] { FFileExtensions.reset(); };
  FShutDownSequence = std::make_unique<TShutDownSequence>(*FSupervisor, stopping);
  InstallNeverAgainAnswers();
  setWindowTitle(QStringLiteral("Halvorn"));
  // The services first: the controls show what they hold.
  FFiles = MakeProgramFiles();
  FServers = MakeLocalServers();
  FServers->Pop3()->OnUserConnectedButNoWaitingMail = [this](TPop3ServerSpawnedSocket* session,
                                                             bool& wait) {
    Pop3Server1UserConnectedButNoWaitingMail(session, wait);
  };
  // The first-run login is answered at once; its mail is fetched meanwhile.
  FServers->Pop3()->OnFirstRunLogin = [this](TPop3ServerSpawnedSocket*) {
    CheckForMailNowButtonClick(TCheckMailSender::WaitingSession);
  };
  TInterceptAnswers::THooks intercept;
  intercept.Ignoring = [this] { return FInFormCreate || IsClosing(); };
  intercept.Pop3Server = [this]() -> const TQuorServer* { return Pop3Server1(); };
  intercept.EsmtpServer = [this]() -> const TQuorServer* { return ESMTPServer1(); };
  FIntercept = std::make_unique<TInterceptAnswers>(*this, std::move(intercept));
  BuildControls();
  BuildAccountsTab();
  BuildOptionTabs();
  BuildReceivingTabs();
  ArrangeMainTabs();
  BuildTray();


  CheckForMailTimer = new QTimer(this);
  CheckForMailTimer->setObjectName(QStringLiteral("CheckForMailTimer"));
  CheckForMailTimer->setInterval(3000);
  connect(CheckForMailTimer, &QTimer::timeout, this, [this] { CheckForMailTimerTimer(); });
  StatusShowTimer = new QTimer(this);
  StatusShowTimer->setObjectName(QStringLiteral("StatusShowTimer"));
  StatusShowTimer->setInterval(5000);
  connect(StatusShowTimer, &QTimer::timeout, this, [this] { StatusTabSheetShow(); });
  StatusShowShortTimer = new QTimer(this);
  StatusShowShortTimer->setObjectName(QStringLiteral("StatusShowShortTimer"));
  StatusShowShortTimer->setInterval(1000);
  connect(StatusShowShortTimer, &QTimer::timeout, this, [this] { StatusTabSheetShow(); });
  // The mail clock runs from the window's creation; it does nothing while
  // start-up runs (the starters refuse).
  CheckForMailTimer->start();
  // The end of the desktop session stops the program in order; the session
  // is never asked to wait.
  connect(qApp, &QGuiApplication::commitDataRequest, this,
          [this](QSessionManager&) { DesktopSessionEnding(); });

  FWindowHandle = platform::RegisterWindow(this, kMainFormClassName);
}

TMainQuorForm::~TMainQuorForm() {
  FDestroying = true;
  if (!FShutDownSequence->ShutDownDone()) {
    try {
      ShutDown();
    } catch (const std::exception& e) {
      Log(kMainQuorFormLog, std::string("Shut-down failed: ") + e.what(), 10, true);
    }
  }
  // The rules tab saves through this window (the shut-down saved what it
  // had staged): it goes while the window is whole, not with the child
  // widgets, whose hiding would make it save into a window already gone.
  TRulesTab* rulesTab = RulesTabSheet;
  RulesTabSheet = nullptr;
  delete rulesTab;
  // The windows of start-up and of the stop go with the main window.
  if (FInstallWizard != nullptr) InstallWizardDone(false);
  CloseSplash();
  CloseClosingForm();
  SetAccountsSaver({});
  // Its link server goes with it: a later one says for itself whether it is off.
  LinkServerOff.store(false);
  if (GetMainWindowHandle() == FWindowHandle) SetMainWindowHandle(0);
  platform::UnregisterWindow(FWindowHandle);
  if (LspListenerActive()) StopLspListener();
  // The sessions end as dropped lines while the window still exists.
  FServers.reset();
}

void TMainQuorForm::BuildControls() {
  auto* central = new QWidget(this);
  auto* centralLayout = new QVBoxLayout(central);
  MainPageControl = new QTabWidget(central);
  MainPageControl->setObjectName(QStringLiteral("MainPageControl"));
  MainPageControl->setProperty(kHelpContextProperty, kHelpContextMainPages);
  // Every tab of the mode shows whole: the window is never narrower than
  // the tabs (no scroll arrows, no tab behind them).
  MainPageControl->setUsesScrollButtons(false);
  MainPageControl->setElideMode(Qt::ElideNone);
  GiveKeyboardToPages(MainPageControl);
  centralLayout->addWidget(MainPageControl);
  setCentralWidget(central);

  StatusTabSheet = new QWidget(MainPageControl);
  StatusTabSheet->setObjectName(QStringLiteral("StatusTabSheet"));
  MainPageControl->addTab(StatusTabSheet, QStringLiteral("Status"));
  auto* statusLayout = new QVBoxLayout(StatusTabSheet);

  DiskFullLabel = NewLabel(StatusTabSheet, statusLayout, "DiskFullLabel");
  DiskFullLabel->setWordWrap(true);
  DiskFullLabel->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
  DiskFullLabel->hide();
  InterceptProblemLabel = NewLabel(StatusTabSheet, statusLayout, "InterceptProblemLabel");
  InterceptProblemLabel->setWordWrap(true);
  InterceptProblemLabel->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
  InterceptProblemLabel->hide();
  LinkServerStateLabel = NewLabel(StatusTabSheet, statusLayout, "LinkServerStateLabel");
  LinkServerStateLabel->setWordWrap(true);
  LinkServerStateLabel->hide();

  PopStatusGroupBox = new QGroupBox(QStringLiteral("&Incoming Messages (POP)"), StatusTabSheet);
  PopStatusGroupBox->setObjectName(QStringLiteral("PopStatusGroupBox"));
  statusLayout->addWidget(PopStatusGroupBox);
  auto* popLayout = new QVBoxLayout(PopStatusGroupBox);
  DownLoadPanel = new QWidget(PopStatusGroupBox);
  DownLoadPanel->setObjectName(QStringLiteral("DownLoadPanel"));
  popLayout->addWidget(DownLoadPanel);
  auto* panelLayout = new QHBoxLayout(DownLoadPanel);
  DownloadingMessagesLabel = NewLabel(DownLoadPanel, panelLayout, "DownloadingMessagesLabel");
  DownloadProgressBar = NewBar(DownLoadPanel, panelLayout, "DownloadProgressBar");
  CancelDownloadButton = NewButton(DownLoadPanel, panelLayout, "CancelDownloadButton", "Cancel");
  DownLoadPanel->hide();
  PopMessagesWaitingToBeAnalyzedLabel =
      NewLabel(PopStatusGroupBox, popLayout, "PopMessagesWaitingToBeAnalyzedLabel");
  PopCountLabel = NewLabel(PopStatusGroupBox, popLayout, "PopCountLabel");
  NoPopLabel = NewLabel(PopStatusGroupBox, popLayout, "NoPopLabel", "No Mail Currently Available");
  CheckForMailNowButton =
      NewButton(PopStatusGroupBox, popLayout, "CheckForMailNowButton", "&Check for Mail Now");
  Pop3ServerStateLabel = NewLabel(PopStatusGroupBox, popLayout, "Pop3ServerStateLabel");
  PopMessagesWaitingToBeAnalyzedLabel->hide();
  PopCountLabel->hide();

  SmtpStatusGroupBox = new QGroupBox(QStringLiteral("&Outgoing Messages (SMTP)"), StatusTabSheet);
  SmtpStatusGroupBox->setObjectName(QStringLiteral("SmtpStatusGroupBox"));
  statusLayout->addWidget(SmtpStatusGroupBox);
  auto* smtpLayout = new QVBoxLayout(SmtpStatusGroupBox);
  SendingMessagesLabel = NewLabel(SmtpStatusGroupBox, smtpLayout, "SendingMessagesLabel");
  SendingMessagesProgressBar = NewBar(SmtpStatusGroupBox, smtpLayout, "SendingMessagesProgressBar");
  CancelSendMsgButton = NewButton(SmtpStatusGroupBox, smtpLayout, "CancelSendMsgButton", "Cancel");
  SMTPScheduledCountLabel = NewLabel(SmtpStatusGroupBox, smtpLayout, "SMTPScheduledCountLabel");
  SMTPDelayedCountLabel = NewLabel(SmtpStatusGroupBox, smtpLayout, "SMTPDelayedCountLabel");
  SendMailOptionsButton =
      NewButton(SmtpStatusGroupBox, smtpLayout, "SendMailOptionsButton", "Send Options");
  SendMailNowButton = NewButton(SmtpStatusGroupBox, smtpLayout, "SendMailNowButton", "Send Now");
  SMTPMessagesWaitingToBeAnalyzedLabel =
      NewLabel(SmtpStatusGroupBox, smtpLayout, "SMTPMessagesWaitingToBeAnalyzedLabel");
  SMTPReadyCountLabel = NewLabel(SmtpStatusGroupBox, smtpLayout, "SMTPReadyCountLabel");
  SMTPFailedCountLabel = NewLabel(SmtpStatusGroupBox, smtpLayout, "SMTPFailedCountLabel");
  RetryFailedMessagesButton = NewButton(SmtpStatusGroupBox, smtpLayout, "RetryFailedMessagesButton",
                                        "Retry Failed Messages");
  NoSmtpLabel =
      NewLabel(SmtpStatusGroupBox, smtpLayout, "NoSmtpLabel", "No Mail Currently Being Sent");
  SmtpServerStateLabel = NewLabel(SmtpStatusGroupBox, smtpLayout, "SmtpServerStateLabel");
  KnownMailProgramsButton = NewButton(SmtpStatusGroupBox, smtpLayout, "KnownMailProgramsButton",
                                      "Known Mail Programs...");
  KnownMailProgramsButton->setVisible(UiMode.load() == kUiModePowerUser);
  connect(KnownMailProgramsButton, &QPushButton::clicked, this,
          [this] { KnownMailProgramsButtonClick(); });
  for (QWidget* w : std::initializer_list<QWidget*>{
           SendingMessagesLabel, SendingMessagesProgressBar, CancelSendMsgButton,
           SMTPScheduledCountLabel, SMTPDelayedCountLabel, SendMailOptionsButton, SendMailNowButton,
           SMTPMessagesWaitingToBeAnalyzedLabel, SMTPReadyCountLabel, SMTPFailedCountLabel,
           RetryFailedMessagesButton})
    w->hide();
  DelFailedMsgsPopupMenu = new QMenu(this);
  DelFailedMsgsPopupMenu->setObjectName(QStringLiteral("DelFailedMsgsPopupMenu"));
  BuildFailedMessagesMenu();

  auto* heldBox = new QWidget(StatusTabSheet);
  statusLayout->addWidget(heldBox);
  auto* heldLayout = new QHBoxLayout(heldBox);
  SpamOnlyPendLabel = NewLabel(heldBox, heldLayout, "SpamOnlyPendLabel");
  PendholdLabel = NewLabel(heldBox, heldLayout, "PendholdLabel");
  PendholdBitBtn = NewButton(heldBox, heldLayout, "PendholdBitBtn", "Pendhold");
  PendholdBitBtn->setToolTip(QStringLiteral("0 Items In the Pendhold|View the held messages"));
  BuildModeControls(StatusTabSheet, statusLayout);
  statusLayout->addStretch();
  BuildProtectionTab();
  BuildHintPane(central, centralLayout);
  // A change in the window is saved soon after the last of a burst.
  ChangeSaveTimer = new QTimer(this);
  ChangeSaveTimer->setObjectName(QStringLiteral("ChangeSaveTimer"));
  ChangeSaveTimer->setSingleShot(true);
  connect(ChangeSaveTimer, &QTimer::timeout, this, [this] {
    if (FShutDownSequence->ShutDownDone() || FInFormCreate) return;
    try {
      SaveSettings();
    } catch (const std::exception& e) {
      Log(kMainQuorFormLog, std::string("Saving the changes failed: ") + e.what(), 10, true);
    }
  });

  LogTabSheet = new TLogTabSheet(*this, MainPageControl);
  MainPageControl->addTab(LogTabSheet, QString::fromLatin1(kLogTabCaption));
  MainPageControl->setTabVisible(MainPageControl->indexOf(LogTabSheet), false);
  BuildHelpTab();
  BuildDeveloperMenu();

  connect(CheckForMailNowButton, &QPushButton::clicked, this,
          [this] { CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton); });
  connect(CancelDownloadButton, &QPushButton::clicked, this,
          [this] { CancelDownloadButtonClick(); });
  connect(CancelSendMsgButton, &QPushButton::clicked, this, [this] { CancelSendMsgButtonClick(); });
  connect(SendMailNowButton, &QPushButton::clicked, this, [this] { SendMailNowButtonClick(); });
  connect(SendMailOptionsButton, &QPushButton::clicked, this,
          [this] { SendMailOptionsButtonClick(); });
  connect(RetryFailedMessagesButton, &QPushButton::clicked, this,
          [this] { RetryFailedMessagesButtonClick(); });
  connect(PendholdBitBtn, &QPushButton::clicked, this, [this] { ViewPendholdButtonClick(); });
  connect(MainPageControl, &QTabWidget::currentChanged, this, [this](int index) {
    if (MainPageControl->widget(index) == StatusTabSheet && !FInFormCreate) StatusTabSheetShow();
  });
  connect(MainPageControl, &QTabWidget::currentChanged, this, [this](int) {
    if (!FInFormCreate) MainPageControlChange();
  });
  FServers->ShowState();
}

void TMainQuorForm::ArrangeMainTabs() {
  const QWidget* const order[] = {StatusTabSheet,
                                  SendingOptionsTabSheet,
                                  ReceivingOptionsTabSheet,
                                  RulesTabSheet,
                                  SingleUserAccountsTabSheet,
                                  ServerOptionsTabSheet,
                                  ClientOptionsTabSheet,
                                  LogTabSheet,
                                  ProtectionTabSheet,
                                  HelpTabSheet};
  int place = 0;
  for (const QWidget* page : order) {
    const int at = page == nullptr ? -1 : MainPageControl->indexOf(page);
    if (at < 0) continue;
    if (at != place) MainPageControl->tabBar()->moveTab(at, place);
    ++place;
  }
}

void TMainQuorForm::FitToPages(QRect available) {
  if (available.isEmpty()) {
    QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shown == nullptr) return;
    available = shown->availableGeometry();
  }
  // The tab widget's size hint is that of the pages of the tabs on show: the
  // layouts around it, which keep the hints they were given, ask again now
  // that the mode has shown or hidden some.
  for (QWidget* at = MainPageControl; at != nullptr && at != this; at = at->parentWidget())
    at->updateGeometry();
  if (QLayout* whole = layout()) whole->invalidate();
  QSize needed = size().expandedTo(minimumSizeHint()).expandedTo(sizeHint());
  // The title bar and borders the desktop adds lie outside the window.
  needed = needed.boundedTo(available.size() - kWindowDecoration);
  if (needed != size()) resize(needed);
}

void TMainQuorForm::BuildTray() {
  // The icon is made also where no notification area exists yet: a panel
  // that starts later shows it.
  FTrayHint = kFirstTrayHint;
  FTrayImageIndex = 0;
  CoolTrayIcon1 = new TCoolTrayIcon(this);
  CoolTrayIcon1->setObjectName(QStringLiteral("CoolTrayIcon1"));
  CoolTrayIcon1->SetIcon(TrayImage(0));
  CoolTrayIcon1->SetHint(FTrayHint);
  CoolTrayIcon1->MinimizeToTray = MinimizeToTray1;
  CoolTrayIcon1->OnClick = [this] { CoolTrayIcon1Click(); };
  CoolTrayIcon1->OnDblClick = [this] { CoolTrayIcon1Click(); };
  BuildTrayMenu();
  CoolTrayIcon1->SetPopupMenu(TrayPopupMenu);
}

void TMainQuorForm::RefreshTrayIcon() {
  if (CoolTrayIcon1 == nullptr) return;
  CoolTrayIcon1->SetIcon(TrayImage(FTrayImageIndex));
  CoolTrayIcon1->SetHint(FTrayHint);
}

// ---------------------------------------------------------------------------
// Posted messages

void TMainQuorForm::CoolTrayIcon1Click() {
  if (FInFormCreate || FDestroying || FShutDownSequence->ExitRequested()) return;
  if (CoolTrayIcon1 != nullptr) {
    CoolTrayIcon1->ShowMainForm();
  } else {
    showNormal();
    raise();
    activateWindow();
  }
}

void TMainQuorForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && !FInFormCreate &&
      !FDestroying)
    FormActivate();
}

// ---------------------------------------------------------------------------
// Start-up

void TMainQuorForm::RunAsStartUp(const std::function<void()>& steps) {
  struct TRestore {
    TMainQuorForm* Form;
    bool Was;
    ~TRestore() { Form->FInFormCreate = Was; }
  } restore{this, FInFormCreate};
  FInFormCreate = true;
  steps();
}

void TMainQuorForm::FormCreate() {
  struct TLeaveFormCreate {
    TMainQuorForm* Form;
    ~TLeaveFormCreate() { Form->FInFormCreate = false; }
  } leave{this};
  // 1. The window's state.
  FInFormCreate = true;
  FStartupPending = true;
  FSupervisor->ForgetWorkers();
  FShutDownSequence->Restart();
  FServers->SetSmtpWaitsForQueues(true);
  FSpamTag = "[SPAM]";
  InstallHelp();

  // 2. The servers' banners; the ESMTP one ends with the installation's
  // identifier text.
  Pop3Server1()->SetBanner(kPop3Banner);
  if (TESMTPServer* esmtp = ESMTPServer1())
    esmtp->SetBanner(std::string(kSmtpBanner) + esmtp->IdentifierText());
  // 3. The Status tab shows first; the Protection tab's security page.
  MainPageControl->setCurrentWidget(StatusTabSheet);
  ProtectionPageControl->setCurrentWidget(LiteSecurityTabSheet);

  // 4. The program's own connections are never redirected: its process id
  // goes into the interception library's ignore record.
  try {
    if (auto* slot = static_cast<std::uint32_t*>(LspGetIgnorePid()))
      *slot = static_cast<std::uint32_t>(::getpid());
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Cannot store the ignore record: ") + e.what(), 5, true);
  }
  // 5. Qt scales the window to the screen itself.
  // 6. A pending reboot-time replacement of the library is cancelled.
  try {
    CancelLspRebootOperations();
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Cannot cancel the library's file moves: ") + e.what(), 5,
        true);
  }
  // 7. The automatic save counts from now.
  FSupervisor->NoteSaved();
  // 8. The exception hook is the application's (THalvornApplication), which
  // main() points at AppException.

  // A start-up step that cannot reach the network asks whether to start
  // again (naming the firewall when it runs), then stops the start-up.
  const auto StopStartupBlocked = [this](const std::string& cannot, const std::string& asker) {
    const bool zoneAlarm = FindProcessIdByFileName(kZoneAlarmPattern) != 0;
    const std::string text =
        zoneAlarm ? Lines({cannot,
                           "The most probable reason for this is that Halvorn has been blocked "
                           "by ZoneAlarm.",
                           "Would you like " + asker + " to try again?"})
                  : Lines({cannot, "Would you like Halvorn to try again?"});
    if (AskUser(text, platform::mtError, platform::mbAbort | platform::mbRetry) !=
            platform::mrRetry ||
        !RunLauncher(""))
      FStartupFailure = cannot;
    FStartupStopped = true;
    TerminateApplication();
    hide();
  };
  // 9. The network self-test.
  if (!SendUdpHello()) {
    StopStartupBlocked("Halvorn cannot access the internet.", "Quorvantis");
    return;
  }
  // 10. A second instance never gets here: main() hands over to the first
  // one before anything writes the data folder.

  // 11. The sockets layer's version.
  std::uint16_t major = 10;
  std::uint16_t minor = 10;
  if (GetWinsockVersion(major, minor) && major < 2) {
    AskUser(Lines({"Halvorn has detected an outdated version of Winsock on your machine "
                   "(version " +
                       std::to_string(major) + "." + std::to_string(minor) + ").",
                   "Halvorn requires an updated version to run."}),
            platform::mtError, platform::mbAbort | platform::mbHelp, 2);
    FStartupFailure = "an outdated sockets layer";
    FStartupStopped = true;
    TerminateApplication();
    hide();
    return;
  }
  // 12. From here on posted messages reach the window.
  SetMainWindowHandle(FWindowHandle);
  // The interception library's requests.
  FIntercept->InstallRequestHandler();
  StartLspListener();
  // Mail readers under the wrapper that cannot find this program go to
  // their servers unprotected: the user hears of it, not only the log.
  if (const std::string problem = LspListenerProblem(); !problem.empty()) {
    const std::string text = "Programs started with halvorn-intercept are not protected: " + problem;
    InterceptProblemLabel->setText(QString::fromStdString(text));
    InterceptProblemLabel->show();
    if (RunningOffscreen()) {
      std::fprintf(stderr, "halvorn: %s\n", text.c_str());
      std::fflush(stderr);
    }
  }

  // 13. Colours come with the rule editor; the hint pane's hook is the
  // window's event filter (BuildHintPane).
  // 14. The hint pane shows the current tab's hint.
  Heartbeat("Initializing", -1, -1);
  MainPageControlChange();
  FExceptionSeen = false;

  // 15-17. The hidden form with the pictures (their checksums recorded),
  // then the link server that serves them.
  Heartbeat("Loading Html Templates", -1, -1);
  if (!StartLinkServer()) {
    StopStartupBlocked("Halvorn cannot act as a server.", "Halvorn");
    return;
  }

  // 18. Accounts, then settings.
  Heartbeat("Loading Settings", -1, -1);
  try {
    ReadSettingsFile();  // its backup folder holds the accounts' backup too
    LoadAccounts();
    LoadSettings();
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Loading the settings failed: ") + e.what(), 10, true);
  }
  if (FLinkServer->Active())
    Log(kMainQuorFormLog, "The link server listens on " + FLinkServer->ListeningText(), 10,
        false);
  // A failed interception install ends the program (InstallInterception).
  if (QCoreApplication::closingDown() || platform::ApplicationTerminating()) {
    FStartupStopped = true;
    return;
  }
  AddDefaultDnsDatabases();
  // 20. The start pages; the Protection tab's second page, then its first.
  MainPageControl->setCurrentWidget(StatusTabSheet);
  ProtectionPageControl->setCurrentIndex(1);
  ProtectionPageControl->setCurrentIndex(0);
  LiteContentPageControl->setCurrentIndex(0);
  LitePhraseTabSheetShow(LiteContentPageControl->currentWidget());
  // 21. The POP3 server (the ESMTP server opens after the queues are
  // loaded, below).
  Heartbeat("Updating POP server", -1, -1);
  try {
    UpdatePop3Server(TUpdateSender::Window);
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Updating the POP server failed: ") + e.what(), 10, true);
  }
  // 22. The queues, with whatever a crash interrupted finished or undone
  // first (the mail store's recovery).
  Heartbeat("Loading E-mail Messages", -1, -1);
  try {
    const int recovered = GetMailStore().Recover();
    LoadAllRepositories();
    if (recovered > 0)
      Log(kMainQuorFormLog,
          "Put right " + std::to_string(recovered) + " files and messages a crash left", 8, false);
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Loading the messages failed: ") + e.what(), 10, true);
  }
  // 21, for the ESMTP server: it takes mail only into queues that are read.
  FServers->SetSmtpWaitsForQueues(false);
  Heartbeat("Updating SMTP Server", -1, -1);
  try {
    UpdateSmtpServer(TUpdateSender::Window);
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Updating the SMTP server failed: ") + e.what(), 10, true);
  }
  try {
    ReviewApprovalsOnce();
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Reviewing the approved senders failed: ") + e.what(), 10,
        true);
  }
  // 23. The file-extension table: the user's file, else the built-in one.
  Heartbeat("Loading File Attachment Info", -1, -1);
  LoadFileExtensions();
  // 24. The loading texts end and the splash window goes.
  Heartbeat("Done", -1, -1);
  try {
    CloseSplash();
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Closing the splash window failed: ") + e.what(), 5, true);
  }
  // 25. The status tick.
  StatusShowTimer->start();
  // 26. The window's first activation.
  FormActivate();
  // 27. Start-up is over: the workers may start and the settings be saved.
  FStartupPending = false;
  StartSaveSeam();  // tests only: what loaded, then fast saves
  // A first run, or one that had to make the defaults, writes its settings
  // now rather than at the first automatic save.
  if (FirstTimeRun.load() || FFiles->SettingsDefaults() || FFiles->RulesDefaults()) {
    try {
      SaveSettings();
    } catch (const std::exception& e) {
      Log(kMainQuorFormLog, std::string("Saving the settings failed: ") + e.what(), 10, true);
    }
  }
  FTrayImageIndex = 0;
  RefreshTrayIcon();
  SyncTrayMenu();
  if (CoolTrayIcon1 != nullptr) CoolTrayIcon1->SetIconVisible(true);
  Log(kMainQuorFormLog, "Start-up done", 10, false);
  FlushLog();
}

void TMainQuorForm::AddDefaultDnsDatabases() {
  Heartbeat("Adding Default DNS databases", -1, -1);
  if (!FirstTimeRun.load()) return;
  try {
    ChangeGlobalDnsrblServers(
        [](TDNSRBLServerRecArray& table) { LoadBuiltInDnsrblServers(table); });
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Adding the DNS databases failed: ") + e.what(), 10, true);
  }
}

bool TMainQuorForm::StartLinkServer() {
  std::string error;
  try {
    if (!FHiddenForm) FHiddenForm = std::make_unique<THiddenForm1>();
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Loading the pictures failed: ") + e.what(), 10, true);
  }
  // The settings are read later, but the port they name is where the
  // server starts: another program (another user's Halvorn) may hold the
  // default one. A named port that is held is never swapped for the
  // default: that is the port another data folder's server was given, and
  // links naming it would lead the user's browser there.
  const std::int32_t named = TProgramFiles::SettingsLinkPort();
  if (named > 0) CategoryRequestPort.store(named);
  try {
    FLinkServer = std::make_unique<TCategorizeHttpServer>();
    FLinkServer->SetTemplates(StandardLinkPageTemplates());
    BindLinkCommands(*FLinkServer);
    BindCategorizeCommands(*FLinkServer);
    if (FHiddenForm) FHiddenForm->RegisterWith(*FLinkServer);
    FLinkServer->HelpPages = [](const std::string& name) { return ServedHelpPage(name); };
    FLinkServer->OnWriteToLog = [](TMiniHttpServerSpawnedSocket*, const std::string& text,
                                   bool isError) {
      Log(kMainQuorFormLog, "Link server: " + text, isError ? 8 : 5, isError);
    };
    const auto listen = [this] {
      std::string failure = FLinkServer->SetActive(true);
      if (failure.empty() && !FLinkServer->CheckAlive()) failure = "its self-test failed";
      return failure;
    };
    error = listen();
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Where it listens is logged once the settings have had their say: their
  // port may move it (ApplyCategoryRequestPort).
  if (error.empty()) return true;
  const int port = CategoryRequestPort.load();
  const std::string held = TLocalServers::HeldPortText(port);
  Log(kMainQuorFormLog,
      "The link server cannot serve on port " + std::to_string(port) + ": " + error + " (" + held +
          "); trying again every " + std::to_string(kHeldPortRetryMs / 1000) + " s",
      10, true);
  if (!FLinkServer) return false;
  // The rest of the program goes on: the reader's mail does not need the
  // links, and the port may be freed later.
  FLinkServer->SetActive(false);
  FLinkHeld = held;
  FLinkNextTry = 0;
  ShowLinkServerState();
  return true;
}

void TMainQuorForm::RetryHeldServers() {
  const std::int64_t now = SteadyMilliseconds();
  if (FServers) FServers->RetryHeldPorts(now);
  if (!FLinkServer || FLinkHeld.empty()) return;
  if (FLinkNextTry == 0) {
    FLinkNextTry = now + kHeldPortRetryMs;
    return;
  }
  if (now < FLinkNextTry) return;
  FLinkNextTry = 0;
  TryHeldLinkServer();
}

void TMainQuorForm::TryHeldLinkServer() {
  std::string failure = FLinkServer->SetActive(true);
  if (failure.empty() && !FLinkServer->CheckAlive()) failure = "its self-test failed";
  const int port = FLinkServer->Port();
  if (failure.empty()) {
    FLinkHeld.clear();
    ShowLinkServerState();
    Log(kMainQuorFormLog, "The link server listens on port " + std::to_string(port), 10, false);
    return;
  }
  FLinkServer->SetActive(false);
  // The holder may have changed since the last try.
  FLinkHeld = TLocalServers::HeldPortText(port);
  ShowLinkServerState();
}

void TMainQuorForm::ShowLinkServerState() {
  LinkServerOff.store(!FLinkHeld.empty());
  if (LinkServerStateLabel == nullptr) return;
  // Said like the POP3 and ESMTP servers' lines; while it listens there is
  // nothing the user needs to know.
  const std::string text =
      FLinkHeld.empty() ? std::string()
                        : "Link server: inactive (" + FLinkHeld + "; trying again every " +
                              std::to_string(kHeldPortRetryMs / 1000) +
                              " s). The links in Halvorn's notices work again once it listens.";
  LinkServerStateLabel->setText(QString::fromStdString(text));
  LinkServerStateLabel->setVisible(!text.empty());
}

std::string TMainQuorForm::HeldServersNote() const {
  std::string note = FServers ? FServers->HeldNote() : std::string();
  if (!FLinkHeld.empty()) {
    if (!note.empty()) note += "\n";
    note += "Link server off: " + FLinkHeld;
  }
  return note;
}

void TMainQuorForm::LoadFileExtensions() {
  try {
    auto table = std::make_shared<TFileExtensionList>();
    const std::string path = GetFileExtensionsFilePath("Global");
    if (!GetFileStamp(path).Exists || !table->LoadFromFile(path)) table->LoadBuiltIn();
    FFileExtensions = std::move(table);
    // The "ModifyFileExt" links change the same table the incoming thread reads.
    if (FLinkServer) FLinkServer->FileExtensions = FFileExtensions;
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Loading the file-extension table failed: ") + e.what(), 10,
        true);
  }
}

bool TMainQuorForm::InstallInterception(bool showFailure) {
  int result = 0;
  try {
    result = LspInstall();
  } catch (const std::exception& e) {
    Log(kMainQuorFormLog, std::string("Installing the interception failed: ") + e.what(), 10, true);
    result = 0;
  }
  if (result > 0) {
    // Installed: the program restarts through the launcher to be under it.
    if (RunLauncher("")) {
      Log(kMainQuorFormLog, "The interception was installed; restarting", 10, false);
      FStartupStopped = true;
      TerminateApplication();
      hide();
      return false;
    }
  }
  const bool answer = result != 0;
  if (!answer && showFailure) {
    std::uint16_t major = 10;
    std::uint16_t minor = 10;
    std::string text = "Halvorn has failed to install the ability to intercept email.";
    if (GetWinsockVersion(major, minor) && major < 2)
      text =
          Lines({"Halvorn has detected an outdated version of Winsock on your machine "
                 "(version " +
                     std::to_string(major) + "." + std::to_string(minor) + ").",
                 "You must upgrade to a current version to use Halvorn."});
    AskUser(text, platform::mtError, platform::mbAbort | platform::mbHelp, 2);
    FStartupFailure = text.substr(0, text.find_first_of("\r\n"));
    FStartupStopped = true;
    hide();
    TerminateApplication();
  }
  return answer;
}

void TMainQuorForm::FormActivate() {
  if (FStartMinimized) {
    FStartInTray = !isVisible() && CoolTrayIcon1 != nullptr && TCoolTrayIcon::TrayAvailable();
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer] { HideToTray(timer); });
    timer->start(1);
  }
  FStartMinimized = false;
  ProcessMessagesIfMain();
  if (FirstTimeRun.load() && FInstallWizard == nullptr) {
    // The POP3 server kept its own copy of the flag for the first reader's
    // welcome message.
    FirstTimeRun.store(false);
    if (RunningOffscreen() && !FWizardOffscreen) {
      Log(kMainQuorFormLog, "First run: nobody can answer the set-up wizard offscreen; not opened",
          8, false);
      return;
    }
    FInstallWizard = new TInstallWizardForm();
    FInstallWizard->OnClose = [this] { InstallWizardDone(true); };
    FInstallWizard->show();
    FInstallWizard->raise();
    FInstallWizard->activateWindow();
    FInstallWizard->repaint();
  } else if (FInstallWizard != nullptr && FInstallWizard->isVisible()) {
    // The window is disabled behind the wizard: a click on it hands the
    // activation back to the wizard, which holds the answers.
    FInstallWizard->raise();
    FInstallWizard->activateWindow();
  }
}

void TMainQuorForm::HideToTray(QTimer* timer) {
  if (timer != nullptr) {
    timer->deleteLater();
  } else if (!isVisible() || FInFormCreate) {
    return;
  }
  const bool keptBack = timer != nullptr && FStartInTray;
  // Without a notification area there is no tray to hide to: the window
  // could not be found again. One kept back at start for a notification
  // area that went meanwhile shows after all.
  if (CoolTrayIcon1 == nullptr || !TCoolTrayIcon::TrayAvailable()) {
    if (keptBack && !IsClosing()) show();
    return;
  }
  CoolTrayIcon1->SetIconVisible(true);
  CoolTrayIcon1->HideMainForm();
}

void TMainQuorForm::AppException(const std::exception* error) {
  try {
    if (FExceptionSeen) return;
    FExceptionSeen = true;
    if (error != nullptr && dynamic_cast<const std::system_error*>(error) != nullptr) return;
    const std::string text = error != nullptr ? error->what() : "Unknown error";
    Log("Error", text, 10, true);
    if (text.find("Stack overflow") != std::string::npos) HandleStackOverflow();
  } catch (...) {
    // The hook never raises.
  }
}

void TMainQuorForm::TerminateApplication() {
  // The flag is what ends the program: quit asks the windows to close first
  // and is dropped when one refuses (the close question, unanswered
  // offscreen), so main() ends its event loop on the flag as well.
  platform::SetApplicationTerminating(true);
  QCoreApplication::quit();
}

}  // namespace halvorn
