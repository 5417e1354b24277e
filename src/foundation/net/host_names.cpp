/*
 * Turns dotted text into IPv4 numbers and back, resolves host names, and judges names and
 * addresses by their shape or by whether they belong to this machine. Numbers are mostly kept with
 * their bytes in network order, and 0 stands for no address. A look-up goes from
 * ResolveHostAddress through LookupHostAddresses to a detached helper thread, which leaves its
 * answer in a shared THostLookupState; a caller that runs out of time just walks away. The host
 * name, its qualified form, the two local addresses and the hosts files are cached, each cache
 * under its own mutex, and no mutex of a cache is held while the resolver runs.
 */
#include "foundation/net/host_names.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "foundation/crypto/random_source.h"
#include "foundation/regex/reg_expr.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"

namespace halvorn {

namespace {

constexpr char kLocalHostName[] = "LocalHost";

std::mutex& HostNameMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller holds HostNameMutex for as long as it uses the reference.
std::string& CachedHostName() {
  static std::string name;
  return name;
}

// ---------------------------------------------------------------------------
// Byte layout of the numbers.

std::uint32_t FromBytes(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  const std::uint8_t bytes[4] = {b0, b1, b2, b3};
  std::uint32_t number;
  std::memcpy(&number, bytes, 4);
  return number;
}

void ToBytes(std::uint32_t number, std::uint8_t bytes[4]) {
  std::memcpy(bytes, &number, 4);
}

// The address as an integer with the first byte most significant.
std::uint32_t FromBigEndianValue(std::uint32_t value) {
  return FromBytes(static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value));
}

std::uint32_t ToBigEndianValue(std::uint32_t number) {
  std::uint8_t b[4];
  ToBytes(number, b);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;

// One part of a dotted address. False when it is no number or exceeds 32
// bits (the caller checks the narrower ranges).
bool ParseAddressPart(const std::string& part, std::uint64_t& value) {
  // The prefix picks the base: "10" is 10, "010" is octal 8 and "0x10" is 16. A lone "0" takes the
  // octal way and gives 0; a bare "0x" goes there too and fails at the x.
  value = 0;
  if (part.empty()) return false;
  const char first = part[0];
  if ((first >= '1' && first <= '9') || first == '+' || first == '-') {
    // A negative number is out of every range; "-0" is 0.
    std::int64_t decimal = 0;
    if (!ParseSignedDecimal(part, 0, static_cast<std::int64_t>(kMax32), decimal)) return false;
    value = static_cast<std::uint64_t>(decimal);
    return true;
  }
  if (part.size() > 2 && part[0] == '0' && part[1] == 'x') {
    for (std::size_t i = 2; i < part.size(); ++i) {
      const int digit = HexDigitValue(part[i]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint64_t>(digit);
      // Tested after each digit, so the 64-bit value cannot wrap however long the part is.
      if (value > kMax32) return false;
    }
    return true;
  }
  if (first == '0') {
    for (const char c : part) {
      // OctStrToInt read illegal char: the part is invalid.
      if (c < '0' || c > '7') return false;
      value = value * 8 + static_cast<std::uint64_t>(c - '0');
      if (value > kMax32) return false;
    }
    return true;
  }
  return false;
}

// The usual form, four decimal pieces of up to three digits without a
// leading zero, each up to 255, read in one walk: the pieces read as the
// general rule below reads them.
bool ParsePlainDottedQuad(std::string_view text, std::uint32_t& number) {
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int piece = 0; piece < 4; ++piece) {
    if (piece > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    std::uint32_t part = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
      part = part * 10 + static_cast<std::uint32_t>(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0')) return false;
    value = (value << 8) | part;
  }
  if (i != text.size()) return false;
  number = FromBigEndianValue(value);
  return true;
}

bool ParseDottedAddress(const std::string& text, std::uint32_t& number) {
  number = 0;
  if (text.empty()) return false;
  if (ParsePlainDottedQuad(text, number)) return true;
  std::string body = text;
  // One closing dot is allowed, as in "10.0.0.1."; a second one leaves an empty part, which is
  // refused.
  if (body.back() == '.') body.pop_back();
  if (body.empty()) return false;
  std::uint64_t parts[4];
  int count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = body.find('.', start);
    const std::string part = body.substr(start, dot == std::string::npos ? dot : dot - start);
    // Must come before the part is stored, as parts has room for four.
    if (count == 4) return false;
    if (!ParseAddressPart(part, parts[count])) return false;
    ++count;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::uint64_t value = 0;
  switch (count) {
    case 1:
      value = parts[0];
      break;
    case 2:
      if (parts[0] > 255 || parts[1] > 0xFFFFFF) return false;
      value = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 255 || parts[1] > 255 || parts[2] > 0xFFFF) return false;
      value = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) return false;
        value = (value << 8) | parts[i];
      }
      break;
  }
  number = FromBigEndianValue(static_cast<std::uint32_t>(value));
  return true;
}

// ---------------------------------------------------------------------------
// Look-ups on helper threads.

}  // namespace

