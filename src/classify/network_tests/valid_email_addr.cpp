/*
 * Checks whether an email address can receive mail, going level by level from the cache and the
 * address format through DNS look-ups to an SMTP dialogue that stops short of sending a message.
 * TCheck does the work on its own record, copies that record into a shared TAddrCheckState after
 * each change, and leaves by throwing TCheckEnded as soon as the requested level or a failure is
 * reached. Finished checks are filed in a bounded cache, which later checks search for addresses,
 * mail servers and their IPs. TValidEmailAddrThread2 runs a check on its own thread while others
 * watch or wait on the state.
 */
#include "classify/network_tests/valid_email_addr.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include "foundation/app/developer_mode.h"
#include "foundation/crypto/random_source.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/net/host_names.h"
#include "foundation/net/quor_client_socket.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/email_address.h"
#include "transport/smtp/smtp_reply.h"

namespace halvorn {

namespace {

// Indexed by the numeric level, as is the result table below by the result, so both must keep the
// order of their enums.
const char* const kLevelNames[kAddrCheckLevels] = {
    "acl_Cache",   "acl_Format", "acl_MXLookup", "acl_MXResolve", "acl_Connect",
    "acl_Banner",  "acl_Helo",   "acl_MailFrom", "acl_RcptTo",    "acl_Data"};
const char* const kResultNames[kAddrResults] = {"ear_Valid", "ear_PermError", "ear_TransError",
                                                "ear_Timeout"};

const char* DnsResultName(TDNSResult result) {
  switch (result) {
    case dns_NoError: return "dns_NoError";
    case dns_NoContactServer: return "dns_NoContactServer";
    case dns_BadResultReturned: return "dns_BadResultReturned";
    case dns_Timeout: return "dns_Timeout";
    case dns_InternalError: return "dns_InternalError";
    case dns_NotPerformed: return "dns_NotPerformed";
  }
  return "";
}

// Guards GTimes and GSocketMaker. It is not recursive, so nothing run while it is held may call
// AddrCheckTimes or open one of the scoped overrides.
std::mutex GSettingsMutex;
TAddrCheckTimes GTimes;
// Empty in normal use; Connection then makes a real TQuorClientSocket.
TAddrCheckSocketMaker GSocketMaker;

TMutexCriticalSection& CacheLock() {
  static TMutexCriticalSection lock("AddressCache");
  return lock;
}
// Under CacheLock(); oldest first.
std::deque<TValidEmailAddrRec>& Cache() {
  static std::deque<TValidEmailAddrRec> cache;
  return cache;
}

// 0.0.0.0/8 and 127.0.0.0/8 both reach this computer.
bool IsThisComputer(std::uint32_t ip) {
  // The first octet sits in the low byte, so only the front of the address is tested; a 127 in the
  // last place does not match.
  const std::uint32_t first = ip & 0xFFu;
  return first == 0 || first == 127;
}

// A mail exchanger named by four dotted numbers.
bool IsDottedQuad(const std::string& name) {
  return IsIPAddress(name) && std::count(name.begin(), name.end(), '.') == 3;
}

// The newest entry qualifying; none when no entry does.
template <class Pred>
std::optional<TValidEmailAddrRec> FindNewest(Pred pred) {
  // The predicate runs with the cache locked and should stay short. The entry is returned as a
  // copy, so it stays valid when the cache changes afterwards.
  TCriticalSectionGuard guard(CacheLock());
  const auto& cache = Cache();
  for (auto it = cache.rbegin(); it != cache.rend(); ++it)
    if (pred(*it)) return *it;
  return std::nullopt;
}

// What the cache knows of the mail server's handling of unknown recipients;
// with 0 the entry that says so.
std::uint8_t CachedCatchAll(const std::string& mailServer, TValidEmailAddrRec& accepting) {
  TCriticalSectionGuard guard(CacheLock());
  std::uint8_t found = kCatchAllUnknown;
  const auto& cache = Cache();
  // Entries that do not know are skipped, and the search goes on past a "rejects" entry. An older
  // "accepts" entry therefore outweighs a newer "rejects" one, and only then is `accepting`
  // filled.
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (it->MailServer != mailServer || it->CatchAll == kCatchAllUnknown) continue;
    found = it->CatchAll;
    if (found == kCatchAllAccepts) {
      accepting = *it;
      break;
    }
  }
  return found;
}

// Ends the check (steps 2 to 13 return through it).
struct TCheckEnded {};

// One check from start to end, used by a single thread. The exception TCheckEnded lets helpers
// such as Collect and Command end the whole check from any depth without passing a status back
// through each caller.
class TCheck {
 public:
  TCheck(const std::string& given, TEAddrCheckLevel requested, TAddrCheckState& state,
         const std::atomic<bool>* stop, int limitMs)
      : FGiven(given),
        FRequested(requested),
        FState(state),
        FStop(stop),
        FTimes(AddrCheckTimes()),
        FStartMs(SteadyMilliseconds()) {
    // Two bounds arise here. With a budget of 60000 ms and a limit of 5000, TimeUp turns true
    // after 5 s and waits are cut to fit. With a limit of 90000 the budget still ends the check at
    // 60 s, while waits are cut against 90 s. A limit of 0 or less leaves waits uncut.
    int budget = FTimes.BudgetMs;
    if (limitMs > 0) {
      budget = std::min(budget, limitMs);
      FLimitMs = FStartMs + limitMs;
    }
    FDeadlineMs = FStartMs + budget;
  }

