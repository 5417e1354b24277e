// The Receiving and Sending tabs: the current user's processing options
// (what is added to incoming mail and where, how long reports, held mail
// and backups are kept, how outgoing mail is treated).
//
// Each handler fetches a copy of the options, changes its one field and
// stores the copy back, so a message being processed sees the whole change
// or none of it; the rules file that keeps them is saved 2 s later.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>

#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "message/processing_options.h"
#include "processing/link/link_server.h"
#include "ui/help/help_pages.h"
#include "ui/list_editors/file_ext_lookup_form.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

// Entry i here and page i below belong together: the radio button's id is its position in this
// list, and that id is passed straight to the stacked widget as page index. Reorder one list and
// the other must follow. The position isn't the stored InfoType, which splits Buttons into two
// values.
const char* const kInfoTypeItems[] = {"Summary Report", "Buttons", "Links", "None"};
// These serve as object names and also choose the page content in BuildReceivingTabs by string
// comparison. The last entry matches none of the comparisons and gets its text from the final else
// branch.
const char* const kInfoTypePages[] = {"Small Report", "Buttons", "Link only", "No Informaion"};

// "caption [box] after" on one line of the layout.
QLineEdit* NewDaysLine(QWidget* parent, QBoxLayout* layout, const char* name, const char* caption,
                       const char* after, QLineEdit* box) {
  // The box arrives without a parent and is handed to parent here, which then owns it along with
  // both labels. Returning it lets callers create it inline and still attach a handler.
  auto* line = new QHBoxLayout();
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  // The suffixes "Label" and "After" are relied on by HoldMailVisibility, which rebuilds these
  // names to hide a whole line; plain layouts can't be hidden as a unit.
  label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
  label->setBuddy(box);
  box->setParent(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setMaximumWidth(60);
  // Drops the mnemonic mark and outer blanks, so "Delete messages from &the Pendhold after " is
  // announced as "Delete messages from the Pendhold after".
  box->setAccessibleName(QString::fromLatin1(caption).remove(QLatin1Char('&')).trimmed());
  line->addWidget(label);
  line->addWidget(box);
  auto* tail = new QLabel(QString::fromLatin1(after), parent);
  tail->setObjectName(QString::fromLatin1(name) + QStringLiteral("After"));
  line->addWidget(tail);
  line->addStretch(1);
  layout->addLayout(line);
  return box;
}

// The whole number of the trimmed text, or the fallback when it is none.
std::int32_t WholeOr(const QString& text, std::int32_t fallback) {
  // Trimming comes first, so " 14" gives 14, while text without a number gives the fallback
  // instead of an error.
  std::int32_t value = 0;
  return TryStrToInt(TrimText(text.toStdString()), value) ? value : fallback;
}

}  // namespace

// Looks a widget up by object name and type through the whole tree below the form, which is also
// how button groups nested in group boxes are found. A wrong name or type gives null, and the
// callers here use the result unchecked, so names must match those set in BuildReceivingTabs
// exactly.
template <typename T>
T* TMainQuorForm::OptionWidget(const char* name) const {
  return findChild<T*>(QString::fromLatin1(name));
}

