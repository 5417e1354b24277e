#include "message/accounts_saver.h"

#include <memory>
#include <utility>

#include "foundation/threads/shared_lists.h"

namespace halvorn {

namespace {

TGlobalHolder<TAccountsSaver> gSaver;

}  // namespace

void SetAccountsSaver(TAccountsSaver saver) {
  gSaver.Set(saver ? std::make_shared<TAccountsSaver>(std::move(saver)) : nullptr);
}

std::string SaveAccountsNow() {
  const std::shared_ptr<TAccountsSaver> saver = gSaver.Get();
  // Called outside the holder's lock: the save itself is serialised by the
  // accounts file's writer.
  return saver ? (*saver)() : std::string();
}

}  // namespace halvorn
