/*
 * Walks a message's part tree, scores every part that counts as an attachment and writes an HTML
 * report on it. A first pass counts the attachments so that boxes can be numbered "n of m". A
 * second pass goes depth first, children before their parent, and sums each attachment's points
 * from votes, names, extensions and declared type. Those points are raised into the message's
 * danger entries, the report lines are copied to AttachmentInfo, and findings gather in one flag
 * array for the whole message. The flags reach the standard tests only after the last part is
 * done, and only when at least one attachment was counted.
 */
#include "processing/attachment_danger.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/trite_array.h"
#include "foundation/threads/abandonment.h"
#include "lists/file_extensions.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "message/msg_category.h"
#include "message/simple_html.h"
#include "processing/notice_links.h"

namespace halvorn {

namespace {

// The kind given to report lines. Findings carry kDangerBoth, while the lines that explain how
// many points were added, and why, mostly carry kDangerHtml.
constexpr int kDangerBoth = kHtmlKindAll;
constexpr int kDangerHtml = kHtmlKindHtml;

// Adds the danger under the name, or raises the entry already there to it.
void AddOrRaiseDanger(TEmailMsg& msg, const std::string& name, int points) {
  // Zero points leave no entry at all, so a harmless attachment does not show up among the
  // message's danger entries.
  if (points == 0) return;
  if (msg.AddScore(name, points)) return;
  // The entry under this name exists already, so it is raised and not summed: with 30 stored, a
  // new 80 makes it 80, while a new 20 changes nothing. The list is edited as a local value, so
  // SetDangerLevel must write it back or the raise is lost.
  msg.WithInfo([&](TEmailInfo& record) {
    TStringList entries = record.DangerLevel();
    for (int i = 0; i < entries.Count(); ++i) {
      if (SameText1252(entries[i], name) && entries.Numbers(i) < points) {
        entries.SetNumber(i, points);
        record.SetDangerLevel(entries);
      }
    }
  });
}

// The extension of a name from its last "." on (dot included); empty when
// the name has no dot after its last path separator.
std::string AttachmentExtension(const std::string& name) {
  // "a.tar.gz" gives ".gz" and "report." gives just ".". In "dir.d/readme" the slash comes after
  // the dot, so the dot belongs to a folder and the result is empty.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos && slash > dot) return {};
  return name.substr(dot);
}

// Drops spaces and tabs everywhere in the text, not just at the ends. Used only to compare names,
// so that two spellings differing in blanks alone count as one name; reports and analysis keep the
// real name.
std::string WithoutBlanks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }),
             text.end());
  return text;
}

// The length of the longest run of blanks followed by another character.
int BlankRun(const std::string& name) {
  // A run is recorded when the character after it arrives, so blanks at the very end are not
  // counted: "a   .exe" gives 3, "a.exe   " gives 0. Only the space character counts; a tab ends a
  // run like a letter does.
  int longest = 0, run = 0;
  for (char c : name) {
    if (c == ' ') {
      ++run;
    } else {
      if (run > longest) longest = run;
      run = 0;
    }
  }
  return longest;
}

// Working state for one pass over one message. The message and the table are borrowed and must
// outlive the object. Run resets the counters and the list of described extensions but not FFound,
// so an object serves a single Run, as in CheckAttachedFiles.
class TAnalysis {
 public:
  TAnalysis(TEmailMsg& msg, TFileExtensionList* table) : FMsg(msg), FTable(table) {}

  void Run() {
    TEmailMsgPartCollection& parts = FMsg.GetParts();
    FCount = 0;
    FIndex = 0;
    // The total must be known before any part is described, because each box title may quote it.
    for (int i = 0; i < parts.Count(); ++i) CountAttachments(parts.Items(i));
    if (FCount == 0) {
      FMsg.AttachmentInfo().AddLine("  No attachments found.", 11, kDangerBoth, true);
      return;
    }
    FDescribed.clear();
    for (int i = 0; i < parts.Count(); ++i) {
      TEmailMsgPart* part = parts.Items(i);
      if (part == nullptr) continue;
      // Describe scores the part along with everything nested in it, but adds only the nested
      // points to the message itself. The points of the top-level part are added here, under their
      // own name.
      Describe(*part, 0);
      AddOrRaiseDanger(FMsg, kAttachmentDangerName, part->DangerPoints);
    }
    FMsg.WithInfo([&](TEmailInfo& record) {
      TTriteArray tests = record.StandardTests();
      // FFound[0] belongs to test 742 and FFound[11] to 753. Every index in the range is passed
      // on, whether its flag is set or not.
      for (int index = 742; index <= 753; ++index) TriteResolve(tests, index, FFound[index - 742]);
      record.SetStandardTests(tests);
    });
  }

