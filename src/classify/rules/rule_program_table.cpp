// The rule program's one table: every place of the program in order, with
// its area, rule, kind, marks and rule text. The lists of SA_PlainText and
// SA_RawText are written in the notation of their areas: a rule number,
// "f" for a plain pattern (otherwise a full one), "m" for a rule that is no
// when the message carries mailing-list headers, and "|" in front when a
// budget test and an abort test stand before it.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "classify/rules/rule_link_hosts.h"
#include "classify/rules/rule_program.h"
#include "message/mail_providers.h"

namespace halvorn {

namespace {

// Short names for the areas, used in the rows and helpers below. The area is more than a label:
// RuleProgramPlaces also tests it when it decides how far to prepare a pattern. The Opening area
// has just two rows, 498 and 499. They carry neither source nor text, because their kinds, Size
// and BccMe, say what is to be tested.
constexpr TRuleArea kOpening = TRuleArea::Opening;
// Rows of this area carry a header name as their source, and so may have no pattern at all
// (Missing, Present). The exception is the Relays row, 141, which has no source. RuleProgramPlaces
// leaves this area out of the literal preparation, even for rows of kind Full.
constexpr TRuleArea kTag = TRuleArea::Tag;
// These patterns look at header lines together, not at one value. Rule 471 wants a line break
// followed by TO, FROM, SUBJECT or DATE and a colon, and it has no i flag. The text must therefore
// keep its line breaks and its letter case, and a header counts here only when a line break stands
// before it.
constexpr TRuleArea kHeader = TRuleArea::Header;
// Apart from the three Uppercase rows at the start, the rows of this area are written through
// Listed, so their rule numbers and marks are read out of short strings such as "|147m" and not
// passed as separate arguments.
constexpr TRuleArea kPlainText = TRuleArea::PlainText;
// An area of its own, not a continuation of kPlainText. Its one pattern, rule 237, finds a word of
// at least four capitals that returns within 50 characters, as in "MONEY for you, MONEY". It has
// no i flag, so text folded to one case before the test would change the result.
constexpr TRuleArea kPlainText2 = TRuleArea::PlainText2;
// Many rows of this area begin with ^https? or ^mailto: and have no m flag, so ^ stands for the
// start of the text being tried. Such a rule finds a link only where the link opens that text.
// Others, such as 189, have no anchor and may match at any point. Keep the anchors when editing
// these rows.
constexpr TRuleArea kRawText = TRuleArea::RawText;
// These rows don't use the short notation of Listed. Full patterns go through Full, while the two
// plain ones, 14 and 8, call Place directly with the kind written out, because Full has no way to
// ask for a plain pattern.
constexpr TRuleArea kRawHtml = TRuleArea::RawHtml;
// Used through Measure alone, which fixes the area for its callers. Rows of this area hold no
// pattern, so nothing in them is parsed.
constexpr TRuleArea kRawEval = TRuleArea::RawEval;

// The single point where rows are made; the other helpers and the special rows of the table all
// end here. What source means depends on the kind: a header name for the Tag helpers, a condition
// for Measure, and empty for patterns tried on an area's whole text. Leaving text out is
// meaningful, since RuleProgramPlaces takes an empty Text as the sign that there is nothing to
// parse.
TRulePlace Place(TRuleArea area, std::uint16_t rule, TPlaceKind kind, std::uint16_t marks,
                 std::string source = {}, std::string text = {}) {
  // The values are given by position, so this line must change together with the member order of
  // TRulePlace. The strings were taken by value and are moved on, which saves a second copy. The
  // closing empty braces leave the last member in its default state; parsing is left to
  // RuleProgramPlaces, so a row fresh from here is not yet ready for matching.
  return TRulePlace{area, rule, kind, marks, std::move(source), std::move(text), {}};
}

// SA_tag: yes when the header is absent / exists.
TRulePlace Missing(std::uint16_t rule, const char* header, std::uint16_t marks = 0) {
  // The header name goes into source and text stays empty, so there is no pattern to parse and the
  // kind alone carries the test. For example, Missing(431, "To", kPlaceAbort) gives a Tag row for
  // rule 431 with source "To" and one mark. The name becomes a std::string, so it must not be a
  // null pointer.
  return Place(kTag, rule, TPlaceKind::Missing, marks, header);
}
// Builds the same kind of row as Missing, differing only in its kind, so a mix-up of the two
// compiles without complaint and turns the answer round. Marks may be joined with a bitwise or:
// rule 546 on Bcc carries both kPlaceAbort and kPlaceHotmail.
TRulePlace Present(std::uint16_t rule, const char* header, std::uint16_t marks = 0) {
  // The header name is kept exactly as the table spells it, including forms such as "x-esmtp" and
  // "X-x"; no folding of case takes place here.
  return Place(kTag, rule, TPlaceKind::Present, marks, header);
}
// SA_tag: a full pattern on the header's value.
TRulePlace RuleValue(std::uint16_t rule, const char* header, std::string text,
                     std::uint16_t marks = 0) {
  // The text includes its operator, =~ for yes on a match or !~ for yes on no match, and
  // ParseSARule receives both together. Negated rules need care with blank values: 430 lists ^\s*$
  // among its alternatives, so a blank To does not turn it into a yes, while 445 has no such
  // alternative. Ranges sit in the pattern as well: 451 matches a Date ending in +1400 but not one
  // ending in +1300, because it asks for 1[4-9] or a first digit from 2 to 9.
  return Place(kTag, rule, TPlaceKind::Full, marks, header, std::move(text));
}
// SA_tag: a full pattern tried on the Received lines.
TRulePlace Scan(std::uint16_t rule, std::string text) {
  // Source and marks are fixed, since the rows of this kind all read the Received lines and none
  // needs a mark. The separate kind keeps these rows apart from RuleValue, which would describe a
  // pattern on a single header value. A scan that needed a mark would have to call Place directly
  // or gain a parameter here, as the 0 leaves no way to pass one.
  return Place(kTag, rule, TPlaceKind::Scan, 0, "Received", std::move(text));
}
// A full pattern on the area's text.
TRulePlace Full(TRuleArea area, std::uint16_t rule, std::string text, std::uint16_t marks = 0) {
  // Source stays empty because the area already says which text is meant. The table calls this for
  // Header, PlainText2 and RawHtml, and with kind Full those rows also get their literals prepared
  // in RuleProgramPlaces. Tag rows go through RuleValue instead, which supplies the header name
  // that this helper leaves out.
  return Place(area, rule, TPlaceKind::Full, marks, {}, std::move(text));
}
// SA_RawEval: a measure of the message's parts.
TRulePlace Measure(std::uint16_t rule, const char* measure, std::uint16_t marks = 0) {
  // The measure is passed on as one string, limit included, as in "CountLongLines > 500". Nothing
  // here reads or checks it, so a misspelt name or limit would go unnoticed at this point. It is
  // stored as source and not as text; put into text, it would be handed to ParseSARule as though
  // it were a pattern.
  return Place(kRawEval, rule, TPlaceKind::Measure, marks, measure);
}
// An entry of a listed area, in the area's notation ("|229fm").
TRulePlace Listed(TRuleArea area, std::string_view entry, std::string text) {
  // Marks are gathered bit by bit, so the bar in front and the letter at the end can both count.
  // "|147m" ends with kPlaceBudget and kPlaceMailingList together, while "95" keeps 0.
  std::uint16_t marks = 0;
  // The bar is recognised only as the first character and has to be dealt with before the number.
  // Were it left in place, the digit loop would stop at once and the rule would stay 0. The test
  // for an empty entry comes first because front() on an empty view is undefined.
  if (!entry.empty() && entry.front() == '|') {
    // One bit stands for both tests, the budget test and the abort test, so a listed row needs no
    // kPlaceAbort of its own. Rows written through the other helpers name kPlaceAbort themselves
    // where they want it.
    marks |= kPlaceBudget;
    // This shortens the local view only; the string literal it looks at is unchanged. After this
    // step "|229fm" and "229fm" are read in the same way.
    entry.remove_prefix(1);
  }
  // The number is built up from 0, so an entry without leading digits would yield rule 0 and raise
  // no error.
  std::uint16_t rule = 0;
  // Reads digits up to the first other character or the end of the entry, and so splits number
  // from letters without a separator. The cast to unsigned char is needed because isdigit is
  // undefined for negative values other than EOF, which a plain char can hold. The empty test must
  // stay on the left, since an entry such as "95" is used up entirely by this loop.
  while (!entry.empty() && std::isdigit(static_cast<unsigned char>(entry.front()))) {
    // With "229fm" the value goes 2, then 2 * 10 + 2 = 22, then 22 * 10 + 9 = 229. The sum is
    // worked out as an int and cut back to 16 bits, so a number above 65535 would wrap silently.
    // The highest number in the lists is 631, well inside that range.
    rule = static_cast<std::uint16_t>(rule * 10 + (entry.front() - '0'));
    // The digit is dropped only after it has been added. This is also what ends the loop, and it
    // leaves just the letters, "fm" in the example, for the next step.
    entry.remove_prefix(1);
  }
  // A full pattern is the default, so a forgotten "f" still gives a valid row, but a different
  // one: RuleProgramPlaces prepares literals for Full rows outside the Tag area and not for Plain
  // ones.
  TPlaceKind kind = TPlaceKind::Full;
  // Looks at each remaining character by itself, so the order of the letters does not matter:
  // "53fm" and "53mf" give the same row. For an entry such as "156" nothing is left, the loop does
  // not run, and the row stays full and without the mailing-list mark. Characters other than f and
  // m change nothing and are not reported.
  for (char mark : entry) {
    if (mark == 'f') kind = TPlaceKind::Plain;
    // Added with a bitwise or, so a budget mark set earlier survives. A plain assignment here
    // would lose the bar of an entry such as "|147m".
    if (mark == 'm') marks |= kPlaceMailingList;
  }
  // Listed rows end up with the same layout as those from Full, with an empty source. Once the
  // entry has been read, the notation is gone, and later code sees only rule, kind and marks.
  return Place(area, rule, kind, marks, {}, std::move(text));
}

// A host name as a pattern: its dots literal.
std::string HostPattern(std::string_view host) {
  // Starts empty and grows by one or two characters for each character of the host. An empty host
  // gives an empty pattern, which inside a larger expression would match at every position. The
  // result has no anchors or slashes of its own, so the caller must supply the surroundings.
  std::string out;
  for (char c : host) {
    // An unescaped dot would match any character, so "a.com" would also accept "axcom". A hyphen
    // means nothing special outside brackets, but escaping it does no harm and keeps it literal
    // inside a bracket set as well. The character literal holds a single backslash: "a.b-c" comes
    // out as a\.b\-c. No other special character is escaped, so the function suits names made of
    // letters, digits, dots and hyphens.
    if (c == '.' || c == '-') out += '\\';
    // Runs for every character, escaped or not. The backslash is an addition in front of the
    // character and not a replacement for it.
    out += c;
  }
  return out;
}

// Builds the whole table afresh at each call and leaves the patterns as text. Its one caller,
// RuleProgramPlaces, calls it a single time and completes the rows; other code should use that
// function, since rows taken straight from here have not been parsed.
std::vector<TRulePlace> MakePlaces() {
  // The host patterns are derived from the shared constants, so a change there reaches the rules
  // without an edit to the table. This one and the next are joined as alternatives in scan 487,
  // which wants a space before the name and a space with an opening bracket after it. That keeps a
  // longer name that merely ends in the same domain from matching.
  const std::string hotmail = HostPattern(kHotmailMailDomain);
  // Kept as a separate string from the web mail suffix below. This one stands as a complete name
  // in scan 487, whereas the other is the tail of a longer host name.
  const std::string yahoo = HostPattern(kYahooMailDomain);
  // Used twice in the pattern of 524, for the host in the Message-Id and for the host after "by"
  // in the Received line that follows directly. Both must end in this suffix, but they need not be
  // the same host. The pattern writes its own literal dot before the suffix, so a constant with a
  // leading dot would demand two dots in a row. That pattern is an ordinary string, not a raw one,
  // hence its doubled backslashes.
  const std::string yahooWeb = HostPattern(kYahooWebMailHostSuffix);
  // Shared by To (535) and Cc (536) so that both use the same limit. The group takes an @ with at
  // least two domain characters, and the same piece must return nine more times, ten in all. It
  // may shrink to the minimum, so ten addresses at different domains that all begin with "@ab" are
  // enough. The x in the raw string delimiter is needed in this table because some patterns, such
  // as 434, contain a closing bracket followed by a quote, which would end a plain raw string
  // early.
  const char* const toRecips =
      R"x(=~ /(@[-a-z0-9_.]{2,}).*(\1.*){9,}/is)x";
  const char* const toVerySusp =
      R"x(=~ /\b([a-z][a-z])[^@,]{0,20}(@[-a-z0-9_\.]{0,3}).{0,40}?(\1[^@]*\2.{0,20}?){4,}/is)x";
  // SA_Header's pattern of 524, also tried (in vain) on the Message-Id value.
  const std::string yahooMsgId = "=~ /\\nMessage-Id: <[^>\\s]+\\." + yahooWeb +
                                 ">\\r?\\nReceived: from [^\\r\\n]{1,120} by [-a-z0-9.]+\\." +
                                 yahooWeb + " via HTTP;/is";
  // Position carries meaning, so put a new row at its point in the program and not next to rows
  // that look alike. Rules 9, 10 and 239 are marked kPlaceGatedBy8 and come after rule 8. A rule
  // number is not a unique key: 42 has two rows with different patterns, 397 has seven, and 524
  // stands in both the Tag and the Header area with the same text. Code that searches by number
  // must expect several rows. The rows are copied from the list into the vector, a cost paid once.
  return {
      // Opening rules.
      Place(kOpening, 498, TPlaceKind::Size, 0),
      Place(kOpening, 499, TPlaceKind::BccMe, kPlaceMailingList),

      // SA_tag. 1. From.
      Missing(529, "From"),
      RuleValue(424, "From", R"x(=~ /^["\s]*\<?\S+\@\S+\>?\s*$/)x"),
      RuleValue(425, "From", R"x(=~ /\d\d\@/)x"),
      RuleValue(426, "From", R"x(=~ /^\d\d/)x"),
      RuleValue(427, "From", R"x(=~ /\d+[a-z]+\d+\S*@/i)x"),
      RuleValue(428, "From", R"x(=~ /(^\@|<\@| \@[^<]*$|<>)/)x"),
      RuleValue(438, "From", R"x(!~ /(\"[^\"]+\"|\S+)\@\S+\.\S+|<\S+(\!\S+){1,}>/)x",
                kPlaceWithFrom),
      RuleValue(525, "From", R"x(=~ /^[^\"\<\(]+, [^\"\<\(]+$/)x"),
      RuleValue(526, "From", R"x(=~ /\@btamail\.net\.cn\b/i)x"),
      RuleValue(527, "From", R"x(=~ /\@ugetmore\.com\b/i)x"),
      RuleValue(528, "From", R"x(=~ /\@([-a-z0-9]+\.)*topica\.com\b/i)x"),
      // 2. To.
      Missing(431, "To", kPlaceAbort),
      RuleValue(429, "To", R"x(=~ /(^\@|<\@| \@[^<]*$|<>)/)x"),
      RuleValue(
          430, "To",
          R"x(!~ /((\"[^\"]+\"|\S+)\@\S+\.\S+|undisclosed-recipients:|<\S+(\!\S+){1,}>|^\s*$)/)x"),
      RuleValue(433, "To", R"x(=~ /^\s*(\"?)([\w%\+\-=_\.]+)\1\s*<\2\@[\w%\+\-=_\.]+>/i)x"),
      RuleValue(434, "To", R"x(=~ /^\s*"([^"@]+\@[^"@]+)"\s+<\1>\s*$/i)x"),
      RuleValue(435, "To", R"x(=~ /^undisclosed-recipients?:\s*;$/)x"),
      RuleValue(436, "To", R"x(=~ /Undisclosed.*Recipient(s[^:]|[^s])/i)x"),
      RuleValue(437, "To", R"x(=~ /\bInvestors\@/)x"),
      RuleValue(535, "To", toRecips),
      RuleValue(537, "To", toVerySusp),
      RuleValue(469, "To", R"x(=~ /(yourdomain|you|your|public).(com|org|net)/i)x"),
      // 3. Subject, decoded.
      Missing(444, "Subject", kPlaceAbort),
      RuleValue(439, "Subject", R"x(=~ /!/)x"),
      RuleValue(440, "Subject", R"x(=~ /!!!+/)x"),
      RuleValue(442, "Subject", R"x(=~ /(\s{6,}|\t)/)x"),
      RuleValue(465, "Subject", R"x(=~ /\?.{2,}$/)x"),
      RuleValue(466, "Subject", R"x(=~ /\?+\s*$/)x"),
      RuleValue(467, "Subject", R"x(=~ /(^\s*|\s+)ADV([\s:-]|$)/i)x"),
      RuleValue(
          470, "Subject",
          R"x(=~ /(\s(\.|dot\s+)(info|biz|name)|domain)\b.*(extension|info|regist(ry|ration|er)|submission)/i)x"),
      RuleValue(539, "Subject", R"x(=~ /Question.*(for|to|from eBay).*(seller|Member)/)x"),
      RuleValue(540, "Subject", R"x(=~ / order\b/i)x"),
      RuleValue(541, "Subject", R"x(=~ /\b([a-z][-_\.\,\:\;\'\~\s]{1,3}){4,}/i)x"),
      RuleValue(544, "Subject", R"x(=~ /Majordomo (request )?results/)x"),
      RuleValue(545, "Subject", R"x(=~ /please read/i)x"),
      RuleValue(585, "Subject", R"x(=~ /\bFREE\b/)x"),
      RuleValue(504, "Subject", R"x(=~ /Your Membership Exchange/)x"),
      // 4. Message-Id.
      RuleValue(445, "Message-Id", R"x(!~ /\@/)x", kPlaceAbort | kPlaceMailingList),
      RuleValue(446, "Message-Id", R"x(=~ /^<[0-9a-f]{12,12}\$[0-9a-f]{8,8}\$[0-9a-f]{8,8}\@>$/)x"),
      RuleValue(448, "Message-Id", R"x(=~ /["=\\~]/)x"),
      RuleValue(449, "Message-Id",
                R"x(!~ /^<(\".+\"|[^\s]+)\@(\[.+\]|[^\s]+)>(| added by \S+)$/)x"),
      RuleValue(520, "Message-Id", R"x(=~ /\@Received: /)x"),
      RuleValue(521, "Message-Id", R"x(=~ / \(added by /)x"),
      RuleValue(524, "Message-Id", yahooMsgId, kPlaceAlwaysNo),
      // 5. Date.
      Missing(530, "Date", kPlaceAbort),
      RuleValue(
          450, "Date",
          R"x(!~ /^((Sun|Mon|Tue|Wed|Thu|Fri|Sat), )?([\d ]?\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d\d|\d\d\d\d) \d\d:\d\d(:\d\d)? (UT|[A-Z]{3,5}|[+-]\d\d\d\d)(\s+\(.*\))?\s*$/)x"),
      RuleValue(451, "Date", R"x(=~ /[-+](1[4-9]\d\d|[2-9]\d\d\d)$/)x"),
      RuleValue(452, "Date", R"x(=~ /[a-z]\s+0\d\d\d(\s|$)/)x"),
      // 6. X-UIDL.
      RuleValue(472, "X-UIDL", R"x(=~ /[^\s\x21-\x7E]/)x", kPlaceAbort),
      // 7. Received scans.
      Scan(484, R"x(=~ /with SMTP .MDaemon.v2.7.SP4.R./)x"),
      Scan(485, R"x(=~ /from [-0-9a-z\._]+_\[\d+\.\d+\.\d+\.\d+\] /i)x"),
      Scan(486, R"x(=~ /\(SMTPD32-\d+\..+\)/)x"),
      Scan(487, "=~ / (" + hotmail + "|" + yahoo + ") \\(/i"),
      Scan(518, R"x(=~ /\(may be forged\)/i)x"),
      Scan(519, R"x(=~ /\S{120,}/s)x"),
      // 8. The relay path (header evaluations).
      Place(kTag, 141, TPlaceKind::Relays, 0),
      // 9. Single header values.
      RuleValue(513, "Content-Type", R"x(=~ /charset=.?DEFAULT/)x", kPlaceAbort),
      RuleValue(515, "X-Mailer", R"x(=~ /^[A-Fa-f0-9\.]{48,}$/)x", kPlaceAbort),
      RuleValue(576, "X-Mailer", R"x(=~ /OutLook Express 3\.14159/)x"),
      RuleValue(583, "X-Mailer", R"x(=~ /Internet Mail Service \([\d\.]+\)/)x", kPlaceImsBoundary),
      RuleValue(586, "X-Mailer", R"x(=~ /^NMS FormMail.pl.*v\d/)x"),
      RuleValue(516, "X-Priority", R"x(=~ /^1/)x", kPlaceAbort),
      RuleValue(517, "X-Msmail-Priority", R"x(=~ /^High/)x", kPlaceAbort),
      RuleValue(536, "Cc", toRecips, kPlaceAbort),
      RuleValue(538, "Cc", toVerySusp),
      // 10. Presence.
      Present(546, "Bcc", kPlaceAbort | kPlaceHotmail),
      Present(547, "Comment"),
      Present(548, "Date-warning"),
      Present(549, "X-AntiAbuse"),
      Present(550, "X-Encoding"),
      Present(551, "x-esmtp"),
      Present(552, "X-Fix"),
      Present(553, "X-Library"),
      Present(554, "X-List-Host"),
      Present(555, "X-List-Unsubscribe"),
      Present(556, "X-MailingID"),
      Present(557, "X-Message-Id"),
      Present(558, "X-PMFLAGS"),
      Present(559, "X-Precedence-Ref"),
      Present(560, "X-ServerHost"),
      Present(561, "X-SMTPExp-Registration"),
      Present(562, "X-SMTPExp-Version"),
      Present(563, "X-Stormpost-To"),
      Present(564, "X-x"),
      Present(565, "Complain-To"),
      Present(566, "X-Cron-Env"),
      // 11. Replies.
      Present(567, "In-Reply-To", kPlaceReply),
      Present(568, "References", kPlaceReply),
      // 12. Presence.
      Present(569, "Resent-To"),
      Present(570, "User-Agent"),
      Present(571, "X-Authentication-Warning"),
      Present(572, "X-Loop"),
      Present(573, "X-Mailing-List"),
      Present(574, "X-Accept-Language"),
      // 13. Moderated list mail, after an abort test.
      Present(584, "Approved-By", kPlaceAbort),

