// Records what the durability mechanism does (durability_batch.h) while it
// lives: every file operation and flush, and the roads' notes, in the one
// order in which they happened.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/files/durability_batch.h"

namespace halvorn::test {

class DurabilityRecording {
 public:
  DurabilityRecording() {
    SetDurabilityRecorderForTests([this](const TDurabilityOp& op) {
      std::lock_guard<std::mutex> lock(FMutex);
      FOps.push_back(op);
    });
  }
  ~DurabilityRecording() { SetDurabilityRecorderForTests(nullptr); }
  DurabilityRecording(const DurabilityRecording&) = delete;
  DurabilityRecording& operator=(const DurabilityRecording&) = delete;

  std::vector<TDurabilityOp> Ops() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FOps;
  }
  // One line per operation: "Kind name[>name]" (file names only), or the
  // note for an Event.
  std::vector<std::string> Lines() const {
    static const char* const kKinds[] = {"Create", "Content", "Rename", "Remove", "Sync", "Event"};
    std::vector<std::string> lines;
    for (const TDurabilityOp& op : Ops()) {
      std::string line = kKinds[op.Kind];
      if (op.Kind == TDurabilityOp::Event) line += " " + op.Bytes;
      if (!op.Path.empty()) line += " " + std::filesystem::path(op.Path).filename().string();
      if (!op.Target.empty()) line += ">" + std::filesystem::path(op.Target).filename().string();
      lines.push_back(line);
    }
    return lines;
  }
  // The paths the flushes were for, in their order (lexically normal).
  std::vector<std::string> SyncedPaths() const {
    std::vector<std::string> paths;
    for (const TDurabilityOp& op : Ops())
      if (op.Kind == TDurabilityOp::Sync)
        paths.push_back(std::filesystem::path(op.Path).lexically_normal().string());
    return paths;
  }

 private:
  mutable std::mutex FMutex;
  std::vector<TDurabilityOp> FOps;
};

// Sets the sync method while it lives; the one before comes back at its end,
// however the test leaves.
class SyncMethodScope {
 public:
  explicit SyncMethodScope(TSyncMethod method) : FOld(GetSyncMethod()) { SetSyncMethod(method); }
  ~SyncMethodScope() { SetSyncMethod(FOld); }
  SyncMethodScope(const SyncMethodScope&) = delete;
  SyncMethodScope& operator=(const SyncMethodScope&) = delete;

 private:
  TSyncMethod FOld;
};

// The ESMTP server's note for a "250" (op.Bytes of an Event: "250" and the
// file names of the message's copies, each after a space): its copies'
// names, none when `op` is no such note.
inline std::vector<std::string> SmtpNotedNames(const TDurabilityOp& op) {
  std::vector<std::string> names;
  if (op.Kind != TDurabilityOp::Event || op.Bytes.rfind("250 ", 0) != 0) return names;
  std::size_t start = 4;
  while (start < op.Bytes.size()) {
    const std::size_t end = op.Bytes.find(' ', start);
    names.push_back(op.Bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

}  // namespace halvorn::test
