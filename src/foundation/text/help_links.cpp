#include "foundation/text/help_links.h"

#include "foundation/text/text_normalisation.h"

namespace halvorn {

std::string InsertHelpLinks(const std::string& text, std::int32_t linkPort) {
  // A page served over HTTP may not link to file addresses: the link
  // server serves the help pages too.
  // The link server's own address (LinkHostName, which this layer cannot
  // reach): a name may lead the browser elsewhere.
  const std::string help = "http://127.0.0.1:" + std::to_string(linkPort) + "/Help/html/Help/";
  // The inserted addresses hold neither name, so neither pass finds more.
  std::string result = text;
  ReplaceAll("Help_Categorize", help + "Categorize.htm", result);
  ReplaceAll("Help_Buttons", help + "Advanced/ReceivingTab.htm", result);
  return result;
}

}  // namespace halvorn