 private:
  // The signature of a signed part, or a message sealed whole, is no file
  // of the reader's: judged as one, every signed message would look like
  // one with an unnamed or unknown file.
  static bool IsAttachmentPart(TEmailMsgPart& part) {
    TEmailHeader* header = part.Header();
    // A part without a header cannot say that it is an attachment, so it is not one. Because
    // CountAttachments and Describe both ask this method, the running number and the total agree.
    return header != nullptr && (header->IsAttachment() || header->IsInlineAttachment()) &&
           !part.IsSignaturePart() && !part.IsOpaqueSeal();
  }

  void CountAttachments(TEmailMsgPart* part, int depth = 0) {
    // The depth limit stops runaway recursion on deeply nested mail. Describe uses the same limit;
    // if the two differed, FIndex could disagree with FCount.
    if (part == nullptr || depth > 64) return;
    if (IsAttachmentPart(*part)) ++FCount;
    for (int i = 0; i < part->Children().Count(); ++i)
      CountAttachments(part->Children().Items(i), depth + 1);
  }

  // Looks an extension up under its lowercased, trimmed and normalised form. The caller owns the
  // entry it gets, and must expect null for a missing table or an empty key.
  std::unique_ptr<TFileExtension> Entry(const std::string& extension) {
    const std::string key = NormalFileExtension(TrimText(LowerCase1252(extension)));
    if (FTable == nullptr || key.empty()) return nullptr;
    // Found and copied under one taking of the table's lock: the link
    // server changes entries meanwhile, and inserts move the indexes.
    return FTable->FindCopy(key);
  }

  // FDescribed spans all attachments of the message, so an extension explained for the first file
  // counts as described for the second. A null entry never does.
  bool WasDescribed(const TFileExtension* e) const {
    return e != nullptr &&
           std::find(FDescribed.begin(), FDescribed.end(), LowerCase1252(e->Extension)) !=
               FDescribed.end();
  }

