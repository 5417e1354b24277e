/*
 * Decides whether a message passes a rule by comparing its header field, its body text or its
 * relay addresses with a setting, which is either a wildcard search text or the name of a global
 * phrase list. The three tests share one course: Evaluate lets BeginEvaluate settle the cases that
 * need no judging, copies the settings once, and hands two lambdas to JudgeThenClose. The first
 * finds the answer and leaves the matched pieces in locals of Evaluate; the second turns those
 * locals into the explanation and closes the evaluation. Settings are guarded by the test's lock
 * and message parts by the message's lock, and Evaluate does not hold its own settings lock while
 * it judges.
 */
#include "classify/framework/value_tests.h"

#include <vector>

#include "classify/framework/test_numbers.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/net/host_names.h"
#include "foundation/regex/phrase_wildcards.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_library.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"
#include "message/message_checksums.h"

namespace halvorn {

// Starts with CR LF, and TIPCheckTest::Describe cuts exactly those two characters off, so a change
// to the beginning must be matched there. As a namespace-scope std::string it is built during
// start-up, so initialisers of globals in other source files must not rely on it.
const std::string kWildcardNote =
    "\r\n"
    "\"Wild Card\" characters are acceptable for use here.  Wildcards allow you to match "
    "patterns of text, thus avoiding the need to make an exhaustive list of phrases to check "
    "for.\r\n"
    "For example: If you want to look for the word \"Sex\" anywhere in the text you would "
    "search for \"*Sex*\".  If you wanted to check for text starting with \"Sex\" you would "
    "search for \"Sex*\".\r\n"
    "Note that space characters ARE significant, so searching for \"Sex \" will give different "
    "results than searching for \"Sex\".\r\n"
    "The list of wildcard characters and their meanings are as follows:\r\n"
    "  \"*\" = match any substring (including blank/nothing)\r\n"
    "  \"?\" = match any single character\r\n"
    "  \"#\" = match any numeric character (0..9)\r\n"
    "  \"^\" = match any alpha character (A..Z, a..z)\r\n"
    "  \"$\" = match any alphanumeric character\r\n"
    "  \"~\" = match any non-alphanumeric, non-space character";

namespace {

// Report levels handed to CloseEvaluation. A header field test that passes gives its headline
// level 9 and its detail level 6; one that fails gives both level 5.
constexpr int kValuePassedLevel = 9;
constexpr int kValueFailedLevel = 5;
constexpr int kTagValueDetailLevel = 6;


// The standard test a built-in list's answer also goes to, by the list's
// exact name; -1 for any other list.
std::int32_t BuiltInListTestNumber(const std::string& listName) {
  // The comparison is case-sensitive, unlike the lookup of the list. The caller passes the list's
  // own Name(), so a setting typed as "{banned senders}" still reaches the entry as long as the
  // list itself is spelled as here.
  static const struct {
    const char* List;
    std::int32_t Number;
  } kLists[] = {
      {"{Approved Senders}", TESTNUM_APPROVED_SENDER},
      {"{Banned Senders}", TESTNUM_BANNED_SENDER},
      {"{Approved Subject Lines}", TESTNUM_APPROVED_SUBJECT},
      {"{Banned Subject Lines}", TESTNUM_BANNED_SUBJECT},
      {"{Sent Message ids}", TESTNUM_KNOWN_MSGID},
  };
  for (const auto& entry : kLists)
    if (listName == entry.List) return entry.Number;
  // Negative, because the caller records a standard test for a number of 0 or more.
  return -1;
}

// The decoded, unfolded value of the message's header field; empty when it
// is absent.
std::string TestedFieldValue(TEmailMsg& msg, const std::string& field) {
  std::string value;
  // The lock covers both the fetching of the header pointer and the reading through it. The value
  // is copied into a local string, so the caller can work on it without the lock.
  TCriticalSectionGuard guard(msg.MessageLock());
  if (TEmailHeader* header = msg.GetHeader()) header->GetValue(field, value);
  return value;
}

}  // namespace

// Both the set and the list come back as shared pointers. A caller that keeps the result can go on
// using the list after it has been deleted from the set, so hold the pointer for as long as the
// list is in use.
std::shared_ptr<TPhrases> FindGlobalPhraseList(std::string_view name) {
  const std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList();
  return lists ? lists->FindList(name) : nullptr;
}

// Borrows the list for the duration of the call; callers keep their shared pointer alive and pass
// get(), which is null for a plain search text. The description is read once, so the check for
// empty and the text returned are about the same value.
std::string ListDescriptionText(TPhrases* list) {
  if (list == nullptr) return {};
  const std::string description = list->Description();
  if (description.empty()) return {};
  return std::string(kCrLf) + kCrLf + "Description of the list is as follows:" + kCrLf +
         description;
}

// ---------------------------------------------------------------------------
// TTagAndValueTest

std::string TTagAndValueTest::Tag() const {
  TCriticalSectionGuard guard(TestLock());
  return FTag;
}

void TTagAndValueTest::SetTag(const std::string& tag) {
  TCriticalSectionGuard guard(TestLock());
  FTag = tag;
}

std::string TTagAndValueTest::Value() const {
  TCriticalSectionGuard guard(TestLock());
  return FValue;
}

void TTagAndValueTest::SetValue(const std::string& value) {
  TCriticalSectionGuard guard(TestLock());
  FValue = value;
}

// One consistent pair of Tag and Value, copied under a single lock. The name is fetched before
// that lock is taken, so it may be a moment older than the other two.
TTagAndValueTest::TSettings TTagAndValueTest::Settings() const {
  std::string name = Name();
  TCriticalSectionGuard guard(TestLock());
  return {std::move(name), FTag, FValue};
}

// Writes from one copy of the settings, so an edit made while saving cannot mix an old Tag with a
// new Value.
void TTagAndValueTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const TSettings settings = Settings();
  const std::string section = SectionName();
  ini.WriteString(section, "Tag", settings.Tag);
  ini.WriteString(section, "Value", settings.Value);
}

