// The local POP3 server's port as the main window applies it: port 110 when
// free, else (outside Power User mode) the first free one of 2000, 2010, ...
// up to 3010; past that the server stays inactive and the log says why. The
// ports are fixed, so the test runs in a network namespace of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "message/message_checksums.h"
#include "message/page_texts.h"
#include "platform/dialogs.h"
#include "platform/message_dialog.h"
#include "platform/qt_text.h"
#include "processing/link/link_server.h"
#include "processing/link/report_images.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "ui/main_form_test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

TEST_F(MainFormTest, ATakenPortMovesTheServerToTheFirstFreeAutomaticPort) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    std::vector<int> Held;
    int Mode;
    bool AutoSelect;
    int Port;  // 0: inactive
    bool Auto;
    const char* State;
  } rows[] = {
      {"110 free", {}, 0, true, 110, false, "POP3 server: listening on port 110"},
      {"110 taken",
       {110},
       0,
       true,
       2000,
       true,
       "POP3 server: listening on port 2000 (chosen automatically)"},
      {"110, 2000 and 2010 taken",
       {110, 2000, 2010},
       1,
       false,
       2020,
       true,
       "POP3 server: listening on port 2020 (chosen automatically)"},
      {"Power User mode with automatic choice",
       {110},
       2,
       true,
       2000,
       true,
       "POP3 server: listening on port 2000 (chosen automatically)"},
      // Offscreen nobody answers the question whether to search.
      {"Power User mode asks first",
       {110},
       2,
       false,
       0,
       false,
       "POP3 server: inactive (port 110 is taken)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    UiMode.store(row.Mode);
    std::vector<std::unique_ptr<test::HeldPort>> held;
    for (int port : row.Held) held.push_back(std::make_unique<test::HeldPort>(port));
    TMainQuorForm& form = Form();
    form.AutoSelectPopPortCheckBox = row.AutoSelect;
    form.UpdatePop3Server(TUpdateSender::Window);
    EXPECT_EQ(form.Pop3Server1()->Active(), row.Port != 0);
    if (row.Port != 0) {
      EXPECT_EQ(form.Pop3Server1()->BoundPort(), row.Port);
    }
    EXPECT_EQ(form.PopServerActiveCheckBox, row.Port != 0);
    EXPECT_EQ(form.Servers().PopPortAuto(), row.Auto);
    EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(), row.State);
  }
}

TEST_F(MainFormTest, PastTheLastAutomaticPortTheServerStaysInactive) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  std::vector<std::unique_ptr<test::HeldPort>> held;
  held.push_back(std::make_unique<test::HeldPort>(110));
  for (int port = 2000; port <= 3010; port += 10) held.push_back(std::make_unique<test::HeldPort>(port));
  LogRecorder log;
  TMainQuorForm& form = Form();
  form.UpdatePop3Server(TUpdateSender::Window);
  EXPECT_FALSE(form.Pop3Server1()->Active());
  EXPECT_FALSE(form.PopServerActiveCheckBox);
  EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
            "POP3 server: inactive (no free port found)");
  int tried = 0;
  bool told = false;
  for (const LogRecorder::TRecord& record : LogRecorder::Records()) {
    if (record.Text.rfind("Could not aquire port ", 0) == 0) ++tried;
    // Offscreen no one can answer the question: Ignore.
    told = told || record.Text ==
                       "Failed to open an internet connection for POP. Please ensure that you do "
                       "not have a personal firewall like ZoneAlarm blocking Halvorn.";
  }
  // 110 and the 102 automatic ports, each after its retry.
  EXPECT_EQ(tried, 103);
  EXPECT_TRUE(told);
  // Once a port frees, the window's next update takes it... only when asked:
  // a port the user types is the user's.
  held.clear();
  form.PopServerActiveCheckBox = true;
  form.PortEdit = "110";
  form.UpdatePop3Server(TUpdateSender::PortEdit);
  EXPECT_TRUE(form.Pop3Server1()->Active());
  EXPECT_EQ(form.Pop3Server1()->BoundPort(), 110);
  EXPECT_FALSE(form.Servers().PopPortAuto());
}

