/*
 * Judges a message's header by many small checks: odd subjects, gaps between dates and zones,
 * implausible relay paths, the fingerprints of mail programs, and DNS and block-list questions. A
 * check answers yes or no, or a TTrite whose "unknown" means that it had nothing to judge; many
 * run inside Guarded, so an error becomes their fallback. EvalHeaderAreas runs most of them under
 * the message's lock, collects the decisions with their rule numbers and hands them to the sink
 * once the lock is free. The block-list rules come last and without the lock, because they may
 * wait for the network.
 */
#include "classify/content/header_evaluations.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "classify/content/random_strings.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/net/host_names.h"
#include "foundation/regex/reg_ex_wrappers.h"
#include "foundation/regex/reg_expr.h"
#include "foundation/regex/regex_cache.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/encoded_words.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/date_time.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/network_tests.h"
#include "message/email_address.h"
#include "message/email_msg.h"
#include "message/mail_providers.h"
#include "message/mailer_patterns.h"
#include "message/received_line.h"

namespace halvorn {

namespace {

// ---- Helpers

// Runs `body`; an error gives `fallback` (the evaluations that the design
// guards). An abandoned worker unwinds.
template <class T, class Body>
T Guarded(T fallback, Body&& body) {
  // The error's text is dropped, so a caller cannot tell a check that failed from one that
  // answered the fallback.
  return CatchAllButAbandonment(body, [&](const std::string&) { return fallback; });
}

// An empty part counts as not contained, whereas ContainsText finds it in every text.
// FromDomainInFirstReceived needs this: a From address without a domain must not match whatever
// host the line names.
bool ContainsTextCI(std::string_view text, std::string_view part) {
  return !part.empty() && FindTextCIFrom(text, part, 1) > 0;
}
bool ContainsText(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The domain with its full stops escaped, for a pattern.
std::string DomainPattern(std::string_view domain) {
  // Other pattern characters pass through unchanged, so the argument must be a plain host name.
  // "a.com" becomes "a\.com", which no longer matches "axcom".
  std::string out;
  for (char c : domain) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// The evaluation options: case-insensitive, multi-line, lazy; found anywhere.
// One engine per pattern and thread (the patterns are fixed, so the map
// stays small).
TRegExpr& EvaluationEngine(const std::string& pattern) {
  // An engine keeps the groups of its last match, which HasForgedGatewayReceived reads with
  // GetMatch, so threads must not share one. On one thread the same pattern always gives the same
  // engine: read the groups before running that pattern again.
  thread_local std::map<std::string, std::unique_ptr<TRegExpr>> engines;
  std::unique_ptr<TRegExpr>& engine = engines[pattern];
  if (!engine) {
    engine = std::make_unique<TRegExpr>();
    ApplyRegExOptions(*engine, kRegExIgnoreCase | kRegExMultiLine);
    engine->SetExpression(pattern);
  }
  return *engine;
}
bool Shows(const std::string& text, const std::string& pattern) {
  return EvaluationEngine(pattern).Exec(text);
}
// The same options with the Perl-compatible engine, where "\b" is a word
// boundary (the program's own engine reads it as the letter b).
bool ShowsPcre(const std::string& text, const std::string& pattern) {
  return CachedRegex(pattern,
                     TRegexOptions::Caseless | TRegexOptions::MultiLine | TRegexOptions::Ungreedy)
      ->IsMatch(text);
}

// Without kRegExIgnoreCase the match minds case, unlike Shows. The shapes depend on it: "[0-9A-F]"
// in an id or a boundary is meant to refuse lower-case digits.
constexpr std::uint8_t kWholeExact = 0;
constexpr std::uint8_t kWholeLoose = kRegExDotAll | kRegExGreedy;  // bits 12

std::string EvaluatedHeaderValue(TEmailHeader& header, std::string_view name, bool& present) {
  std::string value;
  // Callers go by this flag and not by an empty text when a missing header matters.
  present = header.GetValue(name, value);
  return value;
}
bool Has(TEmailHeader& header, std::string_view name) {
  return header.IndexOfName(name) >= 0;
}

// The Received lines from the newest (index 0 is n = -1), read in one pass
// over the header: a walk that asked GetReceivedLine for each n would scan
// the whole header once per line, quadratic in a hostile header's lines.
std::vector<std::string> ReceivedFromNewest(TEmailHeader& header) {
  std::vector<std::string> lines;
  header.GetReceivedLines(lines);
  return lines;
}
// The Received lines from the oldest (index 0 is n = 1).
std::vector<std::string> ReceivedFromOldest(TEmailHeader& header) {
  std::vector<std::string> lines = ReceivedFromNewest(header);
  std::reverse(lines.begin(), lines.end());
  return lines;
}
// The patterns for Received lines write single blanks between the words, which a doubled blank
// would not match. The line is taken by value, so the caller's copy stays as it was read.
std::string Halved(std::string line) {
  ReplaceAll("  ", " ", line);
  return line;
}
// Some Received line, blank-halved, shows the pattern.
bool SomeLineShows(const std::vector<std::string>& lines, const std::string& pattern) {
  for (const std::string& line : lines)
    if (Shows(Halved(line), pattern)) return true;
  return false;
}

// True means only that a From header exists. Its text may still give an address with an empty
// domain or local part, which the callers have to allow for.
bool FromAddress(TEmailHeader& header, TEmailAddress& address) {
  bool present = false;
  const std::string from = EvaluatedHeaderValue(header, "From", present);
  if (!present) return false;
  address.Parse(from);
  return true;
}

bool FromNames(TEmailHeader& header, std::string_view domain) {
  bool present = false;
  const std::string from = EvaluatedHeaderValue(header, "From", present);
  return present && ContainsTextCI(from, domain);
}

constexpr const char* kDottedNumber = R"(\d+\.\d+\.\d+\.\d+)";

bool ShowsDottedNumber(TEmailHeader& header, std::string_view name) {
  bool present = false;
  const std::string value = EvaluatedHeaderValue(header, name, present);
  return present && Shows(value, kDottedNumber);
}

int WholeHoursOf(TDateTime zone) {
  const long minutes = std::lround(DateTimeToHours(zone) * 60.0);
  return static_cast<int>(minutes / 60);
}

// Looks at the zone flags alone and says nothing about the date itself, which is why
// FirstHopZoneDifference also tests kDateEmpty for the Received line.
bool ZoneUnderstood(std::uint16_t flags) {
  return (flags & (kDateNoZone | kDateZoneUnknown)) == 0;
}
// The reverse of ZoneUnderstood: a date with a missing or unknown zone still passes here.
bool DateParses(std::uint16_t flags) { return (flags & (kDateIrregular | kDateEmpty)) == 0; }

// The Message-Id shapes of the mail programs the fingerprints know.
constexpr const char* kOutlookExpressIdShape =
    R"(<0[0123456789abcdef]{5}c[0123456789abcdef]{5}\$[0123456789abcdef]{8}\$[0123456789abcdef]{8}@.+>)";
constexpr const char* kOutlookBuildIdShape = R"(<[0-9A-F]{38}@.+>)";
// The range of 35 to 45 digits takes in the 38 of kOutlookBuildIdShape, so one id can fit both
// shapes. In the Message-Id checks the X-Mailer value decides which shape is asked for.
constexpr const char* kImsIdShape = R"(<[0123456789ABCDEF]{35,45}@.+>)";

// Built at the first call and shared by all threads afterwards; the language makes the
// initialisation of a local static thread-safe, and nothing changes the list later.
const std::vector<std::string>& KnownIdShapes() {
  static const std::vector<std::string> shapes = {
      R"(<[0-9a-f]{8}\$[0-9a-f]{8}\$[0-9a-f]{8}@[A-Za-z0-9\.]+>)",
      R"(<[0-9a-f]{12}\$[0-9a-f]{8}\$[0-9a-f]{8}@[A-Za-z0-9\.]+>)",
      R"(<[A-Z]{28}\..+@.+>)",
      kOutlookBuildIdShape,
      R"(<[0-9A-F]{40}@.+>)",
      R"(<[0-9A-F]{8}\.[0-9]{5,7}@.+>)",
      R"(<[0-9A-F]{8}\.[0-9A-F]{3}%[0-9]{5,7}@.+>)",
      kOutlookExpressIdShape,
      kImsIdShape,
  };
  return shapes;
}
// The whole text has to be the id. A word before or after it makes every shape fail, so a list of
// ids must be cut into pieces first, as ReferencesConform does.
bool HasKnownIdShape(const std::string& id) {
  for (const std::string& shape : KnownIdShapes())
    if (RegExMatchesWhole(id, shape, kWholeExact)) return true;
  return false;
}

// The optional "--" at the front accepts the delimiter form, in which MIME puts two hyphens before
// the boundary.
constexpr const char* kImsBoundaryShape =
    R"((--)?----_=_NextPart_[0-9A-F]{3}_[0-9A-F]{8}\.[0-9A-F]{8})";
constexpr const char* kOutlookExpressBoundaryShape =
    R"((--)?----=_NextPart_[0-9A-F]{3}_[0-9A-F]{4}_[0-9A-F]{8}\.[0-9A-F]{8})";

// The X-Mailer value (X-mailer is the same header); false without one.
bool Mailer(TEmailHeader& header, std::string& mailer) {
  return header.GetValue("X-Mailer", mailer);
}

// The boundary, or false when it cannot tell a mail program: empty, one of
// ours, or a mail server's "Boundary_(ID_...)".
bool UsableBoundary(TEmailHeader& header, std::string& boundary) {
  // The out parameter is filled even when the answer is false, so callers must go by the answer
  // and not by the text.
  boundary = header.GetBoundary();
  if (boundary.empty() || ContainsText(boundary, "Quor")) return false;
  return !RegExMatchesWhole(boundary, R"((--)?Boundary_\(ID_.{22}\))", kWholeLoose);
}

// Trimmed because the shapes are matched against the whole value and OutlookMsgIdCheck looks at
// its first and last characters; a blank at either end would make a good id fail.
std::string MessageId(TEmailHeader& header, bool& present) {
  return TrimText(EvaluatedHeaderValue(header, "Message-Id", present));
}

// Known mailing list, no mailer, or a mailer without `name`: unknown; else
// the Message-Id against the shape.
TTrite MsgIdShapeCheck(TEmailHeader& header, std::string_view name, const char* shape) {
  std::string mailer;
  if (header.IsKnownMailingList() || !Mailer(header, mailer) || !ContainsTextCI(mailer, name))
    return kTriteUnknown;
  bool present = false;
  const std::string id = MessageId(header, present);
  // By now X-Mailer has named the program, so the absence of an id counts against that claim
  // instead of leaving it unknown.
  if (!present) return kTriteNo;
  return TriteFromBool(RegExMatchesWhole(id, shape, kWholeExact));
}

}  // namespace

// ---- The subject

bool SubjectHasUniqueId(TEmailHeader& header) {
  return Guarded(false, [&] {
    std::string subject;
    if (!header.GetSubject(subject)) return false;
    // The shapes look for a tracking token at the end of the subject, mostly set off by a run of
    // blanks or by punctuation. "Offer   [ab12]" fits the second and "Offer 1234567" the sixth,
    // while "Offer 123456" fits none: six digits are too few for the sixth, and one blank is too
    // few for the third.
    static const char* const kShapes[] = {
        R"([-_\.\s]{7,}([-a-z0-9]{4,})$)",
        R"(\s{3,}[-:\#\(\[]+([-a-z0-9]{4,})[\]\)]+$)",
        R"(\s{3,}[:\#\(\[]*([0-9]{4,})[\]\)]*$)",
        R"(\s{3,}[-:\#]([a-z0-9]{5,})$)",
        R"(\(([-\w]{7,}\@\d+)\)$)",
        R"(\b(\d{7,})\s*$)",
        R"([!\?]\s*(\d{4,})\s*$)",
        R"(\b(\w{7,}-\w{7,}-\d+-\d+)\s*$)",
    };
    for (int i = 0; i < 8; ++i) {
      // These indexes name the two shapes that use "\b" as a word boundary and so need the
      // Perl-compatible engine. They and the 8 in the loop must follow when a shape is added,
      // removed or moved.
      const bool boundary = i == 5 || i == 7;
      if (boundary ? ShowsPcre(subject, kShapes[i]) : Shows(subject, kShapes[i])) return true;
    }
    return false;
  });
}

// One lower-case ASCII letter ends the check with no. Digits, signs and bytes above 127 are passed
// over, and at least six capitals are needed: "FREE MONEY" has nine and passes, "SALE 50%" has
// four and does not.
bool SubjectIsAllCaps(TEmailHeader& header) {
  return Guarded(false, [&] {
    std::string subject;
    if (!header.GetSubject(subject)) return false;
    int letters = 0;
    for (char c : subject) {
      if (c >= 'a' && c <= 'z') return false;
      if (c >= 'A' && c <= 'Z') ++letters;
    }
    return letters > 5;
  });
}

// More than half of the bytes, and at least four, must be above 127. With four such bytes a
// subject of seven passes (3 < 4) and one of eight does not (4 < 4). The cast is needed because
// char may be signed, which would make these bytes negative.
bool SubjectFullOf8Bit(TEmailHeader& header) {
  return Guarded(false, [&] {
    std::string subject;
    if (!header.GetValue("Subject", subject)) return false;
    const auto n = static_cast<std::int64_t>(subject.size());
    std::int64_t e = 0;
    for (char c : subject)
      if (static_cast<unsigned char>(c) > 127) ++e;
    return n - e < e && e > 3;
  });
}

// Four blanks in a row are the least that counts. Like the other subject checks from here on, it
// runs without Guarded, so its errors reach the caller.
bool SubjectHasSpaceRun(TEmailHeader& header) {
  std::string subject;
  return header.GetSubject(subject) && LongestSpaceRun(subject) > 3;
}

bool SubjectLooksRandom1(TEmailHeader& header) {
  std::string subject;
  return header.GetSubject(subject) && IsRandomLogScore(subject);
}

bool SubjectLooksRandom3(TEmailHeader& header) {
  std::string subject;
  return header.GetSubject(subject) && IsRandomUnseenScore(subject);
}

// The raw value and the decoded subject are compared without regard to case, so a difference means
// that decoding changed more than the case of some letters.
bool SubjectWasEncoded(TEmailHeader& header) {
  std::string raw;
  std::string subject;
  if (!header.GetRawValue("Subject", raw, true) || !header.GetSubject(subject)) return false;
  return LowerCase1252(raw) != LowerCase1252(subject);
}

// True when the decoded subject holds nothing but tabs and printable ASCII, which could have been
// sent as it is. "=?iso-8859-1?Q?Hello?=" decodes to "Hello" and passes; a subject with an
// accented letter does not. GetSubject is not tested again, since SubjectWasEncoded has just
// succeeded with it.
bool SubjectNeedlesslyEncoded(TEmailHeader& header) {
  if (!SubjectWasEncoded(header)) return false;
  std::string subject;
  header.GetSubject(subject);
  for (char c : subject) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

// ---- Dates and zones

int DateToReceivedHours(TEmailHeader& header) {
  // The result is the Date minus the oldest Received date reached, in hours, so a positive number
  // means that the Date lies later than the relay's clock. It is 0 when there is no usable Date or
  // when an error occurs, the same as for perfect agreement.
  return Guarded(0, [&] {
    TDateTime date = 0;
    TDateTime zone = 0;
    if (!Has(header, "Date") || !DateParses(header.GetDate(date, zone))) return 0;
    // Taking off each date's own zone puts both on one clock: 12:00 with a zone of +2 hours and
    // 10:00 with a zone of 0 give a difference of 0.
    const TDateTime x = date - zone;
    // Starting from the message's own date makes the result 0 when not even the newest Received
    // line has a usable date.
    TDateTime r = x;
    TDateTime rZone = 0;
    // The walk goes from the newest line to older ones, ten at most, and overwrites r each time.
    // It stops at the first date that does not parse, so r belongs to the oldest line of the
    // unbroken run and not always to the oldest line of the header.
    for (int n = -1; n >= -10; --n) {
      TDateTime d = 0;
      TDateTime z = 0;
      if (!DateParses(header.GetReceivedDate(n, d, z))) break;
      r = d;
      rZone = z;
    }
    // The default rounding mode takes halves to the even neighbour.
    return static_cast<int>(std::nearbyint(DateTimeToHours(x - (r - rZone))));
  });
}

// FirstHopZoneDifference and IsFirstExternalHopDialup skip the lines for which this is true when
// they look for the first outside hop.
bool IsLocalReceivedLine(const std::string& line) {
  if (ContainsText(line, "Quorvantis") || ContainsTextCI(line, "LocalHost")) return true;
  return IsDottedNumberText(line) && (line.rfind("127.", 0) == 0 || line.rfind("192.", 0) == 0);
}

// -1 stands for "cannot be told": no outside hop, no Date header, or a zone that was not
// understood on either side. Callers must compare with a positive bound so that it drops out.
int FirstHopZoneDifference(TEmailHeader& header) {
  const std::vector<std::string> lines = ReceivedFromOldest(header);
  const auto hop = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return !IsLocalReceivedLine(line); });
  if (hop == lines.end()) return -1;
  // Turns the vector's index into GetReceivedDate's numbering, in which 1 is the oldest line. This
  // holds only because the lines were read from the oldest.
  const int first = static_cast<int>(hop - lines.begin()) + 1;
  TDateTime date = 0;
  TDateTime zone = 0;
  if (!Has(header, "Date") || !ZoneUnderstood(header.GetDate(date, zone))) return -1;
  TDateTime rDate = 0;
  TDateTime rZone = 0;
  const std::uint16_t flags = header.GetReceivedDate(first, rDate, rZone);
  if ((flags & kDateEmpty) || !ZoneUnderstood(flags)) return -1;
  // The remainder makes zones a full day apart equal, as their clocks show the same hour: +12 and
  // -12 differ by 24, which gives 0, while -8 and +9 give 17.
  return std::abs((WholeHoursOf(zone) - WholeHoursOf(rZone)) % 24);
}

// The first line that is not local decides, whichever way it answers; older lines are not looked
// at. The walk starts from the newest line, whereas FirstHopZoneDifference starts from the oldest,
// so on a longer path the two may judge different lines.
bool IsFirstExternalHopDialup(TEmailHeader& header) {
  for (const std::string& line : ReceivedFromNewest(header)) {
    if (IsLocalReceivedLine(line)) continue;
    const TReceivedLine parsed(line);
    return !parsed.FFromName.empty() && IsDynamicHostName(parsed.FFromName);
  }
  return false;
}

// The bound of 2 leaves out the -1 for "cannot be told" as well as a difference of one hour, which
// summer time alone can produce.
bool IsDialupFromOtherZone(TEmailHeader& header) {
  return IsFirstExternalHopDialup(header) && FirstHopZoneDifference(header) >= 2;
}

// ---- The Received path

bool HasForgedAolRelay(TEmailHeader& header) {
  return Guarded(false, [&] {
    for (const std::string& line : ReceivedFromOldest(header)) {
      if (!Shows(line, R"( rly-[a-z][a-z]\d\d\.)")) continue;
      // A line that names such a relay host must also carry one of these three ids. One line
      // without any of them is enough for yes; a line that has one only sends the loop on to the
      // next.
      if (!ContainsText(line, "ESMTP id RELAY") && !ContainsText(line, "ESMTP id MAILRELAY") &&
          !ContainsText(line, "ESMTP id MAILIN"))
        return true;
    }
    return false;
  });
}

bool HasDialupMidReceived(TEmailHeader& header) {
  // Counting also marks Received lines standing below other headers.
  if (header.ReceivedCount() < 2) return false;
  const std::vector<std::string> lines = ReceivedFromOldest(header);
  const int count = static_cast<int>(lines.size());
  // Asked again for the vector itself, since lines[count - 1] below needs at least one element.
  if (count < 2) return false;
  int hi = count;
  if (ContainsText(lines[count - 1], "Quorvantis")) hi = count - 1;
  hi -= 1;
  int lo = 2;
  if (ContainsTextCI(lines[count - 1], "LocalHost")) lo = 3;
  for (int i = lo; i <= hi; ++i) {
    const TReceivedLine parsed(lines[i - 1]);
    if (!parsed.FFromName.empty() && IsDynamicHostName(parsed.FFromName)) return true;
  }
  return false;
}

// Asks whether the host that took the message in first, in the oldest Received line, belongs to
// the sender's domain. It is a search for part of the name, so "a.com" is found in "mail.a.com";
// without a "by" host or a From domain the answer is no.
bool FromDomainInFirstReceived(TEmailHeader& header) {
  TEmailAddress address;
  std::string line;
  if (!FromAddress(header, address) || !header.GetReceivedLine(1, line)) return false;
  std::string byHost;
  GetReceivedByHost(line, byHost);
  return ContainsTextCI(byHost, address.GetDomain());
}

bool HasForgedGatewayReceived(TEmailHeader& header) {
  return Guarded(false, [&] {
    static const std::string kPattern =
        R"(from\s(\S+)\sby\s(\S+)\swith\sESMTP\;\s+\S\S\S,\s+\d+\s+\S\S\S\s+\d{4}\s+\d\d:\d\d:\d\d\s+[-+]*\d{4})";
    for (const std::string& line : ReceivedFromOldest(header)) {
      TRegExpr& engine = EvaluationEngine(kPattern);
      // The second group is the host after "by". A bare name such as "by gw with ESMTP;" fires,
      // while "by gw.a.com with ESMTP;" does not. The group is read in the same expression as the
      // match, before the shared engine runs on the next line.
      if (engine.Exec(Halved(line)) && !ContainsText(engine.GetMatch(2), ".")) return true;
    }
    return false;
  });
}

// One line without the mark decides for no. A header with no Received lines leaves the loop
// without a verdict, and the answer is yes.
bool IsInternalMail(TEmailHeader& header) {
  return Guarded(false, [&] {
    for (const std::string& line : ReceivedFromOldest(header))
      if (!ContainsTextCI(line, "Quor")) return false;
    return true;
  });
}

// One path test serves two opposite rules. With `expected` true it fires when a line shows the
// domain's path, with false when none does. Both stay silent when From does not name the domain or
// an error occurs, so one is not simply the negation of the other.
bool CheckDomainReceived(TEmailHeader& header, std::string_view domain, bool expected) {
  return Guarded(false, [&] {
    if (!FromNames(header, domain)) return false;
    const std::string d(domain);
    // The domain must stand after "from", followed by an address in brackets, and again after
    // "by": a hop from one of the domain's hosts to another. The "\b" is the reason for ShowsPcre.
    const std::string pattern = "from.*\\b" + d +
                                R"(.*[\[\(][0-9]+\.[0-9]+\.[0-9]+\.[0-9]+[\]\)].*by.*\b)" + d;
    for (const std::string& line : ReceivedFromOldest(header))
      if (ShowsPcre(Halved(line), pattern)) return expected;
    return !expected;
  });
}

// ---- Web-mail forgeries

bool IsForgedHotmail(TEmailHeader& header) {
  // The order matters: exemptions come first, then the missing sender address, then the search for
  // a genuine relay line. What is left at the end counts as forged.
  return Guarded(false, [&] {
    if (!FromNames(header, kHotmailMailDomain)) return false;
    if (header.IsKnownMailingList()) return false;
    // For the staff address the test is turned round: here the presence of X-Originating-Ip is the
    // sign of forgery, and the relay lines are not asked.
    if (FromNames(header, kHotmailStaffAddress)) return Has(header, "X-Originating-Ip");
    std::string type;
    std::string returnPath;
    // A delivery report with the null return path "<>" is let off before the X-Originating-Ip
    // test, which it would fail if it lacks that header.
    if (header.GetValueUpToSemicolon("Content-Type", type) &&
        LowerCase1252(TrimText(type)) == "multipart/report" &&
        header.GetValueUpToSemicolon("Return-Path", returnPath) && TrimText(returnPath) == "<>")
      return false;
    if (!ShowsDottedNumber(header, "X-Originating-Ip")) return true;
    const std::vector<std::string> lines = ReceivedFromOldest(header);
    // With no Received lines there is no path to compare, so this is not called forged; only the
    // tests above can fire for such a header.
    if (lines.empty()) return false;
    const std::string relays = "(" + DomainPattern(kHotmailRelayDomains[0]) + "|" +
                               DomainPattern(kHotmailRelayDomains[1]) + ")";
    // Each of the three forms below is a hand-over as the service writes it, and one line that
    // shows any of them clears the message.
    if (SomeLineShows(lines, R"(from \S*)" + DomainPattern(kHotmailMailDomain) + R"( \(\S*\.)" +
                                 relays + R"([ \)])"))
      return false;
    if (SomeLineShows(lines, R"(from \S+ by \S*\.)" + relays + R"( with HTTP;)")) return false;
    if (SomeLineShows(lines, R"(from \S+ by \S+(DAV|BAY)\S+ with DAV\;)")) return false;
    return true;
  });
}

bool IsForgedEudoramail(TEmailHeader& header) {
  return Guarded(false, [&] {
    if (!FromNames(header, kEudoramailMailDomain)) return false;
    if (!ShowsDottedNumber(header, "X-Sender-Ip")) return true;
    // A header without Received lines counts as forged here, unlike in IsForgedHotmail and
    // IsForgedYahoo, because no line can show the relay.
    return !SomeLineShows(ReceivedFromOldest(header),
                          R"(by \S*)" + DomainPattern(kEudoramailRelayDomain) + ";");
  });
}

bool IsForgedYahoo(TEmailHeader& header) {
  return Guarded(false, [&] {
    if (!FromNames(header, kYahooMailDomain)) return false;
    const std::vector<std::string> lines = ReceivedFromOldest(header);
    if (lines.empty()) return false;
    // Four genuine paths follow: web mail, the SMTP relay and two forms of the groups service. Any
    // one of them clears the message, so a new genuine path must be added before the final yes.
    if (SomeLineShows(lines, R"(by web\S*)" + DomainPattern(kYahooWebMailHostSuffix) + " via HTTP"))
      return false;
    if (SomeLineShows(lines,
                      R"(by smtp\S*\.)" + DomainPattern(kYahooSmtpRelayDomain) + " with SMTP"))
      return false;
    const std::string bracketed = R"(from \[\d+\.\d+\.\d+\.\d+\] by \S*)";
    if (SomeLineShows(lines, bracketed + "(" + DomainPattern(kYahooGroupsRelayDomains[0]) + "|" +
                                 DomainPattern(kYahooGroupsRelayDomains[1]) + ") with NNFMP"))
      return false;
    if (SomeLineShows(lines, bracketed + DomainPattern(kYahooGroupsDomain) + " with NNFMP"))
      return false;
    return true;
  });
}

bool IsForgedJuno(TEmailHeader& header) {
  return Guarded(false, [&] {
    if (!FromNames(header, kJunoMailDomain)) return false;
    std::string mailer;
    if (!Mailer(header, mailer)) return true;
    // Builds the pattern of one hop: the domain after "from", then a bracketed address, then "by".
    // The domain's full stops are escaped here, so callers pass it plain.
    const auto hop = [](std::string_view domain) {
      return "from.*" + DomainPattern(domain) + R"(.*\[[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\].*by)";
    };
    // The header splits the check in two. With it, the address, the partner's mailer and a hop of
    // the second domain must all be there; without it, the service's own mailer is needed and
    // either its hop or its cookie host.
    if (Has(header, "X-Originating-Ip")) {
      if (!ShowsDottedNumber(header, "X-Originating-Ip")) return true;
      if (!ContainsTextCI(mailer, kJunoPartnerDomain)) return true;
      return !SomeLineShows(ReceivedFromOldest(header), hop(kJunoSecondMailDomain));
    }
    // The blank is part of the search, so something has to follow the name: "Juno 1" passes and
    // "Junos" does not.
    if (!ContainsTextCI(mailer, "juno ")) return true;
    const std::vector<std::string> lines = ReceivedFromOldest(header);
    if (SomeLineShows(lines, hop(kJunoMailDomain))) return false;
    if (SomeLineShows(lines, R"( cookie\.)" + DomainPattern(kJunoMailDomain) + " ")) return false;
    return true;
  });
}

bool IsHtmlOnly(TEmailHeader& header) {
  return Guarded(false, [&] {
    if (!header.IsTextHtml()) return false;
    // The blanks on both sides demand the bare domain as the receiving host; a longer name such as
    // "mx." before it does not count.
    const std::string needle = " by " + std::string(kHotmailMailDomain) + " ";
    for (const std::string& line : ReceivedFromOldest(header))
      if (ContainsTextCI(line, needle)) return false;
    return true;
  });
}

// ---- Header presence and the sender's name

bool HasAuthenticationWarning(TEmailHeader& header) {
  return Guarded(false, [&] { return Has(header, "X-Authentication-Warning"); });
}

bool HasManyCCAddresses(TEmailHeader& header) {
  return Guarded(false, [&] {
    TEmailAddressCollection addresses;
    header.GetAddresses("CC", addresses);
    // 21 addresses are the least that fires.
    return addresses.Count() > 20;
  });
}

bool HasNoRecipientHeader(TEmailHeader& header) {
  return Guarded(false, [&] {
    return !Has(header, "To") && !Has(header, "CC") && !Has(header, "Apparently-To");
  });
}

bool MissingMimeOle(TEmailHeader& header) {
  return Guarded(false,
                 [&] { return !Has(header, "X-MimeOLE") && Has(header, "X-MSMail-Priority"); });
}

// Looks for headers typical of Microsoft mailers under an X-Mailer that names none of the programs
// listed. A message without X-Mailer is left to PriorityWithoutMailer, so the two do not fire
// together.
bool OutlookHeadersWithoutOutlook(TEmailHeader& header) {
  return Guarded(false, [&] {
    std::string mailer;
    if (!Mailer(header, mailer)) return false;
    for (std::string_view known : {"Microsoft", "Internet Mail Service", "Mozilla ",
                                   "Novell GroupWise", "QUALCOMM Windows Eudora "})
      if (ContainsTextCI(mailer, known)) return false;
    return Has(header, "X-MimeOLE") || Has(header, "X-MSMail-Priority");
  });
}

bool PriorityWithoutMailer(TEmailHeader& header) {
  return Guarded(false, [&] {
    return !Has(header, "X-Mailer") && (Has(header, "X-Priority") || Has(header, "X-MSMail-Priority"));
  });
}

bool FromLocalPartLooksRandom(TEmailHeader& header) {
  TEmailAddress address;
  return FromAddress(header, address) && ConsonantRunScore(address.GetLocalPart()) > 3;
}

// Measures how much of the local part can be found in the display name, counting characters and
// ignoring their order. "Sales Team" with "steam" finds 5 of 5 and passes; with "steam9" it finds
// 5 of 6, about 0.83, which is not above 0.9.
bool FromNameMatchesAddress(TEmailHeader& header) {
  TEmailAddress address;
  if (!FromAddress(header, address)) return false;
  const std::string name = UpperCase1252(address.DisplayName);
  // A name that merely repeats the address or, below, the local part says nothing of its own and
  // gives no. The test for an empty local part also keeps the division from having a zero divisor.
  if (name == UpperCase1252(address.Address)) return false;
  const std::string local = UpperCase1252(address.GetLocalPart());
  if (local.empty() || name == local) return false;
  std::size_t common = 0;
  for (char c : local)
    if (name.find(c) != std::string::npos) ++common;
  return static_cast<double>(common) / static_cast<double>(local.size()) > 0.9;
}

// ---- Mail-program fingerprints

TTrite MsBoundaryCheck(TEmailHeader& header) {
  // Answers only for the two mailer names below and leaves the others to MsBoundaryNonMsCheck. As
  // rule 476 fires on this one's no and 478 on the other's yes, at most one of them fires for a
  // message.
  std::string mailer;
  std::string boundary;
  if (!Mailer(header, mailer) || !UsableBoundary(header, boundary)) return kTriteUnknown;
  if (ContainsText(mailer, "Internet Mail Service") || ContainsText(mailer, "Microsoft"))
    return TriteFromBool(ContainsText(boundary, "_NextPart_"));
  return kTriteUnknown;
}

TTrite ImsBoundaryCheck(TEmailHeader& header) {
  std::string mailer;
  if (!Mailer(header, mailer) || !ContainsText(mailer, "Internet Mail Service"))
    return kTriteUnknown;
  std::string boundary;
  if (!UsableBoundary(header, boundary)) return kTriteUnknown;
  return TriteFromBool(RegExMatchesWhole(boundary, kImsBoundaryShape, kWholeLoose));
}

TTrite MsBoundaryNonMsCheck(TEmailHeader& header) {
  std::string mailer;
  std::string boundary;
  if (!Mailer(header, mailer) || !UsableBoundary(header, boundary)) return kTriteUnknown;
  if (ContainsText(mailer, "Internet Mail Service") || ContainsText(mailer, "Microsoft"))
    return kTriteUnknown;
  return TriteFromBool(ContainsText(boundary, "_NextPart_"));
}

// False covers both a boundary of another shape and a mailer or boundary that cannot be judged, so
// it must not be read as a mismatch.
bool BoundaryMatchesMailer(TEmailHeader& header) {
  std::string mailer;
  std::string boundary;
  if (!Mailer(header, mailer) || !UsableBoundary(header, boundary)) return false;
  const auto whole = [&](const char* shape) {
    return RegExMatchesWhole(boundary, shape, kWholeLoose);
  };
  if (ContainsText(mailer, "Internet Mail Service") || ContainsText(mailer, "Outlook CWS"))
    return whole(kImsBoundaryShape);
  // The longer names have to be tested before the plain "Outlook" below, which they contain. In
  // the other order an Outlook Express message would never be compared with its second shape.
  if (ContainsText(mailer, "Outlook Express"))
    return whole(kImsBoundaryShape) || whole(kOutlookExpressBoundaryShape);
  if (ContainsText(mailer, "Outlook")) return whole(kImsBoundaryShape);
  if (ContainsText(mailer, "Mozilla")) return whole(R"((--)?------------[0-9A-F]{24})");
  if (ContainsText(mailer, "Eudora"))
    return whole(R"((--)?=====================_[0-9]{1,15}==_\.ALT)");
  if (ContainsText(mailer, "GroupWise")) return whole(R"((--)?=_[0-9A-F]{8}\.[0-9A-F]{8})");
  return false;
}

TTrite OutlookExpressMsgIdCheck(TEmailHeader& header) {
  return MsgIdShapeCheck(header, "Outlook Express", kOutlookExpressIdShape);
}

TTrite ImsMsgIdCheck(TEmailHeader& header) {
  return MsgIdShapeCheck(header, "Internet Mail Service", kImsIdShape);
}

TTrite OutlookMsgIdCheck(TEmailHeader& header) {
  std::string mailer;
  if (header.IsKnownMailingList() || !Mailer(header, mailer)) return kTriteUnknown;
  bool present = false;
  const std::string id = MessageId(header, present);
  if (ContainsTextCI(mailer, "Microsoft Outlook CWS")) {
    // The test for "<" at the front also protects the substring below: "@" can then stand at index
    // 1 at the earliest, so at - 1 cannot wrap round.
    if (!present || id.size() < 32 || id.front() != '<' || id.back() != '>') return kTriteNo;
    const std::size_t at = id.find('@');
    if (at == std::string::npos) return kTriteNo;
    // Before the "@" only hexadecimal digits and "$" are allowed. Lowering the case first lets one
    // range cover both spellings.
    for (char c : LowerCase1252(id.substr(1, at - 1)))
      if (!(c == '$' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return kTriteNo;
    return kTriteYes;
  }
  if (ContainsTextCI(mailer, "Microsoft Outlook IMO")) {
    if (!present) return kTriteNo;
    return TriteFromBool(RegExMatchesWhole(id, R"(<\w{28}\.\S+@.+>)", kWholeExact));
  }
  if (ContainsTextCI(mailer, "Microsoft Outlook, Build")) {
    if (!present) return kTriteNo;
    if (RegExMatchesWhole(id, kOutlookExpressIdShape, kWholeExact) ||
        RegExMatchesWhole(id, kOutlookBuildIdShape, kWholeExact))
      return kTriteYes;
    // An id of another shape stays unknown for this mailer, while the two branches above answer
    // no.
    return kTriteUnknown;
  }
  return kTriteUnknown;
}

TTrite OutlookExpressHeadersCheck(TEmailHeader& header) {
  std::string mailer;
  if (!Mailer(header, mailer) || !ContainsTextCI(mailer, "Outlook Express")) return kTriteUnknown;
  // The first name that is missing decides for no; yes needs all ten.
  for (std::string_view name : {"Message-ID", "From", "To", "Subject", "Date", "MIME-Version",
                                "Content-Type", "X-Priority", "X-Mailer", "X-MimeOLE"})
    if (!Has(header, name)) return kTriteNo;
  return kTriteYes;
}

// Compares what the Message-Id, the boundary, the Date and the Received lines say about one
// another. Agreement sets the result to yes and lets the later comparisons go on; a contradiction
// returns no at once, so no later agreement can cover it.
TTrite MsMsgIdBoundaryCheck(TEmailHeader& header) {
  if (header.IsKnownMailingList()) return kTriteUnknown;
  return Guarded(kTriteUnknown, [&] {
    bool present = false;
    const std::string id = MessageId(header, present);
    TMessageIdRec idRec;
    // A missing header gives pattern 0 and counter -1, values that keep it out of the comparisons
    // below.
    const int k1 = present ? ParseMessageIdPattern(id, idRec) : 0;
    const std::int32_t c1 = present ? idRec.Counter : -1;
    const std::string boundary = header.GetBoundary();
    TBoundaryPatternRec boundaryRec;
    const int k2 = boundary.empty() ? 0 : ParseBoundaryPattern(boundary, boundaryRec);
    const std::int32_t c2 = boundary.empty() ? -1 : boundaryRec.Counter;
    TDateTime date = 0;
    TDateTime zone = 0;
    // GetDate answers today for a missing Date: the id's time must not be
    // compared with that.
    const bool dated = Has(header, "Date") && DateParses(header.GetDate(date, zone));
    TTrite result = kTriteUnknown;
    if (k1 == 6 && (k2 == 0 || k2 == 2 || k2 == 3)) result = kTriteYes;
    if (k1 == 3 && k2 == 4 && c1 >= 0 && c2 >= 0) {
      // Counters less than 50 apart agree: 100 and 149 pass, 100 and 150 do not. The difference is
      // taken in 64 bits so that it cannot overflow.
      if (std::abs(static_cast<std::int64_t>(c2) - c1) >= 50) return kTriteNo;
      result = kTriteYes;
    }
    if (dated && (k1 == 2 || k1 == 3)) {
      // The id carries a time of its own, which must lie within two days of the Date. The
      // boundary's time gets the same test below.
      if (std::fabs(date + zone - idRec.Date) >= 2.0) return kTriteNo;
      result = kTriteYes;
    }
    if (dated && (k2 == 2 || k2 == 4)) {
      if (std::fabs(date + zone - boundaryRec.Date) >= 2.0) return kTriteNo;
      result = kTriteYes;
    }
    if ((k1 == 2 || k1 == 3) && IsDottedNumberText(idRec.SenderIP)) {
      const std::string& s = idRec.SenderIP;
      bool seen = false;
      std::string line;
      // Looks for the address in the id among the nine oldest Received lines at most and stops at
      // the first hit or at the first line that does not exist.
      for (int n = 1; n <= 9 && !seen && header.GetReceivedLine(n, line); ++n)
        seen = ContainsText(line, s);
      if (seen) {
        // Finding the address confirms the id. Not finding it counts against the message only for
        // pattern 2 and only when the address begins with neither 192 nor 10; otherwise the result
        // so far stands.
        result = kTriteYes;
      } else if (k1 == 2 && s.rfind("192", 0) != 0 && s.rfind("10", 0) != 0) {
        return kTriteNo;
      }
    }
    // Large counters take back a yes only: with a boundary counter of 1001 it becomes unknown. A
    // no has already left the function by then.
    if (result == kTriteYes && (c2 > 1000 || c1 > 10000)) result = kTriteUnknown;
    return result;
  });
}

bool ReferencesConform(TEmailHeader& header) {
  std::string references;
  if (!header.GetValue("References", references)) return false;
  std::size_t start = 0;
  // The value is cut at commas, and one piece of a known shape is enough. The "<=" lets an empty
  // last piece through, which fits no shape. For "a,b" the pieces start at 0 and 2, and the next
  // start, 4, is beyond the size of 3 and ends the loop.
  while (start <= references.size()) {
    std::size_t comma = references.find(',', start);
    if (comma == std::string::npos) comma = references.size();
    if (HasKnownIdShape(TrimText(std::string_view(references).substr(start, comma - start))))
      return true;
    start = comma + 1;
  }
  return false;
}

bool InReplyToConforms(TEmailHeader& header) {
  std::string value;
  if (!header.GetValue("In-Reply-To", value)) return false;
  // The value is matched as one id, so text beside it gives no.
  return HasKnownIdShape(value);
}

// ---- DNS

TTrite FromDomainHasNoMX(TEmailHeader& header, int timeoutMs) {
  return Guarded(kTriteUnknown, [&] {
    TEmailAddress address;
    if (!FromAddress(header, address) || !NetworkTestsOn()) return kTriteUnknown;
    const std::string domain = address.GetDomain();
    if (domain.empty()) return kTriteUnknown;
    std::string host;
    // Only an answer without error may say that there is no mail host. A time-out or a failed
    // lookup is unknown, so trouble with the network does not count against the sender.
    if (DnsMXLookupFirst(domain, host, true, nullptr, timeoutMs) != dns_NoError)
      return kTriteUnknown;
    return TriteFromBool(host.empty());
  });
}

namespace {

// A row of the built-in block lists, held as plain pointers so that the table can be constexpr.
// Label matters only while a test zone is set: with the zone "test.zone" the label "sbl" asks
// "sbl.test.zone" in place of the row's own Zone.
struct TFixedList {
  const char* Label;
  const char* Name;
  const char* Zone;
  const char* WebSite;
  const char* Response;
  bool Enabled;
};

// The retired lists keep their old zones under ".invalid": some of those
// zones now answer "listed" for every address.
constexpr TFixedList kFixedLists[kFixedBlockListCount] = {
    {"ordb", "ORDB - Open Relay DataBase", "relays.ordb.org.invalid", "http://www.ordb.org/",
     "127.0.0.2", true},
    {"rsl", "RSL visi.com - Relay Stop List", "relays.visi.com.invalid",
     "http://relays.visi.com/", "127.0.0.2", true},
    {"sbl", "SBL - Spamhaus Block List", "sbl.spamhaus.org", "https://www.spamhaus.org/sbl/",
     "127.0.0.2", true},
    {"dsbl", "DSBL LIST - Single-stage relays tested by trusted users",
     "list.dsbl.org.invalid", "http://dsbl.org/", "127.0.0.2", true},
    {"multihop", "DSBL MULTIHOP - Multihop relays tested by trusted users.",
     "multihop.dsbl.org.invalid", "http://dsbl.org/", "127.0.0.2", true},
    {"unconfirmed",
     "DSBL UNCONFIRMED - listings by anonymous users, Single-stage relays and multihop relays.",
     "unconfirmed.dsbl.org.invalid", "http://dsbl.org/", "127.0.0.2", true},
    {"ipwhois", "IPWHOIS - Bad IP-Whois", "ipwhois.rfc-ignorant.org.invalid",
     "http://www.rfc-ignorant.org/", "127.0.0.6", false},
    {"spamcop", "SPAMCOP - SpamCop Blocking List", "bl.spamcop.net", "https://www.spamcop.net/",
     "127.0.0.2", true},
};

// The tests' zone (see TScopedFixedBlockListZone); empty in the program.
std::string gFixedZoneForTests;

}  // namespace

TDNSRBLServerRec FixedBlockListRow(TFixedBlockList list) {
  // The enumeration's value is the index, so the table's rows must stay in the order of
  // TFixedBlockList. EvalHeaderAreas pairs its rule numbers with the same order.
  const TFixedList& fixed = kFixedLists[static_cast<int>(list)];
  TDNSRBLServerRec row;
  row.Name = fixed.Name;
  row.Domain = gFixedZoneForTests.empty() ? std::string(fixed.Zone)
                                          : std::string(fixed.Label) + "." + gFixedZoneForTests;
  row.WebSite = fixed.WebSite;
  row.Response = fixed.Response;
  row.Enabled = fixed.Enabled;
  return row;
}

// The zone is a plain global without a lock, so set it only while no other thread asks for a row.
// The destructor empties it and does not bring back an earlier value, so these objects must not be
// nested.
TScopedFixedBlockListZone::TScopedFixedBlockListZone(const std::string& zone) {
  gFixedZoneForTests = zone;
}
TScopedFixedBlockListZone::~TScopedFixedBlockListZone() { gFixedZoneForTests.clear(); }

// False means "not known to be listed": it also covers network tests switched off, a closed zone,
// no usable address and no answer in time. Callers must not hold the message's lock, since the
// wait would keep it from others.
bool TestLastExternalIP(TEmailHeader& header, const TDNSRBLServerRec& row, int waitMs) {
  if (!NetworkTestsOn() || IsClosedDnsrblZone(row.Domain)) return false;
  auto* msg = dynamic_cast<TEmailMsg*>(header.GetMsg());
  if (msg == nullptr) return false;
  TAsynchDNSRBLLookup* lookups = DnsrblLookupOf(*msg);
  if (lookups == nullptr) return false;
  int index = 0;
  std::string address;
  {
    // The lock covers only the reading of the header; it is given back before the question is put
    // and waited for.
    TCriticalSectionGuard guard(msg->MessageLock());
    if (!header.GetLastExternalReceivedIP(index, address)) return false;
  }
  // An address that cannot be read or that means this machine is not worth asking about.
  if (StrToIP(address) == 0 || IsLocalHostAddress(address)) return false;
  // The rules' questions carry an owner tag of their own (other tests' tags
  // skip -1), so their wait neither waits for nor times out the questions
  // of the message's other tests.
  constexpr std::int32_t kOwner = -1;
  const int query = lookups->AddQueryForIP(address, row, kOwner);
  // A wait of 0 only puts the question and leaves without looking at an answer, which is what
  // PrefetchBlockListQueries is after.
  if (waitMs == 0) return false;
  lookups->Perform(waitMs, nullptr, kOwner);
  return Guarded(false, [&] {
    const TAsynchDNSRBLQuery answered = lookups->GetQuery(query);
    // An answer without error is not enough; it also has to match the response expected by the
    // row.
    return answered.State == dns_NoError && DnsrblAnswerMatches(IPToStr(answered.Answer), row);
  });
}

bool InFixedBlockList(TEmailHeader& header, TFixedBlockList list, int waitMs) {
  return TestLastExternalIP(header, FixedBlockListRow(list), waitMs);
}
bool InOrdb(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::Ordb, waitMs);
}
bool InRelayStopList(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::RelayStopList, waitMs);
}
bool InSpamhausSbl(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::SpamhausSbl, waitMs);
}
bool InDsblList(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::DsblList, waitMs);
}
bool InDsblMultihop(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::DsblMultihop, waitMs);
}
bool InDsblUnconfirmed(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::DsblUnconfirmed, waitMs);
}
bool InIpWhois(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::IpWhois, waitMs);
}
bool InSpamCop(TEmailHeader& header, int waitMs) {
  return InFixedBlockList(header, TFixedBlockList::SpamCop, waitMs);
}

