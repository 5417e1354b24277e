/*
 * Judges messages by their whitelist verdict, their mailing list and the mailbox they came from,
 * and turns the settings into ini keys and descriptive words. Each Evaluate copies its settings,
 * then hands two lambdas to JudgeThenClose: judge decides and collects lines, close stores the
 * result, puts the headline on top and moves the lines out to PublishExplanation. Because of that
 * move, close must come last and run once. Getters and setters take the test's lock for one field
 * at a time, and the other methods go through them, except the mailbox test's Validate, which also
 * edits its ids directly under the lock.
 */
#include "classify/simple/list_and_mailbox_tests.h"

#include <utility>
#include <vector>

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "lists/mailing_lists.h"
#include "message/accounts.h"
#include "message/category_probability.h"
#include "message/email_msg.h"
#include "message/msg_category.h"

namespace halvorn {

namespace {

constexpr int kListTestsHeadlineLevel = 9;
constexpr int kListTestsVerdictLevel = 9;
constexpr int kNoListLevel = 4;
constexpr int kListTestsLastLevel = -1;

// The headline every one of the three puts on top of its lines.
void CloseWithHeadline(TSimpleHtml& lines, bool result, const std::string& words,
                       const std::string& name) {
  PutHeadlineFirst(
      lines,
      std::string("email ") + (result ? "passed " : "failed ") + words + " Test: \"" + name + "\".",
      kListTestsHeadlineLevel);
}

// The description, or the words of an invalid test in its place.
std::string DescriptionOr(const std::string& reason, const std::string& text) {
  // An empty reason means the test is complete. Both arguments are built before the choice, so
  // building the text must also work for an incomplete test.
  return reason.empty() ? text : IncompleteTestText(reason);
}

void AddListTestLine(TSimpleHtml& lines, const std::string& text, int level) {
  lines.AddLine(text, level, kHtmlKindAll, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// TBlackWhiteTest

bool TBlackWhiteTest::UserWanted() const {
  TCriticalSectionGuard guard(TestLock());
  return FUserWanted;
}

void TBlackWhiteTest::SetUserWanted(bool wanted) {
  TCriticalSectionGuard guard(TestLock());
  FUserWanted = wanted;
}

void TBlackWhiteTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  ini.WriteBool(SectionName(), "UserWanted", UserWanted());
}

void TBlackWhiteTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  bool wanted = false;
  // The setter runs only after a successful read, so the initial false never overwrites the
  // setting.
  if (ini.TryReadBool(SectionName(), "UserWanted", wanted)) SetUserWanted(wanted);
}

std::string TBlackWhiteTest::Describe() {
  return DescriptionOr(
      Validate(), UserWanted() ? "the email has been whitelisted (flagged as definitely wanted)"
                               : "the email has been blacklisted (flagged as definitely not wanted)");
}

bool TBlackWhiteTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  // When this returns false the answer is already settled: it is returned as it stands, and
  // nothing is recorded, cached or explained below.
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  const std::string name = Name();
  const bool wanted = UserWanted();
  TSimpleHtml lines;
  auto judge = [&] {
    const TTrite verdict = msg.GetUserWanted();
    AddListTestLine(lines,
                    verdict == kTriteYes  ? "The email has been whitelisted"
                    : verdict == kTriteNo ? "The email has been blacklisted"
                                          : "The email has not been whitelisted or blacklisted",
                    kListTestsVerdictLevel);
    // An undecided message equals neither yes nor no, so it fails whichever way UserWanted is set;
    // a blacklisted message with UserWanted off compares no with no and passes.
    return verdict == TriteFromBool(wanted);
  };
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
    CloseWithHeadline(lines, result, "Black/White List", name);
    PublishExplanation(std::move(lines));
  };
  return JudgeThenClose(judge, close);
}

// ---------------------------------------------------------------------------
// TMailingListTest

TMailingListTest::TMailingListTest() {
  TTestStats stats;
  stats.Category(Mc_Bulk).TruePositives = 1;
  SetStatsText(stats.SaveToText());
}

TTrite TMailingListTest::SubscribedOnly() const {
  TCriticalSectionGuard guard(TestLock());
  return FSubscribedOnly;
}

void TMailingListTest::SetSubscribedOnly(TTrite value) {
  TCriticalSectionGuard guard(TestLock());
  FSubscribedOnly = value;
}

std::int32_t TMailingListTest::UniqueListId() const {
  TCriticalSectionGuard guard(TestLock());
  return FUniqueListId;
}