// Past the last automatic port: Power User mode is told and sees the
// server's option page; the other modes are asked Abort, Retry or Ignore.
TEST_F(MainFormTest, PastTheLastAutomaticPortTheUserChooses) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool Pop;
    int Mode;
    std::vector<int> Answers;
    std::vector<std::string> Asked;
    bool Terminating;
  } rows[] = {
      {"POP, Power User",
       true,
       kUiModePowerUser,
       {},
       {"Could not find a free port.  Please manually choose a free port for the POP server."},
       false},
      {"SMTP, Power User",
       false,
       kUiModePowerUser,
       {},
       {"Could not find a free port.  Please manually choose a free port for the SMTP server."},
       false},
      {"POP, Advanced: Retry, then Ignore",
       true,
       kUiModeAdvanced,
       {platform::mrRetry, platform::mrIgnore},
       {"Failed to open an internet connection for POP.\r\nPlease ensure that you do not have a "
        "personal firewall like ZoneAlarm blocking Halvorn.",
        "Failed to open an internet connection for POP.\r\nPlease ensure that you do not have a "
        "personal firewall like ZoneAlarm blocking Halvorn."},
       false},
      {"SMTP, Lite: Abort",
       false,
       kUiModeLite,
       {platform::mrAbort},
       {"Failed to open an internet connection for SMTP.\r\nPlease ensure that you do not have a "
        "personal firewall like ZoneAlarm blocking Halvorn."},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    UiMode.store(row.Mode);
    std::vector<std::string> asked;
    std::vector<int> answers = row.Answers;
    platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
      asked.push_back(text);
      if (answers.empty()) return platform::mrOk;
      const int answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    });
    test::HeldPort held(3010);
    TMainQuorForm& form = Form();
    FindControl<QTabWidget>(form, "MainPageControl")->setCurrentIndex(0);
    if (row.Pop) {
      form.Servers().SetPopPortAuto(true);
      form.PortEdit = "3010";
      form.UpdatePop3Server(TUpdateSender::Window);
      EXPECT_FALSE(form.Pop3Server1()->Active());
      EXPECT_FALSE(form.PopServerActiveCheckBox);
    } else {
      form.Servers().SetSmtpPortAuto(true);
      form.SmtpPortEdit = "3010";
      form.UpdateSmtpServer(TUpdateSender::Window);
      EXPECT_FALSE(form.ESMTPServer1()->Active());
    }
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(asked, row.Asked);
    EXPECT_EQ(platform::ApplicationTerminating(), row.Terminating);
    if (row.Mode == kUiModePowerUser) {
      EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")->currentWidget(),
                FindControl<QWidget>(form, "ServerOptionsTabSheet"));
      EXPECT_EQ(FindControl<QTabWidget>(form, "ServerOptionsPageControl")
                    ->currentWidget()
                    ->objectName()
                    .toStdString(),
                row.Pop ? "Pop3ServerOptionsTabSheet" : "SmtpServerOptionsTabSheet");
    }
    platform::SetApplicationTerminating(false);
  }
}

