// The worker that delivers outgoing mail: the processed-outgoing messages
// whose send time has come, one after the other, each whole (every
// attachment in it) by one of four routes: straight to the recipients' mail
// exchangers ("DirectToMX" = "1"), to the server an intercepted mail reader
// addressed ("TargetIP" on port 25, unless that is this machine's or a
// web-mail marker, with the login the reader gave it; after three counted
// failures there its own account's server takes over, and mail without an
// account of its own stops with a notice), through the SMTP server of the
// message's own local account (OwnSendingAccountOf; with the provider
// login the user gave the account, by AUTH PLAIN or else AUTH LOGIN as the
// server's EHLO reply offers, without one when it offers neither: the local
// password never leaves the machine), or through a web-mail account of that
// local account. The server is greeted by EHLO (HELO only where EHLO is
// refused; a 421 ends the session) with the reader's HELO name when it is a
// full domain name, else with this machine's full name, else with this
// end's address literal; MAIL FROM and RCPT TO carry the addresses alone,
// MAIL FROM with BODY=8BITMIME (8-bit text) and SMTPUTF8 (an address outside
// ASCII) where the EHLO reply offers them. 8-bit text goes as it is to a
// server without 8BITMIME (a notice about its refusal says so); an address
// outside ASCII never goes to a server without SMTPUTF8 (a recipient is
// refused for good without being offered; a sender fails the message). Each
// recipient is offered once a transaction, however often and in whatever
// case the message names it.
//
// The window creates it suspended (CreateQuorThread<...>(true)), gives it its
// reply time-out and retry limit and resumes it whenever mail is ready; the
// thread suspends itself when nothing is due. Progress goes to the window as
// WM_SMTP_STATUS (the state number; kind 14 with a percentage while the text
// is written); a failure of its loop as WM_SEND_THREAD_FAILED.
//
// What must survive a crash: every outcome is a verb of the mail store,
// committed before the thread goes on. The message sent is claimed
// (TakeForSending) until its outcome's batch commits. After the peer's 2xx
// to the final "." the removal (CommitSent) is committed before anything
// more is said on the connection; after a partial acceptance the refused
// recipients become "RcptTo" (Requeue) the same way; a permanent failure's
// notice, which carries the message, replaces the message in one batch
// (GiveUp). A "250" lost on the way (the line broken after the ".", the
// reply timed out) sends the message again; nothing is ever lost.
//
// Failures. Every failure reschedules the message by the retry delay D.
// A reply that is no SMTP reply (the banner included), a 4xx where the
// dialogue cannot go on (DATA, the final "."), a time-out and a line the peer
// drops are counted temporary failures; 5xx replies are permanent, a refused
// login too. A recipient's refusal is that recipient's alone (RFC 5321 3.3):
// the message goes to every recipient the server takes; one refused for now
// (4xx, or 552: too many recipients) is tried again, at once on the same
// connection and then at the retries; one refused for good (5xx) is never
// offered again, whatever fails later, and is named, with the server's
// words, in the message's last notice (given at once when nobody else is
// left). Recipients refused only for being too many (452, 552) in a later
// transaction of a connection go on a fresh connection at once, not
// counted: the server took what it could on this one. A 5xx to RSET is the
// connection's fault: a fresh one goes on at once, and a refusal there
// counts. A notice asks to
// check the account's settings only for a login, server or connection
// failure. The reply to the final "." is awaited 10 minutes, every other
// one T; while waiting, the thread stamps itself alive and renews the
// message's claim every 30 s. A refused login is never given again while
// the thread runs (a later message that would give the same login to the
// same server fails at once, without a connection), nor the mail sent on
// without it. A refusal that asks for STARTTLS says so: Halvorn does not
// make TLS connections, and no login set for the account would help; a
// login step answered so (538, an enhanced code X.7.11, or words asking for
// TLS) ends the login at once and is not remembered as refused. With SMTPFailureWarningCount w, the w-th counted failure puts a
// temporary notice with a cancel link into the user's mailbox (one while it
// is unread); after MaxRetrys counted failures the next one is permanent.
// A connection refused while the network is down (PingInternet) only
// reschedules. The notices escape every text a server or a message brings,
// and neither the transcript nor the account form in them carries the
// password.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/quor_client_socket.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/quor_thread.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"
#include "transport/smtp/smtp_reply.h"

