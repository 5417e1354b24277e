// The rules file "QuorRules.txt" of the install folder: everything the user
// configures about processing, read into and written from the global
// objects. In the order of the file:
//   "ProcessingOptions"                  the one set of processing options
//   "RuleList", "Rule-" + name ...       the rules     } the rule list's save
//   "TestList", "Test-" + name ...       the tests     } for the owner
//   "ActionList", "Action-" + name ...   the actions   } "Global"
//   "PhrasesList1" and one per list      the phrase lists
//   "DNSDatabase" + 0, 1, ...            the block-list rows
//   "MailingLists"                       the known mailing lists
//   "CategoryCounts"                     the category counts (last)
// Each kind of object reads and writes its own sections; this unit orders
// the calls and keeps the file safe.
//
// Every save begins with the marker section "HalvornSaveBegins" and ends
// with "HalvornSaveEnds", written last (CheckSettingsText): a saved file
// with the first and not the second was cut, and is damaged. A file without
// the first marker was written by hand (or by an older version): it is read
// as it stands, each line that cannot be read logged by its number and
// reason, and neither a damaged copy nor the backup replaces it. A load is
// clean when nothing was skipped. Only a clean file (or one this run wrote,
// untouched since) is copied over the backup, "QuorRules.txt.bak" in the
// data folder.
//
// A list section the file repeats ("TestList" twice, as when a block
// written for another file is appended) is read as one list, the later
// entries after the first's. Every other section that no save would write
// again (one no object was made of, the repeat of a heading, of which the
// first counts) is kept and written back as it stood, so that a save never
// drops what the user wrote; the log names each.
//
// TRulesFile is the one reader and writer: the main window's LoadRules and
// SaveRules and halvorn-classify's learning both go through it. Main
// thread, or a program's one thread; the objects are read through their
// locks and snapshots, so a worker may still run during a save.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files/file_stamp.h"
#include "foundation/files/quor_ini_file.h"

namespace halvorn {

inline constexpr const char* kRulesFileOwner = "Global";
inline constexpr const char* kLiteRulesFileName = "LiteRules.txt";
inline constexpr const char* kCategoryCountsSection = "CategoryCounts";

// The messages shown to the user (outside Lite mode and the first run).
inline constexpr const char* kRulesRestoredMessage =
    "The file containing the rules is missing, restoring from backup.\r\n"
    "Some settings may be lost.";
inline constexpr const char* kRulesDefaultsMessage =
    "Both the file containing the rules and the backup of that file are missing.\r\n"
    "Creating new default rules now.";
inline constexpr const char* kRulesDamagedMessage =
    "The file containing the rules is damaged, restoring from backup.\r\n"
    "Some settings may be lost.";

struct TCategoryCountKey {
  const char* Name;
  std::uint8_t Category;
};
// The keys of "CategoryCounts" in the order of the file: the eight counts,
// then "GlobalUrbanLegendCount" (which older files lack).
const std::array<TCategoryCountKey, 9>& CategoryCountKeys();

// Data folder + "/QuorRules.txt.bak"; install folder + "/LiteRules.txt".
std::string GetRulesFileBackupPath();
std::string GetLiteRulesFilePath();

// The marker sections every save of the rules and the settings file writes:
// the first section of the file and its last, written last. Each holds one
// key, kSaveMarkerKey = the file's name.
inline constexpr const char* kSaveBeginSection = "HalvornSaveBegins";
inline constexpr const char* kSaveEndSection = "HalvornSaveEnds";
inline constexpr const char* kSaveMarkerKey = "File";
inline constexpr const char* kRulesFileName = "QuorRules.txt";

// Write the markers: the first into the object before anything else, the
// last after everything else.
void WriteSaveBeginMarker(TQuorIniFile& ini, const char* fileName);
void WriteSaveEndMarker(TQuorIniFile& ini, const char* fileName);

// What the bytes of a settings file are.
enum class TSettingsTextForm {
  Blank,        // nothing but blanks and line ends
  Saved,        // a save of ours: the first marker and a complete last one
  Damaged,      // the first marker (or a piece of it) without the last: a
                // cut save; or bytes of which nothing can be read
  HandWritten,  // no first marker: by hand, or by an older version
};
struct TSettingsTextCheck {
  TSettingsTextForm Form = TSettingsTextForm::Blank;
  // Damaged: why. Saved: why it is no whole save (empty when whole), which
  // hand-editing may cause; the file is read all the same.
  std::string Problem;
  // The lines that could not be read (Saved, HandWritten), in order.
  std::vector<TIniDroppedLine> Dropped;
};
// Reads the bytes of the file named `fileName` into `ini` as they stand
// (TQuorIniFile::LoadSalvaging; a last line without its line end is read)
// and says what they are. Never fails.
TSettingsTextCheck CheckSettingsText(std::string_view bytes, const char* fileName,
                                     TQuorIniFile& ini);

// Why the bytes are no whole save of the file named `fileName`: blank, no
// markers, cut, or a save not whole (TQuorIniFile::TextProblem, sections
// after the last marker). Empty when whole; `ini` then holds the text.
// Shared with the settings file.
std::string WholeSettingsTextProblem(std::string_view bytes, const char* fileName,
                                     TQuorIniFile& ini);

// Why the bytes are no whole rules file as our saves write it (the above,
// and every section an index section names there); empty when whole. Blank
// bytes are not whole (they hold no rules). Never fails.
std::string RulesFileProblem(std::string_view bytes);

// Where a load took the objects from.
enum class TRulesOrigin {
  Defaults,        // no file and no backup: the built-in objects
  File,            // the file, a save of ours
  HandWritten,     // the file, without the save markers: read as it stands
  RestoredBackup,  // the file was missing or blank: the whole backup
  Backup,          // the file was damaged: the whole backup
  Salvaged,        // no whole copy: what the file (or backup) held, damaged lines dropped
  Unreadable,      // a file is there but nothing could be read: the built-in objects
};

struct TRulesLoadReport {
  TRulesOrigin Origin = TRulesOrigin::Defaults;
  bool Clean = false;     // the file was whole and nothing was skipped
  bool Savable = true;    // false: this run saves no rules file
  bool MadeDefaults = false;  // the built-in test, action and rule were made first
  bool LiteRulesImported = false;
  std::string UserMessage;  // for a message box; empty when none is due
  std::vector<std::string> Problems;  // for the log, in order
};

// A section of the loaded file that the objects do not write: written back
// as it stood, before the last marker.
struct TKeptRulesSection {
  TQuorIniFile::TSection Section;
  // The repeat of a heading whose first section the objects write. Any
  // other kept section gives way once the objects write its heading (the
  // user made an object of that name).
  bool Repeat = false;
};

class TRulesFile {
 public:
  // The paths default to the program's (GetRulesFilePath("Global") and
  // GetRulesFileBackupPath()).
  TRulesFile();
  TRulesFile(std::string path, std::string backupPath);

