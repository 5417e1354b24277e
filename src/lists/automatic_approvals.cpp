/*
 * Screens addresses against the user's own addresses, mailing lists' addresses and the bans, and
 * adds those that pass to the approved senders. TApprovalScreen gathers own and list addresses
 * once, at construction, as sorted bare vectors, while bans are looked up at each question.
 * ApproveAutomatically puts new addresses through one screen; ReviewApprovedSenders puts the
 * existing entries through another and reports them in a TApprovalReview.
 * ApprovalReviewMessageText turns that report into mail, and StoreApprovalReviewMessage queues it.
 * The mark that ends the review is written separately, by MarkApprovalReviewDone.
 */
#include "lists/automatic_approvals.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "foundation/files/registry_settings.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "message/email_address.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/mailing_list.h"
#include "message/quor_url.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"

namespace halvorn {

namespace {

// The bare address of a header text or of a bare address, lower case;
// empty when the text holds none.
std::string Bare(std::string_view text) {
  TEmailAddress parsed;
  parsed.Parse(text);
  std::string address = parsed.Address.empty() ? TrimText(text) : parsed.Address;
  if (address.find('@') == std::string::npos) return {};
  return LowerCase1252(address);
}

void AddBare(std::vector<std::string>& into, std::string_view text) {
  std::string address = Bare(text);
  if (!address.empty()) into.push_back(std::move(address));
}

// The address of a mailto entry ("mailto:a@b?subject=x"), bare.
void AddMailto(std::vector<std::string>& into, std::string_view entry) {
  constexpr std::string_view kMailto = "mailto:";
  if (StartsText1252(entry, kMailto)) entry.remove_prefix(kMailto.size());
  entry = entry.substr(0, entry.find('?'));
  AddBare(into, entry);
}

// A list's own addresses: sender, subscribe, return path, source, posting.
void AddListAddresses(std::vector<std::string>& into, const TMailingList& list) {
  std::string returnPath, beenThere;
  {
    TCriticalSectionGuard guard(list.Lock());
    returnPath = list.X_Return_Path;
    beenThere = list.X_BeenThere;
  }
  for (const std::string& text : {list.GetSenderAddress(), list.GetSubscribeAddress(), returnPath,
                                  beenThere, list.GetPostAddress()})
    AddBare(into, text);
}

// std::unique removes only neighbouring duplicates, so the sort must come first. The sorted order
// is also what Holds needs for its binary search.
void SortUnique(std::vector<std::string>& addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

// The vector must have gone through SortUnique. An empty address, which is what Bare gives for
// text without '@', is never held.
bool Holds(const std::vector<std::string>& sorted, const std::string& bare) {
  return !bare.empty() && std::binary_search(sorted.begin(), sorted.end(), bare);
}

}  // namespace

// Fills both vectors in any order and sorts them once at the end; IsOwnAddress and IsListAddress
// answer rightly only after that sort. Accounts and lists that change later are not seen, so a
// screen serves one pass, as both callers here use it.
TApprovalScreen::TApprovalScreen(TEmailMsg* msg) {
  for (const TLocalAccountRef& local : GlobalLocalAccounts().Snapshot()) {
    AddBare(FOwn, local->SMTPUserId());
    for (const TRemoteAccountRef& remote : local->RemoteAccounts->Snapshot()) {
      AddBare(FOwn, remote->EmailAddress());
      AddBare(FOwn, remote->GetEmailAddress());
    }
  }
  if (const auto table = GlobalMailingListList())
    for (const std::shared_ptr<TMailingList>& list : table->Snapshot())
      if (list != nullptr) AddListAddresses(FList, *list);

  TEmailHeader* header = msg != nullptr ? msg->GetHeader() : nullptr;
  if (msg != nullptr) AddBare(FOwn, msg->GetInfoValue(TEmailInfoKey::MailBox));
  if (header != nullptr) {
    static constexpr std::string_view kOwnFields[] = {"Delivered-To", "X-Original-To",
                                                      "Envelope-To"};
    static const TEmailHeader::TNameSet kOwnSet(kOwnFields);
    header->GetValues(kOwnSet, [this](std::size_t, const std::string& value) {
      AddBare(FOwn, value);
    });
    if (const std::unique_ptr<TMailingList> fields = msg->GetMailingList()) {
      AddMailto(FList, fields->GetUnsubscribeMailto());
      AddBare(FList, fields->GetPostAddress());
      AddBare(FList, fields->GetSubscribeAddress());
      AddBare(FList, fields->X_BeenThere);
      // Sender counts as a list address only in mail that carries at least one of these list
      // fields. Without this test the Sender of ordinary mail would land among the list addresses
      // and be refused approval.
      const bool listFields =
          !fields->List_Software.empty() || !fields->List_Digest.empty() ||
          !fields->List_Help.empty() || !fields->List_Subscribe.empty() ||
          !fields->List_Unsubscribe.empty() || !fields->List_Post.empty() ||
          !fields->List_Owner.empty() || !fields->List_Archive.empty() ||
          !fields->List_ID.empty() || !fields->Mailing_List.empty() ||
          !fields->X_BeenThere.empty();
      std::string sender;
      if (listFields && header->GetSenderAddress(sender)) AddBare(FList, sender);
    }
  }
  SortUnique(FOwn);
  SortUnique(FList);
  if (const auto set = GlobalPhrasesList()) FBanned = set->GetBuiltInList(bplBannedSenders);
}

bool TApprovalScreen::IsOwnAddress(const std::string& address) const {
  return Holds(FOwn, Bare(address));
}

bool TApprovalScreen::IsListAddress(const std::string& address) const {
  return Holds(FList, Bare(address));
}

std::string TApprovalScreen::WhyNot(const std::string& address) {
  if (IsOwnAddress(address)) return "an own address";
  if (IsListAddress(address)) return "a mailing list's address";
  if (FBanned != nullptr) {
    // A wildcard entry (a reviewed approval) is looked up as written.
    const bool pattern = address.find_first_of("*?") != std::string::npos;
    // A pattern such as "*@Example.com" is only trimmed and lower-cased, giving "*@example.com",
    // and does not go through the address parser as a plain entry does.
    const std::string text = pattern ? LowerCase1252(TrimText(address)) : Bare(address);
    std::string piece, entry;
    // A result of 0 or more is a match. `entry` then names the ban that matched, which can be a
    // wildcard and so differ from the address.
    if (!text.empty() && FBanned->FindMatch(text, piece, true, &entry) >= 0)
      return "banned (" + entry + ")";
  }
  return {};
}

namespace {

// Approvals in one call from which they are merged into the list at once.
constexpr int kApprovalMergeAt = 64;

}  // namespace

// Runs every text through one screen, so accounts and lists are gathered once per call, not once
// per address. The additions come after the loop, when the accepted count is known.
int ApproveAutomatically(const std::vector<std::string>& addresses, TEmailMsg* msg,
                         std::vector<std::string>* passedOver) {
  const auto set = GlobalPhrasesList();
  const std::shared_ptr<TPhrases> approved =
      set != nullptr ? set->GetBuiltInList(bplApprovedSenders) : nullptr;
  if (approved == nullptr) return 0;
  TApprovalScreen screen(msg);
  int skipped = 0;
  TStringList accepted;
  for (const std::string& text : addresses) {
    // A text without an address is nothing to approve.
    const std::string address = Bare(text);
    if (address.empty()) continue;
    const std::string why = screen.WhyNot(address);
    if (why.empty()) {
      accepted.Add(address);
      continue;
    }
    ++skipped;
    if (passedOver != nullptr) passedOver->push_back(address + ": " + why);
  }
  // A few are added one by one; a large batch (the address-book scan's) in
  // one merge, which costs a copy of the list but no move of its tail per
  // address.
  if (accepted.Count() < kApprovalMergeAt) {
    for (int i = 0; i < accepted.Count(); ++i) approved->Add(accepted[i]);
  } else {
    approved->AddStrings(accepted);
  }
  return skipped;
}

namespace {

constexpr const char* kReviewSection = "Lists";
// ApprovalReviewDue reads and MarkApprovalReviewDone writes under this one name; changing it would
// make a finished review due again.
constexpr const char* kReviewMark = "ApprovedSendersReviewed";
constexpr const char* kApprovedSendersName = "{Approved Senders}";
constexpr const char* kBannedSendersName = "{Banned Senders}";

// The review message, made as the welcome message is: its header (the date
// follows), then the plain part's head; the plain text; the HTML part's
// head; the HTML; the end.
constexpr const char* kReviewMessageHead =
    "From: Halvorn <lists@halvorn.invalid>\r\n"
    "Subject: Halvorn reviewed your List of Approved Senders\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"----=_HalvornReview\"\r\n"
    "\r\n"
    "------=_HalvornReview\r\n"
    "Content-Type: text/plain; charset=windows-1252\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n";
constexpr const char* kReviewMessageMiddle =
    "\r\n"
    "------=_HalvornReview\r\n"
    "Content-Type: text/html; charset=windows-1252\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "<html><body>\r\n";
// The boundary gets two more leading hyphens where a part starts, and two trailing ones as well
// here, where the last part ends. A change to it must be made in the Content-Type field and at all
// three delimiters.
constexpr const char* kReviewMessageEnd =
    "</body></html>\r\n"
    "\r\n"
    "------=_HalvornReview--\r\n";

// The lead texts go into the HTML part unescaped, so they must hold no '<' or '&'.
constexpr const char* kReviewLead =
    "Halvorn now adds a sender to your List of Approved Senders on its own only when the "
    "sender is none of your own addresses, no mailing list's address and not in your List of "
    "Banned Senders. It has looked once through the approved senders it kept so far.";
constexpr const char* kRemovedLead =
    "These addresses were in your List of Banned Senders as well. Your ban stands, so they "
    "were taken off the approved senders:";
constexpr const char* kKeptLead =
    "These approved senders are your own addresses or a mailing list's addresses. Mail forged "
    "from them is approved; they stay until you take them off:";

std::string ReviewLink(const std::string& entry, bool approveAgain) {
  const std::string addresses = TextToCommaText(LowerCase1252(entry));
  if (approveAgain)
    return LocalLink("ListAddress", {{"UserId", kSingleUserName},
                                     {"Addresses", addresses},
                                     {"ListName", kApprovedSendersName},
                                     {"RemoveListName", kBannedSendersName}});
  return LocalLink("ListAddress", {{"UserId", kSingleUserName},
                                   {"Addresses", addresses},
                                   {"RemoveListName", kApprovedSendersName}});
}

// Takes its argument by value because HtmlEscape changes the string in place; the caller's text
// stays as it was for the plain part.
std::string Escaped(std::string text) {
  HtmlEscape(text);
  return text;
}

}  // namespace

// Own and list entries are kept before the ban is asked about, so an entry that is both the user's
// own and banned stays. Past that `continue`, a reason from WhyNot can only be a ban.
TApprovalReview ReviewApprovedSenders() {
  TApprovalReview review;
  const auto set = GlobalPhrasesList();
  const std::shared_ptr<TPhrases> approved =
      set != nullptr ? set->GetBuiltInList(bplApprovedSenders) : nullptr;
  if (approved == nullptr) return review;
  TApprovalScreen screen(nullptr);
  std::vector<std::string> entries;
  // Works from a copy, since DeleteText below shortens the list; indexing the live list would skip
  // the entry that moves into a deleted one's place.
  for (int i = 0; i < approved->Count(); ++i) entries.push_back(approved->Items(i));
  for (const std::string& entry : entries) {
    if (screen.IsOwnAddress(entry) || screen.IsListAddress(entry)) {
      review.Kept.push_back(entry);
      Log("Main",
          "Approved sender " + entry + " is " +
              (screen.IsOwnAddress(entry) ? "an own address" : "a mailing list's address") +
              "; it stays until the user takes it off",
          5, false);
      continue;
    }
    const std::string why = screen.WhyNot(entry);
    if (why.empty()) continue;
    // Only entries that DeleteText reports as deleted are named as removed, so the message offers
    // no link for one that did not leave the list.
    if (approved->DeleteText(entry)) {
      review.Removed.push_back(entry);
      Log("Main", "Approved sender " + entry + " was taken off the approved senders: " + why, 5,
          false);
    }
  }
  return review;
}

// A missing mark reads as false, so a fresh settings file makes the review due.
bool ApprovalReviewDue() { return !RegReadBool(kReviewSection, kReviewMark, false); }

void MarkApprovalReviewDone() { RegWriteBool(kReviewSection, kReviewMark, true); }

std::string ApprovalReviewMessageText(const TApprovalReview& review, const std::string& date) {
  if (review.Empty()) return {};
  std::string text = std::string(kReviewLead) + "\r\n";
  std::string html = "<p>" + std::string(kReviewLead) + "</p>\r\n";
  // Adds the same entries to the plain and the HTML body in one pass, so the two parts agree. A
  // section without entries leaves no heading behind.
  auto section = [&](const char* lead, const std::vector<std::string>& entries, bool again) {
    if (entries.empty()) return;
    text += "\r\n" + std::string(lead) + "\r\n";
    html += "<p>" + std::string(lead) + "</p>\r\n<ul>\r\n";
    const char* action = again ? "approve again" : "take off the approved senders";
    for (const std::string& entry : entries) {
      const std::string link = ReviewLink(entry, again);
      text += "  " + entry + " - " + action + ": " + link + "\r\n";
      html += "<li>" + Escaped(entry) + " - <a href=\"" + Escaped(link) + "\">" + action +
              "</a></li>\r\n";
    }
    html += "</ul>\r\n";
  };
  section(kRemovedLead, review.Removed, true);
  section(kKeptLead, review.Kept, false);
  // The date line comes first because the head already holds the blank line that ends the header;
  // a field added after the head would become body text.
  return "Date: " + date + "\r\n" + kReviewMessageHead + text + kReviewMessageMiddle + html +
         kReviewMessageEnd;
}

bool StoreApprovalReviewMessage(const TApprovalReview& review) {
  const std::string text =
      ApprovalReviewMessageText(review, DateTimeToRfc822(LocalTimeZoneBias(), Now()));
  // An empty review is a success: there was nothing to store.
  if (text.empty()) return true;
  TMessageRepository* repository = GetMessageRepository(kSingleUserName);
  TEmailMsgList* queue = repository != nullptr ? repository->ProcessedIncoming() : nullptr;
  if (queue == nullptr) {
    Log("Error", "The review of the approved senders could not be stored: no mailbox", 5, true);
    return false;
  }
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  msg->SetText(text);
  if (!GetMailStore().StoreNotice(msg, queue)) {
    Log("Error", "The review of the approved senders could not be stored", 5, true);
    return false;
  }
  return true;
}

}  // namespace halvorn
