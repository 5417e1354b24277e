// The local link server: the HTTP server that the links in processed mail,
// reports and the program's own pages lead to. It turns each request into a
// parsed link, picks the command by the link's document name (the one
// command table below) and runs the command's handler.
//
// Only this installation's links, from this machine, may act. Before any
// command runs:
//  - the peer must be 127.0.0.0/8 or ::1 (checked when accepted);
//  - a Host header, when present, must be localhost (any case), 127.0.0.1 or
//    [::1] with our port (a page of another site that rebinds its name to
//    127.0.0.1 sends its own name);
//  - an Origin header, when present and not "null", must be "http://" + one
//    of the hosts the server listens on (localhost, 127.0.0.1, [::1]) with
//    our port;
//  - a POST without an Origin header must not carry a Referer of another
//    site; the confirmation's POST ("ConfirmRequest") must not come from an
//    opaque origin ("null": a sandboxed frame, a file, a data: URL), since
//    the confirmation page, sent with "Referrer-Policy: same-origin", posts
//    with its own (a form of a message opened from a file, which posts with
//    "null", acts by its nonce);
//  - a link acts when its "LinkSig" is the signature of its command and
//    pairs (link_key.h), or when it carries a valid form nonce of its
//    command (link_nonces.h: the program's own forms); a POST form acts only
//    with a valid form nonce.
// Anything else:
//  - a command that changes something (IsChangingLinkCommand) answers a
//    confirmation page that says what it would do, with a one-time nonce
//    bound to the stored request; confirming (a POST of "ConfirmRequest"
//    from that page) runs the stored request once. This holds when the
//    request carries some credential that does not suffice: a wrong
//    signature, a stale nonce, or the old key of links delivered before
//    signatures;
//  - a command that changes nothing is served with the old key;
//  - "Image" is served without any, ignoring its "CId" and "OrigUrl";
//  - all else (no credential at all) is refused: 403 with the "not valid
//    for this installation" page, logged without the query or the form.
// A "Decode" link's target is checked in the same way as a request.
// A changing command with a valid signature or nonce still acts only when
// the user asked for it from outside a web page or from our own pages: one
// loaded as a part of a page (Sec-Fetch-Dest other than "document", or
// Sec-Fetch-Mode "no-cors": a picture, script, style sheet, font or frame)
// is refused; one from a page of another origin (an Origin, Referer or
// Sec-Fetch-Site that names another, "null" included), or from a browser
// that sends none of these headers, answers the confirmation page.
// Every page forbids framing (mini_http_server.h), so that no other page can
// show a confirmation page under its own and have it clicked.
//
// Main thread only, like the HTTP server it builds on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message/link_nonces.h"
#include "message/quor_url.h"
#include "processing/link/mini_http_server.h"

namespace halvorn {

class TCategorizeHttpServer;
class TCategorizeHttpServerSpawnedSocket;
class TFileExtensionList;
class TQCHClientSocket;

// The texts of the link server's own replies, used byte for byte.
inline constexpr const char* kBadUrlTitle = "Bad URL error";
inline const std::string kBadUrlBody =
    HttpErrorBody("400 Error", "the requested URL was malformed");
inline constexpr const char* kMaxConnectionsTitle = "Maximum Connections Exceeded";
// Its heading names the status it is sent with.
inline const std::string kMaxConnectionsBody =
    HttpErrorBody("503 Error", "maximum connections has been exceeded");
inline constexpr const char* kForbiddenTitle = "403 Error";
inline const std::string kForbiddenBody =
    HttpErrorBody("403 Error", "this link is not valid for this installation of Halvorn.");
inline constexpr const char* kTemplateFallbackPage =
    "<html><head><meta name=\"GENERATOR\" content=\"Halvorn\"><title>Halvorn</title></head>"
    "<body><p><font face=\"Arial\"><b>400 Error</b> - Sorry, the programmer forgot to add the "
    "HTML</font></p></body></html>";

// The page templates, in the order the main window hands them over.
enum TLinkPageTemplate : int {
  lptCategoryChoice = 0,
  lptCategorizedWithInfoForm,
  lptCategorized,
  lptCategorizeFailed,
  lptAlreadyCategorized,
  lptConfirmPrompt,
  lptCount
};

// A command's handler: the connection to answer on, the parsed link (the
// "Hint" value removed) and the form data (the POST body's lines, or for the
// four account commands and "SetMailList" reached by GET the link's query as
// one line; empty otherwise).
using TLinkCommandHandler = std::function<void(TCategorizeHttpServerSpawnedSocket& connection,
                                               const TQuorUrl& link, const TStringList& form)>;

// The names of every command, in the order they are matched.
const std::vector<std::string>& LinkCommandNames();

// The command changes something (lists, settings, tests, queues, accounts,
// the central service's records, window messages); false for what only
// shows something (reports, pictures, the list-choice pages, information
// pages, "Decode", whose target is checked on its own).
bool IsChangingLinkCommand(const std::string& command);

// The command the confirmation page posts its nonce to.
inline constexpr const char* kConfirmRequestCommand = "ConfirmRequest";

// A Host header value the server accepts for the port (see above).
bool IsOwnHostHeader(const std::string& value, int port);
// An Origin header value of a page of this server; "null" (an opaque
// origin: a file, a sandboxed frame, any page's) is not one.
bool IsOwnOrigin(const std::string& value, int port);
// A Referer header value of a page of this server ("http://" + one of the
// hosts above with our port, then a path, query or nothing).
bool IsOwnReferer(const std::string& value, int port);

class TCategorizeHttpServerSpawnedSocket : public TMiniHttpServerSpawnedSocket {
 public:
  TCategorizeHttpServerSpawnedSocket(TCategorizeHttpServer* server,
                                     std::unique_ptr<platform::TcpConnection> socket);
  ~TCategorizeHttpServerSpawnedSocket() override;

