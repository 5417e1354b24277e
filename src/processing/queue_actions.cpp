/*
 * Carries out what a mail rule does to a message: hold it, trash it, black- or whitelist it, train
 * a test with it, adjust its category probabilities, or run several such actions in turn. A
 * Perform first clears the explanation left by its previous run, copies its settings out under
 * ActionLock and then works on the message with those copies. Its result tells the caller whether
 * the message has been taken away: true after holding or trashing, false when further actions may
 * still run, and a combination stops at the first true. Lists belonging to the message are changed
 * under its MessageLock. Settings go to and from the ini section after the base class has handled
 * its own part.
 */
#include "processing/queue_actions.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "classify/framework/dependency_loops.h"
#include "classify/framework/test_base.h"
#include "classify/framework/test_list.h"
#include "foundation/app/developer_mode.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "message/category_probability.h"
#include "message/email_msg.h"
#include "message/msg_category.h"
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
  // KeepKind has to run last: comment lines are added for all kinds and explanation items keep the
  // kind they came with, so only filtering the finished list leaves just what the plain-text
  // rendering shows.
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
  // The braces build a temporary list of copies that lives for the whole loop, so the reference
  // stays valid. The order here is the order in the note: user text first, then comments, then the
  // explanation.
  for (const std::string& text : {userText, comments}) {
    const TStringList lines = LinesOf(text);
    for (int i = 0; i < lines.Count(); ++i)
      note.AddLine(RuleReportEscaped(lines[i]), kLevelAsLast, kHtmlKindAll, true);
  }
  for (int i = 0; i < explanation.Count(); ++i) note.AddItem(explanation.Item(i));
  // Runs from the end, because Delete moves later items down; a forward loop would skip the item
  // after each deleted one. A note made only of empty lines and breaks ends up empty, which
  // Perform checks before adding it.
  for (int i = note.Count() - 1; i >= 0; --i)
    if (note[i].empty() || note[i] == kHtmlBreak) note.Delete(i);
  return note;
}

// Takes the text as a parameter rather than reading the field, so that Perform can describe the
// action with the same copy it used for the reason and the note, even if the setting changes
// meanwhile.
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

// Returns a copy, since a reference would be read after the guard has released the lock.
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
  // A missing key loads as the empty text, which makes Perform build the reason from the rule's
  // comments and the test's explanation.
  SetUserText(ini.ReadString(SectionName(), kUserTextKey, ""));
}

// The result is the fault found, worded to follow "because" or the action's name; an empty string
// means the action is valid.
std::string TSendToPendholdAction::Validate() {
  return Name().empty() ? "has no name" : "";
}

std::string TSendToPendholdAction::Describe() {
  return DescribeWith(UserText());
}

