// The main window's user-interface modes and its Protection tab: the mode
// radio group on the Status tab, the layout each mode shows, the pause of the
// incoming processing thread while the mode changes, and the tab's controls,
// which show and write the built-in protection action ("Quorvantis Action")
// and three processing options.
//
// One value, one place: the action and the options hold the settings; a
// control shows them (ShowLiteOptions) and writes them back in its handler
// (LiteOptionsChange), the whole action in one change and the options in one
// store, so the incoming thread sees all of a change or none of it.
#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <string>

#include "foundation/log/log_sink.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/quor_thread.h"
#include "lists/file_extensions.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "lists/phrases_list_form.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "platform/string_editor.h"
#include "processing/action_list.h"
#include "processing/default_rule_set.h"
#include "processing/protection_action.h"
#include "processing/rule_list.h"
#include "processing/security_tests.h"
#include "ui/help/help_pages.h"
#include "ui/list_editors/file_ext_lookup_form.h"
#include "ui/main_window/lite_security_form.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/main_window/main_quor_form_log.h"
#include "ui/tools/status_form.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

// Each question belongs to the mode being switched to, not the one being left. They are asked
// after a click on the mode group; a mode taken from the settings is applied without them.
constexpr const char* kModeQuestionLite =
    "You are switching to Lite Mode which is simpler but less powerful. \r\n"
    "Do you wish to continue?";
constexpr const char* kModeQuestionAdvanced =
    "You are switching Advanced Mode which is more powerful but a bit more complicated.\r\n"
    "Do you wish to continue?";
constexpr const char* kModeQuestionPowerUser =
    "You are switching Power User Mode which is the most powerful but more complicated.\r\n"
    "Do you wish to continue?";
constexpr const char* kHaltingForModeText = "Halting Processing To Change Mode";
// This text and the two after it keep one rule from both sides: approving recipients or sent
// subject lines goes together with outgoing processing. This one is asked when an approval box is
// ticked while outgoing processing is off; the next two when outgoing processing is off and an
// approval box is still ticked.
constexpr const char* kOutgoingNeededQuestion =
    "This option requires that Halvorn process outgoing email which is currently disabled\r\n"
    "Would you like to re-enable it?";
constexpr const char* kStopApprovingRecipients =
    "You have requested that Halvorn whitelist people you send mail to.\r\n"
    "Would you like to disable this feature?";
constexpr const char* kStopApprovingSubjects =
    "You have requested that Halvorn whitelist subject lines you send.\r\n"
    "Would you like to disable this feature?";
constexpr const char* kSpamTagCaption =
    "Enter text you would like to be added to the subject line of spam";
// Replaces the whole description at slider position 0, where naming an action and a probability
// would mislead.
constexpr const char* kSpamOff = "All spam protection is OFF";
constexpr const char* kSecurityHintPowerUser =
    "|This tab allows you to set the security level you are comforable with by sliding the "
    "slider at the top of the page.#Suggested level for most users is 79%.";
constexpr const char* kSecurityHintOther =
    "|This tab allows you to set Halvorn's security options.#The recommended options are to "
    "Block Suspicious Attachments and Make Web Content Safe.";
// Starts with the bar because ShowModeLayout puts the caption "Check for Mail Now" in front of it.
// This variant names the Client and Server tabs, which that method shows in Power User mode; the
// other variant leaves them out.
constexpr const char* kCheckMailHintWithClient =
    "|This button causes Halvorn to fetch e-mail from your server on the internet for analysis "
    "before passing it on to your e-mail reader.#Mail is also downloaded automatically every few "
    "minutes depending on the value you have set for \"Check for mail every (minutes)\" on the "
    "\"POP3 (Incoming Mail)\" page of the \"Client\" tab.#Halvorn will also check for "
    "mail every time your mail reader checks for mail if you have the \"Check for remote mail "
    "when mail requested\" option checked on the \"POP3 Server\" page of the \"Server\" "
    "tab.";
constexpr const char* kCheckMailHintWithoutClient =
    "|This button causes Halvorn to fetch e-mail from your server on the internet for analysis "
    "before passing it on to your e-mail reader.#Halvorn will also automatically check for mail "
    "every time your mail reader checks for mail.";

// The four phrase lists of the content tabs: their built-in list index,
// page caption and object names.
struct TLitePhraseList {
  // The number the phrase list set and the built-in list descriptions are asked with. It is not
  // the position in the table, which serves as index for the control arrays.
  int BuiltIn;
  const char* Caption;
  // Object name of the list's page. The names of its description label and edit button are made
  // from it, for example LitePornoTabSheetEditButton.
  const char* Page;
  const char* RadioGroup;
  // Object name of the Lite check box, and the stem of the name of the edit button beside it.
  const char* CheckBox;
  const char* CheckCaption;
};
// The profanity list's built-in number; its radio group has a help context.
constexpr int kLiteProfanityList = 8;
// The order of the rows is a contract. LiteOptionsChange and ShowProtectionChoices pair row i with
// their own arrays of actions in the order porno, sex, profanity, miscellaneous. Moving a row
// without changing both arrays would make a control show and write another list's action. The
// built-in numbers run 5, 7, 8, 6 here, so a row can't be found by counting from the first number.
constexpr TLitePhraseList kLitePhraseListTable[] = {
    {5, "&Pornographic", "LitePornoTabSheet", "LitePornoRadioGroup", "LitePornoCheckBox",
     "Block e-mail containing porno&graphic phrases"},
    {7, "&Sexual", "LiteSexualTabSheet", "LiteSexualRadioGroup", "LiteSexCheckBox",
     "Block e-mail containing se&xual words"},
    {kLiteProfanityList, "P&rofanity", "LiteProfanityTabSheet", "LiteProfanityRadioGroup",
     "LiteProfanityCheckBox", "Block e-mail containing p&rofanity"},
    {6, "&Miscellaneous", "LiteMiscTabSheet", "LiteMiscRadioGroup", "LiteMiscPhrasesCheckBox",
     "Block e-mail containing &miscellaneous banned phrases"},
};

// A radio group: a titled box of radio buttons whose ids are their item
// indexes.
QGroupBox* ProtRadioGroup(QWidget* parent, const char* name, const char* title,
                          std::initializer_list<const char*> items, QButtonGroup*& buttons) {
  auto* box = new QGroupBox(QString::fromLatin1(title), parent);
  box->setObjectName(QString::fromLatin1(name));
  // The button group is a child of the box, so it goes when the box does and the caller's pointer
  // needs no delete.
  buttons = new QButtonGroup(box);
  buttons->setObjectName(QString::fromLatin1(name) + QStringLiteral("Buttons"));
  auto* layout = new QVBoxLayout(box);
  // Ids start at 0 and follow the order of the items. Several groups store this id directly as a
  // setting, so inserting or reordering items changes the meaning of values already saved.
  int id = 0;
  for (const char* item : items) {
    auto* radio = new QRadioButton(QString::fromLatin1(item), box);
    radio->setObjectName(QString::fromLatin1(name) + QStringLiteral("Item") + QString::number(id));
    buttons->addButton(radio, id++);
    layout->addWidget(radio);
  }
  return box;
}

// Chooses item `index` of the group; an index outside it chooses none.
void ProtChoose(QButtonGroup* buttons, int index) {
  // Setting a button this way emits no idClicked, so the program can show a value without running
  // the handler that writes it back.
  if (QAbstractButton* button = buttons->button(index)) {
    button->setChecked(true);
    return;
  }
  // An exclusive group won't let its checked button be cleared, so exclusivity is lifted for the
  // loop and restored after it. An index of -1, or 7 in a group of three, ends here with nothing
  // chosen, and checkedId then answers -1.
  buttons->setExclusive(false);
  for (QAbstractButton* button : buttons->buttons()) button->setChecked(false);
  buttons->setExclusive(true);
}

