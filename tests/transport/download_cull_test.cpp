// Mail a provider lists no more, on the whole receiving road: a scripted
// POP3 provider (pop3_mailbox_handler.py over a mailbox the test rewrites
// between checks) and the scripted web-mail service, the download, a
// restart, and a mail reader (poplib) through the local POP3 server. Between
// a timed check and the reader's login the provider hides what a POP3
// session retrieved, another client empties the mailbox, or the provider
// answers one empty listing and then the full one again: every message
// reaches the reader once, held mail stays, and only mail the reader took
// goes with its provider's copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/intercept/ip_mapping.h"
#include "message/accounts_file.h"
#include "message/email_info.h"
#include "message/mail_providers.h"
#include "message/store/mail_store.h"
#include "support/network_namespace.h"
#include "support/scripted_tcp_server.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/pop3_test_support.h"
#include "transport/webmail_download.h"

namespace halvorn {
namespace {

using CullMessages = std::vector<std::pair<std::string, std::string>>;

// The scripted provider: its mailbox (UIDL and text of each message) is a
// JSON file the test rewrites between checks; it records every command.
class CullProvider {
 public:
  CullProvider() : FState(FFolder.Sub("mailbox.json")) {
    Write({}, "[]", "[]");
    FServer = std::make_unique<test::ScriptedTcpServer>(
        "STATE_PATH = " + test::JsonText(FState) + "\n" +
            test::ReadFileBytes(test::DataPath("pop3_mailbox_handler.py")),
        0, "127.0.0.1");
  }
  bool Ok() const { return FServer->Ok(); }
  int Port() const { return FServer->Port(); }
  // What the provider lists from now on (the record of commands and
  // deletions is kept).
  void SetMessages(const CullMessages& messages) {
    Write(messages, Json("commands"), Json("deleted"));
  }
  // The messages it holds now, and the UIDLs a QUIT deleted.
  CullMessages Messages() const {
    CullMessages messages;
    const std::vector<std::string> uidls = Items("messages", 0);
    const std::vector<std::string> texts = Items("messages", 1);
    for (std::size_t i = 0; i < uidls.size() && i < texts.size(); ++i)
      messages.push_back({uidls[i], test::BytesFromHex(texts[i])});
    return messages;
  }
  std::vector<std::string> Deleted() const { return Items("deleted", -1); }
  std::vector<std::string> Commands() const { return Items("commands", -1); }
  // How many times the message of the UIDL was fetched: each RETR's
  // number read against the listing of its session.
  std::map<std::string, int> Retrieved() const { return FRetrieved; }
  // Called after each check: the RETRs of the check's session, by UIDL,
  // given the messages it listed.
  void CountRetrieved(const CullMessages& listed) {
    const std::vector<std::string> commands = Commands();
    for (std::size_t i = FCommandsSeen; i < commands.size(); ++i) {
      if (commands[i].rfind("RETR ", 0) != 0) continue;
      const std::size_t n = static_cast<std::size_t>(std::atoi(commands[i].c_str() + 5));
      if (n >= 1 && n <= listed.size()) ++FRetrieved[listed[n - 1].first];
    }
    FCommandsSeen = commands.size();
  }
  // The UIDLs a session since the last call retrieved, by the listing.
  std::set<std::string> RetrievedSince(const CullMessages& listed, std::size_t from) const {
    std::set<std::string> uidls;
    const std::vector<std::string> commands = Commands();
    for (std::size_t i = from; i < commands.size(); ++i) {
      if (commands[i].rfind("RETR ", 0) != 0) continue;
      const std::size_t n = static_cast<std::size_t>(std::atoi(commands[i].c_str() + 5));
      if (n >= 1 && n <= listed.size()) uidls.insert(listed[n - 1].first);
    }
    return uidls;
  }
  std::size_t CommandsSeen() const { return FCommandsSeen; }

