/*
 * Packs counter tables into a sparse form, unpacks them again, and puts the packed seeds built
 * into the program on disk as full images. Compacting and expanding mirror each other: both go
 * through the slots in ascending order and work with gaps instead of slot numbers, so a change to
 * one needs the matching change to the other. Installation expands each seed in memory, stages it
 * in a shared batch and commits once, then looks at the state of the staged files to decide which
 * errors to report.
 */
#include "classify/bayes/bayesian_seeds.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_stamp.h"
#include "foundation/files/install_folders.h"

namespace halvorn {

namespace {

// Emits seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02. The loop tests at its end so that 0 still yields one byte, which a gap of 0 needs.
void AppendLeb128(std::string& bytes, std::uint32_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    bytes += static_cast<char>(byte);
  } while (value != 0);
}

// Reads one LEB128 number of at most 32 bits at `at`; false when the form
// ends first or the number is longer.
bool ReadLeb128(std::string_view bytes, std::size_t& at, std::uint32_t& value) {
  value = 0;
  // Shifts 0 to 28 allow five bytes; a fifth with its top bit still set falls out of the loop and
  // is refused. On failure `at` and `value` may already have changed, so the caller must give up
  // the whole form.
  for (int shift = 0; shift < 35; shift += 7) {
    if (at >= bytes.size()) return false;
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    const std::uint64_t part = static_cast<std::uint64_t>(byte & 0x7F) << shift;
    // The fifth byte has room for four bits: 0x0F at shift 28 fits, 0x10 would be 2^32. The 64-bit
    // part keeps that bit visible to this check.
    if (part > 0xFFFFFFFFu) return false;
    value |= static_cast<std::uint32_t>(part);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Reads two bytes, low byte first, with no bounds check of its own, so the image must already have
// its full size. The casts to an unsigned byte keep values from 0x80 up from being sign-extended.
std::uint32_t CounterOf(std::string_view image, std::uint32_t slot) {
  const std::size_t at = BayesCounterOffset(slot);
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(image[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(image[at + 1])) << 8;
}

// Stages the seed's expanded image as its ".bak" in the install folder when
// no file of that name is there; answers an error when the shipped seed is
// damaged or cannot be written.
std::string StageSeed(TDurabilityBatch& batch, std::string_view compact, const char* fileName,
                      std::vector<TStagedFileRef>& staged) {
  if (compact.empty()) return {};
  const std::string path = GetInstallDir() + "/" + fileName;
  if (GetFileStamp(path).Exists) return {};
  std::string image;
  std::string error = ExpandCompactBayesianImage(compact, image);
  if (!error.empty()) return "The shipped seed " + std::string(fileName) + " is damaged: " + error;
  TStagedFileRef file = batch.StageWrite(path, image, 0600, false, nullptr, error);
  if (file) staged.push_back(std::move(file));
  return error;
}

void AddSeedLine(std::string& lines, const std::string& line) {
  if (line.empty()) return;
  if (!lines.empty()) lines += "\n";
  lines += line;
}

}  // namespace

std::string CompactBayesianImage(std::string_view image) {
  const std::string problem = BayesianImageProblem(image);
  if (!problem.empty()) throw std::invalid_argument("Not a dictionary image: " + problem);
  std::string pairs;
  std::uint32_t used = 0;
  std::int64_t previous = -1;
  for (std::uint32_t slot = 0; slot < kBayesSlotCount; ++slot) {
    const std::uint32_t count = CounterOf(image, slot);
    if (count == 0) continue;
    // Counters at slots 3 and 7 both give a gap of 3: 3 - (-1) - 1, then 7 - 3 - 1. Starting
    // `previous` at -1 lets the first slot use the same formula.
    AppendLeb128(pairs, static_cast<std::uint32_t>(slot - previous - 1));
    AppendLeb128(pairs, count);
    previous = slot;
    ++used;
  }
  std::string compact(image.substr(0, kBayesHeaderSize));
  for (int i = 0; i < 4; ++i) compact += static_cast<char>((used >> (8 * i)) & 0xFF);
  return compact + pairs;
}

std::string ExpandCompactBayesianImage(std::string_view compact, std::string& image) {
  image.clear();
  if (compact.size() < kBayesHeaderSize + 4) return "it is cut off in its header";
  std::string expanded(kBayesImageSize, '\0');
  expanded.replace(0, kBayesHeaderSize, compact.substr(0, kBayesHeaderSize));
  // Checks the header while the counters are all still 0, before a pair is decoded. The work goes
  // on in `expanded`, so an error return leaves `image` empty.
  const std::string problem = BayesianImageProblem(expanded);
  if (!problem.empty()) return "its header gives no valid table (" + problem + ")";
  std::size_t at = kBayesHeaderSize;
  std::uint32_t used = 0;
  for (int i = 0; i < 4; ++i)
    used |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(compact[at++])) << (8 * i);
  if (used > kBayesSlotCount) return "it names " + std::to_string(used) + " counters";
  std::int64_t slot = -1;
  for (std::uint32_t i = 0; i < used; ++i) {
    std::uint32_t gap = 0;
    std::uint32_t count = 0;
    if (!ReadLeb128(compact, at, gap) || !ReadLeb128(compact, at, count))
      return "it is cut off after " + std::to_string(i) + " counters";
    // Undoes the gap: from -1, two gaps of 3 lead to slots 3 and 7. Each step adds at least 1,
    // which rules out duplicate and backward slots, and 64 bits hold even the largest gap, so the
    // next check sees the true slot.
    slot += std::int64_t{gap} + 1;
    if (slot >= kBayesSlotCount) return "a counter lies beyond the table";
    if (count == 0 || count > kBayesMaxCount) return "a count of " + std::to_string(count);
    const std::size_t offset = BayesCounterOffset(static_cast<std::uint32_t>(slot));
    expanded[offset] = static_cast<char>(count & 0xFF);
    expanded[offset + 1] = static_cast<char>(count >> 8);
  }
  if (at != compact.size()) return std::to_string(compact.size() - at) + " bytes follow the counters";
  image = std::move(expanded);
  return {};
}

std::string InstallBayesianSeeds() {
  // Both seeds become durable with one commit.
  TDurabilityBatch batch;
  std::vector<TStagedFileRef> staged;
  std::string errors;
  AddSeedLine(errors, StageSeed(batch, ShippedSpamBayesianSeed(), kSpamSeedFileName, staged));
  AddSeedLine(errors, StageSeed(batch, ShippedPersBayesianSeed(), kPersSeedFileName, staged));
  // The commit error is held back until the files' states are known: a file that was not placed
  // but exists at its target adds no line.
  const std::string commitError = batch.Commit();
  bool allPlaced = true;
  bool reported = false;
  for (const TStagedFileRef& file : staged) {
    if (file->State == TStagedFile::Placed) continue;
    allPlaced = false;
    // A file that appeared meanwhile stays: it is a seed as good as this one.
    if (GetFileStamp(file->Target).Exists || reported) continue;
    AddSeedLine(errors, commitError.empty() ? "The seed " + file->Target + " was not written"
                                            : commitError);
    reported = true;
  }
  // Placed but not made durable.
  if (allPlaced) AddSeedLine(errors, commitError);
  return errors;
}

}  // namespace halvorn
