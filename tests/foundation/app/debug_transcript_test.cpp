/*
 * Checks how a log line becomes a transcript record and reaches a viewer that listens on a Unix
 * datagram socket. Two tests call the text cutter and the record builder directly, without a
 * socket. The others share a fixture that keeps the socket under a private folder; they send with
 * TranscriptLog or TranscriptPostCommand, then drain the socket and compare what came. Settings
 * take effect through LoadTranscriptSettings, which each of these tests calls before it logs.
 * TranscriptLog is expected to return true whether or not a record was sent.
 */
#include "foundation/app/debug_transcript.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/app/log_capture.h"
#include "foundation/files/folder_test_env.h"
#include "foundation/time/clock.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/app/module_startup.h"
#include "foundation/files/registry_settings.h"
#include "foundation/text/string_list.h"
#include "platform/main_thread.h"
#include "platform/thread_identity.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::ScopedEnv;

// A text of 500 bytes passes whole; a longer one keeps its first 500 bytes behind a mark with its
// full length, which does not count the prefix. CR followed by LF becomes one mark, so CR CR LF
// gives a lone CR and then a pair. The marks can make the result longer than 500, because they
// replace breaks after the cut.
TEST(TranscriptLineTextTest, CutsLongTextsAndMarksLineBreaks) {
  const std::string sixHundred(600, 'x');
  const std::string fiveHundred(500, 'y');
  struct Row {
    std::string text;
    std::string prefix;
    std::string expected;
  } rows[] = {
      {"plain", "", "plain"},
      {"a\r\nb\nc\rd", "", "a<CRLF>b<LF>c<CR>d"},
      {"\n\r", "", "<LF><CR>"},
      {"\r\r\n", "", "<CR><CRLF>"},
      {fiveHundred, "", fiveHundred},
      {sixHundred, "", "TRUNCATED(600bytes):" + std::string(500, 'x')},
      // The prefix goes in front of the cut text, and breaks are marked last.
      {sixHundred, ".", ".TRUNCATED(600bytes):" + std::string(500, 'x')},
      // A cut between CR and LF leaves a lone CR.
      {std::string(499, 'z') + "\r\nrest", ",",
       ",TRUNCATED(505bytes):" + std::string(499, 'z') + "<CR>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    EXPECT_EQ(TranscriptLineText(row.text, row.prefix), row.expected);
  }
}

// Items are joined as comma text: one with blanks, commas or quotes is quoted as a whole, name
// included, and inner quotes are doubled.
TEST(TranscriptRecordTest, ItemsInOrderWithEmptyValuesLeftOut) {
  TTranscriptLine line;
  line.Source = "QchUdp";
  line.Text = "unknown kind 7";
  line.Level = 9;
  // Half a day comes out as 1073741823, which is half of 2147483647 with the fraction dropped.
  line.Time = 0.5;
  line.ThreadId = 3;
  // Too large for a signed 32-bit number, so a signed conversion would show up as a negative id.
  line.ProcessId = 4000000000u;
  line.ThreadCpu = 12;
  EXPECT_EQ(BuildTranscriptRecord(line),
            "S=QchUdp,\"T=unknown kind 7\",D=9,Ti=1073741823,I=3,P=4000000000,TT=12");

  // With no source the S item disappears instead of standing empty, just as E was absent above
  // without an error.
  line.Source.clear();
  line.Text = "say \"hi\",";
  line.Error = true;
  // Brings in the eight memory items as a block at the end. Their values differ from 1 to 8, so
  // two swapped figures would be noticed.
  line.HasMemory = true;
  line.TotalAllocated = 1;
  line.TotalUncommitted = 2;
  line.TotalCommitted = 3;
  line.TotalFree = 4;
  line.FreeSmall = 5;
  line.FreeBig = 6;
  line.HeldBack = 7;
  line.Overhead = 8;
  EXPECT_EQ(BuildTranscriptRecord(line),
            "\"T=say \"\"hi\"\",\",D=9,E=1,Ti=1073741823,I=3,P=4000000000,TT=12,"
            "TA=1,TU=2,TC=3,TF=4,FS=5,FB=6,UU=7,OH=8");
}

// A viewer bound at the transcript's socket in a private runtime folder.
class TranscriptViewerTest : public test::FolderEnvTest {
 protected:
  // FRuntime takes its path from FRunFolder, so the folder must stay declared before it. On the
  // way out the variable is restored first and the folder goes after it.
  TranscriptViewerTest() : FRuntime("XDG_RUNTIME_DIR", FRunFolder.Path()) {
    SetTranscriptBeepHook([this] { ++FBeeps; });
  }
  ~TranscriptViewerTest() override {
    if (FViewer >= 0) ::close(FViewer);
    // The hook holds a pointer to this object and must be gone before the object is.
    SetTranscriptBeepHook(nullptr);
    // This flag belongs to the whole program, not to the fixture, so it is cleared for the tests
    // that follow.
    InWindowProc.store(false);
    LoadTranscriptSettings();
  }

  // Binds at the path the sending code itself reports, so the environment must be set up before
  // the call. A failed ASSERT leaves only this function, not the calling test.
  void BindViewer(int receiveBuffer = 0) {
    FViewer = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(FViewer, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(FViewer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    const std::string path = TranscriptViewerSocketPath();
    // Makes sure the socket lies under the private folder, so a test can't bind where a real
    // viewer would.
    ASSERT_EQ(path.rfind(FRunFolder.Path() + "/", 0), 0u) << path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that the zeroed address keeps a closing zero byte after the path.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(FViewer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }

  // Every datagram waiting at the viewer, without waiting for more.
  std::vector<std::string> Received() {
    std::vector<std::string> result;
    // Each recv takes one whole datagram, and one that did not fit would be cut, so the buffer is
    // far larger than a record.
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(FViewer, buffer, sizeof(buffer), MSG_DONTWAIT);
      // With MSG_DONTWAIT an empty queue gives -1, which ends the loop. A closed viewer ends it
      // the same way, with an empty result.
      if (n < 0) break;
      result.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return result;
  }

  // Undoes the quoting, so tests can look up a value by name whatever characters it holds.
  static TStringList Items(const std::string& record) {
    TStringList items;
    items.SetCommaText(record);
    return items;
  }

  test::TempFolder FRunFolder = test::TempFolder::ForSockets();
  ScopedEnv FRuntime;
  int FViewer = -1;
  std::atomic<int> FBeeps{0};
};

TEST_F(TranscriptViewerTest, ViewerReceivesTheRecordOfEachLine) {
  BindViewer();
  LoadTranscriptSettings();
  const TDateTime moment = 46000.25;
  ScopedClockForTests clock(moment);
  EXPECT_TRUE(TranscriptLog("QchUdp", "first\r\nsecond\nthird", 7, false));
  EXPECT_TRUE(TranscriptLog("QchUdp", "bad", 200, true));

  const std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 2u);
  // Stops at "TT=" because the thread's processor time can't be predicted; the records are
  // therefore compared by their beginning only.
  const std::string tail = ",Ti=" + std::to_string(TimeOfDayToInt(moment)) +
                           ",I=" + std::to_string(platform::CurrentThreadId()) +
                           ",P=" + std::to_string(::getpid()) + ",TT=";
  EXPECT_EQ(got[0].rfind("S=QchUdp,T=first<CRLF>second<LF>third,D=7" + tail, 0), 0u) << got[0];
  EXPECT_EQ(got[1].rfind("S=QchUdp,T=bad,D=200,E=1" + tail, 0), 0u) << got[1];
  const TStringList items = Items(got[1]);
  // S, T, D, E, Ti, I, P and TT; the memory items are off by default, so TA reads as empty.
  EXPECT_EQ(items.Count(), 8);
  EXPECT_EQ(items.Values("TA"), "");
}

TEST_F(TranscriptViewerTest, RegistrySwitchesDecideWhatIsSentAndWhatBeeps) {
  BindViewer();
  // A line is sent when its level is above 0, the master switch is on, and it is an error or
  // errors-only is off. A beep needs an error and a beep level above 0 that the line's level
  // reaches: 4 beeps at 4, 3 does not. The beep does not depend on sending, as the last row shows.
  struct Row {
    const char* name;
    bool sendAnything, errorsOnly, memory;
    int beepLevel;
    std::uint8_t level;
    bool error;
    bool sent, beeps;
  } rows[] = {
      {"defaults", true, false, false, 0, 5, false, true, false},
      {"level 0 never", true, false, false, 0, 0, true, false, false},
      {"master switch off", false, false, false, 0, 9, true, false, false},
      {"errors only, no error", true, true, false, 1, 9, false, false, false},
      {"errors only, error", true, true, false, 0, 9, true, true, false},
      {"memory figures", true, false, true, 0, 5, false, true, false},
      {"beep at level", true, false, false, 4, 4, true, true, true},
      {"below beep level", true, false, false, 4, 3, true, true, false},
      {"beep needs error", true, false, false, 4, 9, false, true, false},
      {"beeps though not sent", false, false, false, 2, 3, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All four switches are written for each row, so nothing carries over from the row before.
    ASSERT_TRUE(RegWriteBool("Transcript", "TransSendAnything", row.sendAnything));
    ASSERT_TRUE(RegWriteBool("Transcript", "TransSendErrorsOnly", row.errorsOnly));
    ASSERT_TRUE(RegWriteBool("Transcript", "TransSendMemory", row.memory));
    ASSERT_TRUE(RegWriteInteger("Transcript", "TransBeepOnErrorLevel", row.beepLevel));
    LoadTranscriptSettings();
    FBeeps = 0;
    EXPECT_TRUE(TranscriptLog("Test", "line", row.level, row.error));
    const std::vector<std::string> got = Received();
    EXPECT_EQ(got.size(), row.sent ? 1u : 0u);
    EXPECT_EQ(FBeeps.load(), row.beeps ? 1 : 0);
    if (!got.empty()) {
      const TStringList items = Items(got[0]);
      const int memoryItems = row.memory ? 8 : 0;
      // Seven items without an error, eight with E; the memory row has 7 + 8 = 15.
      EXPECT_EQ(items.Count(), (row.error ? 8 : 7) + memoryItems) << got[0];
      if (row.memory) {
        EXPECT_EQ(items.Names(items.Count() - 8), "TA");
        EXPECT_EQ(items.Names(items.Count() - 1), "OH");
      }
    }
  }
}

TEST_F(TranscriptViewerTest, MainWindowMarksAndCommands) {
  BindViewer();
  LoadTranscriptSettings();
  // The mark put before the text depends on the thread: "." for the main thread and "," for
  // another, both only while InWindowProc is set.
  platform::MarkMainThread();
  InWindowProc.store(true);
  TranscriptLog("Main", "from main", 5, false);
  // Joined at once, so this record is queued before the next line is logged and the order below is
  // fixed.
  std::thread([] { TranscriptLog("Worker", "from worker", 5, false); }).join();
  InWindowProc.store(false);
  TranscriptLog("Main", "outside", 5, false);
  TranscriptPostCommand(0, 1);
  // The largest unsigned 32-bit value must not turn negative. Commands travel as plain text with a
  // leading "#", not as comma text.
  TranscriptPostCommand(4294967295u, 255);

  const std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(Items(got[0]).Values("T"), ".from main");
  EXPECT_EQ(Items(got[1]).Values("T"), ",from worker");
  EXPECT_EQ(Items(got[2]).Values("T"), "outside");
  EXPECT_EQ(got[3], "#1182 0 1");
  EXPECT_EQ(got[4], "#1182 4294967295 255");
}

TEST_F(TranscriptViewerTest, NoViewerMeansNothingSentAndNoFailure) {
  LoadTranscriptSettings();
  EXPECT_TRUE(TranscriptLog("Test", "nobody listens", 5, true));
  TranscriptPostCommand(0, 1);
  // A socket file left by a viewer that has gone is no viewer either.
  BindViewer();
  ::close(FViewer);
  // Keeps the destructor from closing the same number again, which could by then belong to another
  // file.
  FViewer = -1;
  EXPECT_TRUE(TranscriptLog("Test", "viewer gone", 5, true));
  TranscriptPostCommand(0, 1);
}

TEST_F(TranscriptViewerTest, SocketOfAnotherUserIsNoViewer) {
  BindViewer();
  LoadTranscriptSettings();
  const std::string path = TranscriptViewerSocketPath();
  // Changing the owner normally needs root, hence the skip. The viewer stays open and bound, so
  // only the owner can be the reason that nothing arrives.
  if (::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give the socket to another user";
  }
  EXPECT_TRUE(TranscriptLog("Test", "private", 5, false));
  TranscriptPostCommand(0, 1);
  EXPECT_TRUE(Received().empty());
  // Once the owner is right again the same socket works, and a single record shows that the
  // earlier line was dropped and not held back.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  TranscriptLog("Test", "mine again", 5, false);
  EXPECT_EQ(Received().size(), 1u);
}

// A runtime folder too deep for the viewer's socket: the socket goes to a
// short private folder in the temporary folder, where the viewer finds it.
// Where none can be had (somebody else's folder in its place), the log says
// so, naming the path, and lines are dropped quietly.
TEST_F(TranscriptViewerTest, ARuntimeFolderTooDeepForTheSocket) {
  // The 100 letters alone nearly use up the 107 bytes a socket path may have.
  const std::string deep = FRunFolder.Path() + "/" + std::string(100, 'd');
  ScopedEnv runtime("XDG_RUNTIME_DIR", deep);
  {
    std::filesystem::create_directories(FRunFolder.Sub("tmp"));
    ScopedEnv temp("TMPDIR", FRunFolder.Sub("tmp"));
    // Capture starts before the settings are loaded, because that is when the complaint about the
    // path would be logged.
    test::LogCapture log;
    LoadTranscriptSettings();
    EXPECT_FALSE(log.Contains("Socket path too long")) << log.Text();
    EXPECT_EQ(TranscriptViewerSocketPath().rfind(FRunFolder.Sub("tmp") + "/halvorn-", 0), 0u)
        << TranscriptViewerSocketPath();
    BindViewer();
    EXPECT_TRUE(TranscriptLog("Test", "deep", 5, false));
    const std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Items(got[0]).Values("T"), "deep");
  }
  // Another user's folder in its place (only root can make one here).
  const passwd* nobody = ::getpwnam("nobody");
  // A plain return and not a skip, so the first half still counts as passed.
  if (::geteuid() != 0 || nobody == nullptr) return;
  // Takes the name the first half found in the temporary folder, so the program meets this folder
  // where it would make its own.
  const std::string taken = FRunFolder.Sub("taken/halvorn-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(taken);
  ASSERT_EQ(::chown(taken.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ScopedEnv temp("TMPDIR", FRunFolder.Sub("taken"));
  // The cache and home settings are replaced as well, so that no folder of the real user can serve
  // instead.
  ScopedEnv cache("XDG_CACHE_HOME", "");
  ScopedEnv home("HOME", "relative/home");
  test::LogCapture log;
  LoadTranscriptSettings();
  const std::string path = TranscriptViewerSocketPath();
  ASSERT_GT(path.size(), 107u);
  EXPECT_TRUE(log.Contains("Socket path too long (" + std::to_string(path.size()) +
                           " bytes, at most 107): " + path))
      << log.Text();
  EXPECT_TRUE(TranscriptLog("Test", "dropped", 5, false));
}

TEST_F(TranscriptViewerTest, ViewerThatNeverReadsNeverBlocksTheSender) {
  // A small receive buffer, so the queue fills early.
  BindViewer(4096);
  LoadTranscriptSettings();
  // Below the 500-byte cut, so the text arrives unmarked and can be compared whole.
  const std::string text(400, 'q');
  // Far more than the viewer's queue holds: a blocking send would hang here.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(TranscriptLog("Flood", text, 5, false));
  const std::vector<std::string> got = Received();
  EXPECT_GT(got.size(), 0u);
  // Fewer than were sent proves that lines were dropped; the loop after it proves that those which
  // came are complete.
  EXPECT_LT(got.size(), 5000u);
  for (const std::string& record : got) EXPECT_EQ(Items(record).Values("T"), text);
}

TEST_F(TranscriptViewerTest, StackOverflowTextReachesTheHandling) {
  LoadTranscriptSettings();
  // Set before logging so that this thread counts as the main one when the text is handled.
  platform::MarkMainThread();
  int ended = 0;
  // The hook refers to a local variable and is therefore removed before the test ends. No viewer
  // is bound here, so the handling does not depend on a record being delivered.
  SetApplicationTerminateHook([&ended] { ++ended; });
  EXPECT_TRUE(TranscriptLog("Test", "EStackOverflow: Stack overflow", 5, true));
  EXPECT_TRUE(TranscriptLog("Test", "stack overflow", 5, true));  // case counts
  SetApplicationTerminateHook(nullptr);
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace halvorn
