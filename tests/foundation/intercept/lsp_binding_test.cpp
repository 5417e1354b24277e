#include "foundation/intercept/lsp_binding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/intercept/ip_mapping.h"
#include "foundation/app/log_capture.h"
#include "foundation/intercept/lsp_requests.h"
#include "lsp_test_support.h"

namespace halvorn {
namespace {

using test::InterceptFixture;
using test::RunHandlingEvents;

// 203.0.113.0/24 is set aside for documentation: with only loopback up it is
// unreachable, so a connection that is not redirected fails at once.
constexpr const char* kMadeUpServer = "203.0.113.5";

struct Request {
  std::uint32_t Msg;
  std::uintptr_t Pid;
  std::uintptr_t Address;
};

// Connects like a mail reader and prints what happened: the server's
// greeting, or the error's class and number.
std::string ClientScript(const std::string& host, int port, bool usePoplib) {
  std::string connect = usePoplib ? "    c = poplib.POP3(host, port, timeout=10)\n"
                                    "    print('WELCOME', c.getwelcome().decode())\n"
                                    "    c.quit()\n"
                                  : "    s = socket.create_connection((host, port), timeout=10)\n"
                                    "    print('CONNECTED')\n"
                                    "    s.close()\n";
  return "import os, poplib, socket, sys\n"
         "host, port = '" +
         host + "', " + std::to_string(port) +
         "\n"
         "print('PID', os.getpid())\n"
         "try:\n" +
         connect +
         "except OSError as e:\n"
         "    print('ERROR', type(e).__name__, e.errno)\n";
}

std::string Line(const std::string& output, const std::string& tag) {
  auto at = output.find(tag + " ");
  if (at == std::string::npos) return {};
  auto end = output.find('\n', at);
  return output.substr(at + tag.size() + 1,
                       end == std::string::npos ? std::string::npos : end - at - tag.size() - 1);
}

class InterceptEndToEnd : public InterceptFixture {
 protected:
  // The handler the main window will have, cut down to one fixed answer.
  enum class Answer { Leave, Block, Redirect };
  void UseHandler(Answer answer, std::uint16_t localPort = 0) {
    SetLspRequestHandler(
        [this, answer, localPort](std::uint32_t msg, std::uintptr_t wParam, std::uintptr_t lParam) {
          FRequests.push_back({msg, wParam, lParam});
          auto* record = static_cast<std::uint8_t*>(LspGetRedirectTable());
          ASSERT_NE(record, nullptr);
          if (answer == Answer::Block) {
            std::memset(record + 2, 0, 6);
          } else if (answer == Answer::Redirect) {
            TIPMappingEntry entry;
            std::memcpy(&entry.Original, record, 16);
            entry.Redirected = entry.Original;
            entry.Redirected.Address = htonl(0x7f420709);  // 127.66.7.9
            entry.Redirected.Port = htons(localPort);
            entry.ProcessId = static_cast<std::uint32_t>(wParam);
            std::memcpy(record, &entry.Redirected, 16);
            IPMapping().Add(entry);
          }
        });
  }
  test::ProgramRun RunClient(const std::string& host, int port, bool underLibrary,
                             bool usePoplib = true) {
    std::vector<std::string> argv = {test::PythonPath(), "-c", ClientScript(host, port, usePoplib)};
    if (underLibrary) argv.insert(argv.begin(), Wrapper());
    return RunHandlingEvents(argv, KeyEnvironment());
  }
  std::vector<Request> FRequests;
};

TEST_F(InterceptEndToEnd, RedirectedPop3ReachesTheLocalServerWhichFindsTheOriginalDestination) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  std::mutex lock;
  std::optional<TIPMappingEntry> found;
  std::uint32_t peerSeen = 0;
  test::ScriptedServer server([&](int fd, std::uint32_t peer) {
    {
      std::lock_guard<std::mutex> guard(lock);
      peerSeen = peer;
      found = IPMapping().Take(MakeSockAddrIn(peer, 0));
    }
    test::SendText(fd, "+OK local server\r\n");
    if (test::ReadSocketLine(fd) == "QUIT") test::SendText(fd, "+OK bye\r\n");
  });
  ASSERT_TRUE(StartLspListener());
  UseHandler(Answer::Redirect, server.Port());