// Gathers everything that depends on the action and the test into local lists first, then takes
// the message's lock once to attach them, and hands the message over last. Returns true because
// the message is now held, which also ends a combination that contains this action.
bool TSendToPendholdAction::Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
                                    const std::string& ruleName) {
  ClearExplanation();
  const std::string userText = UserText();
  const std::string actionName = Name();
  const TSimpleHtml explanation = test.Explanation();
  // The user's own text replaces the generated reason completely. The note built below differs: it
  // carries the user's text together with the comments and the explanation.
  const std::string reason = userText.empty() ? BuiltReason(ruleComments, explanation) : userText;

  TSimpleHtml note = HoldNote(userText, ruleComments, explanation);

  // The rule's table, as the rule engine would have written it.
  TSimpleHtml rows;
  // Rows go in as markup, exactly as given, so each value placed in one must be escaped by the
  // caller first; a rule named "a<b" would otherwise break the table.
  auto row = [&](const std::string& text) { rows.AddLine(text, kRowLevel, kHtmlKindAll, false); };
  row("<p><table border=\"1\" bgcolor=\"white\">");
  row("<tr> <th colspan=\"3\"> " + RuleReportEscaped(ruleName) + "</th> </tr>");
  row("<tr><td>Test</td><td>Name</td><td>" + RuleReportEscaped(test.Name()) + "</td></tr>");
  const std::string testText = test.Describe();
  // A test without a description gets no row at all rather than an empty one.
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
    // The block keeps the lock just for the two lists and releases it before SendToPendhold. Both
    // the note and the report rows are attached by then, so the hand-over finds them on the
    // message.
    TCriticalSectionGuard guard(msg.MessageLock());
    // The emptiness check must come before the move; the note is not used afterwards.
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

// ---------------------------------------------------------------------------
// TDeleteAction

namespace {

// These words are the keys in saved settings. Changing one means that values stored under the old
// word are no longer found on loading.
constexpr const char* kDeleteRemoteKey = "DeleteRemote";
constexpr const char* kValueKey = "Value";
constexpr const char* kOverrideYesKey = "OverrideYes";
constexpr const char* kAddExplanationKey = "AddExplanation";
constexpr const char* kCategoryKey = "Category";
// The reason a deleting rule gives the trash.
constexpr const char* kDeleteReason = "Rules";
// The level of the explanation lines the black/white list and the
// combination write.
constexpr int kExplanationLevel = 1;
// The level of TAdjustProbability's explanation lines.
constexpr int kAdjustLevel = 11;

}  // namespace

bool TDeleteAction::DeleteRemote() const {
  TCriticalSectionGuard guard(ActionLock());
  return FDeleteRemote;
}

void TDeleteAction::SetDeleteRemote(bool deleteRemote) {
  TCriticalSectionGuard guard(ActionLock());
  FDeleteRemote = deleteRemote;
}

void TDeleteAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  ini.WriteBool(SectionName(), kDeleteRemoteKey, DeleteRemote());
}

void TDeleteAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  // Starts from the current setting, so that a read which leaves the variable untouched keeps that
  // setting instead of resetting it.
  bool deleteRemote = DeleteRemote();
  ini.TryReadBool(SectionName(), kDeleteRemoteKey, deleteRemote);
  SetDeleteRemote(deleteRemote);
}

std::string TDeleteAction::Validate() {
  return {};
}

std::string TDeleteAction::Describe() {
  return "Permanently delete the e-mail";
}

// Neither the test nor the rule's texts play a part here. Returns true because the message has
// gone to the trash, so a combination runs nothing after it: "Delete" followed by "Train" never
// reaches the training.
bool TDeleteAction::Perform(TEmailMsg& msg, TTest& /*test*/, const std::string& /*ruleComments*/,
                            const std::string& /*ruleName*/) {
  ClearExplanation();
  const bool deleteRemote = DeleteRemote();
  // Read, so that the next check does not download it again while it waits
  // in the trash.
  msg.SetRemoteState(us_Read);
  msg.MoveToTrash(deleteRemote ? 1 : 0, kDeleteReason);
  return true;
}

// ---------------------------------------------------------------------------
// TBlackWhiteAction

namespace {

// Folds any value other than yes or no into unknown. SetValue passes everything through here,
// including what was read from the ini file, so the final else branches in Describe and Perform,
// which clear the list value, stand for exactly one setting.
TTrite KnownTrite(TTrite value) {
  return value == kTriteYes || value == kTriteNo ? value : kTriteUnknown;
}

}  // namespace

TTrite TBlackWhiteAction::Value() const {
  TCriticalSectionGuard guard(ActionLock());
  return FValue;
}

void TBlackWhiteAction::SetValue(TTrite value) {
  TCriticalSectionGuard guard(ActionLock());
  FValue = KnownTrite(value);
}

bool TBlackWhiteAction::OverrideYes() const {
  TCriticalSectionGuard guard(ActionLock());
  return FOverrideYes;
}

void TBlackWhiteAction::SetOverrideYes(bool overrideYes) {
  TCriticalSectionGuard guard(ActionLock());
  FOverrideYes = overrideYes;
}

bool TBlackWhiteAction::AddNote() const {
  TCriticalSectionGuard guard(ActionLock());
  return FAddNote;
}

