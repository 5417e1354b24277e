// The provider's SMTP server of the program's sending tests: aiosmtpd (under
// /usr/bin/python3) on a free port of 127.0.0.1 or on an address and port
// given, wanting AUTH LOGIN in clear with the login and password given,
// recording each message it took with the time, the envelope, the login and
// the bytes as they came; on request it refuses the first message's final
// "." with 554.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dns_test_servers.h"
#include "support/test_support.h"
#include "ui/halvorn_mail_support.h"

namespace halvorn::test {

// The provider's script (port, log, login, password, address,
// "refuse-first" or "-"): writes a line per message it took (the time, the
// envelope, the login and the bytes as they came, separated by tabs).
inline constexpr const char* kProviderScript = R"PY(
import sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
log = open(sys.argv[2], 'a')
address, refuse = sys.argv[5], sys.argv[6] == 'refuse-first'
class Handler:
    refused = False
    async def handle_DATA(self, server, session, envelope):
        if refuse and not Handler.refused:
            Handler.refused = True
            return '554 5.6.0 Refused once'
        login = session.auth_data.login.decode() if session.authenticated else '-'
        log.write('%r\t%s\t%s\t%s\t%s\n' % (time.time(), envelope.mail_from,
                  ','.join(envelope.rcpt_tos), login, envelope.original_content.hex()))
        log.flush()
        return '250 OK'
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == sys.argv[3].encode() and auth_data.password == sys.argv[4].encode()
    return AuthResult(success=ok, auth_data=auth_data)
c = Controller(Handler(), hostname=address, port=int(sys.argv[1]), authenticator=authenticator,
               auth_require_tls=False, auth_required=True, data_size_limit=None)
c.start()
print('READY', flush=True)
while True:
    time.sleep(60)
)PY";

// aiosmtpd is importable by the system's Python.
inline bool AiosmtpdInstalled() {
  return RunCommand({"/usr/bin/python3", "-c", "import aiosmtpd"}).ExitCode == 0;
}

// One message the provider took.
struct ProviderMessage {
  double At = 0;
  std::string MailFrom;
  std::string RcptTo;
  std::string Login;
  std::string Text;
};

class SmtpProvider {
 public:
  // Starts the server and waits (up to 60 s) until it is ready.
  SmtpProvider(const std::string& login, const std::string& password)
      : SmtpProvider("127.0.0.1", FreeLocalPort(), login, password, false) {}
  SmtpProvider(const std::string& address, std::uint16_t port, const std::string& login,
               const std::string& password, bool refuseFirst)
      : FLog(FFolder.Sub("provider.log")), FPort(port) {
    std::string error;
    FReady = StartAndReadFirstLine(FServer,
                                   {"/usr/bin/python3", "-c", kProviderScript,
                                    std::to_string(FPort), FLog, login, password, address,
                                    refuseFirst ? "refuse-first" : "-"},
                                   {}, error, 60000) == "READY";
    FError = error;
  }
  bool Ok() const { return FReady; }
  const std::string& Error() const { return FError; }
  std::uint16_t Port() const { return FPort; }

  // Read again only when the log grew: with big messages it holds tens of
  // megabytes of hexadecimal, and the checks ask often.
  const std::vector<ProviderMessage>& Messages() const {
    std::error_code failed;
    const std::uintmax_t size = std::filesystem::file_size(FLog, failed);
    if (failed || size == FReadSize) return FRead;
    FReadSize = size;
    FRead.clear();
    for (const std::string& line : OutputLines(ReadFileBytes(FLog))) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      fields.push_back(line.substr(start));
      if (fields.size() != 5) continue;
      FRead.push_back(
          {std::stod(fields[0]), fields[1], fields[2], fields[3], BytesFromHex(fields[4])});
    }
    return FRead;
  }
  // The messages for the recipient whose Subject header is `subject`.
  std::vector<ProviderMessage> For(const std::string& rcpt, const std::string& subject) const {
    std::vector<ProviderMessage> found;
    for (const ProviderMessage& message : Messages())
      if (message.RcptTo == rcpt && HeaderOf(message.Text, "Subject") == subject)
        found.push_back(message);
    return found;
  }
  // The message whose Subject header is `subject`; false when none came.
  bool Find(const std::string& subject, ProviderMessage& found) const {
    for (const ProviderMessage& message : Messages())
      if (HeaderOf(message.Text, "Subject") == subject) {
        found = message;
        return true;
      }
    return false;
  }

 private:
  TempFolder FFolder;
  std::string FLog;
  std::uint16_t FPort;
  ChildProcess FServer;
  bool FReady = false;
  std::string FError;
  mutable std::uintmax_t FReadSize = 0;
  mutable std::vector<ProviderMessage> FRead;
};

}  // namespace halvorn::test
