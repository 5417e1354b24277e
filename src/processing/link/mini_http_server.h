// A small HTTP/1.1 server for the program's local links: one connection
// object per accepted client feeds what it reads to its request parser
// (http_request_parser.h) and hands method, path, body lines and header
// lines of each whole request to the handler a derived connection supplies.
// It also builds the replies (plain, HTML page, image), keeps a registry of
// named pictures and binary data, times idle and slow clients out and
// answers the self-test request "GET NOOP".
//
// Requests are bounded: a header or a body above 64 KiB gets 413, a query
// above 9 999 bytes 414, a request not complete within 30 s 408; each of
// these is answered with a page and the connection is closed. Logs never hold
// the query or the form.
//
// Idle connections cannot lock the server out. A connection is idle while it
// waits for a request of its client: nothing received since its last reply
// (or since it opened), or a request that is still arriving CrowdedIdleTimeOut
// after its first byte. Above CrowdedConnections open connections, those idle
// for longer than CrowdedIdleTimeOut are closed, the longest idle first, until
// no more remain open than that; and a new connection beyond MaxConnections
// closes the longest idle one to make its room. Idle times are read from the
// program's clock (clock.h), so tests can move it.
//
// The log records of a connection are rationed as the line servers' are
// (foundation/net/quor_server.h: a burst, then a few a second, for each
// connection and for the server's together, what is left out counted in a
// later record), so that no client, another user's included, can fill the
// day's log with refusals.
//
// Everything runs on the main thread (the Qt event loop's): socket events,
// timers, parsing and replies. Nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/connection_set.h"
#include "foundation/net/quor_server.h"
#include "foundation/time/date_time.h"
#include "foundation/text/string_list.h"
#include "processing/link/http_request_parser.h"

namespace halvorn {

namespace platform {
class TcpConnection;
class TcpListener;
class TcpPeer;
class Timer;
}  // namespace platform

class TMiniHttpServer;

// A registered picture (its bytes in its own format, named by the extension
// such as "gif") or binary data (no extension). The registry does not own it.
struct THttpNamedObject {
  std::string Bytes;
  std::string Format;  // "gif", "jpg", "png", ...; empty for binary data
  bool IsPicture() const { return !Format.empty(); }
};

// The texts of the standard replies, used byte for byte.
inline constexpr const char* kHttpServerName = "Server: Quorvantis Halvorn";

// The reason phrase of a status; empty for a status outside the table.
const char* HttpStatusText(int status);

// The body of a refusal page shaped as the "403 Error" one: "<p><font
// face=\"Arial\"><b>" + title + "</b> - Sorry, " + reason + "</font></p>".
std::string HttpErrorBody(const std::string& title, const std::string& reason);

// The page body for a request whose header holds no line.
inline const std::string kMalformedHeaderBody =
    HttpErrorBody("400 Error", "your request header was malformed. ");

// The header line every reply carries: a page's links outside give no
// Referer (it would carry the page's link with it), while its own forms
// and links keep their origin, by which the server tells them from another
// page's (link_server.h).
inline constexpr const char* kReferrerPolicyHeaderLine = "Referrer-Policy: same-origin\r\n";

// The header lines every reply carries so that no other page can show ours
// in a frame (and have the user click in it unawares).
inline constexpr const char* kNoFramingHeaderLines =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

// One accepted connection. Made by the server's factory with that server
// (never null; its limits and time-outs are read from it); owned by the
// server, which frees it from the event loop once it has ended, never while
// one of its own handlers runs. Main thread only.
class TMiniHttpServerSpawnedSocket {
 public:
  TMiniHttpServerSpawnedSocket(TMiniHttpServer* server,
                               std::unique_ptr<platform::TcpConnection> socket);
  virtual ~TMiniHttpServerSpawnedSocket();
  TMiniHttpServerSpawnedSocket(const TMiniHttpServerSpawnedSocket&) = delete;
  TMiniHttpServerSpawnedSocket& operator=(const TMiniHttpServerSpawnedSocket&) = delete;

  // Forgets the buffered request and closes the connection.
  virtual void Reset();
  // Handles one complete request. The header list holds no blank line; the
  // body lines are the body's, or the header's own lines again when the
  // request had no positive Content-Length. An exception that escapes is
  // logged and closes the connection.
  virtual void HandleRequest(const std::string& method, const std::string& path,
                             const TStringList& body, const TStringList& headers) = 0;

