/*
 * Applies the default protection to one message: removes risky parts, turns dangerous HTML into
 * plain text, strips external images, then decides whether the message is tagged, held or deleted.
 * The action object keeps its settings under a lock; Perform collects what the test found, and
 * PerformWith starts a run with its own copy of the settings. The run goes through its steps in a
 * fixed order and gathers their explanations in one note, attached after the last step. A hold
 * takes effect at once, while a deletion is only recorded and carried out at the end.
 */
#include "processing/protection_action.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "classify/quorvantis_test.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_compression.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/text/trite_array.h"
#include "foundation/threads/heartbeat.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"
#include "message/mime_words.h"
#include "message/quor_url.h"

namespace halvorn {

namespace {

constexpr int kTestCount = 24;
constexpr const char* kProbabilityName = "Quorvantis Test";
constexpr const char* kUnnamedAttachment = "Un-named Attachment";
constexpr const char* kDeletedPrefix = "<font color=red> Halvorn <b>deleted</b> the attachment \"";
constexpr const char* kBecause = "\" from this e-mail because ";

// Standard tests of the side record the action reads and sets.
constexpr int kFromBanned = 765;
constexpr int kReplyBanned = 766;
constexpr int kSenderBanned = 767;
constexpr int kReturnPathBanned = 768;
constexpr int kSubjectBanned = 769;
constexpr int kSpamThresholdExceeded = 772;
constexpr int kMetaRefresh = 791;

// The number is part of the saved key, so test 5 is stored as SecurityTest5. Giving a test another
// number would make settings saved earlier switch a different test.
std::string SecurityKey(int n) { return "SecurityTest" + std::to_string(n); }

// ---------------------------------------------------------------------------
// The attachment tests.

enum TPartScope { psAttachment, psInline, psFile, psAny };

struct TPartFacts {
  bool Attachment = false;  // an attachment or an inline attachment
  bool Inline = false;
  bool File = false;  // an attachment in the strict sense
};

// One row of the table below: a part is removed when it lies in Scope and Meets answers true for
// it. Reason and Extra go into the note unescaped, so they must be valid markup; only the file
// name is escaped.
struct TAttachmentTest {
  int Number;
  int Threshold;  // runs outside Power User mode when AttachmentBlocking is below it
  TPartScope Scope;
  bool (*Meets)(const TEmailMsgPart&);
  const char* Reason;  // after "from this e-mail because "; test 2 builds its own
  const char* Extra;   // the line after the deletion line; null for none
  bool WithExtension;  // the original-message links carry the file's extension
  const char* ToggleName;
};

int Risk(const TEmailMsgPart& p) { return p.FileRiskLevel; }

// Rows are found by number, so their order here does not matter, but the numbers do: tests run
// from 1 upwards, and the first to match removes the part and gives the reason. An attachment of
// risk 3 with several spaces in its name meets 5, 6, 7, 8, 16, 20 and 21; test 5 takes it, or 6
// when 5 does not run. Only test 2 may leave Reason null, as the others copy it into a string.
const TAttachmentTest kAttachmentTests[] = {
    {1, 3, psAttachment, [](const TEmailMsgPart& p) { return p.QchVirus; },
     "it was flagged as a virus by Halvorn.</font>", nullptr, false, "1"},
    {2, 3, psAttachment, [](const TEmailMsgPart& p) { return p.SearchRec.Counts.Virus > 1; },
     nullptr, nullptr, false, "2"},
    {3, 3, psInline, [](const TEmailMsgPart& p) { return Risk(p) >= 3; },
     "it's danger level is very high and it was set to be opened when the email was "
     "viewed.</font>",
     nullptr, true, "3"},
    {4, 3, psFile, [](const TEmailMsgPart& p) { return p.HiddenExtension; },
     "it has a benign file extension hiding a very dangerous file extension. (Common virus "
     "writer's trick).</font>",
     nullptr, true, "4"},
    {5, 3, psFile, [](const TEmailMsgPart& p) { return p.ConsecutiveSpaces && Risk(p) >= 3; },
     "it has a very dangerous file extension and multiple spaces in the file name.</font>",
     nullptr, true, "5"},
    {6, 3, psFile, [](const TEmailMsgPart& p) { return Risk(p) >= 3; },
     "it has a very dangerous file extension.</font>", nullptr, true, "6"},
    {7, 3, psFile, [](const TEmailMsgPart& p) { return p.ConsecutiveSpaces && Risk(p) >= 2; },
     "it has a dangerous file extension and multiple spaces in the file name.</font>", nullptr,
     true, "7"},
    {8, 2, psFile, [](const TEmailMsgPart& p) { return p.ConsecutiveSpaces && Risk(p) >= 1; },
     "it has a moderately dangerous file extension and multiple spaces in the file name.</font>",
     nullptr, true, "8"},
    {9, 2, psAny, [](const TEmailMsgPart& p) { return p.SafeMimeUnsafeType; },
     "it's MIME type indicates a lower risk than it's file extension.</font>",
     "i.e. The type of file that is attached is in question and it's danger level is ambiguous.",
     false, "9"},
    {10, 2, psFile, [](const TEmailMsgPart& p) { return p.MultipleExtensions; },
     "it has more than one file extension.</font>",
     "i.e. Your email program may not show you it's true file type.", false, "10"},
    // Test 11 repeats test 10 under a switch and threshold of its own.
    {11, 3, psFile, [](const TEmailMsgPart& p) { return p.MultipleExtensions; },
     "it has more than one file extension.</font>",
     "i.e. Your email program may not show you it's true file type.", false, "10"},
    {14, 2, psFile, [](const TEmailMsgPart& p) { return p.DifferingExtensions; },
     "it has two different names with different file extensions.</font>",
     "i.e. The file type of the attachment is ambiguous and should be treated with caution.",
     false, "14"},
    {15, 3, psInline, [](const TEmailMsgPart& p) { return Risk(p) >= 2; },
     "it's file type is dangerous and it was set to be opened when the e-mail was viewed.</font>",
     nullptr, true, "15"},
    {16, 2, psFile, [](const TEmailMsgPart& p) { return Risk(p) >= 2; },
     "it's file type is dangerous.</font>", nullptr, true, "16"},
    {18, 2, psFile, [](const TEmailMsgPart& p) { return p.MultipleFileNames; },
     "it has more than one name.</font>", nullptr, false, "18"},
    {19, 2, psInline, [](const TEmailMsgPart& p) { return Risk(p) >= 1; },
     "it's file type is moderately dangerous and it was set to be opened when the e-mail was "
     "viewed.</font>",
     nullptr, true, "19"},
    {20, 2, psFile, [](const TEmailMsgPart& p) { return p.ConsecutiveSpaces; },
     "it's name contains multiple space characters.</font>",
     "This is a trick sometimes used to obscure the true type of the file.", false, "20"},
    {21, 2, psFile, [](const TEmailMsgPart& p) { return Risk(p) >= 1; },
     "it's file type is moderately dangerous.</font>", nullptr, true, "21"},
};

// Null tells SecurityTests that the number belongs to a step handled in its switch: 12, 13, 17,
// 22, 23 or 24.
const TAttachmentTest* FindAttachmentTest(int n) {
  for (const TAttachmentTest& test : kAttachmentTests)
    if (test.Number == n) return &test;
  return nullptr;
}

// The phrase lists in the order the action asks them.
struct TPhraseListRule {
  // A member pointer lets the one loop in Phrases read each list's own setting: 1 deletes the
  // message, 2 ignores the match, and other values hold it.
  std::int32_t TProtectionSettings::*Setting;
  const char* DeleteReason;
  const char* HoldText;
  const char* WhitelistedText;
};

// The index ties three arrays together: these rules, the phrases in the findings and the list
// numbers in Perform. They must keep the same order, or a match in one list is judged by another
// list's setting and explained with its text.
const TPhraseListRule kPhraseRules[4] = {
    {&TProtectionSettings::PornoAction, "Pornographic content",
     " from your Pornographc phrases list was found in the email and it was not whitelisted",
     " from your Pornographc phrases list was found in the email. However the email was allowed "
     "through because it was whitelisted."},
    {&TProtectionSettings::SexAction, "Sexual content",
     " from your Sexual phrases list was found in the email and it was not whitelisted.",
     " from your Sexual phrases list was found in the email. However the email was allowed "
     "through because it was whitelisted."},
    {&TProtectionSettings::ProfanityAction, "Contains swearing",
     " from your swear words list was found in the email and it was not whitelisted.",
     " from your swear words list was found in the email. However the email was allowed through "
     "because it was whitelisted."},
    {&TProtectionSettings::MiscPhrasesAction, "Contains misc. banned phrase",
     " from your miscellaneous banned words list was found in the email and it was not "
     "whitelisted.",
     " from your miscellaneous banned words list was found in the email. However the email was "
     "allowed through because it was whitelisted."},
};

// Delete points at the setting that picks the outcome when Test is yes: on deletes the message
// with Reason, off holds it with HoldText. Four checks share DelBannedSender, so they switch
// together.
struct TBannedCheck {
  int Test;
  bool TProtectionSettings::*Delete;
  const char* Reason;
  const char* HoldText;
};

const TBannedCheck kBannedChecks[] = {
    {kFromBanned, &TProtectionSettings::DelBannedSender, "From banned sender",
     "The sender of this email was found in your banned senders list."},
    {kReplyBanned, &TProtectionSettings::DelBannedSender, "Return address is banned sender",
     "The return address of this email was found in your banned senders list."},
    {kSenderBanned, &TProtectionSettings::DelBannedSender, "Sender is banned sender",
     "The X-Sender of this email was found in your banned senders list."},
    {kReturnPathBanned, &TProtectionSettings::DelBannedSender, "Return path is banned sender",
     "The sender Return Path of this email was found in your banned senders list."},
    {kSubjectBanned, &TProtectionSettings::DelBannedSubj, "Subject is banned.",
     "The Subject line of this email was found in your banned subjects list."},
};

// Every part of the subtree, children first (first to last), then the part.
void ListSubtree(TEmailMsgPart* part, std::vector<TEmailMsgPart*>& out) {
  TEmailMsgPartCollection& children = part->Children();
  for (int i = 0; i < children.Count(); ++i)
    if (TEmailMsgPart* child = children.Items(i)) ListSubtree(child, out);
  out.push_back(part);
}

// ---------------------------------------------------------------------------
// One run of the action over one message.

class TProtectionRun {
 public:
  // Power-user mode and the whitelist answer are fixed here once, so a change made elsewhere
  // during the run cannot split it between two policies. The findings are kept by reference and
  // must outlive the run. FToggle gets the values that stay the same; SetToggle adds the test
  // before a link is made.
  TProtectionRun(TEmailMsg& msg, const TProtectionSettings& settings,
                 const TProtectionFindings& findings)
      : FMsg(msg),
        FSettings(settings),
        FFindings(findings),
        FPowerUser(UiMode.load() == kUiModePowerUser),
        FWhitelisted(msg.GetUserWanted() == kTriteYes) {
    std::string user;
    msg.GetUserId(user);
    FToggle.Document = "ToggleTest";
    FToggle.SetValue("UserId", user);
    FToggle.SetValue("Value", "0");
  }