// What one resolver call found; outside the file's private namespace, as a
// look-up's handle holds it. Shared by the helper thread and whoever waits for
// it, so either may go first.
struct THostLookupState {
  // Guards all the fields below. The helper thread fills them under one lock together with
  // Finished, so a reader that holds the lock and sees Finished has the whole answer.
  std::mutex Mutex;
  std::condition_variable DoneSignal;
  bool Finished = false;
  // -1 until the call has ended, then 0 for success or a socket error code.
  int Code = -1;
  TInAddrArray Addresses;
  std::vector<std::string> Aliases;
  std::string Canonical;
};

namespace {

// Bounds on what one answer may bring (the resolver's own buffer bounds it
// too; these keep a hostile hosts file from making a giant list).
constexpr std::size_t kMaxAnswerBuffer = 1 << 20;
constexpr std::size_t kMaxAnswerItems = 4096;

// The resolver reports through its own set of codes; the rest of this code knows only socket
// errors, which SocketErrorToDNSResult sorts further.
int HostErrorToSocketError(int hostError) {
  switch (hostError) {
    case HOST_NOT_FOUND:
      return kSockErrHostNotFound;
    case TRY_AGAIN:
      return kSockErrTryAgain;
    case NO_RECOVERY:
      return kSockErrNoRecovery;
    case NO_DATA:
      return kSockErrNoData;
    default:
      return kSockErrNetworkDown;
  }
}

// Works on local variables and takes the lock only to hand over. The resolver call can block for
// long, and a waiter needs the same mutex to return from its timed wait.
void ResolveOnThisThread(const std::string& name, THostLookupState& state) {
  int code = kSockErrNetworkDown;
  TInAddrArray addresses;
  std::vector<std::string> aliases;
  std::string canonical;
  // c_str() would end at the zero byte, and the shorter name before it would be looked up instead.
  if (name.find('\0') != std::string::npos) {
    code = kSockErrHostNotFound;  // no host can have such a name
  } else {
    std::vector<char> buffer(1024);
    while (true) {
      hostent entry{};
      hostent* result = nullptr;
      int hostError = 0;
      const int rc =
          gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &hostError);
      // The buffer doubles from 1024 bytes up to 1 MiB. If even that is too small, the call falls
      // through to the error case below.
      if (rc == ERANGE && buffer.size() < kMaxAnswerBuffer) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (result == nullptr) {
        code = rc == 0 || rc == ENOENT ? HostErrorToSocketError(hostError)
               : hostError != 0        ? HostErrorToSocketError(hostError)
                                       : kSockErrNetworkDown;
        break;
      }
      code = 0;
      // The entry's pointers lead into buffer, so the name, addresses and aliases are copied
      // before it goes.
      if (result->h_name != nullptr) canonical = result->h_name;
      if (result->h_addrtype == AF_INET && result->h_length == 4 && result->h_addr_list) {
        for (char** p = result->h_addr_list; *p && addresses.size() < kMaxAnswerItems; ++p) {
          std::uint32_t number;
          // The bytes are already in network order, the same layout FromBytes makes, so they are
          // copied unswapped.
          std::memcpy(&number, *p, 4);
          addresses.push_back(number);
        }
      }
      if (result->h_aliases) {
        for (char** p = result->h_aliases; *p && aliases.size() < kMaxAnswerItems; ++p) {
          aliases.emplace_back(*p);
        }
      }
      break;
    }
  }
  std::lock_guard<std::mutex> lock(state.Mutex);
  state.Code = code;
  state.Addresses = std::move(addresses);
  state.Aliases = std::move(aliases);
  state.Canonical = std::move(canonical);
  state.Finished = true;
  state.DoneSignal.notify_all();
}

// Starts the resolver for the name on a detached helper thread. Raises
// std::system_error when no thread can be started.
std::shared_ptr<THostLookupState> StartResolver(const std::string& name) {
  auto state = std::make_shared<THostLookupState>();
  // The thread holds its own share of the state and its own copy of the name. A caller may time
  // out and return at once; the state lives until the resolver call has ended.
  std::thread([state, name] { ResolveOnThisThread(name, *state); }).detach();
  return state;
}

// The caller holds the state's mutex. Entries are added to what the lists already contain.
void AppendAnswer(const THostLookupState& state, TInAddrArray& addresses, TStringList& aliases) {
  addresses.insert(addresses.end(), state.Addresses.begin(), state.Addresses.end());
  for (const auto& alias : state.Aliases) aliases.Add(alias);
}

// The cached addresses of the own host and of "LocalHost". Known with Address
// 0 means a look-up was made and found nothing.
struct CachedAddress {
  bool Known = false;
  std::uint32_t Address = 0;
};

