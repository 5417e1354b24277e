/*
 * Builds the Qt page on which the settings of one test class are edited, and holds the table that
 * maps each class name to its heading, description and page factory. A page is a list of fields,
 * each a pair of lambdas: the first shows stored keys in a control, the second writes the control
 * back into the keys and answers false when it leaves them as they were. A control's signal only
 * reports its field's index through the page's OnChanged; nothing here writes keys on its own.
 * Signals are chosen, filtered or blocked so that showing keys does not count as a change by the
 * user.
 */
#include "ui/test_pages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <limits>
#include <string>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_msg_views.h"
#include "platform/qt_text.h"

namespace halvorn {

namespace {

// Key text is Windows-1252 bytes while the widgets hold QString, so stored values cross through
// this pair in both directions.
QString PageText(const std::string& text) { return platform::FromCodePage1252(text); }
std::string PageString(const QString& text) { return platform::ToCodePage1252(text); }

// The fallback stands in only for a missing key; a key that is present but empty comes back as the
// empty string.
std::string KeyOf(const TTestKeys& keys, const std::string& key, const std::string& fallback = {}) {
  const auto found = keys.find(key);
  return found == keys.end() ? fallback : found->second;
}

// A missing key counts as off. Besides "1", the values "-1" and "true" count as on; anything else,
// such as "2" or "yes", is off.
bool KeyOn(const TTestKeys& keys, const std::string& key) {
  const std::string value = TrimText(KeyOf(keys, key));
  return value == "1" || value == "-1" || SameText1252(value, "true");
}

// A whole number of the text, trimmed; false when it is none or beyond 64
// bits.
bool PageNumber(const std::string& text, std::int64_t& number) {
  // On false the caller's number is left untouched, so a caller can set its default first and
  // ignore the answer, as the Area field of the regular expression page does.
  const std::string trimmed = TrimText(text);
  if (trimmed.empty()) return false;
  std::size_t at = trimmed[0] == '-' || trimmed[0] == '+' ? 1 : 0;
  // A lone sign has no digits and is refused, where the loop below would otherwise end at once and
  // give 0.
  if (at == trimmed.size()) return false;
  std::int64_t value = 0;
  for (; at < trimmed.size(); ++at) {
    if (trimmed[at] < '0' || trimmed[at] > '9') return false;
    // Tested before the multiplication: a value that passes can be multiplied by 10 and take a
    // last digit of up to 9 without overflowing.
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
    value = value * 10 + (trimmed[at] - '0');
  }
  // The digits were gathered as a positive number, so the negation cannot overflow either.
  number = trimmed[0] == '-' ? -value : value;
  return true;
}

// The page builder: a heading, then controls, each a field of the page.
class TPageBuilder {
 public:
  // The page belongs to its Qt parent and the layout to the page. The builder only points at them,
  // so it can be a local of a factory function and go away while the page lives on.
  TPageBuilder(QWidget* parent, const char* className, const char* heading)
      : FPage(new TTestClassPage(parent)), FLayout(new QVBoxLayout(FPage)) {
    // Object names derive from the class name: TTagValueTest gives TTagValueTestPage here and
    // TTagValueTestHeading for the label below. Renaming a class in the table changes what a
    // search by object name finds.
    FPage->setObjectName(QString::fromLatin1(className) + QStringLiteral("Page"));
    auto* label = new QLabel(QString::fromLatin1(heading), FPage);
    label->setObjectName(QString::fromLatin1(className) + QStringLiteral("Heading"));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    FLayout->addWidget(label);
  }
  TTestClassPage* Page() { return FPage; }
  QVBoxLayout* Layout() { return FLayout; }

  // Controls appear from top to bottom in the order of the builder calls. The label is returned
  // for pages that change its text later, as the threshold text of the slider page does.
  QLabel* Label(const char* name, const char* text) {
    auto* label = new QLabel(QString::fromLatin1(text), FPage);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    FLayout->addWidget(label);
    return label;
  }
  // The returned index is the field's position in Fields and is what OnChanged later receives.
  // Fields are only appended here; inserting or removing one would make the indexes already
  // captured by signal handlers point at the wrong field.
  int Add(TTestPageField field) {
    FPage->Fields.push_back(std::move(field));
    return static_cast<int>(FPage->Fields.size()) - 1;
  }
  // Reports field i's whole change to the test page.
  std::function<void()> Changed(int field) {
    // The lambda takes the page pointer, not the builder's this, because the builder is gone by
    // the time a signal arrives. OnChanged is looked up at each call, so the owner may set it
    // after the page is built, and without one a change is dropped.
    TTestClassPage* page = FPage;
    return [page, field] {
      if (page->OnChanged) page->OnChanged(field);
    };
  }