void TBlackWhiteAction::SetAddNote(bool addNote) {
  TCriticalSectionGuard guard(ActionLock());
  FAddNote = addNote;
}

void TBlackWhiteAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const std::string section = SectionName();
  ini.WriteTrite(section, kValueKey, Value());
  ini.WriteBool(section, kOverrideYesKey, OverrideYes());
  ini.WriteBool(section, kAddExplanationKey, AddNote());
}

void TBlackWhiteAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  // The locals begin with the current settings and are stored through the setters, so an entry
  // that is not read keeps its value and a stray number for the list value is still folded by
  // KnownTrite.
  TTrite value = Value();
  bool overrideYes = OverrideYes();
  bool addNote = AddNote();
  ini.TryReadTrite(section, kValueKey, value);
  ini.TryReadBool(section, kOverrideYesKey, overrideYes);
  ini.TryReadBool(section, kAddExplanationKey, addNote);
  SetValue(value);
  SetOverrideYes(overrideYes);
  SetAddNote(addNote);
}

std::string TBlackWhiteAction::Validate() {
  return {};
}

std::string TBlackWhiteAction::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return "This action is invalid because " + reason + ".";
  TTrite value;
  bool overrideYes, addNote;
  {
    // Reads the three fields under one lock. Calling the three getters would lock three times, and
    // a change made in between could give a mixture of old and new settings.
    TCriticalSectionGuard guard(ActionLock());
    value = FValue;
    overrideYes = FOverrideYes;
    addNote = FAddNote;
  }
  std::string text;
  if (value == kTriteYes)
    text = "Whitelist e-mail (flag as wanted)";
  else if (value == kTriteNo)
    text = overrideYes
               ? "Blacklist e-mail (flag as unwanted) even if e-mail was previously whitelisted"
               : "Blacklist e-mail (flag as unwanted)";
  else
    text = "Clear Black/WhiteList value";
  return text + (addNote ? " and add and explation to the e-mail." : ".");
}

// Sets the message's black/white list value and explains the outcome. Returns false on both paths,
// since the message stays where it is and later actions may still work on it; whether the value
// was changed shows only in the explanation.
bool TBlackWhiteAction::Perform(TEmailMsg& msg, TTest& /*test*/, const std::string& ruleComments,
                                const std::string& ruleName) {
  ClearExplanation();
  TTrite value;
  bool overrideYes, addNote;
  {
    TCriticalSectionGuard guard(ActionLock());
    value = FValue;
    overrideYes = FOverrideYes;
    addNote = FAddNote;
  }
  // The message itself decides whether the new value may replace the present one, with overrideYes
  // as the permission to go against an earlier whitelisting. On a refusal the function leaves
  // before the note is built, so the message never carries a note about a change that did not
  // happen.
  if (!msg.SetUserWanted(value, overrideYes)) {
    AddExplanation(value == kTriteNo
                       ? "The message was not blacklisted because it has previously been "
                         "whitelisted."
                       : "The message's black/white list value was not cleared because it has "
                         "previously been whitelisted.",
                   kExplanationLevel);
    return false;
  }
  std::string done;
  std::string head;
  if (value == kTriteYes) {
    done = "The message was whitelisted.";
    head = "This message was whitelisted due to the rule ";
  } else if (value == kTriteNo) {
    done = "The message was blacklisted.";
    head = "This message was blacklisted due to the rule ";
  } else {
    done = "The message's black/white list value was cleared.";
    head = "This message's black/white list value was cleared due to the rule ";
  }
  AddExplanation(done, kExplanationLevel);
  if (addNote) {
    // The note is finished before the lock is taken, which keeps the time under MessageLock down
    // to the one Add. Rule name and comments are escaped because the line holds markup.
    auto note = std::make_unique<TSimpleHtml>();
    note->AddLine(head + "\"" + RuleReportEscaped(ruleName) + "\":", kRowLevel, kHtmlKindAll, true);
    note->AddLine(RuleReportEscapedLines(ruleComments), kRowLevel, kHtmlKindAll, true);
    TCriticalSectionGuard guard(msg.MessageLock());
    msg.AdditionalInfo().Add(std::move(note));
  }
  return false;
}

