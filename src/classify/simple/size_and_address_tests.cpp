/*
 * Judges a message by its size, or by whether its recipient address stands in To or CC. Each
 * Evaluate lets BeginEvaluate answer first, then hands a judging and a closing lambda to
 * JudgeThenClose, with shared values in locals captured by reference. The size test explains its
 * answer while closing; the address test does so while judging, where the branch taken is known.
 */
#include "classify/simple/size_and_address_tests.h"

#include "foundation/files/quor_ini_file.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

constexpr int kSizeTestsHeadlineLevel = 9;

}  // namespace

// SizeToText returns the count and fills unit with a prefix, empty for plain bytes. "bytes"
// therefore follows without a space: "Kilo" gives "100 Kilobytes", an empty prefix "1234 bytes".
std::string SizeText(std::int64_t size, bool approximate) {
  std::string unit;
  const std::int64_t number = SizeToText(approximate, size, unit);
  return std::to_string(number) + " " + unit + "bytes";
}

// ---------------------------------------------------------------------------
// TMsgSizeTest

std::int32_t TMsgSizeTest::MaxBytes() const {
  TCriticalSectionGuard guard(TestLock());
  return FMaxBytes;
}

void TMsgSizeTest::SetMaxBytes(std::int32_t maxBytes) {
  TCriticalSectionGuard guard(TestLock());
  FMaxBytes = maxBytes;
}

void TMsgSizeTest::SaveToIni(TQuorIniFile& ini) {
  TTest::SaveToIni(ini);
  // MaxBytes() returns a copy and releases the leaf lock before the settings object is called.
  ini.WriteInteger(SectionName(), "MaxBytes", MaxBytes());
}

void TMsgSizeTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  SetMaxBytes(static_cast<std::int32_t>(ini.ReadInteger(SectionName(), "MaxBytes", MaxBytes())));
}

void TMsgSizeTest::PhraseListRenamed(const std::string&, const std::string&) {}

std::string TMsgSizeTest::Validate() {
  if (Name().empty()) return kTestHasNoName;
  // A limit of 0 would let every message of one byte or more pass, so it counts as not set.
  if (MaxBytes() < 1) return "Maximun size must be greater than zero.";
  return {};
}

std::string TMsgSizeTest::Describe() {
  return "The total email size is greater than " + SizeText(MaxBytes(), false) + ".";
}

bool TMsgSizeTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  const std::string name = Name();
  // One copy serves the whole judgement, since another thread may change the limit meanwhile.
  const std::int32_t maxBytes = MaxBytes();
  // Lives outside the lambdas because judge fills it and close reports it; it stays 0 if GetSize
  // raises.
  std::int32_t size = 0;
  auto judge = [&] {
    size = msg.GetSize();
    // The comparison is strict: with a limit of 1000, a message of 1000 bytes fails and one of
    // 1001 passes.
    return maxBytes < size;
  };
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
    AddExplanation(result ? "email passed Message Size Check \"" + name + "\"."
                          : "email failed Message Size Code Check \"" + name + "\"",
                   kSizeTestsHeadlineLevel);
    LogEvaluation(msg,
                  result ? "passed Message Size Code Check" : "failed Message Size Code Check");
    AddExplanation(
        "email size is " + SizeText(size, false) + " (aprox. " + SizeText(size, true) + ")", -1);
  };
  return JudgeThenClose(judge, close);
}

// ---------------------------------------------------------------------------
// TMyAddrTest

void TMyAddrTest::PhraseListRenamed(const std::string&, const std::string&) {}

std::string TMyAddrTest::Validate() {
  return Name().empty() ? std::string(kTestHasNoName) : std::string();
}

std::string TMyAddrTest::Describe() {
  return "The incoming email has my address in either the To or the CC tags.";
}

bool TMyAddrTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer)) return answer;
  const std::string name = Name();
  const std::string passed = "email passed Contains My Address Check \"" + name + "\"";
  auto judge = [&] {
    std::string address;
    // An unknown mailbox passes at once, before any header field is read.
    if (!msg.GetRecipientAddress(address)) {
      AddExplanation(passed + " by default, as we couldn't find what mailbox the email came from.",
                     kSizeTestsHeadlineLevel);
      LogEvaluation(msg, "passed Contains My Address Check.");
      return true;
    }
    for (const char* field : {"To", "CC"}) {
      std::string value;
      bool present = false;
      {
        // The header pointer is used only under the message lock; the search below works on the
        // copied value. Without a header, present stays false.
        TCriticalSectionGuard guard(msg.MessageLock());
        if (TEmailHeader* header = msg.GetHeader()) present = header->GetValue(field, value);
      }
      // PosCI gives 0 for no match, so the address may stand anywhere in the field, beside display
      // names or other recipients.
      if (present && PosCI(address, value) > 0) {
        AddExplanation(passed + ".\"" + address + "\" found in " + field + ": Tag.",
                       kSizeTestsHeadlineLevel);
        return true;
      }
    }
    AddExplanation("email failed Contains My Address Check \"" + name + "\".",
                   kSizeTestsHeadlineLevel);
    LogEvaluation(msg, "failed Contains My Address Check.");
    return false;
  };
  auto close = [&](bool result) {
    RecordStandardTest(msg, result);
    CacheResult(msg, result);
  };
  return JudgeThenClose(judge, close);
}

}  // namespace halvorn
