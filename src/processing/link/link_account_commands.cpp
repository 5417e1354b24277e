#include "processing/link/link_account_commands.h"

#include "foundation/crypto/md5.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "message/accounts.h"
#include "message/link_key.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_report_commands.h"
#include "processing/link/link_server.h"

namespace halvorn {

namespace {

// The form's values by name, each trimmed.
class TAccountForm {
 public:
  explicit TAccountForm(const TStringList& form) {
    SplitAmpersandList(JoinStringList(form, "&"), FValues);
  }
  std::string operator[](const char* name) const { return TrimText(FValues.Values(name)); }
  bool Has(const char* name) const { return FValues.IndexOfName(name) >= 0; }
  const TStringList& Values() const { return FValues; }

 private:
  TStringList FValues;
};

// A form that lacks a value is a bad request (400); an account it names
// that is not there, not found (404).
void SendError(TCategorizeHttpServerSpawnedSocket& connection, int status,
               const std::string& title, const std::string& text) {
  connection.SendHtml(status, title, "<p><font face=\"Arial\"><b>Error</b> - " + text + "</font></p>");
}

// (U): a new user id is given.
bool CheckUserId(TCategorizeHttpServerSpawnedSocket& connection, const TAccountForm& form) {
  if (!form["NewUserId"].empty()) return true;
  SendError(connection, 400, "New User Id Missing",
            "You must specify a UserId.<br>Please go back and try again.");
  return false;
}

// (S) and (P): a server, and a port from 1 to 65535.
bool CheckServer(TCategorizeHttpServerSpawnedSocket& connection, const TAccountForm& form,
                 int usualPort, std::int32_t& port) {
  if (form["NewServer"].empty()) {
    SendError(connection, 400, "New Server Address Missing",
              "You must specify a server address.<br>Please go back and try again.");
    return false;
  }
  std::int64_t value = 0;
  if (!ParseTrimmedDecimal(form["NewPort"], 1, 65535, value)) {
    SendError(connection, 400, "New Server Port Invalid",
              "A server port greater than 0 must be specified.<br>The usual port number is <b>" +
                  std::to_string(usualPort) + "</b>.<br>Please go back and try again.");
    return false;
  }
  port = static_cast<std::int32_t>(value);
  return true;
}

// (L): the local account of "QuorUserId".
TLocalAccountRef FindLocal(TCategorizeHttpServerSpawnedSocket& connection,
                           const TAccountForm& form) {
  TLocalAccountRef local = GlobalLocalAccounts().FindByUserId(form["QuorUserId"]);
  if (!local)
    SendError(connection, 404, "UserId not found",
              "Sorry, no local Halvorn account exists for user \"<i>" +
                  HtmlText(form["QuorUserId"]) + "</i>\".");
  return local;
}

// (R): its remote account of "UniqueId".
TRemoteAccountRef FindRemote(TCategorizeHttpServerSpawnedSocket& connection,
                             const TLocalAccountRef& local, const TAccountForm& form) {
  const std::string id = form["UniqueId"];
  TRemoteAccountRef remote = id.empty() ? nullptr : local->FindRemoteAccountById(id);
  if (!remote)
    SendError(connection, 404, "Remote account not found",
              "Sorry, the specified account no longer exists.");
  return remote;
}

// (A): the form is one the program wrote for this account: its "FormSig"
// signs the command and the account's fields (link_key.h). A form of a
// notice written by an earlier version carries "PasswordMD5" instead, the
// digest of the account's password, which still counts for such a form.
bool Authorized(TCategorizeHttpServerSpawnedSocket& connection, const char* command,
                const TAccount& account, const TAccountForm& form,
                const std::vector<std::string>& fixedNames) {
  const bool signedForm = form.Has(kFormSigName);
  if (signedForm ? FormSignatureValid(command, form.Values(), fixedNames)
                 : !form["PasswordMD5"].empty() &&
                       SameSecret(MD5HexUpper(account.Password()), form["PasswordMD5"]))
    return true;
  connection.WriteToLog("An account form not written for this account was refused", true);
  connection.SendHtml(403, "Unauthorized",
                      "<p><font face=\"Arial\"><b>Unauthorized</b> - Sorry, you are not "
                      "authorized to change the requested account.<br>You must change this "
                      "account through the <i>Accounts</i> tab on the Halvorn interface."
                      "</font></p>");
  return false;
}

// (L), (R) and (A) for a remote account's form: the account the form may
// change, or null once the refusal is sent.
TRemoteAccountRef AuthorizedRemote(TCategorizeHttpServerSpawnedSocket& connection,
                                   const char* command, const TAccountForm& form) {
  const TLocalAccountRef local = FindLocal(connection, form);
  if (!local) return nullptr;
  TRemoteAccountRef remote = FindRemote(connection, local, form);
  if (!remote || !Authorized(connection, command, *remote, form, {"QuorUserId", "UniqueId"}))
    return nullptr;
  return remote;
}

// The new login of a remote account; its failures are forgotten. The forms
// in mail carry no password: an empty one keeps the account's.
void ChangeLogin(TRemoteAccount& remote, const TAccountForm& form) {
  remote.SetUserId(form["NewUserId"]);
  if (!form["NewPassWord"].empty()) remote.SetPassword(form["NewPassWord"]);
  remote.LoginFailures = 0;
}

void SendChanged(TCategorizeHttpServerSpawnedSocket& connection, const std::string& link) {
  connection.SendHtml(200, "Account Information Successfully Changed",
                      "<p><font face=\"Arial\"><b>Account Information Successfully Changed.</b> "
                      "<br><br>To resend the e-mail with the new account information click <A "
                      "HREF=" +
                          link + ">here</A></font></p>");
}

}  // namespace

void DoPopUserInfo(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& lines) {
  const TAccountForm form(lines);
  std::int32_t port = 110;
  if (!CheckUserId(connection, form) || !CheckServer(connection, form, 110, port)) return;
  const TRemoteAccountRef remote = AuthorizedRemote(connection, "PopUserInfo", form);
  if (!remote) return;
  ChangeLogin(*remote, form);
  remote->AutoGenerated = false;
  remote->SetHost(form["NewServer"], true);
  remote->Port = port;
  connection.WriteToLog("A POP3 account was changed from a link", false);
  SendChanged(connection, MakeCheckMailNowLink("Messages Checked", "Account has been rechecked."));
}

void DoHotmailUserInfo(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& lines) {
  const TAccountForm form(lines);
  if (!CheckUserId(connection, form)) return;
  const TRemoteAccountRef remote = AuthorizedRemote(connection, "HotmailUserInfo", form);
  if (!remote) return;
  ChangeLogin(*remote, form);
  connection.WriteToLog("A web-mail account was changed from a link", false);
  SendChanged(connection, MakeCheckMailNowLink("Messages Checked", "Account has been rechecked."));
}

void DoSmtpUserInfo(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& lines) {
  const TAccountForm form(lines);
  std::int32_t port = 25;
  if (!CheckUserId(connection, form) || !CheckServer(connection, form, 25, port)) return;
  const TLocalAccountRef local = FindLocal(connection, form);
  if (!local || !Authorized(connection, "SmtpUserInfo", *local, form, {"QuorUserId"})) return;
  local->SetSMTPUserId(form["NewUserId"]);
  if (!form["NewPassWord"].empty()) local->SetSMTPPassword(form["NewPassWord"]);
  local->SetSMTPServer(form["NewServer"]);
  local->SMTPPort = port;
  local->BadSmtpPasswordCount = 0;
  connection.WriteToLog("The SMTP settings were changed from a link", false);
  SendChanged(connection, MakeRetryFailedLink("Messages Resent",
                                              "Halvorn is attemting to resend your message(s)"));
}

void DoDeleteAccount(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& lines) {
  const TAccountForm form(lines);
  const TRemoteAccountRef remote = AuthorizedRemote(connection, "DeleteAccount", form);
  if (!remote) return;
  if (const std::shared_ptr<TRemoteAccounts> owner = remote->Collection())
    owner->Remove(remote.get());
  connection.WriteToLog("A remote account was deleted from a link", false);
  connection.SendHtml(200, "Account Successfully Deleted",
                      "<p><font face=\"Arial\"><b>Account Successfully Deleted.</b> <br><br>");
}

}  // namespace halvorn
