/*
 * Judges a message by the counts a DCC server returns for its checksums. Preprocess may send the
 * query ahead of time; Evaluate then picks a server, queries it, stores the body and fuzzy counts
 * under the test's lock and combines the user's conditions in Judge. GetResultCode writes the
 * stored counts into the message's result code, and BuildNNInputs later rebuilds the network
 * inputs from that text alone. The settings are shared between threads, so methods that need
 * several of them copy them under TestLock() and work on the copies.
 */
#include "classify/network_tests/dcc_test.h"

#include <algorithm>
#include <cstdint>

#include "classify/framework/test_numbers.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "lists/dcc/dcc_server_list.h"
#include "lists/network_tests.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

// Runs parallel to kSpecialNames: an entry's position is both its name and its offset inside a
// group of five network inputs. Reordering one array alone mislabels inputs, and reordering both
// changes which input a stored weight applies to.
constexpr std::uint32_t kSpecialCounts[] = {DCC_TGTS_TOO_MANY, DCC_TGTS_OK, DCC_TGTS_OK2,
                                            DCC_TGTS_DEL, DCC_TGTS_INVALID};
constexpr const char* kSpecialNames[] = {"MANY", "OK", "OK2", "DEL", "INVALID"};

// The order here is the input layout BuildNNInputs fills by number: 3 x 5 special flags at 0 to
// 14, then four groups of eight at 15, 23, 31 and 39, 47 names in all. Names and start numbers
// must change together.
std::vector<std::string> DccInputNames() {
  std::vector<std::string> names;
  for (const char* group : {"Body", "Fuzz1", "Fuzz2"})
    for (const char* special : kSpecialNames) names.push_back(std::string(group) + " " + special);
  for (const char* group : {"BodyCnt", "Fuzz1Cnt", "Fuzz2Cnt", "FuzzBodyDif"})
    for (int i = 0; i < 8; ++i) names.push_back(group + std::to_string(i));
  return names;
}

// Takes its text by value because HtmlEscape works in place; the caller's string stays unescaped
// and can still go to the log.
std::string HtmlEscaped(std::string text) {
  HtmlEscape(text);
  return text;
}

// A count of a stored result code: a decimal number of 32 bits (signed or
// unsigned, as counts are written); 0 when missing or no number.
std::uint32_t CodeCount(const std::string& code, std::string_view name) {
  std::int64_t value = 0;
  // The range covers both notations, and the cast folds them together: "-1" and "4294967295" both
  // give 4294967295.
  if (!ParseTrimmedDecimal(CommaTextValue(code, name), INT32_MIN, UINT32_MAX, value)) return 0;
  return static_cast<std::uint32_t>(value);
}

// The index of a special count among the five; -1 for an ordinary count.
int SpecialIndex(std::uint32_t count) {
  for (int i = 0; i < 5; ++i)
    if (kSpecialCounts[i] == count) return i;
  return -1;
}

// Feeds one count into the inputs. A special count sets a single flag, so the first special value
// with specialStart 5 sets input 5. An ordinary count goes to the eight inputs from numberStart,
// but not for mailing-list mail, where high counts are normal. Zero sets nothing.
void SpreadCount(std::uint32_t count, bool listFlag, int specialStart, int numberStart,
                 TVectorFloat& inputs) {
  const int special = SpecialIndex(count);
  if (special >= 0)
    inputs[static_cast<std::size_t>(specialStart + special)] = 1.0;
  else if (count != 0 && !listFlag)
    EncodeNumberToInputs(numberStart, 0, 1024, 8, count, inputs);
}

