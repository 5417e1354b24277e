// The hold time of mail the local ESMTP server takes for outside delivery:
// its send time is stored in two-second steps, and still the message never
// becomes due before its hold is over (nor more than one step after).
#include <gtest/gtest.h>

#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/processing_options.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

class EsmtpHoldTime : public test::EsmtpFixture {};

// The user's mail program: one message to an outside recipient.
const char* const kHoldSender = R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=60)
s.login("bob", "secret")
s.sendmail("bob@local.test", ["carol@far.example"], b"Subject: held\r\n\r\nbody\r\n")
s.quit()
)PY";

TEST_F(EsmtpHoldTime, HeldMailIsNeverDueBeforeItsHoldIsOver) {
  struct Row {
    const char* Name;
    int Hold;       // NumSecsDelay
    double Second;  // the clock's second of the minute when the mail comes
  };
  const Row rows[] = {
      {"2 s from late in an odd second", 2, 1.9},
      {"2 s from an even second", 2, 2.0},
      {"1 s", 1, 3.5},
      {"10 minutes", 600, 59.9},
      {"no hold: due at once", 0, 1.9},
  };
  MakeLocalAccount("bob", "secret");
  StartSmtp();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ClearQueues();
    TProcessingOptions options;
    options.NumSecsDelay = row.Hold;
    SetProcessingOptions(kSingleUserName, options);
    const TDateTime now = EncodeDateTime(2026, 12, 14, 10, 0, 0) + row.Second / 86400;
    ScopedClockForTests clock(now);
    RunSmtpScript(kHoldSender);
    ASSERT_EQ(Outgoing().Count(), 1);
    const double held = (Outgoing().Snapshot().front()->GetSendTime() - now) * 86400;
    if (row.Hold == 0) {
      EXPECT_LE(held, 0.001);
    } else {
      EXPECT_GE(held, row.Hold - 0.001);
      EXPECT_LT(held, row.Hold + 2.001);
    }
  }
  ClearQueues();
  TProcessingOptions defaults;
  SetProcessingOptions(kSingleUserName, defaults);
}

}  // namespace
}  // namespace halvorn
