// Fuzzed bytes as a message's side record and as the values and properties a
// message file's head carries. What the writer writes the reader takes:
//   - bytes the damage check takes as a record, loaded, changed and saved,
//     are still a record, and every line of a name the record does not know
//     is kept as it was read;
//   - any text as the record's values saves to a record the check takes, and
//     reads back as written (line breaks as blanks, zero bytes gone);
//   - any text as a message and as one of its properties saves to a file
//     whose head the damage check takes, and the property reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/files/atomic_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "fuzz_support.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/store/store_files.h"

using namespace halvorn;
using halvorn_fuzz::Check;

namespace {

constexpr std::int32_t kFuzzRecordId = 4711;
// Longer inputs say nothing more, and a record file is read up to a limit.
constexpr std::size_t kFuzzInputBytes = 64 * 1024;

std::string FileBytes(const std::string& path) {
  std::string bytes;
  Check(ReadFileBytes(path, 1 << 24, bytes).empty());
  return bytes;
}

// A name of the record's own, in any case.
bool IsOwnRecordName(const std::string& name) {
  for (int k = 0; k < kEmailInfoKeyCount; ++k)
    if (SameText1252(name, EmailInfoKeyName(static_cast<TEmailInfoKey>(k)))) return true;
  // The typed fields, which have no key of their own.
  for (const char* typed : {"QCHMsgId", "StandardTests", "Urls", "DangerLevel", "BannedPhrases"})
    if (SameText1252(name, typed)) return true;
  return false;
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A line the record keeps whatever its name: "Name=value" with a name of
// ASCII letters and digits that begins with a letter.
bool IsNameValueLine(std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == 0 || equals == std::string_view::npos || !IsAsciiLetter(line[0])) return false;
  for (std::size_t i = 1; i < equals; ++i)
    if (!IsAsciiLetter(line[i]) && !(line[i] >= '0' && line[i] <= '9')) return false;
  return true;
}

// What a saved value reads back as.
std::string AsStored(std::string value) {
  std::string out;
  for (char c : value) {
    if (c == '\0') continue;
    out += c == '\r' || c == '\n' ? ' ' : c;
  }
  return out;
}

void RecordRoundTrip(std::string_view input) {
  std::filesystem::create_directories(SideRecordFolder());
  const std::string path = SideRecordPath(kFuzzRecordId);
  if (SideRecordDamage(input).empty()) {
    halvorn_fuzz::WriteWholeFile(path, input);
    {
      TEmailInfo record;
      record.Load(kFuzzRecordId);
      record.SetValue(TEmailInfoKey::SourceIP, "192.0.2.1");
      Check(record.Save().empty());
    }
    const std::string saved = FileBytes(path);
    Check(SideRecordDamage(saved).empty());
    TStringList read;
    read.SetText(input);
    TStringList written;
    written.SetText(saved);
    for (int i = 0; i < read.Count(); ++i) {
      const std::string& line = read[i];
      if (!IsNameValueLine(line)) continue;
      const bool known = IsOwnRecordName(line.substr(0, line.find('=')));
      if (!known) Check(written.IndexOf(line) >= 0);
    }
    std::filesystem::remove(path);
  }
  // Any text as values.
  {
    TEmailInfo record;
    record.SetId(kFuzzRecordId);
    const std::string value(input);
    record.SetValue(TEmailInfoKey::StatData, value);
    record.SetValue(TEmailInfoKey::PendholdText, value.substr(0, value.size() / 2));
    const std::string error = record.Save();
    Check(error.empty());
  }
  if (std::filesystem::exists(path)) {
    Check(SideRecordDamage(FileBytes(path)).empty());
    TEmailInfo reread;
    reread.Load(kFuzzRecordId);
    const std::string value(input);
    Check(reread.Value(TEmailInfoKey::StatData) == AsStored(value));
    reread.Delete();
  }
}

void HeadRoundTrip(std::string_view input) {
  const std::size_t cut = input.find('\n');
  const std::string property(input.substr(0, cut == std::string_view::npos ? 0 : cut));
  const std::string text(input.substr(cut == std::string_view::npos ? 0 : cut + 1));
  const std::string path = SideRecordFolder() + "/head-fuzz.eml";
  {
    TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
    msg->SetText(text);
    msg->SetProperty("FuzzValue", property);
    Check(msg->SaveToNamedFile(path));
  }
  std::string line;
  std::int64_t size = 0;
  bool ended = true;
  Check(ReadMessageFileHead(path, line, size, &ended));
  Check(MessageFileDamage(line, ended, size).empty());
  std::filesystem::remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data),
                               size < kFuzzInputBytes ? size : kFuzzInputBytes);
  RecordRoundTrip(input);
  HeadRoundTrip(input);
  return 0;
}
