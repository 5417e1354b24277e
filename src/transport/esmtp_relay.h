// The pass-through relay of an intercepted SMTP session.
//
// A mail program whose SMTP connection the interception layer redirected to
// the local ESMTP server is relayed, while outgoing mail is not held, to the
// server it addressed: each command goes on and the real server's reply comes
// back, the message text is collected, cleaned of Halvorn's notice when the
// user asks for that, learned from, and sent on in one piece.
//
// Threads. The relay's client works on a helper thread of its own, one job at
// a time and in order; each job's outcome comes back through the event loop
// of the thread that made the relay (the main thread), where the session,
// paused meanwhile, goes on. The main thread never waits on the real server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_messages.h"

namespace halvorn {

// The outcome of one job of the relay.
struct TSmtpRelayResult {
  bool Sent = false;      // connected / the line or the message went out
  bool Answered = false;  // a whole reply (the banner) was read
  std::string Reply;      // the reply's lines joined by CR LF
  bool Positive = false;  // a whole reply of the class 1, 2 or 3
};

// The client connection to the real server, on its helper thread.
class TSmtpRelay {
 public:
  using TDone = std::function<void(const TSmtpRelayResult&)>;

  // Made on the thread whose event loop receives the outcomes. timeOutMs
  // bounds the connect and each read.
  TSmtpRelay(std::string name, std::string host, int port, int timeOutMs = 60000);
  // Closes the connection without a word; an outcome not yet delivered is
  // dropped. Returns within about 100 ms even while a job waits.
  ~TSmtpRelay();
  TSmtpRelay(const TSmtpRelay&) = delete;
  TSmtpRelay& operator=(const TSmtpRelay&) = delete;

  // Connects and reads the banner (a reply of one or more lines). Sent:
  // connected.
  void Open(TDone done);
  // Sends the line and reads the reply.
  void Command(const std::string& line, TDone done);
  // Sends the message's lines, a "." before each one that begins with ".",
  // then the final "." and reads the reply. Sent: everything went out.
  void Message(std::vector<std::string> lines, TDone done);

  // Closes the connection without a word, at once; later jobs fail and no
  // outcome comes back any more. Safe inside an outcome's handler.
  void Abandon();

  // The connection has ended (found out between jobs or by a failed one).
  bool Lost() const { return FLost.load(); }
  // Jobs given whose outcome has not come back yet.
  bool Busy() const { return !FDone.empty(); }

 private:
  struct TJob {
    int Kind = 0;  // 0 open, 1 command, 2 message
    std::string Line;
    std::vector<std::string> Lines;
  };
  void Queue(TJob job, TDone done);
  void Run();
  TSmtpRelayResult RunJob(const TJob& job);
  void Deliver();

  std::string FName;
  std::string FHost;
  int FPort;
  int FTimeOut;
  platform::WindowHandle FWindow = 0;
  std::deque<TDone> FDone;  // the owner's thread only
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TJob> FJobs;
  std::deque<TSmtpRelayResult> FResults;
  bool FStop = false;
  std::atomic<bool> FStopFlag{false};
  std::atomic<bool> FLost{false};
  std::thread FThread;
};

}  // namespace halvorn
