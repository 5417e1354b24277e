/*
 * Accepts HTTP connections on the machine's loopback addresses, reads requests from them and sends
 * the replies, leaving the meaning of a request to HandleRequest. The server half listens, screens
 * peers, owns the connections and closes idle ones when too many are open. The connection half
 * feeds the socket's bytes to FParser; a complete request goes through CompleteRequest to the
 * handler, which answers with one of the Send methods, at once or later from the event loop.
 * FReplied, FAwaitingReply and the parser's state tell these cases apart, while FClosing and
 * FEnded keep late events from acting on a connection that is going away.
 */
#include "processing/link/mini_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include "foundation/files/version_info.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "platform/peer_trust.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "platform/url_fetch.h"

namespace halvorn {

namespace {

constexpr int kCloseFlushMs = 5000;
// Limits of a picture fetched by ReplyWithUrlContent: 8 * 1024 * 1024 = 8388608 bytes, and 30
// seconds.
constexpr std::int64_t kFetchMaxBytes = 8 * 1024 * 1024;
constexpr int kFetchTimeOutMs = 30000;

// The extension of a name without its dot; empty without one.
std::string RequestExtension(const std::string& name) {
  // Only a dot in the last path segment counts: "a/b.png" gives "png", "a.b/c" gives nothing
  // because a slash follows the dot, and "b." gives an empty extension too.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return {};
  return name.substr(dot + 1);
}

}  // namespace

// A status outside the table gives an empty text, so its status line ends with the number and a
// space.
const char* HttpStatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorised";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-Out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URL Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Error ";
    case 501: return "Not implemented";
    case 502: return "Server busy";
    case 503: return "Out of Resources";
    case 504: return "Gateway Time-Out";
    case 505: return "HTTP Version not supported";
    default: return "";
  }
}

// Both texts go into the markup as they are, so a caller that puts in something from a request
// must escape it first, as SendNamedImage does.
std::string HttpErrorBody(const std::string& title, const std::string& reason) {
  return "<p><font face=\"Arial\"><b>" + title + "</b> - Sorry, " + reason + "</font></p>";
}

// ---------------------------------------------------------------------------
// Connection

TMiniHttpServerSpawnedSocket::TMiniHttpServerSpawnedSocket(
    TMiniHttpServer* server, std::unique_ptr<platform::TcpConnection> socket)
    : FServer(server), FSocket(std::move(socket)) {
  // These settings are copied when the connection is made, so a later change on the server reaches
  // new connections only. TickInterval and the time-outs are read from the server at each use
  // instead.
  FKeepAliveMode = FServer->KeepAliveMode;
  FParser.MaxHeaderBytes = FServer->MaxHeaderBytes;
  FParser.MaxBodyBytes = FServer->MaxBodyBytes;
  FParser.MaxQueryBytes = FServer->MaxQueryBytes;
  FConnectionNumber = FServer->FConnectionCounter++;
  // FBusy is raised for the length of a tick, so that IsIdle does not offer the connection for
  // closing in the middle of it.
  FIdleTimer = std::make_unique<platform::Timer>([this] {
    if (FEnded) return;
    TBusy busy(FBusy);
    Tick();
  });
}

TMiniHttpServerSpawnedSocket::~TMiniHttpServerSpawnedSocket() {
  *FAlive = false;
  // FEnded is set before the socket goes: if the abort reports a disconnection, OnDisconnected
  // returns at once and does not schedule a free of an object already being destroyed.
  FEnded = true;
  FIdleTimer.reset();
  FSocket.reset();  // aborts a socket still open
}

// Turns false as soon as CloseSocket begins, even while the socket may still be sending its last
// bytes.
bool TMiniHttpServerSpawnedSocket::Connected() const {
  return FSocket && !FClosing && !FEnded && FSocket->IsConnected();
}

bool TMiniHttpServerSpawnedSocket::PeerIsLoopback() const {
  return FSocket && FSocket->PeerIsLoopback();
}

// The result is a reference, so without a socket it must name something that outlives the call;
// hence the static empty string.
const std::string& TMiniHttpServerSpawnedSocket::PeerText() const {
  static const std::string kNone;
  return FSocket ? FSocket->PeerText() : kNone;
}

