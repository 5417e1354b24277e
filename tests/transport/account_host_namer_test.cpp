// The naming of an intercepted account's server leaves the main thread: the
// login is answered and other sessions are served while the reverse look-up
// hangs, and the server's end does not wait for it beyond a bound.
#include "transport/account_host_namer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/intercept/ip_mapping.h"
#include "foundation/net/host_names.h"
#include "message/account_hosts.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

using test::LoginSteps;
using test::Pop3Step;

constexpr const char* kServerAddress = "127.0.0.99";
constexpr const char* kServerName = "pop.example.com";
// The address the intercepted reader's connection comes from.
constexpr const char* kReaderAddress = "127.0.0.77";

// Reverse look-ups off the main thread hang until the gate opens; on the main
// thread they answer at once and are counted (none should come from a login).
struct LookupGate {
  std::mutex Lock;
  std::condition_variable Opened;
  bool Open = false;
  std::vector<std::string> Asked;  // addresses, on the worker
  std::atomic<int> Left{0};
  std::atomic<int> OnMainThread{0};

  void Release() {
    std::lock_guard<std::mutex> guard(Lock);
    Open = true;
    Opened.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> guard(Lock);
    return static_cast<int>(Asked.size());
  }
};

class AccountHostNamer : public test::Pop3Fixture {
 protected:
  void SetUp() override {
    Pop3Fixture::SetUp();
    FGate = std::make_shared<LookupGate>();
    const std::thread::id mainThread = std::this_thread::get_id();
    THostLookupsForTests seam;
    seam.Reverse = [gate = FGate, mainThread](const std::string& address, TStringList& names) {
      if (std::this_thread::get_id() == mainThread) {
        ++gate->OnMainThread;
        return dns_NoError;
      }
      {
        std::unique_lock<std::mutex> lock(gate->Lock);
        gate->Asked.push_back(address);
        // Bounded, so that a fault fails the test instead of hanging it.
        gate->Opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->Open; });
      }
      if (address == kServerAddress) names.Add(kServerName);
      ++gate->Left;
      return dns_NoError;
    };
    seam.Forward = [](const std::string& name, std::vector<std::uint32_t>& addresses) {
      if (name == kServerName) addresses.push_back(StrToIP(kServerAddress));
      return dns_NoError;
    };
    seam.Resolve = [](const std::string&, std::uint32_t& address) {
      address = 0;
      return dns_NoError;
    };
    SetHostLookupsForTests(seam);
  }

  void TearDown() override {
    // An abandoned worker may still sit in the gate.
    FGate->Release();
    FServer.reset();
    SetHostLookupsForTests({});
    IPMapping().Clear();
    Pop3Fixture::TearDown();
  }

  // bob's remote account at the server's address, its address looked up once
  // already (so the login itself has nothing left to look up but the name).
  TRemoteAccountRef MakeInterceptedAccount() {
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote = local->RemoteAccounts->Add();
    remote->SetHost(kServerAddress, false);
    remote->SetUserId("bob");
    remote->SetPassword("secret");
    remote->NewThisRun = false;
    remote->RefreshHosts();
    FGate->OnMainThread = 0;
    return remote;
  }

  // The next connection from the reader's address was redirected from the
  // server's POP3 port.
  static void MapNextReader() {
    TIPMappingEntry entry;
    // StrToIP's numbers are in wire order, as the table keeps them.
    entry.Redirected.Address = StrToIP(kReaderAddress);
    entry.Original.Address = StrToIP(kServerAddress);
    entry.Original.Port = htons(110);
    IPMapping().Add(entry);
  }

  std::vector<std::string> InterceptedLogin() {
    MapNextReader();
    std::vector<Pop3Step> steps = LoginSteps("bob", "secret");
    steps.push_back({"STAT", "1"});
    steps.push_back({"QUIT", "1"});
    return Dialogue(steps, {}, "127.0.0.1", kReaderAddress);
  }

  std::shared_ptr<LookupGate> FGate;
};

TEST_F(AccountHostNamer, AnInterceptedLoginIsAnsweredWhileTheNameIsLookedUp) {
  const TRemoteAccountRef remote = MakeInterceptedAccount();
  StartServer();

  const std::vector<std::string> first = InterceptedLogin();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[2].rfind("+OK", 0), 0u) << first[2];
  EXPECT_EQ(first[3].rfind("+OK 0 ", 0), 0u) << first[3];
  // The look-up runs, and still hangs, on the server's worker.
  ASSERT_TRUE(test::Eventually([&] { return FGate->Entered() == 1; }));
  EXPECT_EQ(FGate->OnMainThread.load(), 0);
  EXPECT_EQ(remote->GetHostText(false), kServerAddress);

  // Another session is served meanwhile.
  const std::vector<std::string> second = Dialogue({{std::nullopt, "1"},
                                                    {"USER bob", "1"},
                                                    {"PASS secret", "1"},
                                                    {"STAT", "1"},
                                                    {"QUIT", "1"}});
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[2], "+OK bob successfully logged in.");
  EXPECT_EQ(FGate->Left.load(), 0);

  FGate->Release();
  EXPECT_TRUE(test::Eventually([&] { return remote->GetHostText(false) == kServerName; }));
  EXPECT_EQ(FGate->OnMainThread.load(), 0);
  {
    std::lock_guard<std::mutex> guard(FGate->Lock);
    EXPECT_EQ(FGate->Asked, std::vector<std::string>{kServerAddress});
  }
}

// The server goes while its worker hangs in a look-up with another account
// queued (twice, kept once): the end waits a bounded time, the queued account
// is never looked up, and the abandoned worker ends cleanly once the look-up
// returns.
TEST_F(AccountHostNamer, TheServersEndDoesNotWaitForAHangingLookUp) {
  MakeInterceptedAccount();
  TPop3Server& server = StartServer();
  InterceptedLogin();
  ASSERT_TRUE(test::Eventually([&] { return FGate->Entered() == 1; }));

  TRemoteAccountRef other = GlobalLocalAccounts().GetFirstAccount()->RemoteAccounts->Add();
  other->SetHost("127.0.0.98", false);
  server.HostNamer().Add(other);
  server.HostNamer().Add(other);
  EXPECT_EQ(server.HostNamer().Pending(), 1);

  const auto start = std::chrono::steady_clock::now();
  FServer.reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(TAccountHostNamer::kStopWaitMs + 2500));

  FGate->Release();
  ASSERT_TRUE(test::Eventually([&] { return FGate->Left.load() == 1; }));
  std::lock_guard<std::mutex> guard(FGate->Lock);
  EXPECT_EQ(FGate->Asked, std::vector<std::string>{kServerAddress});
}

}  // namespace
}  // namespace halvorn
