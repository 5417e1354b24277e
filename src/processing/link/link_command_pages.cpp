#include "processing/link/link_command_pages.h"

#include "foundation/files/file_helpers.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "processing/link/link_account_commands.h"
#include "processing/link/link_image_commands.h"
#include "processing/link/link_list_commands.h"
#include "processing/link/link_report_commands.h"
#include "processing/link/link_server.h"

namespace halvorn {

TStringList LinkPageStart() {
  TStringList lines;
  lines.Add("<p><font face=\"Arial\">");
  lines.Add(TCategorizeHttpServer::LogoImageHtml());
  lines.Add("<hr WIDTH=\"100%\">");
  return lines;
}

std::string JoinPageLines(const TStringList& lines) {
  return JoinStringList(lines, "\r\n");
}

std::string HtmlText(std::string_view text) {
  std::string copy(text);
  HtmlEscape(copy);
  return copy;
}

std::string HtmlAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool IsLinkableAddress(std::string_view address) {
  const std::string lower = LowerCase1252(address.substr(0, 8));
  for (const char* scheme : {"http://", "https://", "mailto:"}) {
    const std::string_view s(scheme);
    if (lower.compare(0, s.size(), s) == 0 && address.size() > s.size()) return true;
  }
  return false;
}

std::string AddressAnchor(const std::string& address) {
  if (!IsLinkableAddress(address)) return HtmlText(address);
  return "<a href=\"" + HtmlAttribute(address) + "\">" + HtmlText(address) + "</a>";
}

void BindLinkCommands(TCategorizeHttpServer& server) {
  using TLinkOnly = void (*)(TCategorizeHttpServerSpawnedSocket&, const TQuorUrl&);
  const std::pair<const char*, TLinkOnly> byLink[] = {
      {"AddAddrToList", DoAddAddrToList},
      {"ListAddress", DoListAddress},
      {"AddPhraseToSomeList", DoAddPhraseToSomeList},
      {"AddPhrase", DoAddPhrase},
      {"ToggleTest", DoToggleTest},
      {"ModifyFileExt", DoModifyFileExt},
      {"GetReport", DoGetReport},
      {"GetAnalysis", DoGetReport},
      {"SetReportDelTime", DoSetReportDelTime},
      {"GetBackup", DoReleaseBackup},
      {"ReleaseBackup", DoReleaseBackup},
      {"SetBackupDelTime", DoSetBackupDelTime},
      {"Message", DoMessage},
      {"Decode", DoDecode},
      {"CancelSend", DoCancelSend},
      {"GetUserId", DoGetUserId},
      {"MsgInfo", DoMsgInfo},
      {"Image", DoImage},
      {"ImagePrompt", DoImagePrompt},
      {"EmbeddedImage", DoEmbeddedImage},
  };
  for (const auto& entry : byLink)
    server.BindCommand(entry.first, [handler = entry.second](TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link,
                                       const TStringList&) { handler(c, link); });
  using TFormOnly = void (*)(TCategorizeHttpServerSpawnedSocket&, const TStringList&);
  const std::pair<const char*, TFormOnly> byForm[] = {
      {"SetMailList", DoSetMailList},
      {"PopUserInfo", DoPopUserInfo},
      {"HotmailUserInfo", DoHotmailUserInfo},
      {"SmtpUserInfo", DoSmtpUserInfo},
      {"DeleteAccount", DoDeleteAccount},
  };
  for (const auto& entry : byForm)
    server.BindCommand(entry.first, [handler = entry.second](TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl&,
                                       const TStringList& form) { handler(c, form); });
}

}  // namespace halvorn
