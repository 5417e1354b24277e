/*
 * Checks TViewStatsForm in two ways: with fixed snapshots whose figures can be worked out by hand,
 * and with the real timing service behind it. ShowSnapshot puts the flat entries into the list and
 * the tree entries, split at the bar character, into the tree; a selection in the list then fills
 * the info label, the points memo and the graph. Activation takes its copy from the timing service
 * instead, so a test that shows the form lets that happen before it calls ShowSnapshot. The
 * service's switches do not belong to a form, so the last test sets them itself first.
 */
#include "ui/tools/view_stats_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

// Count is fixed at 2 and the longest time at half the total, so the mean and the longest time
// come out equal: a total of 0.5 gives 0.25 for both.
TStatEntry FixedStatEntry(const std::string& name, double total, double cpu,
                          std::vector<TStatPoint> points = {}) {
  TStatEntry entry;
  entry.Name = name;
  entry.Count = 2;
  entry.TotalSeconds = total;
  entry.CpuSeconds = cpu;
  entry.LongestSeconds = total / 2;
  entry.Points = std::move(points);
  return entry;
}

// A parent with two children (the children cover 60% of its time and 50% of
// its CPU), a parent of 0 s with a child, and a path whose first piece has
// no entry of its own.
TStatSnapshot FixedStatSnapshot() {
  // Load's children add up to 0.5 + 0.1 of 1.0 s, and to 0.125 + 0.125 of 0.5 s CPU. Parse has CPU
  // 0.25 in the flat list but 0.125 in the tree, so figures taken from the wrong list would show.
  TStatSnapshot snapshot;
  snapshot.Flat = {FixedStatEntry("Load", 1.0, 0.5, {{0, 0.5}, {1, 0.25}, {2, 0.9}}),
                   FixedStatEntry("Parse", 0.5, 0.25)};
  snapshot.Tree = {FixedStatEntry("Load", 1.0, 0.5),
                   FixedStatEntry("Load|Parse", 0.5, 0.125),
                   FixedStatEntry("Load|Read", 0.1, 0.125),
                   FixedStatEntry("Open|Wait", 0.2, 0.0),
                   FixedStatEntry("Zero", 0.0, 0.0),
                   FixedStatEntry("Zero|Under", 0.3, 0.1)};
  return snapshot;
}

// Walks down one level for each piece of the path; a null node stands for the top level. Null
// comes back when a piece is not found, and also for an empty path.
QTreeWidgetItem* StatTreeNode(QTreeWidget* tree, const std::vector<QString>& path) {
  QTreeWidgetItem* node = nullptr;
  for (const QString& piece : path) {
    QTreeWidgetItem* found = nullptr;
    const int count = node ? node->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
      QTreeWidgetItem* child = node ? node->child(i) : tree->topLevelItem(i);
      if (child->text(0) == piece) found = child;
    }
    if (!found) return nullptr;
    node = found;
  }
  return node;
}

bool StatRed(const QImage& image, int x, int y) {
  return image.pixelColor(x, y) == QColor(Qt::red);
}

