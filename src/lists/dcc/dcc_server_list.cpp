/*
 * Turns a list of host names or dotted addresses into DCC servers that have answered a NOP, and
 * picks one of them for a record. Host text is trimmed and stored, then each host is resolved, its
 * addresses are filtered, and a server joins the list once its identity is known. FLock guards the
 * hosts, the thread handles and the pointer to the server list. That list is replaced rather than
 * changed, so readers take the pointer under the lock and walk it without the lock. The slow
 * steps, look-ups and NOPs, run outside FLock, and FResolving lets one host at a time through
 * them.
 */
#include "lists/dcc/dcc_server_list.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "foundation/crypto/random_source.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/connection_checks.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/message_loop.h"
#include "foundation/threads/shared_lists.h"
#include "lists/network_tests.h"

namespace halvorn {

namespace {

constexpr int kPingSeconds = 60;
constexpr int kLookupMs = 5000;
// Not a limit on the wait: after this long the destructor logs once and goes on waiting.
constexpr int kStopWaitMs = 500;

bool IsDefaultHost(const std::string& host) {
  for (const std::string& name : DefaultDccHosts())
    if (SameText1252(name, host)) return true;
  return false;
}

// Clears the flag when the scope ends, however it ends.
class TResolvingScope {
 public:
  explicit TResolvingScope(std::atomic<bool>& flag) : FFlag(flag) {}
  ~TResolvingScope() { FFlag.store(false); }
  TResolvingScope(const TResolvingScope&) = delete;
  TResolvingScope& operator=(const TResolvingScope&) = delete;

