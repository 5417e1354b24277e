/*
 * Measures, encodes and decodes the binary messages exchanged with the central service, and builds
 * the matching object for an incoming frame. Each derived type lets its base handle its fields
 * first and then adds one section of its own, so a frame runs from the general fields to the
 * special ones. The size, encode and decode methods of a type describe the same bytes and have to
 * be changed together. The protocol version selects an old or a new layout, which adds or drops
 * some fields. CreateQchMsgFromStream takes a complete frame from the buffer, gets an object from
 * MakeQchMsg and lets it decode the frame.
 */
#include "lists/qch/qch_messages.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/log/log_sink.h"
#include "foundation/text/text_compression.h"
#include "lists/qch/qch_udp.h"

namespace halvorn {

namespace {

constexpr const char* kQchMessagesLog = "QCH";
// Match queries and text submissions carry three of these after the checksums, in the order body,
// Fuz1, Fuz2.
constexpr int kDigestSize = 16;
// The counts and the search records are copied to and from the wire as raw memory, so a change to
// either struct changes the message format.
constexpr int kCountsSize = static_cast<int>(sizeof(TMsgCategoryCounts));
constexpr int kRecordSize = static_cast<int>(sizeof(TMsgSearchRec));

// A category byte above `last` is replaced by 0 (false); a request carries
// no flags on its category.
bool KeepCategoryInRange(std::uint8_t& category, std::uint8_t last) {
  if (category <= last) return true;
  category = Mc_Unknown;
  return false;
}

}  // namespace

TQchKeyBytes QchKeyBytes(const std::string& key) {
  TQchKeyBytes bytes{};
  // A longer key is cut to the array's size. A shorter one leaves the zero bytes set above behind
  // it, and QchKeyText finds the end of the key by them: a key of three characters gives three
  // bytes and then zeros.
  std::memcpy(bytes.data(), key.data(), std::min(key.size(), bytes.size()));
  return bytes;
}

std::string QchKeyText(const TQchKeyBytes& bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  // The array holds no terminator when the key fills it, so the search for a zero byte is bounded
  // by the array's size and such a key is read whole.
  return std::string(begin, ::strnlen(begin, bytes.size()));
}

// ---------------------------------------------------------------------------
// Bases

int TQchClientMsg::GetHeaderSize() const {
  // Key, user id and client tag make 16 + 4 + 16 = 36 bytes; the old layout adds 4 for the
  // version, which gives 40.
  const int body = 16 + 4 + 16 + (QchLayoutOf(Version) == TQchLayout::Old ? 4 : 0);
  return TQchMsg::GetHeaderSize() + Sized(body);
}

void TQchClientMsg::EncodeFields() {
  // The base writes first because DecodeFields reads the base's fields before this section.
  TQchMsg::EncodeFields();
  WriteSection([&] {
    // The key takes the full width of the array on the wire, whatever the length of Key.
    const TQchKeyBytes key = QchKeyBytes(Key);
    WriteBytes(key.data(), key.size());
    WriteInt(UserId);
    if (Layout() == TQchLayout::Old) WriteInt(static_cast<std::int32_t>(Version));
    WriteBytes(ClientTag.data(), ClientTag.size());
  });
}

bool TQchClientMsg::DecodeFields() {
  // When the base fails, the && keeps this section from being read at a position that means
  // nothing. The derived types below rely on the same chain.
  return TQchMsg::DecodeFields() && ReadSection([&] {
           // Cleared before the first read, so a section that breaks off in the key leaves 0 and
           // not the id of an earlier decode.
           UserId = 0;
           TQchKeyBytes key{};
           if (!ReadBytes(key.data(), key.size()) || !ReadInt(UserId)) return false;
           Key = QchKeyText(key);
           // Only the old layout has the version here, between the user id and the tag. The value
           // read replaces Version.
           if (Layout() == TQchLayout::Old) {
             std::int32_t version = 0;
             if (!ReadInt(version)) return false;
             Version = static_cast<std::uint32_t>(version);
           }
           return ReadBytes(ClientTag.data(), ClientTag.size());
         });
}

int TQchServerMsg::GetHeaderSize() const {
  return TQchMsg::GetHeaderSize() + Sized(1);
}

void TQchServerMsg::EncodeFields() {
  TQchMsg::EncodeFields();
  WriteSection([&] { WriteByte(Status); });
}

bool TQchServerMsg::DecodeFields() {
  return TQchMsg::DecodeFields() && ReadSection([&] {
           Status = 0;
           return ReadByte(Status);
         });
}

// ---------------------------------------------------------------------------
// Requests

int TQchMatchQueryMsg::GetHeaderSize() const {
  // The checksum array varies in length; the digests add a fixed 3 * 16 = 48 bytes.
  return TQchClientMsg::GetHeaderSize() + Sized(CheckSumsSize(CheckSums) + 3 * kDigestSize);
}

void TQchMatchQueryMsg::EncodeFields() {
  TQchClientMsg::EncodeFields();
  WriteSection([&] {
    WriteCheckSums(CheckSums);
    WriteBytes(BodySum.data(), kDigestSize);
    WriteBytes(Fuz1Sum.data(), kDigestSize);
    WriteBytes(Fuz2Sum.data(), kDigestSize);
  });
}

bool TQchMatchQueryMsg::DecodeFields() {
  // A checksum array that cannot be read leaves nothing to find the digests
  // by: the query is malformed.
  return TQchClientMsg::DecodeFields() && ReadSection([&] {
           return ReadCheckSums(CheckSums) && ReadBytes(BodySum.data(), kDigestSize) &&
                  ReadBytes(Fuz1Sum.data(), kDigestSize) && ReadBytes(Fuz2Sum.data(), kDigestSize);
         });
}

int TQchMsgRecReqMsg::GetHeaderSize() const {
  return TQchClientMsg::GetHeaderSize() + Sized(4);
}

void TQchMsgRecReqMsg::EncodeFields() {
  TQchClientMsg::EncodeFields();
  WriteSection([&] { WriteInt(MsgNumber); });
}

bool TQchMsgRecReqMsg::DecodeFields() {
  return TQchClientMsg::DecodeFields() && ReadSection([&] { return ReadInt(MsgNumber); });
}

int TQchCategorizeReqMsg::GetHeaderSize() const {
  // 4 bytes for the message number, 1 for the category and 4 for Spare.
  return TQchClientMsg::GetHeaderSize() + Sized(9);
}

void TQchCategorizeReqMsg::EncodeFields() {
  TQchClientMsg::EncodeFields();
  WriteSection([&] {
    WriteInt(MsgNumber);
    WriteByte(Category);
    WriteInt(Spare);
  });
}

bool TQchCategorizeReqMsg::DecodeFields() {
  // Kept apart from the section's own result: a category out of range still lets the section count
  // as read, and the message is refused only by the combined answer at the end. Category has then
  // already been replaced by 0.
  bool inRange = true;
  const bool read = TQchClientMsg::DecodeFields() && ReadSection([&] {
                      if (!ReadInt(MsgNumber) || !ReadByte(Category) || !ReadInt(Spare))
                        return false;
                      inRange = KeepCategoryInRange(Category, Mc_Personal);
                      return true;
                    });
  return read && inRange;
}

int TQchSubmitTextMsg::GetHeaderSize() const {
  // Starts like a match query and adds the category byte and the text, so the fixed part is 48 + 1
  // = 49 bytes beside the checksums and the text.
  return TQchClientMsg::GetHeaderSize() +
         Sized(CheckSumsSize(CheckSums) + 3 * kDigestSize + 1 + TextSize(Text));
}

void TQchSubmitTextMsg::EncodeFields() {
  TQchClientMsg::EncodeFields();
  WriteSection([&] {
    WriteCheckSums(CheckSums);
    WriteBytes(BodySum.data(), kDigestSize);
    WriteBytes(Fuz1Sum.data(), kDigestSize);
    WriteBytes(Fuz2Sum.data(), kDigestSize);
    WriteByte(Category);
    WriteText(Text);
  });
}

bool TQchSubmitTextMsg::DecodeFields() {
  bool inRange = true;
  const bool read =
      TQchClientMsg::DecodeFields() && ReadSection([&] {
        if (!ReadCheckSums(CheckSums) || !ReadBytes(BodySum.data(), kDigestSize) ||
            !ReadBytes(Fuz1Sum.data(), kDigestSize) || !ReadBytes(Fuz2Sum.data(), kDigestSize) ||
            !ReadByte(Category) || !ReadText(Text))
          return false;
        // Judged only once the text has been read too, so a bad category does not cut the reading
        // of the section short.
        inRange = KeepCategoryInRange(Category, Mc_Personal);
        return true;
      });
  return read && inRange;
}

int TQchUserUpdateMsg::GetHeaderSize() const {
  return TQchClientMsg::GetHeaderSize() + Sized(4 + TextSize(ExtraInfo));
}

void TQchUserUpdateMsg::EncodeFields() {
  TQchClientMsg::EncodeFields();
  WriteSection([&] {
    WriteInt(MsgNumber);
    WriteText(ExtraInfo);
  });
}

bool TQchUserUpdateMsg::DecodeFields() {
  return TQchClientMsg::DecodeFields() &&
         ReadSection([&] { return ReadInt(MsgNumber) && ReadText(ExtraInfo); });
}

std::string TQchSubmitTestsMsg::TriteText() const {
  // Built and compressed anew on each call. GetHeaderSize and EncodeFields both call this, so
  // Trites must not change between measuring and writing, or the announced size would not fit the
  // bytes.
  std::string text = TriteArrayToText(Trites);
  CompressString(text);
  return text;
}

int TQchSubmitTestsMsg::GetHeaderSize() const {
  int body = TextSize(TriteText()) + TextSize(Probabilities.SaveToText());
  // The new layout has two more fields: StatData, written between the two texts, and the Occasion
  // byte, written last. The order does not matter for this sum, but it does in EncodeFields and
  // DecodeFields.
  if (QchLayoutOf(Version) == TQchLayout::New) body += TextSize(StatData) + 1;
  return TQchClientMsg::GetHeaderSize() + Sized(body);
}

void TQchSubmitTestsMsg::EncodeFields() {
  TQchClientMsg::EncodeFields();
  WriteSection([&] {
    WriteText(TriteText());
    if (Layout() == TQchLayout::New) WriteText(StatData);
    WriteText(Probabilities.SaveToText());
    if (Layout() == TQchLayout::New) WriteByte(Occasion);
  });
}

bool TQchSubmitTestsMsg::DecodeFields() {
  return TQchClientMsg::DecodeFields() && ReadSection([&] {
           // The old layout has no StatData, so without this a value from before would survive the
           // decode.
           StatData.clear();
           std::string trites;
           if (!ReadText(trites)) return false;
           // The text comes from the wire and may not expand or parse. An exception from either
           // step becomes an ordinary failed read here.
           try {
             ExpandString(trites);
             Trites = TriteArrayFromText(trites);
           } catch (const std::exception&) {
             return false;
           }
           const bool sized = Layout() == TQchLayout::New;
           if (sized && !ReadText(StatData)) return false;
           std::string probabilities;
           if (!ReadText(probabilities)) return false;
           Probabilities.LoadFromText(probabilities);
           // In the old layout the section ends with the probabilities, and Occasion keeps the
           // value it had.
           return !sized || ReadByte(Occasion);
         });
}

int TQchGetExternalIpMsg::GetHeaderSize() const {
  // The request has no fields of its own, yet it still has an empty section. Size, encoding and
  // decoding all have to count it.
  return TQchClientMsg::GetHeaderSize() + Sized(0);
}

void TQchGetExternalIpMsg::EncodeFields() {
  TQchClientMsg::EncodeFields();
  WriteSection([] {});
}

bool TQchGetExternalIpMsg::DecodeFields() {
  return TQchClientMsg::DecodeFields() && ReadSection([] { return true; });
}

// ---------------------------------------------------------------------------
// Replies

int TQchRedirectMsg::GetHeaderSize() const {
  return TQchServerMsg::GetHeaderSize() + Sized(TextSize(Host));
}

void TQchRedirectMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] { WriteText(Host); });
}