namespace halvorn {

// The states of the dialogue; each change is posted as WM_SMTP_STATUS.
enum TSmtpentState : std::uint8_t {
  SmtpDisconnected = 0,
  SmtpConnecting = 1,
  SmtpAwaitingBanner = 2,
  SmtpSentEhlo = 3,
  SmtpSentHelo = 4,
  SmtpSentAuthNoUserId = 5,
  SmtpSentUserId = 6,
  SmtpSentPass = 7,
  SmtpSentAuthUserId = 8,
  SmtpSentAuthUserIdPass = 9,
  SmtpSentRset = 10,
  SmtpSentMailFrom = 11,
  SmtpSentRcptTo = 12,
  SmtpSentData = 13,
  SmtpSentBody = 14,
  SmtpSentQUIT = 15,
};
// The state's name as the code writes it ("SmtpSentRcptTo").
const char* SmtpStateName(std::uint8_t state);

// The retry delay D in milliseconds, one for the program (120000 unless
// set). The window sets it from the retry interval; any thread.
int SmtpRetryDelayMs();
void SetSmtpRetryDelayMs(int ms);

// Direct delivery to the recipients' mail exchangers. `recordAccepted` is
// called after each domain with the recipients still to go (a comma text);
// it answers false when that could not be made durable, and delivery then
// stops (temporary). Answers true when every recipient took the message;
// else `errorText` says why and `permanent` whether retrying is pointless.
using TDirectToMXDelivery = std::function<bool(
    TEmailMsg& msg, bool strip, std::string& errorText, const std::atomic<bool>& terminated,
    bool& permanent, const std::function<bool(const std::string& rcptToLeft)>& recordAccepted)>;
// The direct delivery the thread uses (the program sets it at start-up;
// tests set their own). Unset: such a message fails temporarily.
void SetDirectDelivery(TDirectToMXDelivery delivery);

// The longest wait for the reply to the final "." (10 minutes unless set;
// other replies wait the time-out T, and the longer of the two holds) and
// how often a wait for a reply stamps the thread alive and renews the
// message's claim (30 s unless set). Tests shorten them; 0 restores the
// default. Any thread.
void SetSendWaitsForTests(int dotReplyMs, int aliveEveryMs);
// The line client each new thread makes (a TQuorClientSocket named
// "SMTPClient" unless set): tests and the fuzz target give an in-memory
// peer. An empty factory restores the real client. Set it before the
// thread starts.
using TSendClientFactory = std::function<std::unique_ptr<TQuorAbstractClientSocket>()>;
void SetSendClientFactoryForTests(TSendClientFactory factory);

class TSendMailThread : public TQuorThread {
 public:
  // What a failure notice advises: the account's settings only for a
  // login, server or connection failure; else the recipients refused, the
  // message's size, the server's words about the message, or nothing more
  // for a server that takes mail only over TLS (no setting helps there).
  enum class TAdvice { Settings, Recipients, Size, Message, Encryption };

  // Frees itself when it ends. Make it with CreateQuorThread<...>(true).
  TSendMailThread();
  ~TSendMailThread() override;

  // The window's stop request (Cancel, shut-down): the exchange ends at the
  // next reply unless the message text is on its way (then QUIT follows its
  // reply), and the thread ends. Any thread; resume a suspended thread after.
  void SetStopRequested(bool value) { FStopRequested.store(value); }
  bool StopRequested() const { return FStopRequested.load(); }

  // The reply time-out T in ms (60000 unless set) and the retry limit
  // MaxRetrys (15 unless set); the window changes them while the thread
  // runs. Any thread.
  void SetTimeOut(int ms) { FTimeOut.store(ms > 0 ? ms : 60000); }
  int TimeOut() const { return FTimeOut.load(); }
  void SetMaxRetrys(int count) { FMaxRetrys.store(count); }
  int MaxRetrys() const { return FMaxRetrys.load(); }

  std::uint8_t State() const { return FState.load(); }
  // Execute has ended.
  bool Finished() const { return FFinished.load(); }

 protected:
  void Execute() override;

