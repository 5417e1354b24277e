/*
 * Shows timing statistics from a private copy that FormActivate takes and ShowSnapshot stores
 * before it rebuilds the list and the tree. A click in either goes through ShowEntry, which pushes
 * one entry to the text label, the graph and the points list. FShown and the pointers NodeEntry
 * answers point into FSnapshot, so they hold only until the next ShowSnapshot. Tree nodes carry an
 * index into FSnapshot.Tree instead of a pointer. The keep switches and the reset go straight to
 * the timing service, and the window goes on showing its copy until it is activated again.
 */
#include "ui/tools/view_stats_form.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPolygon>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "foundation/app/sys_info.h"
#include "foundation/text/string_list.h"
#include "platform/qt_text.h"

namespace halvorn {
namespace {

// One pixel stands for one millisecond, so the graph tops out at one second. PaintArea and
// PaintBoxMouseMove both convert with this height and have to agree.
constexpr int kStatsGraphHeight = 1000;
// Holds the node's index into FSnapshot.Tree, or -1 for a node that is only a step on the way to
// an entry.
constexpr int kStatsEntryRole = Qt::UserRole + 1;
constexpr const char* kStatsAsterisks = "***********************************";

QFont StatsFixedFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  return font;
}

std::string StatsSeconds(double seconds) {
  // Six decimals show microseconds. snprintf stops at the end of the buffer, so a very large value
  // is cut short and cannot overrun it.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

// A whole percentage of part in whole; false when the division fails.
bool StatsPercent(double part, double whole, long long& percent) {
  // Written as !(whole > 0) so that a NaN is refused along with zero and negative values. On
  // false, percent keeps its old value, so callers read it only after true.
  if (!(whole > 0) || !std::isfinite(part / whole)) return false;
  // Truncated, with room for the rounding of sums of seconds (0.4 of 1.0 is 40%).
  percent = static_cast<long long>(std::floor(part * 100.0 / whole + 1e-9));
  return true;
}

QString StatsQ(const std::string& text) {
  return platform::FromCodePage1252(text);
}

}  // namespace

// ---- TMemoForm --------------------------------------------------------------

TMemoForm::TMemoForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("MemoForm"));
  // Closing frees the window, so a pointer to it is good only while it is open.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromLatin1(kStatsTextCaption));
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setFont(StatsFixedFont());
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Memo1);
  resize(640, 480);
  // The window appears empty and is filled by its creator afterwards.
  show();
}

// ---- TStatsPaintBox ----------------------------------------------------------

TStatsPaintBox::TStatsPaintBox(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  // With no points the width comes out as max(1, 0, 0) = 1, so the box has a valid size before the
  // first entry is chosen.
  SetPoints({}, Bar);
}

void TStatsPaintBox::SetPoints(const std::vector<TStatPoint>& points, TGraphType type) {
  // The points are copied, so painting does not depend on the form's snapshot staying alive. An
  // empty vector blanks the graph.
  FPoints = points;
  FType = type;
  std::uint64_t last = 0;
  // One past the highest position. Positions may have gaps, so the number of points alone does not
  // give the width.
  for (const TStatPoint& point : FPoints) last = std::max(last, point.Position + 1);
  // Two pixels for each position: points at positions 0, 1 and 5 give last = 6 and a width of
  // max(1, 6, 12) = 12. The next line caps it at the largest size Qt accepts, which also keeps the
  // cast to int in range.
  const std::uint64_t width = std::max<std::uint64_t>({1, FPoints.size() * 2, last * 2});
  setFixedSize(static_cast<int>(std::min<std::uint64_t>(width, QWIDGETSIZE_MAX)), kStatsGraphHeight);
  update();
}

