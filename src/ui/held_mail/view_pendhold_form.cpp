/*
 * Runs the window that lists held messages, shows details of the focused one and lets the user
 * delete, release or categorise the selected ones. Changes of selection or focus start a
 * single-shot timer; RefreshDisplay then sets FCurrentMsg, from which ShowPage fills the page in
 * front. Delete and release drop rows whose message has left the Pendhold, turn the selection into
 * picks, put questions through ConfirmPass, hand the picks to FCommands and then remove the rows
 * of messages that are gone. Notices from the queue reach SyncWithPendhold, which waits while a
 * TViewerCommandScope is alive. BuildControls has to run before the menus, the placement and the
 * filling, as these use its widgets.
 */
#include "ui/held_mail/view_pendhold_form.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <vector>

#include "foundation/app/developer_mode.h"
#include "foundation/app/log.h"
#include "foundation/files/registry_settings.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/date_time.h"
#include "lists/mailing_lists.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "message/quor_url.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"
#include "platform/desktop_help.h"
#include "platform/dialogs.h"
#include "platform/progress_window.h"
#include "platform/qt_text.h"
#include "processing/action_list.h"
#include "processing/categorisation_worker.h"
#include "processing/default_rule_set.h"
#include "processing/held_mail_expiry.h"
#include "processing/protection_action.h"
#include "ui/held_mail/held_mail_model.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/memo_view_form.h"

namespace halvorn {

namespace {

using platform::FromCodePage1252;
using platform::ToCodePage1252;

// Settings section that holds the window state, size, column widths and sort column. Under another
// name the stored values would not be found and the defaults would apply.
constexpr const char* kViewerSection = "Interface\\TViewPendholdForm";
constexpr const char* kViewerLog = "Pendhold";
// The loops over column widths run to this count. Index 0 is the column of fixed width and index 1
// the Category column that KeepCategoryReadable guards.
constexpr int kViewerColumns = 7;
// Widths in pixels until RestorePlacement puts stored ones in their place. The first, 45, is also
// the width ResizeColumns gives column 0; the other six add up to 690 and share the rest of the
// list.
constexpr int kDesignColumnWidths[kViewerColumns] = {45, 55, 65, 60, 100, 300, 110};
// Room beside a cell's text for the style's margins.
constexpr int kCellPadding = 16;
// Pairs a caption with the category number handed to CategorizeSelected. The number travels with
// its entry, so the order of a table can change without changing what an entry does.
struct TCategoryEntry {
  const char* Caption;
  std::int32_t Category;
};
// The category box and the categorize submenu, in their order.
constexpr TCategoryEntry kBoxCategories[] = {
    {"Personal", 9},     {"Spam", 8},     {"Bulk", 4},         {"Hoax", 5}, {"Joke", 6},
    {"Chain Letter", 1}, {"Petition", 2}, {"Urban Legend", 3}, {"Virus", 7}};
// The letter after '&' also becomes a Ctrl+Alt shortcut in BuildMenus, so order counts where
// letters meet: "&Personal" stands before "&Petition" and thereby gets Ctrl+Alt+P. The caption
// without '&' and spaces gives the object name, as in "CommercialSpam1".
constexpr TCategoryEntry kMenuCategories[] = {
    {"&Personal", 9},     {"Commercial &Spam", 8}, {"&Bulk", 4},         {"&Hoax", 5}, {"&Joke", 6},
    {"&Chain Letter", 1}, {"&Petition", 2},        {"&Urban Legend", 3}, {"&Virus", 7}};
// Caption of the box's entry 0, whose data is 0; the box returns to it after a choice.
constexpr const char* kCategoryPrompt = "Categorize Selected Email as...";
constexpr const char* kWalkProgressText = "Extracting Neural Inputs...";

// What a command that finds nothing to act on tells the user: what it acts
// on, and how to mark or select mail for it.
constexpr const char* kHowToMarkPersonal =
    "To mark a message, select it and choose \"Personal\" in \"Categorize Selected Email "
    "as...\" below the list (or press Ctrl+Alt+P). \"Release Selected to Inbox\" (Ctrl+R) "
    "releases the selected messages however they are marked.";
constexpr const char* kHowToMarkSpam =
    "To mark a message, select it and choose \"Spam\" in \"Categorize Selected Email as...\" "
    "below the list (or press Ctrl+Alt+S). \"Delete Selected\" (Ctrl+D) deletes the selected "
    "messages however they are marked.";
// The first line of this text has to make sense alone: TellNothingToActOn logs the part before the
// first line break and shows the whole to the user.
constexpr const char* kNothingPersonal =
    "No message is marked \"Personal\": there is nothing to release.\n\"Release Good\" and "
    "\"Release All Personal\" release every message marked \"Personal\".\n";
constexpr const char* kNothingSpam =
    "No message is marked \"Spam\": there is nothing to delete.\n\"Delete All Spam\" deletes "
    "every message marked \"Spam\".\n";
constexpr const char* kNothingNonPersonal =
    "Every message is marked \"Personal\": there is nothing to delete.\n\"Delete Bad\" and "
    "\"Delete All Non-Personal\" delete every message not marked \"Personal\".\n";
constexpr const char* kNothingSelectedToRelease =
    "No message is selected: there is nothing to release.\nClick a message to select it, with "
    "Ctrl or Shift to add more (Ctrl+A selects them all), then release them.";
constexpr const char* kNothingSelectedToDelete =
    "No message is selected: there is nothing to delete.\nClick a message to select it, with "
    "Ctrl or Shift to add more (Ctrl+A selects them all), then delete them.";

// The viewers open now (one at most in practice), for the queue notices.
std::vector<TViewPendholdForm*>& OpenPendholdViewers() {
  // Holds plain pointers and owns no form: the constructor adds its form and the destructor takes
  // it out. Being local to the function, the vector is made at the first call.
  static std::vector<TViewPendholdForm*> viewers;
  return viewers;
}

// Rows of messages held by an earlier build made in one batch, committed
// after this many listed messages: the texts read for them wait for the
// commit, so a long Pendhold of old messages is not held in memory whole.
constexpr int kHeldRowsPerCommit = 256;

// The window a delete or release shows from its first walk of the selected
// rows to its end: the first walk reads the messages the release and
// delete dialog proposes for, the second deletes or releases them. It hides
// while the dialog asks (a tool window would float over it). It is painted
// at once and handles no events: a key or click handled inside a walk could
// start a command that takes the walk's rows away.
class TWalkProgress : public THeldCommandWatcher {
 public:
  // The window's own timer is stopped because the bar is moved by WalkAt. With the range 0 to
  // count, three picks step the bar through 1, 2 and 3.
  TWalkProgress(QWidget* owner, std::size_t count) : FWindow(owner, false) {
    FWindow.Timer1()->stop();
    FWindow.SetText(kWalkProgressText);
    FWindow.ProgressBar1()->setRange(0, static_cast<int>(count));
    Show();
  }
  // A walk begins: the bar starts again.
  void Show() {
    // Set back before the window appears, so a second walk does not open with the full bar of the
    // first.
    FWindow.ProgressBar1()->setValue(0);
    FWindow.show();
  }
  // Goes through Show and not just the bar, since Asking may have hidden the window between two
  // walks.
  void WalkStarted() override { Show(); }
  void Asking() override { FWindow.hide(); }
  // The row at `index` (from 0) is walked.
  void WalkAt(std::size_t index) override {
    // The index counts from 0 and the bar from 1: with 5 rows the last index, 4, sets the bar to
    // 5, its full length.
    FWindow.ProgressBar1()->setValue(static_cast<int>(index) + 1);
    // A repaint draws at once. An ordinary update would wait for the event loop, which does not
    // run during a walk.
    FWindow.repaint();
  }