 private:
  // True when a message was taken (whatever became of it); false when none
  // is due or the thread must stop.
  bool SendNextMessage();
  // The next due message of processed-outgoing from `from` on, claimed in a
  // new batch; null when none.
  TEmailMsgRef ScanQueue(const TEmailMsgRef& from);
  // A batch for a message's take and outcome.
  static std::unique_ptr<TMailStore::TBatch> NewBatch();
  void TakeNextAhead();
  void FReadLine();
  // Writes a command; false (the exchange ended as a failure) when it could
  // not be written.
  bool WriteLine(const std::string& line);
  void HandleReply(const TSmtpReply& reply);
  void HandleLoginReply(const std::string& reply, int code);
  // After EHLO: the login by the mechanism the server offers (PLAIN, else
  // LOGIN), else none.
  void StartLogin(const std::string& ehloReply);
  // The server refused the login (`permanent`: a 5xx) or could not check it
  // now: the message's failure, the login never repeated. A refusal is
  // remembered (FRefusedLogins); `earlier` says the reply is that memory's,
  // and the login was not given this time.
  void LoginRefused(const std::string& reply, bool permanent, bool earlier = false);
  // The key of the login about to be given (FHost, FPort, FAuthName and a
  // digest of FAuthPassword) in FRefusedLogins.
  std::string RefusedLoginKey() const;
  // When the server refused this very login before, the message fails at
  // once without a connection, as the refusal's did: true then.
  bool RefuseLoginRefusedBefore();
  void RecipientReplied(const TSmtpReply& reply, bool ok, bool perm);
  // MAIL FROM with the parameters the server's EHLO reply allows and the
  // message needs (BODY=8BITMIME, SMTPUTF8); a sender the server cannot
  // take (outside ASCII, no SMTPUTF8) fails the message for good instead.
  void SendMailFrom();
  // The recipients of this transaction: "RcptTo" (else the header's To and
  // CC), each once, without those refused for good before. One the server
  // cannot take (outside ASCII, no SMTPUTF8) goes to FRefusedForGood.
  std::vector<std::string> TransactionRecipients();
  // A 5xx to RSET: the connection's fault, not the message's.
  void RsetRefused(const std::string& reply);
  // A login step answered with a demand for TLS: the login ends, with a
  // notice that says no login would help; the login is not remembered as
  // refused.
  void TlsDemanded(const std::string& reply);
  // The notice's words for a server that takes mail only over TLS, and the
  // advice that goes with a LoginHint: Encryption for those words (no
  // setting or login form to offer), else `otherwise`.
  std::string TlsOnlyText() const;
  TAdvice AdviceWithHint(const std::string& hint, TAdvice otherwise) const;
  // The recipients refused for good so far: those of earlier transactions
  // ("RcptRefused") and this one's, each with the server's words.
  std::vector<std::pair<std::string, std::string>> RefusedForGood() const;
  // Keeps RefusedForGood() in "RcptRefused" for the message's next save.
  void KeepRefusedForGood();
  // "RcptTo" without repeats and without those refused for good (a comma
  // text).
  std::string RecipientsNotRefused() const;
  // The notice's words for the refused recipients, each with the server's.
  std::string RefusedRecipientsText() const;
  // The notice's words for a server that refused mail for want of a login
  // the thread did not give, or for want of TLS; empty otherwise.
  std::string LoginHint(const TSmtpReply& reply, std::uint8_t state) const;
  void SendText();
  void BodyReplied(const TSmtpReply& answer);
  // After a message's outcome: the next due message on the same connection
  // (RSET), else QUIT.
  void NextMessageOnConnection();
  // Failures of the current message (the text is HTML: the caller escapes
  // what it did not write itself).
  void FDealWithOurRejection(std::string text, bool permanent, bool whileConnecting = false,
                             TAdvice advice = TAdvice::Settings);
  // The message went to every recipient the server took and the rest were
  // refused for good: a permanent notice names them and the message leaves
  // the queue.
  void GiveUpTheRefused(const std::string& uidl);
  // A reschedule by D without counting a failure.
  void Reschedule();
  // Commits the current batch; false (logged) when that failed.
  bool CommitBatch(const char* what);
  void SendQuit();
  void Reset();
  void SetState(std::uint8_t state);
  bool DeliverDirect();
  void SendThroughWebmail();
  bool Confirmation();
  // The message's "MailFrom", else the sending address of the remote
  // account it came through (TRemoteAccount::SendingAddress); empty when
  // there is neither.
  std::string EnvelopeSender();
  // Without an envelope sender (FMailFrom) the message fails permanently,
  // with a notice that says what to set: true then.
  bool RefuseWithoutSender();
  std::string GreetingName();
  std::vector<std::string> HeaderRecipients();
  // Empty when the message cannot be read whole for its attachment.
  TStringList PermanentNotice(const std::string& text, bool whileConnecting, TAdvice advice);
  void AddNoticeHeader(TStringList& lines, const std::string& subject);
  TStringList TemporaryNotice(const std::string& text, bool whileConnecting, int warnAt,
                              TAdvice advice);
  void AddNoticeBody(TStringList& lines, const std::string& text, bool whileConnecting);
  bool AuthLine() const;
  bool StopHolds();

