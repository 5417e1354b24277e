/*
 * Turns a message body into a tree of MIME parts, gives access to the content of those parts, and
 * writes the tree back as lines. Parsing moves one text cursor forward: ParseBodyFrom takes a
 * part's text up to the level's delimiter, ParseSubpartsWith opens nested bodies, and
 * ParseSections loops over the parts of a level, with one budget limiting how many parts a parse
 * may make. A part's content lives as raw lines, as decoded text, or as both, and the missing form
 * is made when it is asked for, so a method that changes one has to drop the other. Writing goes
 * through WritePart, which puts out the header, the children, the part's own raw lines and last
 * the delimiter line that followed it. A header can be shared by a multipart part and its first
 * child, and much of the care about ownership and writing comes from that.
 */
#include "message/email_msg_part.h"

#include <algorithm>
#include <unordered_set>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/html_parser.h"
#include "foundation/text/text_helpers.h"
#include "message/email_msg.h"
#include "message/header_errors.h"
#include "message/message_checksums.h"

namespace halvorn {

namespace {


}  // namespace

// ---------------------------------------------------------------------------
// TMimeTextCursor

void TMimeTextCursor::LineAt(std::size_t from, std::size_t& end, std::size_t& next) const {
  // Gives the line's end without its break and the start of the next line. In "ab\ncd", from 0
  // gives end 2 and next 3; from 3 there is no break left, so both become 5, the size, and a
  // caller that moves to next is at the end of the text.
  end = FindLineBreak(FText, from);
  if (end == std::string::npos) {
    end = next = FText.size();
    return;
  }
  next = end + LineBreakLength(FText, end);
}

namespace {

// The characters a boundary may hold besides the space (which cannot end one).
bool IsBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
}

// Whether the boundary matched in `text` ending at `after` is this level's
// delimiter and not the start of a longer boundary: a nested part's boundary
// often begins with its parent's ("--outer" inside "--outer-inner").
// Only "--" (the closing delimiter) may follow it directly.
bool DelimiterEndsAt(std::string_view text, std::size_t after) {
  // With "--outer" matched, after is 7. In "--outer--" the two dashes follow and the text ends at
  // 9, so it is a delimiter. In "--outer-inner" the next two characters are "-i", so it is not,
  // and in "--outer--x" the "x" behind the dashes rules it out too.
  if (after >= text.size() || !IsBoundaryChar(text[after])) return true;
  if (text.compare(after, 2, "--") != 0) return false;
  return after + 2 >= text.size() || !IsBoundaryChar(text[after + 2]);
}

}  // namespace

// Searches from the cursor for a line that starts with the boundary, gives the text before it as
// body and the delimiter's whole line as boundaryLine, and moves the cursor behind that line. When
// no delimiter is found it returns false with the cursor, body and boundaryLine untouched, so the
// caller can still take the rest as text.
bool TMimeTextCursor::ReadUpTo(const std::string& boundary, TStringList& body,
                               std::string& boundaryLine) {
  // An empty boundary would match right at the cursor and cut off an empty body.
  if (boundary.empty()) return false;
  const auto lineStart = [this](std::size_t at) {
    return at == FPos || FText[at - 1] == '\n' || FText[at - 1] == '\r';
  };
  // A match in the middle of a line, or one that begins a longer boundary, is passed over and the
  // search goes on one byte further, so text quoting the boundary does not split the part.
  std::size_t found = FText.find(boundary, FPos);
  while (found != std::string::npos &&
         (!lineStart(found) || !DelimiterEndsAt(FText, found + boundary.size())))
    found = FText.find(boundary, found + 1);
  if (found == std::string::npos) return false;
  body.SetText(std::string_view(FText).substr(FPos, found - FPos));
  std::size_t end = 0;
  std::size_t next = 0;
  LineAt(found, end, next);
  boundaryLine.assign(FText, found, end - found);
  FPos = next;
  return true;
}

void TMimeTextCursor::TakeRest(TStringList& lines) {
  if (AtEnd()) return;
  if (lines.Empty()) {
    lines.SetText(std::string_view(FText).substr(FPos));
  } else {
    // SetText replaces what a list holds, so a list that already has lines gets the rest through a
    // second one.
    TStringList rest;
    rest.SetText(std::string_view(FText).substr(FPos));
    lines.AddStrings(rest);
  }
  FPos = FText.size();
}

// Collects header lines and tells how the section ended. True means an empty line closed it, and
// that line is consumed without being added. False means a delimiter, a line that is no header
// line, or the end of the text came first; the cursor then still stands at that line, so it is
// read next as body text or as the part's delimiter.
bool TMimeTextCursor::TakeHeaderLines(TStringList& lines, bool envelope,
                                      const std::string& boundary) {
  std::size_t end = 0;
  std::size_t next = 0;
  for (bool first = true; !AtEnd(); first = false) {
    LineAt(FPos, end, next);
    if (end == FPos) {
      FPos = next;
      return true;
    }
    const std::string_view line(FText.data() + FPos, end - FPos);
    // A delimiter ends a part's section, header or not (a boundary may hold
    // a colon).
    const bool delimiter = !boundary.empty() && line.rfind(boundary, 0) == 0 &&
                           DelimiterEndsAt(line, boundary.size());
    if (delimiter || !IsHeaderSectionLine(line, first, envelope)) return false;
    lines.Add(std::string(line));
    FPos = next;
  }
  return false;
}

// Decides whether an empty line must stand between a header and the lines in after, for the text
// to be read back as the same header and body. A body starting with something that reads as a
// header line would be drawn into the header. A body starting with an empty line would lose it,
// because TakeHeaderLines would take it as the separator.
bool NeedsHeaderSeparator(const TStringList& after, bool headerEmpty, const THeaderSection& how) {
  if (after.Empty()) return false;
  if (how.Edited) return true;
  // A delimiter ends a header section by itself, so a part that came with no empty line before its
  // delimiter is written back without one.
  if (!how.Delimiter.empty() && after[0] == how.Delimiter) return false;
  std::string_view line = after[0];
  line = line.substr(0, std::min(line.size(), FindLineBreak(line)));
  return line.empty() || IsHeaderSectionLine(line, headerEmpty, how.Envelope);
}