// In Power User mode without automatic choice a taken port asks whether to
// search for a free one, with "Never show this dialogue again.". An answer
// given with the box ticked is kept under the server's key ("Dialogues" in
// the registry file) and stands from then on, in a later run too: the
// question is not asked again and the search runs, or does not.
TEST_F(MainFormTest, TheFreePortQuestionCanBeAnsweredForGood) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool Pop;
    const char* Button;
    int Answer;
    const char* Key;
  } rows[] = {
      {"POP, Yes", true, "&Yes", platform::mrYes, "Find alternate POP port"},
      {"SMTP, No", false, "&No", platform::mrNo, "Find alternate Smtp port"},
  };
  const std::string folder = OutputFolder("main_window");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    test::HeldPort held(row.Pop ? 110 : 25);
    auto update = [&](TMainQuorForm& form) {
      form.AutoSelectPopPortCheckBox = false;
      form.AutoSelectSmtpPortCheckBox = false;
      if (row.Pop) {
        form.UpdatePop3Server(TUpdateSender::Window);
        return form.Pop3Server1()->Active();
      }
      form.UpdateSmtpServer(TUpdateSender::Window);
      return form.ESMTPServer1()->Active();
    };
    FForm.reset();
    UiMode.store(kUiModePowerUser);
    platform::SetMessageDlgAnswerHook({});
    SetAskUserOffscreenForTests(true);
    std::string asked;
    bool boxShown = false;
    WhenOpen<platform::TQuorMsgDlg>([&](platform::TQuorMsgDlg* dialog) {
      asked = platform::ToCodePage1252(dialog->MessageLabel()->text());
      boxShown = dialog->NeverAgainBox()->isVisibleTo(dialog);
      EXPECT_TRUE(dialog->grab().save(QString::fromStdString(folder + "/free-port-question-" +
                                                             (row.Pop ? "pop" : "smtp") + ".png")));
      ExpectControlsInsideAndApart(*dialog);
      dialog->NeverAgainBox()->setChecked(true);
      dialog->Button(row.Button)->click();
    });
    EXPECT_EQ(update(Form()), row.Answer == platform::mrYes);
    SetAskUserOffscreenForTests(false);
    EXPECT_TRUE(asked.ends_with("\r\nWould you like Halvorn to automatically find a free port?"))
        << asked;
    EXPECT_TRUE(boxShown);
    EXPECT_EQ(RegReadInteger("Dialogues", row.Key, -1), row.Answer);

    // The next run: the kept answer, no question.
    FForm.reset();
    int questions = 0;
    platform::SetMessageDlgAnswerHook([&](const std::string&, int, platform::TMsgDlgButtons) {
      ++questions;
      return platform::mrNo;
    });
    EXPECT_EQ(update(Form()), row.Answer == platform::mrYes);
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(questions, 0);
  }
}

// The retry of a taken port waits on a timer, not in a sleep: the update
// returns at once with the server waiting, the window's events run
// meanwhile, and a port freed in the wait is taken.
TEST_F(MainFormTest, TheRetryOfATakenPortWaitsWithoutBlockingTheWindow) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  auto held = std::make_unique<test::HeldPort>(110);
  TMainQuorForm& form = Form();
  form.Servers().SetPortRetryWaitMs(60000);
  form.UpdatePop3Server(TUpdateSender::Window);
  EXPECT_FALSE(form.Pop3Server1()->Active());
  EXPECT_TRUE(form.Pop3PortRetryPending());
  EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
            "POP3 server: inactive (port 110 is taken; trying again)");
  bool ran = false;
  QTimer::singleShot(0, [&] { ran = true; });
  EXPECT_TRUE(RunEventsUntil([&] { return ran; }, 10000));
  EXPECT_TRUE(form.Pop3PortRetryPending());
  // The retry takes the freed port (its wait shortened by the test).
  held.reset();
  form.Servers().SetPortRetryWaitMs(50);
  form.UpdatePop3Server(TUpdateSender::Window);
  EXPECT_TRUE(RunEventsUntil([&] { return form.Pop3Server1()->Active(); }, 10000));
  EXPECT_EQ(form.Pop3Server1()->BoundPort(), 110);
  EXPECT_FALSE(form.Servers().PopPortAuto());
  EXPECT_FALSE(form.Pop3PortRetryPending());
}