  test::ProgramRun run = RunClient(kMadeUpServer, 110, true);
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(Line(run.Output, "WELCOME"), "+OK local server") << run.Output;
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(Line(run.Output, "PID")));
  ASSERT_EQ(FRequests.size(), 1u);
  EXPECT_EQ(FRequests[0].Msg, WM_LSP_POP_REQUEST);
  EXPECT_EQ(FRequests[0].Pid, pid);
  EXPECT_EQ(FRequests[0].Address, inet_addr(kMadeUpServer)) << "LParam holds in_addr.s_addr";

  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(peerSeen, 0x7f420709u) << "the connection comes from the chosen loopback address";
  ASSERT_TRUE(found.has_value()) << "the server finds its entry by the peer address";
  EXPECT_EQ(found->ProcessId, pid);
  EXPECT_EQ(HostOrderAddress(found->Original), ntohl(inet_addr(kMadeUpServer)));
  EXPECT_EQ(HostOrderPort(found->Original), 110);
}

// A program under the wrapper with nothing set finds the running program by
// the key files it wrote when it started listening: the data folder's when
// HALVORN_HOME names one, else the user's. A data folder of another instance
// leads elsewhere, a key file others may write leads nowhere, and the
// user's file goes when the listener stops.
TEST_F(InterceptEndToEnd, TheWrapperFindsTheProgramByItsKeyFiles) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::ScriptedServer server([&](int fd, std::uint32_t) {
    test::SendText(fd, "+OK local server\r\n");
    if (test::ReadSocketLine(fd) == "QUIT") test::SendText(fd, "+OK bye\r\n");
  });
  ASSERT_TRUE(StartLspListener());
  UseHandler(Answer::Redirect, server.Port());
  const std::string own = GetInstallDirKey();
  ASSERT_EQ(lsp::ReadKeyFile(lsp::UserKeyPath()), own);
  ASSERT_EQ(lsp::ReadKeyFile(GetInstallDir() + "/" + lsp::kKeyFileName), own);
  test::TempFolder other;
  ASSERT_TRUE(test::WriteFileBytes(other.Sub(lsp::kKeyFileName), "another-instance\n"));
  const struct {
    const char* Name;
    std::vector<std::string> Environment;
    bool Asked;
  } rows[] = {
      {"the user's key file", {"HALVORN_HOME="}, true},
      {"the data folder's key file", {}, true},
      {"another instance's data folder", {"HALVORN_HOME=" + other.Path()}, false},
  };
  const auto run = [&](const std::vector<std::string>& environment) {
    FRequests.clear();
    return RunHandlingEvents(
        {Wrapper(), test::PythonPath(), "-c", ClientScript(kMadeUpServer, 110, true)},
        environment);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const test::ProgramRun result = run(row.Environment);
    EXPECT_EQ(FRequests.size(), row.Asked ? 1u : 0u) << result.Output;
    EXPECT_EQ(Line(result.Output, "WELCOME") == "+OK local server", row.Asked) << result.Output;
  }
  // Anyone may write it: not the user's word.
  ASSERT_EQ(::chmod(lsp::UserKeyPath().c_str(), 0666), 0);
  EXPECT_EQ(run({"HALVORN_HOME="}).ExitCode, 0);
  EXPECT_TRUE(FRequests.empty());
  ASSERT_EQ(::chmod(lsp::UserKeyPath().c_str(), 0600), 0);
  StopLspListener();
  EXPECT_FALSE(std::filesystem::exists(lsp::UserKeyPath()));
}

TEST_F(InterceptEndToEnd, BlockRefusesTheConnectionForBothKinds) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(StartLspListener());
  UseHandler(Answer::Block);
  struct Row {
    int port;
    std::uint32_t msg;
  } rows[] = {{110, WM_LSP_POP_REQUEST}, {25, WM_LSP_SMTP_REQUEST}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    FRequests.clear();
    test::ProgramRun run = RunClient(kMadeUpServer, row.port, true, false);
    EXPECT_EQ(Line(run.Output, "ERROR"), "ConnectionRefusedError 111") << run.Output;
    ASSERT_EQ(FRequests.size(), 1u);
    EXPECT_EQ(FRequests[0].Msg, row.msg);
  }
}

