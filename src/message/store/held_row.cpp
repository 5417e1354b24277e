/*
 * Gathers what the viewer shows of one held message into a row, and turns that row into one line
 * of text and back. MakeHeldRow asks the side record first, then the score, the category odds and
 * the mailing-list fingerprint, and last the header under the message lock. HeldRowText and
 * ParseHeldRow share one fixed field order, so a change to either must be made in both. The escape
 * pair keeps free text from holding the separator.
 */
#include "message/store/held_row.h"

#include <vector>

#include "foundation/text/numbers.h"
#include "message/category_probability.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/mailing_list.h"

namespace halvorn {

namespace {

// The form's mark: a row of another form (or none) is made again ("r1"
// kept the subject in the sender's charset).
constexpr const char* kHeldRowForm = "r2";
constexpr char kHeldRowSeparator = '|';
// Counts the form mark in front and the closing "." too; it must equal the number of entries
// HeldRowText lists, or ParseHeldRow refuses every row.
constexpr std::size_t kHeldRowFields = 14;

// Every byte that could end a field or upset the property line's comma
// text is written as %XX.
std::string EscapeHeldField(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte from 0x80 up stays positive for the range tests and the shift: 0xC3
  // becomes "%C3", a blank "%20". "%" is escaped too, which keeps the way back unambiguous.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '|' || c == ',' || c == '"' || c == '=') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool UnescapeHeldField(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" is refused, "%41" gives 4 * 16 + 1 = 65, "A". After a
    // refusal `out` holds only the part decoded so far.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigitValue(text[i + 1]);
    const int low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// The standard tests the row reads (their numbers are the test list's).
constexpr int kHeldBannedSender = 735;
constexpr int kHeldBannedSubject = 737;
constexpr int kHeldImageTests[] = {727, 728, 729, 730};

bool HeldTestSaysYes(TEmailInfo& info, int test) {
  return info.StandardTest(test) == kTriteYes;
}

}  // namespace

int THeldRow::StatusIcon() const {
  // The order ranks the facts, not the numbers: a banned message with danger 80 answers 1, and one
  // with images and danger 6 answers 3.
  if (Banned) return 1;
  if (Danger >= 6) return 3;
  if (Images) return 4;
  if (ListMail) return 2;
  return 0;
}

THeldRow MakeHeldRow(TEmailMsg& msg) {
  THeldRow row;
  msg.WithInfo([&](TEmailInfo& info) {
    row.Banned =
        HeldTestSaysYes(info, kHeldBannedSender) || HeldTestSaysYes(info, kHeldBannedSubject);
    for (int test : kHeldImageTests) row.Images = row.Images || HeldTestSaysYes(info, test);
    // Only the low seven bits count: 0x83 is kept as 3, and 0x80 alone becomes 0, which Category()
    // takes as no choice.
    row.UserCategory = info.GetPendholdCategory(0) & 0x7F;
  });
  row.Danger = msg.GetScore();
  {
    TCategoryProbability combined;
    msg.GetCategoryProbabilities(combined, false);
    std::int32_t percentage = 0;
    TMsgCategory category = Mc_Unknown;
    combined.GetMaxCategory(TMsgCategorySet{Mc_Bulk}, percentage, category);
    // At exactly 50 the question is put again with an empty set; at 49 or 51 the first answer
    // stands.
    if (percentage == 50) combined.GetMaxCategory(TMsgCategorySet{}, percentage, category);
    // Nothing judged (every percentage 0 answers Hoax with 0): Spam.
    if (category == Mc_Unknown || percentage <= 0) category = Mc_CommercialSpam;
    row.Guess = category & 0x7F;
  }
  if (std::unique_ptr<TMailingList> fingerprint = msg.GetMailingList())
    row.ListMail = LooksLikeMailingList(*fingerprint);
  row.Subject = msg.GetReadableSubject();
  // Held until the return, so the header is used only under the lock.
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  row.HasSpamProb = header->GetValue("X-Quor-CommercialSpam", row.SpamProb);
  row.HasSpamProbOrig = header->GetValue("X-Quor-CommercialSpam-Orig", row.SpamProbOrig);
  header->GetFirstRecipient(row.To);
  header->GetFromAddress(row.From);
  if (header->ReceivedCount() > 0) {
    TDateTime date = 0;
    TDateTime zone = 0;
    const std::uint16_t flags = header->GetReceivedDate(-1, date, zone);
    // Any one of the three flags leaves Received absent. Taking off the zone gives UTC: 14:00 at
    // +2 hours becomes 12:00.
    if ((flags & (kDateEmpty | kDateBadDate | kDateBadTime)) == 0) row.Received = date - zone;
  }
  return row;
}

std::string HeldRowText(const THeldRow& row) {
  // "." whatever the locale: a decimal comma would split the property line.
  const std::string received = row.Received ? FloatToText(*row.Received) : std::string();
  // ParseHeldRow finds these by position. The second packs three flags: banned and list mail
  // without images is "101". The presence flags tell an empty header value from an absent one.
  const std::vector<std::string> fields = {
      kHeldRowForm,
      std::string(row.Banned ? "1" : "0") + (row.Images ? "1" : "0") + (row.ListMail ? "1" : "0"),
      std::to_string(row.Danger),
      std::to_string(row.Guess),
      std::to_string(row.UserCategory),
      row.HasSpamProb ? "1" : "0",
      EscapeHeldField(row.SpamProb),
      row.HasSpamProbOrig ? "1" : "0",
      EscapeHeldField(row.SpamProbOrig),
      EscapeHeldField(row.To),
      EscapeHeldField(row.From),
      EscapeHeldField(row.Subject),
      received,
      "."};
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += kHeldRowSeparator;
    text += fields[i];
  }
  return text;
}

std::optional<THeldRow> ParseHeldRow(const std::string& text) {
  // Starts with one empty field, so an empty text yields one field and fields[0] exists;
  // neighbouring separators yield an empty field, as an absent recipient needs.
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == kHeldRowSeparator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  // The count is tested first, as fields[13] exists only when it holds. The final "." exposes a
  // line cut short.
  if (fields.size() != kHeldRowFields || fields[0] != kHeldRowForm || fields[13] != ".")
    return std::nullopt;
  THeldRow row;
  const std::string& facts = fields[1];
  if (facts.size() != 3) return std::nullopt;
  row.Banned = facts[0] == '1';
  row.Images = facts[1] == '1';
  row.ListMail = facts[2] == '1';
  if (!ParseInt32(fields[2], row.Danger) || !ParseInt32(fields[3], row.Guess) ||
      !ParseInt32(fields[4], row.UserCategory))
    return std::nullopt;
  row.HasSpamProb = fields[5] == "1";
  row.HasSpamProbOrig = fields[7] == "1";
  // Unescaped only after the split: a "|" in a subject is still "%7C" while the fields are parted.
  if (!UnescapeHeldField(fields[6], row.SpamProb) ||
      !UnescapeHeldField(fields[8], row.SpamProbOrig) || !UnescapeHeldField(fields[9], row.To) ||
      !UnescapeHeldField(fields[10], row.From) || !UnescapeHeldField(fields[11], row.Subject))
    return std::nullopt;
  // Empty means no date and leaves Received absent; a text that is no number refuses the whole
  // row.
  if (!fields[12].empty()) {
    double value = 0;
    if (!TryStrToFloat(fields[12], value)) return std::nullopt;
    row.Received = value;
  }
  return row;
}

}  // namespace halvorn