void TMailingListTest::SetUniqueListId(std::int32_t id) {
  TCriticalSectionGuard guard(TestLock());
  FUniqueListId = id;
}

void TMailingListTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  const std::string section = SectionName();
  ini.WriteTrite(section, "SubscribedOnly", SubscribedOnly());
  ini.WriteInteger(section, "UniqueListId", UniqueListId());
}

void TMailingListTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  const std::string section = SectionName();
  std::uint8_t subscribed = kTriteUnknown;
  if (ini.TryReadTrite(section, "SubscribedOnly", subscribed)) SetSubscribedOnly(subscribed);
  std::int32_t id = 0;
  if (ini.TryReadInteger(section, "UniqueListId", id)) SetUniqueListId(id);
}

std::string TMailingListTest::Describe() {
  const std::int32_t id = UniqueListId();
  std::string text;
  const std::shared_ptr<TMailingListList> table = GlobalMailingListList();
  // The check for id > 0 comes before the cast, since -1 would turn into 4294967295 and be looked
  // up as a real id. With no table, no chosen id or an id that is not found, the text falls back
  // on SubscribedOnly.
  const std::shared_ptr<TMailingList> list =
      table && id > 0 ? table->FindByUniqueId(static_cast<std::uint32_t>(id)) : nullptr;
  if (list) {
    text = "the email was sent from the list \"" + list->GetDisplayName() + "\"";
  } else {
    switch (SubscribedOnly()) {
      case kTriteYes:
        text = "the email comes from a mailing list and that mailing list has been whitelisted";
        break;
      case kTriteNo:
        text = "the email comes from a mailing list and that mailing list has been blacklisted";
        break;
      default:
        text = "the email claims to come from a mailing list.";
    }
  }
  return DescriptionOr(Validate(), text);
}

bool TMailingListTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  const std::string name = Name();
  const TTrite wanted = SubscribedOnly();
  TSimpleHtml lines;
  auto judge = [&] {
    const std::unique_ptr<TMailingList> fingerprint = msg.GetMailingList();
    // The table may be absent; then the default check decides, and the empty match below makes the
    // fingerprint stand for the list.
    const std::shared_ptr<TMailingListList> table = GlobalMailingListList();
    const bool listMail = table ? table->LooksLikeMailingList(*fingerprint)
                                : DefaultLooksLikeMailingList(*fingerprint);
    if (!listMail) {
      AddListTestLine(lines, "email had no list information attatched.", kNoListLevel);
      return false;
    }
    {
      // Added as soon as the mail counts as list mail, before the subscription is compared, so a
      // message that ends up failing gets it too. The block lets the message lock go before the
      // table is searched.
      TCategoryProbability bulk("TMailingListTest " + name);
      bulk.SetCategory(Mc_Bulk);
      TCriticalSectionGuard guard(msg.MessageLock());
      msg.Probabilities().Add(std::move(bulk));
    }
    const TMailingListMatch match = table ? table->FindBestMatch(*fingerprint) : TMailingListMatch();
    // Refers to the known list or, without one, to the message's own fingerprint, so the name and
    // subscription below need no null check.
    const TMailingList& judged = match.List ? *match.List : *fingerprint;
    const std::string score = std::to_string(match.Score);
    // The score picks the wording only, never the result: 100 or no known list gives a plain
    // statement, above 50 names the list with its percentage, and the rest speaks of a similar
    // list. A score of exactly 50 fails the second check and lands in the last branch.
    if (!match.List || match.Score == 100) {
      AddListTestLine(lines, "email came from mailing list \"" + judged.GetDisplayName() + "\".",
                      kListTestsLastLevel);
    } else if (match.Score > 50) {
      AddListTestLine(lines,
                      "email appears to have come from mailing list \"" + judged.GetDisplayName() +
                          "\" (matched " + score + "%).",
                      kListTestsLastLevel);
      AddListTestLine(lines, "Updating Mailing list info.", kListTestsLastLevel);
    } else {
      AddListTestLine(lines,
                      "email appears to have come from mailing list similar to \"" +
                          judged.GetDisplayName() + "\" (matched " + score + "%).",
                      kListTestsLastLevel);
      AddListTestLine(lines, "Created new mailing list entry for " + fingerprint->GetDisplayName(),
                      kListTestsLastLevel);
    }
    const TTrite subscribed = judged.Subscribed();
    if (match.List) {
      AddListTestLine(lines,
                      subscribed == kTriteYes ? "You are subscribed to this list."
                      : subscribed == kTriteNo
                          ? "You are not subscribed to this list."
                          : "You have not specified if you are subscribed to this "
                            "list or not.",
                      kListTestsVerdictLevel);
    }
    // With wanted yes, a list whose subscription is unknown fails, because unknown is not yes;
    // with wanted unknown every message that reached this point passes.
    return wanted == kTriteUnknown || subscribed == wanted;
  };
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
    CloseWithHeadline(lines, result, "Mailing List", name);
    PublishExplanation(std::move(lines));
  };
  return JudgeThenClose(judge, close);
}

