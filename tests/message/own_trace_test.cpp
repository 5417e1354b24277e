// What this installation leaves in mail it sends: a trace id that differs in
// every message and that only this installation reads back as its own (a
// stranger's id of the same form, another kind's, a changed digit do not);
// the Received ids of earlier versions (the installation's number) still
// count; and where in the header a trace counts.
#include "message/own_trace.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/text/scrambled_texts.h"
#include "message/link_key.h"

namespace halvorn {
namespace {

TStringList TraceHeaderLines(std::initializer_list<std::string> items) {
  TStringList list;
  for (const std::string& item : items) list.Add(item);
  return list;
}

TEST(OwnTrace, EachIdDiffersAndOnlyThisInstallationKnowsItsOwn) {
  std::set<std::string> made;
  for (int i = 0; i < 50; ++i) {
    const std::string id = MakeOwnTraceId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(IsOwnTraceId(id));
    EXPECT_FALSE(IsOwnTraceId(id, TTraceKind::Fetched)) << "a sent id read as a fetched one";
    made.insert(id);
  }
  EXPECT_EQ(made.size(), 50u) << "ids repeat";
  const std::string id = MakeOwnTraceId();
  // Not ours: a changed digit, another case, another length, another key.
  std::string changed = id;
  changed[20] = changed[20] == '0' ? '1' : '0';
  const struct {
    std::string Token;
    const char* Why;
  } rows[] = {{changed, "a changed tag digit"},
              {std::string(id).replace(0, 1, id[0] == 'a' ? "b" : "a"), "a changed random digit"},
              {"ABCDEF" + id.substr(6), "upper case"},
              {id.substr(0, 31), "too short"},
              {id + "0", "too long"},
              {std::string(32, '0'), "all zero"},
              {"", "empty"}};
  for (const auto& row : rows) EXPECT_FALSE(IsOwnTraceId(row.Token)) << row.Why;
  // Another installation (another key) does not know this one's ids.
  SetLinkSigningKeyForTesting(std::string(64, '7'));
  EXPECT_FALSE(IsOwnTraceId(id));
  EXPECT_TRUE(IsOwnTraceId(MakeOwnTraceId()));
  SetLinkSigningKeyForTesting("");
  EXPECT_TRUE(IsOwnTraceId(id));
  const std::string fetched = MakeOwnTraceId(TTraceKind::Fetched);
  EXPECT_TRUE(IsOwnTraceId(fetched, TTraceKind::Fetched));
  EXPECT_FALSE(IsOwnTraceId(fetched));
  const std::string messageId = MakeOwnMessageId();
  EXPECT_EQ(messageId.front(), '<');
  EXPECT_NE(messageId.find("@halvorn.invalid>"), std::string::npos);
}

TEST(OwnTrace, WhereTheHeaderShowsIt) {
  const std::string mine = MakeOwnTraceId();
  const std::string fetched = MakeOwnTraceId(TTraceKind::Fetched);
  const std::string stranger = "0123456789abcdef0123456789abcdef";
  const std::int64_t number = SmtpInstallationNumber();
  ASSERT_NE(number, 0);
  const std::string old = MakeScrambledNumberText(number);
  const std::string oldOther = MakeScrambledNumberText(number ^ 0x5A5A5A);
  const struct {
    TStringList Header;
    bool Received;      // HasOwnReceivedId
    std::string Field;  // OwnTraceField
  } rows[] = {
      {TraceHeaderLines({"Received: from a by b id " + mine + "; Mon, 1 Jan 2024", "", "body"}), true,
       "Received"},
      // Folded, after another field.
      {TraceHeaderLines({"Subject: x", "Received: from a (b)", "\tby c id " + mine + ";", "\tMon, 1 Jan 2024",
              ""}),
       true, "Received"},
      // Earlier versions' ids: the installation's number.
      {TraceHeaderLines({"Received: from a by b id " + old + ";", ""}), true, "Received"},
      {TraceHeaderLines({"Received: from a by b id " + oldOther + ";", ""}), false, ""},
      {TraceHeaderLines({"Received: from a by b id " + stranger + ";", ""}), false, ""},
      // The download's line is mail fetched, not sent.
      {TraceHeaderLines({"Received: from pop by b with POP3 id " + fetched + ";", ""}), false, ""},
      // A forward's and a bounce's ids.
      {TraceHeaderLines({"Resent-Message-ID: <" + mine + "@halvorn.invalid>", "Subject: x", ""}), false,
       "Resent-Message-ID"},
      {TraceHeaderLines({"Message-ID: <" + mine + "@halvorn.invalid>", ""}), false, "Message-ID"},
      {TraceHeaderLines({"Message-ID: <" + stranger + "@example.org>", ""}), false, ""},
      // Only the header counts, and only those fields.
      {TraceHeaderLines({"Subject: x", "", "Received: from a id " + mine}), false, ""},
      {TraceHeaderLines({"X-Note: id " + mine, "In-Reply-To: <" + mine + "@halvorn.invalid>", ""}), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Header.Text());
    EXPECT_EQ(HasOwnReceivedId(row.Header), row.Received);
    EXPECT_EQ(OwnTraceField(row.Header), row.Field);
  }
}

}  // namespace
}  // namespace halvorn