// Restores the rule that a list item is one line without a break inside, which line counts, line
// offsets and delimiter handling rely on. An item without a break stays as it is.
void SplitLineBreaks(TStringList& lines) {
  int i = 0;
  while (i < lines.Count()) {
    if (FindLineBreak(lines[i]) == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string line = lines[i];
    TStringList pieces;
    pieces.SetText(line);
    // The item "a\n" is followed by its own line end when the list is written, so it stands for
    // "a" and an empty line. SetText yields just "a", and the empty item added here keeps the
    // second line.
    if (line.back() == '\r' || line.back() == '\n') pieces.Add("");
    lines.Delete(i);
    for (int p = 0; p < pieces.Count(); ++p) lines.Insert(i + p, pieces[p]);
    i += pieces.Count();
  }
}

// ---------------------------------------------------------------------------
// TEmailMsgPart: place in the tree

TEmailMsgPart::TEmailMsgPart(TEmailMsgPartCollection* collection)
    : FChildren(std::make_unique<TEmailMsgPartCollection>(collection ? collection->Msg() : nullptr,
                                                          this)),
      FCollection(collection) {
  InitMsgSearchRec(SearchRec);
}

TEmailMsgPart::~TEmailMsgPart() {
  // The children go first; then a header that still names this part forgets
  // it (headers outlive their parts until the message clears them).
  FChildren.reset();
  // The owner is compared because a header may be shared. PlaceHeaders names the upper part as its
  // owner, so when the first child is destroyed the header still belongs to a living part and must
  // keep its place.
  if (FHeader != nullptr && FHeader->GetOwnerPart() == this) {
    TEmailMsg* msg = FCollection ? FCollection->Msg() : nullptr;
    FHeader->SetOwnerPlace(msg ? msg->FHeader : nullptr, nullptr, 0);
  }
}

void TEmailMsgPart::SetHeader(TEmailHeader* header, bool place) {
  FHeader = header;
  if (place) PlaceHeaders();
}

// Tells the header which part owns it and how deep that part stands, then does the same below. A
// header shared with the parent is skipped, so that it stays registered with the parent and at the
// parent's level. It has to run again whenever a subtree gets a new collection, since the levels
// come from there.
void TEmailMsgPart::PlaceHeaders() {
  TEmailMsg* msg = FCollection ? FCollection->Msg() : nullptr;
  if (FHeader != nullptr && (Parent() == nullptr || Parent()->FHeader != FHeader))
    FHeader->SetOwnerPlace(msg ? msg->FHeader : nullptr, this, Level());
  for (int i = 0; i < FChildren->Count(); ++i) FChildren->Items(i)->PlaceHeaders();
}

TEmailMsgPart* TEmailMsgPart::Parent() const {
  return FCollection ? FCollection->Parent() : nullptr;
}

// Null also for a part that has no header, even when its collection belongs to a message. Code
// that must reach the message in that case asks FCollection->Msg() directly.
TEmailMsg* TEmailMsgPart::GetMsg() const {
  return FHeader != nullptr && FCollection != nullptr ? FCollection->Msg() : nullptr;
}

// Level and the collection's Depth call each other up the tree: a part in the outermost collection
// is at 0, its children at 1, theirs at 2. Nothing is stored, so a moved subtree has the right
// level at once.
int TEmailMsgPart::Level() const {
  return FCollection ? FCollection->Depth() : 0;
}

bool TEmailMsgPart::IsLastInCollection() const {
  return FCollection != nullptr && FCollection->Count() > 0 &&
         FCollection->Items(FCollection->Count() - 1) == this;
}

// The first part of a level whose header is multipart holds the text before the first delimiter.
// Its header describes the level it stands in, not a body of its own, which is why
// ParseSubpartsWith must not open it: it would find the same multipart header again and nest
// further.
bool TEmailMsgPart::IsPreamble() const {
  return FHeader != nullptr && FCollection != nullptr && FCollection->Items(0) == this &&
         FHeader->IsMultipart();
}

namespace {

constexpr std::string_view kClearSignedStart = "-----BEGIN PGP SIGNED MESSAGE-----";

bool IsSealingHeader(TEmailHeader* header) {
  std::string type;
  if (header == nullptr || !header->GetValueUpToSemicolon("Content-Type", type)) return false;
  type = LowerCase1252(TrimText(type));
  return type == "multipart/signed" || type == "multipart/encrypted" ||
         type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime";
}

}  // namespace

// Tells whether the part belongs to signed or encrypted content. It checks the part and those
// above it, then the message's own header, and last, for a text part without children, the text
// itself. The header checks come first because the last one may have to decode the part.
bool TEmailMsgPart::IsSealed() const {
  const TEmailMsgPart* top = this;
  for (const TEmailMsgPart* part = this; part != nullptr; part = part->Parent()) {
    if (IsSealingHeader(part->FHeader)) return true;
    // An attached message's own header sits on its first child, beside the
    // parts it seals, not above them: a forwarded signed message is sealed
    // all the same.
    if (part->FHeader != nullptr && part->FHeader->IsRfc822Attachment() &&
        part->FChildren->Count() > 0 && IsSealingHeader(part->FChildren->Items(0)->FHeader))
      return true;
    top = part;
  }
  TEmailMsg* msg = top->FCollection != nullptr ? top->FCollection->Msg() : nullptr;
  if (msg != nullptr && IsSealingHeader(msg->FHeader)) return true;
  if (FHeader == nullptr || !FHeader->IsTextType() || FChildren->Count() > 0) return false;
  // At the start of a line: a quoted block ("> -----BEGIN ...") is no seal.
  const std::string text = const_cast<TEmailMsgPart*>(this)->DecodedLinesText();
  // A rejected match does not end the search: in "> -----BEGIN ..." the marker is found at 2
  // behind a blank, and the loop goes on from 3 to find a real one further down.
  for (std::size_t at = text.find(kClearSignedStart); at != std::string::npos;
       at = text.find(kClearSignedStart, at + 1))
    if (at == 0 || text[at - 1] == '\n') return true;
  return false;
}

// Looks at this part's own header alone, unlike IsSealed: true for the types where the sealed
// content is packed inside the part's body, not laid out as readable parts beside a signature.
bool TEmailMsgPart::IsOpaqueSeal() const {
  std::string type;
  if (FHeader == nullptr || !FHeader->GetValueUpToSemicolon("Content-Type", type)) return false;
  type = LowerCase1252(TrimText(type));
  return type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime";
}

// A signature part is recognised by its parent: the header above must be multipart/signed, and its
// protocol parameter must name this part's type. With protocol="application/pgp-signature" above,
// a part of type "application/pgp-signature; name=x" matches, since the value is cut at the
// semicolon. The preamble is ruled out first because its header is the multipart one itself.
bool TEmailMsgPart::IsSignaturePart() const {
  if (FHeader == nullptr || FCollection == nullptr || IsPreamble()) return false;
  TEmailHeader* parent = FCollection->Parent() != nullptr ? FCollection->Parent()->FHeader
                         : FCollection->Msg() != nullptr  ? FCollection->Msg()->FHeader
                                                          : nullptr;
  // Holds the parent's type first and is then overwritten with this part's own type, which the
  // final comparison uses.
  std::string type;
  std::string protocol;
  if (parent == nullptr || !parent->GetValueUpToSemicolon("Content-Type", type) ||
      !SameText1252(TrimText(type), "multipart/signed") ||
      !parent->GetDecodedParam("Content-Type", "protocol", protocol) ||
      !FHeader->GetValueUpToSemicolon("Content-Type", type))
    return false;
  return SameText1252(TrimText(type), TrimText(protocol));
}

// Tells whether this part is the one to write its header. The message's own header is not written
// by a part, and a header handed on to a child is written by that child, so a shared header comes
// out once.
bool TEmailMsgPart::HasOwnHeader() const {
  if (FHeader == nullptr) return false;
  TEmailMsg* msg = FCollection ? FCollection->Msg() : nullptr;
  if (msg != nullptr && FHeader == msg->FHeader) return false;
  for (int i = 0; i < FChildren->Count(); ++i)
    if (FChildren->Items(i)->FHeader == FHeader) return false;
  return true;
}

// Falls back to the default codec when the header is absent or yields no codec, so callers can use
// the result without a null test. The optional named flag tells whether the header gave a transfer
// encoding, which the codec alone does not show.
TMIMEDecoderClass TEmailMsgPart::Decoder(bool* named) const {
  TMIMEDecoderClass decoder = DecoderClass<TDefaultDecoder>();
  bool hasEncoding = false;
  if (FHeader != nullptr) hasEncoding = FHeader->GetDecoderClass(decoder);
  if (named != nullptr) *named = hasEncoding;
  return decoder != nullptr ? decoder : DecoderClass<TDefaultDecoder>();
}

void TEmailMsgPart::BodyChanged() {
  if (TEmailMsg* msg = FCollection ? FCollection->Msg() : nullptr) msg->BodyEdited();
}

// ---------------------------------------------------------------------------
// Parsing

bool TEmailMsgPart::ParseBody(TStringList& lines, const std::string& boundary, bool raw) {
  TMimeTextCursor cursor(lines);
  TMimeParseBudget budget;
  const bool last = ParseBodyFrom(cursor, boundary, raw, budget);
  // The caller's list comes back holding what follows this body's delimiter, or empty when the
  // body reached the end. It is cleared first because TakeRest appends to a list that has lines.
  lines.Clear();
  cursor.TakeRest(lines);
  return last;
}

// Reads one body and then its nested parts. The answer is true when no further part follows on
// this level: with boundary "--b", the line "--b" gives false and "--b--" gives true. It is also
// true when the text ends without a delimiter, or when no boundary was asked for.
bool TEmailMsgPart::ParseBodyFrom(TMimeTextCursor& cursor, const std::string& boundary, bool raw,
                                  TMimeParseBudget& budget) {
  bool last = true;
  FRawText.Clear();
  FDecodedTextNoSubpartsCache.clear();
  if (cursor.AtEnd()) {
    // An empty body at the end of the text is parsed as one a delimiter
    // follows: a multipart part gets its first part all the same. Without
    // it, the part would read as another tree once a delimiter is written
    // after it (a part added behind it, delimiters set anew).
  } else if (boundary.empty()) {
    cursor.TakeRest(FRawText);
  } else if (cursor.ReadUpTo(boundary, FRawText, FBoundaryText)) {
    last = FBoundaryText == boundary + "--";
  } else {
    // The closing delimiter the sender left out stays out: a message is
    // written back as it came unless a step changes its structure (which
    // sets every delimiter of the level anew).
    cursor.TakeRest(FRawText);
    if (FHeader != nullptr) FHeader->AddFlags(HeaderErrorBit(heMissingEndBoundary));
    FBoundaryText.clear();
  }
  ParseSubpartsWith(raw, budget);
  return last;
}

void TEmailMsgPart::ParseSubparts(bool raw) {
  TMimeParseBudget budget;
  ParseSubpartsWith(raw, budget);
}

// Replaces a container's body by children. For a multipart body the first child shares this part's
// header and takes the text before the first delimiter. For an attached message the first child
// gets the header read from the body, and the parts of that message become its siblings, not its
// children.
void TEmailMsgPart::ParseSubpartsWith(bool raw, TMimeParseBudget& budget) {
  if (!FParseSubparts || FHeader == nullptr || IsPreamble()) return;
  const bool multipart = FHeader->IsMultipart();
  if (!multipart && !FHeader->IsRfc822Attachment()) return;
  // Children would stand deeper than the cap, or the parse has made all the
  // parts it may: the body stays as it is.
  if (Level() >= kMaxMimeNesting || budget.PartsLeft <= 0) return;

  // A multipart or message body is only decoded when its header names a
  // transfer encoding; one without is not encoded (a guessing codec would
  // decode the children's own encodings).
  bool useRaw = raw || !FHeader->IsTransferEncoded();
  // When the named encoding cannot be decoded, the raw lines are parsed instead, so the content is
  // kept and not lost with the failed decoding.
  TStringList working;
  if (!useRaw && !DecodeLinesTo(Decoder(), FRawText, working)) useRaw = true;
  TMimeTextCursor cursor(useRaw ? FRawText : working);
  FRawText.Clear();
  FDecodedTextNoSubpartsCache.clear();

  TEmailMsgPartCollection& children = *FChildren;
  if (multipart) {
    const std::string boundary = FHeader->GetBoundary();
    TEmailMsgPart* first = children.Add();
    // The budget is passed by reference through the whole recursion, so it limits the parts of the
    // complete tree and not those of one level. The test above made sure that at least one is left
    // here.
    --budget.PartsLeft;
    first->FParseSubparts = FParseSubparts;
    first->SetHeader(FHeader, false);
    // The first child writes the shared header later on, so it needs to know whether an empty line
    // ended that header and whether it was read as an envelope.
    first->FHeaderEnded = FHeaderEnded;
    first->FHeaderEnvelope = FHeaderEnvelope;
    if (boundary.empty())
      first->ParseBodyFrom(cursor, {}, false, budget);
    else
      children.ParseSections(cursor, boundary, first, budget);
  } else {
    TEmailMsgPart* first = children.Add();
    --budget.PartsLeft;
    first->FParseSubparts = FParseSubparts;
    first->FHeaderEnvelope = true;
    TEmailHeader* header = children.HeaderFrom(cursor, true, {}, first->FHeaderEnded);
    first->SetHeader(header);
    // When the attached message's header gives no boundary, ParseBodyFrom puts the whole remaining
    // text into the first child and reports it as the last, so no sibling is made.
    children.ParseSections(cursor, header->GetBoundary(), first, budget);
  }
  // What the children left is the epilogue: kept with raw working lines,
  // dropped with decoded ones.
  if (useRaw) cursor.TakeRest(FRawText);
}

// Used when the budget runs out: the unparsed rest becomes text of the last part made. Its
// delimiter line goes in front of that rest as an ordinary line, and FBoundaryText is emptied so
// that WritePart does not write the same line a second time behind it.
void TEmailMsgPart::KeepRest(TMimeTextCursor& cursor) {
  if (cursor.AtEnd()) return;
  if (!FBoundaryText.empty()) FRawText.Add(FBoundaryText);
  FBoundaryText.clear();
  cursor.TakeRest(FRawText);
}

void TEmailMsgPartCollection::ParseSections(TMimeTextCursor& cursor, const std::string& boundary,
                                            TEmailMsgPart* first, TMimeParseBudget& budget) {
  TEmailMsgPart* part = first;
  bool last = part->ParseBodyFrom(cursor, boundary, false, budget);
  // Runs until a body reports itself as the last. If the text stops right after a delimiter that
  // is not a closing one, one more part with an empty body is made, and ParseBodyFrom answers true
  // for it because the cursor is at the end.
  while (!last) {
    if (budget.PartsLeft <= 0) {
      part->KeepRest(cursor);
      return;
    }
    part = Add();
    --budget.PartsLeft;
    part->FParseSubparts = first->FParseSubparts;
    part->SetHeader(HeaderFrom(cursor, false, boundary, part->FHeaderEnded));
    last = part->ParseBodyFrom(cursor, boundary, false, budget);
  }
}

// ---------------------------------------------------------------------------
// Content

const TStringList& TEmailMsgPart::FGetRawText() {
  // An empty raw text beside a filled cache means the content was set in decoded form; it is
  // encoded here the first time somebody needs the raw lines. If the codec refuses, the decoded
  // text itself becomes the raw text, so the content is not lost.
  if (FRawText.Empty() && !FDecodedTextNoSubpartsCache.empty()) {
    TMIMEDecoderClass decoder = Decoder();
    if (decoder->IsBinaryKind()) {
      FRawText.SetText(FDecodedTextNoSubpartsCache);
    } else if (!decoder->Encode(FDecodedTextNoSubpartsCache, FRawText)) {
      FRawText.SetText(FDecodedTextNoSubpartsCache);
    }
    SplitLineBreaks(FRawText);
  }
  return FRawText;
}

void TEmailMsgPart::SetRawText(const TStringList& lines) { SetRawText(TStringList(lines)); }

// The decoded cache has to go with the old lines: the decoding methods read it first and would go
// on giving the previous content.
void TEmailMsgPart::SetRawText(TStringList&& lines) {
  FRawText = std::move(lines);
  SplitLineBreaks(FRawText);
  FDecodedTextNoSubpartsCache.clear();
  BodyChanged();
}

// The answer has two meanings. When the codec is run it is the codec's success, and text taken
// from the cache counts as success. For lines passed on as they are, or a body written from the
// children, it tells whether the header named an encoding.
bool TEmailMsgPart::DecodeToStringList(TStringList& list, bool withChildren) {
  bool named = false;
  TMIMEDecoderClass decoder = Decoder(&named);
  if (withChildren && FChildren->Count() > 0) {
    list.Clear();
    WriteBody(list, true);
    return named;
  }
  if (!FRawText.Empty() && decoder->IsBinaryKind()) {
    list = FRawText;
    return named;
  }
  bool answer = true;
  if (FDecodedTextNoSubpartsCache.empty()) answer = decoder->Decode(FRawText, FDecodedTextNoSubpartsCache);
  list.SetText(FDecodedTextNoSubpartsCache);
  return answer;
}

std::string TEmailMsgPart::DecodedLinesText() {
  if (!FRawText.Empty() && Decoder()->IsBinaryKind()) return FRawText.Text();
  if (FDecodedTextNoSubpartsCache.empty()) Decoder()->Decode(FRawText, FDecodedTextNoSubpartsCache);
  return TextAsLines(FDecodedTextNoSubpartsCache);
}

// Appends to stream and does not clear it. The decoded text is taken from the cache when there is
// one. When the codec fails, the raw text is appended instead and the answer is false.
bool TEmailMsgPart::DecodeToStream(std::string& stream, bool withChildren) {
  bool named = false;
  TMIMEDecoderClass decoder = Decoder(&named);
  if (withChildren && FChildren->Count() > 0) {
    TStringList body;
    WriteBody(body, true);
    stream += body.Text();
    return named;
  }
  if (!FDecodedTextNoSubpartsCache.empty()) {
    stream += FDecodedTextNoSubpartsCache;
    return true;
  }
  if (decoder->IsBinaryKind()) {
    stream += FRawText.Text();
    return named;
  }
  // Decoded into a local string first, so that output of a failed attempt does not stay in the
  // cache and pass for the part's content.
  std::string decoded;
  if (!decoder->Decode(FRawText, decoded)) {
    stream += FRawText.Text();
    return false;
  }
  // Kept once, in the cache: a large part's decoded text is not held twice.
  FDecodedTextNoSubpartsCache = std::move(decoded);
  stream += FDecodedTextNoSubpartsCache;
  return named;
}

bool TEmailMsgPart::EncodeFromStringList(const TStringList& lines, bool reparse) {
  return EncodeLines(lines, nullptr, reparse);
}

bool TEmailMsgPart::EncodeFromStringList(TStringList&& lines, bool reparse) {
  return EncodeLines(lines, &lines, reparse);
}

bool TEmailMsgPart::EncodesIntoParts() const {
  return FHeader != nullptr && (FHeader->IsMultipart() || FHeader->IsRfc822Attachment());
}

bool TEmailMsgPart::KeepsDecodedText() const {
  return !EncodesIntoParts() && !Decoder()->IsBinaryKind();
}

// Stores decoded text without encoding it; FGetRawText does that when raw lines are needed. The
// text comes by value, so even a copy of this part's own cache survives ClearForEncoding, which
// empties the cache before the new text is put in.
bool TEmailMsgPart::EncodeDecodedText(std::string text) {
  bool named = false;
  ClearForEncoding(named);
  FDecodedTextNoSubpartsCache = std::move(text);
  return named;
}

bool TEmailMsgPart::SendsBodyLinesAsTheyAre() const {
  return !EncodesIntoParts() && !FRawText.Empty() && Decoder()->IsBinaryKind();
}

// The lines are moved out before ClearForEncoding, which would empty them, and that call also
// drops the checksums of the old content. Afterwards the part has no text, so a caller that gets
// true must put the lines back into FRawText, as AddBodyLines and InsertIntoBodyLines do.
bool TEmailMsgPart::TakeBodyLinesSentAsTheyAre(TStringList& body) {
  if (!SendsBodyLinesAsTheyAre()) return false;
  body = std::move(FRawText);
  bool named = false;
  ClearForEncoding(named);
  return true;
}

// On success the added list is left empty. On false neither the part nor the list has changed, so
// the caller can add the lines by decoding and encoding instead.
bool TEmailMsgPart::AddBodyLines(TStringList& added, bool atTop) {
  TStringList body;
  if (!TakeBodyLinesSentAsTheyAre(body)) return false;
  if (atTop) {
    // The growing index keeps the order: with "x" and "y" added to "a", the body becomes "x", "a"
    // and then "x", "y", "a".
    for (int i = 0; i < added.Count(); ++i) body.Insert(i, added[i]);
  } else {
    body.AddStrings(added);
  }
  added.Clear();
  FRawText = std::move(body);
  SplitLineBreaks(FRawText);
  return true;
}

// Inserts text at a byte offset counted in the body's lines joined by CR LF, touching just the
// line it falls into. With the lines "abc" and "de", which start at 0 and 5, offset 3 is the end
// of the first line, 5 the start of the second and 9 the place behind the last CR LF. Offset 4
// lies between CR and LF and is refused, as is 10.
bool TEmailMsgPart::InsertIntoBodyLines(std::size_t at, std::string_view text) {
  if (!SendsBodyLinesAsTheyAre()) return false;
  // The line the text goes into (Count() past the last line's CR LF), and
  // where in it; every line must end where Text() ends it.
  int line = -1;
  std::size_t offset = 0;
  std::size_t start = 0;
  // The loop goes on after the line is found, because an item with a break inside anywhere would
  // make the offsets wrong. Every refusal happens before the body is taken, so false leaves the
  // part unchanged.
  for (int i = 0; i < FRawText.Count(); ++i) {
    const std::string& item = FRawText[i];
    if (FindLineBreak(item) != std::string::npos) return false;
    if (line < 0 && at <= start + item.size()) {
      line = i;
      offset = at - start;
    } else if (line < 0 && at == start + item.size() + 1) {
      return false;
    }
    start += item.size() + 2;
  }
  if (line < 0) {
    if (at != start) return false;
    line = FRawText.Count();
  }
  // The text from the line's start to its CR LF splits as it would within
  // the whole text: the line before it ends with a CR LF.
  std::string piece;
  TStringList pieces;
  if (line < FRawText.Count()) {
    const std::string& item = FRawText[line];
    piece.reserve(item.size() + text.size() + 2);
    // With "x\r\ny" put at offset 1 of "abc", the piece is "ax\r\nybc\r\n" and splits into "ax"
    // and "ybc"; the first replaces the old line and the second is inserted behind it. It is built
    // before the lines are moved out, since item refers to one of them.
    piece.append(item, 0, offset).append(text).append(item, offset).append("\r\n");
  } else {
    piece.assign(text);
  }
  pieces.SetText(piece);
  TStringList body;
  TakeBodyLinesSentAsTheyAre(body);
  if (line < body.Count()) {
    if (pieces.Empty()) {
      body.Delete(line);
    } else {
      body.SetString(line, pieces[0]);
      for (int i = 1; i < pieces.Count(); ++i) body.Insert(line + i, pieces[i]);
    }
  } else {
    body.AddStrings(pieces);
  }
  FRawText = std::move(body);
  return true;
}

// Empties the part for new content and gives the codec to use. The stored checksum must be reset
// to 0, or CheckSum would go on returning the value of the old content. The children are left
// alone; EncodeLines frees them itself when it parses anew.
TMIMEDecoderClass TEmailMsgPart::ClearForEncoding(bool& named) {
  TEmailMsg* msg = FCollection ? FCollection->Msg() : nullptr;
  if (msg != nullptr) msg->ClearCheckSums();
  FCheckSum = 0;
  FDecodedTextNoSubpartsCache.clear();
  FRawText.Clear();
  BodyChanged();
  return Decoder(&named);
}

// When movable is set it is the same list as lines, and it may be emptied. The list must not be
// this part's own raw text, because ClearForEncoding empties that before the lines are read.
bool TEmailMsgPart::EncodeLines(const TStringList& lines, TStringList* movable, bool reparse) {
  const auto take = [&]() -> TStringList {
    if (movable != nullptr) return std::move(*movable);
    return lines;
  };
  bool named = false;
  TMIMEDecoderClass decoder = ClearForEncoding(named);
  // Here the lines become raw text as they stand, without being encoded, and are parsed for parts
  // with a new budget. The old children go first, since the parse adds new ones to the collection.
  if ((reparse && FParseSubparts) || EncodesIntoParts()) {
    FreeChildrenAndHeaders();
    TStringList copy = take();
    SplitLineBreaks(copy);
    TMimeTextCursor cursor(copy);
    TMimeParseBudget budget;
    ParseBodyFrom(cursor, {}, true, budget);
  } else if (decoder->IsBinaryKind()) {
    FRawText = take();
    SplitLineBreaks(FRawText);
  } else {
    FDecodedTextNoSubpartsCache = lines.Text();
  }
  return named;
}

// The order matters: the headers are collected while the parts still exist, then the parts are
// destroyed, and the headers are deleted last, because a part's destructor still asks its header
// for its owner.
void TEmailMsgPart::FreeChildrenAndHeaders() {
  // Every header below this part, each once; the one it shares with this
  // part stays.
  std::vector<TEmailHeader*> headers;
  // Starting the set with this part's own header keeps it from being deleted along with the first
  // child that shares it, and the set keeps a header shared further down from being deleted twice.
  std::unordered_set<TEmailHeader*> seen{FHeader};
  std::vector<TEmailMsgPart*> pending;
  for (int i = 0; i < FChildren->Count(); ++i) pending.push_back(FChildren->Items(i));
  while (!pending.empty()) {
    TEmailMsgPart* part = pending.back();
    pending.pop_back();
    if (part->FHeader != nullptr && seen.insert(part->FHeader).second) headers.push_back(part->FHeader);
    for (int i = 0; i < part->FChildren->Count(); ++i) pending.push_back(part->FChildren->Items(i));
  }
  TEmailMsg* msg = FCollection ? FCollection->Msg() : nullptr;
  FChildren = std::make_unique<TEmailMsgPartCollection>(msg, this);
  for (TEmailHeader* header : headers) delete header;
}

bool TEmailMsgPart::WriteTo(TStringList& lines, bool withAttachments) {
  return WritePart(lines, withAttachments, true);
}

bool TEmailMsgPart::WriteTo(TJoinedLines& text, bool withAttachments) {
  return WritePart(text, withAttachments, true);
}

template <class TLines>
bool TEmailMsgPart::WritePart(TLines& lines, bool withAttachments, bool withHeader) {
  // A part without a boundary line (the only part of a single-part body, an
  // attached message's body) writes none: an empty line here would grow the
  // message by one line at every save.
  const auto boundaryLine = [this](auto& to) {
    if (!FBoundaryText.empty()) to.Add(FBoundaryText);
  };
  if (FChildren->Count() > 0 && FHeader != nullptr && FHeader->IsTransferEncoded()) {
    // The first child shares this part's header and writes it. That header
    // was read as it stands, before the body was decoded, so it goes before
    // the encoded body and not into it: encoded, it would change at every
    // save ("=" becoming "=3D", then "=3D3D").
    TEmailMsgPart* first = FChildren->Items(0);
    // True when the first child would be the one to write the shared header. It is then written
    // here, in front of the encoded body, and the child is told to leave it out. An attached
    // message's first child has a header of its own, which belongs to the body and is encoded with
    // it.
    const bool sharedHeader = first->FHeader == FHeader && first->HasOwnHeader();
    const auto encodedBody = [&](auto& to) {
      TStringList body;
      WriteChildrenAndBody(body, withAttachments, !sharedHeader);
      // Children and text are written into a list of their own and encoded together. The delimiter
      // line is added after that and stays unencoded, because it belongs to the level above, whose
      // parse must find it.
      EncodeLinesInPlace(Decoder(), body);
      SplitLineBreaks(body);
      to.AddStrings(body);
      boundaryLine(to);
    };
    if (sharedHeader || (withHeader && HasOwnHeader()))
      WriteHeaderSection(lines, *FHeader, HeaderSection(), encodedBody);
    else
      encodedBody(lines);
    return true;
  }
  const auto body = [&](auto& to) {
    WriteChildrenAndBody(to, withAttachments, true);
    boundaryLine(to);
  };
  if (withHeader && HasOwnHeader())
    WriteHeaderSection(lines, *FHeader, HeaderSection(), body);
  else
    body(lines);
  return true;
}

// Gathers how the header was read, so that WriteHeaderSection can write it back the same way:
// whether an empty line ended it, whether it was an envelope, whether the message's text was
// edited since, and which delimiter may follow it directly.
THeaderSection TEmailMsgPart::HeaderSection() const {
  THeaderSection how;
  how.Ended = FHeaderEnded;
  how.Envelope = FHeaderEnvelope;
  const TEmailMsg* msg = FCollection != nullptr ? FCollection->Msg() : nullptr;
  how.Edited = msg != nullptr && msg->WasTextEdited();
  // A header shared with the parent was read in the parent's section, which
  // this part's delimiter does not end.
  if (Parent() == nullptr || Parent()->FHeader != FHeader) how.Delimiter = FBoundaryText;
  return how;
}

bool TEmailMsgPart::WriteBody(TStringList& lines, bool withAttachments) {
  return WriteChildrenAndBody(lines, withAttachments, true);
}

template <class TLines>
bool TEmailMsgPart::WriteChildrenAndBody(TLines& lines, bool withAttachments,
                                         bool firstWithHeader) {
  // The children come before the part's own raw lines, because in a parsed container those lines
  // are the epilogue. Leaving out a header applies to the first child alone, the one that can
  // share it with this part.
  for (int i = 0; i < FChildren->Count(); ++i)
    FChildren->Items(i)->WritePart(lines, withAttachments, i > 0 || firstWithHeader);
  if (!withAttachments && FHeader != nullptr && FHeader->IsAttachment()) {
    lines.Add(kEncodedAttachmentSnip);
    lines.Add("");
  } else if (!withAttachments && FHeader != nullptr && FHeader->IsInlineAttachment()) {
    lines.Add(kInlineAttachmentSnip);
    lines.Add("");
  } else {
    lines.AddStrings(FGetRawText());
  }
  return true;
}

namespace {

bool IsTextPart(TEmailHeader* header) {
  return header != nullptr && (header->IsTextPlain() || header->IsTextHtml());
}

// An empty target takes over the list instead of copying its lines; a filled one gets them added
// at the end.
void AppendLines(TStringList& lines, TStringList&& more) {
  if (lines.Empty())
    lines = std::move(more);
  else
    lines.AddStrings(more);
}

}  // namespace

// Adds the text as a reader would see it, with HTML converted to plain text. The answer tells
// whether this part itself is a text part; what the descendants added does not count.
bool TEmailMsgPart::AppendPlainText(TStringList& lines, bool withDescendants) {
  const bool isText = IsTextPart(FHeader);
  if (isText) {
    TStringList content;
    bool appended = false;
    if (Decoder()->IsBinaryKind()) {
      content = FGetRawText();
    } else {
      // What DecodeToStream without children gives, read where it lies: in
      // the decoded cache, or (when the codec fails) the raw text.
      std::string undecoded;
      if (FDecodedTextNoSubpartsCache.empty()) {
        std::string decoded;
        if (Decoder()->Decode(FRawText, decoded))
          FDecodedTextNoSubpartsCache = std::move(decoded);
        else
          undecoded = FRawText.Text();
      }
      const std::string_view text = FDecodedTextNoSubpartsCache.empty()
                                        ? std::string_view(undecoded)
                                        : std::string_view(FDecodedTextNoSubpartsCache);
      // Adding directly is possible for plain text alone, since HTML has to be converted as a list
      // of its own first. A sorted list also goes the longer way through content.
      if (!FHeader->IsTextHtml() && !lines.Empty() && !lines.Sorted()) {
        // Its lines moved in behind the others, not copied there.
        lines.AddText(text);
        appended = true;
      } else {
        content.SetText(text);
      }
    }
    if (!appended) {
      if (FHeader->IsTextHtml()) HtmlLinesToPlainText(content);
      AppendLines(lines, std::move(content));
    }
  }
  if (withDescendants)
    for (int i = 0; i < FChildren->Count(); ++i) FChildren->Items(i)->AppendPlainText(lines, true);
  return isText;
}

// Returns this part's text with HTML converted, or an empty string when it is no text part. The
// flag becomes true when the result is also what DecodedLinesText would give, so a caller can use
// it for both; it stays false for converted HTML and for raw text returned after a failed
// decoding.
std::string TEmailMsgPart::OwnPlainText(bool* alsoDecodedLines) {
  if (alsoDecodedLines != nullptr) *alsoDecodedLines = false;
  if (!IsTextPart(FHeader)) return {};
  // DecodeToStream without children, with the codec looked up once and the
  // decoded cache read where it lies.
  std::string text;
  bool decodedLines = false;
  const TMIMEDecoderClass decoder = Decoder();
  if (decoder->IsBinaryKind()) {
    // Read before FGetRawText is called, since that call may fill FRawText from the cache and
    // change the answer.
    decodedLines = !FRawText.Empty();
    text = FGetRawText().Text();
  } else if (!FDecodedTextNoSubpartsCache.empty()) {
    decodedLines = true;
    text = TextAsLines(FDecodedTextNoSubpartsCache);
  } else {
    std::string decoded;
    if (decoder->Decode(FRawText, decoded)) {
      FDecodedTextNoSubpartsCache = std::move(decoded);
      decodedLines = true;
      text = TextAsLines(FDecodedTextNoSubpartsCache);
    } else {
      text = FRawText.Text();
    }
  }
  // The conversion of a text reads it in the lines SetText would cut.
  if (FHeader->IsTextHtml()) return HtmlToPlainText(text);
  if (alsoDecodedLines != nullptr) *alsoDecodedLines = decodedLines;
  return text;
}

bool TEmailMsgPart::AppendDecodedText(TStringList& lines, bool withDescendants) {
  const bool isText = IsTextPart(FHeader);
  if (isText) {
    std::string decoded;
    DecodeToStream(decoded, false);
    TStringList content;
    content.SetText(decoded);
    AppendLines(lines, std::move(content));
  }
  if (withDescendants)
    for (int i = 0; i < FChildren->Count(); ++i) FChildren->Items(i)->AppendPlainText(lines, true);
  return isText;
}

// The raw lines are made first because the cache may hold the only copy of the content, as after
// EncodeDecodedText; clearing it right away would empty the part.
void TEmailMsgPart::ClearCaches() {
  FGetRawText();
  FDecodedTextNoSubpartsCache.clear();
  FImageRefCache.reset();
  for (int i = 0; i < FChildren->Count(); ++i) FChildren->Items(i)->ClearCaches();
}

// Adds up the bytes of the raw lines without their line breaks and without the children: "abc" and
// "de" give 5.
std::int64_t TEmailMsgPart::RawSize() const {
  std::int64_t size = 0;
  for (int i = 0; i < FRawText.Count(); ++i) size += static_cast<std::int64_t>(FRawText[i].size());
  return size;
}

int TEmailMsgPart::MaxLineLength(bool decoded) {
  TStringList decodedLines;
  if (decoded) DecodeToStringList(decodedLines, false);
  const TStringList& lines = decoded ? decodedLines : FRawText;
  std::size_t longest = 0;
  for (int i = 0; i < lines.Count(); ++i) longest = std::max(longest, lines[i].size());
  return static_cast<int>(longest);
}

// A stored 0 stands for "not computed yet". When DecodeToStream answers false, 0 is returned
// without being kept, so the next call tries again. Attachments, and inline ones that are not
// attached messages, get their sum marked as cstImage before it is stored.
std::uint32_t TEmailMsgPart::CheckSum() {
  if (FCheckSum != 0) return FCheckSum;
  std::string content;
  if (!DecodeToStream(content, true)) return 0;
  std::uint32_t sum = CheckSumOfStream(content);
  if (FHeader != nullptr &&
      (FHeader->IsAttachment() || (FHeader->IsInlineAttachment() && !FHeader->IsRfc822Attachment())))
    SetCheckSumType(cstImage, sum);
  FCheckSum = sum;
  return sum;
}

// ---------------------------------------------------------------------------
// TEmailMsgPartCollection

TEmailMsgPartCollection::TEmailMsgPartCollection(TEmailMsg* msg, TEmailMsgPart* parent)
    : FMsg(msg), FParent(parent) {}

// The parts are destroyed here, while the collection's members still exist, because a part's
// destructor asks its collection for the message.
TEmailMsgPartCollection::~TEmailMsgPartCollection() {
  for (auto& part : FParts) part.reset();
}

// An index out of range gives null, so Items(0) can be asked of an empty collection. The
// collection keeps ownership of the part.
TEmailMsgPart* TEmailMsgPartCollection::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return FParts[static_cast<std::size_t>(index)].get();
}

