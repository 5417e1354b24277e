/*
 * Drives the message dialog both as an object and through the blocking QuorMessageDlg. Tests on
 * the object use open(), which returns at once, so they can click, send keys and read result() in
 * turn. For a blocking call the user is a zero-delay timer queued beforehand: it fires in the
 * dialog's event loop and finds the dialog as the active modal widget. Help handler, answer store,
 * answer hook, URL opener and main-thread hooks are set through free functions and outlast a
 * dialog, so they are cleared again after use.
 */
#include "platform/message_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <map>
#include <string>
#include <thread>

#include "platform/desktop_help.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "platform/qt_test_app.h"

namespace halvorn::platform {
namespace {

// Sets the low eleven bits, one for each of the eleven buttons that the layout test lists.
constexpr TMsgDlgButtons kAllButtons = 0x7FF;

// sendEvent delivers the key before it returns, so the caller can read the dialog's result on the
// next line.
void PressEscape(QWidget* widget) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
}

class MessageDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureQtApplication(); }
  // TearDown also runs when an assertion ends a test early, so no handler that refers to a test's
  // locals is left for the next one.
  void TearDown() override { SetHelpHandler({}); }
};

// Help has no row, since it does not close the dialog; its own test is further down.
TEST_F(MessageDialogTest, EachButtonAnswersItsModalResult) {
  struct Row {
    int Type;
    TMsgDlgButtons Buttons;
    const char* Click;
    int Expected;
  } rows[] = {
      {mtError, mbAbort | mbRetry, "&Retry", mrRetry},
      {mtError, mbAbort | mbRetry, "&Abort", mrAbort},
      {mtWarning, kAllButtons, "&Yes", mrYes},
      {mtWarning, kAllButtons, "&No", mrNo},
      {mtWarning, kAllButtons, "OK", mrOk},
      {mtWarning, kAllButtons, "Cancel", mrCancel},
      {mtWarning, kAllButtons, "&Ignore", mrIgnore},
      {mtWarning, kAllButtons, "&All", mrAll},
      {mtWarning, kAllButtons, "N&o to All", mrNoToAll},
      {mtWarning, kAllButtons, "Yes to &All", mrYesToAll},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Click);
    // The arguments after the fourth are the seconds until the dialog closes itself, the
    // never-again key, the help context and the result on time-out. With 0 seconds here, a result
    // can only come from the click.
    TQuorMsgDlg dialog("Message", row.Type, row.Buttons, "", 0, "", 0, mrAbort);
    dialog.open();
    // Buttons are looked up by their full label, including the "&" that marks the shortcut letter.
    QPushButton* button = dialog.Button(row.Click);
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(dialog.result(), row.Expected);
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST_F(MessageDialogTest, ButtonsStandInBitOrderFiveApart) {
  TQuorMsgDlg dialog("Message", mtInformation, kAllButtons, "", 0, "", 0, mrNone);
  const char* expected[] = {"&Yes",    "&No",  "OK",         "Cancel",      "&Abort", "&Retry",
                            "&Ignore", "&All", "N&o to All", "Yes to &All", "&Help"};
  // Must be an ASSERT: the loop below indexes expected by the dialog's button count.
  ASSERT_EQ(dialog.Buttons().size(), std::size(expected));
  // Adds up the expected left edges: if the first two buttons were 75 and 80 wide, the edges would
  // be 5, 85 and 170. The dialog is never shown here, so the buttons must have their places before
  // that.
  int left = 5;
  for (std::size_t i = 0; i < dialog.Buttons().size(); ++i) {
    QPushButton* button = dialog.Buttons()[i];
    EXPECT_EQ(button->text().toStdString(), expected[i]);
    EXPECT_EQ(button->geometry().left(), left);
    left += button->width() + 5;
  }
  // The text is a single short word, so the row of eleven buttons decides the width; the dialog
  // must grow to hold it.
  EXPECT_GE(dialog.width(), dialog.ButtonPanel()->width());
  EXPECT_GE(dialog.ButtonPanel()->geometry().top(), dialog.IconPanel()->geometry().bottom());
  TQuorMsgDlg none("Message", mtInformation, 0, "", 0, "", 0, mrNone);
  EXPECT_TRUE(none.Buttons().empty());
}

TEST_F(MessageDialogTest, CaptionIconAndCheckBoxFollowTheTypeAndKey) {
  // Type 17 is none of the named types and is treated like mtCustom: plain caption, no icon.
  struct Row {
    int Type;
    const char* Caption;
    bool IconShown;
  } rows[] = {
      {mtWarning, "(Halvorn)  Warning", true},
      {mtError, "(Halvorn)  Error", true},
      {mtInformation, "(Halvorn)  Information", true},
      {mtConfirmation, "(Halvorn)  Confirm", true},
      {mtCustom, "Halvorn", false},
      {17, "Halvorn", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Type);
    TQuorMsgDlg dialog("Text", row.Type, mbOK, "", 0, "", 0, mrNone);
    EXPECT_EQ(dialog.windowTitle().toStdString(), row.Caption);
    // isVisible() would be false for any child of a dialog that is not shown, so the tests ask for
    // the child's own hidden state.
    EXPECT_EQ(!dialog.IconPanel()->isHidden(), row.IconShown);
    EXPECT_TRUE(dialog.NeverAgainBox()->isHidden());
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
  }
  // A non-empty key is what brings up the check box, below the buttons; in the rows above the key
  // is empty and the box stays hidden.
  TQuorMsgDlg keyed("Text", mtCustom, mbOK, "", 0, "SomeKey", 0, mrNone);
  EXPECT_FALSE(keyed.NeverAgainBox()->isHidden());
  EXPECT_EQ(keyed.NeverAgainBox()->text().toStdString(), kNeverAgainText);
  EXPECT_GT(keyed.NeverAgainBox()->geometry().top(), keyed.ButtonPanel()->geometry().bottom());
  // The text is a code page 1252 byte string.
  TQuorMsgDlg text("caf\xE9 \x80", mtCustom, mbOK, "", 0, "", 0, mrNone);
  EXPECT_EQ(text.MessageLabel()->text(), QString::fromUtf8("café €"));
}

TEST_F(MessageDialogTest, TimerClosesWithTheTimeOutResult) {
  TQuorMsgDlg dialog("Closing soon", mtInformation, mbOK | mbCancel, "", 30, "", 0, mrIgnore);
  EXPECT_FALSE(dialog.CloseTimer()->isActive()) << "starts when shown";
  dialog.open();
  EXPECT_TRUE(dialog.CloseTimer()->isActive());
  // The argument is in seconds and the timer counts milliseconds: 30 becomes 30000.
  EXPECT_EQ(dialog.CloseTimer()->interval(), 30000);
  EXPECT_TRUE(dialog.CloseTimer()->isSingleShot());
  // The 30 s pass: fire the timer rather than wait for it.
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog.CloseTimer(), "timeout"));
  // The result is the one passed for the time-out, not the mrCancel that closing by hand gives.
  EXPECT_EQ(dialog.result(), mrIgnore);
  EXPECT_FALSE(dialog.isVisible());

  // Zero and negative seconds both mean that the dialog waits for the user without limit.
  for (int seconds : {0, -5}) {
    TQuorMsgDlg still("Stays", mtInformation, mbOK, "", seconds, "", 0, mrIgnore);
    still.open();
    EXPECT_FALSE(still.CloseTimer()->isActive()) << seconds;
    still.done(mrOk);
  }
  // 2147483647 seconds in milliseconds do not fit an int; a product wrapped to 32 bits would be
  // -1000. The interval has to stay positive.
  TQuorMsgDlg huge("Long", mtInformation, mbOK, "", 2147483647, "", 0, mrIgnore);
  EXPECT_GT(huge.CloseTimer()->interval(), 0);
}

