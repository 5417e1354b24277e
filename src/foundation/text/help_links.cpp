#include "foundation/text/help_links.h"

#include "foundation/text/text_normalisation.h"

namespace halvorn {

std::string InsertHelpLinks(const std::string& text, std::int32_t linkPort) {
  // A page served over HTTP may not link to file addresses: the link
  // server serves the help pages too.
  const std::string help = "http://LocalHost:" + std::to_string(linkPort) + "/Help/html/Help/";
  // The inserted addresses hold neither name, so neither pass finds more.
  std::string result = text;
  ReplaceAll("Help_Categorize", help + "Categorize.htm", result);
  ReplaceAll("Help_Buttons", help + "Advanced/ReceivingTab.htm", result);
  return result;
}

}  // namespace halvorn