  // The order matters: content is removed or rewritten before the message is judged, and the
  // probability joins the message's list before SpamAndBulk asks for category values. Whitelisting
  // does not spare a message the security tests; only the steps after them heed it. The answer is
  // true when the message was sent to the trash.
  bool Run() {
    SecurityTests();
    WebBugs();
    Phrases();
    if (!FWhitelisted) Banned();
    AppendProbability();
    SpamAndBulk();
    // The note is attached before any move to the trash, so a deleted message carries its
    // explanation too. FNote is moved from here, so no step may add lines after this.
    if (FNote.Count() > 0) {
      TCriticalSectionGuard guard(FMsg.MessageLock());
      FMsg.AdditionalInfo().Add(std::make_unique<TSimpleHtml>(std::move(FNote)));
    }
    // Steps set FDelete and go on, so later steps still find the message where it was; the move
    // happens once, even when several steps asked for it.
    if (FDelete) {
      FMsg.SetRemoteState(us_Read);
      FMsg.MoveToTrash(1, FDeleteReason);
    }
    return FDelete;
  }

 private:
  void Line(const std::string& text, int level = 1, int kind = kHtmlKindAll) {
    FNote.AddLine(text, level, kind, true);
  }

  // The links to the untouched original: an anchor for HTML, the side
  // record's short link for plain text. Nothing without a backup.
  void OriginalLinks(const std::string& word, const std::string& extension = {}) {
    std::string link;
    FMsg.GetBackupUrl(extension, link);
    if (link.empty()) return;
    const std::string lead = "The original email with " + word + " intact can be found ";
    Line(lead + "<a href=" + link + ">here</a>.", 1, kHtmlKindHtml);
    std::string shortLink;
    bool made = false;
    // The plain-text line depends on the side record making a short link. If it makes none, the
    // plain text gets no link, while the HTML line is in the note already.
    FMsg.WithInfo([&](TEmailInfo& info) { made = info.MakeDecodeLink(link, shortLink); });
    if (made) Line(lead + "here:" + shortLink, 1, kHtmlKindPlainText);
  }

