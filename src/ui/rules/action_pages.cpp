/*
 * Builds the editing page of each action class a rule can use and lists the classes in one table.
 * A page function adds its controls through TActionPageBuilder and registers with Add, per field,
 * one function that shows the action's keys and one that stores the control back into them. The
 * field number Add returns goes to Changed, whose result the control's signal calls after a user's
 * edit. A store function that answers false has left the keys alone. Showing keys must not look
 * like an edit, hence the signal blockers, modified flags and choice of user-only signals below.
 */
#include "ui/rules/action_pages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "platform/qt_text.h"
#include "processing/action_list.h"
#include "ui/rules/class_page_builder.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

// A whole number of the text, trimmed, that fits the 32 bits the actions'
// keys hold; false when it is none.
bool ActionPageNumber(const std::string& text, long long& number) {
  // The 32-bit variable sets the range: 2147483647 is accepted and 2147483648 is not. The caller's
  // number is written on success alone.
  std::int32_t value = 0;
  if (!TryStrToInt(text, value)) return false;
  number = value;
  return true;
}

// A single-line field's text as it is stored: a line break is a blank.
std::string SingleLineText(const QString& text) {
  std::string value = platform::ToCodePage1252(text);
  // The pair goes first, so that a Windows line break becomes one blank: "a\r\nb" gives "a b",
  // where replacing the characters singly would give two blanks.
  ReplaceAll("\r\n", " ", value);
  std::replace(value.begin(), value.end(), '\r', ' ');
  std::replace(value.begin(), value.end(), '\n', ' ');
  return value;
}

// Gives a memo's text the CR LF line ends it is stored with. Pairs are first folded to LF, so that
// an existing pair does not grow a second CR: "a\r\nb\nc" becomes "a\nb\nc" and then
// "a\r\nb\r\nc".
std::string ActionMemoString(const QString& text) {
  std::string value = platform::ToCodePage1252(text);
  ReplaceAll("\r\n", "\n", value);
  ReplaceAll("\n", "\r\n", value);
  return value;
}

// Suggestions for the tag box, which is editable, so a name outside this list can be typed as
// well.
const char* const kActionTagNames[] = {
    "Subject",    "From",          "To",         "cc",          "Received",
    "Importance", "Content-Type",  "Content-Transfer-Encoding",  "Date",
    "Reply-To",   "Message-ID",    "X-Mailer",   "X-Priority",  "X-MSMail-Priority",
    "Comments",   "In-Reply-To",   "References", "Apparently-To", "Received",
    "MIME-Version", "Content-Disposition", "Sender"};

// The category tabs of the probability page and the words of their keys.
struct TProbCategory {
  // The caption shown on the tab; it is also put into the sentences beside the percent field.
  const char* Tab;
  // The start of the category's two keys: "Hoax" gives "HoaxAction" and "HoaxProb". Changing a
  // word cuts the page off from values already stored under it.
  const char* Word;
};
// The order here is the tab order, and the tab's index picks the row. The training page has its
// own order, so an index from one does not fit the other.
const TProbCategory kProbCategories[] = {
    {"Commercial Spam", "CommercialSpam"}, {"Personal", "Personal"},
    {"Chain Letter", "ChainLetter"},       {"Petition", "Petition"},
    {"Urban Legend", "UrbanLegend"},       {"Bulk", "Bulk"},
    {"Hoax", "Hoax"},                      {"Joke", "Joke"},
    {"Virus", "Virus"}};

// A tag is a field name: printable, no blank, no colon.
bool IsHeaderName(const std::string& tag) {
  if (tag.empty()) return false;
  for (const char c : tag) {
    // Without the cast, a character above 127 could be negative where char is signed and would be
    // refused by the test for 32 and below. As it is, the byte 0xE9 counts as 233 and passes.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == ':') return false;
  }
  return true;
}

// The action pages' controls over the shared page builder.
class TActionPageBuilder : public TClassPageBuilder {
 public:
  using TClassPageBuilder::TClassPageBuilder;

  // Passes a refusal to whoever shows the page. OnRefused may be unset, and then the refusal is
  // silent.
  void Refuse(int field, const std::string& message) {
    if (FPage->OnRefused) FPage->OnRefused(field, message);
  }

  // A single-line text key; whole when left or on Enter.
  QLineEdit* Text(const char* name, const char* label, const std::string& key) {
    Label(QString::fromLatin1(name) + QStringLiteral("Label"), label);
    auto* edit = new QLineEdit(FPage);
    edit->setObjectName(QString::fromLatin1(name));
    FLayout->addWidget(edit);
    // A text that was just shown counts as unmodified, so passing through the field without typing
    // reports nothing.
    const int field = Add({[edit, key](const TActionKeys& keys) {
                             edit->setText(platform::FromCodePage1252(PageKeyOf(keys, key)));
                             edit->setModified(false);
                           },
                           [edit, key](TActionKeys& keys) {
                             keys[key] = SingleLineText(edit->text());
                             return true;
                           }});
    auto changed = Changed(field);
    // Qt sends editingFinished on Enter and again when the focus leaves. The flag lets the first
    // one through, and it is cleared before changed() runs, so a focus change caused by that call
    // does not report the same edit twice.
    QObject::connect(edit, &QLineEdit::editingFinished, FPage, [edit, changed] {
      if (!edit->isModified()) return;
      edit->setModified(false);
      changed();
    });
    return edit;
  }

