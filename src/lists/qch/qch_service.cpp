#include "lists/qch/qch_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>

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

std::uint32_t ResolveQchHost(const std::string& host, int timeoutMs) {
  if (host.empty()) return 0;
  std::uint32_t address = 0;
  ResolveServiceHost(host, address, timeoutMs);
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
