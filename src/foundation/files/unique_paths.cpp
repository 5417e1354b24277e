#include "foundation/files/unique_paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/random_texts.h"
#include "foundation/text/text_helpers.h"

namespace halvorn {

namespace {

// Suffixes drawn before giving up. With 62^5 suffixes a collision is rare;
// the bound only matters when every look at the disk fails (a folder that
// cannot be searched), and then the caller's own file operation fails too.
constexpr int kMaxSuffixDraws = 1000;

// Appends the text's file-name characters to `out`, at most `limit` of
// them; a blank becomes "_" when asked. A name (not an extension) drops the
// dots and blanks it would begin with: a name from mail never makes a hidden
// file, which listings and the queue loader would otherwise treat apart.
void AppendFileNameChars(std::string_view text, bool spacesToUnderscores, std::size_t limit,
                         std::string& out, bool isName) {
  // Every report and backup name passes here: the characters kept are
  // looked up in a table, not asked for one by one.
  static const std::array<bool, 256> kKept = [] {
    std::array<bool, 256> kept{};
    for (int c = 0; c < 256; ++c)
      kept[static_cast<std::size_t>(c)] = IsFileNameChar(static_cast<unsigned char>(c));
    return kept;
  }();
  const std::size_t start = out.size();
  out.resize(start + std::min(text.size(), limit));
  std::size_t size = start;
  bool leading = isName;
  for (const char c : text) {
    if (size - start == limit) break;
    const unsigned char u = static_cast<unsigned char>(c);
    if (!kKept[u] || (leading && (u == '.' || u == ' '))) continue;
    leading = false;
    out[size++] = u == ' ' && spacesToUnderscores ? '_' : c;
  }
  out.resize(size);
}

// A name the file system would read as no file of our own: the folder itself
// or its parent.
bool NamesNoFile(std::string_view fileName) {
  return fileName.empty() || fileName == "." || fileName == "..";
}

// True unless the path is known to be free. A dangling link counts as taken,
// so that nobody writes through it; a path that cannot be looked at counts as
// taken too, and so does a name a durability batch has staged a file for.
bool IsTaken(const std::string& path) {
  if (IsReservedPath(path)) return true;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  return true;
}

}  // namespace

void AppendRandomUniqueSuffix(std::string& out) {
  out.append(1, '(');
  AppendRandomPrintable(static_cast<int>(kUniqueSuffixBytes) - 2, out);
  out.append(1, ')');
}

std::string RandomUniqueSuffix() {
  std::string suffix;
  AppendRandomUniqueSuffix(suffix);
  return suffix;
}

void AppendCleanUniqueName(std::string_view name, std::size_t extensionBytes, bool keepSpaces,
                           std::string& out, bool continued) {
  // Room for the suffix is kept even when none is added, so a name is cut
  // the same way whichever branch GetUniquePath takes.
  const std::size_t fixed = kUniqueSuffixBytes + extensionBytes;
  const std::size_t room = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
  AppendFileNameChars(name, !keepSpaces, room, out, !continued);
}

void CleanUniquePathParts(std::string_view name, std::string_view extension, bool keepSpaces,
                          std::string& cleanName, std::string& cleanExtension) {
  cleanExtension.clear();
  AppendFileNameChars(extension, false, kMaxUniqueExtensionBytes, cleanExtension, false);
  cleanName.clear();
  AppendCleanUniqueName(name, cleanExtension.size(), keepSpaces, cleanName);
}

namespace {

// GetUniquePath and DrawRenameTarget; `taken` tells a drawn path that may not
// be used.
template <class Taken>
void DrawPath(const std::string& folder, const std::string& name, const std::string& extension,
              std::string& path, bool keepSpaces, Taken taken) {
  std::string cleanName;
  std::string cleanExtension;
  CleanUniquePathParts(name, extension, keepSpaces, cleanName, cleanExtension);

  const std::string dir = AddTrailingBackslash(folder.empty() ? GetTempDir() : folder);

  if (!IsExistingFolder(dir)) {
    // A folder that cannot be made still yields the path; the caller's file
    // operation reports the failure.
    CreateFolderTree(dir);
    const std::string plain = cleanName + cleanExtension;
    if (!NamesNoFile(plain)) {
      path = dir + plain;
      return;
    }
  }

  for (int draw = 1;; ++draw) {
    path = dir + cleanName + RandomUniqueSuffix() + cleanExtension;
    if (!taken(path) || draw >= kMaxSuffixDraws) return;
  }
}

}  // namespace

void GetUniquePath(const std::string& folder, const std::string& name, const std::string& extension,
                   std::string& path, bool keepSpaces) {
  DrawPath(folder, name, extension, path, keepSpaces, IsTaken);
}

void DrawRenameTarget(const std::string& folder, const std::string& name,
                      const std::string& extension, std::string& path) {
  DrawPath(folder, name, extension, path, false, IsReservedPath);
}

int MoveAsideNoReplace(const std::string& path, const std::string& suffix, std::string& target) {
  target = path + suffix;
  int error = RenameNoReplaceRecorded(path, target);
  for (int attempt = 0; error == EEXIST && attempt < 10; ++attempt) {
    const std::filesystem::path whole(path);
    GetUniquePath(whole.parent_path().string(), whole.filename().string() + suffix, "", target,
                  true);
    error = RenameNoReplaceRecorded(path, target);
  }
  return error;
}

}  // namespace halvorn