  std::atomic<bool> FStopRequested{false};
  std::atomic<int> FTimeOut{60000};
  std::atomic<int> FMaxRetrys{15};
  std::atomic<bool> FFinished{false};
  std::atomic<std::uint8_t> FState{SmtpDisconnected};

  std::unique_ptr<TQuorAbstractClientSocket> FClient;
  TClaimOwner FClaimOwner;
  // The batch the current message is claimed in, committed with its outcome.
  std::unique_ptr<TMailStore::TBatch> FBatch;
  TLocalAccountRef FAccount;
  TRemoteAccountRef FWebmailAccount;
  TEmailMsgRef FMsg;
  // The message after FMsg, taken (and read) while the server takes in
  // FMsg's text, in a batch of its own; let go when the connection ends.
  TEmailMsgRef FNextMsg;
  std::unique_ptr<TMailStore::TBatch> FNextBatch;
  // What the commit of the last message sent left to tidy (its side
  // record's removal): done while the server stores the next text, or when
  // the connection ends.
  std::vector<std::function<void()>> FTidying;
  void Tidy();
  std::string FHost;
  int FPort = 25;
  std::string FAuthName;
  std::string FAuthPassword;  // plain
  std::string FMailFrom;
  TStringList FTranscript;
  std::vector<std::string> FRcpt;
  // Refused for now (4xx, or 552: too many recipients): tried again.
  std::vector<std::string> FRefused;
  // Refused for good (5xx) in this transaction, with the server's words.
  std::vector<std::pair<std::string, std::string>> FRefusedForGood;
  // The server's words to each recipient refused for now.
  std::vector<std::pair<std::string, std::string>> FRefusedForNow;
  // The recipients a failure leaves in "RcptTo", when not all are.
  std::optional<std::string> FRecipientsLeft;
  // The recipients a permanent notice names, when not "RcptTo" and those
  // refused for good.
  std::optional<std::vector<std::string>> FNotReached;
  int FAccepted = 0;
  // Refusals of this transaction for too many recipients (452, 552).
  int FTooMany = 0;
  std::string FLastCommand;
  std::string FLastSocketError;
  // What the server's EHLO reply offered (nothing after HELO).
  bool FOffers8BitMime = false;
  bool FOffersSmtpUtf8 = false;
  // The message text, read at MAIL FROM when BODY=8BITMIME depends on it.
  TStringList FText;
  // 8-bit text went to a server that offered no 8BITMIME, as it was.
  bool FEightBitUnannounced = false;
  // Texts the server took on this connection.
  int FTextsOnConnection = 0;
  // The message a refused RSET had the thread reconnect for: a second
  // refusal on the fresh connection counts.
  std::string FReconnectedAfterRset;
  // The login mechanisms the server's EHLO reply listed.
  std::string FOfferedAuth;
  bool FLoggedIn = false;  // the server accepted the login on this connection
  // Why the recipients were refused, when it was for want of a login.
  std::string FLoginHint;
  // The logins servers refused while this thread ran, with the refusal:
  // never given again, as each refusal counts against the account at the
  // provider; a changed server, port, user id or password is tried afresh.
  std::map<std::string, std::string> FRefusedLogins;
};

// The message's own local account: the one its "SendingAccount" names (the
// account that submitted it, or whose mail a forward or bounce came from;
// null when that account is gone), else the owner of the remote account its
// mail came from, else the only one of `locals`. Null when it has none of
// its own: its mail then goes through no account's server or login. Any
// thread.
TLocalAccountRef OwnSendingAccountOf(TEmailMsg& msg, const std::vector<TLocalAccountRef>& locals);
// OwnSendingAccountOf, else the first of `locals`, whose repository and
// notices alone serve a message without an account of its own; null when
// there is none. Any thread.
TLocalAccountRef SendingAccountOf(TEmailMsg& msg, const std::vector<TLocalAccountRef>& locals);
// For the user's notice: why a message without an account of its own goes
// through none (escaped, ending in "<br>").
std::string NoOwnAccountText(TEmailMsg& msg);

}  // namespace halvorn
