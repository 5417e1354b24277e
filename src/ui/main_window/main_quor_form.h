// The main window: the program's start-up, its clocks, the mail workers it
// creates and watches, the messages workers and servers post to it, its
// settings and accounts files, the local POP3 and ESMTP servers it owns, and
// the way it stops.
//
// Everything here runs on the main thread. Workers reach the window only by
// posting window messages (foundation/app/main_window_notifications.h). The
// mail workers are kept and watched by the window's TWorkerSupervisor
// (worker_supervisor.h); the order of the stop is its TShutDownSequence's.
//
// Two clocks drive the workers: the 3000 ms mail clock starts downloads (at
// start-up and every check interval), the 5000 ms status tick watches for
// hung workers, starts or resumes the incoming processing thread while
// unprocessed mail waits, releases a POP3 login held for a download, shows
// the counts of the Status tab and saves now and then. A 1000 ms short timer
// runs the tick once soon after a queue changed.
//
// It starts the local link server and the local ESMTP server (which takes the
// reader's outgoing mail), loads the file-extension table and the rules file,
// and adds the built-in DNS block lists on the first run. Its Accounts
// (web-mail accounts included), Server, Client, Receiving and Sending tabs
// set the accounts and options up, the Protection and Rules tabs the
// processing of incoming mail. Its icon in the notification area
// (cool_tray_icon.h) carries the tray menu; start-up shows the splash
// window and, on the first run, the set-up wizard; closing asks or hides
// to the tray, and the stop shows the closing window.
#pragma once

#include <QMainWindow>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threads/quor_thread.h"
#include "foundation/time/date_time.h"
#include "message/accounts.h"
#include "platform/window_messages.h"
#include "transport/esmtp_server.h"
#include "transport/pop3_server.h"
#include "ui/app/ask_user.h"
#include "ui/app/settings_file.h"
#include "ui/services/intercept_answers.h"
#include "ui/services/local_servers.h"
#include "ui/services/mail_worker_factory.h"
#include "ui/services/program_files.h"
#include "ui/services/send_retries.h"
#include "ui/services/shut_down_sequence.h"
#include "ui/services/worker_supervisor.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QStackedWidget;
class QTabBar;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QAction;
class QRadioButton;
class QSlider;
class QStackedWidget;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class QResizeEvent;
class QWidget;

namespace halvorn {

class TAddressScanWindow;
class TFileExtensionList;
class TCategorizeHttpServer;
class TQuorvantisAction;
struct TProtectionSettings;
class THiddenForm1;
class TLogTabSheet;
class TSendMailOptionsForm;
class TCoolTrayIcon;
class TDeveloperMenu;
class TInstallWizardForm;
class TIntEdit;
class TProcessingOptions;
class TPasswordEdit;
class TRulesTab;

// Who asked for a mail check; it decides the download's reason code.
enum class TCheckMailSender {
  Other,                  // 0
  CheckForMailNowButton,  // 1
  Window,                 // 1
  MailClock,              // 2
  StatusTab,              // 2 (the idle check of the status tick)
  Startup,                // 3
  WaitingSession,         // 4
  AccountMenuItem,        // 6
  ViewPendholdButton,     // 7
  MenuItem,               // 0, but may ask to activate the client like the button
};

// The reason code StartWithMode is given for a check asked by `sender`.
std::uint8_t DownloadReasonFor(TCheckMailSender sender);

// Who runs ModeRadioGroupClick: the settings load, the user's click of the
// mode radio group (the only one asked to confirm), or the set-up wizard.
enum class TModeSender { Settings, RadioGroup, Wizard };

// The window's waits, in milliseconds (tests shorten them).
struct TFormTimings {
  // A change made in the window: the rules and settings are saved this long
  // after the last of a burst.
  int ChangeSaveMs = 2000;
  // The Server and Client tabs' changes: the settings are saved this long
  // after the last.
  int OptionsSaveDelayMs = 2000;
  // The Accounts tab's changes: the accounts are saved this long after the
  // last.
  int AccountsSaveDelayMs = 2000;
  // The POP page's MX and address look-ups' time-outs.
  int MxLookupMs = 3000;
  int HostLookupMs = 5000;
  // The pause of the incoming processing before a change of mode looks this
  // often whether the thread has suspended itself.
  int HaltPollMs = 750;
};

class TMainQuorForm : public QMainWindow, public TSettingsFields {
 public:
  // Builds the window's controls and timers (the mail clock starts at once,
  // as it runs from the window's creation), the local POP3 server (inactive;
  // it remembers the first-run flag as module start-up set it) and the local
  // ESMTP server (inactive), and
  // registers the window under the class name "TMainQuorForm". Nothing is
  // loaded or started until FormCreate. Main thread, with a QApplication.
  explicit TMainQuorForm(TMailWorkerFactory workers = RealMailWorkers());
  // Runs ShutDown unless it has run, then unregisters the window, clears the
  // stored window handle and the accounts saver, and frees the servers,
  // whose live sessions end as dropped lines.
  ~TMainQuorForm() override;
  TMainQuorForm(const TMainQuorForm&) = delete;
  TMainQuorForm& operator=(const TMainQuorForm&) = delete;

