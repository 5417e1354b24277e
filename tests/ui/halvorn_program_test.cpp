// The halvorn program started as the README starts it, in a network
// namespace of the test's own (it listens on fixed ports): it creates its
// folders, listens on 110 (or 2000 while 110 is taken), runs its clocks,
// gives the first reader of the first run the welcome message at the next
// login and never again, hands a second start over to the running one, keeps
// a damaged accounts file's good backup, and stops in order on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "platform/single_instance.h"
#include "platform/socket_owner.h"
#include "support/child_process.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "support/second_user.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

// SIGTERM must end the program well within the stop's bounds (5 s and 10 s
// for workers that ignore the stop, then the 3 s wait).
constexpr int kProgramStopMs = 30000;

// The name of the single-instance guard of the program on the data folder.
std::string SingleInstanceNameFor(const std::string& home) {
  return platform::MakeSingleInstanceName("Halvorn", ProgramKey(home));
}

// The lines of the reader's output.
std::vector<std::string> ReaderLines(const CommandResult& result) {
  return OutputLines(result.Output);
}

TEST(HalvornProgram, RunsListensWelcomesTheFirstReaderOnceAndStopsOnSigterm) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = DataFolderWithAccounts(root);
  ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();

  // The first run: no settings file.
  {
    HalvornRun program(home);
    ASSERT_TRUE(program.StartServing());
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Users/SingleUser/Messages"));
    EXPECT_NE(program.Output().find("Data folder: " + home + "\n"), std::string::npos)
        << program.Output();
    // The first login gets no mail but queues the welcome message for the
    // next one.
    const std::vector<std::string> first = ReaderLines(RunReader(110));
    EXPECT_EQ(first, (std::vector<std::string>{"LOGIN +OK Successfully logged in.", "STAT 0"}));
    const std::vector<std::string> second = ReaderLines(RunReader(110, "dele"));
    EXPECT_EQ(second, (std::vector<std::string>{"LOGIN +OK bob successfully logged in.", "STAT 1",
                                                "SUBJECT Welcome to Halvorn"}));
    EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
    const std::string log = program.LogText();
    for (const char* text : {"T=Started Halvorn", "No display: the window is kept offscreen",
                             "The link server listens on port 6173 of the loopback",
                             "Received SIGTERM: stopping", "T=Stopped Halvorn"})
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    // Nothing asked a question nobody could answer.
    EXPECT_EQ(log.find("answered Abort"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(home + "/QuorSettings.txt"));
  }

  // The second run, while 110 is taken: port 2000, and no welcome again.
  {
    test::HeldPort taken(110);
    HalvornRun program(home);
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(program.WaitForLog("The POP3 server listens on port 2000"))
        << program.LogText() << program.Output();
    // The login waits for a download (the clock starts it; there is no
    // remote account), and the tick releases it.
    const std::vector<std::string> lines = ReaderLines(RunReader(2000));
    EXPECT_EQ(lines, (std::vector<std::string>{"LOGIN +OK bob successfully logged in.", "STAT 0"}));
    EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
    // The search past a taken usual port is part of an ordinary start: no
    // error line, neither for 110 nor for a port of the search.
    EXPECT_NE(program.LogText().find("Port 110 is taken ("), std::string::npos) << program.LogText();
    EXPECT_EQ(program.LogText().find("Could not aquire port"), std::string::npos) << program.LogText();
  }
  RemoveIgnoreRecord(home);
}

TEST(HalvornProgram, ASecondStartHandsOverToTheRunningOneAndChangesNothing) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = DataFolderWithAccounts(root);
  ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();
  ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt", ""));

  HalvornRun first(home);
  ASSERT_TRUE(first.StartServing());
  const std::uint32_t ignored = IgnoreRecord(home);
  EXPECT_EQ(ignored, static_cast<std::uint32_t>(first.Pid()));
  const auto before = FolderSnapshot(home);

  HalvornRun second(home);
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Wait(10000), 0) << second.Output();
  EXPECT_NE(second.Output().find("Halvorn is already running."), std::string::npos);
  EXPECT_TRUE(
      first.WaitForLog("Another start of the program asked this one to show its window", 10000))
      << first.LogText() << first.Output();
  EXPECT_EQ(FolderSnapshot(home), before);
  EXPECT_EQ(IgnoreRecord(home), ignored);
  EXPECT_TRUE(first.Running());

  // The running one clears the record at its stop: it holds its own id.
  EXPECT_EQ(first.Signal(SIGTERM, kProgramStopMs), 0) << first.Output();
  EXPECT_EQ(IgnoreRecord(home), 0u);
  RemoveIgnoreRecord(home);
}

