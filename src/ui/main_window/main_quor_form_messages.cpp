// The messages posted to the main window: the window procedure that hands
// each to its handler, and the handlers. The numbers, parameters and posters
// are tabled in foundation/app/main_window_notifications.h. Everything here
// runs on the main thread, one message at a time, in arrival order.
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <string>

#include "foundation/app/log.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/message_loop.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/accounts.h"
#include "message/email_header.h"
#include "message/email_msg.h"
#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "platform/dialogs.h"
#include "platform/qt_window_messages.h"
#include "transport/download_remote_mail_thread.h"
#include "ui/held_mail/view_pendhold_form.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

constexpr const char* kMainQuorFormMessagesLog = "Main";
// The file the interception library's test message is made from, in the
// user folder.
constexpr const char* kTestMessageFile = "Test.eml";
constexpr const char* kTestMessageSubject = "Test Message";
// More than any test message: the file is the program's own, not mail.
constexpr std::size_t kMaxTestMessageBytes = 16u * 1024 * 1024;

// The bytes of a message file without the "ContentId" of its property
// line: a copy made from it gets a side record of its own instead of
// sharing the one the file names.
std::string WithoutContentId(const std::string& bytes) {
  const std::size_t prefix = std::char_traits<char>::length(kPropertyLinePrefix);
  if (bytes.compare(0, prefix, kPropertyLinePrefix) != 0) return bytes;
  std::size_t end = bytes.find_first_of("\r\n");
  if (end == std::string::npos) end = bytes.size();
  TStringList properties;
  properties.SetCommaText(std::string_view(bytes).substr(prefix, end - prefix));
  const int at = properties.IndexOfName(kPropContentId);
  if (at < 0) return bytes;
  properties.Delete(at);
  return kPropertyLinePrefix + properties.CommaText() + bytes.substr(end);
}

}  // namespace

bool TMainQuorForm::event(QEvent* event) {
  if (platform::WindowMessageEvent* message = platform::WindowMessageEvent::From(event)) {
    WndProc(message->Msg(), message->WParam(), message->LParam(), message->TakeText());
    return true;
  }
  return QMainWindow::event(event);
}

void TMainQuorForm::WndProc(std::uint32_t msg, platform::MessageParam wParam,
                            platform::MessageParam lParam, std::unique_ptr<std::string> text) {
  struct TInWindowProc {
    TInWindowProc() { InWindowProc.store(true); }
    ~TInWindowProc() { InWindowProc.store(false); }
  } inWindowProc;
  try {
    switch (msg) {
      case WM_POP_STATUS:
        HandlePopStatus(wParam, lParam, std::move(text));
        break;
      case WM_SMTP_STATUS:
        HandleSmtpStatus(wParam, lParam);
        break;
      case WM_QUEUE_CHANGED:
        // The tick soon, so the counts follow the change.
        if (!FShutDownSequence->ShutDownDone()) StatusShowShortTimer->start();
        // An open held-mail viewer follows the Pendhold at once.
        PendholdQueueChanged(reinterpret_cast<const TEmailMsgList*>(wParam));
        break;
      case WM_MAKE_TEST_MESSAGE:
        MakeTestMessage();
        break;
      case WM_CHECK_MAIL_NOW:
        CheckForMailNowButtonClick(TCheckMailSender::Window);
        // The next periodic check comes one full interval later.
        FSupervisor->ResetClock();
        break;
      case WM_RETRY_FAILED:
        RetryFailedMessagesButtonClick();
        break;
      case WM_INTERCEPT_CONFIRMED:
        HandleInterceptConfirmed();
        break;
      case WM_STOP_AND_EXIT:
        HandleStopAndExit();
        break;
      case WM_REFRESH_ACCOUNTS:
        SingleUserAccountsTabSheetShow();
        break;
      case WM_INCOMING_THREAD_FAILED:
        FSupervisor->WorkerFailed(TMailWorker::Incoming);
        break;
      case WM_OUTGOING_THREAD_FAILED:
        FSupervisor->WorkerFailed(TMailWorker::Outgoing);
        break;
      case WM_DOWNLOAD_THREAD_FAILED:
        FSupervisor->WorkerFailed(TMailWorker::Download);
        break;
      case WM_SEND_THREAD_FAILED:
        FSupervisor->WorkerFailed(TMailWorker::Send);
        break;
      case WM_RESTORE_WINDOW:
        Log(kMainQuorFormMessagesLog,
            "Another start of the program asked this one to show its window", 5, false);
        CoolTrayIcon1Click();
        break;
      case WM_CHECK_MAIL_WHEN_IDLE:
        FSupervisor->SetCheckWhenIdle(true);
        break;
      case WM_CANCEL_DOWNLOAD:
        CancelDownloadButtonClick();
        break;
      // A link command changed the expiry days: the Receiving tab shows them.
      case WM_REFRESH_REPORT_DAYS:
        if (auto* days = findChild<TIntEdit*>(QStringLiteral("DeleteReportsIntEdit")))
          days->SetValue(GetGlobalProcessingOptions(kSingleUserName)->DeleteReportAfter);
        break;
      case WM_REFRESH_BACKUP_DAYS:
        if (auto* days = findChild<QLineEdit*>(QStringLiteral("BackupTimeMaskEdit")))
          days->setText(
              QString::number(GetGlobalProcessingOptions(kSingleUserName)->DeleteMsgBackupsAfter));
        break;
      case WM_WEBMAIL_PAYMENT_REQUIRED:
        HandleWebmailPaymentRequired(text.get());
        break;
      case WM_INTERCEPT_TEST_ACK:
        // The self-test takes its acknowledgement out of the queue itself; one
        // that comes late has nothing left to confirm.
        break;
      default:
        // WM_LSP_SMTP_REQUEST and WM_LSP_POP_REQUEST are answered by the
        // request listener (lsp_requests.h) and never reach the window; any
        // other number is no message of ours.
        break;
    }
  } catch (const std::exception& e) {
    Log(kMainQuorFormMessagesLog, "Window message " + std::to_string(msg) + " failed: " + e.what(),
        5, true);
  } catch (...) {
    Log(kMainQuorFormMessagesLog, "Window message " + std::to_string(msg) + " failed", 5, true);
  }
}