// Called by the server once the connection is in its list. A connection that AcceptConnection
// turns down gets no idle timer.
void TMiniHttpServerSpawnedSocket::Start() {
  TBusy busy(FBusy);
  platform::TcpConnection::Events events;
  events.OnData = [this](std::string_view bytes) { OnData(bytes); };
  events.OnDisconnected = [this] { OnDisconnected(); };
  events.OnError = [this](int code) {
    if (FEnded) return;
    WriteToLog("Client Socket error:" + std::to_string(code), true);
    CloseSocket();
  };
  FIdleElapsed = 0;
  FIdleSince = Now();
  // The handlers first: a refusal below closes the socket, and its end may
  // come inside that close. A connection whose end goes unheard is never
  // freed, and its timer runs on.
  if (FSocket) FSocket->SetEvents(std::move(events));
  if (!AcceptConnection()) {
    // AcceptConnection may have sent a refusal that already closed the socket; only a refusal
    // without a reply is closed here.
    if (!FClosing) CloseSocket();
    return;
  }
  if (!FEnded && !FClosing) FIdleTimer->Start(FServer->TickInterval);
}

// A record needs a place in the ration of this connection and in the one shared by the server;
// without it the text is dropped. Notes handed back by the ration are written before the text.
// With no log handler set, no place is used up.
void TMiniHttpServerSpawnedSocket::WriteToLog(const std::string& text, bool error) {
  if (!FServer->OnWriteToLog) return;
  std::vector<std::string> notes;
  if (!TakeRecordPlace(FRecords, &FServer->FRecords, SteadyMilliseconds(), notes)) return;
  for (const std::string& note : notes) FServer->OnWriteToLog(this, note, false);
  FServer->OnWriteToLog(this, text, error);
}

// Can be called any number of times. FClosing is set before the socket's Close, so a call or event
// that comes back from inside it finds the work done. The object itself lives on until
// OnDisconnected hands it over to be freed.
void TMiniHttpServerSpawnedSocket::CloseSocket() {
  if (FClosing || FEnded) return;
  FClosing = true;
  ClearRequest();
  if (FSocket) FSocket->Close(kCloseFlushMs);
}

void TMiniHttpServerSpawnedSocket::Reset() {
  ClearRequest();
  CloseSocket();
}

// A start of -1 means that no request has begun; the next bytes to arrive set the time again in
// OnData.
void TMiniHttpServerSpawnedSocket::ClearRequest() {
  FParser.Clear();
  FRequestStarted = -1;
}

void TMiniHttpServerSpawnedSocket::OnDisconnected() {
  if (FEnded) return;
  // What the ration left out of this connection's records is said at its
  // end at the latest.
  if (FServer->OnWriteToLog) {
    const std::string note =
        TakeLastLeftOutNote(FRecords, &FServer->FRecords, SteadyMilliseconds());
    if (!note.empty()) FServer->OnWriteToLog(this, note, false);
  }
  // From here on, every callback that checks FEnded does nothing, and a second disconnection is
  // ignored. The object is only scheduled for freeing, since this runs inside an event of the
  // socket it owns.
  FEnded = true;
  FIdleTimer->Stop();
  FIdleElapsed = 0;
  FServer->FConnections.ScheduleFree(this);
}

void TMiniHttpServerSpawnedSocket::Tick() {
  if (FClosing) return;
  // Silence is counted in ticks, not by the clock: with a tick of 1000 and a limit of 60000 the
  // connection closes on the 61st silent tick, when 61000 exceeds the limit.
  FIdleElapsed += FServer->TickInterval;
  // Measured from the first byte of the request. Data resets FIdleElapsed but not FRequestStarted,
  // so a client that sends a byte now and then still runs into this limit.
  if (FRequestStarted >= 0 && !FInHandler &&
      SteadyMilliseconds() - FRequestStarted > static_cast<std::int64_t>(FServer->RequestTimeOut)) {
    WriteToLog("Request not complete in time; connection closed", true);
    RefuseAndClose(408, "408 Error", HttpErrorBody("408 Error", "your request took too long."));
    return;
  }
  if (!FInHandler && FIdleElapsed > static_cast<std::int64_t>(FServer->IdleTimeOut)) {
    WriteToLog("Idle connection closed", false);
    CloseSocket();
  }
}

