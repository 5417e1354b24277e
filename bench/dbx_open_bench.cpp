// The address-book scan's read of an Outlook Express folder file: opening a
// folder of 50 000 messages (and one of 10 000) through the program's binding
// of libtrovix.so and fetching every message's header as the received-mail
// step does (TrovixGetItemCount, then TrovixGetMsgText for each message with
// a fresh text), against one sequential read of the same file in the same
// run. Goals: at most 4 times the sequential read; per message, the 50 000
// folder within 1.5 times the 10 000 one.
//
// The folders are laid out as the tests' fixture writer lays them out (text
// blocks of 512 bytes, then the message's record, the index tree last, with
// left children), by a small writer of the benchmark's own so that a run does
// not spend a minute in Python. Messages: a header of about 1 KB with three
// Received lines, a body of 10 to 100 lines, every hundredth with a 40 KB
// attachment. The files lie in the bench folder (bench_folder.h) and are read
// from the page cache, as a second scan reads them.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "addressbooks/trovix_binding.h"
#include "bench/bench_folder.h"

namespace halvorn {
namespace {

constexpr int kDbxBenchLarge = 50000;
constexpr int kDbxBenchSmall = 10000;

// Lays a message store out from the format's tables, as tests/data/dbx_writer.py does.
class TDbxBenchWriter {
 public:
  TDbxBenchWriter() : FData(0x100, '\0') {
    Put32(0x00, 0xFE12ADCF);
    Put32(0x04, 0x6F74FDC5);
    Put32(0x08, 0x11D1E366);
    Put32(0x0C, 0xC0004E9A);
  }

  // A message with its text in blocks of 512 bytes and the three string fields.
  void AddMessage(const std::string& subject, const std::string& sender, const std::string& address,
                  const std::string& text) {
    std::uint32_t first = 0, previous = 0;
    for (std::size_t at = 0; at < text.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, text.size() - at);
      const std::uint32_t block = Alloc(0x10 + n);
      Put16(block + 0x08, static_cast<std::uint16_t>(n));
      FData.replace(block + 0x10, n, text, at, n);
      if (previous != 0) Put32(previous + 0x0C, block);
      if (first == 0) first = block;
      previous = block;
    }
    // A direct text value has 24 bits: blocks beyond 16 MB take the
    // indirect field, a 32-bit offset at the end of the data area.
    const bool direct = first < (1u << 24);
    const std::string strings[] = {subject, sender, address};
    const unsigned char ids[] = {0x08, 0x0D, 0x0E};
    std::size_t area = direct ? 0 : 4;
    for (const std::string& s : strings) area += s.size() + 1;
    const std::uint32_t record = Alloc(0x0C + 4 * 4 + area);
    const std::uint32_t data = record + 0x0C + 4 * 4;
    FData[record + 0x0A] = 4;
    std::uint32_t value = 0;
    for (int j = 0; j < 3; ++j) {
      Put32(record + 0x0C + 4 * j, ids[j] | value << 8);
      FData.replace(data + value, strings[j].size(), strings[j]);
      value += static_cast<std::uint32_t>(strings[j].size() + 1);
    }
    if (direct) {
      Put32(record + 0x0C + 12, 0x84 | first << 8);
    } else {
      Put32(record + 0x0C + 12, 0x04 | value << 8);
      Put32(data + value, first);
    }
    FRecords.push_back(record);
  }

  // The index tree and the header's count and root; then the file.
  void Write(const std::string& path) {
    const std::uint32_t root = Tree(FRecords);
    Put32(0xC4, static_cast<std::uint32_t>(FRecords.size()));
    Put32(0xE4, root);
    std::ofstream(path, std::ios::binary).write(FData.data(), static_cast<std::streamsize>(FData.size()));
  }

 private:
  static constexpr std::size_t kBlock = 0x200;
  static constexpr std::size_t kFanout = 50;

  std::uint32_t Alloc(std::size_t size) {
    const std::size_t at = FData.size();
    FData.resize(at + size, '\0');
    return static_cast<std::uint32_t>(at);
  }
  void Put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) FData[at + i] = static_cast<char>(v >> (8 * i));
  }
  void Put16(std::size_t at, std::uint16_t v) {
    FData[at] = static_cast<char>(v);
    FData[at + 1] = static_cast<char>(v >> 8);
  }
  std::uint32_t Node(const std::vector<std::uint32_t>& entries, std::uint32_t left, std::uint32_t leftCount,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& children) {
    const std::uint32_t node = Alloc(0x18 + 12 * entries.size());
    Put32(node + 0x08, left);
    FData[node + 0x11] = static_cast<char>(entries.size());
    Put32(node + 0x14, leftCount);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      Put32(node + 0x18 + 12 * k, entries[k]);
      Put32(node + 0x1C + 12 * k, children[k].first);
      Put32(node + 0x20 + 12 * k, children[k].second);
    }
    return node;
  }
  // The records in this order: a left child of the first share, then
  // kFanout entries each followed by its share.
  std::uint32_t Tree(std::span<const std::uint32_t> records) {
    if (records.size() <= kFanout) {
      return Node({records.begin(), records.end()}, 0, 0, std::vector<std::pair<std::uint32_t, std::uint32_t>>(records.size()));
    }
    const std::size_t rest = records.size() - kFanout, parts = kFanout + 1;
    std::vector<std::size_t> sizes(parts, rest / parts);
    for (std::size_t i = 0; i < rest % parts; ++i) ++sizes[i];
    std::size_t pos = 0;
    std::uint32_t left = 0;
    if (sizes[0] != 0) left = Tree(records.subspan(0, sizes[0]));
    pos = sizes[0];
    std::vector<std::uint32_t> entries;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> children;
    for (std::size_t k = 0; k < kFanout; ++k) {
      entries.push_back(records[pos++]);
      const std::size_t below = sizes[k + 1];
      children.emplace_back(below ? Tree(records.subspan(pos, below)) : 0, static_cast<std::uint32_t>(below));
      pos += below;
    }
    return Node(entries, left, static_cast<std::uint32_t>(sizes[0]), children);
  }

  std::string FData;
  std::vector<std::uint32_t> FRecords;
};

