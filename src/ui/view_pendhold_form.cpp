/*
 * Runs the dialog that lists the held messages, lets the user mark, delete or release them, and
 * shows pages about the focused one. The constructor builds the controls, restores the placement,
 * then fills and sorts the list; from then on a short timer turns selection changes into
 * RefreshDisplay, which sets FCurrentMsg and fills the visible page. Deleting and releasing first
 * drop items whose message has left, then ask the user, commit one store batch, and only after
 * that pass on verdicts and remove items. While a command runs, SyncWithPendhold is put off,
 * because it may delete items the command still points to.
 */
#include "ui/view_pendhold_form.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFontDatabase>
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
#include <QStringDecoder>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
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
#include "ui/controls.h"
#include "ui/memo_view_form.h"

namespace halvorn {

namespace {

using platform::FromCodePage1252;
using platform::ToCodePage1252;

constexpr const char* kViewerSection = "Interface\\TViewPendholdForm";
constexpr const char* kViewerLog = "Pendhold";
// Item data counts columns from 0 to 6, while FSortColumn counts them from 1 to 7 so that its sign
// can carry the direction.
constexpr int kViewerColumns = 7;
constexpr int kDesignColumnWidths[kViewerColumns] = {45, 55, 65, 60, 100, 300, 110};
constexpr const char* kColumnCaptions[kViewerColumns] = {"Status", "Category", "Spam prob", "To",
                                                         "From",   "Subject",  "Received"};
// Item data.
constexpr int kRoleIcon = Qt::UserRole;
// Kept on column 1 beside the category's name. CategoryOf reads this number; the name serves only
// for sorting, as the column is hidden.
constexpr int kRoleCategory = Qt::UserRole + 1;
constexpr int kRoleReceived = Qt::UserRole + 2;  // local time; invalid when none

// The box and the submenu offer the same categories under different captions. The number is what
// reaches the store, so a category added to one table belongs in the other as well.
struct TCategoryEntry {
  const char* Caption;
  std::int32_t Category;
};
// The category box and the categorize submenu, in their order.
constexpr TCategoryEntry kBoxCategories[] = {
    {"Personal", 9},     {"Spam", 8},     {"Bulk", 4},         {"Hoax", 5}, {"Joke", 6},
    {"Chain Letter", 1}, {"Petition", 2}, {"Urban Legend", 3}, {"Virus", 7}};
// The letter after "&" also becomes the Ctrl+Alt shortcut in BuildMenus, so changing a caption can
// change a shortcut. The help texts below name Ctrl+Alt+P and Ctrl+Alt+S.
constexpr TCategoryEntry kMenuCategories[] = {
    {"&Personal", 9},     {"Commercial &Spam", 8}, {"&Bulk", 4},         {"&Hoax", 5}, {"&Joke", 6},
    {"&Chain Letter", 1}, {"&Petition", 2},        {"&Urban Legend", 3}, {"&Virus", 7}};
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

TPendholdCategoriser& Categoriser() {
  // Created on first use, so a hook can be set at any point of start-up without depending on the
  // order of static objects. The setter assigns through the returned reference.
  static TPendholdCategoriser categoriser;
  return categoriser;
}
TPendholdListChanger& ListChanger() {
  static TPendholdListChanger changer;
  return changer;
}

// The viewers open now (one at most in practice), for the queue notices.
std::vector<TViewPendholdForm*>& OpenPendholdViewers() {
  // Plain pointers, not owned. A form adds itself at the end of its constructor and takes itself
  // out at the start of its destructor.
  static std::vector<TViewPendholdForm*> viewers;
  return viewers;
}

// Rows of messages held by an earlier build made in one batch, committed
// after this many listed messages: the texts read for them wait for the
// commit, so a long Pendhold of old messages is not held in memory whole.
constexpr int kHeldRowsPerCommit = 256;

// The verdict goes to the hook when one is set, else to the worker.
void PassOnVerdict(const TPendholdCategorisation& verdict) {
  // A hook takes the verdict whole and the worker is then left out, so a verdict is not handled
  // twice.
  if (Categoriser()) {
    Categoriser()(verdict);
    return;
  }
  TCategorisationEntry entry;
  entry.MsgKey = verdict.MsgKey;
  // Only the low seven bits are the category, which also makes it fit the byte: 0x88 would be
  // passed as 8.
  entry.Category = static_cast<std::uint8_t>(verdict.Category & 0x7F);
  entry.ServiceNumber = verdict.QchMsgId;
  entry.Train = verdict.Train;
  GlobalCategorisationWorker().Add(entry);
}

// The window a delete or release shows from its first walk of the selected
// items to its end: the first walk reads the messages the release and
// delete dialog proposes for, the second deletes or releases them. It hides
// while the dialog asks (a tool window would float over it). It is painted
// at once and handles no events: a key or click handled inside a walk could
// start a command that takes the walk's items away.
class TWalkProgress {
 public:
  TWalkProgress(QWidget* owner, std::size_t count) : FWindow(owner, false) {
    FWindow.Timer1()->stop();
    FWindow.SetText(kWalkProgressText);
    FWindow.ProgressBar1()->setRange(0, static_cast<int>(count));
    Show();
  }
  // A walk begins: the bar starts again.
  void Show() {
    FWindow.ProgressBar1()->setValue(0);
    FWindow.show();
  }
  void Hide() { FWindow.hide(); }
  // The item at `index` (from 0) is walked.
  void At(std::size_t index) {
    // Counts the item as done, so the last of 4 items, index 3, sets the bar to 4 and fills it.
    FWindow.ProgressBar1()->setValue(static_cast<int>(index) + 1);
    FWindow.repaint();
  }

 private:
  platform::TProgressFrm FWindow;
};

// The message is still in the Pendhold: one that left it another way while
// a command asked the user is not acted on.
bool StillHeld(const TEmailMsgRef& msg) {
  // Compares the message's list with the Pendhold itself; a null message counts as gone.
  return msg && msg->GetList() == GetMailStore().Repository().Pendhold();
}

// The verdict on a held message, read from its side record (which comes
// with its file).
TPendholdCategorisation VerdictOn(const TEmailMsgRef& msg, std::int32_t category, bool train) {
  msg->EnsureLoaded();
  TPendholdCategorisation entry;
  entry.MsgKey = msg->GetContentId();
  msg->WithInfo([&](TEmailInfo& info) { entry.QchMsgId = info.QCHMsgId(); });
  entry.Category = category;
  entry.Train = train;
  return entry;
}

std::string ViewerCategoryName(std::int32_t category) {
  return category == Mc_CommercialSpam ? "Spam"
                                       : MsgCategoryToName(static_cast<std::uint8_t>(category));
}

// Drawn once for all items: a long Pendhold shares five icons. Kept for the
// life of the process, never destroyed after the application is gone.
QIcon StatusPicture(int icon) {
  static const std::vector<QIcon>* const kPictures = [] {
    // The order of the colours is the order of the icon numbers that NewItem stores and Compare
    // sorts by.
    const QColor colours[] = {QColor(160, 160, 160), QColor(0, 0, 0), QColor(40, 90, 200),
                              QColor(220, 0, 0), QColor(230, 170, 0)};
    auto* pictures = new std::vector<QIcon>;
    for (const QColor& colour : colours) {
      QPixmap pixmap(16, 16);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setBrush(colour);
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(2, 2, 12, 12);
      // Painting has to be over before the pixmap is copied into an icon.
      painter.end();
      pictures->emplace_back(pixmap);
    }
    return pictures;
  }();
  // A number outside 0 to 4 gets the nearest picture: -1 shows the first and 7 the last.
  return (*kPictures)[static_cast<std::size_t>(std::clamp(icon, 0, 4))];
}

QPixmap WarningPicture() {
  QPixmap pixmap(16, 16);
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

// Text from mail: the header decoder keeps the bytes of a word in UTF-8 as
// they are, so valid UTF-8 beyond ASCII shows as such; anything else is the
// program's code page. Shown as plain text always.
QString MailText(const std::string& bytes) {
  const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII reads the same in both encodings, so the decoder is spared for it. For other text the
  // decoder's error decides: the bytes C3 A9 are valid UTF-8, while E9 followed by a plain letter
  // is not and is read as code page text.
  if (!ascii) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text =
        decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!decoder.hasError()) return text;
  }
  return FromCodePage1252(bytes);
}

QString DateTimeText(TDateTime local) {
  // A TDateTime counts days from 30 December 1899, with the time as a fraction: 1.5 is noon on the
  // 31st. Rounding to whole milliseconds keeps the fraction's error from showing a time just below
  // the true one.
  const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
  const QDateTime at = base.addMSecs(static_cast<qint64>(std::llround(local * 86400000.0)));
  return QLocale::system().toString(at, QLocale::ShortFormat);
}

// What an item holds beside its cells: its message. Its Received text is
// made when it is shown or read, from the time the item keeps: formatting
// the date of every item of a long Pendhold would cost more than all the
// rest of the opening.
struct TViewerItem : QTreeWidgetItem {
  // MessageOf reads this field, so every item of the list has to be of this type to be acted on.
  TEmailMsgRef Msg;

