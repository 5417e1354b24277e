// Arbitrary bytes as a Thunderbird address book in SQLite form (abook.sqlite),
// read as the scan reads it. The first byte chooses the form:
//  - 0 to 63: the bytes are the database file itself (after a valid header
//    when bit 5 is set, so that SQLite reads on into the pages);
//  - 64 to 191: a database made from the input: a table "properties" whose
//    columns and their types the second byte picks (or a view of that name,
//    or none), filled with the values the rest holds (cut at 0xFF bytes),
//    each with an address planted in some of them;
//  - 192 to 255: such a database with bytes of it overwritten from the
//    input (a damaged book).
// Properties: the reader never faults and answers an error text whenever it
// fails; every address it finds holds an "@"; of a whole made database,
// every planted address is found.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addressbooks/netscape_profiles.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "fuzz_support.h"

namespace {
namespace sqlite_address_book_fuzz {

using namespace halvorn;
using halvorn_fuzz::Check;

struct TDbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

void Exec(sqlite3* db, const std::string& sql) {
  Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
}

// Makes the database at `path` from the input; the addresses planted go to
// `planted` (none when the layout hides the values from the reader).
void MakeDatabase(const std::string& path, std::uint8_t layout, std::string_view values,
                  std::vector<std::string>& planted) {
  std::remove(path.c_str());
  sqlite3* raw = nullptr;
  Check(sqlite3_open(path.c_str(), &raw) == SQLITE_OK);
  std::unique_ptr<sqlite3, TDbCloser> db(raw);
  // Made in memory's time: nothing of the file needs to outlive the run.
  Exec(raw, "PRAGMA journal_mode=OFF");
  Exec(raw, "PRAGMA synchronous=OFF");
  Exec(raw, "BEGIN");
  static const char* const kTypes[] = {"TEXT", "BLOB", "INTEGER", ""};
  const char* type = kTypes[layout & 3];
  const int shape = (layout >> 2) % 4;
  // Thunderbird's own layout, its value column alone, one without "value",
  // and a view of the name over a table of another.
  switch (shape) {
    case 0:
      Exec(raw, std::string("CREATE TABLE properties (card TEXT, name TEXT, value ") + type + ")");
      break;
    case 1:
      Exec(raw, std::string("CREATE TABLE properties (value ") + type + ")");
      break;
    case 2:
      Exec(raw, "CREATE TABLE properties (card TEXT, name TEXT, other TEXT)");
      break;
    default:
      Exec(raw, std::string("CREATE TABLE cells (card TEXT, name TEXT, value ") + type + ")");
      Exec(raw, "CREATE VIEW properties AS SELECT card, name, value FROM cells");
      break;
  }
  const char* table = shape == 3 ? "cells" : "properties";
  const char* column = shape == 2 ? "other" : "value";
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(raw,
                           (std::string("INSERT INTO ") + table + " (" + column + ") VALUES (?)")
                               .c_str(),
                           -1, &statement, nullptr) == SQLITE_OK);
  int row = 0;
  std::size_t start = 0;
  while (start <= values.size()) {
    std::size_t end = values.find('\xff', start);
    if (end == std::string_view::npos) end = values.size();
    std::string value(values.substr(start, end - start));
    // Every third row gets an address of its own, as a vCard line or
    // bare, after what the input put there.
    if (row % 3 == 0) {
      const std::string address = "planted" + std::to_string(row) + "@book.example";
      value += (row % 2 == 0 ? "\nEMAIL;TYPE=work:" : " ") + address + " ";
      // What the reader sees: text of a value; a number column turns this
      // value into text anyway (it is no number).
      if (shape != 2) planted.push_back(address);
    }
    if ((layout & 3) == 1)
      sqlite3_bind_blob(statement, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_text(statement, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(statement) == SQLITE_DONE);
    sqlite3_reset(statement);
    ++row;
    if (end == values.size() || row > 200) break;
    start = end + 1;
  }
  sqlite3_finalize(statement);
  Exec(raw, "COMMIT");
}

}  // namespace sqlite_address_book_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sqlite_address_book_fuzz;
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t layout = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string path = halvorn_fuzz::ScratchFolder("sqlite-book-fuzz") + "/abook.sqlite";
  std::vector<std::string> planted;
  if (mode < 64) {
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((mode & 0x20) != 0) bytes.insert(0, std::string("SQLite format 3\0", 16));
    halvorn_fuzz::WriteWholeFile(path, bytes);
  } else {
    MakeDatabase(path, layout, rest, planted);
    if (mode >= 192) {
      // Damaged: input bytes over the made file, from an offset it picks.
      std::string bytes = ReadBytes(path);
      if (bytes.empty()) return 0;
      std::size_t at = (static_cast<std::size_t>(mode & 63) * 512) % bytes.size();
      for (std::size_t i = 0; i < rest.size() && at < bytes.size(); ++i, at += 7)
        bytes[at] = rest[i];
      halvorn_fuzz::WriteWholeFile(path, bytes);
      planted.clear();
    }
  }

  TStringList found;
  std::string error;
  const bool read = ReadSqliteAddressBook(path, found, error);
  if (!read) Check(!error.empty());
  for (int i = 0; i < found.Count(); ++i) Check(found[i].find('@') != std::string::npos);
  if (!planted.empty()) {
    Check(read);
    for (const std::string& address : planted) {
      bool seen = false;
      for (int i = 0; i < found.Count() && !seen; ++i) seen = SameText1252(found[i], address);
      Check(seen);
    }
  }
  return 0;
}