  // ---- Start-up -----------------------------------------------------------
  // The start-up sequence: the ignore record, the network self-test, the
  // window handle, the request listener, accounts and settings, the POP3 and
  // ESMTP servers, the queues and the sweep of interrupted QUITs, the status
  // timer, the file-extension table, the first activation. A failed self-test
  // asks the user (offscreen: Abort), closes the window and asks the
  // application to terminate; the caller then does not run the event loop
  // (StartupStopped).
  void FormCreate();
  // Its step of the first run: reports "Adding Default DNS databases" and,
  // when this is the first run, adds the built-in DNS block lists the
  // table lacks (a failure is logged).
  void AddDefaultDnsDatabases();
  bool StartupStopped() const { return FStartupStopped; }
  // Why the start-up could not go on (the question's first line); empty when
  // it went on, or stopped to start again (a retry, the interception
  // installed) or at the user's request.
  const std::string& StartupFailure() const { return FStartupFailure; }
  // Makes the file-extension table of FFileExtensions: the user's saved
  // "FileExtensionsInfo.txt" of the install folder when there is one that
  // can be read, else the built-in table; the link server, when made, is
  // given the same table. A failure is logged and leaves the table as it was.
  void LoadFileExtensions();
  // Installs the interception library (LspInstall); see its steps in the
  // source. Answers false when the program must end or restart.
  bool InstallInterception(bool showFailure);
  // Starts hidden in the tray when asked; on the first run opens the set-up
  // wizard (not offscreen, where nobody could answer it), with every other
  // window disabled until InstallWizardDone.
  void FormActivate();
  // The start goes straight to the tray (minimised start, a notification
  // area present): the caller does not show the window, so that it never
  // flashes up before it hides.
  bool StartsInTray() const { return FStartInTray; }
  // -- Seams for tests of start-up and of the waits; the program itself
  // runs start-up through FormCreate and keeps the default waits.
  // Runs `steps` as start-up runs them (the handlers that wait for the end
  // of start-up keep still meanwhile), for a caller that runs start-up's
  // steps one by one.
  void RunAsStartUp(const std::function<void()>& steps);
  // From now on start-up counts as begun and never finished: the stop
  // saves nothing and shows no closing window.
  void MarkStartUpUnfinished() { FStartupPending = true; }
  // The wizard opens offscreen too, for a test that answers it.
  void SetWizardOffscreenForTests(bool allow) { FWizardOffscreen = allow; }
  // The window's waits; a change applies to the waits begun after it.
  const TFormTimings& Timings() const { return FTimings; }
  void SetTimings(const TFormTimings& timings) { FTimings = timings; }
  // Applies the wizard's answers for the pages the user moved past, frees
  // the wizard and enables the windows again; then, for "Yes - Scan now",
  // the address-book scan, and when the account has no remote account, the
  // Accounts tab. `apply` false (exit or session end): nothing is applied.
  void InstallWizardDone(bool apply = true);
  // The wizard's answers on the built-in protection action ("Quorvantis
  // Action"), as the Protection tab's check boxes and slider set them: the
  // bulk-mail answer (0 Yes, 1 No, 2 I Don't Know), the pictures answer
  // (0 Yes, 1 No) and the security answer (0 High .. 3 Off), each -1 when
  // not applied. Nothing without the action.
  void ApplyWizardProtection(int bulk, int pictures, int security);
  // The Protection tab's address-book button: starts the address-book scan
  // with its status window, unless a scan holds its lock ("Currently
  // scanning address books in background.").
  void AddAddrBookButtonClick();
  // How often the address-book scan was asked for in this run.
  int AddressBookScansAsked() const { return FAddressBookScansAsked; }
  // Saves the rules file for the scan; false when it was not saved.
  bool SaveRulesForScan();
  // With a timer: frees it and hides the window to the tray. Without one:
  // only while the window is visible and start-up is over. Nothing without a
  // system tray.
  void HideToTray(QTimer* timer);
  // The application's exception hook (THalvornApplication): acts on the
  // first exception of the run only; a socket error (std::system_error) is
  // ignored but counts; any other is logged (service "Error", detail 10, the
  // error flag). Never raises.
  void AppException(const std::exception* error);

  // ---- Help (main_quor_form_help.cpp) --------------------------------------
  // The application's help handler: the commands 1, 8 and 10 open the page
  // of the context (help_pages.h: 1 contents, 2 network, 3 web-mail, 4 to 9
  // the wizard, another the active tab's) in the desktop's browser; callHelp
  // := false. Answers whether the page was handed to the browser; other
  // commands answer false and leave callHelp alone.
  bool FormHelp(int command, int context, bool& callHelp);
  // F1: the help context of the focused control (its "helpContext"
  // property, or its parents'), else the active tab's.
  void HelpKeyPressed();
  void WebmailHelpButtonClick();
  void GeneralHelpBitBtnClick();
  // Writes the help pages and installs the handler. Run by FormCreate.
  void InstallHelp();

  // ---- The mail clock, the status tick and the workers --------------------
  // The workers' supervision and the shut-down's steps (plain services the
  // window builds; the members below hand over to them).
  TWorkerSupervisor& Supervisor() { return *FSupervisor; }
  TShutDownSequence& ShutDownSequence() { return *FShutDownSequence; }
  void CheckForMailTimerTimer();
  void CheckForMailNowButtonClick(TCheckMailSender sender);
  void StartSendMailThread();
  // Makes the send thread when there is none alive (its time-out and retry
  // limit from the edits) and resumes it when suspended.
  void StartSendWorker();
  void StartProcessIncomingThread();
  void StartProcessOutgoingThread();
  void WatchThreads();
  void StatusTabSheetShow();
  void AutoSaveSettings();
  // The POP3 server's event after a login with no new mail.
  void Pop3Server1UserConnectedButNoWaitingMail(TPop3ServerSpawnedSocket* session,
                                                bool& waitForPopClient);
  void SendMailNowButtonClick();
  void RetryFailedMessagesButtonClick();
  // A mouse button released over "Failed Messages in Retry Queue: " opens
  // DelFailedMsgsPopupMenu at `globalPos` (main_quor_form_send_thread.cpp).
  void SMTPFailedCountLabelMouseUp(const QPoint& globalPos);
  // "Delete Messages From Queue": the failed mail waiting in the retry
  // queues for a later try. None: "No messages to be deleted". Otherwise a
  // question naming how many; Yes removes them unsent through the store
  // (a message the send thread has in hand stays, and the user is told).
  void DeleteMessagesFromQueue1Click();
  // Makes the menu's item and opens the menu from the label.
  void BuildFailedMessagesMenu();
  void SendMailOptionsButtonClick();
  // Opens "Known Mail Programs" (Power User only).
  void KnownMailProgramsButtonClick();
  // The interception layer's requests (main_quor_form_intercept.cpp): WParam
  // the process id, LParam the destination address (0: none given). The
  // answer is what the library's redirect record holds afterwards.
  void WMLspSmtpRequest(std::uintptr_t wParam, std::uintptr_t lParam);
  void WMLspPopRequest(std::uintptr_t wParam, std::uintptr_t lParam);
  // The answers behind them (intercept_answers.h), from the window's
  // creation to its end.
  TInterceptAnswers& Intercept() { return *FIntercept; }
  // "No messages in the Pendhold" when nothing is held; else the held-mail
  // viewer, modally, and a mail check when it deleted messages.
  void ViewPendholdButtonClick();
  void CancelDownloadButtonClick();
  void CancelSendMsgButtonClick();
  // The labels of the tick's steps 13, 16 and 17 for the given counts.
  void ShowProcessedIncomingCounts(std::int32_t read, std::int32_t unread);
  void ShowUnprocessedOutgoingCounts(std::int32_t due, std::int32_t held, std::int32_t scheduled);
  void ShowProcessedOutgoingCounts(std::int32_t ready, std::int32_t retryA, std::int32_t retryB);
  // While the disk refuses writes for want of room (disk_full.h): says so,
  // with the mail that waits for room, on the Status tab (DiskFullLabel) and
  // in the tray's hint; offscreen, where nobody sees either, on standard
  // error when it starts and when it ends. Logged at each.
  void ShowDiskFull();
  // Pauses a running incoming processing thread before the mode changes:
  // the status window shows "Halting Processing To Change Mode" and runs its
  // own event loop (the servers keep answering) until the thread has
  // suspended itself, checked every Timings().HaltPollMs. Answers false
  // when the user cancelled the wait (the pause request is then cleared at
  // once); true when nothing ran or the thread is suspended, whose pause
  // request stays until ResumeProcessingAfterModeChange.
  bool HaltProcessingForModeChange();
  void ResumeProcessingAfterModeChange();