  QVariant data(int column, int role) const override {
    // text(6) asks for the display role too, so both painting and reading the cell come through
    // here. Other roles and columns are answered from the stored data.
    if (column != 6 || role != Qt::DisplayRole) return QTreeWidgetItem::data(column, role);
    const QVariant local = QTreeWidgetItem::data(6, kRoleReceived);
    // A message without a received time has no stored value and shows an empty cell.
    return local.isValid() ? DateTimeText(local.toDouble()) : QString();
  }
};

// The plain text of a held message: of the original in its backup file
// when there is one, else of the message as stored.
QString PlainTextOf(TEmailMsg& msg) {
  TStringList lines;
  TStringList raw;
  if (GetMailStore().ReadBackup(msg, raw)) {
    // The original is parsed in a message of its own, so the held message keeps its own content.
    TEmailMsgRef copy = TEmailMsg::CreateContentOnly();
    copy->SetEnsureTextPart(false);
    copy->SetRawMail(raw);
    copy->GetPlainText(lines, false);
  } else {
    msg.GetPlainText(lines, false);
  }
  return MailText(lines.Text());
}

// A sentence for each danger the message's record lists, each followed by
// `after`.
std::string DangerPointsText(const TStringList& danger, const char* after) {
  // A danger "X" with the number 5 gives "5 danger points added due to X." An empty list gives an
  // empty text, which FillInformation uses to leave out its hint about the report.
  std::string text;
  for (int i = 0; i < danger.Count(); ++i)
    text += std::to_string(danger.Numbers(i)) + " danger points added due to " + danger[i] + "." +
            after;
  return text;
}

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
  // A QLabel guesses whether its text is rich text. These labels can show text that comes from
  // mail, such as a mailing list's name, and markup in it must appear as typed.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

void SetPendholdCategoriser(TPendholdCategoriser categoriser) {
  // Setting an empty function sends the verdicts to the worker again.
  Categoriser() = std::move(categoriser);
}
void SetPendholdListChanger(TPendholdListChanger changer) {
  // Without a changer, deleting and releasing go on as if its dialog had answered mrCancel: the
  // messages still go, and the verdicts are passed on from here.
  ListChanger() = std::move(changer);
}

// A command under way: a sync that a notice asks for meanwhile waits for
// its end, as the command may hold items across a question to the user.
class TViewerCommandScope {
 public:
  // A depth and not a flag: if a second command starts inside the first, only the end of the outer
  // one lets a sync through.
  explicit TViewerCommandScope(TViewPendholdForm& form) : FForm(form) { ++FForm.FCommandDepth; }
  ~TViewerCommandScope() {
    if (--FForm.FCommandDepth > 0 || !FForm.FSyncWanted) return;
    FForm.FSyncWanted = false;
    // An exception leaving a destructor would end the program, so a failed sync is only logged.
    // The list then stays as it was left until the next notice or activation.
    try {
      FForm.SyncWithPendhold();
    } catch (const std::exception& e) {
      Log(kViewerLog, std::string("The list could not follow the Pendhold: ") + e.what(), 5, true);
    }
  }
  TViewerCommandScope(const TViewerCommandScope&) = delete;
  TViewerCommandScope& operator=(const TViewerCommandScope&) = delete;

 private:
  TViewPendholdForm& FForm;
};

void PendholdQueueChanged(const TEmailMsgList* queue) {
  // Nothing open: the store is not even asked (the notice may come while
  // the repository is going).
  if (queue == nullptr || OpenPendholdViewers().empty()) return;
  // Notices arrive for other queues too; only the Pendhold's concern the list.
  if (queue != GetMailStore().Repository().Pendhold()) return;
  for (TViewPendholdForm* form : OpenPendholdViewers()) {
    // Notices posted together are worked once, after the last of them.
    if (form->FSyncQueued) continue;
    form->FSyncQueued = true;
    // Queued, so the list is not changed in the middle of whatever moved the message. The form is
    // the call's context object: Qt drops the call if the form is destroyed first, so the pointer
    // in the lambda stays valid.
    QMetaObject::invokeMethod(
        form,
        [form] {
          // Cleared before the sync, so a notice that arrives during it posts another one and is
          // not lost.
          form->FSyncQueued = false;
          form->SyncWithPendhold();
        },
        Qt::QueuedConnection);
  }
}

void TCourierHintWindow::Install() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setFamily(QStringLiteral("Courier"));
  font.setStyleHint(QFont::TypeWriter);
  // This is the font of all tool tips in the program, not just of this dialog.
  QToolTip::setFont(font);
}

// ---------------------------------------------------------------------------

TViewPendholdForm::TViewPendholdForm(QWidget* parent) : QDialog(parent) {
  // The expiry keeps away from the messages listed here.
  SetHeldMailViewerOpen(true);
  setObjectName(QStringLiteral("ViewPendholdForm"));
  setWindowTitle(QStringLiteral("The Pendhold"));
  // Both modes are read once and hold for the life of the dialog, so the menus, the tool tip and
  // the tabs agree with one another even if a mode changes meanwhile.
  FDeveloper = IsDeveloperMode();
  FUiMode = UiMode.load();
  BuildControls();
  BuildMenus();
  if (FDeveloper) TCourierHintWindow::Install();
  // Painting is off from here until the list is filled, sorted and has its first selection, so the
  // user does not see the steps.
  setUpdatesEnabled(false);
  RestorePlacement();
  FillList();
  OptionsTabSheet->setEnabled(true);
  PageControl1->setTabVisible(PageControl1->indexOf(OptionsTabSheet), FUiMode != kUiModeLite);
  // Without a stored value the list is sorted by category, ascending.
  FSortColumn = RegReadInteger(kViewerSection, "Sort", 2);
  SortList();
  PageControl1->setCurrentIndex(0);
  CategoryComboBox->setCurrentIndex(0);
  // Done after sorting, so the item selected is the top one as the user sees it. An empty Pendhold
  // leaves nothing focused.
  if (ListView1->topLevelItemCount() > 0) {
    QTreeWidgetItem* first = ListView1->topLevelItem(0);
    ListView1->setCurrentItem(first);
    first->setSelected(true);
  }
  setUpdatesEnabled(true);
  RefreshDisplayTimer->start();
  // Comes last, so a notice can reach only a form that is completely built.
  OpenPendholdViewers().push_back(this);
}

TViewPendholdForm::~TViewPendholdForm() {
  // Taken out first, so no new sync is posted to a form that is going.
  std::vector<TViewPendholdForm*>& open = OpenPendholdViewers();
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
  // Has to run here, while the list still exists: Qt deletes the child widgets only after this
  // body.
  SavePlacement();
  SetHeldMailViewerOpen(false);
}

