/*
 * Matches a regular expression against a chosen area of the message and keeps its settings in the
 * ini file. Two engines are at work: FRegExpr, set up in the constructor and run in Evaluate, and
 * a local one with which PatternReason tries a pattern out. Validate, Describe and Evaluate all go
 * through PatternReason, which remembers its last verdict under the test's lock. Evaluate works on
 * one copy of the settings; a bad pattern, an empty area and an engine error while matching each
 * end in false with lines that explain it.
 */
#include "classify/simple/regular_expression_test.h"

#include <utility>

#include "foundation/files/quor_ini_file.h"
#include "foundation/regex/reg_expr.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "message/email_msg.h"
#include "message/email_msg_views.h"

namespace halvorn {

namespace {

constexpr int kRegExHeadlineLevel = 9;
constexpr int kRegExLineLevel = 8;
// The longest engine reason Validate passes on.
constexpr std::size_t kMaxReasonLength = 999;

int ModifierBits(bool i, bool s, bool m, bool x) {
  return (i ? TRegExpr::kModI : 0) | (s ? TRegExpr::kModS : 0) | (m ? TRegExpr::kModM : 0) |
         (x ? TRegExpr::kModX : 0);
}

// Sets the pattern and the modifiers (r and g off) into the engine; it
// compiles again only when either changed.
void Prepare(TRegExpr& engine, const std::string& expression, int modifiers) {
  engine.SetExpression(expression);
  // Positions 1 to 6 stand for i, r, s, g, m and x. All six are set each time, so nothing is left
  // over from an earlier pattern or the engine's defaults.
  engine.SetModifier(1, (modifiers & TRegExpr::kModI) != 0);
  engine.SetModifier(2, false);
  engine.SetModifier(3, (modifiers & TRegExpr::kModS) != 0);
  engine.SetModifier(4, false);
  engine.SetModifier(5, (modifiers & TRegExpr::kModM) != 0);
  engine.SetModifier(6, (modifiers & TRegExpr::kModX) != 0);
}

// The engine's message after its first ":" and the blank after it
// ("TRegExpr(comp): ParseReg Unmatched () (pos 3)").
std::string CompileReason(const std::string& message) {
  const std::size_t colon = message.find(':');
  // In the example above the colon is at index 14, so the reason starts at 16 with "ParseReg". A
  // message without a colon, or with at most one character after it, gets the general words, which
  // also keeps substr from starting past the end.
  if (colon == std::string::npos || colon + 2 >= message.size())
    return "invalid regular expression given.";
  return "in the regular expression given, " + message.substr(colon + 2, kMaxReasonLength);
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

TRegularExpressionTest::TRegularExpressionTest() : FRegExpr(std::make_unique<TRegExpr>()) {
  Prepare(*FRegExpr, "", ModifierBits(true, false, true, false));
}

// Defined here, where TRegExpr is a complete type, as destroying the unique_ptr needs.
TRegularExpressionTest::~TRegularExpressionTest() = default;

// ---- Settings

std::string TRegularExpressionTest::Expression() const {
  TCriticalSectionGuard guard(TestLock());
  return FExpression;
}

void TRegularExpressionTest::SetExpression(const std::string& expression) {
  TCriticalSectionGuard guard(TestLock());
  FExpression = expression;
}

bool TRegularExpressionTest::ModifierI() const {
  TCriticalSectionGuard guard(TestLock());
  return FModifierI;
}

void TRegularExpressionTest::SetModifierI(bool on) {
  TCriticalSectionGuard guard(TestLock());
  FModifierI = on;
}

bool TRegularExpressionTest::ModifierS() const {
  TCriticalSectionGuard guard(TestLock());
  return FModifierS;
}

void TRegularExpressionTest::SetModifierS(bool on) {
  TCriticalSectionGuard guard(TestLock());
  FModifierS = on;
}

bool TRegularExpressionTest::ModifierM() const {
  TCriticalSectionGuard guard(TestLock());
  return FModifierM;
}

void TRegularExpressionTest::SetModifierM(bool on) {
  TCriticalSectionGuard guard(TestLock());
  FModifierM = on;
}

bool TRegularExpressionTest::ModifierX() const {
  TCriticalSectionGuard guard(TestLock());
  return FModifierX;
}

void TRegularExpressionTest::SetModifierX(bool on) {
  TCriticalSectionGuard guard(TestLock());
  FModifierX = on;
}

std::uint8_t TRegularExpressionTest::Area() const {
  TCriticalSectionGuard guard(TestLock());
  return FArea;
}

void TRegularExpressionTest::SetArea(std::uint8_t area) {
  TCriticalSectionGuard guard(TestLock());
  FArea = area;
}

TRegularExpressionTest::TSettings TRegularExpressionTest::Settings() const {
  // Name is read before the guard is taken, so this guard is not held across that call.
  // Expression, modifiers and area come from one moment, the name possibly from an earlier one.
  std::string name = Name();
  TCriticalSectionGuard guard(TestLock());
  return {std::move(name), FExpression,
          ModifierBits(FModifierI, FModifierS, FModifierM, FModifierX), FArea};
}

void TRegularExpressionTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  bool i, s, m, x;
  std::string expression;
  std::uint8_t area;
  {
    // One guard covers all the fields, so the file gets a matching set; it is let go before the
    // ini calls.
    TCriticalSectionGuard guard(TestLock());
    expression = FExpression;
    i = FModifierI;
    s = FModifierS;
    m = FModifierM;
    x = FModifierX;
    area = FArea;
  }
  const std::string section = SectionName();
  ini.WriteString(section, "Expression", expression);
  ini.WriteBool(section, "ModifierI", i);
  ini.WriteBool(section, "ModifierS", s);
  ini.WriteBool(section, "ModifierM", m);
  ini.WriteBool(section, "ModifierX", x);
  ini.WriteInteger(section, "Area", area);
  // Empty for a one-line expression, which removes a line left from before.
  ini.WriteString(section, "ExpressionLines",
                  HasLineBreak(expression) ? TextToCommaText(expression) : std::string());
}

void TRegularExpressionTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  TCriticalSectionGuard guard(TestLock());
  // ExpressionLines is read second and so wins over Expression, bringing back a pattern of several
  // lines. Without either key the current pattern stays.
  FExpression = ini.ReadString(section, "Expression", FExpression);
  std::string lines;
  if (ini.TryReadString(section, "ExpressionLines", lines)) FExpression = CommaTextToLines(lines);
  FModifierI = ini.ReadBool(section, "ModifierI", FModifierI);
  FModifierS = ini.ReadBool(section, "ModifierS", FModifierS);
  FModifierM = ini.ReadBool(section, "ModifierM", FModifierM);
  FModifierX = ini.ReadBool(section, "ModifierX", FModifierX);
  // The mask keeps the low byte, so 257 is read as 1 and -1 as 255; whether such an area exists is
  // not checked here.
  FArea = static_cast<std::uint8_t>(ini.ReadInteger(section, "Area", FArea) & 0xff);
}

// ---- Validation and words

std::string TRegularExpressionTest::PatternReason(const TSettings& settings) {
  // Trimming serves this check alone; blanks around a pattern are compiled with it.
  if (TrimText(settings.Expression).empty()) return "no regular expression given";
  {
    TCriticalSectionGuard guard(TestLock());
    // The modifiers are part of the key, because a pattern can compile under one set and not under
    // another: in "a #(" the open parenthesis is an error, unless x makes it part of a comment.
    if (FCheckedModifiers == settings.Modifiers && FCheckedExpression == settings.Expression)
      return FCheckedReason;
  }
  // Compiled outside the lock, in an engine of its own: Evaluate's engine
  // belongs to the processing thread.
  std::string reason;
  TRegExpr engine;
  Prepare(engine, settings.Expression, settings.Modifiers);
  try {
    engine.Compile();
  } catch (const ERegExpr& error) {
    reason = CompileReason(error.what());
  }
  TCriticalSectionGuard guard(TestLock());
  // Written together under one guard, so a reason is never found beside another pattern; an empty
  // reason means the pattern compiled.
  FCheckedExpression = settings.Expression;
  FCheckedModifiers = settings.Modifiers;
  FCheckedReason = reason;
  return reason;
}

std::string TRegularExpressionTest::Validate() {
  return PatternReason(Settings());
}

std::string TRegularExpressionTest::Describe() {
  const TSettings s = Settings();
  const std::string reason = PatternReason(s);
  if (!reason.empty()) return IncompleteTestText(reason);
  return "the regular expression:\r\n\"" + s.Expression + "\"\r\nmatches text found in the " +
         MessageAreaName(s.Area);
}

// ---- Judging

bool TRegularExpressionTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  // An invalid pattern is not turned away here; judge reports it, so the false result is recorded
  // with the reason among its lines.
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  const TSettings s = Settings();
  const std::string areaName = MessageAreaName(s.Area);
  TSimpleHtml lines;
  auto add = [&lines](const std::string& text) {
    lines.AddLine(text, kRegExLineLevel, kHtmlKindAll, true);
  };
  auto judge = [&] {
    Prepare(*FRegExpr, s.Expression, s.Modifiers);
    const std::string reason = PatternReason(s);
    if (!reason.empty()) {
      add("Invalid regular expression:");
      add("  " + s.Expression);
      add("  " + reason);
      return false;
    }
    TStringList area;
    msg.GetArea(s.Area, area);
    if (area.Empty()) {
      add("No text found in " + areaName);
      return false;
    }
    std::string text;
    // Each line, the last included, gets CR LF, so the lines "a" and "b" become "a\r\nb\r\n" and a
    // match can run across lines.
    for (int i = 0; i < area.Count(); ++i) text.append(area[i]).append("\r\n");
    area.Clear();
    bool found = false;
    try {
      // A pattern that compiles can still fail while it runs; the engine's error is then explained
      // and counts as no match.
      found = FRegExpr->Exec(text);
    } catch (const ERegExpr& error) {
      add("Error encountered while evaluating regular expression:");
      add(error.what());
      return false;
    }
    add("Regular expression:");
    add("  " + s.Expression);
    add(found ? "  matched " + FRegExpr->GetMatch(0) + " in " + areaName
              : "  matched no text in " + areaName);
    return found;
  };
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
    // The headline must go in before PublishExplanation, which takes the lines away.
    PutHeadlineFirst(lines,
                     std::string("email ") + (result ? "passed" : "failed") +
                         " Regular Expresson Test: \"" + s.Name + "\".",
                     kRegExHeadlineLevel);
    PublishExplanation(std::move(lines));
  };
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