void TMainQuorForm::HandlePopStatus(platform::MessageParam wParam, platform::MessageParam lParam,
                                    std::unique_ptr<std::string> text) {
  if (FDestroying || FShutDownSequence->Closing()) return;
  const int state = static_cast<int>(wParam & 0xFFFFu);
  DownLoadPanel->setVisible(state != 0);
  if (state == 0) PopStatusGroupBox->setTitle(QStringLiteral("&Incoming Messages (POP)"));
  CheckForMailNowButton->setVisible(UiMode.load() != kUiModeLite && DownLoadPanel->isHidden());
  const int low = static_cast<int>(lParam & 0xFFFFu);
  const int high = static_cast<int>((lParam >> 16) & 0xFFFFu);
  switch (state) {
    case 1:
      if (text) {
        PopStatusGroupBox->setTitle(
            QString::fromStdString("&Incoming Messages (POP) (MailBox = " + *text + ")"));
      } else {
        PopStatusGroupBox->setTitle(QStringLiteral("&Incoming Messages (POP)"));
      }
      break;
    case 2:
      DownloadingMessagesLabel->setText(QStringLiteral("Connecting"));
      break;
    case 3:
    case 4:
      DownloadingMessagesLabel->setText(QStringLiteral("Logging In"));
      break;
    case 8:
      DownloadingMessagesLabel->setText(QStringLiteral("Retrieving Message List"));
      break;
    case 10:
    case 11: {
      const char* verb = state == 10 ? "Downloading Message " : "Deleteing Message ";
      DownloadingMessagesLabel->setText(QString::fromStdString(
          verb + std::to_string(low) + " of " + std::to_string(high) + " Total Messages."));
      const int next = DownloadProgressBar->value() + 10;
      DownloadProgressBar->setValue(next > DownloadProgressBar->maximum() ? 0 : next);
      break;
    }
    case 12:
      DownloadingMessagesLabel->setText(QStringLiteral("Disconnecting"));
      break;
    default:
      break;
  }
}

void TMainQuorForm::HandleSmtpStatus(platform::MessageParam wParam, platform::MessageParam) {
  // Another tab shows none of it; the next report after the Status tab is
  // back brings it up to date.
  if (MainPageControl->currentWidget() != StatusTabSheet) return;
  const int state = static_cast<int>(wParam & 0x7Fu);
  const int percent = static_cast<int>((wParam >> 16) & 0xFFFFu);
  const bool sending = state != 0;
  SendingMessagesLabel->setVisible(sending);
  SendingMessagesProgressBar->setVisible(sending);
  CancelSendMsgButton->setVisible(sending);
  NoSmtpLabel->setVisible(SendingMessagesProgressBar->isHidden());
  SendingMessagesProgressBar->setValue(state == 14 ? std::min(percent, 100) : 0);
  const char* label = nullptr;
  switch (state) {
    case 1:
      label = "Connecting";
      break;
    case 2:
      label = "Awaiting Banner";
      break;
    case 3:
    case 4:
      label = "Saying Hello";
      break;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      label = "Logging in";
      break;
    case 11:
      label = "Sender Name";
      break;
    case 12:
      label = "Sending Recipient List";
      break;
    case 14:
      SendingMessagesLabel->setText(QString::fromStdString(
          "Sending Message Body " + std::to_string(std::min(percent, 100)) + "%"));
      break;
    case 15:
      label = "Disconnecting";
      break;
    default:
      break;
  }
  if (label != nullptr) SendingMessagesLabel->setText(QString::fromLatin1(label));
}

