/*
 * Answers link requests about stored reports and backups, about mail waiting to be sent, and about
 * a few of the program's own settings and commands. A handler gets the connection to reply on and
 * the parsed link; signatures, nonces and confirmations are dealt with in the link server before a
 * handler runs, so the handlers do not repeat those checks. The report and backup handlers share
 * one file-reading opening driven by a TDeletedPage, and the form on its 404 page comes back as
 * one of the two keep-days commands. Changes to the mail store are staged in a batch, and success
 * is reported after its commit.
 */
#include "processing/link/link_report_commands.h"

#include <memory>

#include "foundation/app/log.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/install_folders.h"
#include "foundation/net/host_names.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"  // CategoryRequestPort
#include "lists/file_extensions.h"
#include "lists/qch/qch_client_socket.h"
#include "lists/qch/qch_extra_info.h"
#include "lists/qch/qch_identity.h"
#include "message/email_msg.h"
#include "message/host_and_domain.h"
#include "message/link_key.h"
#include "message/link_nonces.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"

namespace halvorn {

namespace {

constexpr const char* kMissingFileTitle = "Missing File Path Error";
const std::string kMissingFileBody =
    HttpErrorBody("400 Error", "the requested URL was malformed.<br>No file path was specified.");

// The path is escaped because its last part is the file name exactly as the link gave it.
std::string CouldNotReadBody(const std::string& path) {
  return "<p><font face=\"Arial\"><b>500 Internal Error</b> - Sorry, Could not read the "
         "requested file: " +
         HtmlText(path) + "</font></p>";
}

// The value names, "Tital" included, are the keys DoMessage reads back, so a spelling changed here
// must change there too. An empty response makes DoMessage answer without a page.
std::string MessageLink(const std::string& title, const std::string& response,
                        std::uint32_t msg) {
  return LocalLink("Message",
                   {{"Tital", title}, {"Response", response}, {"Msg", std::to_string(msg)}});
}

// The page of a report or backup that is gone, with the form that changes
// how long they are kept.
struct TDeletedPage {
  const char* Title;
  const char* What;       // "report", "backup"
  const char* Plural;     // "Reports", "Backups"
  // Serves twice: as the path of the form's action and as the command its nonce is issued for. It
  // must therefore be a name the link server knows.
  const char* Command;    // "SetReportDelTime", ...
  // Must equal the name the matching DoSet handler looks up, or the submitted number arrives as
  // missing and gets a 400 page.
  const char* FieldName;  // "NewReportDelDays", ...
  // A pointer to member, so that the same page code can read either of the two settings from an
  // options object.
  std::int32_t TProcessingOptions::*Days;  // how long they are kept
  TStoreFileKind Kind;                     // where the store keeps them
};

// The form is sent by GET and carries no signature; the hidden nonce is what lets ServeLink
// dispatch it without a confirmation page. The nonce is issued for the command together with the
// raw userId, while the hidden field holds the escaped form, which the browser turns back into the
// raw value when it submits.
std::string DeletedPageBody(const TDeletedPage& kind, const std::string& path, int days,
                            const std::string& userId) {
  const std::string value = std::to_string(days);
  return "<p><font face=\"Arial\"><b>404 Error</b> <br><br> Sorry, the requested " +
         std::string(kind.What) + ":<i>\"" + HtmlText(path) +
         "\"</i> could not be found.<br><br>" + kind.Plural + " are currently being deleted after " +
         value + " days. </p>\r\n<form action=\"http://" + LinkHostName() + ":" +
         std::to_string(CategoryRequestPort.load()) + "/" + kind.Command +
         "\" method=get>\r\n<p>If you would like, you can change this value by entering a new "
         "number of days here: <input type=\"text\" name=\"" +
         kind.FieldName + "\" value=\"" + value +
         "\" size=\"5\">\r\n<input type=\"Submit\" value=\"Update\">\r\n<input type=\"Hidden\" "
         "name= \"UserId\" value=\"" +
         HtmlAttribute(userId) + "\"> <input type=\"Hidden\" name=\"" + kLinkNonceName +
         "\" value=\"" + IssueFormNonce(kind.Command, {{"UserId", userId}}) +
         "\"> </form>\r\nAlternatively, you can change this value on the \"Receiving\" tab of "
         "Halvorn.</font>";
}

// One of the two keep-days forms' answers.
void SetDeleteDays(TCategorizeHttpServerSpawnedSocket& connection, const std::string& value,
                   int minimum, int maximum, const char* what, const char* plural,
                   std::int32_t TProcessingOptions::*field, std::uint32_t refresh) {
  // The whole options record is read, one field is changed and the record is written back, so the
  // other settings keep their values.
  TProcessingOptions options = GetProcessingOptions("");
  const std::string text = TrimText(value);
  if (text.empty()) {
    connection.SendHtml(400, "Missing New Value Error",
                        HttpErrorBody("400 Error",
                                      "the requested URL was malformed.<br>New value for number "
                                      "of days was missing.<br>You can also change this value on "
                                      "the \"Receiving\" tab of Halvorn."));
    return;
  }
  // Only what the Receiving tab allows: a negative count would make the
  // next purge delete every file at once.
  std::int64_t days = 0;
  // Text that is no number and a number outside the limits end in the same 400 page. With the
  // report limits 1 and 9999, "30" passes, while "0" and "10000" are refused.
  if (!ParseTrimmedDecimal(text, minimum, maximum, days)) {
    connection.SendHtml(400, "Non-Integer New Value Error",
                        std::string("<p><font face=\"Arial\"><b>400 Error</b> - The new value for "
                                    "number of days to wait before deleting ") +
                            plural +
                            " must be a number.<br>You can also change this value on the "
                            "\"Receiving\" tab of Halvorn.</font></p>");
    return;
  }
  // The cast loses nothing: the parsed value lies between minimum and maximum, which are ints, and
  // the callers pass at most 9999.
  options.*field = static_cast<std::int32_t>(days);
  connection.SendHtml(200, "Value updated",
                      "<p><font face=\"Arial\"><b>Successfully updated</b> - Halvorn will now "
                      "wait " +
                          std::to_string(days) + " days after the last time the " + what +
                          " is accessed before deleting " +
                          (std::string(what) == "report" ? "reports" : "message backups") +
                          ".</font></p>");
  SetProcessingOptions("", options);
  // Posted after the options are stored, so that a window which reads them again on this message
  // finds the new number.
  PostToMainWindow(refresh, 0, 0);
}

const TDeletedPage kReportDeleted = {
    "Report Deleted",      "report",           "Reports",
    "SetReportDelTime",    "NewReportDelDays", &TProcessingOptions::DeleteReportAfter,
    TStoreFileKind::Report};
const TDeletedPage kBackupDeleted = {
    "Backup Deleted",      "backup",           "Backups",
    "SetBackupDelTime",    "NewBackupDelDays", &TProcessingOptions::DeleteMsgBackupsAfter,
    TStoreFileKind::Backup};

// The opening the report and backup links share: the file the link's
// "File" names in the folder, read whole. False once a page has answered
// instead: no name, a file that is gone (with the keep-days form) or one
// that cannot be read.
bool ReadLinkedFile(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link,
                    const TDeletedPage& kind, std::string& bytes) {
  // The name is passed to the store as the link gave it, with the kind and the user as separate
  // arguments; the joined path below is for display and opens nothing.
  const std::string file = link.Values("File");
  if (file.empty()) {
    connection.SendHtml(400, kMissingFileTitle, kMissingFileBody);
    return false;
  }
  const std::string user = link.Values("UserId");
  // As the page shows it: the folder and the name the link gave.
  const std::string path = StoreFolderOf(kind.Kind, user) + "/" + file;
  // Asked before reading so that a file already deleted gets the 404 page with its form, while a
  // file that is there but unreadable gets a plain 500. A file that vanishes between the two calls
  // also ends as a 500.
  if (!StoreFileExists(kind.Kind, user, file)) {
    connection.SendHtml(404, kind.Title,
                        DeletedPageBody(kind, path, GetProcessingOptions("").*kind.Days,
                                        link.Values("UserId")));
    return false;
  }
  if (!ReadStoreFile(kind.Kind, user, file, bytes)) {
    connection.SendHtml(500, "Internal Error", CouldNotReadBody(path));
    return false;
  }
  return true;
}

// The release page's form that changes the risk of the attachment's type.
std::string RiskForm(const std::string& extension, std::int32_t risk) {
  // For the hidden field's attribute. The nonce further down takes the unescaped extension, since
  // that is what the browser sends back once it has decoded the attribute.
  const std::string ext = HtmlAttribute(extension);
  TQuorUrl action;
  action.Document = "ModifyFileExt";
  // Submitting a GET form replaces the query of its action with the form's own fields, so a
  // signature in this URL would never reach the server. The nonce field does that work instead.
  action.Signed = false;
  std::string form = "<hr>\r\n<form method=\"get\" action=\"" + action.GetUrl() +
                     "\" name=\"ModFileExt\">\r\n<input type=\"hidden\" name=\"FileExt\" value=\"" +
                     ext + "\">\r\n<input type=\"hidden\" name=\"OrigRisk\" value=\"" +
                     std::to_string(risk) + "\">\r\n<input type=\"hidden\" name=\"" +
                     kLinkNonceName + "\" value=\"" +
                     IssueFormNonce("ModifyFileExt", {{"FileExt", extension},
                                                      {"OrigRisk", std::to_string(risk)}}) +
                     "\">\r\n<b>Hint:<br></b>\r\nQuorvantis considers the risk level of <b>" +
                     HtmlText(extension) + "</b> files to be <b>" + FileRiskLevelName(risk) +
                     "</b><br>\r\nLowering the risk level for files of this type will cause "
                     "Halvorn to let them through more easily.<br><br>\r\nTo prevent Halvorn "
                     "from ever blocking this type of file set the risk level to "
                     "\"Low\".<br><br>\r\n<select name=\"NewRisk\">\r\n";
  // The order matters: the position of a name in this array is the number submitted as NewRisk.
  static const char* const kLevels[] = {"Low", "Moderate", "High", "Very High"};
  // Risks count from 1 here and the options from 0. A risk of 3 preselects level 2, "High", whose
  // submitted value is "2", while OrigRisk carries "3". A risk outside 1 to 4 marks no option as
  // selected.
  for (int level = 0; level < 4; ++level)
    form += std::string("<option ") + (level == risk - 1 ? "selected " : "") + "value=\"" +
            std::to_string(level) + "\"> " + kLevels[level] + " </option>\r\n";
  form += "</select>\r\n<input type=\"submit\" name=\"Response\" value=\"Modify Risk "
          "Level\">\r\n</form>";
  return form;
}

}  // namespace

std::string MakeCheckMailNowLink(const std::string& title, const std::string& response) {
  return MessageLink(title, response, kLinkMsgCheckMailNow);
}

std::string MakeRetryFailedLink(const std::string& title, const std::string& response) {
  return MessageLink(title, response, kLinkMsgRetryFailed);
}

// The file's bytes go out unescaped as the whole response, since a report is already an HTML page;
// the error pages have been sent by ReadLinkedFile when it returns false.
void DoGetReport(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  std::string bytes;
  if (ReadLinkedFile(connection, link, kReportDeleted, bytes))
    connection.SendResponse(200, bytes, true, "text/html");
}

void DoSetReportDelTime(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  // The lower limit is 1 here but 0 for backups, so "0" is refused for reports and accepted for
  // backups.
  SetDeleteDays(connection, link.Values("NewReportDelDays"), 1, kMaxReportDays, "report",
                "reports", &TProcessingOptions::DeleteReportAfter, WM_REFRESH_REPORT_DAYS);
}

void DoSetBackupDelTime(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  SetDeleteDays(connection, link.Values("NewBackupDelDays"), 0, kMaxBackupDays, "backup",
                "backups", &TProcessingOptions::DeleteMsgBackupsAfter, WM_REFRESH_BACKUP_DAYS);
}

// Reads the backup, stages it as a new message, commits, and only then builds the success page.
// The risk form is an extra at its end, added when the link names a file type that the extension
// table knows.
void DoReleaseBackup(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  std::string bytes;
  if (!ReadLinkedFile(connection, link, kBackupDeleted, bytes)) return;
  TStringList lines;
  lines.SetText(bytes);
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  TEmailMsgRef msg = store.StoreReleased(batch, lines);
  // A message that could not be staged gets an error text of its own, so that both kinds of
  // failure run through the one logging branch below.
  const std::string error = msg ? batch.Commit() : std::string("not staged");
  if (!error.empty()) {
    Log("HttpServer", "Could not release a backup: " + error, 5, true);
    // A failed commit leaves a message object that was not stored. Clearing the reference sends
    // this case to the 500 page instead of the success page.
    msg = nullptr;
  }
  if (!msg) {
    connection.SendHtml(
        500, "Internal Error",
        CouldNotReadBody(StoreFolderOf(TStoreFileKind::Backup, link.Values("UserId")) + "/" +
                         link.Values("File")));
    return;
  }
  std::string page = "<p><font face=\"Arial\">\r\n" + TCategorizeHttpServer::LogoImageHtml() +
                     "\r\n    <hr WIDTH=\"100%\">\r\n    The original unmodified backup of the "
                     "e-mail was released by Halvorn.<br>\r\n    The subject line of this file "
                     "is: <i>" +
                     HtmlText(msg->GetSubject()) +
                     "</i>.<br>\r\n    <br>\r\n    It will appear in your inbox the next time "
                     "mail is retrieved.<br>\r\n    Press \"Send/Receive\" or \"Get Message\" on "
                     "your e-mail reader.<br>\r\n";
  const std::string extension = link.Values("FileExt");
  // Holding a shared pointer of its own keeps this table alive until the handler returns, even if
  // the server's member is pointed at another table meanwhile.
  const std::shared_ptr<TFileExtensionList> table = connection.LinkServer()->FileExtensions;
  int index = 0;
  // The index is there because Find wants it; the entry itself is fetched by name as a copy. The
  // form then shows the table's spelling of the extension, not the link's.
  if (!extension.empty() && table && table->Find(extension, index)) {
    const std::unique_ptr<TFileExtension> entry = table->GetCopy(extension);
    if (!entry->Extension.empty()) page += RiskForm(entry->Extension, entry->Risk);
  }
  page += "</font></p>";
  connection.SendHtml(200, "Backup Released", page);
}

void DoMessage(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  // A missing or unreadable number becomes 0 and is treated as no command.
  const std::int32_t msg = StrToIntDef(link.Values("Msg"), 0);
  if (msg == 0) return;
  // The program's links ask for a mail check or a resend and nothing else;
  // another number (0x476 ends the program) is no link of ours.
  if (msg != static_cast<std::int32_t>(kLinkMsgCheckMailNow) &&
      msg != static_cast<std::int32_t>(kLinkMsgRetryFailed)) {
    connection.SendBadUrl();
    return;
  }
  // Trimmed before the test, so a response of blanks counts as empty. The 204 then leaves the
  // browser on the page it is showing.
  const std::string response = TrimText(link.Values("Response"));
  if (!response.empty())
    connection.SendHtml(200, HtmlText(TrimText(link.Values("Tital"))), HtmlText(response));
  else
    connection.SendResponse(204, "", false, "text/html");
  // Our links carry no parameters; none are taken from the link.
  PostToMainWindow(static_cast<std::uint32_t>(msg), 0, 0);
}

// Swaps the link for the one stored under it and hands that back to the server. ServeLink judges
// the stored link with the headers of the current request, so a stored command that changes
// something still gets the confirmation page when the click came from a foreign page. "Decode"
// itself counts as show-only and would not ask.
void DoDecode(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  std::string target;
  if (!ResolveDecodeLink(link.GetUrl(), target)) {
    // The side record went with its message: the link is gone for good.
    connection.SendHtml(410, "URL expired",
                        "<p><font face=\"Arial\"><b>Url expired</b> - The requested URL has "
                        "expired.<br>To regenerate the requested link forward the message to "
                        "yourself.  This will cause new information to be generated.</font></p>");
    return;
  }
  TQuorUrl stored;
  stored.SetUrl(target);
  // One level only, and only the program's own links.
  if (!stored.IsValid() || !stored.IsLocalLinkHost() || stored.Document == "Decode") {
    connection.SendBadUrl();
    return;
  }
  // HandleRequest drops "Hint" from links that arrive directly, but ServeLink does not, and the
  // stored link skips HandleRequest.
  stored.SetValue("Hint", "");
  // The target is checked as a request of its own: the "Decode" link's
  // signature vouches for the id, not for what is stored under it.
  connection.ServeLink(stored);
}

void DoCancelSend(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  TEmailMsgList* queue = GetMessageRepository(link.Values("Userid"))->ProcessedOutGoing();
  const TEmailMsgRef msg = queue->FindByUidl(link.Values("UIDL"));
  TMailStore::TBatch batch(GetMailStore());
  // A message the send thread has in hand is refused as not found.
  if (!msg || !GetMailStore().CancelSend(batch, msg, "Http FDoCancelSend")) {
    connection.SendHtml(404, "Unknown Message",
                        TCategorizeHttpServer::LogoImageHtml() +
                            "<p><font face=\"Arial\">Could not find the requested message.<br>It "
                            "may already have been sent.</font></p>");
    return;
  }
  const std::string error = batch.Commit();
  if (!error.empty()) {
    Log("HttpServer", "Cancelling a message: " + error, 5, true);
    // The file went before the commit; the commit was what made that last.
    // Until it does, a crash or power cut may bring the message back, and
    // then it is sent: no success to report.
    connection.SendHtml(500, "Internal Error",
                        TCategorizeHttpServer::LogoImageHtml() +
                            "<p><font face=\"Arial\"><b>500 Internal Error</b> - Sorry, the "
                            "cancellation of the e-mail could not be saved.<br>It may still be "
                            "sent.</font></p>");
    return;
  }
  connection.SendHtml(200, "Message Canceled",
                      TCategorizeHttpServer::LogoImageHtml() +
                          "<p><font face=\"Arial\">E-mail was successfully canceled.</font></p>");
}

// The link is left unnamed because nothing in it is used; the parameter keeps the signature alike
// with the other handlers.
void DoGetUserId(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl&) {
  const std::string id = std::to_string(GetQchIdentity().UserId);
  connection.SendHtml(200, "Quorvantis UserId " + id,
                      TCategorizeHttpServer::LogoImageHtml() +
                          "<p><font face=\"Arial\">Your Quorvantis user id is: <b>" + id +
                          "</b>.</font></p>");
}

void DoMsgInfo(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  const std::string msgId = link.Values("MsgId");
  if (msgId.empty()) {
    connection.SendHtml(400, "Missing Message Id Error",
                        HttpErrorBody("400 Error", "the requested URL was malformed.<br>Message "
                                                   "Id was missing."));
    return;
  }
  // A socket for this one request, gone when the handler returns; the connection's own QchSocket
  // is not used.
  TQCHClientSocket socket("HttpServerQchSocket");
  socket.UserName = link.Values("UserId");
  TMessageRec record;
  std::int32_t number = 0;
  // The service is asked only when the id is a number. An id such as "abc" therefore gets the 404
  // page without a call, whereas an empty one was answered with 400 above. The record is turned
  // into HTML only if it was found.
  const bool found = TryStrToInt(msgId, number) && socket.GetMsgInfo(number, record);
  // No record (or no service to ask): the page says so, as not found.
  connection.SendHtml(found ? 200 : 404, "Message Information",
                      found ? MessageRecToHtml(record)
                            : "<p><font face=\"Arial\"> Sorry, no information was available on "
                              "this email.</font></p>");
}

}  // namespace halvorn