void TStatsPaintBox::PaintArea(QPainter& painter, const QRect& area) const {
  // Works in the widget's coordinates and fills the background first, so paintEvent and Render
  // give the same pixels for the same area.
  painter.fillRect(area, Qt::white);
  painter.setPen(Qt::red);
  auto heightOf = [](const TStatPoint& point) {
    // Whole milliseconds, rounded down and clamped to the graph: 0.0479 s gives 47 pixels, 2.5 s
    // gives 1000.
    const double ms = std::floor(point.Seconds * 1000.0);
    return static_cast<int>(std::clamp(ms, 0.0, static_cast<double>(kStatsGraphHeight)));
  };
  auto xOf = [](const TStatPoint& point) {
    // Limited before it is doubled, so a huge position cannot overflow the int. Position 7 lands
    // at x = 14.
    return static_cast<int>(std::min<std::uint64_t>(point.Position, QWIDGETSIZE_MAX / 2) * 2);
  };
  // The points are in position order: start at the first one the area
  // shows (a line also needs the point before it).
  auto first = std::lower_bound(FPoints.begin(), FPoints.end(), area.left() - 2,
                                [&](const TStatPoint& point, int x) { return xOf(point) < x; });
  // For an area starting at x = 100 the search stops at the first point at x 98 or more; one step
  // back adds the point from which a line enters the area.
  if (first != FPoints.begin()) --first;
  if (FType == Line) {
    QPolygon line;
    for (auto it = first; it != FPoints.end(); ++it) {
      line << QPoint(xOf(*it), kStatsGraphHeight - heightOf(*it));
      // Tested after the point is added, so the segment that leaves the area on the right is still
      // drawn up to its far end.
      if (xOf(*it) > area.right()) break;
    }
    // A single point makes no line, so nothing is drawn for it.
    if (FPoints.size() >= 2 && line.size() >= 2) painter.drawPolyline(line);
    return;
  }
  for (auto it = first; it != FPoints.end() && xOf(*it) <= area.right(); ++it) {
    const int h = heightOf(*it);
    if (FType == Bar) {
      // A bar is one pixel wide with one blank pixel after it. A point below one millisecond has
      // height 0 and leaves no bar.
      if (h > 0) painter.fillRect(xOf(*it), kStatsGraphHeight - h, 1, h, Qt::red);
    } else {
      // A 2 x 2 mark at 1000 - h, kept inside the area at h = 0.
      painter.fillRect(xOf(*it), std::min(kStatsGraphHeight - h, kStatsGraphHeight - 2), 2, 2,
                       Qt::red);
    }
  }
}

QImage TStatsPaintBox::Render(const QRect& area) const {
  QImage image(area.size(), QImage::Format_RGB32);
  QPainter painter(&image);
  // Moves the area's top left corner to the image's origin, so PaintArea can go on using widget
  // coordinates. Its first fill covers the whole image, whose pixels start uninitialised.
  painter.translate(-area.topLeft());
  PaintArea(painter, area);
  return image;
}

void TStatsPaintBox::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  PaintArea(painter, event->rect());
}

void TStatsPaintBox::mouseMoveEvent(QMouseEvent* event) {
  if (OnMouseMove) OnMouseMove(event->position().toPoint().x(), event->position().toPoint().y());
  QWidget::mouseMoveEvent(event);
}

// ---- TViewStatsForm ----------------------------------------------------------

