/*
 * Builds the HTML of the notice bars, the report and the categorisation pages, and puts values
 * into such texts. Each template is a literal with LF line ends; its accessor joins head and tail
 * where a page is made of two, converts the line ends on the first call and hands out the same
 * string from then on. FillPlaceholders copies a text while swapping placeholders for values, and
 * OnCategoryRequestPort uses it to redirect the picture addresses. Nothing but the spelling ties a
 * template to the names passed in: a placeholder spelled differently stays in the page, and no
 * error is raised.
 */
#include "message/page_texts.h"

#include <array>
#include <string_view>

#include "foundation/net/host_names.h"
#include "foundation/threads/heartbeat.h"

namespace halvorn {

namespace {

// The texts are written with LF line ends for reading; every stored page
// text ends its lines with CR LF, as mail does.
std::string WithCrLf(std::string_view text) {
  // Puts a CR before every LF, so "a\nb" (3 bytes) becomes "a\r\nb" (4 bytes). The input must hold
  // bare LFs: a line end that is CR LF already would come out as CR CR LF, so a text must pass
  // through here just once.
  std::string out;
  // Room for one added CR per 16 characters; a text with shorter lines still comes out right, at
  // the cost of a reallocation.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Values land in this page as they are, so they must be HTML already. That holds for "<!RawText>"
// too: the pre block keeps line breaks and spacing, but a browser still reads tags inside it, so
// "<" has to arrive as "&lt;" to be shown. "!title" has no angle brackets because a title
// element's content is plain text to the browser, whereas elsewhere an unfilled "<!...>" marker is
// taken for a comment and stays invisible.
constexpr std::string_view kReportTemplate = R"HTML(<!doctype html public "-//w3c//dtd html 4.0 transitional//en">
<html>
<head>
   <meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">
   <meta name="GENERATOR" content="Quorvantis">
   <title>!title</title>
</head>
<body>
<center><img SRC="QuorLogoSm.jpg"></center>
<p><b>Information for message:</b>
<!MessageInfo>
<hr width="100%">
<p><!GeneralInfo>
<hr width="100%">
<p><b>Information previously compiled on this message is as follows:</b>
<br><!qch>
<hr width="100%">
<p><b>Full information on attatchments is as follows:</b>
<br><!attatch>
<hr width="100%">
<p><b>Additional information added to the message is as follows:</b>
<br><!addInfo>
<hr width="100%">
<p><b>Rule information is as follows:</b>
<br><!RuleInfo>
<hr width="100%">
<p><b>Raw text of message:</b>
<blockquote><pre><tt><!RawText></tt></pre></blockquote>
<hr width="100%">
</body>
</html>
)HTML";

constexpr std::string_view kFullButtonsTemplate = R"HTML(<table width="1" border="1" rules="rows" cellspacing="0" cellpadding="2" bgcolor="white">
 <tr>
  <td nowrap><font size="-1"><b>Quorvantis</b>&nbsp;&nbsp;<a href="Help_Buttons">Help</a></font></td>
 </tr>
 <tr>
  <td nowrap><font size="-1"><!OverallRisk><!CrutialInfo></font></td>
 </tr>
 <tr>
  <td nowrap>
   <table border="0" cellspacing="0" cellpadding="0"><tr>
    <td><a href="<!ViewReportLink>" onMouseOver="window.status='View Report'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=ViewReport.gif" alt="View Report" width="23" height="22" border="0"></a></td>
    <td><img src="http://LocalHost:6173/Image?Name=Spacer.gif" alt="" width="3" height="22" border="0"></td>
    <td><a href="<!PersonalLink>" onMouseOver="window.status='Classify as Personal'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Personal.gif" alt="Classify as Personal" width="23" height="22" border="0"></a></td>
    <td><a href="<!SpamLink>" onMouseOver="window.status='Classify as Commercial Spam'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Spam.gif" alt="Classify as Commercial Spam" width="23" height="22" border="0"></a></td>
    <td><a href="<!BulkLink>" onMouseOver="window.status='Classify as Bulk'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Bulk.gif" alt="Classify as Bulk" width="23" height="22" border="0"></a></td>
    <td><a href="<!VirusLink>" onMouseOver="window.status='Classify as Virus'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Virus.gif" alt="Classify as Virus" width="23" height="22" border="0"></a></td>
    <td><a href="<!HoaxLink>" onMouseOver="window.status='Classify as Hoax'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Hoax.gif" alt="Classify as Hoax" width="23" height="22" border="0"></a></td>
    <td><a href="<!JokeLink>" onMouseOver="window.status='Classify as Joke'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Joke.gif" alt="Classify as Joke" width="23" height="22" border="0"></a></td>
    <td><a href="<!UrbanLegendLink>" onMouseOver="window.status='Classify as Urban Legend'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=UrbanLegend.gif" alt="Classify as Urban Legend" width="23" height="22" border="0"></a></td>
    <td><a href="<!ChainLetterLink>" onMouseOver="window.status='Classify as Chain Letter'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=ChainLetter.gif" alt="Classify as Chain Letter" width="23" height="22" border="0"></a></td>
    <td><a href="<!PetitionLink>" onMouseOver="window.status='Classify as Petition'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Petition.gif" alt="Classify as Petition" width="23" height="22" border="0"></a></td>
   </tr></table>
  </td>
 </tr>
</table>
)HTML";

// The short bar has links for the report, Personal and Spam only. "<!Reports>" and "<!/Reports>"
// enclose the report link as a pair, so a user of the text can find and cut that stretch; left in
// place, both are invisible to the reader. They are easy to lose when the long line is edited, and
// both must stay on the same side of the spacer picture.
constexpr std::string_view kBriefButtonsTemplate = R"HTML(<table width="1" border="1" rules="rows" cellspacing="0" cellpadding="2" bgcolor="white">
 <tr>
  <td nowrap><font size="-1"><b>Halvorn</b>&nbsp;&nbsp;<a href="Help_Buttons">Help</a></font></td>
 </tr>
 <tr>
  <td nowrap><font size="-1"><!OverallRisk><!CrutialInfo></font></td>
 </tr>
 <tr>
  <td align="left" nowrap><!Reports><a href="<!ViewReportLink>" onMouseOver="window.status='View Report'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=ViewReport2.gif" alt="View Report" width="23" height="22" border="0"></a><!/Reports><img src="http://LocalHost:6173/Image?Name=Spacer.gif" alt="" width="3" height="22" border="0"><a href="<!PersonalLink>" onMouseOver="window.status='Classify as Personal'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Personal2.gif" alt="Classify as Personal" width="23" height="22" border="0"></a><a href="<!SpamLink>" onMouseOver="window.status='Classify as Commercial Spam'; return true" onMouseOut="window.status=''; return true"><img src="http://LocalHost:6173/Image?Name=Spam2.gif" alt="Classify as Commercial Spam" width="23" height="22" border="0"></a></td>
 </tr>
</table>
)HTML";