// The interception's start-up check probes the POP3 server: while a taken
// port waits for its retry (another program still leaving port 110, a slow
// start on a busy machine), the status tick leaves the check for a later
// tick instead of telling the user the interception failed.
TEST_F(MainFormTest, TheInterceptionCheckWaitsForThePop3ServersPortRetry) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  platform::SetApplicationTerminating(false);
  ShuttingDown.store(false);
  // As the program makes it: the interception not yet checked.
  FForm = std::make_unique<TMainQuorForm>(StandInWorkers(Download, Incoming, Outgoing));
  TMainQuorForm& form = *FForm;
  FindControl<QTimer>(form, "CheckForMailTimer")->stop();
  form.ShutDownSequence().SetWaits(400, 400);
  test::HeldPort held(110);
  form.Servers().SetPortRetryWaitMs(60000);
  form.UpdatePop3Server(TUpdateSender::Window);
  ASSERT_TRUE(form.Pop3PortRetryPending());
  std::vector<std::string> questions;
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
    questions.push_back(text);
    return platform::mrAbort;
  });
  form.StatusTabSheetShow();
  platform::SetMessageDlgAnswerHook({});
  EXPECT_EQ(questions, std::vector<std::string>{});
  EXPECT_FALSE(form.Intercept().Verified());
}

// With the POP3 server off (its Active box unticked, or a taken port and the
// port search declined) the interception's check, which probes that server,
// waits: no start asks about a failure that is none. Once the server
// listens, the next tick checks.
TEST_F(MainFormTest, TheInterceptionIsCheckedOnlyWhileThePop3ServerListens) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    bool ActiveBox;
    bool PortTaken;
  } rows[] = {
      {"the Active box unticked", false, false},
      {"port 110 taken and the search declined", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    platform::SetApplicationTerminating(false);
    ShuttingDown.store(false);
    UiMode.store(kUiModePowerUser);
    std::unique_ptr<test::HeldPort> held;
    if (row.PortTaken) held = std::make_unique<test::HeldPort>(110);
    // As the program makes it: the interception not yet checked.
    FForm = std::make_unique<TMainQuorForm>(StandInWorkers(Download, Incoming, Outgoing));
    TMainQuorForm& form = *FForm;
    FindControl<QTimer>(form, "CheckForMailTimer")->stop();
    form.ShutDownSequence().SetWaits(400, 400);
    form.Servers().SetPortRetryWaitMs(0);
    form.AutoSelectPopPortCheckBox = false;
    form.PopServerActiveCheckBox = row.ActiveBox;
    form.UpdatePop3Server(TUpdateSender::Window);
    ASSERT_FALSE(form.Pop3Server1()->Active());
    ASSERT_FALSE(form.Pop3PortRetryPending());
    LogRecorder log;
    std::vector<std::string> questions;
    platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
      questions.push_back(text);
      return platform::mrAbort;
    });
    form.StatusTabSheetShow();
    form.StatusTabSheetShow();
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(questions, std::vector<std::string>{});
    EXPECT_FALSE(form.Intercept().Verified());
    EXPECT_FALSE(platform::ApplicationTerminating());
    int told = 0;
    for (const LogRecorder::TRecord& record : LogRecorder::Records())
      if (record.Text ==
          "The POP3 server does not listen: the interception is checked once it does")
        ++told;
    EXPECT_EQ(told, 1);
    // Switched on, it listens, and the next tick checks (here the library's
    // probe of a window under test does not pass: it asks).
    held.reset();
    form.PopServerActiveCheckBox = true;
    form.UpdatePop3Server(TUpdateSender::Control);
    ASSERT_TRUE(form.Pop3Server1()->Active());
    platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
      questions.push_back(text);
      return platform::mrAbort;
    });
    form.StatusTabSheetShow();
    platform::SetMessageDlgAnswerHook({});
    EXPECT_TRUE(form.Intercept().Verified() || !questions.empty());
  }
}

