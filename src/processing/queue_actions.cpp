#include "processing/queue_actions.h"

#include <memory>
#include <utility>

#include "classify/framework/test_base.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_msg.h"
#include "message/simple_html.h"
#include "processing/rule_list.h"

namespace halvorn {

namespace {

constexpr const char* kUserTextKey = "UserText";
// Report rows and note lines the action writes itself.
constexpr int kRowLevel = 1;
constexpr int kLevelAsLast = -1;

TStringList LinesOf(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  return lines;
}

// The held message's reason when the user gave none: the rule's comments,
// then the test's explanation, as the plain-text rendering reads them. The
// comments are the user's words: escaped so that the rendering gives them
// back as typed.
std::string BuiltReason(const std::string& comments, const TSimpleHtml& explanation) {
  TSimpleHtml lines;
  const TStringList commentLines = LinesOf(comments);
  for (int i = 0; i < commentLines.Count(); ++i)
    lines.AddLine(HtmlAttributeEscape(commentLines[i]), kRowLevel, kHtmlKindAll, true);
  for (int i = 0; i < explanation.Count(); ++i) lines.AddItem(explanation.Item(i));
  lines.KeepKind(kHtmlKindPlainText);
  return lines.GetText();
}

// The note the held message carries: the user's text, the rule's comments
// and the test's explanation, without the lines that would only add space.
TSimpleHtml HoldNote(const std::string& userText, const std::string& comments,
                     const TSimpleHtml& explanation) {
  TSimpleHtml note;
  for (const std::string& text : {userText, comments}) {
    const TStringList lines = LinesOf(text);
    for (int i = 0; i < lines.Count(); ++i)
      note.AddLine(RuleReportEscaped(lines[i]), kLevelAsLast, kHtmlKindAll, true);
  }
  for (int i = 0; i < explanation.Count(); ++i) note.AddItem(explanation.Item(i));
  for (int i = note.Count() - 1; i >= 0; --i)
    if (note[i].empty() || note[i] == kHtmlBreak) note.Delete(i);
  return note;
}

std::string DescribeWith(const std::string& userText) {
  const std::string how =
      userText.empty()
          ? std::string("Send e-mail to the Pendhold with an automatically generated explanation.")
          : "Send e-mail to the Pendhold with the explanation:" + std::string(kCrLf) + "\"" +
                userText + "\"";
  return how + kCrLf + "The Pendhold is a special folder within " + ApplicationTitle() +
         " where email are temporarily held." + kCrLf +
         "To view the email in the Pendhold press the \"View Pendhold\" button which you will "
         "find on the \"Status\" tab.";
}

}  // namespace

std::string TSendToPendholdAction::UserText() const {
  TCriticalSectionGuard guard(ActionLock());
  return FUserText;
}

void TSendToPendholdAction::SetUserText(const std::string& text) {
  TCriticalSectionGuard guard(ActionLock());
  FUserText = text;
}

void TSendToPendholdAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const std::string text = UserText();
  if (!text.empty()) ini.WriteString(SectionName(), kUserTextKey, text);
}

void TSendToPendholdAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  SetUserText(ini.ReadString(SectionName(), kUserTextKey, ""));
}

std::string TSendToPendholdAction::Validate() {
  return Name().empty() ? "has no name" : "";
}

std::string TSendToPendholdAction::Describe() {
  return DescribeWith(UserText());
}

bool TSendToPendholdAction::Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
                                    const std::string& ruleName) {
  ClearExplanation();
  const std::string userText = UserText();
  const std::string actionName = Name();
  const TSimpleHtml explanation = test.Explanation();
  const std::string reason = userText.empty() ? BuiltReason(ruleComments, explanation) : userText;

  TSimpleHtml note = HoldNote(userText, ruleComments, explanation);

  // The rule's table, as the rule engine would have written it.
  TSimpleHtml rows;
  auto row = [&](const std::string& text) { rows.AddLine(text, kRowLevel, kHtmlKindAll, false); };
  row("<p><table border=\"1\" bgcolor=\"white\">");
  row("<tr> <th colspan=\"3\"> " + RuleReportEscaped(ruleName) + "</th> </tr>");
  row("<tr><td>Test</td><td>Name</td><td>" + RuleReportEscaped(test.Name()) + "</td></tr>");
  const std::string testText = test.Describe();
  if (!testText.empty())
    row("<tr><td>&nbsp;</td><td>Description</td><td>" + RuleReportEscaped(testText) + "</td></tr>");
  row(test.LastResult() ? "<tr><td>&nbsp;</td><td>Result</td><td><i>Passed</i> test</td></tr>"
                        : "<tr><td>&nbsp;</td><td>Result</td><td><i>Failed</i> test</td></tr>");
  row("<tr><td>&nbsp;</td><td>Explanation</td><td>" + RuleReportExplanationText(explanation) +
      "</td></tr>");
  row("<tr><td colspan=\"3\">&nbsp;</td></tr>");
  row("<tr><td>Action</td><td>Name</td><td>" + RuleReportEscaped(actionName) + "</td></tr>");
  row("<tr><td>&nbsp;</td><td>Description</td><td>" + RuleReportEscaped(DescribeWith(userText)) +
      "</td></tr>");
  row("<tr><td>&nbsp;</td><td>Result</td><td><i>Performed</i> action</td></tr>");
  row("</table></p><br>");

  {
    TCriticalSectionGuard guard(msg.MessageLock());
    if (!note.Empty()) msg.AdditionalInfo().Add(std::make_unique<TSimpleHtml>(std::move(note)));
    TSimpleHtml& report = msg.RuleInfo();
    for (int i = 0; i < rows.Count(); ++i) report.AddItem(rows.Item(i));
  }

  msg.SendToPendhold(reason);
  Log(kRulesLogService,
      "Sending e-mail with Uidl: " + msg.GetUidl() + " to the Pendhold. According to action " +
          actionName,
      5, false);
  return true;
}

}  // namespace halvorn