// No width of its own: the bar's sentences wrap at the reader's width, not at
// every word.
constexpr std::string_view kWhitelistedTemplate = R"HTML(<table border="1" rules="rows" cellspacing="0" cellpadding="2" bgcolor="white">
 <tr>
  <td nowrap><font size="-1"><b>Halvorn</b></font></td>
 </tr>
 <tr>
  <td><font size="-1"><!OverallRisk></font></td>
 </tr>
 <tr>
  <td><font size="-1"><!WhiteInfo></font></td>
 </tr>
</table>
)HTML";

// The markers here are bare words such as "!Joke", with no closing character to end them. That
// works because none of the nine is the beginning of another; a new marker like "!JokeOther" would
// be hit by "!Joke" wherever that one is listed first. They stand inside href attributes, so a
// value has to be a complete link address.
constexpr std::string_view kAskCategoryTemplate = R"HTML(<!doctype html public "-//w3c//dtd html 4.0 transitional//en">
<html>
<head>
   <meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">
   <meta name="GENERATOR" content="Quorvantis">
   <title>Categorize a Message</title>
</head>
<body>
<center><img SRC="QuorLogoSm.jpg"></center>
<hr WIDTH="100%">
<p><font face="Arial"><b>Categorize this message</b></font>
<p><font face="Arial" color="#FF0000"><a href="!Personal">Categorize this message as a Personal</a></font>
<br><font face="Arial" color="#FF0000"><a href="!CommercialSpam">Categorize this message as a Commercial Spam</a></font>
<br><font face="Arial" color="#FF0000"><a href="!Bulk">Categorize this message as Bulk Mail</a></font>
<br><font face="Arial" color="#FF0000"><a href="!Joke">Categorize this message as Joke</a></font>
<br><font face="Arial" color="#FF0000"><a href="!Petition">Categorize this message as Petition</a></font>
<br><font face="Arial" color="#FF0000"><a href="!UrbanLegend">Categorize this message as Urban Legend</a></font>
<br><font face="Arial" color="#FF0000"><a href="!ChainLetter">Categorize this message as Chain Letter</a></font>
<br><font face="Arial" color="#FF0000"><a href="!Hoax">Categorize this message as Hoax</a></font>
<br><font face="Arial" color="#FF0000"><a href="!Virus">Categorize this message as Virus</a></font>
<hr WIDTH="100%">
<p><font face="Arial"><b>Click <a href="Help_Categorize">here</a> for more information on categorizing email.</b></font>
</body>
</html>
)HTML";