int TEmailMsgPartCollection::IndexOf(const TEmailMsgPart* part) const {
  for (int i = 0; i < Count(); ++i)
    if (FParts[static_cast<std::size_t>(i)].get() == part) return i;
  return -1;
}

TEmailMsgPart* TEmailMsgPartCollection::Add() {
  return Insert(Count());
}

// The index is brought into range and not refused: with two parts, -1 inserts at the front and 9
// at the end. The new part has no header until the caller sets one.
TEmailMsgPart* TEmailMsgPartCollection::Insert(int index) {
  index = std::clamp(index, 0, Count());
  auto part = std::make_unique<TEmailMsgPart>(this);
  TEmailMsgPart* added = part.get();
  FParts.insert(FParts.begin() + index, std::move(part));
  return added;
}

void TEmailMsgPartCollection::AddExisting(std::unique_ptr<TEmailMsgPart> part) {
  if (!part) return;
  part->FCollection = this;
  TEmailMsgPart* added = part.get();
  FParts.push_back(std::move(part));
  // Runs after the part has its collection, because the header's message and level are found
  // through it.
  added->PlaceHeaders();
}

// Gives the part with its whole subtree to the caller, or null when it is not directly in this
// collection. The link to the collection is cut, so the part does not refer to a collection that
// may be gone before it.
std::unique_ptr<TEmailMsgPart> TEmailMsgPartCollection::Extract(TEmailMsgPart* part) {
  const int index = IndexOf(part);
  if (index < 0) return nullptr;
  std::unique_ptr<TEmailMsgPart> taken = std::move(FParts[static_cast<std::size_t>(index)]);
  FParts.erase(FParts.begin() + index);
  taken->FCollection = nullptr;
  return taken;
}

