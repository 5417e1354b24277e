// The rules file "QuorRules.txt" of the install folder, without a window:
// the block-list rows, and the rules with their tests, actions and phrase
// lists, read into and written from the global lists. The sections the
// settings code owns ("ProcessingOptions", "MailingLists",
// "CategoryCounts") are not interpreted here; a save carries them over from
// the file it replaces, so a save never loses them.
//
// Each section is read and written by its object's own code; this unit only
// orders the calls and keeps the file safe: a save writes the whole file
// atomically after copying the old one (when not empty) over the backup,
// "QuorRules.txt.bak" in the data folder.
//
// Main thread, or a program's one thread, while no worker applies rules.
#pragma once

#include <string>

namespace halvorn {

// The backup of the rules file: data folder + "/QuorRules.txt.bak".
std::string GetRulesFileBackupPath();

// Reads the rules file, or its backup when the file is missing, into the
// global lists: block-list rows first (appended after the rows there), then
// the rule list's load for the owner "Global" (tests, actions, phrase lists,
// then rules). Writes nothing. `found` tells whether either file was there;
// with neither, nothing is read and the answer is empty. Answers an empty
// text, or why the file could not be read (nothing read then).
std::string LoadRulesFile(bool& found);

// Writes the global lists into the rules file: the carried-over
// "ProcessingOptions", the rule list's save for "Global" (rules, tests,
// actions, phrase lists), the block-list rows, then the carried-over
// "MailingLists" and "CategoryCounts". Answers an empty text, or the error
// of the backup copy or of the write; a failed write leaves the old file as
// it was.
std::string SaveRulesFile();

}  // namespace halvorn