      // SA_Header.
      Full(kHeader, 502, R"x(=~ /\n(To|Importance|Subject|X-MSMail-Priority):.*\nReceived: /s)x"),
      Full(kHeader, 471, R"x(=~ /\n(TO|FROM|SUBJECT|DATE):/s)x"),
      Full(kHeader, 524, yahooMsgId),
      Full(
          kHeader, 534,
          R"x(=~ /(4\.\.72\.1712\.3|ACE Contact Manager|Aristotle Mail|Avalanche|clansoft|Cognigen|Cyber-Bomber|Crescent|DiffondiCool|Dynamic Mail Server|CTMailer|E-Broadcaster|email Magnet|Ellipse Bulk Emailer|EmailBlaster|Emailer.Platinum|eMerge|Extractor|Floodgate|FlashSend|Goldrush|Group Mail|Internet Marketing|Mailcast|MailKing|Massemail|massmail\.pl|Matchmaker|NetMailer|News Breaker|pop3.report|RamoMail|Ready Aim|Shopping.Planet|Stalker.s|TBBS\/TIGER|TOO BAD|TotalMailTURBO Mail|V3,1,6,1|V3,1,2,0|V3,2,2,0|V.null.\.1712\.3|WindoZ|WinNT.s.Blat|WorldMerge|YMR)/)x"),
      Full(kHeader, 575, R"x(=~ /\nMiME-Version: /s)x"),

