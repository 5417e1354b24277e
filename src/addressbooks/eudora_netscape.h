// The Eudora and Netscape sources of the address-book scan: each program's
// address book and Netscape's sent mail, read as raw text in which every
// e-mail address is found. The programs live in the Wine prefix
// (platform/foreign_programs.h): folders are found as Windows paths, by the
// fixed places first and then the programs' registry keys, and mapped to the
// prefix when a file is read.
//
// The file readers are shared with the Linux profiles (netscape_profiles.h).
// They open regular files only (a FIFO never blocks the scan); an address
// book above 64 MiB is refused and logged. A stop of the scan (the calling
// worker told to terminate) is checked at least every 64 KiB read.
//
// Threads: the scan thread; nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text/string_list.h"

namespace halvorn {

// The largest address-book file read.
inline constexpr std::int64_t kMaxAddressBookBytes = std::int64_t{64} << 20;

// The Eudora folder as a Windows path, or empty.
std::string GetEudoraFolder();
// The folder followed by "\NNdbase.txt".
std::string GetEudoraAddressBookPath();
// The address book existed and was read; its addresses are in the list.
bool ReadEudoraAddressBook(TStringList& list);

// The Netscape folder as a Windows path, or empty.
std::string GetNetscapeFolder();
// The folder followed by "\Users\Default\pab.na2".
std::string GetNetscapeAddressBookPath();
// The folder followed by "\Users\Default\Mail\Sent".
std::string GetNetscapeSentPath();
// The address book existed and was read.
bool ReadNetscapeAddressBook(TStringList& list);
// The sent-mail file existed and was read (or the scan was stopped in it).
bool ReadNetscapeSentItems(TStringList& list);

// The readers behind them, on Linux paths.
//
// Reads the whole file (a regular file up to kMaxAddressBookBytes), NUL bytes
// made blanks, and extracts its addresses into the list. With `eudora`,
// "otheremail:" is taken out of each address found. False when the file is
// missing, no regular file, too large or unreadable; `error` then says why.
bool ReadAddressBookFile(const std::string& path, TStringList& list, bool eudora, std::string* error = nullptr);
// The bytes of an address book: a regular file up to kMaxAddressBookBytes,
// read until the end or a stop. False with `error` otherwise.
bool ReadAddressBookBytes(const std::string& path, std::string& bytes, std::string* error = nullptr);
// The addresses of an address book's text, through ExtractEmailAddresses
// with NUL bytes, commas and the characters of `separators` made blanks
// first. The extraction takes a whole run of address characters, comma and
// colon included, because a source route ("@relay,@relay:joe@example.com")
// is one address to it and the message checksums and the sending actions
// rely on that reading; so "a@x.com, b@y.com" would lose a@x.com to the
// comma. An address book holds no source route: there a comma only ever
// separates, and a reader whose format puts a field name before its value
// ("EMAIL;TYPE=work:joe@example.com") passes the character that ends the
// name. Readers blank here, never on their own.
void ExtractAddressesOfText(std::string text, TStringList& list, std::string_view separators = {});
// Adds the lines of `found` (any order, repeats allowed) to `list`, leaving
// it as a list.Add of each in turn would. A sorted list that ignores
// duplicates takes them in one sort and merge: adding one at a time moves
// the list's tail for every line, which grows with the square of a large
// book or sent folder.
void AddFoundAddresses(TStringList& list, const TStringList& found);
// Reads a sent-mail file (an mbox, or one message) line by line: the
// addresses of every line that begins, ignoring case, with "To: ", "CC: "
// or "BCC: " go to the list, and after each such line the heartbeat
// "Reading Sent Items" gets the bytes read and the file's size. Lines are
// looked at in their first 64 KiB only, so a file without line ends costs no
// more memory than that. True at the end of the file and when stopped
// (`stopped` then true); false when the file is missing, no regular file or
// cannot be read (`error` says why).
bool ReadSentMailFile(const std::string& path, TStringList& list, bool* stopped = nullptr,
                      std::string* error = nullptr);

// True when the scan running on the calling worker has been told to stop.
bool AddressScanStopRequested();

}  // namespace halvorn