// The mutex must be free while HostToIP runs: LookupHostAddresses locks it as well, and a second
// lock on the same thread would hang.
struct AddressCache {
  std::mutex Mutex;
  CachedAddress OwnHost;
  CachedAddress LocalHost;
};

AddressCache& Cache() {
  static AddressCache cache;
  return cache;
}

enum class CachedName { None, OwnHost, LocalHost };

// LocalHost is tested first because GetHostNameOrLocal gives that same name when the system has
// none; both then share the LocalHost entry.
CachedName WhichCachedName(const std::string& name) {
  if (SameText1252(name, kLocalHostName)) return CachedName::LocalHost;
  if (SameText1252(name, GetHostNameOrLocal())) return CachedName::OwnHost;
  return CachedName::None;
}

// CachedName::None would also land on the own host's entry, so LookupHostAddresses tests for it
// first. LocalNameAddress is called with the two local names only.
CachedAddress& CacheEntry(AddressCache& cache, CachedName which) {
  return which == CachedName::LocalHost ? cache.LocalHost : cache.OwnHost;
}

// The address of the own host or "LocalHost" for the local-host tests: from
// the cache, or looked up once with 5000 ms and remembered whatever came of
// it. 0 when nothing was found.
std::uint32_t LocalNameAddress(const std::string& name) {
  const CachedName which = WhichCachedName(name);
  {
    std::lock_guard<std::mutex> lock(Cache().Mutex);
    const CachedAddress& entry = CacheEntry(Cache(), which);
    if (entry.Known) return entry.Address;
  }
  const std::uint32_t address = HostToIP(name, 5000);
  std::lock_guard<std::mutex> lock(Cache().Mutex);
  CachedAddress& entry = CacheEntry(Cache(), which);
  // Another thread may have finished the same look-up in the meantime. An address already found
  // stays, and a look-up without result never overwrites it.
  if (!entry.Known || entry.Address == 0) {
    entry.Known = true;
    if (address != 0) entry.Address = address;
  }
  return entry.Address;
}

// The one shared driven look-up.
std::mutex& SharedLookupMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller holds SharedLookupMutex. Replacing or resetting the pointer does not stop a running
// helper thread, which has its own share.
std::shared_ptr<THostLookupState>& SharedLookup() {
  static std::shared_ptr<THostLookupState> state;
  return state;
}

}  // namespace

// Owned by whoever called StartHostLookup, and freed by EndHostLookup.
struct THostLookup {
  std::shared_ptr<THostLookupState> State;
};

// ---------------------------------------------------------------------------

TDNSResult SocketErrorToDNSResult(int code) {
  // An unknown host or one without data counts as dns_NoError: the question was answered, only
  // without an address. Callers therefore have to look at the address as well as at the result.
  switch (code) {
    case 0:
    case 10000:
    case kSockErrHostNotFound:
    case kSockErrNoRecovery:
    case kSockErrNoData:
      return dns_NoError;
    case kSockErrHostDown:
      return dns_NoContactServer;
    case -2:
      return dns_BadResultReturned;
    case kSockErrTimedOut:
    case kSockErrTryAgain:
      return dns_Timeout;
    case -1:
      return dns_NotPerformed;
    default:
      return dns_InternalError;
  }
}

// Not a full inverse of the function above. kSockErrTryAgain becomes dns_Timeout and comes back as
// kSockErrTimedOut, and an unknown host comes back as 0.
int DNSResultToSocketError(int result) {
  switch (result) {
    case dns_NoError:
      return 0;
    case dns_NoContactServer:
      return kSockErrHostDown;
    case dns_BadResultReturned:
      return -2;
    case dns_Timeout:
      return kSockErrTimedOut;
    case dns_InternalError:
      return kSockErrNetworkDown;
    case dns_NotPerformed:
      return -1;
    default:
      return kSockErrInProgress;
  }
}

std::string IPToStr(std::uint32_t address) {
  std::uint8_t b[4];
  ToBytes(address, b);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string IPToStr2(std::uint32_t address) {
  return IPToStr(address);
}

std::uint32_t StrToIP(const std::string& text) {
  std::uint32_t number;
  return ParseDottedAddress(text, number) ? number : 0;
}

bool IsIPAddress(const std::string& text) {
  std::uint32_t number;
  return ParseDottedAddress(text, number);
}

bool ParseIPAddress(const std::string& text, std::uint32_t& address) {
  if (ParseDottedAddress(text, address)) return true;
  address = 0;
  return false;
}

std::string ReverseDottedLabels(const std::string& text) {
  if (text.empty()) return text;
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string result;
  result.reserve(text.size());
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    if (it != labels.rbegin()) result += '.';
    result += *it;
  }
  return result;
}

std::string IPToReversedText(std::uint32_t address) {
  return ReverseDottedLabels(IPToStr(address));
}