  // ---- Posted messages (main_quor_form_messages.cpp) ----------------------
  // The window procedure: marks InWindowProc, hands the message to its
  // handler and swallows any exception the handling raises (logged). The
  // messages and their parameters are tabled in main_window_notifications.h;
  // `text` is the text a post carries (PostStatusText, PostTextToMainWindow),
  // null when none.
  void WndProc(std::uint32_t msg, platform::MessageParam wParam, platform::MessageParam lParam,
               std::unique_ptr<std::string> text);
  // The tray icon's click and double click and the menu's "Restore": shows
  // the window from the tray, unless start-up runs or the program closes.
  void CoolTrayIcon1Click();
  // The menu's "EXIT Halvorn": closes without asking.
  void Close1Click();
  // The menu's "Close to Tray" and "MinimizeToTray": switch the option
  // (saved with the settings).
  void ClosetoTray1Click();
  void MinimizeToTray1Click();
  // WM_MAKE_TEST_MESSAGE: a copy of the user folder's "Test.eml" with the
  // Subject "Test Message" + the raised FTestMessageCount and the Date of
  // the program clock goes into processed-outgoing through the mail store.
  // The file stays. Nothing while closing or without the file; a failure is
  // logged and otherwise swallowed.
  void MakeTestMessage();
  // The end of the desktop session (Qt's commitDataRequest): the session ends,
  // then SessionEnding. The session may end; nothing cancels it.
  void DesktopSessionEnding();
  // Refreshes the Accounts tab (main_quor_form_accounts.cpp): the SMTP and
  // LocalHost pages show only in Power User mode; every page shows the
  // accounts again. Nothing while shutting down, nor for the refreshes the
  // page's own change posted.
  void SingleUserAccountsTabSheetShow();

  // ---- Modes and the Protection tab (main_quor_form_protection.cpp) -------
  // Shows the tabs and controls of UiMode (those that exist) and the radio
  // group's choice; then fits the window to the tabs now shown.
  void ShowModeLayout();
  // Makes the window at least as large as the tabs on show need to show
  // their texts whole (their pages' size hints), within `available` (the
  // room of the window's screen when empty); it never shrinks. The window's
  // default size: run by the mode's layout at start-up and at each change of
  // mode.
  void FitToPages(QRect available = {});
  // Every control of the Protection tab -> the built-in action (one change)
  // and the processing options (one store); then ShowLiteOptions. The
  // sender is the control that changed (or null). Nothing while the
  // controls are being filled.
  void LiteOptionsChange(QObject* sender);
  // The built-in action and the processing options -> the controls.
  void ShowLiteOptions();
  // The settings' choices (lists, phrase pages, sliders, blocking) and the
  // approval options -> the controls, the sliders' descriptions after them.
  // The caller holds FShowingOptions, so no control writes back.
  void ShowProtectionChoices(const TProtectionSettings& settings);
  void ShowApprovalOptions(const TProcessingOptions& options);
  void ProtectionTabSheetShow();
  // Opens the built-in phrase list of the button in the phrase-list editor.
  void LiteEditListButtonClick(QObject* sender);
  // A phrase list's page shows that list's description.
  void LitePhraseTabSheetShow(QWidget* page);
  void LiteUnwantedPhrasesTabSheetShow();
  void SecurityTrackBarChange();
  void LiteSpamThresholdTrackBarChange();
  void LiteSpamModifierButtonClick();
  void LiteSecurityButtonClick();
  // A click on the label beside a caption-less check box toggles the box.
  void ToggleByLabel(QCheckBox* box);
  void Label140Click();
  void AddSubjectLineLabelClick();
  void AddSendersLabelClick();
  void FriendsOfRecipLabelClick();
  void FileExtensionsButtonClick();
  void MainPageControlChange();
  // Whether outgoing mail is processed (the field ProcessOutgoingCheckBox):
  // clearing it while the Protection tab approves recipients or sent
  // subject lines asks whether to give those up; Cancel sets it again.
  void ProcessOutgoingCheckBoxClick();
  // The built-in action, made sure of; null when there is none.
  std::shared_ptr<TQuorvantisAction> BuiltInAction();
  // A change the user made in the window: the rules and settings are saved
  // Timings().ChangeSaveMs after the last of a burst.
  void ScheduleChangeSave();
  // The text of SecurityLabel and SpamLabel for a slider position.
  static std::string SecurityLabelText(int n);
  // Why the spam tag cannot be the text (a control character, or one the
  // program's code page lacks, named by its code); empty when it can.
  static QString SpamTagRefusal(const QString& tag);
  std::string SpamLabelText(int position) const;

  // ---- The hint pane (main_quor_form_hints.cpp) ---------------------------
  // The pane's text for a hint: the part after the first "|" (all of it
  // without one; at most 9999 characters), "##" -> "#", "#" -> a line
  // break, "~" removed, "Quorvantis" -> "Halvorn".
  static std::string HintPaneText(const std::string& hint);
  // Shows the hint's long part in the pane (not while "Hide Help" is
  // checked); the window grows to show it, up to the screen's available
  // height, beyond which the pane scrolls.
  void ShowHintText(const std::string& hint);
  // The hint of a control under the mouse ("short|long").
  void AppHint(QWidget* control);
  // A page control's page changed: the pane shows the new page's hint,
  // unless the page control lies on a tab that is not showing.
  void ShowHintPageControlChange(QTabWidget* pages);
  void HideHelp1Click();
  // Empties the pane when the mouse is outside the window.
  void ClearHintTimerTimer();
  // Gives a control its hint: the short part as its tooltip, the whole for
  // the pane.
  static void SetHint(QWidget* control, const std::string& hint);
  static std::string HintOf(const QWidget* control);

  // ---- The Receiving and Sending tabs (main_quor_form_receiving_sending_tabs.cpp) --
  // Their controls show the current user's processing options; each handler
  // changes one field of a copy and stores the copy back (the rules file is
  // saved 2 s later). Main thread.
  void BuildReceivingTabs();
  // Shows the options in the controls (after the rules load and whenever a
  // tab is shown).
  void ShowReceivingOptions();
  // Either radio group: the notebook page, the location group (hidden for
  // "None") and InfoType.
  void AddInfoTypeRadioGroupClick();
  void DetailTrackBarExit();
  // "Add information regarding attached files" and its button show only in
  // Power User mode; writes AttachedFiles.
  void AttachedFilesCheckBoxClick();
  // The hold time shows while checked; NumSecsDelay keeps its size and
  // takes the sign of the box (0 stays 0).
  void HoldMailCheckBoxClick();