 private:
  // Held by value, so the window goes when the command returns, whichever return it takes.
  platform::TProgressFrm FWindow;
};

// Draws the yellow warning triangle in code, so it needs no image file. The three corners and the
// mark are laid out for the 16 by 16 pixels that the picture label is fixed to.
QPixmap WarningPicture() {
  QPixmap pixmap(16, 16);
  // A new pixmap has undefined content; without this fill the corners outside the triangle could
  // show rubbish.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(255, 200, 0));
  painter.setPen(Qt::black);
  const QPointF points[] = {{8, 1}, {15, 15}, {1, 15}};
  painter.drawPolygon(points, 3);
  painter.drawLine(8, 6, 8, 10);
  painter.drawPoint(8, 13);
  return pixmap;
}

// The plain text of a held message: of the original in its backup file
// when there is one, else of the message as stored.
QString PlainTextOf(TEmailMsg& msg) {
  TStringList lines;
  TStringList raw;
  if (GetMailStore().ReadBackup(msg, raw)) {
    // The backup is parsed into a message of its own, so that the held message keeps its content
    // while the original's text is read.
    TEmailMsgRef copy = TEmailMsg::CreateContentOnly();
    copy->SetEnsureTextPart(false);
    copy->SetRawMail(raw);
    copy->GetPlainText(lines, false);
  } else {
    msg.GetPlainText(lines, false);
  }
  return HeldMailText(lines.Text());
}

// A sentence for each danger the message's record lists, each followed by
// `after`.
std::string DangerPointsText(const TStringList& danger, const char* after) {
  // An entry numbered 20 with the text "x" and a line break as `after` gives "20 danger points
  // added due to x." and a new line. An empty list gives an empty string, which FillInformation
  // tests before it adds its closing line.
  std::string text;
  for (int i = 0; i < danger.Count(); ++i)
    text += std::to_string(danger.Numbers(i)) + " danger points added due to " + danger[i] + "." +
            after;
  return text;
}

// The layout is set on the page itself, so the page must not have one yet. The page owns the memo
// and deletes it.
QPlainTextEdit* NewMemo(QWidget* page, const char* name) {
  auto* memo = new QPlainTextEdit(page);
  memo->setObjectName(QString::fromLatin1(name));
  memo->setReadOnly(true);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(memo);
  return memo;
}

QLabel* NewInfoLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // Some labels show text taken from a message or a list name. As plain text, angle brackets in it
  // appear as written; Qt's automatic detection could take them for markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// A command under way: a sync that a notice asks for meanwhile waits for
// its end, as the command may hold rows across a question to the user.
class TViewerCommandScope {
 public:
  // A count and not a flag: when scopes nest, the end of the inner one must not start the sync
  // while the outer command still holds rows.
  explicit TViewerCommandScope(TViewPendholdForm& form) : FForm(form) { ++FForm.FCommandDepth; }
  ~TViewerCommandScope() {
    // The depth drops before either test. Going from 2 to 1 leaves a wanted sync to the outer
    // scope; going from 1 to 0 runs it here.
    if (--FForm.FCommandDepth > 0 || !FForm.FSyncWanted) return;
    // Cleared before the sync, so one that throws is not tried again at the end of the next
    // command unless a new notice asks for it.
    FForm.FSyncWanted = false;
    // Destructors are noexcept by default, so an exception leaving this one would end the program.
    // A failed sync is logged instead and the list stays as far as it got.
    try {
      FForm.SyncWithPendhold();
    } catch (const std::exception& e) {
      Log(kViewerLog, std::string("The list could not follow the Pendhold: ") + e.what(), 5, true);
    }
  }
  // A copy would lower the depth a second time.
  TViewerCommandScope(const TViewerCommandScope&) = delete;
  TViewerCommandScope& operator=(const TViewerCommandScope&) = delete;

 private:
  TViewPendholdForm& FForm;
};

// Turns a change notice for the Pendhold into a posted SyncWithPendhold on the open viewers. The
// list is changed later, from the event loop, and not inside the call of whoever changed the
// queue; notices about other queues are ignored.
void PendholdQueueChanged(const TEmailMsgList* queue) {
  // Nothing open: the store is not even asked (the notice may come while
  // the repository is going).
  if (queue == nullptr || OpenPendholdViewers().empty()) return;
  if (queue != GetMailStore().Repository().Pendhold()) return;
  for (TViewPendholdForm* form : OpenPendholdViewers()) {
    // Notices posted together are worked once, after the last of them.
    if (form->FSyncQueued) continue;
    // Stays set until the posted call begins, so ten notices in a row post one sync.
    form->FSyncQueued = true;
    // The form is the context object of the posted call: Qt discards the call if the form is
    // destroyed first, so the captured pointer is not used after that.
    QMetaObject::invokeMethod(
        form,
        [form] {
          // Cleared before the sync and not after it, so that a notice arriving during the sync
          // posts another one instead of being lost.
          form->FSyncQueued = false;
          form->SyncWithPendhold();
        },
        Qt::QueuedConnection);
  }
}

// QToolTip::setFont changes the tool tips of the whole application, not of this window alone,
// which is why the constructor calls this in developer mode only. The type-writer hint makes Qt
// choose a similar font where Courier is not installed.
void TCourierHintWindow::Install() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setFamily(QStringLiteral("Courier"));
  font.setStyleHint(QFont::TypeWriter);
  QToolTip::setFont(font);
}

// ---------------------------------------------------------------------------

TViewPendholdForm::TViewPendholdForm(QWidget* parent) : QDialog(parent), FCommands(GetMailStore()) {
  // The expiry keeps away from the messages listed here.
  SetHeldMailViewerOpen(true);
  setObjectName(QStringLiteral("ViewPendholdForm"));
  setWindowTitle(QStringLiteral("The Pendhold"));
  // Read before BuildControls, which hands the developer flag to the model. Both modes are fixed
  // for the life of the window, even if the global setting changes meanwhile.
  FDeveloper = IsDeveloperMode();
  FUiMode = UiMode.load();
  // BuildMenus attaches menus to the arrow buttons and connects to the list, so the controls have
  // to exist first.
  BuildControls();
  BuildMenus();
  if (FDeveloper) TCourierHintWindow::Install();
  // Painting is off while the placement, rows and order are set up, so the user sees the finished
  // list once and not each stage.
  setUpdatesEnabled(false);
  RestorePlacement();
  FillList();
  OptionsTabSheet->setEnabled(true);
  PageControl1->setTabVisible(PageControl1->indexOf(OptionsTabSheet), FUiMode != kUiModeLite);
  // Sort columns count from 1 and carry the direction in their sign. The default 2 means header
  // section 1, Category, ascending; -2 would be the same column descending.
  ListModel->SetSortColumn(RegReadInteger(kViewerSection, "Sort", 2));
  SortList();
  PageControl1->setCurrentIndex(0);
  CategoryComboBox->setCurrentIndex(0);
  // Done after sorting, so row 0 is the message the user sees at the top.
  if (ListModel->rowCount() > 0) SelectRow(0);
  setUpdatesEnabled(true);
  // Started by hand because an empty list changes no selection: without this the pages would stay
  // visible with nothing to show.
  RefreshDisplayTimer->start();
  // Comes last, so no queue notice reaches a form that is only partly built. If the constructor
  // throws earlier, no pointer to the lost form stays behind either.
  OpenPendholdViewers().push_back(this);
}

TViewPendholdForm::~TViewPendholdForm() {
  std::vector<TViewPendholdForm*>& open = OpenPendholdViewers();
  // Taken out first, so that a notice arriving during the rest of the teardown posts nothing to
  // this form.
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
  // The list and model are still alive here; as children they are deleted later, by the base class
  // destructor.
  SavePlacement();
  SetHeldMailViewerOpen(false);
}

// Widgets get this window or one of its parts as parent, so Qt deletes them and no code here does.
// The handler for a change of tab is connected near the end: adding the first tab makes it
// current, and ShowPage must not run while pages are still being built.
void TViewPendholdForm::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  ListModel = new THeldMailModel(FDeveloper, this);
  ListModel->setObjectName(QStringLiteral("ListModel"));
  ListView1 = new QTreeView(this);
  ListView1->setObjectName(QStringLiteral("ListView1"));
  ListView1->setModel(ListModel);
  ListView1->setRootIsDecorated(false);
  ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Lets the view measure one row and use that height for the rest, which matters in a long list.
  // It holds as long as rows do not differ in height.
  ListView1->setUniformRowHeights(true);
  ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
  ListView1->header()->setSectionsClickable(true);
  ListView1->header()->setSortIndicatorShown(true);
  // ResizeColumns shares out the width itself; a last section that stretches would work against
  // it.
  ListView1->header()->setStretchLastSection(false);
  // The user cannot drag this column, in keeping with ResizeColumns, which sets it to 45 at each
  // resize.
  ListView1->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  for (int i = 0; i < kViewerColumns; ++i) ListView1->setColumnWidth(i, kDesignColumnWidths[i]);
  KeepCategoryReadable();
  // eventFilter takes plain Escape and Delete from the list before the list or the dialog sees
  // them.
  ListView1->installEventFilter(this);
  // The stretch of 3 here and 2 for the pages splits spare height three to two.
  layout->addWidget(ListView1, 3);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  layout->addWidget(PageControl1, 2);
  auto newPage = [this](const char* name, const char* caption) {
    auto* page = new QWidget(PageControl1);
    page->setObjectName(QString::fromLatin1(name));
    PageControl1->addTab(page, QString::fromLatin1(caption));
    return page;
  };
  InformationTabSheet = newPage("InformationTabSheet", "&Information");
  ExplanationTabSheet = newPage("ExplanationTabSheet", "E&xplanation");
  SecurityTabSheet = newPage("SecurityTabSheet", "&Security");
  PlainTextTabSheet = newPage("PlainTextTabSheet", "&Plain Text");
  RawTextTabSheet = newPage("RawTextTabSheet", "&Raw Text");
  OptionsTabSheet = newPage("OptionsTabSheet", "&Options");

