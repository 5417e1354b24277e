// The web-mail side of the transport as the POP3 server, the download thread
// and the send thread call it: the test login of a web-mail account, the
// download of its mail and sending through it. Each call makes its own
// session (httpmail_session.h), uses it on the calling thread and frees it
// before it returns. Results are error texts: empty means success.
//
// Logs go under the source "Webmail" and never hold a password, an
// Authorization or a Cookie value.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/quor_client_socket.h"
#include "message/accounts.h"
#include "platform/window_messages.h"

namespace halvorn {

class TEmailMsg;
class TEmailMsgListBase;

// The start of the login error that means the service asks for payment: the
// download thread switches the account off on it, and on nothing else.
inline constexpr const char* kWebmailPaymentRequired = "402 - Hotmail requested payment: ";

// The longest a login check for a waiting reader takes, in all.
inline constexpr int kWebmailLoginCheckMs = 30000;

// Tests the login at the web-mail service (Hotmail kind, else MSN); answers
// an error text, empty on success. Two attempts within kWebmailLoginCheckMs
// in all. Any thread; called on the main thread, it runs on a worker while
// the event loop goes on (the caller pauses its own connection).
std::string CheckWebmailLogin(const std::string& userId, const std::string& password,
                              bool hotmail);

// Downloads the account's new mail into the store's unprocessed-incoming
// queue (`queue` counts toward `limit` with what is staged), stopping when
// either flag is set. Every message is durable (its batch committed, every
// 100 and at the end of the pass) before the service is asked to mark it
// read or to delete anything; a failed commit marks nothing and ends the
// pass. Answers the login or listing error, empty otherwise. Runs on the
// download thread; the caller saves the accounts file afterwards.
std::string DownloadWebmail(const TRemoteAccountRef& account, const TOwnerFlag& terminated,
                            const TOwnerFlag& stopRequested, int limit, TEmailMsgListBase* queue);

// Sends the message through the web-mail account, stopping when either flag
// is set. Answers "" only after the service's 2xx to the POST; otherwise an
// error text ready for a notice (the service's words HTML-escaped, "<br>"
// kept). Runs on the send thread, which commits the removal afterwards.
std::string SendViaWebmail(const TRemoteAccountRef& account, TEmailMsg& msg,
                           const TOwnerFlag& terminated, const TOwnerFlag& stopRequested);

// The web-mail session of one ESMTP connection, used from the main thread:
// its log-on and its posts run on a worker, one job at a time, and each
// job's outcome comes back through the event loop of the thread that made
// the session, while the connection waits paused. The main thread never
// waits on the service. Made, used and destroyed on that one thread; not
// copyable.
class TWebmailSmtpSession {
 public:
  // Answers the job's error text; empty means success.
  using TDone = std::function<void(const std::string& error)>;

  TWebmailSmtpSession();
  // Stops a job still running (its outcome is dropped) and waits for its
  // worker, which the stop ends within about 100 ms.
  ~TWebmailSmtpSession();
  TWebmailSmtpSession(const TWebmailSmtpSession&) = delete;
  TWebmailSmtpSession& operator=(const TWebmailSmtpSession&) = delete;

  // Logs in to the MSN kind (its endpoint, the user id + "@" + its mail
  // domain as the login name) when `msn`, else to the Hotmail kind with the
  // bare user id: two attempts within kWebmailLoginCheckMs in all.
  void Login(const std::string& userId, const std::string& password, bool msn, TDone done);
  // Posts the lines from the sender to the recipients through the logged-in
  // session, saved in the service's sent items. Done with "" only after the
  // service's 2xx; a post whose bytes went out is not sent again.
  void Send(const std::string& mailFrom, std::vector<std::string> lines,
            std::vector<std::string> recipients, TDone done);
  // A job runs and its outcome has not come back yet.
  bool Busy() const { return static_cast<bool>(FDone); }

 private:
  struct TShared;
  void Start(std::function<std::string(TShared&)> job, TDone done);
  void Finished();

  std::shared_ptr<TShared> FShared;
  std::thread FWorker;
  TDone FDone;
  platform::WindowHandle FWindow = 0;
};

}  // namespace halvorn
