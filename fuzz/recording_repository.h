// A message repository for the action fuzz targets: holding and deleting
// only count, so a target can check which actions moved a message without
// any queue on disk.
#pragma once

#include <cstdint>
#include <string>

#include "message/email_msg_links.h"

namespace halvorn::fuzz {

class TRecordingRepository : public TMessageRepositoryBase {
 public:
  bool SendToPendhold(const TEmailMsgRef&, const std::string&) override {
    ++Holds;
    return true;
  }
  bool SendToTrash(const TEmailMsgRef&, std::uint8_t, const std::string&) override {
    ++Trashes;
    return true;
  }
  TEmailMsgListBase* Pendhold() override { return nullptr; }
  TEmailMsgListBase* Trash() override { return nullptr; }
  int Holds = 0;
  int Trashes = 0;
};

// The run's one repository, made on first use.
inline TRecordingRepository& Repository() {
  static TRecordingRepository repository;
  return repository;
}

}  // namespace halvorn::fuzz
