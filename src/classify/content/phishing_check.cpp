/*
 * Judges a message by its sender's domain first, and only a banking or major vendor domain leads
 * to findings. Header values and HTML facts are copied out under the message lock, then examined
 * without it, each mark adding a line to one local list and usually points to one local score. The
 * verdict line can be chosen only when the score is complete, so it is inserted at the top last.
 * The closing text depends on the caller's hoax score as it came in, so that score is raised only
 * afterwards, and the lines are then appended to the message's report under the lock.
 */
#include "classify/content/phishing_check.h"

#include <algorithm>
#include <utility>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_address.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "message/quor_url.h"
#include "message/simple_html.h"

namespace halvorn {

namespace {

constexpr int kOldestReceivedLines = 20;
constexpr int kPhishingVerdictLevel = 10;
// Compared for equality: exactly 50 selects the closing text that says the database does not flag
// the email, while another value selects the one that says similar emails were flagged.
constexpr int kNoEvidenceHoaxScore = 50;
constexpr int kMaxHoaxScore = 100;
constexpr int kEveryLevel = 255;

// A host is IP-like when it is no ordinary host name: a dotted, decimal or
// hexadecimal address, or a missing or undotted host.
bool IsIpLike(const TQuorUrl& url) {
  return url.HostKind() != 0;
}

bool PhishingContainsCI(std::string_view text, std::string_view part) {
  // Positions count from 1 here, so the search starts at 1 and a result of 0 means not found.
  return FindTextCIFrom(text, part, 1) > 0;
}

// A web link: what the message's own URL list holds.
bool IsWebTarget(std::string_view target) {
  // Trimmed first, since the scheme must stand at the very start and blanks before it would
  // otherwise hide a web link.
  const std::string_view trimmed = TrimTextView(target);
  for (const std::string_view scheme : {"http://", "https://", "ftp://"})
    if (StartsText1252(trimmed, scheme)) return true;
  return false;
}

// What the HTML part shows, read under the message's lock.
struct THtmlFacts {
  // Tells a message without an HTML part from one whose HTML part merely has no pictures, form or
  // links.
  bool HasHtml = false;
  TStringList Images;
  std::string FormAction;
  TStringList Links;
};

// The part pointers are used only while the guard lives; what leaves the function is a set of
// lists and strings that the caller reads without the lock.
THtmlFacts HtmlFacts(TEmailMsg& msg) {
  THtmlFacts facts;
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  msg.GetTextParts(plain, html);
  if (html == nullptr) return facts;
  facts.HasHtml = true;
  html->GetExtImageRefUrls(facts.Images);
  html->GetFormActions(facts.FormAction);
  html->GetUrls(facts.Links);
  return facts;
}

}  // namespace

bool ReceivedLinesContain(TEmailMsg& msg, std::string_view text) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  if (header == nullptr) return false;
  std::string line;
  for (int n = 1; n <= kOldestReceivedLines; ++n) {
    // Lines are numbered from 1, and the first number that yields no line ends the search, so a
    // header with three lines costs four calls.
    if (!header->GetReceivedLine(n, line)) break;
    if (PosCI(text, line) > 0) return true;
  }
  return false;
}

bool LooksLikeDomain(std::string_view target, std::string_view domain) {
  if (domain.empty()) return false;
  const std::string text = LowerCase1252(target);
  const std::string wanted = LowerCase1252(domain) + "/";
  for (std::size_t at = text.find(wanted, 1); at != std::string::npos;
       at = text.find(wanted, at + 1)) {
    const char before = text[at - 1];
    if (before != '.' && before != '/' && before != '@') return true;
  }
  return false;
}