      // SA_PlainText: the uppercase bands, then the listed rules.
      Place(kPlainText, 119, TPlaceKind::Uppercase, 0),
      Place(kPlainText, 118, TPlaceKind::Uppercase, 0),
      Place(kPlainText, 117, TPlaceKind::Uppercase, 0),
      Listed(kPlainText, "|156",
             R"x(/\b(enlarge|increase|add|gain)\b.{0,30}\b(penis|manhood|inches)\b/i)x"),
      Listed(kPlainText, "95", R"x(/LIMITED TIME (ONLY|offer)/i)x"),
      Listed(kPlainText, "41", R"x(/\b(100%|completely|totally|absolutely) FREE/i)x"),
      Listed(kPlainText, "229f", R"x(/no obligation/i)x"),
      Listed(kPlainText, "|36f", R"x(/GUARANTEE/)x"),
      Listed(kPlainText, "163f", R"x(/mortgage rates/i)x"),
      Listed(kPlainText, "159", R"x(/\bwork(ing)? (from|at) (your )?home\b/i)x"),
      Listed(kPlainText, "70",
             R"x(/\b(this|it) is not (spam|unsolicited)\b.{0,40}\b(you|your)\b/i)x"),
      Listed(
          kPlainText, "|164",
          R"x(/\bm[\W_]{1,3}o[\W_]{0,3}r[\W_]{0,3}t[\W_]{0,3}g[\W_]{0,3}a[\W_]{0,3}g[\W_]{0,3}e\b/i)x"),
      Listed(kPlainText, "97m", R"x(/\bwe (honou?r|accept) all (major )?(credit cards|cards)/i)x"),
      Listed(kPlainText, "53fm", R"x(/\bopt-in\b/i)x"),
      Listed(kPlainText, "112f", R"x(/free consultation/i)x"),
      Listed(kPlainText, "|233", R"x(/\bas seen on (tv|television|oprah|cnn)\b/i)x"),
      Listed(kPlainText, "88f", R"x(/viagra/i)x"),
      Listed(kPlainText, "161f", R"x(/no experience/i)x"),
      Listed(kPlainText, "354", R"x(/\b(the )?only cost (is|to you)\b/i)x"),
      Listed(kPlainText, "|158", R"x(/\b(impoten(ce|t)|erectile dysfunction)\b/i)x"),
      Listed(kPlainText, "227f", R"x(/money back/i)x"),
      Listed(kPlainText, "148fm", R"x(/\bREMOVAL INSTRUCTIONS/i)x"),
      Listed(kPlainText, "148fm", R"x(/\bUNSUBSCRIBE INSTRUCTIONS/i)x"),
      Listed(kPlainText, "332",
             R"x(/\b(lose|losing|burn) (up to )?(\d+ )?(pounds|lbs|weight|fat)\b/i)x"),
      Listed(kPlainText, "|216",
             R"x(/\b(earn|make) .{0,20}\$[\d,]+(\.\d\d)? (per|a|each) week\b/i)x"),
      Listed(kPlainText, "42f", R"x(/\bno cost\b/i)x"),
      Listed(kPlainText, "42f", R"x(/\bat no charge\b/i)x"),
      Listed(kPlainText, "40f", R"x(/\bfor free\b/i)x"),
      Listed(kPlainText, "226", R"x(/\ball.natural\b/i)x"),
      Listed(kPlainText, "|155", R"x(/\bpenis (enlargement|enhancement|size)/i)x"),
      Listed(kPlainText, "160",
             R"x(/\bhome.?based (business|employment|job|income|opportunit)/i)x"),
      Listed(kPlainText, "7fm", R"x(/"remove"/i)x"),
      Listed(kPlainText, "73fm", R"x(/will not receive any further/i)x"),
      Listed(kPlainText, "73fm", R"x(/will not be contacted again/i)x"),
      Listed(kPlainText, "|232", R"x(/\b(risk.free|no risk|risk free)\b/i)x"),
      Listed(kPlainText, "276",
             R"x(/\b(consolidate|consolidation of) (your )?(debt|bills|loans)/i)x"),
      Listed(kPlainText, "218", R"x(/\bfor (just|only) \$\d+(\.\d\d)?\b/i)x"),
      Listed(kPlainText, "49f", R"x(/\bcall now\b/i)x"),
      Listed(kPlainText, "|311", R"x(/\bsave (you )?(money|hundreds|thousands|\$)/i)x"),
      Listed(kPlainText, "187", R"x(/\bmillions? (of )?dollars\b/i)x"),
      Listed(kPlainText, "39f", R"x(/\bfull refund\b/i)x"),
      Listed(kPlainText, "48", R"x(/\b(cash|money)\W{1,3}(cash|money)\W{1,3}(cash|money)\b/i)x"),
      Listed(kPlainText, "|270", R"x(/\b(bad|poor|no|damaged) credit\b/i)x"),
      Listed(kPlainText, "136f", R"x(/for instant access/i)x"),
      Listed(kPlainText, "214", R"x(/\b(copy|burn|back ?up) (any )?(dvds?|dvd movies)\b/i)x"),
      Listed(kPlainText, "154f", R"x(/Unsolicited Commercial Electronic Mail Act/i)x"),
      Listed(kPlainText, "|16f", R"x(/feedback form/i)x"),
      Listed(kPlainText, "278", R"x(/\brefinanc(e|ing)\b/i)x"),
      Listed(kPlainText, "27", R"x(/\bSection 301\b/i)x"),
      Listed(
          kPlainText, "81m",
          R"x(/\b(you|your) (have |had )?(agreed|consented|chose|elected) to (receive|get)\b/i)x"),
      Listed(kPlainText, "|43f", R"x(/100% guaranteed/i)x"),
      Listed(kPlainText, "197f", R"x(/\bJody\b/)x"),
      Listed(kPlainText, "197f", R"x(/\bJODY\b/)x"),
      Listed(kPlainText, "165f", R"x(/take action now/i)x"),
      Listed(kPlainText, "212", R"x(/\b(Dear|Hi|Hello) [A-Z][a-z]{2,15},/)x"),
      Listed(
          kPlainText, "|147m",
          R"x(/\b(reply|respond|send an e-?mail)\b.{0,40}\bto be (removed|taken off|deleted)\b/i)x"),
      Listed(kPlainText, "50", R"x(/\b(call|dial) (toll.free|free)\b/i)x"),
      Listed(kPlainText, "153", R"x(/\bH\.?\s?R\.?\s?3113\b/i)x"),
      Listed(kPlainText, "334f", R"x(/reverse aging/i)x"),
      Listed(kPlainText, "334f", R"x(/anti-aging/i)x"),
      Listed(kPlainText, "|196f", R"x(/\bCBYI\b/)x"),
      Listed(kPlainText, "316f", R"x(/best rate/i)x"),
      Listed(kPlainText, "5m", R"x(/subject.{1,15}remove/i)x"),
      Listed(
          kPlainText, "77m",
          R"x(/\b(a friend|you|someone) (referred|recommended|submitted) (you|your (e-?mail|address))/i)x"),
      Listed(kPlainText, "|401",
             R"x(/\blive (sex|porn|xxx|nude|girls) (shows?|cams?|chat|action|feeds?)\b/i)x"),
      Listed(kPlainText, "335", R"x(/\b(hair loss|baldness|hair regrowth|regrow hair)\b/i)x"),
      Listed(kPlainText, "60f", R"x(/social security number/i)x"),
      Listed(kPlainText, "60f", R"x(/\bSSN\b/)x"),
      Listed(kPlainText, "211f", R"x(/repair your credit/i)x"),
      Listed(kPlainText, "|238", R"x(/\border (now|today)\b/i)x"),
      Listed(kPlainText, "258f", R"x(/free investment/i)x"),
      Listed(kPlainText, "295f", R"x(/initial investment/i)x"),
      Listed(kPlainText, "213", R"x(/\b([A-Za-z] ){6,}[A-Za-z]\b/)x"),
      Listed(kPlainText, "|386", R"x(/\b(MLM|network marketing|multi.?level)\b/i)x"),
      Listed(
          kPlainText, "71",
          R"x(/\b(you|someone) (have |has )?(visited|registered (at|with|on)|used) (one of )?our (web ?sites?|partners?|affiliates?)/i)x"),
      Listed(kPlainText, "391f", R"x(/free porn/i)x"),
      Listed(kPlainText, "391f", R"x(/free xxx/i)x"),
      Listed(kPlainText, "391f", R"x(/free adult/i)x"),
      Listed(kPlainText, "151",
             R"x(/\b(we|I) (also )?(hate|despise|don't like|do not like) spam\b/i)x"),
      Listed(kPlainText, "|134", R"x(/\bsign(ed)? (and|&) (date|fax|mail|return)/i)x"),
      Listed(kPlainText, "57", R"x(/\b(produced|prepared) and sent out by\b/i)x"),
      Listed(kPlainText, "260f", R"x(/free trial/i)x"),
      Listed(kPlainText, "254f", R"x(/free quote/i)x"),
      Listed(
          kPlainText, "|82",
          R"x(/\b(we |I )?apologi[sz]e (for|if) (any|the|this) (inconvenience|intrusion|e-?mail)/i)x"),
      Listed(kPlainText, "162", R"x(/\bfree (money|cash)\b/i)x"),
      Listed(kPlainText, "96f", R"x(/strong buy/i)x"),
      Listed(kPlainText, "297f", R"x(/buy direct/i)x"),
      Listed(kPlainText, "|44f", R"x(/\bmoney making\b/i)x"),
      Listed(kPlainText, "403", R"x(/\bhot (and|&|n) nasty\b/i)x"),
      Listed(kPlainText, "362f", R"x(/human growth hormone/i)x"),
      Listed(
          kPlainText, "68",
          R"x(/\byou (have )?(signed up|registered|opted.in|requested|subscribed)\b.{0,40}\b(to receive|for) (this|these|our|such) (mail|e-?mail|offers?|information|newsletter)/i)x"),
      Listed(kPlainText, "|79", R"x(/\b(easily|simply) (be )?(removed|taken off|unsubscribe)/i)x"),
      Listed(kPlainText, "417", R"x(/\b(it'?s|this is|completely|100%|totally) legal\b/i)x"),
      Listed(kPlainText, "106f", R"x(/\bopportunity\b/i)x"),
      Listed(kPlainText, "413f", R"x(/instant access/i)x"),
      Listed(kPlainText, "|367f", R"x(/get paid/i)x"),
      Listed(kPlainText, "364f", R"x(/giving away/i)x"),
      Listed(kPlainText, "418f", R"x(/\bfree grant money\b/i)x"),
      Listed(kPlainText, "418f", R"x(/\bfree grant of\b/i)x"),
      Listed(kPlainText, "418f", R"x(/\bfree grants money\b/i)x"),
      Listed(kPlainText, "418f", R"x(/\bfree grants of\b/i)x"),
      Listed(kPlainText, "24", R"x(/Paragraph \(a\)\s?\(2\)\s?\(C\)/i)x"),
      Listed(kPlainText, "|410",
             R"x(/\badult (site|web ?site|entertainment|content|material)s?\b/i)x"),
      Listed(kPlainText, "200", R"x(/\b(toner|ink.?jet) (cartridges?|supplies)\b/i)x"),
      Listed(kPlainText, "421f", R"x(/hidden assets/i)x"),
      Listed(kPlainText, "25", R"x(/\bBill\s.{0,4}1618\b/i)x"),
      Listed(kPlainText, "|235", R"x(/\bcopy (it |this )?(exactly|accurately|carefully)\b/i)x"),
      Listed(kPlainText, "31f", R"x(/check or money order/i)x"),
      Listed(kPlainText, "54", R"x(/\bdirect (e-?mail|marketing)\b/i)x"),
      Listed(kPlainText, "412f", R"x(/must be 18/i)x"),
      Listed(kPlainText, "412f", R"x(/over 18 years/i)x"),
      Listed(kPlainText, "|199f", R"x(/vjestika/i)x"),
      Listed(kPlainText, "198f", R"x(/gentle ferocity/i)x"),
      Listed(kPlainText, "313",
             R"x(/\bguaranteed? (results|income|approval|lowest|success|to)\b/i)x"),
      Listed(kPlainText, "397f", R"x(/PORN/)x"),
      Listed(kPlainText, "397f", R"x(/XXX/)x"),
      Listed(kPlainText, "397f", R"x(/HARDCORE/)x"),
      Listed(kPlainText, "397f", R"x(/NUDE/)x"),
      Listed(kPlainText, "397f", R"x(/SEX/)x"),
      Listed(kPlainText, "397f", R"x(/TEENS/)x"),
      Listed(kPlainText, "397f", R"x(/HORNY/)x"),
      Listed(kPlainText, "|108f", R"x(/stock pick/i)x"),
      Listed(kPlainText, "84",
             R"x(/\b(honou?r|respect) (all |your )?(remove|removal|unsubscribe) requests?\b/i)x"),
      Listed(kPlainText, "383f", R"x(/be your own boss/i)x"),
      Listed(kPlainText, "422f", R"x(/save thousands/i)x"),
      Listed(kPlainText, "422f", R"x(/saving thousands/i)x"),
      Listed(kPlainText, "|356f", R"x(/financial freedom/i)x"),
      Listed(kPlainText, "356f", R"x(/financially independent/i)x"),
      Listed(kPlainText, "201f", R"x(/casino/i)x"),
      Listed(kPlainText, "257f", R"x(/free dvd/i)x"),
      Listed(kPlainText, "273", R"x(/\bcompare (our )?(rates|prices|quotes)\b/i)x"),
      Listed(kPlainText, "|366f", R"x(/extra cash/i)x"),
      Listed(kPlainText, "23",
             R"x(/\b(sent|mailed|delivered|written) in (full )?compliance with\b/i)x"),
      Listed(kPlainText, "46",
             R"x(/\bDear (e-?mail|internet|web) (user|owner|subscriber|friend|member)s?\b/i)x"),
      Listed(kPlainText, "277f", R"x(/creditors calling/i)x"),
      Listed(kPlainText, "|406",
             R"x(/\bamat(eu|ue)r (porn|sex|xxx|girls|wives|videos?|pics)\b/i)x"),
      Listed(kPlainText, "267f", R"x(/bankruptcy/i)x"),
      Listed(kPlainText, "267f", R"x(/bankrupt/i)x"),
      Listed(kPlainText, "243", R"x(/\b(free|discount|dream) (vacation|holiday|cruise)s?\b/i)x"),
      Listed(kPlainText, "382f", R"x(/expect to earn/i)x"),
      Listed(kPlainText, "382f", R"x(/expect to make/i)x"),
      Listed(kPlainText, "|66f", R"x(/million e-mail addresses/i)x"),
      Listed(kPlainText, "6", R"x(/\breply\b.{0,30}\b(remove|unsubscribe)\b.{0,30}\bsubject/i)x"),
      Listed(kPlainText, "114", R"x(/\b(your|a) credit card (number|no|info)/i)x"),
      Listed(kPlainText, "107f", R"x(/pure profit/i)x"),
      Listed(kPlainText, "|301", R"x(/\b(do it|act|order|call|respond|reply) today\b/i)x"),
      Listed(kPlainText, "296f", R"x(/no inventory/i)x"),
      Listed(kPlainText, "272", R"x(/\blow(est)? (interest|rates?)\b/i)x"),
      Listed(kPlainText, "255f", R"x(/free install/i)x"),
      Listed(kPlainText, "|315",
             R"x(/\b(potential|residual|monthly|weekly) (earnings|income)\b/i)x"),
      Listed(kPlainText, "355f", R"x(/save big bucks/i)x"),
      Listed(kPlainText, "149", R"x(/\b(this|it) is not (a )?spam\b/i)x"),
      Listed(kPlainText, "195f", R"x(/\bkiff\b/i)x"),
      Listed(kPlainText, "|59", R"x(/\bone.?time (mailing|e-?mail|message|offer)\b/i)x"),
      Listed(kPlainText, "38f", R"x(/\bno questions asked\b/i)x"),
      Listed(kPlainText, "385f", R"x(/dig up dirt/i)x"),
      Listed(kPlainText, "104f", R"x(/{%RAND%}/)x"),
      Listed(kPlainText, "|282", R"x(/\bbusiness opportunit(y|ies)\b/i)x"),
      Listed(kPlainText, "261f", R"x(/free membership/i)x"),
      Listed(
          kPlainText, "420",
          R"x(/\bviagra\b.{0,40}\b(propecia|xenical|celebrex|phentermine|zyban|valtrex|vioxx)\b/i)x"),
      Listed(kPlainText, "224",
             R"x(/\b(do not|don't|please don't) (delete|throw away|discard) (this|it)\b/i)x"),
      Listed(kPlainText, "|217f", R"x(/pennies a day/i)x"),
      Listed(kPlainText, "217f", R"x(/pennies per day/i)x"),
      Listed(kPlainText, "236f", R"x(/see for yourself/i)x"),
      Listed(kPlainText, "236f", R"x(/check it out for yourself/i)x"),
      Listed(kPlainText, "37f", R"x(/\bhuge profits\b/i)x"),
      Listed(kPlainText, "228f", R"x(/no catch/i)x"),
      Listed(kPlainText, "|307f", R"x(/find out anything/i)x"),
      Listed(kPlainText, "350", R"x(/\bfree (password|login|access code)s?\b/i)x"),
      Listed(kPlainText, "294f", R"x(/no investment/i)x"),
      Listed(kPlainText, "271", R"x(/unsecured (credit|loan|debt)/i)x"),
      Listed(kPlainText, "|404", R"x(/\bnasty (girls|teens|babes|sluts)\b/i)x"),
      Listed(kPlainText, "359", R"x(/\bsatisfaction (is )?guaranteed\b/i)x"),
      Listed(kPlainText, "340f", R"x(/wrinkle/i)x"),
      Listed(kPlainText, "265",
             R"x(/\bcredit cards?\b.{0,40}\b(debt|offer|approval|approved|apply)\b/i)x"),
      Listed(kPlainText, "|56", R"x(/\be-?mail (marketing|advertising|promotion)/i)x"),
      Listed(kPlainText, "288", R"x(/\bno (fees?|setup fee|hidden fees)\b/i)x"),
      Listed(kPlainText, "398",
             R"x(/\b(pay|membership|member's) (porn )?sites?\b.{0,40}\b(adult|xxx|porn|sex)\b/i)x"),
      Listed(kPlainText, "339f", R"x(/scientific breakthrough/i)x"),
      Listed(kPlainText, "339f", R"x(/medical breakthrough/i)x"),
      Listed(kPlainText, "|87f", R"x(/save trees/i)x"),
      Listed(kPlainText, "110f", R"x(/micro-cap/i)x"),
      Listed(kPlainText, "203f", R"x(/once in a lifetime/i)x"),
      Listed(kPlainText, "52f", R"x(/\bbillion dollar/i)x"),
      Listed(kPlainText, "52f", R"x(/\bbillions of dollars\b/i)x"),
      Listed(kPlainText, "|249f", R"x(/free access/i)x"),
      Listed(kPlainText, "253f", R"x(/offer expires/i)x"),
      Listed(kPlainText, "90f", R"x(/herbal viagra/i)x"),
      Listed(kPlainText, "90f", R"x(/herbal alternative/i)x"),
      Listed(kPlainText, "390", R"x(/\b(largest|huge|biggest) collection of\b/i)x"),
      Listed(kPlainText, "|388f", R"x(/unclaimed money/i)x"),
      Listed(kPlainText, "388f", R"x(/unclaimed funds/i)x"),
      Listed(kPlainText, "394", R"x(/\bmega.?sites?\b/i)x"),
      Listed(kPlainText, "402", R"x(/\bhard.?core (porn|sex|action|xxx|movies|videos)\b/i)x"),
      Listed(kPlainText, "399", R"x(/\b(farm|animal) (sex|porn|action)\b/i)x"),
      Listed(kPlainText, "|308", R"x(/\bseduc(e|tion|tive)\b/i)x"),
      Listed(kPlainText, "266f", R"x(/no credit check/i)x"),
      Listed(kPlainText, "333",
             R"x(/\blong distance\b.{0,30}\b(rates?|calls?|service|plans?|per minute)\b/i)x"),
      Listed(kPlainText, "373f", R"x(/change these terms/i)x"),
      Listed(kPlainText, "|342f", R"x(/big bucks/i)x"),
      Listed(kPlainText, "231f", R"x(/serious inquiries only/i)x"),
      Listed(kPlainText, "231f", R"x(/serious people only/i)x"),
      Listed(kPlainText, "99f", R"x(/CommuniGate/)x"),
      Listed(kPlainText, "210f", R"x(/great offer/i)x"),
      Listed(kPlainText, "210f", R"x(/special offer/i)x"),
      Listed(kPlainText, "210f", R"x(/exclusive offer/i)x"),
      Listed(kPlainText, "|331f", R"x(/name brand/i)x"),
      Listed(kPlainText, "331f", R"x(/designer brand/i)x"),
      Listed(kPlainText, "245f", R"x(/congratulations/i)x"),
      Listed(kPlainText, "247", R"x(/\bfree (cell|mobile|cellular) ?phone/i)x"),
      Listed(kPlainText, "284f", R"x(/no purchase necessary/i)x"),
      Listed(kPlainText, "|347f", R"x(/get rich/i)x"),
      Listed(kPlainText, "347f", R"x(/become rich/i)x"),
      Listed(kPlainText, "416f", R"x(/child support/i)x"),
      Listed(kPlainText, "303f", R"x(/why wait/i)x"),
      Listed(kPlainText, "303f", R"x(/don't wait/i)x"),
      Listed(kPlainText, "256f", R"x(/free sample/i)x"),
      Listed(kPlainText, "|370f", R"x(/can't compete/i)x"),
      Listed(kPlainText, "290f", R"x(/no age restriction/i)x"),
      Listed(kPlainText, "320f", R"x(/amazing stuff/i)x"),
      Listed(kPlainText, "320f", R"x(/amazing offer/i)x"),
      Listed(kPlainText, "248f", R"x(/free preview/i)x"),
      Listed(kPlainText, "|392f", R"x(/barely legal/i)x"),
      Listed(kPlainText, "392f", R"x(/barely 18/i)x"),
      Listed(kPlainText, "80f", R"x(/removed at any time/i)x"),
      Listed(kPlainText, "234", R"x(/\bnot intended for\b/i)x"),
      Listed(kPlainText, "291", R"x(/\bno (forms|paperwork) (to fill|required|necessary)\b/i)x"),
      Listed(kPlainText, "|345f", R"x(/while you sleep/i)x"),
      Listed(kPlainText, "105f", R"x(/[SSPL]/)x"),
      Listed(kPlainText, "346f", R"x(/while supplies last/i)x"),
      Listed(kPlainText, "374f", R"x(/reserves the right/i)x"),
      Listed(kPlainText, "|378",
             R"x(/\b(cell|mobile) ?phones?\b.{0,40}\b(cancer|radiation|tumou?rs?)\b/i)x"),
      Listed(kPlainText, "368f", R"x(/been turned down/i)x"),
      Listed(kPlainText, "85f", R"x(/do not wish to send/i)x"),
      Listed(kPlainText, "85f", R"x(/not our intention to send/i)x"),
      Listed(kPlainText, "380f", R"x(/join millions/i)x"),
      Listed(kPlainText, "380f", R"x(/millions of satisfied/i)x"),
      Listed(kPlainText, "|351f", R"x(/no hidden charges/i)x"),
      Listed(kPlainText, "387",
             R"x(/\b(this|it) is not (an? )?(MLM|pyramid|chain letter|multi.?level)/i)x"),
      Listed(kPlainText, "246f", R"x(/sign up now/i)x"),
      Listed(kPlainText, "246f", R"x(/sign up today/i)x"),
      Listed(kPlainText, "353f", R"x(/get it now/i)x"),
      Listed(kPlainText, "|400", R"x(/\bsex ?(fest|party|orgy)\b/i)x"),
      Listed(kPlainText, "407",
             R"x(/\b(celebrity|celeb|celebrities) (porn|nudes?|sex|naked|xxx)\b/i)x"),
      Listed(kPlainText, "300", R"x(/\bdrastically reduced\b/i)x"),
      Listed(kPlainText, "405", R"x(/\b(sex|xxx|nude|adult|porn|teen) ?(web ?)?cams?\b/i)x"),
      Listed(kPlainText, "|305f", R"x(/secret records/i)x"),
      Listed(kPlainText, "423", R"x(/\brefinanc(e|ing) (your |a )?(home|house|mortgage)\b/i)x"),
      Listed(kPlainText, "310f", R"x(/multi-level marketing/i)x"),
      Listed(kPlainText, "414", R"x(/\b(rape (videos?|pics|sex|fantas(y|ies))|forced sex)\b/i)x"),
      Listed(kPlainText, "|415", R"x(/\blesbians?\b/i)x"),
      Listed(kPlainText, "55", R"x(/\bmass (e-?mail|mailing)/i)x"),
      Listed(kPlainText, "230", R"x(/\b(no|won't be|will not be) disappoint/i)x"),
      Listed(kPlainText, "170", R"x(/\bAOL (users|members)\b/i)x"),
      Listed(kPlainText, "|4", R"x(/remove.{1,15}subject/i)x"),
      Listed(kPlainText, "17f", R"x(/Sie haben sich ueber unser Formular/i)x"),
      Listed(kPlainText, "18",
             R"x(/\bIhr(e)? (Formular|Anfrage) wurde .{0,20}(versendet|verschickt|gesendet)/i)x"),
      Listed(kPlainText, "19f", R"x(/Bitte fuellen Sie das Formular/i)x"),
      Listed(kPlainText, "|20f", R"x(/Gracias por llenar el formulario/i)x"),
      Listed(kPlainText, "21f", R"x(/Obrigado por preencher o formulario/i)x"),
      Listed(kPlainText, "22f", R"x(/Seu formulario foi enviado/i)x"),
      Listed(kPlainText, "26", R"x(/\bS\.?\s?1618\b/)x"),
      Listed(kPlainText, "28", R"x(/\b(EU|European)\b.{0,30}\bopt.?out\b/i)x"),
      Listed(kPlainText, "29",
             R"x(/\b(200[02]\/(31|58)\/(CE|EC)|directive.{0,20}(electronic commerce|privacy))/i)x"),
      Listed(kPlainText, "30", R"x(/\bpop.?(up|under)s?\b.{0,40}\b(ad|advert|launch)/i)x"),
      Listed(kPlainText, "|34", R"x(/print.{0,30}\b(fax|mail) (it|this)\b/i)x"),
      Listed(kPlainText, "35f", R"x(/\bamazing\b/i)x"),
      Listed(kPlainText, "40f", R"x(/\bfree of charge\b/i)x"),
      Listed(kPlainText, "45", R"x(/\bbulk.?e.?mail(ing|er|s)?\b/i)x"),
      Listed(kPlainText, "|51f", R"x(/online business opportunit/i)x"),
      Listed(kPlainText, "58",
             R"x(/\bincrease (your|the) (sales|traffic|profits|income|business)\b/i)x"),
      Listed(kPlainText, "61f", R"x(/trace anyone/i)x"),
      Listed(kPlainText, "62f", R"x(/International Executive Guild/i)x"),
      Listed(kPlainText, "63f", R"x(/another internet ad/i)x"),
      Listed(kPlainText, "|64f", R"x(/laser printer/i)x"),
      Listed(kPlainText, "65f", R"x(/brand new pager/i)x"),
      Listed(kPlainText, "67",
             R"x(/\b(shoes|sneakers) .{0,30}\b(wholesale|closeout|factory direct|discount)\b/i)x"),
      Listed(kPlainText, "69f", R"x(/on our opt-in list/i)x"),
      Listed(kPlainText, "|72f", R"x(/collected from public/i)x"),
      Listed(
          kPlainText, "74",
          R"x(/\b(this message|this e-?mail|this offer) (is|was|will be) sent (only )?once\b/i)x"),
      Listed(kPlainText, "75f", R"x(/address was obtained/i)x"),
      Listed(
          kPlainText, "76",
          R"x(/\b(you|your (name|address))( are| is| was)? (on|in) (a|our) (list|database) of (people|persons|individuals)/i)x"),
      Listed(kPlainText, "78", R"x(/\b(we have|with) your permission\b/i)x"),
      Listed(
          kPlainText, "|83",
          R"x(/\byou (are receiving|received) this (newsletter|digest|message) because you (subscribed|signed up)\b/i)x"),
      Listed(kPlainText, "86f", R"x(/paper saved by/i)x"),
      Listed(kPlainText, "|89f", R"x(/natural viagra/i)x"),
      Listed(kPlainText, "91f", R"x(/vigora/i)x"),
      Listed(kPlainText, "92",
             R"x(/\btargeted (e-?mail|mailing|traffic|leads?|lists?|prospects|audience)/i)x"),
      Listed(kPlainText, "93f", R"x(/you have been selected/i)x"),
      Listed(kPlainText, "93f", R"x(/you've been selected/i)x"),
      Listed(kPlainText, "94", R"x(/\bfree (priority|express) (mail|shipping|delivery)\b/i)x"),
      Listed(kPlainText, "|98f", R"x(/remove list filtered/i)x"),
      Listed(kPlainText, "100f", R"x(/automatic removal/i)x"),
      Listed(kPlainText, "|102",
             R"x(/\b(xxx|hardcore|explicit) (pics|pictures|photos|videos|movies)\b/i)x"),
      Listed(kPlainText, "105f", R"x(/[SSPL]/)x"),
      Listed(kPlainText, "109f", R"x(/stock alert/i)x"),
      Listed(kPlainText, "|111f", R"x(/investor spec/i)x"),
      Listed(kPlainText, "113", R"x(/\b[0-9a-fA-F]{40,}\b/)x"),
      Listed(kPlainText, "115f", R"x(/billing address/i)x"),
      Listed(kPlainText, "|116", R"x(/\bcyber.?fire.?power\b/i)x"),
      Listed(kPlainText, "135f", R"x(/mail-in order form/i)x"),
      Listed(kPlainText, "137f", R"x(/no selling/i)x"),
      Listed(
          kPlainText, "138",
          R"x(/\b(university|college) (diplomas?|degrees?)\b.{0,60}\b(no|without) (exams?|tests?|classes|study|attendance)\b/i)x"),
      Listed(kPlainText, "139", R"x(/\bprestigious,? non.?accredited\b/i)x"),
      Listed(kPlainText, "140",
             R"x(/\b(\.biz|\.info|\.name|new domain) (and|or|&) (\.biz|\.info|\.name)\b/i)x"),
      Listed(kPlainText, "|143f", R"x(/extract e-mail addresses/i)x"),
      Listed(
          kPlainText, "144m",
          R"x(/\bclick\b.{0,20}\b(mailto|here|below)\b.{0,30}\b(remove|unsubscribe|be removed|opt.out)\b/i)x"),
      Listed(kPlainText, "145m", R"x(/\bclick\b.{0,30}\bto be removed\b/i)x"),
      Listed(kPlainText, "146m", R"x(/\bclick\b.{0,30}\btaken? off\b.{0,10}\blist/i)x"),
      Listed(kPlainText, "|150", R"x(/\b(this|it) is not (junk|bulk) (mail|e-?mail)\b/i)x"),
      Listed(kPlainText, "152f", R"x(/in accordance with the laws/i)x"),
      Listed(kPlainText, "157", R"x(/\bejaculat/i)x"),
      Listed(kPlainText, "166f", R"x(/fill out the form below/i)x"),
      Listed(kPlainText, "|167f", R"x(/Hunza/i)x"),
      Listed(kPlainText, "174", R"x(/\binternet terroris(m|ts?)\b/i)x"),
      Listed(
          kPlainText, "178",
          R"x(/\b(transfer|move|remit) (the|this) (sum|money|fund|funds)\b.{0,60}\b(overseas|foreign|abroad|out of (the|my) country)\b/i)x"),
      Listed(kPlainText, "179", R"x(/\b(foreign|reliable|trustworthy) partner\b/i)x"),
      Listed(kPlainText, "180",
             R"x(/\b(late|deceased) (husband|father|president|head of state|general)\b/i)x"),
      Listed(kPlainText, "181", R"x(/\b(\d{1,2})% (of the (total )?(sum|amount|fund))\b/i)x"),
      Listed(kPlainText, "|182",
             R"x(/\b(strict(est)?|absolute|utmost) (confidentiality|secrecy|confidence)\b/i)x"),
      Listed(kPlainText, "183", R"x(/\b(foreign|overseas|offshore) (bank )?account\b/i)x"),
      Listed(kPlainText, "184", R"x(/\bover.?invoiced\b/i)x"),
      Listed(kPlainText, "185", R"x(/\b(million|m) (united states|u\.?s\.?) dollars\b/i)x"),
      Listed(kPlainText, "186", R"x(/\bUS\s?\$\s?\d[\d,.]{3,}/)x"),
      Listed(kPlainText, "194", R"x(/\b(Copyright|\(c\)) (19|20)\d\d\b/i)x"),
      Listed(kPlainText, "202f", R"x(/casino builder/i)x"),
      Listed(kPlainText, "|204f", R"x(/your income/i)x"),
      Listed(kPlainText, "205f", R"x(/be amazed/i)x"),
      Listed(kPlainText, "206f", R"x(/it's effective/i)x"),
      Listed(kPlainText, "207f", R"x(/resistance is futile/i)x"),
      Listed(
          kPlainText, "208",
          R"x(/\b(confirm|confirmation of) your (subscription|request)\b.{0,80}\b(mailing list|list server|majordomo|mailman|listserv)\b/i)x"),
      Listed(kPlainText, "209", R"x(/\b(Yahoo! Groups|eGroups) Sponsor\b/i)x"),
      Listed(kPlainText, "215f", R"x(/urgent business/i)x"),
      Listed(kPlainText, "|219f", R"x(/[This part of the message had no text]/)x"),
      Listed(kPlainText, "220f", R"x(/safeguard your privacy/i)x"),
      Listed(kPlainText, "221f", R"x(/Evite/)x"),
      Listed(kPlainText, "222", R"x(/(\*{10,}|\+{10,}|~{5,})/)x"),
      Listed(kPlainText, "|223",
             R"x(/\bread (this|it|on)? ?(all the way )?to the (end|bottom)\b/i)x"),
      Listed(kPlainText, "225f", R"x(/the real thing/i)x"),
      Listed(kPlainText, "226", R"x(/\b(100%|purely|totally) natural\b/i)x"),
      Listed(kPlainText, "|242",
             R"x(/\boffshore (company|corporation|trust|account|banking|business)\b/i)x"),
      Listed(kPlainText, "244f", R"x(/why pay more/i)x"),
      Listed(kPlainText, "|250f", R"x(/free leads/i)x"),
      Listed(kPlainText, "251f", R"x(/free tickets/i)x"),
      Listed(kPlainText, "|252",
             R"x(/\b(special|exclusive|limited|introductory) (offer|deal|promotion)\b/i)x"),
      Listed(kPlainText, "|259f", R"x(/investment opportunit/i)x"),
      Listed(kPlainText, "262f", R"x(/free flag/i)x"),
      Listed(kPlainText, "263f", R"x(/free hosting/i)x"),
      Listed(kPlainText, "264f", R"x(/free website/i)x"),
      Listed(kPlainText, "|268", R"x(/\bcredit (bureaus?|reports?|rating|history)\b/i)x"),
      Listed(kPlainText, "269", R"x(/\b(we )?accept (all major |most major )?credit cards\b/i)x"),
      Listed(kPlainText, "|274", R"x(/\bsave (up to|over|as much as) (\$|\d)/i)x"),
      Listed(kPlainText, "275", R"x(/\blow(er)? (monthly )?payments?\b/i)x"),
      Listed(kPlainText, "279", R"x(/\blife insurance\b/i)x"),
      Listed(kPlainText, "280",
             R"x(/\bsearch engines?\b.{0,40}\b(listing|ranking|position|placement|submission)/i)x"),
      Listed(
          kPlainText, "|281",
          R"x(/\b(top|first) (ten |10 )?(listings?|positions?|placement|page)\b.{0,30}\bsearch engines?\b/i)x"),
      Listed(kPlainText, "283",
             R"x(/\b(more|increase(d)?|massive|boost) (web ?site )?traffic\b/i)x"),
      Listed(kPlainText, "285f", R"x(/no middleman/i)x"),
      Listed(kPlainText, "286f", R"x(/no spending/i)x"),
      Listed(kPlainText, "287f", R"x(/no strings attached/i)x"),
      Listed(kPlainText, "289f", R"x(/no medical exam/i)x"),
      Listed(kPlainText, "|292f", R"x(/no refund/i)x"),
      Listed(kPlainText, "293f", R"x(/no gimmick/i)x"),
      Listed(kPlainText, "298", R"x(/\bprices? (won't|will not) last\b/i)x"),
      Listed(kPlainText, "299", R"x(/\b(slash(ed)?|cut) prices?\b/i)x"),
      Listed(kPlainText, "|302", R"x(/\b(act|apply|respond|reply) (now|immediately)\b/i)x"),
      Listed(kPlainText, "304f", R"x(/supplies are limited/i)x"),
      Listed(kPlainText, "|306f", R"x(/incredible offer/i)x"),
      Listed(kPlainText, "309", R"x(/\bmarketing (solutions?|program|system|tools?)\b/i)x"),
      Listed(kPlainText, "312f", R"x(/breakthrough/i)x"),
      Listed(kPlainText, "|314f", R"x(/extra income/i)x"),
      Listed(kPlainText, "317f", R"x(/best price/i)x"),
      Listed(kPlainText, "|318", R"x(/\bwe (promise|guarantee) (you|that)\b/i)x"),
      Listed(kPlainText, "319f", R"x(/outstanding value/i)x"),
      Listed(kPlainText, "321f", R"x(/cash bonus/i)x"),
      Listed(kPlainText, "322f", R"x(/bonus payment/i)x"),
      Listed(kPlainText, "324f", R"x(/gift certificate/i)x"),
      Listed(kPlainText, "323f", R"x(/shopping spree/i)x"),
      Listed(kPlainText, "|324f", R"x(/gift certificate/i)x"),
      Listed(kPlainText, "325", R"x(/\bfantastic (offer|deal|opportunity|results|savings)\b/i)x"),
      Listed(kPlainText, "326f", R"x(/significant savings/i)x"),
      Listed(kPlainText, "327f", R"x(/cents on the dollar/i)x"),
      Listed(kPlainText, "328",
             R"x(/\b(IRS|Internal Revenue Service)\b.{0,40}\b(tax|debt|problems?|audit|owe)\b/i)x"),
      Listed(kPlainText, "329f", R"x(/coupon code/i)x"),
      Listed(kPlainText, "330", R"x(/\b(can't|cannot|can not) live without\b/i)x"),
      Listed(kPlainText, "|336f", R"x(/cable converter/i)x"),
      Listed(kPlainText, "337f", R"x(/luxury car/i)x"),
      Listed(kPlainText, "338", R"x(/\bprotect (your )?assets\b/i)x"),
      Listed(kPlainText, "|341f", R"x(/hard cash/i)x"),
      Listed(kPlainText, "343", R"x(/\b(buy|purchase|collect) (court )?judge?ments\b/i)x"),
      Listed(kPlainText, "344f", R"x(/lie detector/i)x"),
      Listed(kPlainText, "|348", R"x(/\byou (have |'ve )?(won|are a winner|are winning)\b/i)x"),
      Listed(kPlainText, "349f", R"x(/special promotion/i)x"),
      Listed(kPlainText, "352f", R"x(/get started now/i)x"),
      Listed(kPlainText, "|357f", R"x(/forward-looking statements/i)x"),
      Listed(kPlainText, "358f", R"x(/this is not a solicitation/i)x"),
      Listed(kPlainText, "360",
             R"x(/\b(claim|collect|receive|won|win) (your |a |the )?(prize|award)\b/i)x"),
      Listed(kPlainText, "361f", R"x(/weekend getaway/i)x"),
      Listed(kPlainText, "363", R"x(/\b(build|create|accumulate) (real |personal )?wealth\b/i)x"),
      Listed(kPlainText, "365f", R"x(/easy terms/i)x"),
      Listed(kPlainText, "|371f", R"x(/cancel at any time/i)x"),
      Listed(
          kPlainText, "372",
          R"x(/\b(you|your (name|address|e-?mail))( have| has)? been (specially |randomly )?(selected|chosen|picked)\b/i)x"),
      Listed(kPlainText, "|375f", R"x(/cannot be combined/i)x"),
      Listed(kPlainText, "376f", R"x(/new customers only/i)x"),
      Listed(kPlainText, "377", R"x(/\bpsychics?\b/i)x"),
      Listed(
          kPlainText, "379",
          R"x(/\b((meet|date) (local|hot|beautiful|sexy) (singles|women|girls)|meet singles)\b/i)x"),
      Listed(kPlainText, "381", R"x(/\bbacked by (a |our )?(\d+%|full|money.back|guarantee)/i)x"),
      Listed(kPlainText, "|384",
             R"x(/\bspy on (your )?(friends|spouse|anyone|neighbou?rs|wife|husband)\b/i)x"),
      Listed(kPlainText, "|389f", R"x(/serious cash/i)x"),
      Listed(kPlainText, "393f", R"x(/lolita/i)x"),
      Listed(kPlainText, "395", R"x(/\bcum ?shots?\b/i)x"),
      Listed(kPlainText, "396f", R"x(/big boobs/i)x"),
      Listed(kPlainText, "|408f", R"x(/porn galleries/i)x"),
      Listed(kPlainText, "409", R"x(/\b(up.?skirts?|voyeur)\b/i)x"),
      Listed(kPlainText, "411f", R"x(/uncensored/i)x"),
      Listed(kPlainText, "411f", R"x(/100% nude/i)x"),
      Listed(kPlainText, "|419", R"x(/\b(viagra|cialis|potency pills?)\b.{0,30}\bonline\b/i)x"),
      Listed(
          kPlainText, "621",
          R"x(/\b(para|si desea) (ser )?(eliminad[oa]|borrad[oa]|remover|dar(se)? de baja)\b/i)x"),
      Listed(
          kPlainText, "|622",
          R"x(/\b(responda|conteste|envie|env\S{0,2}e) .{0,40}\b(eliminar|borrar|remover|baja)\b/i)x"),
      Listed(kPlainText, "623",
             R"x(/\b(asunto|subject)\b.{0,30}\b(remover|borrar|eliminar|baja|remove)\b/i)x"),
      Listed(kPlainText, "624f", R"x(/eliminar de la lista/i)x"),
      Listed(
          kPlainText, "625",
          R"x(/\bno (volver\S{1,3} a )?recibir\S{0,3} (m\S{1,3}s )?(correos?|mensajes|informaci\S{1,3}n)\b/i)x"),
      Listed(kPlainText, "626f", R"x(/darse de baja/i)x"),
      Listed(
          kPlainText, "|627",
          R"x(/\b(este|el presente) (correo|mensaje|e-?mail) no (es|puede ser considerado) (spam|correo no (deseado|solicitado))\b/i)x"),
      Listed(kPlainText, "628f", R"x(/de acuerdo con la ley/i)x"),
      Listed(kPlainText, "629f", R"x(/disculpe las molestias/i)x"),
      Listed(
          kPlainText, "630",
          R"x(/\bsu (direcci\S{1,3}n|correo|e-?mail)\b.{0,40}\b(p\S{1,3}blic[oa]s?|lista|base de datos)\b/i)x"),
      Listed(kPlainText, "631f", R"x(/por una sola vez/i)x"),

