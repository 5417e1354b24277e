#include "processing/qch_information.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "foundation/app/developer_mode.h"
#include "foundation/crypto/random_source.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/text/trite_array.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/mutex_critical_section.h"
#include "lists/qch/qch_client_socket.h"
#include "lists/qch/qch_extra_info.h"
#include "lists/qch/qch_records.h"
#include "lists/qch/qch_udp.h"
#include "lists/qch/qch_udp_msg.h"
#include "message/accounts.h"
#include "message/category_probability.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/email_msg_part.h"
#include "message/msg_category.h"
#include "message/msg_search_rec.h"
#include "message/quor_url.h"
#include "message/simple_html.h"
#include "processing/notice_links.h"

namespace halvorn {

namespace {

constexpr int kQchBoth = kHtmlKindAll;
constexpr int kQchHtml = kHtmlKindHtml;
constexpr int kText = kHtmlKindPlainText;
// The most message matches described one by one.
constexpr std::size_t kDetailedMatches = 10;

// Texts kept as the service's users have always read them, spelling
// included.
constexpr const char* kNoMatchesText = "  Found no message matches";
constexpr const char* kUnreachableText =
    "  Halvorn was not able to reach it's server to get more information on this message</b>";

// A share as a whole percentage. The share is a quotient of counts, so
// 29 of 100 must read 29, not the 28 that 0.29 x 100 truncates to.
std::int64_t Percent(double share) {
  return static_cast<std::int64_t>(std::floor(share * 100.0 + 1e-9));
}

std::string CategoryName(std::uint8_t category) { return MsgCategoryToName(category); }

// A line of the pieces, made in one string (every message gets a few).
std::string Joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string line;
  line.reserve(size);
  for (const std::string_view piece : pieces) line.append(piece);
  return line;
}

// The top-level part whose content checksum is the given one; null when
// none. Under the message lock.
TEmailMsgPart* PartWithChecksum(TEmailMsg& msg, std::int32_t checksum) {
  TEmailMsgPartCollection& parts = msg.GetParts();
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    if (part != nullptr && part->CheckSum() == static_cast<std::uint32_t>(checksum)) return part;
  }
  return nullptr;
}

std::string AttachmentNameOf(TEmailMsg& msg, std::int32_t checksum) {
  std::string name;
  if (TEmailMsgPart* part = PartWithChecksum(msg, checksum)) {
    if (part->Header() != nullptr && !part->Header()->GetAttachmentName(name)) name.clear();
  }
  return name;
}

std::string MsgInfoLink(std::int32_t msgId) {
  return LocalLink(kCmdMsgInfo, {{"UserId", kSingleUserName}, {"MsgId", std::to_string(msgId)}});
}

// The vote lines of a record in the order the page lists them.
struct TVoteLine {
  const char* Text;
  std::uint16_t TMsgCategoryCounts::*Count;
};
constexpr TVoteLine kMessageVotes[] = {
    {"  Flagged as Personal ", &TMsgCategoryCounts::Personal},
    {"  Flagged as a chain letter ", &TMsgCategoryCounts::ChainLetter},
    {"  Flagged as a petition ", &TMsgCategoryCounts::Petition},
    {"  Flagged as an urban legend ", &TMsgCategoryCounts::UrbanLegend},
    {"  Flagged as bulk ", &TMsgCategoryCounts::Bulk},
    {"  Flagged as a hoax ", &TMsgCategoryCounts::Hoax},
    {"  Flagged as a joke ", &TMsgCategoryCounts::Joke},
    {"  Flagged as a virus ", &TMsgCategoryCounts::Virus},
    {"  Flagged as commercial spam ", &TMsgCategoryCounts::CommercialSpam},
};
// The counts are packed: read them by value.
std::uint16_t VoteOf(const TMsgSearchRec& record, std::uint16_t TMsgCategoryCounts::*count) {
  const TMsgCategoryCounts counts = record.Counts;
  return counts.*count;
}