  // A multi-line text key; the action page publishes it when it is left.
  QPlainTextEdit* Memo(const char* name, const char* label, const std::string& key) {
    Label(QString::fromLatin1(name) + QStringLiteral("Label"), label);
    auto* memo = new QPlainTextEdit(FPage);
    memo->setObjectName(QString::fromLatin1(name));
    // The Tab key moves on to the next control instead of putting a tab character into the text.
    memo->setTabChangesFocus(true);
    FLayout->addWidget(memo, 1);
    const int field = Add({[memo, key](const TActionKeys& keys) {
                             // Filling the memo would otherwise send its change signals as if the
                             // user had typed.
                             const QSignalBlocker block(memo);
                             memo->setPlainText(StoredTextForMemo(PageKeyOf(keys, key)));
                             memo->document()->setModified(false);
                           },
                           [memo, key](TActionKeys& keys) {
                             keys[key] = ActionMemoString(memo->toPlainText());
                             return true;
                           }});
    // No signal is connected here. The field number travels on the widget itself, so that code
    // which sees the memo being left can tell which field to publish.
    memo->setProperty(kMemoFieldProperty, field);
    return memo;
  }

  // A drop-down list over one integer key: item i stores i + offset; a
  // stored value no item has selects nothing.
  QComboBox* List(const char* name, const char* label, const std::string& key,
                  const std::vector<const char*>& items, int offset, int fallback) {
    Label(QString::fromLatin1(name) + QStringLiteral("Label"), label);
    auto* combo = new QComboBox(FPage);
    combo->setObjectName(QString::fromLatin1(name));
    for (const char* item : items) combo->addItem(QString::fromLatin1(item));
    FLayout->addWidget(combo);
    // The functions below outlive this call, while items is a reference to the caller's list; they
    // therefore hold a copy of the count.
    const int count = static_cast<int>(items.size());
    const int field = Add({[combo, key, offset, fallback, count](const TActionKeys& keys) {
                             long long value = fallback;
                             // Text that is no number shows the fallback. A number outside the
                             // list is kept as it is and ends as index -1: with offset 1 and nine
                             // items, 3 selects index 2, while 0 and 10 select nothing.
                             if (!ActionPageNumber(PageKeyOf(keys, key), value)) value = fallback;
                             const long long index = value - offset;
                             combo->setCurrentIndex(index >= 0 && index < count ? static_cast<int>(index) : -1);
                           },
                           [combo, key, offset](TActionKeys& keys) {
                             // With nothing selected the key is left alone, so a stored value the
                             // list does not know survives until the user picks an item.
                             if (combo->currentIndex() < 0) return false;
                             keys[key] = std::to_string(combo->currentIndex() + offset);
                             return true;
                           }});
    auto changed = Changed(field);
    // The activated signal comes from a user's choice and not from setCurrentIndex, so showing the
    // keys does not report a change.
    QObject::connect(combo, &QComboBox::activated, FPage, [changed] { changed(); });
    return combo;
  }
};

// The tag box is built by hand because it mixes a list with free text: a pick and a typed name
// arrive by different signals and end in the same store function, which is where the name is
// checked.
TActionClassPage* ModifyTagPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TModifyTagAction", "Action Type is: Modify Header Tag");
  page.Label(QStringLiteral("ActionTagModComboBoxLabel"), "Tag To Modify:");
  auto* combo = new QComboBox(page.Page());
  combo->setObjectName(QStringLiteral("ActionTagModComboBox"));
  combo->setEditable(true);
  // A typed name stays out of the drop-down list; Enter would otherwise add it there.
  combo->setInsertPolicy(QComboBox::NoInsert);
  for (const char* name : kActionTagNames) combo->addItem(QString::fromLatin1(name));
  page.Layout()->addWidget(combo);
  TActionClassPage* self = page.Page();
  const int field =
      page.Add({[combo](const TActionKeys& keys) {
                  combo->setEditText(platform::FromCodePage1252(PageKeyOf(keys, "TagToModify")));
                  combo->lineEdit()->setModified(false);
                },
                [combo, self](TActionKeys& keys) {
                  // Blanks around the name are forgiven, blanks inside it are not: " X-Mailer " is
                  // stored as "X-Mailer", while "X Mailer" is refused.
                  const std::string tag = TrimText(SingleLineText(combo->currentText()));
                  if (!IsHeaderName(tag)) {
                    // The number is written out because field has no value yet while Add's
                    // argument is being made. The tag box is the first field this page adds; a
                    // field placed before it would call for another look at this number.
                    if (self->OnRefused)
                      self->OnRefused(0, "\"" + tag + "\" is not a header name.");
                    return false;
                  }
                  keys["TagToModify"] = tag;
                  return true;
                }});
  auto changed = page.Changed(field);
  QObject::connect(combo, &QComboBox::activated, page.Page(), [changed] { changed(); });
  // Covers a typed name. As in Text, the flag is cleared before the report, so Enter followed by
  // leaving the box reports once.
  QObject::connect(combo->lineEdit(), &QLineEdit::editingFinished, page.Page(), [combo, changed] {
    if (!combo->lineEdit()->isModified()) return;
    combo->lineEdit()->setModified(false);
    changed();
  });
  page.Text("ActionTagValEdit", "Value to Set:", "Value");
  // The two lists run in parallel: "Overwrite" stores 0 and "Append" stores 1. Reordering one
  // without the other would swap the meaning of stored actions.
  page.Radio("ActionTagModRadioGroup", "", "Append", {"Overwrite", "Append"}, {"0", "1"}, "1");
  return page.Finish();
}

