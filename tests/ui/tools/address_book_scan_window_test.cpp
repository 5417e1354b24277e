// The address-book scan's status window, offscreen: what it shows while the
// scan works and at its end, the button's question and its three answers,
// and Escape. Every widget call runs on the main thread.
#include "ui/tools/address_book_scan_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QKeyEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "addressbooks/address_book_thread.h"
#include "addressbooks/outlook_express.h"
#include "addressbooks/trovix_binding.h"
#include "foundation/threads/quor_thread.h"
#include "lists/lists_module.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "platform/dialogs.h"
#include "platform/main_thread.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

using test::RunEventsUntil;
using test::ScopedEnv;
using test::TempFolder;

std::string ScanLabelText(const QLabel* label) { return label->text().toStdString(); }

class AddressScanWindowTest : public ::testing::Test {
 protected:
  // The scan's lock lives in the data folder: a folder of the test's own
  // keeps tests run side by side apart.
  AddressScanWindowTest()
      : FPrefix("WINEPREFIX", FTemp.Sub("prefix")),
        FHome("HOME", FTemp.Sub("home")),
        FData("HALVORN_HOME", FTemp.Sub("data")) {
    std::filesystem::create_directories(FTemp.Sub("data"));
    test::EnsureQtApplication();
    // The scan waits in the Outlook Express step until the test lets it go.
    OutlookExpressSources().CollectWabAddresses = [this](TStringListStringCollector&) {
      FInStep.store(true);
      while (!FGo.load()) {
        if (CurrentQuorThread() != nullptr && CurrentQuorThread()->CheckTerminated()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    FOther = std::make_unique<QWidget>();
    FOther->setWindowTitle(QStringLiteral("Other"));
    FOther->show();
  }
  ~AddressScanWindowTest() override {
    FGo.store(true);
    if (FScan != nullptr) {
      RunEventsUntil([&] { return !ThreadHandleAlive(FHandle); }, 60000);
    }
    OutlookExpressSources() = {};
    platform::SetMessageDlgAnswerHook(nullptr);
    SetAskUserOffscreenForTests(false);
  }

  void Start() {
    auto state = std::make_shared<TAddressScanState>();
    FScan = std::make_shared<TAddressScanWindow>(state, [this] {
      ++FSaves;
      return true;
    });
    FScan->FinishedCloseMs = 60000;
    FHandle = StartAddressBookScan(true, FScan, state);
    FScan->SetThread(FHandle);
    ASSERT_TRUE(RunEventsUntil([&] { return FInStep.load() && FScan->Window() != nullptr; }, 60000));
    RunEventsUntil([&] { return ScanLabelText(FScan->Window()->Label2) == "Checking Outlook Express Address book..."; },
                   20000);
  }

  void Shoot(const char* name) {
    ASSERT_NE(FScan->Window(), nullptr);
    FScan->Window()->grab().save(QString::fromStdString(test::OutputFolder("address_scan") + "/" + name + ".png"));
    SCOPED_TRACE(name);
    test::ExpectTextsWhole(*FScan->Window());
  }

  TempFolder FTemp;
  ScopedEnv FPrefix;
  ScopedEnv FHome;
  ScopedEnv FData;
  std::unique_ptr<QWidget> FOther;
  std::atomic<bool> FInStep{false};
  std::atomic<bool> FGo{false};
  std::atomic<int> FSaves{0};
  std::shared_ptr<TAddressScanWindow> FScan;
  TThreadHandle FHandle;
};

TEST_F(AddressScanWindowTest, TheWindowFollowsTheScanToItsEndAndClosesAtItsButton) {
  Start();
  TStatusFrm* window = FScan->Window();
  EXPECT_EQ(window->windowTitle().toStdString().rfind("Scanning Address Stores", 0), 0u);
  EXPECT_EQ(ScanLabelText(window->Label1), "Scanning for Addresses. Press close to scan in background.");
  EXPECT_EQ(window->Button1->text().toStdString(), "&Close");
  EXPECT_TRUE(window->Busy());
  EXPECT_FALSE(FOther->isEnabled());
  // Every status became a line of the list.
  QStringList lines;
  for (int i = 0; i < window->StatusListBox->count(); ++i) lines << window->StatusListBox->item(i)->text();
  EXPECT_TRUE(lines.contains(QStringLiteral("Failed to find Eudora address store."))) << lines.join("|").toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("No Netscape profiles found.")));
  Shoot("scanning");

  FGo.store(true);
  ASSERT_TRUE(RunEventsUntil([&] { return ScanLabelText(window->Label2) == "Finished."; }, 60000));
  ASSERT_TRUE(RunEventsUntil([&] { return !window->ProgressBar1->isVisible(); }, 20000));
  EXPECT_TRUE(window->Button1->font().bold());
  EXPECT_FALSE(window->Busy());
  EXPECT_TRUE(FOther->isEnabled());
  EXPECT_GE(FSaves.load(), 1);
  Shoot("finished");

  window->Button1->click();
  EXPECT_EQ(FScan->Window(), nullptr);
  EXPECT_TRUE(RunEventsUntil([&] { return !ThreadHandleAlive(FHandle); }, 20000));
}

TEST_F(AddressScanWindowTest, TheButtonAsksWhetherToGoOnInTheBackground) {
  Start();
  TStatusFrm* window = FScan->Window();
  std::vector<std::string> asked;
  int answer = platform::mrCancel;
  SetAskUserOffscreenForTests(true);
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons buttons) {
    asked.push_back(text);
    EXPECT_EQ(buttons, platform::mbYes | platform::mbNo | platform::mbCancel);
    return answer;
  });

  // Cancel: nothing changes.
  window->Button1->click();
  ASSERT_EQ(asked, std::vector<std::string>{"Continue to scan in background?"});
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(FOther->isEnabled());

  // Yes: the window goes, the other windows work again, the scan goes on.
  answer = platform::mrYes;
  window->Button1->click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(FOther->isEnabled());
  EXPECT_TRUE(ThreadHandleAlive(FHandle));

  // No (asked again from the hidden window): the scan stops without
  // "Finished." and the window closes without its wait.
  answer = platform::mrNo;
  window->Button1->click();
  EXPECT_EQ(window->Button1->text().toStdString(), "Canceling");
  // A stopped scan does not wait for the window; the window closes at the
  // end it is told of.
  ASSERT_TRUE(RunEventsUntil([&] { return !ThreadHandleAlive(FHandle) && FScan->Window() == nullptr; }, 20000));
}

