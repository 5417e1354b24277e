/*
 * Checks TSimpleHtml, a report held as lines that each carry a level and a kind, and
 * TSimpleHtmlList, which holds several such reports. Most tests build a report through HtmlReport,
 * change it, read it back through LinesOf and compare whole Line values, so a lost tag fails as
 * surely as a wrong text. The break put in front of a line is part of its stored text, which is
 * why expected texts begin with "<br>". Text rendering and saving are checked as strings and file
 * bytes instead.
 */
#include "message/simple_html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// A line as the tests compare it: text, level, kind.
struct Line {
  std::string text;
  // 0 to 255 once stored. A filter keeps the lines at or below its own level, so a higher number
  // means finer detail.
  int level;
  // 0 belongs to both forms, 1 to HTML only, 2 to plain text only.
  int kind;
  bool operator==(const Line&) const = default;
};

// GoogleTest finds this by argument lookup and prints a failed comparison as readable rows instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << "{\"" << line.text << "\", " << line.level << ", " << line.kind << "}";
}

std::vector<Line> LinesOf(const TSimpleHtml& html) {
  std::vector<Line> lines;
  for (int i = 0; i < html.Count(); ++i) lines.push_back({html[i], html.GetLevel(i), html.GetKind(i)});
  return lines;
}

// Passing false stores each text without a leading break. Give levels of 0 or more here: -1 on an
// empty report would add a break regardless.
TSimpleHtml HtmlReport(const std::vector<Line>& lines) {
  TSimpleHtml html;
  for (const Line& line : lines) html.AddLine(line.text, line.level, line.kind, false);
  return html;
}

TEST(SimpleHtmlTest, AddingLines) {
  TSimpleHtml html;
  html.AddLine("first", -1, 0, false);  // -1 on an empty report: level 5, always a break
  html.AddLine("loud", 300, 1, false);  // levels stop at 255
  html.AddLine("same", -1, 2, false);   // the last line's level
  html.AddLine("quiet", 0, 0, true);
  html.AddBr();
  html.AppendToLast("tail");  // the tag of the last line stays
  html.InsertLine(0, "top", 3, 2, true);
  EXPECT_EQ(LinesOf(html), (std::vector<Line>{{"<br>top", 3, 2},
                                              {"<br>first", 5, 0},
                                              {"loud", 255, 1},
                                              {"<br>same", 255, 2},
                                              {"<br>quiet", 0, 0},
                                              {"<br>tail", 0, 0}}));

  TSimpleHtml empty;
  empty.InsertLine(0, "only", 1, 0, true);  // no break in front of the first line
  empty.AppendToLast("!");
  EXPECT_EQ(LinesOf(empty), (std::vector<Line>{{"only!", 1, 0}}));
  TSimpleHtml appended;
  appended.AppendToLast("new");
  EXPECT_EQ(LinesOf(appended), (std::vector<Line>{{"new", 0, 0}}));

  TSimpleHtml strings = HtmlReport({{"x", 7, 0}});
  strings.AddStrings(test::ListOf({"a", "b"}));  // as later callers use it: level -1, break
  strings.AddStrings(test::ListOf({"c"}), 2, 1, false);
  EXPECT_EQ(LinesOf(strings), (std::vector<Line>{
                                  {"x", 7, 0}, {"<br>a", 7, 0}, {"<br>b", 7, 0}, {"c", 2, 1}}));
}

TEST(SimpleHtmlTest, TagsKeepLevelAndKindApart) {
  TSimpleHtml html = HtmlReport({{"a", 9, 2}});
  html.SetLevel(0, 400);
  EXPECT_EQ(html.GetLevel(0), 255);
  EXPECT_EQ(html.GetKind(0), 2);
  // 0x101 & 0xFF is 1, and the bit above must not spill into the level beside it.
  html.SetKind(0, 0x101);  // low 8 bits
  EXPECT_EQ(html.GetKind(0), 1);
  EXPECT_EQ(html.GetLevel(0), 255);
  // Kind and level share one number, the kind above the low 8 bits: 1 * 256 + 255 = 0x1FF.
  EXPECT_EQ(html.Numbers(0), 0x1FF);
}

