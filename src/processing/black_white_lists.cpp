#include "processing/black_white_lists.h"

#include <array>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "classify/framework/test_list.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/trite_array.h"
#include "lists/automatic_approvals.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/dcc_checksums.h"
#include "message/email_address.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "message/simple_html.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "processing/building_test_stats.h"
#include "processing/categorisation_worker.h"

namespace halvorn {

std::shared_ptr<TPhrases> BuiltInList(int index) {
  const auto set = GlobalPhrasesList();
  return set == nullptr ? nullptr : set->GetBuiltInList(index);
}

namespace {

// The standard tests a check answers, written to the message's record
// together, under one taking of its lock, when the check is done.
class TTestAnswers {
 public:
  explicit TTestAnswers(TEmailMsg& msg) : FMsg(msg) {}
  void Set(int index, bool found) {
    // A check answers at most 17 (the Sender's answer may follow the
    // X-Sender's); should that grow past the room, what is held is written
    // first, which leaves the record as one write would.
    if (FCount == FAnswers.size()) Flush();
    FAnswers[FCount++] = {index, TriteFromBool(found)};
  }
  // Writes what is held; called once the check is done.
  void Flush() {
    if (FCount == 0) return;
    const std::span<const std::pair<int, TTrite>> answers(FAnswers.data(), FCount);
    FMsg.WithInfo([&](TEmailInfo& record) { record.SetStandardTestsAt(answers); });
    FCount = 0;
  }

 private:
  TEmailMsg& FMsg;
  // On the stack: the check runs for every message.
  std::array<std::pair<int, TTrite>, 24> FAnswers;
  std::size_t FCount = 0;
};

// An anchored look-up with the entry; false for an empty text or no list.
bool Lookup(const std::shared_ptr<TPhrases>& list, const std::string& text, std::string& entry) {
  entry.clear();
  if (list == nullptr || text.empty()) return false;
  std::string piece;
  return list->FindMatch(text, piece, true, &entry) >= 0;
}

// Where the lines of one check go.
class TCheckReport {
 public:
  TCheckReport(TEmailMsg& msg, TSimpleHtml& mainReason)
      : FMsg(msg), FMain(mainReason), FExtra(msg.AdditionalInfo().Add()) {}

  // A whitelisting line: the first (verdict not yet yes) goes to GeneralInfo
  // at level 2, any later one to the fragment at level 5; then the verdict.
  void Whitelist(const std::string& line) {
    if (FMsg.GetUserWanted() != kTriteYes) {
      FMsg.GeneralInfo().AddLine(line, 2, kHtmlKindAll, true);
      FMain.AddLine(line, 2, kHtmlKindAll, true);
    } else {
      FExtra->AddLine(line, 5, kHtmlKindAll, true);
    }
    FMsg.SetUserWanted(kTriteYes, false);
  }
  // A blacklisting reason: the verdict no, and the line that says whether
  // it took.
  void Blacklist(const std::string& done, const std::string& prevented) {
    const bool set = FMsg.SetUserWanted(kTriteNo, false);
    FExtra->AddLine(set ? done : prevented, 5, kHtmlKindAll, true);
  }
  // The mailing-list line, placed as a whitelisting line would be at the
  // moment `first` was taken (before its verdict).
  void ListLine(const std::string& line, bool first) {
    if (first) {
      FMsg.GeneralInfo().AddLine(line, 2, kHtmlKindAll, true);
      FMain.AddLine(line, 2, kHtmlKindAll, true);
    } else {
      FExtra->AddLine(line, 5, kHtmlKindAll, true);
    }
  }

