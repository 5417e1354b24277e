// One session with the WebDAV-based web-mail service (Hotmail and MSN kinds):
// the Digest login by PROPFIND, the folder addresses it learns, listings of
// folders and messages, fetching a message, marking it read, moving it, and
// sending by POST.
//
// The service no longer exists; its hosts are names under "invalid", which
// are looked up in /etc/hosts only (ResolveServiceHost), so nothing leaves
// the machine unless that file names them.
//
// Every operation builds its request afresh from a fixed template, sends it
// with PerformRequest (a 60-second deadline, WebmailRequestMs) and answers
// an error text, empty on success. Most retry themselves a given number of times; a POST
// whose bytes went out is never posted again (the service may have taken
// it), whatever came back.
//
// A session belongs to the one thread that uses it; only the caller's
// terminate and stop flags are read across threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/text/string_list.h"
#include "foundation/time/date_time.h"
#include "transport/http_client.h"

namespace halvorn {

// The service's ends.
inline constexpr const char* kHotmailEndpoint =
    "http://webmail.halvorn.invalid/svcs/hotmail/httpmail.asp";
inline constexpr const char* kMsnEndpoint = "http://msn.webmail.halvorn.invalid/cgi-bin/hmdata";
inline constexpr const char* kWebmailDownloadHost = "webmail.halvorn.invalid";
inline constexpr const char* kWebmailSchemaNamespace = "urn:schemas:halvorn-webmail:";

// The ends in force (the above unless a test moved them).
std::string HotmailEndpoint();
std::string MsnEndpoint();
std::string WebmailDownloadHost();

// Test seam: points the service's ends elsewhere for its scope. One at a
// time; not copyable.
class ScopedWebmailEndpointsForTests {
 public:
  ScopedWebmailEndpointsForTests(const std::string& hotmail, const std::string& msn,
                                 const std::string& downloadHost);
  ~ScopedWebmailEndpointsForTests();
  ScopedWebmailEndpointsForTests(const ScopedWebmailEndpointsForTests&) = delete;
  ScopedWebmailEndpointsForTests& operator=(const ScopedWebmailEndpointsForTests&) = delete;
};

// The deadline of each request of a session, in ms: 60000 unless a test
// shortened it.
std::int64_t WebmailRequestMs();

// Test seam: gives each request of every session `ms` for its scope, so that
// a silent service is met in seconds. One at a time; not copyable.
class ScopedWebmailRequestTimeForTests {
 public:
  explicit ScopedWebmailRequestTimeForTests(std::int64_t ms);
  ~ScopedWebmailRequestTimeForTests();
  ScopedWebmailRequestTimeForTests(const ScopedWebmailRequestTimeForTests&) = delete;
  ScopedWebmailRequestTimeForTests& operator=(const ScopedWebmailRequestTimeForTests&) = delete;
};

// One folder of a listing.
struct THttpMailDirectory {
  std::string Href;
  bool IsFolder = true;  // D:isfolder is not "0"
  std::string Special;   // hm:special: "inbox", "deleteditems", "sendmsg", ...
  bool HasSubs = false;  // D:hassubs is "1"
  int UnreadCount = 0;
  int VisibleCount = 0;
};
using THttpMailDirectoryList = std::vector<THttpMailDirectory>;

// One message of a listing.
struct THttpMailMsgInfo {
  std::string Href;
  bool IsRead = true;  // hm:read is not "0"
  std::string ToText;
  std::string FromText;
  std::string Subject;
  TDateTime Date = 0;     // m:date; 0 when it does not read
  std::int64_t Size = 0;  // D:getcontentlength; 0 when it is no number
};
using THttpMailMsgInfoList = std::vector<THttpMailMsgInfo>;

// The listing parsers, apart from the session: the text of each
// "D:response" element's sub-elements (names without regard to case). A
// folder listing succeeds with at least one entry; a message listing also
// with no "D:response" at all (an empty folder). Never raise.
bool ParseFolderListing(const TStringList& body, THttpMailDirectoryList& list);
bool ParseMessageListing(const TStringList& body, THttpMailMsgInfoList& list);

class THttpMailSession {
 public:
  THttpMailSession();
  THttpMailSession(const THttpMailSession&) = delete;
  THttpMailSession& operator=(const THttpMailSession&) = delete;

  std::string FEndpoint;
  bool FUseCookies = true;
  int FLoginAttempts = 10;
  std::string FFolderRootUrl;
  std::string FInboxUrl;
  std::string FDeletedItemsUrl;
  std::string FSendUrl;

  // Notifications; unassigned by the program's own callers.
  std::function<void(const std::string& text, int detail, bool error)> OnLog;
  std::function<void(const std::string& user, const std::string& password)> OnLoginDone;

  void Login(const std::string& user, const std::string& password, std::string& error);
  bool IsLoggedIn();
  bool LoggedInFlag() const { return FLoggedIn; }
  // Reads the four folder addresses from the login answer; true when all
  // four are there.
  bool ParseFolderUrls();

  void ListFolders(THttpMailDirectoryList& list, int attempts, std::string& error);
  void ListMessages(const std::string& folderUrl, THttpMailMsgInfoList& list, std::string& error,
                    int attempts);
  void ListInbox(THttpMailMsgInfoList& list, std::string& error);
  void GetMessage(const std::string& url, TStringList& lines, std::string& error, int attempts);
  void MarkRead(const std::string& url, int attempts, std::string& error);
  void MoveMessage(const std::string& url, const std::string& folderUrl, std::string& error,
                   int attempts);
  void DeleteMessage(const std::string& url, std::string& error);
  // Sends the lines to the recipients (empty ones skipped). A POST whose
  // bytes went out is not sent again; a 412 is "Sending limits imposed by
  // Hotmail exceeded".
  void SendMessage(const std::string& mailFrom, bool translate, std::string& error, int attempts,
                   const TStringList& lines, const TStringList& recipients, bool saveInSent);

  void SetTerminateFlag(TOwnerFlag flag) { FRequest.SetTerminateFlag(std::move(flag)); }
  void SetStopFlag(TOwnerFlag flag) { FRequest.SetStopFlag(std::move(flag)); }

  // For callers and tests: the request and the last answer.
  THttpRequest& Request() { return FRequest; }
  const THttpResponse& Response() const { return FResponse; }
  // The last request ended at its deadline with nothing received.
  bool ServiceSilent() const { return FRequest.SilentTimeOut; }

 private:
  // Empties the request and writes the template of the method for the URL.
  void StartRequest(const std::string& method, const std::string& url,
                    const std::vector<std::string>& headers);
  void EndTemplate(const std::vector<std::string>& body);
  // Runs the request; an error text when no usable answer came with the
  // expected status (0: any 2xx).
  std::string Perform(int expected);
  std::string NoStatusText() const;
  void Log(const std::string& text, int detail, bool error) const;

  THttpRequest FRequest;
  THttpResponse FResponse;
  THttpCookieList FCookies;
  bool FLoggedIn = false;
};

}  // namespace halvorn
