// The download against a provider that misbehaves as real ones do: a table
// of steps of a check (greeting, CAPA, USER, PASS, UIDL, LIST, RETR, DELE,
// QUIT) times answers (-ERR with or without a response code, a line cut
// before or inside the reply, a stall past the time-out, a malformed reply)
// and listings that change between checks. Every row checks one promise:
// each message reaches the store once and whole, or waits on the provider
// where the user is told; nothing of the provider's is deleted unless the
// reader had it and deleted it; one bad message holds back no other; each
// failure is logged with the provider's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/statvfs.h>

#include "foundation/files/install_folders.h"
#include "message/store/repository_test_support.h"
#include "message/store/store_files.h"
#include "support/network_namespace.h"
#include "support/scripted_tcp_server.h"
#include "support/small_file_system.h"
#include "support/store_test_support.h"
#include "transport/download_remote_mail_thread.h"
#include "transport/pop3_test_support.h"

// The tables name only the members a row sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace halvorn {
namespace {

// One misbehaviour of the provider (pop3_scripted_provider.py).
struct ProviderFault {
  int Check = 0;  // the check it happens at (1 for the first); 0: at every check
  std::string Step;
  int Message = 0;  // for RETR and DELE: the message's id; 0: any
  std::string Answer = "err";
  std::string Words;  // the reply after "-ERR ", or the malformed line
  int At = -1;        // "cut-inside" of a RETR: the bytes of the message sent first
};

// What the provider holds and does, and what the user must see.
struct ProviderRow {
  std::string Name;
  int Messages = 4;  // ids 1 to Messages
  std::vector<ProviderFault> Faults;
  int Checks = 2;
  bool Pipelining = false;
  // Messages the reader already had and deleted (us_Deleted at the start).
  std::vector<int> ReaderDeleted;
  // Messages still waiting on the provider after the last check: the user
  // is told by a notice that quotes the fault's words.
  std::vector<int> Waiting;
  // UIDLs other than "u" + id.
  std::map<int, std::string> Uidls;
  // More members of the provider's state (pop3_scripted_provider.py), for
  // listings that change between checks: "\"hide_retrieved\": true",
  // "\"other_client\": {\"2\": [3]}", "\"empty_once\": 2".
  std::string Listing;
  // Substrings the log must hold besides the faults' words.
  std::vector<std::string> Logged;
  // At the first check LIST names one message more than UIDL did (mail
  // that came between the two; its id is Messages + 1): it arrives too.
  bool ExtraInList = false;
  // A fault at every check is told in a notice (false: busy, only logged).
  bool Told = true;
  // The account's failed logins after the last check; -1: not looked at.
  int LoginFailures = -1;
  // The first check is a timed one; each later check is the one at a
  // reader's login, and the reader (poplib) then takes what is new to it,
  // keeping it on the local server or deleting it there. The messages
  // reach the reader, not merely the store, and each is fetched from the
  // provider once.
  bool ReaderLogins = false;
  bool ReaderDeletes = false;
  // Words no notice may hold (a TLS demand's notice asks for no password).
  std::string NoticeLacks;
  // The provider's line end.
  std::string LineEnd = "\r\n";
  // Messages whose RETR reply is these bytes (then the closing "."), and
  // what the store must then hold from their "Subject: p" on.
  std::map<int, std::string> Wire;
  std::map<int, std::string> Stored;
  // Words that exactly one notice holds.
  std::string NoticeOnce;
  // The check from which that notice is there (none before it); 0: not
  // looked at.
  int NoticeAt = 0;
  // The most DELE commands the provider may get in all; -1: not looked at.
  int MostDeles = -1;
  // The reader's deletions (ReaderDeleted) have left the provider after
  // the first check, whatever else failed in it.
  bool DeletedAtFirstCheck = false;
  // Halvorn restarts before each check after the first: the accounts as
  // the file has them.
  bool Restarts = false;
  // The provider keeps what the reader deleted (for ever).
  bool ProviderKeeps = false;
  // New mail (id Messages + 1) that arrives before this check under the
  // UIDL given.
  int ArrivesAt = 0;
  std::string ArrivesUidl;
  // Further new mail, one message before each of these checks (ids after
  // the one above), under the UIDL "u" + id.
  std::vector<int> MoreArriveAt;
  // Every message neither deleted by the reader nor waiting is in the
  // store after the first check.
  bool ArrivedAtFirstCheck = false;
  // The most connections one check may make to the provider; -1: not
  // looked at.
  int MostConnections = -1;
  // Messages the reader read and deleted after the provider had moved them
  // to another number (UIDLs that are message numbers): a DELE by a moved
  // number could remove another message, so they stay on the provider.
  std::vector<int> Moved;
  // Octets added to a message's body: where UIDLs are message numbers,
  // sizes are all that tells one message from another.
  std::map<int, int> Longer;
  // The reader's first login that takes mail: at the logins before it the
  // reader only looks at the headers (TOP n 0), as one set to fetch headers
  // first does, and leaves its mail untaken in Halvorn.
  int ReaderTakesFrom = 0;
};

// A mail reader (poplib, bob/secret): retrieves each message whose UIDL is
// not in the comma list of its third argument, prints its UIDL and its
// text (CR LF line ends, hexadecimal), and deletes it when its second
// argument is "delete"; with "headers", it reads only their headers.
constexpr const char* kTableReader = R"PY(
import poplib, sys
p = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=30)
p.user("bob"); p.pass_("secret")
known = set(sys.argv[3].split(","))
for l in p.uidl()[1]:
    n, u = l.decode("latin-1").split()
    if u in known:
        continue
    if sys.argv[2] == "headers":
        p.top(int(n), 0)
        continue
    text = b"".join(x + b"\r\n" for x in p.retr(int(n))[1])
    print(u, text.hex())
    if sys.argv[2] == "delete":
        p.dele(int(n))
p.quit()
)PY";

// `longer`: octets more, in a line of their own.
std::string ProviderMessage(int id, int longer = 0) {
  return "Subject: p" + std::to_string(id) + "\nMessage-Id: <" + std::to_string(id) +
         "@provider.test>\n\nbody of " + std::to_string(id) + "\n.dotted\n" +
         (longer > 0 ? std::string(static_cast<std::size_t>(longer - 1), 'x') + "\n" : "");
}

int LongerOf(const ProviderRow& row, int id) {
  const auto found = row.Longer.find(id);
  return found == row.Longer.end() ? 0 : found->second;
}

// The new mail of a row: its ids by the check it arrives before, each with
// its UIDL.
std::map<int, std::vector<std::pair<int, std::string>>> ArrivalsOf(const ProviderRow& row) {
  std::map<int, std::vector<std::pair<int, std::string>>> arrivals;
  int id = row.Messages;
  if (row.ArrivesAt > 0) arrivals[row.ArrivesAt].emplace_back(++id, row.ArrivesUidl);
  for (int check : row.MoreArriveAt) {
    ++id;
    arrivals[check].emplace_back(id, "u" + std::to_string(id));
  }
  return arrivals;
}

int ArrivalCount(const ProviderRow& row) {
  int count = 0;
  for (const auto& [check, mail] : ArrivalsOf(row)) count += static_cast<int>(mail.size());
  return count;
}

