#include "transport/http_client.h"

#include <algorithm>
#include <climits>

#include "foundation/crypto/md5.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/clock.h"
#include "message/link_key.h"
#include "transport/http_response_reader.h"

namespace halvorn {

namespace {

constexpr int kHttpDefaultPort = 80;
constexpr int kHttpLookupMs = 5000;

std::string TrimHttpText(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string UnquoteHttpValue(std::string value) {
  value = TrimHttpText(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

std::vector<std::string> SplitHttpWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

// The first line, a leading empty line dropped.
std::string HttpFirstLine(const TStringList& lines) {
  if (lines.Empty()) return {};
  if (lines[0].empty() && lines.Count() > 1) return lines[1];
  return lines[0];
}

bool IsHttpDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 6265, 5.1.3: the host is the domain or lies under it; an address
// matches only itself.
bool CookieDomainMatches(const std::string& host, const std::string& domain) {
  std::string h = LowerCase1252(host);
  std::string d = LowerCase1252(domain);
  if (!d.empty() && d[0] == '.') d.erase(0, 1);
  if (d.empty()) return false;
  if (h == d) return true;
  if (IsIPAddress(h)) return false;
  return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

// RFC 6265, 5.1.4.
bool CookiePathMatches(std::string path, const std::string& cookiePath) {
  const std::size_t query = path.find_first_of("?#");
  if (query != std::string::npos) path.erase(query);
  if (path.empty() || path[0] != '/') path = "/";
  const std::string& cp = cookiePath.empty() ? std::string("/") : cookiePath;
  if (path == cp) return true;
  if (!path.starts_with(cp)) return false;
  return cp.back() == '/' || path[cp.size()] == '/';
}

void SplitHostAndPath(const std::string& url, std::string& host, std::string& path) {
  std::string rest = url;
  const std::size_t slashes = rest.find("//");
  if (slashes != std::string::npos) rest = rest.substr(slashes + 2);
  const std::size_t slash = rest.find('/');
  host = slash == std::string::npos ? rest : rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) host.erase(colon);
}

bool IsRepeatableMethod(const std::string& method) {
  return method == "GET" || method == "PROPFIND" || method == "PROPPATCH";
}

}  // namespace

// ---------------------------------------------------------------------------
// THttpCommunication

int THttpCommunication::HeaderEndIndex() const {
  for (int i = 0; i < Count(); ++i)
    if ((*this)[i].empty() && i > 0) return i;
  return -1;
}

bool THttpCommunication::GetHeader(const std::string& name, std::string& value) const {
  const std::string wanted = LowerCase1252(name) + ":";
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = (*this)[i];
    if (line.empty()) {
      if (i == 0) continue;
      break;
    }
    const std::string trimmed = TrimHttpText(line);
    if (trimmed.size() >= wanted.size() &&
        LowerCase1252(std::string_view(trimmed).substr(0, wanted.size())) == wanted) {
      const std::size_t colon = line.find(':');
      const std::size_t start = line.find_first_not_of(" \t", colon + 1);
      value = start == std::string::npos ? std::string() : line.substr(start);
      return true;
    }
  }
  return false;
}

std::string THttpCommunication::Header(const std::string& name) const {
  std::string value;
  GetHeader(name, value);
  return value;
}

// ---------------------------------------------------------------------------
// Cookies

THttpCookie::THttpCookie() : Received(Now()) {}

bool THttpCookie::Parse(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semicolon = text.find(';', start);
    pieces.push_back(text.substr(start, semicolon == std::string::npos ? std::string::npos
                                                                       : semicolon - start));
    if (semicolon == std::string::npos) break;
    start = semicolon + 1;
  }
  if (pieces.size() <= 2) return false;
  const std::size_t eq = pieces[0].find('=');
  if (eq == std::string::npos) return false;
  Name = TrimHttpText(pieces[0].substr(0, eq));
  Value = TrimHttpText(pieces[0].substr(eq + 1));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string piece = TrimHttpText(pieces[i]);
    if (piece.empty() && i + 1 == pieces.size()) continue;  // a closing ";"
    const std::size_t is = piece.find('=');
    const std::string name = LowerCase1252(TrimHttpText(piece.substr(0, is)));
    const std::string value = is == std::string::npos ? std::string() : TrimHttpText(piece.substr(is + 1));
    if (name == "secure" && is == std::string::npos) {
      Secure = true;
    } else if (name == "domain" && is != std::string::npos) {
      Domain = value;
    } else if (name == "path" && is != std::string::npos) {
      Path = value.empty() || value[0] != '/' ? "/" : value;
    } else if (name == "expires" && is != std::string::npos) {
      TDateTime when = 0;
      TDateTime zone = 0;
      const std::uint16_t flags = ParseDateTime(value, when, zone);
      Expires = (flags & kDateIrregular) != 0 && when == 0 ? 0 : when - zone;
    } else {
      return false;
    }
  }
  return !Name.empty() && !Value.empty() && !Domain.empty();
}

bool THttpCookie::Matches(const std::string& host, const std::string& path) const {
  if (Secure) return false;
  if (Expires != 0 && !(Expires > NowUtc())) return false;
  return CookieDomainMatches(host, Domain) && CookiePathMatches(path, Path);
}

bool THttpCookie::Matches(const std::string& url) const {
  std::string host;
  std::string path;
  SplitHostAndPath(url, host, path);
  return Matches(host, path);
}

void THttpCookieList::Add(const THttpCookie& cookie) {
  std::erase_if(FCookies, [&](const THttpCookie& c) {
    return c.Name == cookie.Name && c.Domain == cookie.Domain && c.Path == cookie.Path;
  });
  FCookies.push_back(cookie);
}

std::string THttpCookieList::GetCookieHeader(const std::string& url) const {
  std::string host;
  std::string path;
  SplitHostAndPath(url, host, path);
  std::string header;
  for (auto it = FCookies.rbegin(); it != FCookies.rend(); ++it) {
    if (!it->Matches(host, path)) continue;
    if (!header.empty()) header += ";  ";
    header += it->Name + "=" + it->Value;
  }
  return TrimHttpText(header);
}

// ---------------------------------------------------------------------------
// THttpResponse

bool THttpResponse::GetStatus(int& code) const {
  const std::vector<std::string> words = SplitHttpWords(HttpFirstLine(*this));
  if (words.size() < 2 || words[1].size() > 9 || !IsHttpDigits(words[1])) return false;
  code = std::stoi(words[1]);
  return true;
}

std::string THttpResponse::GetStatusText() const {
  const std::string line = HttpFirstLine(*this);
  const std::vector<std::string> words = SplitHttpWords(line);
  if (words.size() < 2) return {};
  const std::size_t at = line.find(words[1], line.find(words[0]) + words[0].size());
  return TrimHttpText(std::string_view(line).substr(at + words[1].size()));
}

void THttpResponse::GetBody(TStringList& lines) const {
  lines.Clear();
  const int end = HeaderEndIndex();
  if (end < 0) return;
  for (int i = end + 1; i < Count(); ++i) lines.Add((*this)[i]);
}

void THttpResponse::SetAnswer(const std::vector<std::string>& headerLines, std::string body) {
  Clear();
  for (const std::string& line : headerLines) Add(line);
  Add("");
  TStringList bodyLines;
  bodyLines.SetText(body);
  AddStrings(bodyLines);
  FBodyBytes = std::move(body);
}

void THttpResponse::ClearAnswer() {
  Clear();
  FBodyBytes.clear();
}

// ---------------------------------------------------------------------------
// THttpRequest: lines

THttpRequest::THttpRequest() = default;

bool THttpRequest::SetHeader(const std::string& name, const std::string& value) {
  if (Empty()) {
    if (value.empty()) return false;
    Add("GET");
    Add(name + ": " + value);
    return false;
  }
  const std::string wanted = LowerCase1252(name) + ":";
  int end = HeaderEndIndex();
  const int last = end < 0 ? Count() : end;
  for (int i = 1; i < last; ++i) {
    const std::string trimmed = TrimHttpText((*this)[i]);
    if (trimmed.size() >= wanted.size() &&
        LowerCase1252(std::string_view(trimmed).substr(0, wanted.size())) == wanted) {
      if (value.empty())
        Delete(i);
      else
        SetString(i, name + ": " + value);
      return true;
    }
  }
  if (value.empty()) return false;
  // Without an empty line the request is all header: the line goes last.
  Insert(last, name + ": " + value);
  return false;
}

bool THttpRequest::GetUri(std::string& uri) const {
  const std::vector<std::string> words = SplitHttpWords(HttpFirstLine(*this));
  if (words.size() < 2) return false;
  uri = words[1];
  return true;
}

void THttpRequest::SetUri(const std::string& uri) {
  if (Empty()) {
    Add("GET " + uri + " HTTP/1.1");
    return;
  }
  const int index = (*this)[0].empty() && Count() > 1 ? 1 : 0;
  std::vector<std::string> words = SplitHttpWords((*this)[index]);
  if (words.empty()) {
    SetString(index, "GET " + uri + " HTTP/1.1");
    return;
  }
  if (words.size() == 1) words.push_back(uri);
  words[1] = uri;
  if (words.size() == 2) words.push_back("HTTP/1.1");
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  SetString(index, line);
}

std::string THttpRequest::GetFullUrl() const {
  std::string uri;
  GetUri(uri);
  return Header("Host") + uri;
}

bool THttpRequest::SetUrl(const std::string& url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string::npos) {
    // A path on the current host and port.
    SetUri(url.empty() || url[0] != '/' ? "/" + url : url);
    return true;
  }
  const std::string scheme = LowerCase1252(url.substr(0, slashes));
  if (!scheme.empty() && scheme != "http:") return false;
  const std::string rest = url.substr(slashes + 2);
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t colon = authority.find(':');
  SetHeader("Host", authority.substr(0, colon));
  SetHeader("Port", colon == std::string::npos ? std::string() : authority.substr(colon + 1));
  SetUri(path);
  return true;
}

