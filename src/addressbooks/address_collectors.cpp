#include "addressbooks/address_collectors.h"

#include <algorithm>

#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/threads/heartbeat.h"
#include "lists/automatic_approvals.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_header.h"
#include "message/mailing_list.h"
#include "message/email_address.h"
#include "foundation/text/trite_array.h"
#include "foundation/threads/mutex_critical_section.h"

namespace halvorn {

namespace {

// Addresses approved by the first call of ApproveAutomatically (it gathers
// the own and list addresses once per call); later calls take twice as many.
constexpr std::size_t kApprovalBatch = 512;

std::shared_ptr<TPhrases> ApprovedSendersList() {
  const auto set = GlobalPhrasesList();
  return set != nullptr ? set->GetBuiltInList(bplApprovedSenders) : nullptr;
}

bool HeldIn(TPhrases* list, const std::string& address) {
  return list != nullptr && !address.empty() && list->IndexOf(address) >= 0;
}

// Approves one batch; counts what became new and what was passed over.
// `added`, when given, receives for each address whether it became new.
void ApproveBatch(const std::vector<std::string>& batch, TPhrases* approved, const std::string& source,
                  TApprovalCount& count, std::vector<bool>* added = nullptr) {
  if (added != nullptr) added->assign(batch.size(), false);
  if (batch.empty()) return;
  std::vector<bool> before(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) before[i] = HeldIn(approved, NormalizeEmailAddress(batch[i]));
  std::vector<std::string> passed;
  count.PassedOver += ApproveAutomatically(batch, nullptr, &passed);
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (!before[i] && HeldIn(approved, NormalizeEmailAddress(batch[i]))) {
      ++count.Approved;
      if (added != nullptr) (*added)[i] = true;
    }
  for (const std::string& line : passed)
    Log("AddressBook", "Not approved (" + source + "): " + line, 3, false);
}

void LogCount(const std::string& source, const TApprovalCount& count) {
  if (count.PassedOver > 0)
    Log("AddressBook",
        source + ": " + std::to_string(count.PassedOver) +
            " addresses passed over (banned, own or a mailing list's)",
        4, false);
}

}  // namespace

// ---------------------------------------------------------------------------

TStringListStringCollector::TStringListStringCollector() {
  List.SetCaseSensitive(false);
  List.SetSorted(true);
  List.SetDuplicates(TDuplicates::dupIgnore);
}

void TStringListStringCollector::Add(const std::string& text) {
  if (List.IndexOf(text) >= 0) return;
  Heartbeat(kFoundAddressStatus + text, -1, -1);
  List.Add(text);
}

TApprovalCount ApproveFoundAddresses(const std::vector<std::string>& addresses, const std::string& status,
                                     const std::string& source, bool* stopped) {
  if (stopped != nullptr) *stopped = false;
  TApprovalCount count;
  const std::shared_ptr<TPhrases> approved = ApprovedSendersList();
  const int total = static_cast<int>(addresses.size());
  std::vector<std::string> batch;
  // Each batch is merged into the list in one step, a copy of the whole
  // list: batches that double keep that to a few copies however many
  // addresses there are.
  std::size_t batchSize = kApprovalBatch;
  for (int i = 0; i < total; ++i) {
    if (!status.empty() && Heartbeat(status, i + 1, total)) {
      if (stopped != nullptr) *stopped = true;
      break;
    }
    batch.push_back(addresses[static_cast<std::size_t>(i)]);
    if (batch.size() >= batchSize) {
      ApproveBatch(batch, approved.get(), source, count);
      batch.clear();
      batchSize *= 2;
    }
  }
  ApproveBatch(batch, approved.get(), source, count);
  LogCount(source, count);
  return count;
}

TApprovalCount ApproveFoundAddresses(const TStringList& addresses, const std::string& status,
                                     const std::string& source, bool* stopped) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(addresses.Count()));
  for (int i = 0; i < addresses.Count(); ++i) texts.push_back(addresses[i]);
  return ApproveFoundAddresses(texts, status, source, stopped);
}

// ---------------------------------------------------------------------------

TFriendsStringCollector::TFriendsStringCollector()
    : Approved(ApprovedSendersList()), FHeader(std::make_unique<TEmailHeader>()) {}

