// The local POP3 and ESMTP servers the user's mail reader talks to, and the
// way their options apply: the port, the limits, and the search for a free
// port when the configured one is taken and the port is automatic (ports
// 110 and 25 need root, so an ordinary user's servers end up on 2000 and
// 2010, or ports after them). A port the user fixed is never swapped: the
// reader points at it, and another port would leave the reader talking to
// whatever holds it, possibly another user's program. A server that cannot
// listen stays off, says which port is held and by which user, and is tried
// again every kHeldPortRetryMs (RetryHeldPorts).
//
// A plain object the window makes at its creation and frees at its end. It
// reads the options from the settings fields and writes back what it
// decided (the port it found, the active boxes); what the user sees or is
// asked goes through its hooks, so a test can drive it without a window.
// Main thread only.
#pragma once

#include <cstdint>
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

// How often a server whose port is held tries it (or the search) again.
inline constexpr int kHeldPortRetryMs = 30000;

class TLocalServers {
 public:
  struct THooks {
    // The servers' state lines ("POP3 server: listening on port 2000
    // (chosen automatically)", "ESMTP server: inactive (port 25 is taken)").
    std::function<void(const std::string&)> ShowPop3State;
    std::function<void(const std::string&)> ShowSmtpState;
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
  // PortRetryWaitMs (at once when 0) from the retry hook; then, when the
  // port is automatic (AutoSelectPopPortCheckBox, or chosen by the search),
  // the first free one of 2000, 2010, ... 3010 is taken. A fixed port, or no
  // free one, leaves the server off and held (HeldNote) until a retry finds
  // its port; the check box keeps the user's wish. Any later update
  // supersedes a pending retry.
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
  // Tries again each server whose port was held, once kHeldPortRetryMs have
  // passed since its last try (`nowMs`: a steady clock); an automatic port
  // is searched for again from the first. Call it often (the status tick).
  void RetryHeldPorts(std::int64_t nowMs);
  // Forces the next RetryHeldPorts to try, whatever the time (tests).
  void RetryHeldPortsNow();
  // What the user is told while a server is off because its port is held
  // ("POP3 server off: port 2000 is held by mallory (uid 1001)"), or listens
  // on an automatic port other than the last start's, where the reader
  // still points ("POP3 server on port 2010, not on the last start's port
  // 2000, where the reader still points; port 2000 is held by mallory (uid
  // 1001)"), one line per server; empty while none is.
  std::string HeldNote() const;
  // The text a held port is named with: "port N is held by <user> (uid N)"
  // (from the kernel's socket table), or "port N is taken" when the holder
  // cannot be found.
  static std::string HeldPortText(int port);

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
  // One server's side of the port search: whether it searches, its port
  // edit, the user's "always search" option, its held state.
  struct TPortSearch {
    bool& Automatic;
    std::string& PortEdit;
    bool AlwaysSearch;
    const char* Name;
    std::string& HeldNote;
    std::int64_t& NextTry;
  };
  // After the server could not take `port`: an automatic port's search goes
  // on at `nextPort` (the edit holds it) through `update`, and a search
  // starts when the user asked for one; a fixed port, or the end of the
  // search, leaves the server held. False when the server stays inactive,
  // for `why`; true when `update` went on.
  bool AfterTakenPort(TPortSearch search, int port, int nextPort, std::string& why,
                      const std::function<void(TUpdateSender)>& update);

  // The automatic port of the last start (read from the settings at the
  // first listen, 0 when none) and, while the server listens on another
  // automatic port, what the user is told about it.
  struct TLastStartPort {
    bool Read = false;
    int Port = 0;
    std::string Moved;
  };
  // After `server` began to listen: saves its port as the last automatic
  // one (`saved`) when `automatic`, and logs where it listens. When an
  // automatic port differs from the last start's, the log line is a warning
  // that names the old port and who holds it now (`other` when it is this
  // program's other server), and `last.Moved` keeps that for the state line.
  static void LogListening(const char* name, const TQuorServer& server, bool automatic,
                           std::string& saved, TLastStartPort& last, const TQuorServer* other,
                           const char* otherName);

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
  // While held: what the user is told, and when the next try is due.
  std::string FPop3Held;
  std::string FSmtpHeld;
  std::int64_t FPop3NextTry = 0;
  std::int64_t FSmtpNextTry = 0;
  TLastStartPort FPopLastStart;
  TLastStartPort FSmtpLastStart;
  int FSmtpAnswerWaitMs = 5000;
};

}  // namespace halvorn