TEST_F(AddressScanWindowTest, EscapeCancelsWithoutAQuestionThoughTheButtonWasReplaced) {
  Start();
  TStatusFrm* window = FScan->Window();
  bool askedAnything = false;
  SetAskUserOffscreenForTests(true);
  platform::SetMessageDlgAnswerHook([&](const std::string&, int, platform::TMsgDlgButtons) {
    askedAnything = true;
    return platform::mrYes;
  });
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(window, &escape);
  EXPECT_FALSE(askedAnything);
  EXPECT_EQ(window->Button1->text().toStdString(), "Canceling");
  Shoot("canceling");
  // A stopped scan does not wait for the window; the window closes at the
  // end it is told of.
  ASSERT_TRUE(RunEventsUntil([&] { return !ThreadHandleAlive(FHandle) && FScan->Window() == nullptr; }, 20000));
  EXPECT_TRUE(FOther->isEnabled());
}

// A user who read mail with Outlook Express under Wine, with two identities:
// the window shows the Outlook Express steps and that its address book is
// not installed, and the people the friends' mail names end up approved,
// never the banned or the own address.
TEST_F(AddressScanWindowTest, TwoOutlookExpressIdentitiesAreScannedAndShown) {
  OutlookExpressSources() = ProgramOutlookExpressSources();
  InitializeListsModule();
  GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.org");
  const auto approved = GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders);
  approved->Add("friend@example.com");
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add("foe@example.net");
  GlobalPhrasesList()->GetBuiltInList(bplBannedSenders)->Add("*@spam.example");
  // The program finds the folder-file library beside itself; this test
  // program lies elsewhere in the build tree.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  SetTrovixProgramFolderForTests((self.parent_path().parent_path() / "src" / "ui").string());
  const test::CommandResult made = test::RunPythonModule("outlook_express_prefix", "oe", R"PY(
prefix = sys.argv[2]
keys = oe.identity_keys('{A}', 'Amy', {'5.0': 'C:\\OE\\Amy'})
keys.update(oe.identity_keys('{B}', 'Ben', {'5.0': ('expand', '%UserProfile%\\OE\\Ben\\')}))
oe.make_prefix(prefix, keys)
amy, ben = prefix + '/drive_c/OE/Amy/', prefix + '/drive_c/users/amy/OE/Ben/'
oe.write_folder(amy + 'Inbox.dbx', [oe.message('friend@example.com', to=['me@example.org', 'ann@example.com'],
                                               cc=['foe@example.net'])])
oe.write_folder(amy + 'Sent Items.dbx', [oe.message('me@example.org', to=['carol@example.com', 'x@spam.example'])])
oe.write_folder(ben + 'Inbox.dbx', [oe.message('friend@example.com', to=['ben@example.com'])])
)PY",
                                                         {}, {FTemp.Sub("prefix")});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;

  auto state = std::make_shared<TAddressScanState>();
  FScan = std::make_shared<TAddressScanWindow>(state, [this] {
    ++FSaves;
    return true;
  });
  FScan->FinishedCloseMs = 60000;
  FHandle = StartAddressBookScan(true, FScan, state);
  FScan->SetThread(FHandle);
  ASSERT_TRUE(RunEventsUntil([&] { return FScan->Window() != nullptr; }, 60000));
  TStatusFrm* window = FScan->Window();
  ASSERT_TRUE(RunEventsUntil([&] { return ScanLabelText(window->Label2) == "Finished."; }, 60000));
  ASSERT_TRUE(RunEventsUntil([&] { return !window->ProgressBar1->isVisible(); }, 20000));
  QStringList lines;
  for (int i = 0; i < window->StatusListBox->count(); ++i) lines << window->StatusListBox->item(i)->text();
  for (const char* line :
       {"Checking for Outlook Express...", "Outlook Express address book (WAB) not installed",
        "Opening Outlook Express Sent Items for Amy", "Reading addresses you have sent mail to",
        "Opening Outlook Express folder Amy - Inbox", "Opening Outlook Express folder Ben - Inbox",
        "Reading received mail"})
    EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line << ": " << lines.join("|").toStdString();
  // The shot shows the Outlook Express steps.
  const auto wab = window->StatusListBox->findItems(QStringLiteral("Checking for Outlook Express..."), Qt::MatchExactly);
  ASSERT_FALSE(wab.isEmpty());
  window->StatusListBox->scrollToItem(wab.front(), QAbstractItemView::PositionAtTop);
  Shoot("outlook_express");
  std::vector<std::string> entries;
  for (int i = 0; i < approved->Count(); ++i) entries.push_back(approved->Items(i));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"ann@example.com", "ben@example.com", "carol@example.com",
                                               "friend@example.com"}));
  window->Button1->click();
  EXPECT_TRUE(RunEventsUntil([&] { return !ThreadHandleAlive(FHandle); }, 20000));
  UnloadTrovixLibrary();
  SetTrovixProgramFolderForTests("");
  FinalizeListsModule();
}

}  // namespace
}  // namespace halvorn
