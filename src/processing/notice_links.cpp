/*
 * Writes the links and explanatory lines of a message's notice into the message's own sections:
 * LinkInfo, ListLinks, CategoryInfo and GeneralInfo. Most links are written twice, as a short or
 * full address for the text form and as an anchor for the HTML form. AddNoticeLinksAndDangerLine
 * runs the report, backup, sender, subject and category steps with their signatures deferred,
 * fills the signatures in, and adds the danger lines last. AddMailingListLinks is a separate entry
 * that also settles and stores whether the user is subscribed. The sender, subject and categorize
 * links are written only for a local account.
 */
#include "processing/notice_links.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/text/trite_array.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/mutex_critical_section.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/category_probability.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/email_msg_notice.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "message/quor_url.h"
#include "processing/black_white_lists.h"

namespace halvorn {

namespace {

// Says which form of the notice a line belongs to. A link usually needs one line of each kind,
// since the text form shows the bare address and the HTML form hides it in an anchor.
constexpr int kTextOnly = kHtmlKindPlainText;
constexpr int kHtmlOnly = kHtmlKindHtml;
constexpr int kNoticeBoth = kHtmlKindAll;

// The level of the add-to-list lines.
constexpr int kListLinkLevel = 3;

// A user id that FindByUserId does not know makes the message non-local, and the sender, subject
// and categorize links are then left out.
bool UserIsLocalAccount(TEmailMsg& msg) {
  std::string user;
  msg.GetUserId(user);
  return GlobalLocalAccounts().FindByUserId(user) != nullptr;
}

std::string UserIdOf(TEmailMsg& msg) {
  std::string user;
  msg.GetUserId(user);
  return user;
}

// The phrase lists of the type that belong to everyone or to the user.
std::vector<std::shared_ptr<TPhrases>> ListsOfType(std::uint8_t type, const std::string& user,
                                                   int* totalOfType) {
  std::vector<std::shared_ptr<TPhrases>> lists;
  int total = 0;
  const auto set = GlobalPhrasesList();
  if (set == nullptr) {
    // The count is written on this path too, so a caller never reads a stale total.
    if (totalOfType != nullptr) *totalOfType = 0;
    return lists;
  }
  for (const auto& list : set->Snapshot()) {
    if (list == nullptr || list->ListType() != type) continue;
    // Counts lists of the type whoever owns them, while `lists` gets only the global ones and the
    // user's. With two lists of the user and one of another user the total is 3 but two lists are
    // returned; callers choose their layout by the total.
    ++total;
    const std::string owner = list->Owner();
    if (SameText1252(owner, "Global") || SameText1252(owner, user)) lists.push_back(list);
  }
  if (totalOfType != nullptr) *totalOfType = total;
  return lists;
}

// A link line pair of ListLinks: text form and HTML form.
void AddLinkPair(TSimpleHtml& section, int level, const std::string& text, const std::string& html) {
  section.AddLine(text, level, kTextOnly, true);
  section.AddLine(html, level, kHtmlOnly, true);
}

// Puts the link between double quotes unescaped, so the link itself must hold none.
std::string Anchor(const std::string& link) { return "<a href=\"" + link + "\">here</a>."; }

// The side record's short "Decode" link for the link; empty when it cannot
// make one.
std::string ShortLinkOf(TEmailMsg& msg, const std::string& link) {
  std::string shortLink;
  // Two references only: the use is then kept inside the function object,
  // not in memory taken for each link.
  msg.WithInfo([&link, &shortLink](TEmailInfo& info) {
    // Clearing on failure makes an empty string the one sign of failure, whatever the call had
    // written before it gave up.
    if (!info.MakeDecodeLink(link, shortLink)) shortLink.clear();
  });
  return shortLink;
}

}  // namespace

// Gives the text lines a link in either case: the short one when the side record can make it,
// otherwise the one passed in.
std::string ShortOrFullLink(TEmailMsg& msg, const std::string& link) {
  std::string shortLink = ShortLinkOf(msg, link);
  if (shortLink.empty()) return link;
  return shortLink;
}

TTrite StandardTestOf(TEmailMsg& msg, int index) {
  // Starts as unknown, which is therefore the answer unless the record supplies another.
  TTrite value = kTriteUnknown;
  msg.WithInfo([&](TEmailInfo& record) { value = record.StandardTest(index); });
  return value;
}

// Takes the text by value because HtmlEscape changes its argument in place; the caller's string
// stays unescaped for the text form.
std::string HtmlSafe(std::string text) {
  HtmlEscape(text);
  return text;
}

void AddReportLink(TEmailMsg& msg) {
  // Links the reader cannot follow yet look broken; say why, and that they
  // keep.
  if (LinkServerOff.load())
    msg.LinkInfo().AddLine(kLinkServerOffLine, 0, kHtmlKindAll, true);
  // The line about the link server being off has been added by now, and it stays even when the
  // message has no report address and nothing more is written.
  std::string link;
  msg.GetReportUrl(link);
  if (link.empty()) return;
  TSimpleHtml& info = msg.LinkInfo();
  info.AddLine("A full report can be viewed <a href=" + link + ">here</a>.", 1, kHtmlOnly, true);
  info.AddLine("  A full report can be viewed here: " + ShortOrFullLink(msg, link), 1, kTextOnly,
               true);
}

void AddBackupLink(TEmailMsg& msg) {
  // Without a recorded backup file nothing is written, not even the local path at the end.
  const std::string file = msg.GetInfoValue(TEmailInfoKey::BackupFile);
  if (file.empty()) return;
  std::string link;
  msg.GetBackupUrl(".eml", link);
  if (link.empty()) return;
  TSimpleHtml& info = msg.LinkInfo();
  info.AddLine("A backup of the original unmodified message can be viewed <a href=" + link +
                   ">here</a>.",
               1, kHtmlOnly, true);
  // The text form differs by its indent too, whether the short link was made.
  const std::string shortLink = ShortLinkOf(msg, link);
  if (!shortLink.empty())
    info.AddLine("  A backup of the original unmodified message can be viewed here: " + shortLink,
                 1, kTextOnly, true);
  else
    info.AddLine(" A backup of the original unmodified message can be viewed here: " + link, 1,
                 kTextOnly, true);
  // One line serves both forms here, so the path goes through HtmlSafe. An empty path drops this
  // line but keeps the links above.
  std::string path;
  msg.GetBackupFileName(path);
  if (!path.empty())
    info.AddLine("  The message is stored locally at: " + HtmlSafe(path), 1, kNoticeBoth, true);
}

namespace {

// `local`: the message's user is a local account (UserIsLocalAccount), asked
// once for all of a notice's links.
void SenderLinks(TEmailMsg& msg, int detailLevel, bool local) {
  std::string from, replyTo;
  TEmailHeader* header = msg.GetHeader();
  // Only a local account's mail has the links: the addresses are not read
  // for any other.
  if (header == nullptr || !local) return;
  header->GetFromAddress(from);
  header->GetReplyToAddress(replyTo);
  // One of the two addresses is enough to go on; only when both are missing is there nothing to
  // offer.
  if (from.empty() && replyTo.empty()) return;
  const std::string user = UserIdOf(msg);
  TSimpleHtml& links = msg.ListLinks();

  if (UiMode.load() == kUiModePowerUser) {
    TStringList addresses;
    // With an empty From the Reply-To takes its place, so `addresses` holds at least one entry.
    // The second is added only when both exist and differ as written.
    const std::string first = from.empty() ? replyTo : from;
    addresses.Add(LowerCase1252(first));
    if (!from.empty() && !replyTo.empty() && from != replyTo) addresses.Add(LowerCase1252(replyTo));
    const std::string value = addresses.CommaText();
    int total = 0;
    const auto lists = ListsOfType(pltEmailAddress, user, &total);
    // One link to a list chooser replaces the line per list in two cases: more than two lists of
    // the type at detail level 9 or below, or both address fields filled, at any level and even if
    // they are equal. With three lists and only a From, level 9 gives the single link and level 10
    // a line for each list in `lists`.
    if ((total > 2 && detailLevel <= 9) || (!from.empty() && !replyTo.empty())) {
      const std::string link = LocalLink(kCmdAddAddrToList, {{"UserId", user}, {"Addresses", value}});
      AddLinkPair(links, kListLinkLevel,
                  "  To add the sender of this message to a list click here: " +
                      ShortOrFullLink(msg, link),
                  "  To add the sender of this message to a list click " + Anchor(link));
      return;
    }
    // Reached with just one address filled. `lists` may be empty although the total is not, and
    // then no line is written. The list name is escaped for the HTML form only.
    for (const auto& list : lists) {
      const std::string name = list->Name();
      const std::string link = LocalLink(
          kCmdListAddress, {{"UserId", user}, {"Addresses", value}, {"ListName", name}});
      AddLinkPair(links, kListLinkLevel,
                  "  Add sender to list \"" + name + "\" click here: " + ShortOrFullLink(msg, link),
                  "  To add sender to list \"" + HtmlSafe(name) + "\" click " + Anchor(link));
    }
    return;
  }

  // Builds a link that names one list to add the address to and another to remove it from. The
  // callers swap the two names between approving and banning, so that one click can undo the
  // opposite choice. The address goes through CommaText, as in the power user branch, so the
  // command receives "Addresses" in the same form from both.
  auto approvalLink = [&](const std::string& address, const char* listName,
                          const char* removeName) {
    TStringList one;
    one.Add(LowerCase1252(address));
    return LocalLink(kCmdListAddress, {{"UserId", user},
                                       {"Addresses", one.CommaText()},
                                       {"ListName", listName},
                                       {"RemoveListName", removeName}});
  };
  if (!from.empty()) {
    // The offer to approve is dropped only on a clear yes from test 757; an unknown result still
    // shows it.
    if (StandardTestOf(msg, 757) != kTriteYes) {
      const std::string link = approvalLink(from, "{Approved Senders}", "{Banned Senders}");
      AddLinkPair(links, kListLinkLevel,
                  "  To add sender \"" + from + "\" to List of Approved Senders click here: " +
                      ShortOrFullLink(msg, link),
                  "  To add sender <i>" + HtmlSafe(from) +
                      "</i> to List of Approved Senders click " + Anchor(link));
    }
    // The offer to ban has no such test and appears for every non-empty From.
    const std::string link = approvalLink(from, "{Banned Senders}", "{Approved Senders}");
    // The text form's wording differs too, whether the short link was made.
    const std::string shortLink = ShortLinkOf(msg, link);
    const std::string text =
        !shortLink.empty()
            ? "  To add sender to \"" + from + "\" List of Banned Senders click here: " + shortLink
            : "  To add sender \"" + from + "\" to List of Banned Senders click here: " + link;
    AddLinkPair(links, kListLinkLevel, text,
                "  To add sender to <i>\"" + HtmlSafe(from) +
                    "</i> List of Banned Senders click " + Anchor(link));
  }
  // Compared exactly as written in the header, so a difference in case alone counts as a different
  // address. A message without a From passes as well.
  if (!replyTo.empty() && replyTo != from) {
    const std::string lead = "Sender's ReplyTo address is different from their From Address. To add ";
    // The Reply-To has its own test number; the result for the From address says nothing about it.
    if (StandardTestOf(msg, 758) != kTriteYes) {
      const std::string link = approvalLink(replyTo, "{Approved Senders}", "{Banned Senders}");
      AddLinkPair(links, kListLinkLevel,
                  lead + "\"" + replyTo + "\" to List of Approved Senders click here: " +
                      ShortOrFullLink(msg, link),
                  lead + "<i>" + HtmlSafe(replyTo) + "</i> to List of Approved Senders click " +
                      Anchor(link));
    }
    const std::string link = approvalLink(replyTo, "{Banned Senders}", "{Approved Senders}");
    AddLinkPair(links, kListLinkLevel,
                lead + "\"" + replyTo + "\" to List of Banned Senders click here: " +
                    ShortOrFullLink(msg, link),
                lead + "<i>" + HtmlSafe(replyTo) + "</i> to List of Banned Senders click " +
                    Anchor(link));
  }
}

}  // namespace

void AddSenderLinks(TEmailMsg& msg, int detailLevel) {
  // Looks up the account itself, for callers that want these links alone.
  // AddNoticeLinksAndDangerLine calls SenderLinks directly to share one lookup between its steps.
  SenderLinks(msg, detailLevel, UserIsLocalAccount(msg));
}

namespace {

void SubjectLinks(TEmailMsg& msg, bool local) {
  TEmailHeader* header = msg.GetHeader();
  // Only a local account's mail has the links: the subject is not read for
  // any other.
  if (header == nullptr || !local) return;
  std::string subject;
  header->GetSubject(subject);
  // Lowercased and trimmed first, then reply and forward style prefixes are taken off until
  // StripShortPrefixes finds no more. The trim after each round brings the next prefix to the
  // front of the text.
  subject = TrimText(LowerCase1252(subject));
  while (StripShortPrefixes(subject)) subject = TrimText(subject);
  // A subject made only of prefixes ends up empty and gets no links, since an empty phrase would
  // be of no use in a list.
  if (subject.empty()) return;
  const std::string user = UserIdOf(msg);
  TSimpleHtml& links = msg.ListLinks();

  if (UiMode.load() == kUiModePowerUser) {
    int total = 0;
    const auto lists = ListsOfType(pltStrings, user, &total);
    // The total includes other users' lists. Up to two give a line for each list in `lists`, which
    // may be none; from three on a single link leads to the choice of a list.
    if (total < 3) {
      for (const auto& list : lists) {
        const std::string name = list->Name();
        const std::string link =
            LocalLink(kCmdAddPhrase, {{"UserId", user}, {"Phrase", subject}, {"ListName", name}});
        AddLinkPair(links, kListLinkLevel,
                    "  To add the subject line of this message to a list \"" + name +
                        "\" click here: " + ShortOrFullLink(msg, link),
                    "  To add the subject line of this message to a list \"" + HtmlSafe(name) +
                        "\" click " + Anchor(link));
      }
    } else {
      const std::string link =
          LocalLink(kCmdAddPhraseToSomeList, {{"UserId", user}, {"Phrase", subject}});
      AddLinkPair(links, kListLinkLevel,
                  "  To add the subject line of this message to a list click here: " +
                      ShortOrFullLink(msg, link),
                  "  To add the subject line of this message to a list click " + Anchor(link));
    }
    return;
  }

  // Like approvalLink in SenderLinks: the second name is the opposite list, so approving a subject
  // also names the banned list for removal, and the other way round.
  auto listLink = [&](const char* listName, const char* removeName) {
    return LocalLink(kCmdAddPhrase, {{"UserId", user},
                                     {"Phrase", subject},
                                     {"ListName", listName},
                                     {"RemoveListName", removeName}});
  };
  const auto approved = BuiltInList(bplApprovedSubjectLines);
  // Looks for the subject in its stripped, lowercase form, the same text the link would add. If
  // the built-in list is missing, the offer is shown.
  if (approved == nullptr || !approved->Contains(subject)) {
    const std::string link = listLink("{Approved Subject Lines}", "{Banned Subject Lines}");
    AddLinkPair(links, kListLinkLevel,
                "  To add Subject Line to List of Approved Subject Lines click here: " +
                    ShortOrFullLink(msg, link),
                "  To add Subject Line to List of Approved Subject Lines click " + Anchor(link));
  }
  // Offered whether or not the subject is already approved.
  const std::string link = listLink("{Banned Subject Lines}", "{Approved Subject Lines}");
  AddLinkPair(links, kListLinkLevel,
              "  To add Subject Line to List of Banned Subject Lines click here: " +
                  ShortOrFullLink(msg, link),
              "  To add Subject Line to List of Banned Subject Lines click " + Anchor(link));
}

}  // namespace

void AddSubjectLinks(TEmailMsg& msg) { SubjectLinks(msg, UserIsLocalAccount(msg)); }

namespace {

// Describes one probability line. Threshold does not decide whether the line is written, only how
// deep a detail level it gets through CategoryLineLevel.
struct TCategoryLine {
  TMsgCategory Category;
  int Threshold;
  const char* Name;
};
// The order here is the order of the lines in the notice. It is independent of kCategoryAnchors,
// which orders the links.
constexpr TCategoryLine kCategoryLines[] = {
    {Mc_CommercialSpam, 100, "Commercial Spam"}, {Mc_Personal, 100, "Personal Email"},
    {Mc_Virus, 100, "Virus"},                    {Mc_Bulk, 80, "Bulk"},
    {Mc_ChainLetter, 50, "Chain Letter"},        {Mc_Petition, 50, "Petition"},
    {Mc_UrbanLegend, 50, "Urban Legend"},        {Mc_Hoax, 50, "Hoax"},
    {Mc_Joke, 50, "Joke"},
};

// Hint travels inside the signed link, while Shown is the anchor's visible text.
struct TCategoryAnchor {
  TMsgCategory Category;
  const char* Hint;
  const char* Shown;
};
// The position in this table also locates the link: entry i is signed as link 1 + i in
// CategorizeLinks.
constexpr TCategoryAnchor kCategoryAnchors[] = {
    {Mc_Personal, "PERSONAL", "Personal"},
    {Mc_CommercialSpam, "SPAM", "Commercial Spam"},
    {Mc_UrbanLegend, "URBAN_LEGEND", "Urban Legend"},
    {Mc_Hoax, "HOAX", "Hoax"},
    {Mc_Joke, "JOKE", "Joke"},
    {Mc_Bulk, "BULK", "Bulk"},
    {Mc_ChainLetter, "CHAIN_LETTER", "Chain Letter"},
    {Mc_Petition, "PETITION", "Petition"},
    {Mc_Virus, "VIRUS", "Virus"},
};

}  // namespace

// The surer the category, the lower the level and the sooner the line is shown. With threshold
// 100, 100% gives level 1 and 60% gives (200 - 60 - 100) / 10 + 1 = 5. With threshold 80, 85%
// gives 4.5, cut to 4. With threshold 50, 0% gives 16, held to 11.
int CategoryLineLevel(int percentage, int threshold) {
  const double raw = (200.0 - percentage - threshold) / 10.0 + 1.0;
  const int level = static_cast<int>(std::trunc(raw));
  return std::max(1, std::min(11, level));
}

namespace {

// Returns the link for a preset category, or an empty string when there is none or the user is not
// local. The notice lines are written as a side effect.
std::string CategorizeLinks(TEmailMsg& msg, bool local) {
  TCategoryProbability probabilities;
  msg.GetCategoryProbabilities(probabilities, false);
  TSimpleHtml& info = msg.CategoryInfo();
  for (const TCategoryLine& line : kCategoryLines) {
    const int p = probabilities.Percentage(line.Category);
    const int w = probabilities.Weight(line.Category);
    // A probability of exactly 50 leans neither way, and a weight of 0 means nothing supports the
    // figure, so neither earns a line.
    if (p == 50 || w == 0) continue;
    info.AddLine(
        "There is a " + std::to_string(p) + "% probability that this is a " + line.Name + ".",
        CategoryLineLevel(p, line.Threshold), kNoticeBoth, true);
    // Level 11 is the deepest that CategoryLineLevel can return, so the weight may be hidden where
    // the probability before it is shown.
    info.AddLine(" (Weight: " + std::to_string(w) + ")", 11, kNoticeBoth, false);
  }
  // The probability lines above are for every message; from here on only a local account is
  // served.
  if (!local) return {};

  // This one object is reused for the whole batch. The fields set here are common to all the
  // links; later only Category, Hint and, for a preset, Prompt are overwritten.
  TQuorUrl url;
  url.Document = kCmdCategorize;
  url.SetValue("UserId", UserIdOf(msg));
  url.SetValue("Hint", "CATEGORIZE");
  std::int32_t qchId = 0;
  msg.WithInfo([&](TEmailInfo& record) { qchId = record.QCHMsgId(); });
  url.SetValue("MsgId", std::to_string(qchId));
  // The cast prints an identifier with its top bit set as a positive number: -1 becomes
  // 4294967295.
  url.SetValue("ContentId", std::to_string(static_cast<std::uint32_t>(msg.GetContentId())));
  url.SetValue("BackupFile", msg.GetInfoValue(TEmailInfoKey::BackupFile));
  url.SetValue("ListId", msg.GetInfoValue(TEmailInfoKey::MailListId));
  url.SetValue("HaveText", msg.GetInfoValue(TEmailInfoKey::QCHHasMsgText));
  url.SetValue("Category", "0");
  TCheckSumArray images;
  // Each image checksum becomes a numbered field from "Attachment0" up; a message without images
  // adds none.
  msg.GetImageChecksums(images);
  for (std::size_t i = 0; i < images.size(); ++i)
    url.SetValue("Attachment" + std::to_string(i), std::to_string(images[i]));

  // The eleven links differ only in their category and hint: they are
  // signed together, the first for the text form, one for each category,
  // and the last one for more information.
  TLinkBatch batch;
  // Added before the loop changes the fields, with category 0, as the general link of the text
  // form.
  batch.Add(url);
  for (const TCategoryAnchor& anchor : kCategoryAnchors) {
    url.SetValue("Category", std::to_string(static_cast<int>(anchor.Category)));
    url.SetValue("Hint", anchor.Hint);
    batch.Add(url);
  }
  url.SetValue("Category", "0");
  batch.Add(url);
  // A preset category (the developer's test run) is sent by the incoming
  // thread itself, with no confirmation page to answer.
  const std::int32_t preset = msg.GetQuorCategory();
  // Stays null for a category that is not among the anchors, and then no link is added for it.
  const TCategoryAnchor* presetAnchor = nullptr;
  for (const TCategoryAnchor& anchor : kCategoryAnchors)
    if (preset == anchor.Category) presetAnchor = &anchor;
  if (presetAnchor != nullptr) {
    url.SetValue("Category", std::to_string(static_cast<int>(presetAnchor->Category)));
    url.SetValue("Hint", presetAnchor->Hint);
    // Set after the other links are in the batch, so that only the preset link carries it.
    url.SetValue("Prompt", "no");
    batch.Add(url);
  }
  // The results are used by their place in the batch: 0 is the text form's link, 1 to 9 are the
  // categories, 10 is for more information, and 11 exists only with a preset. Adding a link in
  // between shifts all the indexes below.
  const std::vector<std::string> signedLinks = batch.Finish();

  info.AddLine("  To categorize this message click here: " + ShortOrFullLink(msg, signedLinks[0]),
               1, kTextOnly, true);
  // The category anchors are appended to this very line, so no other line may be added to the
  // section before the loop is done.
  info.AddLine("To categorize this message click on one of the following links: | ", 1, kHtmlOnly,
               true);
  for (std::size_t i = 0; i < std::size(kCategoryAnchors); ++i) {
    const TCategoryAnchor& anchor = kCategoryAnchors[i];
    info.AppendToLast("<A HREF=" + signedLinks[1 + i] + ">" + anchor.Shown + "</A> |");
  }
  const std::string& more = signedLinks[1 + std::size(kCategoryAnchors)];
  // Without a preset the last entry is the link for more information, so back() may be used only
  // after this check.
  const std::string presetLink = presetAnchor != nullptr ? signedLinks.back() : std::string();
  info.AddLine("For more information on categorizing this message click <A HREF=" + more +
                   ">here</A>.",
               8, kHtmlOnly, true);
  info.AddLine("  For more information on categorizing this message click here: " +
                   ShortOrFullLink(msg, more),
               8, kTextOnly, true);
  return presetLink;
}

}  // namespace

// Does its own account lookup and passes the preset link on to the caller, which the combined
// notice function discards.
std::string AddCategorizeLinks(TEmailMsg& msg) { return CategorizeLinks(msg, UserIsLocalAccount(msg)); }

std::string DangerLineText(int danger) { return DangerLevelText(danger, "  "); }

void AddDangerLine(TEmailMsg& msg) {
  const int danger = msg.GetScore();
  TSimpleHtml& info = msg.GeneralInfo();
  // Goes in at the top, above whatever the section already holds. The count is taken as an
  // argument, before the insertion, so it tells whether other lines will follow.
  info.InsertLine(0, DangerLineText(danger), 1, kNoticeBoth, info.Count() > 0);
  TStringList entries;
  // Takes a copy of the entries, so the lines are built outside the side record's access.
  msg.WithInfo([&](TEmailInfo& record) { entries = record.DangerLevel(); });
  for (int i = 0; i < entries.Count(); ++i) {
    // Inserting at 1 each time keeps the danger line first and reverses the entries: A, B, C are
    // shown as C, B, A.
    info.InsertLine(1,
                    std::to_string(entries.Numbers(i)) + " danger points added due to " +
                        HtmlSafe(entries[i]) + ".",
                    1, kNoticeBoth, true);
  }
}

}  // namespace halvorn

