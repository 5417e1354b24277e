// TQuorvantisAction: the built-in protection action behind the Protection
// tab. The built-in rule performs it after the built-in test has judged the
// message; it reads the test's findings, the attachment findings of the
// message's parts, the side record's standard tests and the message's
// category probabilities, and then, by the user's settings: deletes
// dangerous attachments (24 security tests), turns risky HTML into plain
// text, removes web bugs, holds or deletes mail with banned phrases, senders
// or subjects, and tags, holds or deletes spam and unwanted bulk mail. Each
// step explains itself in one note the notice places into the message, with
// links to the untouched original and, for most steps, a link ("ToggleTest")
// that switches the step off.
//
// Settings ("Action-" + name): "ClassName", "WebBugs", "SpamAction",
// "SpamSubjModifier", "OnlySubscribedBulk", "DelBannedSender",
// "DelBannedSubj", "PornoAction", "SexAction", "ProfanityAction",
// "MiscPhrasesAction", "AttachmentBlocking", "HtmlBlocking",
// "SecurityTest1" ... "SecurityTest24", "SpamThreshold", in this order. No
// "AllowRepeatedApplications": the action is never repeatable. Loading reads
// each key with the current value as its default.
//
// Threads. The settings live under the action's lock (ActionLock) and are
// read and written as copies: the main thread changes them in place (the
// Protection tab, the "ToggleTest" link) while the incoming processing
// thread performs, and Perform takes one copy at its start, so one run
// never sees half a change. Perform runs on the processing thread; it leaves
// nothing behind in the action.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "classify/network_tests/html_check.h"
#include "message/category_probability.h"
#include "processing/action_list.h"

namespace halvorn {

class TEmailMsgPart;

// What Perform does, as the user set it. Security test n (1 to 24) is
// SecurityTests[n - 1].
struct TProtectionSettings {
  bool WebBugs = true;
  // 0 prefix the subject, 1 hold, any other value delete.
  std::int32_t SpamAction = 1;
  std::string SpamSubjModifier = "[SPAM]";
  bool OnlySubscribedBulk = false;
  bool DelBannedSender = false;
  bool DelBannedSubj = false;
  // Per phrase list: 1 delete, 2 allow, anything else hold.
  std::int32_t PornoAction = 0;
  std::int32_t SexAction = 0;
  std::int32_t ProfanityAction = 0;
  std::int32_t MiscPhrasesAction = 2;
  // Blocking levels used outside Power User mode; lower is stricter.
  std::int32_t AttachmentBlocking = 1;
  std::int32_t HtmlBlocking = 1;
  std::array<bool, 24> SecurityTests{};
  std::int32_t SpamThreshold = 76;

  bool operator==(const TProtectionSettings&) const = default;
};

// What the test found in the message the action is about to act on.
struct TProtectionFindings {
  THTMLCheck::TFindings Html;
  // The first phrase found of the pornographic, sexual, swear-word and
  // miscellaneous banned lists, in that order; empty when none.
  std::array<std::string, 4> Phrases;
  // The test's judgement of the message (step 7 appends it under the name
  // "Quorvantis Test").
  TCategoryProbability Probability;
  // Called for every part an attachment test examines (test number, part),
  // before it is judged; for checks of the walk.
  std::function<void(int, const TEmailMsgPart*)> Examined;
};

class TQuorvantisAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TQuorvantisAction";

  // The defaults of TProtectionSettings with SetSecurityLevel(20).
  TQuorvantisAction();

  std::string ClassName() const override { return kClassName; }

  // ---- Settings (copies, under the action's lock; any thread)

  TProtectionSettings Settings() const;
  void SetSettings(const TProtectionSettings& settings);
  // Changes the settings in one step under the lock (the change must not
  // call back into the action).
  void ChangeSettings(const std::function<void(TProtectionSettings&)>& change);
  bool WebBugs() const;
  void SetWebBugs(bool on);
  // Security test n from 1 to 24; false, and nothing set, for other numbers.
  bool SecurityTest(int n) const;
  void SetSecurityTest(int n, bool on);
  // The highest n whose security test is on; 0 when none is.
  int GetSecurityLevel() const;
  // Tests 1 to n on, the others off; n is held to 0..24.
  void SetSecurityLevel(int n);

  // ---- The operations of an action

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  std::string Validate() override { return {}; }
  std::string Describe() override;
  void RenameActionReference(const std::string&, const std::string&) override {}
  // Does nothing (not consumed) unless the test is a TQuorvantisTest; else
  // PerformWith on the test's findings for the message. Answers whether the
  // message was moved to the trash. Errors of the message model pass to the
  // rule engine; what was done to the message stays.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;
  // The whole protection run with findings given by the caller (Perform
  // gathers them from the test). The message belongs to a repository when a
  // hold or a delete is to move it.
  bool PerformWith(TEmailMsg& msg, const TProtectionFindings& findings);

 private:
  // Guarded by ActionLock().
  TProtectionSettings FSettings;
};

}  // namespace halvorn