void TViewPendholdForm::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  ListView1 = new QTreeWidget(this);
  ListView1->setObjectName(QStringLiteral("ListView1"));
  ListView1->setColumnCount(kViewerColumns);
  QStringList captions;
  for (const char* caption : kColumnCaptions) captions << QString::fromLatin1(caption);
  ListView1->setHeaderLabels(captions);
  ListView1->setRootIsDecorated(false);
  ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // All rows have one height, which spares the view measuring each item of a long list.
  ListView1->setUniformRowHeights(true);
  ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
  // The tree's own sorting is not switched on. A click on a header goes to ColumnClick, and
  // SortList orders the items and sets the indicator.
  ListView1->header()->setSectionsClickable(true);
  ListView1->header()->setSortIndicatorShown(true);
  ListView1->header()->setStretchLastSection(false);
  // The category column is one pixel wide at most.
  ListView1->header()->setMinimumSectionSize(1);
  ListView1->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  ListView1->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  for (int i = 0; i < kViewerColumns; ++i) ListView1->setColumnWidth(i, kDesignColumnWidths[i]);
  // The category column stays hidden: at most one pixel wide.
  ListView1->setColumnWidth(1, 1);
  // Lets eventFilter take Escape and Delete before the list does.
  ListView1->installEventFilter(this);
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
  // Fills the two members it is given by reference. The warning picture starts hidden, and
  // FillInformation shows it only for a banned sender or subject.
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
  // With this policy a right click reaches the memo as plain mouse events, which eventFilter needs
  // for the developer's view of the raw text.
  RawTextMemo->setContextMenuPolicy(Qt::PreventContextMenu);
  // A memo's mouse events go to its viewport, not to the memo itself, so the filter has to sit
  // there for the double click to be seen.
  for (QPlainTextEdit* memo : {ExplanationMemo, SecurityMemo, PlainTextMemo, RawTextMemo})
    memo->viewport()->installEventFilter(this);

  auto* options = new QVBoxLayout(OptionsTabSheet);
  // The index of a radio button is the option's stored value: WriteOptions casts it and
  // FillOptions uses it to pick the button. The texts below must therefore stay in that order.
  auto radioGroup = [&](QGroupBox*& box, QRadioButton*(&radios)[3], const char* name,
                        const char* caption, const char* const(&texts)[3], const char* prefix) {
    box = new QGroupBox(QString::fromLatin1(caption), OptionsTabSheet);
    box->setObjectName(QString::fromLatin1(name));
    auto* boxLayout = new QHBoxLayout(box);
    for (int i = 0; i < 3; ++i) {
      radios[i] = new QRadioButton(QString::fromLatin1(texts[i]), box);
      radios[i]->setObjectName(QString::fromLatin1(prefix) + QString::number(i));
      boxLayout->addWidget(radios[i]);
      // Only a user's click is connected, so setting the buttons from the stored options does not
      // write them back.
      connect(radios[i], &QRadioButton::clicked, this, [this] { WriteOptions(); });
    }
    options->addWidget(box);
  };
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
  PendholdTimeEdit->SetDefaultValue(10);
  PendholdTimeEdit->setFixedWidth(48);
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
  StatusLabel->hide();
  layout->addWidget(StatusLabel);

  auto* bottom = new QHBoxLayout();
  auto newButton = [this, bottom](const char* caption, const char* name) {
    auto* button = new QPushButton(QString::fromLatin1(caption), this);
    button->setObjectName(QString::fromLatin1(name));
    // In a dialog, Enter presses an auto-default button. Enter in the days box must only leave the
    // box and not start a deletion.
    button->setAutoDefault(false);
    bottom->addWidget(button);
    return button;
  };
  auto newArrow = [this, bottom](const char* name) {
    auto* arrow = new QToolButton(this);
    arrow->setObjectName(QString::fromLatin1(name));
    arrow->setArrowType(Qt::DownArrow);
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
  // The prompt carries category 0, which the handler below takes as no choice.
  CategoryComboBox->addItem(QString::fromLatin1(kCategoryPrompt), 0);
  for (const TCategoryEntry& entry : kBoxCategories)
    CategoryComboBox->addItem(QString::fromLatin1(entry.Caption), entry.Category);
  // Stays off until RefreshDisplay finds a selection to categorise.
  CategoryComboBox->setEnabled(false);
  bottom->addWidget(CategoryComboBox);
  bottom->addStretch();
  CloseButton = newButton("&Close", "CloseButton");
  layout->addLayout(bottom);

  RefreshDisplayTimer = new QTimer(this);
  RefreshDisplayTimer->setObjectName(QStringLiteral("RefreshDisplayTimer"));
  // Starting a running timer begins its 500 ms again, so holding an arrow key down does not load
  // every message passed, only the one the user stops at.
  RefreshDisplayTimer->setSingleShot(true);
  RefreshDisplayTimer->setInterval(500);
  connect(RefreshDisplayTimer, &QTimer::timeout, this, [this] { RefreshDisplay(); });

  connect(ListView1, &QTreeWidget::itemSelectionChanged, this,
          [this] { RefreshDisplayTimer->start(); });
  connect(ListView1, &QTreeWidget::itemClicked, this, [this] { RefreshDisplayTimer->start(); });
  connect(ListView1, &QTreeWidget::currentItemChanged, this,
          [this] { RefreshDisplayTimer->start(); });
  // Sections count from 0 and ColumnClick from 1: section 2, the spam probability, arrives as
  // column 3.
  connect(ListView1->header(), &QHeaderView::sectionClicked, this,
          [this](int section) { ColumnClick(section + 1); });
  connect(ListView1->header(), &QHeaderView::sectionResized, this,
          [this](int section, int, int size) {
            // Setting the width emits this signal again, now with size 1, and the test ends the
            // round.
            if (section == 1 && size > 1) ListView1->setColumnWidth(1, 1);
          });
  connect(ListView1, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    const TEmailMsgRef msg = MessageOf(item);
    if (!msg) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QString text = PlainTextOf(*msg);
    QApplication::restoreOverrideCursor();
    // The item must not be used after this call: the window runs its own event loop, in which a
    // sync may delete it.
    ShowTextWindow("Plain Text of: " + ToCodePage1252(item->text(5)), text);
  });
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] { ShowPage(); });
  // The main buttons act on the marks of all listed messages, not on the selection; the arrow
  // menus beside them also offer the commands for selected ones.
  connect(DeleteBadButton, &QPushButton::clicked, this, [this] { DeleteAllNonPersonal(); });
  connect(ReleaseGoodButton, &QPushButton::clicked, this, [this] { ReleaseAllPersonal(); });
  connect(ViewReportButton, &QPushButton::clicked, this, [this] { ViewReport(false); });
  connect(ViewReportButton, &QWidget::customContextMenuRequested, this, [this] {
    if (FDeveloper) ViewReport(true);
  });
  connect(CloseButton, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
  // activated is emitted for the user's choice only, so going back to the prompt at the end does
  // not come here again. With the prompt restored, the same category can be chosen twice in a row.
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
  // Personal and Petition both have the letter P. Personal comes first in the table and gets
  // Ctrl+Alt+P; Petition gets no shortcut.
  bool ctrlAltPTaken = false;
  for (const TCategoryEntry& entry : kMenuCategories) {
    QAction* action = CategorizeSelectedEmailas1->addAction(QString::fromLatin1(entry.Caption));
    // Makes the object name from the caption: "Commercial &Spam" becomes "CommercialSpam1".
    QString name =
        QString::fromLatin1(entry.Caption).remove(QLatin1Char('&')).remove(QLatin1Char(' '));
    action->setObjectName(name + QStringLiteral("1"));
    const QString caption = QString::fromLatin1(entry.Caption);
    // In "Commercial &Spam" the mark is at 11, so the letter at 12, S, makes the shortcut
    // Ctrl+Alt+S.
    const int amp = caption.indexOf(QLatin1Char('&'));
    const QChar letter = caption.at(amp + 1).toUpper();
    // Two equal shortcuts would fire neither: the first entry keeps it.
    if (letter != QLatin1Char('P') || !ctrlAltPTaken) {
      action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+") + letter));
      action->setShortcutContext(Qt::WindowShortcut);
      // Added to the dialog as well as to the menu, so the shortcut works while the menu is
      // closed.
      addAction(action);
      if (letter == QLatin1Char('P')) ctrlAltPTaken = true;
    }
    const std::int32_t category = entry.Category;
    connect(action, &QAction::triggered, this, [this, category] { CategorizeSelected(category); });
  }
  auto add = [this](QMenu* menu, const char* caption, const char* name, const char* shortcut,
                    std::function<void()> run) {
    QAction* action = menu->addAction(QString::fromLatin1(caption));
    action->setObjectName(QString::fromLatin1(name));
    // A command that stands in several menus gets its shortcut in the first one only. Given twice,
    // the key would be ambiguous and trigger neither action.
    if (shortcut != nullptr) {
      action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
      action->setShortcutContext(Qt::WindowShortcut);
      addAction(action);
    }
    connect(action, &QAction::triggered, this, std::move(run));
    return action;
  };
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
    // Decided as the menu opens, from the selection at that moment, because RefreshDisplay may
    // still be waiting for its timer.
    CategorizeSelectedEmailas1->setEnabled(!SelectedItems().empty());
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
  // With no primary screen a size of 1024 by 768 is assumed, so the limits below still have
  // something to work with.
  const QRect screen = QGuiApplication::primaryScreen()
                           ? QGuiApplication::primaryScreen()->availableGeometry()
                           : QRect(0, 0, 1024, 768);
  // The value 2 stands for maximised, as SavePlacement writes it. Each state has its own set of
  // column widths, so those of the wide window do not spoil the normal one. A missing width leaves
  // the column as it was designed.
  if (RegReadInteger(kViewerSection, "WindowState", 0) == 2) {
    resize(screen.size());
    for (int n = 0; n < kViewerColumns; ++n)
      ListView1->setColumnWidth(
          n, RegReadInteger(kViewerSection, "MaximizedColumn" + std::to_string(n),
                            ListView1->columnWidth(n)));
    setWindowState(windowState() | Qt::WindowMaximized);
  } else {
    // The stored size is limited to the screen in use: a width of 1900 saved on a large screen
    // becomes 1280 on one that is 1280 wide.
    resize(std::min(screen.width(), RegReadInteger(kViewerSection, "Width", FDesignWidth)),
           std::min(screen.height(), RegReadInteger(kViewerSection, "Height", FDesignHeight)));
    for (int n = 0; n < kViewerColumns; ++n)
      ListView1->setColumnWidth(n, RegReadInteger(kViewerSection, "Column" + std::to_string(n),
                                                  ListView1->columnWidth(n)));
    setWindowState(windowState() & ~Qt::WindowMaximized);
  }
  // A stored width may be larger, but the category column stays hidden whatever was saved.
  if (ListView1->columnWidth(1) > 1) ListView1->setColumnWidth(1, 1);
}

