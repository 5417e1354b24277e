// Timing statistics. Traced operations call StatEnter and StatLeave around
// their work; while "Keep Stats" is on, each leave adds the section's wall
// time (steady clock) and CPU time (the thread's CPU clock) to two entries:
// the entry of its own name (the flat list) and the entry of its path, the
// names of the sections open on that thread joined by "|" (the hierarchical
// list). While "Keep Stats datapoints" is on too, the leave also keeps a data
// point (its number, seconds) in the entry.
//
// Each thread keeps its own stack of open sections. A leave whose name is not
// open on that thread is ignored; a leave closes (and measures) what was left
// open above it. While "Keep Stats" is off, a hook costs one relaxed atomic
// load.
//
// The lists are bounded: at most kMaxStatEntries entries each (later names
// count in "(other)") and kMaxStatPoints data points an entry (later ones are
// dropped; the figures still count them). Readers get a copy made under the
// lock (StatSnapshot), so a window never holds the lock while it paints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvorn {

inline constexpr std::size_t kMaxStatEntries = 10000;
inline constexpr std::size_t kMaxStatPoints = 100000;
inline constexpr const char* kStatOtherName = "(other)";
// Sections open on one thread at once; deeper enters are ignored (an enter
// without its leave must not grow the stack for ever).
inline constexpr std::size_t kMaxStatDepth = 256;

// Entering and leaving a traced section. Any thread. Never throw. The code
// is the operation's outcome; it is not kept.
void StatEnter(const std::string& section);
void StatLeave(const std::string& section, int code);
// Clears both lists. Sections open at the time still count when they end.
// Any thread.
void StatReset();

// One data point: its number within the entry (0 for the first kept) and
// the section's wall time in seconds.
struct TStatPoint {
  std::uint64_t Position = 0;
  double Seconds = 0;
};

// One entry of either list, as copied out by StatSnapshot.
struct TStatEntry {
  std::string Name;
  std::uint64_t Count = 0;
  double TotalSeconds = 0;
  double CpuSeconds = 0;
  double LongestSeconds = 0;
  std::vector<TStatPoint> Points;
  // The entry's own switch for keeping data points.
  bool KeepDataPoints = false;

  // "Count: n", "Total: s secs", "CPU: s secs", "Mean: s secs",
  // "Longest: s secs", one a line, joined by "\n"; seconds with six
  // decimals.
  std::string Text() const;
  // One line per data point, "position ~ seconds", the positions padded on
  // the left so that the "~" lines up; lines joined by "\n".
  std::string PointsText() const;
};

// A copy of both lists: Flat sorted by name, Tree by path.
struct TStatSnapshot {
  std::vector<TStatEntry> Flat;
  std::vector<TStatEntry> Tree;
};
TStatSnapshot StatSnapshot();

// Sets one entry's own data-points switch (in both lists); an unknown name
// does nothing. Any thread.
void SetStatEntryKeepDataPoints(const std::string& name, bool keep);

// A node of the statistics kept by older callers: two microsecond counters.
struct TStatNode {
  std::string Name;
  std::uint64_t FUserMicroseconds = 0;
  std::uint64_t FKernelMicroseconds = 0;
  // The two counters' sum in seconds.
  double StatCpuSeconds() const;
};

// Keep statistics: on in developer mode, read when first asked. Any thread.
bool KeepStatistics();
void SetKeepStatistics(bool keep);
// Keep data points: off at start. Setting it also sets every entry's own
// switch. Any thread.
bool KeepDataPoints();
void SetKeepDataPoints(bool keep);

}  // namespace halvorn