// The text is stored under Value and its place under Append, where 0 is the beginning of the
// subject line and 1 the end.
TActionClassPage* ModifySubjectPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TModifySubjectLineAction", "Action Type is: Modify Subject Line");
  page.Text("ActionSubjModEdit", "Text to Add To Subject Line:", "Value");
  page.Radio("ModSubjectLineLocRadioGroup", "Location", "Append", {"Beginning", "End"}, {"0", "1"},
             "0");
  return page.Finish();
}

TActionClassPage* ForwardPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TForwardAction", "Action Type is: Forward Message");
  page.Text("ActionForwardEdit", "Address to Forward Message to:", "Address");
  return page.Finish();
}

// The detail slider runs against its key: the stored level is 11 minus the slider's position, so
// the left end is level 11 and the right end level 0. The conversion stands in both functions and
// must stay the same in both.
TActionClassPage* ReportPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TReportAction", "Action Type is: Report Fact");
  page.Memo("ReportActionMemo", "Text To Add (Optional):", "UserText");
  page.Check("ReportActionCheckBox", "Add Automatically Generated Text", "IncludeTestText", true);
  page.Label(QStringLiteral("ActionReportDetailTrackBarLabel"), "Detail Level:");
  auto* slider = new QSlider(Qt::Horizontal, page.Page());
  slider->setObjectName(QStringLiteral("ActionReportDetailTrackBar"));
  slider->setRange(0, 11);
  slider->setTickPosition(QSlider::TicksBelow);
  page.Layout()->addWidget(slider);
  const int field = page.Add({[slider](const TActionKeys& keys) {
                                long long level = 2;
                                // Missing detail is read as level 2, since text that is no number
                                // falls back to it; the slider then stands at 9.
                                if (!ActionPageNumber(PageKeyOf(keys, "DetailLevel"), level)) level = 2;
                                // setValue sends valueChanged, which is connected to the report
                                // below; unblocked, showing an action would count as editing it.
                                const QSignalBlocker block(slider);
                                // The level is clamped before it is narrowed to int, so a stored
                                // 500 shows as level 11, slider position 0, and -3 as level 0,
                                // position 11.
                                slider->setValue(static_cast<int>(11 - std::clamp<long long>(level, 0, 11)));
                              },
                              [slider](TActionKeys& keys) {
                                keys["DetailLevel"] = std::to_string(11 - slider->value());
                                return true;
                              }});
  auto changed = page.Changed(field);
  // While the handle is dragged the value changes at many steps; those are held back and the
  // release reports once. Steps by keyboard or wheel have no handle held down and are reported
  // from here.
  QObject::connect(slider, &QSlider::valueChanged, page.Page(), [slider, changed] {
    if (!slider->isSliderDown()) changed();
  });
  QObject::connect(slider, &QSlider::sliderReleased, page.Page(), [changed] { changed(); });
  // The index itself is stored, 0 for the first place to 4 for the last, so new places belong at
  // the end of the list.
  page.List("ActionReportLocationComboBox", "Location:", "Location",
            {"Additional information", "Attachment information", "Match information",
             "Quorvantis Categories", "General information"},
            0, 0);
  return page.Finish();
}

TActionClassPage* MakeAttachmentPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TMakeAttachmentAction",
                          "Action Type is: Make Contents into an Attachment");
  page.Memo("ActionAttachExplaninationMemo", "Explanation To Add (Optional):", "UserText");
  page.Check("ActionInclPlainTextCheckBox", "Include Plain Text Inline", "IncludePlainText", true);
  return page.Finish();
}

// The stored values run against the order of the buttons: the first, "Send to the Pendhold",
// stores 1 and the second, "Delete Message", stores 0.
TActionClassPage* BouncePage(QWidget* parent) {
  TActionPageBuilder page(parent, "TBounceWithKeyAction", "Action Type is: Bounce With Unblock Code");
  page.Radio("UnblockActionRadioGroup", "After bouncing message ...", "SendToPendhold",
             {"Send to the Pendhold", "Delete Message"}, {"1", "0"}, "1");
  page.Memo("UnBlockCodeActionMemo", "Text To Add (Optional):", "UserText");
  return page.Finish();
}

