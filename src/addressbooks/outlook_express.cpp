#include "addressbooks/outlook_express.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "addressbooks/address_collectors.h"
#include "addressbooks/trovix_binding.h"
#include "addressbooks/wab_interface.h"
#include "foundation/files/file_helpers.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/environment_texts.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "message/email_header.h"
#include "platform/foreign_programs.h"

namespace halvorn {

namespace {

constexpr const char* kOutlookExpressLog = "AddressBook";
constexpr const char* kSentItemsFileName = "Sent Items.dbx";
// The folders searched when no identity names a store root.
constexpr const char* kOutlookExpressFallbackFolders[] = {
    "C:\\WINNT\\Profiles\\", "C:\\Windows\\Application Data\\Identities\\"};
// No prefix holds more folder files than this; it bounds a hostile one.
constexpr int kOutlookExpressMaxFiles = 100000;
// How deep values that name other values are expanded.
constexpr int kPrefixExpansionDepth = 8;

std::string OutlookExpressLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The prefix's environment: names lower-cased, values as the registry
// holds them (still to be expanded).
std::map<std::string, std::string> WinePrefixVariables(const platform::TWineRegistry* user,
                                                       const platform::TWineRegistry* machine) {
  std::map<std::string, std::string> vars = {
      {"systemdrive", "C:"}, {"systemroot", "C:\\windows"}, {"windir", "C:\\windows"}};
  auto takeKey = [&vars](const platform::TWineRegistry* registry, const std::string& key) {
    if (registry == nullptr) return;
    for (const std::string& name : registry->ValueNames(key)) {
      std::string value;
      if (!name.empty() && registry->ReadString(key, name, value) && !value.empty())
        vars[OutlookExpressLower(name)] = value;
    }
  };
  takeKey(machine, "System\\CurrentControlSet\\Control\\Session Manager\\Environment");
  takeKey(user, "Environment");
  if (machine != nullptr) {
    const std::string profiles = platform::MachineKeyPath(
        *machine, "Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList");
    for (const std::string& sid : machine->SubKeyNames(profiles)) {
      if (sid.rfind("S-1-5-21-", 0) != 0) continue;
      std::string path;
      if (machine->ReadString(profiles + "\\" + sid, "ProfileImagePath", path) && !path.empty()) {
        vars["userprofile"] = path;
        break;
      }
    }
  }
  if (user != nullptr) {
    const std::string shell =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    std::string value;
    if (user->ReadString(shell, "AppData", value) && !value.empty()) vars["appdata"] = value;
    if (user->ReadString(shell, "Local AppData", value) && !value.empty())
      vars["localappdata"] = value;
  }
  return vars;
}

// The expansion of the text; false when it grows beyond
// kMaxExpandedLength (values that name each other many times over).
bool ExpandWithVariables(const std::string& text, const std::map<std::string, std::string>& vars,
                         int depth, std::string& out) {
  return ExpandPercentNames(
      text,
      [&vars, depth](const std::string& name, std::string& value) {
        const auto found = vars.find(OutlookExpressLower(name));
        if (name.empty() || found == vars.end()) return TPercentName::NotAName;
        if (depth <= 0) {
          value = found->second;
          return TPercentName::Value;
        }
        return ExpandWithVariables(found->second, vars, depth - 1, value) ? TPercentName::Value
                                                                          : TPercentName::GiveUp;
      },
      out);
}

// The Linux folder of a Windows folder in the prefix; empty when it maps
// nowhere.
std::string OutlookExpressLinuxFolder(const std::string& windowsFolder) {
  const std::string path = platform::WindowsPathToLinux(windowsFolder);
  return path.empty() || !platform::ForeignFolderExists(path) ? std::string() : path;
}

// The files of a folder (and its subfolders) matching the mask.
TStringList OutlookExpressFilesIn(const std::string& linuxFolder, const std::string& mask) {
  TStringList files;
  if (!linuxFolder.empty()) ListFilesInDir(linuxFolder, mask, true, kOutlookExpressMaxFiles, files);
  return files;
}

// The folder name of a folder file ("Inbox" of ".../Inbox.dbx"); empty for
// "Folders.dbx" and names with another dot, which are no message folders.
std::string OutlookExpressFolderName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) return {};
  const std::string first = name.substr(0, dot);
  return first == "Folders" ? std::string() : first;
}