void TMiniHttpServerSpawnedSocket::OnData(std::string_view bytes) {
  if (FEnded || FClosing) return;
  TBusy busy(FBusy);
  FIdleElapsed = 0;
  // Only the first bytes of a request set its start. The steady clock serves the time-out in Tick,
  // the wall-clock time the comparison in IsIdle.
  if (FRequestStarted < 0) {
    FRequestStarted = SteadyMilliseconds();
    FRequestBegan = Now();
  }
  // No exception may leave through the socket's event. Those of a handler are caught earlier, in
  // CompleteRequest; this catches what parsing or sending a refusal throws.
  try {
    ParseRequest(bytes);
  } catch (const std::exception& e) {
    WriteToLog(std::string("Request handling failed: ") + e.what(), true);
    CloseSocket();
  } catch (...) {
    WriteToLog("Request handling failed", true);
    CloseSocket();
  }
}

void TMiniHttpServerSpawnedSocket::RefuseAndClose(int status, const std::string& title,
                                                  const std::string& body) {
  // Makes SendResponse close after the reply even where keep-alive would hold the connection open.
  // The rest of a refused request may still be arriving and must not be read as a new one.
  FCloseAfterReply = true;
  SendHtml(status, title, body);
  if (!FClosing) CloseSocket();
}

void TMiniHttpServerSpawnedSocket::ParseRequest(std::string_view bytes) {
  // A request is being answered (a fetched picture follows later): what
  // comes meanwhile is dropped, as it would be with the reply, and never
  // runs the same request again.
  if (FParser.State() != THttpParseState::NeedMore) return;
  const THttpParseState state = FParser.Append(bytes);
  if (state == THttpParseState::NeedMore) return;
  const TLinkHttpRequest& request = FParser.Request();
  // Taken over before the switch, because the refusals below also depend on them: a HEAD request
  // gets no body, and the Connection header has a part in whether the socket stays open.
  FConnectionHeader = request.ConnectionHeader;
  FHeadOnly = request.HeadOnly;
  switch (state) {
    case THttpParseState::Complete:
      CompleteRequest();
      return;
    case THttpParseState::Malformed:
      WriteToLog("Malformed request header", true);
      FCloseAfterReply = true;
      SendHtml(400, "400 Error", kMalformedHeaderBody);
      // The virtual Reset rather than CloseSocket, so that a derived class can restore its own
      // state as well. The socket is already closing by then, and the second close does nothing.
      Reset();
      return;
    case THttpParseState::HeaderTooLarge:
      WriteToLog("Request header too large; connection closed", true);
      RefuseAndClose(413, "413 Error", HttpErrorBody("413 Error", "your request was too large."));
      return;
    case THttpParseState::TooManyHeaderLines:
      // The same answer as a header too long.
      WriteToLog("Request header of more than " + std::to_string(FParser.MaxHeaderLines) +
                     " lines; connection closed",
                 true);
      RefuseAndClose(413, "413 Error", HttpErrorBody("413 Error", "your request was too large."));
      return;
    case THttpParseState::BodyTooLarge:
      WriteToLog("Request body too large; connection closed", true);
      RefuseAndClose(413, "413 Error", HttpErrorBody("413 Error", "your request was too large."));
      return;
    case THttpParseState::QueryTooLong:
      WriteToLog("Request URL too long; connection closed", true);
      RefuseAndClose(414, "414 Error",
                     HttpErrorBody("414 Error", "the requested URL was too long."));
      return;
    case THttpParseState::NeedMore:
      return;
  }
}