TEST(ViewStatsFormTest, ListAndTreeShowTheFiguresOfEachEntry) {
  test::EnsureQtApplication();
  TViewStatsForm form;
  // Shown first: activation takes the timing service's own copy.
  form.resize(900, 560);
  form.show();
  QApplication::processEvents();
  form.ShowSnapshot(FixedStatSnapshot());
  ASSERT_EQ(form.StatsListBox->count(), 2);
  EXPECT_EQ(form.StatsListBox->item(0)->text(), "Load");
  form.StatsListBox->setCurrentRow(1);
  EXPECT_EQ(form.InfoLabel->text().toStdString(),
            "Name: Parse\nCount: 2\nTotal: 0.500000 secs\nCPU: 0.250000 secs\n"
            "Mean: 0.250000 secs\nLongest: 0.250000 secs");
  // A new copy keeps the selected position.
  form.ShowSnapshot(FixedStatSnapshot());
  EXPECT_EQ(form.StatsListBox->currentRow(), 1);

  // Load, Open and Zero: Open has no entry, but the path Open|Wait needs it as a parent.
  EXPECT_EQ(form.TreeView1->topLevelItemCount(), 3);
  const std::string loadText =
      "Count: 2\nTotal: 1.000000 secs\nCPU: 0.500000 secs\nMean: 0.500000 secs\n"
      "Longest: 0.500000 secs";
  // A percentage is the share of the parent's figure: Load|Parse has 0.5 of 1.0 s, 50%, and 0.125
  // of 0.5 s CPU, 25%. The missing part is what the children leave over: 1.0 - 0.6 = 0.4 s, 40%,
  // for Load. A line stays blank where there is nothing to compare with: no parent, no children,
  // or a parent that has no entry or took 0 s.
  struct {
    std::vector<QString> Path;
    std::string Info;
  } const rows[] = {
      {{"Load"},
       "Name: Load\nPercent:\nPercent CPU:\nTime missing in children: 40% (0.400000) secs\n"
       "CPU missing in children: 50% (0.250000) secs\n" +
           loadText + "\n~"},
      {{"Load", "Parse"},
       "Name: Load|Parse\nPercent: 50%\nPercent CPU: 25%\nTime missing in children:\n"
       "CPU missing in children:\nCount: 2\nTotal: 0.500000 secs\nCPU: 0.125000 secs\n"
       "Mean: 0.250000 secs\nLongest: 0.250000 secs\n~"},
      {{"Open"},
       "Name: Open\nPercent:\nPercent CPU:\nTime missing in children:\n"
       "CPU missing in children:\n\n~"},
      {{"Open", "Wait"},
       "Name: Open|Wait\nPercent:\nPercent CPU:\nTime missing in children:\n"
       "CPU missing in children:\nCount: 2\nTotal: 0.200000 secs\nCPU: 0.000000 secs\n"
       "Mean: 0.100000 secs\nLongest: 0.100000 secs\n~"},
      {{"Zero"},
       "Name: Zero\nPercent:\nPercent CPU:\nTime missing in children:\n"
       "CPU missing in children:\nCount: 2\nTotal: 0.000000 secs\nCPU: 0.000000 secs\n"
       "Mean: 0.000000 secs\nLongest: 0.000000 secs\n~"},
      {{"Zero", "Under"},
       "Name: Zero|Under\nPercent:\nPercent CPU:\nTime missing in children:\n"
       "CPU missing in children:\nCount: 2\nTotal: 0.300000 secs\nCPU: 0.100000 secs\n"
       "Mean: 0.150000 secs\nLongest: 0.150000 secs\n~"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Info);
    QTreeWidgetItem* node = StatTreeNode(form.TreeView1, row.Path);
    ASSERT_NE(node, nullptr);
    form.TreeView1Change(node);
    EXPECT_EQ(form.InfoLabel->text().toStdString(), row.Info);
  }

  // Mouse-over info keeps the text up to the "~" and adds the other node's figures.
  form.TreeView1Change(StatTreeNode(form.TreeView1, {"Load"}));
  // The check box is still off, so this move must leave the text as it was.
  form.TreeView1MouseMove(StatTreeNode(form.TreeView1, {"Load", "Parse"}));
  EXPECT_EQ(form.InfoLabel->text().toStdString(),
            "Name: Load\nPercent:\nPercent CPU:\nTime missing in children: 40% (0.400000) secs\n"
            "CPU missing in children: 50% (0.250000) secs\n" + loadText + "\n~");
  form.MouseoverCheckBox->setChecked(true);
  form.TreeView1MouseMove(StatTreeNode(form.TreeView1, {"Load", "Parse"}));
  // The second move replaces what the first added after the "~", so only Read's figures remain:
  // 0.1 of 1.0 s is 10%, and 0.125 of 0.5 s CPU is 25%.
  form.TreeView1MouseMove(StatTreeNode(form.TreeView1, {"Load", "Read"}));
  EXPECT_EQ(form.InfoLabel->text().toStdString(),
            "Name: Load\nPercent:\nPercent CPU:\nTime missing in children: 40% (0.400000) secs\n"
            "CPU missing in children: 50% (0.250000) secs\n" + loadText +
                "\n~\nPercent: 10%\nPercent CPU: 25%\nTime missing in children:\n"
                "CPU missing in children:");

  test::ExpectControlsInsideAndApart(form);
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(test::OutputFolder("statistics") + "/statistics-tree.png")));
}