 private:
  void Write(const CullMessages& messages, const std::string& commands,
             const std::string& deleted) {
    std::string json = "{\"commands\": " + commands + ", \"deleted\": " + deleted +
                       ", \"messages\": [";
    for (std::size_t i = 0; i < messages.size(); ++i)
      json += (i ? "," : "") + std::string("[") + test::JsonText(messages[i].first) + "," +
              test::JsonText(messages[i].second) + "]";
    test::WriteFileBytes(FState, json + "]}");
  }
  std::string Json(const std::string& key) const {
    return test::RunCommand({test::PythonPath(), "-c",
                             "import json,sys\nprint(json.dumps(json.load(open(sys.argv[1]))[sys.argv[2]]))\n",
                             FState, key})
        .Output;
  }
  // The items of a list of the state file (`field` of each item, or the
  // items themselves for -1); texts as hexadecimal digits.
  std::vector<std::string> Items(const std::string& key, int field) const {
    const test::CommandResult listed = test::RunCommand(
        {test::PythonPath(), "-c",
         "import json,sys\nf=int(sys.argv[3])\nfor x in json.load(open(sys.argv[1]))[sys.argv[2]]:\n"
         "    v = x if f < 0 else x[f]\n"
         "    print(v.encode('latin-1').hex() if f == 1 else v)\n",
         FState, key, std::to_string(field)});
    return test::OutputLines(listed.Output);
  }

  test::TempFolder FFolder;
  std::string FState;
  std::unique_ptr<test::ScriptedTcpServer> FServer;
  std::map<std::string, int> FRetrieved;
  std::size_t FCommandsSeen = 0;
};

// A mail reader (poplib, bob/secret): retrieves each message whose UIDL is
// not in the comma list of its third argument, prints "UIDL SUBJECT" for
// it, and deletes it when its second argument is "delete".
constexpr const char* kCullReader = R"PY(
import poplib, sys
p = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=30)
p.user("bob"); p.pass_("secret")
known = set(sys.argv[3].split(",")) if len(sys.argv) > 3 else set()
for l in p.uidl()[1]:
    n, u = l.decode("latin-1").split()
    if u in known:
        continue
    lines = p.retr(int(n))[1]
    subject = [h[9:].decode("latin-1") for h in lines if h.startswith(b"Subject: ")][0]
    print(u, subject)
    if sys.argv[2] == "delete":
        p.dele(int(n))
p.quit()
)PY";

class ProviderCull : public test::DownloadFixture {
 protected:
  // One session of the reader; what it got, by subject (each time counted),
  // and the UIDLs it now knows.
  void ReadMail(bool deletes, std::map<std::string, int>& got, std::set<std::string>& known) {
    StartServer().SetAcceptAnyLocal(true);
    std::string list;
    for (const std::string& uidl : known) list += (list.empty() ? "" : ",") + uidl;
    const std::string output =
        RunClient(kCullReader, {deletes ? "delete" : "keep", list.empty() ? "-" : list});
    FServer.reset();
    for (const std::string& line : test::OutputLines(output)) {
      const std::size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      known.insert(line.substr(0, blank));
      ++got[line.substr(blank + 1)];
    }
  }

  // A restart: the accounts file written and read again, the queues loaded
  // from their folders, the store's recovery.
  TRemoteAccountRef Restart() {
    FServer.reset();
    EXPECT_EQ(SaveAccountsFile(GetAccountsFilePath(), "bob", false), "");
    EndMessageRepositoryModule();
    GlobalLocalAccounts().Clear();
    TQuorIniFile ini(GetAccountsFilePath());
    EXPECT_TRUE(GlobalLocalAccounts().Load(ini));
    StartMessageRepositoryModule();
    GetMailStore().Recover();
    if (GlobalLocalAccounts().Count() == 0) return nullptr;
    TLocalAccountRef local = GlobalLocalAccounts().Items(0);
    return local->RemoteAccounts->Count() > 0 ? local->RemoteAccounts->Items(0) : nullptr;
  }

