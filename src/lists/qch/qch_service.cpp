#include "lists/qch/qch_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/time/clock.h"
#include "lists/qch/qch_identity.h"
#include "lists/qch/qch_udp.h"

namespace halvorn {

namespace {

constexpr std::int64_t kBackOffMs = 60000;

struct TServiceState {
  std::mutex Lock;  // a leaf
  std::string Host = kQchServiceHost;
  int TcpPort = kQchServicePort;
  int UdpPort = kQchServicePort;
};

TServiceState& Service() {
  static TServiceState state;
  return state;
}

std::atomic<bool> HostNotFoundLogged{false};
std::atomic<bool> HaveFailure{false};
std::atomic<std::int64_t> LastFailure{0};

bool IsUnderInvalid(const std::string& host) {
  const std::string lower = LowerCase1252(host);
  return lower == "invalid" || (lower.size() > 8 && lower.ends_with(".invalid"));
}

// A hosts file as last read: its names (lower case) and their first IPv4
// address, kept while the file's identity, size and times stay the same.
struct THostsFile {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = -1;
  timespec Modified{};
  timespec Changed{};
  std::unordered_map<std::string, std::uint32_t> Addresses;
};

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Unchanged(const THostsFile& file, const struct stat& st) {
  return file.Device == st.st_dev && file.Inode == st.st_ino && file.Size == st.st_size &&
         SameTime(file.Modified, st.st_mtim) && SameTime(file.Changed, st.st_ctim);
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
std::map<std::string, THostsFile>& HostsFiles() {
  static std::map<std::string, THostsFile> files;
  return files;
}

}  // namespace

std::string QchServiceHost() {
  std::lock_guard<std::mutex> guard(Service().Lock);
  return Service().Host;
}

int QchTcpPort() {
  std::lock_guard<std::mutex> guard(Service().Lock);
  return Service().TcpPort;
}

int QchUdpPort() {
  std::lock_guard<std::mutex> guard(Service().Lock);
  return Service().UdpPort;
}

std::uint32_t LookupHostsFile(const std::string& name, const std::string& path) {
  // Every message may ask: the file is read again only when it changed.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string wanted = LowerCase1252(name);
  std::lock_guard<std::mutex> guard(HostsLock);
  THostsFile& cached = HostsFiles()[path];
  if (!Unchanged(cached, st)) {
    std::ifstream in(path);
    if (!in) {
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

std::uint32_t ResolveQchHost(const std::string& host, int timeoutMs) {
  if (host.empty()) return 0;
  if (IsIPAddress(host)) return StrToIP(host);
  if (IsUnderInvalid(host)) return LookupHostsFile(host);
  std::uint32_t address = 0;
  ResolveHostAddress(host, address, timeoutMs);
  return address;
}

void ReportQchHostNotFound() {
  if (HostNotFoundLogged.exchange(true)) return;
  Log("QCH", "Central service host not found", 6, true);
}

bool QchConnectBlocked() {
  if (!HaveFailure.load()) return false;
  return SteadyMilliseconds() - LastFailure.load() < kBackOffMs;
}

void RecordQchConnectFailure() {
  LastFailure.store(SteadyMilliseconds());
  HaveFailure.store(true);
}

void InitializeQchModule() {
  LoadQchIdentity();
  StartQchUdp();
}

void FinalizeQchModule() {
  EndQchUdp();
}

void ResetQchStateForTests() {
  HaveFailure.store(false);
  LastFailure.store(0);
  HostNotFoundLogged.store(false);
  SetQchIdentity(0, "");
  SetQchUdpPollIntervalForTests(-1);
  EndQchUdp();
  StartQchUdp();
}

ScopedQchServiceForTests::ScopedQchServiceForTests(const std::string& host, int tcpPort,
                                                   int udpPort) {
  {
    std::lock_guard<std::mutex> guard(Service().Lock);
    Service().Host = host;
    Service().TcpPort = tcpPort;
    Service().UdpPort = udpPort;
  }
  ResetQchStateForTests();
}

ScopedQchServiceForTests::~ScopedQchServiceForTests() {
  {
    std::lock_guard<std::mutex> guard(Service().Lock);
    Service().Host = kQchServiceHost;
    Service().TcpPort = kQchServicePort;
    Service().UdpPort = kQchServicePort;
  }
  ResetQchStateForTests();
}

void AgeQchBackOffForTests(int ms) {
  LastFailure.fetch_sub(ms);
}

}  // namespace halvorn