// Supplies the part of a Describe line that follows the subject, hence the leading space. Special
// values are worded as flags and other values as numbers; for example, 20 with kMoreThan on a
// sender kind gives " has sent more than 20 email."
std::string ConditionPhrase(const TDccTest::TKind& kind, const TDccTest::TCondition& c) {
  const bool sender = kind.Sender;
  const std::string noun = sender ? " a bulk sender" : " bulk";
  const std::string nonBulk = sender ? " a Non-bulk sender" : " Non-bulk";
  switch (c.Value) {
    case DCC_TGTS_TOO_MANY:
      return c.ValueOperator == TDccTest::kLessThan ? " has not been flagged as" + noun
                                                    : " has been flagged as" + noun;
    case DCC_TGTS_OK:
      return c.ValueOperator == TDccTest::kMoreThan ? " has not been flagged as" + nonBulk
                                                    : " has been flagged as" + nonBulk;
    // The half-flagged value needs three wordings, because fully flagged counts as less than it:
    // "less than" means fully flagged, "more than" neither, and the remaining case half flagged.
    case DCC_TGTS_OK2:
      if (c.ValueOperator == TDccTest::kMoreThan)
        return " has not been flagged or half flagged as" + nonBulk;
      if (c.ValueOperator == TDccTest::kLessThan) return " has been flagged as" + nonBulk;
      return " has been half flagged as" + nonBulk;
    default: {
      const std::string n = std::to_string(c.Value);
      const std::string comparison = c.ValueOperator == TDccTest::kMoreThan   ? "more than "
                                     : c.ValueOperator == TDccTest::kLessThan ? "less than "
                                                                              : "exactly ";
      return sender ? " has sent " + comparison + n + " email."
                    : " has seen " + comparison + n + " times.";
    }
  }
}

}  // namespace

// The position in this table is the index into FConditions and also the order in which Judge and
// Describe take the conditions. KeyPrefix is part of the stored ini keys, so renaming one orphans
// the saved settings, and moving a row changes how mixed AND/OR conditions evaluate.
const std::array<TDccTest::TKind, TDccTest::kKinds>& TDccTest::Kinds() {
  static const std::array<TKind, kKinds> kinds = {{
      {"IP", DCC_CK_IP, "The sender's IP (computer)", true},
      {"From", DCC_CK_FROM, "The sender of the email", true},
      {"MsgID", DCC_CK_MESSAGE_ID, "The message id", false},
      {"Received", DCC_CK_RECEIVED, "The email's last Received line", false},
      {"Body", DCC_CK_BODY, "The email body", false},
      {"Fuz1", DCC_CK_FUZ1, "The fuz1 filtered email body", false},
      {"Fuz2", DCC_CK_FUZ2, "The fuz2 filtered email body", false},
  }};
  return kinds;
}

TDccTest::TDccTest() : TNNTest(kInputs, "DccTest NN", DccInputNames()) {
  Net().SetAutoInit(false);
  TTestStats stats;
  // Seeds the statistics with one true positive in category 4, so a new test does not begin with
  // blank figures.
  stats.Category(4).TruePositives = 1;
  TTest::SetStatsText(stats.SaveToText());
}

// ---- Settings

std::int32_t TDccTest::ServerId() const {
  TCriticalSectionGuard guard(TestLock());
  return FServerId;
}
void TDccTest::SetServerId(std::int32_t id) {
  TCriticalSectionGuard guard(TestLock());
  FServerId = id;
}
TDccTest::TCondition TDccTest::Condition(int kind) const {
  TCriticalSectionGuard guard(TestLock());
  // at() throws std::out_of_range for a kind outside the table instead of reading past the array;
  // SetCondition does the same.
  return FConditions.at(static_cast<std::size_t>(kind));
}
void TDccTest::SetCondition(int kind, const TCondition& condition) {
  TCriticalSectionGuard guard(TestLock());
  FConditions.at(static_cast<std::size_t>(kind)) = condition;
}
// True once Evaluate has accepted a server's answer, false after a query that failed or came back
// corrupt. A failed query leaves the three counts at their earlier values, so read them together
// with this flag.
bool TDccTest::LastQueryOK() const {
  TCriticalSectionGuard guard(TestLock());
  return FLastQueryOK;
}
std::uint32_t TDccTest::BodyCount() const {
  TCriticalSectionGuard guard(TestLock());
  return FBodyCount;
}
std::uint32_t TDccTest::Fuz1Count() const {
  TCriticalSectionGuard guard(TestLock());
  return FFuz1Count;
}
std::uint32_t TDccTest::Fuz2Count() const {
  TCriticalSectionGuard guard(TestLock());
  return FFuz2Count;
}

void TDccTest::SaveToIni(TQuorIniFile& ini) {
  TNNTest::SaveToIni(ini);
  const std::string section = SectionName();
  std::array<TCondition, kKinds> conditions;
  std::int32_t serverId = 0;
  {
    // The lock is held just for the copy; the ini writes below run without it, so they do not hold
    // up other users of the settings.
    TCriticalSectionGuard guard(TestLock());
    conditions = FConditions;
    serverId = FServerId;
  }
  ini.WriteInteger(section, "ServerId", serverId);
  for (int k = 0; k < kKinds; ++k) {
    const std::string prefix = Kinds()[static_cast<std::size_t>(k)].KeyPrefix;
    const TCondition& c = conditions[static_cast<std::size_t>(k)];
    ini.WriteInteger(section, prefix + "Operator", c.Operator);
    ini.WriteInteger(section, prefix + "Value", c.Value);
    ini.WriteInteger(section, prefix + "ValueOperator", c.ValueOperator);
  }
}