// The file is read into locals first and the lock taken only to move them in. Other threads see
// either both old settings or both new ones, and never wait for the file.
void TTagAndValueTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  std::string tag = ini.ReadString(section, "Tag", "");
  std::string value = ini.ReadString(section, "Value", "");
  TCriticalSectionGuard guard(TestLock());
  FTag = std::move(tag);
  FValue = std::move(value);
}

// Comparison and assignment share one lock, so a value set by another thread in between cannot be
// overwritten with the new list name.
void TTagAndValueTest::PhraseListRenamed(const std::string& newName, const std::string& oldName) {
  TCriticalSectionGuard guard(TestLock());
  if (FValue == oldName) FValue = newName;
}

// The wording depends on whether the value names a list at this moment, so the same setting can be
// described differently after a list is created or deleted.
std::string TTagAndValueTest::DescribeValue(const std::string& tagWords) {
  const std::string value = Value();
  const std::shared_ptr<TPhrases> list = FindGlobalPhraseList(value);
  const std::string text =
      list ? "email has one of the phrases in the list" + DoubleQuoted(value) +
                 " as the value for " + tagWords + ListDescriptionText(list.get())
           : "email has " + DoubleQuoted(value) + " as the value for " + tagWords;
  return DescriptionWithReason(Validate(), text);
}

// An empty string means valid. The checks run in a fixed order and stop at the first problem, so a
// test lacking both name and tag reports the name.
std::string TTagAndValueTest::Validate() {
  const TSettings settings = Settings();
  if (settings.Name.empty()) return kTestHasNoName;
  if (settings.Tag.empty()) return "tag is not specified";
  if (settings.Value.empty()) return "value is not specified";
  return {};
}

// ---------------------------------------------------------------------------
// TTagValueTest

std::string TTagValueTest::Describe() {
  return DescribeValue(DoubleQuoted(Tag()));
}