TActionClassPage* PendholdPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TSendToPendholdAction", "Action Type is: Send to the Pendhold");
  page.Memo("PendholdActionMemo",
            "Explanation of why e-mail was sent to the Pendhold (Optional):", "UserText");
  return page.Finish();
}

TActionClassPage* DeletePage(QWidget* parent) {
  TActionPageBuilder page(parent, "TDeleteAction", "Action Type is: Delete Message");
  page.Check("ActionDelRemoteCheckBox", "Delete message from server.", "DeleteRemote", false);
  return page.Finish();
}

// The stored number is the button's position, but the middle value is the one that sends nothing:
// 0 is text, 1 nothing, 2 text and attachments.
TActionClassPage* SubmitPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TSubmitAction", "Action Type is: Submit Quor Category");
  page.Label(QStringLiteral("SubmitActionNoteLabel"), "This is for Quorvantis Administrators only");
  page.Radio("SubmitSendTextRadioGroup", "Send Text", "SendFullText",
             {"Text only", "Nothing", "Text and attachments"}, {"0", "1", "2"}, "0");
  return page.Finish();
}

// Categories are stored from 1: "Chain Letter" is 1 and "Personal" is 9. The fallback 0 matches no
// item, so an action without a category shows an empty box and stores no category until one is
// picked.
TActionClassPage* TrainPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TTrainAction", "Action Type is: Train Category");
  page.List("TrainActionCategoryComboBox", "Category", "Category",
            {"Chain Letter", "Petition", "Urban Legend", "Bulk", "Hoax", "Joke", "Virus",
             "Commercial Spam", "Personal"},
            1, 0);
  return page.Finish();
}

// The shared page of the classes that have just an explanation to edit. They differ in class name,
// heading and memo name, and write to the same key.
TActionClassPage* ExplanationPage(QWidget* parent, const char* className, const char* heading,
                                  const char* memoName) {
  TActionPageBuilder page(parent, className, heading);
  page.Memo(memoName, "Explanation To Add (Optional):", kMemoryUserTextKey);
  return page.Finish();
}

TActionClassPage* BlackWhiteActionPage(QWidget* parent) {
  TActionPageBuilder page(parent, "TBlackWhiteAction", "Action Type is: Black/White List E-mail");
  // A cleared value ("u") selects neither choice and stays until one is
  // picked.
  QButtonGroup* group = page.Radio("BlackWhiteActionRadioGroup", "Black or White", "Value",
                                   {"WhiteList (Flag as wanted)", "BlackList (Flag as unwanted)"},
                                   {"y", "n"}, "y");
  // The box is kept in a variable because its visibility depends on the radio choice; hiding it
  // does not change the key it edits.
  QCheckBox* override = page.Check("BlackWhiteActionCheckBox", "Blacklist even if currently whitelisted.",
                                   "OverrideYes", false);
  page.Check("WhitelistActionExplainCheckBox", "Add explanation to e-mail.", "AddExplanation", false);
  // The override box shows only while "BlackList" is chosen.
  TActionClassPage* self = page.Page();
  // A field without a key: showing it sets the box's visibility, and its store function answers
  // false so that nothing is written. It reads the checked button, so it has to come after the
  // radio's own field. Button 1 is "BlackList".
  self->Fields.push_back({[group, override](const TActionKeys&) {
                            override->setVisible(group->checkedId() == 1);
                          },
                          [](TActionKeys&) { return false; }});
  // Showing keys does not send idClicked, so the user's click needs this second route to the same
  // visibility test.
  QObject::connect(group, &QButtonGroup::idClicked, self,
                   [group, override] { override->setVisible(group->checkedId() == 1); });
  return page.Finish();
}