void TDccTest::LoadFromIni(TQuorIniFile& ini) {
  TNNTest::LoadFromIni(ini);
  const std::string section = SectionName();
  std::array<TCondition, kKinds> conditions;
  std::int32_t serverId = 0;
  {
    TCriticalSectionGuard guard(TestLock());
    // The present settings serve as defaults: a key absent from the ini leaves its setting as it
    // was.
    conditions = FConditions;
    serverId = FServerId;
  }
  serverId = static_cast<std::int32_t>(ini.ReadInteger(section, "ServerId", serverId));
  for (int k = 0; k < kKinds; ++k) {
    const std::string prefix = Kinds()[static_cast<std::size_t>(k)].KeyPrefix;
    TCondition& c = conditions[static_cast<std::size_t>(k)];
    c.Operator = static_cast<std::int32_t>(ini.ReadInteger(section, prefix + "Operator", c.Operator));
    // Parsed from text so that missing or non-numeric input can be told from a number; in that
    // case c.Value keeps its present value.
    std::int64_t value = 0;
    // Written unsigned: a value above 2^31 - 1 must read back too.
    if (ParseTrimmedDecimal(ini.ReadString(section, prefix + "Value", ""), INT32_MIN, UINT32_MAX,
                            value))
      c.Value = static_cast<std::uint32_t>(value);
    c.ValueOperator = static_cast<std::int32_t>(
        ini.ReadInteger(section, prefix + "ValueOperator", c.ValueOperator));
  }
  // Everything read is installed under one lock, so another thread sees either the old set or the
  // new one, not conditions from one and a server from the other.
  TCriticalSectionGuard guard(TestLock());
  FConditions = conditions;
  FServerId = serverId;
}

// ---- Judging

std::string TDccTest::Validate() {
  // Returns the first obstacle found, or an empty text when the test can run. Describe and
  // Evaluate both show the reason to the user.
  if (!LoadDccLibrary())
    return std::string("the file ") + kDccLibraryFileName +
           " could not be found on your computer.\r\n Click on test for more details.";
  std::array<TCondition, kKinds> conditions;
  std::int32_t serverId = 0;
  {
    TCriticalSectionGuard guard(TestLock());
    conditions = FConditions;
    serverId = FServerId;
  }
  if (std::all_of(conditions.begin(), conditions.end(),
                  [](const TCondition& c) { return c.Operator == kIgnored; }))
    return "all checksums are marked as being ignored";
  const std::shared_ptr<TDccServerList> servers = GlobalDccServerList();
  // Server ID 0 means that no particular server was chosen, so just a nonzero ID is looked up. The
  // null check comes first because the global list may not exist.
  if (serverId != 0 && (!servers || servers->IndexOfServerId(serverId) < 0))
    return "Server ID " + std::to_string(serverId) + " could not be found";
  if (!servers || servers->Count() == 0) return "No Dcc servers have been added to the list";
  return {};
}

std::string TDccTest::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return IncompleteTestText(reason);
  std::array<TCondition, kKinds> conditions;
  std::int32_t serverId = 0;
  {
    TCriticalSectionGuard guard(TestLock());
    conditions = FConditions;
    serverId = FServerId;
  }
  std::string text;
  bool first = true;
  for (int k = 0; k < kKinds; ++k) {
    const TCondition& c = conditions[static_cast<std::size_t>(k)];
    if (c.Operator == kIgnored) continue;
    const TKind& kind = Kinds()[static_cast<std::size_t>(k)];
    if (!first) text += "\r\n";
    // The first active condition gets no AND or OR, since Judge ignores its operator too. "OR"
    // carries an extra space so that the subjects line up.
    if (!first) text += c.Operator == kAnd ? "AND " : "OR  ";
    first = false;
    if (kind.ChecksumType == DCC_CK_BODY && c.Value == DCC_TGTS_OK && c.ValueOperator == kMoreThan)
      text += "The email email has not been flagged as Non-bulk";  // as the users know it
    else
      text += kind.Subject + ConditionPhrase(kind, c);
  }
  std::string lead;
  if (serverId != 0) {
    // The list is fetched anew after Validate and may have gone meanwhile, so a missing list gives
    // an empty brand. The shared pointer keeps the list alive during the call.
    const std::shared_ptr<TDccServerList> servers = GlobalDccServerList();
    lead = "according to Dcc server brand \"" + (servers ? servers->GetServerBrand(serverId) : "") +
           "\":\r\n";
  } else {
    lead = "according to the fastest available Dcc server:\r\n";
  }
  return lead + text;
}