void TMiniHttpServerSpawnedSocket::CompleteRequest() {
  // A copy, not a reference: the reply sent inside HandleRequest calls ClearRequest, which clears
  // the parser while the handler may still be reading the path, body or headers.
  const TLinkHttpRequest request = FParser.Request();
  // The request has arrived in full, so RequestTimeOut no longer applies; the handler may take
  // longer than that.
  FRequestStarted = -1;
  FReplied = false;
  // The path CheckAlive asks for. It is answered here, so the self-test never reaches
  // HandleRequest.
  if (request.Path == "NOOP") {
    SendHtml(201, "", "");
    return;
  }
  FInHandler = true;
  // The idle timer rests while the handler runs. It starts again at the end of this method, and
  // only if the connection is still open.
  FIdleTimer->Stop();
  try {
    HandleRequest(request.Method, request.Path, request.Body, request.Headers);
  } catch (const std::exception& e) {
    FInHandler = false;
    WriteToLog(std::string("Request handling failed: ") + e.what(), true);
    CloseSocket();
    return;
  } catch (...) {
    FInHandler = false;
    WriteToLog("Request handling failed", true);
    CloseSocket();
    return;
  }
  FInHandler = false;
  if (FEnded || FClosing) return;
  if (!FReplied) {
    // Left unanswered (put off, or the handler chose silence): wait for the
    // next request and count the silence from now.
    ClearRequest();
    // Keeps IsIdle false, so the connection is not closed to make room while its answer is
    // pending. Tick does not look at this flag: after IdleTimeOut of silence the connection closes
    // all the same.
    FAwaitingReply = true;
  }
  FIdleElapsed = 0;
  FIdleTimer->Start(FServer->TickInterval);
}

// Says whether the connection may be closed when too many are open. One with no request begun
// qualifies at once; one that has sent part of a request qualifies only after CrowdedIdleTimeOut.
bool TMiniHttpServerSpawnedSocket::IsIdle(TDateTime now) const {
  if (!Open() || FBusy > 0 || FInHandler || FAwaitingReply) return false;
  if (FParser.State() != THttpParseState::NeedMore) return false;  // being answered
  if (FRequestStarted < 0) return true;
  // TDateTime counts days, and a day has 86400000 milliseconds: a difference of 0.0001 is 8640 ms.
  return (now - FRequestBegan) * 86400000.0 > FServer->CrowdedIdleTimeOut;
}

namespace {

// Builds everything up to and including the blank line. The length is that of the full body, also
// for a HEAD request, where SendResponse leaves the body out.
std::string ResponseHead(int status, std::size_t contentLength, bool cacheable,
                         const std::string& contentType) {
  std::string header =
      "HTTP/1.1 " + std::to_string(status) + " " + HttpStatusText(status) + kCrLf;
  header += std::string(kHttpServerName) + GetVersionText() + kCrLf;
  header += "Date: " + DateTimeToRfc822(LocalTimeZoneBias(), Now()) + kCrLf;
  header += "Content-Type: " + contentType + kCrLf;
  header += "Content-Length: " + std::to_string(contentLength) + kCrLf;
  header += "Accept-Ranges: none";
  header += kCrLf;
  header += kReferrerPolicyHeaderLine;
  header += kNoFramingHeaderLines;
  if (!cacheable) {
    header += "Cache-Control: no-cache";
    header += kCrLf;
    header += "Pragma: no-cache";
    header += kCrLf;
  }
  header += kCrLf;
  return header;
}

// Title and body are inserted as markup, not escaped.
std::string HtmlPage(const std::string& title, const std::string& body) {
  return "<html><head><meta name=\"GENERATOR\" content=\"Quorvantis\"><title>" + title +
         "</title></head><body>" + body + "</body></html>";
}

}  // namespace

void TMiniHttpServerSpawnedSocket::SendResponse(int status, const std::string& content,
                                                bool cacheable, const std::string& contentType) {
  // Set before the check of the socket: a reply to a connection that has gone counts as given, so
  // CompleteRequest does not go on waiting for one.
  FReplied = true;
  FAwaitingReply = false;
  FIdleSince = Now();
  if (!FSocket || FClosing || FEnded) return;
  const std::string header = ResponseHead(status, content.size(), cacheable, contentType);
  if (!FSocket->Write(header)) {
    CloseSocket();
    return;
  }
  if (!FHeadOnly && !content.empty()) FSocket->Write(content);
  FSocket->Flush();
  // Mode 1 closes after every reply, mode 2 only when the parser reported 1 for the request's
  // Connection header; with any other mode the connection stays open unless FCloseAfterReply is
  // set.
  const bool close = FCloseAfterReply || FKeepAliveMode == 1 ||
                     (FKeepAliveMode == 2 && FConnectionHeader == 1);
  if (close) {
    CloseSocket();
    return;
  }
  // Bytes of a further request that came with this one are dropped.
  ClearRequest();
  FIdleElapsed = 0;
  // For replies that come after the handler has returned, such as a fetched picture. Inside a
  // handler, CompleteRequest starts the timer itself.
  if (!FInHandler) FIdleTimer->Start(FServer->TickInterval);
}

