/*
 * Keeps a report as a list of HTML lines, each with a number that packs its level and its kind,
 * and filters, boxes, saves or flattens it to plain text. Lines enter through AddLine or
 * InsertLine, which tag them with MakeTag; KeepLevel, KeepKind and CopyFiltered later choose lines
 * by that tag alone. One report can thus hold both an HTML and a plain-text rendering of the same
 * thing, as WrapInBox does, and the reader picks one by kind. TSimpleHtmlList at the end owns a
 * series of such reports.
 */
#include "message/simple_html.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "foundation/files/atomic_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/files/file_helpers.h"
#include "foundation/text/html_parser.h"
#include "foundation/text/text_normalisation.h"

namespace halvorn {

namespace {

constexpr int kDefaultLevel = 5;       // of a "-1" line on an empty report
constexpr int kSerializedLevel = 10;   // of a serialised line without "D"
const std::string kBoxDashes(69, '-');

// The level takes bits 0 to 7 and the kind bits 8 to 15: level 5 with kind 2 is 5 | 0x200 = 517.
// The level is clamped, so 300 is stored as 255 and cannot spill into the kind; the kind is cut to
// its low eight bits.
std::int64_t MakeTag(int level, int kind) {
  const int clamped = std::clamp(level, 0, 255);
  return clamped | ((kind & 0xFF) << 8);
}

}  // namespace

int TSimpleHtml::GetLevel(int i) const {
  return static_cast<int>(Numbers(i) & 0xFF);
}

void TSimpleHtml::SetLevel(int i, int level) {
  // The tag is rebuilt whole, so the kind has to be read back and passed along, or it would be
  // lost.
  SetNumber(i, MakeTag(level, GetKind(i)));
}

int TSimpleHtml::GetKind(int i) const {
  return static_cast<int>((Numbers(i) >> 8) & 0xFF);
}

void TSimpleHtml::SetKind(int i, int kind) {
  SetNumber(i, MakeTag(GetLevel(i), kind));
}

namespace {

// The level a line is added at: -1 is the last line's (the default one in
// an empty report).
int LevelOfNewLine(const TSimpleHtml& html, int level) {
  if (level != -1) return level;
  return html.Empty() ? kDefaultLevel : html.GetLevel(html.Count() - 1);
}

}  // namespace

void TSimpleHtml::AddLine(const std::string& text, int level, int kind, bool addBreak) {
  if (level == -1 || addBreak) {
    // The joined temporary goes to the overload for rvalues, with the level already resolved and
    // `addBreak` off, so the break is not put in twice.
    AddLine(kHtmlBreak + text, LevelOfNewLine(*this, level), kind, false);
    return;
  }
  AddNumber(text, MakeTag(level, kind));
}

void TSimpleHtml::AddLine(std::string&& text, int level, int kind, bool addBreak) {
  // A level of -1 brings a break with it even when `addBreak` is false: the line continues the
  // previous one's level on a new row.
  if (level == -1 || addBreak) text.insert(0, kHtmlBreak);
  AddNumber(std::move(text), MakeTag(LevelOfNewLine(*this, level), kind));
}

void TSimpleHtml::InsertLine(int index, const std::string& text, int level, int kind,
                             bool addBreak) {
  // Asked before Insert, since the report is never empty afterwards; the first line of a report
  // gets no break.
  const bool prefix = addBreak && !Empty();
  Insert(index, prefix ? kHtmlBreak + text : text);
  SetNumber(index, MakeTag(level, kind));
}

void TSimpleHtml::AddStrings(const TStringList& lines, int level, int kind, bool addBreak) {
  for (int i = 0; i < lines.Count(); ++i) AddLine(lines[i], level, kind, addBreak);
}

void TSimpleHtml::AppendToLast(const std::string& text) {
  if (Empty()) {
    // Tag 0 means level 0, so KeepLevel with any level from 0 up keeps this line.
    AddNumber(text, 0);
    return;
  }
  SetString(Count() - 1, Strings(Count() - 1) + text);
}

void TSimpleHtml::AddBr() {
  AddNumber(kHtmlBreak, 0);
}

bool TSimpleHtml::EndsWithBr() const {
  if (Empty()) return false;
  // Trimming and lower-casing make a break count whatever blanks follow it. Only the last line is
  // looked at.
  return EndsWith(LowerCase1252(TrimText(Strings(Count() - 1))), kHtmlBreak);
}

bool TSimpleHtml::EndWithBr() {
  if (Empty() || EndsWithBr()) return false;
  AppendToLast(kHtmlBreak);
  return true;
}

bool TSimpleHtml::ReplaceAll(const std::string& oldText, const std::string& newText) {
  bool changed = false;
  for (int i = 0; i < Count(); ++i) {
    std::string line = Strings(i);
    if (ReplaceAllChecked(oldText, newText, line)) {
      SetString(i, std::move(line));
      changed = true;
    }
  }
  return changed;
}

void TSimpleHtml::KeepLevel(int level) {
  // Walks from the end because Delete moves the later lines down; going forward would skip the
  // line after each deleted one.
  for (int i = Count() - 1; i >= 0; --i) {
    if (GetLevel(i) > level) Delete(i);
  }
}

void TSimpleHtml::KeepKind(int kind) {
  if (kind == kHtmlKindAll) return;
  for (int i = Count() - 1; i >= 0; --i) {
    const int lineKind = GetKind(i);
    // Lines marked kHtmlKindAll belong to every rendering and survive whichever kind is asked for.
    if (lineKind != kHtmlKindAll && lineKind != kind) Delete(i);
  }
}

// Appends to `destination` with text and tag unchanged. `destination` must be another report: with
// this one, Count() would grow with each copied line and the loop would not end.
void TSimpleHtml::CopyFiltered(TSimpleHtml& destination, int level, int kind) const {
  for (int i = 0; i < Count(); ++i) {
    if (GetLevel(i) > level) continue;
    if (kind == kHtmlKindHtml && GetKind(i) == kHtmlKindPlainText) continue;
    if (kind == kHtmlKindPlainText && GetKind(i) == kHtmlKindHtml) continue;
    destination.AddNumber(Strings(i), Numbers(i));
  }
}

// Takes lines of every level and kind; a caller that wants only some has to filter the report
// first.
void TSimpleHtml::ToPlainText(TStringList& list) const {
  list.Clear();
  for (int i = 0; i < Count(); ++i) list.Add(Strings(i));
  HtmlLinesToPlainText(list);
}

std::string TSimpleHtml::GetText() const {
  TStringList plain;
  ToPlainText(plain);
  return plain.Text();
}

bool TSimpleHtml::SaveToFile(const std::string& fileName, int kind) const {
  // The filter deletes lines, so it works on a copy and the report itself stays whole. Levels are
  // not filtered here.
  TSimpleHtml lines = *this;
  lines.KeepKind(kind);
  return WriteFileAtomically(fileName, lines.Text()).empty();
}

void TSimpleHtml::WrapInBox(const std::string& title, const std::string& helpLink, int ruleWidth) {
  // The content is set aside before Clear and copied back between the opening and closing table
  // lines. Box lines have level 1, so KeepLevel(1) leaves the frame and drops inner lines of a
  // higher level.
  const TSimpleHtml inner = *this;
  Clear();
  if (!title.empty()) AddLine(title, 1, kHtmlKindPlainText, true);
  AddLine(kBoxDashes, 1, kHtmlKindPlainText, true);
  std::string escapedTitle = title;
  HtmlEscape(escapedTitle);
  // The sign of `ruleWidth` picks the place and its size the width: 40 draws a 40% rule above the
  // table, -40 the same rule below it, 0 none.
  const std::string rule =
      " <HR width=\"" + std::to_string(std::abs(ruleWidth)) + "%\" align=\"left\">";
  if (ruleWidth > 0) AddLine(rule, 1, kHtmlKindHtml, false);
  AddLine(" <table width=\"100%\" border=\"0\" cols=2 rows=2 bgcolor=\"white\">", 1,
          kHtmlKindHtml, false);
  AddLine("  <tr>", 1, kHtmlKindHtml, false);
  if (!title.empty()) {
    AddLine("   <td width=\"50%\"><font size=\"-1\"><b>" + escapedTitle + "</b></font></td>", 1,
            kHtmlKindHtml, false);
  }
  if (!helpLink.empty()) {
    AddLine("   <td width=\"50%\"><font size=\"-1\"><A HREF=" + helpLink + ">Help</a></font></td>",
            1, kHtmlKindHtml, false);
  }
  AddLine("  </tr>", 1, kHtmlKindHtml, false);
  AddLine("  <tr><td colspan=\"2\"><font size=\"-1\"><BlockQuote>", 1, kHtmlKindHtml, false);
  // 255 is the highest level a tag can hold, so no line is dropped for its level.
  inner.CopyFiltered(*this, 255, -1);
  AddLine("  </BlockQuote></font></td></tr>", 1, kHtmlKindHtml, false);
  AddLine(" </table>", 1, kHtmlKindHtml, false);
  if (ruleWidth < 0) AddLine(rule, 1, kHtmlKindHtml, false);
  AddLine(kBoxDashes, 1, kHtmlKindPlainText, true);
}

// Each source string is a comma text of name=value items: "T" the text, "D" the level, "I" the
// kind. A number that is missing or unreadable takes its default. Lines are added to those already
// there, and "D=-1" follows AddLine's rule for -1.
void TSimpleHtml::LoadSerialized(const TStringList& source) {
  TStringList items;
  for (int i = 0; i < source.Count(); ++i) {
    items.SetCommaText(source[i]);
    const int level = StrToIntDef(items.Values("D"), kSerializedLevel);
    const int kind = StrToIntDef(items.Values("I"), kHtmlKindAll);
    AddLine(items.Values("T"), level, kind, false);
  }
}

// The list owns the report. The returned pointer stays good as the list grows, since growing moves
// the owning pointers and not the reports.
TSimpleHtml* TSimpleHtmlList::Add(std::unique_ptr<TSimpleHtml> report) {
  FItems.push_back(std::move(report));
  return FItems.back().get();
}

TSimpleHtml* TSimpleHtmlList::Add() {
  return Add(std::make_unique<TSimpleHtml>());
}

// The range is checked before the cast, which would turn a negative index into a huge one.
TSimpleHtml& TSimpleHtmlList::Items(int i) const {
  if (i < 0 || i >= Count()) throw std::out_of_range("TSimpleHtmlList index out of range");
  return *FItems[static_cast<std::size_t>(i)];
}

}  // namespace halvorn