std::uint32_t HexToIP(const std::string& text) {
  std::string digits = text;
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  std::uint32_t number = 0;
  for (int i = 0; i < 4; ++i) {
    const int high = HexDigitValue(digits[2 * i]);
    const int low = HexDigitValue(digits[2 * i + 1]);
    const std::uint32_t byte = (high < 0 || low < 0) ? 0 : static_cast<std::uint32_t>(high * 16 + low);
    number = (number << 8) | byte;
  }
  return number;
}

std::uint16_t SwapBytes16(std::uint16_t value) {
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

bool IsIPInRange(const std::string& address, const std::string& low, const std::string& high) {
  std::uint32_t a, l, h;
  if (!ParseDottedAddress(address, a) || !ParseDottedAddress(low, l) ||
      !ParseDottedAddress(high, h)) {
    return false;
  }
  if (l == 0 && a == h) return true;
  if (h == 0 && a == l) return true;
  const std::uint32_t av = ToBigEndianValue(a);
  return ToBigEndianValue(l) <= av && av <= ToBigEndianValue(h);
}

std::uint32_t RandomLoopbackAddress() {
  return FromBytes(127, static_cast<std::uint8_t>(RandomInt(255)),
                   static_cast<std::uint8_t>(RandomInt(255)),
                   static_cast<std::uint8_t>(RandomInt(255)));
}

// ---------------------------------------------------------------------------

TDNSResult LookupHostAddresses(const std::string& name, TInAddrArray& addresses,
                               TStringList& aliases, int timeoutMs) {
  addresses.clear();
  aliases.Clear();
  const CachedName which = WhichCachedName(name);
  if (which != CachedName::None) {
    std::lock_guard<std::mutex> lock(Cache().Mutex);
    const CachedAddress& entry = CacheEntry(Cache(), which);
    // A cached address is returned even when the time-out is 0, without aliases and with
    // dns_NotPerformed, as the resolver was not asked. That result is thus no failure when an
    // address came with it.
    if (entry.Address != 0) {
      addresses.push_back(entry.Address);
      return dns_NotPerformed;
    }
  }
  if (timeoutMs < 1) return dns_Timeout;

  // One fixed end for the whole wait: an early wake-up goes round the loop again without
  // prolonging it.
  const std::int64_t deadline = SteadyMilliseconds() + timeoutMs;
  int code = -1;
  std::shared_ptr<THostLookupState> state;
  try {
    state = StartResolver(name);
  } catch (const std::exception&) {
    code = kSockErrNetworkDown;
  }
  if (state) {
    std::unique_lock<std::mutex> lock(state->Mutex);
    while (!state->Finished) {
      const std::int64_t left = deadline - SteadyMilliseconds();
      if (left <= 0) break;
      state->DoneSignal.wait_for(lock, std::chrono::milliseconds(left));
    }
    if (state->Finished) {
      code = state->Code;
      AppendAnswer(*state, addresses, aliases);
    }
  }
  // Still -1 means that the answer did not come in time. The helper thread may go on, but its
  // answer is no longer read here.
  if (code == -1) code = kSockErrTimedOut;

  if (which != CachedName::None && !addresses.empty()) {
    std::lock_guard<std::mutex> lock(Cache().Mutex);
    CachedAddress& entry = CacheEntry(Cache(), which);
    // Only a found address is remembered here, and an earlier one is kept. A failure is not noted,
    // so the next call asks again; LocalNameAddress is the one that remembers failures.
    if (entry.Address == 0) {
      entry.Known = true;
      entry.Address = addresses.front();
    }
  }
  return SocketErrorToDNSResult(code);
}

TDNSResult ResolveHostAddress(const std::string& name, std::uint32_t& address, int timeoutMs) {
  address = 0;
  std::uint32_t direct;
  if (ParseDottedAddress(name, direct) && direct != 0) {
    address = direct;
    return dns_NoError;
  }
  TInAddrArray addresses;
  TStringList aliases;
  const TDNSResult result = LookupHostAddresses(name, addresses, aliases, timeoutMs);
  if (!addresses.empty()) address = addresses.front();
  return result;
}

bool ResolveHost(const std::string& name, std::uint32_t& address, int timeoutMs) {
  // The result is left aside on purpose: it is dns_NotPerformed for a cached address and can be
  // dns_NoError for an unknown host. The address alone tells whether something was found.
  ResolveHostAddress(name, address, timeoutMs);
  return address != 0;
}

std::uint32_t HostToIP(const std::string& name, int timeoutMs) {
  std::uint32_t address = 0;
  ResolveHostAddress(name, address, timeoutMs);
  return address;
}

// Returns without waiting for the answer and without asking the address cache. A shared look-up
// leaves the handle null and takes the place of the previous shared one; otherwise the caller owns
// the handle.
bool StartHostLookup(const std::string& name, THostLookup*& handle, bool shared) {
  handle = nullptr;
  std::shared_ptr<THostLookupState> state;
  try {
    state = StartResolver(name);
  } catch (const std::exception&) {
    return false;
  }
  if (shared) {
    std::lock_guard<std::mutex> lock(SharedLookupMutex());
    SharedLookup() = std::move(state);
    return true;
  }
  handle = new THostLookup{std::move(state)};
  return true;
}

// False means still running, with code -1. A null handle counts as finished with an error, so that
// a polling loop ends. The answer is appended at each call that finds it finished, so stop polling
// after the first true or the entries are doubled.
bool PollHostLookup(THostLookup* handle, TInAddrArray& addresses, TStringList& aliases, int& code) {
  if (handle == nullptr || !handle->State) {
    code = kSockErrNetworkDown;
    return true;
  }
  code = -1;
  THostLookupState& state = *handle->State;
  std::lock_guard<std::mutex> lock(state.Mutex);
  if (!state.Finished) return false;
  code = state.Code;
  AppendAnswer(state, addresses, aliases);
  return true;
}

// May be called while the resolver is still running, as the helper thread keeps the state alive. A
// null handle does nothing.
void EndHostLookup(THostLookup* handle) {
  delete handle;
}

// ---------------------------------------------------------------------------

std::string GetHostNameOrLocal() {
  std::lock_guard<std::mutex> lock(HostNameMutex());
  std::string& cached = CachedHostName();
  // The fallback name is not final: while it is cached, each call asks the system again and takes
  // a real name once there is one. A real name stays until FinalizeHostNames.
  if (cached.empty() || cached == kLocalHostName) {
    char buffer[256];
    std::memset(buffer, 0, sizeof(buffer));
    // One byte is kept back so that a truncated name is still terminated.
    if (gethostname(buffer, sizeof(buffer) - 1) == 0 && buffer[0] != '\0') {
      cached.assign(buffer, strnlen(buffer, sizeof(buffer) - 1));
    }
    if (cached.empty()) cached = kLocalHostName;
  }
  return cached;
}

std::string LocalHostName() {
  return kLocalHostName;
}

std::string LinkHostName() {
  return "127.0.0.1";
}

namespace {

// The fully qualified name found for the own host name, and which host name
// that was.
struct TQualifiedName {
  std::mutex Mutex;
  // Known with an empty Name means that the look-up brought no qualified name.
  bool Known = false;
  std::string For;
  std::string Name;
};
TQualifiedName& QualifiedName() {
  static TQualifiedName name;
  return name;
}

}  // namespace

std::string GetFullyQualifiedHostName() {
  const std::string host = GetHostNameOrLocal();
  if (host.find('.') != std::string::npos) return host;
  TQualifiedName& cache = QualifiedName();
  {
    std::lock_guard<std::mutex> lock(cache.Mutex);
    // The name is compared as well, so a host name that has changed since leads to a new look-up.
    if (cache.Known && cache.For == host) return cache.Name;
  }
  std::string found;
  try {
    const std::shared_ptr<THostLookupState> state = StartResolver(host);
    std::unique_lock<std::mutex> lock(state->Mutex);
    state->DoneSignal.wait_for(lock, std::chrono::milliseconds(5000),
                               [&] { return state->Finished; });
    // After 5 s without an answer found stays empty, just as after an error.
    if (state->Finished && state->Code == 0) found = state->Canonical;
  } catch (const std::exception&) {
    found.clear();
  }
  // A canonical name without a dot is no more qualified than the host name itself.
  if (found.find('.') == std::string::npos) found.clear();
  std::lock_guard<std::mutex> lock(cache.Mutex);
  // An empty result is remembered too; otherwise each call on a machine without a qualified name
  // could wait the full 5 s again.
  cache.Known = true;
  cache.For = host;
  cache.Name = found;
  return found;
}

bool IsLocalHost(std::uint32_t address) {
  // The first number has at most three digits, so text that starts with "127" is the whole
  // 127.x.x.x block. This also spares loopback addresses the look-ups below, each of which can
  // take up to 5 s the first time.
  if (IPToStr(address).rfind("127", 0) == 0) return true;
  // A look-up that found nothing gives 0, which must not count as a match.
  if (address == 0) return false;
  if (address == LocalNameAddress(kLocalHostName)) return true;
  if (address == LocalNameAddress(GetHostNameOrLocal())) return true;
  const std::uint32_t own = OwnIPAddress.load();
  return own != 0 && own == address;
}

namespace {

// The IPv4 addresses of this machine's interfaces, read again when a second
// has passed: addresses come and go with the networks, and a crowd of
// connections from another machine would otherwise ask the kernel for every
// interface once each.
bool IsInterfaceAddress(const std::string& text) {
  static std::mutex mutex;
  static std::vector<std::string> addresses;
  static std::int64_t readMs = -1;
  // Held while the interfaces are read, so that threads arriving together share one reading.
  std::lock_guard<std::mutex> lock(mutex);
  const std::int64_t now = SteadyMilliseconds();
  if (readMs < 0 || now - readMs >= 1000) {
    addresses.clear();
    ifaddrs* list = nullptr;
    // readMs keeps its old value on failure, so the next call tries again at once instead of using
    // an empty list for a second.
    if (::getifaddrs(&list) != 0) return false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // An interface without an address has a null ifa_addr.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (address->sin_addr.s_addr != 0) addresses.push_back(IPToStr(address->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    readMs = now;
  }
  return std::find(addresses.begin(), addresses.end(), text) != addresses.end();
}

}  // namespace

bool IsLocalHostAddress(const std::string& text) {
  if (text == "::1") return true;
  if (!IsIPAddress(text)) return false;
  if (text.rfind("127", 0) == 0) return true;
  const std::uint32_t own = LocalNameAddress(GetHostNameOrLocal());
  if (own != 0 && text == IPToStr(own)) return true;
  const std::uint32_t local = LocalNameAddress(kLocalHostName);
  if (local != 0 && text == IPToStr(local)) return true;
  // The host name often names only 127.0.1.1: the interfaces know the rest.
  return IsInterfaceAddress(text);
}

// Each lock but the last is released before the next is taken, so no two are held together. The
// caches fill again when they are next asked; the hosts files and the interface list are kept.
void FinalizeHostNames() {
  {
    std::lock_guard<std::mutex> lock(SharedLookupMutex());
    SharedLookup().reset();
  }
  {
    std::lock_guard<std::mutex> lock(Cache().Mutex);
    Cache().OwnHost = {};
    Cache().LocalHost = {};
  }
  {
    std::lock_guard<std::mutex> lock(QualifiedName().Mutex);
    QualifiedName().Known = false;
  }
  std::lock_guard<std::mutex> lock(HostNameMutex());
  CachedHostName().clear();
}

// ---------------------------------------------------------------------------

bool IsValidDomainName(std::string_view text) {
  // Read as lower-cased, without the copy: lower-casing makes letters of the
  // letters A to Z alone, and no other byte passes.
  if (text.size() <= 3 || text[0] == '.') return false;
  if (text.find('.') == std::string_view::npos || text.find("..") != std::string_view::npos) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '@';
    if (!ok) return false;
  }
  const std::string_view last = text.substr(text.rfind('.') + 1);
  if (last.size() < 2) return false;
  for (const char c : last) {
    if (c >= '0' && c <= '9') return false;
  }
  return true;
}

