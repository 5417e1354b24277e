/*
 * Turns one outgoing message into entries of the built-in phrase lists and reports what it
 * changed. LearnFromSentMail copies the header texts it needs, then runs three steps, each behind
 * its own option: recipients, subject, Message-ID. Recipients pass through SplitRecipients and
 * RecipientAddress, and the check for the confirmation address uses the same two functions, so
 * both read an entry alike.
 */
#include "lists/learn_from_sent_mail.h"

#include <memory>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "lists/automatic_approvals.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_address.h"
#include "message/email_header.h"
#include "message/email_msg.h"
#include "message/processing_options.h"

namespace halvorn {

namespace {

// A subject shorter than this after its prefixes is too common to approve.
constexpr std::size_t kShortestApprovedSubject = 5;

// The bare address of a header value or envelope address, lower case.
std::string BareLower(std::string_view text) {
  TEmailAddress parsed;
  parsed.Parse(text);
  return LowerCase1252(parsed.Address.empty() ? TrimText(text) : parsed.Address);
}

// What the message's header gives for learning, read under its lock.
struct TSentHeader {
  bool HasSubject = false;
  std::string Subject;
  std::string MessageId;
  std::string From;
};

// Hands out copies, so that the message's lock is free again before a phrase list is used. A
// message without a header gives empty texts and HasSubject false: the subject and Message-ID
// steps then do nothing, while recipients are still learned.
TSentHeader ReadSentHeader(TEmailMsg& msg) {
  TSentHeader read;
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  if (header == nullptr) return read;
  read.HasSubject = header->GetSubject(read.Subject);
  header->GetRawValue("Message-ID", read.MessageId, true);
  read.MessageId = TrimText(read.MessageId);
  header->GetFromAddress(read.From);
  return read;
}

}  // namespace

std::vector<std::string> SplitRecipients(std::string_view rcptTo) {
  TStringList list;
  list.SetCommaText(rcptTo);
  std::vector<std::string> recipients;
  for (int i = 0; i < list.Count(); ++i) {
    std::string entry = TrimText(list[i]);
    if (!entry.empty()) recipients.push_back(std::move(entry));
  }
  return recipients;
}

std::string RecipientKey(std::string_view entry) {
  std::string key = RecipientAddress(entry);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::string RecipientAddress(std::string_view entry) {
  const std::size_t open = entry.find('<');
  if (open != std::string_view::npos) {
    const std::size_t close = entry.find('>', open + 1);
    return TrimText(entry.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
  }
  // Trimmed before the cut, or a leading blank would end the address at once and give an empty
  // one.
  const std::string text = TrimText(entry);
  return text.substr(0, text.find(' '));
}

bool IsConfirmationAddress(std::string_view entry) {
  return SameText1252(RecipientAddress(entry), kConfirmationAddress);
}

bool HoldsConfirmationAddress(std::string_view rcptTo) {
  for (const std::string& recipient : SplitRecipients(rcptTo))
    if (IsConfirmationAddress(recipient)) return true;
  return false;
}

TSentMailLessons LearnFromSentMail(TEmailMsg& msg, const TProcessingOptions& options) {
  TSentMailLessons lessons;
  // The shared pointer keeps the set alive to the end, even if FinalizeListsModule drops the
  // global one meanwhile.
  const std::shared_ptr<TPhrasesList> set = GlobalPhrasesList();
  if (set == nullptr) return lessons;
  const TSentHeader header = ReadSentHeader(msg);

  if (options.WhitelistRecipients) {
    // The sender's own addresses as this message shows them: mail the user
    // copies to himself must not whitelist what spam forges as its sender.
    const std::string mailFrom = BareLower(RecipientAddress(msg.GetProperty("MailFrom")));
    const std::string from = BareLower(header.From);
    std::vector<std::string> candidates;
    for (const std::string& recipient : SplitRecipients(msg.GetProperty("RcptTo"))) {
      const std::string address = RecipientAddress(recipient);
      const std::string bare = BareLower(address);
      // Must come before the comparison: with an empty envelope sender, an empty entry such as
      // "<>" would otherwise be reported as an own address.
      if (bare.empty()) continue;
      if (bare == mailFrom || bare == from) {
        lessons.PassedOver.push_back(bare + ": an own address");
        continue;
      }
      candidates.push_back(address);
    }
    std::vector<std::string> passedOver;
    ApproveAutomatically(candidates, &msg, &passedOver);
    for (const std::string& address : candidates) {
      const std::string bare = BareLower(address);
      bool skipped = false;
      for (const std::string& line : passedOver)
        if (line.rfind(bare + ": ", 0) == 0) skipped = true;
      if (!skipped) lessons.Approved.push_back(bare);
    }
    lessons.PassedOver.insert(lessons.PassedOver.end(), passedOver.begin(), passedOver.end());
  }

  if (options.WhitelistSentSubjectLines && header.HasSubject) {
    // Trimmed before the prefixes go, so that outer blanks do not count towards the length. "Re:
    // abcd" leaves " abcd", 5 bytes and long enough; a plain "abcd" has 4 and is not.
    std::string subject = TrimText(LowerCase1252(header.Subject));
    StripShortPrefixes(subject);
    // The length counts the blank after the prefix; the entry goes without
    // it, as the check of incoming mail trims the subject it looks up.
    const bool longEnough = subject.size() >= kShortestApprovedSubject;
    const std::string entry = TrimText(subject);
    if (!entry.empty()) {
      const std::shared_ptr<TPhrases> banned = set->GetBuiltInList(bplBannedSubjectLines);
      // The length plays no part here, so a short subject can be unbanned too.
      if (banned != nullptr && banned->DeleteText(entry)) {
        lessons.SubjectUnbanned = entry;
      } else if (longEnough) {
        if (const std::shared_ptr<TPhrases> approved =
                set->GetBuiltInList(bplApprovedSubjectLines)) {
          if (approved->Add(entry) >= 0) lessons.SubjectApproved = entry;
        }
      }
    }
  }

  if (options.WhitelistSentMsgIds && !header.MessageId.empty()) {
    if (const std::shared_ptr<TPhrases> ids = set->GetBuiltInList(bplSentMessageIds)) {
      // Kept in its own case, unlike the subject; a negative result leaves the lesson empty.
      if (ids->Add(header.MessageId) >= 0) lessons.MessageIdKept = header.MessageId;
    }
  }
  return lessons;
}

}  // namespace halvorn
