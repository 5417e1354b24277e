// The running figures of the developer switch "BuildingTestStats": while it
// is on, the incoming processing measures the tests against the user's
// lists. Each analysed message the lists decided adds the tests' own
// percentage for its verdict (commercial spam for an unwanted message,
// personal for a wanted one, figured without the verdict) to a total with a
// count; the Rules tab shows the two averages on the built-in rule's page.
//
// The figures live for the process and start at 0; nothing stores them.
// Every function here is safe from any thread.
#pragma once

#include <cstdint>

namespace halvorn {

struct TVerdictAverages {
  std::int64_t SpamTotal = 0;  // commercial spam % of unwanted messages
  std::int64_t SpamCount = 0;
  std::int64_t PersTotal = 0;  // personal % of wanted messages
  std::int64_t PersCount = 0;

  // The whole-number parts of the averages; 0 while nothing was counted.
  std::int64_t SpamAverage() const { return SpamCount == 0 ? 0 : SpamTotal / SpamCount; }
  std::int64_t PersAverage() const { return PersCount == 0 ? 0 : PersTotal / PersCount; }
};

// Adds one message's percentage: to the spam figures for an unwanted one,
// to the personal figures for a wanted one.
void AddVerdictPercentage(bool unwanted, std::int32_t percentage);
// The figures at this moment.
TVerdictAverages VerdictAverages();
// Back to 0 (a test's fresh start).
void ResetVerdictAverages();

}  // namespace halvorn
