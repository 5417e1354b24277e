// The page that tells the user what DNS block lists are and how to choose
// one; the block-list editor's link label opens it.
//
// The source copy, src/lists/dnsbl/DnsBlockLists.html, is compiled into the
// program, which puts it into the install folder before it opens it, so the
// page is read from the disk as a file address and needs no network.
#pragma once

#include <string>
#include <string_view>

namespace halvorn {

// The bytes of the shipped page.
std::string_view ShippedDnsBlockListsHelpPage();

// install folder/Help/DnsBlockLists.html.
std::string DnsBlockListsHelpPagePath();

// Writes the shipped page to DnsBlockListsHelpPagePath() (creating the
// folder) unless the file there holds it already. Answers an empty text, or
// the error. Safe from any thread.
std::string InstallDnsBlockListsHelpPage();

}  // namespace halvorn
