/*
 * Tests an email's attachments against a configurable set of conditions and explains each one that
 * fires. Settings live in FSettings behind TestLock, and the methods that describe, save or
 * evaluate work from a copy taken by Settings. Evaluate first copies the attachment details out of
 * the message under its lock, then searches the names and checks the switches and thresholds on
 * that copy. One true condition is enough for a true result, and each adds its own line to the
 * explanation. The name setting does double duty: it selects a phrase list if one of that name
 * exists, and otherwise is itself the search text.
 */
#include "classify/simple/attach_name_check.h"

#include <utility>
#include <vector>

#include "classify/framework/value_tests.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/regex/phrase_wildcards.h"
#include "foundation/text/text_helpers.h"
#include "lists/file_extensions.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"

namespace halvorn {

namespace {

// Used for the headline that Evaluate puts above the reason lines, which all go in at
// kAttachLastLevel.
constexpr int kAttachHeadlineLevel = 10;
constexpr int kAttachLastLevel = -1;

// One row per switch, found by using the TSwitch value as an index. A row out of place would save
// one switch under another's key and describe it with the wrong sentence.
struct TAttachSwitchText {
  // The ini key for the switch. If it changes, a value saved under the old key is no longer found,
  // and loading leaves the switch as it was.
  const char* Key;
  const char* Sentence;  // its short form: " or " and the sentence in lower case
};

// In TSwitch order.
constexpr TAttachSwitchText kAttachSwitches[TAttachNameCheck::kSwitchCount] = {
    {"MultipleFileNames", "Attachment has multiple file names"},
    {"NoFileName", "Attachment has no file name"},
    {"MultipleFileExt", "Attachment has multiple file extensions"},
    {"MultipleSpacesInFileName", "Attachment has multiple spaces in it's file name"},
    {"BenignFileExtDangerousFileExt",
     "Attachment has a benign file extension hiding a dangerous one"},
    {"QuorFlaggedAsVirus", "Attachment has been flagged as a virus by Quorvantis"},
    {"DifExtOnDifNames", "Attachment has more than one name with differing file extensions"},
    {"IsInline", "Attachment will be activated as soon as the message is viewed"},
    {"MimeRiskLowerThanExtRisk",
     "Attachment has a MIME risk level lower than it's file extension would indicate"},
    {"InlineAndVeryHigh",
     "Attachment will be activated as soon as the message is viewed and is very dangerous"},
    {"MultipleSpacesAndVeryHigh",
     "Attachment has multiple spaces in it's file name and the risk level of the file type is "
     "very high"},
    {"MultipleSpacesAndHigh",
     "Attachment has multiple spaces in it's file name and the risk level of the file type is "
     "high"},
    {"MultipleSpacesAndModerate",
     "Attachment has multiple spaces in it's file name and the risk level of the file type is "
     "moderate"},
    {"InlineAndHigh",
     "Attachment will be activated as soon as the message is viewed and is dangerous"},
    {"InlineAndModerate",
     "Attachment will be activated as soon as the message is viewed and is moderately risky"},
    {"CLSIDFileExtension", "Attachment type is identified by class id rather than file extension"},
};


// What Evaluate needs of one attachment, copied under the message's lock.
struct TAttachmentFacts {
  std::string Name;  // GetAttachmentName
  // Each flag is the return value of the matching header getter. The names below count only where
  // their flag is true.
  bool HasType = false, HasContentId = false, HasDisposition = false;
  std::string TypeName, ContentId, DispositionName;
  bool Inline = false;  // an inline attachment
  bool AttachedMessage = false;
  bool MultipleFileNames = false, NoFileName = false, MultipleExtensions = false,
       ConsecutiveSpaces = false, HiddenExtension = false, QchVirus = false,
       DifferingExtensions = false, SafeMimeUnsafeType = false, ClassId = false;
  std::int32_t Risk = -1, Danger = 0, UserVotes = 0;
};

// The top-level attachments and inline attachments of the message.
std::vector<TAttachmentFacts> AttachmentFacts(TEmailMsg& msg) {
  // The lock is held only while plain values are copied. No part or header pointer leaves this
  // function, so the matching and text building that follow need no message lock.
  std::vector<TAttachmentFacts> facts;
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailMsgPartCollection& parts = msg.GetParts();
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    // A slot without a part, or a part without a header, is passed over rather than ending the
    // walk.
    TEmailHeader* header = part != nullptr ? part->Header() : nullptr;
    if (header == nullptr) continue;
    // Being inline is enough to qualify, even when IsAttachment says no. The answer is kept
    // because the inline conditions in Evaluate need it.
    const bool isInline = header->IsInlineAttachment();
    if (!header->IsAttachment() && !isInline) continue;
    TAttachmentFacts f;
    header->GetAttachmentName(f.Name);
    f.HasType = header->GetAttachmentNameFromType(f.TypeName);
    f.HasContentId = header->GetAttachmentNameFromContentId(f.ContentId);
    f.HasDisposition = header->GetAttachmentNameFromDisposition(f.DispositionName);
    f.Inline = isInline;
    f.AttachedMessage = header->IsRfc822Attachment();
    f.MultipleFileNames = part->MultipleFileNames;
    f.NoFileName = part->NoFileName;
    f.MultipleExtensions = part->MultipleExtensions;
    f.ConsecutiveSpaces = part->ConsecutiveSpaces;
    f.HiddenExtension = part->HiddenExtension;
    f.QchVirus = part->QchVirus;
    f.DifferingExtensions = part->DifferingExtensions;
    f.SafeMimeUnsafeType = part->SafeMimeUnsafeType;
    // Only the presence of a class id file type matters to the check, so the text itself is not
    // copied.
    f.ClassId = !part->ClassIdFileType.empty();
    f.Risk = part->FileRiskLevel;
    f.Danger = part->DangerPoints;
    f.UserVotes = part->AttachmentValue;
    facts.push_back(std::move(f));
  }
  return facts;
}

void AddAttachLine(TSimpleHtml& lines, const std::string& text) {
  lines.AddLine(text, kAttachLastLevel, kHtmlKindAll, true);
}

}  // namespace