// However the running program and the later one were given the data folder
// (the default without HALVORN_HOME, HALVORN_HOME naming it, a link to it),
// they meet: a second start hands over, and halvorn-classify refuses to
// learn, and neither changes anything of the folder.
TEST(HalvornProgram, EverySpellingOfTheDataFolderMeetsTheRunningProgram) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const TempFolder runtime = TempFolder::ForSockets();
  const std::string share = root.Sub("share");
  const std::string folder = share + "/Halvorn";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(share, root.Sub("link"));
  ASSERT_TRUE(WriteFileBytes(folder + "/QuorAccounts.txt", AccountsFileText()));
  ASSERT_TRUE(WriteFileBytes(folder + "/QuorSettings.txt", ""));
  const std::string ham = root.Sub("ham.eml");
  ASSERT_TRUE(WriteFileBytes(ham, "From: a@example.org\r\nSubject: lunch\r\n\r\nAt noon?\r\n"));
  const std::vector<std::string> user = {
      "HOME=" + root.Sub("home"), "XDG_CONFIG_HOME=" + root.Sub("config"),
      "XDG_DATA_HOME=" + share, "XDG_CACHE_HOME=" + root.Sub("cache"),
      "XDG_RUNTIME_DIR=" + runtime.Path()};
  const struct {
    const char* Name;
    std::string Home;  // HALVORN_HOME; empty: unset
  } spellings[] = {
      {"no HALVORN_HOME", ""},
      {"HALVORN_HOME naming the default folder", folder},
      {"HALVORN_HOME through a link", root.Sub("link") + "/Halvorn"},
  };
  const auto environmentOf = [&](const std::string& home) {
    std::vector<std::string> environment = user;
    environment.push_back("HALVORN_HOME=" + home);
    return environment;
  };
  for (const auto& running : spellings) {
    SCOPED_TRACE(std::string("running: ") + running.Name);
    HalvornRun first(running.Home.empty() ? folder : running.Home);
    ASSERT_TRUE(first.StartServing({}, environmentOf(running.Home)));
    for (const auto& later : spellings) {
      SCOPED_TRACE(std::string("later: ") + later.Name);
      const auto before = FolderSnapshot(folder);
      {
        HalvornRun second(later.Home.empty() ? folder : later.Home);
        const auto handedOver = [&] {
          const std::string output = second.Output();
          std::size_t count = 0;
          for (std::size_t at = output.find("Halvorn is already running.");
               at != std::string::npos; at = output.find("Halvorn is already running.", at + 1))
            ++count;
          return count;
        };
        const std::size_t handedBefore = handedOver();
        ASSERT_TRUE(second.Start({}, environmentOf(later.Home)));
        EXPECT_EQ(second.Wait(kProgramStopMs), 0) << second.Output();
        EXPECT_EQ(handedOver(), handedBefore + 1) << second.Output();
      }
      // Its refusal goes to standard error.
      std::vector<std::string> classify = {"sh", "-c", "exec \"$@\" 2>&1", "sh",
                                           "env", "-u", "HALVORN_HOME"};
      classify.insert(classify.end(), user.begin(), user.end());
      classify.push_back(HALVORN_CLASSIFY_PROGRAM);
      if (!later.Home.empty()) classify.insert(classify.end(), {"--data", later.Home});
      classify.insert(classify.end(), {"--learn-ham", ham});
      const CommandResult learned = RunCommand(classify);
      EXPECT_EQ(learned.ExitCode, 2) << learned.Output;
      EXPECT_NE(learned.Output.find("Halvorn is running on"), std::string::npos) << learned.Output;
      // Named, not dumped: the folder holds megabytes.
      const auto after = FolderSnapshot(folder);
      std::vector<std::string> changed;
      for (const auto& [name, bytes] : after)
        if (!before.count(name) || before.at(name) != bytes) changed.push_back(name);
      for (const auto& entry : before)
        if (!after.count(entry.first)) changed.push_back(entry.first + " (gone)");
      EXPECT_EQ(changed, std::vector<std::string>{});
    }
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(first.Signal(SIGTERM, kProgramStopMs), 0) << first.Output();
    RemoveIgnoreRecord(folder);
  }
}

