/*
 * Builds the page on which the settings of each class of test are edited, and the table that leads
 * from a class name to its page builder. A page is made of fields, and a field pairs a function
 * that shows the stored keys in its controls with one that writes the controls back into the keys.
 * The second answers false when there is nothing to store. A user's action calls the function got
 * from Changed(field), while showing keys must not look like such an action, hence the signal
 * blockers and cleared modified flags. Lists that can change meanwhile are read again when a page
 * shows.
 */
#include "ui/rules/test_pages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "classify/network_tests/black_hole_test.h"
#include "classify/network_tests/dictionary_attack_test.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "lists/phrases_list_form.h"
#include "message/accounts.h"
#include "message/dcc_checksums.h"
#include "message/email_msg_views.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "ui/list_editors/dnsrbl_form.h"
#include "ui/list_editors/edit_mailing_list_form.h"
#include "ui/rules/class_page_builder.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

namespace {

// Hands the events of the widget it watches to a function; true: handled.
class TPageEventFilter : public QObject {
 public:
  // The parent owns the filter. OnDoubleClick and RegExPage pass the watched widget itself, so
  // filter and function go away together with it.
  TPageEventFilter(QObject* parent, std::function<bool(QEvent*)> filter)
      : QObject(parent), FFilter(std::move(filter)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override { return FFilter(event); }

 private:
  std::function<bool(QEvent*)> FFilter;
};

// "Create New List...": a new list of the type named after the base ("{Body
// Text List}", then "{Body Text List 1}", ...), edited in a set of its own.
// On OK it joins the global lists (under a free name) and its name is
// answered; on Cancel nothing remains and the answer is empty.
std::string CreatePhraseListFor(QWidget* parent, const std::string& base, std::uint8_t type) {
  // Without the global lists there is nothing a new list could join, so the answer is the same as
  // for Cancel.
  std::shared_ptr<TPhrasesList> global = GlobalPhrasesList();
  if (!global) return {};
  // Counts up until no global list has the name. A closing brace is taken off and put back behind
  // the number: "{Body Text List}" has the stem "{Body Text List" and is tried next as "{Body Text
  // List 1}". A name without the brace, say "Mine", goes on as "Mine 1".
  auto freeName = [&global](const std::string& wanted) {
    std::string name = wanted;
    const std::string stem = !wanted.empty() && wanted.back() == '}' ? wanted.substr(0, wanted.size() - 1)
                                                                      : wanted;
    const std::string close = stem.size() < wanted.size() ? "}" : "";
    for (int n = 1; global->FindList(name) != nullptr; ++n) name = stem + " " + std::to_string(n) + close;
    return name;
  };
  auto list = std::make_shared<TPhrases>();
  list->SetName(freeName(base));
  list->SetListType(type);
  list->SetOwner("Global");
  // The form works on this set of one list, so nothing typed there shows up among the global lists
  // before OK.
  auto own = std::make_shared<TPhrasesList>();
  own->Add(list);
  TPhrasesListForm form(own, parent);
  form.SelectList(list);
  if (form.exec() != platform::mrOk) return {};
  std::shared_ptr<TPhrases> made = form.EditedList();
  if (!made) return {};
  // The name is looked up again just before the list joins, since it may differ by now from the
  // one chosen above. If the edited list is called "Mine" and a global list has that name, it
  // joins as "Mine 1". The caller stores the name answered here, so it has to be the final one.
  made->SetName(freeName(made->Name()));
  global->Add(made);
  return made->Name();
}

// A double click on a phrase-list choice: the editor on the list its text
// names; the box then shows the list the editor ends with. False when the
// text names no list.
bool EditPhraseListOf(QWidget* parent, QComboBox* combo) {
  std::shared_ptr<TPhrasesList> global = GlobalPhrasesList();
  if (!global) return false;
  std::shared_ptr<TPhrases> list = global->FindList(platform::ToCodePage1252(combo->currentText()));
  if (!list) return false;
  TPhrasesListForm form(global, parent);
  form.SelectList(list);
  // The result is not looked at, because the form works on the global lists directly. The box
  // takes the name of the list shown last in either case, so a renamed list, or another one
  // selected in the form, is followed.
  form.exec();
  combo->setEditText(platform::FromCodePage1252(form.EditedListName()));
  return true;
}

// A whole number typed into a page's field ("%" and blanks around it
// ignored); none when the text is no number.
std::optional<std::int64_t> PageEditNumber(const QLineEdit* edit) {
  std::string text = TrimText(platform::ToCodePage1252(edit->text()));
  // The sign is taken off after the blanks, so " 50% " becomes "50". Just one sign goes; what
  // remains is for PageNumber to accept or refuse.
  if (!text.empty() && text.back() == '%') text.pop_back();
  std::int64_t number = 0;
  if (!PageNumber(text, number)) return std::nullopt;
  return number;
}

std::int64_t PageKeyNumber(const TTestKeys& keys, const std::string& key, std::int64_t fallback) {
  std::int64_t number = 0;
  // A stored text that PageNumber refuses gives the fallback, so a damaged setting shows the same
  // number as one that was left at its default.
  return PageNumber(PageKeyOf(keys, key), number) ? number : fallback;
}

// A regular expression's text: its lines when it has several.
std::string PageExpression(const TTestKeys& keys) {
  // The lines win when both keys are there. RegExPage stores both for an expression on several
  // lines and erases "ExpressionLines" for one on a single line; a leftover would otherwise hide
  // the new text here.
  const std::string lines = PageKeyOf(keys, "ExpressionLines");
  return lines.empty() ? PageKeyOf(keys, "Expression") : CommaTextToLines(lines);
}

std::string PageRangeMessage(std::int64_t low, std::int64_t high) {
  return "The number must lie between " + std::to_string(low) + " and " + std::to_string(high) + ".";
}

// The test pages' controls over the shared page builder.
class TPageBuilder : public TClassPageBuilder {
 public:
  using TClassPageBuilder::TClassPageBuilder;

  // An editable combo box for a text key; "changed" when an item is chosen
  // or the field is left / Enter pressed.
  QComboBox* TextCombo(const char* name, const char* label, const std::string& key,
                       const std::vector<std::string>& items) {
    if (label != nullptr) Label((std::string(name) + "Label").c_str(), label);
    auto* combo = new QComboBox(FPage);
    combo->setObjectName(QString::fromLatin1(name));
    combo->setEditable(true);
    // A typed text must not join the choices when Enter is pressed; the list keeps the items it
    // was given.
    combo->setInsertPolicy(QComboBox::NoInsert);
    for (const std::string& item : items) combo->addItem(platform::FromCodePage1252(item));
    FLayout->addWidget(combo);
    // What the box showed last: a text typed over it is whole when left.
    // (The completion of a typed item's text clears the edit's modified
    // flag, so the flag cannot tell.)
    auto shown = std::make_shared<std::string>();
    // The function that shows the keys also records the text in `shown`, which the editingFinished
    // handler compares with. The string is shared because both functions outlive this call.
    const int field = Add({[combo, key, shown](const TTestKeys& keys) {
                             *shown = PageKeyOf(keys, key);
                             combo->setEditText(platform::FromCodePage1252(*shown));
                           },
                           [combo, key](TTestKeys& keys) {
                             keys[key] = platform::ToCodePage1252(combo->currentText());
                             return true;
                           }});
    auto changed = Changed(field);
    // activated comes from a choice the user makes, not from setEditText, so showing the keys
    // reports no change.
    QObject::connect(combo, &QComboBox::activated, FPage, [changed] { changed(); });
    QObject::connect(combo->lineEdit(), &QLineEdit::editingFinished, FPage,
                     [combo, changed, shown] {
                       combo->lineEdit()->setModified(false);
                       // Walking through the field without changing it publishes nothing: the text
                       // still equals the one last shown. A choice from the list has its own
                       // report through activated.
                       if (platform::ToCodePage1252(combo->currentText()) != *shown) changed();
                     });
    return combo;
  }

