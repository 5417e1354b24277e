// What the sources of the address-book scan hand their finds to.
//
// A source never adds to {Approved Senders} itself. TStringListStringCollector
// gathers plain addresses, which the scan then approves (ApproveFoundAddresses);
// TFriendsStringCollector judges the header of a received message and
// approves its people at once when the message comes from someone the user
// already approved. Every approval goes through ApproveAutomatically
// (lists/automatic_approvals.h): the scan never approves a banned address
// (wildcards included), one of the user's own, or a mailing list's own.
//
// Threads: a collector is used by the scan thread alone; the phrase lists
// and the mailing-list table are reached through their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text/string_list.h"

namespace halvorn {

class TEmailHeader;
class TPhrases;

// The status texts of the collectors.
inline constexpr const char* kFoundAddressStatus = "|Found Address: ";

class TStringCollector {
 public:
  virtual ~TStringCollector() = default;
  virtual void Add(const std::string& text) = 0;
};

// Gathers addresses: sorted, each once (compared without case).
class TStringListStringCollector : public TStringCollector {
 public:
  TStringListStringCollector();
  // A text not yet held is announced ("|Found Address: " + text, through the
  // heartbeat, its answer ignored) and added.
  void Add(const std::string& text) override;

  TStringList List;
};

// What ApproveFoundAddresses did.
struct TApprovalCount {
  int Approved = 0;    // now in {Approved Senders} and not before
  int PassedOver = 0;  // banned, own or a list's
};

// Approves the addresses through ApproveAutomatically, a batch at a time,
// sending before each address the heartbeat `status` with position i + 1
// and maximum count (none when `status` is empty). Stops at a true answer
// (`stopped` then true); what was announced before is approved. Logs the
// addresses passed over, with `source` naming where they were found.
TApprovalCount ApproveFoundAddresses(const std::vector<std::string>& addresses, const std::string& status,
                                     const std::string& source, bool* stopped = nullptr);
TApprovalCount ApproveFoundAddresses(const TStringList& addresses, const std::string& status,
                                     const std::string& source, bool* stopped = nullptr);

// Judges received headers: a message from an approved sender makes its
// senders, its recipients (To, CC, BCC) approved and its mailing list
// subscribed. A message that only its mailing list vouches for approves no
// one. Nothing is approved when a sender, or the list's own address, is
// banned, or the list is marked not subscribed.
class TFriendsStringCollector : public TStringCollector {
 public:
  TFriendsStringCollector();
  ~TFriendsStringCollector() override;
  TFriendsStringCollector(const TFriendsStringCollector&) = delete;
  TFriendsStringCollector& operator=(const TFriendsStringCollector&) = delete;

  // Judges one header text (as the message holds it).
  void Add(const std::string& headerText) override;

  // Judges the received mail of every Outlook Express folder not in
  // FoldersRead, adding each folder read to its end (outlook_express.h).
  // True when the scan must stop.
  bool ReadOutlookExpressReceivedMail();

  // Keys of the folders already read (the sources fill it, the scan loads
  // and saves it).
  TStringList FoldersRead;
  // The current MAPI profile's name while MAPI folders are read.
  TStringList Path;
  // Who counts as known: the global {Approved Senders}, taken at creation
  // (null while there is no global set: then no one is known). Approvals
  // go to the global list through ApproveAutomatically.
  std::shared_ptr<TPhrases> Approved;

  // What it did so far.
  std::int64_t MessagesJudged() const { return FJudged; }
  std::int64_t MessagesKnown() const { return FKnown; }
  const TApprovalCount& Count() const { return FCount; }

 private:
  std::unique_ptr<TEmailHeader> FHeader;
  std::int64_t FJudged = 0;
  std::int64_t FKnown = 0;
  TApprovalCount FCount;
};

}  // namespace halvorn