  // ---- Server and Client Options (main_quor_form_options.cpp) -------------
  // The two tabs' controls show the settings fields; leaving or clicking one
  // checks its value (a number out of its range is refused with a message
  // naming the field), stores it, applies it and saves the settings 2 s
  // later (Timings().OptionsSaveDelayMs). Main thread.
  void BuildOptionTabs();
  // Shows every option control from its field, and the parts each page
  // shows only in some states (the port without automatic choice, the
  // connection settings while the server is inactive, ...).
  void ShowOptionPages();
  void OptionControlChanged(QWidget* control);
  void ScheduleOptionsSave();
  // Local peers only, port 110, one connection; then applied.
  void RestoreOptionDefaultsButtonClick();
  // The download thread's line time-out := PopClientTimeoutEdit seconds.
  void PopClientTimeoutEditChange();
  // SelectiveOpenRelay follows the hidden "S.O.R." box; never stored.
  void SORCheckBoxClick();
  // Shift+Alt+O: only in developer mode, and only after the user agreed,
  // shows and checks "S.O.R."; elsewhere the key is logged and ignored.
  void FormKeyUpSelectiveOpenRelay();

  // ---- The Accounts tab (main_quor_form_accounts.cpp) ---------------------
  // The tab's three pages edit CurrentLocalAccount: "&POP Accounts" (its
  // remote POP3 accounts, one tab each), "&SMTP Account" and "&LocalHost
  // Account". Each accepted change is saved 2 s later (one save for a
  // burst). Boxes are checked when left: a port outside 1-65535, a server
  // that is no host name or dotted IPv4 address, a control character in a
  // user id or password is refused with a message naming the field, and
  // the account keeps its value. Credentials show as UTF-8 when they are,
  // else as code page 1252, and only a box the user changed is written
  // back, as UTF-8. Main thread.
  void BuildAccountsTab();
  void SingleUserPopAccTabSheetShow();
  void PopAccountsTabControlChange();
  // Whether the selected tab may be left (deleting an all-empty account,
  // asking about an incomplete one while FAskIncompleteAccount is set).
  bool PopAccountsTabControlChanging();
  // The POP page's box `box` was left.
  void SingleUserPopControlExit(QWidget* box);
  void EnablePopAccCheckBoxClick();
  // `fromButton`: the user clicked "&Delete this Account" (asks first).
  void DelPopAccButtonClick(bool fromButton);
  // The three "&Mask Password" boxes.
  void MaskPasswordCheckBoxClick(QCheckBox* mask, TPasswordEdit* password);
  void SingleUserLocalAccTabSheetShow();
  // A credential box of the SMTP or LocalHost page was left: an acceptable
  // text is stored and fills the `others` left empty.
  void LocalCredentialExit(QLineEdit* box, const std::string& field, const std::string& current,
                           const std::function<void(const std::string&)>& store,
                           std::initializer_list<QLineEdit*> others);
  void SingleUserUseridEditExit();
  void SingleUserPasswordEditExit();
  void SingleUserSMTPAccTabSheetShow();
  void SingleUserSmptUseridEditExit();
  void SingleUserSmptPasswordEditExit();
  void SingleUserSmptServerEditExit();
  // The box's credential bytes into `bytes` when they can be one; else the
  // user is told why and the box shows `current` again (false).
  bool AcceptCredential(QLineEdit* box, const std::string& field, const std::string& current,
                        std::string& bytes);
  void SingleUserSmptPortIntEditExit();
  void EncryptAccountInformationCheckBoxClick();
  // Saves the accounts 2 s after the last call
  // (Timings().AccountsSaveDelayMs).
  void ScheduleAccountsSave();
  // Stops the look-ups of the POP page (their answers are dropped) and
  // waits for their threads; each is bounded by its DNS time-out.
  void StopAccountLookups();
  // The look-ups still running (tests wait for them).
  int AccountLookupsRunning() const;

  // "Auto Start": the desktop's autostart entry (platform/autostart_entry.h)
  // in GetStartupFolder(). `fromMenu`: the user chose the item, which writes
  // the entry, or removes it after a question; otherwise the item is only
  // brought in line with the entry. The item always shows the file's state.
  // The entry starts the running program.
  void AutoStart1Click(bool fromMenu);
  // "&Webmail Accounts": the web-mail accounts of CurrentLocalAccount, one
  // tab each (outside Lite mode after a first "New Webmail Account" tab);
  // an address without "@" is of the first service, one whose domain
  // begins "msn" of the second. Saved as the POP page saves.
  void WebmailAccTabSheetShow();
  void WebmailAccountsTabControlChange();
  bool WebmailAccountsTabControlChanging();
  void WebmailEmailAddressEditChange();
  // The address box or the password box was left.
  void SingleUserWebmailEditExit(QWidget* box);
  // The three option boxes write their account field at once.
  void WebmailOptionCheckBoxClick(QCheckBox* box);
  void DelWebmailAccButtonClick(bool fromButton);

  // ---- Stopping -----------------------------------------------------------
  // The close query. The end of the session, "EXIT Halvorn" or a hidden
  // window close at once; otherwise "Close to Tray" hides the window to the
  // tray, or the user is asked (Cancel or no answer: nothing happens; No:
  // close; Yes: to the tray; Yes to All: to the tray from now on). Without a
  // notification area the window is minimised instead, and the close box
  // always asks. A session end while the question is open answers it No.
  // Closing shows the closing window (unless start-up is unfinished) and
  // runs the closing branch (TShutDownSequence::StopWorkers), then
  // ShutDown.
  void FormCloseQuery(bool& canClose);
  // The one-time shut-down: terminate the application, the ignore record
  // (cleared only while it holds this process's id), the shut-down flag,
  // the timers, the ESMTP server (freed once the mail it is committing is
  // durable; its senders answered when that takes up to 5 s), then, unless
  // start-up is unfinished, the saves, the kill of workers still alive and a
  // 3000 ms wait for the others.
  void ShutDown();
  // The end of the session (SIGTERM, SIGINT, SIGHUP): closes without asking
  // and stops in order. While a close query already waits, ends its waits.
  void SessionEnding();
  bool IsClosing() const;
  // A worker the window killed (abandoned) still runs.
  bool AbandonedWorkersRun() const;