// ---------------------------------------------------------------------------
// TMailBoxTest

TStringList TMailBoxTest::UniqueIds() const {
  TCriticalSectionGuard guard(TestLock());
  return FUniqueIds;
}

void TMailBoxTest::SetUniqueIds(const TStringList& ids) {
  TCriticalSectionGuard guard(TestLock());
  FUniqueIds = ids;
}

void TMailBoxTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  ini.WriteString(SectionName(), "UniqueIds", UniqueIds().CommaText());
}

void TMailBoxTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  TStringList ids;
  // A missing key gives an empty text and so an empty selection: unlike in the other two tests,
  // loading replaces the current value in any case.
  ids.SetCommaText(ini.ReadString(SectionName(), "UniqueIds", ""));
  SetUniqueIds(ids);
}

std::string TMailBoxTest::Validate() {
  // The accounts are looked up with the test's lock let go (it is a leaf);
  // the ids found gone are then removed under it, from the last to the
  // first, whatever was added meanwhile.
  const TStringList ids = UniqueIds();
  // Ids are gathered by value, not by position, because the selection may change between the copy
  // and the removal, and positions could then point at other entries.
  std::vector<std::string> gone;
  for (int i = 0; i < ids.Count(); ++i)
    if (!GlobalLocalAccounts().FindRemoteAccountById(ids[i])) gone.push_back(ids[i]);
  TCriticalSectionGuard guard(TestLock());
  for (int i = FUniqueIds.Count() - 1; i >= 0; --i)
    for (const std::string& id : gone)
      if (FUniqueIds[i] == id) {
        // Deleting shifts down only ids the outer loop has already seen. The break is needed,
        // since i now names a different entry or lies past the end.
        FUniqueIds.Delete(i);
        break;
      }
  return FUniqueIds.Empty() ? "no mailboxes were selected." : "";
}

std::string TMailBoxTest::Describe() {
  // Validate has to run first, as it prunes the ids that the copy below then takes; the count
  // after pruning picks singular or plural. With three ids of which two are gone, the text speaks
  // of one mailbox.
  const std::string reason = Validate();
  if (!reason.empty()) return DescriptionOr(reason, {});
  const TStringList ids = UniqueIds();
  std::string text = ids.Count() == 1 ? "email came from the mailbox: "
                                      : "email came from one of the following mailboxes: ";
  // An account can go after Validate ran, so each lookup is tested again and a missing one is left
  // out.
  for (int i = 0; i < ids.Count(); ++i)
    if (const TRemoteAccountRef account = GlobalLocalAccounts().FindRemoteAccountById(ids[i]))
      text += account->GetEmailAddress() + ", ";
  // The comma of the last separator becomes the full stop.
  if (text.size() >= 2) text[text.size() - 2] = '.';
  return text;
}

bool TMailBoxTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  const std::string name = Name();
  const TStringList ids = UniqueIds();
  TSimpleHtml lines;
  auto judge = [&] {
    const std::string id = msg.GetInfoValue(TEmailInfoKey::RemoteAccountId);
    bool result = false;
    for (int i = 0; i < ids.Count() && !result; ++i) result = SameText1252(ids[i], id);
    // The lookup only chooses the words. A known account outside the selection is still named
    // here, while the headline says failed.
    if (const TRemoteAccountRef account = GlobalLocalAccounts().FindRemoteAccountById(id)) {
      AddListTestLine(lines, "email came from mailbox \"" + account->GetEmailAddress() + "\".",
                      kListTestsLastLevel);
    } else {
      AddListTestLine(lines,
                      result ? "email came from mailbox found in list."
                             : "email didn't come from mailbox any found in list.",
                      kListTestsLastLevel);
    }
    return result;
  };
  auto close = [&](bool result) {
    // Unlike the other two tests, this one does not call RecordStandardTest; the result goes to
    // the cache and the explanation.
    CacheResult(msg, result);
    CloseWithHeadline(lines, result, "Mailbox", name);
    PublishExplanation(std::move(lines));
  };
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