  // A message of the account in the queue, saved, with its UIDL's state.
  TEmailMsgRef Stored(TEmailMsgList& queue, const std::string& subject, const std::string& uidl,
                      const TRemoteAccountRef& remote, bool taken, TUidlStatus state) {
    TEmailMsgRef msg = TEmailMsg::Create(&queue);
    msg->SetText("Subject: " + subject + "\r\n\r\nbody\r\n");
    msg->FSetUidl(uidl);
    msg->FSetSourceRemoteAccount(remote);
    if (taken) msg->SetInfoValue(TEmailInfoKey::Taken, "1");
    EXPECT_TRUE(msg->SaveToFile());
    remote->SetUidlStatus(uidl, state);
    return msg;
  }

  static std::string Text(const std::string& subject) {
    return "Subject: " + subject + "\nFrom: sender@example.com\n\nbody of " + subject + "\n";
  }
};

// What the provider does to the mailbox between the timed check and the
// reader's login.
enum class Provider {
  HidesRetrieved,  // lists a message only until a POP3 session retrieved it
  EmptiedByPhone,  // another client read and deleted every message
  EmptyOnce,       // one empty listing (maintenance), then the full one again
};

TEST_F(ProviderCull, EveryMessageReachesTheReaderOnceAndHeldMailStays) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  struct Row {
    const char* Case;
    Provider What;
    bool ReaderDeletes;  // else it leaves its mail on the server (here)
  } rows[] = {
      {"hides retrieved mail, reader deletes", Provider::HidesRetrieved, true},
      {"hides retrieved mail, reader keeps", Provider::HidesRetrieved, false},
      {"emptied by another client, reader deletes", Provider::EmptiedByPhone, true},
      {"emptied by another client, reader keeps", Provider::EmptiedByPhone, false},
      {"one empty listing, reader deletes", Provider::EmptyOnce, true},
      {"one empty listing, reader keeps", Provider::EmptyOnce, false},
  };
  // Provider UIDLs of any shape: those beginning "Quor" in any case too.
  const std::pair<std::string, std::string> a{"Quorum.0042", Text("A")};
  const std::pair<std::string, std::string> b{"quor.b", Text("B")};
  const std::pair<std::string, std::string> c{"QUORx", Text("C")};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    GlobalLocalAccounts().Clear();
    ClearQueues();
    CullProvider provider;
    ASSERT_TRUE(provider.Ok());
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote =
        MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
    // Held mail of the account, which the provider lists no more; and a
    // message the reader took (and keeps) that another client deleted.
    Stored(Held(), "Held", "held.1", remote, false, us_Downloaded);
    Stored(Processed(), "Taken", "taken.1", remote, true, us_Read);
    std::map<std::string, int> got;
    std::set<std::string> known = {"taken.1"};

    // The timed check fetches A and B.
    CullMessages listed = {a, b};
    provider.SetMessages(listed);
    ASSERT_TRUE(RunDownload());
    provider.CountRetrieved(listed);
    ASSERT_EQ(MoveToProcessed(), 2);

    // The provider lists them no more; the check at the reader's login.
    listed = {};
    provider.SetMessages(listed);
    ASSERT_TRUE(RunDownload());
    provider.CountRetrieved(listed);
    // Forgotten, never marked to stay unfetched.
    for (const std::string& uidl : {a.first, b.first})
      EXPECT_EQ(remote->GetUidlStatus(uidl), us_NonExistant) << uidl;
    ReadMail(row.ReaderDeletes, got, known);
    EXPECT_EQ(got, (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
    EXPECT_EQ(Subjects(Held()), std::vector<std::string>{"Held"});

    // A restart; then the provider lists new mail (and, after its
    // maintenance, the old again).
    remote = Restart();
    ASSERT_TRUE(remote);
    switch (row.What) {
      case Provider::HidesRetrieved:
      case Provider::EmptiedByPhone:
        listed = {c};
        break;
      case Provider::EmptyOnce:
        listed = {a, b, c};
        break;
    }
    for (int check = 0; check < 2; ++check) {
      provider.SetMessages(listed);
      const std::size_t from = provider.CommandsSeen();
      ASSERT_TRUE(RunDownload());
      provider.CountRetrieved(listed);
      MoveToProcessed();
      ReadMail(row.ReaderDeletes, got, known);
      // A provider that hides retrieved mail lists it no more.
      if (row.What == Provider::HidesRetrieved) {
        const std::set<std::string> fetched = provider.RetrievedSince(listed, from);
        CullMessages left;
        for (const auto& m : provider.Messages())
          if (fetched.count(m.first) == 0) left.push_back(m);
        listed = left;
      } else {
        listed = provider.Messages();
      }
    }
    EXPECT_EQ(got, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}}));
    // Each fetched from the provider once.
    EXPECT_EQ(provider.Retrieved(),
              (std::map<std::string, int>{{a.first, 1}, {b.first, 1}, {c.first, 1}}));
    // Held mail stays, also through the restart.
    EXPECT_EQ(Subjects(Held()), std::vector<std::string>{"Held"});
    // What a deleting reader deleted, and the provider listed again, goes
    // there too; a keeping reader's mail stays on the provider.
    std::vector<std::string> deleted = provider.Deleted();
    std::sort(deleted.begin(), deleted.end());
    std::vector<std::string> expected;
    if (row.ReaderDeletes) {
      if (row.What == Provider::EmptyOnce) expected = {a.first, b.first};
      if (row.What != Provider::HidesRetrieved) expected.push_back(c.first);
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(deleted, expected);
    // The message the reader took, whose provider copy went, went here too;
    // nothing else of the reader's.
    std::vector<std::string> left = Subjects(Processed());
    EXPECT_EQ(std::count(left.begin(), left.end(), "Taken"), 0);
    if (!row.ReaderDeletes && row.What == Provider::EmptyOnce) {
      EXPECT_EQ(left, (std::vector<std::string>{"A", "B", "C"}));
    }
  }
}

