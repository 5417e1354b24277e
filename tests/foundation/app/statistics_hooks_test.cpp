#include "foundation/app/statistics_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace halvorn {
namespace {

// Burns a little CPU so that a section has measurable CPU time.
void SpinStatCpu() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  volatile unsigned sink = 0;
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
}

std::map<std::string, std::uint64_t> StatCounts(const std::vector<TStatEntry>& list) {
  std::map<std::string, std::uint64_t> counts;
  for (const TStatEntry& entry : list) counts[entry.Name] = entry.Count;
  return counts;
}

class StatisticsHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKeepStatistics(true);
    SetKeepDataPoints(false);
    StatReset();
  }
  void TearDown() override {
    SetKeepStatistics(false);
    SetKeepDataPoints(false);
    StatReset();
  }
};

struct StatHookCase {
  const char* Name;
  // Run on the first thread, then (if set) on a second one.
  std::function<void()> First;
  std::function<void()> Second;
  std::map<std::string, std::uint64_t> Flat;
  std::map<std::string, std::uint64_t> Tree;
};

TEST_F(StatisticsHooksTest, SectionsCountInTheirNameAndTheirPath) {
  const std::vector<StatHookCase> cases = {
      {"nested on two threads",
       [] {
         StatEnter("Outer");
         StatEnter("Inner");
         SpinStatCpu();
         StatLeave("Inner", 0);
         StatEnter("Inner");
         StatLeave("Inner", 1);
         StatLeave("Outer", 0);
       },
       [] {
         StatEnter("Inner");
         SpinStatCpu();
         StatLeave("Inner", 0);
       },
       {{"Inner", 3}, {"Outer", 1}},
       {{"Inner", 1}, {"Outer", 1}, {"Outer|Inner", 2}}},
      {"a leave without its enter is ignored, also one entered on another thread",
       [] {
         StatLeave("Never", 0);
         StatEnter("Mine");
       },
       [] { StatLeave("Mine", 0); },
       {},
       {}},
      {"a leave closes what was left open above it; that section's own leave is then stray",
       [] {
         StatEnter("A");
         StatEnter("B");
         StatEnter("C");
         StatLeave("A", 0);
         StatLeave("B", 0);
       },
       nullptr,
       {{"A", 1}, {"B", 1}, {"C", 1}},
       {{"A", 1}, {"A|B", 1}, {"A|B|C", 1}}},
      {"a recursive section counts at each depth",
       [] {
         StatEnter("R");
         StatEnter("R");
         StatLeave("R", 0);
         StatLeave("R", 0);
       },
       nullptr,
       {{"R", 2}},
       {{"R", 1}, {"R|R", 1}}},
  };
  for (const StatHookCase& row : cases) {
    SCOPED_TRACE(row.Name);
    StatReset();
    std::thread(row.First).join();
    if (row.Second) std::thread(row.Second).join();
    const TStatSnapshot snapshot = StatSnapshot();
    EXPECT_EQ(StatCounts(snapshot.Flat), row.Flat);
    EXPECT_EQ(StatCounts(snapshot.Tree), row.Tree);
    for (const auto* list : {&snapshot.Flat, &snapshot.Tree}) {
      for (const TStatEntry& entry : *list) {
        SCOPED_TRACE(entry.Name);
        // The thread's CPU clock and the steady clock tick apart: a little slack.
        EXPECT_LE(entry.CpuSeconds, entry.TotalSeconds + 0.001);
        EXPECT_LE(entry.LongestSeconds, entry.TotalSeconds);
        EXPECT_GE(entry.LongestSeconds * static_cast<double>(entry.Count), entry.TotalSeconds);
        EXPECT_TRUE(entry.Points.empty());
      }
    }
  }
}

TEST_F(StatisticsHooksTest, TheFlatListIsSortedAndBusySectionsShowCpuTime) {
  std::thread([] {
    for (const char* name : {"zeta", "alpha", "mid"}) {
      StatEnter(name);
      SpinStatCpu();
      StatLeave(name, 0);
    }
  }).join();
  const TStatSnapshot snapshot = StatSnapshot();
  ASSERT_EQ(snapshot.Flat.size(), 3u);
  EXPECT_EQ(snapshot.Flat[0].Name, "alpha");
  EXPECT_EQ(snapshot.Flat[2].Name, "zeta");
  EXPECT_GT(snapshot.Flat[0].CpuSeconds, 0.0);
  EXPECT_GE(snapshot.Flat[0].TotalSeconds, 0.002);
}