// A data folder of 200 characters, and a runtime folder inside it: too deep
// for a socket beside either. The second start still hands over to the
// running one, and a reader under the interception library, aiming at the
// port another server holds, is still led to the program's POP3 server.
TEST(HalvornProgram, DataAndRuntimeFoldersTooDeepForASocketStillServe) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::size_t pad = root.Path().size() < 190 ? 199 - root.Path().size() : 8;
  const std::string home = root.Sub(std::string(pad, 'd'));
  const std::string runtime = home + "/run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  ASSERT_GE(home.size(), 200u);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText()));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt", ""));
  const std::string runtimeEnv = "XDG_RUNTIME_DIR=" + runtime;
  HeldPort elsewhere(110);

  HalvornRun first(home);
  ASSERT_TRUE(first.Start({}, {runtimeEnv}));
  ASSERT_TRUE(first.WaitForLog("The POP3 server listens on port 2000"))
      << first.LogText() << first.Output();
  EXPECT_EQ(first.LogText().find("Socket path too long"), std::string::npos) << first.LogText();

  HalvornRun second(home);
  ASSERT_TRUE(second.Start({}, {runtimeEnv}));
  EXPECT_EQ(second.Wait(30000), 0) << second.Output();
  EXPECT_TRUE(
      first.WaitForLog("Another start of the program asked this one to show its window", 30000))
      << first.LogText() << first.Output();

  // The port's holder never greets: the greeting is the program's.
  const CommandResult reader = RunCommand(
      {"env", runtimeEnv, std::string(lsp::kKeyVariable) + "=" + ProgramKey(home),
       std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kWrapperFileName, PythonPath(), "-c",
       "import poplib\n"
       "print(poplib.POP3('127.0.0.1', 110, timeout=60).getwelcome().decode())\n"},
      {}, 120000);
  EXPECT_EQ(reader.Output, "+OK Halvorn POP3 server ready\n") << first.LogText();
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(first.Signal(SIGTERM, kProgramStopMs), 0) << first.Output();
  RemoveIgnoreRecord(home);
}

TEST(HalvornProgram, DamagedAccountsFilesAreNeverSavedOver) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt", ""));
  const std::string good = AccountsFileText();
  const std::string zeroed(good.size(), '\0');
  const std::string cut = good.substr(0, good.size() / 2);

  // A damaged file with a good backup: the backup is read and kept, and the
  // stop saves the accounts it held.
  {
    ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", zeroed));
    ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt.bak", good));
    HalvornRun program(home);
    ASSERT_TRUE(program.StartServing());
    const std::vector<std::string> lines = ReaderLines(RunReader(110));
    EXPECT_EQ(lines, (std::vector<std::string>{"LOGIN +OK bob successfully logged in.", "STAT 0"}));
    EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
    EXPECT_EQ(ReadFileBytes(home + "/QuorAccounts.txt.bak"), good);
    EXPECT_NE(ReadFileBytes(home + "/QuorAccounts.txt").find("UserId=bob"), std::string::npos);
  }

  // Both damaged, with mail in the queue: nothing is saved over them and no
  // message goes.
  {
    ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", cut));
    ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt.bak", zeroed));
    const std::string queue = home + "/Users/SingleUser/Messages/ProcessedIncoming";
    std::filesystem::create_directories(queue);
    ASSERT_TRUE(WriteFileBytes(queue + "/kept.eml", "Subject: kept\r\n\r\nbody\r\n"));
    HalvornRun program(home);
    ASSERT_TRUE(program.StartServing());
    // A reader comes and goes (with or without a login).
    RunReader(110);
    EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
    EXPECT_EQ(ReadFileBytes(home + "/QuorAccounts.txt"), cut);
    EXPECT_EQ(ReadFileBytes(home + "/QuorAccounts.txt.bak"), zeroed);
    EXPECT_EQ(ReadFileBytes(queue + "/kept.eml"), "Subject: kept\r\n\r\nbody\r\n");
    EXPECT_NE(program.LogText().find("this run saves no accounts"), std::string::npos);
  }
  RemoveIgnoreRecord(home);
}