std::string TDccTest::GetNote() {
  return "\r\nNOTE: If the server cannot be contacted this test will fail.";
}

// Sends the query ahead of Evaluate. Nothing is reported back: a missing list, record or server
// just ends the attempt, and errors are logged at most, since Evaluate picks its server and calls
// QueryServer itself.
void TDccTest::Preprocess(TEmailMsg& msg) {
  CatchAllButAbandonment(
      [&] {
        if (!NetworkTestsOn()) return;
        const std::shared_ptr<TDccServerList> servers = GlobalDccServerList();
        if (!servers || servers->Count() == 0) return;
        TDccChecksums record;
        if (!msg.GetDccChecksums(record)) return;
        const std::int32_t serverId = ServerId();
        TDccServerRef server;
        if (serverId != 0) {
          server = servers->Items(servers->IndexOfServerId(serverId));
          if (!server) return;
        } else {
          server = servers->GetBestServer(record);
          if (!server) return;
          // A second opinion for the next choice: a random server learns the
          // record's counts too.
          if (TDccServerRef random = servers->RandomServer()) {
            random->PresendQuery(record);
            random->CheckForInput();
          }
        }
        server->PresendQuery(record);
      },
      [&](const std::string& error) {
        Log(Name(), "Sending the DCC query early failed: " + error, 9, true);
      });
}

// Combines the conditions strictly left to right, with no precedence of AND over OR. For IP false,
// From "OR" true and Body "AND" false, the result goes false, true, false. Ignored kinds are
// skipped, and the first active one sets the result whatever its operator. With every kind ignored
// the answer is false, but Validate rejects that setup beforehand.
bool TDccTest::Judge(const std::array<TCondition, kKinds>& conditions,
                     const TDccChecksums& record) {
  bool result = false;
  bool first = true;
  for (int k = 0; k < kKinds; ++k) {
    const TCondition& c = conditions[static_cast<std::size_t>(k)];
    if (c.Operator == kIgnored) continue;
    const std::uint32_t count =
        GetDccTargetCount(Kinds()[static_cast<std::size_t>(k)].ChecksumType, record);
    // The comparison's result uses the same codes as kLessThan and kMoreThan, so a condition holds
    // when the actual relation equals the one the user chose.
    const bool match = CompareDccTargetCounts(count, c.Value) == c.ValueOperator;
    if (first)
      result = match;
    else if (c.Operator == kAnd)
      result = result && match;
    else
      result = result || match;
    first = false;
  }
  return result;
}