void WriteStatistics(TSimpleHtml& info, const TMsgSearchRecArray& records) {
  for (const TMsgSearchRec& record : records) {
    if (record.Kind != kMatchRepetition) continue;
    const TMsgCategoryCounts counts = record.Counts;
    info.AddLine("<br>Checksum statistics are as follows:", 11, kQchBoth, true);
    const std::pair<const char*, std::uint16_t> lines[] = {
        {"Personal count: ", counts.Personal},     {"Commercial Spam count: ", counts.CommercialSpam},
        {"Chain Letter count: ", counts.ChainLetter}, {"Petition count: ", counts.Petition},
        {"Urban Legend count: ", counts.UrbanLegend}, {"Bulk count: ", counts.Bulk},
        {"Hoax count: ", counts.Hoax},             {"Joke count: ", counts.Joke},
        {"Virus count: ", counts.Virus}};
    for (const auto& [text, count] : lines)
      info.AddLine(text + std::to_string(count), 11, kQchBoth, true);
    if (IsDeveloperMode()) {
      info.AddLine("ChecksumCount: " + std::to_string(record.TimesEncountered), 11, kQchBoth, true);
      info.AddLine("ChecksumCountSum: " + std::to_string(record.ItemId), 11, kQchBoth, true);
    }
    return;
  }
}

void WriteVerdict(TEmailMsg& msg, TSimpleHtml& info, const TMsgSearchRecArray& records,
                  int threshold) {
  TMsgCategory category = Mc_Unknown;
  std::int32_t votes = 0;
  bool staff = false;
  const bool perfect = GetQchMatchCategory(records, category, votes, staff);
  const std::uint8_t plain = static_cast<std::uint8_t>(category & 0x7F);
  if (perfect) {
    if (plain != Mc_Virus) return;
    if (staff) {
      info.AddLine(
          "  This message has been categorized as a " + CategoryName(plain) + " by Quorvantis", 3,
          kQchBoth, true);
      msg.AddScore(kQchStaffVirusDanger, 100);
      info.AddLine("100 danger points added to message due to Quorvantis Virus categorization", 11,
                   kQchHtml, true);
    } else {
      const std::int64_t points = static_cast<std::int64_t>(votes) + 10;
      info.AddLine("  This message has been categorized as a " + CategoryName(plain) + " by " +
                       std::to_string(votes) + " users.",
                   3, kQchBoth, true);
      msg.AddScore(kQchUsersVirusDanger, static_cast<std::int32_t>(points));
      info.AddLine(std::to_string(points) +
                       " danger points added to message due to user Virus categorization",
                   11, kQchHtml, true);
    }
    return;
  }
  if (votes > threshold && plain >= Mc_ChainLetter && plain <= Mc_CommercialSpam) {
    info.AddLine(std::string(staff ? "  Similar messages have been categorized by Quorvantis as "
                                   : "  Similar messages have been categorized by users as ") +
                     CategoryName(plain) + ".",
                 7, kQchBoth, true);
    info.AddLine(" (Weight = " + std::to_string(votes) + ").", 10, kQchHtml, false);
  }
}

