/*
 * Keeps the pieces of split messages as files and joins them once a set is complete. Nothing is
 * remembered between calls: the file name alone carries the encoded id, the number and the total,
 * and each join or deletion lists the folder afresh. Storing takes the name from the message's own
 * header; joining first counts the listed names, then reads the pieces by number. Joining deletes
 * nothing, so the caller removes the set with DeletePartialMessage afterwards. All three run
 * inside TEmailMsg::FalseOnFailure.
 */
#include "message/store/partial_messages.h"

#include <climits>
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "message/email_header.h"
#include "message/mime_decoders.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

constexpr const char* kPartialMessagesLog = "PartialMessages";
// A piece file is never read beyond this (the message files' own limit).
constexpr std::size_t kMaxPieceBytes = static_cast<std::size_t>(INT32_MAX);
// What follows "(" in a piece's name: "NNNN)of(NNNN).eml".
constexpr std::size_t kNumbersPartLength = 17;

// Digits only, so a sign or blank is refused and the value stays within 0 to 9999: "0002" gives 2.
// On false, value may hold a part of the number.
bool ReadFourDigits(std::string_view text, std::int64_t& value) {
  if (text.size() != 4) return false;
  value = 0;
  for (char c : text) {
    if (!IsDigitChar(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

struct TPartPiece {
  std::int64_t Number = 0;
  std::int64_t Total = 0;
  std::string Path;
};

// The pieces of the id in the folder, in name order: the names that are
// exactly the id's pattern (with case).
std::vector<TPartPiece> ListPieces(const std::string& folder, const std::string& id) {
  std::vector<TPartPiece> pieces;
  const std::string prefix = EncodePartialMessageId(id) + "(";
  TStringList files;
  ListFilesInDir(folder, "*", false, INT_MAX, files);
  for (int i = 0; i < files.Count(); ++i) {
    const std::string& path = files[i];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // The exact length is tested first: it makes the fixed offsets below valid, since substr
    // throws when its start lies past the end.
    if (name.size() != prefix.size() + kNumbersPartLength ||
        name.substr(0, prefix.size()) != prefix)
      continue;
    const std::string_view rest = name.substr(prefix.size());
    TPartPiece piece;
    // In "0002)of(0003).eml" the number is at 0, ")of(" at 4, the total at 8 and ").eml" at 12.
    // PieceFileName writes this layout, so the two must change together.
    if (rest.substr(4, 4) != ")of(" || rest.substr(12) != ").eml" ||
        !ReadFourDigits(rest.substr(0, 4), piece.Number) ||
        !ReadFourDigits(rest.substr(8, 4), piece.Total))
      continue;
    piece.Path = path;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The body lines of one piece file, decoded; false when it cannot be read.
bool ReadPieceBody(const std::string& path, TStringList& body) {
  std::string bytes;
  const std::string error = ReadFileBytes(path, kMaxPieceBytes, bytes, "piece file");
  if (!error.empty()) {
    Log(kPartialMessagesLog, error, 5, true);
    return false;
  }
  body.SetText(bytes);
  TEmailHeader header;
  header.ParseLines(body, true);
  std::string encoding;
  if (header.GetRawValue("Content-Transfer-Encoding", encoding, true)) {
    // An encoding without a decoder leaves the lines as they are; the piece still counts as read.
    if (TMIMEDecoderClass decoder = DecoderForEncoding(TrimText(encoding)))
      DecodeLinesInPlace(decoder, body);
  }
  return true;
}

// Joins the pieces of the id with the total (0: the total of its first
// piece).
bool Reassemble(const std::string& folder, const std::string& id, std::int64_t total,
                TStringList& lines) {
  lines.Clear();
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  const std::vector<TPartPiece> pieces = ListPieces(folder, id);
  if (pieces.empty()) return false;
  // Pieces of one id can carry different totals. With "(0001)of(0005)" listed before
  // "(0002)of(0003)", the set of 5 is the one tried.
  if (total == 0) total = pieces.front().Total;
  // A listed name may say "(0000)", so a total taken from a piece needs this check too. Above
  // 9999, PieceFilePath would cut the digits and look for another set's names.
  if (total < 1 || total > kMaxPartialPieces) return false;
  std::int64_t listed = 0;
  // This count only rules out incomplete sets before any file is read. It ignores the numbers:
  // 0001 and 0003 of 0002 count as two, and the loop below then fails at the absent 0002.
  for (const TPartPiece& piece : pieces) {
    if (piece.Total == total) ++listed;
  }
  if (listed < total) return false;  // not complete yet
  // Collected apart from the caller's lines, so a piece that fails midway leaves no half-joined
  // message there.
  TStringList joined;
  for (std::int64_t number = 1; number <= total; ++number) {
    const std::string path = PieceFilePath(folder, EncodePartialMessageId(id), number, total);
    TStringList body;
    if (!std::filesystem::is_regular_file(path, error) || !ReadPieceBody(path, body)) return false;
    for (int i = 0; i < body.Count(); ++i) joined.Add(body[i]);
  }
  if (joined.Empty()) return false;
  lines = std::move(joined);
  return true;
}

bool DeletePieces(const std::string& folder, const std::string& id, std::int64_t total) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  // Stays true when no piece matches, so deleting a set that is already gone succeeds as long as
  // the folder exists.
  bool all = true;
  for (const TPartPiece& piece : ListPieces(folder, id)) {
    if (total != 0 && piece.Total != total) continue;
    if (!RemoveFileInBatch(piece.Path, nullptr)) all = false;
  }
  return all;
}

std::string UserPartialsDir() {
  return StorePartialsFolder(kSingleUserName);
}

}  // namespace

std::string EncodePartialMessageId(const std::string& id) {
  std::string encoded;
  for (char ch : id) {
    // Where char is signed, byte 0xE9 would otherwise be written as "=-23" instead of "=233".
    const auto c = static_cast<unsigned char>(ch);
    if (IsFileNameChar(c)) {
      encoded += ch;
    } else {
      encoded += '=';
      encoded += std::to_string(c);
    }
  }
  return encoded;
}

std::string PartialMessageFileName(const std::string& id, std::int64_t number, std::int64_t total) {
  return PieceFileName(EncodePartialMessageId(id), number, total);
}

bool StorePartialMessage(const std::string& folder, TEmailMsg& msg) {
  return TEmailMsg::FalseOnFailure("Storing a message piece", [&] {
    // Held from reading the parameters to the end of the write, so the name and the content belong
    // to the same state of the message.
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    std::string numberText, totalText, id;
    std::int64_t number = 0, total = 0;
    if (!header->GetDecodedParam("Content-Type", "Number", numberText) ||
        !ParseTrimmedDecimal(numberText, INT64_MIN, INT64_MAX, number))
      return false;
    if (!header->GetDecodedParam("Content-Type", "Total", totalText) ||
        !ParseTrimmedDecimal(totalText, INT64_MIN, INT64_MAX, total))
      return false;
    if (!header->GetDecodedParam("Content-Type", "Id", id)) return false;
    // A number outside the name's four digits would put two pieces under
    // one name, or a piece where the join never looks.
    if (number < 1 || total < number || total > kMaxPartialPieces) return false;
    // Created only after the parameters have passed, so a refused message leaves no folder behind.
    if (!CreateFolderTree(folder)) return false;
    return msg.WriteToFile(PieceFilePath(folder, EncodePartialMessageId(id), number, total));
  });
}

bool StorePartialMessage(TEmailMsg& msg) {
  return StorePartialMessage(UserPartialsDir(), msg);
}

bool ReassemblePartialMessage(const std::string& folder, const std::string& id,
                              TStringList& lines) {
  // Set only when Reassemble returns, so a failure that cuts it short leaves false here and the
  // lines are cleared below.
  bool joined = false;
  TEmailMsg::FalseOnFailure("Joining message pieces", [&] {
    joined = Reassemble(folder, id, 0, lines);
    return joined;
  });
  if (!joined) lines.Clear();
  return joined;
}

bool ReassemblePartialMessage(const std::string& id, std::int64_t total, TStringList& lines) {
  // Reassemble reads 0 as "take the first piece's total", so it must not get through from a caller
  // who names a total.
  if (total < 1) {
    lines.Clear();
    return false;
  }
  bool joined = false;
  TEmailMsg::FalseOnFailure("Joining message pieces", [&] {
    joined = Reassemble(UserPartialsDir(), id, total, lines);
    return joined;
  });
  if (!joined) lines.Clear();
  return joined;
}

bool DeletePartialMessage(const std::string& folder, const std::string& id) {
  return TEmailMsg::FalseOnFailure("Deleting message pieces",
                                   [&] { return DeletePieces(folder, id, 0); });
}

bool DeletePartialMessage(const std::string& id, std::int64_t total) {
  // DeletePieces takes 0 as every total; passed on, it would remove all sets of the id instead of
  // one.
  if (total < 1) return false;
  return TEmailMsg::FalseOnFailure("Deleting message pieces",
                                   [&] { return DeletePieces(UserPartialsDir(), id, total); });
}

}  // namespace halvorn
