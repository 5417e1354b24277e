/*
 * Carries out the rule actions that edit a message: changing a header field or the subject, adding
 * a report, wrapping the mail as an attachment, deleting attached files and turning the body into
 * plain text. Four of them keep their settings in an ini section; the user text of the last two is
 * not stored. Perform clears the explanation of the run before, copies the settings, edits the
 * message under its MessageLock and records explanation lines. Validate's reason, empty when the
 * action is valid, feeds Describe. Every Perform here returns false, changed or not, so the result
 * says nothing about success.
 */
#include "processing/editing_actions.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "classify/framework/test_base.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_header.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "message/mime_words.h"
#include "message/simple_html.h"

namespace halvorn {

namespace {

constexpr int kEditLevelAsLast = -1;
constexpr int kEditNoteLevel = 1;
constexpr const char* kQuoteMark = "\"";

// These names are the stored format: after renaming one, settings saved earlier load as if the key
// were missing. Value and Append serve both the tag and the subject action, UserText both the
// report and the attachment action.
constexpr const char* kEditTagKey = "TagToModify";
constexpr const char* kEditValueKey = "Value";
constexpr const char* kEditAppendKey = "Append";
constexpr const char* kEditUserTextKey = "UserText";
constexpr const char* kEditIncludeTestTextKey = "IncludeTestText";
constexpr const char* kEditLocationKey = "Location";
constexpr const char* kEditDetailLevelKey = "DetailLevel";
constexpr const char* kEditIncludePlainTextKey = "IncludePlainText";

// These two header names are written into the mail itself: the first with the number of deleted
// files, the second with "True".
constexpr const char* kEditDeletedAttachmentsHeader = "X-Quor-Deleted-Attachments";
constexpr const char* kEditMadePlainTextHeader = "X-Quor-Made-Plain-Text";
constexpr const char* kEditUnnamedAttachment = "Un-named Attachment";

// What a section without the key loads as.
constexpr bool kEditMissingTagAppend = true;
// A report section without any of its keys therefore loads as: test text included, location 0,
// detail level 2 and no user text.
constexpr bool kEditMissingIncludeTestText = true;
constexpr int kEditMissingLocation = 0;
constexpr int kEditMissingDetailLevel = 2;
constexpr bool kEditMissingIncludePlainText = true;

// The display names of TReportAction's locations, for Describe.
constexpr const char* kEditLocationNames[] = {"Additional information", "Attachment information",
                                              "Match information", "Quorvantis Categories ",
                                              "General information"};

// The reason of an invalid action in the first group of descriptions: it
// goes in front of what the action would do.
std::string EditWithIncompletePrefix(const std::string& reason, const std::string& text) {
  // An action without a name, for example, reads "THIS ACTION IS INCOMPLETE/INVALID because has no
  // name.", then a line break and the normal description.
  if (reason.empty()) return text;
  return "THIS ACTION IS INCOMPLETE/INVALID because " + reason + "." + kCrLf + text;
}

std::string EditNoNameReason(const TAction& action) {
  return action.Name().empty() ? "has no name" : "";
}

// Text keys: an empty value is not written.
void EditWriteText(TQuorIniFile& ini, const std::string& section, const char* key,
                   const std::string& value) {
  // Loading reads an absent text key as "", so leaving the empty value out gives the same setting
  // back.
  if (!value.empty()) ini.WriteString(section, key, value);
}

// The result of TryReadBool is ignored: the default stands because value already holds it, which
// relies on a failed read leaving value alone.
bool EditReadBool(TQuorIniFile& ini, const std::string& section, const char* key, bool missing) {
  bool value = missing;
  ini.TryReadBool(section, key, value);
  return value;
}

// Unlike the bool reader, this sets the default again after a failed read, so whatever the try
// left in value does not count.
int EditReadInteger(TQuorIniFile& ini, const std::string& section, const char* key, int missing) {
  std::int32_t value = missing;
  if (!ini.TryReadInteger(section, key, value)) value = missing;
  return value;
}

// The tag names a header field that can be written: the name as the header
// stores it (its first ":" a blank, trimmed) is printable ASCII without
// blanks or colons. Any other name would write a line that no reader takes
// for a field, and a reader that stops the header there takes the rest of
// the header for the body.
bool IsWritableFieldName(const std::string& tag) {
  // Only the first colon is forgiven. "X-Tag:" becomes "X-Tag " and, trimmed, "X-Tag", which
  // passes; "X-Tag: a" keeps blanks inside and fails, and "a:b:c" fails on the blank its first
  // colon turned into. A name of just ":" ends up empty and is refused.
  std::string name = tag;
  if (const std::size_t colon = name.find(':'); colon != std::string::npos) name[colon] = ' ';
  name = TrimText(name);
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126 || c == ':') return false;
  }
  return true;
}