// With HALVORN_HOME set the program writes nothing outside it: not in the
// runtime, temporary, configuration, data or cache folders it is given.
TEST(HalvornProgram, WritesNothingOutsideHalvornHome) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = DataFolderWithAccounts(root);
  ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();
  const TempFolder outside = TempFolder::ForSockets();
  std::vector<std::string> environment;
  for (const char* name :
       {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
    const std::string folder = outside.Path() + "/" + name;
    std::filesystem::create_directories(folder);
    environment.push_back(std::string(name) + "=" + folder);
  }
  {
    HalvornRun program(home);
    ASSERT_TRUE(program.StartServing({}, environment));
    // A second start meets the first through the guard's files.
    HalvornRun second(home);
    ASSERT_TRUE(second.Start({}, environment));
    EXPECT_EQ(second.Wait(kProgramStopMs), 0) << second.Output();
    EXPECT_NE(second.Output().find("Halvorn is already running."), std::string::npos);
    EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(outside.Path()))
    EXPECT_TRUE(entry.is_directory()) << "written outside the data folder: " << entry.path();
  RemoveIgnoreRecord(home);
}

// The link port held at the start (another user's program, say): the
// program runs on without the link server, says who holds the port, and
// takes it once it is freed, without a restart.
TEST(HalvornProgram, ALinkPortHeldAtTheStartIsTakenOnceFreed) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = DataFolderWithAccounts(root);
  ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();
  auto taken = std::make_unique<test::HeldPort>(6173);
  HalvornRun program(home);
  ASSERT_TRUE(program.StartServing());
  EXPECT_NE(program.LogText().find("The link server cannot serve on port 6173"), std::string::npos)
      << program.LogText();
  EXPECT_NE(program.LogText().find("port 6173 is held by root (uid 0)"), std::string::npos)
      << program.LogText();
  taken.reset();
  // The status tick tries it again (every 30 s).
  ASSERT_TRUE(program.WaitForLog("The link server listens on port 6173", 180000))
      << program.LogText();
  EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
  RemoveIgnoreRecord(home);
}