  // An editable combo box for a text key; "changed" when an item is chosen
  // or the field is left / Enter pressed.
  QComboBox* TextCombo(const char* name, const char* label, const std::string& key,
                       const std::vector<std::string>& items) {
    // The caption is a separate label named after the combo box with "Label" added; a null caption
    // leaves it out.
    if (label != nullptr) Label((std::string(name) + "Label").c_str(), label);
    auto* combo = new QComboBox(FPage);
    combo->setObjectName(QString::fromLatin1(name));
    combo->setEditable(true);
    // Without this, pressing Enter would add the typed text to the drop-down list, which is meant
    // to hold only the suggestions given here.
    combo->setInsertPolicy(QComboBox::NoInsert);
    for (const std::string& item : items) combo->addItem(PageText(item));
    FLayout->addWidget(combo);
    // The text need not be one of the items: whatever is stored is shown as it stands. Setting it
    // also clears the line edit's modified flag, so leaving the field after a mere load reports
    // nothing.
    const int field = Add({[combo, key](const TTestKeys& keys) {
                             combo->setEditText(PageText(KeyOf(keys, key)));
                           },
                           [combo, key](TTestKeys& keys) {
                             // The text is stored untrimmed, and an emptied field stores an empty
                             // value instead of removing the key.
                             keys[key] = PageString(combo->currentText());
                             return true;
                           }});
    auto changed = Changed(field);
    // Qt emits activated only for a choice made by the user, not for text set by the program, so
    // loading stays silent.
    QObject::connect(combo, &QComboBox::activated, FPage, [changed] { changed(); });
    QObject::connect(combo->lineEdit(), &QLineEdit::editingFinished, FPage,
                     [combo, changed] {
                       // editingFinished also comes when the field loses focus without an edit,
                       // and again after Enter when the focus then moves on. The modified flag
                       // lets only real edits through, and it is cleared before the report so that
                       // a handler which moves the focus does not cause a second one.
                       if (combo->lineEdit()->isModified()) {
                         combo->lineEdit()->setModified(false);
                         changed();
                       }
                     });
    return combo;
  }

  // A phrase-list choice: the names of the global lists of the types.
  QComboBox* PhraseCombo(const char* name, const char* label, const std::string& key,
                         std::initializer_list<std::uint8_t> types) {
    // The names are read once, while the page is built; a list added later is not offered until
    // the page is made again. With no global lists the box is merely empty and text can still be
    // typed. A chosen name is stored under the key just like typed text.
    std::vector<std::string> names;
    if (std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList())
      for (const auto& list : lists->Snapshot())
        for (std::uint8_t type : types)
          if (list->ListType() == type) names.push_back(list->Name());
    return TextCombo(name, label, key, names);
  }