// ---------------------------------------------------------------------------
// TTrainAction

namespace {

// The letter before a file name's four-character extension ("x.eml").
constexpr std::size_t kAutoCatLetterFromEnd = 5;

}  // namespace

std::int32_t TTrainAction::Category() const {
  TCriticalSectionGuard guard(ActionLock());
  return FCategory;
}

void TTrainAction::SetCategory(std::int32_t category) {
  TCriticalSectionGuard guard(ActionLock());
  FCategory = category;
}

void TTrainAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  ini.WriteInteger(SectionName(), kCategoryKey, Category());
}

void TTrainAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  // A missing key gives 0; Validate then decides whether that counts as a category.
  SetCategory(static_cast<std::int32_t>(ini.ReadInteger(SectionName(), kCategoryKey, 0)));
}

std::string TTrainAction::Validate() {
  return IsMsgCategory(Category()) ? "" : "You must choose a category.";
}

std::string TTrainAction::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return "This action is invalid because " + reason + ".";
  return "Email will be used to train the test to recognize " +
         MsgCategoryToName(static_cast<std::uint8_t>(Category()));
}

// In developer mode the file name can overrule the configured category. "x/AutoCats.eml" has the
// base name "AutoCats.eml" of 12 characters; index 12 - 5 = 7 is the 's', so the result is
// Mc_CommercialSpam. "AutoCat_p.eml" gives Mc_Personal in the same way, and "AutoCat.eml" gives
// 't' there, which leaves the configured category. Outside developer mode the name is not looked
// at.
std::int32_t TTrainAction::CategoryFor(const std::string& fileName) const {
  const std::int32_t category = Category();
  if (!IsDeveloperMode()) return category;
  const std::size_t slash = fileName.find_last_of('/');
  // Only the part after the last slash counts, so a folder with "AutoCat" in its name does not
  // change the category of the files in it.
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  if (base.find("AutoCat") == std::string::npos || base.size() < kAutoCatLetterFromEnd)
    return category;
  switch (base[base.size() - kAutoCatLetterFromEnd]) {
    case 's':
      return Mc_CommercialSpam;
    case 'p':
      return Mc_Personal;
    default:
      return category;
  }
}

// Teaches the test that the message belongs to the category and then stores what changed. The
// message stays in place, so the result is false and later actions can still run.
bool TTrainAction::Perform(TEmailMsg& msg, TTest& test, const std::string& /*ruleComments*/,
                           const std::string& /*ruleName*/) {
  ClearExplanation();
  const auto category = static_cast<std::uint8_t>(CategoryFor(msg.GetFileName()));
  // The order matters: the categorisation is recorded, Train works with it, and only then are the
  // changes collected into the batch. Collecting earlier would leave out what Train changes.
  const auto learn = [&](TDurabilityBatch& batch) {
    test.UserCategorised(category, test.GetResultCode(0));
    test.Train();
    test.AddChangesTo(batch);
  };
  const auto learnAndKeep = [&] {
    // When the message already has a batch open, the changes join it and are made durable together
    // with the rest of that batch. Otherwise this action opens one of its own, which ends with the
    // lambda.
    if (TDurabilityBatch* batch = msg.OpenBatch()) {
      learn(*batch);
      return;
    }
    TCommitAtEnd commit(kRulesLogService,
                        "The training of " + test.Name() + " was not made durable", 3);
    learn(commit.Batch());
  };
  // Training and the user's categorisations change the same counts.
  if (const std::shared_ptr<TTestList> tests = GlobalTestList()) {
    // The lock is held across the whole of learnAndKeep, including the end of a batch opened
    // there, so no other holder of TrainLock sees counts half updated. The shared pointer outlives
    // the guard and keeps the list, and with it the lock, in existence. Without a global list
    // there is no such lock to take.
    TCriticalSectionGuard training(tests->TrainLock());
    learnAndKeep();
  } else {
    learnAndKeep();
  }
  return false;
}

