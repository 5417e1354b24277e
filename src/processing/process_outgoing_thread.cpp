#include "processing/process_outgoing_thread.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "classify/bayes/bayesian_dictionary.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/clock.h"
#include "message/message_checksums.h"
#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "lists/learn_from_sent_mail.h"

namespace halvorn {

namespace {

constexpr const char* kConfirmationReason = "Confirmation of the mail route";

void LogOutgoing(const std::string& text, int detail, bool error) {
  Log(kProcessOutgoingName, text, static_cast<std::uint8_t>(detail), error);
}

std::string DescribeOutgoing(TEmailMsg& msg) {
  std::string name = msg.GetFileName();
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return "\"" + name + "\"";
}

// One preparing step: a failure is logged and the next step runs.
template <class Step>
void GuardedStep(const char* what, TEmailMsg& msg, Step&& step) {
  CatchAllButAbandonment(step, [&](const std::string& error) {
    LogOutgoing(std::string("Could not ") + what + " in " + DescribeOutgoing(msg) + ": " + error,
                5, true);
  });
}

}  // namespace

TProcessOutgoingThread::TProcessOutgoingThread() = default;

TProcessOutgoingThread::~TProcessOutgoingThread() = default;

void TProcessOutgoingThread::Execute() {
  // Mail the ESMTP server stores wakes the thread once it is durable.
  const TMailStore::TWakerScope waker(GetMailStore(), TMailStore::TWaker::Outgoing,
                                      [handle = Handle()] { WakeThread(handle); });
  CatchAllButAbandonment(
      [&] {
        while (!FStop.load() && !CheckTerminated()) {
          if (ProcessNextOutgoing()) {
            std::this_thread::yield();
            continue;
          }
          if (FStop.load() || CheckTerminated()) break;
          SuspendUnlessWoken();
          StampAlive();
        }
      },
      [](const std::string& error) {
        LogOutgoing("The outgoing processing thread failed: " + error, 3, true);
        PostToMainWindow(WM_OUTGOING_THREAD_FAILED, 0, 0);
      });
}

bool TProcessOutgoingThread::ProcessNextOutgoing() {
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  const TEmailMsgRef msg =
      store.Begin(batch, TMailStore::kOutgoingRoad, FClaimOwner.Token(), kProcessOutgoingName);
  if (!msg) return false;
  FCurrent = msg;

  // The mail program's test message names the confirmation address alone.
  // Beside real recipients the address is only dropped, before anything is
  // learned (it never becomes an approved sender), and the message goes to
  // the others: the route is confirmed all the same.
  bool confirmsRoute = false;
  {
    const std::vector<std::string> recipients = SplitRecipients(msg->GetProperty("RcptTo"));
    TStringList others;
    for (const std::string& recipient : recipients)
      if (!IsConfirmationAddress(recipient)) others.Add(recipient);
    if (!recipients.empty() && others.Count() == 0) {
      FConfirm(batch, msg);
      return true;
    }
    if (others.Count() < static_cast<int>(recipients.size())) {
      msg->SetProperty("RcptTo", others.CommaText());
      confirmsRoute = true;
    }
  }

  // What Halvorn put into mail the user received goes before it leaves.
  GuardedStep("remove the notice", *msg, [&] {
    if (msg->GetRemoveQuorInfoOnSend()) msg->DoRemoveQuorInfo();
  });
  GuardedStep("remove the report pictures", *msg, [&] { msg->DoRemoveQuorImages(); });
  GuardedStep("remove the sender", *msg, [&] {
    if (msg->GetSendAnon()) msg->DoRemoveSenderInfo();
  });

  // A failure of the options or the lists still lets the message go on; it
  // ends the thread afterwards.
  std::string learnFailure;
  if (!FLearnedBefore(*msg)) {
    CatchAllButAbandonment(
        [&] {
          const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
          const TSentMailLessons lessons = LearnFromSentMail(*msg, options);
          for (const std::string& line : lessons.PassedOver)
            LogOutgoing("Recipient not approved: " + line, 8, false);
          TrainPersonalDictionary();
        },
        [&](const std::string& error) { learnFailure = error; });
    FLearned.push_back(msg);
  }

  std::string error = "it left unprocessed-outgoing or could not be saved";
  if (store.CommitProcessed(batch, TMailStore::kOutgoingRoad, msg, FClaimOwner.Token(),
                            kProcessOutgoingName))
    error = batch.Commit();
  if (error.empty()) {
    FForgetLearned(*msg);
    LogOutgoing("Passed " + DescribeOutgoing(*msg) + " on for sending", 8, false);
    if (confirmsRoute) {
      LogOutgoing("The mail program's message named the confirmation address beside other "
                  "recipients: the route is confirmed, and the message goes to the others",
                  5, false);
      PostToMainWindow(WM_INTERCEPT_CONFIRMED, 0, 0);
    }
  } else {
    LogOutgoing("Could not pass " + DescribeOutgoing(*msg) + " on for sending: " + error, 3, true);
  }
  if (!learnFailure.empty())
    throw std::runtime_error("Learning from " + DescribeOutgoing(*msg) + " failed: " + learnFailure);
  // The message is where it was, unclaimed once the batch goes: the next
  // round offers it again, a little later.
  if (!error.empty()) FWaitRetry();
  return true;
}

void TProcessOutgoingThread::FConfirm(TMailStore::TBatch& batch, const TEmailMsgRef& msg) {
  // Gone from its queue already, it arrived all the same.
  GetMailStore().Remove(batch, msg, kConfirmationReason, FClaimOwner.Token());
  const std::string error = batch.Commit();
  if (!error.empty()) {
    LogOutgoing("Could not remove the confirmation " + DescribeOutgoing(*msg) + ": " + error, 3,
                true);
    FWaitRetry();
    return;
  }
  LogOutgoing("The mail program's message to the confirmation address arrived", 5, false);
  PostToMainWindow(WM_INTERCEPT_CONFIRMED, 0, 0);
}

void TProcessOutgoingThread::TrainPersonalDictionary() {
  if (!FCurrent) return;
  CatchAllButAbandonment(
      [&] {
        const TBayesianDictionaryRef personal = PersonalBayesianDictionary();
        if (!personal) return;
        TStringList features;
        FCurrent->GetBayesianWords(features, true);
        BuildWordChains(features, CheckSumOfText, personal->ChainLength());
        personal->AddFeatures(features);
      },
      [&](const std::string& error) {
        LogOutgoing("The personal dictionary did not learn " + DescribeOutgoing(*FCurrent) +
                        ": " + error,
                    5, true);
      });
}

bool TProcessOutgoingThread::FLearnedBefore(const TEmailMsg& msg) {
  FLearned.erase(std::remove_if(FLearned.begin(), FLearned.end(),
                                [](const std::weak_ptr<TEmailMsg>& kept) { return kept.expired(); }),
                 FLearned.end());
  for (const std::weak_ptr<TEmailMsg>& kept : FLearned)
    if (kept.lock().get() == &msg) return true;
  return false;
}

void TProcessOutgoingThread::FForgetLearned(const TEmailMsg& msg) {
  FLearned.erase(std::remove_if(FLearned.begin(), FLearned.end(),
                                [&](const std::weak_ptr<TEmailMsg>& kept) {
                                  const TEmailMsgRef held = kept.lock();
                                  return !held || held.get() == &msg;
                                }),
                 FLearned.end());
}

void TProcessOutgoingThread::FWaitRetry() {
  const std::int64_t end = SteadyMilliseconds() + FRetryDelayMs;
  while (!FStop.load() && !Terminated() && !ShuttingDown.load()) {
    const std::int64_t left = end - SteadyMilliseconds();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 50)));
  }
}

}  // namespace halvorn