  // ---- Settings and accounts files ----------------------------------------
  void LoadAccounts();
  void SaveAccounts();
  // Reads the settings file (or its backup, or what a damaged file holds)
  // into the option fields and applies the backup folder; LoadSettings runs
  // it when start-up has not. Logs what it skipped.
  void ReadSettingsFile();
  // Applies the settings in the order of the load, each step guarded.
  void LoadSettings();
  // Writes the whole settings file (never when it could not be read at
  // start-up), the backup first from a file known to be good, both made
  // durable before it returns.
  void SaveSettings();
  // The whole settings file the fields and the objects behind them make now
  // (what SaveSettings writes); raises what a section writer raises.
  std::string BuildSettingsText();
  // Applies the mode chosen in the mode radio group (the user's click) or
  // held by the mode field (the settings load, the wizard): asks the user
  // to confirm a click, pauses the incoming processing thread, sets UiMode,
  // enables the built-in rule for Lite and Advanced, and lays the window out
  // for the mode. A refused question or a cancelled pause leaves the mode,
  // the radio group and the files as they were. Ignored while it runs.
  // (main_quor_form_protection.cpp)
  void ModeRadioGroupClick(TModeSender sender = TModeSender::Settings);
  // The rules file (rules_file.h): loaded once by LoadSettings, saved first
  // by SaveSettings (never in a run that could not read it).
  void LoadRules();
  void SaveRules();
  // Once, at the first start that keeps the approval rules: the review of
  // the approved senders (TProgramFiles::ReviewApprovalsOnce).
  void ReviewApprovalsOnce();
  // Moves the links (and the link server) to the configured port; false
  // (logged, the old port kept) when the server cannot move there. A server
  // kept off by a held port waits for the configured port instead.
  bool ApplyCategoryRequestPort();
  TLocalAccountRef CurrentLocalAccount();
  // Remote account number `index` of the current local account; null when
  // the index is negative or not below their count.
  TRemoteAccountRef RemoteAccountByIndex(int index);
  // The accounts file or its backup was found but neither could be read:
  // nothing saves the accounts in this run.
  bool AccountsUnreadable() const { return FFiles->AccountsUnreadable(); }
  // The settings, accounts and rules files (program_files.h), from the
  // window's creation to its end.
  TProgramFiles& Files() { return *FFiles; }

  // ---- The local POP3 server ----------------------------------------------
  // A port that cannot be taken on a first attempt (any sender) is tried
  // once more FPortRetryWaitMs later, from a single-shot timer (at once when
  // the wait is 0): the window and the other servers go on meanwhile, and
  // the ESMTP server's port search waits for the POP3 server's, so that the
  // POP3 server keeps the first free automatic port. Any later update
  // supersedes a pending retry.
  void UpdatePop3Server(TUpdateSender sender);
  // A retry of the POP3 server's port is waiting on its timer.
  bool Pop3PortRetryPending() const;
  TPop3Server* Pop3Server1() const { return FServers ? FServers->Pop3() : nullptr; }

  // ---- The local ESMTP server (main_quor_form_servers.cpp) ----------------
  // Applies the ESMTP server's options and (re)starts or stops it as
  // SMTPActiveCheckBox asks. A new port while it listens restarts it there. A
  // port that cannot be taken is tried once more at once, then (outside
  // Power User mode, or with AutoSelectSmtpPortCheckBox) the first free one
  // of 2000, 2010, ... 3010 is taken; such a port is not saved. The log and
  // SmtpServerStateLabel name the port. While start-up has not loaded the
  // queues (FSmtpWaitsForQueues), or while the POP3 server's port retry is
  // pending (then the update runs again once the POP3 server has its
  // port), only the options apply. Nothing after shut-down.
  void UpdateSmtpServer(TUpdateSender sender);
  // Restores the server's defaults (local peers only, 10000 kB, port 25,
  // one connection) and applies them; the automatic port search begins anew.
  void RestoreSmtpDefaultsButtonClick();
  // Drops the empty lines of LocalDomainsMemo and hands the rest to the
  // server as its local domains.
  void LocalDomainsMemoChange();
  // The server's idle time-out := SmtpServerTimeoutEdit seconds; unchanged
  // when the text is not a number.
  void SmtpServerTimeoutEditChange();
  // The send thread's options (main_quor_form_send_thread.cpp): its reply
  // time-out := SmtpClientTimeoutEdit seconds (a running thread only; not a
  // number: unchanged); the retry interval := RetrySmtpSendEdit minutes
  // when above 0, else the edit shows the interval again; its retry limit
  // := SmtpMaxRetrysMaskEdit (a running thread only; 30 when not a number).
  void SmtpClientTimeoutEditChange();
  void RetrySmtpSendEditExit();
  void SmtpMaxRetrysMaskEditExit();
  // The server from the window's creation until shut-down, which frees it
  // once the commit of received mail in flight has ended; null after.
  TESMTPServer* ESMTPServer1() const { return FServers ? FServers->Esmtp() : nullptr; }
  // The servers and their options (local_servers.h), from the window's
  // creation to its end.
  TLocalServers& Servers() { return *FServers; }

  // ---- The local link server (from start-up to shut-down) -----------------
  TCategorizeHttpServer* LinkServer() const { return FLinkServer.get(); }
  // Creates the link server with its page templates, commands and the hidden
  // form's pictures, starts it and runs its self-test; false (logged) when
  // it cannot be made. One that cannot listen (its port held) is logged,
  // left off and tried again by RetryHeldServers. Where it listens is for the
  // caller to log, once the settings have moved it to its port.
  bool StartLinkServer();
  // The status tick's tries of the servers whose ports were held, and what
  // the tray tip then says (empty while every server listens).
  void RetryHeldServers();
  // One try of the held link server's port now: listening, it says so;
  // still held, the holder is named anew.
  void TryHeldLinkServer();
  std::string HeldServersNote() const;
  // Puts the link server's state on the Status tab (LinkServerStateLabel).
  void ShowLinkServerState();
  // The link server's next try is due now (tests).
  void ExpireLinkRetryForTests() { FLinkNextTry = 1; }

  // ---- The Status tab's menus and the Rules tab ----------------------------
  // Refills the one-account menu: an item per remote account of the local
  // account whose mail is processed; choosing one checks that account only.
  void CheckMailNowPopupMenuPopup();
  // Makes the Rules tab when missing and shows it only in Power User mode.
  void ShowRulesTabForMode();
  // Puts the main page control's tabs in their order: "Status",
  // "Sen&ding", "&Receiving", "R&ules", "&Accounts", "Ser&ver", "&Client",
  // "&Log", "&Protection", "&Help" (a tab not made yet is left out). Run
  // whenever a tab is added.
  void ArrangeMainTabs();