// ---------------------------------------------------------------------------
// TAdjustProbability

namespace {

// The words of the stored keys, in category order 1 to 9.
constexpr const char* kCategoryWords[kMsgCategoryCount] = {
    "ChainLetter", "Petition", "UrbanLegend",    "Bulk",    "Hoax",
    "Joke",        "Virus",    "CommercialSpam", "Personal"};
// The order categories are handled and described in.
constexpr std::uint8_t kAdjustOrder[kMsgCategoryCount] = {
    Mc_CommercialSpam, Mc_Personal, Mc_ChainLetter, Mc_Petition, Mc_UrbanLegend,
    Mc_Bulk,           Mc_Hoax,     Mc_Joke,        Mc_Virus};
// The weights that mark a fixed and an additive percentage.
constexpr std::int32_t kFixedWeight = std::numeric_limits<std::int32_t>::max();
// Perform stores these markers where a weight would stand. Adding 20 becomes percentage 20 with
// weight -1, subtracting 20 becomes percentage -20 with the same weight, so the sign of the
// percentage tells the two apart. Setting 95 becomes percentage 95 with the largest 32-bit weight.
constexpr std::int32_t kAdditiveWeight = -1;

// The names the description uses.
std::string DescribedCategoryName(std::uint8_t category) {
  // The description uses the stored key's word for this category; the explanations written by
  // Perform take the name from MsgCategoryToName for all of them.
  if (category == Mc_CommercialSpam) return "CommercialSpam";
  return MsgCategoryToName(category);
}

// -v, held in the 32-bit range (the most negative value has no opposite).
std::int32_t Negated(std::int32_t value) {
  // Negating the smallest value would overflow, which is undefined for signed integers in C++. So
  // -2147483648 becomes 2147483647, while 20 simply becomes -20.
  return value == std::numeric_limits<std::int32_t>::min()
             ? std::numeric_limits<std::int32_t>::max()
             : -value;
}

}  // namespace

TAdjustProbability::TAdjustProbability() {
  SetAllowRepeatedApplications(true);
}

void TAdjustProbability::SetCategory(std::uint8_t category, std::int32_t code, std::int32_t value) {
  // Categories count from 1 and the arrays from 0, hence the "- 1u" below. An unknown category is
  // ignored; category 0 would otherwise wrap around to a huge index.
  if (!IsMsgCategory(category)) return;
  TCriticalSectionGuard guard(ActionLock());
  FSettings.Action[category - 1u] = code;
  FSettings.Prob[category - 1u] = value;
}

void TAdjustProbability::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const std::string section = SectionName();
  // One copy serves both loops, so the saved percentages and action codes belong to the same state
  // even if another thread changes the settings while they are written.
  const TSettings settings = Settings();
  for (int i = 0; i < kMsgCategoryCount; ++i)
    ini.WriteInteger(section, std::string(kCategoryWords[i]) + "Prob", settings.Prob[i]);
  for (int i = 0; i < kMsgCategoryCount; ++i)
    ini.WriteInteger(section, std::string(kCategoryWords[i]) + "Action", settings.Action[i]);
}

void TAdjustProbability::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  // Builds a full new set and stores it in one step, so readers see either the old settings or the
  // new ones. Unlike the other actions, missing keys do not keep the current value: they give 100
  // as the percentage and 0 as the action code.
  TSettings settings;
  for (int i = 0; i < kMsgCategoryCount; ++i) {
    settings.Prob[i] = static_cast<std::int32_t>(
        ini.ReadInteger(section, std::string(kCategoryWords[i]) + "Prob", 100));
    settings.Action[i] = static_cast<std::int32_t>(
        ini.ReadInteger(section, std::string(kCategoryWords[i]) + "Action", 0));
  }
  SetSettings(settings);
}