  // Before a step rewrites the text parts: the seals over them go.
  void TakeTextSealsOff() {
    TCriticalSectionGuard guard(FMsg.MessageLock());
    TEmailMsgPart* plain = nullptr;
    TEmailMsgPart* html = nullptr;
    FMsg.GetTextParts(plain, html);
    std::vector<TEmailMsgPart*> freed;
    bool taken = false;
    if (html != nullptr && html->IsSealed()) taken = FMsg.TakeSealOff(html, freed);
    // The plain part survived the first call: its seal was another or the same.
    FMsg.GetTextParts(plain, html);
    // TakeSealOff must stand before taken: the other way round, a true from the HTML part would
    // short-circuit the call and leave the plain part sealed.
    if (plain != nullptr && plain->IsSealed()) taken = FMsg.TakeSealOff(plain, freed) || taken;
    if (taken) SealTakenOff();
  }

  // Says once that the signature was taken off, and where the signed
  // original is.
  void SealTakenOff() {
    if (FSealNoted) return;
    FSealNoted = true;
    Line("<font color=red>This message was signed. A protection step had to change what was "
         "signed, so the signature was taken off: it would no longer have verified.</font>");
    OriginalLinks("its signature");
  }

  // Call this before DisableLine, which builds its link from whatever test FToggle names at that
  // moment.
  void SetToggle(const std::string& test) { FToggle.SetValue("Test", test); }

  void DisableLine(const char* what = "test") {
    Line("(Click <a href=" + FToggle.GetUrl() + ">here</a> to disable this " + what + ".)", 1,
         kHtmlKindHtml);
  }

  // A test runs when its own switch is on, in either mode, or, outside power-user mode, when the
  // level is below the threshold, whatever the switch says. With threshold 3, level 2 runs the
  // test even when it is switched off, while level 3 leaves it to the switch; lower levels are
  // therefore the stricter ones.
  bool Runs(int n, int level, int threshold) const {
    return FSettings.SecurityTests[static_cast<std::size_t>(n - 1)] ||
           (!FPowerUser && level < threshold);
  }