      // SA_PlainText2.
      Place(kPlainText2, 122, TPlaceKind::Yelling, 0),
      Place(kPlainText2, 121, TPlaceKind::Yelling, 0),
      Place(kPlainText2, 120, TPlaceKind::Yelling, 0),
      Full(kPlainText2, 237, R"x(/\b([A-Z]{4,})\b.{0,50}\b\1\b/)x"),

      // SA_RawText.
      Listed(kRawText, "132", R"x(/click .{0,30}(here|below)/is)x"),
      Listed(kRawText, "|131", R"x(/click here.{0,100}<\/a>/is)x"),
      Listed(kRawText, "189f", R"x(/FrontPage.Editor/)x"),
      Listed(kRawText, "|241", R"x(/\S<!--.{0,12}?-->\S/)x"),
      Listed(kRawText, "|168", R"x(/mailto:.{0,30}\?Subject=/is)x"),
      Listed(kRawText, "620", HALVORN_RULE_620_TEXT),
      Listed(kRawText, "|468f", R"x(/{%.{1,40}%}/)x"),
      Listed(kRawText, "602f", HALVORN_RULE_602_TEXT),
      Listed(kRawText, "33", R"x(/[^<][A-Za-z][A-Za-z]+.{1,15}?[\x09\x20]*_{30,}/)x"),
      Listed(kRawText, "|588", R"x(/^https?\:\/\/\d+\.\d+\.\d+\.\d+/is)x"),
      Listed(kRawText, "|193f", R"x(/-----BEGIN PGP SIGNATURE-----/)x"),
      Listed(kRawText, "601f", R"x(/yellowsun./i)x"),
      Listed(kRawText, "|592", R"x(/^https?\:\/\/[^\/]*%/)x"),
      Listed(kRawText, "604f", HALVORN_RULE_604_TEXT),
      Listed(kRawText, "|607f", HALVORN_RULE_607_TEXT),
      Listed(kRawText, "590", R"x(/^https?\:\/\/[^\s\/]+\@/is)x"),
      Listed(kRawText, "|13f", R"x(/CHANGE EMAIL ADDRESS IN ACTION OF FORM/)x"),
      Listed(kRawText, "|103", R"x(/^[a-z0-9]{6,}[-_a-z0-9]{12,}[a-z0-9]{6,}\s*$/is)x"),
      Listed(kRawText, "130", R"x(/\n\n.{0,160}<!-- saved from url=/s)x"),
      Listed(kRawText, "|133", HALVORN_RULE_133_TEXT),
      Listed(kRawText, "142f", R"x(/monsterhut./i)x"),
      Listed(kRawText, "|191", R"x(/^\@\@ [-+0-9]+,[0-9]+ [-+0-9]+,[0-9]+ \@\@$/)x"),
      Listed(kRawText, "192", R"x(/^[*]{3} \S+    \S{3} \S{3} .\d \d{2}:\d{2}:\d{2} \d+$/)x"),
      Listed(kRawText, "|587", R"x(/^https?\:\/\/\d{7,}/is)x"),
      Listed(kRawText, "589", R"x(/^https?\:\/\/000\d+/is)x"),
      Listed(kRawText, "591",
             R"x(/^https?\:\/\/\S+=[-_\+a-z0-9\.]+\@[-_\+a-z0-9\.]+\.[-_\+a-z0-9]{2,3}(\&|\s)/)x"),
      Listed(kRawText, "|593", R"x(/^https?\:\/\/[^\/]*[\x01-\x08\x0b\x0c\x0e-\x1f]/)x"),
      Listed(
          kRawText, "594",
          R"x(/^https?:\/\/[\w\.-]*(xxx|sex|anal|slut|pussy|cum|nympho|suck|porn|hard-?core|taboo|whore|voyeur|lesbian|gurlpages|naughty|lolita|teen|schoolgirl|kooloffer|erotic|lust|panty|panties)[\w-]*\./)x"),
      Listed(kRawText, "595f", R"x(/e-webhostcentral./i)x"),
      Listed(kRawText, "|596f", R"x(/freewebhostingcentral./i)x"),
      Listed(kRawText, "595f", R"x(/e-webhostcentral./i)x"),
      Listed(kRawText, "598f", R"x(/freemegs./i)x"),
      Listed(kRawText, "|599f", R"x(/web4porno./i)x"),
      Listed(kRawText, "600f", HALVORN_RULE_600_TEXT),
      Listed(kRawText, "|603f", HALVORN_RULE_603_TEXT),
      Listed(kRawText, "605f", HALVORN_RULE_605_TEXT),
      Listed(kRawText, "|606f", HALVORN_RULE_606_TEXT),
      Listed(kRawText, "|608f", R"x(/stainless-steel./i)x"),
      Listed(kRawText, "609", R"x(/^https?:\/\/.*cgi.*(unsubscribe|remove)/i)x"),
      Listed(kRawText, "610", R"x(/^https?:\/\/.*?(!cgi).*?unsubscribe/i)x"),
      Listed(kRawText, "|611", R"x(/^https?:\/\/[^\/]+\/.*?remove/)x"),
      Listed(kRawText, "612", R"x(/^mailto:\S+\?subject=[3D=\s"']*remove/is)x"),
      Listed(kRawText, "613", R"x(/^mailto:\S+\?subject=/is)x"),
      Listed(kRawText, "|614", R"x(/^mailto:[a-z]+\d{2,}\@/is)x"),
      Listed(kRawText, "615", R"x(/^mailto:.*?remove/is)x"),
      Listed(
          kRawText, "|616",
          R"x(/^https?:\/\/(zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty)\./i)x"),
      Listed(kRawText, "|618", R"x(/m{\#$}/)x"),
      Listed(kRawText, "619", R"x(/m{https?:\/\/[^/:\s]+:\d+}/)x"),
      // SA_RawHtml.
      Full(kRawHtml, 500, R"x(/<\s*marquee/is)x"),
      Full(kRawHtml, 503, R"x(/<\s*FONT\s[^>]*color\s*=("white"|white|#F.F.F|"#F.F.F.")/is)x"),
      Full(kRawHtml, 617, R"x(/^javascript:/i)x", kPlaceAbort),
      Full(kRawHtml, 188, R"x(/font=3E/i)x"),
      Place(kRawHtml, 14, TPlaceKind::Plain, 0, {}, R"x(/return validate_form/)x"),
      Full(kRawHtml, 15,
           R"x(/<input name=.*submit type=.*submit value=.*" *Submit By email *">/i)x",
           kPlaceAbort),
      Full(kRawHtml, 172, R"x(/<i?frame\s/i)x"),
      Full(kRawHtml, 169, R"x(/action=[3D=\s"']*mailto:/is)x", kPlaceAbort),
      Full(kRawHtml, 171, R"x(/<\s*img\s[^>]*src[^>]+\?/i)x"),
      Full(kRawHtml, 11, R"x(/<body [^>]*bgcolor[=3d\"\'\#]+[0-9a-e][0-9a-f]{5,5}/is)x",
           kPlaceAbort),
      Full(
          kRawHtml, 12,
          R"x(/<\s*FONT\s[^>]*size\s*=(3D(\d{2,}|\+[2-9]|[3-9])|\s*["'](\d{2,}|\+[2-9]|[3-9]))/is)x"),
      Full(kRawHtml, 474, R"x(/<\s*FONT\s[^>]*size\s*=("0"|0)/is)x", kPlaceAbort),
      Full(kRawHtml, 532, R"x(/size:(0|1|2|3)px/is)x"),
      Place(kRawHtml, 8, TPlaceKind::Plain, kPlaceAbort, {}, R"x(/<SCRIPT/i)x"),
      Full(kRawHtml, 9, R"x(/<(body|frame) [^>]*on(Load|UnLoad|BeforeUnload)/is)x", kPlaceGatedBy8),
      Full(
          kRawHtml, 10,
          R"x(/\bon(Blur|Change|Focus|Error|Key(Press|Down|Up)|Mouse(Down|Up|Over|Move|Out)|Resize|Move|Scroll|Stop|Click)\b/i)x",
          kPlaceGatedBy8),
      Full(kRawHtml, 239, R"x(/charCodeAt|fromCharCode/i)x", kPlaceGatedBy8),
      Full(kRawHtml, 173, R"x(/<(object|embed)\s/i)x", kPlaceAbort),
      Full(kRawHtml, 240, R"x(/<!--\d{3,}-->/)x"),

      // SA_RawEval.
      Measure(123, "HasBase64TextPart"),
      Measure(126, "GetMaxQuotedPrintableLineLength > 76"),
      Measure(127, "GetPartHeaderFlags & 1"),
      Measure(190, "CountLongLines > 500"),
      Measure(125, "IsHtmlWithoutCharset", kPlaceHotmail),
      Measure(129, "HasMismatchedAttachmentType"),
      Measure(124, "SA_CountUnnecessaryQuotedPrintable > 20"),
      Measure(514, "SA_CountUnnecessaryHtmlEncoding > 0"),
      Measure(581, "HasPgpSignature"),
      Measure(32, "GetMaxLineLength(0) > 199", kPlaceHotmail),
      Measure(128, "HasExecutableAttachment"),
  };
}

}  // namespace

// The only way into the table from outside, as everything above is local to this file. It hands
// out a const reference to one shared vector that lives until the program ends, so callers can
// keep references to its rows. The order of the vector is the order of the rows in MakePlaces.
const std::vector<TRulePlace>& RuleProgramPlaces() {
  // The work is done at the first call and not at program start, and the language guarantees that
  // threads arriving together wait for a single initialisation. The lambda allows the rows to be
  // changed while they are being built, although the finished vector is const. Should it throw,
  // the static stays uninitialised and the next call tries again.
  static const std::vector<TRulePlace> places = [] {
    // A local copy that may still be changed. No caller can see it until it is complete, so a
    // half-parsed table is not exposed.
    std::vector<TRulePlace> made = MakePlaces();
    // The loop variable must be a reference. With a copy, the parsed result would be stored in a
    // temporary and lost, and the table would go out with its patterns unparsed.
    for (TRulePlace& place : made) {
      // Skips the rows whose kind alone, or kind and source, describe the test: Size, BccMe,
      // Missing, Present, Relays, Uppercase, Yelling and Measure. Their Parsed member stays in its
      // default state, so code that uses the table must look at the kind before it turns to
      // Parsed. A pattern row given an empty text by mistake would be passed over here in the same
      // way, without an error.
      if (place.Text.empty()) continue;
      // Takes both spellings found in the table: texts with an operator, such as those of the Tag
      // and Header areas, and bare patterns between slashes, such as those of the lists. Parsing
      // here means that each row is parsed once for the life of the program and not once per
      // message. It has to come before the next step, which works on the parsed form.
      place.Parsed = ParseSARule(place.Text);
      // Both conditions must hold. "156" in PlainText is full and gets the extra step; "229f" is
      // plain and is only parsed; 424 on From is full but belongs to Tag, so it is only parsed;
      // the Received scans have a kind of their own and are left out too. A new kind of pattern
      // row would be parsed but not prepared unless this test is widened.
      if (place.Kind == TPlaceKind::Full && place.Area != TRuleArea::Tag)
        PrepareSARuleLiterals(place.Parsed);
    }
    // Returned by value, so the vector is moved or built in place, and the rows with their parsed
    // patterns are not copied again.
    return made;
  }();
  // After the first call this is all that happens, apart from the check that the static is ready,
  // so the function is cheap enough to call for each message.
  return places;
}

}  // namespace halvorn