  // A normal end and an unexpected exception both go through Finish, the latter before it is
  // passed on. Abandonment has to be caught ahead of the general handler, or the record would be
  // published and filed after all.
  void Run() {
    try {
      try {
        Steps();
      } catch (const TCheckEnded&) {
      }
    } catch (const EThreadAbandoned&) {
      // An abandoned check files nothing: its owner gave up on it.
      FSocket.reset();
      throw;
    } catch (...) {
      Finish();
      throw;
    }
    Finish();
  }

 private:
  void Steps();
  void Connection(bool mailServer);
  void Dialogue(std::uint8_t catchAllKnown);
  void Command(TEAddrCheckLevel level, const std::string& command, const char* failedRead,
               const char* read, const char* permanent, const char* temporary,
               const char* timedOut);

  // Step 14: the connection is dropped; what was learnt is filed.
  void Finish() {
    // The socket goes first, so the connection is closed before the final record is published and
    // filed.
    FSocket.reset();
    Publish();
    if (FFiling) FileAddressCacheEntry(FGiven, FRequested, R);
  }

  // Keeps the result already in R, which callers rely on after a cache hit and on the direct path,
  // where ear_PermError was set beforehand.
  [[noreturn]] void End() { throw TCheckEnded{}; }
  [[noreturn]] void End(TEAddrResult result) {
    R.Result = result;
    Publish();
    throw TCheckEnded{};
  }

  void Publish() {
    // The whole record is copied under the state's lock, so a watcher sees a consistent record
    // while R itself needs no lock.
    FState.Update([this](TValidEmailAddrRec& rec) { rec = R; });
  }
  void SetLevel(TEAddrCheckLevel level) {
    R.Level = level;
    Publish();
  }
  void Line(const std::string& text) {
    // The transcript gets the time stamp and CR LF between lines, with none at the end; the
    // heartbeat gets the bare text.
    const std::string line = FormatDateTime("hh:nn:ss", Now()) + " - " + text;
    if (R.Transcript.empty())
      R.Transcript = line;
    else
      R.Transcript += "\r\n" + line;
    Publish();
    Heartbeat(text, -1, -1);
  }

  bool Stopped() const { return (FStop != nullptr && FStop->load()) || ShuttingDown.load(); }
  // A stop request or shutdown counts as running out of time, so such a check ends with the same
  // results as a late one. The test is made between steps, so an uncut wait can run past the
  // deadline.
  bool TimeUp() const { return Stopped() || SteadyMilliseconds() > FDeadlineMs; }
  // A wait of `ms`, cut to the time left when the check is bounded.
  int Wait(int ms) const {
    if (FLimitMs == 0) return ms;
    // With 300 ms left a wait of 5000 becomes 300; with nothing left it becomes 1, so no zero or
    // negative time-out reaches the socket or resolver. The wait passed in must be at least 1 for
    // the clamp to be valid.
    const std::int64_t left = FLimitMs - SteadyMilliseconds();
    return static_cast<int>(std::clamp<std::int64_t>(left, 1, ms));
  }
  std::string DnsFailure(const char* text, TDNSResult result) const {
    std::string line = text;
    if (IsDeveloperMode()) line += DnsResultName(result);
    return line;
  }