  // Unlike a deletion, this does not wait for the end of Run, so a later step may still delete a
  // message that is already held.
  void Hold(const std::string& reason) { FMsg.SendToPendhold(reason); }

  void SetDelete(const std::string& reason) {
    FDelete = true;
    FDeleteReason = reason;
  }

  // ---- Step 3

  void SecurityTests() {
    const int attachmentLevel = FSettings.AttachmentBlocking;
    const int htmlLevel = FSettings.HtmlBlocking;
    for (int n = 1; n <= kTestCount; ++n) {
      if (const TAttachmentTest* test = FindAttachmentTest(n)) {
        if (Runs(n, attachmentLevel, test->Threshold)) AttachmentTest(*test);
        continue;
      }
      // The steps below may rewrite the message's parts.
      FParts.clear();
      // The findings describe the message as the test saw it and are not updated by these steps.
      // After 12 has converted the message, 13 may still act on the same findings and add its own
      // lines.
      switch (n) {
        case 12:
          if (Runs(n, htmlLevel, 2) && FFindings.Html.ExternalObjects != 0)
            Converted("<font color=red> Quorvantis converted this email to plain text because the "
                      "HTML contained imbedded objects.</font>",
                      "i.e. Executable code was set to be downloaded when this email was viewed.",
                      "objects", "12");
          break;
        case 13:
          if (Runs(n, htmlLevel, 2) && FFindings.Html.ExternalFrames != 0)
            Converted("<font color=red> Quorvantis converted this email to plain text because the "
                      "HTML contained imbedded frames.</font>",
                      "i.e. HTML (web) content was set to be downloaded when this email was "
                      "viewed.",
                      "frames", "13");
          break;
        case 17:
          if (!Runs(n, htmlLevel, 2)) break;
          // The refresh command is asked about first and scripts only in its absence, so a message
          // with both is converted once by this test and the note names the refresh.
          if (StandardTestIsYes(kMetaRefresh))
            Converted("<font color=red> Quorvantis converted this email to plain text because the "
                      "HTML contained a command to download it's content from an unknown "
                      "server.</font>",
                      nullptr, "Meta Refresh command", "17");
          else if (FFindings.Html.ScriptsFound != 0)
            Converted("<font color=red> Quorvantis converted this email to plain text because the "
                      "HTML contained scripts.</font>",
                      "i.e. HTML (web) content contained executeable scripts.", "scripts", "17");
          break;
        case 22:
          if (Runs(n, htmlLevel, 2)) MultipartRelated();
          break;
        case 23:
          if (Runs(n, attachmentLevel, 1)) DeleteEveryFile();
          break;
        case 24:
          if (Runs(n, htmlLevel, 1)) MaximumSecurity();
          break;
        default:
          break;
      }
    }
  }

  // An unknown answer counts as no, so a test that was not worked out triggers nothing.
  bool StandardTestIsYes(int index) const {
    TTrite value = kTriteUnknown;
    FMsg.WithInfo([&](TEmailInfo& info) { value = info.StandardTest(index); });
    return value == kTriteYes;
  }

  static TPartFacts FactsOf(TEmailMsgPart& part) {
    TPartFacts facts;
    TEmailHeader* header = part.Header();
    if (header == nullptr) return facts;
    facts.File = header->IsAttachment();
    facts.Inline = header->IsInlineAttachment();
    facts.Attachment = facts.File || facts.Inline;
    return facts;
  }

  // What the attachment tests read of a part's header: its file name and
  // kind. Each of the twenty tests walks the same parts, so they are worked
  // out once per part and kept while the parts stay as they are (FParts is
  // emptied whenever a step removes or rewrites parts). Under the message's
  // lock.
  struct TPartNames {
    bool Named = false;  // the header names a file
    std::string Name;    // that name; empty when not named
    TPartFacts Facts;
  };
  // The part must have a header, which is used here without a check; WalkAndRemove skips parts
  // without one before it calls. The reference stays good while other parts are added, as
  // unordered_map does not move its elements, but it ends with the next FParts.clear.
  const TPartNames& NamesOf(TEmailMsgPart& part) {
    const auto found = FParts.find(&part);
    if (found != FParts.end()) return found->second;
    TPartNames names;
    names.Named = part.Header()->GetAttachmentName(names.Name) && !names.Name.empty();
    if (!names.Named) names.Name.clear();
    names.Facts = FactsOf(part);
    return FParts.emplace(&part, std::move(names)).first->second;
  }

  // psAttachment is the wide scope, covering strict and inline attachments alike. psAny asks
  // nothing about the kind, so test 9 also judges parts that are neither.
  static bool InScope(TPartScope scope, const TPartFacts& facts) {
    switch (scope) {
      case psAttachment: return facts.Attachment;
      case psInline: return facts.Inline;
      case psFile: return facts.File;
      case psAny: return true;
    }
    return false;
  }

