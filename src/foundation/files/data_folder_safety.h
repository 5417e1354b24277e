// Whether the data folder is the user's alone. The data folder holds the
// provider passwords, the mail and the log, which names accounts, subjects
// and test results; a folder in it that another user may write lets that
// user put files there the program would then write into (a day's log made
// beforehand receives the whole log), or take them away.
#pragma once

#include <string>

namespace halvorn {

// Walks the folder and everything in it (links are not followed). An entry
// of this user's that others may write is mended: a folder to 0700, a file
// loses those write bits; an entry that belongs to another user, or whose mode cannot be
// mended, makes the folder unfit. Empty when the folder is fit or missing
// (it is made later, 0700); else the first problem, naming the entry:
// "<path> belongs to another user (uid 1001)". Main thread, before anything
// of the folder (the log among it) is opened.
std::string CheckDataFolderSafety(const std::string& folder);

}  // namespace halvorn