  // Sets FAutoListActions again and closes the connection.
  void Reset() override;
  void HandleRequest(const std::string& method, const std::string& path, const TStringList& body,
                     const TStringList& headers) override;

  // Runs the handler of the link's command; an unknown command gets the
  // bad-URL page. No check: for links already accepted.
  void DispatchCommand(const TQuorUrl& link);
  // Checks the link as a request's (signature, nonce, old key: see above)
  // and runs it, answers the confirmation page, or refuses it.
  void ServeLink(TQuorUrl link);
  // Status 400, "Bad URL error".
  void SendBadUrl();
  // GET or HEAD of "/Help/" + name: the page from the server's HelpPages,
  // else the 404 page.
  void ServeHelpPage(const std::string& name);
  // Puts the link off for `ms` (while a question to the user is open): the
  // connection's timer runs the put-off links in order, one per tick.
  void DeferRequest(int ms, const TQuorUrl& link);

  TCategorizeHttpServer* LinkServer() const { return FLinkServer; }
  // The connection's client of the central service ("HttpServerQchSocket"),
  // made on first use and kept for the connection's life.
  TQCHClientSocket& QchSocket();
  // True for a new connection and after Reset; the confirmation form clears
  // it (the user chose the list changes).
  bool FAutoListActions = true;

 protected:
  bool AcceptConnection() override;

 private:
  void Refuse(const std::string& command, const std::string& reason);
  // Stores the request under a fresh nonce and answers the page that asks
  // the user to confirm it; `fromAnotherPage` when the request's credential
  // was good but it came from another page (the page says so).
  void SendConfirmationPage(TStoredLinkRequest request, const TStringList& values,
                            bool fromAnotherPage = false);
  // The POST of the confirmation page: runs the stored request of the nonce.
  void RunConfirmed(const TStringList& body);
  // Runs the handler bound to the link's command with the form; the bad-URL
  // page when none is bound.
  void RunCommand(const TQuorUrl& link, const TStringList& form);
  void DeferTick();

  // What the browser said about the request being handled: who loads it
  // (Fetch Metadata: a user's navigation or a page's picture, script or
  // frame) and from which page. Each trimmed, the first of its name; fetch
  // values in lower case.
  struct TRequestContext {
    std::optional<std::string> Origin;
    std::optional<std::string> Referer;
    std::optional<std::string> FetchDest;
    std::optional<std::string> FetchMode;
    std::optional<std::string> FetchSite;
    std::optional<std::string> UserAgent;
    // Loaded as a part of a page, not by the user.
    bool SubResource() const;
    // Asked for by a page of another origin (an opaque one included).
    bool FromAnotherPage(int port) const;
    // A browser that says neither who loads it nor from which page.
    bool Unattributed() const;
  };
  TRequestContext FRequestContext;

  TCategorizeHttpServer* FLinkServer;
  // The request's own Host header (checked), empty without one: the
  // confirmation page posts back to the origin it was shown from.
  std::string FRequestAuthority;
  std::unique_ptr<TQCHClientSocket> FQchSocket;
  std::vector<std::string> FDeferredUrls;
  std::unique_ptr<platform::Timer> FDeferTimer;
};

class TCategorizeHttpServer : public TMiniHttpServer {
 public:
  // Port: the category-request port as it stands; MaxConnections 999.
  TCategorizeHttpServer();
  ~TCategorizeHttpServer() override;

  // Binds a command of the table to its handler (replacing the bad-URL
  // answer it has until then). False for a name the table does not hold.
  bool BindCommand(const std::string& name, TLinkCommandHandler handler);
  const TLinkCommandHandler* FindCommand(const std::string& name) const;

  // Moves the server to another port: listens there and runs the self-test;
  // on failure listens on the old port again and answers false (logged).
  bool MoveToPort(int port);

  // "<center><img SRC=\"" + the "Image" link of "Quor.jpg" + "\"></center>".
  static std::string LogoImageHtml();

  // The six page templates (TLinkPageTemplate order), each the fallback page
  // until the main window hands them over.
  std::array<std::string, lptCount> Templates;
  void SetTemplates(const std::array<std::string, lptCount>& templates) { Templates = templates; }

  // Ask for confirmation before a categorisation.
  bool PromptForCategory = true;

  // The help pages served under "/Help/" after the Host and Origin checks,
  // with no key or signature: they hold no script or form and change
  // nothing. Answers the page of a name, null for any other name. Unset
  // until the main window hands them over (then every name gets 404).
  std::function<const std::string*(const std::string& name)> HelpPages;

  // Complete replies of categorisations by the message's content id. An id of
  // 0 is never stored nor found (it names no message).
  const std::string* FindCategorizedPage(std::int32_t contentId) const;
  void AddCategorizedPage(std::int32_t contentId, const std::string& page);

  // The user's answers about pictures: +id accepted, -id declined.
  std::vector<std::int32_t> EmbeddedImageAnswers;
  std::vector<std::int32_t> PromptedImageAnswers;

  // The file-extension risk table the main window hands over; null until
  // then ("ModifyFileExt" and the release page's risk form need it).
  std::shared_ptr<TFileExtensionList> FileExtensions;

 protected:
  std::unique_ptr<TMiniHttpServerSpawnedSocket> CreateConnection(
      std::unique_ptr<platform::TcpConnection> socket) override;

 private:
  std::vector<std::pair<std::string, TLinkCommandHandler>> FCommands;
  std::vector<std::pair<std::int32_t, std::string>> FCategorizedPages;
};

}  // namespace halvorn
