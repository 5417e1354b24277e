// Arbitrary bytes as Thunderbird's profiles.ini, in a home folder of the
// run's own whose ~/.thunderbird holds a few profile folders (one of them
// with an address book and sent mail), and a folder outside it named by
// its absolute path. Properties:
//  - the profile folders found are those a reference reading here finds:
//    the ini's sections read first, then each "[Profile...]" section (any
//    case) whose last "Path" names an existing folder, relative to
//    ~/.thunderbird unless "IsRelative" is "0" and the path begins with
//    "/", in section order, each folder once; every section naming a
//    missing folder gives one problem line;
//  - a profile found in the home folder lists only existing books and sent
//    files of that profile.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "addressbooks/netscape_profiles.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "fuzz_support.h"

namespace {
namespace profiles_ini_fuzz {

using namespace halvorn;
using halvorn_fuzz::Check;

struct TSection {
  std::string Name;  // lower case, brackets included
  std::string Path;
  bool HasPath = false;
  std::string Relative = "1";
};

std::string ProfilesIniLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A path with a NUL byte is no folder (the system would cut it at the NUL).
bool IsFolder(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

std::vector<std::string> ReferenceFolders(const std::string& base, const std::string& ini,
                                          int& missing) {
  TStringList lines;
  lines.SetText(ini);
  std::vector<TSection> sections(1);  // lines before the first section
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string line = TrimText(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      TSection section;
      section.Name = ProfilesIniLower(line);
      sections.push_back(section);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = ProfilesIniLower(TrimText(line.substr(0, eq)));
    if (key == "path") {
      sections.back().Path = TrimText(line.substr(eq + 1));
      sections.back().HasPath = true;
    } else if (key == "isrelative") {
      sections.back().Relative = TrimText(line.substr(eq + 1));
    }
  }
  std::vector<std::string> folders;
  missing = 0;
  for (const TSection& section : sections) {
    if (section.Name.rfind("[profile", 0) != 0 || section.Path.empty()) continue;
    const bool absolute = section.Relative == "0" && section.Path[0] == '/';
    const std::string folder = absolute ? section.Path : base + "/" + section.Path;
    if (!IsFolder(folder)) {
      ++missing;
      continue;
    }
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

}  // namespace profiles_ini_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace profiles_ini_fuzz;
  const std::string& scratch = halvorn_fuzz::ScratchFolder("profiles-ini-fuzz");
  const std::string home = scratch + "/home";
  const std::string base = home + "/.thunderbird";
  static const bool made = [&] {
    for (const char* folder : {"/abc.default", "/Profiles/x y", "/Mail", "/abc.default/Mail"})
      std::filesystem::create_directories(base + folder);
    std::filesystem::create_directories(scratch + "/elsewhere");
    halvorn_fuzz::WriteWholeFile(base + "/abc.default/abook.mab", "<(^80=a@b.example)>");
    halvorn_fuzz::WriteWholeFile(base + "/abc.default/history.sqlite", "");
    halvorn_fuzz::WriteWholeFile(base + "/abc.default/Mail/Sent", "To: c@d.example\n");
    return true;
  }();
  (void)made;
  std::string ini(reinterpret_cast<const char*>(data), size);
  // "@ABS@" stands for the folder outside the home folder.
  for (std::size_t at; (at = ini.find("@ABS@")) != std::string::npos;)
    ini.replace(at, 5, scratch + "/elsewhere");
  halvorn_fuzz::WriteWholeFile(base + "/profiles.ini", ini);

  std::vector<std::string> problems;
  const std::vector<std::string> found = FindNetscapeProfileFolders(home, &problems);
  int missing = 0;
  const std::vector<std::string> expected = ReferenceFolders(base, ini, missing);
  Check(found == expected);
  Check(static_cast<int>(problems.size()) == missing);

  for (const std::string& folder : found) {
    if (folder.compare(0, base.size(), base) != 0) continue;
    const TNetscapeProfile profile = ReadNetscapeProfileLayout(folder);
    for (const std::vector<std::string>* files : {&profile.AddressBooks, &profile.SentFiles})
      for (const std::string& file : *files) {
        struct stat st {};
        Check(::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
        Check(file.compare(0, folder.size(), folder) == 0);
      }
  }
  return 0;
}
