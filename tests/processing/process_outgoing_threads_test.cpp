// The outgoing processing thread learns while the incoming processing thread
// reads what it learns: the sent mail's recipients, subjects and
// Message-IDs go into the phrase lists and its words into the personal
// dictionary while the incoming thread's checks and tests look the replies
// up in them. Every message ends exactly once where it belongs, and (under
// ThreadSanitizer) no access races.
#include <gtest/gtest.h>

#include <string>

#include "classify/bayes/bayesian_dictionary.h"
#include "foundation/time/clock.h"
#include "lists/phrases_list.h"
#include "message/store/mail_store.h"
#include "processing/process_outgoing_thread.h"
#include "processing_test_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

class OutgoingThreadConcurrency : public test::ProcessingTest {};

TEST_F(OutgoingThreadConcurrency, LearningWhileTheIncomingThreadReadsTheReplies) {
  constexpr int kMessages = 40;
  test::UseBuiltInRuleTaggingSpamAbove(99);
  if (HasFatalFailure()) return;
  ASSERT_NE(PersonalBayesianDictionary(), nullptr);
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    // Sent mail to friend N about topic N ...
    TMailStore::TSubmission submission;
    submission.Lines.SetText("From: Bob <bob@example.com>\r\nTo: friend" + n +
                             "@example.net\r\nSubject: Topic number " + n +
                             "\r\nMessage-ID: <out-" + n +
                             "@example.com>\r\n\r\nShall we talk about topic " + n +
                             " over lunch tomorrow?\r\n");
    submission.Properties.Add("MailFrom=<bob@example.com>");
    submission.Properties.Add("RcptTo=<friend" + n + "@example.net>");
    submission.OutgoingRecipients = "<friend" + n + "@example.net>";
    submission.SendTime = Now() - 0.001;
    TMailStore::TBatch batch(GetMailStore());
    TMailStore::TSubmitted stored;
    ASSERT_TRUE(GetMailStore().StoreSubmitted(batch, submission, stored));
    ASSERT_EQ(batch.Commit(), "");
    // ... and friend N's reply, waiting to be processed.
    TEmailMsgRef reply = TEmailMsg::Create(Repository().UnProcessedIncoming());
    reply->SetText("From: Friend <friend" + n + "@example.net>\r\nTo: bob@example.com\r\n"
                   "Subject: Re: Topic number " + n + "\r\nIn-Reply-To: <out-" + n +
                   "@example.com>\r\nMessage-ID: <in-" + n +
                   "@example.net>\r\n\r\nYes, lunch about topic " + n + " is fine.\r\n");
    ASSERT_TRUE(reply->SaveToFile());
  }

  TProcessOutgoingThread* outgoing = CreateQuorThread<TProcessOutgoingThread>(true);
  const TThreadHandle outgoingHandle = outgoing->Handle();
  test::IncomingThreadHarness incoming;
  incoming.Thread().Resume();
  outgoing->Resume();
  EXPECT_TRUE(test::Eventually(
      [&] {
        incoming.Tick();
        if (outgoing->Suspended() && Repository().UnprocessedOutGoing()->Count() > 0)
          outgoing->Resume();
        return Repository().ProcessedOutGoing()->Count() == kMessages &&
               CountUnprocessedIncoming() == 0 && incoming.Thread().Suspended();
      },
      240000));
  outgoing->SetStopRequested(true);
  outgoing->Resume();
  FreeThreadByHandle(outgoingHandle);
  incoming.Stop();

  EXPECT_EQ(Repository().UnprocessedOutGoing()->Count(), 0);
  EXPECT_EQ(Repository().ProcessedOutGoing()->Count(), kMessages);
  EXPECT_EQ(Repository().ProcessedIncoming()->Count() + Repository().Pendhold()->Count(),
            kMessages);
  // Everything sent was learned (the incoming thread may add the ids and
  // senders of whitelisted replies besides).
  const auto list = [](int index) { return GlobalPhrasesList()->GetBuiltInList(index); };
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_GE(list(bplApprovedSenders)->IndexOf("friend" + n + "@example.net"), 0) << n;
    EXPECT_GE(list(bplSentMessageIds)->IndexOf("<out-" + n + "@example.com>"), 0) << n;
    EXPECT_GE(list(bplApprovedSubjectLines)->IndexOf("topic number " + n), 0) << n;
  }
}

}  // namespace
}  // namespace halvorn