TViewStatsForm::TViewStatsForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("ViewStatsForm"));
  setWindowTitle(QString::fromLatin1(kViewStatsCaption));

  auto named = [](QWidget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
  };
  KeepStatsCheckBox = new QCheckBox(QStringLiteral("Keep Stats"), this);
  named(KeepStatsCheckBox, "KeepStatsCheckBox");
  KeepStatsDatapointsCheckBox = new QCheckBox(QStringLiteral("Keep Stats datapoints"), this);
  named(KeepStatsDatapointsCheckBox, "KeepStatsDatapointsCheckBox");
  Button4 = new QPushButton(QStringLiteral("Reset Stats"), this);
  named(Button4, "Button4");
  StatsTextButton = new QPushButton(QStringLiteral("All as text"), this);
  named(StatsTextButton, "StatsTextButton");
  MouseoverCheckBox = new QCheckBox(QStringLiteral("Mouseover info"), this);
  named(MouseoverCheckBox, "MouseoverCheckBox");

  LeftPageControl = new QTabWidget(this);
  named(LeftPageControl, "LeftPageControl");
  StatsListBox = new QListWidget;
  named(StatsListBox, "StatsListBox");
  TreeView1 = new QTreeWidget;
  named(TreeView1, "TreeView1");
  TreeView1->setHeaderHidden(true);
  // QTreeWidget emits itemEntered only with mouse tracking on, and the mouseover figures depend on
  // that signal.
  TreeView1->setMouseTracking(true);
  LeftPageControl->addTab(StatsListBox, QStringLiteral("List"));
  LeftPageControl->addTab(TreeView1, QStringLiteral("Tree"));

  RightPageControl = new QTabWidget(this);
  named(RightPageControl, "RightPageControl");
  InfoLabel = new QLabel;
  named(InfoLabel, "InfoLabel");
  InfoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  InfoLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  InfoLabel->setMargin(6);
  RightPageControl->addTab(InfoLabel, QStringLiteral("Text"));

  auto* graphPage = new QWidget;
  named(graphPage, "GraphTabSheet");
  auto* graphType = new QGroupBox(QStringLiteral("Graph Type"), graphPage);
  named(graphType, "GraphTypeRadioGroup");
  BarRadioButton = new QRadioButton(QStringLiteral("Bar"), graphType);
  named(BarRadioButton, "BarRadioButton");
  PointRadioButton = new QRadioButton(QStringLiteral("Point"), graphType);
  named(PointRadioButton, "PointRadioButton");
  LineRadioButton = new QRadioButton(QStringLiteral("Line"), graphType);
  named(LineRadioButton, "LineRadioButton");
  BarRadioButton->setChecked(true);
  auto* typeLayout = new QHBoxLayout(graphType);
  typeLayout->addWidget(BarRadioButton);
  typeLayout->addWidget(PointRadioButton);
  typeLayout->addWidget(LineRadioButton);
  typeLayout->addStretch();
  GraphScrollBox = new QScrollArea(graphPage);
  named(GraphScrollBox, "GraphScrollBox");
  PaintBox1 = new TStatsPaintBox;
  named(PaintBox1, "PaintBox1");
  // The scroll area takes ownership of the paint box and takes its scroll range from the fixed
  // size SetPoints gives it.
  GraphScrollBox->setWidget(PaintBox1);
  GraphScrollBox->setBackgroundRole(QPalette::Base);
  PositionLabel = new QLabel(QStringLiteral("X: Time:"), graphPage);
  named(PositionLabel, "PositionLabel");
  auto* graphLayout = new QVBoxLayout(graphPage);
  graphLayout->addWidget(graphType);
  graphLayout->addWidget(GraphScrollBox, 1);
  graphLayout->addWidget(PositionLabel);
  RightPageControl->addTab(graphPage, QStringLiteral("Graph"));

  PointsMemo = new QPlainTextEdit;
  named(PointsMemo, "PointsMemo");
  PointsMemo->setReadOnly(true);
  PointsMemo->setFont(StatsFixedFont());
  PointsMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  RightPageControl->addTab(PointsMemo, QStringLiteral("List"));

  auto* switches = new QHBoxLayout;
  switches->addWidget(KeepStatsCheckBox);
  switches->addWidget(KeepStatsDatapointsCheckBox);
  switches->addWidget(MouseoverCheckBox);
  switches->addStretch();
  switches->addWidget(Button4);
  switches->addWidget(StatsTextButton);
  auto* splitter = new QSplitter(this);
  splitter->addWidget(LeftPageControl);
  splitter->addWidget(RightPageControl);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(switches);
  layout->addWidget(splitter, 1);
  resize(900, 560);

  // Both signals are needed: currentRowChanged follows the keyboard, while itemClicked brings an
  // entry back when its row is already current, for example after a tree node was shown. The tree
  // is connected twice for the same reason.
  connect(StatsListBox, &QListWidget::itemClicked, this, [this] { StatsListBoxClick(); });
  connect(StatsListBox, &QListWidget::currentRowChanged, this, [this] { StatsListBoxClick(); });
  connect(TreeView1, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* node) { TreeView1Change(node); });
  connect(TreeView1, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* node) { TreeView1Change(node); });
  connect(TreeView1, &QTreeWidget::itemEntered, this,
          [this](QTreeWidgetItem* node) { TreeView1MouseMove(node); });
  // Connected to clicked and not to toggled: ShowSnapshot sets the boxes from the service, and
  // that must not be written back as if the user had done it.
  connect(KeepStatsCheckBox, &QCheckBox::clicked, this, [this] { KeepStatsCheckBoxClick(); });
  connect(KeepStatsDatapointsCheckBox, &QCheckBox::clicked, this,
          [this] { KeepStatsDatapointsCheckBoxClick(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(StatsTextButton, &QPushButton::clicked, this, [this] { StatsTextButtonClick(); });
  for (QRadioButton* button : {BarRadioButton, PointRadioButton, LineRadioButton})
    connect(button, &QRadioButton::toggled, this, [this](bool on) {
      // A change of choice toggles two buttons, one off and one on. Acting only on the one going
      // on redraws once, and with no entry shown there is nothing to redraw.
      if (on && FShown) PaintBox1->SetPoints(FShown->Points, GraphType());
    });
  PaintBox1->OnMouseMove = [this](int x, int y) { PaintBoxMouseMove(x, y); };
}

bool TViewStatsForm::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) FormActivate();
  return QWidget::event(event);
}