  // Walks the parts present now (top-level parts from the last to the first,
  // each after its children), calling `judge` once for each part still in
  // the tree; a part `judge` answers true for is removed with its subtree,
  // which the walk then skips. Answers the number removed.
  template <class Judge>
  int WalkAndRemove(int testNumber, Judge judge) {
    // Listed up front, because removals would upset an index into the live tree. With top-level
    // parts A, holding a1 and a2, and B, the order is B, a1, a2, A, so the contents of a container
    // are judged before the container itself.
    std::vector<TEmailMsgPart*> listed;
    {
      TCriticalSectionGuard guard(FMsg.MessageLock());
      TEmailMsgPartCollection& top = FMsg.GetParts();
      for (int i = top.Count() - 1; i >= 0; --i)
        if (TEmailMsgPart* part = top.Items(i)) ListSubtree(part, listed);
    }
    // Holds the addresses of removed parts, together with those TakeSealOff reported. They are
    // only compared, not followed, so the check against this set must stay first in the loop: the
    // lines after it use the part.
    std::unordered_set<const TEmailMsgPart*> gone;
    int removed = 0;
    for (TEmailMsgPart* part : listed) {
      if (gone.count(part) != 0) continue;
      // The callback runs outside the lock and is given each part the walk reaches, including
      // those skipped below without being judged.
      if (FFindings.Examined) FFindings.Examined(testNumber, part);
      std::string name;
      bool remove = false;
      {
        // One lock covers the judgement and the removal, so a thread that takes the same lock
        // cannot change the part between them. It is released before Removed writes the note.
        TCriticalSectionGuard guard(FMsg.MessageLock());
        // A multipart part that opens its collection carries the header of
        // the part above it and its preamble: it is no attachment of its own.
        if (part->Header() == nullptr || part->IsPreamble() || part->IsSignaturePart() ||
            part->IsOpaqueSeal())
          continue;
        const TPartNames& names = NamesOf(*part);
        const bool named = names.Named;
        // Copied out, since the reference ends with FParts.clear below, while Removed needs the
        // name after the part has gone.
        name = names.Name;
        // The message's own body carries the top header; a body without a
        // Content-Type (a message made plain text) reads as an attachment,
        // so it is judged only when its header names a file.
        if (!named && part->Header() == FMsg.GetHeader()) continue;
        remove = judge(*part);
        if (!remove) continue;
        // The tree changes: parts may go, and a new one may take a freed
        // part's address.
        FParts.clear();
        std::vector<TEmailMsgPart*> subtree;
        // A signature must be no way around the protection: the part goes
        // all the same, and with it the seal it would break.
        if (part->IsSealed() && FMsg.TakeSealOff(part, subtree)) SealTakenOff();
        // Must come before RemovePart, after which the part's children can no longer be listed.
        ListSubtree(part, subtree);
        gone.insert(subtree.begin(), subtree.end());
        FMsg.GetParts().RemovePart(part);
        FMsg.ClearCheckSums();
        FMsg.BodyEdited();
        // The note must still reach the reader.
        FMsg.EnsureTextPart();
      }
      ++removed;
      Removed(name);
    }
    return removed;
  }

  // Set by the judge of the running test for the part it removes.
  std::function<void(const std::string&)> Removed;

  // The walk calls Removed right after the judge has accepted a part, so votes holds the count of
  // that very part. The lambda refers to locals of this call and must not be called after it
  // returns; each caller of WalkAndRemove therefore sets its own first.
  void AttachmentTest(const TAttachmentTest& test) {
    std::int32_t votes = 0;
    Removed = [&](const std::string& name) {
      const std::string shown = name.empty() ? std::string(kUnnamedAttachment) : name;
      std::string reason;
      if (test.Number == 2)
        reason = "it was classified as a virus by " + std::to_string(votes) + " users.</font>";
      else
        reason = test.Reason;
      // The file name comes from the message, so it is escaped before it goes into the note;
      // otherwise markup in a name would become part of the note's HTML.
      std::string escaped = shown;
      HtmlEscape(escaped);
      Line(kDeletedPrefix + escaped + kBecause + reason);
      if (test.Extra != nullptr) Line(test.Extra);
      OriginalLinks("attachment", test.WithExtension ? GetFileExtension(name) : std::string());
      SetToggle(test.ToggleName);
      if (FPowerUser) DisableLine();
    };
    WalkAndRemove(test.Number, [&](TEmailMsgPart& part) {
      if (!InScope(test.Scope, NamesOf(part).Facts) || !test.Meets(part)) return false;
      votes = part.SearchRec.Counts.Virus;
      return true;
    });
  }

  void DeleteEveryFile() {
    Removed = [&](const std::string& name) {
      std::string escaped = name.empty() ? std::string(kUnnamedAttachment) : name;
      HtmlEscape(escaped);
      Line(kDeletedPrefix + escaped + kBecause +
           "your security settings cause any attachments to be deleted.</font>");
    };
    // The links and the disable line follow once after the walk, since they are the same for each
    // file: with three files removed, the note gets three deletion lines and one set of links.
    const int removed =
        WalkAndRemove(23, [&](TEmailMsgPart& part) { return NamesOf(part).Facts.File; });
    if (removed == 0) return;
    if (FPowerUser) Line("Note: This is a higher level of security than most people desire.");
    OriginalLinks("attachment");
    SetToggle("23");
    if (FPowerUser) DisableLine();
  }