TEST_F(InterceptEndToEnd, LeftAloneOrUnaskedConnectionsFailAsWithoutTheLibrary) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::string plain = Line(RunClient(kMadeUpServer, 110, false).Output, "ERROR");
  ASSERT_EQ(plain, "OSError 101") << "with only loopback up the made-up server is unreachable";

  // Nobody listens: the library goes on at once.
  test::ProgramRun unheard = RunClient(kMadeUpServer, 110, true);
  EXPECT_EQ(Line(unheard.Output, "ERROR"), plain) << unheard.Output << unheard.ExitCode;

  ASSERT_TRUE(StartLspListener());
  UseHandler(Answer::Leave);
  test::ProgramRun left = RunClient(kMadeUpServer, 110, true);
  EXPECT_EQ(Line(left.Output, "ERROR"), plain) << left.Output;
  EXPECT_EQ(FRequests.size(), 1u);

  // Only ports 110 and 25 are asked about, even with a handler that blocks.
  UseHandler(Answer::Block);
  FRequests.clear();
  test::ProgramRun other = RunClient(kMadeUpServer, 143, true, false);
  EXPECT_EQ(Line(other.Output, "ERROR"), "OSError 101") << other.Output;
  EXPECT_TRUE(FRequests.empty());
}

TEST_F(InterceptEndToEnd, AProcessInTheIgnoreSlotIsNeverAsked) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(StartLspListener());
  UseHandler(Answer::Block);
  auto* slot = static_cast<std::uint32_t*>(LspGetIgnorePid());
  ASSERT_NE(slot, nullptr);
  // The client puts its own pid into the shared slot before it connects,
  // like the program does for itself.
  std::string script =
      "import os, struct, socket\n"
      "with open('/dev/shm" +
      lsp::IgnorePidName(GetInstallDirKey()) +
      "', 'r+b') as f:\n"
      "    f.write(struct.pack('=I', os.getpid()))\n"
      "try:\n"
      "    socket.create_connection(('" +
      std::string(kMadeUpServer) +
      "', 110), timeout=10)\n"
      "except OSError as e:\n"
      "    print('ERROR', type(e).__name__, e.errno)\n";
  test::ProgramRun run =
      RunHandlingEvents({Wrapper(), test::PythonPath(), "-c", script}, KeyEnvironment());
  EXPECT_EQ(Line(run.Output, "ERROR"), "OSError 101") << run.Output;
  EXPECT_TRUE(FRequests.empty());
  EXPECT_NE(*slot, 0u) << "the slot is shared with the program";
}

TEST_F(InterceptEndToEnd, SelfTestPassesOnTheLibrarysAcknowledgementAlone) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  EXPECT_FALSE(LspSelfTest()) << "nobody listens for the acknowledgement";
  ASSERT_TRUE(StartLspListener());
  UseHandler(Answer::Leave);
  const std::uint64_t acks = LspTestAckCount();
  EXPECT_TRUE(LspSelfTest());
  EXPECT_GT(LspTestAckCount(), acks);
  ASSERT_FALSE(FRequests.empty());
  EXPECT_EQ(FRequests[0].Msg, WM_LSP_POP_REQUEST);
  EXPECT_EQ(FRequests[0].Address, 0u) << "a request without destination";

  SetLspProbePreloadForTests(false);
  EXPECT_FALSE(LspSelfTest()) << "a probe without the library acknowledges nothing";
  SetLspProbePreloadForTests(true);

  platform::UnregisterWindow(FWindow);
  FWindow = 0;
  EXPECT_FALSE(LspSelfTest()) << "no main window";
}

// The probe's acknowledging connection stays open until the server greets:
// the server finds whose program a connection is while it is open, and one
// closed at once had no owner left to find (an ordinary user's Halvorn then
// logged its own probe as another user's).
TEST_F(InterceptEndToEnd, TheProbesAcknowledgementWaitsForTheGreeting) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_TRUE(StartLspListener());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(110);  // where the probe connects; the namespace is the test's
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  UseHandler(Answer::Leave);

  // What the server side saw: the probe's end before the greeting (the old
  // probe's at once), and after it.
  std::atomic<bool> accepted{false}, endedBeforeGreeting{false}, endedAfterGreeting{false};
  std::thread server([&] {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 60000) != 1) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted = true;
    auto ended = [fd](int ms) {
      pollfd readable{fd, POLLIN, 0};
      char c = 0;
      return ::poll(&readable, 1, ms) == 1 && ::recv(fd, &c, 1, MSG_PEEK) == 0;
    };
    endedBeforeGreeting = ended(300);
    const char greeting[] = "+OK ready\r\n";
    ::send(fd, greeting, sizeof(greeting) - 1, MSG_NOSIGNAL);
    endedAfterGreeting = ended(60000);
    ::close(fd);
  });
  EXPECT_TRUE(LspSelfTest());
  server.join();
  ::close(listener);
  ASSERT_TRUE(accepted) << "the probe's connection never came";
  EXPECT_FALSE(endedBeforeGreeting) << "the probe closed before the server greeted";
  EXPECT_TRUE(endedAfterGreeting) << "the probe stayed on after the greeting";
}