// mrCancel is the answer even though these dialogs have no Cancel button and were given mrNone for
// the time-out.
TEST_F(MessageDialogTest, EscapeAndCloseAnswerCancel) {
  TQuorMsgDlg dialog("Text", mtConfirmation, mbYes | mbNo, "", 0, "", 0, mrNone);
  dialog.open();
  PressEscape(&dialog);
  EXPECT_EQ(dialog.result(), mrCancel);
  EXPECT_FALSE(dialog.isVisible());
  TQuorMsgDlg closed("Text", mtConfirmation, mbYes | mbNo, "", 0, "", 0, mrNone);
  closed.open();
  closed.close();
  EXPECT_EQ(closed.result(), mrCancel);
}

// Return and Enter answer with the button that has the focus, else with
// the default answer: the one asked for when its button is shown, else the
// first answer of the dialog (Help is never the default).
TEST_F(MessageDialogTest, ReturnAnswersWithTheFocusedOrTheDefaultButton) {
  // A focused button wins over the requested default: "&Yes" with default mrNo gives mrYes.
  // Without focus, default mrNo gives mrNo, but mrCancel falls back to the first answer, mrYes,
  // because no Cancel button is shown.
  struct Row {
    TMsgDlgButtons Buttons;
    const char* Focused;  // "" for the dialog itself
    Qt::Key Key;
    int Expected;
    // Rows that leave this out ask for no particular default and get the first answer.
    int Default = mrNone;
  } rows[] = {
      {mbOK, "", Qt::Key_Return, mrOk},
      {mbOK | mbHelp, "", Qt::Key_Enter, mrOk},
      {mbYes | mbNo | mbCancel, "", Qt::Key_Return, mrYes},
      {mbYes | mbNo | mbCancel, "&No", Qt::Key_Return, mrNo},
      {mbAbort | mbRetry, "", Qt::Key_Enter, mrAbort},
      {mbAbort | mbRetry, "&Retry", Qt::Key_Enter, mrRetry},
      {mbYes | mbNo, "", Qt::Key_Return, mrNo, mrNo},
      {mbYes | mbNo, "&Yes", Qt::Key_Return, mrYes, mrNo},
      {mbYes | mbNo, "", Qt::Key_Return, mrYes, mrCancel},  // no Cancel button
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Focused) + " " + std::to_string(row.Buttons) + " default " +
                 std::to_string(row.Default));
    TQuorMsgDlg dialog("Text", mtConfirmation, row.Buttons, "", 0, "", 0, mrNone, nullptr,
                       row.Default);
    dialog.open();
    // Qt hands key presses to the widget with the focus, so the key is sent straight to that
    // widget and the test does not depend on the window system granting focus.
    QWidget* target = &dialog;
    if (*row.Focused != '\0') target = dialog.Button(row.Focused);
    ASSERT_NE(target, nullptr);
    QKeyEvent press(QEvent::KeyPress, row.Key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    EXPECT_EQ(dialog.result(), row.Expected);
    EXPECT_FALSE(dialog.isVisible());
  }
  // Help alone answers nothing on Return.
  TQuorMsgDlg help("Text", mtInformation, mbHelp, "", 0, "", 0, mrNone);
  help.open();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&help, &press);
  // With no answer to give, the key must leave the dialog open, so the test closes it itself with
  // done().
  EXPECT_TRUE(help.isVisible());
  help.done(mrOk);
}