// The web-mail download: a service emptied by another client but for new
// mail (its listing culls), and one that lists nothing once (a listing with
// nothing culls nothing there) and then everything again.
TEST_F(ProviderCull, TheWebmailDownloadLosesNothingTheServiceListsNoMore) {
  struct Row {
    const char* Case;
    bool EmptiedButNew;  // else one empty listing, then the full one
    bool ReaderDeletes;
  } rows[] = {
      {"emptied but for new mail, reader deletes", true, true},
      {"emptied but for new mail, reader keeps", true, false},
      {"one empty listing, reader deletes", false, true},
      {"one empty listing, reader keeps", false, false},
  };
  auto message = [](const char* id, const char* subject) {
    return std::string(R"({"id": ")") + id + R"(", "text": "Subject: )" + subject +
           R"(\r\n\r\nbody\r\n"})";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    GlobalLocalAccounts().Clear();
    ClearQueues();
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote = MakeRemoteAccount(local, "bob", "pw", "Hotmail", 0);
    Stored(Held(), "Held", "HELD1", remote, false, us_Downloaded);
    std::map<std::string, int> got;
    std::set<std::string> known;
    // One pass over a service whose inbox holds the messages given.
    auto pass = [&](const std::vector<std::string>& inbox) {
      std::string json = R"({"user": "bob", "password": "pw", "folders": {"inbox": [)";
      for (std::size_t i = 0; i < inbox.size(); ++i) json += (i ? "," : "") + inbox[i];
      json += R"(], "deleteditems": [], "sentitems": []}})";
      test::WebmailFakeService service(json);
      ASSERT_TRUE(service.Ok()) << service.Error();
      ScopedWebmailEndpointsForTests ends(service.BaseUrl() + "/svcs/hotmail/httpmail.asp",
                                          service.BaseUrl() + "/cgi-bin/hmdata", "127.0.0.1");
      EXPECT_EQ(DownloadWebmail(remote, {}, {}, 100, &Unprocessed()), "");
      EXPECT_EQ(service.Breaches(), std::vector<std::string>{});
      MoveToProcessed();
    };
    const std::string one = message("MSG1", "one"), two = message("MSG2", "two"),
                      three = message("MSG3", "three");
    pass({one, two});
    if (row.EmptiedButNew) {
      pass({three});
      EXPECT_EQ(remote->GetUidlStatus("MSG1"), us_NonExistant);
    } else {
      pass({});
    }
    ReadMail(row.ReaderDeletes, got, known);
    remote = Restart();
    ASSERT_TRUE(remote);
    pass(row.EmptiedButNew ? std::vector<std::string>{three}
                           : std::vector<std::string>{one, two, three});
    ReadMail(row.ReaderDeletes, got, known);
    pass({three});
    ReadMail(row.ReaderDeletes, got, known);
    EXPECT_EQ(got, (std::map<std::string, int>{{"one", 1}, {"two", 1}, {"three", 1}}));
    EXPECT_EQ(Subjects(Held()), std::vector<std::string>{"Held"});
  }
}