void WriteMessageMatches(TEmailMsg& msg, TSimpleHtml& info, const TMsgSearchRecArray& records,
                         std::int64_t matches) {
  for (std::size_t i = 0; i < records.size() && i < kDetailedMatches; ++i) {
    const TMsgSearchRec& record = records[i];
    if (record.Kind != kMatchMessage) continue;
    info.AddLine("Message match " + std::to_string(i + 1) + " of " + std::to_string(matches), 11,
                 kQchBoth, true);
    info.AddLine("  Number of times encountered: " + std::to_string(record.TimesEncountered), 11,
                 kQchBoth, true);
    const std::int64_t overlap = Percent(QchMatchOverlap(record));
    if (overlap == 100) {
      info.AddLine("  Perfect match.", 11, kQchBoth, true);
    } else {
      info.AddLine("  Percentage overlap: " + std::to_string(overlap) + "%", 11, kQchBoth, true);
      info.AddLine("  Percentage missing in your message: " +
                       std::to_string(Percent(QchMatchMissing(record))) + "%.",
                   11, kQchBoth, true);
      info.AddLine("  Percentage extra in your message: " +
                       std::to_string(Percent(QchMatchExtra(record))) + "%.",
                   11, kQchBoth, true);
    }
    info.AddLine(
        "  Quorvantis considers this message a " + CategoryName(record.Counts.StaffCategory), 11,
        kQchBoth, true);
    for (const TVoteLine& line : kMessageVotes)
      info.AddLine(line.Text + std::to_string(VoteOf(record, line.Count)) + " times.", 11, kQchBoth,
                   true);
    const std::string link = MsgInfoLink(record.ItemId);
    info.AddLine("More information on this email can be found <A HREF=" + link + ">here</A>.", 11,
                 kQchHtml, true);
    info.AddLine("  More information on this email can be found here: " + ShortOrFullLink(msg, link),
                 11, kText, true);
    info.AddLine("<br>", 11, kQchBoth, true);
  }
}

void WriteAttachmentMatches(TEmailMsg& msg, TSimpleHtml& info, const TMsgSearchRecArray& records) {
  // The images are counted only for a message with an attachment match
  // (few have one): a count walks every part.
  TCheckSumArray images;
  int k = 0;
  for (const TMsgSearchRec& record : records) {
    if (record.Kind != kMatchAttachment) continue;
    if (k == 0) msg.GetImageChecksums(images);
    ++k;
    if (k > 1) info.AddLine("<hr width=10% align=left>", 11, kQchHtml, true);
    info.AddLine("Attachment " + std::to_string(k) + " of " + std::to_string(images.size()) +
                     " \"" + HtmlSafe(AttachmentNameOf(msg, record.ItemId)) + "\"",
                 11, kQchHtml, true);
    info.AddLine("  Number of times encountered: " + std::to_string(record.TimesEncountered), 11,
                 kQchHtml, true);
    info.AddLine(
        "  Quorvantis considers this attachment a " + CategoryName(record.Counts.StaffCategory), 11,
        kQchBoth, true);
    info.AddLine("  Flaged as a virus " +
                     std::to_string(VoteOf(record, &TMsgCategoryCounts::Virus)) + " times.",
                 11, kQchHtml, true);
    // The virus votes have their own line above; the others only when cast.
    for (const TVoteLine& line : kMessageVotes) {
      if (line.Count == &TMsgCategoryCounts::Virus) continue;
      const std::uint16_t votes = VoteOf(record, line.Count);
      if (votes != 0)
        info.AddLine(line.Text + std::to_string(votes) + " times.", 11, kQchHtml, true);
    }
  }
}

}  // namespace

bool StartQchMatchQuery(TEmailMsg& msg, TQCHClientSocket& socket, std::int32_t& queryId) {
  if (queryId != kQchNoQuery) return false;
  TCheckSumArray sums;
  if (!CatchAllButAbandonment([&] { msg.GetCheckSums(sums); }, [](const std::string&) {}))
    return false;
  TDigest16 body{}, fuz1{}, fuz2{};
  CatchAllButAbandonment(
      [&] {
        msg.GetDccBodySum(body);
        msg.GetDccFuz1Sum(fuz1);
        msg.GetDccFuz2Sum(fuz2);
      },
      [&](const std::string&) {
        body = {};
        fuz1 = {};
        fuz2 = {};
      });
  if (sums.empty()) {
    TCriticalSectionGuard guard(msg.MessageLock());
    msg.QchInfo().AddLine(kNoMatchesText, 9, kQchBoth, true);
    queryId = kQchNothingToAsk;
    return false;
  }
  // The socket never raises but for an abandoned worker.
  const std::int32_t id = socket.SendAddAndMatchMsg(sums, body, fuz1, fuz2);
  if (id == 0) return false;
  queryId = id;
  return true;
}