 private:
  std::atomic<bool>& FFlag;
};

TGlobalHolder<TDccServerList> gGlobalList;

}  // namespace

const std::vector<std::string>& DefaultDccHosts() {
  static const std::vector<std::string> hosts = {
      "dcc.dcc-servers.net",  "dcc1.dcc-servers.net", "dcc2.dcc-servers.net",
      "dcc3.dcc-servers.net", "dcc4.dcc-servers.net", "dcc5.dcc-servers.net",
      "dcc6.dcc-servers.net", "dcc7.dcc-servers.net", "dcc8.dcc-servers.net",
      "dcc9.dcc-servers.net", "dcc10.dcc-servers.net"};
  return hosts;
}

// Starts with an empty vector rather than a null pointer, so readers can dereference the snapshot
// unchecked.
TDccServerList::TDccServerList() : FServers(std::make_shared<const std::vector<TDccServerRef>>()) {}

TDccServerList::~TDccServerList() {
  std::vector<TThreadHandle> threads;
  {
    // The handles are moved out so that FLock is free during the wait below; a set-up thread takes
    // FLock itself and could not end if the destructor held it.
    TCriticalSectionGuard guard(FLock);
    threads.swap(FThreads);
  }
  try {
    for (const TThreadHandle& handle : threads) {
      // Held across both the search and Terminate: these threads free themselves, so the pointer
      // found is good only while the thread list cannot change.
      TCriticalSectionGuard guard(ThreadListLock());
      TQuorThread* thread = nullptr;
      if (FindThreadByHandle(handle, thread)) thread->Terminate();
    }
  } catch (const std::exception& e) {
    Log("DCC", std::string("Could not stop the DCC set-up threads: ") + e.what(), 5, true);
  }
  // The threads use this list: it waits until they have ended, which their
  // bounded steps (a look-up, a NOP) ensure soon after the stop request.
  const auto start = std::chrono::steady_clock::now();
  bool logged = false;
  for (const TThreadHandle& handle : threads) {
    while (ThreadHandleAlive(handle)) {
      if (!logged && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kStopWaitMs)) {
        Log("DCC", "Waiting for a DCC set-up thread to end", 5, false);
        logged = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void TDccServerList::SetHosts(const TStringList& hosts) {
  TStringList cleaned;
  for (int i = 0; i < hosts.Count(); ++i) {
    const std::string host = TrimText(hosts[i]);
    if (!host.empty()) cleaned.Add(host);
  }
  TCriticalSectionGuard guard(FLock);
  FHosts = std::move(cleaned);
}

void TDccServerList::SetServerCommaText(bool threaded, const std::string& commaText) {
  if (threaded) {
    auto* thread = CreateQuorThread<TSetServerCommaTextThread>(true, *this, commaText);
    {
      TCriticalSectionGuard guard(FLock);
      // Handles of ended threads are pruned here, so repeated threaded calls do not pile them up.
      std::erase_if(FThreads, [](const TThreadHandle& h) { return !ThreadHandleAlive(h); });
      // Registered before Resume, so the destructor and SettingServers know of the thread from its
      // first step, and its handle is read before it can end and free itself.
      FThreads.push_back(thread->Handle());
    }
    thread->Resume();
    return;
  }
  TStringList hosts;
  hosts.SetCommaText(commaText);
  SetHosts(hosts);
  // SetHosts drops blank entries, so a text without a usable host selects the default hosts.
  if (Hosts().Empty())
    LoadDefaultDccServers();
  else
    HostsChanged();
}

void TDccServerList::LoadDefaultDccServers() {
  TStringList hosts;
  for (const std::string& host : DefaultDccHosts()) hosts.Add(host);
  SetHosts(hosts);
  HostsChanged();
}

bool TDccServerList::SettingServers() const {
  TCriticalSectionGuard guard(FLock);
  return std::any_of(FThreads.begin(), FThreads.end(),
                     [](const TThreadHandle& h) { return ThreadHandleAlive(h); });
}

std::string TDccServerList::HostsCommaText() const {
  TCriticalSectionGuard guard(FLock);
  return FHosts.CommaText();
}

TStringList TDccServerList::Hosts() const {
  TCriticalSectionGuard guard(FLock);
  return FHosts;
}

// Works on a copy of the hosts, so FLock is not held through the look-ups. It only adds: servers
// of hosts that have left the list stay. While another look-up runs it returns at once, with the
// hosts stored but not resolved by this call.
void TDccServerList::HostsChanged() {
  if (FResolving.load() || !NetworkTestsOn()) return;
  const TStringList hosts = Hosts();
  for (int i = 0; i < hosts.Count(); ++i) {
    if (Heartbeat("", -1, -1)) return;
    AddServersForHost(hosts[i]);
  }
}

// Returns how many new addresses were sent a NOP, whether or not they answered; 0 also covers
// every early exit.
int TDccServerList::AddServersForHost(const std::string& hostText) {
  const std::string host = TrimText(hostText);
  if (host.empty() || !NetworkTestsOn() || Heartbeat("", -1, -1)) return 0;
  // Test and set in one step, so two threads cannot both pass. The scope object comes after it,
  // because a call that is turned away must not clear the flag of the one running.
  if (FResolving.exchange(true)) return 0;
  TResolvingScope resolving(FResolving);
  if (!DccChecksumsArePublic() && IsDefaultHost(host)) return 0;  // shown, never asked

  TInAddrArray addresses;
  const std::uint32_t dotted = IsIPAddress(host) ? StrToIP(host) : 0;
  if (IsIPAddress(host)) {
    if (!DccAddressAllowed(dotted)) {
      Log("DCC", "Skipped the DCC server " + host + ": only a server on this machine is asked", 9,
          false);
      return 0;
    }
    // A server on this machine needs no internet.
    if ((dotted & 0xFFu) != 127 && !PingInternet(kPingSeconds)) return 0;
    addresses.push_back(dotted);
  } else {
    if (!PingInternet(kPingSeconds)) return 0;
    TStringList aliases;
    const TDNSResult result = LookupHostAddresses(host, addresses, aliases, kLookupMs);
    if (result != dns_NoError && result != dns_NotPerformed) return 0;
  }

  int tried = 0;
  for (std::uint32_t address : addresses) {
    if (Heartbeat("", -1, -1)) break;
    if (!DccAddressAllowed(address)) {
      Log("DCC", "Skipped the address " + IPToStr(address) + " of the DCC server " + host +
                     ": only a server on this machine is asked",
          9, false);
      continue;
    }
    // Several hosts may resolve to one address; it gets a single server. FResolving keeps another
    // call from appending the same address between this check and the append.
    if (IndexOfServerIP(address) >= 0) continue;
    ++tried;
    auto server = std::make_shared<TDccServer>(address);
    const std::string error = server->GetServerInfo();
    if (error.empty()) {
      // Appended only after the NOP succeeded, so readers never meet a server whose identity is
      // still unset.
      AppendServer(std::move(server));
    } else if (IsMainThread()) {
      Log("DCC", "Failed to get server info from server at " + IPToStr(address), 9, true);
    }
  }
  return tried;
}

void TDccServerList::AppendServer(TDccServerRef server) {
  // Declared before the guard so that it is destroyed after the unlock: if this was the last
  // reference, the old vector is freed outside FLock.
  TDccServers old;
  TCriticalSectionGuard guard(FLock);
  auto servers = std::make_shared<std::vector<TDccServerRef>>(*FServers);
  servers->push_back(std::move(server));
  old = std::exchange(FServers, std::move(servers));
}

TDccServers TDccServerList::Servers() const {
  TCriticalSectionGuard guard(FLock);
  return FServers;
}

int TDccServerList::Count() const {
  return static_cast<int>(Servers()->size());
}

TDccServerRef TDccServerList::Items(int index) const {
  const TDccServers servers = Servers();
  // An index outside the snapshot gives null, so callers must check the result.
  if (index < 0 || index >= static_cast<int>(servers->size())) return nullptr;
  return (*servers)[static_cast<std::size_t>(index)];
}

int TDccServerList::IndexOfServerId(std::int32_t id) const {
  const TDccServers servers = Servers();
  for (std::size_t i = 0; i < servers->size(); ++i)
    if ((*servers)[i]->ServerId() == id) return static_cast<int>(i);
  return -1;
}

int TDccServerList::IndexOfServerIP(std::uint32_t address) const {
  const TDccServers servers = Servers();
  for (std::size_t i = 0; i < servers->size(); ++i)
    if ((*servers)[i]->Address() == address) return static_cast<int>(i);
  return -1;
}

std::string TDccServerList::GetServerBrand(std::int32_t id) const {
  const TDccServers servers = Servers();
  // Searches from the end, so of two servers with one id the later added gives the brand, while
  // IndexOfServerId finds the earlier. Testing before decrementing keeps the unsigned index from
  // wrapping: size 3 visits 2, 1, 0.
  for (std::size_t i = servers->size(); i-- > 0;)
    if ((*servers)[i]->ServerId() == id) return (*servers)[i]->Brand();
  return {};
}

// Tries the cheapest source first: a cache that covers the record, then a query already pending,
// then the highest reply ratio, then the shortest wait asked for. Ties keep the earlier server;
// null means the list is empty.
TDccServerRef TDccServerList::GetBestServer(const TDccChecksums& record) const {
  const TDccServers servers = Servers();
  TDccServerRef best;
  // Starts at -1, the score of a cache miss, so a covered record scoring 0 still wins: scores -1,
  // 0, 3 choose the third server.
  int bestScore = -1;
  for (const TDccServerRef& server : *servers) {
    const int score = server->CachedScore(record);
    if (score > bestScore) {
      best = server;
      bestScore = score;
    }
  }
  if (best) return best;
  for (const TDccServerRef& server : *servers)
    if (server->IsPending(record)) return server;
  // Starts at 0, so servers without a nonzero count are passed over here; 30 nonzero of 40 counts
  // is a ratio of 750.
  int bestRatio = 0;
  for (const TDccServerRef& server : *servers) {
    const int ratio = server->ReplyRatio();
    if (ratio > bestRatio) {
      best = server;
      bestRatio = ratio;
    }
  }
  if (best) return best;
  for (const TDccServerRef& server : *servers)
    if (!best || server->WaitMs() < best->WaitMs()) best = server;
  return best;
}

TDccServerRef TDccServerList::RandomServer() const {
  const TDccServers servers = Servers();
  if (servers->empty()) return nullptr;
  return (*servers)[static_cast<std::size_t>(RandomInt(static_cast<int>(servers->size())))];
}

// ---- TSetServerCommaTextThread

TSetServerCommaTextThread::TSetServerCommaTextThread(TDccServerList& list, std::string commaText)
    : FList(list), FCommaText(std::move(commaText)) {
  // The thread frees itself, which is why the list keeps handles and not pointers.
  SetFreeOnTerminate(true);
}

void TSetServerCommaTextThread::Execute() {
  // Passing false makes the look-ups run on this thread instead of starting another.
  CatchAllButAbandonment([&] { FList.SetServerCommaText(false, FCommaText); },
                         // Ends quietly: the list keeps the servers it has.
                         [](const std::string&) {});
}

// The caller shares ownership, so a replaced list lives until its last user lets go, and the
// destructor's wait then falls on that thread.
std::shared_ptr<TDccServerList> GlobalDccServerList() {
  return gGlobalList.Get();
}

// The old list (its threads stopped) goes outside the holder's lock.
void SetGlobalDccServerList(std::shared_ptr<TDccServerList> list) {
  gGlobalList.Set(std::move(list));
}

}  // namespace halvorn
