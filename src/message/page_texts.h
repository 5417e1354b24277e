// The page texts of the local web server that the message model fills in:
// the full report page and the three bars of the notice added to processed
// mail. The web server serves these same texts; there is no second copy.
//
// Each is an HTML text with placeholders that its user replaces:
//  - ReportTemplateMemo: "!title", "QuorLogoSm.jpg", "<!MessageInfo>",
//    "<!GeneralInfo>", "<!qch>", "<!attatch>", "<!addInfo>", "<!RuleInfo>",
//    "<!RawText>" (the last inside a preformatted block);
//  - FullButtonsTemplateMemo: "<!OverallRisk>", "<!CrutialInfo>",
//    "<!ViewReportLink>", and the nine category links "<!PersonalLink>",
//    "<!SpamLink>", "<!BulkLink>", "<!VirusLink>", "<!HoaxLink>",
//    "<!JokeLink>", "<!UrbanLegendLink>", "<!ChainLetterLink>",
//    "<!PetitionLink>", and the help placeholder "Help_Buttons"
//    (InsertHelpLinks) of its Help link;
//  - BriefButtonsTemplateMemo: "<!OverallRisk>", "<!CrutialInfo>",
//    "<!ViewReportLink>", "<!PersonalLink>", "<!SpamLink>", and
//    "Help_Buttons";
//  - WhitelistedMemo: "<!OverallRisk>", "<!WhiteInfo>".
// and the six pages of the link server's categorisation, in the order the
// main window hands them over (each also "QuorLogoSm.jpg" for the logo):
//  - AskCategoryHtmlMemo, the category choice: the nine link markers
//    "!Personal", "!CommercialSpam", "!Bulk", "!Joke", "!Petition",
//    "!UrbanLegend", "!ChainLetter", "!Hoax", "!Virus", and "Help_Categorize";
//  - ConfirmSuccessCategoryExtraInfoHtmlMemo, categorised with the
//    extra-information form: "<!Category>", "<!ListInfo>",
//    "<!AddUserInfoAction>", "<!LinkNonce>", "<!Checkbox>", "<!MsgId>",
//    "<!UserId>";
//  - ConfirmSuccessCategoryNoExtraInfoHtmlMemo, categorised without it:
//    "<!Category>", "<!ListInfo>";
//  - ConfirmFailCategoryHtmlMemo: "<!Explanation>";
//  - RejectCategoryHtmlMemo: "Help_Categorize";
//  - CategorizeConfirmPromptMemo, a body fragment: "<!AddUserInfoAction>",
//    "<!LinkNonce>", "<!CategorizeUrl>", "<!Category>",
//    "<!AltCategorySuggestion>", the row marker "<!NewRowA>",
//    "<!AlwaysPromptCheckbox>".
// Every line ends with CR LF. The pictures are the web server's "Image"
// command, written with port 6173; OnCategoryRequestPort moves them to the
// port the links carry.
//
// The texts are constants: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

const std::string& ReportTemplateMemo();
const std::string& FullButtonsTemplateMemo();
const std::string& BriefButtonsTemplateMemo();
const std::string& WhitelistedMemo();
const std::string& AskCategoryHtmlMemo();
const std::string& ConfirmSuccessCategoryExtraInfoHtmlMemo();
const std::string& ConfirmSuccessCategoryNoExtraInfoHtmlMemo();
const std::string& ConfirmFailCategoryHtmlMemo();
const std::string& RejectCategoryHtmlMemo();
const std::string& CategorizeConfirmPromptMemo();

// The text with every picture address "http://LocalHost:6173/" moved to the
// link server's address and the category-request port as it stands, so that
// the pictures of a notice come from the server its links reach.
std::string OnCategoryRequestPort(std::string_view text);

// A placeholder of a page text and what replaces it.
struct TPlaceholder {
  std::string_view Name;
  std::string Value;
};

// The text with every occurrence of each placeholder (exact case) replaced
// by its value, in one pass over the text: a value is never searched for
// placeholders, so text that came from a message cannot bring one in. Where
// two placeholders start at one place, the first listed wins. Placeholders
// must not be empty.
std::string FillPlaceholders(std::string_view text, const std::vector<TPlaceholder>& placeholders);

}  // namespace halvorn