bool StopsOutlookExpress(const std::string& text, int position = -1, int maximum = -1) {
  return Heartbeat(text, position, maximum);
}

// The program's provider: Linux has no Windows Address Book to load.
class TProgramWabProvider : public TWabProvider {
 public:
  std::unique_ptr<TWabLibrary> Load(const std::string&) override { return nullptr; }
};

std::mutex gWabProviderMutex;
std::shared_ptr<TWabProvider> gWabProvider;

}  // namespace

TWabProvider& CurrentWabProvider() {
  static TProgramWabProvider program;
  std::lock_guard<std::mutex> guard(gWabProviderMutex);
  return gWabProvider != nullptr ? *gWabProvider : program;
}

void SetWabProvider(std::shared_ptr<TWabProvider> provider) {
  std::lock_guard<std::mutex> guard(gWabProviderMutex);
  gWabProvider = std::move(provider);
}

std::string ExpandWinePrefixText(const std::string& text, const platform::TWineRegistry* user,
                                 const platform::TWineRegistry* machine) {
  if (text.find('%') == std::string::npos) return text;
  std::string expanded;
  return ExpandWithVariables(text, WinePrefixVariables(user, machine), kPrefixExpansionDepth,
                             expanded)
             ? expanded
             : text;
}

void GetOutlookExpressStoreRoots(TStringList& list) {
  list.Clear();
  const auto user = platform::LoadForeignRegistry(platform::TForeignHive::CurrentUser);
  if (user == nullptr || !user->KeyExists("Identities")) return;
  const auto machine = platform::LoadForeignRegistry(platform::TForeignHive::LocalMachine);
  const std::vector<std::string> identities = user->SubKeyNames("Identities");
  for (std::size_t n = 0; n < identities.size(); ++n) {
    const std::string key = "Identities\\" + identities[n];
    std::string name;
    platform::TWineRegValue value;
    if (user->ReadValue(key, "Username", value)) {
      if (!user->ReadString(key, "Username", name)) name = "Identity" + std::to_string(n + 1);
    }
    const std::string versions = key + "\\Software\\Microsoft\\Outlook Express";
    for (const std::string& version : user->SubKeyNames(versions)) {
      std::string root;
      if (!user->ReadString(versions + "\\" + version, "Store Root", root) || root.empty())
        continue;
      root = ExpandWinePrefixText(root, user.get(), machine.get());
      if (!list.Values(name).empty())
        list.SetValue(name + " v" + version, root);
      else
        list.Add(name + "=" + root);
    }
  }
}

void GetOutlookExpressSentItemsFiles(TStringList& list) {
  GetOutlookExpressStoreRoots(list);
  for (int i = list.Count() - 1; i >= 0; --i) {
    const std::string name = list.Names(i);
    if (name.empty()) continue;
    std::string root = list.ValueFromIndex(i);
    // A root written without its last backslash still names the folder.
    if (!root.empty() && root.back() != '\\' && root.back() != '/') root += '\\';
    const std::string path = platform::WindowsPathToLinux(root + kSentItemsFileName);
    if (!path.empty() && platform::ForeignFileExists(path))
      list.SetString(i, name + "=" + path);
    else
      list.Delete(i);
  }
  if (list.Count() > 0) return;
  TStringList found;
  for (const char* folder : kOutlookExpressFallbackFolders)
    found.AddStrings(OutlookExpressFilesIn(OutlookExpressLinuxFolder(folder), kSentItemsFileName));
  for (int i = 0; i < found.Count(); ++i)
    list.Add("Identity " + std::to_string(i + 1) + "=" + found[i]);
}