// The thank-you sentences both categorised pages share.
constexpr std::string_view kCategorizedHead = R"HTML(<!doctype html public "-//w3c//dtd html 4.0 transitional//en">
<html>
<head>
   <meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">
   <meta name="GENERATOR" content="Quorvantis">
   <title>Category Confirmation</title>
</head>
<body>
<center><img SRC="QuorLogoSm.jpg"></center>
<hr WIDTH="100%">
<p><font face="Arial"><b>Thank you!</b>
<br>Your message has successfully been categorized as a <b><!Category>.</b>
<br>Information on this Email has been supplied to Halvorn's Neural Network.
<br>Categorizing email helps to train Halvorn's Neural Network to recognize similar email in the future.</font>
<p><!ListInfo>
)HTML";

// Continues kCategorizedHead, which leaves the body element open, and closes the page itself. The
// form uses GET, and a browser then replaces the query part of the action address with the form's
// fields. Anything the receiver needs, such as the nonce, the message id and the user id,
// therefore travels in hidden inputs and would be lost if it were put into the action address. The
// input names form the query the server receives, so renaming one changes the request.
constexpr std::string_view kCategorizedExtraInfoTail = R"HTML(<form name="ExtraInfo" method="get" action="<!AddUserInfoAction>">
<input type="hidden" name="LinkNonce" value="<!LinkNonce>">
<hr WIDTH="50%">
<p><font face="Arial"><b>Additional Information (Optional)</b></font>
<p><font face="Arial">If you have any information on this e-mail that you would like to share with<br>
other Halvorn users you can add it here:</font>
<br><textarea name="textfield" cols="75" rows="15"></textarea>
<p><font face="Arial">If you know of any web pages with information regarding the contents of this <br>
e-mail that you would like to share with other Halvorn users, you can enter <br>
the URLs here:</font>
<br><font face="Arial">Link 1</font> <input type="text" name="Link1" size="50">
<br><font face="Arial">Link 2</font> <input type="text" name="Link2" size="50">
<br><font face="Arial">Link 3</font> <input type="text" name="Link3" size="50">
<br><font face="Arial">Link 4</font> <input type="text" name="Link4" size="50">
<br><font face="Arial">Link 5</font> <input type="text" name="Link5" size="50">
<p><font face="Arial"><!Checkbox></font>
<input type="hidden" name="MsgId" value="<!MsgId>">
<input type="hidden" name="UserId" value="<!UserId>">
<p><input type="submit" name="Submit" value="Send Information">
</form>
</body>
</html>
)HTML";

// The ending for a page without the form: it only closes what kCategorizedHead opened.
constexpr std::string_view kCategorizedTail = R"HTML(</body>
</html>
)HTML";