  // A radio group over one key: item i stores values[i]; shown as the item
  // whose value equals the stored one (none when no item has it).
  QGroupBox* Radio(const char* name, const char* caption, const std::string& key,
                   const std::vector<std::string>& items, const std::vector<std::string>& values) {
    // The items and values run in parallel and must have the same length: a missing value would be
    // read out of range on storing, and a surplus one would look up a button that does not exist.
    // A caller that reorders the captions must reorder the values with them.
    auto* box = new QGroupBox(QString::fromLatin1(caption), FPage);
    box->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(box);
    auto* group = new QButtonGroup(box);
    group->setExclusive(true);
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto* radio = new QRadioButton(PageText(items[i]), box);
      radio->setObjectName(QString::fromLatin1(name) + QStringLiteral("Item%1").arg(i));
      layout->addWidget(radio);
      // The button's id is its index in items, and both lambdas below use it to go between a
      // button and its value.
      group->addButton(radio, static_cast<int>(i));
    }
    FLayout->addWidget(box);
    const int field = Add({[group, key, values](const TTestKeys& keys) {
                             const std::string stored = TrimText(KeyOf(keys, key));
                             // An exclusive group refuses to uncheck its checked button. It is
                             // opened for a moment so that all can be cleared; otherwise the
                             // choice of the keys shown before would stay when the new value
                             // matches no item.
                             group->setExclusive(false);
                             for (QAbstractButton* button : group->buttons()) button->setChecked(false);
                             group->setExclusive(true);
                             // The trimmed text must match exactly. With values "1" and "0", a
                             // stored "0" checks the second item, while "01" or a missing key
                             // checks none.
                             for (std::size_t i = 0; i < values.size(); ++i)
                               if (values[i] == stored) group->button(static_cast<int>(i))->setChecked(true);
                           },
                           [group, key, values](TTestKeys& keys) {
                             const int chosen = group->checkedId();
                             // With nothing checked the key keeps its stored value, so one that no
                             // item stands for survives until the user picks an item.
                             if (chosen < 0) return false;
                             keys[key] = values[static_cast<std::size_t>(chosen)];
                             return true;
                           }});
    auto changed = Changed(field);
    // idClicked comes from the user's clicks and not from setChecked, so the unchecking and
    // checking of a load reports nothing.
    QObject::connect(group, &QButtonGroup::idClicked, FPage, [changed] { changed(); });
    return box;
  }

  // Reading is wider than writing: a stored "-1" or "true" shows as checked and becomes "1" once
  // the field is stored.
  QCheckBox* Check(const char* name, const char* caption, const std::string& key) {
    auto* box = new QCheckBox(QString::fromLatin1(caption), FPage);
    box->setObjectName(QString::fromLatin1(name));
    FLayout->addWidget(box);
    const int field = Add({[box, key](const TTestKeys& keys) { box->setChecked(KeyOn(keys, key)); },
                           [box, key](TTestKeys& keys) {
                             keys[key] = box->isChecked() ? "1" : "0";
                             return true;
                           }});
    auto changed = Changed(field);
    // clicked is used rather than toggled because toggled would also fire when a load changes the
    // state.
    QObject::connect(box, &QCheckBox::clicked, FPage, [changed] { changed(); });
    return box;
  }

  // The stretch takes the spare height and keeps the controls together at the top. It has to be
  // the last call, since a widget added later would land below the gap.
  void Finish() { FLayout->addStretch(); }

