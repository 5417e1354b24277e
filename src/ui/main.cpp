// Halvorn's entry point.
//
// One windowed process: module start-up, the single-instance guard (a second
// start hands over to the running one before anything writes the data
// folder), the data folder, the main window and its event loop, then module
// end. Where there is no display the window lives offscreen. SIGTERM, SIGINT
// and SIGHUP end the program the way the end of the desktop session does:
// the window closes without asking, the workers stop, the accounts are
// saved.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QTimer>

#include "classify/classify_module.h"
#include "foundation/app/developer_mode.h"
#include "foundation/app/log.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/data_folder_safety.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/reboot_operations.h"
#include "foundation/files/version_info.h"
#include "foundation/text/code_page_1252.h"
#include "lists/lists_module.h"
#include "message/accounts.h"
#include "message/dcc_checksums.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/main_thread.h"
#include "platform/open_file_limit.h"
#include "platform/qt_main_thread.h"
#include "platform/single_instance.h"
#include "platform/unix_socket_path.h"
#include "platform/termination_signals.h"
#include "platform/x11_windows.h"
#include "processing/processing_module.h"
#include "ui/app/halvorn_application.h"
#include "ui/main_window/main_quor_form.h"

namespace {

// How often the event loop looks whether the program was asked to end.
constexpr int kTerminationWatchMs = 250;

// The program's own switches, matched ignoring case as the program always
// has: first run, start minimised, started at log-on, developer mode.
const char* const kProgramSwitches[] = {"-FirstTimeRun", "-Minimize", "-StartupItems", "-Vostek"};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: halvorn [-h|--help] [-FirstTimeRun] [-Minimize] [-StartupItems] [-Vostek]\n"
               "\n"
               "Runs Halvorn: the local POP3 server for the mail reader, the download of\n"
               "the remote accounts and the processing of their mail. HALVORN_HOME chooses\n"
               "the data folder; otherwise it is named by Quorvantis.ini in the\n"
               "configuration folder ($XDG_CONFIG_HOME). Without a display the window is\n"
               "kept offscreen. SIGTERM, SIGINT or SIGHUP stops it.\n");
}

bool IsProgramSwitch(const std::string& argument) {
  for (const char* known : kProgramSwitches)
    if (halvorn::SameText1252(argument, known)) return true;
  return false;
}

// Creates every folder of the data folder's tree; answers them, the data
// folder first.
std::vector<std::string> CreateDataFolders() {
  using namespace halvorn;
  std::vector<std::string> folders = {GetInstallDir(), GetLogDir(), GetImagesDir()};
  for (const std::string& folder : StoreFolders(kSingleUserName)) folders.push_back(folder);
  folders.push_back(StoreJournalFolder(kSingleUserName));
  return folders;
}

// Why the program cannot keep its files in the folder; empty when it can:
// the folder exists (or can be made) and takes a new file.
std::string FolderProblem(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Made again here only to learn why it could not be made.
    if (!halvorn::CreateFolderTree(folder))
      return std::string("cannot create it: ") + std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    return "it is not a folder";
  }
  std::string probe = folder + "/.write-test-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::string("cannot write in it: ") + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

bool HasEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The window toolkit goes to X11 unless told another platform.
bool UsesX11Platform() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform == nullptr || *platform == '\0' || std::strncmp(platform, "xcb", 3) == 0;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

void EndModules() {
  halvorn::EndMessageRepositoryModule();
  halvorn::EndAccountsModule();
  halvorn::EndDccChecksumsModule();
  halvorn::EndProcessingModule();
  halvorn::FinalizeClassifyModule();
  halvorn::FinalizeListsModule();
  halvorn::EndLogModule();
  halvorn::FinalizeUtilityModule();
}

}  // namespace