bool TQchRedirectMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] { return ReadText(Host); });
}

int TQchAssignUserIdMsg::GetHeaderSize() const {
  // 16 key bytes, 4 for the user id and 1 for Spare. The sum is fixed, so Key has to stay 16 bytes
  // long.
  return TQchServerMsg::GetHeaderSize() + Sized(21);
}

void TQchAssignUserIdMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] {
    WriteBytes(Key.data(), Key.size());
    WriteInt(UserId);
    WriteByte(Spare);
  });
}

bool TQchAssignUserIdMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] {
           return ReadBytes(Key.data(), Key.size()) && ReadInt(UserId) && ReadByte(Spare);
         });
}

int TQchEmailUserMsg::GetHeaderSize() const {
  return TQchServerMsg::GetHeaderSize() + Sized(TextSize(Text));
}

void TQchEmailUserMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] { WriteText(Text); });
}

bool TQchEmailUserMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] {
           // Emptied first so that a failed read does not leave the text of an earlier decode.
           Text.clear();
           return ReadText(Text);
         });
}

int TQchMatchResponseMsg::GetHeaderSize() const {
  // The terms follow the wire order: message number, length of the records, the records,
  // TextItemId and the extra information.
  return TQchServerMsg::GetHeaderSize() +
         Sized(4 + 4 + static_cast<int>(Records.size()) * kRecordSize + 4 + TextSize(ExtraInfo));
}

void TQchMatchResponseMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] {
    WriteInt(MsgNumber);
    // This field is the length of the records in bytes, not their number; DecodeFields divides it
    // by kRecordSize. Two records are announced as 2 * kRecordSize.
    WriteInt(static_cast<std::int32_t>(Records.size()) * kRecordSize);
    for (const TMsgSearchRec& record : Records) WriteBytes(&record, sizeof record);
    WriteInt(TextItemId);
    WriteText(ExtraInfo);
  });
}

bool TQchMatchResponseMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] {
           Records.clear();
           std::int32_t count = 0;
           if (!ReadInt(MsgNumber) || !ReadInt(count)) return false;
           // These tests must come before the resize. A negative length would turn into a huge
           // size, a remainder would mean a broken record, and a length above the bytes left would
           // allocate memory for data that did not arrive. Zero passes and gives an empty list.
           if (count < 0 || count % kRecordSize != 0 ||
               static_cast<std::size_t>(count) > BytesLeft())
             return false;
           Records.resize(static_cast<std::size_t>(count / kRecordSize));
           // The answers are not tested because the length was compared with the bytes left above.
           for (TMsgSearchRec& record : Records) ReadBytes(&record, sizeof record);
           if (!ReadInt(TextItemId)) return false;
           // The extra information is optional: a text that cannot be read
           // leaves it empty and the records stand.
           if (!ReadText(ExtraInfo)) ExtraInfo.clear();
           return true;
         });
}

