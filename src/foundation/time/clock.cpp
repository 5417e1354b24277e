#include "foundation/time/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

namespace halvorn {

namespace {

struct TClockState {
  std::mutex Lock;
  // Shared so a caller can run the function after letting go of the lock.
  std::shared_ptr<const std::function<TDateTime()>> Source;
  std::optional<long> ZoneSeconds;
};

TClockState& State() {
  static TClockState state;
  return state;
}

// Whether a test source is set, and a count of the changes of the seams, so
// that Now() needs no lock and no zone look-up on its common path.
std::atomic<bool> gHasSource{false};
std::atomic<unsigned> gSeamChanges{0};

// The offset of the zone now. Workers stamp the time at every line they
// read, and the zone's look-up takes the C library's lock: each thread keeps
// the offset of the current minute (zones change their offset on whole
// minutes) and asks again when the minute or a test seam changes.
long OffsetNow(std::int64_t unixSeconds) {
  thread_local std::int64_t cachedMinute = LLONG_MIN;
  thread_local unsigned cachedChanges = 0;
  thread_local long cachedOffset = 0;
  const std::int64_t minute = unixSeconds / 60;
  const unsigned changes = gSeamChanges.load(std::memory_order_acquire);
  if (minute != cachedMinute || changes != cachedChanges) {
    cachedOffset = UtcOffsetSecondsAt(unixSeconds);
    cachedMinute = minute;
    cachedChanges = changes;
  }
  return cachedOffset;
}

TDateTime RealLocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long offset = OffsetNow(ts.tv_sec);
  return UnixToDateTime(static_cast<std::int64_t>(ts.tv_sec) + offset) +
         static_cast<double>(ts.tv_nsec) / 86400e9;
}

}  // namespace

long UtcOffsetSecondsAt(std::int64_t unixSeconds) {
  {
    TClockState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    if (state.ZoneSeconds) return *state.ZoneSeconds;
  }
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

TDateTime Now() {
  if (!gHasSource.load(std::memory_order_acquire)) return RealLocalNow();
  std::shared_ptr<const std::function<TDateTime()>> source;
  {
    TClockState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    source = state.Source;
  }
  if (source) return (*source)();
  return RealLocalNow();
}

TDateTime NowUtc() {
  if (gHasSource.load(std::memory_order_acquire)) return LocalToUtc(Now());
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToDateTime(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 86400e9;
}

std::int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetClockForTests(TDateTime localNow) {
  SetClockForTests(std::function<TDateTime()>([localNow] { return localNow; }));
}

void SetClockForTests(std::function<TDateTime()> localNow) {
  auto source = std::make_shared<const std::function<TDateTime()>>(std::move(localNow));
  TClockState& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Source = std::move(source);
  gHasSource.store(true, std::memory_order_release);
  ++gSeamChanges;
}

void SetZoneForTests(TDateTime bias) {
  TClockState& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.ZoneSeconds = std::lround(bias * 86400.0);
  ++gSeamChanges;
}

void ResetClock() {
  TClockState& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Source.reset();
  state.ZoneSeconds.reset();
  gHasSource.store(false, std::memory_order_release);
  ++gSeamChanges;
}

}  // namespace halvorn
