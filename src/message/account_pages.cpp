// The HTML forms a failure notice carries so that the user can correct an
// account, or delete it, from the mail reader. They are submitted to the
// local web server, which changes only the account a form's "FormSig"
// (link_key.h) was made for. A form goes into mail: it carries neither a
// password nor anything made from one. The forms with a password field are
// posted, so that what the user types never stands in an address.
#include <string>

#include "foundation/net/host_names.h"
#include "foundation/files/file_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"  // CategoryRequestPort
#include "message/account_guard.h"
#include "message/accounts.h"
#include "message/link_key.h"
#include "message/link_nonces.h"

namespace halvorn {

using detail::TAccountGuard;

namespace {

// "<form action="http://127.0.0.1:6173/<command>" method=<method>>" and the
// hidden "LinkNonce" field that lets one submission of the form act (a GET
// form drops the action's query, so nothing can ride there).
std::string FormStart(const std::string& command, const char* method) {
  return "<form action=\"http://" + LinkHostName() + ":" +
         std::to_string(CategoryRequestPort.load()) + "/" + command + "\" method=" + method +
         "><input type=\"hidden\" name=\"" + kLinkNonceName + "\" value=\"" + IssueFormNonce(command) +
         "\">";
}

std::string HiddenField(const char* name, const std::string& value) {
  return std::string("<p><input type=\"hidden\" name=\"") + name + "\" value=\"" +
         HtmlAttributeEscape(value) + "\">" + kCrLf;
}

// What the forms of a remote account show, read under its lock.
struct TRemoteFormValues {
  std::string UserId;
  std::string HostText;
  std::string UniqueId;
  std::int32_t Port = 0;
};

// The owner's user id and whether there is an owner; the owner is found
// before the account's lock is taken (the collection locks come first).
bool OwnerUserId(const TRemoteAccount* account, std::string& userId) {
  const TLocalAccountRef owner = GlobalLocalAccounts().FindOwner(account);
  if (!owner) return false;
  userId = owner->UserId();
  return true;
}

std::string IdentityFields(const std::string& command, bool owned,
                           const std::string& ownerUserId, const TRemoteFormValues& values) {
  std::string fields;
  if (owned) fields += HiddenField("QuorUserId", ownerUserId);
  fields += HiddenField("UniqueId", values.UniqueId);
  fields += HiddenField(kFormSigName, FormSignature(command, {{"QuorUserId", owned ? ownerUserId : ""},
                                                             {"UniqueId", values.UniqueId}}));
  return fields;
}

std::string DeleteForm(bool owned, const std::string& ownerUserId,
                       const TRemoteFormValues& values) {
  if (!owned) return {};
  // The delete form has no closing tag: the page ends it.
  return FormStart("DeleteAccount", "get") +
         IdentityFields("DeleteAccount", owned, ownerUserId, values) +
         "<input type=\"Submit\" value=\"Delete Account\" align=\"MIDDLE\">";
}

const char kChangeButton[] =
    "<input type=\"Submit\" value=\"Change Account Information\" align=\"MIDDLE\"> </form>";

}  // namespace

std::string TRemoteAccount::InfoForm(const char* command, const char* method, bool withServer) {
  std::string ownerUserId;
  const bool owned = OwnerUserId(this, ownerUserId);
  TRemoteFormValues values;
  {
    TAccountGuard guard(FLock);
    values = {FUserId, HostTextLocked(), FUniqueId, Port.load()};
  }
  std::string form = FormStart(command, method) + kCrLf +
                     "<p>New UserId: <input type=\"text\" name=\"NewUserId\" value=\"" +
                     HtmlAttributeEscape(values.UserId) + "\" size=\"36\">" + kCrLf +
                     // These forms go into mail: the password field is left
                     // empty, and the form's command keeps the password it
                     // is sent without one.
                     "<p>New Password: <input type=\"password\" name=\"NewPassWord\" value=\"\" "
                     "size=\"34\">" +
                     kCrLf;
  if (withServer) {
    form += "<p>New Server Address: <input type=\"text\" name=\"NewServer\" value=\"" +
            HtmlAttributeEscape(values.HostText) + "\" size=\"30\">" + kCrLf +
            "<p>Port: <input type=\"text\" name=\"NewPort\" value=\"" +
            std::to_string(values.Port) + "\" size=\"20\">" + kCrLf;
  }
  return form + IdentityFields(command, owned, ownerUserId, values) + kChangeButton +
         DeleteForm(owned, ownerUserId, values);
}

// A form with a password field is posted: sent by GET, the password would
// stand in the address, the browser's history and any log of addresses.
std::string TRemoteAccount::PopInfoForm() {
  return InfoForm("PopUserInfo", "post", true);
}

std::string TRemoteAccount::WebmailInfoForm() {
  return InfoForm("HotmailUserInfo", "post", false);
}

std::string TLocalAccount::SmtpInfoForm() const {
  std::string userId, smtpUserId, smtpServer;
  std::int32_t smtpPort = 0;
  {
    TAccountGuard guard(FLock);
    userId = FUserId;
    smtpUserId = FSMTPUserId;
    smtpServer = FSMTPServer;
    smtpPort = SMTPPort.load();
  }
  // In this form three field names stand without quotes.
  return FormStart("SmtpUserInfo", "post") + kCrLf +
         "<p>New UserId: <input type=\"text\" name=NewUserId value=\"" +
         HtmlAttributeEscape(smtpUserId) + "\" size=\"36\">" + kCrLf +
         // Empty, as in the other forms: this one goes into mail too.
         "<p>New Password: <input type=\"password\" name=NewPassWord value=\"\" size=\"34\">" +
         kCrLf +
         "<p>New Server Address: <input type=\"text\" name=NewServer value=\"" +
         HtmlAttributeEscape(smtpServer) + "\" size=\"30\">" + kCrLf +
         "<p>Port: <input type=\"text\" name=\"NewPort\" value=\"" + std::to_string(smtpPort) +
         "\" size=\"20\">" + kCrLf + HiddenField("QuorUserId", userId) +
         HiddenField(kFormSigName, FormSignature("SmtpUserInfo", {{"QuorUserId", userId}})) +
         kChangeButton;
}

}  // namespace halvorn