// Sends a reply that already holds its own head, as HtmlReply builds it, and closes whatever the
// keep-alive mode.
void TMiniHttpServerSpawnedSocket::SendPreparedReply(const std::string& reply) {
  FReplied = true;
  FAwaitingReply = false;
  if (!FSocket || FClosing || FEnded) return;
  std::size_t end = reply.size();
  if (FHeadOnly) {
    const std::size_t blank = reply.find("\r\n\r\n");
    // For HEAD the text is cut after the first blank line; the 4 keeps its "\r\n\r\n". A reply
    // without a blank line is sent whole.
    if (blank != std::string::npos) end = blank + 4;
  }
  FSocket->Write(std::string_view(reply).substr(0, end));
  FSocket->Flush();
  CloseSocket();
}

void TMiniHttpServerSpawnedSocket::SendHtml(int status, const std::string& title,
                                            const std::string& body) {
  SendResponse(status, HtmlPage(title, body), true, "text/html");
}

// The content type comes from the name alone, not from the bytes: "x.png" is sent as "image/png",
// and a name without an extension as "image/jpg".
void TMiniHttpServerSpawnedSocket::SendImage(const std::string& bytes, const std::string& name,
                                             bool cacheable) {
  std::string extension = RequestExtension(name);
  if (extension.empty()) extension = "jpg";
  SendResponse(200, bytes, cacheable, "image/" + extension);
}

// A null object and one that is not a picture both get the 404 page. The "x." only carries the
// format to SendImage, which reads it back as the extension.
void TMiniHttpServerSpawnedSocket::SendNamedImage(const THttpNamedObject* object,
                                                  const std::string& name, bool cacheable) {
  if (object && object->IsPicture()) {
    SendImage(object->Bytes, "x." + object->Format, cacheable);
    return;
  }
  std::string shown = name;
  // The name may come from the request, so it is escaped before it goes into the page.
  HtmlEscape(shown);
  SendHtml(404, "404 Error",
           HttpErrorBody("404 Error", "the requested Image \"" + shown + "\" was not found."));
}

void TMiniHttpServerSpawnedSocket::ReplyWithUrlContent(const std::string& url,
                                                       std::function<void()> onFailure) {
  // The name: the last path segment, without query or fragment; a type other
  // than a plain picture is not offered (an "svg" would run script here).
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // For example "/a/Photo.PNG?w=2" loses its query, gives "png" and is named "image.png".
  // "logo.svg" is not in the list and becomes "image", which SendImage sends as "image/jpg".
  const std::string extension = LowerCase1252(RequestExtension(name));
  static const char* const kPictures[] = {"gif", "jpg", "jpeg", "png", "bmp", "ico"};
  if (std::find_if(std::begin(kPictures), std::end(kPictures),
                   [&](const char* p) { return extension == p; }) == std::end(kPictures))
    name = "image";
  else
    name = "image." + extension;
  // The connection may be freed before the fetch ends. The destructor sets the flag to false, and
  // the callback tests it before it touches any member.
  std::weak_ptr<bool> alive = FAlive;
  // With this set, CompleteRequest does not clear the parser. It stays out of NeedMore, so
  // ParseRequest drops further data and IsIdle answers false until the picture is sent.
  FReplied = true;  // the reply follows from the event loop
  TBusy busy(FBusy);
  platform::FetchUrl(url, "Quorvantis", kFetchMaxBytes, kFetchTimeOutMs,
                     [this, alive, name, onFailure](platform::UrlFetchResult result) {
                       auto a = alive.lock();
                       if (!a || !*a || FEnded || FClosing) return;
                       TBusy inner(FBusy);
                       if (!result.Ok) {
                         WriteToLog("Fetching a picture failed: " + result.Error, true);
                         if (onFailure) {
                           // The duty to answer passes to onFailure. If the fetch fails while the
                           // handler is still running, CompleteRequest can then see whether
                           // onFailure did answer.
                           FReplied = false;
                           onFailure();
                           return;
                         }
                         SendNamedImage(nullptr, name, true);
                         return;
                       }
                       SendImage(result.Bytes, name, true);
                     });
}