// Shared start of the failure page and of the already-categorised page. It stops with body and
// html open, so whatever is appended has to close both.
constexpr std::string_view kCategoryFailureHead = R"HTML(<!doctype html public "-//w3c//dtd html 4.0 transitional//en">
<html>
<head>
   <meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">
   <meta name="GENERATOR" content="Quorvantis">
   <title>Category Failure Report</title>
</head>
<body>
<center><img SRC="QuorLogoSm.jpg"></center>
<hr WIDTH="100%">
)HTML";

// The full stop after "<!Explanation>" belongs to the template, so a reason should be passed
// without one.
constexpr std::string_view kCategorizeFailedTail = R"HTML(<p><font face="Arial"><b>Sorry!</b>
<br>Your message has failed to be categorized for the following reason:&nbsp;<!Explanation>.</font>
</body>
</html>
)HTML";

// Has no reason to fill in, just the "Help_Categorize" link target, which is replaced like any
// other placeholder although it looks like an ordinary address.
constexpr std::string_view kRejectCategoryTail = R"HTML(<p><font face="Arial"><b>Oops!</b>
<br>You have already categorized that e-mail.
<p><a href="Help_Categorize">Help on categorizing messages</a></font>
</body>
</html>
)HTML";

// A body fragment: the server wraps it in its standard page.
constexpr std::string_view kCategorizeConfirmPrompt = R"HTML(<center><img SRC="QuorLogoSm.jpg"></center>
<hr WIDTH="100%">
<form name="PromptForm" method="get" action="<!AddUserInfoAction>">
<input type="hidden" name="LinkNonce" value="<!LinkNonce>">
<input type="hidden" name="CategorizeUrl" value="<!CategorizeUrl>">
<center><table border="0">
  <tr><td>
   <font face="Arial">Categorize this e-mail as <font color="#FF0000"><b><!Category></b></font>?<br><!AltCategorySuggestion></font>
  <tr><td>&nbsp;
<!NewRowA>
  <tr><td>&nbsp;
  <tr><td align="center">
   <input type="submit" name="Response" value="&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;Yes&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;">
   <input type="submit" name="Response" value="No">
  <tr><td>&nbsp;
  <tr><td>
   <font face="Arial"><!AlwaysPromptCheckbox></font>
  <tr><td>&nbsp;
  <tr><td>&nbsp;
  <tr><td>&nbsp;
  <tr><td>&nbsp;
  <tr><td><hr WIDTH="100%">
  <tr><td>
   <select name="NewCategory">
    <option value="0" selected></option>
    <option value="9">Personal</option>
    <option value="8">Commercial Spam</option>
    <option value="4">Bulk</option>
    <option value="7">Virus</option>
    <option value="5">Hoax</option>
    <option value="6">Joke</option>
    <option value="3">Urban Legend</option>
    <option value="1">Chain Letter</option>
    <option value="2">Petition</option>
   </select>
   <input type="submit" name="Response" value="Select New Category">
</table></center>
</form>
)HTML";

}  // namespace

// The pattern of all accessors below: the static is built on the first call, and the language
// makes other threads arriving meanwhile wait until it is ready. Later calls return the same
// object without converting again, so callers may keep the reference but must copy the text to
// change it.
const std::string& ReportTemplateMemo() {
  static const std::string text = WithCrLf(kReportTemplate);
  return text;
}

const std::string& FullButtonsTemplateMemo() {
  // The port in the picture addresses is still 6173 in the stored text. Since this string is built
  // once, the real port cannot be baked in here; it is applied to a copy by OnCategoryRequestPort.
  static const std::string text = WithCrLf(kFullButtonsTemplate);
  return text;
}

const std::string& BriefButtonsTemplateMemo() {
  static const std::string text = WithCrLf(kBriefButtonsTemplate);
  return text;
}

const std::string& WhitelistedMemo() {
  static const std::string text = WithCrLf(kWhitelistedTemplate);
  return text;
}

const std::string& AskCategoryHtmlMemo() {
  static const std::string text = WithCrLf(kAskCategoryTemplate);
  return text;
}