std::int64_t THttpRequest::BodyLength() const {
  const int end = HeaderEndIndex();
  if (end < 0) return 0;
  std::int64_t length = 0;
  for (int i = end + 1; i < Count(); ++i) length += static_cast<std::int64_t>((*this)[i].size()) + 2;
  return length;
}

std::string THttpRequest::Method() const {
  const std::vector<std::string> words = SplitHttpWords(HttpFirstLine(*this));
  return words.empty() ? std::string() : words[0];
}

void THttpRequest::ResetDigest() {
  LastChallenge.clear();
  ClientNonce.clear();
  NonceCount = 0;
  F401Count = 0;
}

// ---------------------------------------------------------------------------
// THttpRequest: the exchange

void THttpRequest::PerformRequest(THttpResponse& response, THttpCookieList* jar,
                                  std::string& error, std::int64_t deadlineMs) {
  if (deadlineMs == 0) deadlineMs = SteadyMilliseconds() + std::int64_t{RequestTimeOut} * 1000;
  Sent = false;
  SilentTimeOut = false;
  Perform(response, jar, error, deadlineMs, 0);
  response.AnswerTime = Now();
}

void THttpRequest::Perform(THttpResponse& response, THttpCookieList* jar, std::string& error,
                           std::int64_t deadlineMs, int depth) {
  // A challenge in the answer before is answered now; then that answer goes,
  // so that no end of this request leaves it behind as if it were this one's.
  std::string challenge;
  if (response.GetHeader("WWW-Authenticate", challenge) && !challenge.empty()) {
    LastChallenge = challenge;
    ClientNonce.clear();
  }
  response.ClearAnswer();
  error.clear();
  LastDNSResult = dns_NotPerformed;
  ConnectResult = 1;
  ++RequestCount;

  std::string host;
  if (!GetHeader("Host", host) || TrimHttpText(host).empty()) {
    error = "Internal error: PerformRequest called with no Host";
    return;
  }
  SetHeader("Content-Length", std::to_string(BodyLength()));
  if (jar != nullptr) SetHeader("Cookie", jar->GetCookieHeader(GetFullUrl()));

  if (IsStopped()) {
    error = "Asked to stop before the request was sent";
    return;
  }
  if (!LastChallenge.empty()) {
    std::string uri;
    if (!GetUri(uri)) {
      error = "Was asked to authenticate but couldn't find Uri";
      return;
    }
    std::string digestError;
    std::string value;
    MakeDigestResponse(LastChallenge, Method(), DigestUser, DigestPassword, digestError,
                       NonceCount, ClientNonce, value, uri);
    if (!digestError.empty()) {
      error = "ComputeAuthorization failed with:" + digestError;
      return;
    }
    SetHeader("Authorization", value);
  } else {
    SetHeader("Authorization", "");
    ClientNonce.clear();
  }
  if (IsStopped()) {
    error = "Asked to stop before the request was sent";
    return;
  }

  bool repeatable = false;
  const bool answered = Exchange(response, error, deadlineMs, repeatable);
  if (answered && jar != nullptr) TakeCookies(response, *jar);

  int status = 0;
  const bool hasStatus = answered && response.GetStatus(status);
  if (!Follow) return;
  const bool timeLeft = SteadyMilliseconds() < deadlineMs;
  if (!hasStatus) {
    if (answered && !response.Header("Location").empty()) {
      status = 302;
    } else {
      if (answered) error = "No status in the answer";
      // Once sent, only a request that does no harm twice goes again.
      if ((!answered && !repeatable) || !timeLeft || IsStopped() || (Sent && !IsRepeatableMethod(Method())))
        return;
      if (depth >= MaxDepth) {
        error = "Retry count exceeded " + std::to_string(depth);
        return;
      }
      Perform(response, jar, error, deadlineMs, depth + 1);
      return;
    }
  }
  if (status == 302) {
    F401Count = 0;
    LastChallenge.clear();
    const std::string location = TrimHttpText(response.Header("Location"));
    if (depth >= MaxDepth) {
      error = "Retry count exceeded " + std::to_string(depth);
      return;
    }
    if (location.empty()) {
      error = "Hotmail is too busy. (302 no Location tag)";
      return;
    }
    if (!SetUrl(location)) {
      error = "Redirected to a URL that is not plain HTTP";
      return;
    }
    response.ClearAnswer();
    Perform(response, jar, error, deadlineMs, depth + 1);
    return;
  }
  if (AnswerChallenge && status == 401) {
    if (++F401Count < Max401) {
      if (StopOnBadPassword &&
          LowerCase1252(HttpFirstLine(response)).find("bad password") != std::string::npos)
        return;
      std::string again;
      if (depth < MaxDepth && response.GetHeader("WWW-Authenticate", again) && !again.empty()) {
        Perform(response, jar, error, deadlineMs, depth + 1);  // takes the challenge
      }
      return;
    }
    F401Count = 0;  // the 401 stands
    return;
  }
  F401Count = 0;
}

