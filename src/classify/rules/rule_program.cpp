/*
 * Judges one mail message by walking the place table in order and reporting decisions to the sink
 * as they are made. Run splits the table into stretches of one area; RunArea fetches that area's
 * text into FText, and RunPlace decides each place from that text, from single headers or from
 * measures of the message. The header evaluations run last, once the table is done. Answers that
 * several rules need are kept in the run object after their first use. A place can end without a
 * report, which leaves its rule unknown rather than no.
 */
#include "classify/rules/rule_program.h"

#include <chrono>
#include <optional>

#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"

namespace halvorn {

namespace {

// The test is strictly greater, so a message of exactly 25000 bytes gets a no.
constexpr std::int32_t kLargeMailBytes = 25000;
constexpr int kMostReceivedLines = 99;

// One run of the program over one message.
class TProgramRun {
 public:
  TProgramRun(TEmailMsg& msg, IRuleResultSink& sink, TPcreRegExpr& matcher,
              const TRuleProgramRun& run)
      : FMsg(msg), FSink(sink), FMatcher(matcher), FRun(run) {}

  // Abort ends the run at once, while a spent budget or a swallowed fetch error ends or empties
  // one area and the loop goes on. Decisions reported before an abort stay with the sink.
  TRuleProgramEnd Run() {
    const std::vector<TRulePlace>& places = RuleProgramPlaces();
    std::size_t i = 0;
    while (i < places.size()) {
      const TRuleArea area = places[i].Area;
      // The place at i matches its own area, so end always moves past i and the outer loop cannot
      // stall. An area split into two stretches of the table would be fetched twice and its times
      // added together.
      std::size_t end = i;
      while (end < places.size() && places[end].Area == area) ++end;
      const auto started = std::chrono::steady_clock::now();
      const bool finished = RunArea(area, places, i, end);
      // The time is added before the result is looked at, so an aborted area still counts in the
      // figures.
      if (FRun.Stats != nullptr)
        FRun.Stats->AreaNanoseconds[static_cast<std::size_t>(area)] +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 started)
                .count();
      if (!finished) return TRuleProgramEnd::Aborted;
      i = end;
    }
    // Places without an abort mark do not look at the flag, so one set during the last area is
    // caught here, before the header evaluations start.
    if (Aborted()) return TRuleProgramEnd::Aborted;
    if (FRun.HeaderEvaluations != nullptr) {
      const auto started = std::chrono::steady_clock::now();
      const bool finished = FRun.HeaderEvaluations->EvalHeaderAreas(FMsg, FSink, FRun.Abort);
      if (FRun.Stats != nullptr)
        FRun.Stats->AreaNanoseconds[static_cast<std::size_t>(TRuleArea::EvalHeader)] +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 started)
                .count();
      if (!finished) return TRuleProgramEnd::Aborted;
    }
    return TRuleProgramEnd::Finished;
  }

 private:
  bool Aborted() const { return FRun.Abort != nullptr && FRun.Abort->load(); }
  std::int64_t NowMs() const { return FRun.Clock ? FRun.Clock() : SteadyMilliseconds(); }

  // The message is asked only when a marked place first needs the answer; later places reuse it.
  bool MailingList() {
    if (!FMailingList) FMailingList = FMsg.HasMailingListHeaders();
    return *FMailingList;
  }
  bool Hotmail() {
    if (!FHotmail) FHotmail = FMsg.IsFromHotmail();
    return *FHotmail;
  }

