// Held mail on the whole road, for the tests that walk it as a user would:
// Dovecot serves the test's messages, the real download thread fetches
// them, the incoming processing thread runs the built-in rule (a banned
// sender's mail is held) while the fake central service numbers each
// message, and the user clicks "Pendhold" on the main window's Status tab.
// Each test runs in a network namespace of its own
// (HALVORN_IN_OWN_NETWORK_NAMESPACE in its body).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threads/quor_thread.h"
#include "lists/file_extensions.h"
#include "lists/phrases_list.h"
#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_service.h"
#include "message/dcc_checksums.h"
#include "message/email_info.h"
#include "message/store/repository_test_support.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "processing/processing_test_support.h"
#include "support/qch_fake_in_use.h"
#include "support/qch_fake_service.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/held_list_support.h"
#include "ui/held_mail/view_pendhold_form.h"
#include "ui/main_form_test_support.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn::test {

// The sender whose mail the built-in rule holds.
inline constexpr const char* kFlowBanned = "foe@banned.example";

inline std::string MessageIdOf(const std::string& text) {
  const std::size_t at = text.find("Message-ID: <");
  return at == std::string::npos ? std::string()
                                 : text.substr(at + 13, text.find('>', at) - at - 13);
}

// What the service's clients and the categorisation worker logged while
// the road ran, for a failure's message.
inline std::string FlowServiceLog() {
  std::string text;
  for (const LogRecorder::TRecord& record : LogRecorder::Records())
    if (record.Service == "QCH" || record.Service == "Categorisation")
      text += "[" + record.Service + "] " + record.Text + "\n";
  return text;
}

class PendholdFlowFixture : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    EnsureQtApplication();
    FModules = std::make_unique<ProcessingModules>();
    // Processing computes each message's checksums with our library.
    SetDccFolderForTests(HALVORN_DCC_LIBRARY_FOLDER);
    // The Options page and the release dialog's list editors show in Power
    // User mode.
    UiMode.store(kUiModePowerUser);
  }
  void TearDown() override {
    platform::SetMessageDlgAnswerHook({});
    SetPendholdCategoriser({});
    SetDccFolderForTests("");
    UiMode.store(kUiModeLite);
    FLog.reset();
    FScope.reset();
    FFake.reset();
    FModules.reset();
    DownloadFixture::TearDown();
  }

  // Dovecot serves the fixtures (file name -> text, served in name order) to
  // alice; the banned sender's mail is held, and mail judged spam above 99
  // is tagged (`spamAction` 0) or held (1) too; the fake service numbers
  // every message. The download and the incoming thread then run to the
  // end. Fatal failures return early.
  void HoldFromDovecot(const std::map<std::string, std::string>& fixtures, int spamAction = 0) {
    StartMailServers({{"alice", "pw"}});
    if (HasFatalFailure()) return;
    for (const auto& [name, text] : fixtures)
      ASSERT_TRUE(FDovecot->AddMessage("alice", name, text));
    for (const ServerMessage& message : ServerMessages("alice", "pw"))
      FServed[MessageIdOf(message.Text)] = message;
    ASSERT_EQ(FServed.size(), fixtures.size());
    UseBuiltInRuleTaggingSpamAbove(99);
    if (HasFatalFailure()) return;
    std::dynamic_pointer_cast<TQuorvantisAction>(GlobalActionList()->FindByName(kDefaultActionName))
        ->ChangeSettings(
            [spamAction](TProtectionSettings& settings) { settings.SpamAction = spamAction; });
    GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add(kFlowBanned);
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    MakeRemoteAccount(local, "alice", "pw");
    ASSERT_EQ(SaveAccountsNow(), "");
    StartQchFake("{}", FFake, FScope);
    if (HasFatalFailure()) return;
    FLog = std::make_unique<LogRecorder>();
    ASSERT_TRUE(RunDownload());
    ProcessAll();
    // The service numbered each held message: their categorisations can be
    // told.
    for (const TEmailMsgRef& msg : Held().Snapshot())
      msg->WithInfo([&](TEmailInfo& info) { EXPECT_GT(info.QCHMsgId(), 0) << FlowServiceLog(); });
  }

  void ProcessAll() {
    IncomingThreadHarness harness;
    auto extensions = std::make_shared<TFileExtensionList>();
    extensions->LoadBuiltIn();
    harness.Thread().SetFileExtensionList(extensions);
    harness.Thread().Resume();
    EXPECT_TRUE(harness.RunUntilIdle());
  }

  // The user clicks "Pendhold" on the main window's Status tab; `act` runs
  // in the viewer that opens modal, which is closed after it when still
  // open. `beforeEnd` runs once the viewer is gone, before the window ends
  // (its end drops the categorisations still queued). Answers how many
  // checks for mail the window started.
  std::size_t InViewerOfMainWindow(const std::function<void(TViewPendholdForm&)>& act,
                                   const std::function<void()>& beforeEnd = {}) {
    auto download = std::make_shared<StandInState>();
    auto incoming = std::make_shared<StandInState>();
    auto window = std::make_unique<TMainQuorForm>(StandInWorkers(download, incoming));
    FindControl<QTimer>(*window, "CheckForMailTimer")->stop();
    window->show();
    bool opened = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* viewer = dynamic_cast<TViewPendholdForm*>(QApplication::activeModalWidget());
      if (viewer == nullptr) return;
      poll.stop();
      opened = true;
      act(*viewer);
      if (viewer->isVisible()) viewer->CloseButton->click();
    });
    poll.start(5);
    FindControl<QPushButton>(*window, "PendholdBitBtn")->click();
    poll.stop();
    EXPECT_TRUE(opened);
    const std::size_t checks = download->TakeReasons().size();
    if (beforeEnd) beforeEnd();
    window.reset();
    StopThreadsOfClassWait(5000, TThreadClass::Of<StandInWorker>());
    // The window's end began the program's shut-down; the test goes on.
    platform::SetApplicationTerminating(false);
    ShuttingDown.store(false);
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "bob", false); });
    return checks;
  }

  static void SelectOnly(TViewPendholdForm& form, const QModelIndex& row) {
    form.ListView1->clearSelection();
    ClickHeldRow(form, row);
    SetHeldRowSelected(form, row, true);
    form.RefreshDisplay();
  }

  std::unique_ptr<ProcessingModules> FModules;
  std::unique_ptr<QchFakeService> FFake;
  std::unique_ptr<ScopedQchServiceForTests> FScope;
  std::unique_ptr<LogRecorder> FLog;
  // Dovecot's copies, by Message-ID.
  std::map<std::string, ServerMessage> FServed;
};

}  // namespace halvorn::test