// Reads the field, tidies a Subject, then matches against the list or the search text. The list is
// looked up again for each message, so a list created or removed between two messages takes effect
// without reloading the test.
bool TTagValueTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer)) return answer;
  const TSettings s = Settings();
  // Filled by judge and read by close, which is why they live outside both lambdas. Each starts
  // out empty or false, so close can still word its text when judge raised an error before
  // reaching them.
  std::string read;
  std::string piece;
  bool byList = false;
  auto judge = [&] {
    read = TestedFieldValue(msg, s.Tag);
    // Strips the local copy, not the message, so the explanation shows the subject as it was
    // matched. With "Re: Hello" the search text "Hello" can match, because the comparison is with
    // the whole value.
    if (SameText1252(s.Tag, "Subject")) StripShortPrefixes(read);
    const std::shared_ptr<TPhrases> list = FindGlobalPhraseList(s.Value);
    byList = list != nullptr;
    // A search text must cover the whole value: "Sale" does not match "Big Sale today", while
    // "*Sale*" does. This path leaves piece empty.
    if (!byList) return WildcardFind(read, s.Value, false);
    // Must come before the match, or an entry past its expiry could still decide the answer.
    list->PurgeExpired();
    const bool found = list->FindMatch(read, piece, true) >= 0;
    const std::int32_t number = BuiltInListTestNumber(list->Name());
    // Both outcomes are recorded, so a miss in "{Banned Senders}" is stored as a definite no.
    if (number >= 0) RecordStandardTestAt(msg, number, found);
    return found;
  };
  auto close = [&](bool result) {
    std::string detail;
    if (result && byList && piece == s.Value) {
      detail = "The text: " + DoubleQuoted(piece) + " for " + DoubleQuoted(s.Tag) +
               " was found in the list " + DoubleQuoted(s.Value) + ".";
    } else if (result && byList) {
      detail = "The substring: " + DoubleQuoted(piece) + " of the tag value: " + DoubleQuoted(read) +
               " for the tag " + DoubleQuoted(s.Tag) + " was found in the list " +
               DoubleQuoted(s.Value) + ".";
    } else if (result) {
      // The search text had to match the whole value and no matched part was extracted, so the
      // substring is written as a fixed empty one.
      detail = "The substring: \"\" of the read value: " + DoubleQuoted(read) +
               " matched the search value " + DoubleQuoted(s.Value) + " for the tag " +
               DoubleQuoted(s.Tag) + ".";
    } else if (byList) {
      detail = "The value: " + DoubleQuoted(read) + " did not match any search values in the list " +
               DoubleQuoted(s.Value) + " for the tag " + DoubleQuoted(s.Tag) + ".";
    } else {
      detail = "The value: " + DoubleQuoted(read) + " did not match the search value " +
               DoubleQuoted(s.Value) + " for the tag " + DoubleQuoted(s.Tag) + ".";
    }
    const std::string headline = std::string("email ") + (result ? "passed" : "failed") +
                                 " tag value test: " + DoubleQuoted(s.Name) + ".";
    CloseEvaluation(msg, result, headline, result ? kValuePassedLevel : kValueFailedLevel, detail,
                    result ? kTagValueDetailLevel : kValueFailedLevel);
  };
  return JudgeThenClose(judge, close);
}

// ---------------------------------------------------------------------------
// TBodyTextTest

std::string TBodyTextTest::Value() const {
  TCriticalSectionGuard guard(TestLock());
  return FValue;
}

void TBodyTextTest::SetValue(const std::string& value) {
  TCriticalSectionGuard guard(TestLock());
  FValue = value;
}

bool TBodyTextTest::InlineOnly() const {
  TCriticalSectionGuard guard(TestLock());
  return FInlineOnly;
}

void TBodyTextTest::SetInlineOnly(bool inlineOnly) {
  TCriticalSectionGuard guard(TestLock());
  FInlineOnly = inlineOnly;
}

// The name is again taken before the lock; Value and InlineOnly are copied together, so Evaluate
// never combines the text of one edit with the mode of another.
TBodyTextTest::TSettings TBodyTextTest::Settings() const {
  std::string name = Name();
  TCriticalSectionGuard guard(TestLock());
  return {std::move(name), FValue, FInlineOnly};
}

void TBodyTextTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const TSettings settings = Settings();
  const std::string section = SectionName();
  ini.WriteString(section, "Value", settings.Value);
  ini.WriteBool(section, "InlineOnly", settings.InlineOnly);
}

void TBodyTextTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  std::string value = ini.ReadString(section, "Value", "");
  const bool inlineOnly = ini.ReadBool(section, "InlineOnly", false);
  TCriticalSectionGuard guard(TestLock());
  FValue = std::move(value);
  FInlineOnly = inlineOnly;
}

// Keeps the test tied to its list: without this the old name would no longer be found and would be
// searched for as ordinary text.
void TBodyTextTest::PhraseListRenamed(const std::string& newName, const std::string& oldName) {
  TCriticalSectionGuard guard(TestLock());
  if (FValue == oldName) FValue = newName;
}

std::string TBodyTextTest::Validate() {
  const TSettings settings = Settings();
  if (settings.Name.empty()) return kTestHasNoName;
  if (settings.Value.empty()) return "no text to search for has been specified";
  return {};
}

