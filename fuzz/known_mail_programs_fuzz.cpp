// Arbitrary text as the stored list of known mail programs: loading never
// fails, every entry's modes are 0 to 2, and what a save writes loads back
// to the same list and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/services/known_mail_programs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  TMailProgramInfoList list;
  list.LoadFromText(std::string(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < list.Count(); ++i)
    if (list.Items(i).PopMode > kBlockInternetAccess || list.Items(i).SmtpMode > kBlockInternetAccess)
      std::abort();
  const std::string saved = list.SaveToText();
  TMailProgramInfoList again;
  again.LoadFromText(saved);
  if (again.Count() != list.Count() || again.SaveToText() != saved) std::abort();
  for (int i = 0; i < list.Count(); ++i) {
    const TMailProgramInfo& a = list.Items(i);
    const TMailProgramInfo& b = again.Items(i);
    if (a.Path != b.Path || a.AllowBackgroundSends != b.AllowBackgroundSends ||
        a.PopMode != b.PopMode || a.SmtpMode != b.SmtpMode)
      std::abort();
  }
  return 0;
}