// As start-up does it: the POP3 server's update, then the ESMTP server's
// while the POP3 retry waits. Each server ends on the port it takes when the
// retry blocks: the POP3 server the first free automatic port, the ESMTP
// server the next one, not the other way round.
TEST_F(MainFormTest, EachServerKeepsItsOwnPortAcrossARetry) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    std::vector<int> Held;
    int PopPort;
    int SmtpPort;
  } rows[] = {
      {"110 and 25 taken", {110, 25}, 2000, 2010},
      {"110, 25 and 2000 taken", {110, 25, 2000}, 2010, 2020},
      {"only 110 taken", {110}, 2000, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    UiMode.store(kUiModeLite);
    std::vector<std::unique_ptr<test::HeldPort>> held;
    for (int port : row.Held) held.push_back(std::make_unique<test::HeldPort>(port));
    TMainQuorForm& form = Form();
    form.Servers().SetPortRetryWaitMs(100);
    form.UpdatePop3Server(TUpdateSender::Window);
    ASSERT_TRUE(form.Pop3PortRetryPending());
    form.UpdateSmtpServer(TUpdateSender::Window);
    EXPECT_FALSE(form.ESMTPServer1()->Active());
    EXPECT_EQ(FindControl<QLabel>(form, "SmtpServerStateLabel")->text().toStdString(),
              "ESMTP server: inactive (waiting for the POP3 server's port)");
    EXPECT_TRUE(RunEventsUntil(
        [&] { return form.Pop3Server1()->Active() && form.ESMTPServer1()->Active(); }, 30000));
    EXPECT_EQ(form.Pop3Server1()->BoundPort(), row.PopPort);
    EXPECT_EQ(form.ESMTPServer1()->BoundPort(), row.SmtpPort);
    EXPECT_EQ(form.PortEdit, std::to_string(row.PopPort));
    EXPECT_EQ(form.SmtpPortEdit, std::to_string(row.SmtpPort));
    EXPECT_TRUE(form.PopServerActiveCheckBox);
    EXPECT_TRUE(form.SMTPActiveCheckBox);
  }
}

// A port typed while the server listens moves it there at once; the
// reader's open session goes on.
TEST_F(MainFormTest, APortTypedWhileThePop3ServerListensMovesItThere) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::HeldPort held(110);
  TMainQuorForm& form = Form();
  form.UpdatePop3Server(TUpdateSender::Window);
  ASSERT_EQ(form.Pop3Server1()->BoundPort(), 2000);
  Pop3Reader open(2000);
  ASSERT_EQ(open.ReadLine().rfind("+OK", 0), 0u);

  form.PortEdit = "2525";
  form.UpdatePop3Server(TUpdateSender::PortEdit);
  EXPECT_TRUE(form.Pop3Server1()->Active());
  EXPECT_EQ(form.Pop3Server1()->BoundPort(), 2525);
  EXPECT_FALSE(form.Servers().PopPortAuto());
  EXPECT_EQ(FindControl<QLabel>(form, "Pop3ServerStateLabel")->text().toStdString(),
            "POP3 server: listening on port 2525");
  Pop3Reader moved(2525);
  EXPECT_EQ(moved.ReadLine().rfind("+OK", 0), 0u);
  Pop3Reader old(2000);
  EXPECT_EQ(old.ReadLine(1000), "<none>");
  EXPECT_TRUE(old.Gone());
  open.Send("QUIT");
  EXPECT_EQ(open.ReadLine().rfind("+OK", 0), 0u);
}

// The link server starts with the window on the category-request port,
// with its templates and the categorisation commands, and passes its
// self-test; a port another program holds is a logged failure.
TEST_F(MainFormTest, TheLinkServerStartsOnItsPortOrSaysWhyNot) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  CategoryRequestPort.store(6173);
  {
    TMainQuorForm& form = Form();
    ASSERT_TRUE(form.StartLinkServer());
    ASSERT_NE(form.LinkServer(), nullptr);
    EXPECT_EQ(form.LinkServer()->BoundPort(), 6173);
    EXPECT_NE(form.LinkServer()->Templates[lptConfirmPrompt], kTemplateFallbackPage);
    const TLinkCommandHandler* categorize = form.LinkServer()->FindCommand("Categorize");
    ASSERT_NE(categorize, nullptr);
    EXPECT_TRUE(static_cast<bool>(*categorize));
  }
  FForm.reset();
  test::HeldPort held(6173);
  LogRecorder log;
  EXPECT_FALSE(Form().StartLinkServer());
  bool told = false;
  for (const LogRecorder::TRecord& record : LogRecorder::Records())
    told = told || record.Text.rfind("The link server cannot serve on port 6173", 0) == 0;
  EXPECT_TRUE(told);
}