// The message as the store keeps it (CR LF, the dot taken off by the
// dialogue and given back here as the provider holds it).
std::string StoredForm(int id, int longer = 0) {
  std::string text = ProviderMessage(id, longer);
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The provider of one row, with its state file.
class ScriptedProvider {
 public:
  explicit ScriptedProvider(const ProviderRow& row) : FState(FFolder.Sub("provider.json")) {
    std::string json = "{\"messages\": [";
    const int count = row.Messages + (row.ExtraInList ? 1 : 0);
    for (int id = 1; id <= count; ++id) {
      const auto uidl = row.Uidls.find(id);
      json += (id > 1 ? "," : "") + std::string("{\"id\": ") + std::to_string(id) +
              ", \"uidl\": " +
              test::JsonText(uidl != row.Uidls.end() ? uidl->second : "u" + std::to_string(id)) +
              ", \"text\": " + test::JsonText(ProviderMessage(id, LongerOf(row, id)));
      const auto wire = row.Wire.find(id);
      if (wire != row.Wire.end()) json += ", \"wire\": " + test::JsonText(wire->second);
      json += "}";
    }
    json += "], \"faults\": [";
    for (std::size_t i = 0; i < row.Faults.size(); ++i) {
      const ProviderFault& f = row.Faults[i];
      json +=
          (i ? "," : "") + std::string("{\"check\": ") + std::to_string(f.Check) +
          ", \"step\": " + test::JsonText(f.Step) + ", \"message\": " + std::to_string(f.Message) +
          ", \"answer\": " + test::JsonText(f.Answer) + ", \"words\": " + test::JsonText(f.Words) +
          (f.At >= 0 ? ", \"at\": " + std::to_string(f.At) : std::string()) + "}";
    }
    json += "]";
    if (row.Pipelining) json += ", \"capa\": [\"UIDL\", \"PIPELINING\"]";
    if (row.ExtraInList)
      json += ", \"extra_in_list\": {\"1\": " + std::to_string(row.Messages + 1) + "}";
    const auto arrivals = ArrivalsOf(row);
    if (!arrivals.empty()) {
      json += ", \"arrives\": {";
      for (const auto& [check, mail] : arrivals) {
        json +=
            (check == arrivals.begin()->first ? "\"" : ", \"") + std::to_string(check) + "\": [";
        for (const auto& [id, uidl] : mail)
          json += (id == mail.front().first ? "" : ", ") + std::string("{\"id\": ") +
                  std::to_string(id) + ", \"uidl\": " + test::JsonText(uidl) +
                  ", \"text\": " + test::JsonText(ProviderMessage(id, LongerOf(row, id))) + "}";
        json += "]";
      }
      json += "}";
    }
    if (!row.Listing.empty()) json += ", " + row.Listing;
    json += ", \"line_end\": " + test::JsonText(row.LineEnd);
    test::WriteFileBytes(FState, json + "}");
    FServer = std::make_unique<test::ScriptedTcpServer>(
        "STATE_PATH = " + test::JsonText(FState) + "\n" +
        test::ReadFileBytes(test::DataPath("pop3_scripted_provider.py")));
  }
  bool Ok() const { return FServer->Ok(); }
  int Port() const { return FServer->Port(); }
  // The ids of a list of the state ("deleted", "retrieved").
  std::vector<int> Ids(const std::string& key) const { return Read("state[sys.argv[2]]", key); }
  // The ids of the messages the provider holds.
  std::vector<int> Held() const { return Read("[m['id'] for m in state['messages']]", ""); }
  // The connections it has taken so far.
  int Connections() const { return Read("[state.get('check', 0)]", "").at(0); }
  // The command lines the provider received.
  std::vector<std::string> Commands() const {
    const test::CommandResult listed = test::RunCommand(
        {test::PythonPath(), "-c",
         "import json,sys\nfor c, l in json.load(open(sys.argv[1])).get('commands', []):\n"
         "    print(l)\n",
         FState});
    return test::OutputLines(listed.Output);
  }

 private:
  std::vector<int> Read(const std::string& expression, const std::string& key) const {
    const test::CommandResult read = test::RunCommand(
        {test::PythonPath(), "-c",
         "import json,sys\nstate = json.load(open(sys.argv[1]))\nstate.setdefault(sys.argv[2], "
         "[])\nfor x in " +
             expression + ":\n    print(x)\n",
         FState, key.empty() ? "none" : key});
    EXPECT_EQ(read.ExitCode, 0) << read.Output;
    std::vector<int> ids;
    for (const std::string& line : test::OutputLines(read.Output)) ids.push_back(std::stoi(line));
    return ids;
  }

  test::TempFolder FFolder;
  std::string FState;
  std::unique_ptr<test::ScriptedTcpServer> FServer;
};

class DownloadFromProvider : public test::DownloadFixture {
 protected:
  // One check of every account with the line time-out given.
  bool Check(int timeOutMs) {
    auto* thread = CreateQuorThread<TDownloadRemoteMailThread>(true);
    thread->SetTimeOut(timeOutMs);
    thread->StartWithMode(dmCheckNow);
    return FinishDownload(thread);
  }

  // The copies of each provider message in the queues, by id, with their
  // texts (the file without its property and Received lines).
  std::map<int, std::vector<std::string>> Copies() {
    std::map<int, std::vector<std::string>> copies;
    for (TEmailMsgList* queue : {&Unprocessed(), &Processed(), &Held()}) {
      for (const TEmailMsgRef& msg : queue->Snapshot()) {
        // Flagged deleted, it never reaches the reader.
        if (msg->IsFlaggedDeleted()) continue;
        std::string file = test::ReadFileBytes(msg->GetFileName());
        const std::size_t at = file.find("Subject: p");
        if (at == std::string::npos) continue;
        copies[std::stoi(file.substr(at + 10))].push_back(file.substr(at));
      }
    }
    return copies;
  }

  // One login of the reader (kTableReader) through the local server in
  // `mode` ("headers", "keep", "delete"): the local UIDLs it saw join
  // `known`, the provider messages it read go to `read` by id, the notices
  // to FReadNotices.
  void ReaderSession(const std::string& mode, std::string& known,
                     std::map<int, std::vector<std::string>>& read) {
    StartServer().SetAcceptAnyLocal(true);
    const std::string output = RunClient(kTableReader, {mode, known});
    FServer.reset();
    for (const std::string& line : test::OutputLines(output)) {
      const std::size_t blank = line.find(' ');
      ASSERT_NE(blank, std::string::npos) << line;
      known += "," + line.substr(0, blank);
      const std::string text = test::BytesFromHex(line.substr(blank + 1));
      // A notice reaches the reader as mail does.
      if (text.find("From: Quorvantis POP Client") != std::string::npos) {
        FReadNotices.push_back(text);
        continue;
      }
      const std::size_t at = text.find("Subject: p");
      ASSERT_NE(at, std::string::npos) << text;
      read[std::stoi(text.substr(at + 10))].push_back(text.substr(at));
    }
  }

  // The notices in the processed-incoming queue, or that the reader took,
  // that quote the words.
  int NoticesQuoting(const std::string& words) {
    int count = static_cast<int>(
        std::count_if(FReadNotices.begin(), FReadNotices.end(),
                      [&](const std::string& text) { return text.find(words) != std::string::npos; }));
    for (const TEmailMsgRef& msg : Processed().Snapshot()) {
      if (msg->GetProperty(kPropFailureNotice).empty()) continue;
      if (test::ReadFileBytes(msg->GetFileName()).find(words) != std::string::npos) ++count;
    }
    return count;
  }

  std::vector<std::string> FReadNotices;

  // The sum of the counts of the log's "Downloaded N and deleted M" lines.
  static int DownloadedLogged() {
    int sum = 0;
    for (const test::LogRecorder::TRecord& record : test::LogRecorder::Records())
      if (record.Text.rfind("Downloaded ", 0) == 0 &&
          record.Text.find(" and deleted ") != std::string::npos)
        sum += std::stoi(record.Text.substr(11));
    return sum;
  }

  static bool Logged(const std::string& words) {
    for (const test::LogRecorder::TRecord& record : test::LogRecorder::Records())
      if (record.Text.find(words) != std::string::npos) return true;
    return false;
  }

  void RunRow(const ProviderRow& row) {
    SCOPED_TRACE(row.Name);
    test::LogRecorder log;
    ClearQueues();
    FReadNotices.clear();
    // The reader logs in as the only bob.
    if (row.ReaderLogins) GlobalLocalAccounts().Clear();
    ScriptedProvider provider(row);
    ASSERT_TRUE(provider.Ok());
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote =
        MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
    for (int id : row.ReaderDeleted) {
      const auto found = row.Uidls.find(id);
      const std::string uidl = found != row.Uidls.end() ? found->second : "u" + std::to_string(id);
      remote->SetUidlStatus(uidl, us_Deleted);
      // The size the LIST gave it when it was fetched, as the fetch notes it.
      remote->SetUidlDeletedSize(
          uidl, static_cast<int>(ProviderMessage(id, LongerOf(row, id)).size()));
    }
    const bool stalls = std::any_of(row.Faults.begin(), row.Faults.end(),
                                    [](const ProviderFault& f) { return f.Answer == "stall"; }) ||
                        row.Listing.find("drops_pipelined") != std::string::npos;
    // What reached the reader, by id; the local UIDLs it has seen.
    std::map<int, std::vector<std::string>> read;
    std::string known = "-";
    int connections = 0;
    for (int check = 1; check <= row.Checks; ++check) {
      if (row.Restarts && check > 1) {
        TQuorIniFile ini(GetAccountsFilePath());
        ASSERT_TRUE(GlobalLocalAccounts().Load(ini));
        local = GlobalLocalAccounts().GetFirstAccount();
        ASSERT_TRUE(local && local->RemoteAccounts->Count() == 1);
        remote = local->RemoteAccounts->Snapshot().front();
      }
      ASSERT_TRUE(Check(stalls ? 3000 : 20000)) << "check " << check;
      if (row.NoticeAt > 0) {
        EXPECT_EQ(NoticesQuoting(row.NoticeOnce), check < row.NoticeAt ? 0 : 1)
            << "notices quoting \"" << row.NoticeOnce << "\" after check " << check;
      }
      if (row.MostConnections >= 0) {
        const int now = provider.Connections();
        EXPECT_LE(now - connections, row.MostConnections) << "connections in check " << check;
        connections = now;
      }
      if (check == 1 && row.ArrivedAtFirstCheck) {
        const std::map<int, std::vector<std::string>> stored = Copies();
        for (int id = 1; id <= row.Messages; ++id) {
          if (std::count(row.ReaderDeleted.begin(), row.ReaderDeleted.end(), id) != 0 ||
              std::count(row.Waiting.begin(), row.Waiting.end(), id) != 0)
            continue;
          const auto found = stored.find(id);
          EXPECT_EQ(found == stored.end() ? 0u : found->second.size(), 1u)
              << "message " << id << " in the store after the first check";
        }
      }
      if (check == 1 && row.DeletedAtFirstCheck) {
        const std::vector<int> now = provider.Held();
        for (int id : row.ReaderDeleted)
          EXPECT_EQ(std::count(now.begin(), now.end(), id), 0)
              << "message " << id << " the reader deleted is on the provider after the first check";
      }
      if (!row.ReaderLogins) continue;
      // Processed as it arrives, before the reader's next login.
      MoveToProcessed();
      if (check == 1) continue;
      ReaderSession(
          check < row.ReaderTakesFrom ? "headers" : row.ReaderDeletes ? "delete" : "keep", known,
          read);
    }

    const std::set<int> readerDeleted(row.ReaderDeleted.begin(), row.ReaderDeleted.end());
    const std::set<int> waiting(row.Waiting.begin(), row.Waiting.end());
    const std::vector<int> held = provider.Held();
    const std::map<int, std::vector<std::string>> copies = row.ReaderLogins ? read : Copies();
    if (row.ReaderLogins) {
      // A reader that keeps its mail leaves one copy of each in the store;
      // one that deletes it, none.
      for (const auto& [id, stored] : Copies())
        EXPECT_EQ(stored.size(), row.ReaderDeletes ? 0u : 1u) << "message " << id << " stored";
      // Each fetched once.
      std::vector<int> retrieved = provider.Ids("retrieved");
      std::sort(retrieved.begin(), retrieved.end());
      std::vector<int> all;
      for (int id = 1; id <= row.Messages + ArrivalCount(row); ++id)
        if (readerDeleted.count(id) == 0 && waiting.count(id) == 0) all.push_back(id);
      EXPECT_EQ(retrieved, all) << "each fetched from the provider once";
    }
    const int count = row.Messages + std::max(row.ExtraInList ? 1 : 0, ArrivalCount(row));
    for (int id = 1; id <= count; ++id) {
      SCOPED_TRACE("message " + std::to_string(id));
      const auto found = copies.find(id);
      const std::size_t copiesOf = found == copies.end() ? 0 : found->second.size();
      const bool onProvider = std::count(held.begin(), held.end(), id) > 0;
      if (readerDeleted.count(id) != 0) {
        EXPECT_EQ(copiesOf, 0u) << "the reader's deleted message came again";
        EXPECT_EQ(onProvider, waiting.count(id) != 0 || row.ProviderKeeps) << "the reader's deletion";
        continue;
      }
      if (waiting.count(id) != 0) {
        EXPECT_EQ(copiesOf, 0u);
        EXPECT_TRUE(onProvider) << "waits on the provider";
        continue;
      }
      ASSERT_EQ(copiesOf, 1u) << "reaches the reader once";
      const auto stored = row.Stored.find(id);
      EXPECT_EQ(test::HexOf(found->second[0]),
                test::HexOf(stored != row.Stored.end() ? stored->second
                                                       : StoredForm(id, LongerOf(row, id))))
          << "whole";
    }
    // Nothing deleted that the reader did not have and delete.
    for (int id : provider.Ids("deleted")) {
      const bool readAndDeleted = row.ReaderDeletes && read.count(id) != 0;
      EXPECT_TRUE(readerDeleted.count(id) == 1 || readAndDeleted)
          << "message " << id << " deleted unfetched";
    }
    // Each failure in the log with the provider's words; a lasting one told
    // once.
    for (const ProviderFault& f : row.Faults) {
      if (f.Words.empty()) continue;
      EXPECT_TRUE(Logged(f.Words)) << f.Words;
      // One notice for each lasting fault of these words.
      const auto told = !row.Waiting.empty() && row.Told
                            ? std::count_if(row.Faults.begin(), row.Faults.end(),
                                            [&](const ProviderFault& g) {
                                              return g.Check == 0 && g.Words == f.Words;
                                            })
                            : 0;
      EXPECT_EQ(NoticesQuoting(f.Words), told) << f.Words;
    }
    // A message that waits for a lasting fault of its own is told once,
    // whatever the fault (a stall, a cut line: no words of the provider).
    const bool messageFault = std::any_of(row.Faults.begin(), row.Faults.end(), [](const auto& f) {
      return f.Check == 0 && (f.Step == "RETR" || f.Step == "DELE");
    });
    for (int id : row.Waiting) {
      if (!messageFault || !row.Told) break;
      const auto uidl = row.Uidls.find(id);
      const std::string text =
          "UIDL there: " + (uidl != row.Uidls.end() ? uidl->second : "u" + std::to_string(id)) + "<";
      EXPECT_EQ(NoticesQuoting(text), 1) << text;
    }
    for (const std::string& words : row.Logged) EXPECT_TRUE(Logged(words)) << words;
    if (row.LoginFailures >= 0) {
      EXPECT_EQ(remote->LoginFailures.load(), row.LoginFailures);
    }
    if (row.LoginFailures == 0) {
      EXPECT_EQ(NoticesQuoting("Bad remote POP login information."), 0);
    }
    if (!row.NoticeLacks.empty()) {
      EXPECT_EQ(NoticesQuoting(row.NoticeLacks), 0) << row.NoticeLacks;
    }
    if (!row.NoticeOnce.empty()) {
      EXPECT_EQ(NoticesQuoting(row.NoticeOnce), 1) << row.NoticeOnce;
    }
    if (row.MostDeles >= 0) {
      const std::vector<std::string> commands = provider.Commands();
      const auto deles = std::count_if(commands.begin(), commands.end(), [](const std::string& c) {
        return c.rfind("DELE", 0) == 0;
      });
      EXPECT_LE(deles, row.MostDeles) << "DELE sent without bound";
    }
    if (row.ReaderDeletes && (row.Listing.find("dele_late") != std::string::npos ||
                              row.Listing.find("uidl_numbers") != std::string::npos)) {
      // What the reader had and deleted has left the provider, unless it
      // keeps deleted mail.
      for (const auto& [id, texts] : read)
        EXPECT_EQ(std::count(held.begin(), held.end(), id),
                  row.ProviderKeeps || std::count(row.Moved.begin(), row.Moved.end(), id) != 0 ? 1
                                                                                             : 0)
            << "message " << id << " the reader deleted, on the provider";
    }

    // The next rows' checks leave this account alone.
    local->RemoteAccounts->Remove(remote.get());
  }
};

// Refused and lost replies to RETR: the message waits for the next check,
// the others arrive at once; one refused at every check is told once.
TEST_F(DownloadFromProvider, ARefusedOrLostRetrHoldsBackNoOtherMessage) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const std::string busy = "[SYS/TEMP] message store busy, try later";
  const std::string gone = "no such message";
  const ProviderRow rows[] = {
      {.Name = "refused once, first",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 1, .Words = busy}}},
      {.Name = "refused once, middle",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 2, .Words = busy}}},
      {.Name = "refused once, last",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 4, .Words = busy}}},
      {.Name = "refused once, middle, pipelined",
       .Messages = 6,
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 3, .Words = busy}},
       .Pipelining = true},
      {.Name = "refused always, middle",
       .Faults = {{.Step = "RETR", .Message = 2, .Words = gone}},
       .Checks = 4,
       .Waiting = {2}},
      {.Name = "refused always, first and last, pipelined",
       .Messages = 6,
       .Faults = {{.Step = "RETR", .Message = 1, .Words = gone},
                  {.Step = "RETR", .Message = 6, .Words = gone}},
       .Checks = 4,
       .Pipelining = true,
       .Waiting = {1, 6}},
      {.Name = "refused always, with a deletion before it",
       .Faults = {{.Step = "RETR", .Message = 3, .Words = gone}},
       .Checks = 4,
       .ReaderDeleted = {1},
       .Waiting = {3}},
      {.Name = "malformed once, middle",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 2, .Answer = "malformed",
                   .Words = "OK here it comes"}}},
      {.Name = "malformed always, middle",
       .Faults = {{.Step = "RETR", .Message = 2, .Answer = "malformed", .Words = "OK here it comes"}},
       .Checks = 4,
       .Waiting = {2}},
      {.Name = "cut inside once, middle",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 2, .Answer = "cut-inside"}},
       .Logged = {"the reply to RETR 2: the server closed the line"}},
      // Pipelined, the last RETR sent is 4: the log names the one awaited.
      {.Name = "cut inside once, middle, pipelined",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 2, .Answer = "cut-inside"}},
       .Pipelining = true,
       .Logged = {"the reply to RETR 2: the server closed the line",
                  "did not give RETR 2 of the message with Uidl u2"}},
      {.Name = "cut before, every check, middle",
       .Faults = {{.Step = "RETR", .Message = 2, .Answer = "cut-before"}},
       .Checks = 4,
       .Waiting = {2},
       .Logged = {"closed the line"}},
      {.Name = "stall once, middle",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 2, .Answer = "stall"}},
       .Logged = {"the reply to RETR 2: the server did not answer"}},
      {.Name = "stall always, middle, pipelined",
       .Faults = {{.Step = "RETR", .Message = 2, .Answer = "stall"}},
       .Checks = 4,
       .Pipelining = true,
       .Waiting = {2},
       .Logged = {"did not give RETR 2 of the message with Uidl u2"}},
      {.Name = "stall once, middle, pipelined",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 2, .Answer = "stall"}},
       .Pipelining = true,
       .Logged = {"the reply to RETR 2: the server did not answer"}},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

