// The fake DCC server of tests/data/dcc_fake_server.py, run as a
// ScriptedUdpServer on its own 127.x address and port 6277.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/dns_test_servers.h"
#include "support/test_support.h"

namespace halvorn::test {

// The script with its settings (see the script for the modes); `counts` maps
// checksum types to counts for the mode "table".
inline std::string DccFakeServerScript(const std::string& address, const std::string& mode,
                                       const std::string& brand, int delay = 100,
                                       const std::map<int, std::uint32_t>& counts = {}) {
  std::string table = "{";
  for (const auto& [type, count] : counts)
    table += std::to_string(type) + ": " + std::to_string(count) + ", ";
  table += "}";
  return "ADDRESS, MODE, BRAND = '" + address + "', '" + mode + "', bytes.fromhex('" +
         HexOf(brand) + "')\nDELAY = " + std::to_string(delay) + "\nCOUNTS = " + table + "\n" +
         ReadFileBytes(DataPath("dcc_fake_server.py"));
}

}  // namespace halvorn::test