  // Runs the places [begin, end) of one area; false when it found the abort
  // flag set.
  bool RunArea(TRuleArea area, const std::vector<TRulePlace>& places, std::size_t begin,
               std::size_t end) {
    switch (area) {
      // These areas fetch nothing, so FText still holds what the area before them left there.
      case TRuleArea::Opening:
      case TRuleArea::Tag:
      case TRuleArea::RawEval:
      case TRuleArea::EvalHeader:
        break;
      case TRuleArea::Header:
        if (Aborted()) return false;
        return RunHeaderArea(places, begin, end);
      case TRuleArea::PlainText:
        if (Aborted()) return false;
        FText.clear();
        FetchQuietly([&] { FMsg.GetVeryPlainText(FText, true); });
        // The flag is tested again because it may have been set during the fetch.
        if (Aborted()) return false;
        FBudgetStart = NowMs();
        FBudgetMs = kPlainTextBudgetMs;
        break;
      case TRuleArea::PlainText2:
        if (Aborted()) return false;
        FetchLines([&](TStringList& lines) { FMsg.GetPlainText(lines, false); });
        break;
      case TRuleArea::RawText:
        if (Aborted()) return false;
        // The clock starts before the fetch, so a fetch of 70 ms leaves about 30 of the 100 ms for
        // the patterns.
        FBudgetStart = NowMs();
        FBudgetMs = kRawTextBudgetMs;
        FetchLines([&](TStringList& lines) { FMsg.GetAllDecodedText(lines); });
        break;
      case TRuleArea::RawHtml:
        if (Aborted()) return false;
        FetchLines([&](TStringList& lines) { FMsg.GetDecodedHtml(lines); });
        break;
    }
    // Built after the switch so that it sees the text just fetched; FText must stay unchanged
    // while the places run.
    TPlainSubject subject(FText, FRun.UseLiterals);
    for (std::size_t i = begin; i < end; ++i) {
      const TRulePlace& place = places[i];
      if (place.Marks & (kPlaceAbort | kPlaceBudget)) {
        if (Aborted()) return false;
      }
      if (place.Marks & kPlaceBudget) {
        // With a budget of 200 ms a place still runs at 200 elapsed and is refused at 201. Leaving
        // the loop still returns true, so the rest of this area goes undecided and the next area
        // runs. Places without the budget mark never stop the loop this way.
        if (NowMs() - FBudgetStart > FBudgetMs) {
          if (FRun.Stats != nullptr) ++FRun.Stats->BudgetHits;
          break;
        }
      }
      RunPlace(place, subject);
    }
    return true;
  }

  bool RunHeaderArea(const std::vector<TRulePlace>& places, std::size_t begin, std::size_t end) {
    // A failure ends the area; the program goes on with the next one.
    CatchAllButAbandonment<ECriticalSectionException>(
        [&] {
          FText.clear();
          TStringList lines;
          {
            // The lock covers only the copying of the header; the patterns then run on the copy
            // without holding it.
            TCriticalSectionGuard guard(FMsg.MessageLock());
            if (TEmailHeader* header = FMsg.GetHeader()) header->WriteTo(lines);
          }
          FText = lines.Text();
          TPlainSubject subject(FText, FRun.UseLiterals);
          // The loop is inside the guarded call, so an error in one pattern also leaves the places
          // after it undecided.
          for (std::size_t i = begin; i < end; ++i) RunPlace(places[i], subject);
        },
        [](const std::string&) {});
    return true;
  }

  // Runs a fetch of the area's text; a failure leaves what it gathered.
  template <class F>
  void FetchQuietly(F fetch) {
    CatchAllButAbandonment<ECriticalSectionException>(fetch, [](const std::string&) {});
  }

  // The area's text: the fetched lines, each ended by CR LF; the empty text
  // when the fetch fails.
  template <class F>
  void FetchLines(F fetch) {
    // Cleared first and assigned only after the fetch has returned, so a failure halfway cannot
    // leave part of the text or the previous area's text.
    FText.clear();
    FetchQuietly([&] {
      TStringList lines;
      fetch(lines);
      FText = lines.Text();
    });
  }

  // A header's value (unfolded, decoded); false when the header is absent.
  bool HeaderValue(const std::string& name, std::string& value) {
    value.clear();
    TCriticalSectionGuard guard(FMsg.MessageLock());
    TEmailHeader* header = FMsg.GetHeader();
    return header != nullptr && header->GetValue(name, value);
  }

  bool HasHeader(const std::string& name) {
    std::string ignored;
    return HeaderValue(name, ignored);
  }

  // The Received lines from the oldest, as many as the scans read.
  const std::vector<std::string>& ReceivedLines() {
    // The list is created before it is filled, so a message with no Received lines is also
    // remembered and not read again.
    if (!FReceived) {
      FReceived.emplace();
      TCriticalSectionGuard guard(FMsg.MessageLock());
      if (TEmailHeader* header = FMsg.GetHeader()) {
        std::string line;
        // Lines are numbered from 1 and the first refusal ends the loop: with three lines, the
        // call for n = 4 answers false.
        for (int n = 1; n <= kMostReceivedLines && header->GetReceivedLine(n, line); ++n)
          FReceived->push_back(line);
      }
    }
    return *FReceived;
  }