bool TDccTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  // When this returns false, the answer to hand back is already in the variable. Otherwise
  // validation is still to be done, which happens below so that the reason can be explained.
  if (!BeginEvaluateUnvalidated(msg, abort, answer)) return answer;
  const std::string name = Name();
  const std::string failed = "email failed DCC test: \"" + name + "\".";
  // Checked before Validate, so with network tests off the user sees that reason and not a
  // complaint about servers or the library. This and the other early returns skip the recording
  // and caching further down.
  if (!NetworkTestsOn()) {
    AddExplanation("DCC test was not performed: \"" + name + "\".", 9);
    AddExplanation("Network tests are switched off", 6);
    return false;
  }
  const std::string reason = Validate();
  if (!reason.empty()) {
    AddExplanation("DCC test was not performed: \"" + name + "\".", 9);
    AddExplanation("Test was invalid because " + reason, 6);
    return false;
  }
  TDccChecksums record;
  if (!msg.GetDccChecksums(record)) {
    AddExplanation(failed, 9);
    AddExplanation("Failed to get checksums for email.", 6);
    return false;
  }
  const std::shared_ptr<TDccServerList> servers = GlobalDccServerList();
  const std::int32_t serverId = ServerId();
  TDccServerRef server;
  if (serverId != 0) {
    server = servers ? servers->Items(servers->IndexOfServerId(serverId)) : nullptr;
    if (!server) {
      AddExplanation(failed, 9);
      return false;
    }
  } else {
    server = servers ? servers->GetBestServer(record) : nullptr;
    if (!server) {
      AddExplanation(failed, 9);
      AddExplanation("Failed to find a DCC server.", 6);
      return false;
    }
  }
  if (Aborted(abort)) return false;
  // The record goes in with the message's checksums and is read afterwards for the counts the
  // server gave. The abort flag is tested on both sides because the query can take time; the
  // second test leaves before any state changes.
  const std::string error = server->QueryServer(record);
  if (Aborted(abort)) return false;
  const std::string brand = server->Brand();
  // Common exit for a query that went wrong. Clearing FLastQueryOK makes GetResultCode leave out
  // the older counts. The log gets the plain text, while the explanation is HTML and needs the
  // error and brand escaped.
  auto fail = [&](const std::string& text) {
    {
      TCriticalSectionGuard guard(TestLock());
      FLastQueryOK = false;
    }
    Log(name, text, 9, true);
    AddExplanation(failed, 9);
    AddExplanation(HtmlEscaped(text), 6);
    return false;
  };
  if (!error.empty()) return fail("Dcc Query on " + brand + " failed with " + error);
  // No condition of this test uses the envelope sender, so its slot serves as a check on the
  // answer: anything but zero or the invalid mark means the counts cannot be relied on.
  const std::uint32_t envFrom = GetDccTargetCount(DCC_CK_ENV_FROM, record);
  if (envFrom != 0 && envFrom != DCC_TGTS_INVALID)
    return fail("Dcc Query on " + brand + " returned corrupt result");

  std::string headerName, headerValue, third;
  server->BuildMetricsHeader(record, headerName, headerValue, third);
  {
    // The header belongs to the message and is guarded by the message's lock, which is released
    // before TestLock() is taken below.
    TCriticalSectionGuard guard(msg.MessageLock());
    msg.GetHeader()->SetValue(headerName, headerValue);
  }
  const std::uint32_t body = GetDccTargetCount(DCC_CK_BODY, record);
  const std::uint32_t fuz1 = GetDccTargetCount(DCC_CK_FUZ1, record);
  const std::uint32_t fuz2 = GetDccTargetCount(DCC_CK_FUZ2, record);
  const bool listHeaders = msg.HasMailingListHeaders();
  std::array<TCondition, kKinds> conditions;
  {
    // The flag and counts change under one lock so that GetResultCode reads values from the same
    // query. The conditions are copied here too, letting Judge run without the lock.
    TCriticalSectionGuard guard(TestLock());
    FLastQueryOK = true;
    FBodyCount = body;
    FFuz1Count = fuz1;
    FFuz2Count = fuz2;
    FHasListHeaders = listHeaders;
    conditions = FConditions;
  }
  RecordStandardTestAt(msg, TESTNUM_DCC_MANY1, fuz1 == DCC_TGTS_TOO_MANY);
  RecordStandardTestAt(msg, TESTNUM_DCC_MANY2, fuz2 == DCC_TGTS_TOO_MANY);
  RecordStandardTestAt(msg, TESTNUM_DCC_WHITE1, fuz1 == DCC_TGTS_OK || fuz1 == DCC_TGTS_OK2);
  RecordStandardTestAt(msg, TESTNUM_DCC_WHITE2, fuz2 == DCC_TGTS_OK || fuz2 == DCC_TGTS_OK2);
  // Takes the larger ordinary fuzzy count; special values carry no quantity and are left out. The
  // loop then records fifteen thresholds from 1 to 16384. With fuz1 = 5 and fuz2 special, g is 5,
  // so the thresholds 1, 2 and 4 hold and 8 and above do not.
  std::uint32_t g = 0;
  if (!IsSpecialDccTargetCount(fuz1)) g = fuz1;
  if (!IsSpecialDccTargetCount(fuz2)) g = std::max(g, fuz2);
  for (int k = 0; k <= 14; ++k)
    RecordStandardTestAt(msg, TESTNUM_DCC_1 + k, g >= (std::uint32_t{1} << k));

  const bool result = Judge(conditions, record);
  RecordStandardTest(msg, result);
  CacheResult(msg, result);
  TSimpleHtml lines;
  lines.AddLine(std::string(result ? "email passed" : "email failed") + " DCC test: \"" + name +
                    "\".",
                9, kHtmlKindAll, true);
  lines.AddLine("Queried server \"" + HtmlEscaped(brand) + "\".", 10, kHtmlKindAll, true);
  for (const TDccSlot& slot : record.Slots) {
    // Slots marked invalid hold no checksum to show.
    if (slot.Type == DCC_CK_INVALID) continue;
    lines.AddLine("Checksum: " + DccChecksumTypeName(slot.Type) + " [" +
                      UpperCase1252(DigestToHex(slot.Sum)) + "] Returned " +
                      DccTargetCountText(slot.TargetCount),
                  10, kHtmlKindAll, true);
  }
  PublishExplanation(std::move(lines));
  return result;
}