// Counts equal labels from the left, ignoring case: "mail.example.com" and "Mail.example.org" give
// 2, while "a.example.com" and "b.example.com" give 0.
int CountCommonLeadingLabels(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return 0;
  std::size_t ia = 0, ib = 0;
  int count = 0;
  // The index passes the size once the last label is done. Equal to the size it stands after a
  // closing dot, where one more, empty label is compared: "a." with itself gives 2.
  while (ia <= a.size() && ib <= b.size()) {
    std::size_t ea = a.find('.', ia);
    std::size_t eb = b.find('.', ib);
    if (ea == std::string::npos) ea = a.size();
    if (eb == std::string::npos) eb = b.size();
    if (!SameText1252(std::string_view(a).substr(ia, ea - ia),
                      std::string_view(b).substr(ib, eb - ib))) {
      break;
    }
    ++count;
    ia = ea + 1;
    ib = eb + 1;
  }
  return count;
}

namespace {

// The whole-name match of the name-shape tests: dot matches line breaks,
// greedy quantifiers, case counts; true only when the leftmost match covers
// the whole name.
class WholeMatcher {
 public:
  explicit WholeMatcher(const char* pattern) {
    FRegExpr.SetModifier(2, false);  // r
    FRegExpr.SetModifier(3, true);   // s
    FRegExpr.SetModifier(4, true);   // g
    FRegExpr.SetExpression(pattern);
  }
  bool MatchesWhole(const std::string& name) {
    if (!FRegExpr.Exec(name)) return false;
    // Positions count from 1. The patterns carry no anchors, so this comparison is what ties them
    // to the whole name: "ppp[0-9]+" accepts "ppp12" but not "ppp12.example.net", where it covers
    // only the first 5 characters.
    return FRegExpr.SubMatchStart(0) == 1 &&
           FRegExpr.SubMatchLength(0) == static_cast<int>(name.size());
  }

