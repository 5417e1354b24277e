// TTestEditorForm: what the editor dialogs of the test kinds whose settings
// do not fit on a page share (edit_logical_test_form.h,
// edit_sum_test_form.h, edit_dcc_test_form.h). The editor works on a copy
// of the running test, so the running test keeps judging mail as it was
// while the user builds the change. "&OK" publishes the copy's settings
// into the running test in one step (CopySettingsFrom under RulesEditLock)
// and ends the dialog; a copy that would make the test depend on itself is
// refused with the reason and the dialog stays. "&Cancel", Escape and the
// close box discard the copy.
//
// Main thread only.
#pragma once

#include <QLayout>
#include <QDialog>
#include <QPushButton>

#include <memory>

#include "platform/dialogs.h"
#include "ui/widgets/controls.h"

namespace halvorn {

class TTest;

// False, with the reason told to the user, when the test as `candidate`
// stands would depend on itself.
bool TestLoopAccepted(TTest& candidate);
// Publishes the copy's settings into the running test in one step; false
// (nothing stored, the user told why) when the copy would make the test
// depend on itself.
bool PublishTestCopy(TTest& running, TTest& copy);

template <class TEdited>
class TTestEditorForm : public QDialog {
 public:
  // The copy the editor shows.
  TEdited* Copy() const { return FCopy.get(); }
  // Publishes the copy into the running test; false (nothing stored) when
  // it is refused.
  bool Publish() {
    if (!FTest || !FCopy) return true;
    BeforePublish();
    return PublishTestCopy(*FTest, *FCopy);
  }

  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

 protected:
  explicit TTestEditorForm(QWidget* parent) : QDialog(parent) {}

  // "&OK" and "&Cancel", added to the layout.
  void AddOkAndCancel(QLayout* layout) {
    OKButton = NewPushButton(this, layout, "OKButton", "&OK");
    CancelButton = NewPushButton(this, layout, "CancelButton", "&Cancel");
    connect(OKButton, &QPushButton::clicked, this, [this] {
      if (TakeFields() && Publish()) done(platform::mrOk);
    });
    connect(CancelButton, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });
  }
  // Takes what the fields still hold into the copy before OK publishes it;
  // false (the dialog stays) when a field is refused.
  virtual bool TakeFields() { return true; }
  // Readies the copy for publishing.
  virtual void BeforePublish() {}

  std::shared_ptr<TEdited> FTest;  // the running test
  std::shared_ptr<TEdited> FCopy;  // what the editor edits
  bool FRefreshing = false;
};

}  // namespace halvorn