void TMainQuorForm::MakeTestMessage() {
  if (FShutDownSequence->Closing()) return;
  try {
    const std::string path = GetUserDir(kSingleUserName) + "/" + kTestMessageFile;
    if (!FileExists(path)) {
      Log(kMainQuorFormMessagesLog, "No test message was made: there is no " + path, 5, false);
      return;
    }
    std::string bytes;
    const std::string error = ReadFileBytes(path, kMaxTestMessageBytes, bytes);
    if (!error.empty()) {
      Log(kMainQuorFormMessagesLog, "No test message was made: " + error, 5, true);
      return;
    }
    TEmailMsgRef msg = TEmailMsg::Create(nullptr);
    msg->LoadFromStream(WithoutContentId(bytes));
    ++FTestMessageCount;
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      TEmailHeader* header = msg->GetHeader();
      header->SetValue("Subject", kTestMessageSubject + std::to_string(FTestMessageCount));
      header->SetValue("Date", DateTimeToRfc822(LocalTimeZoneBias(), Now()));
    }
    TMailStore& store = GetMailStore();
    TMailStore::TBatch batch(store);
    if (!store.StoreOutgoing(batch, msg)) return;
    const std::string committed = batch.Commit();
    if (!committed.empty()) {
      Log(kMainQuorFormMessagesLog, "The test message could not be stored: " + committed, 5, true);
      return;
    }
    Log(kMainQuorFormMessagesLog,
        "Made test message " + std::to_string(FTestMessageCount) + " for sending", 5, false);
  } catch (const std::exception& e) {
    Log(kMainQuorFormMessagesLog, std::string("Making the test message failed: ") + e.what(), 5,
        true);
  }
}

void TMainQuorForm::HandleInterceptConfirmed() {
  if (SingleUserAccountsTabSheet != nullptr)
    MainPageControl->setCurrentWidget(SingleUserAccountsTabSheet);
  ShowUserMessage(
      "Your email program is correctly configured to send and receive mail through Halvorn.");
  // To the front, as the tray's click brings it.
  CoolTrayIcon1Click();
}

void TMainQuorForm::HandleStopAndExit() {
  // The closing window's "Close NOW": the workers get one second; the
  // close query's waits end at their next poll once the application
  // terminates.
  Log(kMainQuorFormMessagesLog, "Asked to stop now", 10, false);
  StopThreadsOfClassWait(1000);
  TerminateApplication();
  ShuttingDown.store(true);
}

void TMainQuorForm::HandleWebmailPaymentRequired(const std::string* accountId) {
  // The account is looked up by its id: the one the download knew may have
  // been merged away or deleted since.
  const TRemoteAccountRef account =
      accountId != nullptr ? GlobalLocalAccounts().FindRemoteAccountById(*accountId) : nullptr;
  if (!account) {
    Log(kMainQuorFormMessagesLog, "A web-mail account that asked for payment is gone", 5, false);
    return;
  }
  if (!account->IsWebmail()) return;
  account->ProcessUsingQuor.store(false);
  ShowUserMessage("Payment was requested for access to account: " + account->GetEmailAddress() +
                  "\r\nError given was:\r\n\r\n" + LastWebmailError());
}

void TMainQuorForm::ShowUserMessage(const std::string& text) {
  if (platform::CanAskUser()) {
    ShowMessageUnlessQuiet(text, false);
    return;
  }
  std::string flat = text;
  ReplaceAll("\r\n", " / ", flat);
  Log(kMainQuorFormMessagesLog, "No one can see this offscreen: " + flat, 8, false);
}

void TMainQuorForm::DesktopSessionEnding() {
  FShutDownSequence->SetSessionEnding();
  Log(kMainQuorFormMessagesLog, "The desktop session ends: stopping", 10, false);
  SessionEnding();
}

}  // namespace halvorn