TEST_F(StatisticsHooksTest, NothingIsKeptWhileOffAndSectionsOpenedWhileOffAreNotMeasured) {
  SetKeepStatistics(false);
  StatEnter("Off");
  StatLeave("Off", 0);
  SetKeepStatistics(true);
  StatLeave("Off", 0);  // its enter was not seen
  const TStatSnapshot snapshot = StatSnapshot();
  EXPECT_TRUE(snapshot.Flat.empty());
  EXPECT_TRUE(snapshot.Tree.empty());
}

TEST_F(StatisticsHooksTest, DataPointsNeedBothSwitchesAndTheEntrysOwn) {
  StatEnter("P");
  StatLeave("P", 0);  // data points off: counted, no point
  SetKeepDataPoints(true);
  for (int i = 0; i < 3; ++i) {
    StatEnter("P");
    StatLeave("P", 0);
  }
  SetStatEntryKeepDataPoints("P", false);
  StatEnter("P");
  StatLeave("P", 0);
  TStatSnapshot snapshot = StatSnapshot();
  ASSERT_EQ(snapshot.Flat.size(), 1u);
  const TStatEntry& entry = snapshot.Flat[0];
  EXPECT_EQ(entry.Count, 5u);
  ASSERT_EQ(entry.Points.size(), 3u);
  for (std::size_t i = 0; i < entry.Points.size(); ++i) EXPECT_EQ(entry.Points[i].Position, i);
  EXPECT_FALSE(entry.KeepDataPoints);
  // The global switch sets every entry's own again.
  SetKeepDataPoints(true);
  EXPECT_TRUE(StatSnapshot().Flat[0].KeepDataPoints);

  TStatEntry fixed;
  fixed.Count = 4;
  fixed.TotalSeconds = 2;
  fixed.CpuSeconds = 1.5;
  fixed.LongestSeconds = 0.75;
  fixed.Points = {{9, 0.5}, {10, 0.25}};
  EXPECT_EQ(fixed.Text(),
            "Count: 4\nTotal: 2.000000 secs\nCPU: 1.500000 secs\nMean: 0.500000 secs\n"
            "Longest: 0.750000 secs");
  EXPECT_EQ(fixed.PointsText(), " 9 ~ 0.500000\n10 ~ 0.250000");
}

TEST_F(StatisticsHooksTest, ListsAndPointsAreBounded) {
  for (std::size_t i = 0; i < kMaxStatEntries + 50; ++i) {
    const std::string name = "S" + std::to_string(100000 + i);
    StatEnter(name);
    StatLeave(name, 0);
  }
  TStatSnapshot snapshot = StatSnapshot();
  EXPECT_EQ(snapshot.Flat.size(), kMaxStatEntries);
  EXPECT_EQ(snapshot.Tree.size(), kMaxStatEntries);
  EXPECT_EQ(StatCounts(snapshot.Flat)[kStatOtherName], 51u);

  StatReset();
  SetKeepDataPoints(true);
  for (std::size_t i = 0; i < kMaxStatPoints + 10; ++i) {
    StatEnter("Many");
    StatLeave("Many", 0);
  }
  snapshot = StatSnapshot();
  ASSERT_EQ(snapshot.Flat.size(), 1u);
  EXPECT_EQ(snapshot.Flat[0].Count, kMaxStatPoints + 10);
  EXPECT_EQ(snapshot.Flat[0].Points.size(), kMaxStatPoints);

  // An enter without its leave cannot grow a thread's stack for ever.
  StatReset();
  for (std::size_t i = 0; i < kMaxStatDepth + 10; ++i) StatEnter("Deep");
  for (std::size_t i = 0; i < kMaxStatDepth + 10; ++i) StatLeave("Deep", 0);
  EXPECT_EQ(StatCounts(StatSnapshot().Flat)["Deep"], kMaxStatDepth);
}

}  // namespace
}  // namespace halvorn