  // Describes an extension entry at level a into the report.
  void DescribeEntry(TEmailMsgPart& part, TSimpleHtml& report, const TFileExtension* e, int a,
                     const std::string& declaredType) {
    // Besides writing lines, this adds to part.DangerPoints, and does so on each call, even for an
    // extension described before. Every line level is an offset from a, except the fixed ones such
    // as 11 for most point lines. A null entry is accepted and leaves everything untouched, which
    // AnalyseName relies on.
    if (e == nullptr) return;
    const std::string name = LowerCase1252(e->Extension);
    const std::string shown = HtmlSafe(name);
    FDescribed.push_back(name);
    const int r = e->Risk;
    std::string clsid;
    // An entry that yields a class id description takes this branch in place of the ordinary risk
    // scoring. Its 100 points alone reach the cap that Describe applies later.
    if (e->GetClsidDescription(clsid)) {
      report.AddLine(
          "<font color=Red>  Warning: </font>The file type of this attachment was set "
          "useing the class id instead of a file extension.  The actual file type may "
          "be different from what it appears to be.",
          -1, kDangerBoth, true);
      report.AddLine("  The file type indicated by the class id is: \"" + HtmlSafe(clsid) + "\"",
                     -1, kDangerBoth, true);
      part.DangerPoints += 100;
      report.AddLine(
          "100 danger points added to attachment due to class id being used as the file "
          "extension. (" +
              shown + ")",
          11, kDangerHtml, true);
      FFound[751 - 742] = true;
    } else {
      report.AddLine(
          r < 2 ? "  Overall risk inherent in opening files with extension\"."
                : "<font color=Red>  Overall risk inherent in opening files with extension\".",
          a + 1, kDangerBoth, true);
      report.AppendToLast(shown + "\" is " + FileRiskLevelName(r) + (r < 2 ? "." : ".</font>"));
      // Risk 3 breaks the ten-per-level pattern: risk 1 gives 10 points, risk 2 gives 20, but risk
      // 3 gives 50. Risk 0 and an unset risk add nothing.
      if (r == 3) {
        part.DangerPoints += 50;
        report.AddLine(
            "50 danger points added to attachment due to high risk file extension " + shown + ".",
            11, kDangerHtml, true);
      } else if (r != kRiskNotSet && r != 0) {
        part.DangerPoints += r * 10;
        report.AddLine(std::to_string(r * 10) +
                           " danger points added to attachment due to file extension risk " +
                           shown + ".",
                       11, kDangerHtml, true);
      }
    }
    if (e->Descriptions.Count() == 1) {
      report.AddLine("  A file with a \"." + shown, a + 5, kDangerBoth, true);
      report.AppendToLast("\" extension is usually a: " + HtmlSafe(e->Descriptions[0]) + ".");
    } else if (e->Descriptions.Count() > 1) {
      report.AddLine("  Files with a \"." + shown + "\" extension are usually:", a + 5, kDangerBoth,
                     true);
      for (int i = 0; i < e->Descriptions.Count(); ++i)
        report.AddLine(" -   " + HtmlSafe(e->Descriptions[i]), a + 5, kDangerBoth, true);
    }
    if (e->URLs.Count() > 0) {
      report.AddLine("  For more information please see:", a + 5, kDangerBoth, true);
      for (int i = 0; i < e->URLs.Count(); ++i)
        report.AddLine("  " + HtmlSafe(e->URLs[i]), a + 5, kDangerBoth, true);
    }
    if (!e->Alias.empty())
      report.AddLine("  This file extension is equivalent to the file extension \"" +
                         HtmlSafe(e->Alias) + "\".",
                     a + 6, kDangerBoth, true);
    const std::string program = ProgramForExtension(name);
    if (!program.empty())
      report.AddLine("  Application associated with this file extension on this computer is " +
                         HtmlSafe(program),
                     a + 2, kDangerBoth, true);
    std::string registered;
    // A failed lookup must leave an empty type, since the text is both compared with the sender's
    // claim and shown in the report.
    if (!ContentTypeForExtension(name, registered)) registered.clear();
    // Without a declared type there is no claim to contradict, so the else branch merely shows
    // what this computer has registered. The comparison ignores case.
    if (!declaredType.empty() && !SameText1252(declaredType, registered)) {
      report.AddLine(
          "  This computer considers this attachment to be:\"" + HtmlSafe(registered) + "\".",
          a + 2, kDangerBoth, true);
      report.AddLine("  This is not the same type as the sender claims it is.", a + 2, kDangerBoth,
                     true);
      if (FTable != nullptr) {
        if (const auto byType = FTable->FindByContentType(declaredType)) {
          if (!SameText1252(byType->Extension, name))
            report.AddLine(
                "  The file extension for this MIME type is " + HtmlSafe(byType->Extension), a + 7,
                kDangerBoth, true);
          // The claim is judged by the risk of the extension that the table maps to the declared
          // type. If that is 1 and the file's own extension has 3, the part gets 30 points on top
          // of the 50 for the extension. Equal risks add nothing.
          if (byType->Risk < r) {
            report.AddLine(
                "  The risk associated with this MIME type is lower than the file type "
                "indicates.  This could be an attempt to fool your e-mail program into "
                "opening a dangerous file.",
                a + 7, kDangerBoth, true);
            part.DangerPoints += 30;
            report.AddLine(
                "30 danger points added to attachment due to deceptive low risk MIME type.", 11,
                kDangerHtml, true);
            part.SafeMimeUnsafeType = true;
            FFound[752 - 742] = true;
          }
        }
      }
    } else {
      report.AddLine(
          "  This computer considers this attachment to be:\"" + HtmlSafe(registered) + "\".",
          a + 7, kDangerBoth, true);
    }
  }