// Library files copied into a folder of the test's own, so installing and
// uninstalling never touch the build's copies.
class LspBinding : public InterceptFixture {
 protected:
  void CopyIn(const std::string& name) {
    std::filesystem::copy_file(std::string(HALVORN_LSP_FOLDER) + "/" + name, FFolder.Sub(name));
  }
  test::TempFolder FFolder;
};

TEST_F(LspBinding, InstallPutsTheWrapperBesideTheLibraryAndUninstallRemovesIt) {
  CopyIn(lsp::kLibraryFileName);
  SetLspFolderForTests(FFolder.Path());
  const std::string wrapper = FFolder.Sub(lsp::kWrapperFileName);
  EXPECT_EQ(LspVersion(), 6);
  EXPECT_NE(LspGetRedirectTable(), nullptr);
  EXPECT_EQ(LspInstalled(), 0);
  EXPECT_EQ(LspInstall(), 1);
  struct stat st {};
  ASSERT_EQ(stat(wrapper.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The key files are the running program's, not the installer's.
  EXPECT_FALSE(std::filesystem::exists(FFolder.Sub(lsp::kKeyFileName)));
  EXPECT_EQ(test::ReadFileBytes(wrapper), test::ReadFileBytes(Wrapper()))
      << "the installed wrapper is the one the build leaves";
  EXPECT_EQ(LspInstalled(), 1);
  EXPECT_EQ(LspInstall(), -1) << "already installed";
  EXPECT_EQ(LspUninstall(), 1);
  EXPECT_FALSE(std::filesystem::exists(wrapper));
  EXPECT_EQ(LspInstalled(), 0);
  EXPECT_EQ(LspConfirmCurrentVersion(), 6);
}

TEST_F(LspBinding, AMissingLibraryIsRestoredFromItsBackup) {
  std::filesystem::copy_file(std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kLibraryFileName,
                             LspBackupPath());
  SetLspFolderForTests(FFolder.Path());
  EXPECT_TRUE(LoadLspDll());
  EXPECT_TRUE(std::filesystem::exists(LspDllPath()));
  EXPECT_EQ(test::ReadFileBytes(LspDllPath()), test::ReadFileBytes(LspBackupPath()));
  EXPECT_EQ(LspVersion(), 6);
}

TEST_F(LspBinding, WithoutLibraryOrBackupEveryCallAnswersItsFailureValue) {
  SetLspFolderForTests(FFolder.Path());
  EXPECT_FALSE(LoadLspDll());
  EXPECT_EQ(LspVersion(), -1);
  EXPECT_EQ(LspGetRedirectTable(), nullptr);
  EXPECT_EQ(LspGetIgnorePid(), nullptr);
  EXPECT_EQ(LspInstalled(), 0);
  EXPECT_EQ(LspInstall(), 0);
  EXPECT_EQ(LspUninstall(), 0);
  EXPECT_EQ(LspConfirmCurrentVersion(), 0);
  EXPECT_FALSE(LspSelfTest());
  EXPECT_FALSE(RunLspInstaller()) << "there is no installer here";
}

// A runtime folder too deep for the request channel's socket: the listener
// takes a short private folder in the temporary folder, and the library
// finds it there. Where none can be had (somebody else's folder in its
// place), the listener does not start, and the log names the path instead
// of the kernel's bare "invalid argument".
TEST_F(InterceptEndToEnd, ARuntimeFolderTooDeepForTheSocket) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  test::TempFolder runtime = test::TempFolder::ForSockets();
  const std::string deepFolder = runtime.Path() + "/" + std::string(100, 'd');
  std::filesystem::create_directories(deepFolder);
  ASSERT_EQ(::chmod(deepFolder.c_str(), 0700), 0);
  test::ScopedEnv deep("XDG_RUNTIME_DIR", deepFolder);
  {
    std::filesystem::create_directories(runtime.Sub("tmp"));
    test::ScopedEnv temp("TMPDIR", runtime.Sub("tmp"));
    const std::string path = lsp::SocketPath(GetInstallDirKey());
    EXPECT_EQ(path.rfind(runtime.Sub("tmp") + "/halvorn-", 0), 0u) << path;
    ASSERT_TRUE(StartLspListener());
    UseHandler(Answer::Leave);
    EXPECT_TRUE(LspSelfTest()) << "the library reaches the listener";
    StopLspListener();
  }
  // The short folder is another user's: the socket has nowhere to go.
  const passwd* nobody = getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return;
  const std::string taken = runtime.Sub("taken/halvorn-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(taken);
  ASSERT_EQ(::chown(taken.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  test::ScopedEnv temp("TMPDIR", runtime.Sub("taken"));
  test::ScopedEnv cache("XDG_CACHE_HOME", "");
  test::ScopedEnv home("HOME", "relative/home");
  test::LogCapture log;
  const std::string path = lsp::SocketPath(GetInstallDirKey());
  ASSERT_GT(path.size(), 107u);
  EXPECT_FALSE(StartLspListener());
  EXPECT_TRUE(log.Contains("Cannot listen for interception requests. Socket path too long (" +
                           std::to_string(path.size()) + " bytes, at most 107): " + path))
      << log.Text();
}

// Another user's listener where the channel is looked for (only root could
// put one in the user's private folder; here the test moves one there): the
// library tells it nothing and the reader connects directly, saying so on
// standard error; the program takes the path for its own listener instead
// of taking the stranger for another instance. The stranger hears not a
// byte.
TEST_F(InterceptEndToEnd, AnotherUsersListenerHearsNothing) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  if (::geteuid() != 0 || getpwnam("nobody") == nullptr)
    GTEST_SKIP() << "needs root to run a listener as another user";
  test::LogCapture log;  // its data folder names the channel
  test::TempFolder theirs = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(theirs.Path().c_str(), 0777), 0);
  const std::string heard = theirs.Sub("heard");
  test::ChildProcess stranger;
  test::ChildOptions options;
  ASSERT_TRUE(stranger.Start(
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", test::PythonPath(), "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_UNIX)\n"
       "s.bind(sys.argv[1] + '/channel.sock')\n"
       "s.listen(8)\n"
       "while True:\n"
       "    c, _ = s.accept()\n"
       "    data = c.recv(100)\n"
       "    open(sys.argv[1] + '/heard', 'ab').write(b'%d ' % len(data))\n"
       "    c.close()\n",
       theirs.Path()},
      options));
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(theirs.Sub("channel.sock")); },
                               20000));
  const std::string channel = lsp::SocketPath(GetInstallDirKey());
  ASSERT_EQ(::rename(theirs.Sub("channel.sock").c_str(), channel.c_str()), 0);

  test::ProgramRun reader = RunClient(kMadeUpServer, 110, true);
  EXPECT_EQ(Line(reader.Output, "ERROR"), "OSError 101") << reader.Output;
  EXPECT_NE(reader.Output.find("halvorn-intercept: " + channel + " is served by another user (uid " +
                               std::to_string(getpwnam("nobody")->pw_uid) +
                               "): connecting directly\n"),
            std::string::npos)
      << reader.Output;

  ASSERT_TRUE(StartLspListener());
  EXPECT_TRUE(log.Contains("listened at " + channel + ": replaced by this program's socket"))
      << log.Text();
  EXPECT_EQ(LspListenerProblem(), "");
  UseHandler(Answer::Leave);
  EXPECT_TRUE(LspSelfTest());
  FRequests.clear();
  EXPECT_EQ(RunClient(kMadeUpServer, 110, true).ExitCode, 0);
  EXPECT_EQ(FRequests.size(), 1u);
  stranger.Stop(2000);
  // It was connected to (and let go) without a byte.
  const std::string lengths = test::ReadFileBytes(heard);
  EXPECT_EQ(lengths.find_first_not_of("0 "), std::string::npos) << lengths;
}