// Returns the replaced part, which now belongs to the caller. When the index is out of range or
// part is null, the answer is null and the collection is unchanged; a part passed in is then
// destroyed with the parameter.
std::unique_ptr<TEmailMsgPart> TEmailMsgPartCollection::SetItem(int index,
                                                                std::unique_ptr<TEmailMsgPart> part) {
  if (index < 0 || index >= Count() || !part) return nullptr;
  std::unique_ptr<TEmailMsgPart> old = std::move(FParts[static_cast<std::size_t>(index)]);
  old->FCollection = nullptr;
  part->FCollection = this;
  FParts[static_cast<std::size_t>(index)] = std::move(part);
  FParts[static_cast<std::size_t>(index)]->PlaceHeaders();
  return old;
}

void TEmailMsgPartCollection::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  // The last part carries the closing delimiter. With delimiters "--b", "--b" and "--b--",
  // deleting the third hands "--b--" to the second, so the level still ends as closed. Deleting
  // one further up needs no such step.
  if (index == Count() - 1 && index > 0)
    FParts[static_cast<std::size_t>(index) - 1]->FBoundaryText =
        FParts[static_cast<std::size_t>(index)]->FBoundaryText;
  std::unique_ptr<TEmailMsgPart> gone = std::move(FParts[static_cast<std::size_t>(index)]);
  FParts.erase(FParts.begin() + index);
  gone.reset();
}

