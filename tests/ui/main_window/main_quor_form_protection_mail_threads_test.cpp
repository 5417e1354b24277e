// The real incoming processing thread, made and driven by the window as the
// program does (the status tick resumes it while mail waits, a change of mode
// pauses it), runs the built-in rule over a fixed sample of the mail corpus
// while the main thread changes the mode, moves the Protection tab's sliders,
// clicks its web-bug box and applies the security dialog.
//
// Each change moves the settings from one state of a small catalogue to
// another. The sample is first processed under each state alone, which gives
// every message's notes under that state; then once more while the changes
// run. Every message of that run must carry the notes of one whole state
// (never the security tests of one and the web bugs or the mode of another),
// end in exactly one queue, and (under ThreadSanitizer) no access races.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "classify/classify_module.h"
#include "foundation/files/install_folders.h"
#include "foundation/threads/heartbeat.h"
#include "lists/lists_module.h"
#include "lists/network_tests.h"
#include "platform/dialogs.h"
#include "platform/message_dialog.h"
#include "processing/processing_module.h"
#include "processing/protection_action.h"
#include "processing/security_tests.h"
#include "support/test_support.h"
#include "ui/main_form_test_support.h"
#include "ui/main_window/lite_security_form.h"
#include "ui/started_window_test.h"

namespace halvorn::test {
namespace {

// The states the changes move between: the hub, and one step away from it
// along each control.
enum TProtMailState { pmsHub, pmsAllTests, pmsNoWebBugs, pmsSpamOn, pmsLite, pmsStateCount };
constexpr const char* kProtMailStateNames[pmsStateCount] = {
    "Power User, security 0, web bugs on, spam off", "the dialog's 24 tests",
    "web bugs off", "spam slider at 50", "Lite mode"};

// What a stored message shows of the protection: the notes' lines (counted
// in every decoded part), the names of its "X-Quor-" headers, and its queue.
// One line per message file: "key<TAB>queue<TAB>notes".
constexpr const char* kProtMailNotesScript = R"PY(
import sys, email
from email import policy
MARKERS = [
    "security was turned up to it's maximum level",
    "WebBugs from this non-whitelisted email",
    "to disable this feature",
    "to disable this test",
    "<b>deleted</b> the attachment",
    "converted this email to plain text because the HTML contained",
    "converted this email into plain text because it's content type",
    "did not convert this email into plain text",
    "To add the sender of this message to a list",
    "To add the subject line of this message to a list",
]
for line in sys.stdin.read().split('\n'):
    if not line: continue
    queue, path = line.split('\t', 1)
    data = open(path, 'rb').read()
    if data.startswith(b'X-SMTP: '):
        data = data.split(b'\r\n', 1)[1]
    msg = email.message_from_bytes(data, policy=policy.compat32)
    counts = [0] * len(MARKERS)
    for part in msg.walk():
        if part.is_multipart(): continue
        payload = part.get_payload(decode=True) or b''
        text = payload.decode('latin-1')
        for i, marker in enumerate(MARKERS):
            counts[i] += text.count(marker)
    headers = sorted(set(k for k in msg.keys() if k.lower().startswith('x-quor-')))
    notes = ','.join(str(c) for c in counts) + ';' + ','.join(headers)
    print('%s\t%s\t%s' % ((msg['X-Mail-Key'] or '(none)').strip(), queue, notes))
)PY";

class ProtectionTabMailThreads : public StartedWindowTest {
 protected:
  ~ProtectionTabMailThreads() override { FTick.reset(); }

  // The window with the program's own incoming processing thread (the other
  // workers stay stand-ins: nothing is downloaded), started as start-up
  // leaves it, then put in the hub state through its controls; the user's
  // mode questions are answered Yes.
  TMainQuorForm& Started() {
    TMainQuorForm& form = StartedWithRealIncoming(600000);  // no save in this test
    FindControl<QRadioButton>(form, "ModePowerUserRadioButton")->click();
    EXPECT_EQ(UiMode.load(), kUiModePowerUser);
    FindControl<QSlider>(form, "SecurityTrackBar")->setValue(0);
    FindControl<QSlider>(form, "LiteSpamThresholdTrackBar")->setValue(0);
    if (!FindControl<QCheckBox>(form, "LiteRulesWebBugsCheckBox")->isChecked())
      FindControl<QCheckBox>(form, "LiteRulesWebBugsCheckBox")->click();
    // The program's status tick, also inside the dialogs' and the halt's
    // own event loops.
    FTick = std::make_unique<QTimer>();
    FTick->setInterval(10);
    QObject::connect(FTick.get(), &QTimer::timeout, [&form] { form.StatusTabSheetShow(); });
    FTick->start();
    return form;
  }

  // The settings the hub state holds, as the action and the mode show them.
  void ExpectHub() {
    const TProtectionSettings settings = Form().BuiltInAction()->Settings();
    EXPECT_EQ(UiMode.load(), kUiModePowerUser);
    EXPECT_TRUE(settings.WebBugs);
    EXPECT_EQ(settings.SpamThreshold, 101);
    for (bool on : settings.SecurityTests) EXPECT_FALSE(on);
  }

  // Checks every test of the security dialog and applies them: all 24 on in
  // one change.
  void ApplyAllTests() {
    TMainQuorForm& form = Form();
    WhenOpen<TLiteSecurityForm>([](TLiteSecurityForm* dialog) {
      for (int i = 0; i < dialog->CheckListBox1->count(); ++i)
        dialog->CheckListBox1->item(i)->setCheckState(Qt::Checked);
      dialog->ApplyButton->click();
      dialog->OKButton->click();
    });
    FindControl<QPushButton>(form, "LiteSecurityButton")->click();
  }

