// Actions that decide where a message goes or what the program learns from
// it.
//
// TSendToPendholdAction holds the message in the Pendhold queue, where the
// user looks at it and releases or deletes it. The reason stored with the
// held message is the user's own text when the action has one; otherwise
// it is built from the rule's comments and the test's explanation. The
// message also gets a note with the same content, and since holding ends the
// rule pass before the rule engine writes the rule's table into the rule
// report, the action writes that table itself.
//
// TDeleteAction moves the message to the trash (and, when asked, has it
// deleted on the mail server once the trash lets it go). TBlackWhiteAction
// records the user's verdict on the message. TTrainAction teaches the rule's
// test that the message belongs to a category. TAdjustProbability adds a
// category judgement of its own making to the message's. TCombinationAction
// performs other actions, by name, in order.
//
// Settings ("Action-" + name): "ClassName", "AllowRepeatedApplications",
// then the class's keys, listed at each class. A text key is not written
// when empty.
//
// Threads. The settings live under the action's lock and are read and
// written as copies: the main thread edits, renames and saves them while the
// incoming processing thread performs, and Perform takes one copy at its
// start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text/trite_array.h"
#include "processing/action_list.h"

namespace halvorn {

class TSendToPendholdAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TSendToPendholdAction";

  TSendToPendholdAction() = default;

  std::string ClassName() const override { return kClassName; }

  // ---- Settings (copies, under the action's lock; any thread)

  // The reason stored with the held message; empty: built from the rule's
  // comments and the test's explanation.
  std::string UserText() const;
  void SetUserText(const std::string& text);

  // ---- The operations of an action

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "has no name" for an empty name.
  std::string Validate() override;
  std::string Describe() override;
  // Adds the note to the message's inserted notes (none when nothing is
  // left of it), writes the rule's table into the rule report, holds the
  // message and logs it. A message in no queue is not moved: the hold fails
  // quietly and the rest stands. Always consumed. Processing thread; the
  // message lock must not be held by the caller. Errors of the message model
  // pass to the rule engine.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  // Guarded by ActionLock().
  std::string FUserText;
};

// Moves the message to the trash queue with the reason "Rules"; a message
// that came from a remote account is marked read there first, so that it is
// not downloaded again.
//
// Settings: "DeleteRemote" (1 or 0; new 1, a missing key keeps the value):
// the message is deleted on the server when the trash lets it go, else only
// here.
class TDeleteAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TDeleteAction";

  TDeleteAction() = default;

  std::string ClassName() const override { return kClassName; }

  bool DeleteRemote() const;
  void SetDeleteRemote(bool deleteRemote);

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // Always valid.
  std::string Validate() override;
  std::string Describe() override;
  // Always consumed; a message in no queue stays where it is. Processing
  // thread; the message lock must not be held.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  // Guarded by ActionLock().
  bool FDeleteRemote = true;
};

// Records the user's verdict on the message: whitelisted (wanted),
// blacklisted (unwanted) or cleared. A whitelisted message keeps its verdict
// unless OverrideYes forces the change. Never consumes.
//
// Settings: "Value" ("y" whitelist, "n" blacklist, "u" clear), "OverrideYes"
// and "AddExplanation" (1 or 0); new "y", 0, 1; a missing key keeps the
// value.
class TBlackWhiteAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TBlackWhiteAction";

  TBlackWhiteAction() = default;

  std::string ClassName() const override { return kClassName; }

  // kTriteYes whitelist, kTriteNo blacklist, kTriteUnknown clear (any other
  // value is stored as clear).
  TTrite Value() const;
  void SetValue(TTrite value);
  bool OverrideYes() const;
  void SetOverrideYes(bool overrideYes);
  // A note saying what was done joins the message's notes.
  bool AddNote() const;
  void SetAddNote(bool addNote);

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // Always valid.
  std::string Validate() override;
  std::string Describe() override;
  // Records the verdict and explains it; a refused change is only
  // explained. Never consumed. The message lock must not be held.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  // Guarded by ActionLock().
  TTrite FValue = kTriteYes;
  bool FOverrideYes = false;
  bool FAddNote = true;
};