const std::string& ConfirmSuccessCategoryExtraInfoHtmlMemo() {
  // Head and tail are joined before the conversion, so the whole page gets its CRs in one go. The
  // head ends with a line end, so the tail starts on a line of its own. The string copies are
  // needed because two string_views cannot be added with "+".
  static const std::string text =
      WithCrLf(std::string(kCategorizedHead) + std::string(kCategorizedExtraInfoTail));
  return text;
}

const std::string& ConfirmSuccessCategoryNoExtraInfoHtmlMemo() {
  static const std::string text =
      WithCrLf(std::string(kCategorizedHead) + std::string(kCategorizedTail));
  return text;
}

const std::string& ConfirmFailCategoryHtmlMemo() {
  // Takes the failure head, not the thank-you head; the "<!Explanation>" marker comes from the
  // tail.
  static const std::string text =
      WithCrLf(std::string(kCategoryFailureHead) + std::string(kCategorizeFailedTail));
  return text;
}

const std::string& RejectCategoryHtmlMemo() {
  // Differs from ConfirmFailCategoryHtmlMemo in the tail alone, so a change to
  // kCategoryFailureHead shows on both pages.
  static const std::string text =
      WithCrLf(std::string(kCategoryFailureHead) + std::string(kRejectCategoryTail));
  return text;
}

// All three buttons of this form are named "Response", so the receiver tells them apart by value,
// and the value of Yes includes its padding of no-break spaces. The NewCategory list submits the
// numbers in its option values, 0 for the blank entry selected at first, not the order of the
// entries: Personal comes first but sends 9. Entries may be moved, but their numbers must stay.
const std::string& CategorizeConfirmPromptMemo() {
  static const std::string text = WithCrLf(kCategorizeConfirmPrompt);
  return text;
}


std::string OnCategoryRequestPort(std::string_view text) {
  return FillPlaceholders(text, {{"http://LocalHost:6173/", "http://" + LinkHostName() + ":" +
                                                              std::to_string(CategoryRequestPort.load()) +
                                                              "/"}});
}

// Example: with "<!Category>" standing for "Joke", the text "a<b><!Category>" is copied up to the
// first "<", where nothing matches, so that one character is copied. The run "b>" follows, then
// the placeholder is swapped, giving "a<b>Joke". Each turn of the loop moves forward by at least
// one character, so it ends.
std::string FillPlaceholders(std::string_view text, const std::vector<TPlaceholder>& placeholders) {
  // Pages run to kilobytes with a few placeholders: the runs between bytes
  // that can start one are copied whole.
  std::array<bool, 256> starts{};
  // Marks the first byte of each name. The cast to unsigned char keeps bytes from 0x80 up from
  // becoming negative indexes. Empty names are skipped here and again below: one would match
  // everywhere and advance by nothing, so the loop would never end.
  for (const TPlaceholder& p : placeholders)
    if (!p.Name.empty()) starts[static_cast<unsigned char>(p.Name[0])] = true;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Finds the end of the stretch that holds no possible start; it is empty when the text is
    // already at one.
    std::size_t run = i;
    while (run < text.size() && !starts[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text, i, run - i);
    i = run;
    // The text ended inside a plain run, so there is no character at i to test.
    if (i == text.size()) break;
    // Candidates are tried in list order, and the first match is taken rather than the longest. A
    // name that begins with another name must therefore be listed before it. Near the end of the
    // text substr returns fewer characters than asked, which compares unequal, so a cut-off
    // placeholder is copied as it stands.
    const TPlaceholder* found = nullptr;
    for (const TPlaceholder& p : placeholders) {
      if (!p.Name.empty() && p.Name[0] == text[i] && text.substr(i, p.Name.size()) == p.Name) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) {
      // A start byte without a match, such as the "<" of an ordinary tag, is copied alone, and the
      // search resumes at the next byte.
      out += text[i++];
    } else {
      out += found->Value;
      // Skips the name in the source text; the value went straight to the output, so it is not
      // scanned.
      i += found->Name.size();
    }
  }
  return out;
}

}  // namespace halvorn