// Puts the questions for all the lists without waiting, so that they can be under way together
// before a rule waits for the first. The results are dropped because a wait of 0 always answers
// false.
void PrefetchBlockListQueries(TEmailHeader& header) {
  for (int i = 0; i < kFixedBlockListCount; ++i)
    InFixedBlockList(header, static_cast<TFixedBlockList>(i), 0);
}

// A multihop listing counts only together with one of three other lists. The evaluation stops
// early: without the multihop listing the others are not asked, and the first of them that answers
// yes saves the remaining waits.
bool IsMultihopFudge(TEmailHeader& header) {
  return InDsblMultihop(header, kBlockListRuleWaitMs) &&
         (InOrdb(header, kBlockListRuleWaitMs) || InRelayStopList(header, kBlockListRuleWaitMs) ||
          InDsblList(header, kBlockListRuleWaitMs));
}

// ---- The rule program's calls

void TRuleHeaderEvaluations::RelayPathRules(TEmailMsg& msg, IRuleResultSink& sink) {
  // Both decisions are made under the lock and reported after it is released, as in
  // EvalHeaderAreas. They start as false, so a message without a header still reports all three
  // rules, as not fired.
  bool dialupMid = false;
  bool otherZone = false;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    if (header != nullptr) {
      dialupMid = HasDialupMidReceived(*header);
      otherZone = IsDialupFromOtherZone(*header);
    }
  }
  sink.HandleTestResult(dialupMid, 141);
  // One finding is reported under two rule numbers, so 522 and 523 fire together.
  sink.HandleTestResult(otherZone, 522);
  sink.HandleTestResult(otherZone, 523);
}