// Builds both tabs and wires their handlers; the starting values are placeholders until
// ShowReceivingOptions loads the current user's. Check boxes and radio buttons are wired to click
// signals, which setChecked doesn't emit, so a refresh can't write through them. The slider and
// combo box do signal on programmatic changes and therefore test FReceivingRefreshing. Calling
// this twice would add a second pair of tabs.
void TMainQuorForm::BuildReceivingTabs() {
  // "&Receiving"
  ReceivingOptionsTabSheet = new QWidget(MainPageControl);
  ReceivingOptionsTabSheet->setObjectName(QStringLiteral("ReceivingOptionsTabSheet"));
  MainPageControl->addTab(ReceivingOptionsTabSheet, QStringLiteral("&Receiving"));
  auto* layout = new QVBoxLayout(ReceivingOptionsTabSheet);
  auto* top = new QHBoxLayout();
  layout->addLayout(top);
  auto* infoGroup = new QGroupBox(QStringLiteral("Information Added to E-mail"),
                                  ReceivingOptionsTabSheet);
  infoGroup->setObjectName(QStringLiteral("AddInfoTypeRadioGroup"));
  infoGroup->setProperty(kHelpContextProperty, kHelpContextAddInfoType);
  top->addWidget(infoGroup);
  auto* infoLayout = new QVBoxLayout(infoGroup);
  auto* infoButtons = new QButtonGroup(infoGroup);
  infoButtons->setObjectName(QStringLiteral("AddInfoTypeButtons"));
  for (int i = 0; i < 4; ++i) {
    auto* radio = new QRadioButton(QString::fromLatin1(kInfoTypeItems[i]), infoGroup);
    radio->setObjectName(QStringLiteral("AddInfoTypeRadioGroupItem%1").arg(i));
    // The explicit id makes checkedId() return the list position, which AddInfoTypeRadioGroupClick
    // relies on.
    infoButtons->addButton(radio, i);
    infoLayout->addWidget(radio);
  }
  auto* notebook = new QStackedWidget(ReceivingOptionsTabSheet);
  notebook->setObjectName(QStringLiteral("AddInfoTypeNotebook"));
  top->addWidget(notebook, 1);
  for (const char* name : kInfoTypePages) {
    auto* page = new QWidget(notebook);
    page->setObjectName(QString::fromLatin1(name));
    notebook->addWidget(page);
    auto* pageLayout = new QVBoxLayout(page);
    const std::string_view which = name;
    if (which == "Small Report") {
      auto* size = new QGroupBox(QStringLiteral("Report Size"), page);
      pageLayout->addWidget(size);
      auto* sizeLayout = new QVBoxLayout(size);
      auto* caption =
          new QLabel(QStringLiteral("&Level of Information Detail To Include in Message Body"), size);
      sizeLayout->addWidget(caption);
      auto* slider = new QSlider(Qt::Horizontal, size);
      slider->setObjectName(QStringLiteral("DetailTrackBar"));
      slider->setRange(0, 10);
      slider->setValue(5);
      // Qt's default page step of 10 would jump across the whole 0 to 10 range at once.
      slider->setPageStep(1);
      slider->setTickPosition(QSlider::TicksBelow);
      slider->setAccessibleName(QStringLiteral("Level of Information Detail"));
      caption->setBuddy(slider);
      sizeLayout->addWidget(slider);
      auto* ends = new QHBoxLayout();
      ends->addWidget(new QLabel(QStringLiteral("None"), size));
      ends->addStretch(1);
      ends->addWidget(new QLabel(QStringLiteral("High Detail"), size));
      sizeLayout->addLayout(ends);
      connect(slider, &QSlider::sliderReleased, this, [this] { DetailTrackBarExit(); });
      // Catches keyboard and wheel changes, which never release the slider. Without the flag test
      // a refresh could write: a stored level of 12 would be cut to 10 by the slider's range and
      // that 10 saved, though the user touched nothing.
      connect(slider, &QSlider::valueChanged, this, [this] {
        if (!FReceivingRefreshing) DetailTrackBarExit();
      });
    } else if (which == "Buttons") {
      auto* buttons = new QGroupBox(QStringLiteral("Button Types"), page);
      buttons->setObjectName(QStringLiteral("QuorInfoButtonsRadioGroup"));
      pageLayout->addWidget(buttons);
      auto* buttonsLayout = new QVBoxLayout(buttons);
      auto* group = new QButtonGroup(buttons);
      group->setObjectName(QStringLiteral("QuorInfoButtonsButtons"));
      const char* const items[] = {"Full Buttons", "Basic Buttons"};
      for (int i = 0; i < 2; ++i) {
        auto* radio = new QRadioButton(QString::fromLatin1(items[i]), buttons);
        radio->setObjectName(QStringLiteral("QuorInfoButtonsRadioGroupItem%1").arg(i));
        group->addButton(radio, i);
        buttonsLayout->addWidget(radio);
      }
      // Set before the handler is connected and through setChecked, so it picks a starting choice
      // without storing an option.
      group->button(1)->setChecked(true);
      // Shares its handler with the main radio group because the two choices together form the
      // single InfoType value.
      connect(group, &QButtonGroup::idClicked, this, [this] { AddInfoTypeRadioGroupClick(); });
    } else if (which == "Link only") {
      auto* text = new QLabel(QStringLiteral("A hyper-link to Halvorn's analysis will be added to "
                                             "the body of your Incoming mail."),
                              page);
      text->setWordWrap(true);
      pageLayout->addWidget(text);
    } else {
      auto* text = new QLabel(
          QStringLiteral("No information will be added to the body of Incoming mail."), page);
      text->setWordWrap(true);
      pageLayout->addWidget(text);
    }
    pageLayout->addStretch(1);
  }
  // Button and page are set separately: checking a button in code doesn't emit idClicked, so the
  // page wouldn't follow by itself.
  infoButtons->button(1)->setChecked(true);
  notebook->setCurrentIndex(1);
  connect(infoButtons, &QButtonGroup::idClicked, this, [this] { AddInfoTypeRadioGroupClick(); });

  auto* location = new QGroupBox(QStringLiteral("&Information Location"), ReceivingOptionsTabSheet);
  location->setObjectName(QStringLiteral("InfoLocationGroupBox"));
  layout->addWidget(location);
  auto* locationLayout = new QHBoxLayout(location);
  auto* combo = new QComboBox(location);
  combo->setObjectName(QStringLiteral("QuorInfoLocationComboBox"));
  combo->addItems({QStringLiteral("Automatic"), QStringLiteral("Always Top"),
                   QStringLiteral("Always Bottom")});
  // No entry is selected until the stored location is loaded; adding items to an empty combo box
  // would otherwise select the first.
  combo->setCurrentIndex(-1);
  combo->setAccessibleName(QStringLiteral("Information Location"));
  locationLayout->addWidget(combo);
  locationLayout->addStretch(1);
  connect(combo, &QComboBox::currentIndexChanged, this, [this](int index) {
    // The index itself is the stored value: 0 automatic, 1 top, 2 bottom. Index -1 means no
    // selection and is never stored, so an out-of-range location shown as blank stays as it was
    // until the user picks an entry.
    if (FReceivingRefreshing || index < 0) return;
    ChangeProcessingOption([index](TProcessingOptions& o) { o.InfoLocation = index; });
  });

  auto* prompt = NewCheckBox(ReceivingOptionsTabSheet, layout, "CategoryPromptCheckBox",
                                   "&Prompt for Confirmation When Categorizing E-mail.", true);
  connect(prompt, &QCheckBox::clicked, this, [this](bool checked) {
    // This setting isn't part of TProcessingOptions. It's written to the form and, when present,
    // to the link server; ShowReceivingOptions reads the server's value back, so updating only the
    // form would undo the click at the next refresh.
    CategoryPromptCheckBox = checked;
    if (FLinkServer) FLinkServer->PromptForCategory = checked;
    ScheduleOptionsSave();
  });
  auto* multipart =
      NewCheckBox(ReceivingOptionsTabSheet, layout, "AddMultipartAltCheckBox",
                        "Ensure both a Plain Text and an HTML version of the e-mail.", true);
  connect(multipart, &QCheckBox::clicked, this, [this](bool checked) {
    ChangeProcessingOption([checked](TProcessingOptions& o) { o.AddMultipartAlternative = checked; });
  });
  auto* reports = new TIntEdit(ReceivingOptionsTabSheet);
  reports->SetMin(1);
  reports->SetMax(9999);
  reports->SetDefaultValue(7);
  reports->SetValue(7);
  NewDaysLine(ReceivingOptionsTabSheet, layout, "DeleteReportsIntEdit",
              "&Delete reports if unread for", "days", reports);
  reports->OnExit = [this, reports] {
    // The value is read into a local and captured by copy, so the change applied to the options
    // doesn't depend on the widget.
    const std::int32_t days = reports->Value();
    ChangeProcessingOption([days](TProcessingOptions& o) { o.DeleteReportAfter = days; });
  };
  auto* pendhold = NewDaysLine(ReceivingOptionsTabSheet, layout, "PendholdTimeMaskEdit",
                               "Delete messages from &the Pendhold after ", "days",
                               new QLineEdit(QStringLiteral("10")));
  pendhold->setInputMask(QStringLiteral("999; "));
  connect(pendhold, &QLineEdit::editingFinished, this, [this, pendhold] {
    const std::int32_t days = WholeOr(pendhold->text(), 10);
    ChangeProcessingOption([days](TProcessingOptions& o) { o.PendholdTime = days; });
  });
  auto* backups = NewDaysLine(ReceivingOptionsTabSheet, layout, "BackupTimeMaskEdit",
                              "Keep backups of unmodified retrieved messages for", "days",
                              new QLineEdit(QStringLiteral("5")));
  backups->setInputMask(QStringLiteral("999; "));
  connect(backups, &QLineEdit::editingFinished, this, [this, backups] {
    const std::int32_t days = WholeOr(backups->text(), 2);
    ChangeProcessingOption([days](TProcessingOptions& o) { o.DeleteMsgBackupsAfter = days; });
  });
  auto* attached = NewCheckBox(ReceivingOptionsTabSheet, layout, "AttachedFilesCheckBox",
                                     "Add &information regarding attached files", true);
  connect(attached, &QCheckBox::clicked, this, [this] { AttachedFilesCheckBoxClick(); });
  auto* extensions = new QPushButton(QStringLiteral("View File E&xtension Information..."),
                                     ReceivingOptionsTabSheet);
  extensions->setObjectName(QStringLiteral("FileExtensionsButton"));
  layout->addWidget(extensions, 0, Qt::AlignLeft);
  connect(extensions, &QPushButton::clicked, this, [this] {
    TFileExtLookupForm form(this);
    // The list must be handed over before exec(), which blocks until the dialog closes; that also
    // keeps the stack-allocated form alive while it's in use.
    form.FSetFileExtensionList(FFileExtensions);
    form.exec();
  });
  layout->addStretch(1);

  // "Sen&ding"
  SendingOptionsTabSheet = new QWidget(MainPageControl);
  SendingOptionsTabSheet->setObjectName(QStringLiteral("SendingOptionsTabSheet"));
  MainPageControl->addTab(SendingOptionsTabSheet, QStringLiteral("Sen&ding"));
  auto* sending = new QVBoxLayout(SendingOptionsTabSheet);
  auto* process = NewCheckBox(SendingOptionsTabSheet, sending, "ProcessOutgoingCheckBox",
                                    "Process outgoing email", true);
  connect(process, &QCheckBox::clicked, this, [this](bool checked) {
    // The flag belongs to the form rather than to the user's options, so saving is scheduled
    // directly. It must be set before SendingOptionsVisibility, which reads the flag and not the
    // check box.
    ProcessOutgoingCheckBox = checked;
    SendingOptionsVisibility();
    ScheduleOptionsSave();
  });
  auto* group = new QGroupBox(QString(), SendingOptionsTabSheet);
  group->setObjectName(QStringLiteral("SendingOptionsGroupBox"));
  sending->addWidget(group);
  auto* groupLayout = new QVBoxLayout(group);
  auto* remove = NewCheckBox(group, groupLayout, "RemoveQuorInfoCheckBox",
                                   "&Remove Halvorn's analysis of message when sending", true);
  connect(remove, &QCheckBox::clicked, this, [this](bool checked) {
    ChangeProcessingOption([checked](TProcessingOptions& o) { o.DelInfoOnSend = checked; });
  });
  auto* msgids = NewCheckBox(group, groupLayout, "WhiteListMsgidsCheckBox",
                                   "Whitelist any email that references an email you have sent.",
                                   true);
  connect(msgids, &QCheckBox::clicked, this, [this](bool checked) {
    ChangeProcessingOption([checked](TProcessingOptions& o) { o.WhitelistSentMsgIds = checked; });
  });
  auto* hold = NewCheckBox(group, groupLayout, "HoldMailCheckBox",
                                 "Enable extended mail sending options", false);
  connect(hold, &QCheckBox::clicked, this, [this] { HoldMailCheckBoxClick(); });
  auto* holdTime = new TIntEdit(group);
  holdTime->SetMin(0);
  holdTime->SetMax(999);
  holdTime->SetDefaultValue(10);
  holdTime->SetValue(10);
  NewDaysLine(group, groupLayout, "HoldMailIntEdit", "&Hold mail for ", "seconds before sending.",
              holdTime);
  holdTime->OnExit = [this, holdTime] {
    const std::int32_t seconds = holdTime->Value();
    const bool on = OptionWidget<QCheckBox>("HoldMailCheckBox")->isChecked();
    // One number holds both the seconds and the on/off state: 30 with the box checked is stored as
    // 30, unchecked as -30, so switching off doesn't lose the time. Zero carries no sign and reads
    // as off.
    ChangeProcessingOption([seconds, on](TProcessingOptions& o) {
      o.NumSecsDelay = on ? seconds : -seconds;
    });
  };
  // Added to the tab and not to the group box, so it remains visible when outgoing processing is
  // switched off.
  auto* background = NewCheckBox(
      SendingOptionsTabSheet, sending, "BackgroundSmptCheckBox",
      "&Prompt for confirmation if background application tries to send mail.", true);
  connect(background, &QCheckBox::clicked, this, [this](bool checked) {
    BackgroundSmptCheckBox = checked;
    ScheduleOptionsSave();
  });
  sending->addStretch(1);
  // Reloads on entering either tab, so the widgets show the options of whoever is the current user
  // by then. Connected after both addTab calls, so adding them doesn't trigger a refresh through
  // it. Comparing page pointers keeps this independent of tab order.
  connect(MainPageControl, &QTabWidget::currentChanged, this, [this](int) {
    QWidget* page = MainPageControl->currentWidget();
    if (page == ReceivingOptionsTabSheet || page == SendingOptionsTabSheet) ShowReceivingOptions();
  });
}