// The probability page: one category at a time; changing the tab only
// shows another category of the same keys.
TActionClassPage* AdjustProbabilityPage(QWidget* parent) {
  // Two keys per category, an action number and a percent, share one set of controls. The current
  // tab decides which pair the controls show and which pair the store functions write.
  TActionPageBuilder page(parent, "TAdjustProbability", "Action Type is: Adjust Category Probability");
  TActionClassPage* self = page.Page();
  auto* tabs = new QTabBar(self);
  tabs->setObjectName(QStringLiteral("CatProbTabControl"));
  for (const TProbCategory& category : kProbCategories) tabs->addTab(QString::fromLatin1(category.Tab));
  tabs->setExpanding(false);
  // The nine categories show whole at the page's size; squeezed below it the
  // captions shorten rather than hide behind scroll arrows.
  tabs->setUsesScrollButtons(false);
  tabs->setElideMode(Qt::ElideRight);
  page.Layout()->addWidget(tabs);
  // This group is tied to no key of its own; its button ids, 0 to 4, are the numbers stored under
  // the category's Action key.
  QButtonGroup* group = page.RadioGroup("AddSubProbRadioGroup", "",
                                        {"Leave unmodified", "Auto adjust", "Set", "Add", "Subtract"});
  auto* line = new QHBoxLayout;
  auto* label1 = new QLabel(self);
  label1->setObjectName(QStringLiteral("ProbLabel1"));
  auto* percent = new QLineEdit(self);
  percent->setObjectName(QStringLiteral("PercentProbMaskEdit"));
  percent->setMaxLength(4);
  percent->setMaximumWidth(60);
  auto* label2 = new QLabel(self);
  label2->setObjectName(QStringLiteral("ProbLabel2"));
  label2->setWordWrap(true);
  line->addWidget(label1);
  line->addWidget(percent);
  line->addWidget(label2, 1);
  page.Layout()->addLayout(line);

  // A copy of the keys last shown, shared by the functions below so that a tab change can fill the
  // controls without being handed keys. Showing keys is what renews it, so an edit appears on
  // returning to its tab once the changed keys have been shown again.
  auto shown = std::make_shared<TActionKeys>();
  // The labels and the percent field follow the chosen adjustment.
  auto labels = [tabs, group, label1, label2, percent] {
    const std::string t = platform::ToCodePage1252(tabs->tabText(tabs->currentIndex()));
    // The id is -1 when no button is checked; both captions then stay empty.
    const int choice = group->checkedId();
    std::string one, two;
    switch (choice) {
      case 0:
        two = "Leave the probability that the messages is a " + t + " unchanged";
        break;
      case 1:
        two = "Automatically adjust the probability that the messages is a " + t;
        break;
      case 2:
        one = "Set the probability  that the messages is a " + t + " to:";
        two = "percent";
        break;
      case 3:
        one = "Add:";
        two = "percent to the probability  that the messages is a " + t;
        break;
      case 4:
        one = "Subtract:";
        two = "percent from the probability that the messages is a " + t;
        break;
      default:
        break;
    }
    // Choices 2, 3 and 4 take a number. For 0, 1 and -1 the percent field and the caption before
    // it are hidden.
    const bool number = choice >= 2;
    label1->setText(platform::FromCodePage1252(one));
    label2->setText(platform::FromCodePage1252(two));
    label1->setVisible(number);
    percent->setVisible(number);
  };
  auto word = [tabs] {
    // The index is kept inside the nine rows of kProbCategories; a bar without a current tab
    // answers -1 and is read as the first. The 8 has to follow the table's length.
    const int index = std::clamp(tabs->currentIndex(), 0, 8);
    return std::string(kProbCategories[index].Word);
  };
  // Fills the controls for the current tab. The captions come last, because they depend on the
  // button that has just been checked.
  auto showCategory = [shown, word, group, percent, labels] {
    long long action = 0, prob = 0;
    if (!ActionPageNumber(PageKeyOf(*shown, word() + "Action"), action)) action = 0;
    if (!ActionPageNumber(PageKeyOf(*shown, word() + "Prob"), prob)) prob = 0;
    // A stored number without a button, such as 7, checks nothing. Without this step the choice of
    // the category shown before would stay checked and look like this one's.
    ClearRadios(group);
    if (QAbstractButton* button = group->button(static_cast<int>(action))) button->setChecked(true);
    // A missing or unreadable percent is shown as 0.
    percent->setText(QString::number(prob));
    percent->setModified(false);
    labels();
  };
  // This field shows the whole page, choice and percent together, and stores the choice alone.
  const int actionField = page.Add({[shown, showCategory](const TActionKeys& keys) {
                                      *shown = keys;
                                      showCategory();
                                    },
                                    [group, word](TActionKeys& keys) {
                                      // An unknown stored choice leaves no button checked and is
                                      // kept until the user picks one.
                                      if (group->checkedId() < 0) return false;
                                      keys[word() + "Action"] = std::to_string(group->checkedId());
                                      return true;
                                    }});
  // Its show function is empty because the field before it has already filled the percent. It
  // exists so that an edit of the percent can be reported and stored apart from the choice.
  const int probField = page.Add({[](const TActionKeys&) {},
                                  [percent, word](TActionKeys& keys) {
                                    // A text that is not a number stores 0.
                                    long long value = 0;
                                    if (!ActionPageNumber(platform::ToCodePage1252(percent->text()),
                                                          value))
                                      value = 0;
                                    keys[word() + "Prob"] = std::to_string(value);
                                    return true;
                                  }});
  auto actionChanged = page.Changed(actionField);
  auto probChanged = page.Changed(probField);
  // The captions change first, so the percent field is already shown or hidden when the change is
  // reported.
  QObject::connect(group, &QButtonGroup::idClicked, self, [labels, actionChanged] {
    labels();
    actionChanged();
  });
  // Leaving the field unedited must not store its number again; the modified flag decides, and it
  // is cleared before the report.
  QObject::connect(percent, &QLineEdit::editingFinished, self, [percent, probChanged] {
    if (!percent->isModified()) return;
    percent->setModified(false);
    probChanged();
  });
  // Connected after the tabs were added, since adding the first tab already makes it current and
  // would send this signal.
  QObject::connect(tabs, &QTabBar::currentChanged, self, [showCategory] { showCategory(); });
  return page.Finish();
}