  // A position of 1 means the subject starts with the letters, in either case. Nothing is asked of
  // what follows them, so "Re: lunch", "Fwd: lunch" and "Regards" all count. Without a Subject the
  // answer is false.
  bool ReplySubject() {
    std::string subject;
    if (!HeaderValue("Subject", subject)) return false;
    return PosCI("re", subject) == 1 || PosCI("fw", subject) == 1;
  }

  // Decisions made in this class go through here so that rule 8's outcome is caught for the gated
  // places. Rule 8 has to stand before them in the table: until it is reported, FJavascript is
  // false and they get a no. Rules reported by the header evaluations go straight to the sink.
  void Report(bool outcome, std::uint16_t rule) {
    if (rule == 8) FJavascript = outcome;
    FSink.HandleTestResult(outcome, rule);
  }

  bool Full(const TRulePlace& place, std::string_view text) {
    return MatchSARule(place.Parsed, text, FMatcher);
  }

  // The three marks tested first give a no without touching the pattern. A bare return further
  // down is different: it reports nothing, and the rule stays unknown.
  void RunPlace(const TRulePlace& place, TPlainSubject& subject) {
    const std::uint16_t marks = place.Marks;
    if ((marks & kPlaceMailingList) && MailingList()) return Report(false, place.Rule);
    if ((marks & kPlaceGatedBy8) && !FJavascript) return Report(false, place.Rule);
    if (marks & kPlaceAlwaysNo) return Report(false, place.Rule);
    switch (place.Kind) {
      case TPlaceKind::Full:
        if (place.Area != TRuleArea::Tag)
          return Report(MatchSARule(place.Parsed, subject, FMatcher, FRun.UseLiterals),
                        place.Rule);
        return RunValue(place);
      case TPlaceKind::Plain:
        return Report(SearchSARule(place.Parsed, subject), place.Rule);
      case TPlaceKind::Missing:
        return Report(!HasHeader(place.Source), place.Rule);
      case TPlaceKind::Present:
        // Reply comes before Hotmail: a subject that is no reply leaves the rule undecided, even
        // for mail from Hotmail.
        if ((marks & kPlaceReply) && !ReplySubject()) return;
        if ((marks & kPlaceHotmail) && Hotmail()) return Report(false, place.Rule);
        return Report(HasHeader(place.Source), place.Rule);
      case TPlaceKind::Scan: {
        bool found = false;
        for (const std::string& line : ReceivedLines()) {
          if (Full(place, line)) {
            found = true;
            break;
          }
        }
        return Report(found, place.Rule);
      }
      case TPlaceKind::Size:
        return Report(FMsg.GetSize() > kLargeMailBytes, place.Rule);
      case TPlaceKind::BccMe:
        return RunBccMe(place.Rule);
      case TPlaceKind::Uppercase: {
        // Computed from the text of the first place that asks and then reused, so the three rules
        // must stand in the same area. The bands do not overlap: 76 fires 119, 75 fires 118, 50
        // fires 117 and 25 fires none.
        if (!FUppercase) FUppercase = PercentUppercase(subject.Text());
        const std::int32_t p = *FUppercase;
        if (place.Rule == 119) return Report(p > 75, place.Rule);
        if (place.Rule == 118) return Report(p > 50 && p <= 75, place.Rule);
        return Report(p > 25 && p <= 50, place.Rule);
      }
      case TPlaceKind::Yelling: {
        // Kept like the uppercase figure. Three or more lines fire 122 only, two fire 121, one
        // fires the remaining rule.
        if (!FYelling) FYelling = CountLinesOfYelling(subject.Text());
        const std::int32_t y = *FYelling;
        if (place.Rule == 122) return Report(y > 2, place.Rule);
        if (place.Rule == 121) return Report(y == 2, place.Rule);
        return Report(y == 1, place.Rule);
      }
      case TPlaceKind::Measure:
        if ((marks & kPlaceHotmail) && Hotmail()) return Report(false, place.Rule);
        return Report(MeasureFires(place.Rule), place.Rule);
      case TPlaceKind::Relays:
        if (FRun.HeaderEvaluations != nullptr) FRun.HeaderEvaluations->RelayPathRules(FMsg, FSink);
        return;
    }
  }

