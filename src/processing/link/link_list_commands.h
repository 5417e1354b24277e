// The link commands that change lists and settings: a sender's address or a
// phrase into one of the user's lists (first choosing the list, then
// adding), the undo of an automatic list change, a mailing list marked
// wanted or unwanted, a step of the protection action switched on or off,
// and a file extension's risk level.
//
// Each answers a short HTML page: status 200 for what was done or offered,
// 400 for a missing or malformed value, 403 for another user's phrase list,
// 404 for a mailing list that is not there, 500 without the file-extension
// table (the page's text stays as it was). Every value shown on a page is
// escaped; the unsubscribe addresses of a mailing list become links only for
// http, https and mailto.
//
// Main thread only (the link server's); the lists guard themselves.
#pragma once

#include "message/quor_url.h"

namespace halvorn {

class TCategorizeHttpServerSpawnedSocket;

// "AddAddrToList" ("UserId", "Addresses"): the page of links that add each
// address to one of the offered address lists.
void DoAddAddrToList(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "ListAddress" ("UserId", "Addresses", "ListName", "RemoveListName"): adds
// the addresses (lower case) to the list and removes them from the other.
void DoListAddress(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "AddPhraseToSomeList" ("UserId", "Phrase"): the page of links that add the
// phrase to one of the offered phrase lists.
void DoAddPhraseToSomeList(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "AddPhrase" ("UserId", "ListName", "Phrase", "RemoveListName").
void DoAddPhrase(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "SetMailList" ("UserId", "ListId", "Subscribe") from the form data (the
// link's query as one line).
void DoSetMailList(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& form);
// "ToggleTest" ("Test", "Value"): switches "WebBugs" or security test 1 to
// 24 of the protection action (the TQuorvantisAction named "Quorvantis
// Action") on for "Value" = "1", off otherwise, and answers with the link
// that switches it back. Any other "Test", or no such action, changes
// nothing and answers the same link. The rules file takes the change at its
// next save.
void DoToggleTest(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "ModifyFileExt" ("FileExt", "NewRisk", "OrigRisk"): the risk level of the
// extension in the server's table, the entry made when missing.
void DoModifyFileExt(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);

}  // namespace halvorn
