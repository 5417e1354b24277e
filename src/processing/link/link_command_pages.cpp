#include "processing/link/link_command_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::string FileInFolder(const std::string& folder, std::string_view name) {
  if (!IsBareFileName(name)) return {};
  return folder + "/" + std::string(name);
}

bool FolderFileExists(const std::string& folder, std::string_view name) {
  return RegularFileExists(FileInFolder(folder, name));
}

bool ReadFolderFile(const std::string& folder, std::string_view name, std::string& bytes,
                    std::size_t limit) {
  bytes.clear();
  const std::string path = FileInFolder(folder, name);
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) <= limit;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  if (!ok) bytes.clear();
  return ok;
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