// Four wordings, from list or search text and from inline or formatted. The two combined list
// cases are separated first, so the later branches can test a single condition.
std::string TBodyTextTest::Describe() {
  const TSettings s = Settings();
  const std::shared_ptr<TPhrases> list = FindGlobalPhraseList(s.Value);
  std::string text;
  if (list && s.InlineOnly) {
    text = "email contains one of the phrases in the list " + DoubleQuoted(s.Value) +
           " in the body of the email.";
  } else if (list) {
    text = "Search for the phrases contained in the list " + DoubleQuoted(s.Value) +
           " in formatted email text.";
  } else if (s.InlineOnly) {
    text = "Search for the text " + DoubleQuoted(s.Value) + " in the body of the email.";
  } else {
    text = "Search for the text " + DoubleQuoted(s.Value) + " in formatted email text.";
  }
  // Added in all four cases, because ListDescriptionText gives an empty string for a null list.
  return DescriptionWithReason(Validate(), text + ListDescriptionText(list.get()));
}

// Judge first gathers the lines to search, in one of two ways, and then runs one loop over them.
// That loop stops at the first line that matches, so the order in which lines are gathered decides
// which match is explained.
bool TBodyTextTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  const TSettings s = Settings();
  // Asked between the costly steps: after the plain text is fetched and again before the search.
  // Judge then answers false.
  auto aborted = [abort] { return Aborted(abort); };
  std::string piece;
  std::string entry;
  bool byList = false;
  auto judge = [&] {
    TStringList lines;
    if (s.InlineOnly) {
      TStringList plain;
      msg.GetPlainText(plain, false);
      std::string text;
      // The blank keeps the last word of one line apart from the first of the next, and lets a
      // sentence run across lines: "buy" and "now" become "buy now ", which the search text "buy
      // now" can match.
      for (int i = 0; i < plain.Count(); ++i) text += plain[i] + " ";
      if (aborted()) return false;
      TStringList sentences;
      SplitIntoSentences(text, sentences, true);
      // Spaces count in a pattern, so the blanks let " now " match a word at the very start or end
      // of a sentence.
      for (int i = 0; i < sentences.Count(); ++i) lines.Add(" " + sentences[i] + " ");
      std::string subject;
      {
        // Taken just for the header, after the plain text has been fetched and split, so the
        // longer work does not hold up other users of the message. A message without a header or
        // subject simply adds no line.
        TCriticalSectionGuard guard(msg.MessageLock());
        TEmailHeader* header = msg.GetHeader();
        if (header != nullptr && header->GetSubject(subject)) lines.Add(subject);
      }
    } else {
      // Held to the end of this branch, because the part pointers refer into the message and are
      // decoded here.
      TCriticalSectionGuard guard(msg.MessageLock());
      TEmailMsgPart* plain = nullptr;
      TEmailMsgPart* html = nullptr;
      msg.GetTextParts(plain, html);
      for (TEmailMsgPart* part : {plain, html}) {
        // Either kind may be absent and is then skipped. Plain text stands first in the pair, so
        // its lines are searched before the HTML ones.
        if (part == nullptr) continue;
        TStringList decoded;
        part->DecodeToStringList(decoded, false);
        lines.AddStrings(decoded);
      }
      TEmailMsgPartCollection& parts = msg.GetParts();
      // Falls back to the first part when neither text part gave a line. The count is checked
      // first because a message may have no parts at all.
      if (lines.Empty() && parts.Count() > 0) parts.Items(0)->DecodeToStringList(lines, false);
    }
    if (aborted()) return false;
    const std::shared_ptr<TPhrases> list = FindGlobalPhraseList(s.Value);
    byList = list != nullptr;
    for (int i = 0; i < lines.Count(); ++i) {
      if (byList) {
        // Repeated for each line, so an entry that expires during the search of a long message
        // stops counting from the next line on.
        list->PurgeExpired();
        // The added blanks let an entry such as " sale " match the line "big sale", searched as "
        // big sale ". The false asks for a match anywhere in the line, where the header field test
        // passes true to compare the whole value. piece receives the matched text and entry the
        // list entry behind it, both for the explanation.
        if (list->FindMatch(" " + lines[i] + " ", piece, false, &entry) >= 0) return true;
      } else if (WildcardExtract(lines[i], s.Value, false, piece, false)) {
        return true;
      }
    }
    return false;
  };
  // Names the list entry that matched when a list was used, and the setting itself otherwise;
  // entry stays empty without a list.
  auto close = [&](bool result) {
    std::string detail;
    if (result && byList) {
      detail = "The search text " + DoubleQuoted(entry) + " from the list " + DoubleQuoted(s.Value) +
               " matched the message text " + DoubleQuoted(piece) + ".";
    } else if (result) {
      detail = "The search text " + DoubleQuoted(s.Value) + " matched the message text " +
               DoubleQuoted(piece) + ".";
    } else if (byList) {
      detail = "Could not match any search values in the list " + DoubleQuoted(s.Value) +
               " to the email text.";
    } else {
      detail = "Could not match the search value " + DoubleQuoted(s.Value) + " to the email text.";
    }
    const std::string headline = std::string("email ") + (result ? "passed" : "failed") +
                                 " \"Message Contains Text\" test: " + DoubleQuoted(s.Name) + ".";
    CloseEvaluation(msg, result, headline, result ? kValuePassedLevel : kValueFailedLevel, detail,
                    -1);
  };
  return JudgeThenClose(judge, close);
}

