/*
 * Rewrites the help page only when the bytes on disk differ from the compiled-in copy.
 */
#include "lists/dnsbl/dnsbl_help.h"

#include "foundation/files/atomic_file.h"
#include "foundation/files/install_folders.h"

namespace halvorn {

std::string DnsBlockListsHelpPagePath() {
  return GetInstallDir() + "/Help/DnsBlockLists.html";
}

std::string InstallDnsBlockListsHelpPage() {
  const std::string folder = GetInstallDir() + "/Help";
  const std::string path = DnsBlockListsHelpPagePath();
  const std::string_view page = ShippedDnsBlockListsHelpPage();
  std::string present;
  // The limit of one byte more than the page keeps a longer file from passing as equal.
  if (ReadFileBytes(path, page.size() + 1, present).empty() && present == page) return {};
  if (!CreateFolderTree(folder)) return "Cannot create the folder " + folder;
  return WriteFileAtomically(path, std::string(page));
}

}  // namespace halvorn