void TViewStatsForm::FormActivate() {
  ShowSnapshot(StatSnapshot());
}

void TViewStatsForm::ShowSnapshot(TStatSnapshot snapshot) {
  // The selection is kept by row number, not by name, and has to be read before the list is
  // cleared.
  const int selected = StatsListBox->currentRow();
  // It points into the copy that the next line replaces, so it is dropped first.
  FShown = nullptr;
  FSnapshot = std::move(snapshot);
  {
    // Clearing and refilling would emit currentRowChanged and run StatsListBoxClick on a
    // half-filled list.
    QSignalBlocker block(StatsListBox);
    StatsListBox->clear();
    for (const TStatEntry& entry : FSnapshot.Flat) StatsListBox->addItem(StatsQ(entry.Name));
    // If the new list is too short for the old row, no row is current and the pages are emptied
    // below.
    if (selected >= 0 && selected < StatsListBox->count()) StatsListBox->setCurrentRow(selected);
  }
  if (StatsListBox->currentRow() >= 0) {
    StatsListBoxClick();
  } else {
    ShowEntry(nullptr, std::string());
  }
  TabSheet9Show();
  KeepStatsCheckBox->setChecked(KeepStatistics());
  KeepStatsDatapointsCheckBox->setChecked(KeepDataPoints());
}

void TViewStatsForm::TabSheet9Show() {
  // Keeps the rebuild from calling TreeView1Change, which would replace the entry just shown from
  // the list.
  QSignalBlocker block(TreeView1);
  TreeView1->clear();
  for (std::size_t i = 0; i < FSnapshot.Tree.size(); ++i) {
    // Each name is a path. The loop walks it from the top and reuses a child with the same text,
    // so "A|B" and "A|C" share one node "A".
    const QStringList pieces = StatsQ(FSnapshot.Tree[i].Name).split(QLatin1Char('|'));
    QTreeWidgetItem* node = nullptr;
    for (const QString& piece : pieces) {
      QTreeWidgetItem* found = nullptr;
      const int count = node ? node->childCount() : TreeView1->topLevelItemCount();
      for (int c = 0; c < count && !found; ++c) {
        QTreeWidgetItem* child = node ? node->child(c) : TreeView1->topLevelItem(c);
        if (child->text(0) == piece) found = child;
      }
      if (!found) {
        found = node ? new QTreeWidgetItem(node) : new QTreeWidgetItem(TreeView1);
        found->setText(0, piece);
        // A new node counts as a mere step until an entry ends at it. If "A|B" comes before "A",
        // node "A" starts at -1 and gets its index when "A" is reached.
        found->setData(0, kStatsEntryRole, -1);
      }
      node = found;
    }
    if (node) node->setData(0, kStatsEntryRole, static_cast<int>(i));
  }
}

