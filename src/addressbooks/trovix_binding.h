// The program's binding of libtrovix.so, the folder-file reader
// (src/trovix/trovix_exports.h), which it loads at run time by file name.
//
// The library is looked for where a program's own libraries are looked for
// first: in the running program's folder (where the build puts it), then by
// bare name through the system's search (LD_LIBRARY_PATH, the cache), then in
// the install folder. It is loaded once (RTLD_NOW | RTLD_LOCAL) and kept
// until UnloadTrovixLibrary; every call below resolves its export by name at
// each call, so a library without one export still serves the others.
//
// The address-book scan calls these on its own thread; the handle is guarded,
// so any thread may call them. A reader handle is used by one thread at a time.
#pragma once

#include <string>

namespace halvorn {

// The library's file name.
inline constexpr const char* kTrovixLibraryFile = "libtrovix.so";

// Loads the library when not loaded yet. True when a handle is held.
bool LoadTrovixLibrary();

// Opens a folder file; nullptr when the library or its OpenDbx is missing or
// the file cannot be opened (missing, unreadable, damaged). The caller closes
// the handle with TrovixCloseDbx.
void* TrovixOpenDbx(const std::string& path);

// Closes the reader when the export can be had, then sets the handle to
// nullptr. A nullptr handle does nothing.
void TrovixCloseDbx(void*& handle);

// The number of messages of the reader; -1 when the library or the export is
// missing.
int TrovixGetItemCount(void* handle);

// The header part of message `index` into `text`: the text up to and with
// the first CR of its first CR LF CR LF, or the whole text when it has none.
// The buffer starts at the length of `text` (at least 2000 bytes) and, while
// the header's end has not come, doubles (by at least 1000, up to the
// message's length): a large message without an empty line takes a few
// calls, not one per 1000 bytes. False, `text` unchanged, when the library or
// the export is missing; false with `text` empty when the library answers -1
// (the message cannot be read) or memory runs out.
bool TrovixGetMsgText(void* handle, int index, std::string& text);

// Frees the library when loaded (at program end).
void UnloadTrovixLibrary();

// The file the library was loaded from; empty when not loaded.
std::string TrovixLibraryPath();

// Tests: the folder searched first in place of the running program's own; an
// empty folder restores it. Call with the library unloaded.
void SetTrovixProgramFolderForTests(const std::string& folder);

}  // namespace halvorn
