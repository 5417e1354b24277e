#include "processing/link/link_server.h"

#include <algorithm>
#include <optional>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"  // CategoryRequestPort
#include "lists/qch/qch_client_socket.h"
#include "foundation/text/list_helpers.h"
#include "message/link_key.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"

namespace halvorn {

namespace {

// Removes every pair of the name: SetValue with an empty value removes only
// the first, and a link may repeat a name.
void DropValues(TQuorUrl& link, const char* name) {
  while (link.IndexOfName(name) >= 0) link.SetValue(name, "");
}

// The commands whose form may come by POST (the account-change pages).
bool IsAccountCommand(const std::string& name) {
  return name == "PopUserInfo" || name == "SmtpUserInfo" || name == "HotmailUserInfo" ||
         name == "DeleteAccount";
}

// "host:port" with one of our host names and our port. The server listens
// on 127.0.0.1 and [::1] alone: any other 127.x.y.z is some other server's
// (another user's, on the same port), and a page of it is another origin.
bool IsOwnAuthority(const std::string& authority, int port) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.substr(colon + 1) != std::to_string(port))
    return false;
  const std::string host = LowerCase1252(authority.substr(0, colon));
  return host == "localhost" || host == "[::1]" || host == "127.0.0.1";
}

}  // namespace

const std::vector<std::string>& LinkCommandNames() {
  static const std::vector<std::string> kNames = {
      "Categorize",       "PromptConfirmation", "AddUserInfo",   "AddAddrToList",
      "ListAddress",      "AddPhraseToSomeList", "AddPhrase",    "MsgInfo",
      "Image",            "EmbeddedImage",      "ImagePrompt",   "GetReport",
      "GetAnalysis",      "SetReportDelTime",   "GetBackup",     "ReleaseBackup",
      "ModifyFileExt",    "SetBackupDelTime",   "Message",       "Decode",
      "CancelSend",       "GetUserId",          "ToggleTest",    "PopUserInfo",
      "SmtpUserInfo",     "HotmailUserInfo",    "DeleteAccount", "SetMailList"};
  return kNames;
}

bool IsChangingLinkCommand(const std::string& command) {
  static const char* const kShowOnly[] = {"AddAddrToList", "AddPhraseToSomeList", "MsgInfo",
                                          "Image",         "EmbeddedImage",       "ImagePrompt",
                                          "GetReport",     "GetAnalysis",         "Decode",
                                          "GetUserId"};
  for (const char* name : kShowOnly)
    if (command == name) return false;
  return true;
}

namespace {

// What the confirmation page says the request would do.
std::string ConfirmationWhat(const std::string& command) {
  static const std::pair<const char*, const char*> kWhat[] = {
      {"Categorize", "record a category for a message (and may change your lists)"},
      {"PromptConfirmation", "record a category for a message and make the list changes chosen"},
      {"AddUserInfo", "send information about a message to the Quorvantis database"},
      {"ListAddress", "add addresses to a list or remove them from one"},
      {"AddPhrase", "add a phrase to a list or remove it from one"},
      {"SetMailList", "mark a mailing list as wanted or unwanted"},
      {"SetReportDelTime", "change how many days reports are kept"},
      {"SetBackupDelTime", "change how many days backups are kept"},
      {"ModifyFileExt", "change the risk level of a file type"},
      {"GetBackup", "release a held message into your mail reader"},
      {"ReleaseBackup", "release a held message into your mail reader"},
      {"CancelSend", "cancel a message that waits to be sent"},
      {"ToggleTest", "switch a protection test on or off"},
      {"PopUserInfo", "change an account's settings"},
      {"SmtpUserInfo", "change an account's settings"},
      {"HotmailUserInfo", "change an account's settings"},
      {"DeleteAccount", "delete an account"},
      {"Message", "pass a command to the Halvorn window"}};
  for (const auto& [name, what] : kWhat)
    if (command == name) return what;
  return "run the command \"" + command + "\"";
}

// The request's values as the page lists them: credentials left out,
// passwords hidden.
constexpr const char* kValueCellStyle = "style=\"overflow-wrap: anywhere; word-break: break-all\"";
std::string ConfirmationValues(const TStringList& values) {
  std::string rows;
  for (int i = 0; i < values.Count(); ++i) {
    const std::string& line = values[i];
    const std::size_t equals = line.find('=');
    const std::string name = line.substr(0, equals);
    if (SameText1252(name, kLinkKeyName) || SameText1252(name, kLinkSigName) ||
        SameText1252(name, kLinkNonceName))
      continue;
    const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
    const bool secret = LowerCase1252(name).find("password") != std::string::npos;
    rows += "<tr><td>" + HtmlAttributeEscape(name) + "</td><td " + kValueCellStyle + ">" +
            (secret ? std::string("(hidden)") : HtmlAttributeEscape(value)) + "</td></tr>\r\n";
  }
  // A value without a blank (a link) breaks within its cell: the table
  // keeps to the window's width.
  return rows.empty() ? rows
                      : "<table border=\"1\" cellpadding=\"3\" style=\"table-layout: fixed; "
                        "width: 100%\">\r\n<col style=\"width: 12em\"><col>\r\n" +
                            rows + "</table>\r\n";
}

}  // namespace

