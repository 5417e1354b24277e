#include "foundation/log/log_sink.h"

#include <atomic>

namespace halvorn {
namespace {

std::atomic<TLogReceiver> GReceiver{nullptr};
std::atomic<TLogKeepFilter> GKeepFilter{nullptr};
thread_local bool tOutsider = false;

}  // namespace

void Log(const std::string& service, const std::string& text, std::uint8_t detail, bool error) {
  if (TLogReceiver receiver = GReceiver.load()) receiver(service, text, detail, error);
}

void SetLogReceiver(TLogReceiver receiver) {
  // The filter belongs to the receiver it was set for.
  GKeepFilter.store(nullptr);
  GReceiver.store(receiver);
}

bool LogWouldKeep(std::uint8_t detail) {
  if (GReceiver.load() == nullptr) return false;
  const TLogKeepFilter filter = GKeepFilter.load();
  return filter == nullptr || filter(detail);
}

void SetLogKeepFilter(TLogKeepFilter filter) {
  GKeepFilter.store(filter);
}

TOutsiderRecords::TOutsiderRecords() : FWas(tOutsider) {
  tOutsider = true;
}

TOutsiderRecords::~TOutsiderRecords() {
  tOutsider = FWas;
}

bool WritingOutsiderRecords() {
  return tOutsider;
}

}  // namespace halvorn
