// A list of the rules file (a test list, an action list) saved to and loaded
// from the file's text, under its owner ("Global" unless told).
#pragma once

#include <string>

#include "foundation/files/quor_ini_file.h"

namespace halvorn::test {

template <class TList>
std::string SaveListText(TList& list, const std::string& owner = "Global") {
  TQuorIniFile ini("");
  list.SaveToIni(ini, owner);
  return ini.SaveToStream();
}

template <class TList>
void LoadListText(TList& list, const std::string& text, const std::string& owner = "Global") {
  TQuorIniFile ini("");
  ini.LoadFromStream(text);
  list.LoadFromIni(ini, owner);
}

}  // namespace halvorn::test
