// Actions that send something away from the computer.
//
// TForwardAction redirects the message, unchanged, to other recipients: its
// envelope recipients become the action's Address lines and it goes to the
// processed-outgoing queue, from which the send thread delivers it. The
// recipients its header names stay as they were.
//
// TBounceWithKeyAction answers the sender with an unblock key: the message
// becomes a reply holding the original's header (sender and recipient turned
// round, "Auto-Submitted: auto-replied") and one text part with the request
// to send the mail again with the key in its subject. Nothing of the
// original's body or attachments goes back: a sender's address is the
// sender's word only, and the program must not reflect what came in to
// whatever address a message names. The whole original waits in the Pendhold
// as a copy (SendToPendhold on), carrying the key. No reply is made to mail
// sent automatically (RFC 3834: "Auto-Submitted" other than "no",
// "Precedence" bulk, junk or list, a Return-Path "<>") nor to the user's own
// addresses, since either would answer a robot, or the user, without end:
// such mail, and mail without a return address, is held with a reason.
//
// The sender. A forward or bounce goes from the address of the account the
// mail came through (TRemoteAccount::SendingAddress; for mail the local
// ESMTP server took from the user's mail program, the sender that program
// gave): the envelope sender, the forward's Resent-From and the bounce's
// From, Reply-To and Return-Path. Without one the message is held with a
// note that says which address to set; no address is ever made up of a
// login and a server's name, nor taken from another account.
//
// TSubmitAction submits the message with the category its "X-Quor-Category"
// header gives to the central service, and queues that categorisation for
// the tests. It never consumes the message.
//
// Staging. Forward and bounce move the message, and the bounce stores its
// copy, through the mail store in the batch the message is open in (the
// incoming processing run's); nothing is written until that batch commits,
// and the send thread only takes what a commit placed in processed-outgoing.
// A message open in no batch has its moves made at once, in one batch of
// their own. When the store refuses to queue the message, the action
// reports it (log, explanation), takes the bounce's copy back, remembers no
// key, puts the message back as it came and answers not consumed: the rest
// of the rules and the user's mailbox get it as if the action had not run.
//
// Settings ("Action-" + name, after "ClassName" and
// "AllowRepeatedApplications"): forward "Address" (a missing key loads as
// empty; several lines are stored joined by commas, since a settings value
// holds one line); bounce "UserText" and "SendToPendhold" (a missing key
// keeps the current value); submit "SendFullText" (new 0, a missing key
// loads 1). An empty text is not written.
//
// Threads. Settings live under the action's lock and are read and written as
// copies; Perform copies them once at its start. The submit action's socket
// has a lock of its own: the main thread's getters never wait for a reply of
// the central service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "processing/action_list.h"

namespace halvorn {

class TQCHClientSocket;

// The request a bounce sends when its action has no text of its own.
inline constexpr const char* kDefaultBounceText =
    "Sorry for the inconvenience, but due to security concerns we ask that you kindly re-submit "
    "your e-mail according to the above instructions.\r\nThank you for your understanding.";

class TForwardAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TForwardAction";

  TForwardAction() = default;
  std::string ClassName() const override { return kClassName; }

  // ---- Settings (copies, under the action's lock; any thread)

  // The recipients, one a line (CR LF between lines).
  std::string Address() const;
  void SetAddress(const std::string& address);

  // ---- The operations of an action

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "has no name", then "no address to send to has been supplied".
  std::string Validate() override;
  // "Forward e-mail to "Address".", after the invalid prefix when invalid.
  std::string Describe() override;
  // Sets the send time to now, logs, sets "RcptTo" to the recipients (the
  // bare address of each one written in Address; a line that holds none is
  // passed on as written, and the send thread reports it) and "MailFrom" to
  // the sender (see the top), puts the resend's fields before its header
  // and moves the message to processed-outgoing. Its header and body are not
  // otherwise changed. Mail this installation sent before, and mail without
  // a sender, is held with the reason. Consumed, unless the store refused to
  // queue it (a message in no queue, for one): then it stays as it was.
  // Processing thread; the message lock must not be held by the caller.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  // Guarded by ActionLock().
  std::string FAddress;
};

class TBounceWithKeyAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TBounceWithKeyAction";

  TBounceWithKeyAction() = default;
  std::string ClassName() const override { return kClassName; }

  // ---- Settings (copies, under the action's lock; any thread)

  // The request shown to the sender; empty: kDefaultBounceText.
  std::string UserText() const;
  void SetUserText(const std::string& text);
  // Keep the original as a held copy.
  bool SendToPendhold() const;
  void SetSendToPendhold(bool on);

  // ---- The operations of an action

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  // "has no name" for an empty name.
  std::string Validate() override;
  // The request as the sender reads it, not checked for validity.
  std::string Describe() override;
  // See the top of this file. Without a return address, for the user's own
  // address, for automatic mail and without a sender the message is held
  // with the reason (trashed, to be deleted on the server, when it cannot be
  // held). Else the held copy is stored (SendToPendhold on), the message
  // becomes the reply (a date of its own, none of the program's fields) in
  // processed-outgoing, and the new key is remembered in the processing
  // options. Consumed, unless the store refused to queue the reply: then
  // nothing of it stays. Processing thread; the message lock must not be
  // held by the caller.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  // Guarded by ActionLock().
  std::string FUserText;
  bool FSendToPendhold = true;
};

class TSubmitAction final : public TAction {
 public:
  static constexpr const char* kClassName = "TSubmitAction";

  TSubmitAction();
  ~TSubmitAction() override;
  std::string ClassName() const override { return kClassName; }

  // ---- Settings (copies, under the action's lock; any thread)

  // 1 no message text, 0 the message rebuilt from its header and parts, 2
  // its raw text.
  std::int32_t SendFullText() const;
  void SetSendFullText(std::int32_t value);

  // ---- The operations of an action

  void SaveToIni(TQuorIniFile& ini) override;
  void LoadFromIni(TQuorIniFile& ini) override;
  std::string Validate() override { return {}; }
  std::string Describe() override;
  // Builds the lines R, H, T, MB, P, F (and Email unless SendFullText is 1;
  // left out, logged, when it would make the frame too long for the
  // service), queues the categorisation of "X-Quor-Category" (0 when absent
  // or no category number) for the tests, logs, and submits the record
  // through the action's own socket, waiting for the reply; a failed
  // submission changes nothing. Never consumed. Processing thread.
  bool Perform(TEmailMsg& msg, TTest& test, const std::string& ruleComments,
               const std::string& ruleName) override;

 private:
  // Guarded by ActionLock().
  std::int32_t FSendFullText = 0;
  // The socket, made on first use; guarded by FSocketLock (never
  // ActionLock: a submission waits for the service).
  std::mutex FSocketLock;
  std::unique_ptr<TQCHClientSocket> FSocket;
};

}  // namespace halvorn