// ---------------------------------------------------------------------------
// Server

TMiniHttpServer::TMiniHttpServer()
    : FListener4(std::make_unique<platform::TcpListener>()),
      FListener6(std::make_unique<platform::TcpListener>()) {
  auto onError = [this](const std::string& text) { Log(text, true); };
  FListener4->SetAcceptErrorHandler(onError);
  FListener6->SetAcceptErrorHandler(onError);
  // Its pages and commands are for the program's own user only
  // (platform/peer_trust.h), whatever the port: a root installation lets
  // other users' readers log in on ports no other user can take, but what
  // its link pages show and change is the installation's own.
  // Nothing of the program in it (no server name, version or clock): the
  // other user learns only that the connection is refused.
  const std::string refusalPage =
      "<html><head><title>403 Error</title></head><body>Connection refused</body></html>";
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n"
      "Content-Length: " +
      std::to_string(refusalPage.size()) + "\r\nConnection: close\r\n\r\n" + refusalPage;
  // Runs for each peer, not once: BoundPort is known only after Listen and may change when the
  // server is restarted on another port. A text returned here is the refusal to send; an empty one
  // lets the peer go on.
  auto screen = [this, refusal](const platform::TcpPeer& peer) {
    if (platform::PortReservedForRoot(static_cast<std::uint16_t>(BoundPort())) &&
        platform::JudgePeer(peer, static_cast<std::uint16_t>(BoundPort())) ==
            platform::TPeerStanding::LocalUser) {
      LogRefused(std::string(platform::kOutsiderRefusedRecord) + peer.Text());
      return refusal;
    }
    return ScreenPeer(peer);
  };
  FListener4->SetScreen(screen);
  FListener6->SetScreen(screen);
  auto onRefused = [this](const platform::TcpPeer& peer) {
    LogRefused(std::string(platform::kOutsiderRefusedRecord) + peer.Text());
  };
  FListener4->SetOwnerOnly(refusal, onRefused);
  FListener6->SetOwnerOnly(refusal, onRefused);
}

std::string TMiniHttpServer::ScreenPeer(const platform::TcpPeer&) {
  return {};
}

// Makes a whole reply, head included, as one text, for use where no connection object sends it.
std::string TMiniHttpServer::HtmlReply(int status, const std::string& title,
                                       const std::string& body) {
  const std::string page = HtmlPage(title, body);
  return ResponseHead(status, page.size(), true, "text/html") + page;
}

void TMiniHttpServer::LogRefused(const std::string& text) {
  TOutsiderRecords outsider;
  // A refused peer has no connection and so no ration of its own. A fresh one is used for each
  // call, which leaves the server's shared FRecords as the limit that lasts from one refusal to
  // the next.
  TRecordRation single{1, 1};
  std::vector<std::string> notes;
  if (!TakeRecordPlace(single, &FRecords, SteadyMilliseconds(), notes)) return;
  for (const std::string& note : notes) Log(note, false);
  Log(text, true);
}

TMiniHttpServer::~TMiniHttpServer() {
  // The order matters: first no more log calls, then no new connections, then no more timer, and
  // last FEnded on every connection, so that nothing calls back into the server while Clear
  // destroys them.
  OnWriteToLog = nullptr;
  FListener4->Close();
  FListener6->Close();
  FCrowdTimer.reset();
  for (auto& c : FConnections.Items()) c->FEnded = true;
  FConnections.Clear();
}

void TMiniHttpServer::Log(const std::string& text, bool error) {
  if (OnWriteToLog) OnWriteToLog(nullptr, text, error);
}