  // The change from the hub to the state (`away`) or back from it.
  void Step(TProtMailState state, bool away) {
    TMainQuorForm& form = Form();
    switch (state) {
      case pmsAllTests:
        if (away)
          ApplyAllTests();
        else
          FindControl<QSlider>(form, "SecurityTrackBar")->setValue(0);
        break;
      case pmsNoWebBugs:
        FindControl<QCheckBox>(form, "LiteRulesWebBugsCheckBox")->click();
        break;
      case pmsSpamOn:
        FindControl<QSlider>(form, "LiteSpamThresholdTrackBar")->setValue(away ? 50 : 0);
        break;
      case pmsLite:
        (away ? FindControl<QRadioButton>(form, "ModeLiteRadioButton")
              : FindControl<QRadioButton>(form, "ModePowerUserRadioButton"))
            ->click();
        break;
      default:
        break;
    }
  }

  // The sample's messages put into unprocessed-incoming through the store,
  // each with a key line first ("<prefix>-<index>").
  void Queue(const std::vector<std::string>& sample, const std::string& prefix) {
    for (std::size_t i = 0; i < sample.size(); ++i) {
      TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
      msg->SetText("X-Mail-Key: " + prefix + "-" + std::to_string(i) + "\r\n" + sample[i]);
      ASSERT_TRUE(msg->SaveToFile());
    }
  }


  // Every processed message's notes, by key: "queue<TAB>notes". A key met
  // twice is a failure.
  std::map<std::string, std::string> StoredNotes() {
    const std::string paths = ProcessedQueueFiles();
    const CommandResult result = RunPython(kProtMailNotesScript, paths);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    std::map<std::string, std::string> notes;
    for (const std::string& line : OutputLines(result.Output)) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      EXPECT_TRUE(notes.emplace(line.substr(0, tab), line.substr(tab + 1)).second)
          << "twice: " << line;
    }
    return notes;
  }

  std::unique_ptr<QTimer> FTick;
};

TEST_F(ProtectionTabMailThreads, EveryMessageCarriesTheNotesOfOneWholeState) {
  // Every 100th message of the corpus (also with HALVORN_FULL_CORPUS: the
  // sample stays fixed), without three of four of the easy ham, whose plain
  // text no setting changes: the spam and hard ham carry the HTML, web bugs
  // and attachments the settings act on.
  const std::vector<std::string> corpus = CorpusFiles();
  std::vector<std::string> files;
  int easyHam = 0;
  for (std::size_t i = 0; i < corpus.size(); i += 100)
    if (corpus[i].find("/easy-ham") == std::string::npos || easyHam++ % 4 == 0)
      files.push_back(corpus[i]);
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  std::vector<std::string> sample;
  for (const std::string& file : files) {
    std::string bytes = ReadFileBytes(file);
    if (bytes.rfind("From ", 0) == 0) bytes.erase(0, bytes.find('\n') + 1);
    sample.push_back(bytes);
  }
  // No look-up leaves the machine.
  TScopedNetworkTests offline(false);
  Started();
  ExpectHub();

  // Each state alone.
  for (int state = pmsHub; state < pmsStateCount; ++state) {
    const auto s = static_cast<TProtMailState>(state);
    Step(s, true);
    Queue(sample, "state" + std::to_string(state));
    ASSERT_TRUE(RunEventsUntil([&] { return Idle(); }, 300000)) << kProtMailStateNames[state];
    Step(s, false);
  }
  ExpectHub();

  // Again, while the changes run: out to each state and back, in turn,
  // with the tick between the changes.
  constexpr int kCopies = 2;
  for (int copy = 0; copy < kCopies; ++copy) Queue(sample, "run" + std::to_string(copy));
  int changes = 0;
  while (CountUnprocessedIncoming() > 0 && changes < 100000) {
    const auto s = static_cast<TProtMailState>(1 + (changes / 2) % (pmsStateCount - 1));
    Step(s, changes % 2 == 0);
    ++changes;
    RunEventsUntil([] { return false; }, 1);
  }
  if (changes % 2 == 1)
    Step(static_cast<TProtMailState>(1 + (changes / 2) % (pmsStateCount - 1)), false);
  ASSERT_TRUE(RunEventsUntil([&] { return Idle(); }, 300000));
  ExpectHub();
  EXPECT_GE(changes, 2 * (pmsStateCount - 1)) << "the mail went through before every change ran";

  const std::map<std::string, std::string> notes = StoredNotes();
  int telling = 0;
  for (int copy = 0; copy < kCopies; ++copy) {
    for (std::size_t i = 0; i < sample.size(); ++i) {
      const std::string index = "-" + std::to_string(i);
      const auto found = notes.find("run" + std::to_string(copy) + index);
      ASSERT_NE(found, notes.end()) << "message " << i << " of copy " << copy << " is missing";
      std::set<std::string> whole;
      std::string known;
      for (int state = pmsHub; state < pmsStateCount; ++state) {
        const auto alone = notes.find("state" + std::to_string(state) + index);
        ASSERT_NE(alone, notes.end()) << "message " << i << " of state " << state << " is missing";
        whole.insert(alone->second);
        known += std::string("\n  ") + kProtMailStateNames[state] + ": " + alone->second;
      }
      if (whole.size() > 1) ++telling;
      EXPECT_EQ(whole.count(found->second), 1u)
          << "message " << i << " (" << files[i] << ") of copy " << copy << " shows "
          << found->second << ", no whole state's notes:" << known;
    }
  }
  // The sample has messages whose notes tell the states apart.
  EXPECT_GT(telling, 0);
  EXPECT_EQ(notes.size(), sample.size() * (pmsStateCount + kCopies));
}

}  // namespace
}  // namespace halvorn::test
