// The central service's conditions the benchmarks measure the program
// against: its host unresolved (no hosts line, as on a user's machine), its
// port refused, its connect black-holed, a service that accepts but never
// answers its handshake, and the fake service answering on 127.0.0.1 (stop
// codes 160, 163 and 172 set).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lists/qch/qch_service.h"
#include "support/dns_test_servers.h"
#include "support/qch_fake_service.h"
#include "support/scripted_tcp_server.h"

namespace halvorn::bench {

enum class TQchCondition { Unresolved, Refused, BlackHoled, Silent, Answering };

// Calls run(state, host, tcpPort, udpPort) with the service in the
// condition; a fake service that does not start skips the benchmark.
template <class TRun>
void WithQchCondition(benchmark::State& state, TQchCondition condition, TRun run) {
  switch (condition) {
    case TQchCondition::Unresolved:
      run(state, std::string(kQchServiceHost), kQchServicePort, kQchServicePort);
      return;
    case TQchCondition::Refused: {
      const std::uint16_t port = test::FreeLocalPort();
      run(state, std::string("127.0.0.1"), port, port);
      return;
    }
    case TQchCondition::BlackHoled: {
      test::HangingTcpListener blackHole;
      run(state, std::string("127.0.0.1"), blackHole.Port(), test::FreeLocalPort());
      return;
    }
    case TQchCondition::Silent:
    case TQchCondition::Answering: {
      test::QchFakeService fake(condition == TQchCondition::Silent
                                    ? R"({"handshake_always": [{"silent": true}]})"
                                    : R"({"stop_codes": {"bits": {"160": 1, "163": 1, "172": 1}}})");
      if (!fake.Ok()) {
        state.SkipWithError(fake.Error().c_str());
        return;
      }
      run(state, fake.Host(), fake.TcpPort(), fake.UdpPort());
      return;
    }
  }
}

}  // namespace halvorn::bench