// The combination page: the actions it performs, checked and in order,
// then the other actions unchecked. Checking appends at the end of the
// sequence; unchecking removes; Up and Down swap two checked neighbours.
TActionClassPage* CombinationPage(QWidget* parent) {
  // The rows are the data: the checked rows, from the top, are the steps in order, and their texts
  // are the names stored as Action1, Action2 and so on. Checked rows stand above unchecked ones,
  // and the handlers below keep it that way by moving rows.
  TActionPageBuilder page(parent, "TCombinationAction", "Action Type is: Combination Action");
  TActionClassPage* self = page.Page();
  auto* row = new QHBoxLayout;
  auto* list = new QListWidget(self);
  list->setObjectName(QStringLiteral("ComboActionCheckListBox"));
  row->addWidget(list, 1);
  auto* buttons = new QVBoxLayout;
  auto* up = new QPushButton(QStringLiteral("Up"), self);
  up->setObjectName(QStringLiteral("UpComboActionBitBtn"));
  auto* down = new QPushButton(QStringLiteral("Down"), self);
  down->setObjectName(QStringLiteral("DownComboActionBitBtn"));
  buttons->addWidget(up);
  buttons->addWidget(down);
  buttons->addStretch();
  row->addLayout(buttons);
  page.Layout()->addLayout(row, 1);

  // Set while the code itself changes rows or check marks, so that itemChanged is not taken for a
  // user's click. It is shared because the functions holding it outlive this call.
  auto refreshing = std::make_shared<bool>(false);
  // A button is enabled when the current row and its neighbour on that side are both checked. With
  // rows 0 to 2 checked and 3 unchecked, row 2 can go up but not down, and row 0 down but not up.
  auto buttonsFollow = [list, up, down] {
    const int at = list->currentRow();
    const auto checked = [list](int i) {
      return i >= 0 && i < list->count() && list->item(i)->checkState() == Qt::Checked;
    };
    down->setEnabled(at >= 0 && at + 1 < list->count() && checked(at) && checked(at + 1));
    up->setEnabled(at >= 1 && checked(at) && checked(at - 1));
  };
  const int field = page.Add(
      {[self, list, refreshing, buttonsFollow](const TActionKeys& keys) {
         *refreshing = true;
         // Clearing the list deletes its items, so the selection is remembered by text and looked
         // up again after refilling.
         const QString selected = list->currentItem() != nullptr ? list->currentItem()->text() : QString();
         list->clear();
         const std::shared_ptr<TActionList> actions = GlobalActionList();
         // The name of the action being edited; it is used to keep a combination from being
         // offered as a step of itself.
         const std::string own = self->property(kShownItemProperty).toString().toStdString();
         std::vector<std::string> named;
         // The steps are numbered from 1 and the first missing number ends them: with Action1,
         // Action2 and Action4 present, two steps are read.
         for (int i = 1;; ++i) {
           const auto found = keys.find("Action" + std::to_string(i));
           if (found == keys.end()) break;
           // A name no action has any longer is dropped.
           if (actions && actions->FindByName(found->second)) named.push_back(found->second);
         }
         // The list is given as the item's parent, which appends the row and hands its ownership
         // to the list.
         auto add = [list](const std::string& name, bool checked) {
           auto* item = new QListWidgetItem(platform::FromCodePage1252(name), list);
           item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
           item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
         };
         // The steps go in before the rest, in stored order, which sets up the checked block at
         // the top.
         for (const std::string& name : named) add(name, true);
         if (actions)
           for (const TActionRef& action : actions->Snapshot()) {
             const std::string name = action->Name();
             // Actions of this class are left out of the choices, as is the action being edited.
             if (action->ClassName() == "TQuorvantisAction" || action->HasName(own)) continue;
             // An action already listed as a step is not offered a second time. The comparison
             // goes through HasName, so the action decides what counts as its name, not a plain
             // comparison of text.
             if (std::any_of(named.begin(), named.end(),
                             [&](const std::string& n) { return action->HasName(n); }))
               continue;
             add(name, false);
           }
         // If the remembered row is gone, no row is made current here.
         for (int i = 0; i < list->count(); ++i)
           if (!selected.isEmpty() && list->item(i)->text() == selected) list->setCurrentRow(i);
         // Called directly, because the check marks may have changed while the current row number
         // stayed the same.
         buttonsFollow();
         *refreshing = false;
       },
       [list](TActionKeys& keys) {
         // The old steps are erased before the new ones are written. Going from three steps to two
         // would otherwise leave Action3 behind, and the show function would read it as a step.
         for (auto it = keys.begin(); it != keys.end();) {
           const std::string& key = it->first;
           // Matches "Action" followed by digits alone; a bare "Action" or a key such as
           // "ActionText" is kept.
           const bool numbered = key.size() > 6 && key.compare(0, 6, "Action") == 0 &&
                                 std::all_of(key.begin() + 6, key.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
           // Erasing makes the iterator invalid, so the loop goes on from the one erase returns.
           it = numbered ? keys.erase(it) : std::next(it);
         }
         // Counts checked rows only, so the numbers run from 1 without a gap, as reading them back
         // requires.
         int k = 0;
         for (int i = 0; i < list->count(); ++i)
           if (list->item(i)->checkState() == Qt::Checked)
             keys["Action" + std::to_string(++k)] = platform::ToCodePage1252(list->item(i)->text());
         return true;
       }});
  auto changed = page.Changed(field);
  QObject::connect(list, &QListWidget::itemChanged, self, [list, refreshing, changed](QListWidgetItem* item) {
    // Ignores the changes made while the list is being refilled or a row is being moved.
    if (*refreshing) return;
    // Checking appends the action at the end of the sequence: after the
    // last checked item; unchecking puts it after the checked ones.
    *refreshing = true;
    // The row's target is one past the last other checked row. With rows 0 to 2 checked, checking
    // row 4 gives 3, and it joins the end of the steps. Unchecking row 0 also gives 3, which the
    // next test turns into 2.
    const int from = list->row(item);
    int to = 0;
    for (int i = 0; i < list->count(); ++i)
      if (i != from && list->item(i)->checkState() == Qt::Checked) to = i + 1;
    // Taking the row out shifts the rows below it up by one, so a target further down has to
    // shrink by one as well.
    if (to > from) --to;
    if (to != from) {
      // Between these two calls the item belongs to no list; takeItem gives up ownership and
      // insertItem takes it back.
      QListWidgetItem* taken = list->takeItem(from);
      list->insertItem(to, taken);
      list->setCurrentItem(taken);
    }
    *refreshing = false;
    // Reported after the flag is off and the row is in place, so the store function reads the
    // final order. Do not use the item after this call: showing the keys again deletes the rows.
    changed();
  });
  QObject::connect(list, &QListWidget::currentRowChanged, self, [buttonsFollow] { buttonsFollow(); });
  // Moves the current step by one place, -1 for up and 1 for down. The buttons' state is not
  // relied on; the conditions are tested again here, and if they fail the buttons are brought up
  // to date and nothing is stored.
  auto swap = [list, refreshing, changed, buttonsFollow](int step) {
    const int at = list->currentRow();
    const int other = at + step;
    if (at < 0 || other < 0 || other >= list->count() ||
        list->item(at)->checkState() != Qt::Checked ||
        list->item(other)->checkState() != Qt::Checked) {
      buttonsFollow();
      return;
    }
    *refreshing = true;
    // For neighbours, taking and inserting amounts to a swap: with A, B, C and row 0 going down,
    // B, C remain and inserting at 1 gives B, A, C.
    QListWidgetItem* taken = list->takeItem(at);
    list->insertItem(other, taken);
    list->setCurrentItem(taken);
    *refreshing = false;
    // The new order is stored from here, since the move itself is hidden from the itemChanged
    // handler by the flag.
    changed();
  };
  QObject::connect(up, &QPushButton::clicked, self, [swap] { swap(-1); });
  QObject::connect(down, &QPushButton::clicked, self, [swap] { swap(1); });
  return page.Page();
}

// The general descriptions: the create-action dialog shows the same texts.
constexpr const char* kPendholdActionDescription =
    "This action sends the message to the the Pendhold mail queue where the user can check it at "
    "their leasure.\r\nMessages are eventually deleted from the Pendhold if not released by the "
    "user.";
constexpr const char* kSubjectActionDescription =
    "This action appends text to the subject line of the incoming email.  \r\nModifying the "
    "subject line is a good way to flag a message since the change is readily apparent and since "
    "many email readers will automatically sort based on the subject line.";
constexpr const char* kDeleteActionDescription =
    "This action PERMANENTLY deletes the message.  This is not recomended.  It is preferable to "
    "move the message to the Pendhold.";
constexpr const char* kAttachActionDescription =
    "This action will convert the message to an attachment. The original message travels "
    "unchanged as an attachment of a new message, whose text holds your explanation and, when "
    "you choose it, the plain text of the original.";
constexpr const char* kReportActionDescription =
    "This action adds information to the text of the message.  \r\nInformation will be "
    "automatically generated by the test that was used.  \r\nYou can also add your own text if "
    "you like.";
constexpr const char* kForwardActionDescription =
    "This action forwards the message to an address that you supply.";
constexpr const char* kTagActionDescription =
    "This action creates a new, or modifies an existing tag in the email header. Overwrite "
    "replaces the tag's value with yours; Append adds your value after the one the message has.";
constexpr const char* kBounceActionDescription =
    "This action sends the email back to the sender along with a key code.\r\nIf the sender "
    "responds with the key then message will pass the \"Contains Unblock Code\" test.\r\nIf you "
    "use this action then you should also create a rule to handle the replys.";
constexpr const char* kComboActionDescription =
    "This action simply performs a list of other actions.\r\nNote: The actions performed will "
    "stop at the first action that moves or deletes the email message.\r\nFor example if you "
    "delete or forward the message then try to modify the message the message will not be "
    "modified.\r\nTherefore the order of actions is significant";
constexpr const char* kProbActionDescription =
    "Use this action to adjust the probability that a message belongs in one of the Quorvantis "
    "categories. For each category you can leave the probability alone, let it adjust itself, "
    "set it, or add or subtract a number of percent.";
constexpr const char* kBlackWhiteActionDescription =
    "Use this action to flag the e-mail as definitely wanted or definitely unwanted. Rules set to "
    "skip whitelisted e-mail pass over a message this action whitelisted; blacklisting leaves a "
    "whitelisted message alone unless you tick \"Blacklist even if currently whitelisted.\".";
constexpr const char* kDelAttachActionDescription =
    "This action will cause any attachments to the e-mail to be permanently deleted.";
constexpr const char* kPlainActionDescription =
    "This action will remove any formatting (HTML) and convert the contents of the e-mail into "
    "plain text";

}  // namespace

