// The answers to the interception layer: for each connection of a program
// started under the wrapper to a POP3 or SMTP port, whether it goes to its
// destination unchanged, is blocked, or is redirected to the local POP3 or
// ESMTP server (the original destination then waits in the mapping table
// for the server). The answer is what the library's redirect record holds
// once a request returns.
//
// A plain object the window makes at start-up: it reads the interception
// options from the settings fields and the servers through its hooks, so a
// test can drive it with stand-ins. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace halvorn {

class TQuorServer;
struct TSettingsFields;

// How long the background-send question waits for an answer (30 s; a test
// shortens it). Main thread.
void SetBackgroundQuestionSecondsForTests(int seconds);

class TInterceptAnswers {
 public:
  struct THooks {
    // While it answers true (start-up runs, the program closes) requests are
    // counted but not answered: the record stays as the library wrote it.
    std::function<bool()> Ignoring;
    // The local servers; null when there is none.
    std::function<const TQuorServer*()> Pop3Server;
    std::function<const TQuorServer*()> EsmtpServer;
  };

  // `settings` holds the options the answers read (and the background
  // check clears on "Ignore"); it must outlive this object.
  TInterceptAnswers(TSettingsFields& settings, THooks hooks);
  TInterceptAnswers(const TInterceptAnswers&) = delete;
  TInterceptAnswers& operator=(const TInterceptAnswers&) = delete;

  // A request for an SMTP or a POP3 connection of process `pid` to
  // `destination` (network order; 0: none given). Never raises for a
  // program that has gone: its file then reads empty.
  void SmtpRequest(std::uint32_t pid, std::uint32_t destination);
  void PopRequest(std::uint32_t pid, std::uint32_t destination);

  // Routes the library's requests to SmtpRequest and PopRequest; a failure
  // to answer is logged. The handler calls this object, which must then
  // outlive the library's use of it (the window's lifetime).
  void InstallRequestHandler();

  // Whether the interception has proved itself: a request arrived, or the
  // start-up check passed (MarkVerified).
  bool Verified() const { return FVerified > 0; }
  void MarkVerified() { ++FVerified; }

 private:
  // Writes a 127.66 address of its own and the port into the library's
  // record and the entry into the mapping table; false without a record.
  bool Redirect(std::uint32_t pid, int port);
  // The background-send check of an SMTP request: false when the
  // connection was blocked.
  bool CheckBackgroundSend(std::uint32_t pid, const std::string& file);
  int AskAboutBackgroundSend(const std::string& text);

  TSettingsFields& FSettings;
  THooks FHooks;
  int FVerified = 0;
};

}  // namespace halvorn
