// What the send thread's commits cost and when they come, under the
// recording seam of the durability mechanism: several messages go over one
// connection to an in-memory peer that notes in the recording every line it
// gets and the moment the thread reads its "250" to a message text. The
// recording then shows, per message, that the message's removal was
// flushed before the thread said anything more on the connection, and how
// many flushes that took.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/store_files.h"
#include "support/durability_recording.h"
#include "transport/send_mail_thread.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

constexpr const char* kTextAccepted = "peer: 250 to the text";
constexpr const char* kPeerGot = "peer got ";

// An SMTP server in memory that accepts everything; what it gets, and the
// thread's reading of the acceptance of each text, go into the recording.
class TRecordingPeer : public TQuorAbstractClientSocket {
 public:
  TRecordingPeer() : TQuorAbstractClientSocket("SMTPClient") {}
  ~TRecordingPeer() override { NotifyDestroy(); }
  int GetPort() const override { return FPort; }
  void SetPort(int port) override { FPort = port; }
  std::string GetHost() const override { return FHost; }
  void SetHost(const std::string& host) override { FHost = host; }
  std::uint32_t GetHostIP() const override { return 0x7F000001; }
  bool Connect() override {
    std::lock_guard<std::mutex> lock(FLock);
    FConnected = true;
    FReplies.assign({"220 peer ESMTP"});
    return true;
  }
  bool Connected() override { return FConnected; }
  bool Close() override {
    FConnected = false;
    return true;
  }
  bool ReadLn(std::string& line) override {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FConnected || FReplies.empty()) {
      FConnected = false;
      DoError("Readln Timed Out.");
      return false;
    }
    line = FReplies.front();
    FReplies.pop_front();
    if (line == kTextReply) RecordDurabilityEvent(kTextAccepted);
    return true;
  }
  bool WriteLn(const std::string& line) override {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FConnected) return false;
    const std::string verb = line.substr(0, line.find_first_of(" :"));
    RecordDurabilityEvent(kPeerGot + verb);
    if (verb == "DATA")
      FReplies.push_back("354 go ahead");
    else if (verb == "QUIT")
      FReplies.push_back("221 bye");
    else
      FReplies.push_back("250 ok");
    return true;
  }
  bool ReadAvailable(std::string&) override { return false; }
  bool WriteStream(const std::string&, const TWriteProgress&) override {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FConnected) return false;
    RecordDurabilityEvent(std::string(kPeerGot) + "the text");
    FReplies.push_back(kTextReply);
    return true;
  }

 private:
  static constexpr const char* kTextReply = "250 2.0.0 queued";
  std::mutex FLock;
  std::deque<std::string> FReplies;
  std::string FHost;
  int FPort = 25;
  bool FConnected = false;
};

class SendCommitFlushes : public test::SendThreadFixture {
 protected:
  void SetUp() override {
    test::SendThreadFixture::SetUp();
    SetSendClientFactoryForTests(
        []() -> std::unique_ptr<TQuorAbstractClientSocket> { return std::make_unique<TRecordingPeer>(); });
  }
  void TearDown() override {
    SetSendClientFactoryForTests({});
    test::SendThreadFixture::TearDown();
  }
};