void TViewPendholdForm::SavePlacement() {
  const bool maximised = (windowState() & Qt::WindowMaximized) != 0;
  RegWriteInteger(kViewerSection, "WindowState", maximised ? 2 : 0);
  // The size of a maximised window is not written, so the last normal size stays stored for later.
  if (!maximised) {
    RegWriteInteger(kViewerSection, "Width", width());
    RegWriteInteger(kViewerSection, "Height", height());
  }
  const std::string prefix = maximised ? "MaximizedColumn" : "Column";
  for (int n = 0; n < kViewerColumns; ++n)
    RegWriteInteger(kViewerSection, prefix + std::to_string(n), ListView1->columnWidth(n));
  RegWriteInteger(kViewerSection, "Sort", FSortColumn);
}

void TViewPendholdForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ResizeColumns();
}

void TViewPendholdForm::ResizeColumns() {
  // Guards against a resize that arrives before the list has been created.
  if (ListView1 == nullptr) return;
  ListView1->setColumnWidth(0, 45);
  double sum = 0;
  for (int i = 1; i < kViewerColumns; ++i) sum += ListView1->columnWidth(i);
  // With all widths at zero there is no proportion to keep, and the division below would fail.
  if (sum == 0) return;
  // The status column stays at 45 and the others share the rest in proportion. A list 645 wide
  // whose other columns add up to 300 gives a factor of 2, so a column of 100 becomes 200.
  const double factor = (ListView1->width() - 45) / sum;
  for (int i = 1; i < kViewerColumns; ++i)
    ListView1->setColumnWidth(i, static_cast<int>(std::trunc(factor * ListView1->columnWidth(i))));
  if (ListView1->columnWidth(1) > 1) ListView1->setColumnWidth(1, 1);
}

// ---- The list

void TViewPendholdForm::FillList() {
  TMailStore& store = GetMailStore();
  TEmailMsgList* held = store.Repository().Pendhold();
  // Asks for as many messages as there can be, which gives a list of its own to walk over.
  const std::vector<TEmailMsgRef> msgs = held->Front(INT_MAX);
  std::unique_ptr<platform::TProgressFrm> progress;
  // A short list is made before a progress window could show.
  if (msgs.size() > 200) progress = std::make_unique<platform::TProgressFrm>(this, false);
  int added = 0;
  // Messages held by an earlier build get their rows here, together.
  TMailStore::TBatch rows(store);
  auto keepRows = [&] {
    // HeldRowOf puts something into the batch only when it has to make a row, so the batch is
    // often empty and needs no commit. A failed commit is logged and the list is still shown.
    if (rows.Empty()) return;
    const std::string error = rows.Commit();
    if (!error.empty()) Log(kViewerLog, "The held rows could not be kept: " + error, 5, true);
  };
  // Added to the list together: one insertion, not one per message.
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(msgs.size()));
  for (const TEmailMsgRef& msg : msgs) {
    // A message already flagged as deleted is not offered, though it may still be in the list.
    if (!msg || msg->IsFlaggedDeleted()) continue;
    // Without a row the message is left out of the list but still counts for the progress and the
    // commits.
    if (std::optional<THeldRow> row = store.HeldRowOf(rows, msg)) items.append(NewItem(msg, *row));
    ++added;
    if (added % kHeldRowsPerCommit == 0) keepRows();
    if (progress && added % 100 == 0)
      progress->SetProgress("Reading Pendhold", added, static_cast<int>(msgs.size()));
  }
  // Commits what the loop left over: 600 new rows are committed at 256, at 512 and here.
  keepRows();
  ListView1->addTopLevelItems(items);
}

QTreeWidgetItem* TViewPendholdForm::NewItem(const TEmailMsgRef& msg, const THeldRow& row) const {
  // The item belongs to the caller until it is added to the list, as FillList and SyncWithPendhold
  // do.
  auto* item = new TViewerItem();
  item->Msg = msg;
  const int icon = row.StatusIcon();
  item->setData(0, kRoleIcon, icon);
  item->setIcon(0, StatusPicture(icon));
  std::string prob;
  // A developer sees the original probability when there is one, other users the current one. A
  // "?" stands for none, and Compare counts it as 0.
  if (FDeveloper && row.HasSpamProbOrig) {
    prob = row.SpamProbOrig + "%";
  } else if (row.HasSpamProb) {
    prob = row.SpamProb + "%";
  } else {
    prob = "?";
  }
  item->setText(2, FromCodePage1252(prob));
  item->setText(3, MailText(row.To));
  item->setText(4, MailText(row.From));
  item->setText(5, MailText(row.Subject));
  if (row.Received) {
    // The row's time is shifted to local time once, here; display and sorting then use the same
    // stored number. Without a received time nothing is stored.
    const TDateTime local = *row.Received + LocalTimeZoneBias();
    item->setData(6, kRoleReceived, local);
  }
  // The number and the name are set together here and in SetItemCategory, as commands read the one
  // and sorting the other.
  item->setData(1, kRoleCategory, row.Category());
  item->setText(1, FromCodePage1252(ViewerCategoryName(row.Category())));
  return item;
}

TEmailMsgRef TViewPendholdForm::MessageOf(const QTreeWidgetItem* item) {
  // The cast answers null for a null item as well, so callers can pass currentItem() without a
  // test of their own.
  const auto* viewerItem = dynamic_cast<const TViewerItem*>(item);
  return viewerItem ? viewerItem->Msg : nullptr;
}

std::int32_t TViewPendholdForm::CategoryOf(const QTreeWidgetItem* item) {
  // An item that is null counts as category 0.
  return item ? item->data(1, kRoleCategory).toInt() : 0;
}

void TViewPendholdForm::SetItemCategory(QTreeWidgetItem* item, std::int32_t category) {
  item->setData(1, kRoleCategory, category);
  item->setText(1, FromCodePage1252(ViewerCategoryName(category)));
}

int TViewPendholdForm::Compare(const QTreeWidgetItem* a, const QTreeWidgetItem* b) const {
  // The size of FSortColumn chooses the column and its sign the direction. The result is worked
  // out ascending and turned round at the end.
  const int k = std::abs(FSortColumn);
  int result = 0;
  if (k == 1) {
    result = a->data(0, kRoleIcon).toInt() - b->data(0, kRoleIcon).toInt();
  } else if (k == 3) {
    auto value = [](const QTreeWidgetItem* item) {
      QString text = item->text(2);
      // Takes the percent sign off, so "87%" sorts as 87 and after "9%", where plain text would
      // put it before. A "?" leaves an empty text, which is no number and counts as 0.
      text.chop(1);
      bool ok = false;
      const int number = text.toInt(&ok);
      return ok ? number : 0;
    };
    result = value(a) - value(b);
  } else if (k == 7) {
    // A message without a received time counts as 0 and so sorts before the dated ones when
    // ascending.
    const double ta =
        a->data(6, kRoleReceived).isValid() ? a->data(6, kRoleReceived).toDouble() : 0;
    const double tb =
        b->data(6, kRoleReceived).isValid() ? b->data(6, kRoleReceived).toDouble() : 0;
    result = static_cast<int>(std::trunc((ta - tb) * 1000));
  } else {
    // Category, To, From and Subject compare as text, without regard to case and in the order of
    // the user's language.
    result = QString::localeAwareCompare(a->text(k - 1).toLower(), b->text(k - 1).toLower());
  }
  return FSortColumn < 0 ? -result : result;
}