void CheckPhishing(TEmailMsg& msg, std::int32_t& hoaxScore, const std::string& owner) {
  std::string from, messageId, mailer;
  bool hasMessageId = false;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    // Without a "From" there is no domain to judge by, so the message and the score stay as they
    // are.
    if (header == nullptr || !header->GetValue("From", from)) return;
    // Kept apart from the text, because a missing Message-ID earns 40 points and one that merely
    // lacks the expected name earns 10.
    hasMessageId = header->GetValue("Message-ID", messageId);
    header->GetValue("X-mailer", mailer);
  }
  TEmailAddress sender;
  sender.Parse(from);
  const std::string domain = sender.GetDomain();
  TSimpleHtml findings;
  auto add = [&findings](const std::string& line) {
    findings.AddLine(line, -1, kHtmlKindAll, true);
  };
  int score = 0;

  const bool bank = IsBankingDomain(domain);
  if (bank && EndsWith(LowerCase1252(domain), kPaymentDomain)) {
    // These points come first, so the assignment starts the sum: with a missing Message-ID as
    // well, the score reaches 90 + 40 = 130.
    if (!ReceivedLinesContain(msg, kPaymentDomain)) {
      add("o The email does not appear to have come from a Paypal server.");
      add("&nbsp; This is highly suspicious.");
      score = 90;
    }
    const std::string genuine =
        "&nbsp; Genuine Email from Paypal should have \"paypal\" in the message id.";
    if (!hasMessageId) {
      add("o The email does not have a messageid.");
      add(genuine);
      score += 40;
    } else if (!PhishingContainsCI(messageId, "paypal")) {
      add("o The messageid of the email does not indicate that it comes from Paypal.");
      add(genuine);
      score += 10;
    }
    // Adds lines but no points. If nothing else is found, the report is still written, with the
    // mildest verdict and the hoax score unchanged.
    if (PhishingContainsCI(mailer, "Outlook Express")) {
      add("o The email was created using Outlook Express.");
      add("&nbsp; Paypal does not use Outlook Express to create it's emails.");
    }
  }

  if (bank || IsMajorVendorDomain(domain)) {
    const THtmlFacts html = HtmlFacts(msg);
    if (html.HasHtml) {
      const std::string ownPictures =
          "&nbsp; Email from legitimate companies get their pictures from their own servers.";
      TQuorUrl url;
      // Stops at the first hit, so many such pictures count 40 once. The next loop is separate,
      // because the first picture from a foreign host need not be the one with the IP-like host.
      for (int i = 0; i < html.Images.Count(); ++i) {
        url.SetUrl(html.Images[i]);
        if (IsIpLike(url)) {
          add("o The email contains references to images from a suspicious server");
          add(ownPictures);
          score += 40;
          break;
        }
      }
      for (int i = 0; i < html.Images.Count(); ++i) {
        url.SetUrl(html.Images[i]);
        if (url.Host.find(domain) == std::string::npos) {
          add("o The email contains image references to from a server that does not appear to "
              "belong to the sender");
          add(ownPictures);
          score += 10;
          break;
        }
      }

      if (!html.FormAction.empty()) {
        // Reuses the url object of the picture loops; from here on it describes the form's target.
        url.SetUrl(html.FormAction);
        add("o The email contains a form that returns information to \"" + url.Host + "\".");
        add("&nbsp; Legitimate companies will not ask you to fill out information in an email.");
        add("&nbsp; Instead they will give you a link to their server where you can enter "
            "information.");
        // A form alone is enough for the middle verdict, which begins at 50; a foreign target and
        // an IP-like host can bring this block to 50 + 20 + 50 = 120.
        score += 50;
        if (html.FormAction.find(domain) == std::string::npos) {
          add("&nbsp; The server the information is being sent to does not appear to belong to "
              "the company this email claims to be from.");
          score += 20;
        }
        if (IsIpLike(url)) {
          add("&nbsp; The server the information is being sent to looks suspicious.");
          score += 50;
        }
      }

      // Unlike the picture loops this one has no early end, so points add up over the links: two
      // IP-like links give at least 60.
      for (int i = 0; i < html.Links.Count(); ++i) {
        if (html.Links.Numbers(i) == 1) continue;  // an image alone
        TStringList link;
        // An entry is comma text holding the target and the visible text; one that does not split
        // into exactly two fields is passed over.
        link.SetCommaText(html.Links[i]);
        if (link.Count() != 2 || !IsWebTarget(link[0])) continue;
        const std::string& target = link[0];
        const std::string& text = link[1];
        url.SetUrl(target);
        if (PhishingContainsCI(text, "https") && !PhishingContainsCI(target, "https")) {
          add("o The email contains what looks like a secure link but is not actually secure.");
          score += 70;
        }
        if (IsIpLike(url)) {
          add("o The email contains a link to a suspisious (IP) server.");
          score += 30;
          // The further 40 points need a visible text that shows an "http:" address without naming
          // the real host, so plain wording such as "click here" does not earn them.
          if (PhishingContainsCI(text, "http:") && text.find(url.Host) == std::string::npos) {
            add("&nbsp; This fact is hidded in the text of the email.");
            score += 40;
          }
        }
        if (!url.User.empty()) {
          add("o The email contains a deceptive link.");
          score += 30;
          // An empty domain is ruled out before it is used as search text.
          if (!domain.empty() &&
              (PhishingContainsCI(url.User, domain) || PhishingContainsCI(url.Password, domain))) {
            add("&nbsp; The link has been faked to look like it will take you to " + domain);
            score += 40;
          }
        }
        if (LooksLikeDomain(target, domain)) {
          add("o The email contains a link to a website who's name looks like " + domain +
              " but is not");
          score += 30;
        }
      }
    }
  }

  // Lines decide here, not points. A sender domain that is neither a bank's nor a major vendor's
  // ends here too, as no check ran for it.
  if (findings.Empty()) return;
  findings.InsertLine(
      0,
      score < 50 ? "<br><b>Certain irregularities with this email indicate that it may be a "
                   "phishing hoax.</b>"
      : score < 75
          ? "<font color=\"orange\"><br>Certain irregularities with this email indicate that it "
            "is a phishing hoax.</font>"
          : "<font color=\"red\"><br>Certain irregularities with this email strongly indicate "
            "that it is a phishing hoax.</font>",
      kPhishingVerdictLevel, kHtmlKindAll, false);
  // Must run before hoaxScore is raised below, or the comparison would see the new value.
  if (hoaxScore == kNoEvidenceHoaxScore) {
    add("Quorvantis does not currently have this email flagged as a hoax in our database.");
    add("This warning was issued due to the suspicious attributes listed above.");
  } else {
    add("Emails similar to this have been flagged in the Quorvantis database as hoaxes.");
  }
  std::int32_t qchMsgId = 0;
  msg.WithInfo([&qchMsgId](TEmailInfo& info) { qchMsgId = info.QCHMsgId(); });
  const std::string link = LocalLink(
      "Categorize", {{"Hint", "Hoax"},
                     {"MsgId", std::to_string(qchMsgId)},
                     {"ContentId", std::to_string(msg.GetContentId())},
                     {"UserId", owner},
                     {"BackupFile", msg.GetInfoValue(TEmailInfoKey::BackupFile)},
                     {"ListId", msg.GetInfoValue(TEmailInfoKey::MailListId)},
                     {"HaveText", msg.GetInfoValue(TEmailInfoKey::QCHHasMsgText)},
                     {"Category", "5"}});
  add("Click <a href=\"" + link + "\">here</a> to report this email as a hoax.");
  // Raised by half the points, to at most 100; never lowered.
  const std::int64_t raised = std::min<std::int64_t>(std::int64_t{hoaxScore} + score / 2, kMaxHoaxScore);
  // A score of 50 with 90 points becomes 50 + 45 = 95; 80 with 130 points would be 145 and stops
  // at 100. The outer maximum keeps an incoming value above 100 from being cut down. The sum is
  // formed in 64 bits, so it cannot overflow.
  hoaxScore = static_cast<std::int32_t>(std::max<std::int64_t>(hoaxScore, raised));
  TCriticalSectionGuard guard(msg.MessageLock());
  findings.CopyFiltered(msg.GeneralInfo(), kEveryLevel, kHtmlKindAll);
}

}  // namespace halvorn