// Each accepted message leaves the queue durably before the next line goes
// to the peer, with one flush: its commit is the message file's removal
// made durable, nothing more (its side record goes afterwards, unflushed).
// A regression to a flush before and after, or to a commit after the next
// command, shows here.
TEST_F(SendCommitFlushes, EachAcceptedMessageIsGoneDurablyWithOneFlushBeforeTheNextLine) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  constexpr int kMessages = 4;
  MakeSender(25, "");
  // Every other message has a side record on the disk (a UIDL, as the
  // ESMTP server's copies have); the others get theirs in memory only,
  // when the thread draws a UIDL for its log line.
  std::vector<std::string> files;
  std::vector<std::string> records;  // empty: none on the disk
  for (int i = 0; i < kMessages; ++i) {
    TEmailMsgRef msg = TEmailMsg::Create(nullptr);
    TStringList lines;
    lines.SetText(test::kRecordedMessage);
    msg->SetRawMail(lines);
    msg->SetProperty("RcptTo", "alice@example.com");
    msg->SetProperty("MailFrom", "bob@example.com");
    if (i % 2 == 0) msg->GetUidl();
    TMailStore::TBatch batch(GetMailStore());
    ASSERT_TRUE(GetMailStore().StoreOutgoing(batch, msg));
    ASSERT_EQ(batch.Commit(), "");
    files.push_back(msg->GetFileName());
    records.push_back(i % 2 == 0 ? SideRecordPath(msg->GetContentId()) : std::string());
    if (i % 2 == 0) {
      ASSERT_TRUE(FileExists(records.back())) << records.back();
    }
  }
  ASSERT_EQ(Outgoing().Count(), kMessages);

  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    ASSERT_TRUE(RunSend());
    ops = recording.Ops();
  }
  EXPECT_EQ(Outgoing().Count(), 0);
  // The recording, shown when a check fails.
  std::string shown;
  for (const TDurabilityOp& op : ops) {
    static const char* const kinds[] = {"Create", "Content", "Rename", "Remove", "Sync", "Event"};
    shown += std::string(kinds[op.Kind]) + " " +
             (op.Kind == TDurabilityOp::Event ? op.Bytes : op.Path) + "\n";
  }
  SCOPED_TRACE(shown);

  int accepted = 0;
  int totalSyncs = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].Kind == TDurabilityOp::Sync) ++totalSyncs;
    if (ops[i].Kind != TDurabilityOp::Event || ops[i].Bytes != kTextAccepted) continue;
    ++accepted;
    // From the acceptance to the next line the peer gets.
    std::vector<std::string> removed;
    int syncs = 0;
    std::size_t flushedAt = 0;  // the flush after the removal
    std::size_t k = i + 1;
    for (; k < ops.size(); ++k) {
      const TDurabilityOp& op = ops[k];
      if (op.Kind == TDurabilityOp::Event && op.Bytes.rfind(kPeerGot, 0) == 0) break;
      if (op.Kind == TDurabilityOp::Remove) removed.push_back(op.Path);
      if (op.Kind == TDurabilityOp::Sync) {
        ++syncs;
        if (!removed.empty() && flushedAt == 0) flushedAt = k;
      }
    }
    ASSERT_LT(k, ops.size()) << "nothing was said after acceptance " << accepted;
    // The message file alone, flushed.
    ASSERT_EQ(removed.size(), 1u) << "acceptance " << accepted;
    const auto sent = std::find(files.begin(), files.end(), removed[0]);
    ASSERT_NE(sent, files.end()) << removed[0] << " is no queued message";
    EXPECT_NE(flushedAt, 0u) << "acceptance " << accepted
                             << ": the removal was not durable before the next line";
    // Its side record goes later, unflushed, while the peer stores the next
    // text (or as the connection ends): never before the removal is durable.
    const std::string& record = records[static_cast<std::size_t>(sent - files.begin())];
    if (!record.empty() && flushedAt != 0) {
      std::size_t gone = 0;
      for (std::size_t r = 0; r < ops.size() && gone == 0; ++r)
        if (ops[r].Kind == TDurabilityOp::Remove && ops[r].Path == record) gone = r;
      ASSERT_NE(gone, 0u) << record << " was not removed";
      EXPECT_GT(gone, flushedAt) << record << " went before its message's removal was durable";
    }
    EXPECT_EQ(syncs, 1) << "acceptance " << accepted;
  }
  EXPECT_EQ(accepted, kMessages);
  // Nothing else flushes on the way: one flush per message sent, and no
  // file is written.
  EXPECT_EQ(totalSyncs, kMessages);
  for (const TDurabilityOp& op : ops) EXPECT_NE(op.Kind, TDurabilityOp::Create) << op.Path;
  for (const std::string& record : records) {
    if (!record.empty()) {
      EXPECT_FALSE(FileExists(record)) << record;
    }
  }
}

// The failure notices about a sent message go with it, found by the store's
// index: here they come from the disk (the queues loaded afresh), their
// texts unread, as in a mailbox the reader has not emptied for a while.
TEST_F(SendCommitFlushes, TheNoticesAboutASentMessageGoWithItFoundByTheIndex) {
  MakeSender(25, "");
  TEmailMsgRef sent = TEmailMsg::Create(nullptr);
  {
    TStringList lines;
    lines.SetText(test::kRecordedMessage);
    sent->SetRawMail(lines);
  }
  sent->SetProperty("RcptTo", "alice@example.com");
  sent->SetProperty("MailFrom", "bob@example.com");
  const std::string uidl = sent->GetUidl();
  {
    TMailStore::TBatch batch(GetMailStore());
    ASSERT_TRUE(GetMailStore().StoreOutgoing(batch, sent));
    for (const std::string& about : {uidl, std::string("another-message")}) {
      TEmailMsgRef notice = TEmailMsg::Create(nullptr);
      TStringList lines;
      lines.SetText("Subject: Failure notice about " + about + "\r\n\r\nbody\r\n");
      notice->SetRawMail(lines);
      notice->SetProperty(kPropFailureNotice, TMailStore::kSmtpFailureNotice);
      notice->SetProperty(TMailStore::kPropFailedUidl, about);
      ASSERT_TRUE(GetMailStore().StoreNotice(batch, notice, &Processed()));
    }
    ASSERT_EQ(batch.Commit(), "");
  }
  sent.reset();
  EndMessageRepositoryModule();
  StartMessageRepositoryModule();
  ASSERT_EQ(Outgoing().Count(), 1);
  ASSERT_EQ(Processed().Count(), 2);
  for (const TEmailMsgRef& msg : Processed().Snapshot()) EXPECT_FALSE(msg->IsLoaded());

  ASSERT_TRUE(RunSend());
  EXPECT_EQ(Outgoing().Count(), 0);
  const std::vector<TEmailMsgRef> left = Processed().Snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front()->GetProperty(TMailStore::kPropFailedUidl), "another-message");
}

}  // namespace
}  // namespace halvorn