// The common path for handlers that alter a user's options. The change runs on a local copy before
// this returns, so fields it doesn't touch go back as fetched. A handler that called
// SetProcessingOptions itself would also have to schedule the save.
void TMainQuorForm::ChangeProcessingOption(const std::function<void(TProcessingOptions&)>& change) {
  TProcessingOptions options = GetProcessingOptions(FFiles->CurrentUserId());
  change(options);
  SetProcessingOptions(FFiles->CurrentUserId(), options);
  ScheduleOptionsSave();
}

void TMainQuorForm::ShowReceivingOptions() {
  // Until the tabs are built, the lookups below would return null.
  if (ReceivingOptionsTabSheet == nullptr) return;
  const TProcessingOptions options = GetProcessingOptions(FFiles->CurrentUserId());
  // Stays set while values are loaded, so the slider and combo box handlers ignore them. An early
  // return before it's cleared would leave those two controls unable to store later changes.
  FReceivingRefreshing = true;
  auto* info = OptionWidget<QButtonGroup>("AddInfoTypeButtons");
  auto* buttons = OptionWidget<QButtonGroup>("QuorInfoButtonsButtons");
  // InfoType back to the two groups: 0 report, 1 full buttons, 2 basic
  // buttons, 3 links, 4 none.
  const int type = std::clamp(options.InfoType, 0, 4);
  // Type 2, for example, gives item 1 (Buttons) and then button 2 - 1 = 1 (Basic); type 3 gives
  // item 2 (Links). A stored 9 is clamped to 4 and shown as None, but isn't written back.
  const int item = type == 0 ? 0 : type <= 2 ? 1 : type == 3 ? 2 : 3;
  info->button(item)->setChecked(true);
  // For the other types the button group keeps its previous choice, which is what applies if the
  // user then selects Buttons.
  if (type == 1 || type == 2) buttons->button(type - 1)->setChecked(true);
  OptionWidget<QStackedWidget>("AddInfoTypeNotebook")->setCurrentIndex(item);
  // With no information added there's nothing to place, so the location is hidden for None.
  OptionWidget<QGroupBox>("InfoLocationGroupBox")->setVisible(item != 3);
  OptionWidget<QSlider>("DetailTrackBar")->setValue(options.DetailLevel);
  OptionWidget<QComboBox>("QuorInfoLocationComboBox")
      ->setCurrentIndex(options.InfoLocation >= 0 && options.InfoLocation <= 2 ? options.InfoLocation
                                                                               : -1);
  // The server's value takes precedence over the form's copy; without a server the form's own
  // value is shown.
  if (FLinkServer) CategoryPromptCheckBox = FLinkServer->PromptForCategory;
  OptionWidget<QCheckBox>("CategoryPromptCheckBox")->setChecked(CategoryPromptCheckBox);
  OptionWidget<QCheckBox>("AddMultipartAltCheckBox")->setChecked(options.AddMultipartAlternative);
  OptionWidget<TIntEdit>("DeleteReportsIntEdit")->SetValue(options.DeleteReportAfter);
  // The stored time can have a fraction, but the box takes whole days: 2.5 is shown as 2. The
  // stored value keeps its fraction until an edit replaces it.
  OptionWidget<QLineEdit>("PendholdTimeMaskEdit")
      ->setText(QString::number(static_cast<long long>(std::floor(options.PendholdTime))));
  OptionWidget<QLineEdit>("BackupTimeMaskEdit")->setText(QString::number(options.DeleteMsgBackupsAfter));
  OptionWidget<QCheckBox>("AttachedFilesCheckBox")->setChecked(options.AttachedFiles);
  // Outside power user mode the two controls are only hidden; the attached files option keeps its
  // value and is still loaded.
  const bool powerUser = UiMode.load() == kUiModePowerUser;
  OptionWidget<QCheckBox>("AttachedFilesCheckBox")->setVisible(powerUser);
  OptionWidget<QPushButton>("FileExtensionsButton")->setVisible(powerUser);
  OptionWidget<QCheckBox>("ProcessOutgoingCheckBox")->setChecked(ProcessOutgoingCheckBox);
  OptionWidget<QCheckBox>("BackgroundSmptCheckBox")->setChecked(BackgroundSmptCheckBox);
  OptionWidget<QCheckBox>("RemoveQuorInfoCheckBox")->setChecked(options.DelInfoOnSend);
  OptionWidget<QCheckBox>("WhiteListMsgidsCheckBox")->setChecked(options.WhitelistSentMsgIds);
  OptionWidget<QCheckBox>("HoldMailCheckBox")->setChecked(options.NumSecsDelay > 0);
  // The sign only says whether holding is on, so -10 shows 10 seconds next to an unchecked box.
  OptionWidget<TIntEdit>("HoldMailIntEdit")->SetValue(std::abs(options.NumSecsDelay));
  FReceivingRefreshing = false;
  // Must follow the loading above, because it reads the state of the hold check box just set.
  HoldMailVisibility();
  SendingOptionsVisibility();
}