// Where there is no runtime folder and another user made "halvorn-<uid>"
// in the temporary folder first, the channel goes to "halvorn-run" in the
// user's cache folder, and the library finds it there. With no cache folder
// either, the program listens nowhere and says why; the reader connects
// directly and says so. Nothing goes into the other user's folder.
TEST_F(InterceptEndToEnd, NoRuntimeFolderOfTheUsersOwn) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const passwd* nobody = getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to make another user's folder";
  test::TempFolder temp = test::TempFolder::ForSockets();
  const std::string squatted = temp.Sub("halvorn-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(squatted.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(squatted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(squatted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
  test::ScopedEnv tmp("TMPDIR", temp.Path());
  test::ScopedEnv home("HOME", "relative/home");
  {
    const std::string fallback = temp.Sub("cache/halvorn-run");
    test::ScopedEnv cache("XDG_CACHE_HOME", temp.Sub("cache"));
    EXPECT_EQ(lsp::RuntimeFolder(), fallback);
    EXPECT_EQ(lsp::SocketPath(GetInstallDirKey()).rfind(fallback + "/", 0), 0u);
    EXPECT_EQ(lsp::UserKeyPath().rfind(fallback + "/", 0), 0u);
    ASSERT_TRUE(StartLspListener()) << LspListenerProblem();
    UseHandler(Answer::Leave);
    EXPECT_TRUE(LspSelfTest()) << "the library reaches the listener";
    FRequests.clear();
    test::ProgramRun reader = RunClient(kMadeUpServer, 110, true);
    EXPECT_EQ(reader.Output.find("connecting directly"), std::string::npos) << reader.Output;
    EXPECT_EQ(FRequests.size(), 1u) << reader.Output;
    StopLspListener();
  }
  test::ScopedEnv cache("XDG_CACHE_HOME", "");
  EXPECT_EQ(lsp::RuntimeFolder(), "");
  EXPECT_EQ(lsp::SocketPath(GetInstallDirKey()), "");
  EXPECT_EQ(lsp::UserKeyPath(), "");
  EXPECT_FALSE(StartLspListener());
  EXPECT_NE(LspListenerProblem().find(squatted + " belongs to another user"), std::string::npos)
      << LspListenerProblem();
  test::ProgramRun reader = RunClient(kMadeUpServer, 110, true);
  EXPECT_EQ(Line(reader.Output, "ERROR"), "OSError 101") << reader.Output;
  EXPECT_NE(reader.Output.find("halvorn-intercept: no runtime folder of this user's"),
            std::string::npos)
      << reader.Output;
  // Without a key in the environment or a data folder (no HALVORN_HOME) the
  // key file is looked for in the runtime folder: the same line.
  const test::ProgramRun keyless = RunHandlingEvents(
      {Wrapper(), test::PythonPath(), "-c", ClientScript(kMadeUpServer, 110, true)},
      {"HALVORN_HOME="});
  EXPECT_EQ(Line(keyless.Output, "ERROR"), "OSError 101") << keyless.Output;
  EXPECT_NE(keyless.Output.find("halvorn-intercept: no runtime folder of this user's (" + squatted +
                                " belongs to another user"),
            std::string::npos)
      << keyless.Output;
  EXPECT_TRUE(std::filesystem::is_empty(squatted));
}