  auto* info = new QVBoxLayout(InformationTabSheet);
  // Makes one row of a hidden warning picture and a label and stores both through the references,
  // so the members are set when it returns. FillInformation decides when the picture shows.
  auto lineWithPicture = [&](QLabel*& label, QLabel*& picture, const char* name,
                             const char* pictureName) {
    auto* row = new QHBoxLayout();
    picture = new QLabel(InformationTabSheet);
    picture->setObjectName(QString::fromLatin1(pictureName));
    picture->setPixmap(WarningPicture());
    picture->setFixedSize(16, 16);
    picture->hide();
    label = NewInfoLabel(InformationTabSheet, name);
    row->addWidget(picture);
    row->addWidget(label, 1);
    info->addLayout(row);
  };
  lineWithPicture(SenderLabel, SenderWarningImage, "SenderLabel", "SenderWarningImage");
  MsgIdLabel = NewInfoLabel(InformationTabSheet, "MsgIdLabel");
  info->addWidget(MsgIdLabel);
  lineWithPicture(SubjectLabel, SubjectWarningImage, "SubjectLabel", "SubjectWarningImage");
  DangerLabel = NewInfoLabel(InformationTabSheet, "DangerLabel");
  info->addWidget(DangerLabel);
  SecurityGroupBox = new QGroupBox(QStringLiteral("Security"), InformationTabSheet);
  SecurityGroupBox->setObjectName(QStringLiteral("SecurityGroupBox"));
  auto* securityLayout = new QVBoxLayout(SecurityGroupBox);
  SecurityTextLabel = NewInfoLabel(SecurityGroupBox, "SecurityTextLabel");
  securityLayout->addWidget(SecurityTextLabel);
  info->addWidget(SecurityGroupBox);
  WebBugLabel = NewInfoLabel(InformationTabSheet, "WebBugLabel");
  info->addWidget(WebBugLabel);
  BulkLabel = NewInfoLabel(InformationTabSheet, "BulkLabel");
  info->addWidget(BulkLabel);
  info->addStretch();

  ExplanationMemo = NewMemo(ExplanationTabSheet, "ExplanationMemo");
  SecurityMemo = NewMemo(SecurityTabSheet, "SecurityMemo");
  PlainTextMemo = NewMemo(PlainTextTabSheet, "PlainTextMemo");
  RawTextMemo = NewMemo(RawTextTabSheet, "RawTextMemo");
  // Turns off the memo's usual context menu; eventFilter gives the right button its own use in
  // developer mode.
  RawTextMemo->setContextMenuPolicy(Qt::PreventContextMenu);
  // A scroll area gets its mouse events at the viewport, so a filter on the memo itself would miss
  // the double clicks.
  for (QPlainTextEdit* memo : {ExplanationMemo, SecurityMemo, PlainTextMemo, RawTextMemo})
    memo->viewport()->installEventFilter(this);

  auto* options = new QVBoxLayout(OptionsTabSheet);
  // Builds a group of three buttons whose position is the stored value. It connects clicked and
  // not toggled: setChecked does not emit clicked, so filling the page does not write the options
  // back.
  auto radioGroup = [&](QGroupBox*& box, QRadioButton*(&radios)[3], const char* name,
                        const char* caption, const char* const(&texts)[3], const char* prefix) {
    box = new QGroupBox(QString::fromLatin1(caption), OptionsTabSheet);
    box->setObjectName(QString::fromLatin1(name));
    auto* boxLayout = new QHBoxLayout(box);
    for (int i = 0; i < 3; ++i) {
      radios[i] = new QRadioButton(QString::fromLatin1(texts[i]), box);
      radios[i]->setObjectName(QString::fromLatin1(prefix) + QString::number(i));
      boxLayout->addWidget(radios[i]);
      connect(radios[i], &QRadioButton::clicked, this, [this] { WriteOptions(); });
    }
    options->addWidget(box);
  };
  // The position is the value that WriteOptions stores: 0 asks, 1 leaves the lists alone, 2
  // applies without asking. Reordering the texts would change the meaning of preferences already
  // stored, and the texts below follow the same order.
  static const char* const kReleaseTexts[3] = {"&Prompt to whitelist senders etc.",
                                               "&Never whitelist senders etc.",
                                               "&Whitelist senders etc without prompting."};
  static const char* const kDeleteTexts[3] = {"&Prompt to blacklist senders etc.",
                                              "&Never blacklist senders etc.",
                                              "&Blacklist senders etc without prompting."};
  radioGroup(OnReleaseRadioGroup, ReleaseRadio, "OnReleaseRadioGroup", "On &Release", kReleaseTexts,
             "OnReleaseRadio");
  radioGroup(OnDeleteRadioGroup, DeleteRadio, "OnDeleteRadioGroup", "On &Delete", kDeleteTexts,
             "OnDeleteRadio");
  auto* daysRow = new QHBoxLayout();
  auto* daysLabel = new QLabel(
      QStringLiteral("&Automatically delete mail from the Pendhold after "), OptionsTabSheet);
  daysLabel->setObjectName(QStringLiteral("PendholdTimeLabel"));
  // No limits: the mask keeps its three digits.
  PendholdTimeEdit = new TIntEdit(OptionsTabSheet);
  PendholdTimeEdit->setObjectName(QStringLiteral("PendholdTimeEdit"));
  // Ten days take the place of a text that is no number when the user leaves the box.
  PendholdTimeEdit->SetDefaultValue(10);
  PendholdTimeEdit->setFixedWidth(48);
  // With the box as buddy, the label's '&' letter, Alt+A, moves the focus into it.
  daysLabel->setBuddy(PendholdTimeEdit);
  auto* daysAfter = new QLabel(QStringLiteral("days."), OptionsTabSheet);
  daysAfter->setObjectName(QStringLiteral("PendholdDaysLabel"));
  daysRow->addWidget(daysLabel);
  daysRow->addWidget(PendholdTimeEdit);
  daysRow->addWidget(daysAfter);
  daysRow->addStretch();
  options->addLayout(daysRow);
  RemoveFromServerCheckBox =
      new QCheckBox(QStringLiteral("Remove from server on delete."), OptionsTabSheet);
  RemoveFromServerCheckBox->setObjectName(QStringLiteral("RemoveFromServerCheckBox"));
  connect(RemoveFromServerCheckBox, &QCheckBox::clicked, this, [this] { WriteOptions(); });
  options->addWidget(RemoveFromServerCheckBox);
  options->addStretch();

  StatusLabel = new QLabel(this);
  StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
  StatusLabel->setTextFormat(Qt::PlainText);
  StatusLabel->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0)"));
  // Takes up no room until CommitFailed has something to report.
  StatusLabel->hide();
  layout->addWidget(StatusLabel);

  auto* bottom = new QHBoxLayout();
  auto newButton = [this, bottom](const char* caption, const char* name) {
    auto* button = new QPushButton(QString::fromLatin1(caption), this);
    button->setObjectName(QString::fromLatin1(name));
    // Push buttons in a dialog are auto-default unless told otherwise, so Enter in the days box
    // could press one, such as "Delete Bad".
    button->setAutoDefault(false);
    bottom->addWidget(button);
    return button;
  };
  auto newArrow = [this, bottom](const char* name) {
    auto* arrow = new QToolButton(this);
    arrow->setObjectName(QString::fromLatin1(name));
    arrow->setArrowType(Qt::DownArrow);
    // The arrow has no action of its own: pressing it opens the menu that BuildMenus attaches.
    arrow->setPopupMode(QToolButton::InstantPopup);
    bottom->addWidget(arrow);
    return arrow;
  };
  DeleteBadButton = newButton("&Delete Bad", "DeleteBadButton");
  DeleteBadArrowButton = newArrow("DeleteBadArrowButton");
  ReleaseGoodButton = newButton("&Release Good", "ReleaseGoodButton");
  ReleaseGoodArrowButton = newArrow("ReleaseGoodArrowButton");
  ViewReportButton = newButton("&View Report", "ViewReportButton");
  ViewReportButton->setContextMenuPolicy(Qt::CustomContextMenu);
  CategoryComboBox = new QComboBox(this);
  CategoryComboBox->setObjectName(QStringLiteral("CategoryComboBox"));
  // The data 0 marks this entry as no category, and the handler for a choice skips it.
  CategoryComboBox->addItem(QString::fromLatin1(kCategoryPrompt), 0);
  for (const TCategoryEntry& entry : kBoxCategories)
    CategoryComboBox->addItem(QString::fromLatin1(entry.Caption), entry.Category);
  // RefreshDisplay enables the box as soon as a row is selected.
  CategoryComboBox->setEnabled(false);
  bottom->addWidget(CategoryComboBox);
  bottom->addStretch();
  CloseButton = newButton("&Close", "CloseButton");
  layout->addLayout(bottom);

  RefreshDisplayTimer = new QTimer(this);
  RefreshDisplayTimer->setObjectName(QStringLiteral("RefreshDisplayTimer"));
  // Each start begins the 500 ms anew. Changes at 0, 200 and 400 ms give one refresh at 900 ms, so
  // moving through the list with the arrow keys loads only the message where the user stops.
  RefreshDisplayTimer->setSingleShot(true);
  RefreshDisplayTimer->setInterval(500);
  connect(RefreshDisplayTimer, &QTimer::timeout, this, [this] { RefreshDisplay(); });

  // The selection model came with setModel above; setting another model would replace it and these
  // connections would be lost with it.
  connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { RefreshDisplayTimer->start(); });
  // Covers a click on a row that is already selected and current, for which the selection model
  // reports nothing.
  connect(ListView1, &QTreeView::clicked, this, [this] { RefreshDisplayTimer->start(); });
  connect(ListView1->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { RefreshDisplayTimer->start(); });
  // Qt counts sections from 0, ColumnClick from 1, because a column 0 could not carry the sign
  // that stands for the direction.
  connect(ListView1->header(), &QHeaderView::sectionClicked, this,
          [this](int section) { ColumnClick(section + 1); });
  // Dragged narrower than its words, the Category column springs back.
  connect(ListView1->header(), &QHeaderView::sectionResized, this,
          [this](int section, int, int) {
            if (section == 1) KeepCategoryReadable();
          });
  connect(ListView1, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
    const TEmailMsgRef msg = ListModel->MessageAt(index.row());
    if (!msg) return;
    // The wait cursor covers the reading alone. It is restored before the text window opens, which
    // would otherwise run with the busy pointer until closed.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QString text = PlainTextOf(*msg);
    QApplication::restoreOverrideCursor();
    ShowTextWindow("Plain Text of: " + ToCodePage1252(ListModel->SubjectAt(index.row())), text);
  });
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] { ShowPage(); });
  connect(DeleteBadButton, &QPushButton::clicked, this, [this] { DeleteAllNonPersonal(); });
  connect(ReleaseGoodButton, &QPushButton::clicked, this, [this] { ReleaseAllPersonal(); });
  connect(ViewReportButton, &QPushButton::clicked, this, [this] { ViewReport(false); });
  // A right click on the button opens the full report in developer mode and does nothing
  // otherwise.
  connect(ViewReportButton, &QWidget::customContextMenuRequested, this, [this] {
    if (FDeveloper) ViewReport(true);
  });
  connect(CloseButton, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
  // The signal activated comes from a user's choice and not from setCurrentIndex, so the return to
  // entry 0 does not call this again. That return also lets the same category be chosen twice
  // running.
  connect(CategoryComboBox, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    const std::int32_t category = CategoryComboBox->itemData(index).toInt();
    if (category != 0) CategorizeSelected(category);
    CategoryComboBox->setCurrentIndex(0);
  });
  // Written once as the user leaves the box (Enter leaves it too), after
  // the box has put its default in place of a text that is no number.
  PendholdTimeEdit->OnExit = [this] { WriteOptions(); };
}