  // Name analysis at base b.
  void AnalyseName(TEmailMsgPart& part, TSimpleHtml& report, const std::string& name, int b,
                   const std::string& declaredType) {
    // Adds points for one name and may run several times for the same part, once per distinct name
    // supplied. Base b shifts the levels of most lines, so that the alternative names, analysed at
    // 11, are kept apart from the main one at 0.
    const int run = BlankRun(name);
    // One or two spaces in a row are taken as ordinary. From three on, each space of the longest
    // run costs 4 points: a run of 5 gives 20.
    if (run > 2) {
      part.ConsecutiveSpaces = true;
      part.LongestSpaceRun = run;
      FFound[748 - 742] = true;
      report.AddLine("<font color=red><b>  Warning:</b></font> " + std::to_string(run), b + 1,
                     kDangerBoth, true);
      report.AppendToLast(" consecutive spaces found in attached file name.");
      report.AppendToLast(" Excessive spaces are often used by virus writers to hide the true "
                          "nature of the sent file by causing the file extension not to be displayed.");
      part.DangerPoints += 4 * run;
      report.AddLine(
          std::to_string(4 * run) +
              " danger points added to attachment due to consecutive space characters in name.",
          11, kDangerHtml, true);
    }
    const std::string x2 = TrimText(LowerCase1252(AttachmentExtension(name)));
    // Cutting off the last extension exposes the one before it: "photo.jpg     .exe" gives x2
    // ".exe", and the rest "photo.jpg     " gives x1 ".jpg" once trimmed. Without the trim,
    // padding blanks would stay in x1.
    const std::string rest = name.substr(0, name.size() - AttachmentExtension(name).size());
    const std::string x1 = TrimText(LowerCase1252(AttachmentExtension(rest)));
    const std::unique_ptr<TFileExtension> e1 = Entry(x1);
    const std::unique_ptr<TFileExtension> e2 = Entry(x2);
    // Only an extension found in the table counts as a first one. In "report.v2.doc", with no
    // entry for ".v2", the name is treated as having the single extension ".doc". If neither is
    // known, no extension points are added.
    if (e1 == nullptr) {
      if (e2 != nullptr) {
        // An extension already explained for this message is described six levels further on, but
        // its points are still added to this part.
        DescribeEntry(part, report, e2.get(), WasDescribed(e2.get()) ? b + 6 : b, declaredType);
        part.FileRiskLevel = std::max(part.FileRiskLevel, e2->Risk);
      }
      return;
    }
    // The last extension may be unknown here: "notes.txt.qqq" with only ".txt" in the table still
    // counts as two extensions. The risk level is then kRiskNotSet, and the call that describes e2
    // returns at once.
    part.FileRiskLevel = e2 != nullptr ? e2->Risk : kRiskNotSet;
    part.MultipleExtensions = true;
    FFound[749 - 742] = true;
    report.AddLine(" <font color=Red><b>  Warning:</b></font> Two file extensions found.", b + 1,
                   kDangerBoth, true);
    report.AppendToLast("  Multiple file extensions are some times used by virus writers to hide the "
                        "true nature of the sent file.");
    part.DangerPoints += 10;
    report.AddLine("10 danger points added to attachment due to multiple file extensions in name.",
                   11, kDangerHtml, true);
    // The pair matters only in this order, a low risk in front and risk 2 or 3 at the end. If the
    // table rates ".txt" 0 and ".exe" 3, "a.txt.exe" collects 10 for two extensions, 50 here and
    // 50 for ".exe", 110 before the cap.
    if (e2 != nullptr && e1->Risk < 2 && e2->Risk > 1) {
      report.AppendToLast(" In addition, in this case a relatively risky file type (" +
                          HtmlSafe(LowerCase1252(e2->Extension)) +
                          ") may appear to be a relatively benign file type(" +
                          HtmlSafe(LowerCase1252(e1->Extension)) + ").");
      part.DangerPoints += 50;
      report.AddLine(
          "50 danger points added to attachment due to benign file extension hiding "
          "dangerous file extension.",
          11, kDangerHtml, true);
      part.HiddenExtension = true;
      FFound[750 - 742] = true;
    }
    report.AddBr();
    report.AddLine("  Information on the second file extension is as follows:", b + 5, kDangerBoth,
                   true);
    DescribeEntry(part, report, e2.get(), b, declaredType);
    report.AddBr();
    report.AddLine("  Information on the first file extension is as follows:", b + 5, kDangerBoth,
                   true);
    DescribeEntry(part, report, e1.get(), b, declaredType);
  }