void ListOutlookExpressFolders(TStringList& list) {
  list.Clear();
  TStringList roots;
  GetOutlookExpressStoreRoots(roots);
  for (int i = 0; i < roots.Count(); ++i) {
    const std::string identity = roots.Names(i);
    if (identity.empty()) continue;
    const TStringList files =
        OutlookExpressFilesIn(OutlookExpressLinuxFolder(roots.ValueFromIndex(i)), "*.dbx");
    for (int k = 0; k < files.Count(); ++k) {
      const std::string folder = OutlookExpressFolderName(files[k]);
      if (!folder.empty()) list.SetValue(identity + " - " + folder, files[k]);
    }
  }
  if (list.Count() > 0) return;
  int k = 0;
  for (const char* fallback : kOutlookExpressFallbackFolders) {
    const TStringList files = OutlookExpressFilesIn(OutlookExpressLinuxFolder(fallback), "*.dbx");
    for (int j = 0; j < files.Count(); ++j, ++k) {
      const std::string folder = OutlookExpressFolderName(files[j]);
      if (!folder.empty()) list.SetValue(folder + " - " + std::to_string(k), files[j]);
    }
  }
}

bool CollectWabAddresses(TStringCollector& collector) {
  std::string path;
  if (const auto machine = platform::LoadForeignRegistry(platform::TForeignHive::LocalMachine))
    machine->ReadString(platform::MachineKeyPath(*machine, "Software\\Microsoft\\WAB\\DLLPath"), "",
                        path);
  TWabProvider& provider = CurrentWabProvider();
  std::unique_ptr<TWabLibrary> library;
  if (!path.empty()) library = provider.Load(path);
  if (library == nullptr) library = provider.Load("wab32.dll");
  if (library == nullptr) return StopsOutlookExpress(kWabNotInstalledStatus);

  bool stopped = false;
  try {
    std::unique_ptr<TWabAddressBook> book;
    std::unique_ptr<TWabObject> wab;
    if (library->WABOpen(book, wab) != 0 || book == nullptr) return false;
    std::string entryId;
    if (book->GetPAB(entryId) != 0) return false;
    std::unique_ptr<TWabContainer> container;
    if (book->OpenEntry(entryId, kWabContainerInterface, kWabBestAccess, container) != 0 ||
        container == nullptr)
      return false;
    std::unique_ptr<TWabTable> table;
    if (container->GetContentsTable(0, table) != 0 || table == nullptr) return false;
    std::uint32_t count = 0;
    if (table->GetRowCount(0, count) != 0) count = kWabUnknownRowCount;
    std::vector<TWabRow> rows;
    if (table->QueryRows(count, 0, rows) != 0) return false;
    const int total = static_cast<int>(std::min<std::size_t>(rows.size(), 0x7FFFFFFF));
    for (int i = 0; i < total; ++i) {
      stopped = StopsOutlookExpress(kWabScanningStatus, i, total);
      if (stopped) break;
      if (const TWabProperty* address =
              FindWabProperty(rows[static_cast<std::size_t>(i)], kWabEmailAddressTag))
        collector.Add(address->Text);
    }
  } catch (const EThreadAbandoned&) {
    throw;
  } catch (const std::exception& e) {
    Log(kOutlookExpressLog, std::string("The Outlook Express address book failed: ") + e.what(), 5,
        true);
  }
  return stopped;
}