void TViewPendholdForm::BuildMenus() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  CategorizeSelectedEmailas1 =
      PopupMenu1->addMenu(QStringLiteral("&Categorize Selected Email as ..."));
  CategorizeSelectedEmailas1->setObjectName(QStringLiteral("CategorizeSelectedEmailas1"));
  bool ctrlAltPTaken = false;
  for (const TCategoryEntry& entry : kMenuCategories) {
    QAction* action = CategorizeSelectedEmailas1->addAction(QString::fromLatin1(entry.Caption));
    QString name =
        QString::fromLatin1(entry.Caption).remove(QLatin1Char('&')).remove(QLatin1Char(' '));
    action->setObjectName(name + QStringLiteral("1"));
    const QString caption = QString::fromLatin1(entry.Caption);
    const int amp = caption.indexOf(QLatin1Char('&'));
    // The shortcut letter follows the '&': in "Commercial &Spam" that sign is at index 11 and the
    // letter is S. A caption without '&' gives index -1 and so its first letter.
    const QChar letter = caption.at(amp + 1).toUpper();
    // Two equal shortcuts would fire neither: the first entry keeps it.
    if (letter != QLatin1Char('P') || !ctrlAltPTaken) {
      action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+") + letter));
      action->setShortcutContext(Qt::WindowShortcut);
      // A menu that is only popped up does not make its actions' shortcuts work; adding the action
      // to the window does.
      addAction(action);
      if (letter == QLatin1Char('P')) ctrlAltPTaken = true;
    }
    const std::int32_t category = entry.Category;
    connect(action, &QAction::triggered, this, [this, category] { CategorizeSelected(category); });
  }
  // Makes a menu entry and, when a shortcut is given, adds the action to the window too so that
  // the keys work with the menu closed. A null shortcut leaves it to the menu alone. The action is
  // returned so that a caller can go on setting it up.
  auto add = [this](QMenu* menu, const char* caption, const char* name, const char* shortcut,
                    std::function<void()> run) {
    QAction* action = menu->addAction(QString::fromLatin1(caption));
    action->setObjectName(QString::fromLatin1(name));
    if (shortcut != nullptr) {
      action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
      action->setShortcutContext(Qt::WindowShortcut);
      addAction(action);
    }
    connect(action, &QAction::triggered, this, std::move(run));
    return action;
  };
  // Ctrl+D and Ctrl+R are given here alone. The same commands in the arrow menus pass null, since
  // two actions with equal shortcuts would block each other.
  add(PopupMenu1, "&Delete Selected", "DeleteSelected1", "Ctrl+D", [this] { DeleteSelected(); });
  add(PopupMenu1, "&Release Selected to Inbox", "ReleaseSelectedtoInbox1", "Ctrl+R",
      [this] { ReleaseSelected(); });
  add(PopupMenu1, "Delete All Spam", "DeleteAllSpam1", nullptr, [this] { DeleteAllSpam(); });
  add(PopupMenu1, "Release All Personal", "ReleaseAllPersonal1", nullptr,
      [this] { ReleaseAllPersonal(); });
  add(PopupMenu1, "Select &All", "SelectAll1", "Ctrl+A", [this] { SelectAll(); });
  add(PopupMenu1, "Categorize as &Spam", "CategorizeasSpam1", nullptr, [this] {
    CategorizeSelected(Mc_CommercialSpam);
  })->setVisible(false);
  add(PopupMenu1, "Categorize as &Personal", "CategorizeasPersonal1", nullptr, [this] {
    CategorizeSelected(Mc_Personal);
  })->setVisible(false);
  connect(ListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // Worked out as the menu opens, and so right even while the delayed refresh is still waiting.
    CategorizeSelectedEmailas1->setEnabled(!SelectedRows().empty());
    // The position comes in the coordinates of the viewport, below the header; mapping it from the
    // list itself would put the menu too high.
    PopupMenu1->popup(ListView1->viewport()->mapToGlobal(at));
  });

  DeleteBadPopupMenu = new QMenu(this);
  DeleteBadPopupMenu->setObjectName(QStringLiteral("DeleteBadPopupMenu"));
  add(DeleteBadPopupMenu, "Delete All Non-Personal", "DeleteAllNonPersonal1", nullptr,
      [this] { DeleteAllNonPersonal(); });
  add(DeleteBadPopupMenu, "Delete All Spam", "DeleteAllSpam2", nullptr,
      [this] { DeleteAllSpam(); });
  add(DeleteBadPopupMenu, "Delete Selected", "DeleteSelected2", nullptr,
      [this] { DeleteSelected(); });
  DeleteBadArrowButton->setMenu(DeleteBadPopupMenu);
  ReleaseGoodPopupMenu = new QMenu(this);
  ReleaseGoodPopupMenu->setObjectName(QStringLiteral("ReleaseGoodPopupMenu"));
  add(ReleaseGoodPopupMenu, "Release All Personal", "ReleaseAllPersonal2", nullptr,
      [this] { ReleaseAllPersonal(); });
  add(ReleaseGoodPopupMenu, "Release Selected", "ReleaseSelected2", nullptr,
      [this] { ReleaseSelected(); });
  ReleaseGoodArrowButton->setMenu(ReleaseGoodPopupMenu);
}

// ---- Placement

void TViewPendholdForm::RestorePlacement() {
  // Without a primary screen the size is limited as if the screen were 1024 by 768.
  const QRect screen = QGuiApplication::primaryScreen()
                           ? QGuiApplication::primaryScreen()->availableGeometry()
                           : QRect(0, 0, 1024, 768);
  // The value 2 stands for maximised and anything else for normal; SavePlacement writes 2 or 0.
  if (RegReadInteger(kViewerSection, "WindowState", 0) == 2) {
    resize(screen.size());
    // Maximised and normal windows keep separate widths. The default for each column is its
    // present width, so a missing value changes nothing.
    for (int n = 0; n < kViewerColumns; ++n)
      ListView1->setColumnWidth(
          n, RegReadInteger(kViewerSection, "MaximizedColumn" + std::to_string(n),
                            ListView1->columnWidth(n)));
    setWindowState(windowState() | Qt::WindowMaximized);
  } else {
    // A size stored on a larger screen is cut to this one: a stored width of 2000 on 1280
    // available pixels gives 1280.
    resize(std::min(screen.width(), RegReadInteger(kViewerSection, "Width", FDesignWidth)),
           std::min(screen.height(), RegReadInteger(kViewerSection, "Height", FDesignHeight)));
    for (int n = 0; n < kViewerColumns; ++n)
      ListView1->setColumnWidth(n, RegReadInteger(kViewerSection, "Column" + std::to_string(n),
                                                  ListView1->columnWidth(n)));
    setWindowState(windowState() & ~Qt::WindowMaximized);
  }
  // A width kept by an older version (one pixel) hid the category.
  KeepCategoryReadable();
}