// The ignore slot lives in the shared memory folder, where another user may
// make its name first and put the reader's process id in it: the reader
// does not believe a slot that is not its user's own (it asks the program),
// and the program does not use one. Its own slot goes at the end.
TEST_F(InterceptEndToEnd, AnotherUsersIgnoreSlotIsNotBelieved) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const passwd* nobody = getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to make another user's file";
  const std::string slot = "/dev/shm" + lsp::IgnorePidName(GetInstallDirKey());
  ASSERT_TRUE(test::WriteFileBytes(slot, std::string(4, '\0')));
  ASSERT_EQ(::chmod(slot.c_str(), 0666), 0);
  ASSERT_EQ(::chown(slot.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(LspGetIgnorePid(), nullptr);
  ASSERT_TRUE(StartLspListener());
  UseHandler(Answer::Leave);
  // The reader writes its own id into the stranger's slot before it connects.
  const std::string script =
      "import os, struct\n"
      "open('" + slot + "', 'r+b').write(struct.pack('<I', os.getpid()))\n" +
      ClientScript(kMadeUpServer, 110, false);
  const test::ProgramRun reader = RunHandlingEvents({Wrapper(), test::PythonPath(), "-c", script},
                                                    KeyEnvironment());
  EXPECT_EQ(FRequests.size(), 1u) << reader.Output;
  ::unlink(slot.c_str());

  // The program's own slot: made anew, the user's, 0600; gone at the end.
  auto* own = static_cast<std::uint32_t*>(LspGetIgnorePid());
  ASSERT_NE(own, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(slot.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  *own = static_cast<std::uint32_t>(::getpid());
  LspRemoveIgnorePid();
  EXPECT_FALSE(std::filesystem::exists(slot));
}

}  // namespace
}  // namespace halvorn