// Another user's program holding the link port on the IPv6 loopback alone
// would get every link a browser told "localhost" opens: the owner's
// program starts all the same, keeps its link server off on both loopbacks
// (nothing answers on 127.0.0.1 meanwhile), names the user holding the
// port, and takes the port once it is freed, without a restart.
TEST(HalvornProgram, ALinkPortAnotherUserHoldsOnTheIpv6LoopbackIsTakenOnceFreed) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const SecondUnixUser other;
  if (!other.Made()) GTEST_SKIP() << other.Error();
  std::vector<std::string> argv = other.As();
  argv.insert(argv.end(), {PythonPath(), "-c",
                           "import socket, time\n"
                           "s = socket.socket(socket.AF_INET6)\n"
                           "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                           "s.bind(('::1', 6173))\ns.listen()\ntime.sleep(600)\n"});
  ChildProcess holder;
  ASSERT_TRUE(holder.Start(argv)) << holder.Error();
  std::uint32_t uid = 0;
  ASSERT_TRUE(test::Eventually([&] { return platform::FindTcpListenerOwner(6173, uid); }, 30000))
      << "the second user's [::1]:6173 never showed in the socket table (no IPv6 loopback?)";
  ASSERT_EQ(uid, other.Uid());
  const std::string who = other.Name() + " (uid " + std::to_string(other.Uid()) + ")";

  TempFolder root;
  const std::string home = DataFolderWithAccounts(root);
  ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();
  HalvornRun program(home);
  ASSERT_TRUE(program.StartServing());
  const std::string log = program.LogText();
  EXPECT_NE(log.find("The link server cannot serve on port 6173: [::1] port 6173"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("port 6173 is held by " + who + "); trying again every 30 s"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("The link server listens"), std::string::npos) << log;
  // Off on 127.0.0.1 too: a link opened there meets no server rather than a
  // half of one.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(6173);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);

  holder.Stop();
  // The status tick tries it again (every 30 s).
  ASSERT_TRUE(program.WaitForLog("The link server listens on port 6173", 180000))
      << program.LogText();
  EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
  RemoveIgnoreRecord(home);
}

// What another user of the machine leaves in the owner's way never passes
// for the owner's own, and never leaves the program half-running: each row
// ends the start with exit code 1 and a message that names the cause,
// within the time a stop takes (the failed interception check ends the
// program as the menu's Exit does; it used to leave the event loop running
// and SIGTERM unheard).
TEST(HalvornProgram, AnotherUsersFilesStopTheStartWithACause) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to make another user's files";
  const std::string uid = std::to_string(nobody->pw_uid);
  struct Row {
    const char* Case;
    std::function<void(const std::string& home, const std::string& temp)> Squat;
    bool NoRuntimeFolder;
    std::string Said;
  } rows[] = {
      {"the day's log made beforehand by another user",
       [&](const std::string& home, const std::string&) {
         std::filesystem::create_directories(home + "/Log");
         const std::string day = home + "/Log/Halvorn - 01 Jan 2020.log";
         WriteFileBytes(day, "");
         ::chmod(day.c_str(), 0622);
         ::chown(day.c_str(), nobody->pw_uid, nobody->pw_gid);
       },
       false, "belongs to another user (uid " + uid + ")"},
      {"the runtime folder, and the cache folder's, made beforehand by another user",
       [&](const std::string&, const std::string& temp) {
         for (const std::string& folder :
              {temp + "/halvorn-" + std::to_string(geteuid()), temp + "/cache/halvorn-run"}) {
           std::filesystem::create_directories(folder);
           ::chmod(folder.c_str(), 0777);
           ::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid);
         }
       },
       true,
       "halvorn: cannot start: Halvorn failed mail intercept test (Cannot listen for "
       "interception requests: no runtime folder of this user's ("},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    TempFolder root;
    const std::string home = root.Sub("data");
    const std::string temp = root.Sub("tmp");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(temp);
    ::chmod(root.Path().c_str(), 0711);
    ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText()));
    ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt", ""));
    row.Squat(home, temp);
    std::vector<std::string> environment;
    if (row.NoRuntimeFolder)
      environment = {"XDG_RUNTIME_DIR=", "TMPDIR=" + temp, "XDG_CACHE_HOME=" + temp + "/cache"};
    HalvornRun program(home);
    ASSERT_TRUE(program.Start({}, environment));
    EXPECT_EQ(program.Wait(kProgramStopMs), 1) << program.Output();
    EXPECT_NE(program.Output().find(row.Said), std::string::npos) << program.Output();
    if (!row.NoRuntimeFolder) {
      EXPECT_EQ(ReadFileBytes(home + "/Log/Halvorn - 01 Jan 2020.log"), "");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home + "/Log"),
                              std::filesystem::directory_iterator()),
                1);
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(temp + "/halvorn-" + std::to_string(geteuid())));
      EXPECT_TRUE(std::filesystem::is_empty(temp + "/cache/halvorn-run"));
      // Said as it starts too (the Status tab's red line, offscreen on
      // standard error): readers under the wrapper are not protected.
      EXPECT_NE(program.Output().find("halvorn: Programs started with halvorn-intercept are not "
                                      "protected: Cannot listen for interception requests"),
                std::string::npos)
          << program.Output();
    }
    RemoveIgnoreRecord(home);
  }
}

