// The modules the incoming thread needs, started for the object's lifetime
// in the install folder HALVORN_HOME names (default processing options for
// the single user), and ended in the reverse order.
#pragma once

#include "processing/processing_test_support.h"

namespace halvorn::bench {

class TProcessingModules {
 public:
  TProcessingModules() {
    ResetFolderCachesForTests();
    StartAccountsModule();
    StartMessageRepositoryModule();
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    InitializeListsModule();
    InitializeClassifyModule();
    StartProcessingModule();
  }
  ~TProcessingModules() {
    EndProcessingModule();
    FinalizeClassifyModule();
    FinalizeListsModule();
    EndMessageRepositoryModule();
    EndAccountsModule();
    ResetFolderCachesForTests();
  }
  TProcessingModules(const TProcessingModules&) = delete;
  TProcessingModules& operator=(const TProcessingModules&) = delete;
};

}  // namespace halvorn::bench