// The reverse of the mapping in ShowReceivingOptions: reads both radio groups, turns to the
// matching page and stores the combined type. The two mappings have to be changed together.
void TMainQuorForm::AddInfoTypeRadioGroupClick() {
  const int item = OptionWidget<QButtonGroup>("AddInfoTypeButtons")->checkedId();
  const int buttons = OptionWidget<QButtonGroup>("QuorInfoButtonsButtons")->checkedId();
  if (item < 0) return;  // nothing chosen: InfoType stays
  OptionWidget<QStackedWidget>("AddInfoTypeNotebook")->setCurrentIndex(item);
  OptionWidget<QGroupBox>("InfoLocationGroupBox")->setVisible(item != 3);
  int type = 0;
  switch (item) {
    case 0: type = 0; break;
    // Only id 0 means full buttons; Basic is also the result when neither button type is checked,
    // since checkedId() is then -1.
    case 1: type = buttons == 0 ? 1 : 2; break;
    case 2: type = 3; break;
    default: type = 4; break;
  }
  ChangeProcessingOption([type](TProcessingOptions& o) { o.InfoType = type; });
}

void TMainQuorForm::DetailTrackBarExit() {
  const int level = OptionWidget<QSlider>("DetailTrackBar")->value();
  ChangeProcessingOption(
      [level](TProcessingOptions& o) { o.DetailLevel = static_cast<std::uint16_t>(level); });
}

