// The statistics window: the timing statistics (foundation/app/
// statistics_hooks.h) as a flat list and a tree of section paths, the figures
// of the chosen entry, its data points as a graph and a list, and the switches
// that keep them.
//
// TMemoForm is a plain text window that shows itself on creation; "All as
// text" fills one.
//
// Main thread only. The window works on a copy of the lists taken when it is
// activated (FormActivate), never on the timing service's own, so workers go
// on measuring while it paints. ViewStatsForm() creates the one window on
// first use; it lives until the program ends.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "foundation/app/statistics_hooks.h"

class QCheckBox;
class QPainter;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace halvorn {

inline constexpr const char* kViewStatsCaption = "Statistics";
inline constexpr const char* kStatsTextCaption = "Statistics as text";

// A text window with one memo (both scroll bars, fixed pitch); shown when
// created. Deletes itself when closed.
class TMemoForm : public QWidget {
 public:
  explicit TMemoForm(QWidget* parent = nullptr);
  QPlainTextEdit* Memo1 = nullptr;
};

// The graph's paint area: 1000 pixels high, twice as wide as the entry's
// data points, the points drawn in red measured up from y = 1000. Only the
// part being shown is painted (an entry may hold 100 000 points).
class TStatsPaintBox : public QWidget {
 public:
  enum TGraphType { Bar, Point, Line };
  explicit TStatsPaintBox(QWidget* parent = nullptr);
  void SetPoints(const std::vector<TStatPoint>& points, TGraphType type);
  // The graph's pixels within the area, as painted.
  QImage Render(const QRect& area) const;
  // Called with (x, y) of the mouse over the area.
  std::function<void(int, int)> OnMouseMove;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void PaintArea(QPainter& painter, const QRect& area) const;

  std::vector<TStatPoint> FPoints;
  TGraphType FType = Bar;
};

class TViewStatsForm : public QWidget {
 public:
  explicit TViewStatsForm(QWidget* parent = nullptr);

  // Takes a new copy of the lists and refills both pages, keeping the list's
  // selection and showing the selected entry; sets "Keep Stats" from its
  // switch. Runs whenever the window becomes active.
  void FormActivate();
  // The same over a given copy (tests show fixed entries with it).
  void ShowSnapshot(TStatSnapshot snapshot);

  // The handlers, as the controls call them.
  void StatsListBoxClick();
  void TreeView1Change(QTreeWidgetItem* node);
  void TreeView1MouseMove(QTreeWidgetItem* node);
  void PaintBoxMouseMove(int x, int y);
  void KeepStatsCheckBoxClick();
  void KeepStatsDatapointsCheckBoxClick();
  void Button4Click();
  // Opens a TMemoForm with everything as text; answers it (owned by Qt,
  // deleted when closed).
  TMemoForm* StatsTextButtonClick();

  // The information text for an entry chosen in the list or the tree.
  static std::string ListInfoText(const TStatEntry& entry);
  // The figures of a tree node: against its parent's entry (or none) and
  // its children's entries.
  static std::string TreeFigures(const TStatEntry* entry, const TStatEntry* parent,
                                 const std::vector<const TStatEntry*>& children);

  // The copy the window shows (tests set it through FormActivate after
  // filling the timing service).
  const TStatSnapshot& Snapshot() const { return FSnapshot; }

  QCheckBox* KeepStatsCheckBox = nullptr;
  QCheckBox* KeepStatsDatapointsCheckBox = nullptr;
  QPushButton* Button4 = nullptr;  // "Reset Stats"
  QPushButton* StatsTextButton = nullptr;
  QCheckBox* MouseoverCheckBox = nullptr;
  QTabWidget* LeftPageControl = nullptr;
  QListWidget* StatsListBox = nullptr;
  QTreeWidget* TreeView1 = nullptr;
  QTabWidget* RightPageControl = nullptr;
  QLabel* InfoLabel = nullptr;
  QRadioButton* BarRadioButton = nullptr;
  QRadioButton* PointRadioButton = nullptr;
  QRadioButton* LineRadioButton = nullptr;
  QScrollArea* GraphScrollBox = nullptr;
  TStatsPaintBox* PaintBox1 = nullptr;
  QLabel* PositionLabel = nullptr;
  QPlainTextEdit* PointsMemo = nullptr;

 protected:
  bool event(QEvent* event) override;

 private:
  void ShowEntry(const TStatEntry* entry, const std::string& info);
  void TabSheet9Show();
  const TStatEntry* NodeEntry(QTreeWidgetItem* node) const;
  std::string NodeFigures(QTreeWidgetItem* node) const;
  TStatsPaintBox::TGraphType GraphType() const;

  TStatSnapshot FSnapshot;
  const TStatEntry* FShown = nullptr;
};

// The one statistics window, created on first use. Main thread.
TViewStatsForm* ViewStatsForm();

}  // namespace halvorn