// Every switch starts on, so a new check reports all the switch conditions until a setter or a
// loaded ini value turns some off.
TAttachNameCheck::TAttachNameCheck() {
  FSettings.Switches.fill(true);
}

// Returns a copy, so callers can work through many fields without holding the lock or seeing a
// setter's change halfway. Name is filled in on the copy from Name(), after the guard has been
// released.
TAttachNameCheck::TSettings TAttachNameCheck::Settings() const {
  TSettings settings;
  {
    TCriticalSectionGuard guard(TestLock());
    settings = FSettings;
  }
  settings.Name = Name();
  return settings;
}

// Takes a list name or plain search text alike. Which one it is gets decided by NamedList at each
// use, so a list created later under this name takes effect without setting it again.
void TAttachNameCheck::SetAttachmentName(const std::string& name) {
  TCriticalSectionGuard guard(TestLock());
  FSettings.AttachmentName = name;
}

void TAttachNameCheck::SetWarningLevel(std::int32_t level) {
  TCriticalSectionGuard guard(TestLock());
  FSettings.WarningLevel = level;
}

// Zero or less turns this threshold off, both in Describe and in Evaluate.
void TAttachNameCheck::SetDangerLevel(std::int32_t level) {
  TCriticalSectionGuard guard(TestLock());
  FSettings.DangerLevel = level;
}

// Zero or less turns the vote condition off.
void TAttachNameCheck::SetUserFlaggedAsVirus(std::int32_t count) {
  TCriticalSectionGuard guard(TestLock());
  FSettings.UserFlaggedAsVirus = count;
}

void TAttachNameCheck::SetSwitch(TSwitch which, bool on) {
  // The value is used as an array index, so one outside 0 to kSwitchCount - 1 is ignored.
  if (which < 0 || which >= kSwitchCount) return;
  TCriticalSectionGuard guard(TestLock());
  FSettings.Switches[static_cast<std::size_t>(which)] = on;
}

const char* TAttachNameCheck::SwitchKey(TSwitch which) {
  return which >= 0 && which < kSwitchCount ? kAttachSwitches[which].Key : "";
}

void TAttachNameCheck::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  // One copy serves all the writes, so the saved values belong to the same moment.
  const TSettings s = Settings();
  const std::string section = SectionName();
  ini.WriteString(section, "AttachmentName", s.AttachmentName);
  ini.WriteInteger(section, "WarningLevel", s.WarningLevel);
  ini.WriteInteger(section, "DangerLevel", s.DangerLevel);
  ini.WriteInteger(section, "UserFlaggedAsVirus", s.UserFlaggedAsVirus);
  for (int i = 0; i < kSwitchCount; ++i)
    ini.WriteBool(section, kAttachSwitches[i].Key, s.Switches[static_cast<std::size_t>(i)]);
}