std::string TAdjustProbability::Validate() {
  const TSettings settings = Settings();
  // The action is valid as soon as one category has a code other than kLeaveOut; the percentages
  // are not examined.
  const bool any = std::any_of(settings.Action.begin(), settings.Action.end(),
                               [](std::int32_t code) { return code != kLeaveOut; });
  return any ? "" : "no change in probability was specified in any category";
}

std::string TAdjustProbability::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return "This action is invalid because " + reason + ".";
  const TSettings settings = Settings();
  std::string text;
  for (const std::uint8_t category : kAdjustOrder) {
    const std::string name = DescribedCategoryName(category);
    const std::string value = std::to_string(settings.Prob[category - 1u]);
    // Adding or subtracting 0 changes nothing and is left out of the description. Setting a
    // probability to 0 does have an effect, so kSet is described whatever its value.
    const bool nonZero = settings.Prob[category - 1u] != 0;
    switch (settings.Action[category - 1u]) {
      case kTestFigure:
        text += std::string(kCrLf) + "Automatically adjust the probability of the email being a " +
                name + " based on previous performance";
        break;
      case kSet:
        text += std::string(kCrLf) + "Permanently set the probability of the email being a " +
                name + " to " + value;
        break;
      case kAdd:
        if (nonZero)
          text += std::string(kCrLf) + "Add " + value +
                  " to the probability of the email being a " + name;
        break;
      case kSubtract:
        if (nonZero)
          text += std::string(kCrLf) + "Subtract " + value +
                  " from the probability of the email being a " + name;
        break;
      default:
        break;
    }
  }
  // Every line starts with a line break, so the first two characters are cut off. The length check
  // covers the case where no line was written, for example when the only change is to add 0:
  // Validate accepts that, and the description is empty.
  return text.size() >= 2 ? text.substr(2) : std::string();
}

// Starts from the test's own figures for this message, changes them category by category as the
// settings say, and adds the result to the message's probabilities as one entry. Returns false,
// since the message itself is not moved.
bool TAdjustProbability::Perform(TEmailMsg& msg, TTest& test, const std::string& /*ruleComments*/,
                                 const std::string& /*ruleName*/) {
  ClearExplanation();
  const TSettings settings = Settings();
  TCategoryProbability probability(test.Name());
  test.CategoryProbabilityForMsg(probability, msg.GetContentId());
  // Clamping comes before the loop so that it applies only to the test's own figures. The marker
  // weights and negative percentages written below must reach the message as they are.
  probability.ClampValues();
  for (const std::uint8_t category : kAdjustOrder) {
    const std::int32_t value = settings.Prob[category - 1u];
    const std::string name = MsgCategoryToName(category);
    switch (settings.Action[category - 1u]) {
      case kLeaveOut:
        // Zero percentage and zero weight remove what the test had to say about this category; no
        // explanation line is written for it.
        probability.SetPercentage(category, 0);
        probability.SetWeight(category, 0);
        break;
      case kTestFigure:
        AddExplanation(std::to_string(probability.Percentage(category)) + "% " + name +
                           " probability will be factored in with a weight of " +
                           std::to_string(probability.Weight(category)) +
                           " based on previous categorizations.",
                       kAdjustLevel);
        break;
      case kSet:
        probability.SetPercentage(category, value);
        probability.SetWeight(category, kFixedWeight);
        AddExplanation(name + " probability set to " + std::to_string(value) + "%", kAdjustLevel);
        break;
      case kAdd:
        probability.SetPercentage(category, value);
        probability.SetWeight(category, kAdditiveWeight);
        AddExplanation(std::to_string(value) + "% " + " will be added to probability " + name,
                       kAdjustLevel);
        break;
      case kSubtract:
        probability.SetPercentage(category, Negated(value));
        probability.SetWeight(category, kAdditiveWeight);
        AddExplanation(
            std::to_string(Negated(value)) + "% " + " will be subtracted to probability " + name,
            kAdjustLevel);
        break;
      // A code not known here, such as one read from an ini file, leaves the test's figure and
      // weight in place as kTestFigure does, but without an explanation line.
      default:
        break;
    }
  }
  TCriticalSectionGuard guard(msg.MessageLock());
  msg.Probabilities().Add(std::move(probability));
  return false;
}