// Listings as providers give them: UIDLs of every printable character, a
// LIST that names a message UIDL did not (mail came between the two).
TEST_F(DownloadFromProvider, ListingsAsProvidersGiveThem) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const ProviderRow rows[] = {
      {.Name = "odd UIDLs",
       .Messages = 5,
       .Uidls = {{1, "a,b"}, {2, "\"q\"=\\x"}, {3, "[IN-USE]"}, {4, "~!#$%&'()*+-./:;<>?@^_`{|}"},
                 {5, "-ERR"}}},
      {.Name = "one more in LIST than in UIDL", .ExtraInList = true},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

// Only the provider's own line end, "." and its line end again closes a
// RETR: a "." after or before a bare LF or CR inside a message of a CR LF
// provider is text, and the messages after it arrive whole; a provider
// that ends every line with LF alone is read as ever.
TEST_F(DownloadFromProvider, OnlyTheProvidersOwnLineEndsCloseAMessage) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const std::string head = "Subject: p1\r\nMessage-Id: <1@provider.test>\r\n\r\n";
  const ProviderRow rows[] = {
      {.Name = "bare LF before a dot line",
       .Wire = {{1, head + "first part\n.\r\nsecond part line\r\n"}},
       .Stored = {{1, head + "first part\r\n.\r\nsecond part line\r\n"}}},
      {.Name = "bare CR before a dot line",
       .Wire = {{1, head + "first part\r.\r\nsecond part line\r\n"}},
       .Stored = {{1, head + "first part\r\n.\r\nsecond part line\r\n"}}},
      {.Name = "dot line ended by a bare LF",
       .Wire = {{1, head + "a\r\n.\nRETR 2\r\n"}},
       .Stored = {{1, head + "a\r\n.\r\nRETR 2\r\n"}}},
      {.Name = "stuffed line after a bare LF keeps its dots",
       .Wire = {{1, head + "a\n..\r\n..b\r\n"}},
       .Stored = {{1, head + "a\r\n..\r\n.b\r\n"}}},
      {.Name = "LF-only provider", .Pipelining = true, .LineEnd = "\n"},
      {.Name = "LF-only provider, one at a time", .LineEnd = "\n"},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

// A message past the spool size goes on into a spool file, and from there
// into its file and its backup in pieces (the size is made small here, so
// that some hundred kilobytes take the road of a message of a hundred
// megabytes): it reaches the store and the reader byte for byte, stuffed
// dots, line ends of LF alone and bare LFs past the spool size included,
// and one cut inside the spooled part leaves nothing half stored.
TEST_F(DownloadFromProvider, MessagesPastTheSpoolSizeArriveByteForByte) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  SetDownloadSpoolBytesForTests(4096);
  struct SpoolSizeBack {
    ~SpoolSizeBack() { SetDownloadSpoolBytesForTests(0); }
  } back;
  // The provider's bytes and the store's, with the provider's line end.
  auto large = [](const std::string& end, int id = 1) {
    std::pair<std::string, std::string> texts;
    auto& [wire, stored] = texts;
    const std::string n = std::to_string(id);
    wire = "Subject: p" + n + end + "Message-Id: <" + n + "@provider.test>" + end + end;
    stored = "Subject: p" + n + "\r\nMessage-Id: <" + n + "@provider.test>\r\n\r\n";
    for (int i = 0; i < 3000; ++i) {
      const std::string line = std::string(70, static_cast<char>('A' + i % 26)) + std::to_string(i);
      const bool dotted = i % 700 == 5;
      wire += (dotted ? ".." : "") + line + end;
      stored += (dotted ? "." : "") + line + "\r\n";
    }
    wire += "first part\nsecond part" + end + "last line" + end;
    stored += "first part\r\nsecond part\r\nlast line\r\n";
    return texts;
  };
  const auto [crlfWire, crlfStored] = large("\r\n");
  const auto [lfWire, lfStored] = large("\n");
  const auto [thirdWire, thirdStored] = large("\r\n", 3);
  const ProviderRow rows[] = {
      {.Name = "spooled, in the store", .Wire = {{1, crlfWire}}, .Stored = {{1, crlfStored}}},
      {.Name = "spooled, at the reader",
       .Checks = 2,
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .Wire = {{1, crlfWire}},
       .Stored = {{1, crlfStored}}},
      {.Name = "spooled, LF-only provider",
       .LineEnd = "\n",
       .Wire = {{1, lfWire}},
       .Stored = {{1, lfStored}}},
      {.Name = "spooled, cut inside the spooled part once",
       .Faults = {{.Check = 1, .Step = "RETR", .Message = 1, .Answer = "cut-inside", .At = 100000}},
       .Checks = 2,
       .Wire = {{1, crlfWire}},
       .Stored = {{1, crlfStored}}},
      // Cut inside the spool at every check while the reader's deletion
      // waits: the spool of the cut message goes with its connection, the
      // deletion is made, and the spooled message after it arrives whole.
      {.Name = "spooled, cut inside the spooled part always, the reader deleted 4",
       .Faults = {{.Step = "RETR", .Message = 1, .Answer = "cut-inside", .At = 100000}},
       .Checks = 3,
       .ReaderDeleted = {4},
       .Waiting = {1},
       .Wire = {{1, crlfWire}, {3, thirdWire}},
       .Stored = {{3, thirdStored}},
       .DeletedAtFirstCheck = true,
       .ArrivedAtFirstCheck = true},
  };
  for (const ProviderRow& row : rows) RunRow(row);
  // The raw backups of processed mail are copied from the spool too: each
  // one holds the message as the provider sent it.
  int backups = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(StoreBackupsFolder(kSingleUserName), error)) {
    const std::string text = test::ReadFileBytes(entry.path().string());
    if (text.size() < crlfStored.size() / 2) continue;
    ++backups;
    EXPECT_TRUE(text == crlfStored || text == lfStored || text == thirdStored) << entry.path();
  }
  EXPECT_GE(backups, 5) << "a backup of each spooled message stored";
}

