// The categorisation commands of the link server: "Categorize" records the
// user's category for a message (trains the tests through the
// categorisation queue, tells the central service when it knows the
// message, adds a spam checksum to {Spam Checksums}, makes the automatic
// list changes), or first asks for confirmation, or offers the nine
// categories; "PromptConfirmation" is the confirmation form's answer;
// "AddUserInfo" sends the user's notes about a message to the central
// service.
//
// A message is categorised once per server run: its reply is kept under the
// side record's id (never under 0, which names no message) and a later
// categorisation of it answers the same bytes and changes nothing.
//
// Backup files are named by links: only a bare name of a regular file in
// the user's backups folder is used (no "/", NUL, "." or "..", no symbolic
// link); anything else counts as no file.
//
// Main thread only (the link server's). The central service's calls block
// within their time-outs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "processing/link/link_server.h"  // TLinkPageTemplate

namespace halvorn {


// The six page templates in the server's order, with the help links put in
// (what the main window hands the server at start-up).
std::array<std::string, lptCount> StandardLinkPageTemplates();

// Binds "Categorize", "PromptConfirmation" and "AddUserInfo".
void BindCategorizeCommands(TCategorizeHttpServer& server);

// The backup of that name is a regular file in the user's backups folder
// (the name a bare one).
bool BackupExists(const std::string& userId, const std::string& name);
// The header of that backup (its text up to its first empty line, at most
// 1 MB), read through the store; empty when there is none.
std::string BackupHeaderText(const std::string& userId, const std::string& name);

// The handlers. Each answers the request itself.
void DoCategorize(TCategorizeHttpServerSpawnedSocket& connection, TQuorUrl link);
void DoPromptConfirmation(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "AddUserInfo": the thank-you page; 400 without "MsgId", 502 when the
// central service did not take the notes.
void DoAddUserInfo(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);

// The confirmation page of the category for the "Categorize" link.
void SendCategoryPrompt(TCategorizeHttpServerSpawnedSocket& connection, std::uint8_t category,
                        TQuorUrl link);
// The category-choice page: nine "Categorize" links carrying the keys given.
// Closes the connection after it.
void SendCategoryChoicePage(TCategorizeHttpServerSpawnedSocket& connection,
                            std::int32_t msgNumber, const std::string& userId,
                            const std::vector<std::string>& attachments, std::int32_t contentId,
                            std::int32_t listId, bool hasText, const std::string& backupFile);
// Records the category and sends the categorised page (or the kept reply of
// an earlier categorisation of the content id).
void ApplyCategory(TCategorizeHttpServerSpawnedSocket& connection, std::int32_t msgNumber,
                   const std::string& userId, std::int32_t contentId, std::int32_t listId,
                   std::uint8_t category, bool hasText, const std::string& backupFile);
// Fills the page's common placeholders, sends it with its own header and
// closes the connection; keeps the whole reply for the content id when
// `cached`.
void SendCategorizedPage(TCategorizeHttpServerSpawnedSocket& connection, std::string page,
                         std::int32_t msgNumber, std::int32_t contentId, bool cached,
                         std::uint8_t category, const std::string& userId);

}  // namespace halvorn