// The program's own messages (the welcome message, a notice) keep their
// UIDLs through checks whose listings never hold them and through a
// restart, and stay with the reader that took them; their UIDLs reach no
// accounts file, the provider's (beginning "Quor" too) all do.
TEST_F(ProviderCull, OwnMessagesStayThroughChecksAndRestarts) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  CullProvider provider;
  ASSERT_TRUE(provider.Ok());
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
  for (const char* subject : {"Welcome", "Notice"}) {
    TEmailMsgRef notice = TEmailMsg::Create(nullptr);
    notice->SetText(std::string("Subject: ") + subject + "\r\n\r\nfrom the program\r\n");
    ASSERT_TRUE(GetMailStore().StoreNotice(notice, &Processed()));
  }
  provider.SetMessages({{"Quorum.0042", Text("A")}, {"quor", Text("B")}, {"QUORx", Text("C")}});
  ASSERT_TRUE(RunDownload());
  MoveToProcessed();
  std::map<std::string, int> got;
  std::set<std::string> known;
  ReadMail(false, got, known);
  EXPECT_EQ(got, (std::map<std::string, int>{
                     {"A", 1}, {"B", 1}, {"C", 1}, {"Notice", 1}, {"Welcome", 1}}));
  StartServer().SetAcceptAnyLocal(true);
  const std::map<std::string, std::string> before = UidlsBySubject();
  FServer.reset();
  ASSERT_EQ(before.size(), 5u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(RunDownload());
    remote = Restart();
    ASSERT_TRUE(remote);
    const std::string accounts = test::ReadFileBytes(GetAccountsFilePath());
    for (const char* uidl : {"Quorum.0042", "quor", "QUORx"}) {
      EXPECT_NE(accounts.find(uidl), std::string::npos) << uidl;
      EXPECT_EQ(remote->GetUidlStatus(uidl), us_Read) << uidl;
    }
    for (const char* subject : {"Welcome", "Notice"})
      EXPECT_EQ(accounts.find(before.at(subject)), std::string::npos) << subject;
    StartServer().SetAcceptAnyLocal(true);
    EXPECT_EQ(UidlsBySubject(), before);
    FServer.reset();
  }
  // The provider's mail went nowhere, and was fetched once.
  EXPECT_EQ(provider.Deleted(), std::vector<std::string>{});
  ReadMail(false, got, known);
  EXPECT_EQ(got.size(), 5u);
  for (const auto& [subject, times] : got) EXPECT_EQ(times, 1) << subject;
}

}  // namespace
}  // namespace halvorn
