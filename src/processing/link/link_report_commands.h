// The link commands behind a processed message's and the program's pages:
// the message's HTML report, its raw backup (which the user can have
// delivered again), the central service's record of it, cancelling a
// message that waits to be sent, resolving a stored link, the user's service
// id, the forms that change how long reports and backups are kept, and the
// "Message" link that asks the main window to check mail or resend.
//
// "File" names a file of the user's reports or backups folder by its bare
// name only (link_command_pages.h): any other name is answered as a missing
// file, and nothing outside the folder is read or queued.
//
// A page that reports a failure carries its status, its text unchanged: 400
// for a missing or malformed value, 404 for a report, backup, message or
// service record that is not there, 410 for a stored link that has expired,
// 500 for a file that cannot be read or a release that cannot be stored.
//
// Main thread only (the link server's).
#pragma once

#include <string>

#include "foundation/app/main_window_notifications.h"
#include "message/quor_url.h"

namespace halvorn {

class TCategorizeHttpServerSpawnedSocket;

// The window messages a "Message" link may post: the program's own links
// carry only these two.
inline constexpr std::uint32_t kLinkMsgCheckMailNow = WM_CHECK_MAIL_NOW;  // 1139
inline constexpr std::uint32_t kLinkMsgRetryFailed = WM_RETRY_FAILED;     // 1140

// The days the Receiving tab allows.
inline constexpr int kMaxReportDays = 9999;  // reports: 1 .. 9999
inline constexpr int kMaxBackupDays = 999;   // backups: 0 .. 999

// "Message" links with "Tital" = title, "Response" = response and "Msg" =
// 1139 (check mail now) or 1140 (resend failed mail).
std::string MakeCheckMailNowLink(const std::string& title, const std::string& response);
std::string MakeRetryFailedLink(const std::string& title, const std::string& response);

// "GetReport" and "GetAnalysis" ("UserId", "File"): the report, read only;
// the report-deleted page with its keep-days form when it is gone.
void DoGetReport(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "SetReportDelTime" ("NewReportDelDays", 1 .. 9999) and
// "SetBackupDelTime" ("NewBackupDelDays", 0 .. 999).
void DoSetReportDelTime(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
void DoSetBackupDelTime(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "ReleaseBackup" and "GetBackup" ("UserId", "File", "FileExt"): a copy of
// the backup enters the processed-incoming queue as a new message, durable
// before the page answers; every release delivers one more copy.
void DoReleaseBackup(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "Message" ("Msg", "W", "L", "Response", "Tital"): the page (or a bare 204),
// then the post to the main window. Only 1139 and 1140 are posted; any
// other number gets the bad-URL page; none (or 0) no reply at all.
void DoMessage(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "Decode": runs the link the side record stored for it (one level: a stored
// "Decode" link, or one that does not lead to this program, gets the
// bad-URL page); "URL expired" when there is none.
void DoDecode(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "CancelSend" ("UIDL"): deletes the processed-outgoing message of that UIDL
// unless a worker holds it.
void DoCancelSend(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "GetUserId": the central service's user id of this installation.
void DoGetUserId(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "MsgInfo" ("UserId", "MsgId"): the central service's record of the
// message, asked on the main thread.
void DoMsgInfo(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);

}  // namespace halvorn
