// Walking the parts of a parsed message.
#pragma once

#include <functional>

#include "message/email_msg.h"

namespace halvorn::test {

// Calls `use` on every part below `parts`, in tree order (a part before its
// children).
inline void ForEachPart(TEmailMsgPartCollection& parts,
                        const std::function<void(TEmailMsgPart&)>& use) {
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    use(*part);
    ForEachPart(part->Children(), use);
  }
}

}  // namespace halvorn::test
