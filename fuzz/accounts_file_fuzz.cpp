// Arbitrary bytes as the accounts file the local accounts load from. It must
// never crash, and it reads back what it saves: the accounts it loaded,
// saved, load again to accounts that save to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/files/quor_ini_file.h"
#include "message/accounts.h"

namespace {

std::string AccountsSaved(const halvorn::TLocalAccounts& accounts) {
  halvorn::TQuorIniFile ini("");
  accounts.Save(ini);
  return ini.SaveToStream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  TQuorIniFile ini("");
  ini.LoadFromStream(std::string_view(reinterpret_cast<const char*>(data), size));
  TLocalAccounts accounts;
  accounts.Load(ini);
  const std::string saved = AccountsSaved(accounts);

  TQuorIniFile again("");
  again.LoadFromStream(saved);
  TLocalAccounts reloaded;
  reloaded.Load(again);
  if (reloaded.Count() != accounts.Count() || AccountsSaved(reloaded) != saved) std::abort();
  return 0;
}
