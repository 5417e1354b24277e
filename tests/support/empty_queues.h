// Empties every queue of the single user's repository, deleting the message
// files, for tests, benchmarks and fuzz targets that start each round from
// empty queues. Needs no test framework.
#pragma once

#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"

namespace halvorn::test {

inline void EmptyEveryQueue() {
  for (TEmailMsgList* queue : GetMessageRepository(kSingleUserName)->Queues())
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      queue->Remove(msg);
      msg->DiskDelete();
      msg->FSetFlaggedDeleted(true);
    }
}

}  // namespace halvorn::test