  // ---- Test seam: saves at a fast pace (main_quor_form_save_seam.cpp) ----
  // With HALVORN_TEST_SAVE_MS set to a number of milliseconds (1 to
  // 60000), the end of start-up reports what was loaded and then, at that
  // pace, changes a category count and a settings value and saves the rules
  // and settings files; every save of either file reports its bytes before
  // they are written and again once they are durable. The reports go to
  // standard output as single lines (one write each, so a kill cuts none):
  //   "Save seam: loaded rules <md5> settings <md5>"  objects after start-up
  //   "Save seam: saving rules <md5>"                 bytes about to be saved
  //   "Save seam: saved rules"                        those bytes are durable
  // and the same for "settings"; the md5 is of the file's bytes (for the
  // loaded objects, of the bytes a save would write; "defaults" when the
  // start found no file and made them, "none" when they cannot be saved).
  // A test kills the program at random moments and checks each start
  // against the last save reported finished. Unset (or not a number in
  // range), nothing of this runs.
  void StartSaveSeam();
  void SaveSeamTick();
  // Writes the line to standard output when the seam is on.
  void SaveSeamReport(const std::string& line) const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildControls();
  void BuildHelpTab();
  void BuildDeveloperMenu();
  friend class TDeveloperMenu;
  void BuildModeControls(QWidget* statusPage, QVBoxLayout* statusLayout);
  void BuildProtectionTab();
  void BuildHintPane(QWidget* central, QVBoxLayout* centralLayout);
  void BuildTray();
  void BuildTrayMenu();
  // Turns a tray option over, shows it in the menu and saves the settings
  // (not while starting or after the shut-down).
  void ToggleTrayOption(bool& option);
  void RefreshTrayIcon();
  void SyncTrayMenu();
  // Stops the ESMTP server for good: no new connection, and the received
  // mail whose commit is in flight durable before it returns.
  void StopSmtpServer() { FServers->StopEsmtp(); }
  // The local servers with the window's hooks (main_quor_form_servers.cpp).
  std::unique_ptr<TLocalServers> MakeLocalServers();
  void HandlePopStatus(platform::MessageParam wParam, platform::MessageParam lParam,
                       std::unique_ptr<std::string> text);
  void HandleSmtpStatus(platform::MessageParam wParam, platform::MessageParam lParam);
  void HandleInterceptConfirmed();
  void HandleStopAndExit();
  void HandleWebmailPaymentRequired(const std::string* accountId);
  // Shows the text in a message box; where no one could see it (offscreen,
  // no answer hook) it goes to the log instead.
  void ShowUserMessage(const std::string& text);
  void TerminateApplication();

  std::unique_ptr<TWorkerSupervisor> FSupervisor;
  std::unique_ptr<TShutDownSequence> FShutDownSequence;
  std::unique_ptr<TInterceptAnswers> FIntercept;
  // The status tick said once that the interception check waits for the
  // POP3 server.
  bool FInterceptCheckPostponed = false;
  std::unique_ptr<TLocalServers> FServers;
  // The program's pictures; made before the link server, which serves them
  // from here, and freed after it.
  std::unique_ptr<THiddenForm1> FHiddenForm;
  std::unique_ptr<TCategorizeHttpServer> FLinkServer;
  std::unique_ptr<TProgramFiles> FFiles;
  // The program's files with the window's hooks (main_quor_form_files.cpp).
  std::unique_ptr<TProgramFiles> MakeProgramFiles();
  struct TAccountLookups;
  std::shared_ptr<TAccountLookups> FAccountLookups;
  // The strips of account tabs of the POP page and the web-mail page: each
  // tab carries its account's unique id, the new-account tab an empty one.
  struct TAccountTab {
    std::string Caption;
    std::string Id;
  };
  // A page's strip: the bar, the notebook and its two pages, the tab shown
  // and the guard set while the page fills itself.
  struct TAccountStrip {
    QTabBar* Bar;
    QStackedWidget* Notebook;
    QWidget* DefaultPage;
    QWidget* NoAccountsPage;
    int* TabIndex;
    bool* Refreshing;
  };
  TAccountStrip PopStrip();
  TAccountStrip WebmailStrip();
  // The account of the tab; null for the new-account tab, an index outside
  // the bar, or an account that went away.
  TRemoteAccountRef TabAccount(QTabBar* bar, int index);
  // Replaces the bar's tabs and shows the notebook's default page, or its
  // no-accounts page when there is no tab; the tab that was current stays
  // current when it still exists and is the tab shown; the guard is down.
  void RefillAccountTabs(const TAccountStrip& strip, const std::vector<TAccountTab>& tabs);
  // Raises the guard, makes a tab current (the first when none is) as the
  // tab shown and answers its account; `gone` (the guard down again) when
  // the tab names an account that no longer exists: the caller rebuilds the
  // page.
  TRemoteAccountRef ShownTabAccount(const TAccountStrip& strip, bool& gone);
  // Whether the shown tab may be left: an incomplete account asks the user
  // (until "Yes to All"); when it may, the focused box lets go first.
  bool AllowLeavingAccountTab(bool incomplete);
  // A remote account the user typed: not generated, not new this run, then
  // `fill`, all before any walker of the accounts can meet it.
  TRemoteAccountRef AddTypedAccount(const std::function<void(TRemoteAccount&)>& fill);
  // The new-account tab at `index` now carries the account `id`; a new
  // new-account tab goes at `newTabAt` (none when negative).
  void NameAccountTab(QTabBar* bar, int index, const std::string& id, int newTabAt,
                      const char* newTabCaption);
  // The local account's empty user id and password take the account's.
  void LocalAccountTakesWhatItLacks(const TRemoteAccount& account);
  // Removes the account, after asking when `fromButton`; false when kept.
  bool RemoveTabAccount(const TRemoteAccountRef& account, bool fromButton);
  // The tab the POP page shows, and its guard while it fills itself.
  int FPopTabIndex = -1;
  bool FPopRefreshing = false;
  // WM_REFRESH_ACCOUNTS posted before a page's own change is skipped.
  bool FSkipAccountRefreshes = false;
  void StartPopLookup(const std::string& accountId, const std::string& domain,
                      const std::string& host);
  TRemoteAccountRef PopTabAccount(int index);
  // The web-mail page's tab and its guard, as the POP page's.
  int FWebmailTabIndex = -1;
  bool FWebmailRefreshing = false;
  void BuildWebmailAccountsPage();
  TRemoteAccountRef WebmailTabAccount(int index);
  // The Receiving and Sending tabs' controls by object name.
  template <typename T>
  T* OptionWidget(const char* name) const;
  void ChangeProcessingOption(const std::function<void(TProcessingOptions&)>& change);
  void HoldMailVisibility();
  void SendingOptionsVisibility();
  bool FReceivingRefreshing = false;
  platform::WindowHandle FWindowHandle = 0;
  bool FStartupStopped = false;
  std::string FStartupFailure;
  bool FInCloseQuery = false;
  bool FAskingToClose = false;
  bool FCloseAllowed = false;
  bool FNoSendWorkerLogged = false;
  // The send options while they are open: the outgoing processing does not
  // start meanwhile, so no worker takes a message the user is changing.
  TSendMailOptionsForm* FSendMailOptionsForm = nullptr;