  // Turns the message into plain text with an HTML alternative made from it.
  void ConvertAndRebuild() {
    // The order is fixed: seals come off while the signed parts are still there, then the
    // conversion runs, then the HTML alternative is added, which needs the converted text to start
    // from.
    TakeTextSealsOff();
    FMsg.ConvertToPlainText();
    FMsg.AddHtmlTextAlternative();
  }

  void Converted(const char* line, const char* extra, const char* word, const char* test) {
    ConvertAndRebuild();
    Line(line);
    if (extra != nullptr) Line(extra);
    OriginalLinks(word);
    SetToggle(test);
    DisableLine();
  }

  void MultipartRelated() {
    // With top-level risks 0 and 2 this ends at 2 and the message is converted. With only zeros it
    // ends at 0, and without parts it stays at -1; in both cases the message is left as it is,
    // with a note saying so.
    int highest = -1;
    {
      TCriticalSectionGuard guard(FMsg.MessageLock());
      TEmailHeader* header = FMsg.GetHeader();
      std::string type;
      // Parameters such as the boundary follow a semicolon and are cut off before comparing, so
      // "multipart/related; boundary=x" matches.
      if (header == nullptr || !header->GetValueUpToSemicolon("Content-Type", type) ||
          !SameText1252(TrimText(type), "multipart/related"))
        return;
      TEmailMsgPartCollection& top = FMsg.GetParts();
      for (int i = 0; i < top.Count(); ++i)
        if (TEmailMsgPart* part = top.Items(i)) highest = std::max(highest, part->FileRiskLevel);
    }
    if (highest <= 0) {
      Line("Quorvantis did not convert this email into plain text even though it's content type "
           "is Multipart/Related (causes attached files to be opened on viewing) because all "
           "attached file types were harmless.",
           11);
      return;
    }
    TakeTextSealsOff();
    FMsg.WrapAsAttachment(true, "The plain text of the attached email is as follows:\r\n");
    FMsg.AddHtmlTextAlternative();
    Line("<font color=red> Quorvantis converted this email into plain text because it's content "
         "type is Multipart/Related.</font>");
    Line("This causes attached files to be opened on viewing");
    OriginalLinks("attachment");
    SetToggle("22");
    DisableLine();
  }

  void MaximumSecurity() {
    if (FFindings.Html.FoundHtml == 0) return;
    ConvertAndRebuild();
    if (FPowerUser)
      Line("Quorvantis converted this email into plain text because security was turned up to "
           "it's maximum level.");
    OriginalLinks("formatting");
    SetToggle("24");
    if (FPowerUser) DisableLine("feature");
  }

  // ---- Step 4

  void WebBugs() {
    if (!FSettings.WebBugs || FFindings.Html.ExternalImageRefsCount < 1) return;
    if (FWhitelisted) {
      Line("Viewing this email will cause images to be downloaded.", 11);
      Line("Quorvantis has left these images intact because the email was whitelisted.", 11);
      return;
    }
    // The seals must be off before the images are replaced, as the replacement changes text a
    // signature may cover. When nothing was replaced, the note gets no lines about images.
    TakeTextSealsOff();
    if (FMsg.ReplaceImageExternalRefs() < 1) return;
    Line("Quorvantis detected and removed " + std::to_string(FFindings.Html.ExternalImageRefsCount) +
         " WebBugs from this non-whitelisted email.");
    Line("WebBugs are references to images which can confirm your email address to spammers and "
         "allow them to place cookies on your computer.",
         5);
    OriginalLinks("images");
    SetToggle("WebBugs");
    DisableLine();
  }

  // ---- Step 5

  void Phrases() {
    // The first list with a match and a setting other than 2 decides, and the rest are not asked.
    // With the first list set to 2 and the second to 0, matches in both lead to a hold for the
    // second only. A whitelisted message gets a line for each matched list instead and is neither
    // held nor deleted here.
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string& phrase = FFindings.Phrases[i];
      if (phrase.empty()) continue;
      const TPhraseListRule& rule = kPhraseRules[i];
      if (FWhitelisted) {
        std::string escaped = phrase;
        HtmlEscape(escaped);
        Line("The phrase \"" + escaped + "\"" + rule.WhitelistedText, 10);
        continue;
      }
      const std::int32_t setting = FSettings.*rule.Setting;
      if (setting == 2) continue;
      FDeleteReason = rule.DeleteReason;
      if (setting == 1)
        FDelete = true;
      else
        Hold("The phrase \"" + phrase + "\"" + rule.HoldText);
      return;
    }
  }

  // ---- Step 6

  void Banned() {
    // Unlike Phrases, this does not stop at the first match: each check that is yes acts, so a
    // message may be held by one and marked for deletion by another.
    for (const TBannedCheck& check : kBannedChecks) {
      if (!StandardTestIsYes(check.Test)) continue;
      FDeleteReason = check.Reason;
      if (FSettings.*check.Delete)
        FDelete = true;
      else
        Hold(check.HoldText);
    }
  }

  // ---- Step 7

  void AppendProbability() {
    // Works on a copy, because the findings are const and belong to the caller; the copy gets this
    // action's own name and clamped values before it joins the message's list.
    TCategoryProbability probability = FFindings.Probability;
    probability.Name = kProbabilityName;
    probability.ClampValues();
    TCriticalSectionGuard guard(FMsg.MessageLock());
    FMsg.Probabilities().Add(std::move(probability));
  }

