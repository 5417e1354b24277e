#include "addressbooks/trovix_binding.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>

#include "foundation/app/processes.h"
#include "foundation/files/install_folders.h"
#include "trovix/trovix_exports.h"

namespace halvorn {

namespace {

std::mutex gTrovixMutex;  // guards the handle and the folder override
void* gTrovixHandle = nullptr;
std::string gTrovixFolderOverride;

constexpr std::size_t kTrovixFirstBuffer = 2000;
constexpr std::size_t kTrovixLeastGrowth = 1000;

std::string TrovixProgramFolderLocked() {
  if (!gTrovixFolderOverride.empty()) return gTrovixFolderOverride;
  const std::string program = RunningProgramFile();
  return program.empty() ? std::string() : std::filesystem::path(program).parent_path().string();
}

bool LoadTrovixLocked() {
  if (gTrovixHandle != nullptr) return true;
  std::vector<std::string> candidates;
  const std::string own = TrovixProgramFolderLocked();
  if (!own.empty()) candidates.push_back(own + "/" + kTrovixLibraryFile);
  candidates.push_back(kTrovixLibraryFile);  // the system's search
  const std::string install = GetInstallDir();
  if (!install.empty()) candidates.push_back(install + "/" + kTrovixLibraryFile);
  for (const std::string& candidate : candidates) {
    gTrovixHandle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (gTrovixHandle != nullptr) return true;
  }
  return false;
}

// The export `name` of the loaded library (loading it first), or nullptr.
template <typename Fn>
Fn TrovixExport(const char* name) {
  std::lock_guard<std::mutex> lock(gTrovixMutex);
  if (!LoadTrovixLocked()) return nullptr;
  return reinterpret_cast<Fn>(dlsym(gTrovixHandle, name));
}

// Where the header of the delivered bytes ends: just after the first CR of
// the first CR LF CR LF; npos when there is none. Looks at each LF, as a
// header has one in every line, for the CR before it and the CR LF after.
std::size_t TrovixHeaderEnd(const std::string& bytes, std::size_t delivered) {
  if (delivered < 4) return std::string::npos;
  const char* data = bytes.data();
  // The first LF of an empty line lies at 1 to delivered - 3.
  const char* last = data + delivered - 2;
  for (const char* from = data + 1; from < last;) {
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(last - from)));
    if (lf == nullptr) break;
    if (lf[-1] == '\r' && lf[1] == '\r' && lf[2] == '\n') return static_cast<std::size_t>(lf - data);
    from = lf + 1;
  }
  return std::string::npos;
}

}  // namespace

bool LoadTrovixLibrary() {
  std::lock_guard<std::mutex> lock(gTrovixMutex);
  return LoadTrovixLocked();
}

void* TrovixOpenDbx(const std::string& path) {
  auto open = TrovixExport<TOpenDbxFn>("OpenDbx");
  return open == nullptr ? nullptr : open(path.c_str());
}

void TrovixCloseDbx(void*& handle) {
  if (handle == nullptr) return;
  if (auto close = TrovixExport<TCloseDbxFn>("CloseDbx")) close(handle);
  handle = nullptr;
}

int TrovixGetItemCount(void* handle) {
  auto count = TrovixExport<TGetItemCountFn>("GetItemCount");
  return count == nullptr ? -1 : count(handle);
}

bool TrovixGetMsgText(void* handle, int index, std::string& text) {
  auto get = TrovixExport<TGetTextFn>("GetMsgText");
  if (get == nullptr) return false;
  try {
    std::size_t size = std::max(text.size(), kTrovixFirstBuffer);
    std::string buffer;
    for (;;) {
      buffer.assign(size, '\0');
      const int r = get(handle, index, buffer.data(), static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF)));
      if (r < 0) {
        text.clear();
        return false;
      }
      const std::size_t length = static_cast<std::size_t>(r);
      const std::size_t delivered = std::min(length, size);
      const std::size_t headerEnd = TrovixHeaderEnd(buffer, delivered);
      if (headerEnd != std::string::npos) {
        buffer.resize(headerEnd);
        text = std::move(buffer);
        return true;
      }
      if (length <= size) {
        buffer.resize(length);
        text = std::move(buffer);
        return true;
      }
      size = std::min(std::max(size * 2, size + kTrovixLeastGrowth), length);
    }
  } catch (const std::bad_alloc&) {
    text.clear();
    return false;
  }
}

void UnloadTrovixLibrary() {
  std::lock_guard<std::mutex> lock(gTrovixMutex);
  if (gTrovixHandle != nullptr) dlclose(gTrovixHandle);
  gTrovixHandle = nullptr;
}

std::string TrovixLibraryPath() {
  std::lock_guard<std::mutex> lock(gTrovixMutex);
  if (gTrovixHandle == nullptr) return {};
  link_map* map = nullptr;
  if (dlinfo(gTrovixHandle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
  return map->l_name;
}

void SetTrovixProgramFolderForTests(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gTrovixMutex);
  gTrovixFolderOverride = folder;
}

}  // namespace halvorn
