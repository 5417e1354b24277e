// Any bytes as the file name a link gives ("File", "Name"): a name the
// bare-name rule accepts must name a file directly inside the folder, never
// the folder itself, its parent or anything below another folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/files/file_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string folder = "/srv/halvorn/Reports";
  const std::string path = halvorn::FileInFolder(folder, name);
  if (!halvorn::IsBareFileName(name)) {
    if (!path.empty()) std::abort();
    return 0;
  }
  if (path != folder + "/" + name) std::abort();
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (normal.parent_path() != folder || normal.filename().empty() ||
      normal.filename() == "." || normal.filename() == "..")
    std::abort();
  return 0;
}
