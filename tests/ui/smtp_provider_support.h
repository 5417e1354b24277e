// The provider's SMTP server of the program's sending tests: aiosmtpd (under
// /usr/bin/python3) on a free port of 127.0.0.1, wanting AUTH LOGIN in clear
// with the login and password given, recording each message it took with
// the time, the envelope, the login and the bytes as they came.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dns_test_servers.h"
#include "support/test_support.h"
#include "ui/halvorn_mail_support.h"

namespace halvorn::test {

// The provider's script: writes a line per message it took (the time, the
// envelope, the login and the bytes as they came, separated by tabs).
inline constexpr const char* kProviderScript = R"PY(
import sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
log = open(sys.argv[2], 'a')
class Handler:
    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login.decode() if session.authenticated else '-'
        log.write('%r\t%s\t%s\t%s\t%s\n' % (time.time(), envelope.mail_from,
                  ','.join(envelope.rcpt_tos), login, envelope.original_content.hex()))
        log.flush()
        return '250 OK'
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == sys.argv[3].encode() and auth_data.password == sys.argv[4].encode()
    return AuthResult(success=ok, auth_data=auth_data)
c = Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1]), authenticator=authenticator,
               auth_require_tls=False, auth_required=True)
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
      : FLog(FFolder.Sub("provider.log")), FPort(FreeLocalPort()) {
    std::string error;
    FReady = StartAndReadFirstLine(FServer,
                                   {"/usr/bin/python3", "-c", kProviderScript,
                                    std::to_string(FPort), FLog, login, password},
                                   {}, error, 60000) == "READY";
    FError = error;
  }
  bool Ok() const { return FReady; }
  const std::string& Error() const { return FError; }
  std::uint16_t Port() const { return FPort; }

  std::vector<ProviderMessage> Messages() const {
    std::vector<ProviderMessage> messages;
    for (const std::string& line : OutputLines(ReadFileBytes(FLog))) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      fields.push_back(line.substr(start));
      if (fields.size() != 5) continue;
      messages.push_back(
          {std::stod(fields[0]), fields[1], fields[2], fields[3], BytesFromHex(fields[4])});
    }
    return messages;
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
};

}  // namespace halvorn::test