TEST_F(MessageDialogTest, HelpCallsTheHandlerAndLeavesTheDialogOpen) {
  std::vector<int> asked;
  SetHelpHandler([&asked](int context) { asked.push_back(context); });
  TQuorMsgDlg dialog("Text", mtInformation, mbOK | mbHelp, "", 0, "", 4711, mrNone);
  dialog.open();
  dialog.Button("&Help")->click();
  EXPECT_TRUE(dialog.isVisible());
  // The handler receives the context number given to the dialog, and the click does not end the
  // dialog.
  EXPECT_EQ(asked, std::vector<int>{4711});
  dialog.done(mrOk);

  // Context 0 means there is no help topic: the handler is still set, yet the count stays at 1.
  TQuorMsgDlg noContext("Text", mtInformation, mbOK | mbHelp, "", 0, "", 0, mrNone);
  noContext.open();
  noContext.Button("&Help")->click();
  EXPECT_TRUE(noContext.isVisible());
  EXPECT_EQ(asked.size(), 1u);
  noContext.done(mrOk);

  SetHelpHandler({});
  // Here the context is set but the handler is not; the click must do nothing and leave the dialog
  // open.
  TQuorMsgDlg noHandler("Text", mtInformation, mbOK | mbHelp, "", 0, "", 5, mrNone);
  noHandler.open();
  noHandler.Button("&Help")->click();
  EXPECT_TRUE(noHandler.isVisible());
  noHandler.done(mrOk);
}

TEST_F(MessageDialogTest, ModalCallAnswersThePressedButton) {
  // Has to be queued before the call below, which does not return until a button is pressed.
  QTimer::singleShot(0, [] {
    // The cast gives null both when no modal widget is up and when it is some other window.
    auto* dialog = dynamic_cast<TQuorMsgDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->Button("&Retry")->click();
  });
  EXPECT_EQ(QuorMessageDlg("Retry?", mtError, mbAbort | mbRetry, "", 0, "", 0, mrAbort), mrRetry);
  // Off the main thread nothing is shown.
  int answer = -1;
  // The time-out result is 3 and the preset is -1, so mrNone can come from neither: it is the
  // answer of a call that showed nothing.
  std::thread worker([&answer] { answer = QuorMessageDlg("x", mtError, mbOK, "", 0, "", 0, 3); });
  worker.join();
  EXPECT_EQ(answer, mrNone);
}

