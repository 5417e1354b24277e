// The HTTP/1.1 client of the web-mail session: requests and answers held as
// lists of text lines (the first line, the header lines, one empty line, the
// body lines), a cookie jar, HTTP Digest answers (RFC 2617) and one
// PerformRequest that sends a request and reads its answer.
//
// Plain HTTP only: a URL of another scheme is refused and nothing is sent.
// A URL without "//" (a relative Location, a path href) stays on the current
// host and port. Each request opens a connection of its own and reads the
// answer in binary mode (THttpResponseReader frames it), so the body keeps
// every byte as the service sent it.
//
// Bounds. One PerformRequest, its re-entries (Digest, 302, a lost answer)
// included, keeps one deadline (60 s by default); each wait gets the time
// left. The answer's header, interim answers and body are capped (see
// http_response_reader.h); past a cap the error is "Answer too large" and
// the request is not sent again. A request that reaches its deadline with
// nothing received (a connect still pending included) is not sent again
// either.
//
// Re-sending. Once a request's bytes went out, only GET, PROPFIND and
// PROPPATCH are sent again after an answer without a status; a POST or MOVE
// that the service may have taken fails back to its caller instead.
//
// Cookies follow RFC 6265: a cookie is kept only when the host that set it
// lies in its Domain, and is sent only to hosts in that domain and paths
// under its Path; Set-Cookie is read from the final answer's header only;
// Secure cookies are never sent (nothing here is encrypted).
//
// Logs never hold a password, an Authorization or a Cookie value.
//
// A request, its answer and its jar belong to one thread at a time; the
// caller's terminate and stop flags are read while waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/host_names.h"
#include "foundation/net/quor_client_socket.h"
#include "foundation/text/string_list.h"
#include "foundation/time/date_time.h"

namespace halvorn {

// A request or an answer as lines. Header names compare without regard to
// case.
class THttpCommunication : public TStringList {
 public:
  // The index of the empty line that ends the header; -1 when there is none.
  int HeaderEndIndex() const;
  // Looks through the header lines (up to the first empty line) for one
  // that, trimmed, begins with name + ":"; the value is the text after the
  // first ":" with leading blanks removed.
  bool GetHeader(const std::string& name, std::string& value) const;
  // The value of the header, empty when there is none.
  std::string Header(const std::string& name) const;
};

class THttpCookie {
 public:
  std::string Name;
  std::string Value;
  std::string Domain;
  std::string Path = "/";
  TDateTime Expires = 0;  // 0: none
  TDateTime Received;
  bool Secure = false;

  THttpCookie();
  // Reads a "Set-Cookie:" value: pieces split at ";", more than two needed;
  // the first is name=value; then "secure", "domain=", "path=", "expires="
  // (any case); any other piece makes it invalid. Valid only with a name, a
  // value and a domain.
  bool Parse(const std::string& text);
  // Not expired, the host within Domain (RFC 6265 domain match) and the path
  // under Path (path match); Secure cookies never match.
  bool Matches(const std::string& host, const std::string& path) const;
  // The URL "host/path" (as GetFullUrl gives it) split and matched.
  bool Matches(const std::string& url) const;
};

// The cookie jar of one web-mail session.
class THttpCookieList {
 public:
  // Drops every cookie of the same Name, Domain and Path and appends this one.
  void Add(const THttpCookie& cookie);
  // The matching cookies, last added first, as name=value joined by ";  ".
  std::string GetCookieHeader(const std::string& url) const;
  int Count() const { return static_cast<int>(FCookies.size()); }
  const THttpCookie& operator[](int i) const { return FCookies[static_cast<std::size_t>(i)]; }
  void Clear() { FCookies.clear(); }

 private:
  std::vector<THttpCookie> FCookies;
};

class THttpResponse : public THttpCommunication {
 public:
  // The status: the second word of the first line as a number; false when
  // there is none.
  bool GetStatus(int& code) const;
  // The first line's text after the status code.
  std::string GetStatusText() const;
  // The lines after the first empty line.
  void GetBody(TStringList& lines) const;
  // The body exactly as received (the lines above split it at line ends).
  const std::string& BodyBytes() const { return FBodyBytes; }
  // Replaces everything by the header lines, an empty line and the body.
  void SetAnswer(const std::vector<std::string>& headerLines, std::string body);
  // Empties lines and body.
  void ClearAnswer();

  TDateTime AnswerTime = 0;
  int Extra = 0;

 private:
  std::string FBodyBytes;
};

class THttpRequest : public THttpCommunication {
 public:
  THttpRequest();

