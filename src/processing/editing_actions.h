// Actions that change the message in place and let the rule pass go on:
//
// - TModifyTagAction sets a header to a value, or appends the value to it.
// - TModifySubjectLineAction puts a text in front of the subject, or after
//   it.
// - TReportAction adds a report (the test's explanation and/or the user's
//   text) as a note of the message, or to one of its report fragments.
// - TMakeAttachmentAction wraps the whole message as an attachment of a new
//   message, so that nothing of it runs when the message is opened.
// - TDeleteAttachmentsAction removes the top-level attachments and says so
//   in the body.
// - TMakePlainTextAction turns the HTML body into plain text.
//
// None of them consumes the message: Perform always answers false.
//
// Header values. A value the action changes is worked on decoded and written
// back encoded as the sender encoded it (mime_words.h, ReencodedValue), so a
// subject in encoded words never reaches the reader as raw 8-bit bytes. A
// value replaced outright is the user's text as it stands.
//
// Texts of the sender (header values, attachment names) are escaped before
// they go into an explanation or a note: those are HTML. The user's own
// texts (values, user texts, rule comments, test names) go in as typed.
//
// Settings ("Action-" + name, after "ClassName" and
// "AllowRepeatedApplications"):
//   TModifyTagAction          "TagToModify", "Value", "Append"
//   TModifySubjectLineAction  "Value", "Append"
//   TReportAction             "UserText", "IncludeTestText", "Location",
//                             "DetailLevel"
//   TMakeAttachmentAction     "UserText", "IncludePlainText"
//   TDeleteAttachmentsAction, TMakePlainTextAction: no keys of their own
//                             (their UserText is the rule editor's only)
// An empty text is not written. A key the section lacks loads as the value
// a section without it stands for (ModifyTag's Append true, the report's
// IncludeTestText true, Location 0 and DetailLevel 2, IncludePlainText
// true, the other keys empty or false); an integer that is not a number
// loads the same way.
//
// Threads. The settings live under the action's lock and are read and
// written as copies: the main thread edits, loads and saves them while the
// incoming processing thread performs, and Perform takes one copy at its
// start. Perform changes the message under its MessageLock; the caller must
// not hold a lock the message lock comes after.
#pragma once

#include <string>

#include "processing/action_list.h"

namespace halvorn {

// The fragments TReportAction's Location names (0 the inserted notes).
inline constexpr int kReportLocationNotes = 0;
inline constexpr int kReportLocationLast = 4;

// ---------------------------------------------------------------------------

struct TModifyTagSettings {
  std::string TagToModify;  // the header's name
  std::string Value;
  bool Append = false;
};

class TModifyTagAction final : public TActionWithSettings<TModifyTagSettings> {
 public:
  static constexpr const char* kClassName = "TModifyTagAction";
  std::string ClassName() const override { return kClassName; }

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "has no name", "tag to modify has not been specified", "value to assign
  // to tag has not been specified", in that order; last "tag to modify is
  // not a valid header name" for a name with a blank, a colon inside or a
  // byte outside printable ASCII (one trailing colon is taken off).
  std::string Validate() override;
  std::string Describe() override;
  // Appends Value to the header's decoded value (when Append is on and the
  // header is there), else sets the header to Value (created when missing).
  // Changes nothing for a tag that is not a valid header name.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;
};

// ---------------------------------------------------------------------------

struct TModifySubjectSettings {
  std::string Value;
  bool Append = false;
};

class TModifySubjectLineAction final : public TActionWithSettings<TModifySubjectSettings> {
 public:
  static constexpr const char* kClassName = "TModifySubjectLineAction";
  std::string ClassName() const override { return kClassName; }

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "has no name", then "new value for subject line has not been
  // supplied." (with its full stop).
  std::string Validate() override;
  std::string Describe() override;
  // Subject := Value + the decoded subject (after it with Append), written
  // back in the subject's own encoding; no blank is put between them.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;
};

// ---------------------------------------------------------------------------

struct TReportSettings {
  std::string UserText;
  bool IncludeTestText = true;
  // 0 the message's inserted notes; 1 AttachmentInfo, 2 MatchInfo,
  // 3 CategoryInfo, 4 GeneralInfo; any other value reaches nothing.
  int Location = 0;
  int DetailLevel = 2;
};

class TReportAction final : public TActionWithSettings<TReportSettings> {
 public:
  static constexpr const char* kClassName = "TReportAction";
  std::string ClassName() const override { return kClassName; }

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "has no name", then "no user text was supplied and automaticly
  // generated text was not requested".
  std::string Validate() override;
  std::string Describe() override;
  // Builds the report (the test's explanation when asked, the user's text),
  // every line at DetailLevel, and adds it where Location says.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;
};

// ---------------------------------------------------------------------------

struct TMakeAttachmentSettings {
  std::string UserText;
  bool IncludePlainText = true;
};

class TMakeAttachmentAction final : public TActionWithSettings<TMakeAttachmentSettings> {
 public:
  static constexpr const char* kClassName = "TMakeAttachmentAction";
  std::string ClassName() const override { return kClassName; }

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "has no name" only.
  std::string Validate() override;
  std::string Describe() override;
  // Adds a note saying why, then wraps the message as a message/rfc822
  // attachment of a new multipart/mixed message whose inline part says why
  // and, with IncludePlainText, holds the message's plain text.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;
};

// ---------------------------------------------------------------------------

class TDeleteAttachmentsAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TDeleteAttachmentsAction";
  std::string ClassName() const override { return kClassName; }

  // The note's text; the rule editor's only (not stored, empty after a load).
  std::string UserText() const;
  void SetUserText(const std::string& text);

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // Always valid.
  std::string Validate() override { return {}; }
  std::string Describe() override;
  // Deletes every top-level attachment and inline attachment (parts nested
  // deeper stay), lists them at the top of the body, sets
  // "X-Quor-Deleted-Attachments" to their number (also 0) and, when any
  // went, adds a note.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  std::string FUserText;  // guarded by ActionLock()
};

// ---------------------------------------------------------------------------

class TMakePlainTextAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TMakePlainTextAction";
  std::string ClassName() const override { return kClassName; }

  // The note's text; the rule editor's only (not stored, empty after a load).
  std::string UserText() const;
  void SetUserText(const std::string& text);

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // Always valid.
  std::string Validate() override { return {}; }
  std::string Describe() override;
  // Converts the body to plain text; when that changed it, sets
  // "X-Quor-Made-Plain-Text" to "True" and adds a note.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  std::string FUserText;  // guarded by ActionLock()
};

}  // namespace halvorn
