/*
 * Judges a message by one of its properties in two lambdas that share locals: judge reads the
 * property and compares it, close records, caches and explains the result. JudgeThenClose takes
 * both once BeginEvaluate has let the message through. The settings are copied once, so judging
 * and wording agree even if they are changed meanwhile.
 */
#include "classify/simple/info_tag_test.h"

#include <memory>

#include "foundation/regex/phrase_wildcards.h"
#include "lists/phrases.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

constexpr int kInfoTagPassedLevel = 9;
constexpr int kPassedDetailLevel = 6;
constexpr int kInfoTagFailedLevel = 5;

}  // namespace

std::string TQuorInfoTest::Describe() {
  return DescribeValue("Quorvantis tag \"" + Tag() + "\"");
}

bool TQuorInfoTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer)) return answer;
  const TSettings s = Settings();
  std::string read;
  std::string piece;
  bool byList = false;
  auto judge = [&] {
    read = msg.GetProperty(s.Tag);
    // A phrase list named by the value takes precedence; only when no list has that name is the
    // value itself the pattern.
    const std::shared_ptr<TPhrases> list = FindGlobalPhraseList(s.Value);
    byList = list != nullptr;
    if (!byList) return WildcardFind(read, s.Value, false);
    // Purged before the search, so an entry that has expired can no longer match.
    list->PurgeExpired();
    // The result is an index, so 0 is a match too.
    return list->FindMatch(read, piece, false) >= 0;
  };
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
    const std::string start =
        "The substring: \"" + piece + "\" of the read value: \"" + read + "\" ";
    const std::string end = " for the Quorvantis tag \"" + s.Tag + "\".";
    std::string detail;
    if (result && byList) {
      detail = start + "matched search value \"\" found in the list \"" + s.Value + "\"" + end;
    } else if (result) {
      detail = start + "matched the search value \"" + s.Value + "\"" + end;
    } else if (byList) {
      detail = start + "did not match any search values in the list \"" + s.Value + "\"" + end;
    } else {
      detail = start + "did not match the search value \"" + s.Value + "\"" + end;
    }
    AddExplanation(std::string("email ") + (result ? "passed" : "failed") +
                       " Quorvantis info test: \"" + s.Name + "\".",
                   result ? kInfoTagPassedLevel : kInfoTagFailedLevel);
    AddExplanation(detail, result ? kPassedDetailLevel : kInfoTagFailedLevel);
  };
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