bool THttpRequest::Exchange(THttpResponse& response, std::string& error, std::int64_t deadlineMs,
                            bool& repeatable) {
  repeatable = false;
  const std::string host = TrimHttpText(Header("Host"));
  int port = kHttpDefaultPort;
  const std::string portText = TrimHttpText(Header("Port"));
  if (IsHttpDigits(portText) && portText.size() <= 5) {
    port = std::stoi(portText);
    if (port < 1 || port > 65535) port = kHttpDefaultPort;
  }

  std::uint32_t address = 0;
  if (IsIPAddress(host)) {
    address = StrToIP(host);
  } else {
    const bool looked = CatchAllButAbandonment(
        [&] {
          const std::int64_t left = deadlineMs - SteadyMilliseconds();
          const int wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, kHttpLookupMs));
          LastDNSResult = ResolveServiceHost(host, address, wait);
        },
        [&](const std::string& text) {
          error = "Excepted looking up host with:" + text;
          LastDNSResult = dns_InternalError;
        });
    if (!looked) return false;
    if (LastDNSResult != dns_NoError) {
      static const char* const kNames[] = {"dns_NoError",        "dns_NoContactServer",
                                           "dns_BadResultReturned", "dns_Timeout",
                                           "dns_InternalError",  "dns_NotPerformed"};
      const int index = static_cast<int>(LastDNSResult);
      error = std::string("Host lookup failed with:") +
              (index >= 0 && index <= 5 ? kNames[index] : "dns_InternalError");
      return false;
    }
    if (address == 0) {
      ConnectResult = 2;
      error = "Host lookup failed. Host " + host + " doesnt exist";
      return false;
    }
  }

  TQuorClientSocket socket(ClientName);
  socket.SetHost(IPToStr(address));
  socket.SetPort(port);
  socket.SetTerminatedFlag(FTerminateFlag);
  socket.SetStopFlag(FStopFlag);
  socket.ConnectRetries = std::max(ConnectRetries, 1);
  socket.ConnectDeadline = deadlineMs;
  socket.SetBinaryMode(true);
  const auto timeLeftMs = [&] {
    return static_cast<int>(std::clamp<std::int64_t>(deadlineMs - SteadyMilliseconds(), 0, INT_MAX));
  };
  socket.SetTimeOut(timeLeftMs());
  const bool connected = timeLeftMs() > 0 && !IsStopped() && socket.Connect();
  if (!connected) {
    const std::string where = host + ":" + std::to_string(port);
    if (IsStopped()) {
      error = "Asked to stop while connecting";
    } else if (timeLeftMs() <= 0) {
      // Nothing came back before the deadline: as silent as a service that
      // took the connection and said nothing.
      error = "Timed out connecting to " + where;
      SilentTimeOut = true;
    } else {
      error = "Failed to connect to " + where;
    }
    return false;
  }
  ConnectResult = 0;

  std::string bytes;
  for (int i = 0; i < Count(); ++i) bytes.append((*this)[i]).append("\r\n");
  // From here on the service may have taken the request, even when writing
  // fails part way.
  Sent = true;
  socket.SetTimeOut(std::max(timeLeftMs(), 1));
  if (!socket.WriteStream(bytes, {})) {
    error = IsTerminated() ? "Terminated while sending the request" : "Failed to send the request";
    repeatable = !IsTerminated();
    return false;
  }

  THttpReaderLimits limits;
  limits.MaxBodyBytes = MaxBodyBytes;
  THttpResponseReader reader(limits);
  std::string chunk;
  for (;;) {
    const bool inHeader = !reader.HeaderComplete();
    if (IsTerminated()) {
      error = inHeader ? "Terminated while reading header" : "Terminated while reading body";
      return false;
    }
    const int left = timeLeftMs();
    if (left <= 0) {
      error = inHeader ? "Timed out reading header" : "Timed out while reading body";
      SilentTimeOut = !reader.ReceivedAnything();
      return false;
    }
    if (!socket.WaitForInput(left)) continue;  // the checks above tell why
    chunk.clear();
    THttpResponseReader::TState state;
    if (socket.ReadAvailable(chunk)) {
      state = reader.Feed(chunk);
    } else if (!socket.Connected()) {
      state = reader.Close();
    } else {
      continue;
    }
    if (state == THttpResponseReader::TState::Done) break;
    if (state == THttpResponseReader::TState::Failed) {
      error = reader.Error();
      repeatable = !reader.TooLarge();
      return false;
    }
  }
  response.SetAnswer(reader.HeaderLines(), reader.Body());
  return true;
}