void TViewPendholdForm::SavePlacement() {
  const bool maximised = (windowState() & Qt::WindowMaximized) != 0;
  RegWriteInteger(kViewerSection, "WindowState", maximised ? 2 : 0);
  // The size of a maximised window is not stored, so the last normal size survives for the time
  // the window is no longer maximised.
  if (!maximised) {
    RegWriteInteger(kViewerSection, "Width", width());
    RegWriteInteger(kViewerSection, "Height", height());
  }
  const std::string prefix = maximised ? "MaximizedColumn" : "Column";
  for (int n = 0; n < kViewerColumns; ++n)
    RegWriteInteger(kViewerSection, prefix + std::to_string(n), ListView1->columnWidth(n));
  // Stored with its sign, so the direction comes back as well as the column.
  RegWriteInteger(kViewerSection, "Sort", ListModel->SortColumn());
}

void TViewPendholdForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ResizeColumns();
}

void TViewPendholdForm::ResizeColumns() {
  // The pointer is null until BuildControls makes the list, and a resize could come before that.
  if (ListView1 == nullptr) return;
  ListView1->setColumnWidth(0, 45);
  double sum = 0;
  for (int i = 1; i < kViewerColumns; ++i) sum += ListView1->columnWidth(i);
  if (sum == 0) return;
  // Columns 1 to 6 keep their proportions and fill what column 0 leaves. With the design widths,
  // 690 in sum, a list 1425 wide gives (1425 - 45) / 690 = 2, so 55 becomes 110 and 300 becomes
  // 600. Cutting off fractions keeps the scaled columns from adding up to more than the room. The
  // test above avoids a division by zero.
  const double factor = (ListView1->width() - 45) / sum;
  for (int i = 1; i < kViewerColumns; ++i)
    ListView1->setColumnWidth(i, static_cast<int>(std::trunc(factor * ListView1->columnWidth(i))));
  // Has to follow the scaling, which in a narrow window can press Category below its text.
  KeepCategoryReadable();
}

void TViewPendholdForm::KeepCategoryReadable() {
  // The group commands act on the category this column shows (a guess
  // included): it must never be too narrow to read.
  const QFontMetrics metrics(ListView1->font());
  // Starts from the width the heading wants and grows to the widest category text with its
  // padding. A text of 70 pixels needs 86.
  int needed = ListView1->header()->sectionSizeHint(1);
  for (const QString& text : THeldMailModel::CategoryTexts())
    needed = std::max(needed, metrics.horizontalAdvance(text) + kCellPadding);
  // Widens but does not narrow, so a generous width set by the user stays. The change raises
  // sectionResized, whose handler calls this method again; by then the width equals the need and
  // it stops there.
  if (ListView1->columnWidth(1) < needed) ListView1->setColumnWidth(1, needed);
}

// ---- The list

void TViewPendholdForm::FillList() {
  // Reads the queue into rows in one pass. FillList is for the empty list at the start; later
  // arrivals come through SyncWithPendhold, which checks for rows already present.
  TMailStore& store = GetMailStore();
  TEmailMsgList* held = store.Repository().Pendhold();
  const std::vector<TEmailMsgRef> msgs = held->Front(INT_MAX);
  std::unique_ptr<platform::TProgressFrm> progress;
  // A short list is made before a progress window could show.
  if (msgs.size() > 200) progress = std::make_unique<platform::TProgressFrm>(this, false);
  int added = 0;
  // Messages held by an earlier build get their rows here, together.
  TMailStore::TBatch rows(store);
  // A commit that fails is logged and the filling goes on: the messages are still listed, though
  // their rows were not stored.
  auto keepRows = [&] {
    if (rows.Empty()) return;
    const std::string error = rows.Commit();
    if (!error.empty()) Log(kViewerLog, "The held rows could not be kept: " + error, 5, true);
  };
  // Added to the list together: one insertion, not one per message.
  std::vector<std::pair<TEmailMsgRef, THeldRow>> listed;
  listed.reserve(msgs.size());
  for (const TEmailMsgRef& msg : msgs) {
    if (!msg || msg->IsFlaggedDeleted()) continue;
    // A message for which the store gives no row is left out of the list.
    if (std::optional<THeldRow> row = store.HeldRowOf(rows, msg)) listed.emplace_back(msg, *row);
    // Counts messages read and not rows made, so the progress figures stay in step with the size
    // of the queue even when some give no row.
    ++added;
    if (added % kHeldRowsPerCommit == 0) keepRows();
    if (progress && added % 100 == 0)
      progress->SetProgress("Reading Pendhold", added, static_cast<int>(msgs.size()));
  }
  // Commits what the last full group left over. With 600 messages the loop calls keepRows at 256
  // and 512, and this call takes the remaining 88.
  keepRows();
  ListModel->Append(listed);
}

