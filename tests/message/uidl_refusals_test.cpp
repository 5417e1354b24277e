// The count per UIDL of checks at which a provider refused a message, and
// its stored form in the accounts file.
#include "message/uidl_refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorn {
namespace {

// Any printable UIDL (RFC 1939: "!" to "~") reads back with its count.
TEST(UidlRefusals, OddUidlsReadBackWithTheirCounts) {
  const std::vector<std::string> uidls = {"a,b", "\"q\"", "x\"\"y", "=", "[IN-USE]", ",", "\\",
                                          "'';", "Quorum.0042", "~!#$%&()*+-./:<>?@^_`{|}"};
  TUidlRefusals refusals;
  for (std::size_t i = 0; i < uidls.size(); ++i)
    for (std::size_t n = 0; n <= i; ++n) refusals.Note(uidls[i]);
  TUidlRefusals loaded;
  loaded.LoadStoredForm(refusals.StoredForm());
  ASSERT_EQ(loaded.Count(), static_cast<int>(uidls.size())) << refusals.StoredForm();
  for (std::size_t i = 0; i < uidls.size(); ++i)
    EXPECT_EQ(loaded.Get(uidls[i]), static_cast<int>(i + 1)) << uidls[i];
}

TEST(UidlRefusals, ClearedKeptAndSkipped) {
  TUidlRefusals refusals;
  EXPECT_EQ(refusals.Note(""), 0);
  EXPECT_EQ(refusals.Note("a"), 1);
  EXPECT_EQ(refusals.Note("a"), 2);
  EXPECT_EQ(refusals.Note("b"), 1);
  EXPECT_EQ(refusals.Note("c"), 1);
  refusals.Clear("b");
  EXPECT_EQ(refusals.Get("b"), 0);
  // A value set (a message's size) replaces the count; 0 removes it.
  refusals.Set("c", 4711);
  EXPECT_EQ(refusals.Get("c"), 4711);
  refusals.Set("d", 0);
  EXPECT_EQ(refusals.Get("d"), 0);
  refusals.Set("", 5);
  EXPECT_EQ(refusals.Count(), 2);
  TStringList listed;
  listed.Add("a");
  refusals.KeepOnly(listed);
  EXPECT_EQ(refusals.Get("a"), 2);
  EXPECT_EQ(refusals.Get("c"), 0);
  EXPECT_EQ(refusals.Count(), 1);
  // A pair that is no UIDL and a count above 0 is skipped; the rest load.
  TUidlRefusals loaded;
  loaded.LoadStoredForm("\"x,3\",\"y,0\",\"z,-1\",\"w,two\",\",4\",\"v\",\"u,1,2\",\"t,2\"");
  EXPECT_EQ(loaded.Count(), 2);
  EXPECT_EQ(loaded.Get("x"), 3);
  EXPECT_EQ(loaded.Get("t"), 2);
}

}  // namespace
}  // namespace halvorn