// A dialog with a never-again key whose box the user ticked and then
// answered keeps that answer: the next call with the key answers it without
// showing anything (nor asking the test's answer hook). Unticked, or ended
// with Escape, nothing is kept; another key is asked as before.
TEST_F(MessageDialogTest, ATickedNeverAgainBoxKeepsTheAnswer) {
  std::map<std::string, int> kept;
  // The first callback looks an answer up and returns false for an unknown key, which means the
  // user has to be asked; the second stores one.
  SetNeverAgainAnswers({[&kept](const std::string& key, int& answer) {
                          const auto found = kept.find(key);
                          if (found == kept.end()) return false;
                          answer = found->second;
                          return true;
                        },
                        [&kept](const std::string& key, int answer) { kept[key] = answer; }});
  // Clears the store on every way out, including a failed ASSERT. It is declared after kept, so it
  // is destroyed first and the callbacks go while the map they refer to still exists.
  struct TClearStore {
    ~TClearStore() { SetNeverAgainAnswers({}); }
  } clearStore;
  // Queues the user's part for the next dialog, so it must come right before each call that shows
  // one; an empty button name stands for Escape. The inner lambda copies tick and button because
  // it runs after this one has returned.
  auto answerShown = [](bool tick, const char* button) {
    QTimer::singleShot(0, [tick, button] {
      auto* dialog = dynamic_cast<TQuorMsgDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      EXPECT_TRUE(dialog->NeverAgainBox()->isVisibleTo(dialog));
      dialog->NeverAgainBox()->setChecked(tick);
      if (*button == '\0') {
        PressEscape(dialog);
      } else {
        dialog->Button(button)->click();
      }
    });
  };
  const TMsgDlgButtons yesNo = mbYes | mbNo;
  answerShown(false, "&No");
  EXPECT_EQ(QuorMessageDlg("Search?", mtWarning, yesNo, "", 0, "Key A", 0, mrNone), mrNo);
  // Ticked but ended with Escape: the call answers mrCancel, and the store must still be empty
  // afterwards.
  answerShown(true, "");
  EXPECT_EQ(QuorMessageDlg("Search?", mtWarning, yesNo, "", 0, "Key A", 0, mrNone), mrCancel);
  EXPECT_TRUE(kept.empty());
  answerShown(true, "&Yes");
  EXPECT_EQ(QuorMessageDlg("Search?", mtWarning, yesNo, "", 0, "Key A", 0, mrNone), mrYes);
  EXPECT_EQ(kept, (std::map<std::string, int>{{"Key A", mrYes}}));

  // The hook answers mrNo while the store holds mrYes, so the result tells which of the two
  // replied. "Key A" comes from the store with no hook call; "Key B" is not stored and reaches the
  // hook.
  int hooked = 0;
  SetMessageDlgAnswerHook([&hooked](const std::string&, int, TMsgDlgButtons) {
    ++hooked;
    return mrNo;
  });
  EXPECT_EQ(QuorMessageDlg("Search?", mtWarning, yesNo, "", 0, "Key A", 0, mrNone), mrYes);
  EXPECT_EQ(hooked, 0);
  EXPECT_EQ(QuorMessageDlg("Search?", mtWarning, yesNo, "", 0, "Key B", 0, mrNone), mrNo);
  EXPECT_EQ(hooked, 1);
  SetMessageDlgAnswerHook({});
}

TEST_F(MessageDialogTest, UrlOpenerCanBeReplaced) {
  std::vector<std::string> opened;
  // The replacement only records the address, so no browser starts, and its true is what OpenUrl
  // returns.
  SetUrlOpener([&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  EXPECT_TRUE(OpenUrl("https://www.halvorn.example/Halvorn/help/Categorize.htm"));
  SetUrlOpener({});
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(MessageDialogTest, MainThreadHooksPumpEventsAndShowTheDialog) {
  MarkMainThread();
  InstallQtMainThreadHooks();
  bool delivered = false;
  QTimer::singleShot(0, [&delivered] { delivered = true; });
  // A single run of the hook must deliver a timer that is already due.
  RunProcessMessagesHook();
  EXPECT_TRUE(delivered);

  std::string caption;
  // RunShowMessageHook blocks like the modal call, so its one button is pressed from a timer
  // queued first. The caption is copied out because the dialog is checked only after it has
  // closed.
  QTimer::singleShot(0, [&caption] {
    auto* dialog = dynamic_cast<TQuorMsgDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    caption = dialog->windowTitle().toStdString();
    ASSERT_EQ(dialog->Buttons().size(), 1u);
    dialog->Buttons()[0]->click();
  });
  RunShowMessageHook("Hello");
  EXPECT_EQ(caption, "Halvorn");
  // Takes the Qt hooks out again so that later tests start without them.
  SetMainThreadHooks({});
}

}  // namespace
}  // namespace halvorn::platform