  // A phrase-list choice: "Create New List..." and the names of the global
  // lists of the types (read again each time the page shows), or a literal
  // typed in. "Create New List..." makes a list named after `base` of the
  // type `newType` and edits it in a set of its own: it joins the global
  // lists only on OK, and Cancel leaves the stored text. A double click on
  // the box edits the list its text names.
  QComboBox* PhraseCombo(const char* name, const char* label, const std::string& key,
                         std::initializer_list<std::uint8_t> types, const char* base,
                         std::uint8_t newType) {
    if (label != nullptr) Label((std::string(name) + "Label").c_str(), label);
    auto* combo = new QComboBox(FPage);
    combo->setObjectName(QString::fromLatin1(name));
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    FLayout->addWidget(combo);
    const std::vector<std::uint8_t> kinds(types);
    auto shown = std::make_shared<std::string>();
    const int field =
        Add({[combo, key, kinds, shown](const TTestKeys& keys) {
               const QSignalBlocker block(combo);
               combo->clear();
               // This entry has to stay first. The activated handler takes index 0 for the request
               // to make a list, and the search below counts a match at 0 as none.
               combo->addItem(QString::fromLatin1(kCreateNewList));
               if (std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList())
                 for (const auto& list : lists->Snapshot())
                   if (std::find(kinds.begin(), kinds.end(), list->ListType()) != kinds.end())
                     combo->addItem(platform::FromCodePage1252(list->Name()));
               *shown = PageKeyOf(keys, key);
               const int at = combo->findText(platform::FromCodePage1252(*shown), Qt::MatchExactly);
               // A stored text that names no list is a literal: the index becomes -1 and the text
               // is put into the box by itself. The order matters, since setting the index
               // replaces the text of an editable box.
               combo->setCurrentIndex(at > 0 ? at : -1);
               combo->setEditText(platform::FromCodePage1252(*shown));
               combo->lineEdit()->setModified(false);
             },
             [combo, key](TTestKeys& keys) {
               const std::string text = platform::ToCodePage1252(combo->currentText());
               // The entry is a request, not a value. The focus can leave the box for the new
               // list's dialog while the caption still stands in it, and without this test the
               // caption would be stored as the text to search for.
               if (text == kCreateNewList) return false;
               keys[key] = text;
               return true;
             }});
    auto changed = Changed(field);
    // The functions below run long after this builder, a local object of the page functions, is
    // gone. They take the page pointer by value and must not reach it through the builder.
    TTestClassPage* page = FPage;
    const std::string newBase = base;
    QObject::connect(combo, &QComboBox::activated, FPage,
                     [combo, changed, page, newBase, newType, shown](int index) {
                       if (index != 0) {
                         changed();
                         return;
                       }
                       const std::string made = CreatePhraseListFor(page, newBase, newType);
                       // Choosing the entry has already put its caption into the box, so the text
                       // is replaced in both cases: by the new list's name, which is then stored,
                       // or by the text shown before.
                       combo->setEditText(platform::FromCodePage1252(made.empty() ? *shown : made));
                       if (!made.empty()) changed();
                     });
    QObject::connect(combo->lineEdit(), &QLineEdit::editingFinished, FPage,
                     [combo, changed, shown] {
                       combo->lineEdit()->setModified(false);
                       if (platform::ToCodePage1252(combo->currentText()) != *shown) changed();
                     });
    // The filter sits on the line edit because, in an editable box, a double click on the text
    // goes to that child widget and not to the box.
    OnDoubleClick(combo->lineEdit(), [combo, changed, page] {
      // Reported even when the text stayed the same, since the list behind the name may have been
      // edited.
      if (EditPhraseListOf(page, combo)) changed();
    });
    return combo;
  }

  // Runs the action when the widget is double-clicked.
  void OnDoubleClick(QWidget* widget, std::function<void()> action) {
    widget->installEventFilter(new TPageEventFilter(widget, [action](QEvent* event) {
      if (event->type() != QEvent::MouseButtonDblClick) return false;
      action();
      // Taking the event also keeps the line edit from selecting the word under the mouse, its
      // usual answer to a double click.
      return true;
    }));
  }

  // A short number field (the caller's field reads and shows it); whole
  // when left or on Enter after a change.
  QLineEdit* NumberEdit(const char* name, int maxLength, QLayout* into = nullptr) {
    auto* edit = new QLineEdit(FPage);
    edit->setObjectName(QString::fromLatin1(name));
    // There is no validator: letters can be typed too, and the function that stores the field
    // decides what becomes of them. The length has to leave room for a suffix such as "%".
    edit->setMaxLength(maxLength);
    edit->setMaximumWidth(80);
    (into != nullptr ? into : FLayout)->addWidget(edit);
    return edit;
  }
  void WhenLeft(QLineEdit* edit, const std::function<void()>& changed) {
    QObject::connect(edit, &QLineEdit::editingFinished, FPage, [edit, changed] {
      if (edit->isModified()) {
        // Cleared before the report. A refusal may open a message, the focus then leaves the
        // field, and a second editingFinished would otherwise report the same edit again.
        edit->setModified(false);
        changed();
      }
    });
  }

  // A number field over one key: shows the stored number (`fallback` when
  // none, with `suffix`), stores the typed one within [low, high] (the
  // fallback when the text is no number, or the old value kept when
  // `keepOnNoNumber`); a number outside is refused.
  QLineEdit* NumberField(const char* name, const char* label, const std::string& key, int maxLength,
                         std::int64_t low, std::int64_t high, std::int64_t fallback,
                         bool keepOnNoNumber = false, const char* suffix = "") {
    QHBoxLayout* row = Row();
    if (label != nullptr) {
      auto* text = new QLabel(QString::fromLatin1(label), FPage);
      // SetRowVisible looks for the field's name with "Label" behind it, so a row is hidden as a
      // whole only while this suffix is kept.
      text->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
      row->addWidget(text);
    }
    QLineEdit* edit = NumberEdit(name, maxLength, row);
    row->addStretch();
    TTestClassPage* page = FPage;
    const std::string after = suffix;
    // The function that stores the field needs the field's number for OnRefused, but the number is
    // known only when Add has returned. Both share this integer, which the assignment fills in
    // before the user can change anything.
    auto field = std::make_shared<int>(0);
    *field = Add({[edit, key, fallback, after](const TTestKeys& keys) {
                    edit->setText(platform::FromCodePage1252(
                        std::to_string(PageKeyNumber(keys, key, fallback)) + after));
                    edit->setModified(false);
                  },
                  [edit, key, low, high, fallback, keepOnNoNumber, page, field](TTestKeys& keys) {
                    // Take a range of 0 to 100 with the fallback 50: "70%" stores 70, and 150 is
                    // refused with a message. Text that is no number stores 50, or nothing with
                    // keepOnNoNumber.
                    std::optional<std::int64_t> number = PageEditNumber(edit);
                    if (!number) {
                      if (keepOnNoNumber) return false;
                      number = fallback;
                    }
                    // The fallback passes the same check, so a caller has to choose one within
                    // [low, high]; otherwise clearing the field would end in a refusal.
                    if (*number < low || *number > high) {
                      if (page->OnRefused) page->OnRefused(*field, PageRangeMessage(low, high));
                      return false;
                    }
                    keys[key] = std::to_string(*number);
                    return true;
                  }});
    WhenLeft(edit, Changed(*field));
    return edit;
  }

  // A slider over a whole-number key: whole when released, or at once when
  // moved by a key or a click; `describe` tells the labels the position.
  QSlider* Slider(const char* name, const std::string& key, int low, int high, int fallback,
                  std::function<void(int)> describe) {
    auto* slider = new QSlider(Qt::Horizontal, FPage);
    slider->setObjectName(QString::fromLatin1(name));
    slider->setRange(low, high);
    FLayout->addWidget(slider);
    const int field = Add({[slider, key, low, high, fallback, describe](const TTestKeys& keys) {
                             // setValue emits valueChanged, which would count as a change by the
                             // user. The blocker silences the labels as well, which is why
                             // describe is called by hand below.
                             const QSignalBlocker block(slider);
                             // A stored number outside the range shows at the nearest end, with 0
                             // to 100 a stored 250 at 100. The key itself is not touched here.
                             slider->setValue(static_cast<int>(
                                 std::clamp<std::int64_t>(PageKeyNumber(keys, key, fallback), low, high)));
                             describe(slider->value());
                           },
                           [slider, key](TTestKeys& keys) {
                             keys[key] = std::to_string(slider->value());
                             return true;
                           }});
    auto changed = Changed(field);
    QObject::connect(slider, &QSlider::valueChanged, FPage, [slider, describe, changed](int value) {
      describe(value);
      // During a drag just the labels follow. Without this test a drag from 10 to 60 could publish
      // every position on its way.
      if (!slider->isSliderDown()) changed();
    });
    QObject::connect(slider, &QSlider::sliderReleased, FPage, [changed] { changed(); });
    return slider;
  }

  QPushButton* Button(const char* name, const char* caption) {
    auto* button = new QPushButton(QString::fromLatin1(caption), FPage);
    button->setObjectName(QString::fromLatin1(name));
    QHBoxLayout* row = Row();
    row->addWidget(button);
    row->addStretch();
    return button;
  }