  // A reply line; false when the read failed.
  bool ReadLine(std::string& line) {
    // Set again before each read because the time left shrinks as the dialogue goes on.
    FSocket->SetTimeOut(Wait(FTimes.SocketTimeoutMs));
    line.clear();
    return FSocket->ReadLn(line);
  }
  // Step 9 after the first line: the whole reply (lines joined by CR LF)
  // and its code, 0 for a garbled one; a broken multi-line reply ends the
  // check.
  int Collect(std::string& reply) {
    // On entry `reply` holds the first line, already read by the caller; on return it holds the
    // complete text.
    FSocket->SetTimeOut(Wait(FTimes.SocketTimeoutMs));
    const TSmtpReply read =
        ContinueSmtpReply(reply, [this](std::string& line) { return FSocket->ReadLn(line); });
    reply = read.Text;
    if (!read.IsWhole()) {
      Line("Failed to read multiline response. Response so far is:\r\n" + reply);
      End(ear_TransError);
    }
    return read.Code;
  }
  bool Write(const std::string& line) {
    FSocket->SetTimeOut(Wait(FTimes.SocketTimeoutMs));
    return FSocket->WriteLn(line);
  }

  const std::string FGiven;
  const TEAddrCheckLevel FRequested;
  TAddrCheckState& FState;
  const std::atomic<bool>* const FStop;
  const TAddrCheckTimes FTimes;
  const std::int64_t FStartMs;
  // The moment after which TimeUp is true; every check has one.
  std::int64_t FDeadlineMs = 0;
  // The moment to which single waits are cut; 0 when the caller gave no limit.
  std::int64_t FLimitMs = 0;
  // False until the cache step is passed, so a cache hit or a cache-only request files nothing.
  bool FFiling = false;
  std::string FDomain;
  std::unique_ptr<TQuorAbstractClientSocket> FSocket;
  // The working record. Changes reach watchers only through Publish.
  TValidEmailAddrRec R;
};

void TCheck::Steps() {
  // 1. Set-up.
  R.Address = FGiven;
  // The result that stands if the check is cut short before a step decides on another.
  R.Result = ear_Timeout;
  R.CatchAll = kCatchAllUnknown;
  R.Level = acl_Cache;
  Publish();
  Line("Checking email address \"" + FGiven + "\"");
  TEmailAddress parsed;
  parsed.Parse(FGiven);
  const bool wellFormed = parsed.IsValid();
  FDomain = parsed.GetDomain();
  // From here on the record carries the address as put together from its parsed parts, and the
  // cache is searched for exactly that spelling.
  R.Address = parsed.GetLocalPart() + "@" + FDomain;
  Publish();

  // 2. The cache.
  std::optional<TValidEmailAddrRec> cached =
      FindNewest([&](const TValidEmailAddrRec& e) { return e.Address == R.Address; });
  // An entry settles the matter if it went deep enough or ended as valid or permanently bad. A
  // time-out at acl_Connect does not answer a request for acl_Data, so the check goes on, but
  // `cached` stays set and can still supply the mail server and its IP.
  if (cached &&
      (cached->Level >= FRequested || cached->Result == ear_Valid ||
       cached->Result == ear_PermError)) {
    // Takes over the entire entry, transcript included, so the next line is added to the old
    // transcript and End keeps the old result.
    R = *cached;
    Line("Found address in cache.");
    End();
  }
  if (FRequested == acl_Cache) End(ear_TransError);
  if (TimeUp()) {
    Line("Ran out of time after checking cache.");
    End(ear_Timeout);
  }
  FFiling = true;

  // 3. Format.
  SetLevel(acl_Format);
  if (!wellFormed) {
    Line("Address has an invalid format. i.e. It is not a valid email address.");
    End(ear_PermError);
  }
  Line("Address has a valid format.");
  if (FRequested == acl_Format) End(ear_Valid);
  if (TimeUp()) {
    Line("Ran out of time after checking cache.");
    End(ear_Timeout);
  }

  // 4. The mail exchanger.
  SetLevel(acl_MXLookup);
  // Only an entry for this same address that ended in a temporary failure or time-out gets this
  // far; its mail server saves the MX look-up.
  if (cached && !cached->MailServer.empty()) {
    Line("Found mail server \"" + cached->MailServer + "\" in cache.");
    R.MailServer = cached->MailServer;
  } else {
    std::string server;
    const TDNSResult result =
        DnsMXLookupFirst(FDomain, server, true, FStop, Wait(FTimes.MXTimeoutMs));
    R.MailServer = server;
    if (result == dns_NoError && server.empty()) {
      Line("Address has no mail server associated with it.");
      // Has to be set before the direct attempt, whose ends up to a made connection keep the
      // result they find.
      R.Result = ear_PermError;
      return Connection(false);
    }
    // An MX record must name a host, so a bare address in its place is a permanent error and is
    // not connected to.
    if (result == dns_NoError && IsDottedQuad(server)) {
      Line("Mail server for address is missconfigured.(MX rec returned " + server + ")");
      End(ear_PermError);
    }
    if (result == dns_NoError) {
      Line("Found mail server \"" + server + "\"");
    } else if (result == dns_BadResultReturned) {
      Line("Got bad result for mail server associated with this address.");
      R.Result = ear_PermError;
      return Connection(false);
    } else if (result == dns_Timeout) {
      Line("Timed out looking for mail server associated with this address.");
      End(ear_Timeout);
    } else {
      Line(DnsFailure("Failed to find the mail server associated with this address.", result));
      End(ear_TransError);
    }
  }
  if (FRequested == acl_MXLookup) End(ear_Valid);
  if (TimeUp()) {
    Line("Timed out after getting mail server.");
    End(ear_Timeout);
  }

  // 5. What the cache knows of this mail server. An entry of another sender
  // lends what it learnt of the server, never its address or transcript.
  TValidEmailAddrRec accepting;
  // Past this block the value can no longer be "accepts". Dialogue uses what remains to decide
  // whether the server still has to be probed.
  const std::uint8_t catchAllKnown = CachedCatchAll(R.MailServer, accepting);
  if (catchAllKnown == kCatchAllAccepts) {
    R.MailServer = accepting.MailServer;
    R.MailServerIP = accepting.MailServerIP;
    R.CatchAll = kCatchAllAccepts;
    // Level and result come from the earlier check too, and since filing is on, this address gets
    // a cache entry of its own with them.
    R.Level = accepting.Level;
    R.Result = accepting.Result;
    Line("Mail server accepts mail for any address (known from an earlier check).");
    End();
  }

  // 6. The mail exchanger's address.
  SetLevel(acl_MXResolve);
  // If the address's own entry has no IP, the newest entry naming the same server stands in, and
  // only its IP is used. When there is none either, `cached` becomes empty and DNS is asked.
  if (!cached || cached->MailServerIP == 0)
    cached = FindNewest([&](const TValidEmailAddrRec& e) {
      return e.MailServerIP != 0 && e.MailServer == R.MailServer;
    });
  if (cached) {
    Line("Found mail server IP of " + IPToStr(cached->MailServerIP) + " in cache.");
    R.MailServerIP = cached->MailServerIP;
  } else {
    std::uint32_t ip = 0;
    const TDNSResult result =
        DnsIPLookupNumber(R.MailServer, ip, true, FStop, Wait(FTimes.IPTimeoutMs));
    R.MailServerIP = ip;
    if (result == dns_NoError && ip == 0) {
      Line("Mail server doesn't have an IP address.");
      End(ear_PermError);
    }
    if (result == dns_NoError) {
      Line("Found mail server IP of " + IPToStr(ip));
    } else if (result == dns_BadResultReturned) {
      Line("Got bad result looking up IP for Mail server.");
      End(ear_PermError);
    } else if (result == dns_Timeout) {
      Line("Timed out looking up IP for Mail server.");
      End(ear_Timeout);
    } else {
      Line(DnsFailure("Failed to find the IP associated with this mail server.", result));
      End(ear_TransError);
    }
  }
  // Stands after both branches so that an IP from the cache is tested like one fresh from DNS.
  if (IsThisComputer(R.MailServerIP)) {
    Line("Mail server address is this computer (" + IPToStr(R.MailServerIP) + ").");
    End(ear_PermError);
  }
  if (FRequested == acl_MXResolve) End(ear_Valid);
  if (TimeUp()) {
    Line("Timed out looking up IP for Mail server.");
    End(ear_Timeout);
  }
  // Returns only with an open connection and a request that goes beyond acl_Connect; in all other
  // cases it throws. Dialogue always ends by throwing.
  Connection(true);
  Dialogue(catchAllKnown);
}

// Steps 7 (direct connection, from step 4 with ear_PermError) and 8. Every
// end of the direct path keeps ear_PermError.
void TCheck::Connection(bool mailServer) {
  if (!mailServer) {
    // The missing mail exchanger already answers this request, so the check ends with the
    // ear_PermError set in Steps.
    if (FRequested == acl_MXLookup) End();
    Line("Host doesn't have a mail server registered to it.  Attempting direct connection...");
    std::uint32_t ip = 0;
    const TDNSResult result = DnsIPLookupNumber(FDomain, ip, true, FStop, Wait(FTimes.IPTimeoutMs));
    R.HostIP = ip;
    if (result == dns_NoError && ip == 0) {
      Line("Host doesn't have an IP address.");
      End();
    }
    if (result == dns_NoError) {
      Line("Found host IP of " + IPToStr(ip));
    } else if (result == dns_BadResultReturned) {
      Line("Got bad result looking up IP for host.");
      End();
    } else if (result == dns_Timeout) {
      Line("Timed out looking up IP for host.");
      End();
    } else {
      Line(DnsFailure("Failed to find the IP for this host.", result));
      End();
    }
    if (IsThisComputer(ip)) {
      Line("Mail server address is this computer (" + IPToStr(ip) + ").");
      End();
    }
    // Asked to go no further than an address, the direct path stops here
    // (the dialogue's level checks would never match acl_MXResolve).
    if (FRequested == acl_MXResolve) End();
    if (TimeUp()) {
      Line("Timed out looking up IP for host.");
      End();
    }
  }

  // 8. The connection.
  const char* const what = mailServer ? "mail server" : "host";
  {
    // The maker is called with the settings lock held, so it must not read or override the check
    // settings itself. If it returns nothing, the real socket is used.
    std::lock_guard<std::mutex> lock(GSettingsMutex);
    if (GSocketMaker) FSocket = GSocketMaker();
  }
  if (!FSocket) FSocket = std::make_unique<TQuorClientSocket>("ValidEmailAddr2 smtp");
  // The numeric address is passed on, so the connection goes to the very address that was compared
  // with this computer's.
  FSocket->SetHost(IPToStr(mailServer ? R.MailServerIP : R.HostIP));
  FSocket->SetPort(25);
  FSocket->SetTimeOut(Wait(FTimes.SocketTimeoutMs));
  // A bounded check makes one attempt within the time left: the socket
  // stretches each of several short attempts to 10 s, past the bound.
  FSocket->ConnectRetries = FLimitMs != 0 ? 0 : FTimes.ConnectRetries;
  // The lambda holds the bare pointer, so the flag must outlive the socket.
  const std::atomic<bool>* stop = FStop;
  FSocket->SetTerminatedFlag(
      [stop] { return (stop != nullptr && stop->load()) || ShuttingDown.load(); });
  SetLevel(acl_Connect);
  bool connected = false;
  // Only Connect runs inside the guarded call. A thrown error is temporary for a mail server,
  // unlike a plain false below, which is permanent unless time has run out.
  CatchAllButAbandonment([&] { connected = FSocket->Connect(); },
                         [&](const std::string& error) {
                           Line(std::string("Failed to connect to ") + what + " with " + error);
                           if (mailServer) End(ear_TransError);
                           End();
                         });
  if (!connected) {
    if (TimeUp()) {
      Line(std::string("Timed out connecting to ") + what + ".");
      if (mailServer) End(ear_Timeout);
      End();
    }
    Line(std::string("Failed to connect to ") + what + ".");
    if (mailServer) End(ear_PermError);
    End();
  }
  // From here on both paths share their ends: a host reached directly can now end as ear_Valid or
  // with any other result, no longer just the ear_PermError it came with.
  if (FRequested == acl_Connect) End(ear_Valid);
  if (TimeUp()) {
    Line(std::string("Timed out after connecting to ") + what + ".");
    End(ear_Timeout);
  }
  // The direct path starts the dialogue here, with nothing known of the host's handling of
  // recipients; the mail server path returns to Steps, which starts it.
  if (!mailServer) Dialogue(kCatchAllUnknown);
}

// Sends one command and judges its reply: 250 goes on, 450 ends as temporary, 550 as permanent.
// The texts are passed in so that each step writes its own transcript lines. It returns only if
// the dialogue may continue.
void TCheck::Command(TEAddrCheckLevel level, const std::string& command, const char* failedRead,
                     const char* read, const char* permanent, const char* temporary,
                     const char* timedOut) {
  SetLevel(level);
  if (!Write(command)) {
    Line("Failed to write: " + command);
    End(ear_TransError);
  }
  Line("Wrote: " + command);
  std::string reply;
  // A failed read and an empty line both count as no reply, and give a time-out whatever made the
  // read fail.
  if (!ReadLine(reply) || reply.empty()) {
    Line(failedRead);
    End(ear_Timeout);
  }
  // Tested before the code is looked at, so a server that replies and hangs up gives a temporary
  // error even if the reply was a 550.
  if (!FSocket->Connected()) {
    Line("Server disconnected.");
    End(ear_TransError);
  }
  const int code = Collect(reply);
  Line(read + reply);
  if (code > 499) {
    Line(permanent);
    End(ear_PermError);
  }
  // A garbled reply accepts nothing.
  if (code > 399 || code == 0) {
    Line(temporary);
    End(ear_TransError);
  }
  // DATA (no time-out text) has neither the level nor the time test.
  if (timedOut == nullptr) return;
  if (FRequested == level) End(ear_Valid);
  if (TimeUp()) {
    Line(timedOut);
    End(ear_Timeout);
  }
}

// Steps 10 to 13.
void TCheck::Dialogue(std::uint8_t catchAllKnown) {
  // 10. The banner.
  SetLevel(acl_Banner);
  std::string reply;
  // Unlike a missing reply to a command, a missing banner is a temporary error, not a time-out.
  if (!ReadLine(reply) || reply.empty()) {
    Line("Failed to read mail server banner.");
    End(ear_TransError);
  }
  const int code = Collect(reply);
  Line("Read banner:" + reply);
  // Stands ahead of the code tests, so a request for this level is met by any complete banner,
  // even one with a 5xx code.
  if (FRequested == acl_Banner) End(ear_Valid);
  if (code > 499) {
    Line("Permenantly rejected by the banner.");
    End(ear_PermError);
  }
  if (code > 399 || code == 0) {
    Line("Temporarily rejected by the banner..");
    End(ear_TransError);
  }
  if (TimeUp()) {
    Line("Timed out after reading banner.");
    End(ear_Timeout);
  }

  // 11. HELO, MAIL FROM and RCPT TO.
  std::string heloName = ExternalHostName();
  if (heloName.empty()) {
    const std::uint32_t external = ExternalIP.load();
    heloName = external != 0 ? IPToStr(external) : GetHostNameOrLocal();
  }
  Command(acl_Helo, "HELO " + heloName, "Failed to read HELO response.", "Read HELO response: ",
          "HELO permenantly rejected.", "HELO temporarily rejected.",
          "Timed out after reading HELO response.");
  // "<>" is SMTP's null sender, the one used for delivery notices.
  Command(acl_MailFrom, "MAIL FROM: <>", "Failed to read MAIL FROM response.",
          "Read MAIL FROM response: ", "MAIL FROM permenantly rejected.",
          "MAIL FROM temporarily rejected.", "Timed out after reading MAIL FROM response.");
  Command(acl_RcptTo, "RCPT TO: <" + R.Address + ">", "Failed to read RCPT TO response.",
          "Read RCPT TO response: ", "RCPT TO permenantly rejected.",
          "RCPT TO temporarily rejected.", "Timed out after reading RCPT TO response.");

  // 12. Does the server accept mail for anyone? Its ends keep the result.
  if (catchAllKnown == kCatchAllUnknown) {
    // Reached only when acl_Data was requested, because a request for acl_RcptTo has ended in the
    // command above. The level stays acl_RcptTo during the probe, and a failed write or read
    // leaves CatchAll unknown. On the mail server path the result kept by those ends is the
    // ear_Timeout from the set-up.
    const std::string probe = "RCPT TO: <WillYouAcceptMailForAnyone" +
                              std::to_string(RandomInt(999)) + "@" + FDomain + ">";
    if (!Write(probe)) {
      Line("Failed to write: " + probe);
      End();
    }
    Line("Wrote: " + probe);
    if (!ReadLine(reply) || reply.empty()) {
      Line("Failed to read RCPT TO response.");
      End();
    }
    if (!FSocket->Connected()) {
      Line("Server disconnected.");
      R.CatchAll = kCatchAllRejects;
      End();
    }
    // The order of the tests matters. A 5xx code means rejects whatever the text says, but the
    // "too many recipients" text is looked for before the 4xx test, so "452 too many recipients"
    // counts as accepts instead of rejects.
    const int probeCode = Collect(reply);
    Line("Read RCPT TO response: " + reply);
    if (probeCode > 499) {
      Line("RCPT TO permenantly rejected.");
      R.CatchAll = kCatchAllRejects;
    } else if (LowerCase1252(reply).find("too many recipients") != std::string::npos) {
      Line("RCPT TO reply ambiguous");
      R.CatchAll = kCatchAllAccepts;
    } else if (probeCode > 399 || probeCode == 0) {
      Line("RCPT TO temporarily rejected.");
      R.CatchAll = kCatchAllRejects;
    } else {
      R.CatchAll = kCatchAllAccepts;
      Publish();
    }
  }

  // 13. DATA, one line, and the connection is dropped: no message is ever
  // completed.
  Command(acl_Data, "DATA", "Failed to read DATA response.", "Read DATA response: ",
          "DATA permenantly rejected.", "DATA temporarily rejected.", nullptr);
  const std::string contents = "Email contents";
  if (!Write(contents)) {
    Line("Failed to write: " + contents);
    End(ear_TransError);
  }
  Line("Wrote: " + contents);
  if (!FSocket->Connected()) {
    Line("Server disconnected.");
    End(ear_TransError);
  }
  // The transcript line comes first; the socket itself is dropped in Finish, after the End below.
  Line("Disconnected.");
  End(ear_Valid);
}

}  // namespace

