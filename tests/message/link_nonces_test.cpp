// The one-time nonces: taken by their first use, bound to their command and
// fixed fields or stored request, gone after 30 minutes, and at most 4 096
// kept.
#include "message/link_nonces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/time/clock.h"

namespace halvorn {
namespace {

TStringList Values(const std::vector<std::string>& lines) {
  TStringList list;
  for (const std::string& line : lines) list.Add(line);
  return list;
}

class LinkNonces : public testing::Test {
 protected:
  // The nonces are not held by the fixture, so they are cleared on both sides of a test: the 5 000
  // left by the flood test, for instance, must not mix with another test's.
  void SetUp() override { ForgetLinkNoncesForTesting(); }
  void TearDown() override { ForgetLinkNoncesForTesting(); }
};

TEST_F(LinkNonces, FormNonceIsTakenOnceForItsCommandAndFields) {
  const std::string nonce = IssueFormNonce("ModifyFileExt", {{"FileExt", "exe"}, {"OrigRisk", "2"}});
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string pair = "LinkNonce=" + nonce;
  // The rows share one nonce and run in order. A stale answer for another command, or for a
  // changed or missing field, must not use the nonce up, or the sixth row would not find it valid.
  // That row takes it despite the extra NewRisk, which was not fixed at issue, so the seventh
  // fails with the right fields.
  struct Row {
    const char* What;
    std::string Command;
    std::vector<std::string> Lines;
    TFormNonceCheck Expected;
  } rows[] = {
      {"none", "ModifyFileExt", {"FileExt=exe", "OrigRisk=2"}, TFormNonceCheck::Absent},
      {"unknown", "ModifyFileExt", {"LinkNonce=" + std::string(32, '0'), "FileExt=exe", "OrigRisk=2"},
       TFormNonceCheck::Stale},
      {"other command", "SetReportDelTime", {pair, "FileExt=exe", "OrigRisk=2"},
       TFormNonceCheck::Stale},
      {"field changed", "ModifyFileExt", {pair, "FileExt=com", "OrigRisk=2"},
       TFormNonceCheck::Stale},
      {"field missing", "ModifyFileExt", {pair, "FileExt=exe"}, TFormNonceCheck::Stale},
      {"as written, the name in lower case", "ModifyFileExt",
       {"linknonce=" + nonce, "NewRisk=0", "FileExt=exe", "OrigRisk=2"},
       TFormNonceCheck::Valid},
      {"used", "ModifyFileExt", {pair, "FileExt=exe", "OrigRisk=2"}, TFormNonceCheck::Stale},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    EXPECT_EQ(TakeFormNonce(row.Command, Values(row.Lines)), row.Expected);
  }
}

TEST_F(LinkNonces, ConfirmationHoldsItsRequestOnceAndForHalfAnHour) {
  TStoredLinkRequest request;
  request.Command = "ListAddress";
  request.Link = "http://127.0.0.1:6173/ListAddress?Addresses=a%40b";
  const std::string nonce = IssueConfirmationNonce(request);
  // A second nonce for the same request stands on its own: taking the first leaves this one for
  // the expiry check.
  const std::string expiring = IssueConfirmationNonce(request);
  // A confirmation nonce is no form's.
  EXPECT_EQ(TakeFormNonce("ListAddress", Values({"LinkNonce=" + nonce})), TFormNonceCheck::Stale);
  TStoredLinkRequest taken;
  // Being refused as a form nonce must not have used it up.
  ASSERT_TRUE(TakeConfirmation(nonce, taken));
  EXPECT_EQ(taken.Command, "ListAddress");
  EXPECT_EQ(taken.Link, request.Link);
  EXPECT_FALSE(TakeConfirmation(nonce, taken));
  EXPECT_FALSE(TakeConfirmation("", taken));
  const TDateTime now = Now();
  {
    ScopedClockForTests later(now + 29.0 / (24 * 60));
    const std::string form = IssueFormNonce("X");
    // Dates count in days, so 31.0 / (24 * 60) is 31 minutes. The form nonce from minute 29 is
    // then 2 minutes old, while the confirmation is past its 30.
    ScopedClockForTests muchLater(now + 31.0 / (24 * 60));
    EXPECT_FALSE(TakeConfirmation(expiring, taken));
    EXPECT_EQ(TakeFormNonce("X", Values({"LinkNonce=" + form})), TFormNonceCheck::Valid);
  }
}

TEST_F(LinkNonces, KeepsTheNewestWhenFlooded) {
  const std::string first = IssueFormNonce("X");
  std::string last;
  // Together with the first, 5 001 nonces are issued against a limit of 4 096, so at least the 905
  // oldest must go.
  for (int i = 0; i < 5000; ++i) last = IssueFormNonce("X");
  EXPECT_EQ(TakeFormNonce("X", Values({"LinkNonce=" + first})), TFormNonceCheck::Stale);
  EXPECT_EQ(TakeFormNonce("X", Values({"LinkNonce=" + last})), TFormNonceCheck::Valid);
}

}  // namespace
}  // namespace halvorn