void TAttachNameCheck::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  // Starting from the current settings means that a number or switch whose key is absent keeps its
  // present value.
  TSettings s = Settings();
  // Unlike the values below, a missing name does not keep the current one: it becomes empty, which
  // turns the name search off.
  s.AttachmentName = ini.ReadString(section, "AttachmentName", "");
  ini.TryReadInteger(section, "WarningLevel", s.WarningLevel);
  ini.TryReadInteger(section, "DangerLevel", s.DangerLevel);
  ini.TryReadInteger(section, "UserFlaggedAsVirus", s.UserFlaggedAsVirus);
  for (int i = 0; i < kSwitchCount; ++i) {
    bool on = false;
    if (ini.TryReadBool(section, kAttachSwitches[i].Key, on))
      s.Switches[static_cast<std::size_t>(i)] = on;
  }
  // Settings put the test's name into this copy. It is cleared so that FSettings doesn't hold a
  // second name that could go stale; Name() remains the source.
  s.Name.clear();
  // The lock is taken only to store the finished settings, not during the ini reads.
  TCriticalSectionGuard guard(TestLock());
  FSettings = std::move(s);
}

// Keeps the setting pointing at its list. Without this, NamedList would find nothing under the old
// name and the old name would be searched for as literal text.
void TAttachNameCheck::PhraseListRenamed(const std::string& newName, const std::string& oldName) {
  TCriticalSectionGuard guard(TestLock());
  if (FSettings.AttachmentName == oldName) FSettings.AttachmentName = newName;
}

// An empty test name is the only thing reported here. An empty attachment name is allowed, since
// the switches and thresholds work without it.
std::string TAttachNameCheck::Validate() {
  return Name().empty() ? std::string(kTestHasNoName) : std::string();
}

std::string TAttachNameCheck::GetNote() {
  return kWildcardNote;
}

namespace {

// The phrase list the name names; null when it names none.
std::shared_ptr<TPhrases> NamedList(const std::string& name) {
  if (name.empty()) return nullptr;
  // A missing global collection is treated like an unknown name. The caller gets a shared pointer
  // and holds it while it uses the list.
  const std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList();
  return lists ? lists->FindList(name) : nullptr;
}

}  // namespace

// Builds one sentence from the parts that are active, in the order name, switches, thresholds. The
// list lookup is made afresh, so the wording for the same name changes when a list of that name
// appears or goes away.
std::string TAttachNameCheck::Describe() {
  const TSettings s = Settings();
  std::string text;
  if (!s.AttachmentName.empty()) {
    text = NamedList(s.AttachmentName)
               ? "Attachment name matchs any text in the list " + DoubleQuoted(s.AttachmentName)
               : "Attachment name matchs the text " + DoubleQuoted(s.AttachmentName);
  }
  for (int i = 0; i < kSwitchCount; ++i) {
    if (!s.Switches[static_cast<std::size_t>(i)]) continue;
    std::string sentence = kAttachSwitches[i].Sentence;
    if (text.empty()) {
      text = sentence;
    } else {
      // Lowers the first letter for use in mid-sentence, which works because every sentence in the
      // table begins with "Attachment". With only NoFileName and IsInline on, the text is
      // "Attachment has no file name or attachment will be activated as soon as the message is
      // viewed".
      sentence[0] = 'a';
      text += " or " + sentence;
    }
  }
  // Each threshold: its sentence, or a line of its own joined with "or".
  auto add = [&text](const std::string& first, const std::string& rest) {
    text += text.empty() ? first : kCrLf + rest;
  };
  if (s.WarningLevel >= 0) {
    const std::string risk = FileRiskLevelName(s.WarningLevel);
    add("The risk level for the attachment file type is greater than or equal to " + risk,
        " or the risk level for the attachment file type is greater than or equal to " + risk);
  }
  if (s.DangerLevel > 0) {
    const std::string level = std::to_string(s.DangerLevel);
    add("The overall danger level for the attachment file type is greater than or equal to " +
            level,
        " or the overall danger level for the attachment file type is greater than or equal to " +
            level);
  }
  if (s.UserFlaggedAsVirus > 0) {
    const std::string count = std::to_string(s.UserFlaggedAsVirus);
    add("More than " + count + " users have categorized this attachment as a virus.",
        " or more than " + count + " users have categorized this attachment as a virus.");
  }
  return DescriptionWithReason(Validate(), text);
}