void TMainQuorForm::AttachedFilesCheckBoxClick() {
  // Visibility is applied again here because the mode may have changed since the tab was last
  // refreshed.
  const bool powerUser = UiMode.load() == kUiModePowerUser;
  auto* box = OptionWidget<QCheckBox>("AttachedFilesCheckBox");
  box->setVisible(powerUser);
  OptionWidget<QPushButton>("FileExtensionsButton")->setVisible(powerUser);
  const bool checked = box->isChecked();
  ChangeProcessingOption([checked](TProcessingOptions& o) { o.AttachedFiles = checked; });
}

// Shows or hides the caption, box and trailing text of the hold line together. Looking them up as
// QWidget lets one loop handle both labels and the edit box.
void TMainQuorForm::HoldMailVisibility() {
  const bool on = OptionWidget<QCheckBox>("HoldMailCheckBox")->isChecked();
  for (const char* name : {"HoldMailIntEditLabel", "HoldMailIntEdit", "HoldMailIntEditAfter"})
    OptionWidget<QWidget>(name)->setVisible(on);
}

void TMainQuorForm::HoldMailCheckBoxClick() {
  HoldMailVisibility();
  const bool on = OptionWidget<QCheckBox>("HoldMailCheckBox")->isChecked();
  // Only the sign of the stored delay changes, never its size: -10 becomes 10 when checked and 10
  // becomes -10 when unchecked. A value whose sign already fits, or zero, is left alone, so a
  // repeated call does no harm.
  ChangeProcessingOption([on](TProcessingOptions& o) {
    if (on && o.NumSecsDelay < 0) o.NumSecsDelay = -o.NumSecsDelay;
    if (!on && o.NumSecsDelay > 0) o.NumSecsDelay = -o.NumSecsDelay;
  });
}

// Hiding the group box hides the options inside it while their check states and stored values
// stay, so they reappear unchanged when outgoing processing is switched on again.
void TMainQuorForm::SendingOptionsVisibility() {
  OptionWidget<QGroupBox>("SendingOptionsGroupBox")->setVisible(ProcessOutgoingCheckBox);
}

}  // namespace halvorn
