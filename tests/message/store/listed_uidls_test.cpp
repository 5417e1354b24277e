// What the local POP3 server lists for each message of a mailbox: its UIDL
// at its provider where no other message has it, a kept form where it has
// one, else a form of its own; unique among them all.
#include "message/store/listed_uidls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace halvorn {
namespace {

TEST(ListedUidls, EachMessageListsAUidlNoOtherLists) {
  struct Row {
    const char* Case;
    std::vector<TListedUidlCase> Messages;
    std::vector<std::size_t> Retrieved;  // the reader took these whole before
    std::vector<std::string> Listed;     // "new" marks a form made now
  } rows[] = {
      {"no UIDL shared", {{"a", ""}, {"b", ""}}, {}, {"a", "b"}},
      {"shared: the first keeps it", {{"a", ""}, {"a", ""}, {"b", ""}}, {}, {"a", "new", "b"}},
      {"shared: the one retrieved keeps it", {{"a", ""}, {"a", ""}}, {1}, {"new", "a"}},
      {"shared three ways", {{"a", ""}, {"a", ""}, {"a", ""}}, {2}, {"new", "new", "a"}},
      {"a kept form stays, the other gone", {{"a", "a-1"}}, {}, {"a-1"}},
      {"a kept form stays, the other keeps its UIDL",
       {{"a", ""}, {"a", "a-1"}},
       {},
       {"a", "a-1"}},
      {"a kept form wins over a UIDL that equals it",
       {{"a-1", ""}, {"a", "a-1"}},
       {},
       {"new", "a-1"}},
      {"a kept form listed by a message before (a copied record)",
       {{"a", "a-1"}, {"b", "a-1"}},
       {},
       {"a-1", "new"}},
      {"no UIDL, not listed", {{"", ""}, {"a", ""}}, {}, {"", "a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    std::vector<std::size_t> asked;
    int made = 0;
    const std::vector<std::string> listed = ListedUidls(
        row.Messages,
        [&](std::size_t i) {
          asked.push_back(i);
          return std::find(row.Retrieved.begin(), row.Retrieved.end(), i) != row.Retrieved.end();
        },
        [&](std::string_view uidl) { return std::string(uidl) + "~" + std::to_string(++made); });
    ASSERT_EQ(listed.size(), row.Listed.size());
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (row.Listed[i] == "new") {
        EXPECT_EQ(listed[i].rfind(row.Messages[i].Uidl + "~", 0), 0u) << i << " " << listed[i];
      } else {
        EXPECT_EQ(listed[i], row.Listed[i]) << i;
      }
      if (!listed[i].empty()) {
        EXPECT_TRUE(distinct.insert(listed[i]).second) << listed[i];
      }
    }
    // The state is asked only of messages that share a UIDL.
    for (const std::size_t i : asked) {
      const std::string& uidl = row.Messages[i].Uidl;
      EXPECT_GT(std::count_if(row.Messages.begin(), row.Messages.end(),
                              [&](const TListedUidlCase& m) { return m.Uidl == uidl; }),
                1);
    }
  }
}

TEST(ListedUidls, AMadeFormThatIsTakenIsMadeAgain) {
  // The first two forms made are another message's UIDL and a kept form.
  const std::vector<std::string> forms = {"b", "k", "a-3"};
  std::size_t next = 0;
  const std::vector<std::string> listed =
      ListedUidls({{"a", ""}, {"a", ""}, {"b", ""}, {"c", "k"}}, [](std::size_t) { return false; },
                  [&](std::string_view) { return forms[next++]; });
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "a-3", "b", "k"}));
}

TEST(ListedUidls, MadeFormsArePrintableAndShortEnough) {
  const std::string longUidl = std::string(70, 'u');
  struct Row {
    std::string Uidl;
    std::string Begins;
  } rows[] = {
      {"00000001655a3b00", "00000001655a3b00-"},
      {longUidl, std::string(61, 'u') + "-"},
      {std::string("a b\x01\x7f\xe9z", 7), "abz-"},
      {"", "-"},
  };
  for (const Row& row : rows) {
    const std::string made = MakeListedUidl(row.Uidl);
    SCOPED_TRACE(made);
    EXPECT_EQ(made.rfind(row.Begins, 0), 0u);
    EXPECT_EQ(made.size(), row.Begins.size() + 8);
    EXPECT_LE(made.size(), 70u);
    EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](char c) { return c >= '!' && c <= '~'; }));
    EXPECT_NE(MakeListedUidl(row.Uidl), made);
  }
}

}  // namespace
}  // namespace halvorn