bool CollectDbxRecipients(const std::string& path, const std::string& statusText,
                          TStringCollector& collector) {
  if (!LoadTrovixLibrary()) return false;
  void* handle = TrovixOpenDbx(path);
  if (handle == nullptr) {
    Log(kOutlookExpressLog, "Outlook Express folder " + path + " could not be opened: skipped", 5,
        true);
    return false;
  }
  bool stopped = false;
  try {
    const int n = TrovixGetItemCount(handle);
    if (n < 0) throw std::runtime_error("TrovixGetItemCount failed");
    TEmailHeader header;
    std::string text;
    TStringList recipients;
    for (int i = 0; i < n; ++i) {
      stopped = StopsOutlookExpress(statusText, i, n);
      if (stopped) break;
      if (!TrovixGetMsgText(handle, i, text) || !header.ParseText(text)) continue;
      recipients.Clear();
      header.GetRecipients(recipients);
      for (int r = 0; r < recipients.Count(); ++r) collector.Add(recipients[r]);
    }
  } catch (const EThreadAbandoned&) {
    TrovixCloseDbx(handle);
    throw;
  } catch (const std::exception& e) {
    Log(kOutlookExpressLog, "Outlook Express folder " + path + ": " + e.what(), 5, true);
  }
  TrovixCloseDbx(handle);
  return stopped;
}

bool CollectOutlookExpressSentItems(TStringCollector& collector) {
  if (!LoadTrovixLibrary()) return false;
  TStringList files;
  GetOutlookExpressSentItemsFiles(files);
  for (int i = 0; i < files.Count(); ++i) {
    const std::string name = files.Names(i);
    if (name.empty()) continue;
    if (StopsOutlookExpress(kOpeningSentItemsStatus + name)) return true;
    if (CollectDbxRecipients(files.ValueFromIndex(i), kReadingSentItemsStatus, collector))
      return true;
  }
  return false;
}

bool TFriendsStringCollector::ReadOutlookExpressReceivedMail() {
  if (!LoadTrovixLibrary()) return false;
  TStringList folders;
  ListOutlookExpressFolders(folders);
  for (int f = 0; f < folders.Count(); ++f) {
    const std::string name = folders.Names(f);
    if (name.empty()) continue;
    const std::string& line = folders[f];
    if (FoldersRead.IndexOf(line) >= 0) {
      if (StopsOutlookExpress(kSkippingFolderStatus + name)) return true;
      continue;
    }
    if (StopsOutlookExpress(kOpeningFolderStatus + name)) return true;
    const std::string path = folders.ValueFromIndex(f);
    void* handle = TrovixOpenDbx(path);
    if (handle == nullptr) {
      // Damaged or unreadable: the later folders are still read, and this
      // one again at the next scan.
      Log(kOutlookExpressLog,
          "Outlook Express folder " + name + " (" + path + ") could not be opened: skipped", 5,
          true);
      if (StopsOutlookExpress(kFolderNotOpenedStatus + name)) return true;
      continue;
    }
    bool stopped = false;
    bool read = false;
    try {
      const int n = TrovixGetItemCount(handle);
      if (n < 0) throw std::runtime_error("TrovixGetItemCount failed");
      std::string text;
      for (int i = 0; i < n && !stopped; ++i) {
        stopped = StopsOutlookExpress(kReadingReceivedStatus, i, n);
        if (!stopped && TrovixGetMsgText(handle, i, text)) Add(text);
      }
      read = !stopped;
    } catch (const EThreadAbandoned&) {
      TrovixCloseDbx(handle);
      throw;
    } catch (const std::exception& e) {
      Log(kOutlookExpressLog, "Outlook Express folder " + name + ": " + e.what(), 5, true);
    }
    TrovixCloseDbx(handle);
    if (stopped) return true;
    if (read) FoldersRead.Add(line);
  }
  return false;
}

TOutlookExpressSources ProgramOutlookExpressSources() {
  TOutlookExpressSources sources;
  sources.CollectWabAddresses = [](TStringListStringCollector& collector) {
    return CollectWabAddresses(collector);
  };
  sources.CollectSentItems = [](TStringListStringCollector& collector) {
    return CollectOutlookExpressSentItems(collector);
  };
  sources.ReadReceivedMail = [](TFriendsStringCollector& collector) {
    return collector.ReadOutlookExpressReceivedMail();
  };
  return sources;
}

}  // namespace halvorn