namespace halvorn {

void AddMailingListLinks(TEmailMsg& msg, TMailingList* fingerprint, bool firstRun,
                         const TQueueFingerprints* queueMail, TMailingListMatch* listMail,
                         const std::shared_ptr<TPhrases>* approvedSenders) {
  // Reset before the first return, so the caller finds an empty match whenever the message turns
  // out to belong to no list.
  if (listMail != nullptr) *listMail = {};
  const auto table = GlobalMailingListList();
  if (fingerprint == nullptr || table == nullptr) return;
  // Everything below works on the table's own entry, not on the fingerprint passed in, so a change
  // of the subscription is seen by later messages of the list.
  const std::shared_ptr<TMailingList> list = table->AddOrMergeOwn(*fingerprint, listMail);
  if (list == nullptr) return;

  const TTrite before = list->Subscribed();
  TTrite inferred = kTriteUnknown;
  std::string reason, note;
  std::shared_ptr<TPhrases> lookedUp;
  // The built-in list is fetched only when the caller gave none. `lookedUp` must outlive
  // `approved`, which may refer to it. A caller may also pass a pointer to an empty shared_ptr;
  // the address check is then skipped.
  if (approvedSenders == nullptr) lookedUp = BuiltInList(bplApprovedSenders);
  const std::shared_ptr<TPhrases>& approved = approvedSenders != nullptr ? *approvedSenders : lookedUp;
  TEmailHeader* header = msg.GetHeader();
  // Inference is for undecided lists only. A stored yes or no is not overridden, not even on the
  // first run.
  if (before == kTriteUnknown) {
    static constexpr std::string_view kAddressFields[] = {"From", "Rcpt-To"};
    // The set's order fixes the meaning of `values`: 0 is From, 1 is Rcpt-To. A field that is
    // absent leaves its string empty, and the candidate loop passes over it.
    static const TEmailHeader::TNameSet kAddressSet(kAddressFields);
    std::string values[std::size(kAddressFields)];
    if (header != nullptr)
      header->GetValues(kAddressSet,
                        [&values](std::size_t i, const std::string& value) { values[i] = value; });
    const std::string& fromValue = values[0];
    const std::string& rcptToValue = values[1];
    std::string returnPath, beenThere;
    {
      // The two fields are read directly and therefore need the list's lock. It is released before
      // the getters below are called.
      TCriticalSectionGuard guard(list->Lock());
      returnPath = list->X_Return_Path;
      beenThere = list->X_BeenThere;
    }
    const std::pair<std::string, const char*> candidates[] = {
        {list->GetSenderAddress(), "sender"},
        {list->GetSubscribeAddress(), "subscribe address"},
        {returnPath, "return path"},
        {beenThere, "source address"},
        {list->GetPostAddress(), "posting address"},
        {fromValue, "from address"},
        {rcptToValue, "reply address"},
    };
    if (approved != nullptr) {
      // A list's addresses often repeat (its posting address is its source
      // address): a text the list did not hold is not looked up again.
      std::vector<std::string_view> notFound;
      // The loop does not stop at a hit, so the last matching candidate supplies the reason: if
      // both the sender and the posting address are approved, the note names the posting address.
      for (const auto& [address, name] : candidates) {
        if (TrimTextView(address).empty()) continue;
        if (std::find(notFound.begin(), notFound.end(), address) != notFound.end()) continue;
        std::string piece;
        if (approved->FindMatch(address, piece, true) >= 0) {
          inferred = kTriteYes;
          reason = name;
        } else {
          notFound.push_back(address);
        }
      }
    }
    // Sets no reason and no note, which is what leads to the "whitelisted" wording at the end.
    if (inferred == kTriteUnknown && msg.GetUserWanted() == kTriteYes) inferred = kTriteYes;
    // Replaces any earlier result. Its note also wins over an address reason found above, since
    // notes are shown first.
    if (firstRun) {
      inferred = kTriteYes;
      note =
          "Note: Halvorn inferred that you are subscribed to this list because it arrived within "
          "the grace period when Halvorn is first run.";
    }
    if (UiMode.load() == kUiModeLite && queueMail != nullptr && msg.GetList() != nullptr) {
      for (const auto& other : *queueMail) {
        // One queued message scoring above 50 against this list is enough; a score of exactly 50
        // is not. The note then replaces the first-run one.
        if (other != nullptr && list->MatchScore(*other) > 50) {
          inferred = kTriteYes;
          note =
              "Note: Halvorn inferred that you are subscribed to this list because it arrived with "
              "other email from the same list.";
          break;
        }
      }
    }
  }

  // Stored for later steps as well: CategorizeLinks puts this value into its links as "ListId", so
  // it has to be set before they are built.
  msg.SetInfoValue(TEmailInfoKey::MailListId, std::to_string(list->UniqueId));
  // Worked out before SetSubscribed, from the state read at the start. As inference runs only from
  // the unknown state, this is true exactly when something was inferred.
  const bool changed = inferred != kTriteUnknown && inferred != before;
  if (inferred != kTriteUnknown) list->SetSubscribed(inferred);
  // Read again after the update, so the links below match the stored state and not the one before
  // inference.
  const TTrite state = list->Subscribed();

  // A subscribed list approves nobody: its addresses and its senders are
  // not the user's friends, and a list's mail is wanted through the list.

  TSimpleHtml& links = msg.ListLinks();
  const std::string name = list->GetDisplayName();
  const std::string user = UserIdOf(msg);
  auto setLink = [&](const char* subscribe) {
    return LocalLink(kCmdSetMailList, {{"UserId", user},
                                       {"ListId", std::to_string(list->UniqueId)},
                                       {"Subscribe", subscribe}});
  };
  // A subscribed list gets a way out, an undecided one gets both choices, and a refused one gets
  // no link.
  if (state == kTriteYes) {
    const std::string link = setLink("n");
    AddLinkPair(links, kListLinkLevel,
                "  To unsubscribe from this mailing list (" + name + ") click here: " +
                    ShortOrFullLink(msg, link),
                "  To unsubscribe from this mailing list (" + HtmlSafe(name) + ") click " +
                    Anchor(link));
  } else if (state == kTriteUnknown) {
    const std::string yes = setLink("y");
    const std::string no = setLink("n");
    links.AddLine("  If you would like to continue to get e-mail from this mailing list (" + name +
                      ") click here: " + ShortOrFullLink(msg, yes),
                  kListLinkLevel, kTextOnly, true);
    links.AddLine("  If you would like to block this mailing list click here: " +
                      ShortOrFullLink(msg, no),
                  kListLinkLevel, kTextOnly, true);
    // The HTML form fits both choices into one sentence, while the text form needs two lines
    // because each address is written out.
    links.AddLine("  If you would like to continue to get e-mail from this mailing list (" +
                      HtmlSafe(name) + ") click <a href=\"" + yes + "\">here</a>." +
                      ", otherwise click <a href=\"" + no + "\">here</a>.",
                  kListLinkLevel, kHtmlOnly, true);
  }

  // Recorded in each of the three states, including unknown.
  msg.WithInfo([&](TEmailInfo& record) { record.SetStandardTest(770, state); });
  // An undecided list must not touch the message's wanted state, which may have been set by
  // something else.
  if (state == kTriteYes || state == kTriteNo) msg.SetUserWanted(state, false);

  // At most one explanation is written. A note comes first, then the approved address, and the
  // general wording is left for an inference that came from the message being wanted.
  if (!note.empty())
    links.AddLine(note, kListLinkLevel, kNoticeBoth, true);
  else if (!reason.empty())
    links.AddLine("Note: Halvorn inferred that you are subscribed to this list because the " +
                      reason + " was in your list of approved senders.",
                  kListLinkLevel, kNoticeBoth, true);
  else if (changed)
    links.AddLine(
        "Note: Halvorn inferred that you are subscribed to this list because the e-mail was "
        "whitelisted.",
        kListLinkLevel, kNoticeBoth, true);
}

void AddNoticeLinksAndDangerLine(TEmailMsg& msg, int detailLevel) {
  // The notice's links are signed together once all are written: until
  // then each carries a stand-in for its signature, in the lines of the
  // sections it went into and, for a link a short link stands for, in the
  // side record's targets. A line may have been appended to, so the last
  // one there before is filled too.
  TSimpleHtml* const sections[] = {&msg.LinkInfo(), &msg.ListLinks(), &msg.CategoryInfo()};
  // Remembers each section's last existing line, so that filling starts there and leaves earlier
  // lines alone. A section with 3 lines gives 2, an empty one gives -1.
  int firstLines[std::size(sections)];
  for (std::size_t i = 0; i < std::size(sections); ++i) firstLines[i] = sections[i]->Count() - 1;
  int firstUrl = 0;
  // Links recorded from this number on were added by the steps below; the earlier targets are not
  // handed to the filling.
  msg.WithInfo([&firstUrl](TEmailInfo& info) { firstUrl = info.UrlCount(); });
  // Must exist before the first link is built, because the links made while it lives are the ones
  // whose signatures are put off.
  TDeferredLinkSignatures later;
  // Sign has to come first, since both the section lines and the side record's targets are filled
  // from its results.
  auto fill = [&] {
    later.Sign();
    for (std::size_t i = 0; i < std::size(sections); ++i) later.Fill(*sections[i], firstLines[i]);
    msg.WithInfo([&](TEmailInfo& info) { info.FillDeferredSignatures(firstUrl, later); });
  };
  try {
    AddReportLink(msg);
    AddBackupLink(msg);
    // Asked once and shared by the three steps that depend on it.
    const bool local = UserIsLocalAccount(msg);
    SenderLinks(msg, detailLevel, local);
    SubjectLinks(msg, local);
    // The preset category's link is not wanted here.
    CategorizeLinks(msg, local);
  } catch (...) {
    // A step that throws may leave finished lines behind. Their signatures are filled in before
    // the error goes on, so the message keeps no unsigned links; the danger lines are not added in
    // that case.
    fill();
    throw;
  }
  fill();
  // Runs after the filling and writes to GeneralInfo, which is not among the sections above, so
  // its insertions cannot shift the remembered line numbers.
  AddDangerLine(msg);
}

}  // namespace halvorn
