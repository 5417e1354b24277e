#include "foundation/app/statistics_hooks.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "foundation/app/developer_mode.h"

namespace halvorn {
namespace {

// -1: not decided yet (developer mode is read on first use).
std::atomic<int> GKeepStatistics{-1};
std::atomic<bool> GKeepDataPoints{false};

struct TOpenStatSection {
  std::string Name;
  std::chrono::steady_clock::time_point WallStart;
  double CpuStart = 0;
};

// The sections open on this thread, outermost first.
thread_local std::vector<TOpenStatSection> GOpenStatSections;

// Both lists and their lock. A plain mutex rather than a named lock: the
// hooks run inside scope guards' destructors all over the program, hold it
// only for a map update and must never throw or wait for long.
struct TStatLists {
  std::mutex Lock;
  std::map<std::string, TStatEntry> Flat;
  std::map<std::string, TStatEntry> Tree;
};

TStatLists& StatLists() {
  // Never destroyed: workers still ending at exit may leave a section.
  static TStatLists* lists = new TStatLists;
  return *lists;
}

double ThreadCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool StatsOnFast() {
  const int keep = GKeepStatistics.load(std::memory_order_relaxed);
  if (keep >= 0) return keep == 1;
  return KeepStatistics();
}

void AddStatMeasurement(std::map<std::string, TStatEntry>& list, const std::string& name,
                        double wall, double cpu, bool keepPoints) {
  auto found = list.find(name);
  if (found == list.end()) {
    const bool full = list.size() + 1 >= kMaxStatEntries && name != kStatOtherName;
    const std::string& key = full ? std::string(kStatOtherName) : name;
    found = list.find(key);
    if (found == list.end()) {
      TStatEntry entry;
      entry.Name = key;
      entry.KeepDataPoints = GKeepDataPoints.load(std::memory_order_relaxed);
      found = list.emplace(key, std::move(entry)).first;
    }
  }
  TStatEntry& entry = found->second;
  ++entry.Count;
  entry.TotalSeconds += wall;
  entry.CpuSeconds += cpu;
  entry.LongestSeconds = std::max(entry.LongestSeconds, wall);
  if (keepPoints && entry.KeepDataPoints && entry.Points.size() < kMaxStatPoints)
    entry.Points.push_back({entry.Points.size(), wall});
}

std::string StatSecondsText(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

}  // namespace

void StatEnter(const std::string& section) {
  if (!StatsOnFast()) return;
  if (GOpenStatSections.size() >= kMaxStatDepth) return;
  GOpenStatSections.push_back({section, std::chrono::steady_clock::now(), ThreadCpuSeconds()});
}

void StatLeave(const std::string& section, int /*code*/) {
  if (!StatsOnFast()) return;
  auto& open = GOpenStatSections;
  std::size_t index = open.size();
  while (index > 0 && open[index - 1].Name != section) --index;
  if (index == 0) return;  // never entered on this thread: ignored
  const std::size_t closed = index - 1;

  const auto wallNow = std::chrono::steady_clock::now();
  const double cpuNow = ThreadCpuSeconds();
  const bool keepPoints = GKeepDataPoints.load(std::memory_order_relaxed);
  try {
    // The paths of every section that ends here, innermost first.
    std::vector<std::string> paths(open.size());
    std::string path;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (i > 0) path += '|';
      path += open[i].Name;
      paths[i] = path;
    }
    TStatLists& lists = StatLists();
    std::lock_guard<std::mutex> guard(lists.Lock);
    for (std::size_t i = open.size(); i-- > closed;) {
      const double wall = std::chrono::duration<double>(wallNow - open[i].WallStart).count();
      const double cpu = std::max(0.0, cpuNow - open[i].CpuStart);
      AddStatMeasurement(lists.Flat, open[i].Name, wall, cpu, keepPoints);
      AddStatMeasurement(lists.Tree, paths[i], wall, cpu, keepPoints);
    }
  } catch (...) {
    // Out of memory while counting: the measurement is lost, the traced
    // operation goes on.
  }
  open.resize(closed);
}

void StatReset() {
  TStatLists& lists = StatLists();
  std::lock_guard<std::mutex> guard(lists.Lock);
  lists.Flat.clear();
  lists.Tree.clear();
}

TStatSnapshot StatSnapshot() {
  TStatSnapshot snapshot;
  TStatLists& lists = StatLists();
  std::lock_guard<std::mutex> guard(lists.Lock);
  snapshot.Flat.reserve(lists.Flat.size());
  for (const auto& [name, entry] : lists.Flat) snapshot.Flat.push_back(entry);
  snapshot.Tree.reserve(lists.Tree.size());
  for (const auto& [name, entry] : lists.Tree) snapshot.Tree.push_back(entry);
  return snapshot;
}

void SetStatEntryKeepDataPoints(const std::string& name, bool keep) {
  TStatLists& lists = StatLists();
  std::lock_guard<std::mutex> guard(lists.Lock);
  if (auto found = lists.Flat.find(name); found != lists.Flat.end())
    found->second.KeepDataPoints = keep;
  if (auto found = lists.Tree.find(name); found != lists.Tree.end())
    found->second.KeepDataPoints = keep;
}

std::string TStatEntry::Text() const {
  const double mean = Count == 0 ? 0 : TotalSeconds / static_cast<double>(Count);
  return "Count: " + std::to_string(Count) + "\nTotal: " + StatSecondsText(TotalSeconds) +
         " secs\nCPU: " + StatSecondsText(CpuSeconds) + " secs\nMean: " + StatSecondsText(mean) +
         " secs\nLongest: " + StatSecondsText(LongestSeconds) + " secs";
}

std::string TStatEntry::PointsText() const {
  const std::size_t width =
      Points.empty() ? 1 : std::to_string(Points.back().Position).size();
  std::string text;
  for (const TStatPoint& point : Points) {
    std::string position = std::to_string(point.Position);
    if (!text.empty()) text += '\n';
    text += std::string(width - std::min(width, position.size()), ' ') + position + " ~ " +
            StatSecondsText(point.Seconds);
  }
  return text;
}

double TStatNode::StatCpuSeconds() const {
  return static_cast<double>(FUserMicroseconds + FKernelMicroseconds) * 0.000001;
}

bool KeepStatistics() {
  int keep = GKeepStatistics.load();
  if (keep < 0) {
    keep = IsDeveloperMode() ? 1 : 0;
    int expected = -1;
    if (!GKeepStatistics.compare_exchange_strong(expected, keep)) keep = expected;
  }
  return keep == 1;
}

void SetKeepStatistics(bool keep) {
  GKeepStatistics.store(keep ? 1 : 0);
}

bool KeepDataPoints() {
  return GKeepDataPoints.load();
}

void SetKeepDataPoints(bool keep) {
  GKeepDataPoints.store(keep);
  TStatLists& lists = StatLists();
  std::lock_guard<std::mutex> guard(lists.Lock);
  for (auto& [name, entry] : lists.Flat) entry.KeepDataPoints = keep;
  for (auto& [name, entry] : lists.Tree) entry.KeepDataPoints = keep;
}

}  // namespace halvorn