void TViewPendholdForm::SortList() {
  // Zero names no column and has no direction, so a stored 0 falls back to the category.
  if (FSortColumn == 0) FSortColumn = 2;
  const auto before = [this](QTreeWidgetItem* a, QTreeWidgetItem* b) { return Compare(a, b) < 0; };
  // Sorted again at every activation: a list in order already stays as it
  // is (and keeps its selection).
  bool sorted = true;
  // Looks at neighbours only: the list is in order when no item belongs before the one above it.
  for (int i = 1; sorted && i < ListView1->topLevelItemCount(); ++i)
    sorted = !before(ListView1->topLevelItem(i), ListView1->topLevelItem(i - 1));
  if (!sorted) {
    QTreeWidgetItem* current = ListView1->currentItem();
    // Taking the items out loses the selection, so it is noted first. The pointers stay good,
    // because takeChildren hands the items over without deleting them.
    const std::vector<QTreeWidgetItem*> selected = SelectedItems();
    // Taken out and put back whole: item by item, a long list is slow.
    QList<QTreeWidgetItem*> items = ListView1->invisibleRootItem()->takeChildren();
    // Stable, so items equal in this column keep the order of the sort before: by sender first and
    // category next gives senders in order within each category.
    std::stable_sort(items.begin(), items.end(), before);
    ListView1->addTopLevelItems(items);
    // Putting the selection back is no act of the user and must not start the refresh timer.
    const QSignalBlocker block(ListView1);
    for (QTreeWidgetItem* item : selected) item->setSelected(true);
    // NoUpdate moves the focus without touching the selection just restored.
    if (current) ListView1->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  }
  // Set even when nothing was moved, so the arrow is right after the first sort of a list already
  // in order.
  ListView1->header()->setSortIndicator(std::abs(FSortColumn) - 1,
                                        FSortColumn > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void TViewPendholdForm::ColumnClick(int column) {
  // A second click on a column turns it round, 3 to -3 and back; another column starts ascending.
  if (column == std::abs(FSortColumn)) {
    FSortColumn = -FSortColumn;
  } else {
    FSortColumn = column;
  }
  SortList();
}

std::vector<QTreeWidgetItem*> TViewPendholdForm::SelectedItems() const {
  std::vector<QTreeWidgetItem*> items;
  // Walks the list from top to bottom, so commands ask about and handle messages in the order
  // shown.
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
    if (ListView1->topLevelItem(i)->isSelected()) items.push_back(ListView1->topLevelItem(i));
  return items;
}

void TViewPendholdForm::SelectWhere(const std::function<bool(std::int32_t)>& wanted) {
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = ListView1->topLevelItem(i);
    // Sets and clears, so afterwards exactly the items wanted are selected.
    item->setSelected(wanted(CategoryOf(item)));
  }
}

void TViewPendholdForm::SelectAll() {
  SelectWhere([](std::int32_t) { return true; });
}
bool TViewPendholdForm::SelectForGroupCommand(const std::function<bool(std::int32_t)>& wanted,
                                              const std::string& nothing) {
  // Items of messages that have left must not count as a match, or the command would start with
  // nothing to do.
  DropLeftItems();
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
    if (wanted(CategoryOf(ListView1->topLevelItem(i)))) {
      // The selection changes only once a match is known. True means the caller can go on with the
      // command for selected messages.
      SelectWhere(wanted);
      return true;
    }
  // The selection stays as the user made it.
  TellNothingToActOn(nothing);
  return false;
}

void TViewPendholdForm::TellNothingToActOn(const std::string& text) {
  // The log gets the first line only; the rest is help for the user.
  Log(kViewerLog, "Nothing to act on: " + text.substr(0, text.find('\n')), 4, false);
  platform::QuorMessageDlg(text, platform::mtInformation, platform::mbOK, "", 0, "", 0,
                           platform::mrOk);
}

void TViewPendholdForm::DeleteAllNonPersonal() {
  // Takes everything not marked personal, messages without a known category included. The group
  // commands only choose the selection; asking, deleting and reporting are those of the command
  // for selected messages.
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
  // Goes from the bottom up, because taking an item out shifts those below it and a loop going
  // down would skip one.
  for (int i = ListView1->topLevelItemCount() - 1; i >= 0; --i) {
    const TEmailMsgRef msg = MessageOf(ListView1->topLevelItem(i));
    if (msg && msg->GetList() == held) continue;
    // The pages stop showing it at once; the next refresh shows what is
    // focused now.
    if (msg == FCurrentMsg) {
      FCurrentMsg = nullptr;
      RefreshDisplayTimer->start();
    }
    // takeTopLevelItem only detaches the item, so it has to be deleted here. A caller's item
    // pointers may be dead afterwards, which is why commands call this before they collect their
    // items.
    delete ListView1->takeTopLevelItem(i);
  }
}

void TViewPendholdForm::SyncWithPendhold() {
  // A command keeps pointers to items while it asks the user, so the sync is noted and made when
  // its TViewerCommandScope ends.
  if (FCommandDepth > 0) {
    FSyncWanted = true;
    return;
  }
  TMailStore& store = GetMailStore();
  const std::vector<TEmailMsgRef> msgs = store.Repository().Pendhold()->Front(INT_MAX);
  // The former state is put back at the end, so a sync does not switch painting on where a caller
  // had it off.
  const bool updating = updatesEnabled();
  setUpdatesEnabled(false);
  DropLeftItems();
  // Collected after the departed items are gone. The items hold the messages, so the addresses
  // stay good while the set is used.
  std::unordered_set<const TEmailMsg*> listed;
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
    listed.insert(MessageOf(ListView1->topLevelItem(i)).get());
  for (const TEmailMsgRef& msg : msgs) {
    if (!msg || msg->IsFlaggedDeleted() || listed.count(msg.get()) > 0) continue;
    const std::optional<THeldRow> row = store.HeldRowOf(msg);
    if (!row) continue;
    // At its place in the order shown: after the items that compare equal.
    QTreeWidgetItem* item = NewItem(msg, *row);
    // A binary search for the first item that belongs after the new one; it relies on the list
    // being in Compare's order. With 10, 20, 20, 30 in the list a new 20 goes to index 3, behind
    // its equals.
    int low = 0;
    int high = ListView1->topLevelItemCount();
    while (low < high) {
      const int middle = low + (high - low) / 2;
      if (Compare(item, ListView1->topLevelItem(middle)) < 0) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    ListView1->insertTopLevelItem(low, item);
  }
  setUpdatesEnabled(updating);
}

// ---- Commands

void TViewPendholdForm::CategorizeSelected(std::int32_t category) {
  // Declared first and so ended last: a sync that was put off runs after the items here are no
  // longer used.
  const TViewerCommandScope command(*this);
  DropLeftItems();
  const std::vector<QTreeWidgetItem*> items = SelectedItems();
  if (items.empty()) return;
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  // Only the items whose change the store accepted; the others keep the category they show.
  std::vector<QTreeWidgetItem*> set;
  for (QTreeWidgetItem* item : items)
    if (store.SetHeldCategory(batch, MessageOf(item), category)) set.push_back(item);
  // One commit for the whole selection. The items change only after it succeeds, so the list does
  // not show a category that was not stored.
  const std::string error = batch.Commit();
  if (!error.empty()) {
    CommitFailed("The category could not be stored", error);
    return;
  }
  // Cut to seven bits, as PassOnVerdict does, so the item shows and compares the plain category.
  for (QTreeWidgetItem* item : set) SetItemCategory(item, category & 0x7F);
}

bool TViewPendholdForm::ConfirmPass(std::int32_t askAbout, std::int32_t yesCategory,
                                    const std::string& marked, const std::string& change) {
  // Asks about each selected message whose mark contradicts the command. False stops the whole
  // command; true lets it go on, also for messages answered with No, which keep their mark.
  const std::vector<QTreeWidgetItem*> items = SelectedItems();
  platform::TMsgDlgButtons buttons = platform::mbYes | platform::mbNo | platform::mbCancel;
  // The answers for all make sense only with more than one message selected.
  if (items.size() > 1) buttons |= platform::mbNoToAll | platform::mbYesToAll;
  bool yesToAll = false;
  for (QTreeWidgetItem* item : items) {
    // Tested anew for each item, since the message may have left while an earlier question was
    // open.
    if (CategoryOf(item) != askAbout || !StillHeld(MessageOf(item))) continue;
    if (!yesToAll) {
      const int answer = platform::QuorMessageDlg(
          "The Email \"" + ToCodePage1252(item->text(5)) + "\" is marked as \"" + marked + "\"\n" +
              change,
          platform::mtConfirmation, buttons, "", 0, "", 0, platform::mrNone);
      // A dialog closed without an answer counts as Cancel.
      if (answer == platform::mrCancel || answer == platform::mrNone) return false;
      // No to all ends the questions but not the command: the remaining messages keep their marks
      // and are still deleted or released.
      if (answer == platform::mrNoToAll) break;
      if (answer == platform::mrNo) continue;
      yesToAll = answer == platform::mrYesToAll;
    }
    // Yes is the user's own categorisation: stored as the category box's.
    TMailStore::TBatch batch(GetMailStore());
    if (!GetMailStore().SetHeldCategory(batch, MessageOf(item), yesCategory)) continue;
    // Each yes is committed by itself, so what the user has already confirmed stays stored when a
    // later question is cancelled.
    const std::string error = batch.Commit();
    if (!error.empty()) {
      CommitFailed("The category could not be stored", error);
      return false;
    }
    SetItemCategory(item, yesCategory);
  }
  return true;
}

void TViewPendholdForm::Report(QTreeWidgetItem* item, std::int32_t category, bool train) {
  const TEmailMsgRef msg = MessageOf(item);
  if (!msg) return;
  const TPendholdCategorisation entry = VerdictOn(msg, category, train);
  // Without a service number there is nothing to tell the service, and without training nothing to
  // learn, so the verdict would be of no use.
  if (entry.QchMsgId <= 0 && !train) return;
  PassOnVerdict(entry);
}

void TViewPendholdForm::RemoveGone(const std::vector<QTreeWidgetItem*>& items) {
  TEmailMsgList* held = GetMailStore().Repository().Pendhold();
  for (QTreeWidgetItem* item : items) {
    const TEmailMsgRef msg = MessageOf(item);
    // Goes by where the message is now and not by what was asked of the store, so an item whose
    // message is still held stays in the list.
    if (msg && msg->GetList() == held) continue;
    // The pages must not go on showing a message whose item is deleted on the next line.
    if (MessageOf(ListView1->currentItem()) == msg) FCurrentMsg = nullptr;
    delete ListView1->takeTopLevelItem(ListView1->indexOfTopLevelItem(item));
  }
}

void TViewPendholdForm::CommitFailed(const std::string& what, const std::string& error) {
  // Tells the log and the user. Both commands call it when their batch failed, before any item is
  // removed, so the list still matches the store.
  Log(kViewerLog, what + ": " + error, 5, true);
  StatusLabel->setText(
      FromCodePage1252(what + ": " + error + ". The messages stay in the Pendhold."));
  StatusLabel->show();
}

void TViewPendholdForm::AfterCommand() {
  // Nothing is left to decide, so the dialog closes itself. Callers do this as their last step.
  if (ListView1->topLevelItemCount() == 0) {
    done(platform::mrOk);
    return;
  }
  QTreeWidgetItem* focused = ListView1->currentItem();
  // The focused item may have gone with the command; the top one takes its place so that the pages
  // have a message to show.
  if (focused == nullptr) focused = ListView1->topLevelItem(0);
  ListView1->setCurrentItem(focused);
  focused->setSelected(true);
  raise();
}

void TViewPendholdForm::DeleteSelected() {
  const TViewerCommandScope command(*this);
  // Runs before the selection is read, so messages that left meanwhile are neither asked about nor
  // counted.
  DropLeftItems();
  if (SelectedItems().empty()) {
    TellNothingToActOn(kNothingSelectedToDelete);
    return;
  }
  // Read before the questions, so the whole deletion follows one set of options.
  const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  if (!ConfirmPass(Mc_Personal, Mc_CommercialSpam, "Personal",
                   "Change to \"Commercial Spam\" before deleting?"))
    return;
  // Read after the questions, as these can change categories and so decide which messages go to
  // the dialog.
  const std::vector<QTreeWidgetItem*> items = SelectedItems();
  std::vector<QTreeWidgetItem*> toDialog;
  std::vector<TEmailMsgRef> dialogMsgs;
  TWalkProgress progress(this, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    progress.At(i);
    // Only messages marked as spam are proposed for the lists. The dialog reads them, so they are
    // loaded in this first walk.
    if (CategoryOf(items[i]) == Mc_CommercialSpam) {
      toDialog.push_back(items[i]);
      dialogMsgs.push_back(MessageOf(items[i]));
      if (dialogMsgs.back()) dialogMsgs.back()->EnsureLoaded();
    }
  }
  progress.Hide();
  // When no message is marked as spam the dialog is not shown, and this value then has no effect,
  // since it is tested for such messages only.
  int answer = platform::mrAbort;
  if (!dialogMsgs.empty())
    answer = ListChanger() ? ListChanger()(true, dialogMsgs, static_cast<int>(items.size()))
                           : platform::mrCancel;
  std::vector<QTreeWidgetItem*> going;
  std::vector<TEmailMsgRef> msgs;
  // After OK the dialog may have queued their training, which reads their
  // side records: those stay until the worker has applied it.
  std::vector<TEmailMsgRef> kept;
  progress.Show();
  for (std::size_t i = 0; i < items.size(); ++i) {
    progress.At(i);
    QTreeWidgetItem* item = items[i];
    const bool confirmed = CategoryOf(item) == Mc_CommercialSpam;
    // Abort holds back just the messages the dialog was about: of three selected with two marked
    // as spam, the third is still deleted.
    if (confirmed && answer == platform::mrAbort) continue;
    const TEmailMsgRef msg = MessageOf(item);
    // Gone another way while the user was asked: nothing to delete.
    if (!StillHeld(msg)) continue;
    if (confirmed) {
      msg->EnsureLoaded();
      // The user's decision is recorded on the message before it is deleted.
      msg->SetUserWanted(kTriteNo, false);
    }
    Log(kViewerLog, "Deleting message with Uidl: " + msg->IndexEntry().Uidl + " from the Pendhold",
        5, false);
    going.push_back(item);
    (confirmed && answer == platform::mrOk ? kept : msgs).push_back(msg);
  }
  // Leaves before painting is switched off, so there is nothing to put back.
  if (going.empty()) return;
  setUpdatesEnabled(false);
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  // The verdicts go to the worker only for what is really deleted: read
  // before the side records go with the messages.
  std::vector<TPendholdCategorisation> verdicts;
  // One verdict for each item of going and in the same order, so verdicts[i] belongs to going[i]
  // below.
  for (QTreeWidgetItem* item : going)
    verdicts.push_back(VerdictOn(MessageOf(item), CategoryOf(item), false));
  // Both calls fill one batch, so a single commit decides over the messages with and without a
  // record to keep.
  store.DeleteHeld(batch, msgs, options.DeleteFromPendholdRemoveFromServer, "Pendhold");
  store.DeleteHeld(batch, kept, options.DeleteFromPendholdRemoveFromServer, "Pendhold", true);
  const std::string error = batch.Commit();
  if (!error.empty()) {
    // Nothing is called deleted that the store did not delete: the items
    // stay, selected.
    setUpdatesEnabled(true);
    CommitFailed("The messages could not be deleted", error);
    return;
  }
  TEmailMsgList* held = store.Repository().Pendhold();
  for (std::size_t i = 0; i < going.size(); ++i) {
    // Checked again after the commit: a message still in the Pendhold is neither counted nor
    // reported.
    if (MessageOf(going[i])->GetList() == held) continue;
    ++FDeletedCount;
    // After OK the dialog told the service what the user ticked; the kept
    // record goes once its training, queued before this, is applied.
    const bool dialogTold = answer == platform::mrOk && CategoryOf(going[i]) == Mc_CommercialSpam;
    // No service number means the service does not know the message. What the dialog has already
    // reported is not reported again.
    if (verdicts[i].QchMsgId > 0 && !dialogTold) PassOnVerdict(verdicts[i]);
    if (dialogTold) {
      TCategorisationEntry drop;
      drop.MsgKey = verdicts[i].MsgKey;
      drop.DropRecord = true;
      GlobalCategorisationWorker().Add(drop);
    }
  }
  // Comes after the loop, which still reads the items' categories and messages.
  RemoveGone(going);
  setUpdatesEnabled(true);
  // Last, because it closes the dialog when the list has become empty.
  AfterCommand();
}

void TViewPendholdForm::ReleaseSelected() {
  const TViewerCommandScope command(*this);
  // The same course as DeleteSelected with the roles changed: the question is about spam marks,
  // and the dialog is for messages marked personal.
  DropLeftItems();
  if (SelectedItems().empty()) {
    TellNothingToActOn(kNothingSelectedToRelease);
    return;
  }
  if (!ConfirmPass(Mc_CommercialSpam, Mc_Personal, "Commercial Spam",
                   "Change to \"Personal\" before releasing?"))
    return;
  const std::vector<QTreeWidgetItem*> items = SelectedItems();
  std::vector<TEmailMsgRef> dialogMsgs;
  TWalkProgress progress(this, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    progress.At(i);
    // Messages with another mark are released too, but not proposed for the lists.
    if (CategoryOf(items[i]) != Mc_Personal) continue;
    dialogMsgs.push_back(MessageOf(items[i]));
    if (dialogMsgs.back()) dialogMsgs.back()->EnsureLoaded();
  }
  progress.Hide();
  // Has an effect only when the dialog was shown, as in DeleteSelected.
  int answer = platform::mrAbort;
  if (!dialogMsgs.empty())
    answer = ListChanger() ? ListChanger()(false, dialogMsgs, static_cast<int>(items.size()))
                           : platform::mrCancel;
  progress.Show();
  // Painting stays off until after the commit; the one way out of here passes the line that
  // switches it on.
  setUpdatesEnabled(false);
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  std::vector<QTreeWidgetItem*> going;
  for (std::size_t i = 0; i < items.size(); ++i) {
    progress.At(i);
    QTreeWidgetItem* item = items[i];
    const bool confirmed = CategoryOf(item) == Mc_Personal;
    // Abort keeps the personal messages in the Pendhold and lets the others selected go.
    if (confirmed && answer == platform::mrAbort) continue;
    const TEmailMsgRef msg = MessageOf(item);
    // Checked after the dialog, during which the message may have left another way.
    if (!StillHeld(msg)) continue;
    if (confirmed) {
      msg->EnsureLoaded();
      msg->SetUserWanted(kTriteYes, false);
    }
    Log(kViewerLog, "Releasing message with Uidl: " + msg->IndexEntry().Uidl + " from the Pendhold",
        5, false);
    // A message the store does not take into the batch keeps its item and is not reported.
    if (store.Release(batch, msg)) going.push_back(item);
  }
  // With nothing taken there is nothing to commit, and the empty error leads on to the normal end.
  const std::string error = going.empty() ? std::string() : batch.Commit();
  if (error.empty()) {
    TEmailMsgList* held = store.Repository().Pendhold();
    for (QTreeWidgetItem* item : going) {
      // After OK the dialog told the service what the user ticked.
      const bool dialogTold = answer == platform::mrOk && CategoryOf(item) == Mc_Personal;
      // Reported after the commit, so the service does not hear of a release that failed. Report
      // still finds the message through its item, which is why RemoveGone has to wait.
      if (MessageOf(item)->GetList() != held && !dialogTold) Report(item, CategoryOf(item), false);
    }
    RemoveGone(going);
  }
  // Runs for success and failure alike, so the error line of CommitFailed can be seen.
  setUpdatesEnabled(true);
  if (!error.empty()) {
    CommitFailed("The messages could not be released", error);
    return;
  }
  AfterCommand();
}

void TViewPendholdForm::ViewReport(bool fullReport) {
  // The report is that of the message the pages show, not of the whole selection.
  if (!FCurrentMsg) return;
  std::string name;
  auto exists = [](const std::string& file) {
    const std::string path = StoreFilePath(TStoreFileKind::Report, kSingleUserName, file);
    std::error_code ec;
    // The overload with an error code does not throw, so an unreadable path simply counts as
    // missing.
    return !path.empty() && std::filesystem::exists(path, ec);
  };
  const std::string summary = FCurrentMsg->GetInfoValue(TEmailInfoKey::SummaryReport);
  const std::string full = FCurrentMsg->GetInfoValue(TEmailInfoKey::ReportFile);
  // The summary is preferred unless the full report is asked for. If its file is missing the full
  // report stands in, and with neither file nothing opens.
  if (!fullReport && !summary.empty() && exists(summary)) {
    name = summary;
  } else if (!full.empty() && exists(full)) {
    name = full;
  }
  if (name.empty()) return;
  // Only the file's name goes into the link: "a/b.htm" is passed as "b.htm".
  name = std::filesystem::path(name).filename().string();
  platform::OpenUrl(LocalLink("GetReport", {{"UserId", kSingleUserName}, {"File", name}}));
}

// ---- Refresh and pages

void TViewPendholdForm::RefreshDisplay() {
  // Ends a waiting run, so a direct call is not followed by a second refresh for the same change.
  RefreshDisplayTimer->stop();
  DropLeftItems();
  // The box follows the selection and the pages follow the focus, which can be on an item that is
  // not selected.
  CategoryComboBox->setEnabled(!SelectedItems().empty());
  QTreeWidgetItem* focused = ListView1->currentItem();
  const int optionsIndex = PageControl1->indexOf(OptionsTabSheet);
  if (focused != nullptr) {
    FCurrentMsg = MessageOf(focused);
    // The one message the window reads: its side record comes with it.
    if (FCurrentMsg) FCurrentMsg->EnsureLoaded();
    if (FDeveloper && FCurrentMsg) {
      std::string report;
      {
        // The header is read under the message's lock. The inner block ends the lock before the
        // tool tip is set.
        TCriticalSectionGuard guard(FCurrentMsg->MessageLock());
        FCurrentMsg->GetHeader()->GetRawValue("X-Quor-Report", report, false);
      }
      ListView1->setToolTip(FromCodePage1252(report));
    }
    ViewReportButton->setEnabled(true);
    bool danger = false;
    if (FCurrentMsg)
      FCurrentMsg->WithInfo([&](TEmailInfo& info) { danger = info.DangerLevel().Count() > 0; });
    // All tabs are shown first, because the branch for no focus hides them all; then those that do
    // not apply are hidden again.
    for (int i = 0; i < PageControl1->count(); ++i) PageControl1->setTabVisible(i, true);
    PageControl1->setTabVisible(PageControl1->indexOf(SecurityTabSheet), danger);
    PageControl1->setTabVisible(optionsIndex, FUiMode != kUiModeLite);
    // A page just hidden cannot stay current, and the options page gives way to the information
    // page at each refresh with a focused message.
    if (PageControl1->currentIndex() == optionsIndex ||
        !PageControl1->isTabVisible(PageControl1->currentIndex()))
      PageControl1->setCurrentIndex(0);
    // Called here as well because currentChanged is emitted only when the page changes, and here
    // the message may have changed under the same page.
    ShowPage();
  } else {
    // With nothing focused there is no message to describe, so the pages and the report button go
    // and ViewReport has nothing to open.
    FCurrentMsg = nullptr;
    for (int i = 0; i < PageControl1->count(); ++i) PageControl1->setTabVisible(i, false);
    ViewReportButton->setEnabled(false);
  }
}

void TViewPendholdForm::ShowPage() {
  QWidget* page = PageControl1->currentWidget();
  // The options do not depend on a message, so they are filled before the test for one.
  if (page == OptionsTabSheet) {
    FillOptions();
    return;
  }
  if (!FCurrentMsg) return;
  // Only the page in view is filled. The others are filled when the user turns to them, so a
  // refresh does not read a backup file for a page that is not seen.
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
  // Copies what is needed while the record is held, so the rest can call other parts of the
  // program without holding it.
  FCurrentMsg->WithInfo([&](TEmailInfo& info) {
    tests = info.StandardTests();
    danger = info.DangerLevel();
    showExtRefs = info.Value(TEmailInfoKey::ShowExtRefs);
  });
  auto test = [&](int number) -> TTrite {
    // A number the record has no result for counts as unknown, and the texts below then leave the
    // line empty or try the next test.
    return number >= 0 && static_cast<std::size_t>(number) < tests.size() ? tests[number]
                                                                          : kTriteUnknown;
  };
  std::string sender;
  SenderWarningImage->hide();
  // The first result that holds decides: an approved sender is shown as approved even if also
  // banned. The picture is hidden first, since it may still show from the last message.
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
  // Below 1 is green, 1 to 6 black, 7 to 29 orange, and 30 and above red.
  const char* colour = score < 1     ? "rgb(0, 128, 0)"
                       : score <= 6  ? "rgb(0, 0, 0)"
                       : score <= 29 ? "rgb(255, 128, 64)"
                                     : "rgb(255, 0, 0)";
  DangerLabel->setStyleSheet(QStringLiteral("color: ") + QString::fromLatin1(colour));
  std::string security = DangerPointsText(danger, "");
  if (!security.empty()) security += "\n(View report for details)";
  SecurityTextLabel->setText(FromCodePage1252(security));
  std::string webBug;
  // Only the first kind of image that holds is named, although a message may contain several.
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
    std::shared_ptr<TActionList> actions = GlobalActionList();
    const TActionRef action = actions ? actions->FindByName(kDefaultActionName) : nullptr;
    if (action) {
      auto* protection = dynamic_cast<TQuorvantisAction*>(action.get());
      // With protection off that alone is said, as the choice for this message then does not
      // matter. Otherwise "y" and "n" are its stored choice, and any other value means the user is
      // asked.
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
  // A message can carry list details and still not look like a mailing list; it then gets the text
  // for ordinary mail.
  if (fingerprint && GlobalLooksLikeMailingList(*fingerprint)) {
    std::shared_ptr<TMailingListList> lists = GlobalMailingListList();
    TMailingListMatch match;
    // Without the global lists the match stays empty, and the text says that no list matched.
    if (lists) match = lists->FindBestMatch(*fingerprint);
    if (match.List && match.Score > 0) {
      const std::string name = match.List->GetDisplayName();
      const std::string matched = " (matched " + std::to_string(match.Score) + "%).";
      const TTrite subscribed = match.List->Subscribed();
      const char* kind = subscribed == kTriteYes  ? "subscribed mailing list \""
                         : subscribed == kTriteNo ? "blacklisted mailing list \""
                                                  : "mailing list \"";
      // The wording weakens with the score: from 100 it is stated as fact, from 51 to 99 it
      // "appears", and from 1 to 50 it is only "similar". A score of 72 adds " (matched 72%)." to
      // the sentence.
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
      // Only the header is read under the lock; the text is put together after it is given back.
      TCriticalSectionGuard guard(FCurrentMsg->MessageLock());
      present = FCurrentMsg->GetHeader()->GetValue("X-Quor-Bulk", value);
    }
    // The value "50" is left unmentioned, as is a missing header.
    if (present && value != "50") bulk += " It has a bulk probability of " + value + "%";
  }
  BulkLabel->setText(MailText(bulk));
}

void TViewPendholdForm::FillExplanation() {
  TStringList lines;
  // The explanation is stored as one comma-separated text and shown with one part on each line.
  lines.SetCommaText(FCurrentMsg->GetInfoValue(TEmailInfoKey::PendholdText));
  ExplanationMemo->setPlainText(MailText(lines.Text()));
}

void TViewPendholdForm::FillSecurity() {
  TStringList danger;
  FCurrentMsg->WithInfo([&](TEmailInfo& info) { danger = info.DangerLevel(); });
  // The same sentences as on the information page, here with a line for each.
  SecurityMemo->setPlainText(MailText(DangerPointsText(danger, "\n")));
}

void TViewPendholdForm::FillPlainText() {
  PlainTextMemo->clear();
  // Reading and parsing a backup can take a while. Each override has to be taken back once, as Qt
  // keeps them on a stack.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const QString text = PlainTextOf(*FCurrentMsg);
  PlainTextMemo->setUpdatesEnabled(false);
  PlainTextMemo->setPlainText(text);
  PlainTextMemo->setUpdatesEnabled(true);
  QApplication::restoreOverrideCursor();
}

void TViewPendholdForm::FillRawText() {
  TStringList lines;
  // The original from the backup is shown when there is one. The lock is taken only for the
  // fallback, which reads the stored message itself.
  if (!GetMailStore().ReadBackup(*FCurrentMsg, lines)) {
    TCriticalSectionGuard guard(FCurrentMsg->MessageLock());
    FCurrentMsg->GetRawText(lines, true);
  }
  RawTextMemo->setPlainText(MailText(lines.Text()));
}

void TViewPendholdForm::FillOptions() {
  // Keeps WriteOptions from storing a half-filled page if a control reports a change while it is
  // being set.
  FFillingOptions = true;
  const std::shared_ptr<const TProcessingOptions> options =
      GetGlobalProcessingOptions(kSingleUserName);
  // There are three buttons, so a larger stored value chooses the last one and does not reach past
  // the array.
  ReleaseRadio[std::min<int>(options->PromptReleaseFromPendhold, 2)]->setChecked(true);
  DeleteRadio[std::min<int>(options->PromptDeleteFromPendhold, 2)]->setChecked(true);
  // The box holds whole days, so a stored 10.75 is shown as 10.
  PendholdTimeEdit->SetValue(static_cast<std::int32_t>(std::trunc(options->PendholdTime)));
  RemoveFromServerCheckBox->setChecked(options->DeleteFromPendholdRemoveFromServer);
  FFillingOptions = false;
}

void TViewPendholdForm::WriteOptions() {
  if (FFillingOptions) return;
  // Starts from the options as they are now and changes only what this page shows, so all others
  // keep their values.
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  for (int i = 0; i < 3; ++i) {
    // The button's index is the value stored, the reverse of what FillOptions does.
    if (ReleaseRadio[i]->isChecked()) options.PromptReleaseFromPendhold = static_cast<TTrite>(i);
    if (DeleteRadio[i]->isChecked()) options.PromptDeleteFromPendhold = static_cast<TTrite>(i);
  }
  // A text that is no valid number leaves the stored days alone while the other controls are still
  // written.
  if (PendholdTimeEdit->IsValid()) options.PendholdTime = PendholdTimeEdit->Value();
  options.DeleteFromPendholdRemoveFromServer = RemoveFromServerCheckBox->isChecked();
  SetProcessingOptions(kSingleUserName, options);
}

void TViewPendholdForm::ShowTextWindow(const std::string& caption, const QString& text) {
  TMemoViewForm window(this);
  window.setWindowTitle(FromCodePage1252(caption));
  window.SetText(ToCodePage1252(text));
  // Returns only when the window is closed. Other events are handled meanwhile, so callers should
  // not use list items after it.
  window.exec();
}

// ---- Keys and events

bool TViewPendholdForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ListView1 && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // In the list, Escape clears the selection and is used up here, so the dialog stays open. Only
    // the bare key counts.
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
    // Pairs each memo with the caption of its larger window. The event arrives at the viewport, so
    // that is what is compared.
    for (auto [memo, caption] :
         {std::pair{ExplanationMemo, "Explanation why email was sent to the Pendhold"},
          std::pair{PlainTextMemo, "Plain text of original email"},
          std::pair{RawTextMemo, "Raw text of original email"},
          std::pair{SecurityMemo, "Expanded View"}}) {
      if (watched == memo->viewport()) {
        ShowTextWindow(caption, memo->toPlainText());
        return true;
      }
    }
  }
  // A developer's right click replaces the shown text with that of the stored message, where
  // FillRawText prefers the backup. The next refresh or change of page brings the usual text back.
  if (FDeveloper && watched == RawTextMemo->viewport() &&
      event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
    if (const TEmailMsgRef msg = MessageOf(ListView1->currentItem())) {
      TStringList lines;
      TCriticalSectionGuard guard(msg->MessageLock());
      msg->GetRawText(lines, false);
      RawTextMemo->setPlainText(MailText(lines.Text()));
    }
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TViewPendholdForm::keyPressEvent(QKeyEvent* event) {
  // The list takes its own Escape (eventFilter); anywhere else it closes.
  if (event->key() == Qt::Key_Escape) {
    // Deletions and releases already made stay; the answer only tells the caller how the dialog
    // was left.
    done(platform::mrCancel);
    return;
  }
  QDialog::keyPressEvent(event);
}

void TViewPendholdForm::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // The event comes for losing activation as well, so the window's state is asked for.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    ListView1->setFocus();
    // Messages may have left while another window was active. They are dropped before sorting, so
    // the list is not ordered with items about to go.
    DropLeftItems();
    SortList();
  }
}

int TViewPendholdForm::ShowModal() {
  // Categories may have changed since the constructor sorted the list; a list still in order is
  // left as it is.
  SortList();
  return exec();
}

}  // namespace halvorn
