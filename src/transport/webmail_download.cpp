#include "transport/webmail_download.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/app/main_window_notifications.h"
#include "foundation/files/durability_batch.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/message_loop.h"
#include "foundation/time/clock.h"
#include "message/email_msg.h"
#include "message/mail_providers.h"
#include "message/store/mail_store.h"
#include "transport/httpmail_session.h"
#include "transport/pop3_server.h"

namespace halvorn {

namespace {

constexpr const char* kWebmailLogSource = "Webmail";
// Messages stored between two commits.
constexpr int kWebmailBatchMessages = 100;

// The session of the account's kind, with the caller's flags.
void PrepareWebmailSession(THttpMailSession& session, bool msn, const TOwnerFlag& terminated,
                           const TOwnerFlag& stopRequested) {
  session.FEndpoint = msn ? MsnEndpoint() : HotmailEndpoint();
  session.SetTerminateFlag(terminated);
  session.SetStopFlag(stopRequested);
}

std::string WebmailLoginName(const std::string& userId, bool msn) {
  return msn ? userId + "@" + std::string(kMsnMailDomain) : userId;
}

std::string WebmailEscaped(const std::string& text) {
  std::string copy = text;
  HtmlEscape(copy);
  return copy;
}

// Stores the lines of one message of the listing in the batch; null when
// the store could not stage it (logged there).
TEmailMsgRef StageWebmailMessage(TMailStore::TBatch& batch, const TRemoteAccountRef& account,
                                 const std::string& uidl, TStringList lines) {
  // A mailbox separator line would otherwise start the header.
  if (!lines.Empty() && lines[0].rfind("From ", 0) == 0)
    lines.SetString(0, "Received: " + lines[0]);
  TDownloadedMessage message;
  message.Lines = std::move(lines);
  message.Uidl = uidl;
  message.Account = account;
  message.Mailbox = account->GetEmailAddress();
  return GetMailStore().StoreDownloaded(batch, std::move(message));
}

// A message whose mark on the service waits for its commit.
struct TWebmailPendingMark {
  std::string Href;
  TEmailMsgRef Msg;  // names its file's place once committed
};

}  // namespace

// The log-on of a waiting reader on the calling thread: two attempts, the
// whole within kWebmailLoginCheckMs, its waits ended by that deadline as by
// a terminate request (or by `stop`).
static std::string LoginForWaitingReader(THttpMailSession& session, const std::string& userId,
                                         const std::string& password, bool hotmail,
                                         const TOwnerFlag& stop) {
  std::string error;
  CatchAllButAbandonment(
      [&] {
        session.FLoginAttempts = 2;
        const std::int64_t deadline = SteadyMilliseconds() + kWebmailLoginCheckMs;
        PrepareWebmailSession(
            session, !hotmail,
            [deadline, stop] { return SteadyMilliseconds() >= deadline || (stop && stop()); }, {});
        session.Login(WebmailLoginName(userId, !hotmail), password, error);
        if (!error.empty() && SteadyMilliseconds() >= deadline)
          error = "The web-mail service did not answer in time";
        if (!error.empty()) Log(kWebmailLogSource, "Login failed with:" + error, 9, true);
      },
      [&](const std::string& text) {
        error = "Failed to send message through webmail.  Error = " + text;
      });
  return error;
}

// The check on the calling thread.
static std::string CheckWebmailLoginHere(const std::string& userId, const std::string& password,
                                         bool hotmail) {
  THttpMailSession session;
  return LoginForWaitingReader(session, userId, password, hotmail, {});
}

std::string CheckWebmailLogin(const std::string& userId, const std::string& password,
                              bool hotmail) {
  if (!IsMainThread()) return CheckWebmailLoginHere(userId, password, hotmail);
  // The main thread runs the servers: the check goes to a worker while the
  // event loop goes on answering the other connections.
  struct TCheck {
    std::atomic<bool> Done{false};
    std::string Result;
  };
  auto check = std::make_shared<TCheck>();
  std::thread worker([check, userId, password, hotmail] {
    check->Result = CheckWebmailLoginHere(userId, password, hotmail);
    check->Done = true;
  });
  WaitHandlingMessages([&] { return check->Done.load(); }, kWebmailLoginCheckMs + 5000);
  // Bounded: the check's own deadline ends each of its waits.
  worker.join();
  return check->Result;
}

std::string DownloadWebmail(const TRemoteAccountRef& account, const TOwnerFlag& terminated,
                            const TOwnerFlag& stopRequested, int limit,
                            TEmailMsgListBase* queue) {
  if (!account) return "No account";
  const auto isTerminated = [&] { return terminated && terminated(); };
  const auto isStopped = [&] { return isTerminated() || (stopRequested && stopRequested()); };
  std::string error;
  THttpMailSession session;
  const bool msn = account->IsMsn();
  PrepareWebmailSession(session, msn, terminated, stopRequested);
  PostStatus(2);
  PostStatus(3);
  CatchAllButAbandonment(
      [&] {
        session.Login(WebmailLoginName(account->UserId(), msn), account->Password(), error);
        if (!error.empty()) {
          Log(kWebmailLogSource, "Login failed with:" + error, 9, true);
          account->LoginFailures.fetch_add(1);
          return;
        }
        account->LoginFailures = 0;
        PostStatus(8);
        THttpMailMsgInfoList listing;
        session.ListInbox(listing, error);
        if (!error.empty() && !isStopped() && !session.ServiceSilent())
          session.ListInbox(listing, error);
        if (!error.empty() || listing.empty()) return;

        TMailStore& store = GetMailStore();
        TMailStore::TBatch batch(store);
        TStringList listed;
        for (const THttpMailMsgInfo& info : listing) {
          if (isTerminated()) break;
          const std::string uidl = GetLastUrlSegment(info.Href);
          if (!uidl.empty()) listed.Add(uidl);
        }
        if (!isTerminated() && listed.Count() > 0) {
          TStringList removed;
          store.CullUidls(batch, account, listed, removed);
        }

        const int queued = queue != nullptr ? static_cast<int>(queue->Snapshot().size()) : 0;
        int staged = 0;
        // Marked read on the service only once their messages are durable.
        std::vector<TWebmailPendingMark> toMarkRead;
        const bool markRead = account->HasOption(kWebmailMarkRead);
        const auto commit = [&]() -> bool {
          if (batch.Empty()) return true;
          const std::string commitError = batch.Commit();
          if (!commitError.empty()) {
            Log(kWebmailLogSource, "Could not make the downloaded mail durable: " + commitError, 9,
                true);
            toMarkRead.clear();
            return false;
          }
          for (const TWebmailPendingMark& mark : toMarkRead) {
            // A silent service is asked nothing more this pass: each request
            // would wait out its whole deadline again.
            if (isStopped() || session.ServiceSilent()) break;
            // For the durability recording: from here on the service may
            // forget that the message is new.
            const std::string name = std::filesystem::path(mark.Msg->GetFileName()).filename();
            RecordDurabilityEvent("markread " + name);
            std::string markError;
            session.MarkRead(mark.Href, 5, markError);
          }
          toMarkRead.clear();
          return true;
        };

        const int count = static_cast<int>(listing.size());
        for (int i = 0; i < count; ++i) {
          if (isTerminated()) break;
          const THttpMailMsgInfo& info = listing[static_cast<std::size_t>(i)];
          const std::string uidl = GetLastUrlSegment(info.Href);
          if (uidl.empty()) continue;
          const TUidlStatus state = account->GetUidlStatus(uidl);
          if (queued + staged > limit) break;
          if (state == us_Deleted) {
            // What this pass stored is durable before the service is asked
            // to delete anything.
            if (!commit()) return;
            PostStatusNumbers(11, i + 1, count);
            std::string deleteError;
            session.DeleteMessage(info.Href, deleteError);
            if (session.ServiceSilent()) break;
            continue;
          }
          if (state != us_NonExistant) continue;
          if (store.HoldsUidl(account->UniqueId(), uidl)) {
            store.RecordDownloaded(batch, account, uidl);
            continue;
          }
          if (info.IsRead && account->HasOption(kWebmailUnreadOnly)) continue;
          PostStatusNumbers(10, i + 1, count);
          TStringList lines;
          std::string fetchError;
          session.GetMessage(info.Href, lines, fetchError, 5);
          if (isStopped()) break;
          if (!fetchError.empty()) {
            if (session.ServiceSilent()) break;
            session.GetMessage(info.Href, lines, fetchError, 5);
            if (isTerminated()) break;
            if (!fetchError.empty()) continue;
          }
          const TEmailMsgRef stored = StageWebmailMessage(batch, account, uidl, std::move(lines));
          if (!stored) {
            commit();
            return;
          }
          ++staged;
          if (markRead) toMarkRead.push_back({info.Href, stored});
          if (batch.MessageCount() >= kWebmailBatchMessages && !commit()) return;
        }
        commit();
        if (session.ServiceSilent())
          Log(kWebmailLogSource,
              "The web-mail service stopped answering; the rest waits for the next check", 9, true);
      },
      [&](const std::string& text) {
        Log(kWebmailLogSource, "The web-mail download failed: " + text, 9, true);
      });
  PostStatus(12);
  PostStatus(0);
  return error;
}

std::string SendViaWebmail(const TRemoteAccountRef& account, TEmailMsg& msg,
                           const TOwnerFlag& terminated, const TOwnerFlag& stopRequested) {
  if (!account) return "No account";
  std::string error;
  const bool msn = account->IsMsn();
  CatchAllButAbandonment(
      [&] {
        THttpMailSession session;
        PrepareWebmailSession(session, msn, terminated, stopRequested);
        PostProgressKind(1);
        PostProgressKind(2);
        PostProgressKind(10);
        std::string loginError;
        session.Login(WebmailLoginName(account->UserId(), msn), account->Password(), loginError);
        if (!loginError.empty()) {
          Log(kWebmailLogSource, "Login failed with:" + loginError, 9, true);
          error = "Failed log in to webmail account " + WebmailEscaped(account->GetEmailAddress()) +
                  ".<br> server replied with \"" + WebmailEscaped(loginError) + "\"";
          account->LoginFailures.fetch_add(1);
          return;
        }
        std::string mailFrom = msg.GetProperty("MailFrom");
        if (mailFrom.empty()) {
          mailFrom = account->UserId() + "@" +
                     std::string(msn ? kMsnMailDomain : kHotmailMailDomain);
          msg.SetProperty("MailFrom", mailFrom);
        }
        TStringList recipients;
        recipients.SetCommaText(msg.GetProperty("RcptTo"));
        TStringList lines;
        msg.GetRawText(lines, true);
        PostProgressKind(10);
        PostProgressKind(14);
        std::string sendError;
        session.SendMessage(mailFrom, false, sendError, 3, lines, recipients, true);
        if (!sendError.empty())
          error = "Logged in but failed to send message through webmail account " +
                  WebmailEscaped(account->GetEmailAddress()) + "\r\n. server replied with \"" +
                  WebmailEscaped(sendError) + "\"";
      },
      [&](const std::string& text) {
        error = "Failed to send message through webmail.  Error = " + WebmailEscaped(text);
      });
  PostProgressKind(15);
  PostProgressKind(0);
  return error;
}

// ---------------------------------------------------------------------------
// The ESMTP server's session

namespace {
constexpr std::uint32_t kWebmailJobEndedMessage = 1;
}

struct TWebmailSmtpSession::TShared {
  THttpMailSession Session;
  std::atomic<bool> Stop{false};
  std::string Result;  // the worker's until it posts, then the owner's
};

TWebmailSmtpSession::TWebmailSmtpSession() : FShared(std::make_shared<TShared>()) {
  FWindow = platform::CreateMessageWindow(
      [this](std::uint32_t msg, platform::MessageParam, platform::MessageParam) {
        if (msg == kWebmailJobEndedMessage) Finished();
      });
}

TWebmailSmtpSession::~TWebmailSmtpSession() {
  platform::DestroyMessageWindow(FWindow);
  FShared->Stop = true;
  if (FWorker.joinable()) FWorker.join();
}

void TWebmailSmtpSession::Login(const std::string& userId, const std::string& password, bool msn,
                                TDone done) {
  Start(
      [userId, password, msn](TShared& shared) {
        return LoginForWaitingReader(shared.Session, userId, password, !msn,
                                     [&shared] { return shared.Stop.load(); });
      },
      std::move(done));
}

void TWebmailSmtpSession::Send(const std::string& mailFrom, std::vector<std::string> lines,
                               std::vector<std::string> recipients, TDone done) {
  Start(
      [mailFrom, lines = std::move(lines), recipients = std::move(recipients)](TShared& shared) {
        std::string error;
        CatchAllButAbandonment(
            [&] {
              const TOwnerFlag stop = [&shared] { return shared.Stop.load(); };
              shared.Session.SetTerminateFlag(stop);
              shared.Session.SetStopFlag(stop);
              TStringList text;
              for (const std::string& line : lines) text.Add(line);
              TStringList to;
              for (const std::string& recipient : recipients) to.Add(recipient);
              shared.Session.SendMessage(mailFrom, false, error, 3, text, to, true);
              if (!error.empty())
                Log(kWebmailLogSource, "Failed to send email with:" + error, 9, true);
            },
            [&](const std::string& text) { error = "Send error: " + text; });
        return error;
      },
      std::move(done));
}

void TWebmailSmtpSession::Start(std::function<std::string(TShared&)> job, TDone done) {
  // The connection waits for each outcome before it asks again.
  if (FWorker.joinable()) FWorker.join();
  FDone = std::move(done);
  std::shared_ptr<TShared> shared = FShared;
  const platform::WindowHandle window = FWindow;
  FWorker = std::thread([shared, window, job = std::move(job)] {
    // Nothing may leave a thread of its own.
    std::string result;
    try {
      result = job(*shared);
    } catch (const std::exception& e) {
      result = std::string("Webmail error: ") + e.what();
    } catch (...) {
      result = "Webmail error: unknown error";
    }
    shared->Result = std::move(result);
    platform::PostWindowMessage(window, kWebmailJobEndedMessage, 0, 0);
  });
}

void TWebmailSmtpSession::Finished() {
  if (FWorker.joinable()) FWorker.join();
  TDone done = std::move(FDone);
  FDone = nullptr;
  const std::string result = FShared->Result;
  // The owner may free this session from inside: nothing of it is used after.
  if (done) done(result);
}

}  // namespace halvorn