  // A full pattern of SA_tag on a header's value (the empty text without
  // the header).
  void RunValue(const TRulePlace& place) {
    // Without the from mark an absent header is matched as the empty text, so a pattern that
    // accepts empty text can fire on it.
    std::string value;
    const bool exists = HeaderValue(place.Source, value);
    if ((place.Marks & kPlaceWithFrom) && !exists) return;
    if (place.Marks & kPlaceImsBoundary) {
      // Without evaluations the boundary cannot be checked, so the rule stays unknown instead of
      // being matched unchecked.
      if (FRun.HeaderEvaluations == nullptr) return;
      if (FRun.HeaderEvaluations->ImsBoundaryFails(FMsg)) return Report(false, place.Rule);
    }
    Report(Full(place, value), place.Rule);
  }

  void RunBccMe(std::uint16_t rule) {
    const bool fires = FMsg.AccountAddressNotInHeaders() == 1;
    Report(fires, rule);
    // The note follows the report because it belongs after the rule's own lines. Without a source
    // account the rule still fires, only without a note.
    if (!fires) return;
    if (TRemoteAccountRef account = FMsg.GetSourceRemoteAccount())
      FSink.AddRuleNote(rule, "Address " + account->EmailAddress() + " not found in address fields");
  }

  // The rule number alone picks the measure and its limit; the place's Source is not read. A
  // measure place added to the table needs a case here, or it always gets a no. Limits are strict:
  // for 126 a longest line of 76 gives no and 77 gives yes.
  bool MeasureFires(std::uint16_t rule) {
    switch (rule) {
      case 123:
        return FMsg.HasBase64TextPart();
      case 126:
        return FMsg.GetMaxQuotedPrintableLineLength() > 76;
      case 127:
        return (FMsg.GetPartHeaderFlags() & 1) != 0;
      case 190:
        return FMsg.CountLongLines() > 500;
      case 125:
        return FMsg.IsHtmlWithoutCharset();
      case 129:
        return FMsg.HasMismatchedAttachmentType();
      case 124:
        return FMsg.SA_CountUnnecessaryQuotedPrintable() > 20;
      case 514:
        return FMsg.SA_CountUnnecessaryHtmlEncoding() > 0;
      case 581:
        return FMsg.HasPgpSignature();
      case 32:
        return FMsg.GetMaxLineLength(false) > 199;
      case 128:
        return FMsg.HasExecutableAttachment();
      default:
        return false;
    }
  }

  TEmailMsg& FMsg;
  IRuleResultSink& FSink;
  TPcreRegExpr& FMatcher;
  // A reference, not a copy: the caller's settings must live until Run returns.
  const TRuleProgramRun& FRun;
  std::string FText;  // the text of the area being run
  std::int64_t FBudgetStart = 0;
  std::int64_t FBudgetMs = 0;
  bool FJavascript = false;  // rule 8's outcome
  // An empty optional means not asked yet, which keeps a cached false or 0 apart from a missing
  // answer.
  std::optional<bool> FMailingList;
  std::optional<bool> FHotmail;
  std::optional<std::int32_t> FUppercase;
  std::optional<std::int32_t> FYelling;
  std::optional<std::vector<std::string>> FReceived;
};

}  // namespace

const char* RuleAreaName(TRuleArea area) {
  switch (area) {
    case TRuleArea::Opening:
      return "opening";
    case TRuleArea::Tag:
      return "SA_tag";
    case TRuleArea::Header:
      return "SA_Header";
    case TRuleArea::PlainText:
      return "SA_PlainText";
    case TRuleArea::PlainText2:
      return "SA_PlainText2";
    case TRuleArea::RawText:
      return "SA_RawText";
    case TRuleArea::RawHtml:
      return "SA_RawHtml";
    case TRuleArea::RawEval:
      return "SA_RawEval";
    case TRuleArea::EvalHeader:
      return "SA_EvalHeader";
  }
  return "";
}

TRuleProgramEnd RunRuleProgram(TEmailMsg& msg, IRuleResultSink& sink, TPcreRegExpr& matcher,
                               const TRuleProgramRun& run) {
  // A new object for each call, so no cached answer reaches the next message.
  return TProgramRun(msg, sink, matcher, run).Run();
}

}  // namespace halvorn