  // Children are finished first, so nested attachments get lower numbers than the attachment that
  // contains them. A container that is not an attachment itself still has its children described.
  void Describe(TEmailMsgPart& part, int depth) {
    if (depth > 64) return;
    for (int i = 0; i < part.Children().Count(); ++i) {
      TEmailMsgPart* child = part.Children().Items(i);
      if (child == nullptr) continue;
      Describe(*child, depth + 1);
      AddOrRaiseDanger(FMsg, kNestedAttachmentDangerName, child->DangerPoints);
    }
    if (!IsAttachmentPart(part)) return;
    TEmailHeader& header = *part.Header();
    ++FIndex;
    // Starts the sum afresh, after the children have been handled, so their points do not flow
    // into this part's own score. The level -1 lies below every real risk, which lets the std::max
    // in AnalyseName take the first one found.
    part.DangerPoints = 0;
    part.FileRiskLevel = -1;
    TSimpleHtml report;
    // A marker for the first line of the report. The level it stands for is known only after all
    // points are in, so it is replaced near the end.
    report.AddLine("<!AttatchmentWarningLevel>", 1, kDangerBoth, true);
    const TMsgSearchRec& record = part.SearchRec;
    const int votes = record.Counts.Virus;
    if (votes > 0) {
      report.AddLine("<font color=red><b>  Warning: " + std::to_string(votes) +
                         " users have flagged this attached file as a virus.</b></font>",
                     1, kDangerBoth, true);
      part.AttachmentValue = votes;
      // A single vote already gives 11 points, and each further one adds 1, so 30 votes give 40.
      part.DangerPoints += votes + 10;
      report.AddLine(std::to_string(votes + 10) +
                         " danger points added to attachment due to user Virus categorization",
                     11, kDangerHtml, true);
    }
    if (record.Counts.StaffCategory == Mc_Virus) {
      report.AddLine(
          "<font color=red><b>  Warning: Quorvantis has flagged this attached file as a "
          "virus.</b></font>",
          1, kDangerBoth, true);
      part.QchVirus = true;
      part.DangerPoints += 100;
      report.AddLine("100 danger points added to attachment due to Quorvantis Virus categorization",
                     11, kDangerHtml, true);
    } else {
      part.QchVirus = false;
    }
    if (record.TimesEncountered > 0)
      report.AddLine("  This attachment has been seen by Quorvantis " +
                         std::to_string(record.TimesEncountered) + " times.",
                     -1, kDangerBoth, true);

    std::string declared;
    const bool hasType = header.GetContentType(declared);
    // Emptied so that DescribeEntry reads it as "no claim made" and does not compare a leftover
    // text.
    if (!hasType) declared.clear();
    std::string name;
    // Trailing dots hide the extension from a reader that drops them (the
    // name repair takes them off, but only in mail a step rewrites): the
    // file is judged by the name it gets on the disk.
    auto withoutTrailingDots = [](std::string& text) {
      // When the text is nothing but dots, find_last_not_of returns npos and adding 1 wraps to 0,
      // so the name becomes empty and the lambda returns false. "a.exe.." becomes "a.exe".
      text.resize(text.find_last_not_of('.') + 1);
      return !text.empty();
    };
    // The name is fetched first and then shortened in place. One that is missing or made only of
    // dots goes to the branch for attachments without a name.
    if (header.GetAttachmentName(name) && withoutTrailingDots(name)) {
      std::string typeName, idName, dispName;
      // A source that supplies no usable name borrows the main one, so a missing name never counts
      // as a differing name.
      if (!header.GetAttachmentNameFromType(typeName) || !withoutTrailingDots(typeName))
        typeName = name;
      if (!header.GetAttachmentNameFromContentId(idName) || !withoutTrailingDots(idName))
        idName = name;
      if (!header.GetAttachmentNameFromDisposition(dispName) || !withoutTrailingDots(dispName))
        dispName = name;
      const std::string bare = WithoutBlanks(name);
      // The name from the content id does not open this branch by itself. Once the branch is
      // taken, it is listed and analysed like the others.
      if (WithoutBlanks(typeName) != bare || WithoutBlanks(dispName) != bare) {
        part.MultipleFileNames = true;
        FFound[746 - 742] = true;
        report.AddLine(
            "<font color=><b>  Warning:</b></font> More than one name was supplied for "
            "this file.",
            1, kDangerBoth, true);
        report.AppendToLast("  This could be an attempt to confuse your security software.  The "
                            "supplied names are: \"" + HtmlSafe(name) + "\" and \"" +
                            HtmlSafe(typeName != name ? typeName : dispName) + "\".");
        part.DangerPoints += 10;
        report.AddLine("10 danger points added to attachment due to multiple file names.", 11,
                       kDangerHtml, true);
        const std::string mainExt = LowerCase1252(AttachmentExtension(name));
        // Differing extensions cost 20 on top of the 10 for differing names: "a.txt" against
        // "a.exe" gives 30, while "a.txt" against "b.txt" stays at 10. Case is ignored.
        if (LowerCase1252(AttachmentExtension(typeName)) != mainExt ||
            LowerCase1252(AttachmentExtension(dispName)) != mainExt) {
          part.DifferingExtensions = true;
          FFound[747 - 742] = true;
          part.DangerPoints += 20;
          report.AddLine(
              "20 danger points added to attachment due to different file ext on the diff names.",
              11, kDangerHtml, true);
        }
        for (const std::string* other : {&typeName, &idName, &dispName})
          if (*other != name) report.AppendToLast(", and \"" + HtmlSafe(*other) + "\"");
        report.AppendToLast(".  The name your email program will probably recognize is \"" +
                            HtmlSafe(name) + "\".");
        // Markers for text that depends on later results. Whether a file asked to be shown inline
        // is worth a warning depends on FileRiskLevel, which AnalyseName has yet to set.
        report.AddLine("<!InLineWarning>", 1, kDangerBoth, false);
        report.AddLine("<!InLineWarningPoints>", 11, kDangerBoth, true);
        report.AddLine("<!SenderMimeType>", 7, kDangerBoth, true);
        AnalyseName(part, report, name, 0, declared);
        // Each distinct alternative name is analysed once. Without the duplicate check, the same
        // name supplied by two sources would add its points twice.
        std::vector<std::string> others;
        for (const std::string* other : {&typeName, &idName, &dispName})
          if (*other != name && std::find(others.begin(), others.end(), *other) == others.end())
            others.push_back(*other);
        for (const std::string& other : others) AnalyseName(part, report, other, 11, declared);
      } else {
        report.AddLine("  Full name of attachment is \"" + HtmlSafe(name) + "\".", 3, kDangerBoth,
                       true);
        report.AddLine("<!InLineWarning>", 1, kDangerBoth, false);
        report.AddLine("<!InLineWarningPoints>", 11, kDangerBoth, true);
        AnalyseName(part, report, name, 0, declared);
      }
      if (hasType)
        report.ReplaceAll("<!SenderMimeType>",
                          "<br>  The sender of this attachment considered it to be:\"" +
                              HtmlSafe(declared) + "\" (MIME type).");
    } else {
      // Stands in for the name in the box title and in the line about points added to the message.
      name = "<No name supplied>";
      part.FileRiskLevel = -1;
      part.NoFileName = true;
      FFound[753 - 742] = true;
      std::string rawType;
      header.GetRawValue("Content-Type", rawType, true);
      // An attached message commonly has no file name, so it gets neither the warning nor the
      // points that follow for other nameless parts.
      if (StartsText1252(TrimText(rawType), "message/")) {
        report.AddLine("  Attacment is another message.", 1, kDangerBoth, true);
      } else {
        report.AddLine(
            "  <font color=red>Attached file had no name specified.<br>This is suspicious</font>",
            1, kDangerBoth, true);
        std::string subject;
        TEmailHeader* top = FMsg.GetHeader();
        if (top != nullptr && top->GetRawValue("Subject", subject, true) &&
            std::count(subject.begin(), subject.end(), ' ') > 10) {
          part.DangerPoints = 90;
          report.AddLine(
              "  <font color=red>Subject line indicates attempted security exploit.</font>", 1,
              kDangerBoth, true);
        }
        if (hasType) {
          const auto byType = FTable != nullptr ? FTable->FindByContentType(declared) : nullptr;
          if (byType != nullptr) {
            part.FileRiskLevel = byType->Risk;
            // With no name to judge, the declared type sets the risk, and the missing name itself
            // weighs in: risk 0 gives 40, risk 2 gives 80, risk 3 gives 100. The maximum keeps a
            // higher score reached earlier, for example from votes.
            part.DangerPoints = std::max(byType->Risk * 20 + 40, part.DangerPoints);
            report.AddLine(
                "  The file extension for this MIME type is " + HtmlSafe(byType->Extension), 5,
                kDangerBoth, true);
          } else {
            report.AddLine("  There is no file extention mapped to this file type.", 5, kDangerBoth,
                           true);
            // A type the table does not map gives at least 20 points, without lowering a higher
            // score.
            part.DangerPoints = std::max(20, part.DangerPoints);
          }
        } else {
          report.AddLine("  There is no file type information at all supplied for this file.", 5,
                         kDangerBoth, true);
          part.DangerPoints = 50;
        }
      }
    }
    report.AddLine("Total danger level associated with this attachment is " +
                       std::to_string(part.DangerPoints) + ".",
                   11, kDangerHtml, true);
    // The line above reports the raw sum and the percentage below uses the capped one: a sum of
    // 110 is listed as 110 but shown as 100%.
    part.DangerPoints = std::max(0, std::min(part.DangerPoints, 100));
    const int d = part.DangerPoints;
    const std::string level =
        "  The danger level associated with this attachment is " + std::to_string(d) + "%.<br>";
    std::string wrapped;
    // The colour bands are 0 green, 1 to 11 orange, 12 to 19 bold orange, and 20 upwards bold red.
    // The order of the tests matters, since each relies on the lower values being gone.
    if (d == 0)
      wrapped = "<font color=green>" + level + "</font>";
    else if (d <= 11)
      wrapped = "<font color=orange>" + level + "</font>";
    else if (d < 20)
      wrapped = "<font color=orange><b>" + level + "</b></font>";
    else
      wrapped = "<font color=red><b>" + level + "</b></font>";
    report.ReplaceAll("<!AttatchmentWarningLevel>", wrapped);
    // Must come after the name or type analysis, which sets FileRiskLevel. Only risks 2 and 3
    // count as unsafe to show inline.
    if ((header.IsInline() || header.IsInlineAttachment()) && part.FileRiskLevel > 1) {
      report.ReplaceAll("<!InLineWarning>",
                        "<br>  <font color=red><b>Warning:</b></font> Unsafe file asked to be "
                        "displayed inline, as opposed to as an attachment.");
      part.DangerPoints += 50;
      report.ReplaceAll("<!InLineWarningPoints>",
                        "<br>  50 danger points added to attachment due to unsafe inline request.");
    }
    const std::string shownName = HtmlSafe(name);
    FMsg.AttachmentInfo().AddLine(std::to_string(part.DangerPoints) +
                                      " danger points added to message due to attachment " +
                                      shownName,
                                  11, kDangerHtml, true);
    // The box escapes its title itself.
    const std::string title =
        FCount < 2 ? "Information about attachment \"" + name + "\":"
                   : "Information about attachment number " + std::to_string(FIndex) + " of " +
                         std::to_string(FCount) + " \"" + name + "\":";
    // The report has to be complete before it is boxed and copied; lines added to it after the
    // loop below would not reach the message.
    report.WrapInBox(title);
    for (int i = 0; i < report.Count(); ++i)
      FMsg.AttachmentInfo().AddLine(report[i], report.GetLevel(i), report.GetKind(i), false);
    const int risk = part.FileRiskLevel;
    // Flags are only ever set, so tests 742 to 745 tell which risk levels occurred anywhere in the
    // message. A level outside 0 to 3, such as the initial -1, sets none of them.
    for (int r = 0; r <= 3; ++r)
      if (risk == r) FFound[r] = true;
  }

  TEmailMsg& FMsg;
  TFileExtensionList* FTable;
  std::vector<std::string> FDescribed;
  int FCount = 0;
  int FIndex = 0;
  // One flag per standard test, in order: 0 to 3 the risk levels, 4 several names, 5 differing
  // extensions, 6 runs of spaces, 7 two extensions, 8 a risky extension behind a benign one, 9 a
  // class id, 10 a MIME type of lower risk, 11 no name. A new finding needs the array size and the
  // loop in Run changed together.
  bool FFound[12] = {};
};

}  // namespace

void CheckAttachedFiles(TEmailMsg& msg, TFileExtensionList* table) {
  // If the analysis throws midway, report lines and danger points already added to the message
  // stay there, but the standard tests are not updated, because Run writes them last.
  CatchAllButAbandonment([&] { TAnalysis(msg, table).Run(); }, [](const std::string& error) {
    Log("ProcessIncoming", "The attachment analysis raised: " + error, 7, true);
  });
}

}  // namespace halvorn