// The closing break is recognised in either letter case and with a blank after it; a break at the
// start of the last line does not count.
TEST(SimpleHtmlTest, BreakAtTheEnd) {
  const struct {
    std::vector<Line> lines;
    bool endsWithBr;
    std::string lastAfterEndWithBr;
  } rows[] = {
      {{}, false, ""},
      {{{"text<BR> ", 1, 0}}, true, "text<BR> "},
      {{{"text<br>", 1, 0}}, true, "text<br>"},
      {{{"<br>text", 1, 0}}, false, "<br>text<br>"},
  };
  for (const auto& row : rows) {
    TSimpleHtml html = HtmlReport(row.lines);
    SCOPED_TRACE(row.lastAfterEndWithBr);
    EXPECT_EQ(html.EndsWithBr(), row.endsWithBr);
    // The result tells whether a break was appended. An empty report has no line to append to, so
    // it answers false although it does not end with a break either.
    EXPECT_EQ(html.EndWithBr(), !row.endsWithBr && !row.lines.empty());
    if (!row.lines.empty()) {
      EXPECT_EQ(html[html.Count() - 1], row.lastAfterEndWithBr);
    }
  }
}

// Kind 0 as a filter lets all lines through, while 1 or 2 also keeps the lines of kind 0. With
// level 10 and kind 1, the two lines of level 11 go first, then "plain" for its kind, which leaves
// "both" and "html".
TEST(SimpleHtmlTest, FilteringByLevelAndKind) {
  const std::vector<Line> lines = {
      {"both", 1, 0}, {"html", 1, 1}, {"plain", 1, 2}, {"detail", 11, 0}, {"html detail", 11, 1}};
  const struct {
    int level, kind;
    std::vector<Line> kept;
  } rows[] = {
      {255, 0, lines},
      {255, 2, {{"both", 1, 0}, {"plain", 1, 2}, {"detail", 11, 0}}},
      {255, 1, {{"both", 1, 0}, {"html", 1, 1}, {"detail", 11, 0}, {"html detail", 11, 1}}},
      {10, 1, {{"both", 1, 0}, {"html", 1, 1}}},
      {0, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "level " << row.level << " kind " << row.kind);
    TSimpleHtml cut = HtmlReport(lines);
    cut.KeepLevel(row.level);
    cut.KeepKind(row.kind);
    EXPECT_EQ(LinesOf(cut), row.kept);
    // The target starts with a line that several of the filters would drop, showing that
    // CopyFiltered appends and filters only what it copies.
    TSimpleHtml copy = HtmlReport({{"already", 4, 2}});
    HtmlReport(lines).CopyFiltered(copy, row.level, row.kind);
    std::vector<Line> expected = {{"already", 4, 2}};
    expected.insert(expected.end(), row.kept.begin(), row.kept.end());
    EXPECT_EQ(LinesOf(copy), expected);
  }
}

TEST(SimpleHtmlTest, ReplaceAllReportsAChange) {
  TSimpleHtml html = HtmlReport({{"<!Level> points", 3, 1}, {"none", 3, 0}});
  EXPECT_TRUE(html.ReplaceAll("<!Level>", "40"));
  // The first call used up the placeholder, so nothing is left to change.
  EXPECT_FALSE(html.ReplaceAll("<!Level>", "40"));
  EXPECT_EQ(LinesOf(html), (std::vector<Line>{{"40 points", 3, 1}, {"none", 3, 0}}));
}

TEST(SimpleHtmlTest, TextForms) {
  const TSimpleHtml html =
      HtmlReport({{"Danger <b>high</b> &amp; rising", 1, 0}, {"<br>Second line", 1, 1}});
  // Text() is the HTML; GetText the plain-text rendering.
  EXPECT_EQ(html.Text(), "Danger <b>high</b> &amp; rising\r\n<br>Second line\r\n");
  const std::string plain = html.GetText();
  EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
  EXPECT_NE(plain.find("Danger high & rising\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Second line\r\n"), std::string::npos) << plain;

  test::TempFolder folder;
  const TSimpleHtml mixed = HtmlReport({{"all", 1, 0}, {"html", 1, 1}, {"plain", 1, 2}});
  // Kind 2 leaves out the HTML-only line; without a kind the file gets all three.
  ASSERT_TRUE(mixed.SaveToFile(folder.Sub("plain.txt"), 2));
  EXPECT_EQ(test::ReadFileBytes(folder.Sub("plain.txt")), "all\r\nplain\r\n");
  ASSERT_TRUE(mixed.SaveToFile(folder.Sub("all.txt")));
  EXPECT_EQ(test::ReadFileBytes(folder.Sub("all.txt")), "all\r\nhtml\r\nplain\r\n");
  // Saving does not create the parent folder and reports the failure by its result.
  EXPECT_FALSE(mixed.SaveToFile(folder.Sub("missing/x.txt")));
}