// ---------------------------------------------------------------------------
// TCombinationAction

namespace {

// The combinations running on this thread, outermost first.
thread_local std::vector<const TAction*> runningCombinations;

// Marks a combination as running for the length of a scope. The entry is removed on every way out,
// including an exception, and nested scopes end in reverse order, so pop_back always removes the
// right one. Copying is ruled out because a second destructor would pop someone else's entry.
class TRunningCombination {
 public:
  explicit TRunningCombination(const TAction* action) { runningCombinations.push_back(action); }
  ~TRunningCombination() { runningCombinations.pop_back(); }
  TRunningCombination(const TRunningCombination&) = delete;
  TRunningCombination& operator=(const TRunningCombination&) = delete;
};

// Compares objects, not names, so a combination that is renamed while it runs is still recognised.
// The list is per thread: the same combination running on another thread does not count.
bool IsRunning(const TAction* action) {
  return std::find(runningCombinations.begin(), runningCombinations.end(), action) !=
         runningCombinations.end();
}

// The combination reaches `target` through the names (walking nested
// combinations once each).
bool LeadsTo(TActionList& list, const TActionRef& start, const TAction* target,
             std::vector<const TAction*>& seen) {
  // Tested before the cast, so the target is found whatever kind of action it is.
  if (start.get() == target) return true;
  const auto* combination = dynamic_cast<const TCombinationAction*>(start.get());
  if (combination == nullptr) return false;
  // Stops the walk in loops that do not pass through the target. If B and C name each other, a
  // search for A would otherwise never end.
  if (std::find(seen.begin(), seen.end(), start.get()) != seen.end()) return false;
  seen.push_back(start.get());
  // Iterates over a copy, so no action's lock is held while the walk goes deeper. Names without an
  // action are passed over here; Validate reports just those listed directly in the combination it
  // checks.
  for (const std::string& name : combination->ActionNames())
    if (const TActionRef next = list.FindByName(name); next && LeadsTo(list, next, target, seen))
      return true;
  return false;
}

}  // namespace

std::vector<std::string> TCombinationAction::ActionNames() const {
  TCriticalSectionGuard guard(ActionLock());
  return FNames;
}

void TCombinationAction::SetActionNames(std::vector<std::string> names) {
  TCriticalSectionGuard guard(ActionLock());
  FNames = std::move(names);
}

void TCombinationAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const std::string section = SectionName();
  int k = 0;
  for (const std::string& name : ActionNames())
    if (!name.empty()) ini.WriteString(section, "Action" + std::to_string(++k), name);
}

void TCombinationAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  std::vector<std::string> names;
  for (int k = 1;; ++k) {
    std::string name = ini.ReadString(section, "Action" + std::to_string(k), "");
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  SetActionNames(std::move(names));
}

// Checks in two passes: each name must exist, then none may lead back here. With A naming B, B
// naming C and C naming A, checking A reports "B", the entry in its own list, and not C, where the
// loop closes.
std::string TCombinationAction::Validate() {
  const std::vector<std::string> names = ActionNames();
  if (names.empty()) return "no actions were specified";
  const std::shared_ptr<TActionList> list = GlobalActionList();
  std::vector<TActionRef> found;
  for (const std::string& name : names) {
    TActionRef action = list ? list->FindByName(name) : nullptr;
    if (!action) return "requested action \"" + name + "\" does not exist";
    found.push_back(std::move(action));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<const TAction*> seen;
    // The list cannot be null at this point: there is at least one name, and the first pass has
    // found an action for each. `seen` starts afresh for each entry, so that the message names the
    // first entry that leads back.
    if (LeadsTo(*list, found[i], this, seen))
      return "requested action \"" + names[i] + "\" leads back to this action";
  }
  return {};
}

