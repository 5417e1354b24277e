// The input of the settings-file fuzz targets: a file and its backup. The
// first two bytes give the file's length (little-endian, cut to what
// follows); the rest after the file is the backup.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/files/quor_ini_file.h"

namespace halvorn::fuzz {

struct TFileAndBackup {
  std::string File;
  std::string Backup;
  // The file starts like the enciphered form (whose checks run after
  // deciphering, so a zero byte in it proves nothing).
  bool Enciphered = false;
};

inline TFileAndBackup SplitFileAndBackup(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.size() >= 2 ? (static_cast<unsigned char>(input[0]) |
                                           static_cast<unsigned char>(input[1]) << 8)
                                        : 0;
  input.remove_prefix(std::min<std::size_t>(2, input.size()));
  split = std::min(split, input.size());
  TFileAndBackup out{std::string(input.substr(0, split)), std::string(input.substr(split))};
  out.Enciphered = out.File.substr(0, kEncryptedIniHeader.size()).find("Encrypted File v") !=
                   std::string::npos;
  return out;
}

}  // namespace halvorn::fuzz