  // ---- Steps 8 and 9

  void SpamAndBulk() {
    const std::int32_t threshold = FSettings.SpamThreshold;
    const std::int32_t spam = FMsg.GetCategoryProbability(8, false);
    // The mark in the side record is set for whitelisted messages too, so this must stay above the
    // return. The comparison is strict: with a threshold of 80, a value of 80 does not exceed it
    // and 81 does.
    FMsg.WithInfo([&](TEmailInfo& info) {
      info.SetStandardTest(kSpamThresholdExceeded, TriteFromBool(spam > threshold));
    });
    if (FWhitelisted) return;
    const std::string limit = std::to_string(threshold) + "%";
    if (spam > threshold)
      Outcome("The probability that this email is Spam is " + std::to_string(spam) +
                  "% this exceeds the current threshold value of " + limit,
              "Spam probability threshold exceeded");
    if (!FSettings.OnlySubscribedBulk) return;
    // Bulk shares the threshold and the action of spam. It is asked whatever the spam result was,
    // so both can lead to an outcome in one run.
    const std::int32_t bulk = FMsg.GetCategoryProbability(4, false);
    if (bulk > threshold)
      Outcome("The probability that this email is Bulk is " + std::to_string(bulk) +
                  "% this exceeds the current threshold value of " + limit +
                  " and you have not explicitly subscribed to it.",
              "Bulk probability threshold exceeded");
  }

  // SpamAction 0 tags the subject and leaves the message in place, 1 holds it, and any other value
  // marks it for deletion.
  void Outcome(const std::string& holdReason, const char* deleteReason) {
    if (FSettings.SpamAction == 0) {
      TagSubject();
    } else if (FSettings.SpamAction == 1) {
      Hold(holdReason);
    } else {
      SetDelete(deleteReason);
    }
  }

  void TagSubject() {
    TCriticalSectionGuard guard(FMsg.MessageLock());
    TEmailHeader* header = FMsg.GetHeader();
    if (header == nullptr) return;
    std::string raw;
    header->GetRawValue("Subject", raw, true);
    header->SetValue("Subject", TaggedSubject(raw, FSettings.SpamSubjModifier));
  }

  TEmailMsg& FMsg;
  const TProtectionSettings FSettings;
  const TProtectionFindings& FFindings;
  const bool FPowerUser;
  const bool FWhitelisted;
  TSimpleHtml FNote;
  bool FSealNoted = false;
  TQuorUrl FToggle;
  bool FDelete = false;
  // Passed on only when FDelete is set; it may also be filled when the message is merely held.
  std::string FDeleteReason;
  std::unordered_map<const TEmailMsgPart*, TPartNames> FParts;  // see NamesOf
};

}  // namespace

// ---- TQuorvantisAction

TQuorvantisAction::TQuorvantisAction() { SetSecurityLevel(20); }

TProtectionSettings TQuorvantisAction::Settings() const {
  TCriticalSectionGuard guard(ActionLock());
  return FSettings;
}

void TQuorvantisAction::SetSettings(const TProtectionSettings& settings) {
  TCriticalSectionGuard guard(ActionLock());
  FSettings = settings;
}

// Reading, changing and storing happen under one lock, so two callers changing different settings
// do not undo each other, as they could with Settings followed by SetSettings. The lock is held
// while change runs, so keep it brief.
void TQuorvantisAction::ChangeSettings(const std::function<void(TProtectionSettings&)>& change) {
  TCriticalSectionGuard guard(ActionLock());
  change(FSettings);
}

bool TQuorvantisAction::WebBugs() const { return Settings().WebBugs; }

void TQuorvantisAction::SetWebBugs(bool on) {
  ChangeSettings([&](TProtectionSettings& s) { s.WebBugs = on; });
}

// Numbers outside 1 to 24 answer false, and SetSecurityTest ignores them, which keeps the index
// within the tests.
bool TQuorvantisAction::SecurityTest(int n) const {
  if (n < 1 || n > kTestCount) return false;
  TCriticalSectionGuard guard(ActionLock());
  return FSettings.SecurityTests[static_cast<std::size_t>(n - 1)];
}

void TQuorvantisAction::SetSecurityTest(int n, bool on) {
  if (n < 1 || n > kTestCount) return;
  ChangeSettings([&](TProtectionSettings& s) { s.SecurityTests[static_cast<std::size_t>(n - 1)] = on; });
}

// The level is just the highest test switched on, so gaps are lost: with tests 1 to 10 and 23 on
// it answers 23, and passing that to SetSecurityLevel would also turn on 11 to 22. With all tests
// off it is 0.
int TQuorvantisAction::GetSecurityLevel() const {
  const TProtectionSettings s = Settings();
  for (int n = kTestCount; n >= 1; --n)
    if (s.SecurityTests[static_cast<std::size_t>(n - 1)]) return n;
  return 0;
}

void TQuorvantisAction::SetSecurityLevel(int n) {
  // Clamped, so 30 turns on all 24 tests and a negative number turns them all off. Every switch is
  // rewritten, so choices made one by one are lost; level 20 leaves 21 to 24 off.
  n = std::clamp(n, 0, kTestCount);
  ChangeSettings([&](TProtectionSettings& s) {
    for (int i = 1; i <= kTestCount; ++i) s.SecurityTests[static_cast<std::size_t>(i - 1)] = i <= n;
  });
}