 private:
  // Must stay declared before FLayout: members are initialised in this order, and the layout is
  // constructed on the page.
  TTestClassPage* FPage;
  QVBoxLayout* FLayout;
};

// The page has no field at all, so there is nothing to show or store and the test's keys are not
// touched through it.
TTestClassPage* NoExtraPage(QWidget* parent, const char* className, const char* heading) {
  TPageBuilder page(parent, className, heading);
  page.Label((std::string(className) + "NoExtraLabel").c_str(), kNoExtraInformation);
  page.Finish();
  return page.Page();
}

// Pages whose controls come with the test editors: the heading and the
// button, disabled until then.
TTestClassPage* ButtonPage(QWidget* parent, const char* className, const char* heading,
                           const char* buttonName, const char* caption) {
  TPageBuilder page(parent, className, heading);
  auto* button = new QPushButton(QString::fromLatin1(caption), page.Page());
  button->setObjectName(QString::fromLatin1(buttonName));
  // No signal is connected to the button and no field is added, so the page itself neither reports
  // changes nor alters keys.
  button->setEnabled(false);
  page.Layout()->addWidget(button);
  page.Finish();
  return page.Page();
}

// A page whose controls are not here yet: the heading, and the test keeps
// its stored keys.
TTestClassPage* HeadingPage(QWidget* parent, const char* className, const char* heading) {
  TPageBuilder page(parent, className, heading);
  page.Finish();
  return page.Page();
}

// Field 0 is the tag and field 1 the value. Both boxes are editable, so a header outside the
// suggestions can be typed, and the value may be plain text or the name of a phrase list of either
// type.
TTestClassPage* TagValuePage(QWidget* parent) {
  TPageBuilder page(parent, "TTagValueTest", "Test Type is: Header Tag Value");
  page.TextCombo("TestTagValueTagComboBox", "Header Tag:", "Tag",
                 {"Subject", "From", "To", "cc", "Received", "Importance", "Content-Type",
                  "Content-Transfer-Encoding", "Date", "Reply-To", "Message-ID", "X-Mailer",
                  "X-Priority", "X-MSMail-Priority", "Comments", "In-Reply-To", "References",
                  "Apparently-To", "Received", "MIME-Version", "Content-Disposition", "Sender"});
  page.PhraseCombo("TestTagValueValueComboBox", "Value:", "Value", {pltStrings, pltEmailAddress});
  page.Finish();
  return page.Page();
}

// InlineOnly is "1" for the plain text and "0" for the text with formatting. When the key is
// missing neither button is checked, and it stays missing until the user picks one.
TTestClassPage* BodyTextPage(QWidget* parent) {
  TPageBuilder page(parent, "TBodyTextTest", "Test Type is: Message Contains Text");
  page.PhraseCombo("TestBodyTextComboBox", "Text to Search for:", "Value", {pltStrings});
  page.Radio("TestBodyTextRadioGroup", "Search In...", "InlineOnly",
             {"Plain text in the Body of the Message Only",
              "Message Text Including Formatting (decoded only)"},
             {"1", "0"});
  page.Finish();
  return page.Page();
}

// Uses the same key names, Tag and Value, as the header tag page, so only the test's class tells
// which kind of tag the stored text means.
TTestClassPage* QuorInfoPage(QWidget* parent) {
  TPageBuilder page(parent, "TQuorInfoTest", "Test Type is: Quorvantis Info Tag");
  page.TextCombo("TestQuorInfoTagComboBox", "Quor Tag To Test:", "Tag",
                 {"MailBox", "SendTime", "RemoveQuorInfo", "SendAnon", "UIDL", "FailedUidl",
                  "RAccId", "MailFrom", "TargetIP", "SourceIP", "HeloName", "AuthName",
                  "AuthPassword", "UserAuthenticated", "RcptTo", "FailureNotice"});
  page.PhraseCombo("TestQuorInfoTagValueTagComboBox", "Value:", "Value",
                   {pltStrings, pltEmailAddress});
  page.Finish();
  return page.Page();
}

// UserWanted holds "1" for whitelisted and "0" for blacklisted. The ampersand in each caption
// marks the keyboard shortcut and is not shown.
TTestClassPage* BlackWhitePage(QWidget* parent) {
  TPageBuilder page(parent, "TBlackWhiteTest", "Test Type is: Black/White List Test");
  page.Radio("BlackWhiteTestRadioGroup", "Check if e-mail has been", "UserWanted",
             {"&Whitelisted", "&Blacklisted"}, {"1", "0"});
  page.Finish();
  return page.Page();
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
  // The stored level for each row of the combo box, in the same order. The last row breaks the
  // sequence: row index 3 stores "4", but row index 4 stores "9". A new row needs an entry here,
  // and the loop bound below must grow with it.
  static const char* const kLevels[] = {"1", "2", "3", "4", "9"};
  const int field = page.Add({[combo](const TTestKeys& keys) {
                                // Cleared first, so that a missing or unknown level shows as no
                                // choice instead of the one shown before. Storing then answers
                                // false and the level in the keys is kept.
                                combo->setCurrentIndex(-1);
                                const std::string stored = TrimText(KeyOf(keys, "TestLevel"));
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
  page.Finish();
  return page.Page();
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
  auto* box = new QGroupBox(QStringLiteral("Units"), page.Page());
  box->setObjectName(QStringLiteral("MsgSizeUnitTestRadioGroup"));
  auto* units = new QButtonGroup(box);
  auto* unitLayout = new QHBoxLayout(box);
  const char* names[] = {"Megabytes", "Kilobytes", "Bytes"};
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(QString::fromLatin1(names[i]), box);
    radio->setObjectName(QStringLiteral("MsgSizeUnitTestRadioGroupItem%1").arg(i));
    unitLayout->addWidget(radio);
    units->addButton(radio, i);
  }
  page.Layout()->addWidget(box);
  TTestClassPage* self = page.Page();
  // The number and its unit make up a single key, so they share one field, and a change to either
  // stores the whole size.
  const int field = page.Add(
      {[edit, units](const TTestKeys& keys) {
         std::int64_t bytes = 0;
         // A missing or unreadable size is shown as 10000000 bytes, which the steps below turn
         // into 10 Megabytes.
         if (!PageNumber(KeyOf(keys, "MaxBytes"), bytes)) bytes = 10000000;
         int unit = 2;
         std::int64_t shown = bytes;
         // The units are decimal. 2500000 does not divide by a million but does by a thousand, and
         // shows as 2500 Kilobytes; 1536 stays in Bytes. Zero divides by every unit and is kept
         // out of both branches, so it shows as 0 Bytes.
         if (bytes != 0 && bytes % 1000000 == 0) {
           unit = 0;
           shown = bytes / 1000000;
         } else if (bytes != 0 && bytes % 1000 == 0) {
           unit = 1;
           shown = bytes / 1000;
         }
         edit->setText(QString::number(shown));
         edit->setModified(false);
         units->button(unit)->setChecked(true);
       },
       [edit, units, self](TTestKeys& keys) {
         // Indexed by the button ids, so the order must remain that of the unit names above.
         static const std::int64_t kFactor[] = {1000000, 1000, 1};
         // What an empty or unreadable number becomes in each unit. All three come to the same
         // size: 10 Megabytes, 10000 Kilobytes and 10000000 Bytes.
         static const std::int64_t kDefault[] = {10, 10000, 10000000};
         // checkedId is -1 when no unit is checked, which would index before the arrays; Megabytes
         // is taken instead.
         const int unit = std::max(0, units->checkedId());
         std::int64_t number = 0;
         if (!PageNumber(PageString(edit->text()), number)) number = kDefault[unit];
         const std::int64_t bytes = number * kFactor[unit];
         // The limit depends on the unit: 2147 Megabytes are accepted and 2148 refused, as are
         // 2147483 and 2147484 Kilobytes. Zero is allowed.
         if (number < 0 || number > std::numeric_limits<std::int32_t>::max() / kFactor[unit]) {
           // The stored size is a 32-bit setting.
           if (self->OnRefused)
             self->OnRefused(0, "The size must lie between 0 and 2147483647 bytes.");
           // The key keeps its former size while the edit still shows the refused number.
           return false;
         }
         keys["MaxBytes"] = std::to_string(bytes);
         return true;
       }});
  auto changed = page.Changed(field);
  // Choosing another unit keeps the number and so changes the size: 5 Kilobytes is 5000 bytes, and
  // a click on Megabytes makes it 5000000.
  QObject::connect(units, &QButtonGroup::idClicked, page.Page(), [changed] { changed(); });
  QObject::connect(edit, &QLineEdit::editingFinished, page.Page(), [edit, changed] {
    // Leaving the field untouched must not store anything, or an unreadable stored size would be
    // replaced by the default merely shown for it.
    if (edit->isModified()) {
      edit->setModified(false);
      changed();
    }
  });
  page.Finish();
  return page.Page();
}

TTestClassPage* SpamAssassinPage(QWidget* parent) {
  TPageBuilder page(parent, "TSpamAssassinTest", "Test Type is: Spam Assassin Test");
  auto* slider = new QSlider(Qt::Horizontal, page.Page());
  slider->setObjectName(QStringLiteral("SAThresholdTrackBar"));
  // The slider counts tenths of a point, so the range is -5 to 10 points. The lowest position has
  // a meaning of its own, see the text below.
  slider->setRange(-50, 100);
  page.Layout()->addWidget(slider);
  QLabel* label = page.Label("SAThresholdLabel", "");
  // Shared by the load and by the slider's movement. A position of 55 reads as 5.5 points, and
  // only exactly -50 gives the other text.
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
                                // Without a readable threshold the slider stands at 50, which is 5
                                // points.
                                if (!PageNumber(KeyOf(keys, "Threshold"), threshold)) threshold = 50;
                                // Unlike the click signals of the other controls, valueChanged
                                // also fires for setValue. Without the block, showing a test would
                                // report it as changed.
                                const QSignalBlocker block(slider);
                                // Clamped while still 64 bits wide, so that a huge stored number
                                // ends at the nearest end of the range instead of being cut to
                                // some other int.
                                slider->setValue(static_cast<int>(std::clamp<std::int64_t>(threshold, -50, 100)));
                                // The block also silences the handler that updates the label, so
                                // the text is set by hand.
                                describe(slider->value());
                              },
                              [slider](TTestKeys& keys) {
                                keys["Threshold"] = std::to_string(slider->value());
                                return true;
                              }});
  auto changed = page.Changed(field);
  // During a drag the label follows every step, but the change is held back until the release, so
  // one drag gives one report and not one for each position passed.
  QObject::connect(slider, &QSlider::valueChanged, page.Page(), [slider, describe, changed](int value) {
    describe(value);
    // Moved by a key or a click: whole at once; a drag is whole when released.
    if (!slider->isSliderDown()) changed();
  });
  QObject::connect(slider, &QSlider::sliderReleased, page.Page(), [changed] { changed(); });
  page.Finish();
  return page.Page();
}