int main(int argc, char** argv) {
  halvorn::platform::MarkMainThread();
  halvorn::SetCommandLine(argc, argv);

  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (!IsProgramSwitch(argument)) {
      std::fprintf(stderr, "halvorn: unknown option '%s'\n", argument.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }

  // The signals wait in their pipe until the event loop can take them.
  halvorn::platform::InstallTerminationSignals();

  // Module start-up: shared values and the log. Nothing is written yet.
  halvorn::InitializeUtilityModule(argc, argv);
  // A data folder another user may write into (or owns a file of) is not
  // used, before its log is opened: a day's log made there beforehand would
  // receive the whole log. What others could read is closed to them before
  // any file of it is read.
  std::vector<std::string> mendedModes;
  if (const std::string problem =
          halvorn::CheckDataFolderSafety(halvorn::GetInstallDir(), &mendedModes);
      !problem.empty()) {
    std::fprintf(stderr,
                 "halvorn: cannot use the data folder: %s. Only the user who runs Halvorn may "
                 "own or write anything in it.\n",
                 problem.c_str());
    halvorn::FinalizeUtilityModule();
    return 1;
  }
  halvorn::StartLogModule();
  for (const std::string& line : mendedModes)
    halvorn::Log("Main", "Data folder made the user's alone: " + line, 10, false);
  {
    // Other users' connections to the local servers hold descriptors too:
    // the reader's messages must still open.
    std::string error;
    const std::uint64_t files = halvorn::platform::RaiseOpenFileLimit(error);
    if (error.empty())
      halvorn::Log("Main", "Open files allowed: " + std::to_string(files), 5, false);
    else
      halvorn::Log("Main",
                   "The open-file limit stays at " + std::to_string(files) + ": " + error, 8,
                   true);
  }

  // Where nothing can show a window, it lives offscreen.
  const bool offscreen = !HasEnvironment("DISPLAY") && !HasEnvironment("WAYLAND_DISPLAY") &&
                         !HasEnvironment("QT_QPA_PLATFORM");
  if (offscreen) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A display named but out of reach (a DISPLAY left from another session)
  // would end the start inside the window toolkit, an abort with no word in
  // the log: say which display failed and how to start without one.
  if (std::string why; !offscreen && !HasEnvironment("WAYLAND_DISPLAY") && UsesX11Platform() &&
                       !halvorn::platform::X11DisplayOpens(why)) {
    const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    halvorn::Log("Main", "Cannot open the display " + display + ": " + why, 10, true);
    std::fprintf(stderr,
                 "halvorn: cannot open the display \"%s\": %s. Start Halvorn in the desktop "
                 "session, or unset DISPLAY to run it without a window.\n",
                 display.c_str(), why.c_str());
    halvorn::EndLogModule();
    halvorn::FinalizeUtilityModule();
    return 1;
  }
  halvorn::THalvornApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Halvorn"));
  // Hiding to the tray hides the last window; only the stop ends the loop.
  app.setQuitOnLastWindowClosed(false);
  halvorn::platform::InstallQtMainThreadHooks();
  if (halvorn::RunningOffscreen()) {
    // Nobody could close a message box: it goes to the log.
    halvorn::platform::MainThreadHooks hooks;
    hooks.ProcessMessages = [] { QCoreApplication::processEvents(); };
    hooks.ShowMessage = [](const std::string& text) {
      halvorn::Log("Main", "Message (not shown offscreen): " + text, 10, false);
    };
    halvorn::platform::SetMainThreadHooks(std::move(hooks));
  }
  halvorn::SetApplicationTerminateHook([] {
    halvorn::platform::SetApplicationTerminating(true);
    QCoreApplication::quit();
  });

  // One instance: a second start hands over to the running one, before it
  // writes anything of the data folder (the log aside). Only an instance of
  // this user's that answers is one: anything else is an error, never a
  // reason to end quietly or to run unguarded.
  halvorn::platform::SingleInstanceGuard guard(
      halvorn::SingleInstanceName(halvorn::ApplicationTitle()));
  if (!guard.Acquire()) {
    int exitCode = 0;
    if (guard.AlreadyExists() && halvorn::PostToMainFormByClass(halvorn::WM_RESTORE_WINDOW)) {
      halvorn::Log("Main", "Another instance runs: asked it to show its window", 10, false);
      std::printf("Halvorn is already running.\n");
    } else if (const std::string problem = guard.AlreadyExists()
                                               ? std::string()
                                               : FolderProblem(halvorn::GetInstallDir());
               !problem.empty()) {
      // The guard's files may live in the data folder: a folder that cannot
      // be used is the cause to name, not the lock it kept from being made.
      std::fprintf(stderr, "halvorn: cannot use the data folder: %s: %s\n",
                   halvorn::GetInstallDir().c_str(), problem.c_str());
      exitCode = 1;
    } else {
      const std::string why =
          guard.AlreadyExists()
              ? "the single-instance lock " + guard.LockPath() +
                    " is held, but no Halvorn of this user's answered"
              : guard.ErrorText();
      halvorn::Log("Main", "Cannot start: " + why, 10, true);
      std::fprintf(stderr, "halvorn: cannot start: %s\n", why.c_str());
      exitCode = 1;
    }
    halvorn::EndLogModule();
    halvorn::FinalizeUtilityModule();
    return exitCode;
  }
  if (!guard.ErrorText().empty())
    halvorn::Log("Main", "Single-instance guard: " + guard.ErrorText(), 8, true);
  // Where another user made the temporary folder's runtime folder first,
  // the runtime files go to one in the user's cache folder: say which.
  if (std::string note; !halvorn::platform::PrivateRuntimeFolder(&note).empty() && !note.empty()) {
    halvorn::Log("Main", "Runtime folder: " + note, 8, true);
    std::fprintf(stderr, "halvorn: runtime folder: %s\n", note.c_str());
  }

  // The file moves recorded for this start, before anything could cancel
  // them; then the lists, the tests, and the actions and rules.
  halvorn::ApplyRebootOperations();
  halvorn::InitializeListsModule();
  halvorn::InitializeClassifyModule();
  halvorn::StartProcessingModule();

  const std::vector<std::string> folders = CreateDataFolders();
  for (const std::string& folder : folders) {
    const std::string problem = FolderProblem(folder);
    if (problem.empty()) continue;
    std::fprintf(stderr, "halvorn: cannot use the data folder: %s: %s\n", folder.c_str(),
                 problem.c_str());
    halvorn::EndProcessingModule();
    halvorn::FinalizeClassifyModule();
    halvorn::FinalizeListsModule();
    halvorn::EndLogModule();
    halvorn::FinalizeUtilityModule();
    return 1;
  }
  const std::string& installDir = folders.front();
  // The checksum library beside the program (or in the data folder), the
  // accounts and the repository registry.
  halvorn::StartDccChecksumsModule();
  halvorn::StartAccountsModule();
  halvorn::StartMessageRepositoryModule();
  const std::string version = halvorn::GetVersionText();
  halvorn::Log("Main", "Started " + halvorn::GetProductName() + " " + version, 10, false);
  if (offscreen) halvorn::Log("Main", "No display: the window is kept offscreen", 10, false);
  std::printf("%s %s\n", halvorn::GetProductName().c_str(), version.c_str());
  std::printf("Data folder: %s\n", installDir.c_str());
  std::fflush(stdout);

  bool abandonedWorkers = false;
  std::string startupFailure;
  {
    auto form = std::make_unique<halvorn::TMainQuorForm>();
    halvorn::TMainQuorForm* window = form.get();
    app.SetExceptionHook([window](const std::exception* error) { window->AppException(error); });
    halvorn::platform::TerminationSignalWatch signalWatch([window](int signal) {
      halvorn::Log("Main", std::string("Received ") + SignalName(signal) + ": stopping", 10, false);
      window->SessionEnding();
    });
    window->FormCreate();
    if (!window->StartupStopped() && !halvorn::platform::ApplicationTerminating()) {
      if (!window->StartsInTray()) window->show();
      // An asked-for end ends the loop even where a window refused the quit
      // that asked it (a close query that asks a question nobody answers):
      // the program never runs on half stopped, deaf to SIGTERM.
      QTimer terminationWatch;
      QObject::connect(&terminationWatch, &QTimer::timeout, [] {
        if (halvorn::platform::ApplicationTerminating()) QCoreApplication::exit(0);
      });
      terminationWatch.start(kTerminationWatchMs);
      app.exec();
    }
    // The window closes (its shut-down runs unless it ran) and with it the
    // POP3 server: live sessions end as dropped lines.
    abandonedWorkers = window->AbandonedWorkersRun();
    startupFailure = window->StartupFailure();
    app.SetExceptionHook({});
    form.reset();
  }
  halvorn::Log("Main", "Stopped " + halvorn::GetProductName(), 10, false);
  // A start-up that could not go on is a failure, whoever answered its
  // question (offscreen nobody did).
  const int exitCode = startupFailure.empty() ? 0 : 1;
  if (exitCode != 0)
    std::fprintf(stderr, "halvorn: cannot start: %s (the log in %s/Log says more)\n",
                 startupFailure.c_str(), installDir.c_str());
  if (abandonedWorkers) {
    // A worker left behind may still use the queues and accounts: freeing
    // them under it would be worse than not freeing them at all.
    halvorn::EndLogModule();
    std::fflush(nullptr);
    ::_exit(exitCode);
  }
  EndModules();
  return exitCode;
}