const char* AddrCheckLevelName(int level) {
  // Levels outside the table give an empty string, not null, so callers can use the text directly.
  return level >= 0 && level < kAddrCheckLevels ? kLevelNames[level] : "";
}

const char* AddrResultName(int result) {
  return result >= 0 && result < kAddrResults ? kResultNames[result] : "";
}

int RetAddrInputIndex(int level, int result) {
  // Each level takes four neighbouring inputs, one per result. Level 8 with result 1 gives 8 * 4 +
  // 1 = 33, and the highest pair, 9 and 3, gives 39. The masks drop everything above the low seven
  // bits.
  return (level & 127) * 4 + (result & 127);
}

TAddrCheckTimes AddrCheckTimes() {
  std::lock_guard<std::mutex> lock(GSettingsMutex);
  return GTimes;
}

TScopedAddrCheckTimes::TScopedAddrCheckTimes(const TAddrCheckTimes& times) {
  std::lock_guard<std::mutex> lock(GSettingsMutex);
  // Checks already running keep the times they copied when they were created. Nested scopes must
  // end in reverse order to restore the right values.
  FOld = std::exchange(GTimes, times);
}

TScopedAddrCheckTimes::~TScopedAddrCheckTimes() {
  std::lock_guard<std::mutex> lock(GSettingsMutex);
  GTimes = FOld;
}

