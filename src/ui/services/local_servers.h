// The local POP3 and ESMTP servers the user's mail reader talks to, and the
// way their options apply: the port, the limits, and the search for a free
// port when the configured one is taken (ports 110 and 25 need root, so an
// ordinary user's servers end up on 2000 and 2010, or ports after them).
//
// A plain object the window makes at its creation and frees at its end. It
// reads the options from the settings fields and writes back what it
// decided (the port it found, the active boxes); what the user sees or is
// asked goes through its hooks, so a test can drive it without a window.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "transport/esmtp_server.h"
#include "transport/pop3_server.h"

namespace halvorn {

struct TSettingsFields;

// Who asked an update to apply the options: a first attempt (the window, a
// control, the user leaving a server's port edit) or the retry after a
// failed activation (None).
enum class TUpdateSender { None, Window, Control, PortEdit, SmtpPortEdit };

// The user's answer when no free port was found up to the last automatic
// one: the program ends (Abort), the search starts again (Retry), or the
// server stays inactive (Ignore).
enum class TNoFreePortAnswer { Abort, Retry, Ignore };

class TLocalServers {
 public:
  struct THooks {
    // The servers' state lines ("POP3 server: listening on port 2000
    // (chosen automatically)", "ESMTP server: inactive (port 25 is taken)").
    std::function<void(const std::string&)> ShowPop3State;
    std::function<void(const std::string&)> ShowSmtpState;
    // No free port up to the last automatic one (`pop`: the POP3 server).
    std::function<TNoFreePortAnswer(bool pop)> NoFreePortFound;
    // The Power User's question whether to search for a free port, with its
    // never-again key; true for Yes. Unset: No.
    std::function<bool(const std::string& text, const std::string& neverAgainKey)> AskToSearch;
    // The one-shot retry of the POP3 server's port: start it for `ms`
    // (its end calls RetryPop3Port), stop it, and whether it waits.
    std::function<void(int ms)> StartPop3Retry;
    std::function<void()> StopPop3Retry;
    std::function<bool()> Pop3RetryPending;
    // Lets the event loop run for up to `ms` while the ESMTP server's last
    // answers go out.
    std::function<void(int ms)> ProcessEvents;
  };

  // Makes both servers, inactive. `settings` must outlive this object.
  TLocalServers(TSettingsFields& settings, THooks hooks);
  // Frees the servers; their live sessions end as dropped lines.
  ~TLocalServers();
  TLocalServers(const TLocalServers&) = delete;
  TLocalServers& operator=(const TLocalServers&) = delete;

  // The servers; the ESMTP server is null after StopEsmtp.
  TPop3Server* Pop3() const { return FPop3Server.get(); }
  TESMTPServer* Esmtp() const { return FEsmtpServer.get(); }

  // Applies the POP3 server's options and follows PopServerActiveCheckBox.
  // A port that cannot be taken on a first attempt is tried once more after
  // PortRetryWaitMs (at once when 0) from the retry hook; then (outside
  // Power User mode, or with AutoSelectPopPortCheckBox, or when the user
  // agrees) the first free one of 2000, 2010, ... 3010 is taken. Any later
  // update supersedes a pending retry.
  void UpdatePop3(TUpdateSender sender);
  // The retry's timer ended.
  void RetryPop3Port() { UpdatePop3(TUpdateSender::None); }
  bool Pop3PortRetryPending() const;

  // Applies the ESMTP server's options and follows SMTPActiveCheckBox, with
  // the same port search as the POP3 server's (the retry is at once). While
  // the queues are not loaded (SmtpWaitsForQueues), or while the POP3
  // server's port retry is pending (this update then runs again once the
  // POP3 server has its port), only the options apply. Nothing after
  // StopEsmtp.
  void UpdateSmtp(TUpdateSender sender);
  // Local peers only, 10000 kB, port 25, one connection; then applied.
  void RestoreSmtpDefaults();
  // Drops the empty lines of LocalDomainsMemo and hands the rest to the
  // ESMTP server as its local domains.
  void ApplyLocalDomains();
  // The ESMTP server's idle time-out := SmtpServerTimeoutEdit seconds;
  // unchanged when the text is not a number.
  void ApplySmtpServerTimeout();
  // Stops the ESMTP server for good: no new connection; its senders of
  // mail being committed are answered when that takes up to
  // SmtpAnswerWaitMs; freeing it waits for the commit in flight.
  void StopEsmtp();
  // Shows both servers' state lines.
  void ShowState();

  // The ports the search chose (not saved as the user's).
  bool PopPortAuto() const { return FPopPortAuto; }
  bool SmtpPortAuto() const { return FSmtpPortAuto; }
  void SetPopPortAuto(bool automatic) { FPopPortAuto = automatic; }
  void SetSmtpPortAuto(bool automatic) { FSmtpPortAuto = automatic; }
  // Start-up holds the ESMTP server closed until the mail queues are
  // recovered and loaded: mail it took earlier would go into queues not yet
  // read (the settings and rules loads let the event loop run).
  bool SmtpWaitsForQueues() const { return FSmtpWaitsForQueues; }
  void SetSmtpWaitsForQueues(bool waits) { FSmtpWaitsForQueues = waits; }
  // The waits, in milliseconds (tests shorten them).
  void SetPortRetryWaitMs(int ms) { FPortRetryWaitMs = ms; }
  void SetSmtpAnswerWaitMs(int ms) { FSmtpAnswerWaitMs = ms; }

 private:
  void ShowPop3State(const std::string& why = {});
  void ShowSmtpState(const std::string& why = {});
  // Who may connect to the ESMTP server and how many at once; they apply to
  // each new connection.
  void ApplySmtpConnectionLimits();
  bool AskToSearch(const std::string& text, const char* key);
  // One server's side of the port search: whether it searches, its port
  // edit and check box, the user's "always search" option, the key of the
  // question's never-again answer.
  struct TPortSearch {
    bool& Automatic;
    std::string& PortEdit;
    bool& ActiveBox;
    bool AlwaysSearch;
    const char* FindKey;
    bool Pop;
  };
  // After the server could not take `port` (the failure logged, `text` the
  // question's words): the search goes on at `nextPort` (the edit holds it)
  // through `update`, past the last automatic port the user chooses, and
  // without a search one starts unless a power user declines it. False when
  // the server stays inactive, for `why`; true when `update` went on or the
  // user stopped it.
  bool AfterTakenPort(TPortSearch search, int port, int nextPort, const std::string& text,
                      std::string& why, const std::function<void(TUpdateSender)>& update);

  TSettingsFields& FSettings;
  THooks FHooks;
  std::unique_ptr<TPop3Server> FPop3Server;
  std::unique_ptr<TESMTPServer> FEsmtpServer;
  bool FPopPortAuto = false;
  bool FSmtpPortAuto = false;
  bool FSmtpWaitsForQueues = false;
  // An ESMTP update waits for the POP3 server's port retry to end.
  bool FSmtpWaitsForPop3 = false;
  int FPortRetryWaitMs = 2000;
  int FSmtpAnswerWaitMs = 5000;
};

}  // namespace halvorn