  // Sends a complete reply: the status line, "Server", "Date",
  // "Content-Type", "Content-Length" (bytes), "Accept-Ranges: none",
  // kReferrerPolicyHeaderLine, kNoFramingHeaderLines, and the no-cache
  // lines unless cacheable.
  // A HEAD request gets the header alone. Afterwards the connection is
  // closed or kept as the keep-alive rules say and waits for its next
  // request. Does nothing once the connection has ended.
  void SendResponse(int status, const std::string& content, bool cacheable,
                    const std::string& contentType);
  // Sends a reply the caller built whole (status line, header lines, blank
  // line, body; a HEAD request gets it up to the blank line) and closes the
  // connection after it. A write error is ignored. Does nothing once the
  // connection has ended.
  void SendPreparedReply(const std::string& reply);
  // The standard page with content type "text/html", cacheable.
  void SendHtml(int status, const std::string& title, const std::string& body);
  // Status 200, content type "image/" + the name's extension ("jpg" without
  // one).
  void SendImage(const std::string& bytes, const std::string& name, bool cacheable);
  // A picture with SendImage under its own format; none (or binary data) the
  // 404 page naming the image (the name escaped).
  void SendNamedImage(const THttpNamedObject* object, const std::string& name, bool cacheable);
  // Fetches an http or https URL (redirects followed, 30 s, 8 MiB, user agent
  // "Quorvantis") without blocking, and sends what came as an image named
  // after the URL's last path segment; an extension other than gif, jpg,
  // jpeg, png, bmp or ico is dropped from the name. Any other scheme, or a
  // failed fetch, gets the 404 image page, or runs `onFailure` instead when
  // one is given (which then answers). Nothing is sent when the connection
  // has gone meanwhile.
  void ReplyWithUrlContent(const std::string& url, std::function<void()> onFailure = {});

  // Keeps the connection object alive for the scope's life, even when its
  // peer leaves meanwhile: for a handler that runs the event loop (a modal
  // question) and then answers. Sending after the peer left does nothing.
  class TKeepAlive {
   public:
    explicit TKeepAlive(TMiniHttpServerSpawnedSocket& connection) : FBusy(connection.FBusy) {
      ++FBusy;
    }
    ~TKeepAlive() { --FBusy; }
    TKeepAlive(const TKeepAlive&) = delete;
    TKeepAlive& operator=(const TKeepAlive&) = delete;

   private:
    int& FBusy;
  };
  // Passes the text to the server's OnWriteToLog, within the rations (the
  // top of this file).
  void WriteToLog(const std::string& text, bool error);

  // Sends the page and closes the connection after it, whatever the
  // keep-alive rules say (refusals and limits).
  void RefuseAndClose(int status, const std::string& title, const std::string& body);
  // Closes the connection after the next reply.
  void SetCloseAfterReply() { FCloseAfterReply = true; }
  bool Connected() const;
  TMiniHttpServer* Server() const { return FServer; }
  // The peer is 127.0.0.0/8 or ::1.
  bool PeerIsLoopback() const;
  const std::string& PeerText() const;
  // The request's preference: 0 "Keep-Alive", 1 "Close", 2 none given.
  std::uint8_t ConnectionHeader() const { return FConnectionHeader; }
  std::uint8_t KeepAliveMode() const { return FKeepAliveMode; }
  int ConnectionNumber() const { return FConnectionNumber; }

 protected:
  // Called once when the connection starts, before anything it received is
  // read; false refuses it (the subclass has sent its reply or closed it).
  virtual bool AcceptConnection() { return true; }

 private:
  friend class TMiniHttpServer;
  void Start();
  void OnData(std::string_view bytes);
  void OnDisconnected();
  void ParseRequest(std::string_view bytes);
  void CompleteRequest();
  void Tick();
  void ClearRequest();
  void CloseSocket();
  // Open, and waiting for its client (see the top of this file).
  bool Open() const { return !FEnded && !FClosing; }
  // Idle now: waiting for its client, with a request still arriving counted
  // only once it has taken longer than the server's CrowdedIdleTimeOut.
  bool IsIdle(TDateTime now) const;

  TMiniHttpServer* FServer;
  std::unique_ptr<platform::TcpConnection> FSocket;
  std::unique_ptr<platform::Timer> FIdleTimer;
  THttpRequestParser FParser;
  // The last request's connection preference and HEAD flag (below), kept
  // for a reply that comes later.
  std::uint8_t FConnectionHeader = 2;
  std::uint8_t FKeepAliveMode = 2;
  std::int64_t FIdleElapsed = 0;
  std::int64_t FRequestStarted = -1;  // steady ms of the request's first byte
  // The program's clock when the connection last began to wait for its
  // client (opened, or replied), and at the current request's first byte.
  TDateTime FIdleSince = 0;
  TDateTime FRequestBegan = 0;
  // A request was handled without a reply yet (put off, or a picture being
  // fetched): the client waits for us, not we for it.
  bool FAwaitingReply = false;
  bool FHeadOnly = false;
  bool FInHandler = false;
  bool FReplied = false;
  bool FCloseAfterReply = false;
  bool FClosing = false;
  bool FEnded = false;
  int FBusy = 0;
  int FConnectionNumber = 0;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  TRecordRation FRecords{kConnectionRecordBurst, kConnectionRecordsPerSecond};
};

// The listening server. A subclass provides CreateConnection. Main thread
// only; needs a Qt application object.
class TMiniHttpServer {
 public:
  using TLogEvent =
      std::function<void(TMiniHttpServerSpawnedSocket* connection, const std::string& text,
                         bool error)>;