TScopedAddrCheckSocketMaker::TScopedAddrCheckSocketMaker(TAddrCheckSocketMaker maker) {
  std::lock_guard<std::mutex> lock(GSettingsMutex);
  // Affects sockets made from now on; a check that has its socket already keeps it.
  FOld = std::exchange(GSocketMaker, std::move(maker));
}

TScopedAddrCheckSocketMaker::~TScopedAddrCheckSocketMaker() {
  std::lock_guard<std::mutex> lock(GSettingsMutex);
  GSocketMaker = std::move(FOld);
}

// ---------------------------------------------------------------------------
// The cache

std::vector<TValidEmailAddrRec> AddressCacheEntries() {
  TCriticalSectionGuard guard(CacheLock());
  return {Cache().begin(), Cache().end()};
}

void SetAddressCacheEntries(const std::vector<TValidEmailAddrRec>& entries) {
  TCriticalSectionGuard guard(CacheLock());
  // A list that is too long loses its front, where the oldest entries are: with three more than
  // the capacity, the first three are skipped.
  const std::size_t skip =
      entries.size() > kAddressCacheCapacity ? entries.size() - kAddressCacheCapacity : 0;
  Cache().assign(entries.begin() + static_cast<std::ptrdiff_t>(skip), entries.end());
}