 private:
  TEmailMsg& FMsg;
  TSimpleHtml& FMain;
  TSimpleHtml* FExtra;
};

std::string QuotedSafe(const std::string& text) {
  return "\"" + HtmlSafe(text) + "\"";
}

}  // namespace

void CheckBlackWhiteMessage(TEmailMsg& msg, bool firstRun, const TQueueFingerprints* queueMail,
                            TSimpleHtml& mainReason) {
  TCheckReport report(msg, mainReason);
  TEmailHeader* header = msg.GetHeader();
  // The built-in lists, taken together; the approved senders serve the
  // mailing list's inference too. Nothing is looked up (nor a missing list
  // made) for a message without a header.
  static constexpr int kIndexes[] = {bplApprovedSenders,    bplBannedSenders,
                                     bplSentMessageIds,     bplApprovedSubjectLines,
                                     bplBannedSubjectLines, bplSpamChecksums};
  std::shared_ptr<TPhrases> lists[std::size(kIndexes)];
  if (header != nullptr) {
    if (const auto set = GlobalPhrasesList()) set->GetBuiltInLists(kIndexes, lists);
  }
  const std::shared_ptr<TPhrases>& approved = lists[0];
  const std::shared_ptr<TPhrases>& banned = lists[1];
  const std::shared_ptr<TPhrases>& sentIds = lists[2];
  const std::shared_ptr<TPhrases>& approvedSubjects = lists[3];
  const std::shared_ptr<TPhrases>& bannedSubjects = lists[4];
  const std::shared_ptr<TPhrases>& spamSums = lists[5];

  // The fingerprint serves the links and the list's verdict below.
  const std::unique_ptr<TMailingList> fingerprint = msg.GetMailingList();
  TMailingListMatch match;
  AddMailingListLinks(msg, fingerprint.get(), firstRun, queueMail, &match,
                      header != nullptr ? &approved : nullptr);
  if (header == nullptr) return;
  TTestAnswers answers(msg);
  // The sender addresses asked for in one taking of the header's lock; the
  // Sender's only when the X-Sender's is there and not approved.
  std::string addresses[TEmailHeader::kSenderAddressCount];
  bool present[TEmailHeader::kSenderAddressCount] = {};
  using H = TEmailHeader;
  header->GetSenderAddresses(
      H::kSenderAddressBit(H::sapFrom) | H::kSenderAddressBit(H::sapReplyTo) |
          H::kSenderAddressBit(H::sapXSender) | H::kSenderAddressBit(H::sapXReturnPath),
      addresses, present);
  const std::string& from = addresses[H::sapFrom];
  const std::string& replyTo = addresses[H::sapReplyTo];
  const std::string& xSender = addresses[H::sapXSender];
  std::string& sender = addresses[H::sapSender];
  const std::string& xReturnPath = addresses[H::sapXReturnPath];
  const bool hasFrom = present[H::sapFrom];
  const bool hasReplyTo = present[H::sapReplyTo];
  const bool hasXSender = present[H::sapXSender];
  const bool hasXReturnPath = present[H::sapXReturnPath];
  // The fingerprint was read from this header a moment ago, its subject
  // with it.
  std::string subject;
  if (fingerprint != nullptr)
    subject = fingerprint->FLastSubject;
  else
    header->GetSubject(subject);
  subject = TrimText(subject);
  while (StripShortPrefixes(subject)) subject = TrimText(subject);

  // Whitelisting, in order.
  auto approvedAddress = [&](bool present, const std::string& address, const char* name, int test) {
    if (!present || address.empty()) return false;
    std::string entry;
    const bool found = Lookup(approved, address, entry);
    answers.Set(test, found);
    if (found) {
      const std::string lead = std::string("Email was whitelisted because the ") + name +
                               " address " + QuotedSafe(address);
      report.Whitelist(SameText1252(entry, address)
                           ? lead + " was found in your approved senders list"
                           : lead + " matched the approved sender " + QuotedSafe(entry));
    }
    return found;
  };
  approvedAddress(hasFrom, from, "From", 757);
  approvedAddress(hasReplyTo, replyTo, "Reply-To", 758);
  if (hasXSender && !xSender.empty()) {
    if (!approvedAddress(true, xSender, "X-Sender", 759) && header->GetSenderAddress(sender))
      approvedAddress(true, sender, "Sender", 759);
  }
  approvedAddress(hasXReturnPath, xReturnPath, "X-ReturnPath", 760);

  const struct {
    int Test;
    const char* Line;
  } threadReasons[] = {
      {761, "Email was whitelisted because it's Message-Id was whitelisted."},
      {762, "Email was whitelisted because it references an email that was whitelisted."},
      {763, "Email was whitelisted because it is In Reply To an email that was whitelisted."},
  };
  static constexpr std::string_view kThreadFields[] = {"Message-Id", "References", "In-Reply-To"};
  static const TEmailHeader::TNameSet kThreadSet(kThreadFields);
  // The three fields found in one walk over the header's lines; judged in
  // order after it, as a judgement writes into the message.
  std::string threadValues[std::size(kThreadFields)];
  bool threadPresent[std::size(kThreadFields)] = {};
  header->GetValues(
      kThreadSet,
      [&](std::size_t i, const std::string& value) {
        threadPresent[i] = true;
        threadValues[i] = value;
      },
      false);
  for (std::size_t i = 0; i < std::size(threadReasons); ++i) {
    const auto& reason = threadReasons[i];
    if (!threadPresent[i]) continue;
    const std::string value = TrimText(threadValues[i]);
    if (value.empty()) continue;
    const bool found = sentIds != nullptr && sentIds->FindInText(value) >= 0;
    answers.Set(reason.Test, found);
    if (found) report.Whitelist(reason.Line);
  }

  if (!subject.empty()) {
    std::string entry;
    const bool found = Lookup(approvedSubjects, subject, entry);
    answers.Set(764, found);
    if (found) {
      const std::string lead = "Email was whitelisted because the Subject " + QuotedSafe(subject);
      report.Whitelist(SameText1252(entry, subject)
                           ? lead + " was found in your approved subject lines list"
                           : lead + " matched the Approved Subject Line " + QuotedSafe(entry));
    }
  }

  // The mailing list, as the table matches the message once it has taken
  // the fingerprint in. Only a decided list writes a line.
  if (match.List != nullptr && match.Score > 50) {
    const TTrite state = match.List->Subscribed();
    if (state == kTriteYes || state == kTriteNo) {
      const std::string name = QuotedSafe(match.List->GetDisplayName());
      const std::string score = std::to_string(match.Score);
      const bool perfect = match.Score == 100;
      const bool first = msg.GetUserWanted() != kTriteYes;
      if (state == kTriteYes) {
        report.ListLine(
            perfect ? "Email was whitelisted because it came from subscribed mailing list " + name
                    : "Email was whitelisted because it appears to have come from "
                      "subscribed mailing list " +
                          name + ". (matched " + score + "%).",
            first);
        msg.SetUserWanted(kTriteYes, false);
      } else {
        const bool set = msg.SetUserWanted(kTriteNo, false);
        std::string line;
        if (perfect)
          line = set ? "Email was blacklisted because it came from the mailing list " + name +
                           " which you have blacklisted."
                     : "Email was not blacklisted even though it came from the mailing list " +
                           name + " which you have blacklisted.";
        else
          line = set ? "Email was blacklisted because it appears to have come from the mailing "
                       "list " +
                           name + " which you have blacklisted. (matched " + score + "%)."
                     : "Email was not blacklisted even though it appears to have come from the "
                       "mailing list " +
                           name + " which you have blacklisted.(matched " + score + "%).";
        report.ListLine(line, first);
      }
    }
  }

  // Blacklisting: every reason is looked up.
  auto bannedAddress = [&](bool present, const std::string& address, const char* name, int test) {
    if (!present || address.empty()) return;
    std::string entry;
    const bool found = Lookup(banned, address, entry);
    answers.Set(test, found);
    if (!found) return;
    const std::string tail = SameText1252(entry, address)
                                 ? " was found in your banned sender list"
                                 : " matched the banned sender " + QuotedSafe(entry);
    const std::string middle = std::string(name) + " address " + QuotedSafe(address) + tail;
    report.Blacklist("Email was blacklisted because the " + middle,
                     "Email was not blacklisted even though the " + middle);
  };
  bannedAddress(hasFrom, from, "From", 765);
  bannedAddress(hasReplyTo, replyTo, "Reply-To", 766);
  bannedAddress(hasXSender, xSender, "X-Sender", 767);
  bannedAddress(hasXReturnPath, xReturnPath, "X-ReturnPath", 768);
  if (!subject.empty()) {
    std::string entry;
    const bool found = Lookup(bannedSubjects, subject, entry);
    answers.Set(769, found);
    if (found) {
      const std::string tail = SameText1252(entry, subject)
                                   ? " was found in your banned subject lines list"
                                   : " matched the banned subject " + QuotedSafe(entry);
      report.Blacklist(
          "Email was blacklisted because the subject " + QuotedSafe(subject) + tail,
          "Email was not blacklisted even though the subject " + QuotedSafe(subject) + tail);
    }
  }

  const struct {
    bool (TEmailMsg::*Compute)(TDigest16&);
    TEmailInfoKey Key;
    int Test;
    const char* Suffix;
  } sums[] = {{&TEmailMsg::GetDccBodySum, TEmailInfoKey::DccBody, 787, ""},
              {&TEmailMsg::GetDccFuz1Sum, TEmailInfoKey::DccFuz1, 788, "(F1)"},
              {&TEmailMsg::GetDccFuz2Sum, TEmailInfoKey::DccFuz2, 789, "(F2)"}};
  // An empty list finds nothing: the checksums are not worth computing.
  const bool anySpamSums = spamSums != nullptr && spamSums->Count() > 0;
  for (const auto& sum : sums) {
    if (!anySpamSums) {
      answers.Set(sum.Test, false);
      continue;
    }
    TDigest16 digest{};
    if (!(msg.*sum.Compute)(digest)) continue;
    std::string text = msg.GetInfoValue(sum.Key);
    if (text.empty()) text = DigestToHex(digest);
    std::string entry;
    const bool found = Lookup(spamSums, text, entry);
    answers.Set(sum.Test, found);
    if (found)
      report.Blacklist(
          std::string("Email was blacklisted because it's body matched an email you prevously "
                      "categorized as spam.") +
              sum.Suffix,
          std::string("Email was not blacklisted even though it's body matched an email you "
                      "prevously categorized as spam because it has been whitelisted.") +
              sum.Suffix);
  }
  answers.Flush();
}

void ReorderQueue(TEmailMsgList& queue) {
  const int steps = queue.Count();
  int j = 0;
  for (int step = 0; step < steps; ++step) {
    const TEmailMsgRef msg = queue.Items(j);
    if (msg == nullptr || msg->IsFlaggedDeleted() || msg->IsLocked() || msg->IsLockedByOther() ||
        msg->Reordered.load()) {
      ++j;
      continue;
    }
    msg->Reordered.store(true);
    const TTrite verdict = msg->GetUserWanted();
    if (verdict == kTriteYes) {
      queue.Move(0, msg);
      ++j;
    } else if (verdict == kTriteNo) {
      queue.Move(queue.Count() - 1, msg);
    } else {
      ++j;
    }
  }
}

int PerformWhitelistedOptions(TEmailMsg& msg, bool whitelistFriends) {
  if (msg.GetUserWanted() != kTriteYes) return 0;
  TEmailHeader* header = msg.GetHeader();
  if (header == nullptr) return 0;
  bool listOnly = false;
  msg.WithInfo([&](TEmailInfo& record) {
    listOnly = record.StandardTest(770) == kTriteYes;
    for (int test = 757; test <= 764 && listOnly; ++test)
      if (record.StandardTest(test) == kTriteYes) listOnly = false;
  });
  if (listOnly) return 0;
  std::string messageId;
  if (header->GetValue("Message-ID", messageId)) {
    messageId = TrimText(messageId);
    const auto sentIds = BuiltInList(bplSentMessageIds);
    if (sentIds != nullptr && !messageId.empty() && sentIds->IndexOf(messageId) < 0)
      sentIds->Add(messageId);
  }
  std::vector<std::string> addresses;
  std::string address;
  for (bool (TEmailHeader::*getter)(std::string&) :
       {&TEmailHeader::GetFromAddress, &TEmailHeader::GetReplyToAddress,
        &TEmailHeader::GetXSenderAddress, &TEmailHeader::GetSenderAddress,
        &TEmailHeader::GetXReturnPathAddress}) {
    if ((header->*getter)(address) && !address.empty()) addresses.push_back(address);
  }
  if (whitelistFriends) {
    if (const auto recipients = header->GetToAndCC()) {
      // Only mail the user was sent with them makes the others friends.
      const TApprovalScreen screen(&msg);
      std::vector<std::string> others;
      bool toUser = false;
      for (int i = 0; i < recipients->Count(); ++i) {
        const std::string& bare = recipients->Items(i).Address;
        if (bare.empty()) continue;
        if (screen.IsOwnAddress(bare))
          toUser = true;
        else
          others.push_back(bare);
      }
      if (toUser) addresses.insert(addresses.end(), others.begin(), others.end());
    }
  }
  std::vector<std::string> passedOver;
  const int skipped = ApproveAutomatically(addresses, &msg, &passedOver);
  for (const std::string& line : passedOver) Log("Main", "Not approved: " + line, 8, false);
  return skipped;
}

namespace {

// The tests' own figures (with the user's verdict they would be 100 or 0),
// read without storing them: the message keeps the figures its run wrote.
// Mail the tests never saw has the figures it was stored with.
TCategoryProbability FiguresWithoutVerdict(TEmailMsg& msg) {
  TCategoryProbability figures;
  bool analysed = false;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    analysed = msg.Probabilities().Count() > 0;
    if (analysed) msg.Probabilities().Combine(figures);
  }
  if (analysed)
    figures.Normalize();
  else
    msg.GetCategoryProbabilities(figures, true);
  return figures;
}

// What the central service is told of mail the user wants: list mail is
// bulk; other wanted mail is personal unless the tests took it for what
// friends pass on (a chain letter, a petition, an urban legend, a hoax or a
// joke at 51 % or more, a virus at 70 % or more), which is not told at all.
std::uint8_t WantedMailServiceCategory(TEmailMsg& msg) {
  if (msg.HasMailingListHeaders()) return Mc_Bulk;
  const TCategoryProbability figures = FiguresWithoutVerdict(msg);
  for (const std::uint8_t passedOn :
       {Mc_ChainLetter, Mc_Petition, Mc_UrbanLegend, Mc_Hoax, Mc_Joke})
    if (figures.Percentage(passedOn) >= 51) return 0;
  if (figures.Percentage(Mc_Virus) >= 70) return 0;
  return Mc_Personal;
}

}  // namespace