// The settings file's link port is where the server starts, so a default
// port another program holds is no obstacle; where the named port is the
// one held, the server starts on the default as before the settings moved
// it, and the settings' load tries the named one again.
TEST_F(MainFormTest, TheLinkServerStartsOnThePortTheSettingsFileNames) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(WriteFileBytes(GetSettingsFilePath(),
                             "[RemoteOptions]\r\nCategoryRequestPort=6199\r\n"));
  struct Row {
    const char* Name;
    int Held;
    int Serves;
    bool Named;  // the settings' load keeps it where it is
  };
  const Row rows[] = {
      {"the default port held", 6173, 6199, true},
      {"the named port held", 6199, 6173, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    CategoryRequestPort.store(6173);
    FForm.reset();
    const test::HeldPort held(row.Held);
    LogRecorder log;
    TMainQuorForm& form = Form();
    ASSERT_TRUE(form.StartLinkServer());
    EXPECT_EQ(form.LinkServer()->BoundPort(), row.Serves);
    EXPECT_EQ(CategoryRequestPort.load(), row.Serves);
    bool toldTried = false;
    for (const LogRecorder::TRecord& record : LogRecorder::Records())
      toldTried = toldTried || record.Text.rfind("The link server cannot serve on port 6199: ",
                                                 0) == 0;
    EXPECT_EQ(toldTried, !row.Named);
    form.CategoryRequestPortEdit = "6199";
    EXPECT_EQ(form.ApplyCategoryRequestPort(), row.Named);
    EXPECT_EQ(form.LinkServer()->BoundPort(), row.Serves);
    EXPECT_EQ(CategoryRequestPort.load(), row.Serves);
    EXPECT_TRUE(form.LinkServer()->CheckAlive());
  }
  FForm.reset();
  CategoryRequestPort.store(6173);
}

// The start-up registers the program's pictures and logo with the link
// server; the settings' link port moves server, links and pictures, and a
// port another program holds keeps them where they were.
TEST_F(MainFormTest, PicturesAreServedAndTheLinkPortMoves) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  CategoryRequestPort.store(6173);
  TMainQuorForm& form = Form();
  ASSERT_TRUE(form.StartLinkServer());
  const THttpNamedObject* spam = form.LinkServer()->FindNamedImage("Spam.gif");
  ASSERT_NE(spam, nullptr);
  EXPECT_EQ(spam->Bytes, ShippedReportPicture(7));
  const THttpNamedObject* logo = form.LinkServer()->FindNamedImage("Quor.jpg");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->Bytes, ShippedLogoPicture());
  EXPECT_EQ(OwnImageChecksums().size(), static_cast<std::size_t>(kReportPictureCount));
  // The file-extension table the start-up makes is the server's too: the
  // links change the table the incoming thread reads.
  form.LoadFileExtensions();
  AddMessage(*Repository().UnProcessedIncoming(), "waiting");
  form.StartProcessIncomingThread();
  ASSERT_NE(Incoming->GivenFileExtensions(), nullptr);
  EXPECT_EQ(form.LinkServer()->FileExtensions, Incoming->GivenFileExtensions());

  form.CategoryRequestPortEdit = "6200";
  EXPECT_TRUE(form.ApplyCategoryRequestPort());
  EXPECT_EQ(CategoryRequestPort.load(), 6200);
  EXPECT_EQ(form.LinkServer()->BoundPort(), 6200);
  EXPECT_NE(OnCategoryRequestPort(FullButtonsTemplateMemo()).find("http://127.0.0.1:6200/Image?Name="),
            std::string::npos);

  test::HeldPort held(6300);
  form.CategoryRequestPortEdit = "6300";
  EXPECT_FALSE(form.ApplyCategoryRequestPort());
  EXPECT_EQ(CategoryRequestPort.load(), 6200);
  EXPECT_EQ(form.LinkServer()->BoundPort(), 6200);
  EXPECT_TRUE(form.LinkServer()->CheckAlive());
  CategoryRequestPort.store(6173);
}

}  // namespace
}  // namespace halvorn::test