bool TRuleHeaderEvaluations::ImsBoundaryFails(TEmailMsg& msg) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  // Only a definite no is a failure; unknown, or a message without a header, gives false.
  return header != nullptr && ImsBoundaryCheck(*header) == kTriteNo;
}

// True means that the rules were worked through, or that the message has no header and nothing was
// reported. False means that the abort flag stopped the block-list part; the results reported up
// to then stay with the sink.
bool TRuleHeaderEvaluations::EvalHeaderAreas(TEmailMsg& msg, IRuleResultSink& sink,
                                             const std::atomic<bool>* abort) {
  struct TDecision {
    std::uint16_t Rule;
    bool Fired;
  };
  // Filled under the lock and reported in the order of the add calls. An error from a check that
  // is not guarded leaves before the first report, so the sink then gets none of these decisions.
  std::vector<TDecision> decisions;
  // Declared outside the locked block because the block-list rules use the header after the lock
  // is gone. The message must therefore keep this header until the function returns.
  TEmailHeader* header = nullptr;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    header = msg.GetHeader();
    if (header == nullptr) return true;
    TEmailHeader& h = *header;
    const auto add = [&](std::uint16_t rule, bool fired) { decisions.push_back({rule, fired}); };
    add(441, SubjectHasUniqueId(h));
    add(443, SubjectIsAllCaps(h));
    const int hours = DateToReceivedHours(h);
    // The bands do not overlap, so at most one of the twelve rules fires: 5 hours gives 459 alone.
    // 0, which also stands for a Date that cannot be used, gives none.
    add(453, -6 < hours && hours < -3);
    add(454, -12 < hours && hours < -6);
    add(455, -24 < hours && hours < -12);
    add(456, -48 < hours && hours < -24);
    add(457, -96 < hours && hours < -48);
    add(458, hours < -96);
    add(459, 3 < hours && hours < 6);
    add(460, 6 < hours && hours < 12);
    add(461, 12 < hours && hours < 24);
    add(462, 24 < hours && hours < 48);
    add(463, 48 < hours && hours < 96);
    add(464, hours > 96);
    add(475, HasForgedAolRelay(h));
    add(482, HasAuthenticationWarning(h));
    add(483, SubjectFullOf8Bit(h));
    add(505, HasManyCCAddresses(h));
    add(506, IsForgedHotmail(h));
    add(507, IsForgedEudoramail(h));
    add(508, IsForgedYahoo(h));
    add(509, IsForgedJuno(h));
    // When From names the domain, one of these two rules fires, depending on whether a line shows
    // its path; when it does not, neither does.
    add(510, CheckDomainReceived(h, kEbayMailDomain, true));
    add(511, CheckDomainReceived(h, kEbayMailDomain, false));
    add(512, HasForgedGatewayReceived(h));
    add(531, IsHtmlOnly(h));
    add(533, HasNoRecipientHeader(h));
    add(577, MissingMimeOle(h));
    add(578, OutlookHeadersWithoutOutlook(h));
    add(579, PriorityWithoutMailer(h));
    add(580, FromNameMatchesAddress(h));
    add(175, FromDomainInFirstReceived(h));
    add(497, IsInternalMail(h));
    add(47, SubjectHasSpaceRun(h));
    add(101, SubjectLooksRandom1(h));
    add(447, FromLocalPartLooksRandom(h));
    add(176, SubjectLooksRandom3(h));
    add(177, SubjectWasEncoded(h));
    add(369, SubjectNeedlesslyEncoded(h));
    add(476, MsBoundaryCheck(h) == kTriteNo);
    add(477, ImsBoundaryCheck(h) == kTriteNo);
    add(478, MsBoundaryNonMsCheck(h) == kTriteYes);
    add(479, BoundaryMatchesMailer(h));
    const TEmailMsg::TBodyFlags flags = msg.GetBodyFlags();
    add(480, flags.IsAlternative && !flags.HasPlainPart);
    add(481, flags.IsAlternative && !flags.HasHtmlPart);
    // The checks are asked in turn until one has an opinion, so a later one cannot overrule an
    // earlier one. If all three stay unknown, neither 542 nor 543 fires.
    TTrite msgId = OutlookExpressMsgIdCheck(h);
    if (msgId == kTriteUnknown) msgId = OutlookMsgIdCheck(h);
    if (msgId == kTriteUnknown) msgId = ImsMsgIdCheck(h);
    add(542, msgId == kTriteNo);
    add(543, msgId == kTriteYes);
    const TTrite bound = MsMsgIdBoundaryCheck(h);
    add(2, bound == kTriteNo);
    add(3, bound == kTriteYes);
    const TTrite headers = OutlookExpressHeadersCheck(h);
    add(0, headers == kTriteNo);
    add(1, headers == kTriteYes);
    add(582, ReferencesConform(h));
    add(597, InReplyToConforms(h));
  }
  // Reported outside the message's lock: the sink writes the message's side
  // record.
  for (const TDecision& d : decisions) sink.HandleTestResult(d.Fired, d.Rule);

  // SA_BL: the waits run without the message's lock.
  static constexpr std::uint16_t kListRules[kFixedBlockListCount] = {488, 489, 490, 492,
                                                                       493, 494, 495, 496};
  for (int i = 0; i < kFixedBlockListCount; ++i) {
    // The flag is tested before each wait except the first, so the first list is asked even when
    // the flag is already set.
    if (i > 0 && abort != nullptr && abort->load()) return false;
    sink.HandleTestResult(
        InFixedBlockList(*header, static_cast<TFixedBlockList>(i), kBlockListRuleWaitMs),
        kListRules[i]);
  }
  // Tested once more because IsMultihopFudge may wait for several lists in turn.
  if (abort != nullptr && abort->load()) return false;
  sink.HandleTestResult(IsMultihopFudge(*header), 501);
  return true;
}

}  // namespace halvorn
