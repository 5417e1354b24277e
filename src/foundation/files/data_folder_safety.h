// Whether the data folder is the user's alone. The data folder holds the
// provider passwords, the mail and the log, which names accounts, subjects
// and test results; a folder in it that another user may write lets that
// user put files there the program would then write into (a day's log made
// beforehand receives the whole log), or take them away, and a file others
// may read gives them the accounts file's passwords or the mail.
#pragma once

#include <string>
#include <vector>

namespace halvorn {

// Walks the folder and everything in it (links are not followed), after the
// folders above it. Every entry of this user's is mended to be this user's
// alone: a folder or a socket to 0700 (the bits its owner lacks stay off), a
// file to at most 0600. An entry that belongs to another user, or whose mode cannot be
// mended, makes the folder unfit; so does a folder above it that another
// user owns (root aside) or may write without the sticky bit, since whoever
// writes there may put a folder of their own in the data folder's place.
// Empty when the folder is fit or missing (it is made later, 0700; the
// folders above it are judged all the same); else the first problem, naming
// the entry: "<path> belongs to another user (uid 1001)", "<path>: other
// users may write in it, and it has no sticky bit". `mended`, when given,
// receives a line for each entry whose mode was changed, saying its path and
// its mode before and after (the log is not open yet: the caller records
// them). Main thread, before anything of the folder (the log among it) is
// opened or read.
std::string CheckDataFolderSafety(const std::string& folder,
                                  std::vector<std::string>* mended = nullptr);

}  // namespace halvorn