std::string DbxBenchMessage(int i, std::mt19937& random) {
  const std::string n = std::to_string(i);
  std::string text;
  for (int hop = 0; hop < 3; ++hop) {
    text += "Received: from mx" + std::to_string((i + hop) % 97) + ".example.net (mx.example.net [192.0.2." +
            std::to_string(i % 250) + "])\r\n\tby mail" + std::to_string(hop) +
            ".example.org with ESMTP id " + std::to_string(random()) +
            "\r\n\tfor <user@example.org>; Mon, 14 Dec 2026 10:" + std::to_string(10 + i % 50) + ":00 +0000\r\n";
  }
  text += "From: \"Sender " + n + "\" <sender" + n + "@example.net>\r\nTo: user@example.org, other" + n +
          "@example.org\r\nCc: copy" + n + "@example.com\r\nSubject: message number " + n +
          " about things\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + n +
          ".bench@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  const int lines = 10 + static_cast<int>(random() % 91);
  for (int line = 0; line < lines; ++line) text += "Line " + std::to_string(line) + " of the body of a received message.\r\n";
  if (i % 100 == 99) {
    text += "\r\n--attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (int line = 0; line < 540; ++line) text += std::string(74, "QUJD"[line % 4]) + "\r\n";
  }
  return text;
}

// The two folder files, made once per run.
struct TDbxBenchFiles {
  std::unique_ptr<test::TempFolder> Folder = bench::NewBenchFolder();
  std::map<int, std::string> Paths;

  TDbxBenchFiles() {
    for (int count : {kDbxBenchSmall, kDbxBenchLarge}) {
      TDbxBenchWriter writer;
      std::mt19937 random(74);
      for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        writer.AddMessage("message number " + n + " about things", "Sender " + n, "sender" + n + "@example.net",
                          DbxBenchMessage(i, random));
      }
      Paths[count] = Folder->Sub("inbox" + std::to_string(count) + ".dbx");
      writer.Write(Paths[count]);
    }
  }
};

TDbxBenchFiles& DbxBenchFiles() {
  static TDbxBenchFiles files;
  return files;
}

// The reference: the whole file read once, in 1 MB reads.
void BM_SequentialRead(benchmark::State& state) {
  const std::string& path = DbxBenchFiles().Paths[static_cast<int>(state.range(0))];
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(got);
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  benchmark::DoNotOptimize(total);
}

// What the received-mail step does with one folder file.
void BM_OpenAndFetchHeaders(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& path = DbxBenchFiles().Paths[count];
  std::size_t headerBytes = 0;
  for (auto _ : state) {
    void* handle = TrovixOpenDbx(path);
    if (handle == nullptr || TrovixGetItemCount(handle) != count) {
      state.SkipWithError("the folder file did not open with all its messages");
      break;
    }
    headerBytes = 0;
    for (int i = 0; i < count; ++i) {
      std::string header;
      if (!TrovixGetMsgText(handle, i, header) || header.empty() || header.back() != '\r') {
        state.SkipWithError("a header was not fetched");
        break;
      }
      headerBytes += header.size();
    }
    TrovixCloseDbx(handle);
  }
  state.counters["header_KB"] = static_cast<double>(headerBytes) / 1e3;
}

BENCHMARK(BM_SequentialRead)->Arg(kDbxBenchSmall)->Arg(kDbxBenchLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAndFetchHeaders)
    ->Arg(kDbxBenchSmall)
    ->Arg(kDbxBenchLarge)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two goals after the table, from each run's fastest repetition
// (--benchmark_repetitions=N): on a shared machine the slower ones measure
// the neighbours.
class TDbxBenchReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      const double time = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [at, added] = FFastest.emplace(run.run_name.str(), time);
      if (!added && time < at->second) at->second = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto time = [this](const char* name, int count) {
      const auto it = FFastest.find(std::string(name) + "/" + std::to_string(count) + "/real_time");
      return it == FFastest.end() ? 0.0 : it->second;
    };
    std::printf("\nOpening and fetching every header, as a ratio to one sequential read (goal: at most 4):\n");
    for (int count : {kDbxBenchSmall, kDbxBenchLarge}) {
      const double read = time("BM_SequentialRead", count);
      if (read > 0) std::printf("  %6d messages  %8.2f\n", count, time("BM_OpenAndFetchHeaders", count) / read);
    }
    const double small = time("BM_OpenAndFetchHeaders", kDbxBenchSmall) / kDbxBenchSmall;
    const double large = time("BM_OpenAndFetchHeaders", kDbxBenchLarge) / kDbxBenchLarge;
    if (small > 0)
      std::printf("Per message, 50 000 messages as a ratio to 10 000 (goal: at most 1.5): %.2f\n", large / small);
  }

 private:
  std::map<std::string, double> FFastest;
};

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The library the build made, found as the program finds it beside itself.
  halvorn::SetTrovixProgramFolderForTests(std::filesystem::path(HALVORN_TROVIX_LIBRARY).parent_path().string());
  if (!halvorn::LoadTrovixLibrary()) {
    std::fprintf(stderr, "libtrovix.so did not load from %s\n", HALVORN_TROVIX_LIBRARY);
    return 1;
  }
  halvorn::DbxBenchFiles();
  halvorn::TDbxBenchReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  halvorn::UnloadTrovixLibrary();
  return 0;
}