std::string TCombinationAction::Describe() {
  std::string text = "Perform the following actions:  ";
  for (const std::string& name : ActionNames()) text += name + ", ";
  // Cuts the last ", ". Without any names it cuts the two spaces after the colon instead, so the
  // subtraction is valid for an empty list too.
  return text.substr(0, text.size() - 2);
}

void TCombinationAction::RenameActionReference(const std::string& newName,
                                               const std::string& oldName) {
  TCriticalSectionGuard guard(ActionLock());
  // Replaces each occurrence, since a name may be listed more than once. Actions are found by name
  // at run time, so a reference left with the old name would be skipped by Perform.
  for (std::string& name : FNames)
    if (name == oldName) name = newName;
}

// Runs the named actions in order on the same message until one takes it away. With "Blacklist",
// "Delete", "Train" the first returns false, the second true, and the third is not run. Names are
// looked up at the moment of their turn, and an action listed twice runs twice.
bool TCombinationAction::Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
                                 const std::string& ruleName) {
  ClearExplanation();
  const std::string ownName = Name();
  // Checked before this combination is entered in the list, so at most kMaxDepth of them are ever
  // running on one thread. A refusal returns false: the message was not taken, and the caller goes
  // on with it.
  if (runningCombinations.size() >= static_cast<std::size_t>(kMaxDepth)) {
    Log(kRulesLogService,
        "The combination \"" + ownName +
            "\" was not performed: combinations are nested more than " + std::to_string(kMaxDepth) +
            " deep",
        3, true);
    return false;
  }
  // Must be in place before the loop, so that IsRunning also catches a combination that names
  // itself.
  const TRunningCombination running(this);
  const std::vector<std::string> names = ActionNames();
  const std::shared_ptr<TActionList> list = GlobalActionList();
  bool consumed = false;
  for (const std::string& name : names) {
    // The reference is kept until the end of the turn, so the action stays alive while it performs
    // and while its pointer stands in the list of running combinations, even if it is removed from
    // the action list meanwhile.
    const TActionRef action = list ? list->FindByName(name) : nullptr;
    if (!action) {
      Log(kRulesLogService,
          "The combination \"" + ownName + "\" skipped the action \"" + name +
              "\": no action has that name",
          3, true);
      continue;
    }
    // Validate looks for loops too, but Perform does not call it and names can change later, so
    // the check is repeated here. Only the offending entry is skipped; the ones after it still
    // run.
    if (IsRunning(action.get())) {
      Log(kRulesLogService,
          "The combination \"" + ownName + "\" skipped the action \"" + name +
              "\": it leads back to a combination that is running",
          3, true);
      continue;
    }
    consumed = action->Perform(msg, test, ruleComments, ruleName);
    // Read after Perform, which has cleared the text of earlier runs, so the quoted explanation is
    // about this message. It is added before the break, so the action that took the message away
    // is included.
    AddExplanation("Performed the action \"" + name + "\" <blockquote>" +
                       RuleReportExplanationText(action->Explanation()) + "<blockquote>",
                   kLevelAsLast);
    if (consumed) break;
  }
  return consumed;
}

// Tells whether the names in the edited action would close a loop; an empty result means no
// objection, which is also the answer for an action that is not a combination. The edited object
// supplies its own name and names, so changes not yet in the list are what gets checked.
std::string ActionLoopRefusal(TActionList& actions, TAction& edited) {
  auto* combination = dynamic_cast<TCombinationAction*>(&edited);
  if (combination == nullptr) return {};
  return DependencyLoopRefusal(
      edited.Name(), combination->ActionNames(),
      [&actions](const std::string& name) -> std::optional<std::vector<std::string>> {
        const TActionRef action = actions.FindByName(name);
        // A missing action gives a null pointer, which the cast passes on as null. Both that and
        // an action of another kind return nullopt, meaning nothing further to follow, as distinct
        // from a combination whose list is empty.
        auto* other = dynamic_cast<TCombinationAction*>(action.get());
        if (other == nullptr) return std::nullopt;
        return other->ActionNames();
      },
      TCombinationAction::kMaxDepth);
}

}  // namespace halvorn
