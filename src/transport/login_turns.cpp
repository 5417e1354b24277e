#include "transport/login_turns.h"

#include <algorithm>

namespace halvorn {

namespace {

// Keys kept at most; beyond it those without failures or with forgotten
// ones go first (a peer cannot grow the table without bound by its names).
constexpr std::size_t kMaxKeys = 4096;

}  // namespace

TLoginTurns& TLoginTurns::Instance() {
  static TLoginTurns turns;
  return turns;
}

std::int64_t TLoginTurns::WaitAfter(int failures) {
  if (failures < kFreeLoginFailures) return 0;
  const std::int64_t beyond = failures - kFreeLoginFailures + 1;
  return std::min(kMaxLoginWaitMs, beyond * kLoginWaitStepHalfMs / 2);
}

TLoginTurns::TKey& TLoginTurns::Entry(const std::string& key, std::int64_t nowMs) {
  if (FKeys.size() >= kMaxKeys && FKeys.find(key) == FKeys.end()) {
    for (auto it = FKeys.begin(); it != FKeys.end();) {
      const bool idle = it->second.NextTurnMs <= nowMs &&
                        (it->second.Failures == 0 ||
                         nowMs - it->second.LastFailureMs > kForgetLoginFailuresMs);
      it = idle ? FKeys.erase(it) : std::next(it);
    }
  }
  TKey& entry = FKeys[key];
  if (entry.Failures > 0 && nowMs - entry.LastFailureMs > kForgetLoginFailuresMs)
    entry.Failures = 0;
  return entry;
}

int TLoginTurns::Failures(const std::string& key, std::int64_t nowMs) {
  return Entry(key, nowMs).Failures;
}

std::int64_t TLoginTurns::Reserve(const std::vector<std::string>& keys, std::int64_t nowMs) {
  int failures = 0;
  std::int64_t start = nowMs;
  for (const std::string& key : keys) {
    const TKey& entry = Entry(key, nowMs);
    failures = std::max(failures, entry.Failures);
    start = std::max(start, entry.NextTurnMs);
  }
  if (failures < kFreeLoginFailures) return 0;
  const std::int64_t end = start + WaitAfter(failures);
  for (const std::string& key : keys) FKeys[key].NextTurnMs = end;
  return end - nowMs;
}

bool TLoginTurns::Failed(const std::vector<std::string>& keys, std::int64_t nowMs) {
  bool begins = false;
  for (const std::string& key : keys) {
    TKey& entry = Entry(key, nowMs);
    ++entry.Failures;
    entry.LastFailureMs = nowMs;
    if (entry.Failures == kFreeLoginFailures) begins = true;
  }
  return begins;
}

void TLoginTurns::Succeeded(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto it = FKeys.find(key);
    if (it != FKeys.end()) it->second.Failures = 0;
  }
}

}  // namespace halvorn