// A text of the sender's for an HTML line: shown as it reads, bytes kept.
std::string EditSenderText(std::string_view text) {
  return HtmlAttributeEscape(text);
}

// An attachment name for an HTML line, escaped as the protection action
// escapes the names it lists.
std::string EditShownName(const std::string& name) {
  // HtmlEscape changes its argument in place, so it works on a copy and the caller's name stays as
  // it was for further use.
  std::string shown = name;
  HtmlEscape(shown);
  return shown;
}

// The note of the message-changing actions when the user gave no text of
// their own: why, from the rule's comments (a line of their own) or from the
// test's name.
void EditAddReasonLines(TSimpleHtml& note, const std::string& userText, const std::string& comments,
                        const std::string& byRule, const std::string& byTest) {
  // The first text that is not empty wins: the user's own, then the rule's comments, then the
  // test's name. The comments take two lines, the other cases one.
  if (!userText.empty()) {
    note.AddLine(userText, kEditNoteLevel, kHtmlKindAll, true);
  } else if (!comments.empty()) {
    note.AddLine(byRule, kEditNoteLevel, kHtmlKindAll, true);
    note.AddLine(comments, kEditNoteLevel, kHtmlKindAll, true);
  } else {
    note.AddLine(byTest, kEditNoteLevel, kHtmlKindAll, true);
  }
}

// The user's text lands on a third line, below the description and the sentence that introduces
// it.
std::string EditWithUserTextExplanation(const std::string& text, const std::string& userText) {
  if (userText.empty()) return text;
  return text + kCrLf + "And add the following explanation to body of the e-mail:" + kCrLf +
         userText;
}

}  // namespace

// ---------------------------------------------------------------------------
// TModifyTagAction

void TModifyTagAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const TModifyTagSettings s = Settings();
  const std::string section = SectionName();
  EditWriteText(ini, section, kEditTagKey, s.TagToModify);
  EditWriteText(ini, section, kEditValueKey, s.Value);
  ini.WriteBool(section, kEditAppendKey, s.Append);
}

void TModifyTagAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  // Every field is filled from the file or from its default and the whole is handed over in one
  // call, so nothing of the settings held before a load survives it.
  TModifyTagSettings s;
  s.TagToModify = ini.ReadString(section, kEditTagKey, "");
  s.Value = ini.ReadString(section, kEditValueKey, "");
  s.Append = EditReadBool(ini, section, kEditAppendKey, kEditMissingTagAppend);
  SetSettings(s);
}

std::string TModifyTagAction::Validate() {
  // Only the first reason found is reported. The check of the field name comes last, so an empty
  // tag gets its own message and not the one about an invalid header name.
  if (Name().empty()) return "has no name";
  const TModifyTagSettings s = Settings();
  if (s.TagToModify.empty()) return "tag to modify has not been specified";
  if (s.Value.empty()) return "value to assign to tag has not been specified";
  if (!IsWritableFieldName(s.TagToModify)) return "tag to modify is not a valid header name";
  return {};
}

std::string TModifyTagAction::Describe() {
  const TModifyTagSettings s = Settings();
  const std::string text =
      s.Append ? "Append " + std::string(kQuoteMark) + s.Value + kQuoteMark + " to header tag " +
                     kQuoteMark + s.TagToModify + kQuoteMark + "."
               : "Set header tag " + std::string(kQuoteMark) + s.TagToModify + kQuoteMark + " to " +
                     kQuoteMark + s.Value + kQuoteMark + ".";
  return EditWithIncompletePrefix(Validate(), text);
}