// Where there is no runtime folder and another user made the temporary
// folder's "halvorn-<uid>" first, the program still starts: its runtime
// files go to "halvorn-run" in the user's cache folder, it says so, its
// interception check passes through the channel there, and a second start
// meets the first.
TEST(HalvornProgram, AnotherUsersTemporaryRuntimeFolderIsPassedOver) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to make another user's files";
  // Short enough that the channel fits beside the cache folder's.
  TempFolder root = TempFolder::ForSockets();
  const std::string home = root.Sub("data");
  const std::string temp = root.Sub("tmp");
  const std::string squatted = temp + "/halvorn-" + std::to_string(geteuid());
  const std::string fallback = temp + "/cache/halvorn-run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(squatted);
  ::chmod(root.Path().c_str(), 0711);
  ::chmod(squatted.c_str(), 0777);
  ASSERT_EQ(::chown(squatted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText()));
  const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=", "TMPDIR=" + temp,
                                                "XDG_CACHE_HOME=" + temp + "/cache"};
  {
    HalvornRun program(home);
    ASSERT_TRUE(program.StartServing({}, environment));
    const std::string said = squatted + " belongs to another user (uid " +
                             std::to_string(nobody->pw_uid) + "): using " + fallback + " instead";
    EXPECT_NE(program.Output().find("halvorn: runtime folder: " + said), std::string::npos)
        << program.Output();
    EXPECT_NE(program.LogText().find("Runtime folder: " + said), std::string::npos)
        << program.LogText();
    EXPECT_EQ(program.Output().find("are not protected"), std::string::npos) << program.Output();
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(fallback + "/halvorn-lsp-" + std::to_string(geteuid()) +
                                        ".key"));
    bool channel = false;
    for (const auto& entry : std::filesystem::directory_iterator(fallback))
      channel = channel || entry.is_socket();
    EXPECT_TRUE(channel) << "no interception channel in " << fallback;
    EXPECT_TRUE(std::filesystem::is_empty(squatted));
    HalvornRun second(home);
    ASSERT_TRUE(second.Start({}, environment));
    EXPECT_EQ(second.Wait(kProgramStopMs), 0) << second.Output();
    EXPECT_NE(second.Output().find("Halvorn is already running."), std::string::npos);
    EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
  }
  RemoveIgnoreRecord(home);
}

// The owner made the data folder and wrote the accounts file by hand with a
// umask of 022, as the README's set-up reads: from the start, before any
// file of it is read, the folder is the owner's alone (0700) and so is the
// file (0600), and the log names each and its modes.
TEST(HalvornProgram, AHandWrittenAccountsFileIsTheOwnersAloneFromTheStart) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  const std::string accounts = home + "/QuorAccounts.txt";
  ASSERT_TRUE(WriteFileBytes(accounts, AccountsFileText()));
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(accounts.c_str(), 0644), 0);
  HalvornRun program(home);
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.WaitForLog("The link server listens on port "))
      << program.LogText() << program.Output();
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(accounts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string log = program.LogText();
  EXPECT_NE(log.find("Data folder made the user's alone: " + home + ": mode 0755 made 0700"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Data folder made the user's alone: " + accounts + ": mode 0644 made 0600"),
            std::string::npos)
      << log;
  EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
  RemoveIgnoreRecord(home);
}

// A lock held by a process of the user's own that is no Halvorn (nothing
// answers on the socket): the second start says so and fails, instead of
// saying "already running" and ending with 0.
TEST(HalvornProgram, ALockThatNobodyAnswersForIsNoRunningInstance) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = DataFolderWithAccounts(root);
  ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();
  const std::string lock = home + "/" + SingleInstanceNameFor(home) + ".lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  HalvornRun program(home);
  ASSERT_TRUE(program.Start());
  EXPECT_EQ(program.Wait(kProgramStopMs), 1) << program.Output();
  EXPECT_EQ(program.Output().find("already running"), std::string::npos) << program.Output();
  EXPECT_NE(program.Output().find("halvorn: cannot start: the single-instance lock " + lock +
                                  " is held, but no Halvorn of this user's answered"),
            std::string::npos)
      << program.Output();
  ::close(held);
}

