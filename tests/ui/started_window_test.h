// The main window over the lists, classification and processing modules,
// made as the program's start-up makes it on the test's folder: for tests
// that work it as a user would (and then, often, run the program on what it
// saved).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "classify/classify_module.h"
#include "lists/lists_module.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "processing/processing_module.h"
#include "ui/main_form_test_support.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn::test {

class StartedWindowTest : public MainFormTest {
 protected:
  StartedWindowTest() { StartModules(); }
  ~StartedWindowTest() override {
    platform::SetMessageDlgAnswerHook({});
    SetAskUserOffscreenForTests(false);
    FForm.reset();
    EndModules();
  }

  static void StartModules() {
    InitializeListsModule();
    InitializeClassifyModule();
    StartProcessingModule();
  }
  static void EndModules() {
    EndProcessingModule();
    FinalizeClassifyModule();
    FinalizeListsModule();
  }

  // The window as start-up leaves it on this folder (the settings, whether
  // outgoing mail is processed, the rules file, then the mode), shown at
  // the size, saving its changes 20 ms after the last.
  TMainQuorForm& Started(int width, int height) { return StartedOn(width, height, false); }
  // The same with the folder's accounts file loaded, as the program loads it.
  TMainQuorForm& StartedWithAccounts(int width, int height) {
    return StartedOn(width, height, true);
  }

  TMainQuorForm& StartedOn(int width, int height, bool loadAccounts) {
    TMainQuorForm& form = Form();
    form.RunAsStartUp([&] {
      form.ReadSettingsFile();
      if (loadAccounts) form.LoadAccounts();
      form.ProcessOutgoingCheckBoxClick();
      form.LoadRules();
      form.ModeRadioGroupClick();
    });
    SetTiming(form, &TFormTimings::ChangeSaveMs, 20);
    form.resize(width, height);
    ShowActive(&form);
    return form;
  }

  // The window with the program's own incoming processing thread (the other
  // workers stay stand-ins: nothing is downloaded), started as start-up
  // leaves it on this folder's rules and mode, saving its changes
  // `changeSaveMs` after the last. Every question is answered Yes, and not
  // kept: the incoming thread may ask too.
  TMainQuorForm& StartedWithRealIncoming(int changeSaveMs) {
    TMailWorkerFactory workers = StandInWorkers(Download, Incoming);
    const TMailWorkerFactory real = RealMailWorkers();
    workers.NewIncoming = real.NewIncoming;
    workers.SetIncomingFileExtensions = real.SetIncomingFileExtensions;
    workers.RequestIncomingStop = real.RequestIncomingStop;
    workers.SetIncomingPauseRequest = real.SetIncomingPauseRequest;
    workers.IncomingClass = real.IncomingClass;
    FForm = std::make_unique<TMainQuorForm>(workers);
    TMainQuorForm& form = *FForm;
    FindControl<QTimer>(form, "CheckForMailTimer")->stop();
    form.Intercept().MarkVerified();
    form.ShutDownSequence().SetWaits(400, 400);
    form.Servers().SetPortRetryWaitMs(0);
    form.RunAsStartUp([&] {
      form.LoadRules();
      form.ModeRadioGroupClick();
    });
    SetTiming(form, &TFormTimings::ChangeSaveMs, changeSaveMs);
    SetTiming(form, &TFormTimings::HaltPollMs, 5);
    SetAskUserOffscreenForTests(true);
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYes; });
    return form;
  }

  // Nothing waits for the incoming thread and it rests (its last batch
  // committed).
  bool Idle() {
    return CountUnprocessedIncoming() == 0 && Form().Supervisor().Handle(TMailWorker::Incoming) &&
           WorkerSuspended(Form().Supervisor().Handle(TMailWorker::Incoming));
  }

  // Every message file of the queues incoming mail ends in, a line each:
  // "processed", "pendhold" or "trash", a tab, its path.
  static std::string ProcessedQueueFiles() {
    std::string paths;
    const std::pair<const char*, std::string> queues[] = {
        {"processed", GetProcessedIncomingDir(kSingleUserName)},
        {"pendhold", GetPendholdDir(kSingleUserName)},
        {"trash", GetTrashDir(kSingleUserName)}};
    for (const auto& [name, folder] : queues)
      for (const std::string& file : EmlFiles(folder))
        paths += std::string(name) + "\t" + folder + "/" + file + "\n";
    return paths;
  }

  // Every question asked from now on is kept in Asked and answered by
  // `answer` (a platform::mr... result), called on the thread that asks.
  void AnswerQuestionsWith(std::function<int()> answer) {
    platform::SetMessageDlgAnswerHook(
        [this, answer = std::move(answer)](const std::string& text, int,
                                           platform::TMsgDlgButtons) {
          Asked.push_back(text);
          return answer();
        });
  }

  // Every question asked from now on is answered Yes and kept in Asked.
  void AnswerEveryQuestionYes() {
    SetAskUserOffscreenForTests(true);
    AnswerQuestionsWith([] { return static_cast<int>(platform::mrYes); });
  }

  // The modules and the window again, as the next start makes them.
  void EndWindowAndModules() {
    FForm.reset();
    EndModules();
    UiMode.store(0);
    StartModules();
  }

  // The change's save (a burst is saved once, soon after its last change).
  void WaitForSave() {
    ASSERT_TRUE(RunEventsUntil(
        [&] { return !FindControl<QTimer>(Form(), "ChangeSaveTimer")->isActive(); }, 10000));
  }

  std::vector<std::string> Asked;
};

}  // namespace halvorn::test
