// Actions that decide where a message goes.
//
// TSendToPendholdAction holds the message in the Pendhold queue, where the
// user looks at it and releases or deletes it. The reason stored with the
// held message is the user's own text when the action has one; otherwise
// it is built from the rule's comments and the test's explanation. The
// message also gets a note with the same content, and since holding ends the
// rule pass before the rule engine writes the rule's table into the rule
// report, the action writes that table itself.
//
// Settings ("Action-" + name): "ClassName", "AllowRepeatedApplications",
// "UserText" (not written when empty; a missing key loads as empty).
//
// Threads. The settings live under the action's lock and are read and
// written as copies: the main thread edits and saves them while the
// incoming processing thread performs, and Perform takes one copy at its
// start.
#pragma once

#include <string>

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

}  // namespace halvorn