QCheckBox* ProtCheckBox(QWidget* parent, const char* name, const char* text) {
  auto* box = new QCheckBox(QString::fromLatin1(text), parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

// A label that explains a check box; a click on it toggles the box.
QLabel* ProtClickLabel(QWidget* parent, const char* name, const char* text) {
  // The label only looks clickable; a TProtLabelClicks object, attached at the end of
  // BuildProtectionTab, makes the click do something.
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

// A label that describes a setting in words: plain text, wrapped, tall
// enough for `lines` lines (none asked for when 0) so that the page does not
// jump as the text changes.
QLabel* ProtDescriptionLabel(QWidget* parent, const QString& name, int lines) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // The height is a minimum, so longer text can still grow the label. With a line spacing of 15
  // pixels, two lines ask for 15 * 2 + 4 = 34 pixels.
  if (lines > 0) label->setMinimumHeight(label->fontMetrics().lineSpacing() * lines + 4);
  return label;
}

// Positions run from 0 to `maximum` inclusive. One page step equals one tick: the spam slider,
// with 50 and 5, has a tick at 0, 5, 10 and so on up to 50, while the arrow keys still move by 1.
QSlider* ProtSlider(QWidget* parent, const char* name, int maximum, int pageStep) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(QString::fromLatin1(name));
  slider->setRange(0, maximum);
  slider->setSingleStep(1);
  slider->setPageStep(pageStep);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setTickInterval(pageStep);
  return slider;
}

// Runs `run` on a left click of the label.
class TProtLabelClicks : public QObject {
 public:
  // The label becomes the parent, so the filter lives as long as the label does. That is why the
  // callers create it with new and keep no pointer.
  TProtLabelClicks(QLabel* label, std::function<void()> run)
      : QObject(label), FRun(std::move(run)) {
    label->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The type is tested before the cast: an event of another type is not a QMouseEvent, and
    // reading its button would be undefined.
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      FRun();
      // Answering true ends the event here, so the label doesn't handle the same release as well.
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> FRun;
};

// The description of a built-in phrase list: the list's own when the set
// holds it, else the one it will be made with. Showing a page makes no
// list: a list made here would start judging mail the user never chose.
std::string ProtBuiltInListDescription(int index) {
  // An unknown number gives an empty description instead of an error. A missing set or a list not
  // yet in it falls through to the text from the built-in table, so the page has something to show
  // in either case.
  const TBuiltInPhraseListInfo* info = BuiltInPhraseListInfo(index);
  if (info == nullptr) return {};
  if (const std::shared_ptr<TPhrasesList> set = GlobalPhrasesList())
    if (const std::shared_ptr<TPhrases> list = set->FindList(info->Name))
      return list->Description();
  return info->Description;
}

// Answers -1 when nothing is chosen. The mode handler clamps that to a valid mode; other readers
// of a group's id must handle it themselves.
int ProtChosen(const QButtonGroup* buttons) {
  return buttons->checkedId();
}

}  // namespace

// ---------------------------------------------------------------------------
// Building the controls

void TMainQuorForm::BuildModeControls(QWidget* statusPage, QVBoxLayout* statusLayout) {
  // The captions stand in the order of the kUiMode constants, because the group's ids are used as
  // mode numbers from here on. The three lookups below depend on it: an id without a button would
  // give a null pointer that is used at once.
  ModeRadioGroupBox = ProtRadioGroup(statusPage, "ModeRadioGroup", "&Mode",
                                     {"&Lite", "&Advanced", "&Power User"}, ModeButtons);
  ModeLiteRadioButton = static_cast<QRadioButton*>(ModeButtons->button(kUiModeLite));
  ModeAdvancedRadioButton = static_cast<QRadioButton*>(ModeButtons->button(kUiModeAdvanced));
  ModePowerUserRadioButton = static_cast<QRadioButton*>(ModeButtons->button(kUiModePowerUser));
  // Replaces the numbered names ProtRadioGroup gave the buttons, such as ModeRadioGroupItem0.
  ModeLiteRadioButton->setObjectName(QStringLiteral("ModeLiteRadioButton"));
  ModeAdvancedRadioButton->setObjectName(QStringLiteral("ModeAdvancedRadioButton"));
  ModePowerUserRadioButton->setObjectName(QStringLiteral("ModePowerUserRadioButton"));
  // The group lays its items out in a row.
  delete ModeRadioGroupBox->layout();
  // A widget holds one layout at a time, so the column made by ProtRadioGroup had to be deleted
  // first. Deleting a layout leaves its widgets alive, and the same buttons are added to the new
  // row.
  auto* row = new QHBoxLayout(ModeRadioGroupBox);
  for (QAbstractButton* button : ModeButtons->buttons()) row->addWidget(button);
  row->addStretch();
  // A first choice for display only. ShowModeLayout later sets the button to match the mode in
  // force.
  ProtChoose(ModeButtons, kUiModeLite);
  SetHint(ModeRadioGroupBox,
          "Mode|Choose how much of Halvorn you see.#Lite shows the essentials, Advanced adds "
          "more options and Power User shows everything.");
  statusLayout->addWidget(ModeRadioGroupBox);
  // idClicked reports the user's clicks and not changes made by ProtChoose, so ShowModeLayout can
  // put the old button back after a refusal without asking the question again.
  connect(ModeButtons, &QButtonGroup::idClicked, this,
          [this](int) { ModeRadioGroupClick(TModeSender::RadioGroup); });
}

// Runs in a fixed order: pages and controls first, then the connections, then the starting values.
// The handlers read many controls at once, so a handler that ran before the last control was made
// would use a pointer not yet set.
void TMainQuorForm::BuildProtectionTab() {
  // The table and the arrays of pages, buttons and check boxes in the form are walked with the
  // same index. A row added to one side alone stops the build here.
  static_assert(std::size(kLitePhraseListTable) == kLitePhraseLists);
  ProtectionTabSheet = new QWidget(MainPageControl);
  ProtectionTabSheet->setObjectName(QStringLiteral("ProtectionTabSheet"));
  MainPageControl->addTab(ProtectionTabSheet, QStringLiteral("&Protection"));
  SetHint(ProtectionTabSheet,
          "Protection|The options on this tab decide how Halvorn protects you from spam, "
          "dangerous attachments and unwanted content.");
  auto* tabLayout = new QVBoxLayout(ProtectionTabSheet);
  ProtectionPageControl = new QTabWidget(ProtectionTabSheet);
  ProtectionPageControl->setObjectName(QStringLiteral("ProtectionPageControl"));
  tabLayout->addWidget(ProtectionPageControl);

  // A page of the protection notebook; answers the layout its controls go in,
  // one under the other.
  const auto newPage = [this](QWidget*& page, const char* name, const char* caption,
                              const char* hint) {
    // The page is taken by reference, so the member is set inside this call and the code that
    // follows can use it as parent for its controls.
    page = new QWidget(ProtectionPageControl);
    page->setObjectName(QString::fromLatin1(name));
    ProtectionPageControl->addTab(page, QString::fromLatin1(caption));
    SetHint(page, hint);
    return new QVBoxLayout(page);
  };
  // A radio group with its hint, added to `layout`.
  const auto radioGroup = [](QWidget* page, QBoxLayout* layout, const char* name, const char* title,
                             std::initializer_list<const char*> items, QButtonGroup*& buttons,
                             const char* hint) {
    // The caller passes a QBoxLayout, so the same helper stacks groups on the sender pages and
    // puts the two blocking groups side by side on the security page.
    QGroupBox* box = ProtRadioGroup(page, name, title, items, buttons);
    SetHint(box, hint);
    layout->addWidget(box);
    return box;
  };
  // A check box without a caption and the click label beside it that says
  // what it does, in `row`.
  const auto checkRow = [](QWidget* page, QBoxLayout* row, QCheckBox*& box, const char* boxName,
                           const char* accessible, QLabel*& label, const char* labelName,
                           const char* text, const char* hint) {
    box = ProtCheckBox(page, boxName, "");
    // The box has no caption of its own, so without this name a screen reader would have nothing
    // to announce for it.
    box->setAccessibleName(QString::fromLatin1(accessible));
    label = ProtClickLabel(page, labelName, text);
    SetHint(box, hint);
    // The box stays at the top of the row while the wrapped label grows downwards, and the label's
    // stretch of 1 gives it the remaining width.
    row->addWidget(box, 0, Qt::AlignTop);
    row->addWidget(label, 1);
  };
  // The row of the approved and the banned list's buttons.
  const auto listButtons =
      [](QWidget* page, QBoxLayout* layout, QPushButton*& approved, const char* approvedName,
         const char* approvedCaption, const char* approvedHint, QPushButton*& banned,
         const char* bannedName, const char* bannedCaption, const char* bannedHint) {
        auto* lists = new QHBoxLayout;
        // Both buttons are handed back through the references. LiteEditListButtonClick later
        // compares the sender with these members to find the list to open.
        approved = NewPushButton(page, nullptr, approvedName, approvedCaption);
        SetHint(approved, approvedHint);
        banned = NewPushButton(page, nullptr, bannedName, bannedCaption);
        SetHint(banned, bannedHint);
        lists->addWidget(approved);
        lists->addWidget(banned);
        lists->addStretch();
        layout->addLayout(lists);
      };

  // S&PAM
  {
    QVBoxLayout* layout =
        newPage(LiteSpamTabSheet, "LiteSpamTabSheet", "S&PAM",
                "SPAM|This tab decides how sure Halvorn must be that an e-mail is "
                "spam, and what happens to spam.");
    LiteSpamThresholdLabel = new QLabel(QStringLiteral("Spam pr&otection:"), LiteSpamTabSheet);
    LiteSpamThresholdLabel->setObjectName(QStringLiteral("LiteSpamThresholdLabel"));
    layout->addWidget(LiteSpamThresholdLabel);
    auto* sliderRow = new QHBoxLayout;
    auto* offLabel = new QLabel(QStringLiteral("Off"), LiteSpamTabSheet);
    offLabel->setObjectName(QStringLiteral("LiteSpamOffLabel"));
    // The position is the reverse of the stored threshold: SpamThreshold = 101 - position.
    // Position 0 stores 101, which no percentage reaches, so protection is off; position 50 stores
    // 51, the most aggressive setting.
    LiteSpamThresholdTrackBar = ProtSlider(LiteSpamTabSheet, "LiteSpamThresholdTrackBar", 50, 5);
    auto* highLabel = new QLabel(QStringLiteral("Aggressive"), LiteSpamTabSheet);
    highLabel->setObjectName(QStringLiteral("LiteSpamHighLabel"));
    sliderRow->addWidget(offLabel);
    sliderRow->addWidget(LiteSpamThresholdTrackBar, 1);
    sliderRow->addWidget(highLabel);
    layout->addLayout(sliderRow);
    LiteSpamThresholdLabel->setBuddy(LiteSpamThresholdTrackBar);
    SetHint(LiteSpamThresholdTrackBar,
            "Spam protection|Slide to the right to treat more e-mail as spam.#At the far left "
            "spam protection is off.");
    SpamLabel = ProtDescriptionLabel(LiteSpamTabSheet, QStringLiteral("SpamLabel"), 2);
    layout->addWidget(SpamLabel);
    LiteSpamActionLabel = new QLabel(QStringLiteral("&What to do with spam:"), LiteSpamTabSheet);
    LiteSpamActionLabel->setObjectName(QStringLiteral("LiteSpamActionLabel"));
    layout->addWidget(LiteSpamActionLabel);
    auto* actionRow = new QHBoxLayout;
    LiteSpamActionComboBox = new QComboBox(LiteSpamTabSheet);
    LiteSpamActionComboBox->setObjectName(QStringLiteral("LiteSpamActionComboBox"));
    // The index of the item is the stored SpamAction: 0 adds the tag, 1 holds the mail, 2 deletes
    // it. The text of item 0 is a placeholder that ShowLiteOptions rewrites with the user's own
    // tag.
    LiteSpamActionComboBox->addItems(
        {QStringLiteral("Add \"[SPAM]\" to the subject line of the e-mail"),
         QStringLiteral("Send the e-mail to the Pendhold"), QStringLiteral("Delete the e-mail")});
    LiteSpamActionLabel->setBuddy(LiteSpamActionComboBox);
    SetHint(LiteSpamActionComboBox,
            "What to do with spam|Choose what Halvorn does with an e-mail it judges to be spam.");
    LiteSpamModifierButton =
        NewPushButton(LiteSpamTabSheet, nullptr, "LiteSpamModifierButton", "Change &Tag...");
    SetHint(LiteSpamModifierButton,
            "Change Tag|Change the text added to the subject line of spam.");
    actionRow->addWidget(LiteSpamActionComboBox, 1);
    actionRow->addWidget(LiteSpamModifierButton);
    layout->addLayout(actionRow);
    BulkIsSpamGroupBox = new QGroupBox(QStringLiteral("Bulk Mail"), LiteSpamTabSheet);
    BulkIsSpamGroupBox->setObjectName(QStringLiteral("BulkIsSpamGroupBox"));
    // The row is the group box's own layout here, so it isn't added to the page again; the box
    // itself is added below.
    checkRow(BulkIsSpamGroupBox, new QHBoxLayout(BulkIsSpamGroupBox), LiteBulkMailCheckBox,
             "LiteBulkMailCheckBox", "Treat bulk e-mail I have not subscribed to as spam", Label140,
             "Label140",
             "I am only interested in receiving bulk mail I have listed as subcribed (with "
             "the links in its notice).  Treat all other bulk e-mail as spam.",
             "Bulk mail|Treat bulk e-mail from mailing lists you have not subscribed to as spam.");
    layout->addWidget(BulkIsSpamGroupBox);
    layout->addStretch();
  }

  // &Security
  {
    QVBoxLayout* layout =
        newPage(LiteSecurityTabSheet, "LiteSecurityTabSheet", "&Security", kSecurityHintOther);
    // Two views of security share this place, and ShowModeLayout picks one: the slider in Power
    // User mode, the two blocking groups otherwise.
    SecurityNotebook = new QStackedWidget(LiteSecurityTabSheet);
    SecurityNotebook->setObjectName(QStringLiteral("SecurityNotebook"));
    SecuritySliderPage = new QWidget(SecurityNotebook);
    SecuritySliderPage->setObjectName(QStringLiteral("SecuritySliderPage"));
    auto* sliderLayout = new QVBoxLayout(SecuritySliderPage);
    SecurityTrackBarLabel = new QLabel(QStringLiteral("Securit&y level:"), SecuritySliderPage);
    SecurityTrackBarLabel->setObjectName(QStringLiteral("SecurityTrackBarLabel"));
    // The range ends at the number of tests, not one below it, because a position means how many
    // tests are on: 0 is none and the maximum is all of them.
    SecurityTrackBar = ProtSlider(SecuritySliderPage, "SecurityTrackBar", kSecurityTestCount, 4);
    SecurityTrackBarLabel->setBuddy(SecurityTrackBar);
    SetHint(SecurityTrackBar,
            "Security level|Slide to the right to add security checks, to the left to remove "
            "them.");
    SecurityLabel = ProtDescriptionLabel(SecuritySliderPage, QStringLiteral("SecurityLabel"), 3);
    sliderLayout->addWidget(SecurityTrackBarLabel);
    sliderLayout->addWidget(SecurityTrackBar);
    sliderLayout->addWidget(SecurityLabel);
    sliderLayout->addStretch();
    SecurityNotebook->addWidget(SecuritySliderPage);

    SecurityBlockingPage = new QWidget(SecurityNotebook);
    SecurityBlockingPage->setObjectName(QStringLiteral("SecurityBlockingPage"));
    auto* blockingLayout = new QHBoxLayout(SecurityBlockingPage);
    // The item's index is stored as AttachmentBlocking, and the web content group below stores
    // HtmlBlocking the same way. Item 1 is also what LiteOptionsChange falls back to, so "Block
    // suspicious" and "Make web content safe" must stay second.
    AttachBlockRadioGroup = radioGroup(
        SecurityBlockingPage, blockingLayout, "AttachBlockRadioGroup", "Attachments",
        {"Block all", "Block suspicious", "Block dangerous", "Block nothing"}, AttachBlockButtons,
        "Attachments|Choose which attached files Halvorn removes from your e-mail.");
    HtmlBlockRadioGroup =
        radioGroup(SecurityBlockingPage, blockingLayout, "HtmlBlockRadioGroup", "Web Content",
                   {"Convert to plain text", "Make web content safe", "Do not screen web content"},
                   HtmlBlockButtons,
                   "Web content|Choose how Halvorn treats web content (HTML) in your e-mail.");
    SecurityNotebook->addWidget(SecurityBlockingPage);
    layout->addWidget(SecurityNotebook);

    LiteRulesWebBugsCheckBox =
        ProtCheckBox(LiteSecurityTabSheet, "LiteRulesWebBugsCheckBox",
                     "Block images (&web bugs) except from people I have approved");
    SetHint(LiteRulesWebBugsCheckBox,
            "Web bugs|Pictures fetched from the internet tell the sender that you read the "
            "e-mail.#Halvorn blocks them unless the sender is approved.");
    layout->addWidget(LiteRulesWebBugsCheckBox);
    auto* buttons = new QHBoxLayout;
    LiteSecurityButton = NewPushButton(LiteSecurityTabSheet, nullptr, "LiteSecurityButton",
                                       "Current Security Chec&ks...");
    SetHint(LiteSecurityButton,
            "Current Security Checks|Shows the security checks Halvorn performs and lets you "
            "turn each one on or off.");
    LiteViewFileTypesButton = NewPushButton(
        LiteSecurityTabSheet, nullptr, "LiteViewFileTypesButton", "View File Type Information...");
    SetHint(LiteViewFileTypesButton,
            "View File Type Information|Shows how dangerous Halvorn considers each type of "
            "attached file.");
    buttons->addWidget(LiteSecurityButton);
    buttons->addWidget(LiteViewFileTypesButton);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
  }

  // S&enders
  {
    QVBoxLayout* layout = newPage(LiteSendersTabSheet, "LiteSendersTabSheet", "S&enders",
                                  "Senders|Mail from approved senders is always let through; mail "
                                  "from banned senders never is.");
    listButtons(LiteSendersTabSheet, layout, LiteApprovedSendersButton, "LiteApprovedSendersButton",
                "Appr&oved Senders...", "Approved Senders|Edit the list of approved senders.",
                LiteBannedSendersButton, "LiteBannedSendersButton", "&Banned Senders...",
                "Banned Senders|Edit the list of banned senders.");
    auto* scanRow = new QHBoxLayout;
    AddAddrBookButton = NewPushButton(LiteSendersTabSheet, nullptr, "AddAddrBookButton",
                                      "Add Address Boo&k to Approved Senders List...");
    SetHint(AddAddrBookButton,
            "Add Address Book|Approves the people in the address books and sent mail of your "
            "other mail programs.#Banned senders, your own addresses and mailing lists are never "
            "approved.");
    connect(AddAddrBookButton, &QPushButton::clicked, this, [this] { AddAddrBookButtonClick(); });
    scanRow->addWidget(AddAddrBookButton);
    scanRow->addStretch();
    layout->addLayout(scanRow);
    // Makes a new row for each check box and passes the remaining arguments on as named variables,
    // so the control members are still filled through references.
    const auto senderRow = [&](auto&&... args) {
      auto* row = new QHBoxLayout;
      checkRow(LiteSendersTabSheet, row, args...);
      layout->addLayout(row);
    };
    senderRow(LiteAddRecipCheckBox, "LiteAddRecipCheckBox", "Approve the people I send e-mail to",
              AddSendersLabel, "AddSendersLabel",
              "Add the people I send e-mail to to my Approved Senders list.",
              "Approve recipients|Everyone you write to is added to your Approved Senders "
              "list.#This needs outgoing e-mail to be processed.");
    senderRow(LiteAddWhiteListedCheckBox, "LiteAddWhiteListedCheckBox",
              "Approve the friends of approved senders", FriendsOfRecipLabel, "FriendsOfRecipLabel",
              "Add the other recipients of e-mail from approved senders to my Approved Senders "
              "list.",
              "Approve friends|The people an approved sender writes to together with you are "
              "approved too.");
    // Item 1 means delete; LiteOptionsChange stores the choice as a true or false value by
    // comparing the id with 1. The banned subject group works the same way.
    LiteBannedSendersActRadioGroup = radioGroup(
        LiteSendersTabSheet, layout, "LiteBannedSendersActRadioGroup", "E-mail from banned senders",
        {"Send to the Pendhold", "Delete"}, LiteBannedSendersActButtons,
        "Banned senders|Choose what happens to e-mail from a banned sender.");
    layout->addStretch();
  }

  // Subject &Lines
  {
    QVBoxLayout* layout =
        newPage(LiteSubjectLinesTabSheet, "LiteSubjectLinesTabSheet", "Subject &Lines",
                "Subject lines|Mail with an approved subject line is always let through; mail "
                "with a banned one never is.");
    listButtons(LiteSubjectLinesTabSheet, layout, LiteApprovedSubjButton, "LiteApprovedSubjButton",
                "Appr&oved Subject Lines...",
                "Approved Subject Lines|Edit the list of approved subject lines.",
                LiteBannedSubjButton, "LiteBannedSubjButton", "&Banned Subject Lines...",
                "Banned Subject Lines|Edit the list of banned subject lines.");
    auto* row = new QHBoxLayout;
    checkRow(LiteSubjectLinesTabSheet, row, LiteApprSubjCheckBox, "LiteApprSubjCheckBox",
             "Approve the subject lines of e-mail I send", AddSubjectLineLabel,
             "AddSubjectLineLabel",
             "Add the subject lines of e-mail I send to my Approved Subject Lines list, so that "
             "replies are let through.",
             "Approve sent subject lines|The subject lines of your e-mail are approved, so "
             "replies are let through.#This needs outgoing e-mail to be processed.");
    layout->addLayout(row);
    LiteBannedSubjRadioGroup = radioGroup(
        LiteSubjectLinesTabSheet, layout, "LiteBannedSubjRadioGroup",
        "E-mail with banned subject lines", {"Send to the Pendhold", "Delete"},
        LiteBannedSubjButtons,
        "Banned subject lines|Choose what happens to e-mail with a banned subject line.");
    layout->addStretch();
  }

  // E-mail &Content: one page per phrase list (Advanced and Power User).
  {
    QVBoxLayout* layout = newPage(LiteContentTabSheet, "LiteContentTabSheet", "Email &Content",
                                  "Email Content|Choose what happens to e-mail that contains "
                                  "phrases of each banned list.");
    LiteContentPageControl = new QTabWidget(LiteContentTabSheet);
    LiteContentPageControl->setObjectName(QStringLiteral("LiteContentPageControl"));
    layout->addWidget(LiteContentPageControl);
    for (int i = 0; i < kLitePhraseLists; ++i) {
      const TLitePhraseList& list = kLitePhraseListTable[i];
      QWidget* page = new QWidget(LiteContentPageControl);
      page->setObjectName(QString::fromLatin1(list.Page));
      LiteContentPageControl->addTab(page, QString::fromLatin1(list.Caption));
      LitePhraseTabSheets[i] = page;
      auto* pageLayout = new QVBoxLayout(page);
      LitePhraseDescriptionLabels[i] = ProtDescriptionLabel(
          page, QString::fromLatin1(list.Page) + QStringLiteral("DescriptionLabel"), 0);
      pageLayout->addWidget(LitePhraseDescriptionLabels[i]);
      // These indexes are the stored action: 0 holds the mail, 1 deletes it, 2 does nothing. The
      // check boxes of Lite mode write the same numbers, 0 when ticked and 2 when not.
      LitePhraseRadioGroups[i] = radioGroup(
          page, pageLayout, list.RadioGroup, "E-mail containing these phrases",
          {"Send to the Pendhold", "Delete", "Do nothing"}, LitePhraseButtons[i],
          "Banned phrases|Choose what happens to e-mail that contains a phrase of this list.");
      if (list.BuiltIn == kLiteProfanityList)
        LitePhraseRadioGroups[i]->setProperty(kHelpContextProperty, kHelpContextLiteProfanity);
      LitePhraseEditButtons[i] = NewPushButton(page, nullptr, "", "Edi&t List...");
      LitePhraseEditButtons[i]->setObjectName(QString::fromLatin1(list.Page) +
                                              QStringLiteral("EditButton"));
      // The visible caption is the same on each page, so the accessible name says which list is
      // meant. The ampersand marks the shortcut key and is removed: "&Pornographic" becomes "Edit
      // the Pornographic list".
      LitePhraseEditButtons[i]->setAccessibleName(QStringLiteral("Edit the ") +
                                                  QString::fromLatin1(list.Caption).remove('&') +
                                                  QStringLiteral(" list"));
      SetHint(LitePhraseEditButtons[i], "Edit List|Edit the phrases of this list.");
      pageLayout->addWidget(LitePhraseEditButtons[i], 0, Qt::AlignLeft);
      pageLayout->addStretch();
    }
  }

  // E-mail &Content in Lite mode: one check box per phrase list.
  {
    // Shares its caption with the page above. ShowModeLayout shows this one in Lite mode and the
    // other one outside it, so the user sees a single Email Content page.
    QVBoxLayout* layout =
        newPage(LiteUnwantedPhrasesTabSheet, "LiteUnwantedPhrasesTabSheet", "Email &Content",
                "Email Content|Hold e-mail that contains phrases of the lists you check.");
    for (int i = 0; i < kLitePhraseLists; ++i) {
      const TLitePhraseList& list = kLitePhraseListTable[i];
      auto* row = new QHBoxLayout;
      LitePhraseCheckBoxes[i] =
          ProtCheckBox(LiteUnwantedPhrasesTabSheet, list.CheckBox, list.CheckCaption);
      SetHint(LitePhraseCheckBoxes[i],
              "Unwanted phrases|E-mail that contains a phrase of this list is sent to the "
              "Pendhold.");
      LiteUnwantedEditButtons[i] =
          NewPushButton(LiteUnwantedPhrasesTabSheet, nullptr, "", "Edit List...");
      LiteUnwantedEditButtons[i]->setObjectName(QString::fromLatin1(list.CheckBox) +
                                                QStringLiteral("EditButton"));
      LiteUnwantedEditButtons[i]->setAccessibleName(QStringLiteral("Edit the ") +
                                                    QString::fromLatin1(list.Caption).remove('&') +
                                                    QStringLiteral(" list"));
      SetHint(LiteUnwantedEditButtons[i], "Edit List|Edit the phrases of this list.");
      row->addWidget(LitePhraseCheckBoxes[i], 1);
      row->addWidget(LiteUnwantedEditButtons[i]);
      layout->addLayout(row);
    }
    layout->addStretch();
  }

  // Every control writes the action and the options at once.
  const auto change = [this](QObject* sender) {
    return [this, sender] { LiteOptionsChange(sender); };
  };
  // The signal is clicked, not toggled: setChecked from the code doesn't emit it. ShowLiteOptions
  // can therefore fill the boxes without a write, and ToggleByLabel has to call the handler
  // itself.
  for (QCheckBox* box : {LiteRulesWebBugsCheckBox, LiteBulkMailCheckBox, LiteAddRecipCheckBox,
                         LiteAddWhiteListedCheckBox, LiteApprSubjCheckBox})
    connect(box, &QCheckBox::clicked, this, change(box));
  for (QCheckBox* box : LitePhraseCheckBoxes) connect(box, &QCheckBox::clicked, this, change(box));
  for (QButtonGroup* group :
       {LiteBannedSendersActButtons, LiteBannedSubjButtons, AttachBlockButtons, HtmlBlockButtons})
    connect(group, &QButtonGroup::idClicked, this,
            [this, group](int) { LiteOptionsChange(group); });
  for (QButtonGroup* group : LitePhraseButtons)
    connect(group, &QButtonGroup::idClicked, this,
            [this, group](int) { LiteOptionsChange(group); });
  // activated fires on the user's choice and stays silent for setCurrentIndex, which the display
  // code uses.
  connect(LiteSpamActionComboBox, &QComboBox::activated, this, change(LiteSpamActionComboBox));
  // valueChanged also fires when the program moves the slider, unlike the signals used for the
  // boxes and groups. The FShowingOptions flag is what stops a display update from being written
  // back as a user's change. The label is updated before that test, so it follows the slider
  // either way.
  connect(LiteSpamThresholdTrackBar, &QSlider::valueChanged, this, [this](int) {
    LiteSpamThresholdTrackBarChange();
    LiteOptionsChange(LiteSpamThresholdTrackBar);
  });
  connect(SecurityTrackBar, &QSlider::valueChanged, this, [this](int) {
    SecurityTrackBarChange();
    LiteOptionsChange(SecurityTrackBar);
  });
  connect(LiteSpamModifierButton, &QPushButton::clicked, this,
          [this] { LiteSpamModifierButtonClick(); });
  connect(LiteSecurityButton, &QPushButton::clicked, this, [this] { LiteSecurityButtonClick(); });
  connect(LiteViewFileTypesButton, &QPushButton::clicked, this,
          [this] { FileExtensionsButtonClick(); });
  // The button travels with the click because one handler serves all the list buttons and tells
  // them apart by pointer.
  for (QPushButton* button : {LiteApprovedSendersButton, LiteBannedSendersButton,
                              LiteApprovedSubjButton, LiteBannedSubjButton})
    connect(button, &QPushButton::clicked, this,
            [this, button] { LiteEditListButtonClick(button); });
  for (QPushButton* button : LitePhraseEditButtons)
    connect(button, &QPushButton::clicked, this,
            [this, button] { LiteEditListButtonClick(button); });
  for (QPushButton* button : LiteUnwantedEditButtons)
    connect(button, &QPushButton::clicked, this,
            [this, button] { LiteEditListButtonClick(button); });
  new TProtLabelClicks(Label140, [this] { Label140Click(); });
  new TProtLabelClicks(AddSendersLabel, [this] { AddSendersLabelClick(); });
  new TProtLabelClicks(FriendsOfRecipLabel, [this] { FriendsOfRecipLabelClick(); });
  new TProtLabelClicks(AddSubjectLineLabel, [this] { AddSubjectLineLabelClick(); });
  // Refreshes texts that may have gone out of date while the page was hidden, such as the spam
  // description, which quotes the chosen action.
  connect(ProtectionPageControl, &QTabWidget::currentChanged, this, [this](int index) {
    QWidget* page = ProtectionPageControl->widget(index);
    if (page == LiteUnwantedPhrasesTabSheet) LiteUnwantedPhrasesTabSheetShow();
    if (page == LiteSecurityTabSheet) SecurityTrackBarChange();
    if (page == LiteSpamTabSheet) LiteSpamThresholdTrackBarChange();
    ShowHintPageControlChange(ProtectionPageControl);
  });
  connect(LiteContentPageControl, &QTabWidget::currentChanged, this, [this](int index) {
    LitePhraseTabSheetShow(LiteContentPageControl->widget(index));
    ShowHintPageControlChange(LiteContentPageControl);
  });

  // The controls start as a new built-in action and new options hold them.
  FShowingOptions = true;
  // The flag is raised before any value is set because the sliders are already connected. Without
  // it, setValue would run LiteOptionsChange during construction and store half-filled controls
  // over the user's settings.
  const TProtectionSettings settings = TQuorvantisAction().Settings();
  const TProcessingOptions options;
  LiteRulesWebBugsCheckBox->setChecked(settings.WebBugs);
  // The index must be set before ShowProtectionChoices, whose last step builds the spam
  // description from the item chosen here.
  LiteSpamActionComboBox->setCurrentIndex(settings.SpamAction);
  ShowProtectionChoices(settings);
  ShowApprovalOptions(options);
  FShowingOptions = false;

  // The sliders' labels describe them to assistive technology.
  LiteSpamThresholdTrackBar->setAccessibleName(QStringLiteral("Spam protection"));
  // Names stay fixed, while the changing text goes into the accessible description, set by the two
  // track bar methods.
  SecurityTrackBar->setAccessibleName(QStringLiteral("Security level"));
  LiteSpamActionComboBox->setAccessibleName(QStringLiteral("What to do with spam"));
}

// ---------------------------------------------------------------------------
// Modes

bool TMainQuorForm::HaltProcessingForModeChange() {
  // A true answer here needs no waiting and no dialog. Whenever this method answers true the pause
  // is still in force, and the caller must end it with ResumeProcessingAfterModeChange; when it
  // answers false the pause has already been taken back.
  if (FSupervisor->RequestIncomingPause()) return true;
  const auto halted = [this] { return FSupervisor->IncomingHalted(); };
  TStatusFrm status(this);
  status.setObjectName(QStringLiteral("ModeChangeStatusFrm"));
  status.StopBusyBar();
  status.StartBusyBar();
  status.AddStatusLine(kHaltingForModeText);
  // Declared after its parent on the stack, so it is destroyed first and takes itself out of the
  // parent's children. In the reverse order the dialog would try to delete a stack object.
  QTimer poll(&status);
  // At least 1 ms: a timer with interval 0 fires on each pass of the event loop and would keep the
  // processor busy while waiting.
  poll.setInterval(std::max(1, FTimings.HaltPollMs));
  connect(&poll, &QTimer::timeout, &status, [&] {
    // A cancel wins over a halt that arrives at the same moment, and the check after exec tests
    // the same thing again.
    if (status.Cancelled()) return;
    if (halted()) status.done(platform::mrOk);
  });
  poll.start();
  // The thread may have halted while the dialog was being prepared. Leaving here avoids showing a
  // window that would close at once.
  if (halted()) return true;
  const int result = status.exec();
  poll.stop();
  // Closing the dialog in another way than through the poll counts as a refusal too. The pause
  // request is withdrawn, or the incoming thread would stay halted with nobody left to wake it.
  if (result != platform::mrOk || status.Cancelled()) {
    ResumeProcessingAfterModeChange();
    return false;
  }
  return true;
}

void TMainQuorForm::ResumeProcessingAfterModeChange() {
  FSupervisor->ClearIncomingPause();
}

void TMainQuorForm::ModeRadioGroupClick(TModeSender sender) {
  // The question and the waiting dialog below run their own event loops, so another mode request
  // can arrive before this one ends. It is dropped, not queued.
  if (FModeChanging) return;
  // 1. The built-in rule set is made sure of: the layout reads its rule.
  EnsureDefaultRule(true);
  FModeChanging = true;
  // Lowers the flag on whichever way the method is left, an exception included. A flag left
  // standing would make the mode group ignore all later clicks.
  struct TLeaveModeChange {
    TMainQuorForm* Form;
    ~TLeaveModeChange() { Form->FModeChanging = false; }
  } leave{this};
  // 2. The user's choice, or the mode the settings or the wizard hold.
  int m = sender == TModeSender::RadioGroup ? ProtChosen(ModeButtons) : ModeRadioGroup;
  // Covers a group with nothing chosen (-1) and a stored number outside the three modes: both end
  // at the nearest valid mode, so -1 becomes Lite if Lite is the lowest.
  m = std::clamp(m, kUiModeLite, kUiModePowerUser);
  bool changed = false;
  // Choosing the mode already in force skips the question and the pause but still runs the layout
  // below. That is how the form can be laid out for an unchanged mode.
  if (m != UiMode.load()) {
    // 3. A change the user made is asked about first.
    bool go = true;
    if (sender == TModeSender::RadioGroup) {
      const char* question = m == kUiModeLite       ? kModeQuestionLite
                             : m == kUiModeAdvanced ? kModeQuestionAdvanced
                                                    : kModeQuestionPowerUser;
      go = AskUser(question, platform::mtConfirmation, platform::mbYes | platform::mbNo) ==
           platform::mrYes;
    }
    // 4. The incoming processing rests while the mode changes.
    if (go && HaltProcessingForModeChange()) {
      // 5. Outside Power User mode the built-in rule is always on.
      UiMode.store(m);
      // The Protection tab is shown only while this rule is enabled. Switching it on here makes
      // sure a user who leaves Power User mode with the rule off gets the tab.
      if (m != kUiModePowerUser) {
        if (const std::shared_ptr<TRuleList> rules = GlobalRuleList())
          if (const TRuleRef rule = rules->FindByName(kDefaultRuleName)) rule->SetEnabled(true);
      }
      // Comes after the new mode and the rule are both set, so the incoming thread doesn't wake up
      // between the two.
      ResumeProcessingAfterModeChange();
      changed = true;
    }
  }
  // Reads back the mode that really holds. After a refusal or a cancelled wait this is the old
  // one, and ShowModeLayout then moves the radio button back to it.
  ModeRadioGroup = UiMode.load();
  // 6.-7.
  ShowModeLayout();
  // 8. The Receiving tab's attachment option follows the mode (shown to the
  // Power User only); its controls are read again from the options, never
  // written from them.
  if (!FInFormCreate) {
    ShowReceivingOptions();
    StatusTabSheetShow();
  }
  // A mode that came from the settings is already stored, so it isn't saved again.
  if (changed && sender != TModeSender::Settings) ScheduleChangeSave();
}

// Changes what is visible and leaves the settings alone, so it can be run as often as needed. It
// relies on UiMode and the built-in rule being up to date, which is why ModeRadioGroupClick calls
// it last.
void TMainQuorForm::ShowModeLayout() {
  const int mode = UiMode.load();
  const bool lite = mode == kUiModeLite;
  const bool power = mode == kUiModePowerUser;
  // 6. The tabs and controls the mode shows.
  ProtChoose(ModeButtons, mode);
  // Stays false when there is no rule list or no such rule, and the Protection tab is then hidden.
  bool ruleEnabled = false;
  if (const std::shared_ptr<TRuleList> rules = GlobalRuleList())
    if (const TRuleRef rule = rules->FindByName(kDefaultRuleName)) ruleEnabled = rule->Enabled();
  const auto showTab = [this](QWidget* page, bool shown) {
    // A page may not have been built yet or may not be in the notebook; both cases are passed
    // over, since indexOf answers -1 for a page it doesn't hold.
    if (page == nullptr) return;
    const int index = MainPageControl->indexOf(page);
    if (index >= 0) MainPageControl->setTabVisible(index, shown);
  };
  showTab(ProtectionTabSheet, ruleEnabled);
  showTab(LogTabSheet, power);
  if (RulesTabSheet != nullptr) ShowRulesTabForMode();
  if (KnownMailProgramsButton != nullptr) KnownMailProgramsButton->setVisible(power);
  showTab(ServerOptionsTabSheet, power);
  showTab(ClientOptionsTabSheet, power);
  showTab(SendingOptionsTabSheet, power);
  showTab(ReceivingOptionsTabSheet, !lite);
  // Both labels carry the held-mail count: the Status tab shows it once.
  if (SpamOnlyPendLabel != nullptr) SpamOnlyPendLabel->setVisible(lite);
  if (PendholdLabel != nullptr) PendholdLabel->setVisible(!lite);
  // The list's type is spelled out because the controls are of different classes, and the compiler
  // can't deduce a common one for the loop.
  for (QWidget* control : std::initializer_list<QWidget*>{
           LiteAddRecipCheckBox, AddSendersLabel, LiteAddWhiteListedCheckBox, FriendsOfRecipLabel,
           LiteApprSubjCheckBox, AddSubjectLineLabel, LiteBannedSendersActRadioGroup,
           LiteBannedSubjRadioGroup, LiteSecurityButton, LiteViewFileTypesButton,
           BulkIsSpamGroupBox})
    control->setVisible(!lite);
  const auto showPage = [this](QWidget* page, bool shown) {
    const int index = ProtectionPageControl->indexOf(page);
    if (index >= 0) ProtectionPageControl->setTabVisible(index, shown);
  };
  // Exactly one of the two Email Content pages is visible at a time. Both write the same four
  // actions, and LiteOptionsChange uses the mode to decide which set of controls to read.
  showPage(LiteContentTabSheet, !lite);
  showPage(LiteUnwantedPhrasesTabSheet, lite);
  // Changes the view of the security settings, not the settings. What the hidden controls hold is
  // still kept in step by ShowProtectionChoices.
  SecurityNotebook->setCurrentWidget(power ? SecuritySliderPage : SecurityBlockingPage);
  // 7. The Client tab shows only in Power User mode.
  SetHint(CheckForMailNowButton,
          std::string("Check for Mail Now") +
              (power ? kCheckMailHintWithClient : kCheckMailHintWithoutClient));
  SetHint(LiteSecurityTabSheet, power ? kSecurityHintPowerUser : kSecurityHintOther);
  FitToPages();
}

// ---------------------------------------------------------------------------
// The Protection tab

std::shared_ptr<TQuorvantisAction> TMainQuorForm::BuiltInAction() {
  EnsureDefaultRule(true);
  const std::shared_ptr<TActionList> actions = GlobalActionList();
  if (!actions) return nullptr;
  return std::dynamic_pointer_cast<TQuorvantisAction>(actions->FindByName(kDefaultActionName));
}

void TMainQuorForm::LiteOptionsChange(QObject* sender) {
  // Set while the program fills the controls. Without this test, ShowLiteOptions at the end of
  // this method could move a slider and start the method again.
  if (FShowingOptions) return;
  // 1. The controls into the built-in action.
  const bool lite = UiMode.load() == kUiModeLite;
  if (const std::shared_ptr<TQuorvantisAction> action = BuiltInAction()) {
    // 1.5: a blocking group with nothing chosen takes its second item.
    if (AttachBlockButtons->checkedId() < 0) ProtChoose(AttachBlockButtons, 1);
    if (HtmlBlockButtons->checkedId() < 0) ProtChoose(HtmlBlockButtons, 1);
    const int securityLevel = SecurityTrackBar->value();
    // The slider shows only the highest test that is on, so writing its level for any other
    // control would lose detail. With tests 1 and 5 on it stands at 5; ticking an unrelated box
    // must not switch on 2, 3 and 4.
    const bool setSecurity = sender == SecurityTrackBar;
    // All fields are changed inside one call, so a reader of the action gets the complete new
    // settings. No dialog may be opened in here; the question about outgoing mail comes
    // afterwards.
    action->ChangeSettings([&](TProtectionSettings& settings) {
      settings.WebBugs = LiteRulesWebBugsCheckBox->isChecked();
      if (LiteSpamActionComboBox->currentIndex() >= 0)
        settings.SpamAction = LiteSpamActionComboBox->currentIndex();
      // The tag comes from the member, because no control on the page holds the bare text: the
      // combo box has it inside a sentence.
      settings.SpamSubjModifier = FSpamTag;
      settings.OnlySubscribedBulk = LiteBulkMailCheckBox->isChecked();
      settings.DelBannedSender = LiteBannedSendersActButtons->checkedId() == 1;
      settings.DelBannedSubj = LiteBannedSubjButtons->checkedId() == 1;
      // Same order as the rows of kLitePhraseListTable, since index i also selects the radio group
      // and check box.
      std::int32_t* phraseActions[kLitePhraseLists] = {&settings.PornoAction, &settings.SexAction,
                                                       &settings.ProfanityAction,
                                                       &settings.MiscPhrasesAction};
      for (int i = 0; i < kLitePhraseLists; ++i) {
        if (!lite) {
          // Nothing chosen leaves the action as it is.
          if (LitePhraseButtons[i]->checkedId() >= 0)
            *phraseActions[i] = LitePhraseButtons[i]->checkedId();
        } else {
          *phraseActions[i] = LitePhraseCheckBoxes[i]->isChecked() ? 0 : 2;
        }
      }
      if (setSecurity) {
        const int n = std::clamp(securityLevel, 0, kSecurityTestCount);
        // The first n tests go on and all later ones off. A level of 3 sets tests 0, 1 and 2 and
        // clears the rest, replacing any selection made one by one in the security form.
        for (int i = 0; i < kSecurityTestCount; ++i) settings.SecurityTests[i] = i < n;
      }
      // Slider position 20 stores 81, and ShowProtectionChoices turns it back with 101 - 81 = 20.
      // The two lines must use the same number, or the slider would jump after each change.
      settings.SpamThreshold = 101 - LiteSpamThresholdTrackBar->value();
      settings.AttachmentBlocking = AttachBlockButtons->checkedId();
      settings.HtmlBlocking = HtmlBlockButtons->checkedId();
    });
  }
  // 2. Approving recipients or sent subject lines needs outgoing processing.
  if ((sender == LiteAddRecipCheckBox || sender == LiteApprSubjCheckBox) &&
      static_cast<QCheckBox*>(sender)->isChecked() && !ProcessOutgoingCheckBox) {
    if (AskUser(kOutgoingNeededQuestion, platform::mtConfirmation,
                platform::mbOK | platform::mbCancel) == platform::mrOk) {
      // Set before the call below, which would otherwise see an approval box ticked with outgoing
      // processing off and ask the opposite question.
      ProcessOutgoingCheckBox = true;
      ProcessOutgoingCheckBoxClick();
    } else {
      // Declining clears both boxes. This has to happen before step 3, which reads them into the
      // stored options.
      LiteAddRecipCheckBox->setChecked(false);
      LiteApprSubjCheckBox->setChecked(false);
    }
  }
  // 3. The approval options into the processing options.
  TProcessingOptions options = GetProcessingOptions(FFiles->CurrentUserId());
  options.WhitelistRecipients = LiteAddRecipCheckBox->isChecked();
  options.WhitelistFriends = LiteAddWhiteListedCheckBox->isChecked();
  options.WhitelistSentSubjectLines = LiteApprSubjCheckBox->isChecked();
  SetProcessingOptions(FFiles->CurrentUserId(), options);
  // 4. The controls show what now holds.
  ShowLiteOptions();
  ScheduleChangeSave();
}

void TMainQuorForm::ShowLiteOptions() {
  // A display update already under way isn't started a second time. The guard object below lowers
  // the flag only for the call that raised it.
  if (FShowingOptions) return;
  FShowingOptions = true;
  struct TLeaveShowing {
    TMainQuorForm* Form;
    ~TLeaveShowing() { Form->FShowingOptions = false; }
  } leave{this};
  // 1. The built-in action's settings into the controls.
  if (const std::shared_ptr<TQuorvantisAction> action = BuiltInAction()) {
    // A copy taken once, so all the controls show the same moment even if the action changes
    // meanwhile.
    const TProtectionSettings settings = action->Settings();
    LiteRulesWebBugsCheckBox->setChecked(settings.WebBugs);
    // The item's text and the index are set before the spam description is built, because
    // SpamLabelText quotes the text of the chosen item.
    LiteSpamActionComboBox->setItemText(
        0, platform::FromCodePage1252("Add \"" + settings.SpamSubjModifier +
                                      "\" to the subject line of the e-mail"));
    // A stored action without an item in the box selects nothing. LiteOptionsChange skips an index
    // of -1, so the unknown value isn't overwritten.
    LiteSpamActionComboBox->setCurrentIndex(
        settings.SpamAction >= 0 && settings.SpamAction < LiteSpamActionComboBox->count()
            ? settings.SpamAction
            : -1);
    LiteSpamThresholdTrackBarChange();
    // The tag is used by action 0 alone, so the button to change it is hidden for the other two.
    LiteSpamModifierButton->setVisible(LiteSpamActionComboBox->currentIndex() == 0);
    FSpamTag = settings.SpamSubjModifier;
    ShowProtectionChoices(settings);
  }
  // 2. The security page's hint follows the mode.
  SetHint(LiteSecurityTabSheet,
          UiMode.load() == kUiModePowerUser ? kSecurityHintPowerUser : kSecurityHintOther);
  // 3. The approval options.
  ShowApprovalOptions(GetProcessingOptions(FFiles->CurrentUserId()));
}

// Fills the controls that new settings and stored settings have in common. Callers raise
// FShowingOptions first, since moving the sliders emits valueChanged.
void TMainQuorForm::ShowProtectionChoices(const TProtectionSettings& settings) {
  LiteBulkMailCheckBox->setChecked(settings.OnlySubscribedBulk);
  ProtChoose(LiteBannedSendersActButtons, settings.DelBannedSender ? 1 : 0);
  ProtChoose(LiteBannedSubjButtons, settings.DelBannedSubj ? 1 : 0);
  // Must list the actions in the order of kLitePhraseListTable, as the array in LiteOptionsChange
  // does.
  const std::int32_t phraseActions[kLitePhraseLists] = {settings.PornoAction, settings.SexAction,
                                                        settings.ProfanityAction,
                                                        settings.MiscPhrasesAction};
  for (int i = 0; i < kLitePhraseLists; ++i) {
    ProtChoose(LitePhraseButtons[i], phraseActions[i]);
    // The Lite box can't tell holding from deleting: 0 and 1 both show as ticked, and only 2, do
    // nothing, shows as clear.
    LitePhraseCheckBoxes[i]->setChecked(phraseActions[i] != 2);
  }
  // The level is the highest check that is on.
  int level = 0;
  // Counts positions from 1, so no test on leaves level 0. With tests 0, 1 and 6 on, the level is
  // 7 although only three are active.
  for (int n = 1; n <= kSecurityTestCount; ++n)
    if (settings.SecurityTests[n - 1]) level = n;
  SecurityTrackBar->setValue(level);
  LiteSpamThresholdTrackBar->setValue(101 - settings.SpamThreshold);
  ProtChoose(AttachBlockButtons, settings.AttachmentBlocking);
  ProtChoose(HtmlBlockButtons, settings.HtmlBlocking);
  // Called directly because setValue emits nothing when the value stays the same, and the
  // descriptions still have to be filled.
  SecurityTrackBarChange();
  LiteSpamThresholdTrackBarChange();
}

void TMainQuorForm::ShowApprovalOptions(const TProcessingOptions& options) {
  LiteAddRecipCheckBox->setChecked(options.WhitelistRecipients);
  LiteAddWhiteListedCheckBox->setChecked(options.WhitelistFriends);
  LiteApprSubjCheckBox->setChecked(options.WhitelistSentSubjectLines);
}

void TMainQuorForm::ProtectionTabSheetShow() {
  ShowLiteOptions();
}

// The number is clamped before use, so a position out of range still gives a valid text. The
// percentage is a whole-number division and rounds down; with 19 tests, for example, level 15
// would give 1500 / 19 = 78.
std::string TMainQuorForm::SecurityLabelText(int n) {
  n = std::clamp(n, 0, kSecurityTestCount);
  return SecurityLevelWords(n).Words + " (" + std::to_string(n * 100 / kSecurityTestCount) +
         "%)\nAdditional check added to list of checks: " + SecurityTestDescription(n);
}

std::string TMainQuorForm::SpamLabelText(int position) const {
  // Position 0 matches a stored threshold of 101, so a sentence about a probability would make no
  // sense.
  if (position <= 0) return kSpamOff;
  const int chosen = LiteSpamActionComboBox->currentIndex();
  const std::string action =
      chosen >= 0 ? platform::ToCodePage1252(LiteSpamActionComboBox->itemText(chosen)) : "";
  return action + "\n" + (position >= 30 ? "even" : "only") + " if there is a " +
         std::to_string(101 - position) + "% probability that an e-mail is spam.";
}

void TMainQuorForm::SecurityTrackBarChange() {
  const int n = SecurityTrackBar->value();
  SecurityLabel->setText(platform::FromCodePage1252(SecurityLabelText(n)));
  // The colour comes from the same level entry as the words, so a warning and its text change
  // together.
  SecurityLabel->setStyleSheet(SecurityLevelWords(n).Red ? QStringLiteral("color: red;")
                                                         : QStringLiteral("color: black;"));
  SecurityTrackBar->setAccessibleDescription(SecurityLabel->text());
}

void TMainQuorForm::LiteSpamThresholdTrackBarChange() {
  const int position = LiteSpamThresholdTrackBar->value();
  SpamLabel->setText(platform::FromCodePage1252(SpamLabelText(position)));
  SpamLabel->setStyleSheet(position <= 0 ? QStringLiteral("color: red;")
                                         : QStringLiteral("color: black;"));
  // With protection off these two settings have no effect, so they are greyed out. They keep their
  // values and come back when the slider leaves 0.
  LiteBulkMailCheckBox->setEnabled(position > 0);
  LiteSpamActionComboBox->setEnabled(position > 0);
  LiteSpamThresholdTrackBar->setAccessibleDescription(SpamLabel->text());
}

// Cancelling, or typing nothing but spaces, leaves `typed` empty and the old tag in place. The
// dialog's block ends before any message is shown, so the editor is gone by then.
void TMainQuorForm::LiteSpamModifierButtonClick() {
  QString typed;
  {
    platform::TEditStringForm form(this);
    form.SetCaption(kSpamTagCaption);
    form.SetText(FSpamTag);
    if (form.exec() == platform::mrOk) typed = form.StringEdit()->text().trimmed();
  }
  if (!typed.isEmpty()) {
    // The tag goes into subject lines: a control character, or one the
    // program's code page cannot hold, is refused and the tag stays.
    const QString refused = SpamTagRefusal(typed);
    if (!refused.isEmpty()) {
      AskUser(platform::ToCodePage1252(refused), platform::mtError, platform::mbOK);
    } else {
      // The member has to change before LiteOptionsChange runs, since that method stores FSpamTag
      // and not the text in the combo box.
      FSpamTag = platform::ToCodePage1252(typed);
      LiteSpamActionComboBox->setItemText(
          0,
          platform::FromCodePage1252("Add \"" + FSpamTag + "\" to the subject line of the e-mail"));
      // A user who has just chosen a tag is taken to want it used, so the action is switched to
      // adding it.
      LiteSpamActionComboBox->setCurrentIndex(0);
    }
  }
  // Runs after a cancel or a refusal too. It then stores the controls' present values with the old
  // tag.
  LiteOptionsChange(LiteSpamModifierButton);
}

// Answers an empty string when the tag is acceptable, else the message to show. It stops at the
// first character refused, so the user is told about one at a time.
QString TMainQuorForm::SpamTagRefusal(const QString& tag) {
  for (const QChar c : tag) {
    const char16_t code = c.unicode();
    // The code is written with at least four hexadecimal digits, so a tab is shown as U+0009. It
    // names the character because a control character would be invisible in the message.
    const QString name =
        QStringLiteral("U+") +
        QStringLiteral("%1").arg(static_cast<unsigned>(code), 4, 16, QLatin1Char('0')).toUpper();
    // Covers both control ranges and delete. A line break in this range would end the subject
    // header early and turn the rest of the tag into something else.
    if (code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f))
      return QStringLiteral("The tag cannot hold the control character ") + name +
             QStringLiteral("; it stays as it was.");
    // A conversion result of "?" is read as a character the code page lacks. A question mark the
    // user really typed gives the same result, so it is exempted first.
    if (code != u'?' && platform::ToCodePage1252(QString(c)) == "?")
      return QStringLiteral("The tag cannot hold the character ") + name +
             QStringLiteral(", which e-mail subject lines here cannot carry; it stays as it was.");
  }
  return {};
}

