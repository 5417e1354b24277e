// The senders' tests count the network as up: a refused TCP connect to the
// loopback is an answer, so a failure to reach a test's peer counts.
#pragma once

#include "foundation/net/connection_checks.h"

namespace halvorn::test {

inline void CountLoopbackAsTheNetwork() {
  TPingSettings ping;
  ping.Hosts = {"127.0.0.1"};
  ping.UseIcmp = false;
  ping.TcpPort = 9;
  SetPingSettings(ping);
}

}  // namespace halvorn::test
