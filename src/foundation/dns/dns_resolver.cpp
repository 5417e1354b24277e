/*
 * Sends DNS questions over one non-blocking UDP socket and keeps the answers for later askers.
 * AddQuery reuses a known question through the key or answer table, or files a new one in a
 * waiting line that SendWaiting empties while the in-flight window has room. FCheckIncoming
 * matches replies to questions by id, stores them and files their usable records. DoWork, run by
 * the worker thread or else by callers, also repeats unanswered questions and culls old ones.
 * FLock guards this shared state; it is re-entered, and methods that take no guard themselves rely
 * on the caller holding it.
 */
#include "foundation/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <set>
#include <thread>

#include "foundation/app/statistics_hooks.h"
#include "foundation/crypto/md5.h"
#include "foundation/crypto/random_source.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"

namespace halvorn {
namespace {

// Also the modulus of the three hash functions below, so they yield 0 to 999; id 1234, for
// example, hashes to 234.
constexpr int kTableSize = 1000;
// The size of the receive buffer; recvfrom cuts a longer datagram to this length.
constexpr std::size_t kMaxDatagram = 2000;
// A server host name that did not resolve is looked up again after this.
constexpr std::int64_t kLookupRetryMs = 30000;
// Replies read in one pass at most, so a flood cannot hold the lock forever.
constexpr int kMaxRepliesPerPass = 4096;
// CNAME links followed from a question's name.
constexpr int kMaxCNameDepth = 16;

// A TDateTime counts days, so half a day gives 43,200,000. The result is negative when the clock
// was set back between the two readings, which callers have to expect.
double MsBetween(TDateTime from, TDateTime to) {
  return (to - from) * 86400000.0;
}

// The negated test also sends NaN to 0. The upper bound comes before the cast because converting a
// double outside the range of int is undefined.
int ClampMs(double ms) {
  if (!(ms > 0)) return 0;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

// Takes the first four digest bytes, lowest first: 01 02 03 04 gives 0x04030201. With 32 bits two
// different texts can share a key, so look-ups by key must still compare the real fields.
std::uint32_t KeyOfDigest(const TMD5Digest& d) {
  return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
         static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

// One byte per type of the set (ascending ordinals), the name in lower case,
// and for a question bound to one server "@" and that server.
std::uint32_t QuestionKey(TQTypeSet set, const std::string& name, const std::string& server) {
  // The ascending order of the types makes equal sets give equal keys, and the lower-case name
  // makes the key independent of case.
  std::string bytes;
  for (TQType t : set.Types()) bytes.push_back(static_cast<char>(t));
  bytes += DnsNameLower(name);
  if (!server.empty()) bytes += "@" + server;
  return KeyOfDigest(MD5String(bytes));
}

// Covers a single type, unlike QuestionKey. The name has to be in wire form, as it stands in a
// record; FindQueryLocked converts its name with QuestionWireName before it comes here.
std::uint32_t AnswerKey(TQType type, std::string_view name) {
  std::string bytes(1, static_cast<char>(type));
  bytes += DnsNameLower(name);
  return KeyOfDigest(MD5String(bytes));
}

// Reverse look-ups of loop-back and private 192.168/16 addresses never leave
// the machine.
bool IsPrivatePtrName(const std::string& name) {
  return name.rfind("127.", 0) == 0 || name.rfind("192.168.", 0) == 0;
}

// The canonical dotted form of an address text; empty when it is none.
std::string DottedOf(const std::string& text) {
  // An address whose number is 0 counts as none. The canonical form matters because servers and
  // reply senders are compared as plain text.
  if (text.empty() || !IsIPAddress(text)) return {};
  std::uint32_t n = StrToIP(text);
  return n == 0 ? std::string() : IPToStr(n);
}

// Leaves a statistics section however the operation ends.
class TStatScope {
 public:
  explicit TStatScope(std::string name) : FName(std::move(name)) { StatEnter(FName); }
  ~TStatScope() { StatLeave(FName, 0); }
  TStatScope(const TStatScope&) = delete;
  TStatScope& operator=(const TStatScope&) = delete;

 private:
  std::string FName;
};

// Drives DoWork in the background. It refers to the resolver without owning it, so the resolver's
// destructor has to get rid of the thread before its members go.
class TDoWorkThread : public TQuorThread {
 public:
  explicit TDoWorkThread(TMultiDNSResolver* resolver) : FResolver(resolver) {}

 protected:
  void Execute() override {
    while (!CheckTerminated()) {
      FResolver->DoWork();
      // Ten short sleeps instead of one of 100 ms let the thread notice termination within about
      // 10 ms. DoWork ignores calls less than 250 ms after its last work, so roughly every third
      // pass does something.
      for (int i = 0; i < 10 && !Terminated(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  TMultiDNSResolver* FResolver;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TMultiDNSResolver::TMultiDNSResolver(bool startWorker)
    : FQuestionTable(
          kTableSize,
          [](std::uint32_t k) { return static_cast<std::uint16_t>((k & 0xFFFF) % kTableSize); },
          [](std::uint32_t a, std::uint32_t b) { return a == b ? 0 : 1; }),
      FKeyTable(
          kTableSize,
          [](std::uint32_t k) { return static_cast<std::uint16_t>((k & 0xFFFF) % kTableSize); },
          [](std::uint32_t a, std::uint32_t b) { return a == b ? 0 : 1; }),
      FAnswerTable(
          kTableSize,
          [](std::uint32_t k) { return static_cast<std::uint16_t>((k & 0xFFFF) % kTableSize); },
          [](std::uint32_t a, std::uint32_t b) { return a == b ? 0 : 1; }) {
  FLock.SetTimeOut(4000);
  // With both times set to now, DoWork has nothing to do for the first 250 ms and the first cull
  // comes after more than five seconds.
  FLastWork = Now();
  FLastCull = FLastWork;
  // Non-blocking, because the socket is read and written while FLock is held. On failure FSocket
  // stays negative; the resolver still exists, but ReadString then reports no datagrams and
  // FPostQuestion refuses to send.
  FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FSocket >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose a free port, to which the replies to every question then come.
    any.sin_port = 0;
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      Log("DNS", "Could not bind the resolver's socket", 8, true);
    }
  } else {
    Log("DNS", "Could not create the resolver's socket", 8, true);
  }
  // Started last, since the thread calls DoWork on this object and needs the times and the socket
  // in place. Without a worker FWorker stays null, which is what DoWorkIfNoThread tests.
  if (startWorker) FWorker = CreateQuorThread<TDoWorkThread>(false, this)->Handle();
}

TMultiDNSResolver::~TMultiDNSResolver() {
  // The worker goes before the lock is taken, as its DoWork needs the same lock.
  if (FWorker) {
    try {
      FreeThreadByHandle(FWorker);
    } catch (const std::exception& e) {
      Log("DNS", std::string("The resolver's worker could not be freed: ") + e.what(), 8, true);
    }
  }
  // The clean-up runs under the lock when it can be had. When it cannot (an
  // abandoned owner, a caller still inside), it runs all the same: the
  // members go anyway, and freeing the questions first keeps their records
  // from reaching into an answer table that is already gone.
  bool locked = false;
  try {
    FLock.Enter();
    locked = true;
  } catch (const std::exception& e) {
    Log("DNS", std::string("The resolver is freed without its lock: ") + e.what(), 8, true);
  }
  try {
    // Dropping a question's results also empties the answer table: UnregisterRecord deletes each
    // heap-allocated record list when its last record leaves.
    for (auto& q : FQuestions) ReleaseQuestion(*q);
    FQuestions.clear();
    for (auto& e : FServers) EndHostLookup(e.Lookup);
    FServers.clear();
  } catch (const std::exception& e) {
    Log("DNS", std::string("The resolver's clean-up failed: ") + e.what(), 8, true);
  }
  // Leaving is right only if Enter succeeded, hence the flag.
  if (locked) FLock.Leave();
  if (FSocket >= 0) ::close(FSocket);
}

// ---------------------------------------------------------------------------
// Servers

TStringList TMultiDNSResolver::Servers() {
  // A server given by host name shows up here as its addresses once its look-up has finished,
  // because PollServerLookups writes them over the name.
  TCriticalSectionGuard guard(FLock);
  TStringList list;
  for (const auto& e : FServers) list.Add(e.Text);
  return list;
}

// Replaces the whole list; blank entries are dropped. Questions already sent stay, but a question
// without a server of its own accepts replies only from the new list. After an empty list, the
// next AddQuery without a server starts discovery.
void TMultiDNSResolver::SetServers(const TStringList& servers) {
  TCriticalSectionGuard guard(FLock);
  // The entries hold bare look-up handles, so these have to be ended before the entries are
  // cleared.
  for (auto& e : FServers) EndHostLookup(e.Lookup);
  FServers.clear();
  for (int i = 0; i < servers.Count(); ++i) {
    std::string text = TrimText(servers[i]);
    if (text.empty()) continue;
    std::string dotted = DottedOf(text);
    FServers.push_back({dotted.empty() ? text : dotted, nullptr, 0});
  }
}

// Tells whether a question without its own server could be sent now; names still being looked up
// do not count. The caller holds the lock.
bool TMultiDNSResolver::HasDottedServer() const {
  return std::any_of(FServers.begin(), FServers.end(),
                     [](const TServerEntry& e) { return !DottedOf(e.Text).empty(); });
}

bool TMultiDNSResolver::NeedsServerDiscovery() {
  TCriticalSectionGuard guard(FLock);
  return FServers.empty();
}

void TMultiDNSResolver::DiscoverServers() {
  // Runs without the lock: resolving the fallback names may take seconds.
  TStringList list;
  GetDnsServers(list, 10000, nullptr);
  TCriticalSectionGuard guard(FLock);
  // Checked again because another thread may have filled the list while this one was looking
  // without the lock; in that case the servers found here are dropped.
  if (FServers.empty()) {
    for (int i = 0; i < list.Count(); ++i) {
      std::string dotted = DottedOf(list[i]);
      FServers.push_back({dotted.empty() ? list[i] : dotted, nullptr, 0});
    }
  }
}

// Moves the host look-ups on without waiting for them: the first loop starts those that are due,
// the second collects finished ones. Expects the lock to be held.
void TMultiDNSResolver::PollServerLookups() {
  std::int64_t now = SteadyMilliseconds();
  // Every host-name entry gets a look-up of its own.
  for (auto& e : FServers) {
    // Passes over entries that are being looked up, are addresses already, or failed less than 30
    // seconds ago. RetryLookupAfter starts at 0, so a new name is tried at once.
    if (e.Lookup != nullptr || !DottedOf(e.Text).empty() || now < e.RetryLookupAfter) continue;
    THostLookup* handle = nullptr;
    if (!StartHostLookup(e.Text, handle, false)) {
      EndHostLookup(handle);
      e.RetryLookupAfter = now + kLookupRetryMs;
    } else {
      e.Lookup = handle;
    }
  }
  // Finished look-ups put their addresses in place of the name. An address
  // already in the list is not added twice.
  for (int i = static_cast<int>(FServers.size()) - 1; i >= 0; --i) {
    // The loop uses indices rather than references because the push_back below may move the
    // entries. Going backwards, it does not visit the ones added at the end.
    if (FServers[i].Lookup == nullptr) continue;
    TInAddrArray addresses;
    TStringList aliases;
    int code = -1;
    if (!PollHostLookup(FServers[i].Lookup, addresses, aliases, code)) continue;
    EndHostLookup(FServers[i].Lookup);
    FServers[i].Lookup = nullptr;
    if (addresses.empty()) {
      FServers[i].RetryLookupAfter = now + kLookupRetryMs;
      continue;
    }
    auto inList = [this](const std::string& dotted) {
      return std::any_of(FServers.begin(), FServers.end(),
                         [&](const TServerEntry& e) { return e.Text == dotted; });
    };
    std::vector<std::string> fresh;
    for (std::uint32_t a : addresses) {
      std::string dotted = IPToStr(a);
      if (a != 0 && !inList(dotted) && std::find(fresh.begin(), fresh.end(), dotted) == fresh.end())
        fresh.push_back(dotted);
    }
    // An entry whose addresses are all known already gets an empty text, which marks it for
    // removal after the loop, when the indices are no longer needed.
    FServers[i].Text = fresh.empty() ? std::string() : fresh[0];
    for (std::size_t k = 1; k < fresh.size(); ++k) FServers.push_back({fresh[k], nullptr, 0});
  }
  FServers.erase(std::remove_if(FServers.begin(), FServers.end(),
                                [](const TServerEntry& e) { return e.Text.empty(); }),
                 FServers.end());
}

// Waits up to 500 rounds of 10 ms, about five seconds, and ends early once an address is known or
// no look-up is running. The caller must not hold the lock, so that others can work during the
// sleeps.
void TMultiDNSResolver::WaitForServerLookups() {
  for (int round = 0; round < 500; ++round) {
    {
      TCriticalSectionGuard guard(FLock);
      PollServerLookups();
      if (HasDottedServer()) return;
      bool pending = std::any_of(FServers.begin(), FServers.end(),
                                 [](const TServerEntry& e) { return e.Lookup != nullptr; });
      if (!pending) return;
    }
    CheckAbandoned();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---------------------------------------------------------------------------
// Tables

TDNSQuestion* TMultiDNSResolver::QuestionById(std::uint16_t id) {
  // 0 is the answer for "no question" throughout, so it is never looked up.
  if (id == 0) return nullptr;
  return static_cast<TDNSQuestion*>(FQuestionTable.LookUp(id));
}

// Answers an id that no registered question uses, or 0 when all 65535 are taken.
std::uint16_t TMultiDNSResolver::NewId() {
  // Random ids make forged replies a guess; none is used twice while in flight.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Adding 1 keeps 0 out of the ids.
    auto id = static_cast<std::uint16_t>(RandomInt(65535) + 1);
    if (QuestionById(id) == nullptr) return id;
  }
  // Reached when 64 random draws all hit used ids. From a random start this walks through each id
  // once: a start of 65534 tries 65535, then 1, then 2.
  int start = RandomInt(65535);
  for (int n = 0; n < 65535; ++n) {
    auto id = static_cast<std::uint16_t>((start + n) % 65535 + 1);
    if (QuestionById(id) == nullptr) return id;
  }
  return 0;
}

// Registered is set only when this question really got the table entry, so that removal later
// touches nothing else.
void TMultiDNSResolver::RegisterQuestion(TDNSQuestion& q) {
  if (FQuestionTable.LookUp(q.Id) == nullptr) {
    FQuestionTable.Add(q.Id, &q);
    q.Registered = true;
  }
}

void TMultiDNSResolver::UnregisterQuestion(TDNSQuestion& q) {
  // The pointer comparison protects an entry that belongs to another question with the same id.
  if (q.Registered && FQuestionTable.LookUp(q.Id) == &q) FQuestionTable.LookUpAndRemove(q.Id);
  q.Registered = false;
}

// If another question already has the key, that one keeps it and this one is left unregistered; it
// can still be found through its answer records. UnregisterKey has to run before this is called
// again, since q.Key is overwritten here and the old entry could no longer be found.
void TMultiDNSResolver::RegisterKey(TDNSQuestion& q) {
  q.Key = QuestionKey(q.QuerySet, q.Name, q.Server);
  if (FKeyTable.LookUp(q.Key) == nullptr) {
    FKeyTable.Add(q.Key, &q);
    q.KeyRegistered = true;
  }
}

void TMultiDNSResolver::UnregisterKey(TDNSQuestion& q) {
  if (q.KeyRegistered && FKeyTable.LookUp(q.Key) == &q) FKeyTable.LookUpAndRemove(q.Key);
  q.KeyRegistered = false;
}

// Files the records that may answer later questions in the answer table. Records for names outside
// the question's own CNAME chain stay in the results but are not filed, so a server cannot supply
// answers for names nobody asked it about.
void TMultiDNSResolver::RegisterAnswerRecords(TDNSQuestion& q) {
  if (!q.Results) return;
  // The names this question owns: the asked name and the targets of the
  // CNAME chain that starts from it, in the answer section only.
  std::set<std::string> owned;
  // Uses AskedSet, the types that were sent, because the cull takes types out of QuerySet.
  for (TQType t : q.AskedSet.Types()) owned.insert(DnsNameLower(QuestionWireName(q.Name, t)));
  TQueryResults& r = *q.Results;
  // Repeated passes follow a chain whatever the order of its records. For question a with records
  // b to c, then a to b, the first pass adds b, the second adds c and the third adds nothing and
  // ends the loop.
  for (int depth = 0; depth < kMaxCNameDepth; ++depth) {
    bool grew = false;
    for (int i = 0; i < r.Count(); ++i) {
      auto* cname = dynamic_cast<TNAMERecord*>(r.Items(i));
      if (cname == nullptr || cname->Section != dsAnswer || cname->RecordType != qCName) continue;
      if (owned.count(DnsNameLower(cname->Name)) == 0 || cname->HostName.empty()) continue;
      // insert reports false for a name already owned, so a chain that runs in a circle stops
      // growing.
      grew |= owned.insert(DnsNameLower(cname->HostName)).second;
    }
    if (!grew) break;
  }
  for (int i = 0; i < r.Count(); ++i) {
    TResourceRecord* rec = r.Items(i);
    if (rec->Registered || rec->Section != dsAnswer || rec->RecordType == qOther) continue;
    if (owned.count(DnsNameLower(rec->Name)) == 0) continue;
    // The key is stored in the record because UnregisterRecord needs the same one to find the list
    // again.
    rec->Key = AnswerKey(rec->RecordType, rec->Name);
    auto* list = static_cast<TRecordList*>(FAnswerTable.LookUp(rec->Key));
    if (list == nullptr) {
      // The table holds just a bare pointer to the list; UnregisterRecord deletes it once it is
      // empty.
      list = new TRecordList();
      FAnswerTable.Add(rec->Key, list);
    }
    list->push_back(rec);
    rec->Registered = true;
  }
}

// Reached through OnRecordFree just before a record is freed, so that no list keeps a pointer to
// it. Records that were never filed return at once.
void TMultiDNSResolver::UnregisterRecord(TResourceRecord& record) {
  if (!record.Registered) return;
  record.Registered = false;
  auto* list = static_cast<TRecordList*>(FAnswerTable.LookUp(record.Key));
  if (list == nullptr) return;
  list->erase(std::remove(list->begin(), list->end(), &record), list->end());
  if (list->empty()) {
    FAnswerTable.LookUpAndRemove(record.Key);
    delete list;
  }
}

// Takes the question out of the shared state but leaves the object in FQuestions for the caller to
// erase. An entry in the waiting line may remain; SendWaiting drops it, since its id and serial no
// longer lead to this question. A second call on the same question changes nothing.
void TMultiDNSResolver::ReleaseQuestion(TDNSQuestion& q) {
  LeaveFlight(q);
  q.Queued = false;
  UnregisterQuestion(q);
  UnregisterKey(q);
  q.Results.reset();  // its records leave the answer table on the way
  q.Dead = true;
}

// The flag makes sure that a question gives up its place once, which keeps FInFlight equal to the
// number of questions with InFlight set.
void TMultiDNSResolver::LeaveFlight(TDNSQuestion& q) {
  if (!q.InFlight) return;
  q.InFlight = false;
  --FInFlight;
}

// Stops work on an unanswered question when its last waiter and last hold are gone, and gives its
// place to the next in line. It is called only when a waiter or hold is given up, so a question
// that was merely added is still asked. The question stays in the tables, where a later asker can
// find and revive it.
void TMultiDNSResolver::AbandonIfUnwanted(TDNSQuestion& q) {
  if (q.Dead || q.Results || q.Abandoned || q.Waiters > 0 || q.Holds > 0) return;
  q.Abandoned = true;
  q.Queued = false;  // its entry in the line is skipped
  LeaveFlight(q);
  SendWaiting();
}

void TMultiDNSResolver::Revive(TDNSQuestion& q) {
  if (!q.Abandoned || q.Dead) return;
  q.Abandoned = false;
  // A late reply is accepted even for an abandoned question, so there may be an answer by now and
  // nothing left to send.
  if (q.Results) return;
  if (q.Sends == 0) {
    // Never sent: last in line again.
    q.Queued = true;
    // An earlier entry for this question may still be in the line. The first one reached sends it
    // and clears Queued, and the other is then passed over.
    FWaiting.emplace_back(q.Id, q.Serial);
    SendWaiting();
  }
  // Sent before: the retry takes it up again, beside the window.
}

// Fills the free places of the window in line order. It stops at the first question that cannot be
// sent, which keeps the order and prevents endless attempts.
void TMultiDNSResolver::SendWaiting() {
  while (FInFlight < MaxInFlight && !FWaiting.empty()) {
    // A copy, since pop_front destroys the entry.
    const auto [id, serial] = FWaiting.front();
    FWaiting.pop_front();
    TDNSQuestion* q = QuestionById(id);
    // Ids are reused after a question is freed; the serial tells whether the entry still means the
    // same question.
    if (q == nullptr || q->Serial != serial || !q->Queued || q->Dead) continue;
    q->Queued = false;
    if (!FPostQuestion(*q)) {
      // No server can be reached yet: it stays first in line.
      q->Queued = true;
      FWaiting.emplace_front(id, serial);
      return;
    }
  }
}

void TMultiDNSResolver::EraseDeadQuestions() {
  // Every dead question leaves the tables before its memory goes. Loops elsewhere just set Dead
  // and leave the erasing to this method, so their indices stay valid.
  for (auto& q : FQuestions)
    if (q->Dead) ReleaseQuestion(*q);
  FQuestions.erase(std::remove_if(FQuestions.begin(), FQuestions.end(),
                                  [](const std::unique_ptr<TDNSQuestion>& q) { return q->Dead; }),
                   FQuestions.end());
}

bool TMultiDNSResolver::HasAllAnswerTypes(const TDNSQuestion& q, TQTypeSet types,
                                          const std::string& name) const {
  // Without results, or for an empty set, the answer is false rather than trivially true.
  if (!q.Results || types.Empty()) return false;
  const TQueryResults& r = *q.Results;
  for (TQType t : types.Types()) {
    std::string wire = QuestionWireName(name, t);
    bool found = false;
    for (int i = 0; i < r.Count() && !found; ++i) {
      const TResourceRecord* rec = r.Items(i);
      // Only filed records count, and the record must carry the asked name itself: an address
      // reached through a CNAME has the target's name and does not match here.
      found = rec->Registered && rec->RecordType == t && SameDnsName(rec->Name, wire);
    }
    if (!found) return false;
  }
  return true;
}

bool TMultiDNSResolver::IsHeld(const TDNSQuestion& q, TDateTime now) const {
  // HeldAt is 0 until the first HoldQuery. A hold shields the question from the cull for
  // QuestionLifetime after the latest HoldQuery, so a forgotten hold runs out by itself.
  return q.HeldAt != 0 && MsBetween(q.HeldAt, now) <= QuestionLifetime;
}

// ---------------------------------------------------------------------------
// Questions

std::uint16_t TMultiDNSResolver::AddQuery(const std::string& name, TQTypeSet querySet, bool recurse,
                                          const std::string& server) {
  TStatScope stat("Dns-AddQuery");
  // An error is logged and becomes 0; abandonment of the thread passes through.
  return CatchAllButAbandonment(
      [&]() -> std::uint16_t {
        if (querySet.Empty() || name.empty()) return 0;
        // Applies only when PTR is the sole type asked.
        if (querySet == TQTypeSet{qPTR} && IsPrivatePtrName(name)) return 0;
        std::string destination;
        if (!server.empty()) {
          destination = DottedOf(TrimText(server));
          if (destination.empty()) {
            std::uint32_t address = 0;
            // The server's name is resolved before the lock is taken, since the look-up may wait.
            if (!ResolveHost(TrimText(server), address, 5000) || address == 0) return 0;
            destination = IPToStr(address);
          }
        } else if (NeedsServerDiscovery()) {
          DiscoverServers();
        }
        bool postFailed = false;
        std::uint16_t id;
        {
          TCriticalSectionGuard guard(FLock);
          id = AddQueryLocked(name, querySet, recurse, destination, postFailed);
        }
        if (id != 0 && postFailed) {
          // No server address known yet: give the servers' host look-ups a while
          // (without the lock), then send once more.
          WaitForServerLookups();
          TCriticalSectionGuard guard(FLock);
          // Looked up again by id, because the question may have been freed while the lock was not
          // held.
          TDNSQuestion* q = QuestionById(id);
          if (q == nullptr) return 0;
          SendWaiting();
          // Still queued although the window has room means that nothing could be sent, so the
          // caller gets 0; the question itself keeps its place in line. With a full window, being
          // queued is normal and the id is valid.
          if (q->Queued && FInFlight < MaxInFlight) return 0;
        }
        return id;
      },
      [](const std::string& error) -> std::uint16_t {
        Log("DNS", "AddQuery failed: " + error, 6, true);
        return 0;
      });
}

std::uint16_t TMultiDNSResolver::AddQueryLocked(const std::string& name, TQTypeSet querySet,
                                                bool recurse, const std::string& server,
                                                bool& postFailed) {
  std::uint16_t found = FindQueryLocked(name, querySet, server);
  // An id of 0 gives null here, so "not found" goes on to a new question.
  if (TDNSQuestion* q = QuestionById(found)) {
    // Counts the askers who share the question; the cull's trimming frees questions with few
    // holders first.
    ++q->Holders;
    Revive(*q);
    return q->Id;
  }
  auto q = std::make_unique<TDNSQuestion>();
  q->Id = NewId();
  if (q->Id == 0) return 0;
  // Built just to see whether the question can be encoded. Nothing is registered yet, so leaving
  // here simply drops the object.
  if (BuildQueryPacket(name, querySet, recurse, q->Id).empty()) return 0;
  q->Name = name;
  q->QuerySet = querySet;
  // A second copy of the set: QuerySet shrinks as records expire, while AskedSet keeps what goes
  // into the packet and what a reply is checked against.
  q->AskedSet = querySet;
  q->Recurse = recurse;
  q->Server = server;
  q->PostedAt = Now();
  q->Serial = FNextSerial++;
  // Stays valid after the move, because only the pointer changes hands and the question stays
  // where it is on the heap.
  TDNSQuestion& ref = *q;
  FQuestions.push_back(std::move(q));
  RegisterQuestion(ref);
  RegisterKey(ref);
  // Last in line; sent at once when the window has room.
  ref.Queued = true;
  FWaiting.emplace_back(ref.Id, ref.Serial);
  SendWaiting();
  // Separates "no server reachable" from "window full", so that AddQuery waits for server look-ups
  // only in the first case.
  if (ref.Queued && FInFlight < MaxInFlight) postFailed = true;
  return ref.Id;
}

std::uint16_t TMultiDNSResolver::FindQuery(const std::string& name, TQTypeSet querySet,
                                           const std::string& server) {
  TStatScope stat("Dns-FindQuery");
  if (querySet.Empty() || name.empty()) return 0;
  TCriticalSectionGuard guard(FLock);
  return FindQueryLocked(name, querySet, DottedOf(server));
}

// Finds a question in two ways: the same question by its key, or another one whose answer happens
// to cover all the wanted types. An answered question for A and MX can thus serve a later one for
// A alone, provided both are bound to the same server or to none.
std::uint16_t TMultiDNSResolver::FindQueryLocked(const std::string& name, TQTypeSet querySet,
                                                 const std::string& server) {
  // Reads waiting replies first, so that an answer which has just arrived can be used.
  FCheckIncoming();
  auto* byKey = static_cast<TDNSQuestion*>(FKeyTable.LookUp(QuestionKey(querySet, name, server)));
  // The full comparison is needed because the key is a shortened digest.
  if (byKey != nullptr && !byKey->Dead && byKey->QuerySet == querySet && byKey->Server == server &&
      SameDnsName(byKey->Name, name))
    return byKey->Id;
  // The first type is enough to collect candidates; HasAllAnswerTypes then checks the whole set on
  // each candidate's question.
  TQType first = querySet.First();
  std::string wire = QuestionWireName(name, first);
  auto* list = static_cast<TRecordList*>(FAnswerTable.LookUp(AnswerKey(first, wire)));
  if (list == nullptr) return 0;
  for (TResourceRecord* rec : *list) {
    if (rec->RecordType != first || !SameDnsName(rec->Name, wire)) continue;
    TQueryResults* owner = rec->Collection();
    if (owner == nullptr || owner->Question == nullptr) continue;
    TDNSQuestion* q = owner->Question;
    if (q->Dead || q->Server != server) continue;
    if (HasAllAnswerTypes(*q, querySet, name)) return q->Id;
  }
  return 0;
}

// Answers -1 with results filled, 0 when nothing was asked or the stop flag was set before the
// first look, and -2 when the question was lost or an error occurred. A positive value is the age
// in milliseconds of a question still open; with a timeout of 0 it is 1, given straight after
// asking.
int TMultiDNSResolver::QueryAndWait(const std::string& name, TQTypeSet querySet, bool honourAge,
                                    TDnsStopFlag stop, int timeoutMs, bool recurse,
                                    std::unique_ptr<TQueryResults>& results,
                                    const std::string& server) {
  TStatScope stat("Dns-QueryAndWait");
  return CatchAllButAbandonment(
      [&]() -> int {
        if (querySet.Empty()) return 0;
        if (timeoutMs < 0) timeoutMs = 0;
        // Uses the steady clock, so setting the system time does not lengthen or shorten the wait.
        const std::int64_t deadline = SteadyMilliseconds() + timeoutMs;
        bool honour = honourAge;
        // A question freed while we wait (trimmed by the cull) is asked again with
        // the time that is left, a bounded number of times.
        for (int round = 0; round < 8; ++round) {
          std::uint16_t id = AddQuery(name, querySet, recurse, server);
          if (id == 0) return 0;
          if (timeoutMs == 0) return 1;
          std::uint64_t serial = 0;
          {
            TCriticalSectionGuard guard(FLock);
            TDNSQuestion* q = QuestionById(id);
            if (q == nullptr) {
              honour = true;
              continue;
            }
            // A waiter keeps the question from being abandoned and from all but the last pass of
            // the cull.
            ++q->Waiters;
            serial = q->Serial;
          }
          auto releaseWaiter = [&]() {
            TCriticalSectionGuard guard(FLock);
            TDNSQuestion* q = QuestionById(id);
            // The serial check keeps this from lowering the count of a newer question that has
            // received the same id.
            if (q == nullptr || q->Serial != serial || q->Waiters <= 0) return;
            --q->Waiters;
            AbandonIfUnwanted(*q);
          };
          int last = 0;
          bool again = false;
          try {
            // AddQuery itself may have used up the time; the result is then looked at once,
            // without waiting.
            if (SteadyMilliseconds() >= deadline) {
              last = GetResult(id, results);
            } else {
              while (stop == nullptr || !stop->load()) {
                last = GetResult(id, results);
                if (last == -2) {
                  again = true;
                  break;
                }
                if (last < 0) break;
                // With honour set, the question's age counts against the timeout: if it was posted
                // 3000 ms ago and the timeout is 2000, the wait ends at once and 3000 is returned.
                if (honour && last > timeoutMs) break;
                std::int64_t left = deadline - SteadyMilliseconds();
                if (left <= 0) break;
                // Slices of at most 100 ms let the stop flag be seen. They also matter because
                // another thread may take the reply off the shared socket, in which case the poll
                // here does not wake.
                WaitForReply(static_cast<int>(std::min<std::int64_t>(100, left)));
                DoWorkIfNoThread();
                if (SteadyMilliseconds() >= deadline) {
                  // One last look, as the reply may have come during the final slice.
                  last = GetResult(id, results);
                  break;
                }
              }
            }
          } catch (...) {
            // The waiter has to be given back on this path too, or the question would stay
            // shielded and could not be abandoned.
            releaseWaiter();
            throw;
          }
          releaseWaiter();
          if (!again) return last;
          honour = true;
          if (SteadyMilliseconds() >= deadline) return -2;
          timeoutMs = static_cast<int>(deadline - SteadyMilliseconds());
        }
        return -2;
      },
      [](const std::string& error) -> int {
        Log("DNS", "QueryAndWait failed: " + error, 6, true);
        return -2;
      });
}

int TMultiDNSResolver::GetResult(std::uint16_t id, std::unique_ptr<TQueryResults>& results) {
  TStatScope stat("Dns-GetResult");
  return CatchAllButAbandonment(
      [&]() -> int {
        TCriticalSectionGuard guard(FLock);
        // DoWork takes FLock again while it is held here, which is why the lock has to be
        // re-entrant.
        DoWorkIfNoThread();
        // Needed besides the line above, because DoWork may return early under its 250 ms limit or
        // belong to the worker.
        FCheckIncoming();
        TDNSQuestion* q = QuestionById(id);
        if (q == nullptr) return -2;
        TDateTime now = Now();
        if (q->Resolved()) {
          // Parsing the stored datagram anew gives the caller records of its own, unconnected to
          // the answer table and unaffected by a later cull.
          auto copy = std::make_unique<TQueryResults>();
          TDNSHeader header;
          if (!ParseAnswerPacket(q->Answer, q->Id, header, *copy)) return -2;
          copy->Server = q->Results->Server;
          // Whole seconds since the answer: after 2.9 seconds a TTL of 300 is handed out as 298.
          // The clamps below cover a clock set back and an age beyond 32 bits.
          double seconds = std::floor(MsBetween(q->AnsweredAt, now) / 1000.0);
          copy->ReduceTTL(seconds > INT32_MAX ? INT32_MAX
                                              : static_cast<std::int32_t>(std::max(0.0, seconds)));
          results = std::move(copy);
          return -1;
        }
        // At least 1, so that an open question is not mistaken for 0, QueryAndWait's value for
        // "not asked".
        return std::max(1, ClampMs(MsBetween(q->PostedAt, now)));
      },
      [](const std::string& error) -> int {
        Log("DNS", "GetResult failed: " + error, 6, true);
        return -2;
      });
}

// Does two things: HeldAt shields the question from the cull for a limited time, and Holds keeps
// it from being abandoned until ReleaseQuery is called as often.
bool TMultiDNSResolver::HoldQuery(std::uint16_t id) {
  TStatScope stat("Dns-HoldQuery");
  TCriticalSectionGuard guard(FLock);
  TDNSQuestion* q = QuestionById(id);
  if (q == nullptr) return false;
  q->HeldAt = Now();
  ++q->Holds;
  Revive(*q);
  return true;
}

bool TMultiDNSResolver::ReleaseQuery(std::uint16_t id) {
  TStatScope stat("Dns-ReleaseQuery");
  TCriticalSectionGuard guard(FLock);
  TDNSQuestion* q = QuestionById(id);
  // A release without a matching hold is refused, so the count does not fall below 0. HeldAt is
  // left alone, so the shield against the cull runs on for its time.
  if (q == nullptr || q->Holds <= 0) return false;
  --q->Holds;
  AbandonIfUnwanted(*q);
  return true;
}

bool TMultiDNSResolver::FindCName(const std::string& name, std::string& canonical) {
  TStatScope stat("Dns-FindCName");
  TCriticalSectionGuard guard(FLock);
  FCheckIncoming();
  // New questions are appended, so going backwards prefers the latest one. Only one link of a
  // chain is followed; canonical is left unchanged when nothing is found.
  for (auto it = FQuestions.rbegin(); it != FQuestions.rend(); ++it) {
    TDNSQuestion& q = **it;
    if (q.Dead || !q.Resolved()) continue;
    for (int i = 0; i < q.Results->Count(); ++i) {
      auto* rec = dynamic_cast<TNAMERecord*>(q.Results->Items(i));
      // Only records that the question's own name chain owns count.
      if (rec == nullptr || !rec->Registered || rec->RecordType != qCName) continue;
      if (!SameDnsName(rec->Name, name)) continue;
      canonical = rec->HostName;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The work

void TMultiDNSResolver::DoWorkIfNoThread() {
  if (!FWorker) DoWork();
}

void TMultiDNSResolver::DoWork() {
  TStatScope stat("Dns-DoWork");
  const auto failed = [](const std::string& error) {
    Log("DNS", "DoWork failed: " + error, 6, true);
  };
  CatchAllButAbandonment(
      [&] {
        TCriticalSectionGuard guard(FLock);
        // A negative difference means the clock was set back; work then goes ahead instead of
        // pausing until the clock has caught up.
        double since = MsBetween(FLastWork, Now());
        if (since >= 0 && since < 250) return;
        // An inner catch of its own lets FLastWork advance even after a failure, so a lasting
        // error is met once per interval and not on every call.
        CatchAllButAbandonment(
            [&] {
              FCheckIncoming();
              FRetryUnresponsiveQuestions();
              // By the time since the last cull, so that steady work cannot put it off.
              double sinceCull = MsBetween(FLastCull, Now());
              if (sinceCull > 5000 || sinceCull < 0) {
                FCullExpiredQuestions();
                FLastCull = Now();
                SendWaiting();  // the questions freed may have been in flight
              }
            },
            failed);
        FLastWork = Now();
      },
      failed);
}

// Delivers one waiting IPv4 datagram with its sender, or false when there is none. An empty
// datagram also counts as read; FCheckIncoming drops it by its size.
bool TMultiDNSResolver::ReadString(std::string& datagram, std::string& sender,
                                   std::uint16_t& port) {
  if (FSocket < 0) return false;
  char buffer[kMaxDatagram];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(FSocket, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ICMP errors of earlier sends surface here; they are not datagrams.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return false;
    }
    if (from.sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    sender = text;
    port = ntohs(from.sin_port);
    datagram.assign(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Waits until the socket has something to read but leaves the reading to FCheckIncoming. Without a
// socket it sleeps for the time, so that the caller's loop does not spin.
void TMultiDNSResolver::WaitForReply(int milliseconds) {
  CheckAbandoned();
  if (FSocket < 0 || milliseconds <= 0) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  pollfd p{FSocket, POLLIN, 0};
  ::poll(&p, 1, milliseconds);
}

bool TMultiDNSResolver::AcceptedSender(const TDNSQuestion& q, const std::string& sender,
                                       std::uint16_t port) const {
  // The reply must come from the server port currently set. A question bound to a server takes
  // only that server's reply; others take one from any listed server, so a late reply to an
  // earlier try is still welcome.
  if (port != FPort.load()) return false;
  if (!q.Server.empty()) return sender == q.Server;
  return std::any_of(FServers.begin(), FServers.end(),
                     [&](const TServerEntry& e) { return e.Text == sender; });
}

// Leaves out and header untouched when it answers false. Besides being well formed, the reply has
// to repeat the question that was asked.
bool TMultiDNSResolver::ParseReply(TDNSQuestion& q, const std::string& datagram,
                                   std::unique_ptr<TQueryResults>& out, TDNSHeader& header) const {
  auto results = std::make_unique<TQueryResults>();
  TDNSHeader h;
  if (!ParseAnswerPacket(datagram, q.Id, h, *results)) return false;
  if ((h.Flags & 0x8000) == 0) return false;  // a query, not a reply
  // ParseAnswerPacket reports the first question entry only, so the first asked type is the one
  // compared. Class 1 is the Internet class.
  TQType first = q.AskedSet.First();
  if (!SameDnsName(results->QueryName, QuestionWireName(q.Name, first)) ||
      results->QueryType != QTypeCode(first) || results->QueryClass != 1)
    return false;
  // This link leads FindQueryLocked from a filed record back to its question. It stays valid
  // because the question owns the results.
  results->Question = &q;
  TMultiDNSResolver* self = const_cast<TMultiDNSResolver*>(this);
  // Set before any record is filed, so that each filed record leaves the answer table before it is
  // freed. If the results are dropped unfiled, the call finds Registered false and does nothing.
  results->OnRecordFree = [self](TResourceRecord& rec) { self->UnregisterRecord(rec); };
  out = std::move(results);
  header = h;
  return true;
}

void TMultiDNSResolver::FCheckIncoming() {
  for (int n = 0; n < kMaxRepliesPerPass; ++n) {
    std::string datagram, sender;
    std::uint16_t port = 0;
    if (!ReadString(datagram, sender, port)) break;
    // Each datagram has its own catch, so one that fails does not keep the rest from being read.
    CatchAllButAbandonment(
        [&] {
          if (datagram.size() < 2) return;
          // The id is in network byte order: bytes 12 and 34 hex give 0x1234. The unsigned casts
          // prevent sign extension of bytes from 80 hex up.
          auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(datagram[0]) << 8 |
                                               static_cast<unsigned char>(datagram[1]));
          TDNSQuestion* q = QuestionById(id);
          if (q == nullptr || q->Dead) return;
          if (!AcceptedSender(*q, sender, port)) {
            Log("DNS", "Reply from " + sender + " ignored: not one of the DNS servers", 4, false);
            return;
          }
          std::unique_ptr<TQueryResults> parsed;
          TDNSHeader header;
          if (!ParseReply(*q, datagram, parsed, header)) {
            // Unreadable, or not the answer to this question: ask again while the
            // question has no answer. It does not count as answered.
            if (!q->Results && q->Sends < kMaxSends) {
              ++q->Tries;
              FPostQuestion(*q);
            }
            return;
          }
          if (!q->Answered()) q->AnsweredAt = Now();
          parsed->Server = sender;
          if (q->Results) {
            // A further answer replaces one that carries an error code, or a non-authoritative one
            // that is shorter: 300 bytes displace 120. An authoritative answer without an error
            // stays.
            bool replace = q->Results->RCode != 0 || (q->Results->AuthoritativeAnswer == 0 &&
                                                      datagram.size() > q->Answer.size());
            if (replace) {
              // Frees the old results, whose records leave the answer table on the way; the new
              // ones are filed only after that.
              q->Results = std::move(parsed);
              q->Answer = datagram;
              q->Header = header;
              RegisterAnswerRecords(*q);
            }
            return;
          }
          q->Results = std::move(parsed);
          q->Answer = datagram;
          q->Header = header;
          RegisterAnswerRecords(*q);
          LeaveFlight(*q);
          // The answer is kept and usable, but when it lacks an asked type and is not
          // authoritative another server is tried, as long as Tries is below the number of
          // servers. What comes back then goes through the replacement rule above.
          if (!HasAllAnswerTypes(*q, q->AskedSet, q->Name) &&
              q->Tries < static_cast<int>(FServers.size()) &&
              q->Results->AuthoritativeAnswer == 0 && q->Sends < kMaxSends) {
            ++q->Tries;
            if ((header.Flags & TDNSHeader::kFlagRA) == 0) {
              // A server that does not recurse goes to the end of the list.
              auto it = std::find_if(FServers.begin(), FServers.end(),
                                     [&](const TServerEntry& e) { return e.Text == sender; });
              // With servers a, b, c and a reply from a, the order becomes b, c, a, so later
              // questions try the others first.
              if (it != FServers.end()) std::rotate(it, it + 1, FServers.end());
            }
            FPostQuestion(*q);
          }
        },
        [](const std::string& error) { Log("DNS", "Reply not handled: " + error, 4, true); });
  }
  // Answers make room for waiting questions.
  SendWaiting();
}

void TMultiDNSResolver::FRetryUnresponsiveQuestions() {
  TDateTime now = Now();
  for (std::size_t i = FQuestions.size(); i-- > 0;) {
    TDNSQuestion& q = *FQuestions[i];
    if (q.Dead || q.Results || q.Queued || q.Abandoned) continue;
    const TDateTime sentAt = q.SentAt != 0 ? q.SentAt : q.PostedAt;
    // Measured from the first send, so the allowance grows with each try. At an interval of 1000
    // ms, for example, the first repeat is due after 1000 ms and the second after 2000 ms, which
    // spaces them evenly.
    if (MsBetween(sentAt, now) <= static_cast<double>(q.Tries + 1) * RetryInterval) continue;
    // A re-send is due: from now on the question is sent beside the window,
    // so that a silent server holds a place for one interval only.
    LeaveFlight(q);
    if (q.Sends >= kMaxSends) continue;  // given up: a late answer is still kept
    // Raised before posting, because FPostQuestion picks the server by Tries and so moves on to
    // the next one.
    ++q.Tries;
    FPostQuestion(q);
  }
  SendWaiting();
}

// Works in two stages: first expired records and questions go, then, if MaxQuestions or more
// remain, answered questions are trimmed in ever stricter passes until the number is below it.
void TMultiDNSResolver::FCullExpiredQuestions() {
  TDateTime now = Now();
  for (std::size_t i = FQuestions.size(); i-- > 0;) {
    TDNSQuestion& q = *FQuestions[i];
    if (q.Dead || q.Waiters > 0 || IsHeld(q, now)) continue;
    if (!q.Resolved()) {
      // An unanswered question lives for QuestionLifetime from its posting.
      if (MsBetween(q.PostedAt, now) > QuestionLifetime) q.Dead = true;
      continue;
    }
    // Records that answer later questions leave when they expire; so does
    // their type from the question's set.
    bool changed = false;
    // Backwards, since Delete shifts the records behind the one removed.
    for (int k = q.Results->Count() - 1; k >= 0; --k) {
      TResourceRecord* rec = q.Results->Items(k);
      if (!rec->Registered) continue;
      // Dividing by 86400 turns seconds into days: a TTL of 43200 is half a day.
      if (rec->TTL <= 0 || q.AnsweredAt + rec->TTL / 86400.0 < now) {
        q.QuerySet.Exclude(rec->RecordType);
        q.Results->Delete(k);
        changed = true;
      }
    }
    if (changed) {
      // The key is built from QuerySet, so it changes with the set: once A has expired, a question
      // for A and MX is known as one for MX, and a new question for both no longer finds it by
      // key. The old key must go first.
      UnregisterKey(q);
      RegisterKey(q);
    }
  }
  Heartbeat("", -1, -1);
  // With its last type gone, a question has nothing left to answer later askers with.
  for (auto& q : FQuestions)
    if (q->QuerySet.Empty()) q->Dead = true;
  EraseDeadQuestions();
  Heartbeat("", -1, -1);

  int remaining = static_cast<int>(FQuestions.size());
  if (remaining <= MaxQuestions - 1) return;
  // One trimming pass: it frees questions whose answer is more than Minutes whole minutes old and
  // which have at most Holders holders.
  struct TPass {
    int Minutes;
    int Holders;
  };
  // From the least wanted to the last resort. Minutes are rounded down before the comparison, so
  // the first pass takes answers from 11 minutes on, and only those without a holder.
  static constexpr TPass kPasses[] = {{10, 0}, {2, 0},  {15, 1}, {5, 1},      {2, 1},
                                      {2, 2},  {2, 16}, {2, 64}, {2, INT_MAX}};
  constexpr int kLast = static_cast<int>(std::size(kPasses)) - 1;
  for (int p = 0; p <= kLast && remaining >= MaxQuestions; ++p) {
    for (std::size_t i = FQuestions.size(); i-- > 0;) {
      TDNSQuestion& q = *FQuestions[i];
      if (q.Dead || !q.Answered()) continue;
      // The last pass spares neither waiters nor holds. QueryAndWait is prepared for that and asks
      // again when its question has gone.
      if (p != kLast && (q.Waiters > 0 || IsHeld(q, now))) continue;
      double minutes = std::floor(MsBetween(q.AnsweredAt, now) / 60000.0);
      if (minutes > kPasses[p].Minutes && q.Holders <= kPasses[p].Holders) {
        q.Dead = true;
        --remaining;
        // The last pass stops as soon as the number is low enough; the earlier ones run through
        // the whole list.
        if (p == kLast && remaining < MaxQuestions) break;
      }
    }
    Heartbeat("", -1, -1);
  }
  EraseDeadQuestions();
}

// Sends the question once, to its own server or to one from the list. When it answers false
// nothing was sent and the send counters are unchanged, so the attempt does not use up one of the
// kMaxSends.
bool TMultiDNSResolver::FPostQuestion(TDNSQuestion& q) {
  if (q.Sends >= kMaxSends || q.Abandoned) return false;
  std::string destination = q.Server;
  if (destination.empty()) {
    PollServerLookups();
    // The search starts at the position given by Tries and goes round once, passing over names
    // without an address: with 3 servers and Tries 4 it looks at 1, 2, 0. An empty list skips the
    // loop and with it the modulo by 0.
    const std::size_t count = FServers.size();
    for (std::size_t n = 0; n < count && destination.empty(); ++n)
      destination = DottedOf(FServers[(n + static_cast<std::size_t>(q.Tries)) % count].Text);
    // Now and then a look-up that hangs is dropped, so a later post starts
    // it afresh.
    for (auto& e : FServers) {
      if (e.Lookup != nullptr && RandomInt(100) == 50) {
        EndHostLookup(e.Lookup);
        e.Lookup = nullptr;
      }
    }
    if (destination.empty()) return false;
  }
  // Repeats carry the same id and types, so a reply to an earlier send fits just as well.
  std::string packet = BuildQueryPacket(q.Name, q.AskedSet, q.Recurse, q.Id);
  if (packet.empty() || FSocket < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(FPort.load());
  if (::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1) return false;
  CheckAbandoned();
  // MSG_DONTWAIT makes a full send buffer an error instead of a wait under the lock.
  ssize_t sent = ::sendto(FSocket, packet.data(), packet.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (sent != static_cast<ssize_t>(packet.size())) return false;
  // Set by the first send only, as the retry times are measured from it.
  if (q.SentAt == 0) q.SentAt = Now();
  // Only the first send takes a place in the window.
  if (!q.Results && !q.InFlight && q.Sends == 0) {
    q.InFlight = true;
    ++FInFlight;
  }
  // Counted after the window test above, which recognises the first send by Sends being 0.
  ++q.Sends;
  ++FDatagramsSent;
  FLastDestination = destination;
  return true;
}

// ---------------------------------------------------------------------------
// Introspection

int TMultiDNSResolver::QuestionCount() {
  TCriticalSectionGuard guard(FLock);
  return static_cast<int>(FQuestions.size());
}

// Copies the state under the lock, so the caller holds no pointer into the resolver. For an
// unknown id info is left as it was.
bool TMultiDNSResolver::QuestionInfo(std::uint16_t id, TDNSQuestionInfo& info) {
  TCriticalSectionGuard guard(FLock);
  TDNSQuestion* q = QuestionById(id);
  if (q == nullptr) return false;
  info.Id = q->Id;
  info.Name = q->Name;
  info.QuerySet = q->QuerySet;
  info.Holders = q->Holders;
  info.Tries = q->Tries;
  info.Waiters = q->Waiters;
  info.Sends = q->Sends;
  info.Answered = q->Answered();
  info.Resolved = q->Resolved();
  info.Queued = q->Queued;
  info.InFlight = q->InFlight;
  info.Abandoned = q->Abandoned;
  info.ResultServer = q->Results ? q->Results->Server : std::string();
  return true;
}

}  // namespace halvorn