TTestClassPage* RegExPage(QWidget* parent) {
  TPageBuilder page(parent, "TRegularExpressionTest", "Test Type is: Regular Expression Test");
  page.Label("RegExLocationLabel", "Area to Search:");
  auto* area = new QComboBox(page.Page());
  area->setObjectName(QStringLiteral("RegExLocationComboBox"));
  // The row index is the numeric value of the area and is what gets stored, so the rows must
  // follow the enumeration without gaps or sorting.
  for (int i = 0; i < kMessageAreaCount; ++i)
    area->addItem(PageText(MessageAreaName(static_cast<TMessageArea>(i))));
  page.Layout()->addWidget(area);
  const int areaField = page.Add({[area](const TTestKeys& keys) {
                                    std::int64_t value = 0;
                                    // The answer is ignored on purpose: a missing or unreadable
                                    // area leaves 0 and shows the first row. A number outside the
                                    // list shows no row, and storing then leaves the key alone.
                                    PageNumber(KeyOf(keys, "Area"), value);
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
  // Tab moves on to the next control, as in the other fields, and so cannot be typed into the
  // expression.
  memo->setTabChangesFocus(true);
  page.Layout()->addWidget(memo, 1);
  const int memoField = page.Add({[memo](const TTestKeys& keys) {
                                    // setPlainText emits the memo's change signals, which must not
                                    // be taken for typing while a test is being shown; the
                                    // modified flag is reset below for the same reason.
                                    const QSignalBlocker block(memo);
                                    std::string text = KeyOf(keys, "Expression");
                                    memo->setPlainText(PageText(text));
                                    memo->document()->setModified(false);
                                  },
                                  [memo](TTestKeys& keys) {
                                    std::string text = TrimText(PageString(memo->toPlainText()));
                                    keys["Expression"] = text;
                                    // A line break left after the trim turns the extended modifier
                                    // on, since in that mode white space in a pattern is ignored
                                    // and an expression can span lines. The key is only ever set
                                    // here, never cleared, and the check box for it is not updated
                                    // by this step.
                                    if (text.find('\n') != std::string::npos) keys["ModifierX"] = "1";
                                    return true;
                                  }});
  // No signal of the memo is connected here. Its field index is left on the widget as a dynamic
  // property, so that code which has the memo can tell which field to report.
  memo->setProperty("HalvornPageField", memoField);
  // These become fields 2 to 5, after the area and the memo, each with a modifier key of its own.
  for (const auto& [name, caption, key] :
       {std::tuple{"RegExCaseInsensitiveCheckBox", "Case Insensitive", "ModifierI"},
        std::tuple{"RegExSingleLineCheckBox", "Treat string as single line", "ModifierS"},
        std::tuple{"RegExMultiLineCheckBox", "Treat string as multiple lines", "ModifierM"},
        std::tuple{"RegExExtendedCheckBox", "Extended legability", "ModifierX"}})
    page.Check(name, caption, key);
  page.Finish();
  return page.Page();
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

// Built on the first call and never altered afterwards, so references and pointers into it stay
// valid for the rest of the program. It stores only how to make a page; no widget exists until a
// row's function is called with a parent. The heading is written both in the row and in the page's
// builder, and the two must be changed together.
const std::vector<TTestClassEntry>& TestClassTable() {
  static const std::vector<TTestClassEntry> table = {
      {"TBlackHoleTest", "Test Type is: DNS database lookup", kDnsDescription,
       [](QWidget* p) { return HeadingPage(p, "TBlackHoleTest", "Test Type is: DNS database lookup"); }},
      {"TTagValueTest", "Test Type is: Header Tag Value", kTagValueDescription, &TagValuePage},
      {"TLogicalTest", "Test Type is: Logical Test", kLogicalDescription,
       [](QWidget* p) {
         return ButtonPage(p, "TLogicalTest", "Test Type is: Logical Test", "EditLogicalTestButton",
                           "Edit Logical Test...");
       }},
      {"TBodyTextTest", "Test Type is: Message Contains Text", kBodyTextDescription, &BodyTextPage},
      {"TIPCheckTest", "Test Type is: Sender IP Check", kIPCheckDescription,
       [](QWidget* p) { return HeadingPage(p, "TIPCheckTest", "Test Type is: Sender IP Check"); }},
      {"THTMLCheck", "Test Type is: HTML Check", "",
       [](QWidget* p) { return HeadingPage(p, "THTMLCheck", "Test Type is: HTML Check"); }},
      {"TAttachNameCheck", "Test Type is: Attachment Check", kAttachDescription,
       [](QWidget* p) { return HeadingPage(p, "TAttachNameCheck", "Test Type is: Attachment Check"); }},
      {"TQCHCategoryTest", "Test Type is: Quorvantis Category Check", "",
       [](QWidget* p) {
         return HeadingPage(p, "TQCHCategoryTest", "Test Type is: Quorvantis Category Check");
       }},
      {"TQCHUniquenessTest", "Test Type is: Quorvantis Uniqueness Check", "",
       [](QWidget* p) {
         return HeadingPage(p, "TQCHUniquenessTest", "Test Type is: Quorvantis Uniqueness Check");
       }},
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
       [](QWidget* p) {
         return ButtonPage(p, "TDccTest", "Test Type is: Distributed Checksum Clearinghouse",
                           "EditDccTestButton", "Edit Test...");
       }},
      {"TSumTest", "Test Type is: Weighted Combination Test", "",
       [](QWidget* p) {
         return ButtonPage(p, "TSumTest", "Test Type is: Weighted Combination Test",
                           "EditSumTestButton", "Edit Weighted Combination Test...");
       }},
      {"TDictionaryAttackTest", "Test Type is: Dictionary Attack", "",
       [](QWidget* p) {
         return HeadingPage(p, "TDictionaryAttackTest", "Test Type is: Dictionary Attack");
       }},
      {"TRegularExpressionTest", "Test Type is: Regular Expression Test", "", &RegExPage},
      {"TSpamAssassinTest", "Test Type is: Spam Assassin Test", "", &SpamAssassinPage},
      {"TBlackWhiteTest", "Test Type is: Black/White List Test", "", &BlackWhitePage},
      {"TMailingListTest", "Test Type is: Mailing List Test", "",
       [](QWidget* p) { return HeadingPage(p, "TMailingListTest", "Test Type is: Mailing List Test"); }},
      {"TCategoryProbabilityTest", "Test Type is: Category Probability Test", "",
       [](QWidget* p) {
         return HeadingPage(p, "TCategoryProbabilityTest", "Test Type is: Category Probability Test");
       }},
      {"TMailBoxTest", "Test Type is: Mailbox Test", "",
       [](QWidget* p) { return HeadingPage(p, "TMailBoxTest", "Test Type is: Mailbox Test"); }},
  };
  return table;
}

// The name must match exactly, including case. An unknown class gives null, which the caller has
// to check; a found entry points into the static table and is not to be freed.
const TTestClassEntry* FindTestClassEntry(const std::string& className) {
  for (const TTestClassEntry& entry : TestClassTable())
    if (className == entry.ClassName) return &entry;
  return nullptr;
}

}  // namespace halvorn
