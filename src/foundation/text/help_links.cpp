#include "foundation/text/help_links.h"

#include "foundation/text/text_normalisation.h"

namespace halvorn {

std::string InsertHelpLinks(const std::string& text) {
  const std::string site = kHelpSite;
  // The inserted addresses hold neither name, so neither pass finds more.
  std::string result = text;
  ReplaceAll("Help_Categorize", site + "/Halvorn/help/Categorize.htm", result);
  ReplaceAll("Help_Buttons", site + "/Halvorn/help/Advanced/ReceivingTab.htm", result);
  return result;
}

}  // namespace halvorn
