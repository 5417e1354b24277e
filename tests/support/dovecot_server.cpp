/*
 * Runs a private Dovecot POP3 server on loopback, with its users, mail and settings in a temporary
 * folder. The constructor lays out that folder, writes the configuration and then starts the
 * server, waiting until it sends a POP3 greeting; a failure on the way leaves an error text.
 * Messages and UID validity are later changed directly in the maildir files, not through the
 * protocol. Under root, those files are handed to the unprivileged account that the mail processes
 * use.
 */
#include "support/dovecot_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace halvorn::test {
namespace {

namespace fs = std::filesystem;

// The longest name Dovecot gives a socket in its base folder, with room.
constexpr std::size_t kDovecotSocketNames = 48;

// The user the server's unprivileged processes run as: "nobody" for root,
// the caller itself otherwise.
struct RunAs {
  // Stays empty when the account lookup fails. The constructor stops on that, so the zero ids
  // below never reach a configuration.
  std::string User;
  std::string Group;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

RunAs UnprivilegedUser() {
  RunAs r;
  const passwd* pw = ::getuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::getuid());
  if (pw == nullptr) return r;
  r.User = pw->pw_name;
  r.Uid = pw->pw_uid;
  r.Gid = pw->pw_gid;
  const group* gr = ::getgrgid(pw->pw_gid);
  // A group id without a name entry falls back to the user's name.
  r.Group = gr != nullptr ? gr->gr_name : r.User;
  return r;
}

// Does nothing unless run as root, since otherwise the files already belong to the account the
// server uses. A folder is handed over with everything in it at that moment.
void Own(const fs::path& path, const RunAs& as) {
  if (::getuid() != 0) return;
  std::error_code ec;
  if (::chown(path.c_str(), as.Uid, as.Gid) != 0) return;
  if (fs::is_directory(path, ec))
    for (const auto& entry : fs::recursive_directory_iterator(path, ec))
      (void)::chown(entry.path().c_str(), as.Uid, as.Gid);
}

// Connects to 127.0.0.1:port and answers whether "+OK" arrives within the
// time-out.
bool Greets(std::uint16_t port, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[64] = {};
    // One byte of the zeroed buffer is held back so that the text always ends in a zero.
    if (::poll(&p, 1, timeoutMs) > 0 && ::recv(fd, buf, sizeof buf - 1, 0) >= 3)
      ok = std::string(buf).rfind("+OK", 0) == 0;
    // Ends the session politely; MSG_NOSIGNAL keeps a connection closed by the server from killing
    // the test with SIGPIPE.
    if (ok) (void)::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string DovecotBinary() {
  for (const char* path : {"/usr/sbin/dovecot", "/usr/bin/dovecot"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

DovecotServer::DovecotServer(std::uint16_t port, const std::vector<User>& users,
                             const std::string& extraConfig)
    : FPort(port) {
  if (DovecotBinary().empty()) {
    FError = "dovecot is not installed (package dovecot-pop3d)";
    return;
  }
  const RunAs as = UnprivilegedUser();
  if (as.User.empty()) {
    FError = "no unprivileged user to run dovecot as";
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "halvorn-dovecot-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    FError = "mkdtemp failed";
    return;
  }
  FFolder = pattern;
  // The auth process (unprivileged) must read the users file.
  ::chmod(FFolder.c_str(), 0755);
  const fs::path root = FFolder;
  std::error_code ec;
  fs::create_directories(root / "run", ec);
  fs::create_directories(root / "state", ec);
  fs::create_directories(root / "mail", ec);
  std::string passwd;
  for (const User& u : users) {
    // User "ann" with password "pw" gives "ann:{PLAIN}pw::::::", the remaining passwd fields being
    // empty. Colons separate the fields, so neither value may contain one.
    passwd += u.Name + ":{PLAIN}" + u.Password + "::::::\n";
    fs::create_directories(root / "mail" / u.Name / "new", ec);
    fs::create_directories(root / "mail" / u.Name / "cur", ec);
    fs::create_directories(root / "mail" / u.Name / "tmp", ec);
  }
  WriteFileBytes((root / "users").string(), passwd);
  ::chmod((root / "users").c_str(), 0644);
  // Must follow the loop above, because only folders that already exist change owner.
  Own(root / "mail", as);

  // Dovecot's processes meet through sockets in its base folder, whose
  // names (up to "login/..." and "replication-notify-fifo") must fit the 107
  // bytes of a socket address: a temporary folder deep in the tree gets a
  // short one of its own beside.
  FRunFolder = FFolder + "/run";
  // A run folder path of up to 59 bytes stays (59 + 48 = 107); one of 60 moves to the short
  // folder.
  if (FRunFolder.size() + kDovecotSocketNames > 107) {
    std::string shortPattern = "/tmp/hv-dc-XXXXXX";
    if (::mkdtemp(shortPattern.data()) == nullptr) {
      FError = "mkdtemp failed for the sockets' folder";
      return;
    }
    ::chmod(shortPattern.c_str(), 0755);
    FRunFolder = shortPattern;
    // The short folder lies outside FFolder, so the destructor needs this flag to remove it as
    // well.
    FOwnRunFolder = true;
  }
  const std::string f = FFolder;
  // The UIDL format joins UID and UID validity as eight hex digits each: UID 1 with validity 16
  // reads 0000000100000010. Dovecot replaces %u in the paths with the login name, which matches
  // the folders made above. The chroot settings are emptied because a server started without root
  // cannot chroot. extraConfig stands last so that a setting repeated there overrides the one
  // here.
  const std::string config =
      "base_dir = " + FRunFolder +
      "\n"
      "state_dir = " +
      f +
      "/state\n"
      "log_path = " +
      f +
      "/dovecot.log\n"
      "instance_name = halvorn-test-" +
      std::to_string(port) +
      "\n"
      "protocols = pop3\n"
      "listen = 127.0.0.1\n"
      "ssl = no\n"
      "disable_plaintext_auth = no\n"
      "auth_mechanisms = plain\n"
      "auth_failure_delay = 0\n"
      "default_login_user = " +
      as.User +
      "\n"
      "default_internal_user = " +
      as.User +
      "\n"
      "default_internal_group = " +
      as.Group +
      "\n"
      "first_valid_uid = 1\n"
      "mail_location = maildir:" +
      f +
      "/mail/%u\n"
      "pop3_uidl_format = %08Xu%08Xv\n"
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " +
      f +
      "/users\n}\n"
      "userdb {\n  driver = static\n  args = uid=" +
      std::to_string(as.Uid) + " gid=" + std::to_string(as.Gid) + " home=" + f +
      "/mail/%u\n}\n"
      "service pop3-login {\n  chroot =\n"
      "  inet_listener pop3 {\n    port = " +
      std::to_string(port) +
      "\n  }\n"
      "  inet_listener pop3s {\n    port = 0\n  }\n}\n"
      "service anvil {\n  chroot =\n"
      // No growing penalty after failed logins: tests log in badly on purpose.
      "  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n" +
      extraConfig;
  WriteFileBytes((root / "dovecot.conf").string(), config);
  Start();
}

DovecotServer::~DovecotServer() {
  // The server goes first, so that it no longer writes into the folders being removed.
  FServer.Stop(5000);
  std::error_code ec;
  if (!FFolder.empty()) fs::remove_all(FFolder, ec);
  if (FOwnRunFolder) fs::remove_all(FRunFolder, ec);
}

void DovecotServer::Start() {
  const std::string outPath = FFolder + "/stdout.log";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildOptions options;
  options.StdoutFd = out;
  options.StderrFd = out;
  const bool started =
      FServer.Start({DovecotBinary(), "-F", "-c", FFolder + "/dovecot.conf"}, options);
  // The descriptor is only needed for the launch, so this process drops its copy whether or not
  // that worked.
  if (out >= 0) ::close(out);
  if (!started) {
    FError = "could not start dovecot: " + FServer.Error();
    return;
  }
  // A loaded machine can take well over 200 ms to start a login process, so
  // each try waits for the greeting longer as the tries go on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The greeting waits run 200, 400, 800, 1600 and then 3000 ms. The deadline is checked only
  // between tries, so the last one may end a little after 30 s.
  for (int wait = 200; std::chrono::steady_clock::now() < deadline; wait = std::min(wait * 2, 3000)) {
    if (!FServer.Running()) {
      FError = "dovecot ended at start: " + ReadFileBytes(outPath) + LogText();
      return;
    }
    if (Greets(FPort, wait)) return;
    // A refused connection fails at once, and without this pause the loop would spin until the
    // port opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FError = "dovecot did not greet within 30 s: " + LogText();
}

// Delivers the maildir way: the file is written in "tmp", given its owner and only then renamed
// into "new", so Dovecot never sees a partial or unreadable message. A message of the same name
// still in "new" is replaced.
bool DovecotServer::AddMessage(const std::string& user, const std::string& name,
                               const std::string& text) {
  const fs::path dir = fs::path(FFolder) / "mail" / user / "new";
  const fs::path tmp = fs::path(FFolder) / "mail" / user / "tmp" / name;
  if (!WriteFileBytes(tmp.string(), text)) return false;
  Own(tmp, UnprivilegedUser());
  std::error_code ec;
  fs::rename(tmp, dir / name, ec);
  return !ec;
}

// Replaces the whole list with a bare header. A value of 7 gives "3 V7 N1": validity 7, next UID 1
// and no messages recorded, so Dovecot numbers the mail afresh and the UIDLs change with the
// validity.
bool DovecotServer::SetUidValidity(const std::string& user, std::uint32_t value) {
  // The header of Dovecot's own list of the maildir's UIDs (version 3).
  const fs::path list = fs::path(FFolder) / "mail" / user / "dovecot-uidlist";
  if (!WriteFileBytes(list.string(), "3 V" + std::to_string(value) + " N1\n")) return false;
  Own(list, UnprivilegedUser());
  return true;
}

std::string DovecotServer::LogText() const {
  return ReadFileBytes(FFolder + "/dovecot.log");
}

}  // namespace halvorn::test
