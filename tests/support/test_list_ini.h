// A test list saved to and loaded from the rules file's text, as the owner
// "Global".
#pragma once

#include <string>

#include "classify/test_list.h"
#include "foundation/files/quor_ini_file.h"

namespace halvorn::test {

inline std::string SaveTestList(TTestList& list) {
  TQuorIniFile ini("");
  list.SaveToIni(ini, "Global");
  return ini.SaveToStream();
}

inline void LoadTestList(TTestList& list, const std::string& text) {
  TQuorIniFile ini("");
  ini.LoadFromStream(text);
  list.LoadFromIni(ini, "Global");
}

}  // namespace halvorn::test