void ProduceQchInfo(TEmailMsg& msg, TQCHClientSocket& socket, std::int32_t& queryId,
                    int threshold) {
  const auto sent = [&] { return queryId != kQchNoQuery && queryId != kQchNothingToAsk; };
  if (!sent() || !socket.IsAwaitingReply(queryId)) {
    // A query whose reply was taken or dropped is asked again.
    if (sent()) queryId = kQchNoQuery;
    StartQchMatchQuery(msg, socket, queryId);
  }
  std::int32_t msgNumber = 0;
  std::int32_t bestMatchId = 0;
  std::string extraInfo;
  TMsgSearchRecArray records;
  const bool answered =
      sent() &&
      socket.ReceiveAddAndMatchMsg(queryId, msgNumber, bestMatchId, extraInfo, records);
  if (!answered) {
    // Negative: never a number the service gives, never 0 ("none").
    const auto id = static_cast<std::int32_t>(
        -RandomRange(1, std::numeric_limits<std::int32_t>::max() - 1));
    msg.WithInfo([&](TEmailInfo& record) { record.SetQCHMsgId(id); });
    TCriticalSectionGuard guard(msg.MessageLock());
    msg.QchInfo().AddLine(kUnreachableText, 9, kQchBoth, true);
    return;
  }
  msg.WithInfo([&](TEmailInfo& record) { record.SetQCHMsgId(msgNumber); });
  WriteQchMatchInfo(msg, std::move(records), bestMatchId, extraInfo, threshold);
}

void WriteQchMatchInfo(TEmailMsg& msg, TMsgSearchRecArray records, std::int32_t bestMatchId,
                       const std::string& extraInfo, int threshold) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TSimpleHtml& info = msg.QchInfo();
  for (const TMsgSearchRec& record : records) {
    if (record.Kind != kMatchAttachment) continue;
    if (TEmailMsgPart* part = PartWithChecksum(msg, record.ItemId)) part->SearchRec = record;
  }
  SortMsgSearchRecs(records);
  msg.SearchRecs() = records;

  std::int64_t matches = 0;
  std::int64_t perfect = 0;
  std::int64_t seen = 0;
  for (const TMsgSearchRec& record : records) {
    if (record.Kind != kMatchMessage) continue;
    ++matches;
    if (QchMatchOverlap(record) == 1.0) {
      ++perfect;
      seen += record.TimesEncountered;
    }
  }
  // Sorted: the first record has the best overlap.
  const double best = records.empty() ? 0.0 : QchMatchOverlap(records[0]);
  const std::int32_t bestId = matches > 0 && best > 0.0 ? records[0].ItemId : 0;
  const int level = matches > 0 && Percent(best) >= threshold ? 3 : 11;

  if (perfect == 0) {
    info.AddLine(Joined({"  Quorvantis found ", std::to_string(matches),
                         " partial message matches. No perfect matches were found."}),
                 level, kQchBoth, true);
  } else if (perfect == 1) {
    info.AddLine("  Quorvantis found one perfect match and " + std::to_string(matches - 1) +
                     " partial message matches.",
                 level, kQchBoth, true);
  } else {
    info.AddLine("  Quorvantis found " + std::to_string(matches - perfect) +
                     " partial message matches and " + std::to_string(perfect) +
                     " perfect matches.",
                 level, kQchBoth, true);
  }
  if (seen > 0)
    info.AddLine("  The identical message has been seen " + std::to_string(seen) + " times.", 8,
                 kQchBoth, true);
  else
    info.AddLine(Joined({"  The best match seen was ", std::to_string(Percent(best)), "%"}), 8,
                 kQchBoth, true);

  if (!extraInfo.empty() && bestMatchId != 0) {
    for (const TMsgSearchRec& record : records) {
      if (record.ItemId != bestMatchId) continue;
      if (Percent(QchMatchOverlap(record)) >= threshold) {
        info.AddLine("  A search for information on this e-mail yielded the following results:", 3,
                     kQchBoth, true);
        const bool heldText = QchExtraInfoToHtml(extraInfo, info);
        msg.SetInfoValue(TEmailInfoKey::QCHHasMsgText, heldText ? "1" : "0");
      }
      break;
    }
  }
  WriteStatistics(info, records);
  if (bestId != 0) {
    const std::string link = MsgInfoLink(bestId);
    info.AddLine(
        "More information on the best match email can be found <A HREF=" + link + ">here</A>.", 8,
        kQchHtml, true);
    info.AddLine("  More information on the best match email can be found here: " +
                     ShortOrFullLink(msg, link),
                 8, kText, true);
  }
  info.AddLine(
      Joined({"  This message has a repetition factor of ",
              std::to_string(static_cast<std::int64_t>(std::trunc(RepetitionFactor(records)))),
              "."}),
      11, kQchBoth, true);
  // Only message matches vote: without one there is no verdict.
  if (matches > 0) WriteVerdict(msg, info, records, threshold);
  info.AddLine("<br><font size=-1>", 11, kQchBoth, false);
  WriteMessageMatches(msg, info, records, matches);
  WriteAttachmentMatches(msg, info, records);
  info.AddLine("</font>", 11, kQchBoth, false);
}