TFriendsStringCollector::~TFriendsStringCollector() = default;

void TFriendsStringCollector::Add(const std::string& headerText) {
  if (headerText.empty()) return;
  if (!FHeader->ParseText(headerText)) return;
  ++FJudged;

  std::shared_ptr<TMailingList> list;
  if (std::unique_ptr<TMailingList> fingerprint = FHeader->GetMailingList()) {
    if (const auto table = GlobalMailingListList()) list = table->AddOrMerge(*fingerprint);
  }

  // From, Reply-To, X-Sender, Sender, X-ReturnPath.
  std::string senders[5];
  FHeader->GetFromAddress(senders[0]);
  FHeader->GetReplyToAddress(senders[1]);
  FHeader->GetXSenderAddress(senders[2]);
  FHeader->GetSenderAddress(senders[3]);
  FHeader->GetXReturnPathAddress(senders[4]);
  for (std::string& sender : senders)
    if (sender == "@") sender.clear();

  // Only the people vouch for a message: its list, subscribed or not,
  // vouches for no one (spam sent through a list would otherwise approve
  // its forged sender).
  bool known = false;
  for (const std::string& sender : senders)
    if (!sender.empty() && Approved != nullptr && Approved->Contains(sender)) known = true;
  if (!known) return;
  ++FKnown;

  // A ban anywhere among the senders, or on the list, vetoes the message.
  TApprovalScreen screen(nullptr);
  auto banned = [&screen](const std::string& address) {
    return !address.empty() && screen.WhyNot(address).rfind("banned", 0) == 0;
  };
  for (const std::string& sender : senders)
    if (banned(sender)) return;
  std::vector<std::string> listAddresses;
  if (list != nullptr) {
    if (list->Subscribed() == kTriteNo) return;
    std::string returnPath, beenThere;
    {
      TCriticalSectionGuard guard(list->Lock());
      returnPath = list->X_Return_Path;
      beenThere = list->X_BeenThere;
    }
    listAddresses = {list->GetSenderAddress(), list->GetSubscribeAddress(), returnPath, beenThere,
                     list->GetPostAddress()};
    for (const std::string& address : listAddresses)
      if (banned(address)) return;
  }

  // A list's mail carries the list's own addresses among its senders and
  // recipients (its Sender, its posting address in To): those stay out.
  std::vector<std::string> listOwn;
  if (list != nullptr) {
    for (const std::string& address : listAddresses)
      if (!address.empty()) listOwn.push_back(LowerCase1252(NormalizeEmailAddress(address)));
    if (!senders[3].empty()) listOwn.push_back(LowerCase1252(senders[3]));
  }
  std::vector<std::string> people;
  int listPassedOver = 0;
  auto addPerson = [&](const std::string& address) {
    if (address.empty()) return;
    if (std::find(listOwn.begin(), listOwn.end(), LowerCase1252(NormalizeEmailAddress(address))) != listOwn.end()) {
      ++listPassedOver;
      Log("AddressBook", "Not approved (received mail): " + address + ": a mailing list's address", 3, false);
      return;
    }
    people.push_back(address);
  };
  for (int i = 0; i < 5; ++i)
    if (i == 0 || senders[i] != senders[0]) addPerson(senders[i]);
  TStringList recipients;
  FHeader->GetRecipients(recipients);
  for (int i = 0; i < recipients.Count(); ++i) addPerson(recipients[i]);
  FCount.PassedOver += listPassedOver;

  TApprovalCount count;
  std::vector<bool> added;
  ApproveBatch(people, Approved.get(), "received mail", count, &added);
  for (std::size_t i = 0; i < people.size(); ++i)
    if (added[i]) Heartbeat(kFoundAddressStatus + people[i], -1, -1);
  FCount.Approved += count.Approved;
  FCount.PassedOver += count.PassedOver;

  if (list != nullptr) {
    list->SetSubscribed(kTriteYes);
    // A list's own addresses are never approved automatically; passing them
    // through the same rule only counts them in the log.
    TApprovalCount listCount;
    ApproveBatch(listAddresses, Approved.get(), "mailing list", listCount);
    FCount.PassedOver += listCount.PassedOver;
  }
}

}  // namespace halvorn