bool IsOwnHostHeader(const std::string& value, int port) {
  return IsOwnAuthority(TrimText(value), port);
}

bool IsOwnOrigin(const std::string& value, int port) {
  const std::string origin = TrimText(value);
  if (origin.size() < 7 || LowerCase1252(origin.substr(0, 7)) != "http://") return false;
  return IsOwnAuthority(origin.substr(7), port);
}

bool IsOwnReferer(const std::string& value, int port) {
  const std::string referer = TrimText(value);
  if (referer.size() < 7 || LowerCase1252(referer.substr(0, 7)) != "http://") return false;
  const std::string rest = referer.substr(7);
  return IsOwnAuthority(rest.substr(0, rest.find_first_of("/?#")), port);
}

// ---------------------------------------------------------------------------
// Connection

TCategorizeHttpServerSpawnedSocket::TCategorizeHttpServerSpawnedSocket(
    TCategorizeHttpServer* server, std::unique_ptr<platform::TcpConnection> socket)
    : TMiniHttpServerSpawnedSocket(server, std::move(socket)), FLinkServer(server) {}

TCategorizeHttpServerSpawnedSocket::~TCategorizeHttpServerSpawnedSocket() = default;

TQCHClientSocket& TCategorizeHttpServerSpawnedSocket::QchSocket() {
  if (!FQchSocket) FQchSocket = std::make_unique<TQCHClientSocket>("HttpServerQchSocket");
  return *FQchSocket;
}

bool TCategorizeHttpServerSpawnedSocket::AcceptConnection() {
  // The count includes this connection.
  if (FLinkServer->ActiveConnections() > FLinkServer->MaxConnections) {
    WriteToLog("Maximum connections exceeded; connection closed", true);
    RefuseAndClose(503, kMaxConnectionsTitle, kMaxConnectionsBody);
    return false;
  }
  return true;
}

void TCategorizeHttpServerSpawnedSocket::Reset() {
  FAutoListActions = true;
  TMiniHttpServerSpawnedSocket::Reset();
}

void TCategorizeHttpServerSpawnedSocket::SendBadUrl() {
  SendHtml(400, kBadUrlTitle, kBadUrlBody);
}

namespace {

// A command name as records quote it: a long one (any page may send one) is cut.
std::string QuotedCommand(const std::string& command) {
  if (command.size() <= kLoggedLineLength) return "\"" + command + "\"";
  return "\"" + command.substr(0, kLoggedLineLength) + "...\" (" +
         std::to_string(command.size()) + " characters)";
}

}  // namespace

