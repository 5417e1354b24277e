#include "transport/httpmail_session.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/html_parser.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/clock.h"
#include "transport/http_response_reader.h"

namespace halvorn {

namespace {

constexpr const char* kWebmailUserAgent =
    "User-Agent: Outlook Express/5.0 (MSIE 5.0; Windows NT; DigExt)";
constexpr std::int64_t kWebmailRequestMs = 60000;  // each request's deadline
constexpr std::size_t kWebmailMessageCap = 64 * 1024 * 1024;
constexpr std::size_t kWebmailAnswerCap = 16 * 1024 * 1024;

struct TWebmailEnds {
  std::mutex Lock;  // a leaf
  std::string Hotmail = kHotmailEndpoint;
  std::string Msn = kMsnEndpoint;
  std::string DownloadHost = kWebmailDownloadHost;
  std::int64_t RequestMs = kWebmailRequestMs;
};

TWebmailEnds& WebmailEnds() {
  static TWebmailEnds ends;
  return ends;
}

std::string TrimListingText(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The text of each element (names upper case), per "D:RESPONSE" element and
// over the whole body. Only the first occurrence of a name counts.
struct TListingElements {
  std::map<std::string, std::string> Whole;
  std::vector<std::map<std::string, std::string>> Responses;
};

TListingElements ReadListingElements(const TStringList& body) {
  TListingElements result;
  THTMLParser parser;
  parser.Lines = body;
  parser.Execute();
  std::string current;
  bool inResponse = false;
  std::map<std::string, std::string> seen;  // this element's text so far
  for (const auto& item : parser.Items) {
    if (const auto* tag = dynamic_cast<const THTMLTag*>(item.get())) {
      std::string name = tag->Name;
      if (name.ends_with("/")) {
        current.clear();  // an empty element
        continue;
      }
      if (name == "D:RESPONSE") {
        inResponse = true;
        result.Responses.emplace_back();
      } else if (name == "/D:RESPONSE") {
        inResponse = false;
      }
      current = name.starts_with("/") ? std::string() : name;
      continue;
    }
    const auto* text = dynamic_cast<const THTMLText*>(item.get());
    if (text == nullptr || current.empty()) continue;
    result.Whole.try_emplace(current, "");
    if (result.Whole[current].size() < 65536) result.Whole[current] += text->Text;
    if (inResponse) {
      std::string& field = result.Responses.back()[current];
      if (field.size() < 65536) field += text->Text;
    }
  }
  for (auto& [name, value] : result.Whole) value = TrimListingText(value);
  for (auto& response : result.Responses)
    for (auto& [name, value] : response) value = TrimListingText(value);
  return result;
}

std::string ListingField(const std::map<std::string, std::string>& fields, const char* name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

bool ListingNumber(const std::string& text, std::int64_t& number) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  number = std::stoll(text);
  return true;
}

std::string WebmailQuoted(const std::string& text) {
  return "\"" + text + "\"";
}

const std::vector<std::string>& WebmailLoginBody() {
  static const std::vector<std::string> body = {
      "<?xml version=\"1.0\"?>",
      std::string("<D:propfind xmlns:D=\"DAV:\" xmlns:h=\"") + kWebmailSchemaNamespace +
          "\" xmlns:hm=\"urn:schemas:httpmail:\">",
      "\t<D:prop>",
      "\t\t<h:adbar/>",
      "\t\t<hm:contacts/>",
      "\t\t<hm:inbox/>",
      "\t\t<hm:outbox/>",
      "\t\t<hm:sendmsg/>",
      "\t\t<hm:sentitems/>",
      "\t\t<hm:deleteditems/>",
      "\t\t<hm:drafts/>",
      "\t\t<hm:msgfolderroot/>",
      "\t\t<h:sig/>",
      "\t</D:prop>",
      "</D:propfind>",
  };
  return body;
}

}  // namespace

std::string HotmailEndpoint() {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  return WebmailEnds().Hotmail;
}

std::string MsnEndpoint() {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  return WebmailEnds().Msn;
}

std::string WebmailDownloadHost() {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  return WebmailEnds().DownloadHost;
}

ScopedWebmailEndpointsForTests::ScopedWebmailEndpointsForTests(const std::string& hotmail,
                                                               const std::string& msn,
                                                               const std::string& downloadHost) {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  WebmailEnds().Hotmail = hotmail;
  WebmailEnds().Msn = msn;
  WebmailEnds().DownloadHost = downloadHost;
}

ScopedWebmailEndpointsForTests::~ScopedWebmailEndpointsForTests() {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  WebmailEnds().Hotmail = kHotmailEndpoint;
  WebmailEnds().Msn = kMsnEndpoint;
  WebmailEnds().DownloadHost = kWebmailDownloadHost;
}

std::int64_t WebmailRequestMs() {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  return WebmailEnds().RequestMs;
}

ScopedWebmailRequestTimeForTests::ScopedWebmailRequestTimeForTests(std::int64_t ms) {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  WebmailEnds().RequestMs = ms;
}

ScopedWebmailRequestTimeForTests::~ScopedWebmailRequestTimeForTests() {
  std::lock_guard<std::mutex> guard(WebmailEnds().Lock);
  WebmailEnds().RequestMs = kWebmailRequestMs;
}

// ---------------------------------------------------------------------------
// Listings

bool ParseFolderListing(const TStringList& body, THttpMailDirectoryList& list) {
  list.clear();
  const TListingElements elements = ReadListingElements(body);
  for (const auto& fields : elements.Responses) {
    THttpMailDirectory folder;
    folder.Href = ListingField(fields, "D:HREF");
    folder.IsFolder = ListingField(fields, "D:ISFOLDER") != "0";
    folder.Special = ListingField(fields, "HM:SPECIAL");
    folder.HasSubs = ListingField(fields, "D:HASSUBS") == "1";
    std::int64_t number = 0;
    if (ListingNumber(ListingField(fields, "HM:UNREADCOUNT"), number))
      folder.UnreadCount = static_cast<int>(std::min<std::int64_t>(number, INT32_MAX));
    number = 0;
    if (ListingNumber(ListingField(fields, "D:VISIBLECOUNT"), number))
      folder.VisibleCount = static_cast<int>(std::min<std::int64_t>(number, INT32_MAX));
    list.push_back(std::move(folder));
  }
  return !list.empty();
}

bool ParseMessageListing(const TStringList& body, THttpMailMsgInfoList& list) {
  list.clear();
  const TListingElements elements = ReadListingElements(body);
  for (const auto& fields : elements.Responses) {
    THttpMailMsgInfo info;
    info.Href = ListingField(fields, "D:HREF");
    info.IsRead = ListingField(fields, "HM:READ") != "0";
    info.ToText = ListingField(fields, "M:TO");
    info.FromText = ListingField(fields, "M:FROM");
    info.Subject = ListingField(fields, "M:SUBJECT");
    TDateTime date = 0;
    if (ParseIsoDateTime(ListingField(fields, "M:DATE"), date)) info.Date = date;
    // A size that is no number must not stop every download of the account.
    std::int64_t size = 0;
    if (ListingNumber(ListingField(fields, "D:GETCONTENTLENGTH"), size)) info.Size = size;
    list.push_back(std::move(info));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The session

THttpMailSession::THttpMailSession() : FEndpoint(HotmailEndpoint()) {}

void THttpMailSession::Log(const std::string& text, int detail, bool error) const {
  if (OnLog) OnLog(text, detail, error);
}

void THttpMailSession::StartRequest(const std::string& method, const std::string& url,
                                    const std::vector<std::string>& headers) {
  FRequest.Clear();
  FRequest.MaxBodyBytes = kWebmailAnswerCap;
  FRequest.Add(method + " blah HTTP/1.1");
  FRequest.Add("Host: blah");
  FRequest.SetUrl(url);
  for (const std::string& header : headers) FRequest.Add(header);
}

void THttpMailSession::EndTemplate(const std::vector<std::string>& body) {
  if (FRequest.Header("Content-Length").empty()) FRequest.Add("Content-Length: 0");
  FRequest.Add(kWebmailUserAgent);
  FRequest.Add("Connection: Keep-Alive");
  FRequest.Add("");
  for (const std::string& line : body) FRequest.Add(line);
}

std::string THttpMailSession::NoStatusText() const {
  switch (FRequest.LastDNSResult) {
    case dns_NoError:
      return FRequest.ConnectResult != 0 ? "Failed to connect to Hotmail."
                                         : "Failed to get return code";
    case dns_NoContactServer:
      return "DNS error: could not access DNS to look up host";
    case dns_BadResultReturned:
      return "DNS error: Bad result returned";
    case dns_Timeout:
      return "DNS error: Timed out looking up host";
    case dns_InternalError:
      return "DNS error: Internal error while looking up host";
    case dns_NotPerformed:
      return "DNS error: could not look up host";
  }
  return "DNS error";
}

std::string THttpMailSession::Perform(int expected) {
  if (FRequest.IsStopped()) return "Asked to terminate nicely";
  std::string error;
  FRequest.PerformRequest(FResponse, FUseCookies ? &FCookies : nullptr, error,
                          SteadyMilliseconds() + WebmailRequestMs());
  if (!error.empty()) return "Request failed with:" + error;
  int status = 0;
  if (!FResponse.GetStatus(status)) return NoStatusText();
  const bool good = expected == 0 ? status >= 200 && status <= 299 : status == expected;
  if (!good) return "Bad Response: " + WebmailQuoted(FResponse.Empty() ? std::string() : FResponse[0]);
  return {};
}

namespace {

// The retry rule of every operation but Login and SendMessage: the last
// attempt's error stands; a stop, a silent service or a cap ends at once.
template <class Once>
void WebmailWithRetries(THttpMailSession& session, int attempts, const std::string& retryText,
                        bool retrying, std::string& error, Once once) {
  for (;;) {
    if (attempts < 1) {
      error = "Retries exceeded";
      return;
    }
    error = once();
    if (error.empty()) return;
    // A MOVE the service may have done is not sent again.
    const bool final = session.Request().IsStopped() || session.ServiceSilent() ||
                       error.find(kAnswerTooLarge) != std::string::npos ||
                       (session.Request().Sent && session.Request().Method() == "MOVE");
    if (attempts <= 1 || final) return;
    if (session.OnLog) session.OnLog(retryText + error + (retrying ? ". Retrying..." : ""), 5, true);
    --attempts;
  }
}

}  // namespace

void THttpMailSession::Login(const std::string& user, const std::string& password,
                             std::string& error) {
  error.clear();
  const bool same = (user.empty() || user == FRequest.DigestUser) &&
                    (password.empty() || password == FRequest.DigestPassword);
  if (FLoggedIn && same && IsLoggedIn()) {
    error.clear();
    Log("Already logged in", 8, false);
    return;
  }
  const bool finished = CatchAllButAbandonment(
      [&] {
        if (FRequest.IsStopped()) {
          error = "Asked to terminate nicely";
          return;
        }
        if (!user.empty() && !password.empty() &&
            (user != FRequest.DigestUser || password != FRequest.DigestPassword)) {
          FRequest.ResetDigest();
          FCookies.Clear();
          FRequest.DigestUser = user;
          FRequest.DigestPassword = password;
        }
        for (int attempt = 0; attempt < FLoginAttempts; ++attempt) {
          if (FRequest.IsStopped()) {
            error = "Asked to terminate nicely";
            return;
          }
          FRequest.Clear();
          FRequest.MaxBodyBytes = kWebmailAnswerCap;
          FRequest.Add("PROPFIND /svcs/hotmail/httpmail.asp HTTP/1.1");
          FRequest.Add("Depth: 0");
          FRequest.Add("Content-Type: text/xml");
          FRequest.Add("Brief: t");
          FRequest.Add(kWebmailUserAgent);
          FRequest.Add("Host: blah");
          FRequest.Add("Content-Length: 0");
          FRequest.Add("Connection: Keep-Alive");
          FRequest.Add("");
          for (const std::string& line : WebmailLoginBody()) FRequest.Add(line);
          if (!FRequest.SetUrl(FEndpoint)) {
            error = "Login error: the endpoint is not a plain HTTP URL";
            return;
          }
          std::string requestError;
          FRequest.PerformRequest(FResponse, FUseCookies ? &FCookies : nullptr, requestError,
                                  SteadyMilliseconds() + WebmailRequestMs());
          int status = 0;
          const bool hasStatus = FResponse.GetStatus(status);
          error.clear();
          if (!requestError.empty() && !(hasStatus && status == 207)) {
            error = "Login request failed with:" + requestError;
            Log(error, 5, true);
            if (FRequest.IsStopped() || FRequest.SilentTimeOut ||
                requestError.find(kAnswerTooLarge) != std::string::npos)
              return;
            continue;
          }
          if (!hasStatus) {
            if (FRequest.LastDNSResult == dns_NoError || FRequest.LastDNSResult == dns_NotPerformed)
              error = FRequest.ConnectResult == 1   ? "Failed to connect to Hotmail."
                      : FRequest.ConnectResult == 2 ? "Failed to get Hotmail IP (dns error)"
                                                    : "Failed to get return code";
            else
              error = NoStatusText();
            return;
          }
          if (status == 503) {
            error = "503 - Hotmail rejected Userid";
            return;
          }
          if (status == 401) {
            error = "401 - Hotmail rejected password";
            return;
          }
          if (status == 402) {
            error = "402 - Hotmail requested payment: " + FResponse.GetStatusText();
            return;
          }
          if (status != 207) {
            error = "Unknown Response: " + WebmailQuoted(FResponse[0]);
            continue;
          }
          if (ParseFolderUrls()) return;
        }
      },
      [&](const std::string& text) { error = "Login error: " + text; });
  (void)finished;
  FLoggedIn = error.empty();
  if (OnLoginDone) OnLoginDone(user, password);
}

bool THttpMailSession::ParseFolderUrls() {
  if (FRequest.IsStopped()) return true;
  TStringList body;
  FResponse.GetBody(body);
  const TListingElements elements = ReadListingElements(body);
  FFolderRootUrl = ListingField(elements.Whole, "HM:MSGFOLDERROOT");
  FSendUrl = ListingField(elements.Whole, "HM:SENDMSG");
  FInboxUrl = ListingField(elements.Whole, "HM:INBOX");
  FDeletedItemsUrl = ListingField(elements.Whole, "HM:DELETEDITEMS");
  return !FFolderRootUrl.empty() && !FSendUrl.empty() && !FInboxUrl.empty() &&
         !FDeletedItemsUrl.empty();
}

bool THttpMailSession::IsLoggedIn() {
  THttpMailDirectoryList list;
  std::string error;
  ListFolders(list, 5, error);
  return error.empty();
}

void THttpMailSession::ListFolders(THttpMailDirectoryList& list, int attempts,
                                   std::string& error) {
  WebmailWithRetries(*this, attempts, "Failed to get directory listing with:", true, error, [&] {
    StartRequest("PROPFIND", FFolderRootUrl, {"Depth: 0", "Content-Type: text/xml", "Brief: t"});
    EndTemplate({"<?xml version=\"1.0\"?>",
                 "<D:propfind xmlns:D=\"DAV:\" xmlns:hm=\"urn:schemas:httpmail:\">", "\t<D:prop>",
                 "\t\t<D:isfolder/>", "\t\t<D:displayname/>", "\t\t<hm:special/>",
                 "\t\t<D:hassubs/>", "\t\t<D:nosubs/>", "\t\t<hm:unreadcount/>",
                 "\t\t<D:visiblecount/>", "\t\t<hm:special/>", "\t</D:prop>", "</D:propfind>"});
    std::string e = Perform(207);
    if (!e.empty()) return e;
    TStringList body;
    FResponse.GetBody(body);
    if (!ParseFolderListing(body, list)) return std::string("Could not parse server output.");
    for (const THttpMailDirectory& folder : list) {
      if (FRequest.IsTerminated()) return std::string("Asked to terminate.");
      if (folder.Special == "inbox") FInboxUrl = folder.Href;
      if (folder.Special == "deleteditems") FDeletedItemsUrl = folder.Href;
      if (folder.Special == "sendmsg") FSendUrl = folder.Href;
    }
    return std::string();
  });
}

void THttpMailSession::ListMessages(const std::string& folderUrl, THttpMailMsgInfoList& list,
                                    std::string& error, int attempts) {
  WebmailWithRetries(*this, attempts, "Directory listing failed with:", false, error, [&] {
    StartRequest("PROPFIND", folderUrl,
                 {"Depth: 1,noroot", "Content-Type: text/xml", "Brief: t"});
    EndTemplate({"<?xml version=\"1.0\"?>",
                 "<D:propfind xmlns:D=\"DAV:\" xmlns:hm=\"urn:schemas:httpmail:\" "
                 "xmlns:m=\"urn:schemas:mailheader:\">",
                 "\t<D:prop>", "\t\t<D:isfolder/>", "\t\t<hm:read/>", "\t\t<m:hasattachment/>",
                 "\t\t<m:to/>", "\t\t<m:from/>", "\t\t<m:subject/>", "\t\t<m:date/>",
                 "\t\t<D:getcontentlength/>", "\t</D:prop>", "</D:propfind>"});
    std::string e = Perform(207);
    if (!e.empty()) return e;
    if (FRequest.IsTerminated()) return std::string("Asked to terminate.");
    TStringList body;
    FResponse.GetBody(body);
    if (!ParseMessageListing(body, list)) return std::string("Could not parse server output.");
    return std::string();
  });
}

void THttpMailSession::ListInbox(THttpMailMsgInfoList& list, std::string& error) {
  if (FInboxUrl.empty()) {
    error = "Url of Inbox unknown";
    return;
  }
  ListMessages(FInboxUrl, list, error, 5);
}

void THttpMailSession::GetMessage(const std::string& url, TStringList& lines, std::string& error,
                                  int attempts) {
  lines.Clear();
  WebmailWithRetries(*this, attempts, "Failed to get email with:", true, error, [&] {
    std::string host = FRequest.Header("Host");
    const std::string port = FRequest.Header("Port");
    if (host.empty()) host = WebmailDownloadHost();
    FRequest.Clear();
    FRequest.Add("GET blah HTTP/1.1");
    FRequest.Add("Host: " + host);
    if (!port.empty()) FRequest.Add("Port: " + port);
    if (!FRequest.SetUrl(url)) return std::string("Request failed with:URL is not plain HTTP");
    FRequest.Add("Accept: message/rfc822, */*");
    FRequest.Add("Translate: f");
    EndTemplate({});
    FRequest.MaxBodyBytes = kWebmailMessageCap;
    std::string e = Perform(200);
    if (!e.empty()) return e;
    FResponse.GetBody(lines);
    if (lines.Empty()) return std::string("Empty message text");
    return std::string();
  });
}

void THttpMailSession::MarkRead(const std::string& url, int attempts, std::string& error) {
  WebmailWithRetries(*this, attempts, "Failed to mark email read with:", true, error, [&] {
    StartRequest("PROPPATCH", url,
                 {"Accept: */*", "accept-language: en-us", "content-type: text/xml",
                  "Accept-Encoding: gzip, deflate"});
    EndTemplate({"<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' "
                 "xmlns:hm='urn:schemas:httpmail:'><D:set><D:prop><hm:read>1</hm:read></D:prop>"
                 "</D:set></D:propertyupdate>"});
    return Perform(200);
  });
}

void THttpMailSession::MoveMessage(const std::string& url, const std::string& folderUrl,
                                   std::string& error, int attempts) {
  const std::string segment = GetLastUrlSegment(url);
  if (segment.empty()) {
    error = "Asked to delete msg with bad url";
    return;
  }
  WebmailWithRetries(*this, attempts, "Failed to move email with:", true, error, [&] {
    StartRequest("MOVE", url,
                 {"Destination: " + folderUrl + segment, "Translate: f", "Allow-Rename: t",
                  "Content-Length: 0"});
    EndTemplate({});
    return Perform(201);
  });
}

void THttpMailSession::DeleteMessage(const std::string& url, std::string& error) {
  if (FDeletedItemsUrl.empty()) {
    error = "Url of Trash unknown";
    return;
  }
  MoveMessage(url, FDeletedItemsUrl, error, 5);
}

void THttpMailSession::SendMessage(const std::string& mailFrom, bool translate,
                                   std::string& error, int attempts, const TStringList& lines,
                                   const TStringList& recipients, bool saveInSent) {
  if (mailFrom.empty()) {
    error = "No MailFrom address given";
    return;
  }
  if (recipients.Empty()) {
    error = "No target addresses given";
    return;
  }
  if (lines.Empty()) {
    error = "Message text was empty";
    return;
  }
  if (FSendUrl.empty()) {
    error = "Outbox url is unknown.";
    return;
  }
  for (;;) {
    if (attempts < 1) {
      error = "Retries exceeded";
      return;
    }
    StartRequest("POST", FSendUrl,
                 {translate ? "Translate: t" : "Translate: f", "Content-Type: message/rfc821",
                  saveInSent ? "SAVEINSENT: t" : "SAVEINSENT: f"});
    std::vector<std::string> body;
    body.push_back("MAIL FROM:" + mailFrom);
    for (int i = 0; i < recipients.Count(); ++i)
      if (!recipients[i].empty()) body.push_back("RCPT TO:" + recipients[i]);
    body.emplace_back();
    for (int i = 0; i < lines.Count(); ++i) body.push_back(lines[i]);
    EndTemplate(body);
    FRequest.Sent = false;
    if (FRequest.IsStopped()) {
      error = "Asked to terminate nicely";
      return;
    }
    std::string requestError;
    FRequest.PerformRequest(FResponse, FUseCookies ? &FCookies : nullptr, requestError,
                            SteadyMilliseconds() + WebmailRequestMs());
    int status = 0;
    const bool hasStatus = FResponse.GetStatus(status);
    if (hasStatus && status == 412) {
      error = "Sending limits imposed by Hotmail exceeded";
      return;
    }
    if (!requestError.empty())
      error = "Request failed with:" + requestError;
    else if (!hasStatus)
      error = NoStatusText();
    else if (status < 200 || status > 299)
      error = "Bad Response: " + WebmailQuoted(FResponse[0]);
    else
      error.clear();
    if (error.empty()) return;
    // Once its bytes went out the service may have taken the message:
    // posting it again could deliver it twice, so the caller hears the error.
    if (FRequest.Sent || attempts <= 1 || FRequest.IsStopped() || FRequest.SilentTimeOut) return;
    Log("Failed to send email with:" + error + ". Retrying...", 5, true);
    --attempts;
  }
}

}  // namespace halvorn