bool TModifyTagAction::Perform(TEmailMsg& msg, TTest& /*test*/, const std::string& /*ruleComments*/,
                               const std::string& /*ruleName*/) {
  ClearExplanation();
  // One copy of the settings serves the whole run, so the explanation names the same tag and value
  // that went into the header.
  const TModifyTagSettings s = Settings();
  // Not performed by the rule engine (Validate says why); a caller that
  // performs it all the same changes nothing.
  if (!IsWritableFieldName(s.TagToModify)) return false;
  std::string line;
  {
    // The guard spans reading the old value and writing the new one, so no other holder of the
    // lock can change the field in between. The header pointer is used only inside this block.
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    // Leaving here adds no explanation, so the one cleared above stays empty.
    if (header == nullptr) return false;
    std::string current;
    const bool present = header->GetValue(s.TagToModify, current);
    // Appending to a tag the message lacks falls to the other branch, which creates the field with
    // Value alone.
    if (s.Append && present) {
      // The old value comes from the mail, so it is escaped for the explanation, which is HTML.
      // The header below gets the unescaped text.
      line = "Appended " + std::string(kQuoteMark) + s.Value + kQuoteMark +
             " to the original value " + kQuoteMark + EditSenderText(current) + kQuoteMark +
             " of the tag: " + s.TagToModify;
      // Nothing is put between the old and the new text: "abc" with the Value "def" becomes
      // "abcdef", so a wanted blank must be part of Value. The raw form is fetched as well because
      // ReencodedValue takes it beside the joined text.
      std::string raw;
      header->GetRawValue(s.TagToModify, raw, true);
      header->SetValue(s.TagToModify, ReencodedValue(raw, current + s.Value));
    } else {
      line = present ? "Replaced the value " + std::string(kQuoteMark) + EditSenderText(current) +
                           kQuoteMark + " with " + kQuoteMark + s.Value + kQuoteMark +
                           " for the tag: " + s.TagToModify
                     : "Created a new tag " + std::string(kQuoteMark) + s.TagToModify + kQuoteMark +
                           " with the value " + kQuoteMark + s.Value + kQuoteMark;
      header->SetValue(s.TagToModify, s.Value);
    }
  }
  // The line holds its own copy of the old value, so it can be added after the message lock is
  // released.
  AddExplanation(line, kEditLevelAsLast);
  return false;
}

// ---------------------------------------------------------------------------
// TModifySubjectLineAction

void TModifySubjectLineAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const TModifySubjectSettings s = Settings();
  const std::string section = SectionName();
  EditWriteText(ini, section, kEditValueKey, s.Value);
  ini.WriteBool(section, kEditAppendKey, s.Append);
}

void TModifySubjectLineAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  TModifySubjectSettings s;
  s.Value = ini.ReadString(section, kEditValueKey, "");
  // A missing key means false here, while the tag action takes it as true.
  s.Append = EditReadBool(ini, section, kEditAppendKey, false);
  SetSettings(s);
}

std::string TModifySubjectLineAction::Validate() {
  if (Name().empty()) return "has no name";
  if (Settings().Value.empty()) return "new value for subject line has not been supplied.";
  return {};
}

std::string TModifySubjectLineAction::Describe() {
  const TModifySubjectSettings s = Settings();
  // Without Append the value goes in front of the subject; neither mode replaces the subject, in
  // contrast to the tag action.
  const std::string text =
      s.Append ? "Append " + std::string(kQuoteMark) + s.Value + kQuoteMark + " to subject line."
               : "Add " + std::string(kQuoteMark) + s.Value + kQuoteMark +
                     " to the begining of the subject line.";
  return EditWithIncompletePrefix(Validate(), text);
}

bool TModifySubjectLineAction::Perform(TEmailMsg& msg, TTest& /*test*/,
                                       const std::string& /*ruleComments*/,
                                       const std::string& /*ruleName*/) {
  ClearExplanation();
  const TModifySubjectSettings s = Settings();
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    if (header == nullptr) return false;
    // Whether the field was found is not looked at: raw starts empty and a mail without a subject
    // takes the same path. Both helpers get the raw form, not the decoded text.
    std::string raw;
    header->GetRawValue("Subject", raw, true);
    header->SetValue("Subject",
                     s.Append ? AppendedSubject(raw, s.Value) : TaggedSubject(raw, s.Value));
  }
  AddExplanation(s.Append ? "Appended " + std::string(kQuoteMark) + s.Value + kQuoteMark +
                                " to the subject line"
                          : "Added " + std::string(kQuoteMark) + s.Value + kQuoteMark +
                                " to the begining of the subject line",
                 kEditLevelAsLast);
  return false;
}

// ---------------------------------------------------------------------------
// TReportAction

void TReportAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const TReportSettings s = Settings();
  const std::string section = SectionName();
  EditWriteText(ini, section, kEditUserTextKey, s.UserText);
  ini.WriteBool(section, kEditIncludeTestTextKey, s.IncludeTestText);
  ini.WriteInteger(section, kEditLocationKey, s.Location);
  ini.WriteInteger(section, kEditDetailLevelKey, s.DetailLevel);
}

void TReportAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  TReportSettings s;
  s.UserText = ini.ReadString(section, kEditUserTextKey, "");
  s.IncludeTestText =
      EditReadBool(ini, section, kEditIncludeTestTextKey, kEditMissingIncludeTestText);
  // The number is taken as it stands in the file, without a range check, so Describe and Perform
  // each check it before using it.
  s.Location = EditReadInteger(ini, section, kEditLocationKey, kEditMissingLocation);
  s.DetailLevel = EditReadInteger(ini, section, kEditDetailLevelKey, kEditMissingDetailLevel);
  SetSettings(s);
}

std::string TReportAction::Validate() {
  if (Name().empty()) return "has no name";
  const TReportSettings s = Settings();
  // Either source of text is enough; the action is refused only when it would have nothing to say.
  if (!s.IncludeTestText && s.UserText.empty())
    return "no user text was supplied and automaticly generated text was not requested";
  return {};
}

std::string TReportAction::Describe() {
  const TReportSettings s = Settings();
  std::string text;
  if (!s.IncludeTestText)
    text = "Add text " + std::string(kQuoteMark) + s.UserText + kQuoteMark + " to e-mail.";
  else if (!s.UserText.empty())
    text = "Add an automatically generated report to e-mail. As well as the text " +
           std::string(kQuoteMark) + s.UserText + kQuoteMark + ".";
  else
    text = "Add an automatically generated report to e-mail.";
  text += " In the category " + std::string(kQuoteMark);
  // The check keeps a number outside the range from indexing past the table of names; such a
  // location shows as an empty pair of quotes. The table and kReportLocationLast must grow
  // together.
  if (s.Location >= 0 && s.Location <= kReportLocationLast) text += kEditLocationNames[s.Location];
  text += std::string(kQuoteMark) + ". Detail level is " + std::to_string(s.DetailLevel);
  return EditWithIncompletePrefix(Validate(), text);
}

bool TReportAction::Perform(TEmailMsg& msg, TTest& test, const std::string& /*ruleComments*/,
                            const std::string& /*ruleName*/) {
  ClearExplanation();
  const TReportSettings s = Settings();
  // The report lives on the heap because one location takes it over whole; for the others it is
  // freed when Perform returns.
  auto report = std::make_unique<TSimpleHtml>();
  if (s.IncludeTestText) *report = test.Explanation();
  // The empty line separates the test's text from the user's, so it is added only when both are
  // there.
  if (!s.UserText.empty() && !report->Empty())
    report->AddLine("", kEditLevelAsLast, kHtmlKindAll, true);
  report->AddLine(s.UserText, kEditLevelAsLast, kHtmlKindAll, true);
  // The opening tag is inserted after the text lines are in place, and the closing one follows at
  // the end, so the pair encloses the whole report.
  report->InsertLine(0, "<font size=-1>", s.DetailLevel, kHtmlKindAll, true);
  report->AddLine("</font>", kEditLevelAsLast, kHtmlKindAll, true);
  // The lines copied from the test bring levels of their own; these are overwritten so that the
  // report, font tags included, has the one detail level the user chose.
  for (int i = 0; i < report->Count(); ++i) report->SetLevel(i, s.DetailLevel);

  AddExplanation("Added the following text into the email: <blockquote>", kEditLevelAsLast);
  // The lines are copied into the explanation before the report is moved away below. The closing
  // tag joins the last line instead of getting its own: with three lines, the one at index 2
  // carries it.
  for (int i = 0; i < report->Count(); ++i) {
    std::string line = (*report)[i];
    if (i + 1 == report->Count()) line += "</blockquote>";
    AddExplanation(line, report->GetLevel(i), report->GetKind(i), false);
  }

  // A location outside the known range leaves the message untouched.
  if (s.Location < kReportLocationNotes || s.Location > kReportLocationLast) return false;
  TCriticalSectionGuard guard(msg.MessageLock());
  // At this location the report joins the list as a fragment of its own, and the pointer is empty
  // after the move, hence the return.
  if (s.Location == kReportLocationNotes) {
    msg.AdditionalInfo().Add(std::move(report));
    return false;
  }
  // Location 2, for example, adds the lines to the match information. The last branch needs no
  // test of its own, because the range check above has let nothing else through.
  TSimpleHtml& fragment = s.Location == 1   ? msg.AttachmentInfo()
                          : s.Location == 2 ? msg.MatchInfo()
                          : s.Location == 3 ? msg.CategoryInfo()
                                            : msg.GeneralInfo();
  for (int i = 0; i < report->Count(); ++i) fragment.AddItem(report->Item(i));
  return false;
}