  TMiniHttpServer();
  virtual ~TMiniHttpServer();
  TMiniHttpServer(const TMiniHttpServer&) = delete;
  TMiniHttpServer& operator=(const TMiniHttpServer&) = delete;

  // Listening on 127.0.0.1 and, where the machine has an IPv6 loopback,
  // [::1], on one port (0: a free one, on both). Activating answers an
  // error text that names the address that failed (empty on success): one
  // of the two held by another program fails it whole, and nothing is
  // listened on; deactivating closes the listening sockets (live
  // connections go on).
  std::string SetActive(bool active);
  // Where it listens, for the log: "port 6173 of the loopback (127.0.0.1,
  // [::1])", or of 127.0.0.1 alone on a machine without IPv6.
  std::string ListeningText() const;
  // The machine has an IPv6 loopback address that could be bound.
  static bool MachineHasIpv6Loopback();
  bool Active() const;
  int Port() const { return FPort; }
  void SetPort(int port) { FPort = port; }
  // The port listened on (Port, or the one the system chose for 0).
  int BoundPort() const;
  // Connections open now (not those already closing).
  int ActiveConnections() const;
  // Connection objects alive: open, closing, or ended and waiting to be
  // freed from the event loop.
  std::size_t ConnectionObjects() const { return FConnections.Items().size(); }
  // Of those, the ones idle now (see the top of this file).
  int IdleConnections() const;

  std::int32_t MaxConnections = 1000;
  // Above this many open connections, idle ones are closed (top of the file).
  std::int32_t CrowdedConnections = 900;
  std::uint32_t CrowdedIdleTimeOut = 5000;  // ms
  std::uint32_t IdleTimeOut = 300000;    // ms of silence before a close
  std::uint32_t RequestTimeOut = 30000;  // ms for a whole request
  int TickInterval = 1000;               // ms between idle checks
  std::uint8_t KeepAliveMode = 2;
  std::size_t MaxHeaderBytes = 64 * 1024;
  std::size_t MaxBodyBytes = 64 * 1024;
  std::size_t MaxQueryBytes = 9999;
  TLogEvent OnWriteToLog;

  // Registers under the name in lower case; not owned. A second entry of the
  // same name is found after the first.
  void AddImage(const THttpNamedObject* image, const std::string& name);
  void AddBinaryData(const THttpNamedObject* data, const std::string& name);
  const THttpNamedObject* FindNamedImage(const std::string& name) const;

  // The self-test: connects to 127.0.0.1 on the bound port, sends
  // "GET NOOP HTTP/1.1" and waits (up to 5 s, running the event loop) for a
  // reply line. True when all went through.
  bool CheckAlive();

 protected:
  virtual std::unique_ptr<TMiniHttpServerSpawnedSocket> CreateConnection(
      std::unique_ptr<platform::TcpConnection> socket) = 0;
  void Log(const std::string& text, bool error);
  // Looks at a new connection before anything is made for it, from its peer
  // alone: answers the whole reply it is refused with (HtmlReply), or
  // nothing to serve it. A crowd of refused connections costs a few system
  // calls each and leaves nothing.
  virtual std::string ScreenPeer(const platform::TcpPeer& peer);
  // A whole reply with a page, as SendHtml sends it.
  static std::string HtmlReply(int status, const std::string& title, const std::string& body);
  // A record of a connection ScreenPeer refused, through the server's
  // ration, as another user's (app/log.h).
  void LogRefused(const std::string& text);

 private:
  friend class TMiniHttpServerSpawnedSocket;
  void Accept(std::unique_ptr<platform::TcpConnection> socket);
  // Closes idle connections while the server is crowded; with `makeRoom`
  // also the longest idle one when MaxConnections are open.
  void CloseIdleConnections(bool makeRoom);

  int FPort = 6778;
  int FConnectionCounter = 1;
  std::vector<std::pair<std::string, const THttpNamedObject*>> FNamedImages;
  TConnectionSet<TMiniHttpServerSpawnedSocket> FConnections{
      [](const TMiniHttpServerSpawnedSocket* c) { return c->FBusy > 0; }};
  std::unique_ptr<platform::TcpListener> FListener4;
  std::unique_ptr<platform::TcpListener> FListener6;
  bool FIpv6Loopback = true;
  std::unique_ptr<platform::Timer> FCrowdTimer;
  TRecordRation FRecords{kServerRecordBurst, kServerRecordsPerSecond};
};

}  // namespace halvorn