void TViewPendholdForm::SortList() {
  // Sorted again at every activation: a list in order already stays as it
  // is (and keeps its selection).
  ListModel->SortBy();
  const std::int32_t column = ListModel->SortColumn();
  // The header counts from 0 and takes the direction separately, so -3 marks section 2 as
  // descending.
  ListView1->header()->setSortIndicator(std::abs(column) - 1,
                                        column > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void TViewPendholdForm::ColumnClick(int column) {
  const std::int32_t sort = ListModel->SortColumn();
  // A click on the sorted column turns the sign, so 2 becomes -2 and then 2 again; a click on
  // another column starts it ascending.
  ListModel->SetSortColumn(column == std::abs(sort) ? -sort : column);
  SortList();
}

// Row numbers from top to bottom, sorted because Qt promises no order. They hold only until the
// list changes, so work that outlasts a change uses SelectedPicks.
std::vector<int> TViewPendholdForm::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : ListView1->selectionModel()->selectedRows())
    rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void TViewPendholdForm::SelectRow(int row) {
  const QModelIndex index = ListModel->index(row, 0);
  // Being current decides what the pages show, being selected what the commands act on; the row is
  // given both.
  ListView1->setCurrentIndex(index);
  ListView1->selectionModel()->select(index,
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void TViewPendholdForm::SelectWhere(const std::function<bool(std::int32_t)>& wanted) {
  // Collected first and applied in one call, so a long list raises one change of selection and not
  // one per row.
  QItemSelection selection;
  // The range has to span the columns: selectedRows, which the commands read, reports a row only
  // when it is selected across its whole width.
  const int last = ListModel->columnCount() - 1;
  for (int row = 0; row < ListModel->rowCount(); ++row)
    if (wanted(ListModel->CategoryAt(row)))
      selection.select(ListModel->index(row, 0), ListModel->index(row, last));
  // Replaces the old selection, and with no match would leave none. That is why
  // SelectForGroupCommand looks for a match before it calls this.
  ListView1->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void TViewPendholdForm::SelectAll() {
  SelectWhere([](std::int32_t) { return true; });
}
bool TViewPendholdForm::SelectForGroupCommand(const std::function<bool(std::int32_t)>& wanted,
                                              const std::string& nothing) {
  // Rows whose message has left go first, so that one of them cannot count as the match that lets
  // the command run.
  DropLeftItems();
  for (int row = 0; row < ListModel->rowCount(); ++row)
    if (wanted(ListModel->CategoryAt(row))) {
      // One match is enough to start; SelectWhere then walks the list again and selects the rest
      // as well.
      SelectWhere(wanted);
      return true;
    }
  // The selection stays as the user made it.
  TellNothingToActOn(nothing);
  return false;
}

void TViewPendholdForm::TellNothingToActOn(const std::string& text) {
  // Logs the text up to its first line break. Without a break find returns npos, and substr then
  // takes the whole text.
  Log(kViewerLog, "Nothing to act on: " + text.substr(0, text.find('\n')), 4, false);
  platform::QuorMessageDlg(text, platform::mtInformation, platform::mbOK, "", 0, "", 0,
                           platform::mrOk);
}

// Reaches further than DeleteAllSpam: a row counts unless its shown category is Personal, so Bulk,
// Joke or a row without a category goes too. "Delete Bad" runs this one.
void TViewPendholdForm::DeleteAllNonPersonal() {
  if (SelectForGroupCommand([](std::int32_t c) { return c != Mc_Personal; },
                            std::string(kNothingNonPersonal) + kHowToMarkSpam))
    DeleteSelected();
}
void TViewPendholdForm::DeleteAllSpam() {
  if (SelectForGroupCommand([](std::int32_t c) { return c == Mc_CommercialSpam; },
                            std::string(kNothingSpam) + kHowToMarkSpam))
    DeleteSelected();
}
void TViewPendholdForm::ReleaseAllPersonal() {
  if (SelectForGroupCommand([](std::int32_t c) { return c == Mc_Personal; },
                            std::string(kNothingPersonal) + kHowToMarkPersonal))
    ReleaseSelected();
}

// A message that left the Pendhold another way (a link, the mail reader)
// leaves the list; nothing acts on it.
void TViewPendholdForm::DropLeftItems() {
  TEmailMsgList* held = GetMailStore().Repository().Pendhold();
  // A row stays as long as its message says that it belongs to the Pendhold; a row with a null
  // message is removed. The test runs as part of the removal and also lets go of FCurrentMsg, so
  // that the pages do not go on working with a message that has left.
  ListModel->RemoveWhere([&](const TEmailMsgRef& msg) {
    if (msg && msg->GetList() == held) return false;
    // The pages stop showing it at once; the next refresh shows what is
    // focused now.
    if (msg == FCurrentMsg) {
      FCurrentMsg = nullptr;
      RefreshDisplayTimer->start();
    }
    return true;
  });
}

void TViewPendholdForm::SyncWithPendhold() {
  // During a command the rows must keep still, so the wish is only noted. However many notices
  // come, the end of the outermost TViewerCommandScope runs one sync.
  if (FCommandDepth > 0) {
    FSyncWanted = true;
    return;
  }
  TMailStore& store = GetMailStore();
  const std::vector<TEmailMsgRef> msgs = store.Repository().Pendhold()->Front(INT_MAX);
  // The earlier state is put back at the end and not simply switched on, so a caller that had
  // turned painting off keeps it off.
  const bool updating = updatesEnabled();
  setUpdatesEnabled(false);
  DropLeftItems();
  // Taken after the departed rows are dropped. The plain pointers serve as keys for a quick
  // lookup, while the model's own references keep the listed messages alive.
  const std::unordered_set<const TEmailMsg*> listed = ListModel->Listed();
  for (const TEmailMsgRef& msg : msgs) {
    if (!msg || msg->IsFlaggedDeleted() || listed.count(msg.get()) > 0) continue;
    const std::optional<THeldRow> row = store.HeldRowOf(msg);
    if (!row) continue;
    // At its place in the order shown: after the rows that compare equal.
    ListModel->InsertSorted(msg, *row);
  }
  setUpdatesEnabled(updating);
}

// ---- Commands

void TViewPendholdForm::CategorizeSelected(std::int32_t category) {
  const TViewerCommandScope command(*this);
  DropLeftItems();
  std::vector<TEmailMsgRef> msgs;
  // The references are collected before the command runs, so it does not depend on row numbers.
  for (const THeldPick& pick : SelectedPicks()) msgs.push_back(pick.Msg);
  if (msgs.empty()) return;
  const THeldCommandResult result = FCommands.Categorize(msgs, category);
  if (!result.Error.empty()) {
    CommitFailed("The category could not be stored", result.Error);
    return;
  }
  // The list follows what the command reports as done, not what was selected: a message missing
  // from Done keeps its old category on screen.
  std::unordered_set<const TEmailMsg*> set;
  for (const TEmailMsgRef& msg : result.Done) set.insert(msg.get());
  // The mask 0x7F leaves the low seven bits: 8 stays 8, and 0x88 would be shown as 8 too.
  for (int row = 0; row < ListModel->rowCount(); ++row)
    if (set.count(ListModel->MessageAt(row).get()) > 0)
      ListModel->SetCategory(row, category & 0x7F);
}

// Puts the question about picks whose mark speaks against the command. DeleteSelected asks about
// Personal and offers Commercial Spam; ReleaseSelected does the reverse. On false the caller
// returns before it deletes or releases. The picks are passed by reference, so changes made while
// confirming reach the caller's later call.
bool TViewPendholdForm::ConfirmPass(std::vector<THeldPick>& picks, std::int32_t askAbout,
                                    std::int32_t yesCategory, const std::string& marked,
                                    const std::string& change) {
  // The list shows each answer as it is given.
  class TShowCategory : public THeldCommandWatcher {
   public:
    explicit TShowCategory(THeldMailModel& model) : FModel(model) {}
    void CategorySet(const TEmailMsgRef& msg, std::int32_t category) override {
      // The row is looked up from the message for each answer, as a row number noted earlier might
      // no longer fit.
      FModel.SetCategory(FModel.RowOf(msg), category);
    }

   private:
    THeldMailModel& FModel;
  } watcher(*ListModel);
  std::string error;
  const bool confirmed = FCommands.Confirm(
      picks, askAbout, yesCategory, marked, change,
      [this](const TEmailMsgRef& msg) {
        return ToCodePage1252(ListModel->SubjectAt(ListModel->RowOf(msg)));
      },
      &watcher, error);
  // A storing error is shown in the status line, but the caller goes by the returned answer alone.
  if (!error.empty()) CommitFailed("The category could not be stored", error);
  return confirmed;
}

// Takes each message together with the category on screen, so a command works from what the user
// saw. Unlike row numbers, the references stay valid when rows move or go.
std::vector<THeldPick> TViewPendholdForm::SelectedPicks() const {
  std::vector<THeldPick> picks;
  for (int row : SelectedRows())
    picks.push_back({ListModel->MessageAt(row), ListModel->CategoryAt(row)});
  return picks;
}

// Checks where each message is now instead of trusting the list it gets: one still in the Pendhold
// keeps its row. DeleteSelected can therefore pass in all its picks after a doubtful commit.
void TViewPendholdForm::RemoveGone(const std::vector<TEmailMsgRef>& msgs) {
  TEmailMsgList* held = GetMailStore().Repository().Pendhold();
  std::unordered_set<const TEmailMsg*> gone;
  for (const TEmailMsgRef& msg : msgs)
    if (msg && msg->GetList() != held) gone.insert(msg.get());
  const TEmailMsgRef current = ListModel->MessageAt(ListView1->currentIndex().row());
  // Lets go of the message before its row disappears, so the pages do not refer to it until the
  // refresh sets the next one.
  if (current && gone.count(current.get()) > 0) FCurrentMsg = nullptr;
  ListModel->RemoveWhere([&](const TEmailMsgRef& msg) { return gone.count(msg.get()) > 0; });
}

void TViewPendholdForm::CommitFailed(const std::string& what, const std::string& error,
                                     const std::string& outcome) {
  Log(kViewerLog, what + ": " + error, 5, true);
  // The parts join as "what: error. outcome". The text is in code page 1252 and is converted for
  // the label, which stays visible while the user goes on working.
  StatusLabel->setText(FromCodePage1252(what + ": " + error + ". " + outcome));
  StatusLabel->show();
}

void TViewPendholdForm::AfterCommand() {
  // With no message left the window closes and answers mrOk.
  if (ListModel->rowCount() == 0) {
    done(platform::mrOk);
    return;
  }
  const QModelIndex focused = ListView1->currentIndex();
  // The selected rows went with their messages, so the row that is now current is selected, or the
  // first when none is. Without this the next command would find nothing selected.
  SelectRow(focused.isValid() ? focused.row() : 0);
  raise();
}

void TViewPendholdForm::DeleteSelected() {
  const TViewerCommandScope command(*this);
  // Comes before the picks are taken, so no message that left by another way gets into the
  // command.
  DropLeftItems();
  std::vector<THeldPick> picks = SelectedPicks();
  if (picks.empty()) {
    TellNothingToActOn(kNothingSelectedToDelete);
    return;
  }
  if (!ConfirmPass(picks, Mc_Personal, Mc_CommercialSpam, "Personal",
                   "Change to \"Commercial Spam\" before deleting?"))
    return;
  // Made after the questions of ConfirmPass, so it cannot lie over them. It also serves as the
  // watcher through which Delete reports its walks.
  TWalkProgress progress(this, picks.size());
  const THeldCommandResult result = FCommands.Delete(picks, &progress);
  // Tested before the error: when nothing was acted on, the rows, the selection and the count of
  // deleted messages stay as they are.
  if (!result.Acted) return;
  if (!result.Error.empty()) {
    // Said as it is: nothing deleted (the accounts could not be saved
    // first), and the rows stay, selected; or the store removed the files
    // before the commit, which was to make that last: the messages are gone
    // from the Pendhold all the same, and their rows go; a power cut may
    // still bring them back. Nothing is counted deleted, and the window
    // stays open to say so.
    if (result.Kept) {
      CommitFailed("The messages could not be deleted", result.Error);
      return;
    }
    // Built from the picks and not from Done, as the failed command may not have listed what it
    // removed; RemoveGone then sorts out which messages really left.
    std::vector<TEmailMsgRef> picked;
    for (const THeldPick& pick : picks) picked.push_back(pick.Msg);
    RemoveGone(picked);
    CommitFailed("The messages were deleted, but the deletion may not have been saved",
                 result.Error, "They may come back at the next start.");
    return;
  }
  setUpdatesEnabled(false);
  // Only messages reported as done are counted, which may be fewer than were picked.
  FDeletedCount += static_cast<int>(result.Done.size());
  RemoveGone(result.Done);
  setUpdatesEnabled(true);
  AfterCommand();
}

void TViewPendholdForm::ReleaseSelected() {
  const TViewerCommandScope command(*this);
  DropLeftItems();
  std::vector<THeldPick> picks = SelectedPicks();
  if (picks.empty()) {
    TellNothingToActOn(kNothingSelectedToRelease);
    return;
  }
  if (!ConfirmPass(picks, Mc_CommercialSpam, Mc_Personal, "Commercial Spam",
                   "Change to \"Personal\" before releasing?"))
    return;
  TWalkProgress progress(this, picks.size());
  const THeldCommandResult result = FCommands.Release(picks, &progress);
  if (!result.Error.empty()) {
    CommitFailed("The messages could not be released", result.Error);
    return;
  }
  setUpdatesEnabled(false);
  // An empty Done takes out no row, and messages still in the Pendhold keep theirs.
  RemoveGone(result.Done);
  setUpdatesEnabled(true);
  AfterCommand();
}

// Opens the summary report when one is recorded and its file exists, else the full report under
// the same conditions, else nothing. A summary whose file is gone thus leads to the full report.
// With fullReport set the summary is passed over.
void TViewPendholdForm::ViewReport(bool fullReport) {
  if (!FCurrentMsg) return;
  std::string name;
  auto exists = [](const std::string& file) {
    const std::string path = StoreFilePath(TStoreFileKind::Report, kSingleUserName, file);
    // With an error code this call reports failure instead of throwing; a path that cannot be
    // examined counts as missing.
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
  };
  const std::string summary = FCurrentMsg->GetInfoValue(TEmailInfoKey::SummaryReport);
  const std::string full = FCurrentMsg->GetInfoValue(TEmailInfoKey::ReportFile);
  if (!fullReport && !summary.empty() && exists(summary)) {
    name = summary;
  } else if (!full.empty() && exists(full)) {
    name = full;
  }
  if (name.empty()) return;
  // The link carries the bare file name: a recorded "x/y.htm" becomes "y.htm".
  name = std::filesystem::path(name).filename().string();
  platform::OpenUrl(LocalLink("GetReport", {{"UserId", kSingleUserName}, {"File", name}}));
}

// ---- Refresh and pages

void TViewPendholdForm::RefreshDisplay() {
  // When the refresh is called directly, a run still waiting on the timer would repeat the same
  // work.
  RefreshDisplayTimer->stop();
  DropLeftItems();
  CategoryComboBox->setEnabled(!SelectedRows().empty());
  const QModelIndex focused = ListView1->currentIndex();
  const int optionsIndex = PageControl1->indexOf(OptionsTabSheet);
  if (focused.isValid()) {
    FCurrentMsg = ListModel->MessageAt(focused.row());
    // The one message the window reads: its side record comes with it.
    if (FCurrentMsg) FCurrentMsg->EnsureLoaded();
    if (FDeveloper && FCurrentMsg) {
      std::string report;
      {
        // The header is read under the message's lock, and the braces release it before the tool
        // tip is set.
        TCriticalSectionGuard guard(FCurrentMsg->MessageLock());
        FCurrentMsg->GetHeader()->GetRawValue("X-Quor-Report", report, false);
      }
      ListView1->setToolTip(FromCodePage1252(report));
    }
    ViewReportButton->setEnabled(true);
    bool danger = false;
    if (FCurrentMsg)
      FCurrentMsg->WithInfo([&](TEmailInfo& info) { danger = info.DangerLevel().Count() > 0; });
    // The tabs may have been hidden while nothing was focused, so they are shown again first, and
    // then Security and Options are hidden where they do not apply.
    for (int i = 0; i < PageControl1->count(); ++i) PageControl1->setTabVisible(i, true);
    PageControl1->setTabVisible(PageControl1->indexOf(SecurityTabSheet), danger);
    PageControl1->setTabVisible(optionsIndex, FUiMode != kUiModeLite);
    // Moves to the first page when the options are in front, because the user has just turned to a
    // message, or when the page in front was hidden above, as Security is for a message without
    // danger points.
    if (PageControl1->currentIndex() == optionsIndex ||
        !PageControl1->isTabVisible(PageControl1->currentIndex()))
      PageControl1->setCurrentIndex(0);
    // Needed when the page stayed the same: the tab widget then reports no change, yet the message
    // to show is a new one.
    ShowPage();
  } else {
    // With nothing focused no message is held and no page is offered; the next refresh with a
    // focused row brings them back.
    FCurrentMsg = nullptr;
    for (int i = 0; i < PageControl1->count(); ++i) PageControl1->setTabVisible(i, false);
    ViewReportButton->setEnabled(false);
  }
}

// Fills just the page in front; another page is filled when the user turns to it, so moving
// through the list does not pay for text nobody looks at. Options come before the test for a
// message, as they need none.
void TViewPendholdForm::ShowPage() {
  QWidget* page = PageControl1->currentWidget();
  if (page == OptionsTabSheet) {
    FillOptions();
    return;
  }
  if (!FCurrentMsg) return;
  if (page == InformationTabSheet) FillInformation();
  if (page == ExplanationTabSheet) FillExplanation();
  if (page == SecurityTabSheet) FillSecurity();
  if (page == PlainTextTabSheet) FillPlainText();
  if (page == RawTextTabSheet) FillRawText();
}

void TViewPendholdForm::FillInformation() {
  TTriteArray tests;
  TStringList danger;
  std::string showExtRefs;
  // Copies what is needed in a single visit to the record, so the longer work below runs without
  // holding on to it.
  FCurrentMsg->WithInfo([&](TEmailInfo& info) {
    tests = info.StandardTests();
    danger = info.DangerLevel();
    showExtRefs = info.Value(TEmailInfoKey::ShowExtRefs);
  });
  // A number outside the array counts as unknown: with 700 stored results, test(734) gives
  // kTriteUnknown and does not read past the end.
  auto test = [&](int number) -> TTrite {
    return number >= 0 && static_cast<std::size_t>(number) < tests.size() ? tests[number]
                                                                          : kTriteUnknown;
  };
  std::string sender;
  // Hidden first, since the picture may still be showing for the message before.
  SenderWarningImage->hide();
  // The approved list is asked first and wins over the banned one. When neither result is known
  // the text stays empty, so the label claims nothing.
  if (test(734) == kTriteYes) {
    sender = "Sender was found in Approved Senders list.";
  } else if (test(735) == kTriteYes) {
    sender = "Sender was found in Banned Senders list.";
    SenderWarningImage->show();
  } else if (test(735) == kTriteNo) {
    sender = "Sender was not found in Banned Senders list.";
  }
  SenderLabel->setText(FromCodePage1252(sender));
  MsgIdLabel->setText(FromCodePage1252(
      test(738) == kTriteYes  ? "Message references known non-spam message"
      : test(738) == kTriteNo ? "Message does not reference any known non-spam message"
                              : ""));
  std::string subject;
  SubjectWarningImage->hide();
  if (test(736) == kTriteYes) {
    subject = "Subject line was found in Approved Subjects list.";
  } else if (test(737) == kTriteYes) {
    subject = "Subject line was found in Banned Subjects list.";
    SubjectWarningImage->show();
  } else if (test(737) == kTriteNo) {
    subject = "Subject line was not found in Banned Subjects list.";
  }
  SubjectLabel->setText(FromCodePage1252(subject));
  const std::int32_t score = FCurrentMsg->GetScore();
  DangerLabel->setText(
      FromCodePage1252("The danger level of this message is " + std::to_string(score) + "%"));
  // The limits give green for 0 and below, black for 1 to 6, orange for 7 to 29 and red from 30.
  const char* colour = score < 1     ? "rgb(0, 128, 0)"
                       : score <= 6  ? "rgb(0, 0, 0)"
                       : score <= 29 ? "rgb(255, 128, 64)"
                                     : "rgb(255, 0, 0)";
  DangerLabel->setStyleSheet(QStringLiteral("color: ") + QString::fromLatin1(colour));
  std::string security = DangerPointsText(danger, "");
  if (!security.empty()) security += "\n(View report for details)";
  SecurityTextLabel->setText(FromCodePage1252(security));
  std::string webBug;
  // One hazard is named even when several results are yes: the first in this order. A message with
  // both 730 and 727 set gets the text for 730.
  if (test(730) == kTriteYes) {
    webBug = "Contains input image (sneeky privacy hazard).";
  } else if (test(729) == kTriteYes) {
    webBug = "Contains image in html styles (sneeky privacy hazard).";
  } else if (test(728) == kTriteYes) {
    webBug = "Contains background image.(privacy hazard)";
  } else if (test(727) == kTriteYes) {
    webBug = "Contains Image.(privacy hazard)";
  }
  if (!webBug.empty()) {
    // The shared pointer keeps the action list alive while the action found in it is used.
    std::shared_ptr<TActionList> actions = GlobalActionList();
    const TActionRef action = actions ? actions->FindByName(kDefaultActionName) : nullptr;
    if (action) {
      // Gives null when the action of that name is of another type; the message's own setting then
      // decides the sentence.
      auto* protection = dynamic_cast<TQuorvantisAction*>(action.get());
      // Protection that is switched off comes first: a message with "y" then gets the sentence
      // about protection and not the one about its images.
      if (protection != nullptr && !protection->WebBugs()) {
        webBug += " Web bug protection is currently off.";
      } else if (showExtRefs == "y") {
        webBug += " Images will be shown";
      } else if (showExtRefs == "n") {
        webBug += " Images will be NOT shown";
      } else {
        webBug += " You will prompted before images are downloaded.";
      }
    }
  }
  if (webBug.empty()) webBug = "No images (Web Bugs) found.";
  WebBugLabel->setText(FromCodePage1252(webBug));

  std::string bulk;
  std::unique_ptr<TMailingList> fingerprint = FCurrentMsg->GetMailingList();
  if (fingerprint && GlobalLooksLikeMailingList(*fingerprint)) {
    std::shared_ptr<TMailingListList> lists = GlobalMailingListList();
    TMailingListMatch match;
    // Without a list of mailing lists the match stays empty, and the text further down says that
    // nothing matched.
    if (lists) match = lists->FindBestMatch(*fingerprint);
    if (match.List && match.Score > 0) {
      const std::string name = match.List->GetDisplayName();
      const std::string matched = " (matched " + std::to_string(match.Score) + "%).";
      const TTrite subscribed = match.List->Subscribed();
      const char* kind = subscribed == kTriteYes  ? "subscribed mailing list \""
                         : subscribed == kTriteNo ? "blacklisted mailing list \""
                                                  : "mailing list \"";
      // The wording grows weaker with the score: 100 or more says the mail came from the list, 51
      // to 99 that it appears to, and 1 to 50 that the list is merely similar. The last two add
      // the percentage.
      if (match.Score >= 100) {
        bulk = std::string("E-mail came from ") + kind + name + "\".";
      } else if (match.Score > 50) {
        bulk = std::string("E-mail appears to have come from ") + kind + name + "\"" + matched;
      } else {
        const char* similar = subscribed == kTriteYes  ? "similar to subscribed mailing list \""
                              : subscribed == kTriteNo ? "similar to blacklisted mailing list \""
                                                       : "similar to \"";
        bulk = std::string("E-mail appears to have come from mailing list ") + similar + name +
               "\"" + matched;
      }
    } else {
      bulk =
          "E-mail had mailing list info attached but it didn't match any existing mailing list "
          "info.";
    }
  } else {
    bulk = "This email did not come from a mailing list.";
    std::string value;
    bool present = false;
    {
      TCriticalSectionGuard guard(FCurrentMsg->MessageLock());
      present = FCurrentMsg->GetHeader()->GetValue("X-Quor-Bulk", value);
    }
    // The value is compared as text. "50" or a missing header adds nothing, while "80" adds a bulk
    // probability of 80%.
    if (present && value != "50") bulk += " It has a bulk probability of " + value + "%";
  }
  BulkLabel->setText(HeldMailText(bulk));
}

void TViewPendholdForm::FillExplanation() {
  TStringList lines;
  // The explanation is stored as one comma-separated value; splitting it gives one line for each
  // entry.
  lines.SetCommaText(FCurrentMsg->GetInfoValue(TEmailInfoKey::PendholdText));
  ExplanationMemo->setPlainText(HeldMailText(lines.Text()));
}

void TViewPendholdForm::FillSecurity() {
  TStringList danger;
  FCurrentMsg->WithInfo([&](TEmailInfo& info) { danger = info.DangerLevel(); });
  // A line break after each sentence puts every danger on a line of its own.
  SecurityMemo->setPlainText(HeldMailText(DangerPointsText(danger, "\n")));
}

void TViewPendholdForm::FillPlainText() {
  PlainTextMemo->clear();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const QString text = PlainTextOf(*FCurrentMsg);
  PlainTextMemo->setUpdatesEnabled(false);
  PlainTextMemo->setPlainText(text);
  PlainTextMemo->setUpdatesEnabled(true);
  QApplication::restoreOverrideCursor();
}

void TViewPendholdForm::FillRawText() {
  TStringList lines;
  // Prefers the original kept in the backup. Only without one is the stored message read, and that
  // under its lock, which ends before the memo is filled.
  if (!GetMailStore().ReadBackup(*FCurrentMsg, lines)) {
    TCriticalSectionGuard guard(FCurrentMsg->MessageLock());
    FCurrentMsg->GetRawText(lines, true);
  }
  RawTextMemo->setPlainText(HeldMailText(lines.Text()));
}

void TViewPendholdForm::FillOptions() {
  // While this is set WriteOptions returns at once, so a half-filled page cannot be written over
  // the stored options.
  FFillingOptions = true;
  const std::shared_ptr<const TProcessingOptions> options =
      GetGlobalProcessingOptions(kSingleUserName);
  // A stored value above 2 selects the third button, which also keeps the index inside the array
  // of three.
  ReleaseRadio[std::min<int>(options->PromptReleaseFromPendhold, 2)]->setChecked(true);
  DeleteRadio[std::min<int>(options->PromptDeleteFromPendhold, 2)]->setChecked(true);
  // The stored time can have a fraction, which is cut off: 7.9 shows as 7.
  PendholdTimeEdit->SetValue(static_cast<std::int32_t>(std::trunc(options->PendholdTime)));
  RemoveFromServerCheckBox->setChecked(options->DeleteFromPendholdRemoveFromServer);
  FFillingOptions = false;
}

void TViewPendholdForm::WriteOptions() {
  if (FFillingOptions) return;
  // Starts from a copy of the present options and changes only what this page shows, so settings
  // made elsewhere are written back unchanged.
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  // If no button of a group is checked, its stored preference stays.
  for (int i = 0; i < 3; ++i) {
    if (ReleaseRadio[i]->isChecked()) options.PromptReleaseFromPendhold = static_cast<TTrite>(i);
    if (DeleteRadio[i]->isChecked()) options.PromptDeleteFromPendhold = static_cast<TTrite>(i);
  }
  // A days text that is not valid leaves the stored number of days alone.
  if (PendholdTimeEdit->IsValid()) options.PendholdTime = PendholdTimeEdit->Value();
  options.DeleteFromPendholdRemoveFromServer = RemoveFromServerCheckBox->isChecked();
  SetProcessingOptions(kSingleUserName, options);
}

void TViewPendholdForm::ShowTextWindow(const std::string& caption, const QString& text) {
  TMemoViewForm window(this);
  window.setWindowTitle(FromCodePage1252(caption));
  window.SetText(ToCodePage1252(text));
  // Runs until the user closes the window, so it may live on the stack. The message shown in it is
  // not needed meanwhile, as the text was handed over above.
  window.exec();
}

// ---- Keys and events

bool TViewPendholdForm::eventFilter(QObject* watched, QEvent* event) {
  // Returning true ends the event here. Without that, Escape in the list could go on to the
  // dialog's keyPressEvent and close the window instead of clearing the selection.
  if (watched == ListView1 && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      ListView1->clearSelection();
      return true;
    }
    // Only here: in the days box Delete erases a digit, never mail.
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier) {
      DeleteSelected();
      return true;
    }
  }
  if (event->type() == QEvent::MouseButtonDblClick) {
    // Pairs each memo with the caption of its larger window. The event is compared with the
    // viewport, since that is where the filters were installed.
    for (auto [memo, caption] :
         {std::pair{ExplanationMemo, "Explanation why email was sent to the Pendhold"},
          std::pair{PlainTextMemo, "Plain text of original email"},
          std::pair{RawTextMemo, "Raw text of original email"},
          std::pair{SecurityMemo, "Expanded View"}}) {
      if (watched == memo->viewport()) {
        ShowTextWindow(caption, memo->toPlainText());
        // Consumed, so the double click does not also select a word in the memo.
        return true;
      }
    }
  }
  if (FDeveloper && watched == RawTextMemo->viewport() &&
      event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
    // In developer mode a right click on the raw text replaces it with the message as stored, even
    // where FillRawText had shown the backup. It lasts until the page is filled again.
    if (const TEmailMsgRef msg = ListModel->MessageAt(ListView1->currentIndex().row())) {
      TStringList lines;
      TCriticalSectionGuard guard(msg->MessageLock());
      msg->GetRawText(lines, false);
      RawTextMemo->setPlainText(HeldMailText(lines.Text()));
    }
    // The click is consumed whether or not a message was focused.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TViewPendholdForm::keyPressEvent(QKeyEvent* event) {
  // The list takes its own Escape (eventFilter); anywhere else it closes.
  if (event->key() == Qt::Key_Escape) {
    // Leaves with mrCancel, whereas the Close button and an emptied list answer mrOk.
    done(platform::mrCancel);
    return;
  }
  QDialog::keyPressEvent(event);
}

void TViewPendholdForm::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // This event comes both when the window gains and when it loses activation; the second test lets
  // only the gain through. Messages may have left while the user was elsewhere, for instance
  // through a link, so their rows are dropped before the list is put in order.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    ListView1->setFocus();
    DropLeftItems();
    SortList();
  }
}

int TViewPendholdForm::ShowModal() {
  SortList();
  // Blocks until done is called and returns the answer given there: mrOk from Close or an emptied
  // list, mrCancel from Escape.
  return exec();
}

}  // namespace halvorn