// ---------------------------------------------------------------------------
// TIPCheckTest

namespace {

// A relay's dotted address, and whether it is this machine: asked only when
// a pattern matches the address (the machine's addresses are read from the
// interfaces at every question), and then once.
struct TRelay {
  std::string Address;
  int Local = -1;  // -1 not asked yet, else 0 or 1
};

// The sending addresses of the Received lines the relay number asks for
// (every line from the origin on for 0), leaving out lines without one and
// addresses that are no dotted IPv4 address.
std::vector<TRelay> RelayHosts(TEmailMsg& msg, std::int32_t number) {
  // Raw addresses are collected under the message's lock and checked after it is released. A
  // missing header gives no relays, and so a test that fails.
  std::vector<std::string> found;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    if (header == nullptr) return {};
    std::string address;
    if (number != 0) {
      if (header->GetReceivedIP(number, address)) found.push_back(address);
    } else {
      const int count = header->ReceivedCount();
      // Received lines are numbered from 1, starting at the origin, and the result keeps that
      // order. A line without an address is passed over and does not end the walk.
      for (int n = 1; n <= count; ++n)
        if (header->GetReceivedIP(n, address)) found.push_back(address);
    }
  }
  std::vector<TRelay> relays;
  // Moving empties the strings in found, which is not read again. An address is moved only after
  // it has passed the check.
  for (std::string& address : found)
    if (IsIPAddress(address)) relays.push_back({std::move(address)});
  return relays;
}

// The first relay address in which the pattern stands (wildcards, ignoring
// case) and that is not this machine's; empty when none. Outside the
// message's lock: the own addresses may have to be looked up.
std::string MatchingRelay(std::vector<TRelay>& relays, const std::string& pattern) {
  // An empty pattern, from the setting or from a list entry, matches no relay.
  if (pattern.empty()) return {};
  for (TRelay& relay : relays) {
    int start = -1;
    WildcardScan(relay.Address, pattern, start);
    if (start == 0) continue;
    // The answer is kept in the relay, which is why the vector is passed by non-const reference: a
    // list of 500 entries asks at most once per address.
    if (relay.Local < 0) relay.Local = IsLocalHostAddress(relay.Address) ? 1 : 0;
    // A relay on this machine is passed over and the loop goes on, so a later outside relay can
    // still match.
    if (relay.Local == 0) return relay.Address;
  }
  return {};
}

}  // namespace

std::string TIPCheckTest::IPRange() const {
  TCriticalSectionGuard guard(TestLock());
  return FIPRange;
}

void TIPCheckTest::SetIPRange(const std::string& range) {
  TCriticalSectionGuard guard(TestLock());
  FIPRange = range;
}

std::int32_t TIPCheckTest::IPNumber() const {
  TCriticalSectionGuard guard(TestLock());
  return FIPNumber;
}

void TIPCheckTest::SetIPNumber(std::int32_t number) {
  TCriticalSectionGuard guard(TestLock());
  FIPNumber = number;
}

// Range and relay number come from the same moment, so Evaluate cannot pair a new pattern with the
// old relay choice.
TIPCheckTest::TSettings TIPCheckTest::Settings() const {
  std::string name = Name();
  TCriticalSectionGuard guard(TestLock());
  return {std::move(name), FIPRange, FIPNumber};
}

void TIPCheckTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const TSettings settings = Settings();
  const std::string section = SectionName();
  ini.WriteString(section, "IPRange", settings.IPRange);
  ini.WriteInteger(section, "IPNumber", settings.IPNumber);
}

void TIPCheckTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  std::string range = ini.ReadString(section, "IPRange", "");
  const auto number = static_cast<std::int32_t>(ini.ReadInteger(section, "IPNumber", 2147483647));
  TCriticalSectionGuard guard(TestLock());
  FIPRange = std::move(range);
  FIPNumber = number;
}

void TIPCheckTest::PhraseListRenamed(const std::string& newName, const std::string& oldName) {
  TCriticalSectionGuard guard(TestLock());
  if (FIPRange == oldName) FIPRange = newName;
}

std::string TIPCheckTest::Validate() {
  const TSettings settings = Settings();
  if (settings.Name.empty()) return kTestHasNoName;
  if (settings.IPRange.empty()) return "no IP range specified";
  return {};
}

std::string TIPCheckTest::Describe() {
  const TSettings s = Settings();
  const std::shared_ptr<TPhrases> list = FindGlobalPhraseList(s.IPRange);
  // The sign is expressed by the sentence and the number is shown without it: -3 reads "3 hop(s)
  // before we received it" and 3 reads "3 hop(s) from the email's origin".
  const std::string hops = std::to_string(Magnitude64(s.IPNumber));
  std::string server;
  if (s.IPNumber == 0) {
    server = "Any server this email passed through matches ";
  } else if (s.IPNumber < 0) {
    server = "The server " + hops + " hop(s) before we received it matches ";
  } else {
    server = "The server " + hops + " hop(s) from the email's origin matches ";
  }
  // kWildcardNote brings its own leading CR LF, which substr(2) removes, so the line break written
  // just before it is the one that remains.
  const std::string text = server + (list ? "an IP address in the list " : "") +
                           DoubleQuoted(s.IPRange) + "." + ListDescriptionText(list.get()) + kCrLf +
                           "Note: This test will return False for local (127.*) IP addresses." +
                           kCrLf + kWildcardNote.substr(2);
  return DescriptionWithReason(Validate(), text);
}

bool TIPCheckTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  const TSettings s = Settings();
  std::string ip;
  std::string entry;
  bool byList = false;
  auto judge = [&] {
    // Copies the addresses out first; the matching, which may look up this machine's own
    // addresses, then runs without the message's lock.
    std::vector<TRelay> relays = RelayHosts(msg, s.IPNumber);
    const std::shared_ptr<TPhrases> list = FindGlobalPhraseList(s.IPRange);
    byList = list != nullptr;
    if (!byList) {
      ip = MatchingRelay(relays, s.IPRange);
      // Empty can stand for no match, because relays hold only strings that passed the address
      // check.
      return !ip.empty();
    }
    // One copy of the entries after the purge: the walk meets no entry the
    // purge or the editor removes meanwhile, and pays for one lock.
    list->PurgeExpired();
    const TStringList entries = list->EntryTexts();
    // Entries form the outer loop, so the first entry in list order that hits some relay is the
    // one reported, even if a later entry would match a relay nearer the origin. Without relays
    // the loop is not entered.
    for (int i = 0; i < entries.Count() && !relays.empty(); ++i) {
      ip = MatchingRelay(relays, entries[i]);
      if (!ip.empty()) {
        entry = entries[i];
        return true;
      }
    }
    return false;
  };
  auto close = [&](bool result) {
    std::string detail;
    if (result && byList) {
      detail = "The search IP address " + DoubleQuoted(entry) + " from the list " +
               DoubleQuoted(s.IPRange) + " matched the IP address " + DoubleQuoted(ip) +
               " from the email.";
    } else if (result) {
      detail = "The search IP address " + DoubleQuoted(s.IPRange) + " matched the IP address " +
               DoubleQuoted(ip) + " from the email.";
    } else if (byList) {
      detail = "Could not match any search IP addresses in the list " + DoubleQuoted(s.IPRange) +
               " to any server(s) this email passed through.";
    } else {
      detail = "Could not match the search IP address " + DoubleQuoted(s.IPRange) +
               " to any server(s) this email passed through.";
    }
    const std::string headline = std::string("email ") + (result ? "passed" : "failed") +
                                 " Sender IP Check test " + DoubleQuoted(s.Name) + ".";
    CloseEvaluation(msg, result, headline, result ? kValuePassedLevel : kValueFailedLevel, detail,
                    -1);
  };
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