// The table is made on the first call and lives to the end of the program, so pointers to its rows
// stay valid. A class name here must equal the one its page function gives the builder, and the
// heading likewise stands in both places.
const std::vector<TActionClassEntry>& ActionClassTable() {
  static const std::vector<TActionClassEntry> table = {
      {"TSendToPendholdAction", "Action Type is: Send to the Pendhold", kPendholdActionDescription,
       &PendholdPage, "Send to Pendhold"},
      {"TModifySubjectLineAction", "Action Type is: Modify Subject Line", kSubjectActionDescription,
       &ModifySubjectPage, "Modify Subject Line"},
      {"TDeleteAction", "Action Type is: Delete Message", kDeleteActionDescription, &DeletePage,
       "Delete Message"},
      {"TMakeAttachmentAction", "Action Type is: Make Contents into an Attachment",
       kAttachActionDescription, &MakeAttachmentPage, "Make Contents into an Attachment"},
      {"TReportAction", "Action Type is: Report Fact", kReportActionDescription, &ReportPage,
       "Report Fact"},
      {"TForwardAction", "Action Type is: Forward Message", kForwardActionDescription, &ForwardPage,
       "Forward Message"},
      {"TModifyTagAction", "Action Type is: Modify Header Tag", kTagActionDescription,
       &ModifyTagPage, "Modify Header Tag"},
      {"TBounceWithKeyAction", "Action Type is: Bounce With Unblock Code", kBounceActionDescription,
       &BouncePage, "Bounce With Unblock Code"},
      {"TCombinationAction", "Action Type is: Combination Action", kComboActionDescription,
       &CombinationPage, "Combination Action"},
      {"TAdjustProbability", "Action Type is: Adjust Category Probability", kProbActionDescription,
       &AdjustProbabilityPage, "Adjust Category Probability"},
      {"TBlackWhiteAction", "Action Type is: Black/White List E-mail", kBlackWhiteActionDescription,
       &BlackWhiteActionPage, "Black/White List E-mail"},
      {"TDeleteAttachmentsAction", "Action Type is: Delete Attachments", kDelAttachActionDescription,
       [](QWidget* p) {
         // The shared page needs more than a parent, so this function supplies the rest and fits
         // the table's page column.
         return ExplanationPage(p, "TDeleteAttachmentsAction", "Action Type is: Delete Attachments",
                                "DelAttachExplainMemo");
       },
       "Delete Attachments"},
      {"TMakePlainTextAction", "Action Type is: Make Plain Text", kPlainActionDescription,
       [](QWidget* p) {
         return ExplanationPage(p, "TMakePlainTextAction", "Action Type is: Make Plain Text",
                                "MakePlainTextActionExplainMemo");
       },
       "Make Plain Text"},
      {"TSubmitAction", "Action Type is: Submit Quor Category", kSubmitActionDescription,
       &SubmitPage},
      {"TTrainAction", "Action Type is: Train Category", "", &TrainPage},
  };
  return table;
}

// Picks the classes that carry a name for the user to choose by, in table order. The submit and
// train rows have none, so 13 of the 15 rows are offered; those two still have pages for actions
// that exist.
std::vector<const TActionClassEntry*> OfferedActionClasses() {
  std::vector<const TActionClassEntry*> offered;
  // The loop variable must be a reference: the addresses collected here have to be those of the
  // table's rows, not of a copy that ends with the loop step.
  for (const TActionClassEntry& entry : ActionClassTable())
    if (entry.Choice != nullptr) offered.push_back(&entry);
  return offered;
}

}  // namespace halvorn