void ClearAddressCache() {
  TCriticalSectionGuard guard(CacheLock());
  Cache().clear();
}

bool FindCachedAddress(const std::string& address, TValidEmailAddrRec& entry) {
  // The address must match exactly, including case. `entry` is left untouched when nothing is
  // found.
  auto found = FindNewest([&](const TValidEmailAddrRec& e) { return e.Address == address; });
  if (found) entry = std::move(*found);
  return found.has_value();
}

void FileAddressCacheEntry(const std::string& givenAddress, TEAddrCheckLevel requested,
                           const TValidEmailAddrRec& record) {
  TCriticalSectionGuard guard(CacheLock());
  auto& cache = Cache();
  // The newest entry that fits is overwritten where it stands, so it keeps its age and its turn to
  // be dropped. The address is compared with the given spelling without regard to case. If no
  // entry fits, the record is added at the back, where newest-first searches meet it first.
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (SameText1252(it->Address, givenAddress) && it->Level <= requested &&
        it->Result <= record.Result) {
      *it = record;
      return;
    }
  }
  // Makes room before adding, so the cache does not grow past its capacity.
  if (cache.size() >= kAddressCacheCapacity) cache.pop_front();
  cache.push_back(record);
}

// ---------------------------------------------------------------------------
// The shared state

