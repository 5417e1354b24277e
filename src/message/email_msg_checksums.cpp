// A message's checksum array and DCC record: which texts are hashed, in
// which order, and where the results are kept.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "foundation/app/developer_mode.h"
#include "foundation/app/statistics_hooks.h"
#include "foundation/crypto/md5.h"
#include "foundation/files/atomic_file.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/encoded_words.h"
#include "foundation/text/html_parser.h"
#include "foundation/text/random_texts.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_msg.h"
#include "message/received_line.h"

namespace halvorn {
namespace {

// Backups are read up to the size a message may have.
constexpr std::size_t kChecksumsMaxBackupBytes = static_cast<std::size_t>(INT32_MAX);
constexpr int kChecksumsTraceLevel = 11;

void AppendWithCrLf(const TStringList& lines, std::string& text) {
  for (int i = 0; i < lines.Count(); ++i) {
    text += lines[i];
    text += "\r\n";
  }
}

bool ContainsCI(std::string_view text, std::string_view part) {
  return PosCI(part, text) > 0;
}

// The first line is the Received line the program wrote when it downloaded
// the message: the older form names "quorvantis:", the current one reads
// "... with POP3 Quorvantis Halvorn...".
bool IsOwnReceivedLine(std::string_view line) {
  if (ContainsCI(line, "received:") && ContainsCI(line, "quorvantis:")) return true;
  return StartsText1252(line, "received:") && ContainsCI(line, "with pop3 quorvantis ");
}

// Drops the program's own Received header (its first line and the
// continuation lines after it) from the front of the lines.
void DropOwnReceivedLine(TStringList& lines) {
  if (lines.Empty() || !IsOwnReceivedLine(lines[0])) return;
  int end = 1;
  while (end < lines.Count() && !lines[end].empty() && (lines[end][0] == '\t' || lines[end][0] == ' '))
    ++end;
  TStringList rest;
  for (int i = end; i < lines.Count(); ++i) rest.AddItem(lines.Item(i));
  lines = std::move(rest);
}

// The number of an address ReceivedFromIP found, when it is an IPv4
// address of four numbers. It found a dotted number, whatever the case of
// its letters, so that test is not made again.
bool ParseFoundDottedIPv4(const std::string& text, std::uint32_t& address) {
  address = 0;
  return std::count(text.begin(), text.end(), '.') == 3 && ParseIPAddress(text, address);
}

// The sending address of a Received line, as a number, appended when the
// line names one; `scratch` holds the address's text.
void AppendReceivedAddress(const std::string& line, std::string& scratch,
                           std::vector<std::uint32_t>& addresses) {
  std::uint32_t number = 0;
  if (ReceivedFromIP(line, scratch) && ParseFoundDottedIPv4(scratch, number)) addresses.push_back(number);
}

// Later repeats of a line dropped, the order kept.
void DropRepeatedLines(TSimpleHtml& report) {
  TStringList seen;
  seen.SetCaseSensitive(true);
  seen.SetSorted(true);
  TSimpleHtml kept;
  for (int i = 0; i < report.Count(); ++i) {
    int at = 0;
    if (seen.Find(report[i], at)) continue;
    seen.Add(report[i]);
    kept.AddItem(report.Item(i));
  }
  report = std::move(kept);
}

constexpr std::pair<TEmailInfoKey, int> kCachedDccSums[] = {
    {TEmailInfoKey::DccBody, DCC_CK_BODY},
    {TEmailInfoKey::DccFuz1, DCC_CK_FUZ1},
    {TEmailInfoKey::DccFuz2, DCC_CK_FUZ2},
};

}  // namespace

int TEmailMsg::GetCheckSums(TCheckSumArray& array, bool trace) {
  TMsgGuard guard(FLock);
  array.clear();
  if (!FCheckSums.empty()) {
    array = FCheckSums;
    return static_cast<int>(array.size());
  }
  ++CheckSumCount;
  if (!EnsureLoadedLocked() && !IsLoadedLocked()) return 0;
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  GetTextParts(plain, html);
  // The Received lines are read once, where the header keeps them, for the
  // web-mail test and the address pairs.
  EnsureParsedLocked();
  bool webmailHop = false;
  std::vector<std::uint32_t> receivedAddresses;
  {
    std::string scratch;
    FHeader->ForEachReceivedValue([&](const std::string& line) {
      webmailHop = webmailHop || IsWebmailRelayHostName(line);
      AppendReceivedAddress(line, scratch, receivedAddresses);
    });
  }
  // IsFromHotmail, from the lines just read.
  const bool hotmail = (plain != nullptr || html != nullptr) && (IsHotmailAccount() || webmailHop);

  // The body text. The parts' texts are taken whole, each line ended by
  // CR LF, as their line lists would be joined.
  // The special checksums read the decoded text of the HTML part, else of
  // the plain part, as it was before any footer came off: mostly the same
  // text as the body's, so it is copied, not decoded again. The HTML text
  // is not read again once made plain: unless a footer came off, it is
  // handed over whole; else it is taken again from the part's decoded text.
  std::string body;
  std::string special;
  if (plain != nullptr) {
    bool alsoDecodedLines = false;
    std::string text = plain->OwnPlainText(&alsoDecodedLines);
    if (html == nullptr) special = alsoDecodedLines ? text : plain->DecodedLinesText();
    if (hotmail) StripFreeMailTextFooter(text);
    StripFreeMailTagline(text);
    body = std::move(text);  // the body's first text
  }
  if (html != nullptr) {
    std::string text = html->DecodedLinesText();
    bool stripped = false;
    if (hotmail) stripped = StripFreeMailHtmlFooter(text);
    if (StripFreeMailTagline(text)) stripped = true;
    body += ".\r\n";
    body += HtmlToPlainText(text);
    special = stripped ? html->DecodedLinesText() : std::move(text);
  }
  if (plain == nullptr && html == nullptr) {
    TStringList lines;
    GetPlainText(lines, false);
    body += ".\r\n";
    AppendWithCrLf(lines, body);
  }
  TSimpleHtml traceReport;
  TSimpleHtml* traced = nullptr;
  if (trace && IsDeveloperMode()) {
    traced = &traceReport;
    traceReport.AddLine("<b>Checksums:</b>", kChecksumsTraceLevel, kHtmlKindAll, true);
  }
  // The sentences and the special texts are gathered as they are found and
  // hashed together, several at a time, in that order. The sentences hold
  // only a to z: no blank to drop.
  TPendingChecksums pending(traced != nullptr);
  pending.Reserve(body.size());
  ForEachLetterSentence(body, [&](std::string_view sentence) {
    if (!sentence.empty()) pending.Add(sentence, cstBodyText, " cstBodyText ");
  });

  // The special body checksums, of the HTML with its entities decoded, else
  // of the plain text.
  StatEnter("GetCheckSums.GetSpecialBodyChecksums");
  if (html != nullptr || plain != nullptr) {
    if (html != nullptr) HtmlDecodeEntitiesInPlace(special);
    GetSpecialBodyChecksums(special, pending);
  }
  StatLeave("GetCheckSums.GetSpecialBodyChecksums", 0);
  pending.Flush(array, traced);

  GetImageChecksums(array);
  AppendAddressPairChecksums(receivedAddresses, cstReceivedAddrPair, array);
  RemoveDuplicateChecksums(array);
  if (traced != nullptr) {
    DropRepeatedLines(traceReport);
    for (int i = 0; i < traceReport.Count(); ++i) FMatchInfo.AddItem(traceReport.Item(i));
  }
  FCheckSums = array;
  return static_cast<int>(array.size());
}

void TEmailMsg::GetImageChecksums(TCheckSumArray& array) {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  if (FHeader->IsRfc822Attachment()) return;
  for (int i = 0; i < FParts->Count(); ++i) {
    TEmailMsgPart* part = FParts->Items(i);
    TEmailHeader* header = part->Header();
    if (header == nullptr || !(header->IsAttachment() || header->IsInlineAttachment())) continue;
    const std::uint32_t checksum = part->CheckSum();
    if (CheckSumType(checksum) == cstImage) array.push_back(checksum);
  }
}

void TEmailMsg::GetReceivedIpChecksums(TCheckSumArray& array) {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  std::vector<std::uint32_t> addresses;
  std::string scratch;
  FHeader->ForEachReceivedValue(
      [&](const std::string& line) { AppendReceivedAddress(line, scratch, addresses); });
  AppendAddressPairChecksums(addresses, cstReceivedAddrPair, array);
}

bool TEmailMsg::PrefetchChecksums() {
  TMsgGuard guard(FLock);
  if (PrefetchDone.load()) return true;
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  GetTextParts(plain, html);
  std::string text;
  if (html != nullptr || plain != nullptr) {
    text = (html != nullptr ? html : plain)->DecodedLinesText();
    if (html != nullptr) HtmlDecodeEntitiesInPlace(text);
  }
  PrefetchSpecialBodyChecksums(text);
  PrefetchDone.store(true);
  return false;
}

bool TEmailMsg::GetDccChecksums(TDccChecksums& record) {
  TMsgGuard guard(FLock);
  ClearDccRecord(record);
  return FalseOnFailure("GetDccChecksums", [&] {
    // Made on first use: most messages never ask, and a queued one keeps it.
    if (!FDccSums) FDccSums = std::make_unique<TDccChecksums>();
    TDccChecksums& sums = *FDccSums;
    if (IsDccRecordEmpty(sums)) {
      for (const auto& [key, type] : kCachedDccSums) {
        const std::string hex = GetInfoValue(key);
        if (hex.empty()) continue;
        TDigest16 sum;
        HexToDigest(hex, sum);
        if (!IsDigest16Empty(sum)) SetDccSum(type, sum, sums);
      }
    }
    if (IsDccRecordEmpty(sums)) {
      if (!LoadDccLibrary()) return false;
      TStringList lines;
      std::string backup;
      GetBackupFileName(backup);
      std::string bytes;
      if (!backup.empty() && ReadFileBytes(backup, kChecksumsMaxBackupBytes, bytes).empty()) {
        lines.SetText(bytes);
      } else {
        GetRawTextLocked(lines, true);
        DropOwnReceivedLine(lines);
      }
      if (lines.Empty()) return true;
      TDccChecksums computed;
      if (!ComputeDccChecksums(lines, computed)) return false;
      EnsureParsedLocked();
      if (FHeader->IndexOfName("Message-Id") < 0) RemoveDccSum(DCC_CK_MESSAGE_ID, computed);
      SetDccSum(DCC_CK_ENV_FROM, MD5String(RandomVisibleChars(6)), computed);
      sums = computed;
    }
    record = sums;
    for (const auto& [key, type] : kCachedDccSums) {
      TDigest16 sum;
      GetDccSum(type, sums, sum);
      if (!IsDigest16Empty(sum)) SetInfoValue(key, DigestToHex(sum));
    }
    return true;
  });
}

namespace {

bool DccSumOf(TEmailMsg& msg, int type, TDigest16& sum) {
  ClearDigest16(sum);
  TDccChecksums record;
  if (!msg.GetDccChecksums(record)) return false;
  GetDccSum(type, record, sum);
  return !IsDigest16Empty(sum);
}

}  // namespace

bool TEmailMsg::GetDccBodySum(TDigest16& sum) {
  return DccSumOf(*this, DCC_CK_BODY, sum);
}

bool TEmailMsg::GetDccFuz1Sum(TDigest16& sum) {
  return DccSumOf(*this, DCC_CK_FUZ1, sum);
}

bool TEmailMsg::GetDccFuz2Sum(TDigest16& sum) {
  return DccSumOf(*this, DCC_CK_FUZ2, sum);
}

}  // namespace halvorn