// Listings that lose mail between a timed check and the reader's login: a
// provider that lists a message only until a POP3 session retrieved it,
// another client that reads and deletes on the same account, one empty
// listing (maintenance) and then the full one again. What the timed check
// fetched reaches the reader once, and is never fetched again.
TEST_F(DownloadFromProvider, ListingsThatLoseMailBeforeTheReadersLogin) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const ProviderRow rows[] = {
      {.Name = "hides retrieved mail, reader keeps",
       .Checks = 3,
       .Listing = "\"hide_retrieved\": true",
       .ReaderLogins = true},
      {.Name = "hides retrieved mail, reader deletes",
       .Checks = 3,
       .Listing = "\"hide_retrieved\": true",
       .ReaderLogins = true,
       .ReaderDeletes = true},
      {.Name = "another client deletes some, reader keeps",
       .Checks = 3,
       .Listing = "\"other_client\": {\"2\": [1, 3]}",
       .ReaderLogins = true},
      {.Name = "another client deletes all, reader deletes",
       .Checks = 3,
       .Listing = "\"other_client\": {\"2\": [1, 2, 3, 4]}",
       .ReaderLogins = true,
       .ReaderDeletes = true},
      {.Name = "one empty listing, reader keeps",
       .Checks = 4,
       .Listing = "\"empty_once\": 2",
       .ReaderLogins = true},
      {.Name = "one empty listing, reader deletes",
       .Checks = 4,
       .Listing = "\"empty_once\": 2",
       .ReaderLogins = true,
       .ReaderDeletes = true},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

// Refused and lost replies at the other steps of a check: a passing fault
// loses nothing and the next check fetches everything; a lasting one leaves
// the mail on the provider and is told; a busy mailbox is no wrong login.
TEST_F(DownloadFromProvider, RepliesAtTheOtherStepsOfACheck) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const std::string tls =
      "[AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS) connections.";
  const std::string apopGreeting = "\"greeting\": \"ready <1896.697170952@provider.test>\"";
  const ProviderRow rows[] = {
      {.Name = "greeting refused once",
       .Faults = {{.Check = 1, .Step = "greeting", .Words = "too many connections"}},
       .LoginFailures = 0},
      // A provider that says nothing, or hangs up, during the login is no
      // wrong login: logged, tried at the next check, never counted.
      {.Name = "greeting cut, every check",
       .Faults = {{.Step = "greeting", .Answer = "cut-before"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"waiting for the greeting: the server closed the line"},
       .LoginFailures = 0},
      {.Name = "greeting cut once",
       .Faults = {{.Check = 1, .Step = "greeting", .Answer = "cut-before"}},
       .Logged = {"waiting for the greeting: the server closed the line"},
       .LoginFailures = 0},
      {.Name = "greeting stalls once",
       .Faults = {{.Check = 1, .Step = "greeting", .Answer = "stall"}},
       .Logged = {"waiting for the greeting: the server did not answer within 3 seconds"},
       .LoginFailures = 0},
      {.Name = "CAPA unknown (RFC 1939)", .Faults = {{.Step = "CAPA"}}, .Checks = 1},
      {.Name = "CAPA cut, every check",
       .Faults = {{.Step = "CAPA", .Answer = "cut-before"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"waiting for the reply to CAPA: the server closed the line"},
       .LoginFailures = 0},
      {.Name = "CAPA stalls once",
       .Faults = {{.Check = 1, .Step = "CAPA", .Answer = "stall"}},
       .Checks = 1,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"waiting for the reply to CAPA: the server did not answer within 3 seconds"},
       .LoginFailures = 0},
      {.Name = "USER cut, every check",
       .Faults = {{.Step = "USER", .Answer = "cut-before"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"waiting for the reply to USER: the server closed the line"},
       .LoginFailures = 0},
      {.Name = "USER cut inside its reply once",
       .Faults = {{.Check = 1, .Step = "USER", .Answer = "cut-inside"}},
       .Logged = {"ended while"},
       .LoginFailures = 0},
      {.Name = "USER stalls once",
       .Faults = {{.Check = 1, .Step = "USER", .Answer = "stall"}},
       .Checks = 1,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"waiting for the reply to USER: the server did not answer within 3 seconds"},
       .LoginFailures = 0},
      {.Name = "USER refused for want of TLS",
       .Faults = {{.Step = "USER", .Words = tls}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"Halvorn cannot fetch this account's mail"},
       .LoginFailures = 5,
       .NoticeLacks = "Please enter the correct information"},
      // A provider that takes only APOP logins (its greeting's time stamp):
      // no password the user could give would help, so none is asked for.
      {.Name = "USER refused, APOP only",
       .Faults = {{.Step = "USER", .Words = "[AUTH] USER not allowed here, use APOP"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Listing = apopGreeting,
       .Logged = {"takes only APOP logins"},
       .LoginFailures = 5,
       .NoticeLacks = "Please enter the correct information"},
      {.Name = "PASS refused, APOP only",
       .Faults = {{.Step = "PASS", .Words = "[AUTH] APOP authentication required"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Listing = apopGreeting,
       .Logged = {"takes only APOP logins"},
       .LoginFailures = 5,
       .NoticeLacks = "Please enter the correct information"},
      {.Name = "USER refused once",
       .Faults = {{.Check = 1, .Step = "USER", .Words = "[SYS/PERM] account disabled"}},
       .LoginFailures = 0},
      {.Name = "PASS: mailbox in use, every check",
       .Faults = {{.Step = "PASS", .Words = "[IN-USE] Mailbox locked by another POP3 session"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Told = false,
       .LoginFailures = 0},
      {.Name = "PASS: a passing fault once",
       .Faults = {{.Check = 1, .Step = "PASS", .Words = "[SYS/TEMP] Try again later"}},
       .LoginFailures = 0},
      {.Name = "PASS: login delay once",
       .Faults = {{.Check = 1, .Step = "PASS", .Words = "[LOGIN-DELAY] wait 60 seconds"}},
       .LoginFailures = 0},
      {.Name = "PASS: wrong password, every check",
       .Faults = {{.Step = "PASS", .Words = "[AUTH] Authentication failed."}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .LoginFailures = 5},
      {.Name = "PASS refused for want of TLS, every check",
       .Faults = {{.Step = "PASS", .Words = "Plaintext logins are not allowed"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"Halvorn cannot fetch this account's mail"},
       .LoginFailures = 5,
       .NoticeLacks = "Please enter the correct information"},
      {.Name = "PASS stalls once",
       .Faults = {{.Check = 1, .Step = "PASS", .Answer = "stall"}},
       .Checks = 1,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"waiting for the reply to PASS: the server did not answer within 3 seconds"},
       .LoginFailures = 0},
      {.Name = "PASS stalls, then a check goes through",
       .Faults = {{.Check = 1, .Step = "PASS", .Answer = "stall"}},
       .LoginFailures = 0},
      {.Name = "PASS cut, every check",
       .Faults = {{.Step = "PASS", .Answer = "cut-before"}},
       .Checks = 5,
       .Waiting = {1, 2, 3, 4},
       .Logged = {"waiting for the reply to PASS: the server closed the line"},
       .LoginFailures = 0},
      {.Name = "UIDL refused once",
       .Faults = {{.Check = 1, .Step = "UIDL", .Words = "UIDL unavailable"}}},
      {.Name = "UIDL malformed once",
       .Faults = {{.Check = 1, .Step = "UIDL", .Answer = "malformed", .Words = "* UIDL"}}},
      {.Name = "UIDL cut inside once",
       .Faults = {{.Check = 1, .Step = "UIDL", .Answer = "cut-inside"}}},
      {.Name = "LIST refused once",
       .Faults = {{.Check = 1, .Step = "LIST", .Words = "LIST failed, sorry"}}},
      {.Name = "LIST stalls once",
       .Faults = {{.Check = 1, .Step = "LIST", .Answer = "stall"}},
       .Logged = {"did not answer"}},
      {.Name = "DELE refused once",
       .Faults = {{.Check = 1, .Step = "DELE", .Message = 2, .Words = "[SYS/TEMP] try later"}},
       .ReaderDeleted = {2}},
      {.Name = "DELE refused always, others go on",
       .Faults = {{.Step = "DELE", .Message = 2, .Words = "message is locked"}},
       .Checks = 4,
       .ReaderDeleted = {2, 3},
       .Waiting = {2}},
      {.Name = "DELE refused always, pipelined",
       .Messages = 6,
       .Faults = {{.Step = "DELE", .Message = 1, .Words = "message is locked"}},
       .Checks = 4,
       .Pipelining = true,
       .ReaderDeleted = {1, 4},
       .Waiting = {1}},
      {.Name = "DELE cut once",
       .Faults = {{.Check = 1, .Step = "DELE", .Message = 2, .Answer = "cut-before"}},
       .ReaderDeleted = {2},
       .Logged = {"closed the line"}},
      {.Name = "QUIT refused once",
       .Faults = {{.Check = 1, .Step = "QUIT", .Words = "some deleted messages not removed"}},
       .ReaderDeleted = {1}},
      {.Name = "QUIT cut after its deletions",
       .Faults = {{.Check = 1, .Step = "QUIT", .Answer = "cut-inside"}},
       .ReaderDeleted = {1}},
      {.Name = "QUIT stalls once",
       .Faults = {{.Check = 1, .Step = "QUIT", .Answer = "stall"}},
       .ReaderDeleted = {1},
       .Logged = {"did not answer"}},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

// A provider that answers DELE and QUIT "+OK" but goes on listing the
// message, for ever or for a session or two: the reader, which takes and
// deletes all its mail at each login, gets each message once; each is
// fetched once and deleted again at most a bounded number of times; a
// provider that keeps it is told once; the deletion shows in the end where
// the provider carries it out. With restarts between the checks too.
TEST_F(DownloadFromProvider, DeletionsTheProviderKeepsOrShowsLate) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const std::string keeps = "keeps mail that you deleted";
  const std::string numbersWait =
      "cannot tell apart from mail it already fetched or deleted there.</b><br>";
  // Each message is deleted once: a second DELE helps no provider that took
  // the first.
  const int most = 4;
  const ProviderRow rows[] = {
      {.Name = "DELE kept for ever",
       .Checks = 7,
       .Listing = "\"dele_late\": -1",
       .Logged = {"keeps mail deleted there"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeOnce = keeps,
       .MostDeles = most,
       .ProviderKeeps = true},
      {.Name = "DELE kept for ever, restarts",
       .Checks = 7,
       .Listing = "\"dele_late\": -1",
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeOnce = keeps,
       .MostDeles = most,
       .Restarts = true,
       .ProviderKeeps = true},
      {.Name = "DELE shown one session late",
       .Checks = 6,
       .Listing = "\"dele_late\": 1",
       .Logged = {"no longer lists the messages Halvorn deleted there"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .MostDeles = most},
      {.Name = "DELE shown two sessions late, restarts",
       .Checks = 7,
       .Listing = "\"dele_late\": 2",
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .MostDeles = most,
       .Restarts = true},
      {.Name = "DELE shown one session late, reader keeps some",
       .Checks = 5,
       .ReaderDeleted = {2, 3},
       .Listing = "\"dele_late\": 1",
       .NoticeLacks = keeps,
       .MostDeles = 2},
      // The provider gives the UIDL of a message it deleted to new mail of
      // another size: that is fetched, not taken for the deleted one.
      {.Name = "a deleted message's UIDL given anew",
       .Messages = 9,
       .Checks = 3,
       .ReaderDeleted = {2},
       .Logged = {"whose message (", "it is new mail"},
       .DeletedAtFirstCheck = true,
       .ArrivesAt = 2,
       .ArrivesUidl = "u2"},
      // A provider that gives message numbers as UIDLs: once the reader's
      // deletions are made, new mail takes the number (the UIDL) of a
      // deleted message; of another size, it is fetched as new.
      {.Name = "message numbers as UIDLs, new mail after the reader deleted all",
       .Messages = 9,
       .Checks = 5,
       .Listing = "\"uidl_numbers\": true",
       .Logged = {"lists the Uidl 1, whose message (", "it is new mail"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .MostDeles = 10,
       .ArrivesAt = 4,
       .ArrivesUidl = "1"},
      // The same with deletions shown a session late: the new mail, fetched
      // as number 10, moves to number 1 once the deletions show, and the
      // deletion taken under 1 was at another size. It is the message
      // fetched as 10, which the reader had, not mail given the UIDL anew.
      {.Name = "message numbers as UIDLs, DELE shown one session late, the new mail moves",
       .Messages = 9,
       .Checks = 6,
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .Logged = {"it is the message Halvorn fetched under the Uidl 10"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .MostDeles = 9,
       .ArrivesAt = 4,
       .ArrivesUidl = "10",
       .Moved = {10}},
      // The line cut before LIST answers at the check where the message
      // moves: the next check still tells it.
      {.Name = "message numbers as UIDLs, DELE shown one session late, the new mail moves, "
               "LIST cut at the check it moves",
       .Messages = 9,
       .Faults = {{.Check = 5, .Step = "LIST", .Answer = "cut-before"}},
       .Checks = 7,
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .Logged = {"it is the message Halvorn fetched under the Uidl 10"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .MostDeles = 9,
       .ArrivesAt = 4,
       .ArrivesUidl = "10",
       .Moved = {10}},
      // The line cut at the DELE of the message before the one that moved
      // (from 3 to 2: the deletion of 2 shows): the check ends there, and
      // the next one still tells the moved message.
      {.Name = "message numbers as UIDLs, DELE shown one session late, a message moves, DELE "
               "cut before it at the check it moves",
       .Messages = 3,
       .Faults = {{.Check = 3, .Step = "DELE", .Message = 1, .Answer = "cut-before"}},
       .Checks = 6,
       .ReaderDeleted = {2},
       .Uidls = {{2, "2"}},
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .Logged = {"it is the message Halvorn fetched under the Uidl 3"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .Moved = {3},
       .Longer = {{1, 10}, {2, 20}, {3, 30}}},
      // The size noted at the fetch comes through a restart.
      {.Name = "message numbers as UIDLs, DELE shown one session late, the new mail moves, "
               "restarts",
       .Messages = 9,
       .Checks = 6,
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .MostDeles = 9,
       .Restarts = true,
       .ArrivesAt = 4,
       .ArrivesUidl = "10",
       .Moved = {10}},
      // Deletions taken at two checks (the reader's deletion of 4 waited
      // before the first, the rest came after its login) reach three checks
      // of being kept at two checks: the user is told once, across restarts
      // too.
      {.Name = "DELE kept for ever, deletions taken at two checks",
       .Checks = 7,
       .ReaderDeleted = {4},
       .Listing = "\"dele_late\": -1",
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeOnce = keeps,
       .MostDeles = most,
       .ProviderKeeps = true},
      // The reader takes only the headers at first, so Halvorn still holds
      // the message it fetched under the number 3 when the provider carries
      // out the deletion of 1 and the message moves down to 2: the number 3
      // goes from the listing and from Halvorn's records. New mail takes 3
      // again, after the reader took and deleted the message, or before (it
      // is then taken for the message held under 3). A DELE 3 for the
      // reader's deletion would remove the new mail unfetched: nothing is
      // known of the message the number named, so the number is not deleted
      // and what it lists waits on the provider. At the third check that
      // such a number waits, the user is told once, of both numbers that
      // wait then.
      {.Name = "message numbers as UIDLs, DELE shown one session late, the reader takes its mail "
               "after the number went and new mail took it again",
       .Messages = 3,
       .Checks = 6,
       .ReaderDeleted = {1},
       .Waiting = {4},
       .Uidls = {{1, "1"}},
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .Logged = {"it is the message Halvorn fetched under the Uidl 2",
                  "which the mail reader deleted",
                  "number 2 (91 octets), number 3 (101 octets); they wait on the server"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeOnce = numbersWait,
       .NoticeAt = 5,
       .ArrivesAt = 4,
       .ArrivesUidl = "3",
       .Moved = {2, 3},
       .Longer = {{1, 10}, {2, 20}, {3, 30}, {4, 40}},
       .ReaderTakesFrom = 3},
      {.Name = "message numbers as UIDLs, DELE shown one session late, new mail takes the number "
               "that went before the reader takes its mail, restarts",
       .Messages = 3,
       .Checks = 7,
       .ReaderDeleted = {1},
       .Waiting = {4},
       .Uidls = {{1, "1"}},
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .Logged = {"which the mail reader deleted"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeOnce = numbersWait,
       .NoticeAt = 5,
       .Restarts = true,
       .ArrivesAt = 4,
       .ArrivesUidl = "3",
       .Moved = {2, 3},
       .Longer = {{1, 10}, {2, 20}, {3, 30}, {4, 40}},
       .ReaderTakesFrom = 5},
      {.Name = "message numbers as UIDLs, DELE kept for ever, deletions taken at two checks, "
               "restarts",
       .Checks = 7,
       .ReaderDeleted = {4},
       .Uidls = {{4, "4"}},
       .Listing = "\"uidl_numbers\": true, \"dele_late\": -1",
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeOnce = keeps,
       .MostDeles = most,
       .Restarts = true,
       .ProviderKeeps = true},
      // The reader deletes at each check, so a deletion is still pending
      // (taken, the message still listed) when the earlier ones show and
      // the message moves down to the number of one deleted before it, at
      // another size: it is the message whose deletion is pending, not mail
      // given that UIDL anew. (The last one the reader deletes moves before
      // its DELE goes, and stays as any moved message; the new mail that
      // then takes its number waits behind it, from check 6: at the third
      // check it waits, the user is told, once.)
      {.Name = "message numbers as UIDLs, DELE shown one session late, a message moves while its "
               "deletion is pending",
       .Messages = 3,
       .Checks = 10,
       .Waiting = {6},
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .Logged = {"the size of the message it took the deletion of under the Uidl 4",
                  "its deletion not yet carried out", "the user is told in a notice",
                  "number 2 (121 octets); they wait on the server (Uidl 2 for 3 checks now)"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .NoticeOnce = numbersWait,
       .NoticeAt = 8,
       .ArrivesAt = 3,
       .ArrivesUidl = "4",
       .MoreArriveAt = {4, 6},
       .Moved = {5},
       .Longer = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}}},
      {.Name = "message numbers as UIDLs, DELE shown one session late, a message moves while its "
               "deletion is pending, restarts",
       .Messages = 3,
       .Checks = 10,
       .Waiting = {6},
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .NoticeOnce = numbersWait,
       .NoticeAt = 8,
       .Restarts = true,
       .ArrivesAt = 3,
       .ArrivesUidl = "4",
       .MoreArriveAt = {4, 6},
       .Moved = {5},
       .Longer = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}}},
      // The same, and the line cut before the listing at the check the
      // notice is due: a check that lists nothing counts no wait, the
      // notice comes at the next check, once. (The reader's deletions are
      // all made before the wait begins: a DELE cut meets the move in the
      // rows above.)
      {.Name = "message numbers as UIDLs, DELE shown one session late, a message moves while its "
               "deletion is pending, LIST cut at the check the notice is due",
       .Messages = 3,
       .Faults = {{.Check = 8, .Step = "LIST", .Answer = "cut-before"}},
       .Checks = 10,
       .Waiting = {6},
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .Logged = {"closed the line"},
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .NoticeOnce = numbersWait,
       .NoticeAt = 9,
       .ArrivesAt = 3,
       .ArrivesUidl = "4",
       .MoreArriveAt = {4, 6},
       .Moved = {5},
       .Longer = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}}},
      // The messages that went and those listed have sizes in common: which
      // moved where cannot be told, and none comes twice.
      {.Name = "message numbers as UIDLs, DELE shown one session late, a message moves while its "
               "deletion is pending, sizes that cannot be told apart",
       .Messages = 3,
       .Checks = 7,
       .Listing = "\"uidl_numbers\": true, \"dele_late\": 1",
       .ReaderLogins = true,
       .ReaderDeletes = true,
       .NoticeLacks = keeps,
       .ArrivesAt = 3,
       .ArrivesUidl = "4",
       .MoreArriveAt = {4, 6},
       .Moved = {5, 6},
       .Longer = {{2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 6}}},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

// A number that waits on a provider whose UIDLs are message numbers is told
// once, at the third check it waits, and not again while it waits; a check
// at which the number names what Halvorn recorded under it ends the wait,
// and a new wait there is told anew. A notice names every number waiting
// then, and one it named brings no notice of its own when it has waited
// three checks, though the first no longer waits by then. (The record that
// the provider's moves leave, a message kept on the provider under the
// number at another size, is set here directly: "Waits" are the numbers
// recorded at another size than listed, "Changes" what a check finds
// recorded: at check c, number n at the listed size or not.)
TEST_F(DownloadFromProvider, AWaitingNumberIsToldOnceAWait) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  struct Change {
    int Check;
    const char* Number;
    bool AtListedSize;
  };
  struct Row {
    const char* Name;
    int Messages;
    std::vector<const char*> Waits;       // recorded at another size from the start
    std::vector<const char*> AtListed;    // recorded at the listed size
    std::vector<Change> Changes;
    std::vector<int> Notices;             // notices after each check
    std::string Named;                    // what the notices name, and how often
    int NamedTimes;
  };
  const std::string size = std::to_string(ProviderMessage(2).size());
  const Row rows[] = {
      {"one number waits, stops waiting at check 5, waits again from check 6", 2, {"2"}, {},
       {{5, "2", true}, {6, "2", false}}, {0, 0, 1, 1, 1, 1, 1, 2, 2},
       "number 2 (" + size + " octets)<br>", 2},
      {"a second number waits from check 2; the first stops at check 4", 3, {"2"}, {"3"},
       {{2, "3", false}, {4, "2", true}}, {0, 0, 1, 1, 1},
       "number 2 (" + size + " octets), number 3 (" + size + " octets)<br>", 1},
  };
  const std::string told =
      "cannot tell apart from mail it already fetched or deleted there.</b><br>";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    test::LogRecorder log;
    ClearQueues();
    FReadNotices.clear();
    ProviderRow listing;
    listing.Messages = row.Messages;
    listing.Listing = "\"uidl_numbers\": true";
    ScriptedProvider provider(listing);
    ASSERT_TRUE(provider.Ok());
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote =
        MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
    const int listed = static_cast<int>(ProviderMessage(2).size());
    for (const char* number : row.Waits) {
      remote->SetUidlStatus(number, us_DeletedLocal);
      remote->SetUidlDeletedSize(number, listed + 7);
    }
    for (const char* number : row.AtListed) {
      remote->SetUidlStatus(number, us_DeletedLocal);
      remote->SetUidlDeletedSize(number, listed);
    }
    for (int check = 1; check <= static_cast<int>(row.Notices.size()); ++check) {
      for (const Change& change : row.Changes)
        if (change.Check == check)
          remote->SetUidlDeletedSize(change.Number, change.AtListedSize ? listed : listed + 7);
      ASSERT_TRUE(Check(20000)) << "check " << check;
      EXPECT_EQ(NoticesQuoting(told), row.Notices[check - 1]) << "notices after check " << check;
    }
    EXPECT_EQ(NoticesQuoting(row.Named), row.NamedTimes);
    std::vector<int> all;
    for (int id = 1; id <= row.Messages; ++id) all.push_back(id);
    EXPECT_EQ(provider.Held(), all) << "the waiting messages stay on the provider";
    EXPECT_EQ(provider.Ids("retrieved"), std::vector<int>{1});
    local->RemoteAccounts->Remove(remote.get());
  }
}

// A notice of mail the provider keeps, or of numbers that wait, that the
// disk has no room for at the check it is due comes at the next check,
// once: the counts that would say the user was told are set back. (The
// records are set here directly: a deletion taken once under "u2", which
// the provider goes on listing; a number whose message Halvorn recorded at
// another size than listed.)
TEST_F(DownloadFromProvider, ANoticeTheDiskHadNoRoomForComesAtTheNextCheck) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  struct Row {
    const char* Name;
    const char* Listing;
    std::function<void(TRemoteAccount&, int listedSize)> Record;
    const char* Notice;  // words of the notice
    bool ReaderDeletes;  // the reader logs in after each check, reads and deletes
  };
  const auto keeps = [](TRemoteAccount& remote, int) {
    remote.SetUidlStatus("u2", us_Deleted);
    remote.SetUidlDeletesTaken("u2", 1);
  };
  const auto waits = [](TRemoteAccount& remote, int listed) {
    remote.SetUidlStatus("2", us_DeletedLocal);
    remote.SetUidlDeletedSize("2", listed + 7);
  };
  const char* kept = "keeps mail that you deleted";
  const char* waiting = "cannot tell apart from mail it already fetched or deleted there.</b><br>";
  const char* numbers = "\"uidl_numbers\": true";
  const Row rows[] = {
      {"the provider keeps a deleted message", "", keeps, kept, false},
      {"a number waits", numbers, waits, waiting, false},
      // The reader reads and deletes message 1 at its login before the
      // check the disk is full: that check makes the DELE, and the notice
      // reaches the reader once. (Deleting under UIDLs that are message
      // numbers would move the waiting number: the rows above say what
      // comes of that.)
      {"the provider keeps a deleted message, the reader deletes another", "", keeps, kept, true},
  };
  constexpr int kDueAt = 3;  // the check the notice is due at, with room
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    test::SmallFileSystem disk(8 * 1024 * 1024);
    if (!disk.Error().empty()) {
      GTEST_SKIP() << disk.Error();
    }
    const test::StoreOver store(disk.Sub("home"));
    test::LogRecorder log;
    ClearQueues();
    FReadNotices.clear();
    ProviderRow listing;
    listing.Messages = 2;
    listing.Listing = row.Listing;
    ScriptedProvider provider(listing);
    ASSERT_TRUE(provider.Ok());
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote =
        MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
    row.Record(*remote, static_cast<int>(ProviderMessage(2).size()));
    std::string known = "-";
    std::map<int, std::vector<std::string>> read;
    for (int check = 1; check <= kDueAt + 2; ++check) {
      if (check == kDueAt) {
        ASSERT_TRUE(disk.Fill("filler"));
      }
      ASSERT_TRUE(Check(20000)) << "check " << check;
      if (check == kDueAt) {
        EXPECT_EQ(log.Holding("Could not store the notice of the mail"), 1) << "the notice the disk refused";
        std::filesystem::remove(disk.Sub("filler"));
      }
      if (row.ReaderDeletes && check >= kDueAt - 1) {
        MoveToProcessed();
        ReaderSession("delete", known, read);
      }
      EXPECT_EQ(NoticesQuoting(row.Notice), check <= kDueAt ? 0 : 1)
          << "notices after check " << check;
    }
    if (row.ReaderDeletes) {
      EXPECT_EQ(read.size(), 1u) << "the reader read message 1 only";
      EXPECT_EQ(read[1].size(), 1u) << "once";
      EXPECT_EQ(provider.Held(), std::vector<int>{2}) << "the reader's deletion made";
    } else {
      EXPECT_EQ(provider.Held(), (std::vector<int>{1, 2})) << "the provider keeps both";
    }
    EXPECT_EQ(provider.Ids("retrieved"), std::vector<int>{1});
    local->RemoteAccounts->Remove(remote.get());
  }
}

// One message whose RETR cuts the line, stalls or gets a reply that is
// neither "+OK" nor "-ERR", at the first, a middle or the last place, once
// or at every check, while the reader deleted the others: the deletions
// leave the provider at the first check, and the failing message arrives
// once it can, or waits where the user is told.
TEST_F(DownloadFromProvider, AFailingMessageKeepsNoDeletionsOnTheProvider) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  std::vector<ProviderRow> rows;
  for (const std::string& answer : std::vector<std::string>{"cut-inside", "stall", "malformed"}) {
    for (const int failing : {1, 2, 4}) {
      for (const bool always : {false, true}) {
        ProviderRow row;
        row.Name = answer + " at " + std::to_string(failing) + (always ? ", every check" : ", once");
        row.Faults = {{.Check = always ? 0 : 1, .Step = "RETR", .Message = failing,
                       .Answer = answer, .Words = answer == "malformed" ? "OK here it comes" : ""}};
        for (int id = 1; id <= 4; ++id)
          if (id != failing) row.ReaderDeleted.push_back(id);
        row.Checks = always ? 3 : 2;
        if (always) row.Waiting = {failing};
        row.DeletedAtFirstCheck = true;
        rows.push_back(row);
      }
    }
  }
  // Pipelined, the failing one among RETRs under way; and new mail beside
  // the deletions.
  rows.push_back({.Name = "cut-inside, pipelined, new mail beside",
                  .Messages = 6,
                  .Faults = {{.Step = "RETR", .Message = 3, .Answer = "cut-inside"}},
                  .Checks = 3,
                  .Pipelining = true,
                  .ReaderDeleted = {1, 5},
                  .Waiting = {3},
                  .DeletedAtFirstCheck = true});
  for (const ProviderRow& row : rows) RunRow(row);
}

// One message whose RETR cuts the line, stalls or gets a malformed reply at
// every check holds back none of the mail after it: the check goes on in a
// new connection and that mail reaches the store in the first check, beside
// the reader's deletions and while the reader takes and deletes its mail;
// a provider that cuts every RETR gets a bounded number of connections a
// check.
TEST_F(DownloadFromProvider, MailAfterAFailingMessageArrivesInTheSameCheck) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  std::vector<ProviderRow> rows;
  for (const std::string& answer : std::vector<std::string>{"cut-inside", "stall", "malformed"}) {
    const ProviderFault fault{.Step = "RETR", .Message = 2, .Answer = answer,
                              .Words = answer == "malformed" ? "OK here it comes" : ""};
    rows.push_back({.Name = answer + " at 2 of 4",
                    .Faults = {fault},
                    .Checks = 3,
                    .Waiting = {2},
                    .ArrivedAtFirstCheck = true,
                    .MostConnections = 2});
    rows.push_back({.Name = answer + " at 2 of 5, the reader deleted 5",
                    .Messages = 5,
                    .Faults = {fault},
                    .Checks = 3,
                    .ReaderDeleted = {5},
                    .Waiting = {2},
                    .DeletedAtFirstCheck = true,
                    .ArrivedAtFirstCheck = true});
    rows.push_back({.Name = answer + " at 2 of 4, the reader takes and deletes the rest",
                    .Faults = {fault},
                    .Checks = 4,
                    .Waiting = {2},
                    .ReaderLogins = true,
                    .ReaderDeletes = true,
                    .ArrivedAtFirstCheck = true});
  }
  // The connection that goes on after the break makes the reader's
  // deletion, while the reader logs in at each later check and the program
  // restarts between checks (nothing of the check's own state survives).
  for (const std::string& answer : std::vector<std::string>{"cut-inside", "malformed"})
    rows.push_back({.Name = answer + " at 2 of 5, the reader deleted 5, logs in and restarts",
                    .Messages = 5,
                    .Faults = {{.Step = "RETR", .Message = 2, .Answer = answer}},
                    .Checks = 4,
                    .ReaderDeleted = {5},
                    .Waiting = {2},
                    .ReaderLogins = true,
                    .ReaderDeletes = true,
                    .DeletedAtFirstCheck = true,
                    .Restarts = true,
                    .ArrivedAtFirstCheck = true});
  rows.push_back({.Name = "cut-inside at 2 of 6, pipelined",
                  .Messages = 6,
                  .Faults = {{.Step = "RETR", .Message = 2, .Answer = "cut-inside"}},
                  .Checks = 3,
                  .Pipelining = true,
                  .Waiting = {2},
                  .ArrivedAtFirstCheck = true});
  // Two failing in a row: the connection that broke on 3 had stored
  // nothing, and the one after it still fetches 4 and 5.
  rows.push_back({.Name = "cut-inside at 2 and 3 of 5",
                  .Messages = 5,
                  .Faults = {{.Step = "RETR", .Message = 2, .Answer = "cut-inside"},
                             {.Step = "RETR", .Message = 3, .Answer = "cut-inside"}},
                  .Waiting = {2, 3},
                  .Told = false,
                  .ArrivedAtFirstCheck = true});
  // Every RETR cut: two connections a check, not one for each message.
  for (const std::string& answer : std::vector<std::string>{"cut-inside", "cut-before"})
    rows.push_back({.Name = answer + " at every RETR",
                    .Messages = 6,
                    .Faults = {{.Step = "RETR", .Answer = answer}},
                    .Checks = 3,
                    .Waiting = {1, 2, 3, 4, 5, 6},
                    .Logged = {"before it handed over a message"},
                    .Told = false,
                    .MostConnections = 2});
  // Every RETR cut while the reader's deletion of the last message waits:
  // the connection after the first break makes it before any RETR.
  rows.push_back({.Name = "cut-inside at every RETR, the reader deleted 10",
                  .Messages = 10,
                  .Faults = {{.Step = "RETR", .Answer = "cut-inside"}},
                  .Checks = 2,
                  .ReaderDeleted = {10},
                  .Waiting = {1, 2, 3, 4, 5, 6, 7, 8, 9},
                  .Told = false,
                  .DeletedAtFirstCheck = true,
                  .MostConnections = 4});
  for (const ProviderRow& row : rows) RunRow(row);
}

// The data folder on a disk with room for the small messages but not for
// the large second one: it stays on the provider and the user is told, the
// reader's deletion and the mail after it are made in the same check, and
// once there is room it arrives, once and whole.
TEST_F(DownloadFromProvider, AMessageTheDiskHasNoRoomForHoldsBackNoOther) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  {
    test::SmallFileSystem disk(12 * 1024 * 1024);
    if (!disk.Error().empty()) GTEST_SKIP() << disk.Error();
    const test::StoreOver store(disk.Sub("home"));
    test::LogRecorder log;

    ProviderRow row;
    row.Messages = 4;
    std::string large = "Subject: p2\r\nMessage-Id: <2@provider.test>\r\n\r\n";
    while (large.size() < 3 * 1024 * 1024) large += std::string(76, 'q') + "\r\n";
    row.Wire[2] = large;
    ScriptedProvider provider(row);
    ASSERT_TRUE(provider.Ok());
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
    remote->SetUidlStatus("u4", us_Deleted);

    // Room for the small ones, not for the large one's file beside its copy.
    struct statvfs room {};
    ASSERT_EQ(::statvfs(disk.Path().c_str(), &room), 0);
    const std::int64_t free = static_cast<std::int64_t>(room.f_bavail) * room.f_frsize;
    ASSERT_GT(free, 5 * 1024 * 1024);
    test::WriteFileBytes(disk.Sub("filler"), std::string(free - 4 * 1024 * 1024, 'f'));

    ASSERT_TRUE(Check(20000));
    std::map<int, std::vector<std::string>> copies = Copies();
    EXPECT_EQ(copies.count(2), 0u);
    for (int id : {1, 3}) {
      ASSERT_EQ(copies[id].size(), 1u) << "message " << id << " in the first check";
      EXPECT_EQ(copies[id][0], StoredForm(id)) << "message " << id;
    }
    // The summaries of the check's connections count what was stored, not
    // the message the disk refused.
    EXPECT_EQ(DownloadedLogged(), 2) << "messages the log says were downloaded";
    std::vector<int> held = provider.Held();
    EXPECT_EQ(held, (std::vector<int>{1, 2, 3})) << "the reader's deletion made, 2 kept";
    EXPECT_TRUE(Logged("No space left on device"));
    // The user hears of it: the status tick's test write finds room for a
    // small write, never for this message.
    EXPECT_EQ(NoticesQuoting("waits for room on the disk"), 1);
    EXPECT_EQ(NoticesQuoting("UIDL there: u2<"), 1);

    std::filesystem::remove(disk.Sub("filler"));
    ASSERT_TRUE(Check(20000));
    copies = Copies();
    for (int id : {1, 2, 3}) ASSERT_EQ(copies[id].size(), 1u) << "message " << id << " once";
    EXPECT_EQ(copies[2][0], large);
    EXPECT_TRUE(provider.Ids("deleted") == std::vector<int>{4});
    EXPECT_EQ(NoticesQuoting("waits for room on the disk"), 1);
    local->RemoteAccounts->Remove(remote.get());
  }
}

// A disk with no room at all: the reader's deletion is made, the check
// stops asking for mail after two messages it could not store instead of
// fetching each in a connection of its own, and the mail arrives, each
// message once, at the first check after room is made.
TEST_F(DownloadFromProvider, AFullDiskCostsAFewConnectionsACheck) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  {
    test::SmallFileSystem disk(8 * 1024 * 1024);
    if (!disk.Error().empty()) GTEST_SKIP() << disk.Error();
    const test::StoreOver store(disk.Sub("home"));
    test::LogRecorder log;

    ProviderRow row;
    row.Messages = 8;
    ScriptedProvider provider(row);
    ASSERT_TRUE(provider.Ok());
    TLocalAccountRef local = MakeLocalAccount("bob", "secret");
    TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
    remote->SetUidlStatus("u8", us_Deleted);
    ASSERT_TRUE(disk.Fill("filler"));

    ASSERT_TRUE(Check(20000));
    EXPECT_TRUE(Copies().empty());
    EXPECT_EQ(provider.Held(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_LE(provider.Connections(), 4) << "connections of a check on a full disk";
    EXPECT_TRUE(Logged("ended on a message the disk had no room for"));

    std::filesystem::remove(disk.Sub("filler"));
    ASSERT_TRUE(Check(20000));
    const std::map<int, std::vector<std::string>> copies = Copies();
    for (int id = 1; id <= 7; ++id) {
      const auto found = copies.find(id);
      ASSERT_TRUE(found != copies.end() && found->second.size() == 1u) << "message " << id;
      EXPECT_EQ(found->second[0], StoredForm(id)) << "message " << id;
    }
    local->RemoteAccounts->Remove(remote.get());
  }
}

// A provider that gives message numbers as UIDLs moves them when a message
// goes: the reader's deletion waits for the next check, and by then another
// program removed an earlier message and new mail took the deleted one's
// number. A DELE by that number would remove the new mail unfetched: its
// size tells it from the message deleted, and it is neither deleted nor
// taken for that message.
TEST_F(DownloadFromProvider, AMovedMessageNumberIsNotDeleted) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  test::LogRecorder log;
  const ProviderRow row{
      .Listing =
          "\"uidl_numbers\": true, \"other_client\": {\"2\": [1]}, \"arrives\": {\"2\": "
          "[{\"id\": 5, \"uidl\": \"5\", \"text\": " +
          test::JsonText(ProviderMessage(5) + "a longer body\n") + "}]}"};
  ScriptedProvider provider(row);
  ASSERT_TRUE(provider.Ok());
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
  ASSERT_TRUE(Check(20000));
  EXPECT_EQ(Copies().size(), 4u);
  // The reader deleted message 4.
  remote->SetUidlStatus("4", us_Deleted);
  ASSERT_TRUE(Check(20000));
  EXPECT_EQ(provider.Ids("deleted"), (std::vector<int>{}))
      << "the new mail under the moved number was deleted unfetched";
  EXPECT_EQ(provider.Held(), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_TRUE(Logged("lists message 4 under the Uidl 4 at"));
  EXPECT_TRUE(Logged("its Uidls are message numbers"));
  local->RemoteAccounts->Remove(remote.get());
}

// Messages fetched before a RETR that stalls reach the queue while the
// stall lasts, not at the time-out.
TEST_F(DownloadFromProvider, MessagesBeforeAStallAreStoredAsTheyArrive) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  ProviderRow row{.Faults = {{.Step = "RETR", .Message = 3, .Answer = "stall"}}};
  ScriptedProvider provider(row);
  ASSERT_TRUE(provider.Ok());
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
  // A wait for a reply ends at the time-out alone: the test's stall lasts
  // that long.
  auto* thread = CreateQuorThread<TDownloadRemoteMailThread>(true);
  thread->SetTimeOut(30000);
  thread->StartWithMode(dmCheckNow);
  EXPECT_TRUE(test::Eventually([&] { return Unprocessed().Count() == 2; }, 25000))
      << "waited for messages 1 and 2 to be stored while RETR 3 stalls";
  EXPECT_FALSE(thread->Suspended()) << "the check ended before the stall's time-out";
  EXPECT_TRUE(FinishDownload(thread));
  // Message 4 comes in the connection after the stall, in the same check.
  EXPECT_EQ(Unprocessed().Count(), 3) << "1, 2 and 4 stored once each";
  local->RemoteAccounts->Remove(remote.get());
}

// Halvorn's own stop while RETR stalls (the program ends, the user stops
// the check) is no refusal of the provider's: the message is not counted
// towards the notice that the provider will not give it, and the log says
// the check was stopped instead of blaming the server.
TEST_F(DownloadFromProvider, AStopDuringAStallIsNoFaultOfTheProvider) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  test::LogRecorder log;
  ProviderRow row{.Faults = {{.Step = "RETR", .Message = 2, .Answer = "stall"}}};
  ScriptedProvider provider(row);
  ASSERT_TRUE(provider.Ok());
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef remote = MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
  auto* thread = CreateQuorThread<TDownloadRemoteMailThread>(true);
  const TThreadHandle handle = thread->Handle();
  // Far above the test's length: only the stop ends the wait.
  thread->SetTimeOut(600000);
  thread->StartWithMode(dmCheckNow);
  EXPECT_TRUE(test::Eventually([&] { return Unprocessed().Count() == 1; }, 25000))
      << "waited for message 1 to be stored while RETR 2 stalls";
  thread->Terminate();
  ASSERT_TRUE(WaitThreadWithTimeout(handle, 20000, false)) << "the check did not end at the stop";
  EXPECT_TRUE(Logged("was stopped while waiting for the reply to RETR 2"));
  EXPECT_FALSE(Logged("the server closed the line"));
  EXPECT_FALSE(Logged("did not give RETR 2"));
  EXPECT_EQ(remote->UidlRefusals("u2"), 0);
  local->RemoteAccounts->Remove(remote.get());
}

// Answers real providers give beside the faults: line ends of LF alone,
// UIDLs that RFC 1939 does not allow, a line over 10 MB, PIPELINING offered
// and then lost, LOGIN-DELAY and EXPIRE in CAPA.
TEST_F(DownloadFromProvider, AnswersOfRealProviders) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const ProviderRow rows[] = {
      {.Name = "line ends of LF alone", .Listing = "\"lf_only\": true"},
      {.Name = "a UIDL of 71 characters, one with a blank, one with a control character",
       .Checks = 2,
       .Waiting = {2, 3, 4},
       .Uidls = {{2, std::string(71, 'a')}, {3, "two words"}, {4, "tab\there"}},
       .Logged = {"with a Uidl that RFC 1939 does not allow (71 characters"},
       .Told = false},
      {.Name = "a line over 10 MB",
       .Checks = 3,
       .Waiting = {2},
       .Listing = "\"long_line\": {\"id\": 2, \"bytes\": 10000100}",
       .Logged = {"line too long"},
       .NoticeOnce = "UIDL there: u2<"},
      {.Name = "PIPELINING offered, pipelined commands dropped",
       .Pipelining = true,
       .Listing = "\"drops_pipelined\": true",
       .Logged = {"did not answer the commands sent together"}},
      {.Name = "LOGIN-DELAY and EXPIRE in CAPA",
       .Listing = "\"capa\": [\"UIDL\", \"LOGIN-DELAY 900\", \"EXPIRE 30\"]",
       .Logged = {"\"LOGIN-DELAY 900\" among its capabilities",
                  "\"EXPIRE 30\" among its capabilities"}},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

// The count of checks that a provider refused a message at survives a
// restart (the accounts file): refused at two checks, then after a restart
// at a third, the user is told once, and the other messages arrived at the
// first check.
TEST_F(DownloadFromProvider, RefusalsAreCountedAcrossARestart) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  test::LogRecorder log;
  const std::string words = "message 2 is damaged on the server";
  ProviderRow row{.Faults = {{.Step = "RETR", .Message = 2, .Words = words}}};
  ScriptedProvider provider(row);
  ASSERT_TRUE(provider.Ok());
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  MakeRemoteAccount(local, "alice", "pw", "127.0.0.1", provider.Port());
  ASSERT_TRUE(Check(20000));
  EXPECT_EQ(Unprocessed().Count(), 3);
  ASSERT_TRUE(Check(20000));
  EXPECT_EQ(NoticesQuoting(words), 0);
  EXPECT_NE(test::ReadFileBytes(GetAccountsFilePath()).find("UIDLRefusals=\"u2,2\""),
            std::string::npos)
      << test::ReadFileBytes(GetAccountsFilePath());

  // A restart: the accounts as the file has them.
  TQuorIniFile ini(GetAccountsFilePath());
  ASSERT_TRUE(GlobalLocalAccounts().Load(ini));
  ASSERT_TRUE(Check(20000));
  EXPECT_EQ(NoticesQuoting(words), 1);
  ASSERT_TRUE(Check(20000));
  EXPECT_EQ(NoticesQuoting(words), 1);
  EXPECT_EQ(Unprocessed().Count(), 3);
  EXPECT_EQ(provider.Held(), (std::vector<int>{1, 2, 3, 4}));
}

// A provider that lists one UIDL for two messages: each arrives once, the
// later under a form of its own; neither is deleted while it does, not even
// when the reader deleted the one it had.
TEST_F(DownloadFromProvider, AUidlListedTwice) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  StartMailServers({});
  const ProviderRow rows[] = {
      {.Name = "both new", .Uidls = {{3, "u2"}}, .Logged = {"for more than one message"}},
      {.Name = "the reader deleted the first",
       .ReaderDeleted = {2},
       .Waiting = {2},
       .Uidls = {{3, "u2"}}},
      {.Name = "three times, pipelined",
       .Messages = 5,
       .Pipelining = true,
       .Uidls = {{3, "u1"}, {5, "u1"}}},
  };
  for (const ProviderRow& row : rows) RunRow(row);
}

}  // namespace
}  // namespace halvorn

#pragma GCC diagnostic pop