void PerformSpecialBlackWhiteProcessing(TEmailMsg& msg, bool analysed) {
  const TTrite verdict = msg.GetUserWanted();
  const auto tests = GlobalTestList();
  if (verdict == kTriteYes) {
    std::int32_t serviceNumber = 0;
    msg.WithInfo([&](TEmailInfo& record) {
      record.SetWorkingCategory(Mc_Personal);
      serviceNumber = record.QCHMsgId();
    });
    // What the tests learn rides on the batch the message is open in (the
    // run's); open in none, the categorisation commits on its own.
    if (tests) tests->QueueUserCategorisation(msg.GetContentId(), Mc_Personal, msg.OpenBatch());
    // The service hears of it away from this thread; a message it never
    // knew (no number) is not told.
    if (serviceNumber > 0) {
      const std::uint8_t category = WantedMailServiceCategory(msg);
      if (category != 0)
        GlobalCategorisationWorker().Add(
            {msg.GetContentId(), category, serviceNumber, false, false, true});
    }
  }
  // A run cut short is taken again: it is neither counted nor discarded.
  if (!BuildingTestStats.load() || !analysed || (verdict != kTriteYes && verdict != kTriteNo))
    return;
  const bool unwanted = verdict == kTriteNo;
  const TCategoryProbability combined = FiguresWithoutVerdict(msg);
  AddVerdictPercentage(unwanted, combined.Percentage(unwanted ? Mc_CommercialSpam : Mc_Personal));
  if (unwanted && tests)
    tests->QueueUserCategorisation(msg.GetContentId(), Mc_CommercialSpam, msg.OpenBatch());
  // Mail an action sent on (a forward, a bounce) is the recipients' now.
  TMessageRepository* repository = GetMessageRepository(kSingleUserName);
  if (msg.IsInTrash() ||
      (repository != nullptr && msg.GetList() == repository->ProcessedOutGoing()))
    return;
  if (!msg.MoveToTrash(unwanted ? 1 : 0, kBuildingTestStatsReason))
    Log("ProcessIncoming", "BuildingTestStats could not move a message to the trash", 5, true);
}

}  // namespace halvorn