TValidEmailAddrRec TAddrCheckState::Snapshot() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRec;
}

void TAddrCheckState::Reset(const TValidEmailAddrRec& record) {
  std::lock_guard<std::mutex> lock(FMutex);
  FRec = record;
}

void TAddrCheckState::Update(const std::function<void(TValidEmailAddrRec&)>& change) {
  // The callback runs under the lock, which is not recursive, so it must not call other methods of
  // this state.
  std::lock_guard<std::mutex> lock(FMutex);
  change(FRec);
}

bool TAddrCheckState::Done() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FDone;
}

void TAddrCheckState::MarkDone() {
  {
    // The flag is set under the lock, so a waiter cannot miss the change between testing it and
    // going to sleep. Notifying after the release spares woken threads from waiting for the lock.
    std::lock_guard<std::mutex> lock(FMutex);
    FDone = true;
  }
  FDoneChanged.notify_all();
}

bool TAddrCheckState::WaitDoneUntil(std::int64_t deadlineMs) const {
  std::unique_lock<std::mutex> lock(FMutex);
  while (!FDone) {
    // Waits in slices of at most 100 ms and works out the time left anew each round, which also
    // copes with spurious wake-ups: 250 ms left is waited as 100, 100 and 50. A finished check
    // gives true even when the deadline has passed.
    const std::int64_t left = deadlineMs - SteadyMilliseconds();
    if (left <= 0) return false;
    FDoneChanged.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, 100)));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The check