bool TEmailMsgPartCollection::RemovePart(TEmailMsgPart* part) {
  const int index = IndexOf(part);
  if (index >= 0) {
    Delete(index);
    return true;
  }
  for (auto& item : FParts)
    if (item->FChildren->RemovePart(part)) return true;
  return false;
}

// Visits a part before its children and the children before the next sibling, and stops at the
// first part the test returns. The test gives the part to report, so it need not be the one it was
// called with.
TEmailMsgPart* TEmailMsgPartCollection::FindFirst(const TPartTest& test, TEmailHeader* header) const {
  for (const auto& item : FParts) {
    if (TEmailMsgPart* found = test(item.get(), header)) return found;
    if (TEmailMsgPart* found = item->FChildren->FindFirst(test, header)) return found;
  }
  return nullptr;
}

// Applies one repair method of the header over the tree. The result is collected without ending
// the loop, so a change in one part does not keep the later ones from being repaired.
bool TEmailMsgPartCollection::RepairNames(bool (TEmailHeader::*repair)()) {
  bool changed = false;
  for (auto& item : FParts) {
    if (item->FHeader != nullptr && (item->FHeader->*repair)()) changed = true;
    // An attached message reaches the reader as its sender wrote it (its
    // signature covers its parts' headers too).
    if (item->FHeader != nullptr && item->FHeader->IsRfc822Attachment()) continue;
    if (item->FChildren->RepairNames(repair)) changed = true;
  }
  return changed;
}