void SubmitQchTests(TEmailMsg& msg, TQCHClientSocket& socket,
                    const TStopCodesQchUdpMsg& stopCodes) {
  using Codes = TStopCodesQchUdpMsg;
  const bool trites = stopCodes.GetBit(Codes::kRepStandTestArrayOnDoneProcessing);
  const bool results = stopCodes.GetBit(Codes::kRepQuorTestStatDataOnDoneProcessing);
  if (!trites && !results) return;
  TTriteArray entries;
  if (trites) msg.WithInfo([&](TEmailInfo& record) { entries = record.StandardTests(); });
  const std::string statData = results ? msg.GetInfoValue(TEmailInfoKey::StatData) : std::string();
  const bool tritesOverUdp = stopCodes.GetBit(Codes::kRepStandTestArrayOnDoneProcessingUDP);
  const bool resultsOverUdp = stopCodes.GetBit(Codes::kRepQuorStatDataOnDoneProcessingUDP);
  if (trites && tritesOverUdp)
    QchUdpSend(MakeQchUdpReport(kQchUdpTestsDone, TriteArrayToCompressedText(entries)));
  if (results && resultsOverUdp) QchUdpSend(MakeQchUdpReport(kQchUdpStatDataDone, statData));
  if (!((trites && !tritesOverUdp) || (results && !resultsOverUdp))) return;
  TCategoryProbability probabilities(kQchProbabilitiesName);
  msg.GetCategoryProbabilities(probabilities, false);
  socket.SubmitTests(entries, statData, 0, probabilities);
  if (probabilities.IsEmpty()) return;
  probabilities.Name = kQchProbabilitiesName;
  TCriticalSectionGuard guard(msg.MessageLock());
  msg.Probabilities().Add(probabilities);
}

bool SubmitRelayedMessage(TEmailMsg& msg, TQCHClientSocket& socket, const std::string& copyPath,
                          const std::string& makerDomain) {
  TMessageRec record;
  InitMessageRec(record);
  if (msg.GetCheckSums(record.CheckSums, false) == 0) return false;
  msg.GetDccBodySum(record.BodySum);
  msg.GetDccFuz1Sum(record.Fuz1Sum);
  msg.GetDccFuz2Sum(record.Fuz2Sum);
  TStringList recipients;
  recipients.SetCommaText(msg.GetProperty("RcptTo"));
  // The submission frame has no field for the number of recipients (and
  // SubmitMessage clears TimesEncountered), so it rides in the extra text.
  TStringList extra;
  extra.SetValue("MB", makerDomain);
  extra.SetValue("P", copyPath);
  extra.SetValue(kQchRecipientCountKey, std::to_string(recipients.Count()));
  record.ExtraInfo = extra.CommaText();
  record.Counts.StaffCategory = Mc_CommercialSpam;
  return socket.SubmitMessage(record);
}

}  // namespace halvorn