TEST(ViewStatsFormTest, GraphsDrawEachPointInRedAtTwiceItsPosition) {
  test::EnsureQtApplication();
  TViewStatsForm form;
  form.show();
  QApplication::processEvents();
  form.ShowSnapshot(FixedStatSnapshot());
  form.StatsListBox->setCurrentRow(0);  // Load: 500 ms, 250 ms, 900 ms
  EXPECT_EQ(form.PointsMemo->toPlainText().toStdString(),
            "0 ~ 0.500000\n1 ~ 0.250000\n2 ~ 0.900000");
  // A time of t milliseconds at position i is drawn at x = 2 * i, y = 1000 - t, so 900 ms at
  // position 2 is the pixel (4, 100). A bar is one pixel wide and runs down to y 999, a point is a
  // square of two by two pixels, and a line leaves the area below it unfilled.
  struct {
    QRadioButton* Type;
    // Red and white pixels expected.
    std::vector<QPoint> Red;
    std::vector<QPoint> White;
  } const rows[] = {
      {form.BarRadioButton,
       {{0, 999}, {0, 500}, {2, 750}, {4, 100}, {4, 999}},
       {{0, 499}, {1, 600}, {2, 749}, {3, 800}, {4, 99}}},
      {form.PointRadioButton,
       {{0, 500}, {1, 501}, {2, 750}, {4, 100}, {5, 101}},
       {{0, 502}, {0, 999}, {2, 749}, {4, 99}}},
      {form.LineRadioButton, {{0, 500}, {2, 750}, {4, 100}}, {{0, 999}, {4, 999}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Type->text().toStdString());
    row.Type->setChecked(true);
    EXPECT_EQ(form.PaintBox1->width(), 6);
    EXPECT_EQ(form.PaintBox1->height(), 1000);
    const QImage image = form.PaintBox1->Render(QRect(0, 0, 6, 1000));
    for (const QPoint& at : row.Red) EXPECT_TRUE(StatRed(image, at.x(), at.y())) << at.x() << "," << at.y();
    for (const QPoint& at : row.White)
      EXPECT_FALSE(StatRed(image, at.x(), at.y())) << at.x() << "," << at.y();
    form.RightPageControl->setCurrentIndex(1);
    EXPECT_TRUE(form.grab().save(QString::fromStdString(
        test::OutputFolder("statistics") + "/graph-" + row.Type->text().toStdString() + ".png")));
  }
  // x 10 / 2 is position 5, and 1000 - 750 is 250 ms. Load has only three points, so the readout
  // follows the coordinates and not the data.
  form.PaintBoxMouseMove(10, 750);
  EXPECT_EQ(form.PositionLabel->text().toStdString(), "X: 5 Time:0.25Secs");
  // An entry without points leaves a blank area.
  form.StatsListBox->setCurrentRow(1);
  EXPECT_EQ(form.PointsMemo->toPlainText().toStdString(), "");
  EXPECT_FALSE(StatRed(form.PaintBox1->Render(QRect(0, 0, 2, 1000)), 0, 999));
  // Only what is shown is painted: a part far along the graph.
  std::vector<TStatPoint> many;
  // The extra 0.5 keeps each time off a whole millisecond, where floating-point error could tip
  // the height either way. The fraction is dropped in drawing: 10.5 ms gives a bar of 10 pixels.
  for (std::uint64_t i = 0; i < kMaxStatPoints; ++i) many.push_back({i, (static_cast<double>(i % 1000) + 0.5) / 1000.0});
  form.BarRadioButton->setChecked(true);
  form.PaintBox1->SetPoints(many, TStatsPaintBox::Bar);
  EXPECT_EQ(form.PaintBox1->width(), static_cast<int>(2 * kMaxStatPoints));
  // The part starts at x 180000 = 2 * 90000, and pixels in the image count from there: x 2 is
  // point 90001, x 20 is point 90010 and x 21 the gap after it.
  const QImage far = form.PaintBox1->Render(QRect(180000, 0, 100, 1000));
  EXPECT_FALSE(StatRed(far, 0, 999));  // point 90000: 0 ms, no bar
  EXPECT_TRUE(StatRed(far, 2, 999));   // point 90001: 1 ms
  EXPECT_FALSE(StatRed(far, 2, 998));
  EXPECT_TRUE(StatRed(far, 20, 990));  // point 90010: 10 ms
  EXPECT_FALSE(StatRed(far, 20, 989));
  EXPECT_FALSE(StatRed(far, 21, 995));
}

TEST(ViewStatsFormTest, AllAsTextListsBothListsAfterTheSystemReport) {
  test::EnsureQtApplication();
  TViewStatsForm form;
  TStatSnapshot snapshot;
  snapshot.Flat = {FixedStatEntry("Parse", 0.5, 0.25)};
  snapshot.Tree = {FixedStatEntry("Load|Parse", 0.5, 0.25)};
  form.ShowSnapshot(snapshot);
  TMemoForm* memo = form.StatsTextButtonClick();
  ASSERT_NE(memo, nullptr);
  EXPECT_TRUE(memo->isVisible());
  const std::string text = memo->Memo1->toPlainText().toStdString();
  // Position 0 means that the text begins with this line. What the report holds between its first
  // and last line is not compared.
  EXPECT_EQ(text.rfind("****************begin sysinfo*******************\n", 0), 0u);
  const std::string stars(35, '*');
  const std::string entryText =
      "Count: 2\nTotal: 0.500000 secs\nCPU: 0.250000 secs\nMean: 0.250000 secs\n"
      "Longest: 0.250000 secs\n";
  const std::string tail = "****************end sysinfo*******************\n\nParse\n" + entryText +
                           stars + "\n\n***Hierachally***\n\n" + stars + "\nLoad -> Parse\n" +
                           entryText + stars + "\n";
  // Has to hold before the substr below: sizes are unsigned, so a shorter text would wrap the
  // start position to a huge number.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  memo->close();
}

TEST(ViewStatsFormTest, SwitchesAndResetReachTheTimingService) {
  test::EnsureQtApplication();
  TViewStatsForm form;
  SetKeepStatistics(true);
  SetKeepDataPoints(false);
  StatEnter("FormSection");
  StatLeave("FormSection", 0);
  form.FormActivate();
  EXPECT_TRUE(form.KeepStatsCheckBox->isChecked());
  // At least one, not exactly one: the service may still hold sections measured earlier in this
  // program.
  ASSERT_GE(form.StatsListBox->count(), 1);

  form.KeepStatsDatapointsCheckBox->click();
  EXPECT_TRUE(KeepDataPoints());
  // Button4 clears the service's lists, not just the window: the new copy that FormActivate takes
  // is empty, and so is the label.
  form.Button4->click();
  form.FormActivate();
  EXPECT_EQ(form.StatsListBox->count(), 0);
  EXPECT_EQ(form.InfoLabel->text(), "");
  // The switch was on, so the click turns it off, and the section entered next is not recorded.
  form.KeepStatsCheckBox->click();
  EXPECT_FALSE(KeepStatistics());
  StatEnter("FormSection");
  StatLeave("FormSection", 0);
  form.FormActivate();
  EXPECT_EQ(form.StatsListBox->count(), 0);
  SetKeepDataPoints(false);
  // Repeated calls must give the same form, not a new one.
  EXPECT_EQ(ViewStatsForm(), ViewStatsForm());
}

}  // namespace
}  // namespace halvorn