bool TEmailMsgPartCollection::FixMultilineNames() {
  return RepairNames(&TEmailHeader::FixMultilineNames);
}

bool TEmailMsgPartCollection::FixNameLengths() {
  return RepairNames(&TEmailHeader::FixNameLengths);
}

bool TEmailMsgPartCollection::CleanNames() {
  return RepairNames(&TEmailHeader::CleanNames);
}

// Looks through this whole level before going deeper, so an alternative part close to the top wins
// over one nested in an earlier sibling. Attached messages are neither returned nor entered, as
// their text is not this message's.
TEmailMsgPart* TEmailMsgPartCollection::FindAlternative() const {
  auto attached = [](const TEmailMsgPart* part) {
    return part->FHeader != nullptr && part->FHeader->IsRfc822Attachment();
  };
  for (const auto& item : FParts)
    if (!attached(item.get()) && item->FHeader != nullptr && item->FHeader->IsMultipartAlternative())
      return item.get();
  for (const auto& item : FParts)
    if (!attached(item.get()))
      if (TEmailMsgPart* found = item->FChildren->FindAlternative()) return found;
  return nullptr;
}

int TEmailMsgPartCollection::Depth() const {
  return FParent ? FParent->Level() + 1 : 0;
}

// The part that gets this header does not delete it: its destructor merely detaches it.
// FreeChildrenAndHeaders deletes the headers of the parts it removes.
TEmailHeader* TEmailMsgPartCollection::NewHeader() const {
  return new TEmailHeader(FMsg);
}