  // ---- Controls (each with its field's name as object name, unless said)
  // The Status tab.
  QTabWidget* MainPageControl = nullptr;
  QWidget* StatusTabSheet = nullptr;
  QGroupBox* PopStatusGroupBox = nullptr;
  QWidget* DownLoadPanel = nullptr;
  QLabel* DownloadingMessagesLabel = nullptr;
  QProgressBar* DownloadProgressBar = nullptr;
  QPushButton* CancelDownloadButton = nullptr;
  QLabel* PopMessagesWaitingToBeAnalyzedLabel = nullptr;
  QLabel* PopCountLabel = nullptr;
  QLabel* NoPopLabel = nullptr;
  QPushButton* CheckForMailNowButton = nullptr;
  QGroupBox* SmtpStatusGroupBox = nullptr;
  QProgressBar* SendingMessagesProgressBar = nullptr;
  QLabel* SendingMessagesLabel = nullptr;
  QPushButton* CancelSendMsgButton = nullptr;
  QLabel* SMTPScheduledCountLabel = nullptr;
  QLabel* SMTPDelayedCountLabel = nullptr;
  QPushButton* SendMailOptionsButton = nullptr;
  QPushButton* KnownMailProgramsButton = nullptr;  // shown in Power User mode
  QPushButton* SendMailNowButton = nullptr;
  QLabel* SMTPMessagesWaitingToBeAnalyzedLabel = nullptr;
  QLabel* SMTPReadyCountLabel = nullptr;
  QLabel* SMTPFailedCountLabel = nullptr;
  QPushButton* RetryFailedMessagesButton = nullptr;
  QLabel* NoSmtpLabel = nullptr;
  QLabel* SpamOnlyPendLabel = nullptr;
  QLabel* PendholdLabel = nullptr;
  QLabel* DiskFullLabel = nullptr;
  // Why programs under the wrapper are not protected (LspListenerProblem).
  QLabel* InterceptProblemLabel = nullptr;
  QPushButton* PendholdBitBtn = nullptr;
  QMenu* DelFailedMsgsPopupMenu = nullptr;
  QAction* DeleteMessagesFromQueue1 = nullptr;
  // The POP3 server's port and state, e.g. "POP3 server: listening on port
  // 2000 (chosen automatically)".
  QLabel* Pop3ServerStateLabel = nullptr;
  // The same for the ESMTP server, e.g. "ESMTP server: listening on port
  // 2010 (chosen automatically)" or "ESMTP server: inactive (port 25 is
  // taken)".
  QLabel* SmtpServerStateLabel = nullptr;
  // Shown only while the link server is off, e.g. "Link server: inactive
  // (port 6173 is held by mallory (uid 1001); trying again every 30 s)".
  QLabel* LinkServerStateLabel = nullptr;
  // The developer menu on the mode group's right button, and the
  // one-account menu on "&Check for Mail Now"'s (main_quor_form_developer.h).
  TDeveloperMenu* DeveloperMenu = nullptr;
  QMenu* CheckMailNowPopupMenu = nullptr;
  // The mode radio group (object name "ModeRadioGroup"; the field
  // ModeRadioGroup holds the mode).
  QGroupBox* ModeRadioGroupBox = nullptr;
  QButtonGroup* ModeButtons = nullptr;
  QRadioButton* ModeLiteRadioButton = nullptr;
  QRadioButton* ModeAdvancedRadioButton = nullptr;
  QRadioButton* ModePowerUserRadioButton = nullptr;

  // The icon in the notification area (always made; it shows once a
  // notification area exists) and its menu, which exists without one too
  // (the two options' items are named "ClosetoTray1" and "MinimizeToTray1").
  TCoolTrayIcon* CoolTrayIcon1 = nullptr;
  QMenu* TrayPopupMenu = nullptr;
  QAction* Restore1 = nullptr;
  QAction* AutoStart1 = nullptr;
  QAction* ClosetoTray1Item = nullptr;
  QAction* MinimizeToTray1Item = nullptr;
  QAction* Close1 = nullptr;

  // The Help tab.
  QWidget* HelpTabSheet = nullptr;
  QPushButton* GeneralHelpBitBtn = nullptr;
  // The "&Log" tab (main_quor_form_log.h); shown in Power User mode only.
  TLogTabSheet* LogTabSheet = nullptr;
  // The "R&ules" tab (Power User mode); made once the rules are loaded.
  TRulesTab* RulesTabSheet = nullptr;
  // The Receiving, Sending, Server and Client tabs.
  QWidget* ReceivingOptionsTabSheet = nullptr;
  QWidget* SendingOptionsTabSheet = nullptr;
  QWidget* ServerOptionsTabSheet = nullptr;
  QWidget* ClientOptionsTabSheet = nullptr;
  QTabWidget* ServerOptionsPageControl = nullptr;
  QTabWidget* ClientOptionsPageControl = nullptr;

  // The Accounts tab (main_quor_form_accounts.cpp); the two notebooks'
  // pages are named "Default" and "NoAccounts".
  QWidget* SingleUserAccountsTabSheet = nullptr;
  QTabWidget* AccountsPageControl = nullptr;
  QWidget* SingleUserPopAccTabSheet = nullptr;
  QWidget* SingleUserSMTPAccTabSheet = nullptr;
  QWidget* SingleUserLocalAccTabSheet = nullptr;
  QStackedWidget* PopAccountsNotebook = nullptr;
  QWidget* PopAccountsDefaultPage = nullptr;
  QWidget* PopAccountsNoAccountsPage = nullptr;
  QTabBar* PopAccountsTabControl = nullptr;
  QLineEdit* SingleUserPopAddrEdit = nullptr;
  QLineEdit* SingleUserPopUseridEdit = nullptr;
  TPasswordEdit* SingleUserPopPasswordEdit = nullptr;
  QLineEdit* SingleUserPopServerEdit = nullptr;
  TIntEdit* SingleUserPopPortIntEdit = nullptr;
  QCheckBox* EnablePopAccCheckBox = nullptr;
  QCheckBox* MaskPopPassCheckBox = nullptr;
  QPushButton* DelPopAccButton = nullptr;
  QLineEdit* SingleUserSmptUseridEdit = nullptr;
  TPasswordEdit* SingleUserSmptPasswordEdit = nullptr;
  QLineEdit* SingleUserSmptServerEdit = nullptr;
  TIntEdit* SingleUserSmptPortIntEdit = nullptr;
  QCheckBox* SingleUserSmptMaskCheckBox = nullptr;
  QLineEdit* SingleUserUseridEdit = nullptr;
  TPasswordEdit* SingleUserPasswordEdit = nullptr;
  QCheckBox* SingleUserMaskPasswordCheckBox = nullptr;
  QCheckBox* EncryptAccountInformationCheckBoxWidget = nullptr;
  QWidget* WebmailAccTabSheet = nullptr;
  QStackedWidget* WebmailAccountsNotebook = nullptr;
  QWidget* WebmailAccountsDefaultPage = nullptr;
  QWidget* WebmailAccountsNoAccountsPage = nullptr;
  QTabBar* WebmailAccountsTabControl = nullptr;
  QLineEdit* WebmailEmailAddressEdit = nullptr;
  TPasswordEdit* WebmailPasswordEdit = nullptr;
  QCheckBox* MaskWebmailPassCheckBox = nullptr;
  QCheckBox* WebmailAccountsUnreadOnlyCheckBox = nullptr;
  QCheckBox* WebmailAccountsMarkReadCheckBox = nullptr;
  QCheckBox* WebmailAccEnabledCheckBox = nullptr;
  QPushButton* DelWebmailAccButton = nullptr;
  QPushButton* WebmailHelpButton = nullptr;

