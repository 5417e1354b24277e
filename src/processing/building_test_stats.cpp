/*
 * Keeps one process-wide set of verdict totals and counts behind a single mutex, so each total
 * changes together with its count and a reader copies out matching figures, never a half-added
 * message.
 */
#include "processing/building_test_stats.h"

#include <mutex>

namespace halvorn {
namespace {

std::mutex averagesMutex;
TVerdictAverages averages;

}  // namespace

void AddVerdictPercentage(bool unwanted, std::int32_t percentage) {
  const std::lock_guard<std::mutex> guard(averagesMutex);
  if (unwanted) {
    averages.SpamTotal += percentage;
    ++averages.SpamCount;
  } else {
    averages.PersTotal += percentage;
    ++averages.PersCount;
  }
}

TVerdictAverages VerdictAverages() {
  const std::lock_guard<std::mutex> guard(averagesMutex);
  return averages;
}

void ResetVerdictAverages() {
  const std::lock_guard<std::mutex> guard(averagesMutex);
  averages = {};
}

}  // namespace halvorn