// ---------------------------------------------------------------------------
// TMakeAttachmentAction

void TMakeAttachmentAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const TMakeAttachmentSettings s = Settings();
  const std::string section = SectionName();
  EditWriteText(ini, section, kEditUserTextKey, s.UserText);
  ini.WriteBool(section, kEditIncludePlainTextKey, s.IncludePlainText);
}

void TMakeAttachmentAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  TMakeAttachmentSettings s;
  s.UserText = ini.ReadString(section, kEditUserTextKey, "");
  s.IncludePlainText =
      EditReadBool(ini, section, kEditIncludePlainTextKey, kEditMissingIncludePlainText);
  SetSettings(s);
}

// Only a missing name makes this action invalid: an empty user text is allowed, as Perform then
// writes an explanation itself.
std::string TMakeAttachmentAction::Validate() {
  return EditNoNameReason(*this);
}

std::string TMakeAttachmentAction::Describe() {
  const TMakeAttachmentSettings s = Settings();
  std::string text =
      "Convert the e-mail to an attachment.  This means that any HTML contents will not run "
      "automatically when opened.";
  if (s.IncludePlainText)
    text += std::string(kCrLf) +
            "The inline portion of the e-mail will be converted to plain text and displayed "
            "inline.";
  text += kCrLf;
  text += s.UserText.empty()
              ? std::string("An automatically generated explanation will also be added to e-mail.")
              : "The following text will also be added to the incoming e-mail: " +
                    std::string(kQuoteMark) + s.UserText + kQuoteMark + ".";
  return EditWithIncompletePrefix(Validate(), text);
}

bool TMakeAttachmentAction::Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
                                    const std::string& /*ruleName*/) {
  ClearExplanation();
  const TMakeAttachmentSettings s = Settings();
  const std::string testName = test.Name();

  auto note = std::make_unique<TSimpleHtml>();
  // The note is the HTML form of the reason; the intro below gives the same reason as plain text
  // with CR LF line ends. Both follow the same order of choice, so a change to one needs the same
  // change in the other.
  EditAddReasonLines(
      *note, s.UserText, ruleComments,
      "<font color=red> Halvorn converted this e-mail into an attachment due to the "
      "rule:</font>",
      "<font color=red> Halvorn converted this e-mail into an attachment due to the test " +
          std::string(kQuoteMark) + testName + kQuoteMark + ".</font>");
  // The lines must be copied now, since the note is moved into the message further down and cannot
  // be read after that.
  for (int i = 0; i < note->Count(); ++i)
    AddExplanation((*note)[i], note->GetLevel(i), note->GetKind(i), false);

  std::string intro;
  if (!s.UserText.empty()) {
    intro = s.UserText + kCrLf;
  } else if (!ruleComments.empty()) {
    intro = std::string("Halvorn has converted this e-mail into an attachment due to the rule:") +
            kCrLf + ruleComments + kCrLf;
  } else {
    intro = "Halvorn has converted this e-mail into an attachment due to the test " +
            std::string(kQuoteMark) + testName + kQuoteMark + "." + kCrLf;
  }
  // The heading for the plain text is left out when the user wrote a text of their own. With rule
  // comments "Big mail" and IncludePlainText, the intro is the reason line, "Big mail", this
  // heading and an empty line.
  if (s.UserText.empty() && s.IncludePlainText)
    intro += std::string("The plain text of the attached e-mail is as follows:") + kCrLf;
  intro += kCrLf;

  // The texts are finished before the lock is taken, so it is held only for the two changes to the
  // message, which other holders of the lock see together.
  TCriticalSectionGuard guard(msg.MessageLock());
  msg.AdditionalInfo().Add(std::move(note));
  msg.WrapAsAttachment(s.IncludePlainText, intro);
  return false;
}

