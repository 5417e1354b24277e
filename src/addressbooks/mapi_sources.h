// The Outlook sources of the address-book scan, over every profile of the
// messaging library (mapi_binding.h): the addresses of the books in each
// profile's search path, the SMTP recipients of the messages in each
// store's "Sent Items" folder, and the transport headers of the messages of
// every other folder, which the received-mail collector judges.
//
// Each answers true when the scan must stop (a heartbeat answered true).
// Failures of one profile, store, folder or message pass that one over.
// Threads: the address-book scan thread alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addressbooks/mapi_interface.h"

namespace halvorn {

class TStringCollector;
class TFriendsStringCollector;
struct TMapiSources;

// One address book of a profile's search path, and the session it was
// found in (kept alive by the record).
struct TABContainerRec {
  std::string ProfileName;
  std::string DisplayName;
  std::string EntryId;
  std::shared_ptr<IMapiSession> Session;
};
using TABContainerRecArray = std::vector<TABContainerRec>;

// Appends the books of every profile, profile by profile. A failure ends
// the listing; what was found stays.
void MabGetAllAddressBooks(TABContainerRecArray& books);
// Hands the book's addresses to the collector, with the status "Scanning
// address book <name>" every tenth row; false also when the book cannot be
// read.
bool MabGetAddressBookContents(const TABContainerRec& book, TStringCollector& collector);
// Every book of every profile, in order, into the collector.
bool CollectMapiAddressBooks(TStringCollector& collector);
// The SMTP recipients of every message in each store's "Sent Items".
bool MabGetAllSentAddrs(TStringCollector& collector);
// The transport headers of every message of every folder but "Sent
// Items", folder by folder; a folder whose key is in the collector's
// FoldersRead is passed over, and one read to its end is added to it. The
// key is the profile's name, "\\" and the folder's name.
bool MabGetAllMsgHeaders(TFriendsStringCollector& collector);

// The scan's MAPI sources over this binding (address_book_thread.h).
TMapiSources ProgramMapiSources();

}  // namespace halvorn