void TCategorizeHttpServerSpawnedSocket::Refuse(const std::string& command,
                                                const std::string& reason) {
  WriteToLog("Refused a request for " + QuotedCommand(command) + ": " + reason, true);
  SendHtml(403, kForbiddenTitle, kForbiddenBody);
}

bool TCategorizeHttpServerSpawnedSocket::TRequestContext::SubResource() const {
  // A page's picture, script, style sheet, font or frame: it loads without
  // the user, and no confirmation page could be shown in its place.
  return (FetchDest && *FetchDest != "document") || FetchMode == "no-cors";
}

bool TCategorizeHttpServerSpawnedSocket::TRequestContext::FromAnotherPage(int port) const {
  // An opaque origin ("null": a file, a sandboxed frame, a data: URL) may be
  // any page's. A browser opening a link from outside (a mail reader's
  // click, a typed address) says "none".
  if (Origin && !IsOwnOrigin(*Origin, port)) return true;
  if (Referer && !IsOwnReferer(*Referer, port)) return true;
  return FetchSite && *FetchSite != "same-origin" && *FetchSite != "none";
}

bool TCategorizeHttpServerSpawnedSocket::TRequestContext::Unattributed() const {
  // A browser too old to say what loads a request, and from which page:
  // a foreign page's picture would look the same. Tools that are no browser
  // (the program's own preset link, a command line) are taken at their word.
  if (FetchDest || FetchMode || FetchSite || Origin || Referer) return false;
  return UserAgent && UserAgent->rfind("Mozilla/", 0) == 0;
}