// The frame is written twice at level 1, as dashes of kind 2 and as a table of kind 1, so
// filtering by kind leaves one frame. Wrapped lines keep their own level and kind.
TEST(SimpleHtmlTest, WrapInBox) {
  const std::string dashes(69, '-');
  TSimpleHtml empty = HtmlReport({{"inner", 7, 2}});
  empty.WrapInBox("", "");
  EXPECT_EQ(LinesOf(empty),
            (std::vector<Line>{
                {"<br>" + dashes, 1, 2},
                {" <table width=\"100%\" border=\"0\" cols=2 rows=2 bgcolor=\"white\">", 1, 1},
                {"  <tr>", 1, 1},
                {"  </tr>", 1, 1},
                {"  <tr><td colspan=\"2\"><font size=\"-1\"><BlockQuote>", 1, 1},
                {"inner", 7, 2},
                {"  </BlockQuote></font></td></tr>", 1, 1},
                {" </table>", 1, 1},
                {"<br>" + dashes, 1, 2}}));

  TSimpleHtml titled = HtmlReport({{"body", 3, 0}});
  titled.WrapInBox("Mail & <you>", "help.htm", 50);
  std::vector<Line> lines = LinesOf(titled);
  // Nine lines as in the untitled box, plus the plain title, the rule, the title cell and the help
  // cell.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], (Line{"<br>Mail & <you>", 1, 2}));  // plain text keeps the title as it is
  EXPECT_EQ(lines[2], (Line{" <HR width=\"50%\" align=\"left\">", 1, 1}));
  EXPECT_EQ(lines[5],
            (Line{"   <td width=\"50%\"><font size=\"-1\"><b>Mail &amp; &lt;you&gt;</b></font></td>",
                  1, 1}));
  EXPECT_EQ(lines[6],
            (Line{"   <td width=\"50%\"><font size=\"-1\"><A HREF=help.htm>Help</a></font></td>", 1, 1}));
  EXPECT_EQ(lines[9], (Line{"body", 3, 0}));

  TSimpleHtml below = HtmlReport({{"body", 3, 0}});
  below.WrapInBox("T", "", -30);  // a negative width puts the rule below the table
  lines = LinesOf(below);
  // One fewer than above, because an empty help target gives no help cell.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10], (Line{" <HR width=\"30%\" align=\"left\">", 1, 1}));
}

TEST(SimpleHtmlTest, LoadSerialized) {
  TSimpleHtml html = HtmlReport({{"kept", 2, 0}});
  html.LoadSerialized(test::ListOf({"\"T=only text\"", "D=3,I=1,\"T=a, \"\"quoted\"\" text\"",
                                    "D=x,I=2,\"T=bad level\"", "T="}));
  EXPECT_EQ(LinesOf(html), (std::vector<Line>{{"kept", 2, 0},
                                              {"only text", 10, 0},
                                              {"a, \"quoted\" text", 3, 1},
                                              {"bad level", 10, 2},
                                              {"", 10, 0}}));
}

TEST(SimpleHtmlTest, ListOwnsItsReports) {
  TSimpleHtmlList list;
  list.Add()->AddLine("one", 1, 0, false);
  // The list takes ownership of a report handed over, whereas Add() without one makes an empty
  // report and returns it for filling.
  list.Add(std::make_unique<TSimpleHtml>(HtmlReport({{"two", 2, 0}})));
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(1)[0], "two");
  EXPECT_THROW(list.Items(2), std::out_of_range);
}

}  // namespace
}  // namespace halvorn