  // Loads the file into the global objects:
  //  1. the text: the file (a hand-written one as it stands, its unreadable
  //     lines logged); missing or blank, the whole backup (copied to the
  //     file's path when missing, never replacing), else the built-in test,
  //     action and rule (EnsureDefaultRule(false)); a cut save, the whole
  //     backup (the file kept as "QuorRules.txt.damaged"), else what the
  //     file holds, salvaged; unreadable, the built-in objects and no save;
  //  2. the processing options (always the one set), the block-list rows
  //     (appended), the rule list's load for "Global", the mailing lists
  //     (the table emptied first), "LiteRules.txt"'s phrase lists (owner
  //     `userId`; the file is deleted after the next successful Save), the
  //     category counts (a missing or unreadable count keeps its value);
  //     a repeated list section is read as one list first;
  //  3. the sections to keep (TKeptRulesSection), each logged.
  // `quiet` (the first run, or Lite mode): no user message. A load step that
  // raises leaves the built-in objects serving and the run unsavable. Never
  // raises.
  TRulesLoadReport Load(bool quiet, const std::string& userId);

  // Writes the whole file from the global objects, built in memory first (a
  // section writer that raises abandons the save). The file on disk is
  // copied over the backup first when it is known good (loaded clean or
  // written by this run, untouched since), never in a run whose load found
  // the file damaged or missing while a backup was there; backup and file are made durable
  // together before this returns. Answers an empty text, or why nothing was
  // saved (the file on disk is then as it was). `built`, when given, sees
  // the bytes once they are built and found whole, before anything is
  // written.
  std::string Save(const std::function<void(const std::string& bytes)>& built = {});

  // The run may save (the load found something it could read).
  bool Savable() const { return FSavable; }
  const std::string& Path() const { return FPath; }

  // The whole file the global objects make now; raises what a section
  // writer raises. `kept`, when given: its sections go before the last
  // marker, and those that give way are taken off it.
  static std::string Build(std::vector<TKeptRulesSection>* kept = nullptr);
  // What a save would write now: Build with this run's kept sections.
  std::string BuildToSave() const;
  const std::vector<TKeptRulesSection>& Kept() const { return FKept; }

 private:
  std::string FPath;
  std::string FBackupPath;
  bool FSavable = true;
  bool FClean = false;
  // The load was clean or found nothing: a run that found its file damaged
  // leaves the backup alone to the end.
  bool FBackupable = true;
  bool FLiteRulesPending = false;
  TFileStamp FStamp;
  std::vector<TKeptRulesSection> FKept;
};

// Reads the program's rules file through one process-wide TRulesFile
// (quiet, the owner "Global" for imported lists); problems are logged.
// `found`: a file or its backup was there. Answers an empty text, or why
// the file could not be read.
std::string LoadRulesFile(bool& found);
// Saves through the same TRulesFile; answers its error.
std::string SaveRulesFile();

}  // namespace halvorn