void TCategorizeHttpServerSpawnedSocket::HandleRequest(const std::string& method,
                                                       const std::string& path,
                                                       const TStringList& body,
                                                       const TStringList& headers) {
  const int port = FLinkServer->BoundPort();
  FRequestContext = {};
  std::optional<std::string>& origin = FRequestContext.Origin;
  std::optional<std::string>& referer = FRequestContext.Referer;
  FRequestAuthority.clear();
  // Host and Origin first: they hold for every command, pictures included.
  for (int i = 0; i < headers.Count(); ++i) {
    const std::string& line = headers[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = LowerCase1252(TrimText(line.substr(0, colon)));
    const std::string value = line.substr(colon + 1);
    if (name == "host" && !IsOwnHostHeader(value, port)) {
      Refuse("", "foreign Host header");
      return;
    }
    if (name == "host" && FRequestAuthority.empty()) FRequestAuthority = TrimText(value);
    // An opaque origin is judged with the command (below): a form of a
    // message opened from a file may still be confirmed on our own page.
    if (name == "origin" && TrimText(value) != "null" && !IsOwnOrigin(value, port)) {
      Refuse("", "foreign Origin header");
      return;
    }
    if (name == "origin" && !origin) origin = TrimText(value);
    if (name == "referer" && !referer) referer = value;
    if (name == "sec-fetch-dest" && !FRequestContext.FetchDest)
      FRequestContext.FetchDest = LowerCase1252(TrimText(value));
    if (name == "sec-fetch-mode" && !FRequestContext.FetchMode)
      FRequestContext.FetchMode = LowerCase1252(TrimText(value));
    if (name == "sec-fetch-site" && !FRequestContext.FetchSite)
      FRequestContext.FetchSite = LowerCase1252(TrimText(value));
    if (name == "user-agent" && !FRequestContext.UserAgent)
      FRequestContext.UserAgent = TrimText(value);
  }

  const std::string verb = LowerCase1252(method);
  if ((verb == "get" || verb == "head") && path.rfind("/Help/", 0) == 0) {
    ServeHelpPage(path.substr(6));
    return;
  }

  TQuorUrl link;
  link.SetUrl("HTTP://Localhost:" + std::to_string(CategoryRequestPort.load()) + path);
  const bool post = verb == "post";
  if (post) {
    // A browser that sends no Origin says by its Referer where a form was
    // posted from.
    if (!origin && referer && !IsOwnReferer(*referer, port)) {
      Refuse(link.IsValid() ? link.Document : std::string(), "form posted from a foreign Referer");
      return;
    }
    if (link.IsValid() && link.Document == kConfirmRequestCommand) {
      // Only the confirmation page confirms, and its pages send their own
      // origin (Referrer-Policy same-origin): an opaque one is another
      // page's (a sandboxed frame, a file, a data: URL).
      if (origin == "null") {
        Refuse(kConfirmRequestCommand, "confirmation from an opaque Origin");
        return;
      }
      RunConfirmed(body);
      return;
    }
    if (!link.IsValid() || !IsAccountCommand(link.Document)) {
      SendBadUrl();
      return;
    }
    // The nonce comes with the form; the path's query is not read.
    std::string joined;
    for (int i = 0; i < body.Count(); ++i) joined += (i ? "&" : "") + body[i];
    TQuorUrl form;
    form.SetQuery(joined);
    const TFormNonceCheck nonce = TakeFormNonce(link.Document, form);
    if (nonce == TFormNonceCheck::Valid && !FRequestContext.SubResource() &&
        !FRequestContext.FromAnotherPage(port) && !FRequestContext.Unattributed()) {
      RunCommand(link, body);
      return;
    }
    if (FRequestContext.SubResource()) {
      Refuse(link.Document, "a form sent as a part of a page (into a frame, or by a script)");
      return;
    }
    // A form of ours posted from another page (a message opened from a
    // file) is confirmed on our own page first.
    if (nonce != TFormNonceCheck::Absent || LinkKeyMatches(form.Values(kLinkKeyName))) {
      TStoredLinkRequest request;
      request.Post = true;
      request.Command = link.Document;
      request.Form = body;
      SendConfirmationPage(std::move(request), form, nonce == TFormNonceCheck::Valid);
      return;
    }
    Refuse(link.Document, "form without a valid nonce");
    return;
  }
  if (!link.IsValid()) {
    SendBadUrl();
    return;
  }
  DropValues(link, "Hint");
  // An unknown command does nothing: it gets the bad-URL page, key or not.
  if (!FLinkServer->FindCommand(link.Document)) {
    SendBadUrl();
    return;
  }
  ServeLink(std::move(link));
}

void TCategorizeHttpServerSpawnedSocket::ServeHelpPage(const std::string& name) {
  // A query or fragment does not choose another page.
  const std::string page = name.substr(0, name.find_first_of("?#"));
  const std::string* html = FLinkServer->HelpPages ? FLinkServer->HelpPages(page) : nullptr;
  if (html == nullptr) {
    SendHtml(404, "404 Error", HttpErrorBody("404 Error", "the requested help page was not found."));
    return;
  }
  SendResponse(200, *html, false, "text/html; charset=utf-8");
}

void TCategorizeHttpServerSpawnedSocket::ServeLink(TQuorUrl link) {
  const bool changing = IsChangingLinkCommand(link.Document);
  const int port = FLinkServer->BoundPort();
  // A changing link is the user's click, never a page's picture, script or
  // frame: a signature says the link is ours, not who asked for it.
  if (changing && FRequestContext.SubResource()) {
    Refuse(link.Document, "requested as a part of a page (" +
                              FRequestContext.FetchDest.value_or("no-cors") +
                              "), not opened by the user");
    return;
  }
  // From a page of another origin, or a browser that cannot say where it
  // comes from: the user confirms it on our own page first.
  const bool confirmFirst =
      changing && (FRequestContext.FromAnotherPage(port) || FRequestContext.Unattributed());
  if (LinkSignatureValid(link.Document, link) && !confirmFirst) {
    DispatchCommand(link);
    return;
  }
  const TFormNonceCheck nonce = TakeFormNonce(link.Document, link);
  if (nonce == TFormNonceCheck::Valid && !confirmFirst) {
    DispatchCommand(link);
    return;
  }
  const bool oldKey = LinkKeyMatches(link.Values(kLinkKeyName));
  if (!changing) {
    if (oldKey) {
      DispatchCommand(link);
    } else if (link.Document == "Image") {
      // A picture anyone may show; what it would record needs a signature.
      DropValues(link, "CId");
      DropValues(link, "OrigUrl");
      DispatchCommand(link);
    } else {
      Refuse(link.Document, "link without a valid signature");
    }
    return;
  }
  if (confirmFirst || oldKey || nonce != TFormNonceCheck::Absent ||
      link.IndexOfName(kLinkSigName) >= 0) {
    TStoredLinkRequest request;
    request.Command = link.Document;
    request.Link = link.GetUrl();
    SendConfirmationPage(std::move(request), link, confirmFirst);
    return;
  }
  Refuse(link.Document, "link without a valid signature");
}

void TCategorizeHttpServerSpawnedSocket::SendConfirmationPage(TStoredLinkRequest request,
                                                              const TStringList& values,
                                                              bool fromAnotherPage) {
  const std::string command = request.Command;
  WriteToLog("A request for \"" + command + "\" " +
                 (fromAnotherPage ? "from another page than Halvorn's own"
                                  : "without a valid signature") +
                 " waits for confirmation",
             false);
  const std::string nonce = IssueConfirmationNonce(std::move(request));
  TQuorUrl action;
  action.Document = kConfirmRequestCommand;
  action.Signed = false;
  // Posted to the very origin the page came from (a page opened as
  // 127.0.0.1 posting to LocalHost would post from another origin, which
  // the browser then sends as "null").
  const std::string target = FRequestAuthority.empty()
                                 ? action.GetUrl()
                                 : "http://" + FRequestAuthority + "/" + kConfirmRequestCommand;
  SendHtml(200, "Halvorn - Please Confirm",
           TCategorizeHttpServer::LogoImageHtml() +
               "<p><font face=\"Arial\"><b>Please confirm</b><br><br>" +
               (fromAnotherPage
                    ? std::string("This request was opened from another page than Halvorn's "
                                  "own (a web page, a web-mail page or a file), or by a browser "
                                  "that does not say where it comes from.")
                    : std::string("This request was not written by Halvorn for what it asks, "
                                  "or it comes from a message delivered by an older version of "
                                  "Halvorn.")) +
               "<br>If you confirm, Halvorn will " +
               ConfirmationWhat(command) + ".</font></p>\r\n" + ConfirmationValues(values) +
               "<form method=\"post\" action=\"" + target +
               "\">\r\n<input type=\"hidden\" name=\"" + kLinkNonceName + "\" value=\"" + nonce +
               "\">\r\n<input type=\"submit\" value=\"Confirm\">\r\n</form>\r\n"
               "<p><font face=\"Arial\">If you did not just click a link of a Halvorn message "
               "or page, close this page: another page may have tried to act in your "
               "name.</font></p>");
}

void TCategorizeHttpServerSpawnedSocket::RunConfirmed(const TStringList& body) {
  std::string joined;
  for (int i = 0; i < body.Count(); ++i) joined += (i ? "&" : "") + body[i];
  TStringList form;
  SplitAmpersandList(joined, form);
  TStoredLinkRequest request;
  if (!TakeConfirmation(form.Values(kLinkNonceName), request)) {
    WriteToLog("Refused a confirmation: unknown, expired or used", true);
    SendHtml(403, kForbiddenTitle,
             HttpErrorBody("403 Error", "this confirmation has expired or was already used. "
                                        "Click the link again."));
    return;
  }
  WriteToLog("A request for \"" + request.Command + "\" was confirmed", false);
  TQuorUrl link;
  if (request.Post) {
    link.Document = request.Command;
    RunCommand(link, request.Form);
    return;
  }
  link.SetUrl(request.Link);
  DispatchCommand(link);
}

void TCategorizeHttpServerSpawnedSocket::DispatchCommand(const TQuorUrl& link) {
  TStringList form;
  if (IsAccountCommand(link.Document) || link.Document == "SetMailList")
    form.Add(link.GetQuery());
  RunCommand(link, form);
}

void TCategorizeHttpServerSpawnedSocket::RunCommand(const TQuorUrl& link, const TStringList& form) {
  const TLinkCommandHandler* handler = FLinkServer->FindCommand(link.Document);
  if (handler && *handler)
    (*handler)(*this, link, form);
  else
    SendBadUrl();
}

void TCategorizeHttpServerSpawnedSocket::DeferRequest(int ms, const TQuorUrl& link) {
  FDeferredUrls.push_back(link.GetUrl());
  if (!FDeferTimer) FDeferTimer = std::make_unique<platform::Timer>([this] { DeferTick(); });
  FDeferTimer->Start(ms);
}

void TCategorizeHttpServerSpawnedSocket::DeferTick() {
  if (FDeferredUrls.empty()) {
    FDeferTimer->Stop();
    return;
  }
  TQuorUrl link;
  link.SetUrl(FDeferredUrls.front());
  FDeferredUrls.erase(FDeferredUrls.begin());
  if (!Connected()) return;
  try {
    DispatchCommand(link);
  } catch (const std::exception& e) {
    WriteToLog(std::string("A put-off request failed: ") + e.what(), true);
    Reset();
  }
}

// ---------------------------------------------------------------------------
// Server

TCategorizeHttpServer::TCategorizeHttpServer() {
  SetPort(CategoryRequestPort.load());
  MaxConnections = 999;
  KeepAliveMode = 2;
  Templates.fill(kTemplateFallbackPage);
  for (const std::string& name : LinkCommandNames()) FCommands.emplace_back(name, nullptr);
}

TCategorizeHttpServer::~TCategorizeHttpServer() = default;

std::unique_ptr<TMiniHttpServerSpawnedSocket> TCategorizeHttpServer::CreateConnection(
    std::unique_ptr<platform::TcpConnection> socket) {
  return std::make_unique<TCategorizeHttpServerSpawnedSocket>(this, std::move(socket));
}

bool TCategorizeHttpServer::BindCommand(const std::string& name, TLinkCommandHandler handler) {
  for (auto& [n, h] : FCommands) {
    if (n == name) {
      h = std::move(handler);
      return true;
    }
  }
  return false;
}

const TLinkCommandHandler* TCategorizeHttpServer::FindCommand(const std::string& name) const {
  for (const auto& [n, h] : FCommands)
    if (n == name) return &h;
  return nullptr;
}

bool TCategorizeHttpServer::MoveToPort(int port) {
  const int old = Port();
  if (Active() && BoundPort() == port) return true;
  SetActive(false);
  SetPort(port);
  const std::string error = SetActive(true);
  if (error.empty() && CheckAlive()) return true;
  Log("The link server could not move to port " + std::to_string(port) +
          (error.empty() ? std::string(": the self-test failed") : ": " + error) +
          "; it stays on port " + std::to_string(old),
      true);
  SetActive(false);
  SetPort(old);
  SetActive(true);
  return false;
}

std::string TCategorizeHttpServer::LogoImageHtml() {
  return "<center><img SRC=\"" + LocalLink("Image", {{"Name", "Quor.jpg"}}) + "\"></center>";
}

const std::string* TCategorizeHttpServer::FindCategorizedPage(std::int32_t contentId) const {
  if (contentId == 0) return nullptr;
  for (const auto& [id, page] : FCategorizedPages)
    if (id == contentId) return &page;
  return nullptr;
}

void TCategorizeHttpServer::AddCategorizedPage(std::int32_t contentId, const std::string& page) {
  if (contentId == 0) return;
  FCategorizedPages.emplace_back(contentId, page);
}

}  // namespace halvorn