int TQchMsgRecResponseMsg::GetHeaderSize() const {
  // Message number, the two dates of 8 bytes each, the extra information, the times encountered,
  // the raw counts and the checksums.
  return TQchServerMsg::GetHeaderSize() +
         Sized(4 + 8 + 8 + TextSize(Rec.ExtraInfo) + 4 + kCountsSize + CheckSumsSize(Rec.CheckSums));
}

void TQchMsgRecResponseMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] {
    WriteInt(Rec.MsgNumber);
    WriteDate(Rec.FirstSeen);
    WriteDate(Rec.LastSeen);
    WriteText(Rec.ExtraInfo);
    WriteInt(Rec.TimesEncountered);
    WriteBytes(&Rec.Counts, sizeof Rec.Counts);
    WriteCheckSums(Rec.CheckSums);
  });
}

bool TQchMsgRecResponseMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] {
           // Resets the record first, so a read that stops halfway does not mix new fields with
           // those of an earlier record.
           InitMessageRec(Rec);
           // The operands are evaluated from left to right and stop at the first failure, so their
           // order here is the wire order and must match EncodeFields.
           return ReadInt(Rec.MsgNumber) && ReadDate(Rec.FirstSeen) && ReadDate(Rec.LastSeen) &&
                  ReadText(Rec.ExtraInfo) && ReadInt(Rec.TimesEncountered) &&
                  ReadBytes(&Rec.Counts, sizeof Rec.Counts) && ReadCheckSums(Rec.CheckSums);
         });
}

int TQchCategorizeResponseMsg::GetHeaderSize() const {
  return TQchServerMsg::GetHeaderSize() + Sized(TextSize(Text));
}

void TQchCategorizeResponseMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] { WriteText(Text); });
}

bool TQchCategorizeResponseMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] {
           Text.clear();
           return ReadText(Text);
         });
}

TQchReturnProbResponseMsg::TQchReturnProbResponseMsg(std::int32_t msgId, std::uint32_t version)
    : TQchServerMsg(msgId, version),
      Probabilities("TQchReturnProbResponseMsg"),
      StopCodes(QchStopCodes()->Bytes()) {
  MsgType = Qch_ReturnProbResponse;
}

int TQchReturnProbResponseMsg::GetHeaderSize() const {
  int body = TextSize(Probabilities.SaveToText());
  // Only the new layout sends the stop codes, as the last field of the section.
  if (QchLayoutOf(Version) == TQchLayout::New) body += TextSize(StopCodes);
  return TQchServerMsg::GetHeaderSize() + Sized(body);
}

void TQchReturnProbResponseMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] {
    WriteText(Probabilities.SaveToText());
    if (Layout() == TQchLayout::New) WriteText(StopCodes);
  });
}