  // The Protection tab.
  QWidget* ProtectionTabSheet = nullptr;
  QTabWidget* ProtectionPageControl = nullptr;
  QWidget* LiteSpamTabSheet = nullptr;
  QSlider* LiteSpamThresholdTrackBar = nullptr;
  QLabel* LiteSpamThresholdLabel = nullptr;
  QLabel* SpamLabel = nullptr;
  QLabel* LiteSpamActionLabel = nullptr;
  QComboBox* LiteSpamActionComboBox = nullptr;
  QPushButton* LiteSpamModifierButton = nullptr;
  QGroupBox* BulkIsSpamGroupBox = nullptr;
  QCheckBox* LiteBulkMailCheckBox = nullptr;
  QLabel* Label140 = nullptr;
  QWidget* LiteSecurityTabSheet = nullptr;
  QStackedWidget* SecurityNotebook = nullptr;
  QWidget* SecuritySliderPage = nullptr;
  QWidget* SecurityBlockingPage = nullptr;
  QLabel* SecurityTrackBarLabel = nullptr;
  QSlider* SecurityTrackBar = nullptr;
  QLabel* SecurityLabel = nullptr;
  QGroupBox* AttachBlockRadioGroup = nullptr;
  QButtonGroup* AttachBlockButtons = nullptr;
  QGroupBox* HtmlBlockRadioGroup = nullptr;
  QButtonGroup* HtmlBlockButtons = nullptr;
  QCheckBox* LiteRulesWebBugsCheckBox = nullptr;
  QPushButton* LiteSecurityButton = nullptr;
  QPushButton* LiteViewFileTypesButton = nullptr;
  QWidget* LiteSendersTabSheet = nullptr;
  QPushButton* LiteApprovedSendersButton = nullptr;
  QPushButton* LiteBannedSendersButton = nullptr;
  QPushButton* AddAddrBookButton = nullptr;
  QCheckBox* LiteAddRecipCheckBox = nullptr;
  QLabel* AddSendersLabel = nullptr;
  QCheckBox* LiteAddWhiteListedCheckBox = nullptr;
  QLabel* FriendsOfRecipLabel = nullptr;
  QGroupBox* LiteBannedSendersActRadioGroup = nullptr;
  QButtonGroup* LiteBannedSendersActButtons = nullptr;
  QWidget* LiteSubjectLinesTabSheet = nullptr;
  QPushButton* LiteApprovedSubjButton = nullptr;
  QPushButton* LiteBannedSubjButton = nullptr;
  QCheckBox* LiteApprSubjCheckBox = nullptr;
  QLabel* AddSubjectLineLabel = nullptr;
  QGroupBox* LiteBannedSubjRadioGroup = nullptr;
  QButtonGroup* LiteBannedSubjButtons = nullptr;
  QWidget* LiteContentTabSheet = nullptr;
  QTabWidget* LiteContentPageControl = nullptr;
  QWidget* LiteUnwantedPhrasesTabSheet = nullptr;
  // The four phrase lists (pornographic, sexual, profanity, miscellaneous),
  // in that order: their pages and controls on the content tab, and their
  // check boxes and buttons on the unwanted-phrases tab.
  static constexpr int kLitePhraseLists = 4;
  QWidget* LitePhraseTabSheets[kLitePhraseLists] = {};
  QLabel* LitePhraseDescriptionLabels[kLitePhraseLists] = {};
  QGroupBox* LitePhraseRadioGroups[kLitePhraseLists] = {};
  QButtonGroup* LitePhraseButtons[kLitePhraseLists] = {};
  QPushButton* LitePhraseEditButtons[kLitePhraseLists] = {};
  QCheckBox* LitePhraseCheckBoxes[kLitePhraseLists] = {};
  QPushButton* LiteUnwantedEditButtons[kLitePhraseLists] = {};

  // The hint pane.
  QWidget* HintPanel = nullptr;
  QPlainTextEdit* HintMemo = nullptr;
  QMenu* HintPopupMenu = nullptr;
  QAction* HideHelp1 = nullptr;

  // ---- Timers (named as their fields)
  QTimer* CheckForMailTimer = nullptr;
  QTimer* StatusShowTimer = nullptr;
  QTimer* StatusShowShortTimer = nullptr;
  QTimer* ClearHintTimer = nullptr;
  QTimer* ChangeSaveTimer = nullptr;
  QTimer* OptionsSaveTimer = nullptr;
  QTimer* AccountsSaveTimer = nullptr;
  QTimer* SaveSeamTimer = nullptr;
  // The fast-save seam's pace (0: off).
  int FSaveSeamMs = 0;
  TFormTimings FTimings;

  // ---- State
  bool FInFormCreate = false;
  bool FStartupPending = false;
  bool FExceptionSeen = false;
  bool FStartMinimized = false;
  bool FStartInTray = false;
  bool FDestroying = false;
  bool FModeChanging = false;
  // The caller of ShowProtectionChoices holds it, so no control writes back.
  bool FShowingOptions = false;
  bool FResizingForHint = false;
  // The height the user last gave the window; a shorter hint lets it
  // shrink back to it, never below.
  int FMinWindowHeight = 0;
  // The Protection tab's spam subject tag.
  std::string FSpamTag = "[SPAM]";
  // Leaving an incomplete account asks first; Yes to All clears it.
  bool FAskIncompleteAccount = true;
  // The set-up wizard while it is open.
  TInstallWizardForm* FInstallWizard = nullptr;
  // Tests only: the wizard opens offscreen too.
  bool FWizardOffscreen = false;
  // How often the address-book scan was asked for in this run.
  int FAddressBookScansAsked = 0;
  // The last scan's window object (shared with its thread).
  std::shared_ptr<TAddressScanWindow> FAddressScan;
  // The test messages made in this run (WM_MAKE_TEST_MESSAGE).
  int FTestMessageCount = 0;
  // The attachment risk table (LoadFileExtensions); null before start-up
  // made it. Each new incoming thread gets it.
  std::shared_ptr<TFileExtensionList> FFileExtensions;
  // The tray's hint and image (0 or 1) as the tick last set them, kept also
  // without a tray.
  std::string FTrayHint;
  // The link server is off: its port was held ("port 6173 is held by ...",
  // empty while it listens), and when it is tried next (0: not yet armed).
  std::string FLinkHeld;
  std::int64_t FLinkNextTry = 0;
  int FTrayImageIndex = 0;
  // What ShowDiskFull last said (empty: the disk had room).
  std::string FDiskFullText;
};

}  // namespace halvorn