// Answers an empty text on success, otherwise the reason. Switching off closes the listeners only;
// open connections and the crowd timer go on. While the server is listening, a changed FPort has
// no effect until it has been switched off and on again.
std::string TMiniHttpServer::SetActive(bool active) {
  if (!active) {
    FListener4->Close();
    FListener6->Close();
    return {};
  }
  if (FListener4->IsListening()) return {};
  if (FPort < 0 || FPort > 65535) return "Invalid port " + std::to_string(FPort);
  auto accept = [this](std::unique_ptr<platform::TcpConnection> socket) {
    Accept(std::move(socket));
  };
  // The same port on the IPv6 loopback, so that no other program can take
  // it there: a browser told "localhost" may try [::1] first, and would give
  // whoever holds it every link, picture and form. Where another program
  // holds it the server does not start, as where 127.0.0.1 is held; only a
  // machine without an IPv6 loopback keeps the IPv4 one alone.
  FIpv6Loopback = MachineHasIpv6Loopback();
  // A port the system chooses is free on 127.0.0.1 only: another may be
  // chosen where [::1] holds it.
  const int tries = FPort == 0 && FIpv6Loopback ? 8 : 1;
  for (int attempt = 1;; ++attempt) {
    const std::string error =
        FListener4->Listen(static_cast<std::uint16_t>(FPort), accept, "127.0.0.1");
    if (!error.empty()) return "127.0.0.1: " + error;
    if (!FIpv6Loopback) break;
    const std::string error6 = FListener6->Listen(FListener4->Port(), accept, "::1");
    if (error6.empty()) break;
    const int taken = FListener4->Port();
    // Closed before the error is returned too, so a failed start leaves neither address listening
    // and Active answers false.
    FListener4->Close();
    if (attempt >= tries) return "[::1] port " + std::to_string(taken) + ": " + error6;
  }
  if (!FIpv6Loopback)
    Log("This machine has no IPv6 loopback: listening on 127.0.0.1 alone", false);
  if (!FCrowdTimer)
    FCrowdTimer = std::make_unique<platform::Timer>([this] { CloseIdleConnections(false); });
  // At least 1, so that a TickInterval of 0 does not start the timer with no delay.
  FCrowdTimer->Start(std::max(TickInterval, 1));
  return {};
}

bool TMiniHttpServer::MachineHasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;  // no IPv6 at all
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = 0;
  // Binding to port 0 cannot fail because a port is taken. Only EADDRNOTAVAIL counts as a missing
  // address; after any other error the loopback is taken to exist, and SetActive reports what
  // Listen then says.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                     errno != EADDRNOTAVAIL;
  ::close(fd);
  return bound;
}

std::string TMiniHttpServer::ListeningText() const {
  if (!Active()) return "nowhere";
  return "port " + std::to_string(BoundPort()) +
         (FListener6->IsListening() ? " of the loopback (127.0.0.1, [::1])"
                                    : " of 127.0.0.1 (this machine has no IPv6 loopback)");
}

bool TMiniHttpServer::Active() const {
  return FListener4->IsListening();
}

// The port really in use, which differs from FPort when that is 0.
int TMiniHttpServer::BoundPort() const {
  return FListener4->Port();
}

int TMiniHttpServer::ActiveConnections() const {
  return static_cast<int>(std::count_if(FConnections.Items().begin(), FConnections.Items().end(),
                                        [](const auto& c) { return c->Open(); }));
}

int TMiniHttpServer::IdleConnections() const {
  const TDateTime now = Now();
  return static_cast<int>(std::count_if(FConnections.Items().begin(), FConnections.Items().end(),
                                        [now](const auto& c) { return c->IsIdle(now); }));
}