 private:
  TRegExpr FRegExpr;
};

// Tried from the top until one covers the whole name, so the order affects only the speed. Case
// counts: write letters as the names to be tested have them.
const char* const kDynamicPatterns[] = {
    "\\dpool\\d*\\S*\\x2E\\S*\\x2E{1}",
    "[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "host\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "[0-9]+\\-[0-9]+",
    "adsl\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "ip[0-9]+",
    "ip\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "pc[0-9]+",
    ".*[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    ".*[0-9]+\\-[0-9]+",
    "h[0-9]+",
    "host\\-[0-9]+",
    ".+\\-[0-9]+\\-[0-9]+",
    "ppp[0-9]+",
    "user[0-9]+",
    "dsl\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "ip[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "ip[0-9]+\\-[0-9]+",
    "ppp\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "dhcp[0-9]+",
    "dial\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "dhcp[0-9]+\\-[0-9]+",
    "adsl\\-[0-9]+\\-[0-9]+",
    "ip\\-[0-9]+\\-[0-9]+",
    "adsl[0-9]+",
    "ppp[0-9]+\\-[0-9]+",
    "host[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "h[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "dsl\\-[0-9]+\\-[0-9]+",
    "dsl[0-9]+\\-[0-9]+",
    "host\\-[0-9]+\\-[0-9]+",
    "host[0-9]+\\-[0-9]+",
    "dhcp\\-[0-9]+\\-[0-9]+",
    "adsl\\-[0-9]+",
    "ppp\\-[0-9]+",
    "ip\\-[0-9]+",
    "dsl\\-[0-9]+",
    "dsl[0-9]+",
    "chello[0-9]+",
    ".*\\-[0-9]+\\-[0-9]+",
    "server[0-9]+",
    "pc[0-9]+\\-[0-9]+",
    "dialup[0-9]+",
    "cm[0-9]+",
    "cable[0-9]+\\-[0-9]+",
    "ppp\\-[0-9]+\\-[0-9]+",
    "dialup\\-[0-9]+",
    "cable\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "lan\\-[0-9]+\\-[0-9]+",
    "dhcp\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "d[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "client\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "adsl[0-9]+\\-[0-9]+",
    "[0-9]+\\-[0-9]+\\-[0-9]+",
    "ts[0-9]+\\-[0-9]+",
    "srv[0-9]+",
    "pc\\-[0-9]+\\-[0-9]+",
    "pc\\-[0-9]+",
    "net[0-9]+\\-[0-9]+",
    "isdn\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "dyn[0-9]+\\-[0-9]+",
    "dial\\-[0-9]+",
    "cs[0-9\\-]+",
    "cpe[0-9\\-]+",
    "cable\\-[0-9]+",
    "c[0-9]+\\-[0-9]+",
    "[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}.*",
    ".+\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "ws[0-9]+\\-[0-9]+",
    "ws[0-9]+",
    "user\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "resnet[0-9]+\\-[0-9]+",
    "port\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "node[0-9]+",
    "dyn\\-[0-9]+\\-[0-9]+",
    "dyn[0-9]+",
    "du\\-[0-9]+\\-[0-9]+",
    "du[0-9]+",
    "dialup\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "dial[0-9]+\\-[0-9]+",
    "dial[0-9]+",
    "customer\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}",
    "cust[0-9]+\\-[0-9]+",
    "cable\\-[0-9]+\\-[0-9]+",
    "adsl\\-[0-9]+\\-[0-9]+.*",
};

// The compiled name patterns, one set per thread (an engine object serves one
// thread at a time).
struct NameMatchers {
  WholeMatcher Loopback127{"127\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}"};
  WholeMatcher Private192{"192\\-[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}"};
  WholeMatcher FourNumbers{
      "\\d{1,3}(\\W|_)\\d{1,3}(\\W|_)\\d{1,3}(\\W|_)\\d{1,3}\\S*\\x2E{1}\\S{1}"};
  WholeMatcher FourNumbersLocal{
      "(127|192)(\\W|_)\\d{1,3}(\\W|_)\\d{1,3}(\\W|_)\\d{1,3}\\S*\\x2E{1}\\S{1}"};
  WholeMatcher WebmailRelay{
      "\\S{2,3}\\d\\S{0,5}-\\S{2,6}\\d{1,5}\\.\\S{1,5}\\d{1,5}\\.hotmail\\x2Ecom"};
  std::vector<std::unique_ptr<WholeMatcher>> Dynamic;

  NameMatchers() {
    for (const char* pattern : kDynamicPatterns) {
      Dynamic.push_back(std::make_unique<WholeMatcher>(pattern));
    }
  }
};

NameMatchers& Matchers() {
  // The first use on a thread compiles the whole set, which then lives as long as the thread.
  thread_local NameMatchers matchers;
  return matchers;
}

}  // namespace

bool IsDynamicHostName(const std::string& name) {
  if (name.empty() || IsIPAddress(name)) return false;
  NameMatchers& m = Matchers();
  // Must come before the list: its second pattern would otherwise call "192-168-1-5" or
  // "127-0-0-1" dynamic.
  if (m.Loopback127.MatchesWhole(name) || m.Private192.MatchesWhole(name)) return false;
  // A hit here settles the answer either way, and the list is not asked.
  if (m.FourNumbers.MatchesWhole(name)) return !m.FourNumbersLocal.MatchesWhole(name);
  for (const auto& matcher : m.Dynamic) {
    if (matcher->MatchesWhole(name)) return true;
  }
  return false;
}

bool IsWebmailRelayHostName(const std::string& name) {
  // A whole match ends with the pattern's literal tail: every Received line
  // a message carries is asked, and hardly one ends so.
  static constexpr std::string_view kTail = ".hotmail.com";
  // The tail test ignores case and only weeds names out. The pattern decides in the end, and there
  // case counts.
  if (name.size() < kTail.size() ||
      !SameText1252(std::string_view(name).substr(name.size() - kTail.size()), kTail))
    return false;
  if (IsIPAddress(name)) return false;
  return Matchers().WebmailRelay.MatchesWhole(name);
}

void KeepMailServerHostNames(TStringList& list) {
  // Runs from the end, as Delete moves up the lines behind the deleted one. The reference to the
  // line is not used after the deletion.
  for (int i = list.Count() - 1; i >= 0; --i) {
    const std::string& line = list[i];
    const bool keep = StartsText1252(line, "Mail") || StartsText1252(line, "POP") ||
                      StartsText1252(line, "smtp") || StartsText1252(line, "MX.");
    if (!keep) list.Delete(i);
  }
}

namespace {

bool UnderInvalidName(const std::string& host) {
  const std::string lower = LowerCase1252(host);
  // ".invalid" has 8 characters, so a longer name has something before the dot. A name such as
  // "notinvalid" does not count.
  return lower == "invalid" || (lower.size() > 8 && lower.ends_with(".invalid"));
}

// A hosts file as last read: its names (lower case) and their first IPv4
// address, kept while the file's identity, size and times stay the same.
struct THostsFile {
  dev_t Device = 0;
  ino_t Inode = 0;
  // No real file has this size, so a new entry never passes as unchanged and is read the first
  // time.
  off_t Size = -1;
  timespec Modified{};
  timespec Changed{};
  std::unordered_map<std::string, std::uint32_t> Addresses;
};

bool HostsFileSameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Device and inode reveal a file that was replaced by another one, and the change time reveals an
// edit after which the modification time was set back.
bool HostsFileUnchanged(const THostsFile& file, const struct stat& st) {
  return file.Device == st.st_dev && file.Inode == st.st_ino && file.Size == st.st_size &&
         HostsFileSameTime(file.Modified, st.st_mtim) && HostsFileSameTime(file.Changed, st.st_ctim);
}

void ParseHostsFile(std::istream& in, THostsFile& file) {
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string address;
    if (!(fields >> address)) continue;
    // IPv4 lines in the plain dotted form only.
    if (std::count(address.begin(), address.end(), '.') != 3 || !IsIPAddress(address)) continue;
    const std::uint32_t number = StrToIP(address);
    std::string alias;
    while (fields >> alias) file.Addresses.emplace(LowerCase1252(alias), number);  // first wins
  }
}

std::mutex HostsLock;  // a leaf
// The caller holds HostsLock, also while it uses an entry.
std::map<std::string, THostsFile>& HostsFiles() {
  static std::map<std::string, THostsFile> files;
  return files;
}

}  // namespace

bool IsUnderInvalidDomain(const std::string& host) { return UnderInvalidName(host); }

std::uint32_t LookupHostsFile(const std::string& name, const std::string& path) {
  // Every message may ask: the file is read again only when it changed.
  struct stat st {};
  // Taken before the file is read: if it changes in between, the kept stamps are the old ones and
  // the next call reads it again.
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string wanted = LowerCase1252(name);
  std::lock_guard<std::mutex> guard(HostsLock);
  THostsFile& cached = HostsFiles()[path];
  if (!HostsFileUnchanged(cached, st)) {
    std::ifstream in(path);
    if (!in) {
      // Drops the new or outdated entry, so that no old address is given out and the next call
      // tries to open the file again. The reference cached is dead from here on.
      HostsFiles().erase(path);
      return 0;
    }
    THostsFile fresh;
    fresh.Device = st.st_dev;
    fresh.Inode = st.st_ino;
    fresh.Size = st.st_size;
    fresh.Modified = st.st_mtim;
    fresh.Changed = st.st_ctim;
    ParseHostsFile(in, fresh);
    cached = std::move(fresh);
  }
  const auto found = cached.Addresses.find(wanted);
  return found == cached.Addresses.end() ? 0 : found->second;
}

TDNSResult ResolveServiceHost(const std::string& host, std::uint32_t& address, int timeoutMs) {
  address = 0;
  if (host.empty()) return dns_NoError;
  if (IsIPAddress(host)) {
    address = StrToIP(host);
    return dns_NoError;
  }
  // Such a name never goes to the resolver. If the hosts file does not know it, the address stays
  // 0 with dns_NoError, as for an empty host, so the caller has to test the address.
  if (UnderInvalidName(host)) {
    address = LookupHostsFile(host);
    return dns_NoError;
  }
  return ResolveHostAddress(host, address, timeoutMs);
}

}  // namespace halvorn