// Trains the rule's test with the message as one category: the test hears
// the category with its result code for the message, then trains.
//
// Settings: "Category" (1 to 9, a TMsgCategory; new 8, commercial spam; a
// missing key loads 0, none chosen, which Validate refuses).
//
// In developer mode only, a message whose file name holds "AutoCat" is
// trained by the letter before the file's extension ("s" commercial spam,
// "p" personal): the developers' training folders are named so. Elsewhere the
// file name comes from the sender's subject and decides nothing.
class TTrainAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TTrainAction";

  TTrainAction() = default;

  std::string ClassName() const override { return kClassName; }

  std::int32_t Category() const;
  void SetCategory(std::int32_t category);

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "You must choose a category." unless the category is 1 to 9.
  std::string Validate() override;
  std::string Describe() override;
  // Never consumed. Takes the test list's training lock while the test
  // learns (its time-out raises); what training wrote is staged in the batch
  // the message is open in, or committed at once when none. Processing
  // thread.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

  // The category Perform trains with for a message file of that name.
  std::int32_t CategoryFor(const std::string& fileName) const;

 private:
  // Guarded by ActionLock().
  std::int32_t FCategory = 8;
};

// Adds a category probability of its own to the message, named after the
// rule's test: per category, left out (0), the test's own figure (1), a
// fixed percentage (2), or a percentage added (3) or subtracted (4).
//
// Settings: category word + "Prob" (percentage) for the nine categories,
// then category word + "Action" (0 to 4) for the nine, the words
// "ChainLetter", "Petition", "UrbanLegend", "Bulk", "Hoax", "Joke", "Virus",
// "CommercialSpam", "Personal"; new and missing 100 and 0. New actions are
// repeatable.
// Per category 1 to 9 (index category - 1).
struct TAdjustProbabilitySettings {
  std::array<std::int32_t, 9> Prob{100, 100, 100, 100, 100, 100, 100, 100, 100};
  std::array<std::int32_t, 9> Action{};
  bool operator==(const TAdjustProbabilitySettings&) const = default;
};

class TAdjustProbability final : public TActionWithSettings<TAdjustProbabilitySettings> {
 public:
  static constexpr const char* kClassName = "TAdjustProbability";
  // Codes of a category.
  static constexpr std::int32_t kLeaveOut = 0, kTestFigure = 1, kSet = 2, kAdd = 3, kSubtract = 4;

  using TSettings = TAdjustProbabilitySettings;

  TAdjustProbability();

  std::string ClassName() const override { return kClassName; }

  // One category (1 to 9; others are ignored).
  void SetCategory(std::uint8_t category, std::int32_t code, std::int32_t value);

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "no change in probability was specified in any category" when every
  // code is 0.
  std::string Validate() override;
  std::string Describe() override;
  // Appends the probability to the message's (under its lock) and explains
  // each category it changed. Never consumed.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;
};

// Performs the actions it names, found in the global action list at perform
// time, in order, until one consumes the message.
//
// Settings: "Action1", "Action2", ... (the names, without gaps); a section
// without them loads no names.
//
// Loops. A combination may name itself, directly or through other
// combinations. Validate refuses one that leads back to itself; Perform
// never starts an action that is already running in its chain, and goes no
// deeper than kMaxDepth combinations, so a loop made after the check (a
// rename, a nested list replaced) ends instead of the stack.
class TCombinationAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TCombinationAction";
  static constexpr int kMaxDepth = 16;

  TCombinationAction() = default;

  std::string ClassName() const override { return kClassName; }

  std::vector<std::string> ActionNames() const;
  void SetActionNames(std::vector<std::string> names);

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "no actions were specified"; "requested action "name" does not exist"
  // for the first name the global list does not find; "requested action
  // "name" leads back to this action" for the first name from which the
  // combinations reach this action again.
  std::string Validate() override;
  std::string Describe() override;
  // Every entry equal to the old name (exactly) becomes the new name.
  void RenameActionReference(const std::string& newName, const std::string& oldName) override;
  // Performs the named actions with the same message, test, comments and
  // rule name; a name the list no longer holds, or an action already
  // running in this chain, is skipped with a log line. Answers the consumed
  // flag of the last action performed (false for none).
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  // Guarded by ActionLock().
  std::vector<std::string> FNames;
};

// The loop check of an edited copy of a combination action: the names it
// would perform followed through the combinations of the list (the copy
// standing for its own name), at most TCombinationAction::kMaxDepth deep,
// the depth at which performing stops. Empty when the change may be
// published, else "\"" + name + "\" would then depend on itself.". Any
// other class: empty.
std::string ActionLoopRefusal(TActionList& actions, TAction& edited);

}  // namespace halvorn