// ---------------------------------------------------------------------------
// TDeleteAttachmentsAction

std::string TDeleteAttachmentsAction::UserText() const {
  // The returned copy is made before the guard lets go, so a SetUserText on another thread cannot
  // change the text while it is being copied.
  TCriticalSectionGuard guard(ActionLock());
  return FUserText;
}

void TDeleteAttachmentsAction::SetUserText(const std::string& text) {
  TCriticalSectionGuard guard(ActionLock());
  FUserText = text;
}

void TDeleteAttachmentsAction::SaveToIni(TQuorIniFile& ini) {
  // Only what the base class writes is saved; the user text is not, and a load clears it. It
  // therefore lasts until the next load.
  TAction::SaveToIni(ini);
}

void TDeleteAttachmentsAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  SetUserText("");
}

std::string TDeleteAttachmentsAction::Describe() {
  // An invalid action shows only the reason here, in place of the description, unlike the actions
  // above, which show both.
  const std::string reason = Validate();
  if (!reason.empty()) return "This action is invalid because " + reason + ".";
  return EditWithUserTextExplanation("Permanently delete all email attachments.", UserText());
}

bool TDeleteAttachmentsAction::Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
                                       const std::string& /*ruleName*/) {
  ClearExplanation();
  // The user text is read before the message lock is taken, so the action's lock taken in UserText
  // is not held together with it.
  const std::string userText = UserText();
  const std::string testName = test.Name();

  TStringList names;
  TSimpleHtml block;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    // The files of the top level, from the last to the first, listed before
    // any goes: taking a seal off moves parts about.
    std::vector<std::pair<TEmailMsgPart*, std::string>> files;
    TEmailMsgPartCollection& top = msg.GetParts();
    // Going backwards also sets the order of the list the reader sees: with a.doc before b.pdf in
    // the mail, b.pdf is named first.
    for (int i = top.Count() - 1; i >= 0; --i) {
      TEmailMsgPart* part = top.Items(i);
      // A multipart part that opens its level carries the header above it,
      // and a signature or an opaque seal is no file of the reader's.
      if (part == nullptr || part->Header() == nullptr || part->IsPreamble() ||
          part->IsSignaturePart() || part->IsOpaqueSeal())
        continue;
      TEmailHeader* header = part->Header();
      std::string name;
      const bool named = header->GetAttachmentName(name) && !name.empty();
      // The body of a single-part message carries the top header; without
      // a Content-Type it reads as an attachment, so only a named one is.
      if (!named && header == msg.GetHeader()) continue;
      if (!header->IsAttachment() && !header->IsInlineAttachment()) continue;
      files.emplace_back(part, named ? name : std::string(kEditUnnamedAttachment));
    }
    std::vector<TEmailMsgPart*> gone;
    for (const auto& [part, name] : files) {
      // This test must come before any use of part: the pointer may belong to a part that went
      // with an earlier seal, and comparing addresses is all that may be done with it.
      if (std::find(gone.begin(), gone.end(), part) != gone.end()) continue;
      // The user asked for every file to go: a seal around one goes with it,
      // and the file may go with the seal (the signed content of a signed
      // message is freed with it when it is not what takes the body's place).
      bool removed = false;
      // Taking the seal off can add this very part to gone, so the list is searched again.
      // RemovePart must then not be called for it.
      if (part->IsSealed()) {
        msg.TakeSealOff(part, gone);
        removed = std::find(gone.begin(), gone.end(), part) != gone.end();
      }
      if (!removed) {
        // The collection is asked for anew, because the seal step may have moved parts. A part it
        // does not remove is neither named nor counted.
        if (!msg.GetParts().RemovePart(part)) continue;
        gone.push_back(part);
      }
      // A file that went together with its seal arrives here too, so it is named and counted like
      // one removed directly.
      names.Add(name);
      block.AddLine("[" + std::string(kQuoteMark) + EditShownName(name) + kQuoteMark + "]",
                    kEditNoteLevel, kHtmlKindAll, true);
      AddExplanation(" - " + EditShownName(name), kEditLevelAsLast);
    }
    const int n = names.Count();
    if (n > 0) {
      // A message that lost no file skips this block, so its body and checksums stay as they are.
      msg.ClearCheckSums();
      msg.BodyEdited();
      // The list must still reach the reader.
      msg.EnsureTextPart();
      // The sentence needs the final count, so it is inserted in front of the name lines
      // afterwards. One file gets the singular wording; two give "The following 2 attached files".
      block.InsertLine(0,
                       n == 1 ? std::string("The following attached file was deleted by Halvorn. "
                                            "See report for backup with attachments intact.")
                              : "The following " + std::to_string(n) +
                                    " attached files were deleted by Halvorn. See report for "
                                    "backup with attachments intact.",
                       10, kHtmlKindAll, true);
      block.AddBr();
      block.AddBr();
      msg.InsertUserText(block, true, false);
    }
    // The header is fetched again after the removals and not kept from before. The count is
    // written even when it is 0, so the field marks that the action ran.
    if (TEmailHeader* header = msg.GetHeader())
      header->SetValue(kEditDeletedAttachmentsHeader, std::to_string(n));
    if (n > 0) {
      TStringList shown;
      for (int i = 0; i < n; ++i) shown.Add(names[i]);
      // The names are joined first and escaped once as a whole, so whatever CommaText adds between
      // them is escaped too. The names in the list are still unescaped, which avoids escaping
      // twice.
      const std::string list = EditShownName(shown.CommaText());
      // The bracket opened here is closed by the ending of either reason line below. When the user
      // gave a text, that text stands alone and this line is not used.
      const std::string start =
          "<font color=red> Halvorn deleted " + std::to_string(n) + " attachments (" + list;
      auto note = std::make_unique<TSimpleHtml>();
      EditAddReasonLines(*note, userText, ruleComments,
                         start + ") from this e-mail due to the rule:</font>",
                         start + ") from this e-mail due to the test " + kQuoteMark + testName +
                             kQuoteMark + ".</font>");
      note->AddBr();
      msg.AdditionalInfo().Add(std::move(note));
    }
  }
  // Without this line the explanation would be empty when no file was removed, as the loop adds
  // one line for each file.
  if (names.Empty()) AddExplanation("No files were deleted.", kEditLevelAsLast);
  return false;
}