void CheckEmailAddress(const std::string& address, TEAddrCheckLevel requested,
                       TAddrCheckState& state, const std::atomic<bool>* stop, int limitMs) {
  // Runs on the calling thread until the check is over. It does not mark the state as done; that
  // is left to the thread class.
  TCheck(address, requested, state, stop, limitMs).Run();
}

// ---------------------------------------------------------------------------
// The thread

TValidEmailAddrThread2::TValidEmailAddrThread2(const std::string& address,
                                               TEAddrCheckLevel requested)
    : FAddress(address), FRequested(requested), FState(std::make_shared<TAddrCheckState>()) {
  // The state holds the address and a start time before the thread runs, so a caller can take a
  // snapshot or begin waiting at once.
  TValidEmailAddrRec rec;
  rec.Address = address;
  FState->Reset(rec);
  FState->SetStartMs(SteadyMilliseconds());
}

void TValidEmailAddrThread2::Execute() {
  // The state outlives this object when the thread is abandoned.
  const TAddrCheckStateRef state = FState;
  // Restarts the clock when the thread really begins, so a wait begun after this does not count
  // the delay before it.
  state->SetStartMs(SteadyMilliseconds());
  // The destructor marks the state done even when an exception leaves the check, so waiters are
  // released. It is declared after `state` and so runs while that reference still keeps the object
  // alive.
  struct TDone {
    TAddrCheckState& S;
    ~TDone() { S.MarkDone(); }
  } done{*state};
  CheckEmailAddress(FAddress, FRequested, *state, TerminatedFlag());
}

TValidEmailAddrThread2* StartAddressCheckThread(const std::string& address,
                                                TEAddrCheckLevel requested) {
  return CreateQuorThread<TValidEmailAddrThread2>(false, address, requested);
}

bool WaitForAddressCheck(const TAddrCheckState& state, int timeoutMs) {
  // The time-out counts from the start of the check, not from this call: with 5000 ms, a call made
  // 2000 ms after the start waits 3000 at most.
  return state.WaitDoneUntil(state.StartMs() + timeoutMs);
}

}  // namespace halvorn