  // SetHeader: an empty request gets "GET" and the line; else the header's
  // line is replaced (deleted when `value` is empty) or inserted before the
  // empty line. True when the header was there.
  bool SetHeader(const std::string& name, const std::string& value);
  // The second word of the first line.
  bool GetUri(std::string& uri) const;
  void SetUri(const std::string& uri);
  // The "Host" value followed by the uri.
  std::string GetFullUrl() const;
  // Points the request at the URL. "http://host[:port]/path" sets "Host",
  // "Port" (dropped when the URL has none) and the uri; a URL without "//"
  // keeps the host and port and takes the path (made absolute). False, the
  // request unchanged, for a URL of another scheme.
  bool SetUrl(const std::string& url);
  // The sum over the body lines of their length + 2.
  std::int64_t BodyLength() const;
  // The request's first word ("GET", "POST", ...).
  std::string Method() const;

  void SetTerminateFlag(TOwnerFlag flag) { FTerminateFlag = std::move(flag); }
  void SetStopFlag(TOwnerFlag flag) { FStopFlag = std::move(flag); }
  bool IsTerminated() const { return FTerminateFlag && FTerminateFlag(); }
  bool IsStopped() const { return (FStopFlag && FStopFlag()) || IsTerminated(); }

  // Sends the request and reads its answer into `response`, which is emptied
  // first. `error` is empty when an answer arrived (whatever its status);
  // every other end sets it. `deadlineMs` is a SteadyMilliseconds() time; 0
  // means now + RequestTimeOut seconds. Never raises but to let an abandoned
  // worker unwind.
  void PerformRequest(THttpResponse& response, THttpCookieList* jar, std::string& error,
                      std::int64_t deadlineMs = 0);

  // Settings, with their start values.
  int RequestTimeOut = 60;  // seconds
  std::string ClientName = "THttpRequest";
  int ConnectRetries = 10;
  bool Follow = true;           // follow 302, send again after a lost answer
  bool AnswerChallenge = true;  // answer 401 with Digest
  int MaxDepth = 15;
  int Max401 = 2;
  bool StopOnBadPassword = true;
  std::size_t MaxBodyBytes = 16 * 1024 * 1024;

  // State an owner reads after a request.
  TDNSResult LastDNSResult = dns_NotPerformed;
  int ConnectResult = 1;  // 0 connected, 1 no connection, 2 no address
  int RequestCount = 0;
  // The request went out (all its bytes were written) at least once.
  bool Sent = false;
  // The last request reached its deadline with nothing received, or before
  // its connection was made: the service is silent, and its caller should
  // not try it again soon.
  bool SilentTimeOut = false;

  // Digest state, kept across requests.
  std::string DigestUser;
  std::string DigestPassword;
  std::string LastChallenge;
  std::string ClientNonce;
  int NonceCount = 1;
  // Forgets the challenge and the nonces (new credentials).
  void ResetDigest();

 private:
  void Perform(THttpResponse& response, THttpCookieList* jar, std::string& error,
               std::int64_t deadlineMs, int depth);
  // One exchange on a connection of its own; false with `error` set when no
  // answer came. `repeatable`: the answer was lost in a way that sending
  // again may mend (not a cap, a stop, a failed look-up or connect).
  bool Exchange(THttpResponse& response, std::string& error, std::int64_t deadlineMs,
                bool& repeatable);
  // Keeps the answer's valid cookies that its host may set.
  void TakeCookies(const THttpResponse& response, THttpCookieList& jar) const;

  TOwnerFlag FTerminateFlag;
  TOwnerFlag FStopFlag;
  int F401Count = 0;
};

// Reads a Digest challenge: pieces split at commas outside double quotes,
// each trimmed and split at its first "="; "realm" (with or without the
// leading "Digest"), "nonce", "qop" and "opaque" taken with one pair of
// enclosing quotes removed.
void ParseDigestChallenge(const std::string& challenge, std::string& realm, std::string& nonce,
                          std::string& qop, std::string* opaque = nullptr);

// The Authorization value answering the challenge for `request`'s method and
// `uri`. `error` is set (and nothing else) when the challenge lacks a realm,
// a nonce or a qop; "auth" is chosen from a qop list, and an opaque value
// is echoed. A new client nonce (32 hexadecimal digits) is made when
// `clientNonce` is empty, the count then starting again; the count goes up by
// one for each answer.
void MakeDigestResponse(const std::string& challenge, const std::string& method,
                        const std::string& user, const std::string& password,
                        std::string& error, int& nonceCount, std::string& clientNonce,
                        std::string& headerValue, const std::string& uri);

// The last "/"-separated piece of the URL; empty for none.
std::string GetLastUrlSegment(const std::string& url);

}  // namespace halvorn
