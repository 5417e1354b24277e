// Starting the fake central service for a test and pointing the clients at
// it, as the qch test fixtures do.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lists/qch/qch_messages.h"
#include "lists/qch/qch_service.h"
#include "support/qch_fake_service.h"

namespace halvorn::test {

// Ends `scope` (one at a time), starts `fake` from the script and points
// the clients at it through a new `scope`; a fake that did not start fails
// the test.
inline void StartQchFake(const std::string& script, std::unique_ptr<QchFakeService>& fake,
                         std::unique_ptr<ScopedQchServiceForTests>& scope) {
  scope.reset();
  fake = std::make_unique<QchFakeService>(script);
  ASSERT_TRUE(fake->Ok()) << fake->Error();
  scope =
      std::make_unique<ScopedQchServiceForTests>(fake->Host(), fake->TcpPort(), fake->UdpPort());
}

// The categorisations the fake received, in the order they came: (the
// service's message number, category).
inline std::vector<std::pair<int, int>> ReceivedCategorisations(const QchFakeService& fake) {
  std::vector<std::pair<int, int>> received;
  for (const auto& event : fake.EventsOf("tcp", Qch_CategorizeReq)) {
    TQchBuffer buffer;
    buffer.Append(BytesFromHex(event.at("frame")));
    const std::unique_ptr<TQchMsg> msg = CreateQchMsgFromStream(buffer);
    if (const auto* request = dynamic_cast<const TQchCategorizeReqMsg*>(msg.get()))
      received.emplace_back(request->MsgNumber, request->Category);
  }
  return received;
}

}  // namespace halvorn::test