void TQuorvantisAction::SaveToIni(TQuorIniFile& ini) {
  // No "AllowRepeatedApplications": the action is never repeated.
  SaveBaseKeys(ini, false);
  // A single snapshot is written, so a change made during the save cannot leave a mix of old and
  // new values in the file.
  const TProtectionSettings s = Settings();
  const std::string section = SectionName();
  ini.WriteBool(section, "WebBugs", s.WebBugs);
  ini.WriteInteger(section, "SpamAction", s.SpamAction);
  ini.WriteString(section, "SpamSubjModifier", s.SpamSubjModifier);
  ini.WriteBool(section, "OnlySubscribedBulk", s.OnlySubscribedBulk);
  ini.WriteBool(section, "DelBannedSender", s.DelBannedSender);
  ini.WriteBool(section, "DelBannedSubj", s.DelBannedSubj);
  ini.WriteInteger(section, "PornoAction", s.PornoAction);
  ini.WriteInteger(section, "SexAction", s.SexAction);
  ini.WriteInteger(section, "ProfanityAction", s.ProfanityAction);
  ini.WriteInteger(section, "MiscPhrasesAction", s.MiscPhrasesAction);
  ini.WriteInteger(section, "AttachmentBlocking", s.AttachmentBlocking);
  ini.WriteInteger(section, "HtmlBlocking", s.HtmlBlocking);
  for (int n = 1; n <= kTestCount; ++n)
    ini.WriteBool(section, SecurityKey(n), s.SecurityTests[static_cast<std::size_t>(n - 1)]);
  ini.WriteInteger(section, "SpamThreshold", s.SpamThreshold);
}

void TQuorvantisAction::LoadFromIni(TQuorIniFile& ini) {
  // The base's "AllowRepeatedApplications" is not read: the action keeps
  // the base default, as it never writes the key.
  TProtectionSettings s = Settings();
  const std::string section = SectionName();
  ini.TryReadBool(section, "WebBugs", s.WebBugs);
  ini.TryReadInteger(section, "SpamAction", s.SpamAction);
  ini.TryReadString(section, "SpamSubjModifier", s.SpamSubjModifier);
  ini.TryReadBool(section, "OnlySubscribedBulk", s.OnlySubscribedBulk);
  ini.TryReadBool(section, "DelBannedSender", s.DelBannedSender);
  ini.TryReadBool(section, "DelBannedSubj", s.DelBannedSubj);
  ini.TryReadInteger(section, "PornoAction", s.PornoAction);
  ini.TryReadInteger(section, "SexAction", s.SexAction);
  ini.TryReadInteger(section, "ProfanityAction", s.ProfanityAction);
  ini.TryReadInteger(section, "MiscPhrasesAction", s.MiscPhrasesAction);
  ini.TryReadInteger(section, "AttachmentBlocking", s.AttachmentBlocking);
  ini.TryReadInteger(section, "HtmlBlocking", s.HtmlBlocking);
  for (int n = 1; n <= kTestCount; ++n) {
    bool on = s.SecurityTests[static_cast<std::size_t>(n - 1)];
    ini.TryReadBool(section, SecurityKey(n), on);
    s.SecurityTests[static_cast<std::size_t>(n - 1)] = on;
  }
  ini.TryReadInteger(section, "SpamThreshold", s.SpamThreshold);
  // Stored in one go after the last key is read, so a run that starts meanwhile gets the old
  // settings or the new ones whole, and a read that raises leaves the old ones in place.
  SetSettings(s);
}

std::string TQuorvantisAction::Describe() {
  return "This action performs the default processing actions for security, anti-spam and "
         "privacy protection.\r\nYou can change it's behavior using the options on the "
         "\"Processing\" tab.";
}

bool TQuorvantisAction::Perform(TEmailMsg& msg, TTest& test, const std::string& /*ruleComments*/,
                                const std::string& /*ruleName*/) {
  // The findings are taken from this kind of test only, so with another test the action leaves the
  // message alone and answers false.
  auto* builtIn = dynamic_cast<TQuorvantisTest*>(&test);
  if (builtIn == nullptr) return false;
  TProtectionFindings findings;
  findings.Html = builtIn->HtmlFindings();
  const int lists[4] = {bplPornographicKeywords, bplSexualWordList, bplProfanityList,
                        bplMiscellaneousKeywords};
  for (std::size_t i = 0; i < 4; ++i) findings.Phrases[i] = builtIn->MatchedPhrase(lists[i]);
  builtIn->GetCategoryProbability(builtIn->GetResultCode(msg.GetContentId()),
                                  findings.Probability);
  return PerformWith(msg, findings);
}

// Needs no test object: a caller with findings of its own can run the action directly, also with
// the Examined callback, which Perform leaves unset.
bool TQuorvantisAction::PerformWith(TEmailMsg& msg, const TProtectionFindings& findings) {
  ClearExplanation();
  TProtectionRun run(msg, Settings(), findings);
  return run.Run();
}

}  // namespace halvorn