// ---------------------------------------------------------------------------
// TMakePlainTextAction

std::string TMakePlainTextAction::UserText() const {
  TCriticalSectionGuard guard(ActionLock());
  return FUserText;
}

void TMakePlainTextAction::SetUserText(const std::string& text) {
  TCriticalSectionGuard guard(ActionLock());
  FUserText = text;
}

void TMakePlainTextAction::SaveToIni(TQuorIniFile& ini) {
  // As with the deletion of attachments, the user text is not written to the file, and loading
  // sets it back to empty.
  TAction::SaveToIni(ini);
}

void TMakePlainTextAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  SetUserText("");
}

std::string TMakePlainTextAction::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return "This action is invalid because " + reason + ".";
  return EditWithUserTextExplanation(
      "Remove any formatting (HTML) and convert the contents of the e-mail into plain text.",
      UserText());
}

bool TMakePlainTextAction::Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
                                   const std::string& /*ruleName*/) {
  ClearExplanation();
  const std::string userText = UserText();
  AddExplanation(userText.empty()
                     ? std::string("Email was converted into plain text.")
                     : "Email was converted into plain text along with the following explantaion: "
                       "<Blockquote>" +
                           userText + "</Blockquote>",
                 kEditLevelAsLast);
  // The lock is held to the end, so the conversion, the marking header and the note appear as one
  // change to other holders of the lock.
  TCriticalSectionGuard guard(msg.MessageLock());
  // When nothing is converted, the message gets neither the header nor a note for the reader.
  if (!msg.ConvertToPlainText()) return false;
  // A message without a header still gets its note; only the mark is left out.
  if (TEmailHeader* header = msg.GetHeader()) header->SetValue(kEditMadePlainTextHeader, "True");
  auto note = std::make_unique<TSimpleHtml>();
  EditAddReasonLines(
      *note, userText, ruleComments,
      "<font color=red> Halvorn converted this e-mail to plain text due to the "
      "rule:</font>",
      "<font color=red> Halvorn converted this e-mail to plain text due to the test " +
          std::string(kQuoteMark) + test.Name() + kQuoteMark + ".</font>");
  note->AddBr();
  // The list takes ownership of the note, so it must be complete, with its closing break, before
  // this move.
  msg.AdditionalInfo().Add(std::move(note));
  return false;
}

}  // namespace halvorn