// Thins out idle connections in two steps: one to make room at the limit, then those idle too long
// while more than CrowdedConnections are open. With a crowd limit of 50, 53 open and two idle
// beyond the time-out, it closes these two and stops at 51.
void TMiniHttpServer::CloseIdleConnections(bool makeRoom) {
  int open = ActiveConnections();
  if (open <= CrowdedConnections && !(makeRoom && open >= MaxConnections)) return;
  const TDateTime now = Now();
  // Collected before any is closed, so that a close does not disturb the walk through the list.
  std::vector<TMiniHttpServerSpawnedSocket*> idle;
  for (const auto& c : FConnections.Items())
    if (c->IsIdle(now)) idle.push_back(c.get());
  // Longest idle first; among equals, the first accepted.
  std::stable_sort(idle.begin(), idle.end(), [](const auto* a, const auto* b) {
    return a->FIdleSince < b->FIdleSince;
  });
  std::size_t next = 0;
  // At the limit the longest idle connection goes however short its silence was. If none is idle
  // nothing is closed, and Accept carries on regardless.
  if (makeRoom && open >= MaxConnections && next < idle.size()) {
    idle[next++]->CloseSocket();
    --open;
    Log("Connection limit reached; the longest idle connection was closed", false);
  }
  int closed = 0;
  for (; next < idle.size() && open > CrowdedConnections; ++next) {
    TMiniHttpServerSpawnedSocket* c = idle[next];
    // The list is sorted by FIdleSince, so once one connection is within the time-out all that
    // follow are too.
    if ((now - c->FIdleSince) * 86400000.0 <= CrowdedIdleTimeOut) break;
    c->CloseSocket();
    --open;
    ++closed;
  }
  if (closed > 0) Log(std::to_string(closed) + " idle connections closed: too many open", false);
}

void TMiniHttpServer::Accept(std::unique_ptr<platform::TcpConnection> socket) {
  if (!socket->PeerIsLoopback()) {
    TOutsiderRecords outsider;
    Log("Connection from " + socket->PeerText() + " refused: not this machine", true);
    return;  // destroying the connection aborts it
  }
  // The new connection needs a place (and its client a reply) more than the
  // connections that wait in silence.
  CloseIdleConnections(true);
  std::unique_ptr<TMiniHttpServerSpawnedSocket> connection = CreateConnection(std::move(socket));
  if (!connection) return;
  // Added to the list before Start, because Start can already end the connection, and
  // OnDisconnected then asks FConnections to free it.
  FConnections.Add(std::move(connection))->Start();
}

// Keeps the pointer, not a copy: the object must stay alive as long as the name can be looked up.
// Names are stored in lower case, and of two equal names FindNamedImage finds the one added first.
void TMiniHttpServer::AddImage(const THttpNamedObject* image, const std::string& name) {
  FNamedImages.emplace_back(LowerCase1252(name), image);
}

// Goes into the same list as the images, so the two kinds share one set of names.
void TMiniHttpServer::AddBinaryData(const THttpNamedObject* data, const std::string& name) {
  FNamedImages.emplace_back(LowerCase1252(name), data);
}

const THttpNamedObject* TMiniHttpServer::FindNamedImage(const std::string& name) const {
  const std::string lower = LowerCase1252(name);
  for (const auto& [n, object] : FNamedImages)
    if (n == lower) return object;
  return nullptr;
}

// The self-test: connects to the server's own port and waits for the first line of any reply.
// Client and server share the thread, so the socket does not block and RunEventsUntil keeps the
// event loop going; a blocking read would wait for a server that never gets to run.
bool TMiniHttpServer::CheckAlive() {
  const int port = BoundPort();
  if (port == 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS; whether it succeeded shows in the first
  // send.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
            errno == EINPROGRESS;
  std::string request = "GET NOOP HTTP/1.1\r\n\r\n";
  std::string reply;
  if (ok) {
    ok = platform::RunEventsUntil(
        [&] {
          if (!request.empty()) {
            const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            // A send may take only part of the request; the rest stays in the string for the next
            // round. EAGAIN and ENOTCONN mean that the connection is not ready yet, while any
            // other error ends the wait.
            if (n > 0) request.erase(0, static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
              return true;
            return false;
          }
          char buffer[256];
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
          else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
          return reply.find('\n') != std::string::npos;
        },
        5000);
    // The wait also ends on an error or when the server closes the connection, so the reply itself
    // decides: without a complete line the test has failed.
    ok = ok && reply.find('\n') != std::string::npos;
  }
  ::close(fd);
  return ok;
}

}  // namespace halvorn
