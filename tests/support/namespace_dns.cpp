/*
 * Sends the C library's look-ups to a local dnsmasq by binding generated files over those in /etc.
 * The constructor works in order (private mounts, the three files, the configuration, the server)
 * and returns at the first failure, leaving its reason in FError, which Ok() tests. StartServer
 * serves both the constructor and Restart. Silence and Restart hand port 53 back and forth, so one
 * holder must let go before the other can bind.
 */
#include "support/namespace_dns.h"

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/dns_test_servers.h"

namespace halvorn::test {
namespace {

constexpr char kDnsmasq[] = "/usr/sbin/dnsmasq";

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool DnsmasqInstalled() {
  return Exists(kDnsmasq);
}

PrivateNetworkDns::PrivateNetworkDns(const std::vector<std::string>& records,
                                     const std::vector<std::string>& hostsLines) {
  // Under shared propagation the binds below would also appear in peer mount namespaces, so this
  // has to come first and cover the whole tree.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    FError = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return;
  }
  std::string hosts = "127.0.0.1 localhost\n";
  for (const std::string& line : hostsLines) hosts += line + "\n";
  const std::pair<const char*, std::string> files[] = {
      {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"},
      {"hosts", hosts},
      {"nsswitch.conf", "hosts: files dns\n"},
  };
  for (const auto& [name, text] : files) {
    const std::string target = std::string("/etc/") + name;
    if (!WriteFileBytes(FFolder.Sub(name), text)) {
      FError = std::string("cannot write ") + name;
      return;
    }
    // A bind mount needs an existing target; a file that /etc lacks is passed over, not reported.
    if (!Exists(target)) continue;
    if (mount(FFolder.Sub(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      FError = target + ": " + std::strerror(errno);
      return;
    }
    // Noted only after the mount succeeded, so the destructor undoes just the binds made, also
    // when the constructor returned early.
    FMounted.push_back(target);
  }
  std::string config =
      "port=53\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
      "pid-file=\nuser=root\nlocal=/#/\nlog-queries\nlog-facility=" +
      FFolder.Sub("dnsmasq.log") + "\n";
  for (const auto& line : records) config += line + "\n";
  if (!WriteFileBytes(FFolder.Sub("dnsmasq.conf"), config)) {
    FError = "cannot write the dnsmasq configuration";
    return;
  }
  StartServer();
}

bool PrivateNetworkDns::StartServer() {
  // -k keeps dnsmasq in the foreground, so the process FServer holds is the server itself and Stop
  // ends it.
  if (!FServer.Start({kDnsmasq, "-k", "-C", FFolder.Sub("dnsmasq.conf")})) {
    FError = "cannot start dnsmasq: " + FServer.Error();
    return false;
  }
  // Any reply, NXDOMAIN included, shows that it listens.
  if (!Eventually([] { return DnsServerAnswers(53, "ready.invalid", 200); })) {
    FError = "dnsmasq does not answer on port 53:\n" + LogText();
    return false;
  }
  return true;
}

bool PrivateNetworkDns::Silence() {
  FServer.Stop();
  if (FSilent < 0) FSilent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // dnsmasq's socket may take a moment to go with it.
  const bool bound = Eventually([&] {
    return bind(FSilent, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  });
  if (!bound) FError = std::string("cannot hold port 53: ") + std::strerror(errno);
  return bound;
}

bool PrivateNetworkDns::Restart() {
  // The port must be free before dnsmasq can bind it; the -1 below keeps the destructor from
  // closing the descriptor again.
  if (FSilent >= 0) close(FSilent);
  FSilent = -1;
  return StartServer();
}

PrivateNetworkDns::~PrivateNetworkDns() {
  if (FSilent >= 0) close(FSilent);
  FServer.Stop();
  // The bound files live in the temporary folder, which goes next.
  for (const std::string& target : FMounted) umount2(target.c_str(), MNT_DETACH);
}

std::string PrivateNetworkDns::LogText() const {
  return ReadFileBytes(FFolder.Sub("dnsmasq.log"));
}

int PrivateNetworkDns::QueriesFor(const std::string& type, const std::string& name) const {
  const std::string text = LogText();
  // The brackets keep "A" from matching "query[AAAA]", and the spaces on both sides keep "a.test"
  // from matching "b.a.test" or "a.test.example".
  const std::string needle = "query[" + type + "] " + name + " ";
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace halvorn::test