  // A field that only shows (visibility that follows several keys).
  void ShowOnly(std::function<void(const TTestKeys&)> show) {
    // The second function answers false and writes no key, so such an entry has a part in showing
    // the page but none in storing it.
    Add({std::move(show), [](TTestKeys&) { return false; }});
  }
};

// For a class without settings to edit: no field is added, so nothing done on the page can change
// the test's keys.
TTestClassPage* NoExtraPage(QWidget* parent, const char* className, const char* heading) {
  TPageBuilder page(parent, className, heading);
  page.Label((std::string(className) + "NoExtraLabel").c_str(), kNoExtraInformation);
  return page.Finish();
}

// Pages whose controls come with the test editors: the heading and the
// button, disabled until then.
TTestClassPage* ButtonPage(QWidget* parent, const char* className, const char* heading,
                           const char* buttonName, const char* caption) {
  TPageBuilder page(parent, className, heading);
  auto* button = new QPushButton(QString::fromLatin1(caption), page.Page());
  // TRulesTestPage searches for this name to enable the button and connect its editor, so the two
  // must stay the same.
  button->setObjectName(QString::fromLatin1(buttonName));
  button->setEnabled(false);
  page.Layout()->addWidget(button);
  return page.Finish();
}

TTestClassPage* TagValuePage(QWidget* parent) {
  TPageBuilder page(parent, "TTagValueTest", "Test Type is: Header Tag Value");
  // The items are suggestions. The box is editable, so another header name can be typed and is
  // stored as it stands.
  page.TextCombo("TestTagValueTagComboBox", "Header Tag:", "Tag",
                 {"Subject", "From", "To", "cc", "Received", "Importance", "Content-Type",
                  "Content-Transfer-Encoding", "Date", "Reply-To", "Message-ID", "X-Mailer",
                  "X-Priority", "X-MSMail-Priority", "Comments", "In-Reply-To", "References",
                  "Apparently-To", "Received", "MIME-Version", "Content-Disposition", "Sender"});
  // Lists of both types are offered, but "Create New List..." makes one of the type pltStrings.
  page.PhraseCombo("TestTagValueValueComboBox", "Value:", "Value", {pltStrings, pltEmailAddress},
                   "{Tag Value List}", pltStrings);
  return page.Finish();
}

TTestClassPage* BodyTextPage(QWidget* parent) {
  TPageBuilder page(parent, "TBodyTextTest", "Test Type is: Message Contains Text");
  page.PhraseCombo("TestBodyTextComboBox", "Text to Search for:", "Value", {pltStrings},
                   "{Body Text List}", pltStrings);
  // Captions and stored values are paired by position: the first choice stands for "1", the second
  // for "0".
  page.Radio("TestBodyTextRadioGroup", "Search In...", "InlineOnly",
             {"Plain text in the Body of the Message Only",
              "Message Text Including Formatting (decoded only)"},
             {"1", "0"});
  return page.Finish();
}

TTestClassPage* QuorInfoPage(QWidget* parent) {
  TPageBuilder page(parent, "TQuorInfoTest", "Test Type is: Quorvantis Info Tag");
  page.TextCombo("TestQuorInfoTagComboBox", "Quor Tag To Test:", "Tag",
                 {"MailBox", "SendTime", "RemoveQuorInfo", "SendAnon", "UIDL", "FailedUidl",
                  "RAccId", "MailFrom", "TargetIP", "SourceIP", "HeloName", "AuthName",
                  "AuthPassword", "UserAuthenticated", "RcptTo", "FailureNotice"});
  page.PhraseCombo("TestQuorInfoTagValueTagComboBox", "Value:", "Value",
                   {pltStrings, pltEmailAddress}, "{Tag Value List}", pltStrings);
  return page.Finish();
}

TTestClassPage* BlackWhitePage(QWidget* parent) {
  TPageBuilder page(parent, "TBlackWhiteTest", "Test Type is: Black/White List Test");
  page.Radio("BlackWhiteTestRadioGroup", "Check if e-mail has been", "UserWanted",
             {"&Whitelisted", "&Blacklisted"}, {"1", "0"});
  return page.Finish();
}

TTestClassPage* ValidRetAddrPage(QWidget* parent) {
  TPageBuilder page(parent, "TValidRetAddrTest", "Test Type is: Check Return Address");
  page.Label("ValidRetAddrTestLabel", "Level of Testing to Perform:");
  auto* combo = new QComboBox(page.Page());
  combo->setObjectName(QStringLiteral("ValidRetAddrTestComboBox"));
  for (const char* item : {"Check that address is in a valid format.",
                           "Check that sender's address has registered mail server.",
                           "Check that sender's mail server exists.",
                           "Check that sender's mail server can be contacted.",
                           "Check that sender's mail server will accept for the sender."})
    combo->addItem(QString::fromLatin1(item));
  page.Layout()->addWidget(combo);
  // The stored level is not the index: the fifth choice is kept as "9". A stored "9" selects index
  // 4, and choosing index 1 stores "2". The captions above, this table and the loop's bound of 5
  // have to be changed together.
  static const char* const kLevels[] = {"1", "2", "3", "4", "9"};
  const int field = page.Add({[combo](const TTestKeys& keys) {
                                // A stored level that is not in the table, such as "5", leaves the
                                // box empty. The function below then answers false, so the unknown
                                // level stays stored until the user picks one.
                                combo->setCurrentIndex(-1);
                                const std::string stored = TrimText(PageKeyOf(keys, "TestLevel"));
                                for (int i = 0; i < 5; ++i)
                                  if (stored == kLevels[i]) combo->setCurrentIndex(i);
                              },
                              [combo](TTestKeys& keys) {
                                if (combo->currentIndex() < 0) return false;
                                keys["TestLevel"] = kLevels[combo->currentIndex()];
                                return true;
                              }});
  auto changed = page.Changed(field);
  QObject::connect(combo, &QComboBox::activated, page.Page(), [changed] { changed(); });
  return page.Finish();
}

// The size: shown in the largest unit that divides it, stored only when the
// user changed the number or the unit (a size no unit shows exactly is
// never rewritten by an unrelated edit).
TTestClassPage* MsgSizePage(QWidget* parent) {
  TPageBuilder page(parent, "TMsgSizeTest", "Test Type is: Message Size Check");
  page.Label("MsgSizeTestLabel", "Check if message is greater than");
  auto* edit = new QLineEdit(page.Page());
  edit->setObjectName(QStringLiteral("MsgSizeTestMaskEdit"));
  page.Layout()->addWidget(edit);
  QButtonGroup* units = page.RadioGroup("MsgSizeUnitTestRadioGroup", "Units",
                                        {"Megabytes", "Kilobytes", "Bytes"}, nullptr, Qt::Horizontal);
  TTestClassPage* self = page.Page();
  const int field = page.Add(
      {[edit, units](const TTestKeys& keys) {
         std::int64_t bytes = 0;
         // A size that cannot be read is taken as 10000000 bytes, which the steps below show as 10
         // Megabytes.
         if (!PageNumber(PageKeyOf(keys, "MaxBytes"), bytes)) bytes = 10000000;
         int unit = 2;
         std::int64_t shown = bytes;
         // The largest unit is tried first, with factors of 1000: 2000000 shows as 2 Megabytes,
         // 1500000 as 1500 Kilobytes and 1500001 as 1500001 Bytes. Zero would divide by each unit
         // and is kept in Bytes by the first condition.
         if (bytes != 0 && bytes % 1000000 == 0) {
           unit = 0;
           shown = bytes / 1000000;
         } else if (bytes != 0 && bytes % 1000 == 0) {
           unit = 1;
           shown = bytes / 1000;
         }
         edit->setText(QString::number(shown));
         edit->setModified(false);
         // setChecked does not emit idClicked, which takes a click, so this needs no signal
         // blocker.
         units->button(unit)->setChecked(true);
       },
       [edit, units, self](TTestKeys& keys) {
         static const std::int64_t kFactor[] = {1000000, 1000, 1};
         // One size written in each unit: 10 Megabytes, 10000 Kilobytes and 10000000 Bytes are
         // equal. A text that is no number thus gives the same size whatever unit is chosen.
         static const std::int64_t kDefault[] = {10, 10000, 10000000};
         // checkedId is -1 while no unit is chosen; this turns it into 0, Megabytes, so that it
         // can serve as an index.
         const int unit = std::max(0, units->checkedId());
         std::int64_t number = 0;
         if (!PageNumber(platform::ToCodePage1252(edit->text()), number)) number = kDefault[unit];
         const std::int64_t bytes = number * kFactor[unit];
         // The limit is counted in the chosen unit: at most 2147 Megabytes, 2147483 Kilobytes or
         // 2147483647 Bytes. The division rounds down, which refuses no whole number whose size
         // would still fit.
         if (number < 0 || number > std::numeric_limits<std::int32_t>::max() / kFactor[unit]) {
           // The stored size is a 32-bit setting.
           if (self->OnRefused)
             self->OnRefused(0, "The size must lie between 0 and 2147483647 bytes.");
           return false;
         }
         keys["MaxBytes"] = std::to_string(bytes);
         return true;
       }});
  auto changed = page.Changed(field);
  // A click on another unit keeps the number and changes the size: 10 Kilobytes become 10
  // Megabytes, not 0.01.
  QObject::connect(units, &QButtonGroup::idClicked, page.Page(), [changed] { changed(); });
  QObject::connect(edit, &QLineEdit::editingFinished, page.Page(), [edit, changed] {
    if (edit->isModified()) {
      edit->setModified(false);
      changed();
    }
  });
  return page.Finish();
}

TTestClassPage* SpamAssassinPage(QWidget* parent) {
  TPageBuilder page(parent, "TSpamAssassinTest", "Test Type is: Spam Assassin Test");
  auto* slider = new QSlider(Qt::Horizontal, page.Page());
  slider->setObjectName(QStringLiteral("SAThresholdTrackBar"));
  // Positions are tenths of a point, so 50 reads as more than 5 points. The lowest position is not
  // read as -5 points: describe and its label treat -50 as the setting with which the test does
  // not return true.
  slider->setRange(-50, 100);
  page.Layout()->addWidget(slider);
  QLabel* label = page.Label("SAThresholdLabel", "");
  auto describe = [label](int threshold) {
    if (threshold == -50) {
      label->setText(QStringLiteral("Never return true.  Adjust category probabilities only."));
    } else {
      label->setText(QStringLiteral("Return true if more than %1 points are accumulated.")
                         .arg(QString::number(threshold / 10.0)));
    }
  };
  const int field = page.Add({[slider, describe](const TTestKeys& keys) {
                                std::int64_t threshold = 0;
                                // A threshold that cannot be read counts as 50, that is 5 points.
                                if (!PageNumber(PageKeyOf(keys, "Threshold"), threshold)) threshold = 50;
                                const QSignalBlocker block(slider);
                                slider->setValue(static_cast<int>(std::clamp<std::int64_t>(threshold, -50, 100)));
                                describe(slider->value());
                              },
                              [slider](TTestKeys& keys) {
                                keys["Threshold"] = std::to_string(slider->value());
                                return true;
                              }});
  auto changed = page.Changed(field);
  QObject::connect(slider, &QSlider::valueChanged, page.Page(), [slider, describe, changed](int value) {
    describe(value);
    // Moved by a key or a click: whole at once; a drag is whole when released.
    if (!slider->isSliderDown()) changed();
  });
  QObject::connect(slider, &QSlider::sliderReleased, page.Page(), [changed] { changed(); });
  return page.Finish();
}

TTestClassPage* RegExPage(QWidget* parent) {
  TPageBuilder page(parent, "TRegularExpressionTest", "Test Type is: Regular Expression Test");
  page.Label("RegExLocationLabel", "Area to Search:");
  auto* area = new QComboBox(page.Page());
  area->setObjectName(QStringLiteral("RegExLocationComboBox"));
  // The items follow the numbers of TMessageArea, so an item's index is the stored number. Another
  // order of the enum would change what the tests already stored search in.
  for (int i = 0; i < kMessageAreaCount; ++i)
    area->addItem(platform::FromCodePage1252(MessageAreaName(static_cast<TMessageArea>(i))));
  page.Layout()->addWidget(area);
  const int areaField = page.Add({[area](const TTestKeys& keys) {
                                    std::int64_t value = 0;
                                    PageNumber(PageKeyOf(keys, "Area"), value);
                                    // A number that stands for no area leaves the box empty, and
                                    // an empty box stores nothing, so the number is kept until the
                                    // user chooses an area.
                                    area->setCurrentIndex(value >= 0 && value < kMessageAreaCount
                                                              ? static_cast<int>(value)
                                                              : -1);
                                  },
                                  [area](TTestKeys& keys) {
                                    if (area->currentIndex() < 0) return false;
                                    keys["Area"] = std::to_string(area->currentIndex());
                                    return true;
                                  }});
  auto areaChanged = page.Changed(areaField);
  QObject::connect(area, &QComboBox::activated, page.Page(), [areaChanged] { areaChanged(); });
  auto* memo = new QPlainTextEdit(page.Page());
  memo->setObjectName(QStringLiteral("RegExMemo"));
  memo->setTabChangesFocus(true);
  page.Layout()->addWidget(memo, 1);
  const int memoField = page.Add({[memo](const TTestKeys& keys) {
                                    const QSignalBlocker block(memo);
                                    const std::string text = PageExpression(keys);
                                    memo->setPlainText(platform::FromCodePage1252(text));
                                    // The text just shown must not look typed; the blocker above
                                    // keeps the memo's own signals quiet for the same reason.
                                    memo->document()->setModified(false);
                                  },
                                  [memo](TTestKeys& keys) {
                                    std::string text =
                                        TrimText(platform::ToCodePage1252(memo->toPlainText()));
                                    // Holds the whole text, line breaks included, also when
                                    // "ExpressionLines" is written beside it.
                                    keys["Expression"] = text;
                                    // The lines of an expression on several lines travel as
                                    // their comma text (the test reads them first).
                                    if (text.find_first_of("\r\n") != std::string::npos)
                                      keys["ExpressionLines"] = TextToCommaText(text);
                                    else
                                      keys.erase("ExpressionLines");
                                    // In an extended expression white space is mere layout;
                                    // without the flag the line breaks would be part of what is
                                    // searched for. The key filter below stops Enter in an
                                    // expression that is not extended, but pasted text can still
                                    // bring in line breaks.
                                    if (text.find('\n') != std::string::npos)
                                      keys["ModifierX"] = "1";
                                    return true;
                                  }});
  // Unlike the other controls the memo gets no handler here. It carries its field's number as a
  // property, which links the widget to the function that stores it.
  memo->setProperty(kMemoFieldProperty, memoField);
  QCheckBox* extended = nullptr;
  for (const auto& [name, caption, key] :
       {std::tuple{"RegExCaseInsensitiveCheckBox", "Case Insensitive", "ModifierI"},
        std::tuple{"RegExSingleLineCheckBox", "Treat string as single line", "ModifierS"},
        std::tuple{"RegExMultiLineCheckBox", "Treat string as multiple lines", "ModifierM"},
        std::tuple{"RegExExtendedCheckBox", "Extended legability", "ModifierX"}})
    extended = page.Check(name, caption, key);
  // An expression on several lines is always extended: its box is then
  // fixed; Enter makes a line break only in an extended expression.
  page.ShowOnly([extended](const TTestKeys& keys) {
    extended->setEnabled(TrimText(PageExpression(keys)).find_first_of("\r\n") == std::string::npos);
  });
  memo->installEventFilter(new TPageEventFilter(memo, [extended](QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    // True swallows the key. The box is asked at each key press, so checking it lets the next
    // Enter through without the page being shown again.
    return (key == Qt::Key_Return || key == Qt::Key_Enter) && !extended->isChecked();
  }));
  return page.Finish();
}

// "Sender to Test": which server of the Received lines is examined, one
// signed key ("IPNumber"): 2147483647 automatic (offered when `automatic`),
// 0 all, n > 0 the n-th from the sender, n < 0 the n-th back from the
// user's server. The radio and the number field are one field.
void ServerPositionField(TPageBuilder& page, bool automatic, const char* radioName,
                         const char* editName, const char* label1, const char* label2) {
  std::vector<std::string> items;
  if (automatic) items.push_back("Automatic");
  for (const char* item : {"All", "Number from Start", "Number from End"}) items.push_back(item);
  const int shift = automatic ? 0 : 1;  // item index + shift: 0 auto, 1 all, 2 start, 3 end
  QHBoxLayout* row = page.Row();
  QButtonGroup* group = page.RadioGroup(radioName, "Sender to Test", items, row);
  auto* side = new QVBoxLayout;
  row->addLayout(side);
  auto* first = new QLabel(page.Page());
  first->setObjectName(QString::fromLatin1(label1));
  side->addWidget(first);
  QLineEdit* edit = page.NumberEdit(editName, 3, side);
  auto* second = new QLabel(page.Page());
  second->setObjectName(QString::fromLatin1(label2));
  side->addWidget(second);
  side->addStretch();
  row->addStretch();
  auto show = [group, edit, first, second, shift](int kind, std::int64_t number) {
    static const char* const kFirst[] = {
        "Test the server that passed\r\nthe message to your server.",
        "Test all servers this message\r\nhas passed through", "Test server number",
        "Test server number"};
    const QSignalBlocker block(group);
    // In an exclusive group one button stays checked once one has been, so the group has to be
    // cleared as a whole before a position without a button can be shown.
    ClearRadios(group);
    // Without "Automatic" the shift is 1 and kind 0 has no button, so the whole group stays clear.
    // checkedId is then -1 and nothing is stored until the user makes a choice.
    if (kind >= shift) group->button(kind - shift)->setChecked(true);
    first->setText(QString::fromLatin1(kFirst[kind]));
    second->setText(QString::fromLatin1(kind == 2 ? "counting forwards" : "counting backwards"));
    edit->setVisible(kind >= 2);
    second->setVisible(kind >= 2);
    // Shown without its sign, as the radio tells the direction: -3 is "Number from End" with 3 in
    // the field. For the first two kinds the field is hidden and keeps its last text, which counts
    // again when the user goes back to a number.
    if (kind >= 2) edit->setText(QString::number(std::llabs(number)));
    edit->setModified(false);
  };
  const int field = page.Add(
      {[show](const TTestKeys& keys) {
         // A position that cannot be read counts as automatic. On a page that does not offer that
         // choice, no radio is checked then.
         const std::int64_t n = PageKeyNumber(keys, "IPNumber", TBlackHoleTest::kLastExternalRelay);
         show(n == TBlackHoleTest::kLastExternalRelay ? 0 : n == 0 ? 1 : n > 0 ? 2 : 3, n);
       },
       [group, edit, shift](TTestKeys& keys) {
         if (group->checkedId() < 0) return false;
         const int kind = group->checkedId() + shift;
         // The field takes 1 to 999: less is the first server, more the
         // field's largest.
         const std::int64_t typed = std::clamp<std::int64_t>(PageEditNumber(edit).value_or(1), 1, 999);
         // With 3 in the field, "Number from Start" stores 3 and "Number from End" stores -3.
         // "All" stores 0 whatever the hidden field holds. As the field gives at least 1, a
         // counted position cannot turn into 0 and be read as "All".
         const std::int64_t n = kind == 0 ? TBlackHoleTest::kLastExternalRelay
                                : kind == 1 ? 0
                                : kind == 2 ? typed
                                            : -typed;
         keys["IPNumber"] = std::to_string(n);
         return true;
       }});
  auto changed = page.Changed(field);
  QObject::connect(group, &QButtonGroup::idClicked, page.Page(), [changed] { changed(); });
  page.WhenLeft(edit, changed);
}

TTestClassPage* BlackHolePage(QWidget* parent) {
  TPageBuilder page(parent, "TBlackHoleTest", "Test Type is: DNS database lookup");
  page.Label("TestDatabaseLabel", "DNS Database to Check:");
  auto* combo = new QComboBox(page.Page());
  combo->setObjectName(QStringLiteral("TestDatabaseComboBox"));
  page.Layout()->addWidget(combo);
  static constexpr const char* kDatabaseHint = "The DNS database the servers are looked up in";
  auto hint = [combo] {
    combo->setToolTip(QString::fromLatin1(kDatabaseHint) + QStringLiteral("\n\nSelected Database is: ") +
                      combo->currentText());
  };
  // Set when the keys are shown and read again when the box is refilled after the list of
  // databases was edited, a moment at which no keys are handed in.
  auto shown = std::make_shared<std::string>();
  // The rows of the block-list table as they are now; a stored name no row
  // has any more stays shown (and stored) until the user picks another.
  auto fill = [combo, shown, hint] {
    const QSignalBlocker block(combo);
    combo->clear();
    combo->addItem(QString::fromLatin1(TBlackHoleTest::kAnyEnabled));
    for (const TDNSRBLServerRec& row : *GlobalDnsrblServers())
      combo->addItem(platform::FromCodePage1252(row.Name));
    // MatchFixedString ignores case, so a stored name still finds its row when the two differ in
    // capitals alone.
    int at = combo->findText(platform::FromCodePage1252(*shown), Qt::MatchFixedString);
    if (at < 0 && !shown->empty()) {
      combo->addItem(platform::FromCodePage1252(*shown));
      at = combo->count() - 1;
    }
    // The index is still negative only for an empty stored name. The box then shows its first
    // item, kAnyEnabled, which has to stay at the top for this.
    combo->setCurrentIndex(std::max(at, 0));
    hint();
  };
  const int field = page.Add({[shown, fill](const TTestKeys& keys) {
                                *shown = PageKeyOf(keys, "ServerName", TBlackHoleTest::kAnyEnabled);
                                fill();
                              },
                              [combo](TTestKeys& keys) {
                                keys["ServerName"] = platform::ToCodePage1252(combo->currentText());
                                return true;
                              }});
  auto changed = page.Changed(field);
  QObject::connect(combo, &QComboBox::activated, page.Page(), [changed, hint] {
    hint();
    changed();
  });
  ServerPositionField(page, true, "SendertoTestRadioGroup", "BlackHoleIPNumberIntEdit", "Label69",
                      "Label70");
  QPushButton* edit = page.Button("EditDnsDatabasesButton", "Edit List of DNS Databases...");
  TTestClassPage* self = page.Page();
  QObject::connect(edit, &QPushButton::clicked, self, [self, fill] {
    {
      TDNSRBLForm form(self);
      form.exec();
    }
    // The dialog may have changed the rows. The box is filled again from the table and goes back
    // to the name in `shown`, so editing the list does not itself change the test.
    fill();
  });
  return page.Finish();
}

TTestClassPage* IPCheckPage(QWidget* parent) {
  TPageBuilder page(parent, "TIPCheckTest", "Test Type is: Sender IP Check");
  page.PhraseCombo("TestIPCheckComboBox", "IP Range or List:", "IPRange", {pltIPList},
                   "{New IP List}", pltIPList);
  // Here false leaves out "Automatic", so the first button is "All".
  ServerPositionField(page, false, "IPTestRadioGroup", "CheckIPNumberIntEdit", "Label88", "Label89");
  return page.Finish();
}

// The HTML check: "Any inline HTML Message" is all seven flags off. Choosing
// "Check Contents of HTML" from there turns them all on; each box then
// turns its own flag.
TTestClassPage* HtmlCheckPage(QWidget* parent) {
  // Boxes and flags are paired by index below, from kKeys[0] for Java to kKeys[6] for inline
  // frames. The array is static because the field's functions use it after this call has returned.
  static const char* const kKeys[] = {"CheckJavaScript",   "CheckVBS",
                                      "CheckPerlScript",   "Checkwmlscript",
                                      "CheckExternalRefs", "CheckImbeddedObjects",
                                      "CheckIFrames"};
  TPageBuilder page(parent, "THTMLCheck", "Test Type is: HTML Check");
  QButtonGroup* group = page.RadioGroup("AnyHTMLTestRadioGroup", "Test type",
                                        {"Check Contents of HTML", "Any inline HTML Message"});
  auto* scripts = new QGroupBox(QStringLiteral("Containing Scripts"), page.Page());
  scripts->setObjectName(QStringLiteral("HTMLScriptsGroupBox"));
  auto* scriptLayout = new QHBoxLayout(scripts);
  page.Layout()->addWidget(scripts);
  std::vector<QCheckBox*> boxes;
  boxes.push_back(page.Check("HTMLJavaCheckBox", "Java", kKeys[0], false, scriptLayout));
  boxes.push_back(page.Check("HTMLVisualBasicCheckBox", "Visual Basic", kKeys[1], false, scriptLayout));
  boxes.push_back(page.Check("HTMLPerlCheckBox", "Perl", kKeys[2], false, scriptLayout));
  boxes.push_back(page.Check("HTMLWmlCheckBox", "WML", kKeys[3], false, scriptLayout));
  boxes.push_back(page.Check("HTMLExternalRefsCheckBox", "Containing External References", kKeys[4]));
  boxes.push_back(page.Check("HTMLImbeddedObjectsCheckBox", "Containing Imbedded Objects", kKeys[5]));
  boxes.push_back(page.Check("HTMLIFramesCheckBox", "Containing Inline Frames", kKeys[6]));
  const int field = page.Add({[group, boxes, scripts](const TTestKeys& keys) {
                                bool any = false;
                                for (const char* key : kKeys) any = any || PageKeyOn(keys, key);
                                // One flag is enough for "Check Contents of HTML". Once the last
                                // one is off, showing the keys moves the radio to "Any inline HTML
                                // Message" and disables the boxes.
                                group->button(any ? 0 : 1)->setChecked(true);
                                for (QCheckBox* box : boxes) box->setEnabled(any);
                                scripts->setEnabled(any);
                              },
                              [group](TTestKeys& keys) {
                                bool any = false;
                                for (const char* key : kKeys) any = any || PageKeyOn(keys, key);
                                if (group->checkedId() == 1) {
                                  for (const char* key : kKeys) keys[key] = "0";
                                  return true;
                                }
                                // A second click on the choice already made must not turn on the
                                // flags the user has switched off.
                                if (any) return false;  // already checking the contents
                                // At least one flag has to be on for this choice to last, as all
                                // flags off means the other one. Turning them all on gives the
                                // user a start from which to clear boxes.
                                for (const char* key : kKeys) keys[key] = "1";
                                return true;
                              }});
  auto changed = page.Changed(field);
  QObject::connect(group, &QButtonGroup::idClicked, page.Page(), [changed] { changed(); });
  return page.Finish();
}

// The attachment risks of the check list, item text and key, in the order
// shown.
struct TAttachRiskItem {
  const char* Text;
  const char* Key;
};
// The order also ties rows to fields: AttachNamePage adds one row and one field per entry and
// finds a changed row's field by its position.
constexpr TAttachRiskItem kAttachRiskItems[] = {
    {"Flagged as virus by Halvorn.", "QuorFlaggedAsVirus"},
    {"Attachment is specified inline.", "IsInline"},
    {"Two file extensions first benign second dangerous.", "BenignFileExtDangerousFileExt"},
    {"Has multiple file extensions", "MultipleFileExt"},
    {"Multiple spaces in file name", "MultipleSpacesInFileName"},
    {"MIME risk lower than file extension risk.", "MimeRiskLowerThanExtRisk"},
    {"Has multiple file names", "MultipleFileNames"},
    {"Multiple names with different file extensions.", "DifExtOnDifNames"},
    {"Has no file name", "NoFileName"},
    {"Risk is very high and attachment is inline", "InlineAndVeryHigh"},
    {"Risk is high and is attachment inline", "InlineAndHigh"},
    {"Risk is moderate and is attachment inline", "InlineAndModerate"},
    {"Multiple spaces and risk very high", "MultipleSpacesAndVeryHigh"},
    {"Multiple spaces and risk high", "MultipleSpacesAndHigh"},
    {"Multiple spaces and risk moderate", "MultipleSpacesAndModerate"},
    {"CLSID as file extension", "CLSIDFileExtension"},
};

std::string AttachRiskList() {
  std::string text = "The test passes on an attachment that:";
  for (const TAttachRiskItem& item : kAttachRiskItems) text += std::string("\n- ") + item.Text;
  return text;
}

TTestClassPage* AttachNamePage(QWidget* parent) {
  TPageBuilder page(parent, "TAttachNameCheck", "Test Type is: Attachment Check");
  page.PhraseCombo("AttachNameTestComboBox", "Attachment Name:", "AttachmentName", {pltStrings},
                   "{Attachment Names}", pltStrings);
  QHBoxLayout* risk = page.Row();
  auto* riskLabel = new QLabel(QStringLiteral("Risk level at least:"), page.Page());
  riskLabel->setObjectName(QStringLiteral("AttachRiskTestLabel"));
  risk->addWidget(riskLabel);
  auto* combo = new QComboBox(page.Page());
  combo->setObjectName(QStringLiteral("AttachRiskTestComboBox"));
  for (const char* item : {"Do not check", "low", "moderate", "high", "very high"})
    combo->addItem(QString::fromLatin1(item));
  risk->addWidget(combo);
  risk->addStretch();
  const int riskField = page.Add({[combo](const TTestKeys& keys) {
                                    // The index is the level plus one: "Do not check" is -1 at
                                    // index 0 and "very high" is 3 at index 4. A level that cannot
                                    // be read counts as -1, while one outside -1 to 3 leaves the
                                    // box empty and is not overwritten.
                                    const std::int64_t level = PageKeyNumber(keys, "WarningLevel", -1);
                                    combo->setCurrentIndex(level >= -1 && level <= 3 ? static_cast<int>(level + 1) : -1);
                                  },
                                  [combo](TTestKeys& keys) {
                                    if (combo->currentIndex() < 0) return false;
                                    keys["WarningLevel"] = std::to_string(combo->currentIndex() - 1);
                                    return true;
                                  }});
  auto riskChanged = page.Changed(riskField);
  QObject::connect(combo, &QComboBox::activated, page.Page(), [riskChanged] { riskChanged(); });
  // The last argument makes a cleared field keep the stored level; without it, clearing the field
  // would store the fallback 0.
  page.NumberField("AttachTestDangerMaskEdit", "Danger level at least:", "DangerLevel", 3, 0, 999, 0,
                   true);
  page.NumberField("AttachTestVirusMaskEdit", "Flagged as a virus by users at least:",
                   "UserFlaggedAsVirus", 3, 0, 999, 0, true);
  auto* list = new QListWidget(page.Page());
  list->setObjectName(QStringLiteral("AttachmentTestCheckListBox"));
  list->setToolTip(platform::FromCodePage1252(AttachRiskList()));
  page.Layout()->addWidget(list, 1);
  std::vector<int> fields;
  for (const TAttachRiskItem& entry : kAttachRiskItems) {
    auto* item = new QListWidgetItem(QString::fromLatin1(entry.Text), list);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    // A list item shows a check box once it has a check state, so one is set here even though the
    // stored keys replace it later.
    item->setCheckState(Qt::Unchecked);
    const std::string key = entry.Key;
    // Each row is a field of its own, so checking one box stores one key and leaves those of the
    // other rows alone.
    fields.push_back(page.Add({[list, item, key](const TTestKeys& keys) {
                                 // setCheckState emits itemChanged, which the handler below would
                                 // take for a change by the user.
                                 const QSignalBlocker block(list);
                                 item->setCheckState(PageKeyOn(keys, key) ? Qt::Checked : Qt::Unchecked);
                               },
                               [item, key](TTestKeys& keys) {
                                 keys[key] = item->checkState() == Qt::Checked ? "1" : "0";
                                 return true;
                               }}));
  }
  TTestClassPage* self = page.Page();
  QObject::connect(list, &QListWidget::itemChanged, self, [self, list, fields](QListWidgetItem* item) {
    const int row = list->row(item);
    // The signal names an item, not a field, so the row has to lead to the field's number. The
    // lower bound turns away -1, the row of an item that is not in the list. Connecting after the
    // loop keeps the making of the rows silent.
    if (row >= 0 && row < static_cast<int>(fields.size()) && self->OnChanged)
      self->OnChanged(fields[static_cast<std::size_t>(row)]);
  });
  QPushButton* extensions = page.Button("EditFileExtensionsButton", "View/Edit File E&xtensions...");
  QObject::connect(extensions, &QPushButton::clicked, self, [self] {
    if (self->OnEditFileExtensions) self->OnEditFileExtensions();
  });
  // OnEditFileExtensions can be set on the page after this function has returned. It is therefore
  // looked at each time the page shows and again at the click, not while the page is built.
  page.ShowOnly([self, extensions](const TTestKeys&) {
    extensions->setEnabled(static_cast<bool>(self->OnEditFileExtensions));
  });
  return page.Page();
}

// "Select by" with "Match and Votes" (MinWeight negative) or "Weight", and
// the weight's magnitude: one field over "MinWeight".
void MinWeightField(TPageBuilder& page, const char* radioName, const char* editName,
                    const char* editLabel) {
  QButtonGroup* group = page.RadioGroup(radioName, "Select by", {"Match and Votes", "Weight"});
  QHBoxLayout* row = page.Row();
  auto* label = new QLabel(QString::fromLatin1(editLabel), page.Page());
  label->setObjectName(QString::fromLatin1(editName) + QStringLiteral("Label"));
  row->addWidget(label);
  QLineEdit* edit = page.NumberEdit(editName, 3, row);
  row->addStretch();
  const int field = page.Add({[group, edit](const TTestKeys& keys) {
                                const std::int64_t weight = PageKeyNumber(keys, "MinWeight", 1);
                                // The sign holds the choice and the magnitude the weight: -5
                                // selects "Match and Votes" with 5 in the field, and 5 selects
                                // "Weight". Switching the radio therefore keeps the number and
                                // turns its sign.
                                group->button(weight < 0 ? 0 : 1)->setChecked(true);
                                edit->setText(QString::number(std::llabs(weight)));
                                edit->setModified(false);
                              },
                              [group, edit](TTestKeys& keys) {
                                // The magnitude must be at least 1. Zero has no sign, so "Match
                                // and Votes" stored with it would come back as "Weight". Text that
                                // is no number counts as 1, and a typed minus is dropped, as the
                                // radio decides the sign.
                                const std::int64_t magnitude =
                                    std::clamp<std::int64_t>(std::llabs(PageEditNumber(edit).value_or(1)), 1, 999);
                                keys["MinWeight"] = std::to_string(group->checkedId() == 0 ? -magnitude : magnitude);
                                return true;
                              }});
  auto changed = page.Changed(field);
  QObject::connect(group, &QButtonGroup::idClicked, page.Page(), [changed] { changed(); });
  page.WhenLeft(edit, changed);
}

// A row's controls by name, to show or hide together.
void SetRowVisible(TTestClassPage* page, const char* name, bool visible) {
  for (const QString& suffix : {QString(), QStringLiteral("Label")})
    if (auto* widget = page->findChild<QWidget*>(QString::fromLatin1(name) + suffix))
      widget->setVisible(visible);
}

TTestClassPage* QchCategoryPage(QWidget* parent) {
  TPageBuilder page(parent, "TQCHCategoryTest", "Test Type is: Quorvantis Category Check");
  page.Label("QCHTestCategoryLabel", "Category:");
  auto* combo = new QComboBox(page.Page());
  combo->setObjectName(QStringLiteral("QCHTestCategoryComboBox"));
  for (int category = 1; category <= 9; ++category)
    combo->addItem(
        platform::FromCodePage1252(MsgCategoryToName(static_cast<std::uint8_t>(category))));
  page.Layout()->addWidget(combo);
  const int categoryField =
      page.Add({[combo](const TTestKeys& keys) {
                  const std::int64_t category = PageKeyNumber(keys, "MsgCategory", 0);
                  // Categories 1 to 9 stand at the indexes 0 to 8; another number leaves the box
                  // empty.
                  combo->setCurrentIndex(category >= 1 && category <= 9 ? static_cast<int>(category - 1) : -1);
                },
                [combo](TTestKeys& keys) {
                  const int category =
                      MsgCategoryFromName(platform::ToCodePage1252(combo->currentText()));
                  // Goes by the name in the box, not by its index. An answer outside 1 to 9 is
                  // stored as 7, so unlike most boxes here this one does not answer false. The
                  // function that shows the rows below treats 7 as the virus category.
                  keys["MsgCategory"] = std::to_string(category >= 1 && category <= 9 ? category : 7);
                  return true;
                }});
  auto categoryChanged = page.Changed(categoryField);
  QObject::connect(combo, &QComboBox::activated, page.Page(), [categoryChanged] { categoryChanged(); });
  page.Radio("QCHTestWhoRadioGroup", "Categorized by Who?", "CategorizedBy",
             {"Quorvantis", "Users", "Either"}, {"0", "1", "2"});
  MinWeightField(page, "QCHTestSelectByRadioGroup", "QCHTestWeightMaskEdit", "Weight at least:");
  // Four characters, so that "100%" fits into the field.
  page.NumberField("QCHTestPercentMaskEdit", "Match at least:", "MinMatch", 4, 0, 100, 50, false, "%");
  page.NumberField("QCHTestVotesMaskEdit", "Votes at least:", "MinVotes", 2, 0, 99, 1);
  TTestClassPage* self = page.Page();
  page.ShowOnly([self](const TTestKeys& keys) {
    // Shows just the rows that matter for the stored choice. Category 7 shows the votes, and those
    // only when "CategorizedBy" is not 0. Another category with "CategorizedBy" 0 shows the match
    // percentage alone. With 1 or 2 the "Select by" choice appears too: a MinWeight of 5 brings
    // the weight, one of -5 the match and the votes.
    const bool virus = PageKeyNumber(keys, "MsgCategory", 0) == 7;
    const std::int64_t by = PageKeyNumber(keys, "CategorizedBy", 0);
    const bool byWeight = PageKeyNumber(keys, "MinWeight", 1) >= 0;
    bool choice = false, weight = false, percent = false, votes = false;
    if (virus) {
      votes = by != 0;
    } else if (by == 0) {
      percent = true;
    } else {
      choice = true;
      weight = byWeight;
      percent = votes = !byWeight;
    }
    // Hiding a row does not touch its key, so its number is there again when the row comes back.
    SetRowVisible(self, "QCHTestSelectByRadioGroup", choice);
    SetRowVisible(self, "QCHTestWeightMaskEdit", weight);
    SetRowVisible(self, "QCHTestPercentMaskEdit", percent);
    SetRowVisible(self, "QCHTestVotesMaskEdit", votes);
  });
  return page.Finish();
}

TTestClassPage* QchUniquenessPage(QWidget* parent) {
  TPageBuilder page(parent, "TQCHUniquenessTest", "Test Type is: Quorvantis Uniqueness Check");
  MinWeightField(page, "UniqueTestMethodRadioGroup", "UniqueTestRepetitionMaskEdit",
                 "Minimum Repetition Factor");
  page.NumberField("UniqueTestMatchMaskEdit", "Minimum Match", "MinMatch", 4, 0, 100, 50, false, "%");
  // The count is kept in a byte.
  page.NumberField("UniqueTestTimesMaskEdit", "Minimum Number of Times Seen", "MinVotes", 3, 0, 255, 1);
  TTestClassPage* self = page.Page();
  page.ShowOnly([self](const TTestKeys& keys) {
    // The sign rule of MinWeightField: a negative weight shows the match and the times seen,
    // another one the repetition factor. The radio group stays visible in both cases, since it is
    // the way back.
    const bool votes = PageKeyNumber(keys, "MinWeight", 1) < 0;
    SetRowVisible(self, "UniqueTestRepetitionMaskEdit", !votes);
    SetRowVisible(self, "UniqueTestMatchMaskEdit", votes);
    SetRowVisible(self, "UniqueTestTimesMaskEdit", votes);
  });
  return page.Finish();
}

TTestClassPage* DictionaryAttackPage(QWidget* parent) {
  TPageBuilder page(parent, "TDictionaryAttackTest", "Test Type is: Dictionary Attack");
  QLabel* label = page.Label("DTThresholdLabel", "");
  QLabel* about = page.Label("DTDiscriptLabel", "");
  // The slider's function needs the labels, so they are made first although they belong below it.
  // Taking them out of the layout does not delete them; the page remains their parent, and they
  // are added again after the slider.
  page.Layout()->removeWidget(label);
  page.Layout()->removeWidget(about);
  page.Slider("DTThresholdTrackBar", "Threshold", 0, 100, 30, [label, about](int position) {
    // By the label's words both ends of the slider switch the test off, so the sentence with the
    // percentage is for the positions 1 to 99.
    label->setText(position == 0 || position == 100
                       ? QStringLiteral("Never return true.")
                       : QStringLiteral("Return true if recipient names are more than %1 percent similar.")
                             .arg(position));
    // The probability comes from the test class itself, so the page holds no formula of its own
    // that would have to be kept in step.
    about->setText(QStringLiteral("The probability that a message with recipient names matching more "
                                  "than %1 percent being part of a dictionary attack is %2 percent.")
                       .arg(position)
                       .arg(QString::number(TDictionaryAttackTest::AttackProbability(position))));
  });
  page.Layout()->addWidget(label);
  page.Layout()->addWidget(about);
  return page.Finish();
}

TTestClassPage* CategoryProbabilityPage(QWidget* parent) {
  TPageBuilder page(parent, "TCategoryProbabilityTest", "Test Type is: Category Probability Test");
  page.Label("ProbTestLabel1", "Return true if there is a ");
  // No label of its own, because the labels around the field form one sentence with it. A cleared
  // field stores 100, the strictest threshold.
  page.NumberField("ProbThresholdIntEdit", nullptr, "Threshold", 3, 1, 100, 100);
  page.Label("ProbTestLabel2", "percent or greater probability");
  page.Label("ProbTestLabel3", "that the e-mail is a:");
  auto* combo = new QComboBox(page.Page());
  combo->setObjectName(QStringLiteral("ProbTestCategoryComboBox"));
  // Listed from 9 down to 1, so index and category add up to 9: category 9 is at index 0 and
  // category 1 at index 8. Both functions below count on this.
  for (int category = 9; category >= 1; --category)
    combo->addItem(
        platform::FromCodePage1252(MsgCategoryToName(static_cast<std::uint8_t>(category))));
  page.Layout()->addWidget(combo);
  const int field = page.Add({[combo](const TTestKeys& keys) {
                                const std::int64_t category = PageKeyNumber(keys, "MsgCategory", 0);
                                combo->setCurrentIndex(category >= 1 && category <= 9 ? static_cast<int>(9 - category) : -1);
                              },
                              [combo](TTestKeys& keys) {
                                // Empty for a stored category outside 1 to 9, which is then left
                                // as it is.
                                if (combo->currentIndex() < 0) return false;
                                keys["MsgCategory"] = std::to_string(9 - combo->currentIndex());
                                return true;
                              }});
  auto changed = page.Changed(field);
  QObject::connect(combo, &QComboBox::activated, page.Page(), [changed] { changed(); });
  return page.Finish();
}

// The mailing-list test: which lists, or one known list by its id. The radio
// and the list box are one field over "SubscribedOnly" and "UniqueListId".
TTestClassPage* MailingListPage(QWidget* parent) {
  TPageBuilder page(parent, "TMailingListTest", "Test Type is: Mailing List Test");
  QButtonGroup* group = page.RadioGroup(
      "MailingListTestRadioGroup", "Check for:",
      {"Any mailing list", "Only mailing lists you have subscribed to",
       "Only mailing lists you have NOT subscribed to", "Specific mailing list"});
  QLabel* label = page.Label("MailingListTestLabel", "Known Mailing List:");
  auto* combo = new QComboBox(page.Page());
  combo->setObjectName(QStringLiteral("MailingListTestComboBox"));
  page.Layout()->addWidget(combo);
  // A copy of all the keys, not of one text: `show` reads two of them, and it runs again after the
  // list editor closes, when no keys are handed in.
  auto shown = std::make_shared<TTestKeys>();
  auto show = [group, label, combo, shown] {
    const QSignalBlocker block(combo);
    combo->clear();
    if (std::shared_ptr<TMailingListList> lists = GlobalMailingListList())
      for (const auto& list : lists->Snapshot()) {
        std::string text = list->GetListId();
        if (text.empty()) text = list->GetDisplayName();
        // The item carries the list's UniqueId, which is what the key stores. The text is there
        // for the reader and may be the list's own id or its display name.
        combo->addItem(platform::FromCodePage1252(text),
                       QVariant::fromValue(static_cast<qulonglong>(list->UniqueId)));
      }
    const std::int64_t id = PageKeyNumber(*shown, "UniqueListId", 0);
    // An id of 0 stands for no specific list, so it is not searched for.
    const int at = id == 0 ? -1 : combo->findData(QVariant::fromValue(static_cast<qulonglong>(id)));
    combo->setCurrentIndex(at);
    // When the stored list is no longer known, nothing is found: label and box hide, and the radio
    // goes by "SubscribedOnly" instead.
    label->setVisible(at >= 0);
    combo->setVisible(at >= 0);
    const std::string subscribed = TrimText(PageKeyOf(*shown, "SubscribedOnly", "u"));
    // A list that was found outranks "SubscribedOnly". Without one, "y" selects the second button,
    // "n" the third, and "u" or another text the first.
    const int item = at >= 0 ? 3 : subscribed == "y" ? 1 : subscribed == "n" ? 2 : 0;
    group->button(item)->setChecked(true);
  };
  TTestClassPage* self = page.Page();
  auto field = std::make_shared<int>(0);
  *field = page.Add({[shown, show](const TTestKeys& keys) {
                       *shown = keys;
                       show();
                     },
                     [group, combo, self, field](TTestKeys& keys) {
                       static const char* const kSubscribed[] = {"u", "y", "n"};
                       const int item = group->checkedId();
                       if (item < 0) return false;
                       if (item < 3) {
                         keys["SubscribedOnly"] = kSubscribed[item];
                         // The id has to be cleared too. An id left behind would win when the page
                         // shows again, and the radio would jump back to "Specific mailing list".
                         keys["UniqueListId"] = "0";
                         return true;
                       }
                       // The known lists as they are now: the one chosen when it is
                       // still known, else the first.
                       std::vector<std::shared_ptr<TMailingList>> known;
                       if (std::shared_ptr<TMailingListList> lists = GlobalMailingListList())
                         known = lists->Snapshot();
                       // Without a known list the choice cannot be kept. The keys go back to any
                       // mailing list and the user is told why. True is answered all the same, so
                       // that this fallback is stored.
                       if (known.empty()) {
                         keys["SubscribedOnly"] = "u";
                         keys["UniqueListId"] = "0";
                         if (self->OnRefused) self->OnRefused(*field, kNoMailingLists);
                         return true;
                       }
                       std::uint32_t id = known.front()->UniqueId;
                       // When "Specific mailing list" has just been clicked, the hidden box may
                       // have no current item. `chosen` is then 0 and, as long as no list has that
                       // id, the first known list is stored. Once it is shown, the box appears for
                       // another choice.
                       const qulonglong chosen =
                           combo->currentIndex() < 0 ? 0 : combo->itemData(combo->currentIndex()).toULongLong();
                       for (const auto& list : known)
                         if (list->UniqueId == chosen) id = list->UniqueId;
                       // "SubscribedOnly" is left as it was. It decides the radio again should the
                       // chosen list vanish.
                       keys["UniqueListId"] = std::to_string(id);
                       return true;
                     }});
  auto changed = page.Changed(*field);
  QObject::connect(group, &QButtonGroup::idClicked, self, [changed] { changed(); });
  QObject::connect(combo, &QComboBox::activated, self, [changed] { changed(); });
  QPushButton* edit = page.Button("EditMailListsTestButton", "Edit List of Known Mailing Lists...");
  QObject::connect(edit, &QPushButton::clicked, self, [self, show] {
    EditMailingLists(self);
    // The editor may have added, renamed or removed lists. The box is rebuilt from the keys shown
    // last, and nothing is stored by this.
    show();
  });
  return page.Finish();
}

// The mailbox test: one item per remote account of all local accounts,
// checked when the test names the account's id.
TTestClassPage* MailBoxPage(QWidget* parent) {
  TPageBuilder page(parent, "TMailBoxTest", "Test Type is: Mailbox Test");
  page.Label("MailBoxTestLabel", "Messages received from the checked mailboxes:");
  auto* list = new QListWidget(page.Page());
  list->setObjectName(QStringLiteral("MailBoxTestCheckListBox"));
  page.Layout()->addWidget(list, 1);
  // The account's id is kept under this role beside the address that is shown. The key holds ids,
  // so two accounts with the same address stay apart.
  constexpr int kIdRole = Qt::UserRole + 1;
  const int field = page.Add(
      {[list](const TTestKeys& keys) {
         // Filling the list changes items, and each change would emit itemChanged. A store in the
         // middle would read a list that is not complete yet and write too few ids.
         const QSignalBlocker block(list);
         TStringList ids;
         ids.SetCommaText(PageKeyOf(keys, "UniqueIds"));
         TRemoteAccountList accounts;
         // The accounts are collected anew each time the page shows, so the rows follow accounts
         // added or removed meanwhile.
         GlobalLocalAccounts().CollectRemoteAccounts(accounts);
         list->clear();
         for (const TRemoteAccountRef& account : accounts) {
           auto* item =
               new QListWidgetItem(platform::FromCodePage1252(account->GetEmailAddress()), list);
           item->setData(kIdRole, platform::FromCodePage1252(account->UniqueId()));
           item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
           // IndexOf is negative for an id the test does not name. With "a1,b2" stored, the
           // accounts with the ids a1 and b2 are checked and the others are not.
           item->setCheckState(ids.IndexOf(account->UniqueId()) >= 0 ? Qt::Checked : Qt::Unchecked);
         }
       },
       [list](TTestKeys& keys) {
         // The key is written anew from the checked rows. An id whose account has no row any more
         // is thus not carried along when a box is changed. With no box checked the list of ids is
         // empty.
         TStringList ids;
         for (int i = 0; i < list->count(); ++i)
           if (list->item(i)->checkState() == Qt::Checked)
             ids.Add(platform::ToCodePage1252(list->item(i)->data(kIdRole).toString()));
         keys["UniqueIds"] = ids.CommaText();
         return true;
       }});
  auto changed = page.Changed(field);
  QObject::connect(list, &QListWidget::itemChanged, page.Page(), [changed] { changed(); });
  return page.Finish();
}

// The DCC page: the editor's button with the checksum library, else the
// warning and "Install Dcc", which says where the library comes from.
TTestClassPage* DccPage(QWidget* parent) {
  TPageBuilder page(parent, "TDccTest", "Test Type is: Distributed Checksum Clearinghouse");
  QLabel* warning = page.Label("DccWarningLabel", kDccLibraryMissing);
  QPushButton* button = page.Button("EditDccTestButton", "Edit Test...");
  // Asked again each time the page shows, so warning and caption follow the library's present
  // state. The object name stays "EditDccTestButton" under both captions, as TRulesTestPage
  // searches for it.
  page.ShowOnly([warning, button](const TTestKeys&) {
    const bool loaded = LoadDccLibrary();
    warning->setVisible(!loaded);
    button->setText(QString::fromLatin1(loaded ? "Edit Test..." : "Install Dcc"));
  });
  QObject::connect(button, &QPushButton::clicked, page.Page(), [] {
    // Speaks up just for the missing library. With the library loaded this handler does nothing,
    // and the one connected by TRulesTestPage opens the editor.
    if (!LoadDccLibrary()) InformInRulesTab(kDccLibraryReinstall);
  });
  return page.Finish();
}

// The general descriptions: the new-test dialog shows the same texts.
constexpr const char* kDnsDescription =
    "A DNS database is an on-line database of email servers which fall into some category or "
    "other. Most list servers known to relay spam or to be open to anyone. The test looks up the "
    "servers a message passed through in the database you choose, or in every enabled one, and "
    "passes when a server is listed.";
constexpr const char* kTagValueDescription =
    "Checking the value of an email header tag is a powerful tool. Choose the header tag and the "
    "text to look for, or a phrase list; the test passes when the header holds the text. A text "
    "may use * and ? as wildcards.";
constexpr const char* kLogicalDescription =
    "A logical test enables you to combine two or more Test to create a new Test. Each term names "
    "a test and how its answer joins the others (AND, OR, XOR, or their negations); the terms are "
    "judged in order.";
constexpr const char* kBodyTextDescription =
    "This test searches the body of the incoming message for occurances of the specified phrase "
    "or list of phrases. It can look at the plain text only, or at the text with its formatting "
    "(decoded).";
constexpr const char* kIPCheckDescription =
    "This test is similar to the DNS Database Lookup except that instead of checking a remote "
    "database, it checks either a single IP range or a list of IP ranges that you supply. Choose "
    "which server of the Received lines to test.";
constexpr const char* kAttachDescription =
    "This test checks the name of each attachment against the search text you provide. It can "
    "also pass on the risk of the attachment's file type and on signs of disguise: several file "
    "extensions, many spaces in the name, a MIME type that hides the real risk, or a class id as "
    "the extension.";

}  // namespace

// Built at the first call and kept until the program ends, so callers may hold on to the reference
// and to entries in it. A new class of test needs a row here with its class name, heading, general
// description (empty for none) and builder. Class name and heading also stand in the builder, so a
// change has to be made in both places.
const std::vector<TTestClassEntry>& TestClassTable() {
  static const std::vector<TTestClassEntry> table = {
      {"TBlackHoleTest", "Test Type is: DNS database lookup", kDnsDescription,
       &BlackHolePage},
      {"TTagValueTest", "Test Type is: Header Tag Value", kTagValueDescription, &TagValuePage},
      {"TLogicalTest", "Test Type is: Logical Test", kLogicalDescription,
       [](QWidget* p) {
         // ButtonPage needs more than the parent widget, which is all a builder in the table is
         // given, so a lambda supplies the rest.
         return ButtonPage(p, "TLogicalTest", "Test Type is: Logical Test", "EditLogicalTestButton",
                           "Edit Logical Test...");
       }},
      {"TBodyTextTest", "Test Type is: Message Contains Text", kBodyTextDescription, &BodyTextPage},
      {"TIPCheckTest", "Test Type is: Sender IP Check", kIPCheckDescription,
       &IPCheckPage},
      {"THTMLCheck", "Test Type is: HTML Check", "",
       &HtmlCheckPage},
      {"TAttachNameCheck", "Test Type is: Attachment Check", kAttachDescription,
       &AttachNamePage},
      {"TQCHCategoryTest", "Test Type is: Quorvantis Category Check", "",
       &QchCategoryPage},
      {"TQCHUniquenessTest", "Test Type is: Quorvantis Uniqueness Check", "",
       &QchUniquenessPage},
      {"TContainsUnblockCodeTest", "Test Type is: Contains Unblock Code", "",
       [](QWidget* p) {
         return NoExtraPage(p, "TContainsUnblockCodeTest", "Test Type is: Contains Unblock Code");
       }},
      {"TBouncedUnblockCodeTest", "Test Type is: Bounced Unblock Code", "",
       [](QWidget* p) {
         return NoExtraPage(p, "TBouncedUnblockCodeTest", "Test Type is: Bounced Unblock Code");
       }},
      {"TMsgSizeTest", "Test Type is: Message Size Check", "", &MsgSizePage},
      {"TMyAddrTest", "Test Type is: Contains My Address", "",
       [](QWidget* p) { return NoExtraPage(p, "TMyAddrTest", "Test Type is: Contains My Address"); }},
      {"TValidRetAddrTest", "Test Type is: Check Return Address", "", &ValidRetAddrPage},
      {"TQuorInfoTest", "Test Type is: Quorvantis Info Tag", "", &QuorInfoPage},
      {"TDccTest", "Test Type is: Distributed Checksum Clearinghouse", "",
       &DccPage},
      {"TSumTest", "Test Type is: Weighted Combination Test", "",
       [](QWidget* p) {
         return ButtonPage(p, "TSumTest", "Test Type is: Weighted Combination Test",
                           "EditSumTestButton", "Edit Weighted Combination Test...");
       }},
      {"TDictionaryAttackTest", "Test Type is: Dictionary Attack", "",
       &DictionaryAttackPage},
      {"TRegularExpressionTest", "Test Type is: Regular Expression Test", "", &RegExPage},
      {"TSpamAssassinTest", "Test Type is: Spam Assassin Test", "", &SpamAssassinPage},
      {"TBlackWhiteTest", "Test Type is: Black/White List Test", "", &BlackWhitePage},
      {"TMailingListTest", "Test Type is: Mailing List Test", "",
       &MailingListPage},
      {"TCategoryProbabilityTest", "Test Type is: Category Probability Test", "",
       &CategoryProbabilityPage},
      {"TMailBoxTest", "Test Type is: Mailbox Test", "",
       &MailBoxPage},
  };
  return table;
}

const TClassPageEntry* FindClassPageEntry(const std::vector<TClassPageEntry>& table,
                                          const std::string& className) {
  // The first row with the name wins. The answer points into the caller's table and is valid as
  // long as that table lives unchanged; a class without a row gives null, which the caller has to
  // check.
  for (const TClassPageEntry& entry : table)
    if (className == entry.ClassName) return &entry;
  return nullptr;
}

}  // namespace halvorn