// A display named but out of reach (a DISPLAY left from another session)
// ends the start with exit code 1 and a message naming the display, never
// with the window toolkit's abort.
TEST(HalvornProgram, ADisplayOutOfReachEndsTheStartWithACause) {
  // X servers' abstract sockets belong to the network namespace: only a
  // socket file could serve the number inside this one.
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  int number = 917;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  TempFolder root;
  HalvornRun program(root.Sub("data"));
  ASSERT_TRUE(program.StartOn(display));
  EXPECT_EQ(program.Wait(kProgramStopMs), 1) << program.Output();
  EXPECT_NE(program.Output().find("halvorn: cannot open the display \"" + display +
                                  "\": no X server there took the connection"),
            std::string::npos)
      << program.Output();
  EXPECT_NE(program.LogText().find("Cannot open the display " + display), std::string::npos)
      << program.LogText();
}

// A link server port set in the settings is where the server listens, and
// the port the log names: never the usual one, not even before the settings
// were read. So another program holding the usual port (another user's
// Halvorn) stops no start: the settings' port moves the server out of its
// way, as the README tells the reader.
TEST(HalvornProgram, TheLogNamesTheLinkPortOfTheSettings) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  // Any HTTP answer shows who listens; curl's exit code 7 is a refused
  // connection.
  const auto answers = [](int port) {
    return RunCommand({"curl", "-s", "-o", "/dev/null", "--max-time", "20",
                       "http://127.0.0.1:" + std::to_string(port) + "/"})
               .ExitCode == 0;
  };
  for (const bool usualHeld : {false, true}) {
    SCOPED_TRACE(usualHeld ? "port 6173 held by another program" : "port 6173 free");
    TempFolder root;
    const std::string home = DataFolderWithAccounts(root);
    ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();
    ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt",
                               "[RemoteOptions]\r\nCategoryRequestPort=6199\r\n"));
    std::optional<test::HeldPort> taken;
    if (usualHeld) taken.emplace(6173);
    HalvornRun program(home);
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(program.WaitForLog("The link server listens on port "))
        << program.LogText() << program.Output();
    EXPECT_EQ(LoggedServerPort(program.LogText(), "link"), 6199) << program.LogText();
    EXPECT_TRUE(answers(6199));
    // A held port would keep curl waiting for an answer that never comes.
    if (!usualHeld) {
      EXPECT_FALSE(answers(6173));
    }
    EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
    const std::string log = program.LogText();
    EXPECT_EQ(log.find("listens on port 6173"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot serve on port"), std::string::npos) << log;
    RemoveIgnoreRecord(home);
  }
}

// With both usual ports taken, the POP3 server's retry waits beside the
// start-up and the ESMTP server's search waits for it: the POP3 server gets
// 2000 and the ESMTP server 2010, as the README tells the reader.
TEST(HalvornProgram, WithBothUsualPortsTakenEachServerGetsItsAutomaticPort) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  TempFolder root;
  const std::string home = DataFolderWithAccounts(root);
  ASSERT_FALSE(home.empty()) << "no accounts file written in " << root.Path();
  test::HeldPort pop(110);
  test::HeldPort smtp(25);
  HalvornRun program(home);
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(program.WaitForLog("The POP3 server listens on port 2000"))
      << program.LogText() << program.Output();
  ASSERT_TRUE(program.WaitForLog("The ESMTP server listens on port 2010"))
      << program.LogText() << program.Output();
  const std::vector<std::string> lines = ReaderLines(RunReader(2000));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("LOGIN +OK", 0), 0u) << lines[0];
  EXPECT_EQ(program.Signal(SIGTERM, kProgramStopMs), 0) << program.Output();
  RemoveIgnoreRecord(home);
}

}  // namespace
}  // namespace halvorn::test