void TMainQuorForm::LiteSecurityButtonClick() {
  {
    // The form works on the action itself, so the controls here are refreshed after it closes. Its
    // single tests may leave gaps that the slider can show only as the highest one.
    TLiteSecurityForm form(this);
    form.Execute(BuiltInAction());
  }
  ShowLiteOptions();
  ScheduleChangeSave();
}

void TMainQuorForm::LiteEditListButtonClick(QObject* sender) {
  // Stays -1 for a sender that is none of the known buttons, and the method then does nothing.
  int builtIn = -1;
  if (sender == LiteApprovedSendersButton) builtIn = 1;
  if (sender == LiteBannedSendersButton) builtIn = 2;
  if (sender == LiteApprovedSubjButton) builtIn = 3;
  if (sender == LiteBannedSubjButton) builtIn = 4;
  // Either edit button of a row, the one on the radio page or the one on the Lite page, opens the
  // same list.
  for (int i = 0; i < kLitePhraseLists; ++i)
    if (sender == LitePhraseEditButtons[i] || sender == LiteUnwantedEditButtons[i])
      builtIn = kLitePhraseListTable[i].BuiltIn;
  const std::shared_ptr<TPhrasesList> set = GlobalPhrasesList();
  if (builtIn < 0 || !set) return;
  {
    // The set is held by a shared pointer for as long as the dialog is open, so replacing the
    // global one meanwhile doesn't pull the list from under the form.
    TPhrasesListForm form(set, this);
    form.SelectList(set->GetBuiltInList(builtIn));
    // Built-in lists are looked up by name elsewhere in this file, so deleting or renaming one
    // here would break that link. Both controls are switched off for this visit.
    form.DeleteListButton->setEnabled(false);
    form.ListNameEdit->setEnabled(false);
    form.exec();
  }
  ShowLiteOptions();
  ScheduleChangeSave();
}

