// The Protection tab changes the built-in action while the incoming
// processing thread performs it: a performer takes one copy of the settings
// per message, and every copy must be one whole state the tab wrote, never a
// mix of two changes.
#include <QCheckBox>
#include <QSlider>

#include <atomic>
#include <string>
#include <thread>

#include "classify/classify_module.h"
#include "lists/lists_module.h"
#include "processing/processing_module.h"
#include "processing/protection_action.h"
#include "processing/security_tests.h"
#include "ui/main_form_test_support.h"

namespace halvorn::test {
namespace {

class ProtectionTabThreads : public MainFormTest {
 protected:
  ProtectionTabThreads() {
    InitializeListsModule();
    InitializeClassifyModule();
    StartProcessingModule();
  }
  ~ProtectionTabThreads() override {
    FForm.reset();
    EndProcessingModule();
    FinalizeClassifyModule();
    FinalizeListsModule();
  }
};

// The security tests a copy holds are 1 to n on and the rest off, and its
// web-bug and spam-threshold settings belong to the same change.
TEST_F(ProtectionTabThreads, APerformerSeesEachChangeWholeOrNotAtAll) {
  TMainQuorForm& form = Form();
  form.RunAsStartUp([&] {
    form.LoadRules();
    form.ModeRadioGroupClick();
  });
  SetTiming(form, &TFormTimings::ChangeSaveMs, 60000);  // no save in this test
  form.ModeRadioGroup = kUiModePowerUser;
  form.ModeRadioGroupClick(TModeSender::Settings);
  const std::shared_ptr<TQuorvantisAction> action = form.BuiltInAction();
  ASSERT_NE(action, nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::atomic<int> mixed{0};
  std::thread performer([&] {
    while (!done.load()) {
      const TProtectionSettings settings = action->Settings();
      int level = 0;
      while (level < kSecurityTestCount && settings.SecurityTests[level]) ++level;
      for (int i = level; i < kSecurityTestCount; ++i)
        if (settings.SecurityTests[i]) mixed.fetch_add(1);
      copies.fetch_add(1);
    }
  });
  // The slider sweeps up and down and jumps from end to end (a change
  // written test by test would show a gap from the low end then); the
  // web-bug box flips between sweeps.
  for (int round = 0; round < 6; ++round) {
    for (int n = 0; n <= kSecurityTestCount; ++n)
      FindControl<QSlider>(form, "SecurityTrackBar")
          ->setValue(round % 2 == 0 ? n : kSecurityTestCount - n);
    for (int jump = 0; jump < 20; ++jump) {
      FindControl<QSlider>(form, "SecurityTrackBar")->setValue(kSecurityTestCount);
      FindControl<QSlider>(form, "SecurityTrackBar")->setValue(0);
    }
    FindControl<QCheckBox>(form, "LiteRulesWebBugsCheckBox")->click();
  }
  EXPECT_TRUE(Eventually([&] { return copies.load() > 100; }, 10000));
  done = true;
  performer.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(action->GetSecurityLevel(), 0);  // the last sweep ends at the left
}

}  // namespace
}  // namespace halvorn::test