void THttpRequest::TakeCookies(const THttpResponse& response, THttpCookieList& jar) const {
  const std::string host = TrimHttpText(Header("Host"));
  const int end = response.HeaderEndIndex();
  for (int i = 1; i < end; ++i) {
    if (IsTerminated()) return;
    const std::string& line = response[i];
    if (line.size() < 11 || LowerCase1252(std::string_view(line).substr(0, 11)) != "set-cookie:")
      continue;
    THttpCookie cookie;
    if (!cookie.Parse(TrimHttpText(std::string_view(line).substr(11)))) continue;
    // A host sets cookies for its own domain only, and never for a bare
    // top-level name such as "invalid".
    std::string domain = LowerCase1252(cookie.Domain);
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    if (!CookieDomainMatches(host, domain)) continue;
    if (domain.find('.') == std::string::npos && LowerCase1252(host) != domain) continue;
    jar.Add(cookie);
  }
}

// ---------------------------------------------------------------------------
// Digest

void ParseDigestChallenge(const std::string& challenge, std::string& realm, std::string& nonce,
                          std::string& qop, std::string* opaque) {
  realm.clear();
  nonce.clear();
  qop.clear();
  if (opaque != nullptr) opaque->clear();
  std::vector<std::string> pieces;
  std::string piece;
  bool quoted = false;
  for (char c : challenge) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  for (const std::string& p : pieces) {
    const std::string trimmed = TrimHttpText(p);
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    std::string name = LowerCase1252(TrimHttpText(trimmed.substr(0, eq)));
    if (name.starts_with("digest ")) name = TrimHttpText(name.substr(7));
    const std::string value = UnquoteHttpValue(trimmed.substr(eq + 1));
    if (name == "realm")
      realm = value;
    else if (name == "nonce")
      nonce = value;
    else if (name == "qop")
      qop = value;
    else if (name == "opaque" && opaque != nullptr)
      *opaque = value;
  }
}

