/*
 * Checks that InsertHelpLinks swaps its two markers for full local help addresses and leaves other
 * text alone.
 */
#include "foundation/text/help_links.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorn {
namespace {

TEST(HelpLinksTest, ReplacesEveryPlaceholder) {
  // The port in both expected addresses has to match the number passed to InsertHelpLinks below.
  const std::string categorize = "http://127.0.0.1:6180/Help/html/Help/Categorize.htm";
  const std::string buttons = "http://127.0.0.1:6180/Help/html/Help/Advanced/ReceivingTab.htm";
  // The last row shows that a marker must match in case and in full.
  struct Row {
    std::string Text;
    std::string Expected;
  } rows[] = {
      {"", ""},
      {"no placeholders here", "no placeholders here"},
      {"<a href=Help_Categorize>", "<a href=" + categorize + ">"},
      {"Help_ButtonsHelp_Buttons", buttons + buttons},
      {"Help_Categorize and Help_Buttons", categorize + " and " + buttons},
      {"help_buttons Help_Button", "help_buttons Help_Button"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text);
    EXPECT_EQ(InsertHelpLinks(row.Text, 6180), row.Expected);
  }
}

}  // namespace
}  // namespace halvorn