const TStatEntry* TViewStatsForm::NodeEntry(QTreeWidgetItem* node) const {
  if (!node) return nullptr;
  const int index = node->data(0, kStatsEntryRole).toInt();
  // A null node, a step without an entry and an index outside the tree all answer nullptr, so
  // callers have one case to test.
  if (index < 0 || static_cast<std::size_t>(index) >= FSnapshot.Tree.size()) return nullptr;
  return &FSnapshot.Tree[static_cast<std::size_t>(index)];
}

std::string TViewStatsForm::ListInfoText(const TStatEntry& entry) {
  return "Name: " + entry.Name + "\n" + entry.Text();
}

std::string TViewStatsForm::TreeFigures(const TStatEntry* entry, const TStatEntry* parent,
                                        const std::vector<const TStatEntry*>& children) {
  std::string text;
  long long percent = 0;
  // Every label is written even when its figure is missing, so the text keeps its shape. An entry
  // of 1.0 s under a parent of 4.0 s gives "Percent: 25%"; without a parent the label stands
  // alone.
  if (entry && parent && StatsPercent(entry->TotalSeconds, parent->TotalSeconds, percent))
    text += "Percent: " + std::to_string(percent) + "%";
  else
    text += "Percent:";
  if (entry && parent && StatsPercent(entry->CpuSeconds, parent->CpuSeconds, percent))
    text += "\nPercent CPU: " + std::to_string(percent) + "%";
  else
    text += "\nPercent CPU:";
  double childTime = 0, childCpu = 0;
  for (const TStatEntry* child : children) {
    childTime += child->TotalSeconds;
    childCpu += child->CpuSeconds;
  }
  // Without this a leaf would report all of its own time as missing in children.
  const bool withChildren = entry && !children.empty();
  // An entry of 2.0 s with children of 0.5 s and 1.0 s misses 0.5 s, shown as "25% (0.500000)
  // secs".
  const double missingTime = entry ? entry->TotalSeconds - childTime : 0;
  const double missingCpu = entry ? entry->CpuSeconds - childCpu : 0;
  if (withChildren && StatsPercent(missingTime, entry->TotalSeconds, percent))
    text += "\nTime missing in children: " + std::to_string(percent) + "% (" +
            StatsSeconds(missingTime) + ") secs";
  else
    text += "\nTime missing in children:";
  if (withChildren && StatsPercent(missingCpu, entry->CpuSeconds, percent))
    text += "\nCPU missing in children: " + std::to_string(percent) + "% (" +
            StatsSeconds(missingCpu) + ") secs";
  else
    text += "\nCPU missing in children:";
  return text;
}

std::string TViewStatsForm::NodeFigures(QTreeWidgetItem* node) const {
  std::vector<const TStatEntry*> children;
  // Takes direct children only, and skips those without an entry. A top-level node has no parent,
  // so its percent labels stay without figures.
  for (int c = 0; node && c < node->childCount(); ++c)
    if (const TStatEntry* child = NodeEntry(node->child(c))) children.push_back(child);
  return TreeFigures(NodeEntry(node), node ? NodeEntry(node->parent()) : nullptr, children);
}

TStatsPaintBox::TGraphType TViewStatsForm::GraphType() const {
  if (PointRadioButton->isChecked()) return TStatsPaintBox::Point;
  if (LineRadioButton->isChecked()) return TStatsPaintBox::Line;
  return TStatsPaintBox::Bar;
}

void TViewStatsForm::ShowEntry(const TStatEntry* entry, const std::string& info) {
  // Remembered for the graph type buttons, which redraw this entry's points. A null entry empties
  // the graph and the points list, but the given text is still shown.
  FShown = entry;
  InfoLabel->setText(StatsQ(info));
  PaintBox1->SetPoints(entry ? entry->Points : std::vector<TStatPoint>(), GraphType());
  PointsMemo->setPlainText(entry ? StatsQ(entry->PointsText()) : QString());
}

