#include "processing/rules_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "classify/framework/test_list.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/category_probability.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "processing/action_list.h"
#include "processing/default_rule_set.h"
#include "processing/rule_list.h"

namespace halvorn {

namespace {

// The list sections of the file and the key their entries are numbered
// after. The first four are index sections: each entry names a section of
// the file.
struct TListSection {
  const char* Section;
  const char* Key;
  int First;           // the number of the first entry
  bool NamesSections;  // an index section; its entries are read trimmed
};
constexpr TListSection kListSections[] = {
    {kRuleListSection, "Rule", 0, true},
    {kTestListSection, "Test", 0, true},
    {kActionListSection, "Action", 0, true},
    {kPhrasesListSection, "PhraseList", 0, true},
    {kMailingListsSection, "List", 1, false},
};
constexpr int kIndexSectionCount = 4;

// The entries of a list section: "Key" + First, "Key" + (First + 1), ... up
// to the first missing or empty value (where every loader stops).
std::vector<std::string> ListEntries(TQuorIniFile& ini, const TListSection& list) {
  std::vector<std::string> entries;
  for (int k = list.First;; ++k) {
    std::string value = ini.ReadString(list.Section, list.Key + std::to_string(k), "");
    if (list.NamesSections) value = TrimText(value);
    if (value.empty()) break;
    entries.push_back(std::move(value));
  }
  return entries;
}

bool IsListSection(const std::string& heading) {
  for (const TListSection& list : kListSections)
    if (SameText1252(heading, std::string("[") + list.Section + "]")) return true;
  return false;
}

// The names of the numbered lines of one list section that no loader
// reaches: those after a gap in the numbers (or an empty value), and those
// whose number is not written plainly ("Test01").
std::vector<std::string> UnreachedListLines(const TQuorIniFile::TSection& section,
                                            const TListSection& list, std::size_t reached) {
  const std::string_view key = list.Key;
  std::vector<std::string> names;
  for (const std::string& line : section.Lines) {
    const std::size_t equals = line.find('=');
    const std::string_view name = std::string_view(line).substr(0, equals);
    if (equals == std::string::npos || name.size() <= key.size() || name.size() > key.size() + 9 ||
        !StartsText1252(name, key) ||
        name.find_first_not_of("0123456789", key.size()) != std::string_view::npos ||
        TrimText(line.substr(equals + 1)).empty())
      continue;
    const std::string_view digits = name.substr(key.size());
    const long number = std::stol(std::string(digits));
    const bool plain = digits == std::to_string(number);
    if (!plain || number < list.First ||
        number >= list.First + static_cast<long>(reached))
      names.emplace_back(name);
  }
  return names;
}

// Up to the first few names, joined for a log line.
std::string FewNames(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > 5) text += " and " + std::to_string(names.size() - 5) + " more";
  return text;
}

// A list section the text holds more than once (a block written for another
// file repeats the lists it adds to): of two like-named sections the first
// counts, so the later ones' entries would be ignored and the next save
// would drop the sections only they name. Their entries are read after the
// first's instead, numbered on after them (never over an entry of the
// first); an entry that names what the list names already is that entry.
// Numbered lines no loader reaches are logged.
void JoinRepeatedLists(TQuorIniFile& ini, std::vector<std::string>& problems) {
  for (const TListSection& list : kListSections) {
    const std::string heading = std::string("[") + list.Section + "]";
    std::vector<TQuorIniFile::TSection> copies;
    for (const TQuorIniFile::TSection& section : ini.Sections())
      if (SameText1252(section.Heading, heading)) copies.push_back(section);
    if (copies.empty()) continue;
    std::vector<std::string> entries;
    int same = 0;
    const auto listed = [&](const std::string& entry) {
      for (const std::string& other : entries)
        if (list.NamesSections ? SameText1252(other, entry) : other == entry) return true;
      return false;
    };
    std::vector<std::string> notes;
    for (std::size_t copy = 0; copy < copies.size(); ++copy) {
      TQuorIniFile one("");
      one.AddSection(copies[copy]);
      const std::vector<std::string> read = ListEntries(one, list);
      const std::vector<std::string> unreached = UnreachedListLines(copies[copy], list, read.size());
      if (!unreached.empty())
        notes.push_back(heading + " " + FewNames(unreached) +
                        (unreached.size() == 1 ? " is" : " are") + " not read: the entries are "
                        "read from " + list.Key + std::to_string(list.First) +
                        " on up to the first missing number");
      for (std::size_t i = 0; i < read.size(); ++i) {
        if (copy > 0 && listed(read[i])) {
          ++same;
          continue;
        }
        const std::string was = list.Key + std::to_string(list.First + static_cast<int>(i));
        const std::string now =
            list.Key + std::to_string(list.First + static_cast<int>(entries.size()));
        if (i < entries.size())
          notes.push_back(heading + " " + was + "=" + read[i] + " of a repeat of the section is "
                          "read as " + now + ", since " + was + " is taken");
        entries.push_back(read[i]);
      }
    }
    if (copies.size() > 1) {
      const std::size_t first = ListEntries(ini, list).size();
      problems.push_back(heading + " is written " + std::to_string(copies.size()) +
                         " times: the entries of the later ones are read after the first's (" +
                         std::to_string(entries.size() - first) + " added, " +
                         std::to_string(same) + " named already)");
      while (ini.SectionExists(list.Section)) ini.EraseSection(list.Section);
      for (std::size_t i = 0; i < entries.size(); ++i)
        ini.WriteString(list.Section, list.Key + std::to_string(list.First + static_cast<int>(i)),
                        entries[i]);
    }
    problems.insert(problems.end(), notes.begin(), notes.end());
  }
}

// The numbers n of the "DNSDatabase" + n sections the text holds.
int CountDnsrblSections(const TQuorIniFile& ini) {
  TStringList sections;
  ini.ReadSections(sections);
  const std::string prefix = kDnsrblSectionPrefix;
  int count = 0;
  for (int i = 0; i < sections.Count(); ++i) {
    const std::string& name = sections[i];
    if (name.size() > prefix.size() && StartsText1252(name, prefix) &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      ++count;
  }
  return count;
}

bool ParseCount(const std::string& text, std::uint32_t& count) {
  const std::string trimmed = TrimText(text);
  if (trimmed.empty() || trimmed.size() > 10 ||
      trimmed.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long value = std::stoull(trimmed);
  if (value > UINT32_MAX) return false;
  count = static_cast<std::uint32_t>(value);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Loads the sections of a text into the global objects, in the file's
// steps; adds a line to `problems` for everything skipped. May raise what
// an object's loader raises.
void LoadSections(TQuorIniFile& ini, std::vector<std::string>& problems) {
  ini.ClearUnreadValues();
  JoinRepeatedLists(ini, problems);
  // The processing options: one set for every account, read whether or not
  // an account exists.
  TProcessingOptions options = GetProcessingOptions("");
  options.LoadFromIni(ini);
  SetProcessingOptions("", options);

  // Block-list rows, appended after those the table holds.
  std::size_t rowsBefore = GlobalDnsrblServers()->size();
  std::size_t rowsAfter = rowsBefore;
  ChangeGlobalDnsrblServers([&](TDNSRBLServerRecArray& table) {
    rowsBefore = table.size();
    LoadDnsrblServersFromIni(ini, table);
    rowsAfter = table.size();
  });
  const int rowsInFile = CountDnsrblSections(ini);
  if (rowsAfter - rowsBefore < static_cast<std::size_t>(rowsInFile))
    problems.push_back("[" + std::string(kDnsrblSectionPrefix) + "] " +
                       std::to_string(rowsInFile - static_cast<int>(rowsAfter - rowsBefore)) +
                       " block-list rows after a row without a name were skipped");

  // The rules with their tests, actions and phrase lists: every index entry
  // must make its object.
  const std::shared_ptr<TRuleList> rules = GlobalRuleList();
  const std::shared_ptr<TTestList> tests = GlobalTestList();
  const std::shared_ptr<TActionList> actions = GlobalActionList();
  const int rulesBefore = rules ? rules->Count() : 0;
  const int testsBefore = tests ? tests->Count() : 0;
  const int actionsBefore = actions ? actions->Count() : 0;
  if (rules) rules->LoadFromIni(ini, kRulesFileOwner);
  const int made[] = {rules ? rules->Count() - rulesBefore : 0,
                      tests ? tests->Count() - testsBefore : 0,
                      actions ? actions->Count() - actionsBefore : 0};
  for (int i = 0; i < 3; ++i) {
    const int listed = static_cast<int>(ListEntries(ini, kListSections[i]).size());
    if (made[i] < listed)
      problems.push_back("[" + std::string(kListSections[i].Section) + "] " +
                         std::to_string(listed - made[i]) + " of " + std::to_string(listed) +
                         " entries made nothing (unknown kind or a name given twice)");
  }
  if (const std::shared_ptr<TPhrasesList> phrases = GlobalPhrasesList())
    for (const std::string& name : ListEntries(ini, kListSections[3]))
      if (!phrases->FindList(name))
        problems.push_back("[" + std::string(kPhrasesListSection) + "] the list " + name +
                           " was not loaded");

  // The mailing lists replace the table's.
  if (const std::shared_ptr<TMailingListList> lists = GlobalMailingListList()) {
    lists->Clear();
    lists->LoadFromIni(ini);
    TStringList lines;
    ini.ReadSectionValues(kMailingListsSection, lines);
    if (lists->Count() < lines.Count())
      problems.push_back("[" + std::string(kMailingListsSection) + "] " +
                         std::to_string(lines.Count() - lists->Count()) + " of " +
                         std::to_string(lines.Count()) + " lists were skipped");
  }

  // The category counts; one missing or unreadable keeps its value.
  for (const TCategoryCountKey& key : CategoryCountKeys()) {
    std::string text;
    if (!ini.TryReadString(kCategoryCountsSection, key.Name, text)) continue;
    std::uint32_t count = 0;
    if (ParseCount(text, count))
      SetGlobalCategoryCount(key.Category, count);
    else
      problems.push_back("[" + std::string(kCategoryCountsSection) + "] " + key.Name +
                         ": the value \"" + text.substr(0, 100) + "\" cannot be taken");
  }

  for (const TIniUnreadValue& value : ini.UnreadValues())
    problems.push_back("[" + value.Section + "] " + value.Ident + ": the value \"" +
                       value.Value.substr(0, 100) + "\" is no " + value.Type + "; skipped");
  if (ini.UnreadValueCount() > ini.UnreadValues().size())
    problems.push_back(std::to_string(ini.UnreadValueCount() - ini.UnreadValues().size()) +
                       " more values could not be taken");
}

// Reads "LiteRules.txt" when there is one: its phrase lists only, into the
// global lists (same names reloaded in place), owned by `userId`.
bool ImportLiteRules(const std::string& userId, std::vector<std::string>& problems) {
  const std::string path = GetLiteRulesFilePath();
  if (!PathExists(path)) return false;
  std::string bytes;
  const std::string error = ReadFileBytes(path, kMaxIniFileSize, bytes, "settings file");
  if (!error.empty()) {
    problems.push_back(error + "; its phrase lists were not imported");
    return false;
  }
  TQuorIniFile ini("");
  for (const TIniDroppedLine& line : ini.LoadSalvaging(bytes))
    problems.push_back(path + " line " + std::to_string(line.Line) + " skipped: " + line.Reason);
  if (const std::shared_ptr<TPhrasesList> phrases = GlobalPhrasesList())
    phrases->LoadFromIni(ini, userId);
  return true;
}

}  // namespace

const std::array<TCategoryCountKey, 9>& CategoryCountKeys() {
  static const std::array<TCategoryCountKey, 9> keys = {{
      {"GlobalChainLetterCount", Mc_ChainLetter},
      {"GlobalPetitionCount", Mc_Petition},
      {"GlobalBulkCount", Mc_Bulk},
      {"GlobalHoaxCount", Mc_Hoax},
      {"GlobalJokeCount", Mc_Joke},
      {"GlobalVirusCount", Mc_Virus},
      {"GlobalCommercialSpamCount", Mc_CommercialSpam},
      {"GlobalPersonalCount", Mc_Personal},
      {"GlobalUrbanLegendCount", Mc_UrbanLegend},
  }};
  return keys;
}

std::string GetRulesFileBackupPath() { return GetDataDir() + "/QuorRules.txt.bak"; }
std::string GetLiteRulesFilePath() { return GetInstallDir() + "/" + kLiteRulesFileName; }

void WriteSaveBeginMarker(TQuorIniFile& ini, const char* fileName) {
  ini.WriteString(kSaveBeginSection, kSaveMarkerKey, fileName);
}

void WriteSaveEndMarker(TQuorIniFile& ini, const char* fileName) {
  ini.EraseSection(kSaveEndSection);
  ini.WriteString(kSaveEndSection, kSaveMarkerKey, fileName);
}

TSettingsTextCheck CheckSettingsText(std::string_view bytes, const char* fileName,
                                     TQuorIniFile& ini) {
  TSettingsTextCheck check;
  ini.Clear();
  if (IsBlankFileText(bytes)) return check;
  // A save cut inside its first section may not show that section at all.
  const std::string begin = std::string("[") + kSaveBeginSection + "]\r\n" + kSaveMarkerKey + "=" +
                            fileName + "\r\n";
  if (bytes.size() < begin.size() && std::string_view(begin).substr(0, bytes.size()) == bytes) {
    check.Form = TSettingsTextForm::Damaged;
    check.Problem = std::string("the file ends inside its first section \"") + kSaveBeginSection +
                    "\"";
    return check;
  }
  check.Dropped = ini.LoadSalvaging(bytes, true);
  TStringList sections;
  ini.ReadSections(sections);
  bool begins = false;
  for (int i = 0; i < sections.Count() && !begins; ++i)
    begins = SameText1252(sections[i], kSaveBeginSection);
  if (!begins && sections.Count() == 0) {
    // Zero bytes where a file was, or the like: nobody wrote that by hand.
    check.Form = TSettingsTextForm::Damaged;
    check.Problem = check.Dropped.empty() ? "it holds no section"
                                          : "nothing of it can be read (line " +
                                                std::to_string(check.Dropped[0].Line) + ": " +
                                                check.Dropped[0].Reason + ")";
    check.Dropped.clear();
    return check;
  }
  if (!begins) {
    check.Form = TSettingsTextForm::HandWritten;
    return check;
  }
  // The last marker's value whole: a cut inside it leaves a shorter name.
  std::string ends;
  if (!ini.TryReadString(kSaveEndSection, kSaveMarkerKey, ends) || TrimText(ends) != fileName) {
    check.Form = TSettingsTextForm::Damaged;
    check.Problem = std::string("the save did not finish: its last section \"") + kSaveEndSection +
                    "\" is missing or incomplete";
    check.Dropped.clear();
    return check;
  }
  check.Form = TSettingsTextForm::Saved;
  check.Problem = TQuorIniFile::TextProblem(bytes);
  if (check.Problem.empty() && !SameText1252(sections[sections.Count() - 1], kSaveEndSection))
    check.Problem = std::string("sections follow its last section \"") + kSaveEndSection + "\"";
  return check;
}

std::string WholeSettingsTextProblem(std::string_view bytes, const char* fileName,
                                     TQuorIniFile& ini) {
  const TSettingsTextCheck check = CheckSettingsText(bytes, fileName, ini);
  switch (check.Form) {
    case TSettingsTextForm::Blank:
      return "the file is blank";
    case TSettingsTextForm::HandWritten:
      return std::string("the file does not begin with its section \"") + kSaveBeginSection + "\"";
    case TSettingsTextForm::Damaged:
    case TSettingsTextForm::Saved:
      break;
  }
  return check.Problem;
}

namespace {

// Why an index section names a section the text lacks; empty when none.
std::string MissingIndexedSection(TQuorIniFile& ini) {
  for (int i = 0; i < kIndexSectionCount; ++i)
    for (const std::string& section : ListEntries(ini, kListSections[i]))
      if (!ini.SectionExists(section))
        return "the section \"" + section + "\" that \"" + kListSections[i].Section +
               "\" names is missing";
  return {};
}

// Bytes the backup may stand in with: a whole save, or a file without
// markers (an older version's) that reads without a skipped line.
bool UsableRulesBackup(std::string_view bytes) {
  TQuorIniFile ini("");
  const TSettingsTextCheck check = CheckSettingsText(bytes, kRulesFileName, ini);
  if (check.Form == TSettingsTextForm::HandWritten)
    return check.Dropped.empty() && MissingIndexedSection(ini).empty();
  return check.Form == TSettingsTextForm::Saved && check.Problem.empty() &&
         MissingIndexedSection(ini).empty();
}

}  // namespace

std::string RulesFileProblem(std::string_view bytes) {
  TQuorIniFile ini("");
  std::string problem = WholeSettingsTextProblem(bytes, kRulesFileName, ini);
  if (!problem.empty()) return problem;
  return MissingIndexedSection(ini);
}

namespace {

bool IsSaveMarker(const std::string& heading) {
  return SameText1252(heading, std::string("[") + kSaveBeginSection + "]") ||
         SameText1252(heading, std::string("[") + kSaveEndSection + "]");
}

// The sections of the loaded text that a save of the objects would not
// write again, each named in the log: those read into nothing the objects
// save, and the repeats of a heading (the first counts). The list sections
// are not among them: the objects write those anew. Where any such section
// of a heading holds lines, all of that heading's are kept in their places,
// the empty ones too: an empty first section dropped would make the repeat
// after it the one read at the next load.
std::vector<TKeptRulesSection> SectionsToKeep(const std::vector<TQuorIniFile::TSection>& loaded,
                                              std::vector<std::string>& problems) {
  TQuorIniFile built("");
  built.LoadFromStream(TRulesFile::Build());
  std::set<std::string> written;
  for (const TQuorIniFile::TSection& section : built.Sections())
    written.insert(UpperCase1252(section.Heading));
  const auto counts = [](const TQuorIniFile::TSection& section) {
    return !IsListSection(section.Heading) && !IsSaveMarker(section.Heading);
  };
  // The headings with a section to keep that holds lines.
  std::set<std::string> withLines;
  {
    std::set<std::string> met;
    for (const TQuorIniFile::TSection& section : loaded) {
      if (!counts(section)) continue;
      const std::string key = UpperCase1252(section.Heading);
      const bool first = met.insert(key).second;
      if ((first && written.count(key) > 0) || section.Lines.empty()) continue;
      withLines.insert(key);
    }
  }
  struct TSeen {
    std::string Heading;
    int Count = 0;
    int Kept = 0;
    bool Written = false;
  };
  std::vector<TSeen> seen;
  std::map<std::string, std::size_t> seenAt;
  std::vector<TKeptRulesSection> kept;
  for (const TQuorIniFile::TSection& section : loaded) {
    if (!counts(section)) continue;
    const std::string key = UpperCase1252(section.Heading);
    auto [at, first] = seenAt.try_emplace(key, seen.size());
    if (first) seen.push_back({section.Heading, 0, 0, written.count(key) > 0});
    TSeen& entry = seen[at->second];
    ++entry.Count;
    // A heading none of whose sections to keep has lines holds nothing to
    // keep (and no save writes one).
    if ((first && entry.Written) || withLines.count(key) == 0) continue;
    ++entry.Kept;
    kept.push_back({section, !first && entry.Written});
  }
  for (const TSeen& entry : seen) {
    if (entry.Kept == 0) continue;
    if (entry.Count == 1)
      problems.push_back(entry.Heading + " is read into nothing the program saves; it is kept in "
                         "the file as it stands");
    else if (entry.Written)
      problems.push_back(entry.Heading + " is written " + std::to_string(entry.Count) +
                         " times: only the first is read; the others are kept in the file as "
                         "they stand");
    else
      problems.push_back(entry.Heading + " is written " + std::to_string(entry.Count) +
                         " times and read into nothing the program saves; all are kept in the "
                         "file as they stand");
  }
  return kept;
}

}  // namespace

TRulesFile::TRulesFile() : TRulesFile(GetRulesFilePath(kRulesFileOwner), GetRulesFileBackupPath()) {}

TRulesFile::TRulesFile(std::string path, std::string backupPath)
    : FPath(std::move(path)), FBackupPath(std::move(backupPath)) {}

TRulesLoadReport TRulesFile::Load(bool quiet, const std::string& userId) {
  TRulesLoadReport report;
  std::vector<std::string>& problems = report.Problems;
  TQuorIniFile ini("");
  ini.SetProcessMessages(false);
  bool whole = false;

  // 1. Which text serves.
  std::string fileBytes;
  const bool fileFound = PathExists(FPath);
  std::string readError;
  if (fileFound) readError = ReadFileBytes(FPath, kMaxIniFileSize, fileBytes, "settings file");
  std::string backupBytes;
  const bool backupWhole =
      ReadFileBytes(FBackupPath, kMaxIniFileSize, backupBytes, "settings file").empty() &&
      UsableRulesBackup(backupBytes);
  const bool missing = !fileFound || (readError.empty() && IsBlankFileText(fileBytes));
  if (!readError.empty()) {
    report.Origin = TRulesOrigin::Unreadable;
    problems.push_back(readError + "; the built-in rules serve and this run saves no rules");
  } else if (missing && backupWhole) {
    report.Origin = TRulesOrigin::RestoredBackup;
    if (!fileFound) {
      std::string written;
      const std::string error = WriteNewFileAtomically(FPath, backupBytes, nullptr, written);
      if (!error.empty()) problems.push_back("The backup could not be restored: " + error);
    }
    problems.push_back("The rules file " + FPath + " is " + (fileFound ? "blank" : "missing") +
                       "; the rules were loaded from the backup " + FBackupPath);
    ini.LoadFromStream(backupBytes);
    if (!quiet) report.UserMessage = kRulesRestoredMessage;
  } else if (missing) {
    report.Origin = TRulesOrigin::Defaults;
    if (!backupBytes.empty()) {
      // A damaged backup of a missing file: what it holds.
      report.Origin = TRulesOrigin::Salvaged;
      for (const TIniDroppedLine& line : ini.LoadSalvaging(backupBytes))
        problems.push_back(FBackupPath + " line " + std::to_string(line.Line) +
                           " skipped: " + line.Reason);
      problems.push_back("The rules file is missing and its backup damaged; the rules were "
                         "salvaged from the backup " + FBackupPath);
    }
    if (!quiet) report.UserMessage = kRulesDefaultsMessage;
  } else {
    const TSettingsTextCheck check = CheckSettingsText(fileBytes, kRulesFileName, ini);
    if (check.Form != TSettingsTextForm::Damaged) {
      // A save of ours, or a file written by hand: read as it stands.
      report.Origin =
          check.Form == TSettingsTextForm::Saved ? TRulesOrigin::File : TRulesOrigin::HandWritten;
      for (const TIniDroppedLine& line : check.Dropped)
        problems.push_back(FPath + " line " + std::to_string(line.Line) +
                           " could not be read: " + line.Reason);
      const std::string missing = MissingIndexedSection(ini);
      if (!missing.empty()) problems.push_back(FPath + ": " + missing);
      whole = true;
    } else {
      const std::string& problem = check.Problem;
      problems.push_back(FPath + " is damaged (" + problem + ")");
      problems.push_back(KeepDamagedFile(FPath, fileBytes));
      if (backupWhole) {
        report.Origin = TRulesOrigin::Backup;
        ini.LoadFromStream(backupBytes);
        problems.push_back("The rules were loaded from the backup " + FBackupPath);
        if (!quiet) report.UserMessage = kRulesDamagedMessage;
      } else {
        report.Origin = TRulesOrigin::Salvaged;
        for (const TIniDroppedLine& line : ini.LoadSalvaging(fileBytes))
          problems.push_back(FPath + " line " + std::to_string(line.Line) +
                             " skipped: " + line.Reason);
        problems.push_back("No whole backup: the rules were salvaged from " + FPath);
      }
    }
  }
  // As read, before the repeated lists are joined.
  const std::vector<TQuorIniFile::TSection> loaded = ini.Sections();
  TStringList sections;
  ini.ReadSections(sections);
  if (report.Origin == TRulesOrigin::Salvaged && sections.Count() == 0 && fileFound) {
    report.Origin = TRulesOrigin::Unreadable;
    problems.push_back("Nothing of " + FPath +
                       " could be read; the built-in rules serve and this run saves no rules");
  }

  // 2. The objects.
  bool stepFailed = false;
  if (report.Origin == TRulesOrigin::Defaults) {
    EnsureDefaultRule(false);
    report.MadeDefaults = true;
  }
  if (report.Origin != TRulesOrigin::Unreadable && report.Origin != TRulesOrigin::Defaults) {
    try {
      LoadSections(ini, problems);
    } catch (const std::exception& e) {
      problems.push_back(std::string("Loading the rules failed: ") + e.what() +
                         "; the built-in rules serve and this run saves no rules");
      stepFailed = true;
    }
  }
  // The import is a deliberate merge into what loaded, not damage: it
  // leaves a clean load clean, so the next save backs up the file as it was
  // and writes the merged lists before "LiteRules.txt" goes (a kill in
  // between imports them again, in place). A problem reading it is logged
  // and does make the load unclean.
  try {
    report.LiteRulesImported = ImportLiteRules(userId, problems);
  } catch (const std::exception& e) {
    problems.push_back(std::string("Importing ") + kLiteRulesFileName + " failed: " + e.what());
  }
  if (report.Origin == TRulesOrigin::Unreadable || stepFailed) {
    try {
      EnsureDefaultRule(false);
    } catch (const std::exception& e) {
      problems.push_back(std::string("Making the built-in rules failed: ") + e.what());
    }
  }
  report.Savable = report.Origin != TRulesOrigin::Unreadable && !stepFailed;
  FKept.clear();
  if (report.Savable) {
    try {
      FKept = SectionsToKeep(loaded, problems);
    } catch (const std::exception& e) {
      problems.push_back(std::string("Finding the sections to keep failed: ") + e.what());
    }
  }
  const bool loadedClean = whole && report.Problems.empty();
  report.Clean = loadedClean;
  FSavable = report.Savable;
  FClean = loadedClean;
  FBackupable = loadedClean || report.Origin == TRulesOrigin::Defaults;
  FLiteRulesPending = report.LiteRulesImported;
  FStamp = GetFileStamp(FPath);
  return report;
}

std::string TRulesFile::Build(std::vector<TKeptRulesSection>* kept) {
  TQuorIniFile ini("");
  ini.SetProcessMessages(false);
  WriteSaveBeginMarker(ini, kRulesFileName);
  GetProcessingOptions("").SaveToIni(ini);
  if (const std::shared_ptr<TRuleList> rules = GlobalRuleList())
    rules->SaveToIni(ini, kRulesFileOwner);
  SaveDnsrblServersToIni(ini, *GlobalDnsrblServers());
  if (const std::shared_ptr<TMailingListList> lists = GlobalMailingListList())
    lists->SaveToIni(ini);
  ini.EraseSection(kCategoryCountsSection);
  for (const TCategoryCountKey& key : CategoryCountKeys())
    ini.WriteInteger(kCategoryCountsSection, key.Name, GlobalCategoryCount(key.Category));
  if (kept) {
    // A section without lines is not written, so it takes no heading.
    std::set<std::string> written;
    for (const TQuorIniFile::TSection& section : ini.Sections())
      if (!section.Lines.empty()) written.insert(UpperCase1252(section.Heading));
    std::erase_if(*kept, [&](const TKeptRulesSection& section) {
      return !section.Repeat && written.count(UpperCase1252(section.Section.Heading)) > 0;
    });
  }
  std::string text = ini.SaveToStream();
  if (kept) {
    // Each kept section as it stands, in its place; an empty one too, which
    // a section list would leave out: its heading alone.
    for (const TKeptRulesSection& section : *kept) {
      TQuorIniFile one("");
      one.AddSection(section.Section);
      const std::string piece = one.SaveToStream();
      text += piece.empty() ? one.Sections().front().Heading + "\r\n\r\n" : piece;
    }
  }
  TQuorIniFile end("");
  WriteSaveEndMarker(end, kRulesFileName);
  return text + end.SaveToStream();
}

std::string TRulesFile::BuildToSave() const {
  std::vector<TKeptRulesSection> kept = FKept;
  return Build(&kept);
}

std::string TRulesFile::Save(const std::function<void(const std::string& bytes)>& built) {
  if (!FSavable) return "not saved: the rules file could not be read at start-up";
  std::string bytes;
  try {
    bytes = Build(&FKept);
  } catch (const std::exception& e) {
    return std::string("not saved: ") + e.what();
  }
  // What we built must be whole, or the next start would take the backup.
  const std::string problem = RulesFileProblem(bytes);
  if (!problem.empty()) return "not saved: the rules built are no whole file (" + problem + ")";
  if (built) built(bytes);
  TDurabilityBatch batch;
  std::string error;
  const TFileStamp stamp = GetFileStamp(FPath);
  if (FBackupable && FClean && stamp.Exists && stamp.Size > 0 && stamp == FStamp) {
    std::string current;
    if (ReadFileBytes(FPath, kMaxIniFileSize, current, "settings file").empty() &&
        UsableRulesBackup(current))
      batch.StageWrite(FBackupPath, current, 0600, true, {}, error);
    if (!error.empty()) {
      Log("Main", "Cannot back the rules up: " + error, 5, true);
      error.clear();
    }
  }
  const std::string folder = FPath.substr(0, FPath.rfind('/'));
  if (!folder.empty() && !CreateFolderTree(folder)) error = "cannot create " + folder;
  if (error.empty()) batch.StageWrite(FPath, bytes, 0600, true, {}, error);
  if (error.empty()) error = batch.Commit();
  if (!error.empty()) {
    batch.Discard();
    return "not saved: " + error;
  }
  FClean = true;
  FStamp = GetFileStamp(FPath);
  if (FLiteRulesPending) {
    // Its lists are in the rules file now.
    if (::unlink(GetLiteRulesFilePath().c_str()) != 0 && errno != ENOENT)
      Log("Error", "Cannot delete " + GetLiteRulesFilePath() + ": " + std::strerror(errno), 10,
          true);
    FLiteRulesPending = false;
  }
  return {};
}

namespace {

TRulesFile& ProgramRulesFile() {
  static TRulesFile file;
  return file;
}

}  // namespace

std::string LoadRulesFile(bool& found) {
  TRulesFile& file = ProgramRulesFile();
  file = TRulesFile();
  const TRulesLoadReport report = file.Load(true, kRulesFileOwner);
  for (const std::string& line : LimitProblems(report.Problems)) Log("Error", line, 10, true);
  found = report.Origin != TRulesOrigin::Defaults;
  if (!report.Savable) return "the rules file " + file.Path() + " could not be read";
  return {};
}

std::string SaveRulesFile() { return ProgramRulesFile().Save(); }

}  // namespace halvorn
