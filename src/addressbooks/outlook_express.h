// The Outlook Express sources of the address-book scan, read from the Wine
// prefix (platform/foreign_programs.h): the Windows Address Book (through
// wab_interface.h; not installed on Linux), the recipients in each
// identity's "Sent Items.dbx", and the headers of the received mail in every
// folder file, read through libtrovix.so (trovix_binding.h).
//
// Where the folders are: each identity below HKEY_CURRENT_USER "Identities"
// names its folder in "Store Root" of each Outlook Express version. %NAME%
// references in it expand from the prefix, never from this program's
// environment (ExpandWinePrefixText). Without any identity the fallback
// folders on the prefix's drive C: are searched.
//
// The lists below hold name=value lines. Store roots keep the Windows path;
// the sent-items and folder lists hold the Linux paths of the files found.
//
// A source answers true when the scan must stop: a true answer of any
// heartbeat ends its loop at once, and a folder whose reading was stopped
// is not marked read. A folder file that cannot be opened is skipped with a
// status and a log line (and, for received mail, left unmarked so that the
// next scan tries it again).
//
// Threads: the scan thread.
#pragma once

#include <string>

#include "addressbooks/address_book_thread.h"
#include "foundation/text/string_list.h"

namespace halvorn {

class TStringCollector;

namespace platform {
class TWineRegistry;
}

// Status texts.
inline constexpr const char* kWabNotInstalledStatus =
    "Outlook Express address book (WAB) not installed";
inline constexpr const char* kWabScanningStatus = "Scanning Outlook Express address book";
inline constexpr const char* kOpeningSentItemsStatus = "Opening Outlook Express Sent Items for ";
inline constexpr const char* kReadingSentItemsStatus = "Reading addresses you have sent mail to";
inline constexpr const char* kSkippingFolderStatus = "Skipping previously scanned folder ";
inline constexpr const char* kOpeningFolderStatus = "Opening Outlook Express folder ";
inline constexpr const char* kReadingReceivedStatus = "Reading received mail";
inline constexpr const char* kFolderNotOpenedStatus = "Could not open Outlook Express folder ";

// The text with each %NAME% replaced as Windows inside the prefix would:
// USERPROFILE from system.reg's ProfileList (the user of user.reg),
// APPDATA and LOCALAPPDATA from user.reg's "Shell Folders", others from
// the Environment keys (the user's over the machine's), SystemDrive "C:"
// and SystemRoot and windir "C:\windows" unless set there. Names compare
// ignoring case; an unknown name stays as written; values that refer to
// others expand too (a few levels deep, so a loop ends). An expansion
// longer than kMaxExpandedLength answers the text unchanged. Either
// registry may be null.
std::string ExpandWinePrefixText(const std::string& text, const platform::TWineRegistry* user,
                                 const platform::TWineRegistry* machine);

// name=root lines: one per identity and version (a second version of an
// identity is named name + " v" + version). The roots are Windows paths.
void GetOutlookExpressStoreRoots(TStringList& list);
// name=Linux path of each identity's "Sent Items.dbx" that exists; without
// any, every "Sent Items.dbx" under the fallback folders as "Identity N".
void GetOutlookExpressSentItemsFiles(TStringList& list);
// identity + " - " + folder name = Linux path of each folder file; without
// any identity's, the fallback folders' as folder name + " - " + position.
void ListOutlookExpressFolders(TStringList& list);

// The Windows Address Book's addresses, given to the collector.
bool CollectWabAddresses(TStringCollector& collector);
// The recipients (To, CC, BCC) of every message of one folder file.
bool CollectDbxRecipients(const std::string& path, const std::string& statusText,
                          TStringCollector& collector);
// CollectDbxRecipients over each identity's Sent Items.
bool CollectOutlookExpressSentItems(TStringCollector& collector);
// (TFriendsStringCollector::ReadOutlookExpressReceivedMail is declared with
// its class.)

// The three sources as the scan calls them.
TOutlookExpressSources ProgramOutlookExpressSources();

}  // namespace halvorn