// A page that isn't one of the four, or a null one, matches nothing and is ignored. The
// description is read on each visit because the user may have edited the list since.
void TMainQuorForm::LitePhraseTabSheetShow(QWidget* page) {
  for (int i = 0; i < kLitePhraseLists; ++i) {
    if (page != LitePhraseTabSheets[i]) continue;
    LitePhraseDescriptionLabels[i]->setText(
        platform::FromCodePage1252(ProtBuiltInListDescription(kLitePhraseListTable[i].BuiltIn)));
  }
}

void TMainQuorForm::LiteUnwantedPhrasesTabSheetShow() {
  for (int i = 0; i < kLitePhraseLists; ++i) {
    SetHint(LitePhraseCheckBoxes[i],
            HintOf(LitePhraseCheckBoxes[i]) + "|" +
                ProtBuiltInListDescription(kLitePhraseListTable[i].BuiltIn));
  }
}

// setChecked emits no clicked signal, so the change is written by calling the handler, with the
// box as sender just as for a real click. The sender matters: it decides whether the outgoing mail
// question is asked.
void TMainQuorForm::ToggleByLabel(QCheckBox* box) {
  box->setChecked(!box->isChecked());
  LiteOptionsChange(box);
}

void TMainQuorForm::Label140Click() {
  // The label stays clickable while the spam slider is at 0 and the box is greyed out, so the
  // box's state is tested here to keep the label from changing what the box itself would refuse.
  if (LiteBulkMailCheckBox->isEnabled()) ToggleByLabel(LiteBulkMailCheckBox);
}