namespace {

// Looks for one search text in the header names of all attachments and stops at the first hit, so
// a call adds at most one line. listName serves only the wording and is empty for a plain text
// search.
bool MatchNames(const std::vector<TAttachmentFacts>& facts, const std::string& search,
                const std::string& listName, TSimpleHtml& lines) {
  // Covers both an unset attachment name and a blank entry in a list; neither may count as a
  // match.
  if (search.empty()) return false;
  // Must stay in the same order as the names array below, as the index n picks from both.
  const char* const headers[] = {"Content-Disposition", "Content-Type", "Content-ID"};
  for (const TAttachmentFacts& f : facts) {
    const std::pair<bool, const std::string*> names[] = {
        {f.HasDisposition, &f.DispositionName},
        {f.HasType, &f.TypeName},
        {f.HasContentId, &f.ContentId},
    };
    for (int n = 0; n < 3; ++n) {
      const std::string& name = *names[n].second;
      // A name takes part only if its header supplied it and it is not empty.
      if (!names[n].first || name.empty() || !WildcardFind(name, search, false)) continue;
      AddAttachLine(lines, "The search name " + DoubleQuoted(search) +
                               (listName.empty() ? "" : " from the list " + DoubleQuoted(listName)) +
                               " matched the name " + DoubleQuoted(name) + " specified in the " +
                               headers[n] + " tag of the attachment.");
      return true;
    }
  }
  return false;
}

}  // namespace

// Searches for a single text with a fresh copy of the attachment details. Evaluate calls
// MatchNames directly instead, so that a long list doesn't lock and read the message again for
// each entry.
bool TAttachNameCheck::MatchAttachmentNames(TEmailMsg& msg, const std::string& search,
                                            const std::string& listName, TSimpleHtml& lines) {
  return MatchNames(AttachmentFacts(msg), search, listName, lines);
}