std::string TDccTest::GetResultCode(std::int32_t msgKey) {
  std::string code = TNNTest::GetResultCode(msgKey);
  // An empty base code is passed on unchanged, so counts are not attached to a message that has no
  // code.
  if (code.empty()) return code;
  bool ok = false;
  std::uint32_t body = 0, fuz1 = 0, fuz2 = 0;
  bool list = false;
  {
    TCriticalSectionGuard guard(TestLock());
    ok = FLastQueryOK;
    body = FBodyCount;
    fuz1 = FFuz1Count;
    fuz2 = FFuz2Count;
    list = FHasListHeaders;
  }
  if (!ok) return code;
  // These four keys are what BuildNNInputs reads back. Stored codes contain them, so a renamed key
  // would make the counts in older codes read as 0.
  CommaTextSetValue("BC", std::to_string(body), code);
  CommaTextSetValue("F1", std::to_string(fuz1), code);
  CommaTextSetValue("F2", std::to_string(fuz2), code);
  CommaTextSetValue("ML", list ? "1" : "0", code);
  return code;
}

// Works from the stored text alone, not from the last query's fields, so an earlier message can be
// evaluated again. A missing count reads as 0 and a missing "ML" as no mailing list.
TVectorFloat TDccTest::BuildNNInputs(const std::string& resultCode) {
  TVectorFloat inputs(kInputs, 0.0);
  const std::uint32_t b = CodeCount(resultCode, "BC");
  const std::uint32_t f1 = CodeCount(resultCode, "F1");
  const std::uint32_t f2 = CodeCount(resultCode, "F2");
  const bool list = CommaTextValue(resultCode, "ML") == "1";
  SpreadCount(b, list, 0, 15, inputs);
  SpreadCount(f1, list, 5, 23, inputs);
  SpreadCount(f2, list, 10, 31, inputs);
  // Measures how far the fuzzy counts exceed the body count, which grows when varied copies of one
  // text are sent. With b = 10, f1 = 30 and f2 = 50, d is 40. If f2 is special and f1 ordinary, f1
  // alone is used; if both are special, d stays 0.
  std::uint32_t d = 0;
  if (b != 0 && f1 != 0) {
    if (SpecialIndex(f2) < 0)
      d = std::max(f2, f1) - b;
    else if (SpecialIndex(f1) < 0)
      d = f1 - b;
  }
  // The subtraction is unsigned and wraps when the body count is larger. With b = 50, f1 = 30 and
  // f2 = 20, d is 4294967276, which the cast turns into -20, so the group stays at zero.
  if (static_cast<std::int32_t>(d) > 0) EncodeNumberToInputs(39, 0, 1024, 8, d, inputs);
  return inputs;
}

// Runs the inputs rebuilt from the stored code through the network as it is now, so the output
// shown can differ from the one at judging time if the weights have changed since.
bool TDccTest::ShowCategoryProbabilities(const std::string& resultCode, TSimpleHtml& html) {
  TVectorFloat inputs = BuildNNInputs(resultCode);
  const double output = Net().EvaluateInputs(inputs, false);
  AddNetworkReport(html, "<font face=\"Courier New\">", Net(), "TDccTest NN", output,
                   NetworkReportRows(Net(), inputs));
  return true;
}

// Resets the statistics through TTest directly, not through TNNTest, and then starts the network
// over with an explicit Init, as the constructor turned automatic initialisation off.
void TDccTest::ResetStats() {
  TTest::ResetStats();
  Net().Init();
}

}  // namespace halvorn