void TMainQuorForm::AddSendersLabelClick() {
  ToggleByLabel(LiteAddRecipCheckBox);
}

void TMainQuorForm::FriendsOfRecipLabelClick() {
  ToggleByLabel(LiteAddWhiteListedCheckBox);
}

void TMainQuorForm::AddSubjectLineLabelClick() {
  ToggleByLabel(LiteApprSubjCheckBox);
}

void TMainQuorForm::FileExtensionsButtonClick() {
  TFileExtLookupForm form(this);
  form.FSetFileExtensionList(FFileExtensions);
  form.exec();
}

void TMainQuorForm::MainPageControlChange() {
  ShowHintPageControlChange(MainPageControl);
  // While the form is being created the tab changes as pages are added, before there is anything
  // reliable to show, so the refresh waits until creation is over.
  if (MainPageControl->currentWidget() == ProtectionTabSheet && !FInFormCreate)
    ProtectionTabSheetShow();
}

void TMainQuorForm::ProcessOutgoingCheckBoxClick() {
  const auto giveUp = [this](const char* question) {
    // During creation no question is asked and the approvals are simply dropped, because a dialog
    // would appear before the main window is ready.
    const bool ok = FInFormCreate || AskUser(question, platform::mtConfirmation,
                                             platform::mbOK | platform::mbCancel) == platform::mrOk;
    if (ok) {
      LiteAddRecipCheckBox->setChecked(false);
      LiteApprSubjCheckBox->setChecked(false);
      // The null sender matches no control, so this call neither asks about outgoing mail nor
      // touches the security tests. It still stores all the other settings and refreshes the page.
      LiteOptionsChange(nullptr);
    } else {
      // Keeping the approvals means keeping outgoing processing, so the switch that led here is
      // taken back.
      ProcessOutgoingCheckBox = true;
    }
  };
  // One question at most is asked. With both approvals on, the first branch asks about recipients,
  // and agreeing clears both boxes.
  if (LiteAddRecipCheckBox->isChecked() && !ProcessOutgoingCheckBox) {
    giveUp(kStopApprovingRecipients);
  } else if (LiteApprSubjCheckBox->isChecked() && !ProcessOutgoingCheckBox) {
    giveUp(kStopApprovingSubjects);
  }
  // 3. Seam: the sending options group follows the box on the Sending tab.
  ScheduleChangeSave();
}

void TMainQuorForm::ScheduleChangeSave() {
  // Nothing is saved while the form is being filled, after shutdown is done, or before the timer
  // exists. Callers can therefore report a change at any time without testing for these states.
  if (FInFormCreate || FShutDownSequence->ShutDownDone() || ChangeSaveTimer == nullptr) return;
  // Starting a running timer begins its wait again, so a slider dragged through ten positions
  // without a long enough pause leads to one save after the last, not ten. The lower bound of 1 ms
  // keeps a zero or negative setting from reaching the timer.
  ChangeSaveTimer->start(std::max(1, FTimings.ChangeSaveMs));
}

}  // namespace halvorn