void MakeDigestResponse(const std::string& challenge, const std::string& method,
                        const std::string& user, const std::string& password,
                        std::string& error, int& nonceCount, std::string& clientNonce,
                        std::string& headerValue, const std::string& uri) {
  error.clear();
  headerValue.clear();
  if (challenge.empty()) {
    error = "Empty challange string read from server";
    return;
  }
  std::string realm;
  std::string nonce;
  std::string qopList;
  std::string opaque;
  ParseDigestChallenge(challenge, realm, nonce, qopList, &opaque);
  if (realm.empty()) error += "Realm value could not be read from server challange.  ";
  if (nonce.empty()) error += "Nonce value could not be read from server challange.  ";
  if (qopList.empty()) error += "qop value could not be read from server challange.";
  if (!error.empty()) return;
  // Only "auth" is spoken; a server offering it among others gets it.
  std::string qop;
  std::size_t start = 0;
  while (start <= qopList.size()) {
    std::size_t comma = qopList.find(',', start);
    if (comma == std::string::npos) comma = qopList.size();
    if (LowerCase1252(TrimHttpText(qopList.substr(start, comma - start))) == "auth") qop = "auth";
    start = comma + 1;
  }
  if (qop.empty()) {
    error = "qop value could not be read from server challange.";
    return;
  }
  if (clientNonce.empty()) {
    clientNonce = RandomHexSecret(16);
    nonceCount = 0;
  }
  ++nonceCount;
  std::string nc = std::to_string(nonceCount);
  if (nc.size() < 8) nc.insert(0, 8 - nc.size(), '0');
  const std::string ha1 = MD5Hex(user + ":" + realm + ":" + password);
  const std::string ha2 = MD5Hex(method + ":" + uri);
  const std::string response =
      MD5Hex(ha1 + ":" + nonce + ":" + nc + ":" + clientNonce + ":" + qop + ":" + ha2);
  headerValue = "Digest username=\"" + user + "\", realm=\"" + realm + "\", qop=\"" + qop +
                "\", algorithm=\"MD5\", uri=\"" + uri + "\", nonce=\"" + nonce + "\", nc=" + nc +
                ", cnonce=\"" + clientNonce + "\", response=\"" + response + "\"";
  if (!opaque.empty()) headerValue += ", opaque=\"" + opaque + "\"";
}

std::string GetLastUrlSegment(const std::string& url) {
  const std::size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace halvorn