// Reads a header section at the cursor into a new header, which stays empty when the first line
// there is no header line. The ended flag goes back to the part, since writing needs it to tell
// whether an empty line followed.
TEmailHeader* TEmailMsgPartCollection::HeaderFrom(TMimeTextCursor& cursor, bool envelope,
                                                  const std::string& boundary,
                                                  bool& ended) const {
  TEmailHeader* header = NewHeader();
  TStringList lines;
  ended = cursor.TakeHeaderLines(lines, envelope, boundary);
  header->ParseLines(lines, false, envelope);
  return header;
}

// ---------------------------------------------------------------------------
// Walks of the tree

namespace {

bool WithinAttachedMessage(const TEmailMsgPart* part) {
  for (const TEmailMsgPart* up = part->Parent(); up != nullptr; up = up->Parent())
    if (up->Header() != nullptr && up->Header()->IsRfc822Attachment()) return true;
  return false;
}

}  // namespace

// Fills in just what is still null, so the caller sets both pointers to null before the first
// call, and the first match in tree order stays. The part's children are tested before one of them
// is entered, and the descent stops once both are found.
void FindTextParts(TEmailMsgPart* part, TEmailMsgPart*& plain, TEmailMsgPart*& html) {
  if (part == nullptr) return;
  TEmailHeader* header = part->Header();
  if (header != nullptr && header->IsInline() && !header->IsAttachment() &&
      !header->IsRfc822Attachment() && !WithinAttachedMessage(part) && !header->IsMultipart()) {
    if (plain == nullptr && header->IsTextPlain())
      plain = part;
    else if (html == nullptr && header->IsTextHtml())
      html = part;
  }
  TEmailMsgPartCollection& children = part->Children();
  for (int i = 0; i < children.Count(); ++i) {
    TEmailMsgPart* child = children.Items(i);
    TEmailHeader* childHeader = child->Header();
    // An attached message is the sender's mail, not this one's text: what
    // is added to the text must never land inside it.
    if (childHeader == nullptr || childHeader->IsAttachment() ||
        childHeader->IsRfc822Attachment() || WithinAttachedMessage(child))
      continue;
    if (plain == nullptr && childHeader->IsTextPlain()) plain = child;
    if (html == nullptr && childHeader->IsTextHtml()) html = child;
    if (plain == nullptr || html == nullptr) FindTextParts(child, plain, html);
  }
}

void CollectContentLocations(TEmailMsgPart* part, TStringList& list) {
  if (part == nullptr) return;
  std::string location;
  if (part->Header() != nullptr && part->Header()->GetValue("Content-Location", location)) {
    // Blanks are taken out so that an address broken up by them in the header can be compared with
    // the one used in the text.
    location.erase(std::remove(location.begin(), location.end(), ' '), location.end());
    list.Add(location);
  }
  for (int i = 0; i < part->Children().Count(); ++i)
    CollectContentLocations(part->Children().Items(i), list);
}

// Combines the header flags of the whole subtree, such as the missing end boundary that
// ParseBodyFrom records on a single part. A header shared by two parts is read twice, which does
// not change the result of an OR.
std::uint32_t CollectPartHeaderFlags(TEmailMsgPart* part) {
  if (part == nullptr) return 0;
  std::uint32_t flags = part->Header() != nullptr ? part->Header()->GetFlags() : 0;
  for (int i = 0; i < part->Children().Count(); ++i)
    flags |= CollectPartHeaderFlags(part->Children().Items(i));
  return flags;
}

}  // namespace halvorn