bool TAttachNameCheck::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  // When this returns false there is nothing left to judge, and the value it left in answer is the
  // result.
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  // The whole evaluation uses this one copy, so a setter called meanwhile affects only later runs.
  const TSettings s = Settings();
  auto on = [&s](TSwitch which) { return s.Switches[static_cast<std::size_t>(which)]; };
  TSimpleHtml lines;
  auto judge = [&] {
    bool result = false;
    // Taken once and shared by the name search and the condition loop, so both see the same
    // attachments.
    const std::vector<TAttachmentFacts> facts = AttachmentFacts(msg);
    // The name search. A list is purged once and its entries walked as
    // they stood then: purging inside the walk moved entries under it.
    if (const std::shared_ptr<TPhrases> list = NamedList(s.AttachmentName)) {
      list->PurgeExpired();
      const TStringList entries = list->EntryTexts();
      for (int i = 0; i < entries.Count() && !result; ++i)
        result = MatchNames(facts, entries[i], s.AttachmentName, lines);
    } else {
      // Reached when the name is empty or names no list. An empty name makes MatchNames return
      // false, leaving the outcome to the conditions below.
      result = MatchNames(facts, s.AttachmentName, {}, lines);
    }
    // Runs on after a hit, including one from the name search, so the explanation lists every
    // reason found and not just the first.
    for (const TAttachmentFacts& f : facts) {
      // Looked at between attachments, so one already begun is reported in full.
      if (abort != nullptr && abort->load()) break;
      const std::string n = DoubleQuoted(f.Name);
      // Adds the reason and sets the result together, so a condition can't fire without an
      // explanation line.
      auto found = [&](const std::string& line) {
        AddAttachLine(lines, line);
        result = true;
      };
      if (on(swMultipleFileNames) && f.MultipleFileNames) {
        std::string line = "Multiple file names found for attachment " + n;
        // Adds the header names that differ from the main one. With main name a.txt, type name
        // a.txt and disposition name b.exe, the line ends in "a.txt"/"b.exe". The header names are
        // not compared with each other, so one given by two headers is listed twice.
        for (const auto& [present, other] :
             {std::pair{f.HasType, &f.TypeName}, std::pair{f.HasContentId, &f.ContentId},
              std::pair{f.HasDisposition, &f.DispositionName}})
          if (present && *other != f.Name) line += "/" + DoubleQuoted(*other);
        found(line + ".");
      }
      // An attached message is exempt from the missing name condition.
      if (on(swNoFileName) && f.NoFileName && !f.AttachedMessage)
        found("No file name found for attachment.");
      if (on(swMultipleFileExt) && f.MultipleExtensions)
        found("Multiple file extensions found in name of attachment " + n + ".");
      if (on(swMultipleSpacesInFileName) && f.ConsecutiveSpaces)
        found("Multiple spaces found in name of attachment " + n + ".");
      if (on(swBenignFileExtDangerousFileExt) && f.HiddenExtension)
        found("Benign file extension found hiding dangerous file extension in attachment " + n +
              ".");
      if (on(swQuorFlaggedAsVirus) && f.QchVirus)
        found("Quorvantis has categorized attachment " + n + " as a virus.");
      if (on(swDifExtOnDifNames) && f.DifferingExtensions)
        found("More than one name was supplied for attachment " + n +
              ", and these names had different file extensions.");
      if (on(swIsInline) && f.Inline)
        found("Attachment " + n +
              ", was set to be opened when the email was viewed (i.e. Inline).");
      if (on(swMimeRiskLowerThanExtRisk) && f.SafeMimeUnsafeType)
        found("Attachment " + n + ", had a safe MIME type for an unsafe file type.");
      // At most one line comes from this chain, because each branch needs a different risk value.
      // With risk 2 and only InlineAndModerate on, nothing is added: a higher risk does not fall
      // through to a lower tier.
      if (f.Inline) {
        const std::string opened = " and it was set to be opened when the email was viewed.";
        if (on(swInlineAndVeryHigh) && f.Risk == 3)
          found("The risk level of attachment " + n + " is very high" + opened);
        else if (on(swInlineAndHigh) && f.Risk == 2)
          found("The risk level of attachment " + n + " is high" + opened);
        else if (on(swInlineAndModerate) && f.Risk == 1)
          found("The risk level of attachment " + n + " is moderate" + opened);
      }
      // Works like the inline chain but separately from it, so an inline attachment with spaces in
      // its name can get a line from both.
      if (f.ConsecutiveSpaces) {
        const std::string spaces = " and it has multiple spaces in the file name.";
        if (on(swMultipleSpacesAndVeryHigh) && f.Risk == 3)
          found("The risk level of attachment " + n + " is very high" + spaces);
        else if (on(swMultipleSpacesAndHigh) && f.Risk == 2)
          found("The risk level of attachment " + n + " is high" + spaces);
        else if (on(swMultipleSpacesAndModerate) && f.Risk == 1)
          found("The risk level of attachment " + n + " is moderate" + spaces);
      }
      if (on(swCLSIDFileExtension) && f.ClassId)
        found("Attachment " + n +
              ", had a class id indicating it's file type rather than a file extension.");
      if (s.WarningLevel > 0 && f.Risk >= s.WarningLevel)
        found("Warning level of " + FileRiskLevelName(f.Risk) + " matched or exceded threshold of " +
              FileRiskLevelName(s.WarningLevel) + " for attachment " + n + ".");
      // Reaching the threshold is enough: with a level of 50, an attachment at 50 fires and one at
      // 49 does not.
      if (s.DangerLevel > 0 && f.Danger >= s.DangerLevel)
        found("Danger level of " + std::to_string(f.Danger) + " matched or exceded threshold of " +
              std::to_string(s.DangerLevel) + " for attachment " + n + ".");
      if (s.UserFlaggedAsVirus >= 1 && f.UserVotes >= s.UserFlaggedAsVirus)
        found(std::to_string(f.UserVotes) +
              " users categorized this attachment as a virus. Passes threshold of " +
              std::to_string(s.UserFlaggedAsVirus) + " for attachment " + n + ".");
    }
    return result;
  };
  // Takes the final result from judge, records and caches it, and then finishes the explanation
  // that judge has been filling.
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
    PutHeadlineFirst(lines,
                     std::string("email ") + (result ? "passed" : "failed") + " Attachment Check " +
                         DoubleQuoted(s.Name) + ".<br>",
                     kAttachHeadlineLevel);
    // Hands lines over by move, so the headline has to be in place before this and nothing may be
    // added afterwards.
    PublishExplanation(std::move(lines));
    LogEvaluation(msg, result ? "passed Attachment Check" : "failed Attachment Check");
  };
  // Both lambdas capture locals of this function by reference, so they must have finished running
  // before Evaluate returns.
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
