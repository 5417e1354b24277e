/*
 * Turns the category a user gives a message into changes to the lists of senders, subject lines
 * and mailing lists. With confirmation, AddListSuggestionRows puts check boxes into the form and
 * ApplyConfirmedListChanges acts on the boxes that come back, so the box names must be the same in
 * both. Without it, ApplyAutomaticListActions changes the lists at once and reports on the page
 * what it did, with links to reverse it. Both ways of suggesting changes read the sender through
 * ReadCategorizedSender from the backup's header, and without a header only the mailing-list part
 * remains. The lists are shared program state fetched at each use, and a list that is absent is
 * skipped.
 */
#include "processing/link/category_list_changes.h"

#include <array>
#include <memory>
#include <vector>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/text/trite_array.h"
#include "foundation/threads/heartbeat.h"  // UiMode
#include "lists/automatic_approvals.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_address.h"
#include "message/email_header.h"
#include "message/email_msg.h"
#include "message/msg_category.h"
#include "message/quor_url.h"
#include "processing/black_white_lists.h"  // BuiltInList

namespace halvorn {

namespace {

// The part of large free-mail providers' domains that must never become a
// whitelist wildcard: everyone on them would be approved.
constexpr std::array<const char*, 14> kFreeMailNames = {
    "hotmail", "yahoo",    "bigfoot", "juno",    "aol",       "msn",         "angelfire",
    "earthlink", "netcom", "prodigy", "gmail.com", "outlook.com", "icloud.com", "gmx.net"};

// Takes a copy because HtmlEscape works in place. Names, subjects and addresses come from mail, so
// they pass through here before they are put between tags; otherwise a "<" in a subject would be
// read as markup.
std::string Shown(std::string text) {
  HtmlEscape(text);
  return text;
}

// The value is escaped here, but the text is inserted as it stands because the rows carry tags of
// their own. Callers must therefore have put mail-supplied parts of the text through Shown first.
std::string CheckboxRow(const std::string& name, const std::string& value, bool ticked,
                        const std::string& text) {
  return "<input type=\"checkbox\" name=\"" + name + "\" value=\"" + HtmlAttributeEscape(value) +
         "\" " + (ticked ? "checked> " : "> ") + text;
}

// Id 0 stands for "no list" and gives null without a lookup, as does a missing table. Ids travel
// as signed numbers but are looked up unsigned, so -1 searches for 4294967295.
std::shared_ptr<TMailingList> FindList(std::int32_t listId) {
  if (listId == 0) return nullptr;
  const std::shared_ptr<TMailingListList> table = GlobalMailingListList();
  return table ? table->FindByUniqueId(static_cast<std::uint32_t>(listId)) : nullptr;
}

// Adds the text to one list and takes it out of the other, each when it
// exists.
void MoveTo(int addIndex, int deleteIndex, const std::string& text) {
  // An unticked check box is not submitted, and ApplyConfirmedListChanges passes the values of the
  // address boxes without testing for them first. This return keeps an empty phrase from being
  // added to a list.
  if (text.empty()) return;
  if (const auto add = BuiltInList(addIndex)) add->Add(text);
  if (const auto del = BuiltInList(deleteIndex)) del->DeleteText(text);
}

// Matches anywhere in the domain, so "yahoo" covers "mail.yahoo.co.uk". It also catches unrelated
// names, such as "aol" in "gaol.org"; the cost is just that no wildcard is offered. Names in the
// table must be lower case, since the haystack is lowered and the name is not.
bool ContainsDomain(const std::string& haystack, const char* name) {
  return LowerCase1252(haystack).find(name) != std::string::npos;
}

// The wildcard domain offered for a personal message, or empty.
std::string WildcardOffer(const TCategorizedSender& sender, TPhrases& approved,
                          TPhrases& banned) {
  // One slot for each address in the order From, Reply-To, X-Return-Path. A missing address is
  // parsed from an empty string, and the loops below pass over empty domains.
  std::array<std::string, 3> domains;
  const std::array<const std::string*, 3> addresses = {&sender.From, &sender.ReplyTo,
                                                       &sender.ReturnPath};
  for (std::size_t i = 0; i < domains.size(); ++i) {
    TEmailAddress address;
    address.Parse(*addresses[i]);
    domains[i] = address.GetDomain();
  }
  std::string piece;
  // One hit on any of the domains ends the whole offer, not just that domain's. With From at
  // example.org and Reply-To at yahoo.com nothing is offered, although example.org alone would
  // pass all the tests.
  for (const std::string& domain : domains)
    if (!domain.empty() && approved.FindMatch("*@" + domain, piece, true) >= 0) return {};
  for (const std::string& domain : domains)
    for (const char* name : kFreeMailNames)
      if (!domain.empty() && ContainsDomain(domain, name)) return {};
  for (const std::string& domain : domains)
    if (!domain.empty() && banned.FindMatch("*@" + domain, piece, true) >= 0) return {};
  // All domains have passed by now, so the first one present wins: From's if there is one, then
  // Reply-To's, then X-Return-Path's.
  for (const std::string& domain : domains)
    if (!domain.empty()) return domain;
  return {};
}

// The confirmation rows of one address (From, Reply-To or X-Return-Path).
void AddAddressRow(std::uint8_t category, const std::string& address, const char* approveName,
                   const char* banName, TPhrases& approved, TPhrases& banned, std::string& page) {
  const std::string shown = Shown(address);
  // The list that contradicts the category is tested first, so an address on both lists still gets
  // the red row. An address already on the matching list alone gets no row, and categories other
  // than these two add none.
  if (category == Mc_Personal) {
    if (banned.Contains(address))
      AddPromptRow(CheckboxRow(approveName, address, true,
                               "<font color=\"red\">Sender <i>" + shown +
                                   "</i> is currently Banned.  Add to Approved list.</font>"),
                   page);
    else if (!approved.Contains(address))
      AddPromptRow(CheckboxRow(approveName, address, true,
                               "Add Sender <i>\"" + shown + "\"</i> to Approved list."),
                   page);
  } else if (category == Mc_CommercialSpam) {
    if (approved.Contains(address))
      AddPromptRow(CheckboxRow(banName, address, true,
                               "<font color=\"red\">Sender <i>" + shown +
                                   "</i> is currently Approved.  Add to Banned list.</font>"),
                   page);
    else if (!banned.Contains(address))
      AddPromptRow(CheckboxRow(banName, address, true,
                               "Add Sender <i>\"" + shown + "\"</i> to Banned list."),
                   page);
  }
}

// The distinct addresses of the sender in the order From, Reply-To,
// X-Return-Path, each with the names of its check boxes.
struct TAddressSlot {
  // Points into the TCategorizedSender given to AddressSlots, which must outlive the slots; a
  // temporary sender would leave it dangling.
  const std::string* Address;
  const char* ApproveName;
  const char* BanName;
};
std::vector<TAddressSlot> AddressSlots(const TCategorizedSender& sender) {
  std::vector<TAddressSlot> slots;
  if (!sender.From.empty()) slots.push_back({&sender.From, "ApproveFrom", "BanFrom"});
  if (!sender.ReplyTo.empty() && sender.ReplyTo != sender.From)
    slots.push_back({&sender.ReplyTo, "ApproveReplyTo", "BanReplyTo"});
  if (!sender.ReturnPath.empty() && sender.ReturnPath != sender.From &&
      sender.ReturnPath != sender.ReplyTo)
    slots.push_back({&sender.ReturnPath, "ApproveReturnPath", "BanReturnPath"});
  return slots;
}

// The escaping is for the href attribute the link is placed in, since the link's text carries
// values taken from mail.
std::string LinkText(const std::string& command,
                     std::initializer_list<std::pair<const char*, std::string>> pairs) {
  return HtmlAttributeEscape(LocalLink(command, pairs));
}

// The backup's header as a message of its own (never written anywhere), so
// that the approval rules see its delivery and mailing-list fields; null
// when there is no backup.
TEmailMsgRef BackupHeaderMessage(const std::string& backupHeader) {
  if (backupHeader.empty()) return nullptr;
  TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
  // The added line break makes sure the last header line is ended. A header that does not load
  // gives null, just like a missing one, so callers have to cope with null either way.
  if (!msg->LoadFromStream(backupHeader + kCrLf)) return nullptr;
  return msg;
}

// The "Actions Taken" line for a sender of a message categorized as
// Personal that the approval rules passed over; `reason` is their line
// ("address: why"). A banned sender gets a link that approves it and lifts
// the ban: only the user undoes a ban.
std::string PassedOverItem(const std::string& userId, const std::string& address,
                           const std::string& reason) {
  const std::size_t colon = reason.find(": ");
  const std::string why = colon == std::string::npos ? reason : reason.substr(colon + 2);
  const std::string head = "Halvorn has not added the sender of this message (<i>" +
                           Shown(address) + "</i>) to your list of Approved Senders: ";
  // A test of the beginning, so wording after "banned" does not matter. The link does both steps
  // at once, naming the list to add to and the list to remove from.
  if (why.rfind("banned", 0) == 0)
    return head +
           "it is on your list of Banned Senders.<br>To approve the sender and lift the ban "
           "click <a href=\"" +
           LinkText("ListAddress", {{"UserId", userId},
                                    {"Addresses", TextToCommaText(LowerCase1252(address))},
                                    {"ListName", "{Approved Senders}"},
                                    {"RemoveListName", "{Banned Senders}"}}) +
           "\">here</a>.<br>";
  // The reasons are compared with the exact wording the approval rules return. If that wording
  // changes, the item falls back to the general "not one it may approve".
  const std::string what = why == "an own address"             ? "one of your own addresses"
                           : why == "a mailing list's address" ? why
                                                               : "not one it may approve";
  return head + "it is " + what + ", and mail forged from it would pass as personal.<br>";
}

}  // namespace

// Collects the subject and up to three addresses from the header text. An empty text returns with
// Loaded unset, which is how callers tell "no backup" from a header that lacks some fields; in the
// second case Loaded is set and the missing fields stay empty.
TCategorizedSender ReadCategorizedSender(const std::string& backupHeader) {
  TCategorizedSender sender;
  if (backupHeader.empty()) return sender;
  TEmailHeader header;
  TStringList lines;
  lines.SetText(backupHeader);
  header.ParseLines(lines, true);
  sender.Loaded = true;
  header.GetSubject(sender.Subject);
  // Prefixes go before the trim, so blanks left behind them are removed too. The lists thus hold
  // and compare the bare subject, and a reply is matched with the message it answers when their
  // subjects differ just by such a prefix.
  StripShortPrefixes(sender.Subject);
  sender.Subject = TrimText(sender.Subject);
  header.GetFromAddress(sender.From);
  std::string value;
  TEmailAddress address;
  if (header.GetValue("Reply-To", value)) {
    address.Parse(value);
    sender.ReplyTo = address.Address;
  }
  if (header.GetValue("X-Return-Path", value)) {
    // The object was used for Reply-To, so it is reset to keep parts of that address out of this
    // one.
    address = TEmailAddress();
    address.Parse(value);
    sender.ReturnPath = address.Address;
  }
  return sender;
}

// Inserts a row at the page's marker and leaves the other marker behind it, so rows appear in the
// order of the calls. Starting from "<!NewRowA>", the first call leaves "<!NewRowB>", the second
// "<!NewRowA>" again. A page with neither marker is left unchanged and the row is dropped.
void AddPromptRow(const std::string& rowText, std::string& page) {
  const std::string row =
      std::string("  <tr><td>") + kCrLf + "   " + rowText + kCrLf + "  <tr><td>";
  std::size_t at = page.find("<!NewRowA>");
  if (at != std::string::npos) {
    // 10 is the length of either marker; it must change if the markers do.
    page.replace(at, 10, row + "<!NewRowB>");
    return;
  }
  at = page.find("<!NewRowB>");
  if (at != std::string::npos) page.replace(at, 10, row + "<!NewRowA>");
}

void AddListSuggestionRows(std::uint8_t category, const TQuorUrl& link,
                           const std::string& backupHeader, std::string& page) {
  // A missing or malformed id becomes 0, which finds no list, so such a link is handled like a
  // message without a mailing list.
  const std::int32_t listId = StrToIntDef(link.Values("ListId"), 0);
  const std::shared_ptr<TMailingList> list = FindList(listId);
  if (list) {
    const std::string name = Shown(list->GetDisplayName());
    const std::string id = std::to_string(listId);
    const std::string belongs = "This e-mail belongs to the mailing list <i>" + name + "</i>";
    const TTrite state = list->Subscribed();
    if (category == Mc_Personal) {
      // A copy of the request's link, so the other keys go along and just the category changes. It
      // is marked as signed before GetUrl builds the address.
      TQuorUrl bulk = link;
      bulk.Signed = true;
      bulk.SetValue("Category", "4");
      ReplaceAll("<!AltCategorySuggestion>",
                 "This e-mail is part of the <i>" + name +
                     "</i> mailing list.<br>To categorize it as <font color=\"red\">Bulk</font> "
                     "click <a href=" +
                     HtmlAttributeEscape(bulk.GetUrl()) + ">here</a>.",
                 page);
      // A list already subscribed gets no row, as Personal asks for nothing more. An unsubscribed
      // one gets the red text because ticking the box reverses an earlier choice.
      if (state == kTriteNo)
        AddPromptRow(CheckboxRow("SubscribeList", id, true,
                                 "<font color=\"red\">" + belongs +
                                     " which is currently marked as <i>Unsubscribed</i> change "
                                     "to subscribed.</font>"),
                     page);
      else if (state == kTriteUnknown)
        AddPromptRow(CheckboxRow("SubscribeList", id, true,
                                 belongs +
                                     " which is currently not marked as subscribed. Change to "
                                     "subscribed. (This will ensure no mail from this list is "
                                     "blocked)"),
                     page);
    } else if (category == Mc_CommercialSpam) {
      // The mirror of the Personal case: a list already unsubscribed needs no row, and a
      // subscribed one is shown in red.
      if (state == kTriteUnknown)
        AddPromptRow(CheckboxRow("UnSubscribeList", id, true,
                                 belongs +
                                     " which is currently not marked as Unsubscribed. Change to "
                                     "Unsubscribed. (This will ensure <b>all</b> mail from this "
                                     "list is blocked)"),
                     page);
      else if (state == kTriteYes)
        AddPromptRow(CheckboxRow("UnSubscribeList", id, true,
                                 "<font color=\"red\">" + belongs +
                                     " which is currently marked as <i>Subscribed</i> block all "
                                     "further mailings from this list.</font>"),
                     page);
    } else if (category == Mc_Bulk) {
      // Bulk says nothing about whether the list is wanted, so all three states get rows. Here the
      // box is ticked, and confirming it sets the unsubscribed state again.
      if (state == kTriteNo) {
        AddPromptRow(CheckboxRow("UnSubscribeList", id, true,
                                 belongs +
                                     " which is currently marked as <i>UnSubscribed</i> continue "
                                     "to block all mailings from this list."),
                     page);
      } else if (state == kTriteUnknown) {
        // Both boxes start unticked and may both be left so, which changes nothing. Ticking both
        // also changes nothing, because ApplyConfirmedListChanges acts on exactly one of them.
        AddPromptRow(CheckboxRow("UnSubscribeList", id, false,
                                 belongs + " block all further mailings from this list."),
                     page);
        AddPromptRow(CheckboxRow("SubscribeList", id, false,
                                 belongs +
                                     " ensure I continue to receive future mailings from this "
                                     "list."),
                     page);
      } else {
        AddPromptRow(CheckboxRow("UnSubscribeList", id, false,
                                 belongs +
                                     " which is currently marked as <i>Subscribed</i> block all "
                                     "further mailings from this list."),
                     page);
      }
    }
  } else if (category == Mc_Bulk) {
    // Bulk without a known list: the link goes back with category 0, which leads to the choice of
    // a category instead of naming one.
    TQuorUrl choose = link;
    choose.Signed = true;
    choose.SetValue("Category", "0");
    ReplaceAll("<!AltCategorySuggestion>",
               std::string("Halvorn did not detect any Mailing List information attached to this "
                           "e-mail.<br>If you are sure you want to catergorize this e-mail as bulk "
                           "you may want to create a mailing list entry for it manually.<br>You "
                           "can do this by pressing the \"Edit List of Known Mailing Lists...\" "
                           "button on the Spam portion of the \"Processing\" tab.<br>") +
                   (UiMode.load() == kUiModePowerUser
                        ? "(This button is also part of the \"Mailing List Test\".)<br>"
                        : "") +
                   "To select a different category click <a href=" +
                   HtmlAttributeEscape(choose.GetUrl()) + ">here</a>.",
               page);
  }

  // The rows below judge the sender, which Personal and commercial spam do; the other categories
  // end with the mailing-list part.
  if (category != Mc_Personal && category != Mc_CommercialSpam) return;
  const TCategorizedSender sender = ReadCategorizedSender(backupHeader);
  if (!sender.Loaded) return;
  const auto approvedSubjects = BuiltInList(bplApprovedSubjectLines);
  const auto bannedSubjects = BuiltInList(bplBannedSubjectLines);
  // Counts bytes after prefixes and blanks are gone: "Hello" (5) gets no row, "Hello!" (6) does.
  // Very short subjects are shared by too many unrelated messages to be worth offering.
  if (sender.Subject.size() > 5 && approvedSubjects && bannedSubjects) {
    const std::string shown = Shown(sender.Subject);
    if (category == Mc_Personal) {
      if (bannedSubjects->Contains(sender.Subject))
        AddPromptRow(CheckboxRow("ApproveSubject", sender.Subject, true,
                                 "<font color=\"red\">Subject line <i>\"" + shown +
                                     "\"</i> is currently Banned.  Add to Approved list.</font>"),
                     page);
      else if (!approvedSubjects->Contains(sender.Subject))
        AddPromptRow(CheckboxRow("ApproveSubject", sender.Subject, true,
                                 "Add subject line <i>\"" + shown + "\"</i> to Approved list."),
                     page);
    } else {
      if (approvedSubjects->Contains(sender.Subject))
        AddPromptRow(CheckboxRow("BanSubject", sender.Subject, true,
                                 "<font color=\"red\">Subject line <i>\"" + shown +
                                     "\"</i> is currently Approved.  Add to Banned list.</font>"),
                     page);
      else if (!bannedSubjects->Contains(sender.Subject))
        AddPromptRow(CheckboxRow("BanSubject", sender.Subject, true,
                                 "Add subject line <i>\"" + shown + "\"</i> to Banned list."),
                     page);
    }
  }
  const auto approved = BuiltInList(bplApprovedSenders);
  const auto banned = BuiltInList(bplBannedSenders);
  if (!approved || !banned) return;
  for (const TAddressSlot& slot : AddressSlots(sender))
    AddAddressRow(category, *slot.Address, slot.ApproveName, slot.BanName, *approved, *banned,
                  page);
  if (category != Mc_Personal) return;
  // Runs after the single addresses so that the wildcard row comes last. Its box is unticked,
  // unlike the address rows, because it approves everybody in the domain; the value sent back is
  // the whole pattern, such as "*@example.org".
  const std::string domain = WildcardOffer(sender, *approved, *banned);
  if (domain.empty()) return;
  AddPromptRow(CheckboxRow("ApproveWildcard", "*@" + domain, false,
                           "Whitelist <i>everyone</i> from this address (" + Shown("*@" + domain) +
                               ")"),
               page);
}

// Carries out the confirmation form. A ticked box arrives as a name with its value, and the value
// itself, not the message, says which list, subject or address to change.
void ApplyConfirmedListChanges(const TQuorUrl& request) {
  const int subscribe = request.IndexOfName("SubscribeList");
  const int unsubscribe = request.IndexOfName("UnSubscribeList");
  // True when exactly one of the two is present. Both together contradict each other and neither
  // asks for nothing, so in both cases the list keeps its state.
  if ((subscribe >= 0) != (unsubscribe >= 0)) {
    std::int32_t id = 0;
    if (subscribe >= 0 && TryStrToInt(request.Values("SubscribeList"), id))
      if (const auto list = FindList(id)) list->SetSubscribed(kTriteYes);
    if (unsubscribe >= 0 && TryStrToInt(request.Values("UnSubscribeList"), id))
      if (const auto list = FindList(id)) list->SetSubscribed(kTriteNo);
  }
  // For the subject, approval wins if both boxes arrive, since the ban is in the else branch.
  if (request.IndexOfName("ApproveSubject") >= 0)
    MoveTo(bplApprovedSubjectLines, bplBannedSubjectLines, request.Values("ApproveSubject"));
  else if (request.IndexOfName("BanSubject") >= 0)
    MoveTo(bplBannedSubjectLines, bplApprovedSubjectLines, request.Values("BanSubject"));
  // Approvals run before bans and each move also clears the other list, so the order decides a
  // conflict: an address sent as both ApproveFrom and BanFrom ends up banned.
  for (const char* name : {"ApproveFrom", "ApproveReplyTo", "ApproveReturnPath"})
    MoveTo(bplApprovedSenders, bplBannedSenders, request.Values(name));
  for (const char* name : {"BanFrom", "BanReplyTo", "BanReturnPath"})
    MoveTo(bplBannedSenders, bplApprovedSenders, request.Values(name));
  MoveTo(bplApprovedSenders, bplBannedSenders, request.Values("ApproveWildcard"));
}

// Makes the list changes without asking and fills the page's "<!ListInfo>" with an account of
// them. The lists are tested before each change, so repeating the same category on settled lists
// changes and reports nothing.
void ApplyAutomaticListActions(const std::string& userId, std::string& page, std::int32_t listId,
                               std::uint8_t category, const std::string& backupHeader) {
  std::string items;
  // Items arrive as finished HTML, so mail text in them must be escaped already. An empty item is
  // skipped to avoid a bare bullet.
  const auto addItem = [&items](const std::string& item) {
    if (!item.empty()) items += "<li>" + item + "</li>" + kCrLf;
  };
  if (const std::shared_ptr<TMailingList> list = FindList(listId)) {
    const std::string id = std::to_string(listId);
    // An unknown state counts as a change too, so a list not yet marked is unsubscribed here and
    // the change reported. The link in the item sets the opposite state.
    if (category == Mc_CommercialSpam && list->Subscribed() != kTriteNo) {
      list->SetSubscribed(kTriteNo);
      addItem(
          "<font color=\"red\">Halvorn has automatically changed this Mailing List status to "
          "<b>\"Un-subscibed\"</b> due to your having categorized it as Commercial "
          "Spam.</font><br>If you wish to receive further e-mail from this list click <a href=\"" +
          LinkText("SetMailList", {{"UserId", userId}, {"ListId", id}, {"Subscribe", "y"}}) +
          "\">here</a>.<br>");
    } else if (category == Mc_Personal && list->Subscribed() != kTriteYes) {
      list->SetSubscribed(kTriteYes);
      addItem(
          "Halvorn has automatically changed this Mailing List status to \"Subscibed\" due to "
          "your having categorized it as Personal.<br>If you do <b>not</b> wish to receive "
          "further e-mail from this list click <a href=\"" +
          LinkText("SetMailList", {{"UserId", userId}, {"ListId", id}, {"Subscribe", "n"}}) +
          "\">here</a>.<br>");
    }
  }

  // Bulk and the other categories say nothing about the sender; they get a blank record whose
  // Loaded is unset, which skips everything up to the placeholder.
  const TCategorizedSender sender = (category == Mc_Personal || category == Mc_CommercialSpam)
                                        ? ReadCategorizedSender(backupHeader)
                                        : TCategorizedSender();
  if (sender.Loaded) {
    const auto approvedSubjects = BuiltInList(bplApprovedSubjectLines);
    const auto bannedSubjects = BuiltInList(bplBannedSubjectLines);
    if (!sender.Subject.empty() && approvedSubjects && bannedSubjects) {
      const bool personal = category == Mc_Personal;
      // The two references let one block serve both directions: for Personal the subject goes from
      // banned to approved, for spam the other way.
      TPhrases& addTo = personal ? *approvedSubjects : *bannedSubjects;
      TPhrases& takeFrom = personal ? *bannedSubjects : *approvedSubjects;
      // Removal and addition share one item. If the subject was not on the opposite list and is
      // already on the right one, it stays empty and addItem drops it.
      std::string item;
      if (takeFrom.DeleteText(sender.Subject))
        item += personal ? "Halvorn has automatically removed the subject line from your list of "
                           "banned subject lines.<br>"
                         : "Halvorn has automatically removed the subject line from your list of "
                           "approved subject lines.<br>";
      if (!addTo.Contains(sender.Subject)) {
        item += personal ? "Halvorn has automatically added the subject line to your list of "
                           "approved subject lines.<br>"
                         : "Quorvantis has automatically added the subject line to your list of "
                           "banned subject lines.<br>";
        addTo.Add(sender.Subject);
        item += std::string(personal ? "To remove from approved list" : "To remove from banned list") +
                " click <a href=\"" +
                LinkText("AddPhrase",
                         {{"UserId", userId},
                          {"Phrase", sender.Subject},
                          {"RemoveListName", personal ? "{Approved Subject Lines}"
                                                      : "{Banned Subject Lines}"}}) +
                "\">here</a>.<br>";
      }
      addItem(item);
    }
    const auto approved = BuiltInList(bplApprovedSenders);
    const auto banned = BuiltInList(bplBannedSenders);
    if (approved && banned) {
      // Built when the first unapproved address needs it and then reused for the others, so a
      // message whose addresses are all approved costs no second parse.
      TEmailMsgRef screenMsg;
      for (const TAddressSlot& slot : AddressSlots(sender)) {
        const std::string& address = *slot.Address;
        const std::string shown = Shown(address);
        const std::string addresses = TextToCommaText(LowerCase1252(address));
        if (category == Mc_Personal && !approved->Contains(address)) {
          // The user named the message, not its addresses: which of them
          // to approve is the program's choice, made by its approval rules.
          if (!screenMsg) screenMsg = BackupHeaderMessage(backupHeader);
          // A new vector for each address, so its first entry belongs to this address and not to
          // an earlier one.
          std::vector<std::string> passedOver;
          // Called with one address at a time so the outcome can be reported for it. A refusal
          // gives the passed-over item; otherwise the list is asked again, and the addition is
          // reported when the address is really there. If neither holds, nothing is said.
          ApproveAutomatically({address}, screenMsg.get(), &passedOver);
          if (!passedOver.empty()) {
            addItem(PassedOverItem(userId, address, passedOver[0]));
          } else if (approved->Contains(address)) {
            addItem("Halvorn has automatically added the sender of this message (<i>" + shown +
                    "</i>)to your list of Approved Senders.<br>To remove the sender from your "
                    "list of Approved Senders click <a href=\"" +
                    LinkText("ListAddress", {{"UserId", userId},
                                             {"Addresses", addresses},
                                             {"RemoveListName", "{Approved Senders}"}}) +
                    "\">here</a>.<br>");
          }
        } else if (category == Mc_CommercialSpam && !banned->Contains(address)) {
          banned->Add(address);
          // Must be read before the deletion on the next line, because it chooses both the wording
          // and the link. A sender moved from Approved gets a link that puts it back there and
          // lifts the ban; a sender that was on neither list gets one that just lifts the ban.
          const bool wasApproved = approved->Contains(address);
          if (wasApproved) approved->DeleteText(address);
          const std::string link =
              wasApproved ? LinkText("ListAddress", {{"UserId", userId},
                                                     {"Addresses", addresses},
                                                     {"ListName", "{Approved Senders}"},
                                                     {"RemoveListName", "{Banned Senders}"}})
                          : LinkText("ListAddress", {{"UserId", userId},
                                                     {"Addresses", addresses},
                                                     {"RemoveListName", "{Banned Senders}"}});
          addItem((wasApproved ? "<font color=\"red\">Halvorn has automatically moved the sender "
                                 "of this message (<i>" +
                                     shown +
                                     "</i>)from your list of Approved Senders to Banned "
                                     "Senders.</font><br>"
                               : "Halvorn has automatically added the sender of this message (<i>" +
                                     shown + "</i>)to your list of Banned Senders.<br>") +
                  "To remove the sender from your list of Banned Senders click <a href=\"" + link +
                  "\">here</a>.<br>");
        }
      }
    }
  }
  // Runs for every category, even when nothing was done, so that the placeholder is taken out of
  // the page; the heading and rule appear just when there are items.
  ReplaceAll("<!ListInfo>",
             items.empty() ? std::string()
                           : "<hr width=\"50%\" align=\"center\"> <div align=\"center\"> <b>Actions "
                             "Taken</b></div> <ul>" +
                                 items + "</ul>",
             page);
}

}  // namespace halvorn
