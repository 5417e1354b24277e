/*
 * Runs the memo dialog modally, once read-only and twice editable, and checks the result code, the
 * buttons on show and the text that comes back. The callback given to RunModal works on the open
 * form, and its last step, a click or a key, closes the dialog so that RunModal can return. Text
 * may go in with mixed line ends; the editor holds it with \n, and Text() gives it back with \r\n.
 */
#include "ui/widgets/memo_view_form.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>

#include <string>

#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

// Markup and line ends of every kind, as a mail's text may carry them.
constexpr const char* kMemoViewText = "<b>Subject & more</b>\r\nsecond\rthird\nlast";

TEST(MemoViewFormTest, ReadOnlyTextOffersOnlyOkAndShowsMarkupAsText) {
  test::EnsureQtApplication();
  TMemoViewForm form;
  form.SetText(kMemoViewText);
  // Set before the form opens, as Cancel is expected to be hidden then; the editable test leaves
  // this out and expects Cancel to show.
  form.Memo1->setReadOnly(true);
  EXPECT_EQ(form.windowTitle().toStdString(), kMemoViewCaption);
  const int result = test::RunModal(form, [&] {
    EXPECT_FALSE(form.CancelBtn->isVisible());
    EXPECT_TRUE(form.OKBtn->isVisible());
    EXPECT_TRUE(form.Memo1->font().fixedPitch());
    // The \r\n pair counts as one break and the lone \r as another, so three breaks give four
    // lines.
    EXPECT_EQ(form.Memo1->toPlainText().toStdString(),
              "<b>Subject & more</b>\nsecond\nthird\nlast");
    EXPECT_TRUE(form.grab().save(
        QString::fromStdString(test::OutputFolder("small_dialogs") + "/memo-view-read-only.png")));
    test::ExpectControlsInsideAndApart(form);
    test::ClickOn(form.OKBtn);
  });
  EXPECT_EQ(result, platform::mrOk);
}

TEST(MemoViewFormTest, AnEditableTextComesBackAtOkAndEscapeCancels) {
  test::EnsureQtApplication();
  TMemoViewForm form;
  form.setWindowTitle(QStringLiteral("Edit Regular Expressions"));
  form.SetText("one\r\ntwo");
  int result = test::RunModal(form, [&] {
    EXPECT_TRUE(form.CancelBtn->isVisible());
    EXPECT_TRUE(form.grab().save(
        QString::fromStdString(test::OutputFolder("small_dialogs") + "/memo-view-editable.png")));
    test::ExpectControlsInsideAndApart(form);
    test::TypeInto(form.Memo1, "first\nsecond");
    test::ClickOn(form.OKBtn);
  });
  EXPECT_EQ(result, platform::mrOk);
  EXPECT_EQ(form.Text(), "first\r\nsecond");

  // The same form opens again after its OK, so the result of the first run must not linger: Escape
  // has to give mrCancel.
  result = test::RunModal(form, [&] {
    test::TypeInto(form.Memo1, "dropped");
    test::SendKey(form.Memo1, Qt::Key_Escape);
  });
  EXPECT_EQ(result, platform::mrCancel);
}

}  // namespace
}  // namespace halvorn