bool TQchReturnProbResponseMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] {
           Probabilities.Clear();
           std::string probabilities;
           if (!ReadText(probabilities)) return false;
           Probabilities.LoadFromText(probabilities);
           if (Layout() != TQchLayout::New) return true;
           if (!ReadText(StopCodes)) return false;
           // Decoding reaches beyond the message here: stop codes that arrive are handed on at
           // once to replace the current ones. An empty text means no replacement.
           if (!StopCodes.empty()) ReplaceQchStopCodes(StopCodes, "a reply of the central service");
           return true;
         });
}

int TQchGetExternalIpResponseMsg::GetHeaderSize() const {
  return TQchServerMsg::GetHeaderSize() + Sized(4);
}

void TQchGetExternalIpResponseMsg::EncodeFields() {
  TQchServerMsg::EncodeFields();
  WriteSection([&] { WriteInt(Address); });
}

bool TQchGetExternalIpResponseMsg::DecodeFields() {
  return TQchServerMsg::DecodeFields() && ReadSection([&] {
           Address = 0;
           return ReadInt(Address);
         });
}

// ---------------------------------------------------------------------------
// The factory

std::unique_ptr<TQchMsg> MakeQchMsg(std::uint8_t type) {
  // A type without a case here gives null, and CreateQchMsgFromStream then skips its frame, so a
  // new message class needs an entry in this switch.
  switch (type) {
    case Qch_Blank:
      return std::make_unique<TQchMsg>();
    case Qch_Client:
      return std::make_unique<TQchClientMsg>();
    case Qch_Server:
      return std::make_unique<TQchServerMsg>(0, 0);
    case Qch_Redirect:
      return std::make_unique<TQchRedirectMsg>(0, 0);
    case Qch_AssignUserId:
      return std::make_unique<TQchAssignUserIdMsg>(0, 0);
    case Qch_EmailUser:
      return std::make_unique<TQchEmailUserMsg>(0, 0);
    case Qch_MatchQuery:
      return std::make_unique<TQchMatchQueryMsg>();
    case Qch_MatchResponse:
      return std::make_unique<TQchMatchResponseMsg>(0, 0);
    case Qch_MsgRecReq:
      return std::make_unique<TQchMsgRecReqMsg>();
    case Qch_MsgRecResponse:
      return std::make_unique<TQchMsgRecResponseMsg>(0, 0);
    case Qch_CategorizeReq:
      return std::make_unique<TQchCategorizeReqMsg>();
    case Qch_CategorizeResponse:
      return std::make_unique<TQchCategorizeResponseMsg>(0, 0);
    case Qch_SubmitTxtReq:
      return std::make_unique<TQchSubmitTextMsg>();
    case Qch_UserUpdateReq:
      return std::make_unique<TQchUserUpdateMsg>();
    case Qch_SubmitTestsReq:
      return std::make_unique<TQchSubmitTestsMsg>();
    case Qch_ReturnProbResponse:
      return std::make_unique<TQchReturnProbResponseMsg>(0, 0);
    case Qch_GetExternalIp:
      return std::make_unique<TQchGetExternalIpMsg>();
    case Qch_GetExternalIpResponse:
      return std::make_unique<TQchGetExternalIpResponseMsg>(0, 0);
    default:
      return nullptr;
  }
}

std::unique_ptr<TQchMsg> CreateQchMsgFromStream(TQchBuffer& buffer) {
  try {
    const std::string_view frame = buffer.View();
    // Nothing is consumed before the frame is complete, so the bytes received so far stay for a
    // later call. Callers also get null for an unknown type and after an exception.
    if (QchFrameState(frame) != TQchFrameState::Complete) return nullptr;
    std::int32_t length = 0;
    // Copied out byte by byte because the view need not be aligned for a 32-bit integer.
    std::memcpy(&length, frame.data(), sizeof length);
    // The mask drops the top bit, so the type bytes 0x85 and 0x05 select the same class.
    const std::uint8_t type = PeekQchMsgType(frame) & 0x7F;
    std::unique_ptr<TQchMsg> msg = MakeQchMsg(type);
    // Decoding has to come before Consume, since the frame is only a view of the buffer's bytes.
    if (msg) msg->Decode(frame);
    // A frame of unknown type is consumed as well; otherwise the next call would meet the same
    // frame again and the ones behind it would not be reached.
    buffer.Consume(static_cast<std::size_t>(length));
    if (!msg)
      Log(kQchMessagesLog,
          "A frame of the unknown type " + std::to_string(type) + " (" + std::to_string(length) +
              " bytes) from the central service is skipped",
          3, true);
    return msg;
  } catch (const std::exception& e) {
    Log(kQchMessagesLog,
        std::string("A frame from the central service cannot be read: ") + e.what(), 5, true);
    return nullptr;
  }
}

}  // namespace halvorn