void TViewStatsForm::StatsListBoxClick() {
  const int row = StatsListBox->currentRow();
  // Row -1 means no current row, which leaves the shown entry as it is.
  if (row < 0 || static_cast<std::size_t>(row) >= FSnapshot.Flat.size()) return;
  const TStatEntry& entry = FSnapshot.Flat[static_cast<std::size_t>(row)];
  ShowEntry(&entry, ListInfoText(entry));
}

void TViewStatsForm::TreeView1Change(QTreeWidgetItem* node) {
  if (!node) return;
  const TStatEntry* entry = NodeEntry(node);
  std::string name = entry ? entry->Name : std::string();
  if (!entry) {
    // A node no section ended at yet: its path.
    for (QTreeWidgetItem* at = node; at; at = at->parent())
      name = platform::ToCodePage1252(at->text(0)) + (name.empty() ? "" : "|" + name);
  }
  // The closing "\n~" marks where the chosen node's text ends; TreeView1MouseMove looks for it.
  ShowEntry(entry, "Name: " + name + "\n" + NodeFigures(node) + "\n" +
                       (entry ? entry->Text() : std::string()) + "\n~");
}

void TViewStatsForm::TreeView1MouseMove(QTreeWidgetItem* node) {
  if (!MouseoverCheckBox->isChecked() || !node) return;
  QString text = InfoLabel->text();
  const int tilde = text.indexOf(QStringLiteral("\n~"));
  // Keeps the chosen node's text and its mark and cuts what follows, so the figures of the node
  // under the mouse replace those of the last one.
  if (tilde >= 0) text.truncate(tilde + 2);
  InfoLabel->setText(text + QLatin1Char('\n') + StatsQ(NodeFigures(node)));
}

void TViewStatsForm::PaintBoxMouseMove(int x, int y) {
  // Reverses the scaling in PaintArea: x = 14 and y = 750 read as position 7 and 0.25 seconds.
  PositionLabel->setText(QStringLiteral("X: ") + QString::number(x / 2) +
                         QStringLiteral(" Time:") +
                         QString::number(static_cast<double>(kStatsGraphHeight - y) / 1000.0) +
                         QStringLiteral("Secs"));
}

void TViewStatsForm::KeepStatsCheckBoxClick() {
  SetKeepStatistics(KeepStatsCheckBox->isChecked());
}

void TViewStatsForm::KeepStatsDatapointsCheckBoxClick() {
  SetKeepDataPoints(KeepStatsDatapointsCheckBox->isChecked());
}

void TViewStatsForm::Button4Click() {
  // Resets the timing service only; FSnapshot still holds the old entries until the next
  // activation.
  StatReset();
}

TMemoForm* TViewStatsForm::StatsTextButtonClick() {
  auto* form = new TMemoForm(this);
  TStringList sysInfo;
  BuildSysInfoReport(sysInfo);
  std::string text = "****************begin sysinfo*******************\n";
  for (int i = 0; i < sysInfo.Count(); ++i) text += sysInfo[i] + "\n";
  text += "****************end sysinfo*******************\n\n";
  // Written from the copy the window shows, not from a new one, so the text agrees with the list
  // and the tree.
  for (const TStatEntry& entry : FSnapshot.Flat)
    text += entry.Name + "\n" + entry.Text() + "\n" + kStatsAsterisks + "\n";
  text += std::string("\n***Hierachally***\n\n") + kStatsAsterisks + "\n";
  for (const TStatEntry& entry : FSnapshot.Tree) {
    std::string name;
    // Shows a path as steps: "A|B" becomes "A -> B".
    for (char c : entry.Name) name += c == '|' ? std::string(" -> ") : std::string(1, c);
    text += name + "\n" + entry.Text() + "\n" + kStatsAsterisks + "\n";
  }
  form->Memo1->setPlainText(StatsQ(text));
  return form;
}

TViewStatsForm* ViewStatsForm() {
  // Closing only hides this window, as it is not set to delete itself, so the pointer stays good
  // for later calls.
  static TViewStatsForm* form = nullptr;
  if (!form) form = new TViewStatsForm;
  return form;
}

}  // namespace halvorn
