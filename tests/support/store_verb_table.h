// Shared by the tables of the mail store's verbs: a row (what it starts
// from, the verbs it calls into one batch, the queues after the commit and
// after a drop), the queues' layout on the disk as text, the run of a row
// committed or dropped and then loaded by a fresh start, and the saved
// messages the rows start from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "support/store_test_support.h"

namespace halvorn::test {

// One row of a verb table over the fixture: the messages it starts from,
// the verbs it calls into one batch (false: the row's own checks failed),
// the queues after the commit and after a drop ("UI", "PI", "UO", "PO",
// "PH", "TR" with the subjects of their files), what else must hold after
// the commit / the drop, and what a fresh start makes of the dropped
// layout (null: the same).
template <class Fixture>
struct StoreVerbRow {
  const char* Name;
  std::function<void(Fixture&)> Setup;
  std::function<bool(Fixture&, TMailStore::TBatch&)> Act;
  const char* Committed;
  const char* Dropped;
  std::function<void(Fixture&)> CheckCommitted;
  std::function<void(Fixture&)> CheckDropped;
  const char* DroppedAfterRestart = nullptr;
  // Test names show the row.
  friend void PrintTo(const StoreVerbRow& row, std::ostream* os) { *os << row.Name; }
};

// The queues as "UI[a,b] PO[c]" from the files on the disk (empty queues
// left out; a hidden file is "(hidden)", one without a subject "?").
inline std::string QueueLayoutOnDisk() {
  static const char* const kShort[kQueueCount] = {"UI", "PI", "UO", "PO", "PH", "TR"};
  std::string layout;
  for (int i = 0; i < kQueueCount; ++i) {
    const std::string folder = QueueDescription(i).Folder(kSingleUserName);
    std::vector<std::string> subjects;
    for (const std::string& name : EmlFiles(folder))
      subjects.push_back(SubjectOfFile(folder + "/" + name));
    if (subjects.empty()) continue;
    std::sort(subjects.begin(), subjects.end());
    layout += std::string(layout.empty() ? "" : " ") + kShort[i] + "[";
    for (std::size_t k = 0; k < subjects.size(); ++k) layout += (k == 0 ? "" : ",") + subjects[k];
    layout += "]";
  }
  return layout;
}

// Each queue in memory holds exactly the files of its folder (and, when
// `noneFlagged`, none of them flagged deleted).
inline void ExpectQueuesMatchTheDisk(bool noneFlagged) {
  const auto queues = GetMessageRepository(kSingleUserName)->Queues();
  for (int i = 0; i < kQueueCount; ++i) {
    const std::string folder = QueueDescription(i).Folder(kSingleUserName);
    for (const TEmailMsgRef& msg : queues[i]->Snapshot()) {
      EXPECT_EQ(FolderOfPath(msg->GetFileName()), folder) << msg->GetFileName();
      EXPECT_TRUE(FileExists(msg->GetFileName())) << msg->GetFileName();
      if (noneFlagged) {
        EXPECT_FALSE(msg->IsFlaggedDeleted()) << msg->GetFileName();
      }
    }
    EXPECT_EQ(queues[i]->Count(), static_cast<int>(EmlFiles(folder).size())) << folder;
  }
}

// The layout on the disk, with the queues in memory in step with it.
inline std::string QueueLayout() {
  ExpectQueuesMatchTheDisk(true);
  return QueueLayoutOnDisk();
}

// The fixture of a verb table: the store over a repository of one local and
// one remote account, and the messages of a row kept under their subjects.
class StoreVerbFixture : public RepositoryTest, public OneRemoteAccount {
 public:
  static TMailStore& Store() { return GetMailStore(); }
  static TMessageRepository& Repo() { return Repository(); }

  TEmailMsgRef Msg(const std::string& subject) { return FMsgs[subject]; }

  // The queues' layout on the disk, with the queues in memory in step with it.
  static std::string Layout() { return QueueLayout(); }

  // A message of the queue with the text of the subject (its Message-Id at
  // `domain`) and the properties, filled further by `fill`, saved and kept
  // under its subject.
  TEmailMsgRef SaveMessage(TEmailMsgList* queue, const std::string& subject,
                           const std::string& domain,
                           const std::function<void(const TEmailMsgRef&)>& fill,
                           const std::vector<std::pair<std::string, std::string>>& props = {}) {
    TEmailMsgRef msg = TEmailMsg::Create(queue);
    msg->SetText(MailText(subject, subject + "@" + domain));
    if (fill) fill(msg);
    for (const auto& [name, value] : props) msg->SetProperty(name, value);
    EXPECT_TRUE(msg->SaveToFile());
    msg->ReleaseText();
    FMsgs[subject] = msg;
    return msg;
  }

  // Runs the row into one batch, committed or dropped, checks the layout
  // `layout` answers and the row's checks, then what a fresh start loads.
  // `beforeRestart` lets go of what the row still holds.
  template <class Fixture>
  void RunRow(const StoreVerbRow<Fixture>& row, bool commit,
              const std::function<std::string()>& layout = QueueLayout,
              const std::function<void()>& beforeRestart = {}) {
    Fixture& self = static_cast<Fixture&>(*this);
    SCOPED_TRACE(std::string(row.Name) + (commit ? ", committed" : ", dropped"));
    row.Setup(self);
    {
      TMailStore::TBatch batch(Store());
      ASSERT_TRUE(row.Act(self, batch));
      if (commit) {
        EXPECT_EQ(batch.Commit(), "");
      }
    }
    EXPECT_EQ(layout(), commit ? row.Committed : row.Dropped);
    const auto& check = commit ? row.CheckCommitted : row.CheckDropped;
    if (check) check(self);
    if (beforeRestart) beforeRestart();
    // What is stored is what a fresh start loads.
    const std::string expected =
        !commit && row.DroppedAfterRestart != nullptr ? row.DroppedAfterRestart : layout();
    ForgetMessages();
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    Store().Recover();
    EXPECT_EQ(layout(), expected);
  }

 protected:
  // Lets go of every message the fixture keeps before a fresh start.
  virtual void ForgetMessages() { FMsgs.clear(); }

 public:
  std::map<std::string, TEmailMsgRef> FMsgs;
};

// A test name from the row's name in words: "A run that stopped" committed
// is "ARunThatStoppedCommitted".
template <class Fixture>
std::string StoreVerbRowName(
    const ::testing::TestParamInfo<std::tuple<StoreVerbRow<Fixture>, bool>>& info) {
  std::string name;
  bool wordStart = true;
  for (const char c : std::string(std::get<0>(info.param).Name)) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = c == ' ';
  }
  return name + (std::get<1>(info.param) ? "Committed" : "Dropped");
}

}  // namespace halvorn::test
