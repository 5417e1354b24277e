// Changes of a message's MIME tree: text parts added where a body has none,
// plain and HTML alternatives, conversion to plain text, wrapping the
// message as an attachment of a new one, and the body-structure flags.
//
// Every change keeps the part objects that stay in the tree (a caller may
// hold the text parts it asked for while it adds the other kind) and leaves
// each multipart level with a delimiter after every part and the closing
// delimiter after the last, so the text written back parses as the tree in
// memory.
#include "message/body_restructuring.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/app/log.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/random_texts.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "message/email_msg.h"
#include "message/readable_texts.h"

namespace halvorn {

namespace {

constexpr const char* kRestructuringContentType = "Content-Type";
constexpr const char* kTransferEncoding = "Content-Transfer-Encoding";
constexpr const char* kDisposition = "Content-Disposition";
constexpr const char* kDefaultPlainType = "text/plain; charset=\"iso-8859-1\"";
constexpr const char* kEightBit = "8bit";

std::string NewBoundary(const char* prefix) {
  return prefix + RandomPrintable(kRandomBoundaryChars);
}

// A text that is not plain ASCII: 8-bit bytes, or the escapes of an ISO
// 2022 charset (ISO-2022-JP is 7-bit, and unreadable as ASCII).
bool HasEightBitBytes(const TStringList& lines) {
  for (int i = 0; i < lines.Count(); ++i)
    for (const char c : lines[i])
      if (static_cast<unsigned char>(c) > 127 || c == '\x1B') return true;
  return false;
}

// Removes every entry of the name.
void RemoveField(TEmailHeader* header, const char* name) {
  while (header->SetValue(name, "")) {
  }
}

// A header value as stored (folds kept); empty when absent.
std::string RawValue(TEmailHeader* header, const char* name) {
  std::string value;
  if (header != nullptr) header->GetRawValue(name, value, false);
  return value;
}

// Sets the value, or removes the field for an empty one.
void PutField(TEmailHeader* header, const char* name, const std::string& value) {
  if (value.empty())
    RemoveField(header, name);
  else
    header->SetValue(name, value);
}

// The header of a new empty text part.
TEmailHeader* NewTextHeader(const TEmailMsgPartCollection& level, bool html) {
  TEmailHeader* header = level.NewHeader();
  header->SetValue(kRestructuringContentType,
                   html ? "text/html; charset=\"us-ascii\"" : "text/plain; charset=\"us-ascii\"");
  header->SetValue(kTransferEncoding, "7bit");
  return header;
}

// A text of 8-bit bytes is labelled with the charset of the part it was
// made from (iso-8859-1 when that names none) and sent as 8bit; a pure
// ASCII text keeps the new part's labels.
void LabelEightBitText(TEmailHeader* header, const TStringList& lines, TEmailMsgPart* source,
                       const char* type) {
  if (!HasEightBitBytes(lines)) return;
  std::string charset;
  if (source == nullptr || source->Header() == nullptr || !source->Header()->GetCharset(charset) ||
      charset.empty())
    charset = kDefaultEightBitCharset;
  header->SetValue(kRestructuringContentType, type);
  header->SetParam(kRestructuringContentType, "charset", charset);
  header->SetValue(kTransferEncoding, kEightBit);
}

// Every part of the level followed by the delimiter, the last by the
// closing one.
void SetDelimiters(TEmailMsgPartCollection& level, const std::string& delimiter) {
  for (int i = 0; i < level.Count(); ++i)
    level.Items(i)->SetBoundaryText(i + 1 < level.Count() ? delimiter : delimiter + "--");
}

// The header's type with every "text/html" (in any case) made "text/plain".
// The rest of the value keeps its case: a boundary parameter is
// case-sensitive, and lowering it would part the header from the
// delimiter lines.
std::string PlainTypeOf(TEmailHeader* header) {
  std::string type;
  if (header != nullptr) header->GetRawValue(kRestructuringContentType, type, true);
  constexpr std::string_view kHtmlType = "text/html";
  constexpr std::string_view kPlainType = "text/plain";
  const std::string lower = LowerCase1252(type);
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = lower.find(kHtmlType); at != std::string::npos;
       at = lower.find(kHtmlType, from)) {
    result.append(type, from, at - from);
    result += kPlainType;
    from = at + kHtmlType.size();
  }
  result.append(type, from);
  return result.empty() ? std::string(kDefaultPlainType) : result;
}

// The part's plain text (with descendants), tidied.
TStringList TidiedPlainText(TEmailMsgPart* part) {
  TStringList lines;
  if (part != nullptr) part->AppendPlainText(lines, true);
  NormalizeLines(lines);
  return lines;
}

bool IsHtmlBody(TEmailHeader* header) {
  return header != nullptr && header->IsTextHtml() && !header->IsAttachment();
}

bool IsPlainBody(TEmailHeader* header) {
  return header != nullptr && header->IsTextPlain() && !header->IsAttachment();
}

// Adds a new empty text part to a multipart level whose header is
// `levelHeader`: at index 1, an HTML part at 2 behind a text part there.
TEmailMsgPart* AddToLevel(TEmailMsg& msg, TEmailMsgPartCollection& level, TEmailHeader* levelHeader,
                          bool html) {
  if (level.Count() == 0 || levelHeader == nullptr) return nullptr;
  std::string delimiter = levelHeader->GetBoundary();
  if (delimiter.empty()) {
    if (!levelHeader->SetBoundary(NewBoundary(html ? kPlainSplitPrefix : kPlainIntoLevelPrefix)))
      return nullptr;
    delimiter = levelHeader->GetBoundary();
    if (delimiter.empty()) return nullptr;
  }
  msg.BodyEdited();
  int index = 1;
  if (html) {
    TEmailMsgPart* second = level.Items(1);
    if (second != nullptr && second->Header() != nullptr && second->Header()->IsTextType() &&
        !second->Header()->IsAttachment())
      index = 2;
  }
  TEmailMsgPart* part = level.Insert(index);
  part->SetHeader(NewTextHeader(level, html));
  part->SetRawText(TStringList{""});
  SetDelimiters(level, delimiter);
  return part;
}

// A new multipart/alternative group at index 1 of the top level, holding
// only its preamble.
TEmailMsgPart* NewAlternativeGroup(TEmailMsgPartCollection& top, const std::string& topDelimiter) {
  const std::string boundary = NewBoundary(kNewAlternativeGroupPrefix);
  TEmailHeader* header = top.NewHeader();
  header->SetValue(kRestructuringContentType,
                   "multipart/alternative;\r\n\tboundary=\"" + boundary + "\"");
  TEmailMsgPart* group = top.Insert(1);
  group->SetHeader(header);
  group->SetBoundaryText(topDelimiter);
  TEmailMsgPart* preamble = group->Children().Add();
  preamble->SetHeader(header, false);
  preamble->SetRawText(TStringList{""});
  preamble->SetBoundaryText("--" + boundary);
  return group;
}

// Moves the first top-level text part of the kind (not an attachment) into
// the group, at its end.
void MoveIntoGroup(TEmailMsgPartCollection& top, TEmailMsgPart* group, bool html) {
  for (int i = 0; i < top.Count(); ++i) {
    TEmailMsgPart* part = top.Items(i);
    if (part == group || part->IsPreamble()) continue;
    if (html ? IsHtmlBody(part->Header()) : IsPlainBody(part->Header())) {
      group->Children().AddExisting(top.Extract(part));
      return;
    }
  }
}

// Makes a single-part message a multipart message of a preamble, the old
// body and a new empty text part.
TEmailMsgPart* SplitSinglePart(TEmailMsg& msg, bool html) {
  TEmailHeader* top = msg.GetHeader();
  TEmailMsgPartCollection& parts = msg.GetParts();
  if (parts.Count() == 0) return nullptr;
  TEmailMsgPart* old = parts.Items(0);
  // The body lines as they stand, before the part's header changes the
  // codec that would rebuild them.
  old->FGetRawText();
  const bool alternative = top->IsTextType() && !top->IsAttachment();
  const std::string boundary = NewBoundary(html ? kHtmlSplitPrefix : kPlainSplitPrefix);
  msg.BodyEdited();

  TEmailHeader* bodyHeader = parts.NewHeader();
  PutField(bodyHeader, kRestructuringContentType, RawValue(top, kRestructuringContentType));
  PutField(bodyHeader, kTransferEncoding, RawValue(top, kTransferEncoding));
  PutField(bodyHeader, kDisposition, RawValue(top, kDisposition));
  if (old->Header() == top) {
    old->SetHeader(bodyHeader);
  } else {
    // An attached message: its part carries the inner message's header, so
    // a new part with the kept values holds it, as a parse would build it.
    std::unique_ptr<TEmailMsgPart> inner = parts.Extract(old);
    TEmailMsgPart* holder = parts.Add();
    holder->SetHeader(bodyHeader);
    holder->Children().AddExisting(std::move(inner));
  }

  top->SetValue(kRestructuringContentType,
                std::string(alternative ? "multipart/alternative" : "multipart/mixed") +
                    "; boundary=\"" + boundary + "\"");
  RemoveField(top, kTransferEncoding);
  RemoveField(top, kDisposition);

  TEmailMsgPart* preamble = parts.Insert(0);
  preamble->SetHeader(top);
  preamble->SetRawText(TStringList{kSplitPreamble, ""});

  TEmailMsgPart* added = parts.Insert(html && alternative ? 2 : 1);
  added->SetHeader(NewTextHeader(parts, html));
  added->SetRawText(TStringList{""});
  SetDelimiters(parts, "--" + boundary);
  return added;
}

// Whether any part of the level is sealed (a part's own check looks at the
// levels above it and at the message's header too).
bool AnySealedAt(TEmailMsgPartCollection& level) {
  for (int i = 0; i < level.Count(); ++i)
    if (level.Items(i)->IsSealed()) return true;
  return false;
}

// The first top-level text part of the kind that MoveIntoGroup would take.
TEmailMsgPart* FirstTopLevelBody(TEmailMsgPartCollection& top, bool html) {
  for (int i = 0; i < top.Count(); ++i) {
    TEmailMsgPart* part = top.Items(i);
    if (part->IsPreamble()) continue;
    if (html ? IsHtmlBody(part->Header()) : IsPlainBody(part->Header())) return part;
  }
  return nullptr;
}

// A message whose whole body went (a file that was all of it, deleted): the
// body becomes one empty text part under the top header.
TEmailMsgPart* EmptyBodyAsText(TEmailMsg& msg, bool html) {
  TEmailHeader* top = msg.GetHeader();
  TEmailMsgPartCollection& parts = msg.GetParts();
  msg.BodyEdited();
  top->SetValue(kRestructuringContentType,
                html ? "text/html; charset=\"us-ascii\"" : "text/plain; charset=\"us-ascii\"");
  top->SetValue(kTransferEncoding, "7bit");
  RemoveField(top, kDisposition);
  TEmailMsgPart* part = parts.Add();
  part->SetHeader(top);
  part->SetRawText(TStringList{""});
  return part;
}

// A signed or encrypted part reaches the reader byte for byte: no text part
// is added into its level, none is split off it, and none is made its
// alternative. Such a message gets a part beside the seal instead
// (AddTextPartBesideSeal), when the notice needs one.
TEmailMsgPart* AddTextPart(TEmailMsg& msg, bool html) {
  TEmailHeader* top = msg.GetHeader();
  TEmailMsgPartCollection& parts = msg.GetParts();
  if (!top->IsMultipart()) {
    if (parts.Count() == 0) return EmptyBodyAsText(msg, html);
    if (AnySealedAt(parts)) return nullptr;
    return SplitSinglePart(msg, html);
  }
  // The top level itself sealed (multipart/signed, multipart/encrypted):
  // its preamble shares the top header.
  if (parts.Count() > 0 && parts.Items(0)->IsSealed()) return nullptr;

  if (top->IsMultipartAlternative()) {
    if (AnySealedAt(parts)) return nullptr;
    for (int i = 0; i < parts.Count(); ++i) {
      TEmailHeader* header = parts.Items(i)->Header();
      if (header == nullptr || parts.Items(i)->IsPreamble()) continue;
      if (html ? IsHtmlBody(header) : header->IsTextPlain()) return nullptr;
    }
    return AddToLevel(msg, parts, top, html);
  }

  for (int i = 1; i < parts.Count(); ++i) {
    TEmailMsgPart* group = parts.Items(i);
    if (group->Header() == nullptr || group->Header()->IsRfc822Attachment() ||
        !group->Header()->IsMultipartAlternative())
      continue;
    TEmailMsgPartCollection& children = group->Children();
    if (group->IsSealed() || AnySealedAt(children)) return nullptr;
    for (int c = 0; c < children.Count(); ++c) {
      TEmailHeader* header = children.Items(c)->Header();
      if (header == nullptr || children.Items(c)->IsPreamble()) continue;
      if (html ? header->IsTextHtml() : header->IsTextPlain()) return nullptr;
    }
    return AddToLevel(msg, children, group->Header(), html);
  }

  const std::string topDelimiter = top->GetBoundary();
  if (topDelimiter.empty()) return nullptr;
  // The text part the new group takes in must not be sealed itself (a
  // clear-signed body): it would become one of two alternatives.
  if (TEmailMsgPart* moved = FirstTopLevelBody(parts, !html); moved != nullptr && moved->IsSealed())
    return nullptr;
  msg.BodyEdited();
  TEmailMsgPart* group = NewAlternativeGroup(parts, topDelimiter);
  TEmailMsgPart* added = nullptr;
  if (html) {
    MoveIntoGroup(parts, group, false);
    added = AddToLevel(msg, group->Children(), group->Header(), true);
  } else {
    added = AddToLevel(msg, group->Children(), group->Header(), false);
    MoveIntoGroup(parts, group, true);
  }
  SetDelimiters(group->Children(), group->Header()->GetBoundary());
  SetDelimiters(parts, topDelimiter);
  return added;
}

// The message's own restructuring at the end of every parse.
class TMessageRestructuring : public TBodyRestructuring {
 public:
  void EnsureTextPart(TEmailMsg& msg) override { msg.EnsureTextPart(); }
  void AnalyzeTextParts(TEmailMsg& msg) override { msg.AnalyzeTextParts(); }
};

}  // namespace

std::shared_ptr<TBodyRestructuring> MessageBodyRestructuring() {
  static const std::shared_ptr<TBodyRestructuring> restructuring =
      std::make_shared<TMessageRestructuring>();
  return restructuring;
}

// ---------------------------------------------------------------------------
// Structure flags

void TEmailMsg::AnalyzeTextParts() {
  TMsgGuard guard(FLock);
  TBodyFlags flags;
  if (!FParsed) {
    FBodyFlags = flags;
    return;
  }
  TEmailHeader* top = FHeader;
  TEmailMsgPartCollection& parts = *FParts;
  flags.TopIsPlainText = top->IsTextPlain();
  // A text/html child sets the HTML flag, else a text/plain one the plain
  // flag.
  auto setBy = [&](TEmailMsgPart* part) {
    TEmailHeader* header = part->Header();
    if (header == nullptr) return;
    if (header->IsTextHtml())
      flags.HasHtmlPart = true;
    else if (header->IsTextPlain())
      flags.HasPlainPart = true;
  };
  if (top->IsMultipartMixed()) {
    flags.NoAttachments = true;
    for (int i = 0; i < parts.Count(); ++i) {
      TEmailMsgPart* part = parts.Items(i);
      TEmailHeader* header = part->Header();
      if (header == nullptr) continue;
      if (header->IsAttachment()) flags.NoAttachments = false;
      if (!part->IsPreamble() && header->IsMultipartAlternative()) {
        flags.IsAlternative = true;
        flags.HasHtmlPart = false;
        flags.HasPlainPart = false;
        for (int c = 0; c < part->Children().Count(); ++c) setBy(part->Children().Items(c));
      }
    }
    if (flags.IsAlternative) {
      FBodyFlags = flags;
      return;
    }
  }
  if (top->IsMultipart()) {
    flags.IsAlternative = top->IsMultipartAlternative();
    for (int i = 0; i < parts.Count(); ++i) setBy(parts.Items(i));
  } else {
    for (int i = 0; i < parts.Count(); ++i) {
      flags.HasHtmlPart = false;
      flags.HasPlainPart = false;
      setBy(parts.Items(i));
    }
    if (parts.Count() == 1 && !flags.HasPlainPart && !top->IsAttachment() && !top->IsTextHtml() &&
        !top->IsMultipart())
      flags.HasPlainPart = true;
  }
  FBodyFlags = flags;
}

// ---------------------------------------------------------------------------
// Text parts

TEmailMsgPart* TEmailMsg::EnsureTextPart() {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  std::string type;
  if (FHeader->GetValueUpToSemicolon(kRestructuringContentType, type) &&
      SameText1252(type, "message/partial"))
    return nullptr;
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  GetTextParts(plain, html);
  if (plain != nullptr || html != nullptr) return nullptr;
  return AddPlainTextPart();
}

TEmailMsgPart* TEmailMsg::AddMissingAlternative() {
  TMsgGuard guard(FLock);
  if (HasSealedPart()) return nullptr;
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  GetTextParts(plain, html);
  if (html != nullptr && plain == nullptr) return AddPlainTextAlternative();
  if (plain != nullptr && html == nullptr) return AddHtmlTextAlternative();
  if (plain == nullptr && html == nullptr && EnsureTextPart() != nullptr)
    return AddHtmlTextAlternative();
  return nullptr;
}

namespace {

// The outermost sealed part of the level and below; null when none.
TEmailMsgPart* OutermostSealed(TEmailMsgPartCollection& level, int depth) {
  for (int i = 0; i < level.Count(); ++i) {
    TEmailMsgPart* part = level.Items(i);
    if (part->IsSealed()) return part;
    if (depth < 64)
      if (TEmailMsgPart* inner = OutermostSealed(part->Children(), depth + 1)) return inner;
  }
  return nullptr;
}

// Makes the whole body one part of a new multipart/mixed body, beside a new
// empty text part (first or last). The old body's parts move as they are,
// their bytes and delimiters kept.
TEmailMsgPart* WrapWholeBody(TEmailMsg& msg, bool first) {
  TEmailHeader* top = msg.GetHeader();
  TEmailMsgPartCollection& parts = msg.GetParts();
  if (parts.Count() == 0) return nullptr;
  if (!top->IsMultipart() && (parts.Count() != 1 || parts.Items(0)->Header() != top))
    return nullptr;
  for (int i = 0; i < parts.Count(); ++i) parts.Items(i)->FGetRawText();
  const std::string boundary = NewBoundary(kPlainSplitPrefix);
  msg.BodyEdited();

  TEmailHeader* bodyHeader = parts.NewHeader();
  PutField(bodyHeader, kRestructuringContentType, RawValue(top, kRestructuringContentType));
  PutField(bodyHeader, kTransferEncoding, RawValue(top, kTransferEncoding));
  PutField(bodyHeader, kDisposition, RawValue(top, kDisposition));
  if (top->IsMultipart()) {
    // The old top level becomes the children of one part, its preamble
    // carrying that part's header as a parse would make it.
    std::vector<std::unique_ptr<TEmailMsgPart>> old;
    while (parts.Count() > 0) old.push_back(parts.Extract(parts.Items(0)));
    TEmailMsgPart* holder = parts.Add();
    holder->SetHeader(bodyHeader);
    for (std::unique_ptr<TEmailMsgPart>& part : old) {
      TEmailMsgPart* moved = part.get();
      holder->Children().AddExisting(std::move(part));
      if (moved->Header() == top) moved->SetHeader(bodyHeader, false);
    }
  } else {
    parts.Items(0)->SetHeader(bodyHeader);
  }
  top->SetValue(kRestructuringContentType, "multipart/mixed; boundary=\"" + boundary + "\"");
  RemoveField(top, kTransferEncoding);
  RemoveField(top, kDisposition);

  TEmailMsgPart* preamble = parts.Insert(0);
  preamble->SetHeader(top);
  preamble->SetRawText(TStringList{kSplitPreamble, ""});
  TEmailMsgPart* added = parts.Insert(first ? 1 : 2);
  added->SetHeader(NewTextHeader(parts, false));
  added->SetRawText(TStringList{""});
  SetDelimiters(parts, "--" + boundary);
  return added;
}

}  // namespace

TEmailMsgPart* TEmailMsg::AddTextPartBesideSeal(bool first) {
  TMsgGuard guard(FLock);
  CheckAccess("AddTextPartBesideSeal");
  EnsureParsedLocked();
  TEmailMsgPart* sealed = OutermostSealed(*FParts, 0);
  if (sealed == nullptr) return nullptr;
  TEmailMsgPart* added = nullptr;
  TEmailMsgPart* parent = sealed->Parent();
  // A sealed top level, or one sealed part that is the whole body.
  if (parent == nullptr && (FHeader->IsMultipart() ? sealed->Header() == FHeader || sealed->IsPreamble()
                                                   : true)) {
    added = WrapWholeBody(*this, first);
  } else {
    TEmailMsgPartCollection& level = parent != nullptr ? parent->Children() : *FParts;
    TEmailHeader* levelHeader = parent != nullptr ? parent->Header() : FHeader;
    const std::string delimiter = levelHeader != nullptr ? levelHeader->GetBoundary() : "";
    if (delimiter.empty()) return nullptr;
    BodyEdited();
    added = level.Insert(first ? 1 : level.Count());
    added->SetHeader(NewTextHeader(level, false));
    added->SetRawText(TStringList{""});
    SetDelimiters(level, delimiter);
  }
  if (added != nullptr) AnalyzeTextParts();
  return added;
}

namespace {

bool IsSignedHeader(TEmailHeader* header) {
  std::string type;
  return header != nullptr && header->GetValueUpToSemicolon(kRestructuringContentType, type) &&
         SameText1252(TrimText(type), "multipart/signed");
}

// The part and every part below it.
void AppendSubtree(TEmailMsgPart* part, std::vector<TEmailMsgPart*>& out) {
  out.push_back(part);
  for (int i = 0; i < part->Children().Count(); ++i) AppendSubtree(part->Children().Items(i), out);
}

// The signed content of a multipart/signed level: its first part that is
// no preamble.
int SignedContentIndex(TEmailMsgPartCollection& level) {
  for (int i = 0; i < level.Count(); ++i)
    if (!level.Items(i)->IsPreamble()) return i;
  return -1;
}

}  // namespace

bool TEmailMsg::TakeSealOff(TEmailMsgPart* part, std::vector<TEmailMsgPart*>& dropped) {
  TMsgGuard guard(FLock);
  CheckAccess("TakeSealOff");
  bool taken = false;
  // Nested multipart/signed parts above the part, the innermost first.
  for (TEmailMsgPart* above = part->Parent(); above != nullptr;) {
    TEmailMsgPart* next = above->Parent();
    if (IsSignedHeader(above->Header()) && above->Collection() != nullptr) {
      TEmailMsgPartCollection& level = *above->Collection();
      const int index = SignedContentIndex(above->Children());
      if (index >= 0) {
        std::unique_ptr<TEmailMsgPart> content =
            above->Children().Extract(above->Children().Items(index));
        content->SetBoundaryText(above->BoundaryText());
        std::vector<TEmailMsgPart*> freed{above};
        for (int i = 0; i < above->Children().Count(); ++i)
          AppendSubtree(above->Children().Items(i), freed);
        level.SetItem(level.IndexOf(above), std::move(content));
        dropped.insert(dropped.end(), freed.begin(), freed.end());
        BodyEdited();
        taken = true;
      }
    }
    above = next;
  }
  // A message that is itself multipart/signed: its signed content becomes
  // the whole body.
  if (IsSignedHeader(FHeader)) {
    TEmailMsgPartCollection& parts = *FParts;
    const int index = SignedContentIndex(parts);
    if (index < 0) return taken;
    std::unique_ptr<TEmailMsgPart> content = parts.Extract(parts.Items(index));
    TEmailHeader* own = content->Header();
    std::vector<TEmailMsgPart*> freed;
    while (parts.Count() > 0) {
      AppendSubtree(parts.Items(0), freed);
      parts.Extract(parts.Items(0));
    }
    PutField(FHeader, kRestructuringContentType, RawValue(own, kRestructuringContentType));
    PutField(FHeader, kTransferEncoding, RawValue(own, kTransferEncoding));
    PutField(FHeader, kDisposition, RawValue(own, kDisposition));
    if (content->Children().Count() > 0 && own != nullptr && own->IsMultipart()) {
      freed.push_back(content.get());
      while (content->Children().Count() > 0) {
        std::unique_ptr<TEmailMsgPart> child =
            content->Children().Extract(content->Children().Items(0));
        TEmailMsgPart* moved = child.get();
        parts.AddExisting(std::move(child));
        if (moved->Header() == own) moved->SetHeader(FHeader);
      }
    } else {
      content->SetBoundaryText("");
      content->SetHeader(FHeader);
      parts.AddExisting(std::move(content));
    }
    dropped.insert(dropped.end(), freed.begin(), freed.end());
    BodyEdited();
    taken = true;
  }
  if (taken) {
    ClearCheckSums();
    AnalyzeTextParts();
  }
  return taken;
}

TEmailMsgPart* TEmailMsg::AddPlainTextPart() {
  TMsgGuard guard(FLock);
  CheckAccess("AddPlainTextPart");
  EnsureParsedLocked();
  TEmailMsgPart* added = AddTextPart(*this, false);
  // The flags describe the structure as it stands, not as it was parsed.
  if (added != nullptr) AnalyzeTextParts();
  return added;
}

TEmailMsgPart* TEmailMsg::FAddHtmlTextPart() {
  TMsgGuard guard(FLock);
  CheckAccess("FAddHtmlTextPart");
  EnsureParsedLocked();
  TEmailMsgPart* added = AddTextPart(*this, true);
  if (added != nullptr) AnalyzeTextParts();
  return added;
}

TEmailMsgPart* TEmailMsg::AddPlainTextAlternative() {
  TMsgGuard guard(FLock);
  CheckAccess("AddPlainTextAlternative");
  TEmailMsgPart* plainSource = nullptr;
  TEmailMsgPart* htmlSource = nullptr;
  GetTextParts(plainSource, htmlSource);
  TStringList text;
  GetPlainText(text, false);
  NormalizeLines(text);
  TEmailMsgPart* part = AddPlainTextPart();
  if (part == nullptr) return nullptr;
  part->SetRawText(text);
  LabelEightBitText(part->Header(), text, htmlSource != nullptr ? htmlSource : plainSource,
                    "text/plain");
  BodyEdited();
  return part;
}

namespace {

// The charset the part's header names; empty when it names none.
std::string DeclaredCharsetOf(TEmailMsgPart* part) {
  std::string charset;
  if (part == nullptr || part->Header() == nullptr || !part->Header()->GetCharset(charset) ||
      IsUndeclaredCharset(charset))
    return {};
  return charset;
}

// The HTML text part made of a body's plain text, in `charset` (empty: none
// declared). ASCII goes as it is, in a part of us-ascii. Any other text is
// read in its charset and written in UTF-8 (`utf8`): escaped byte by byte,
// a multi-byte character would lose bytes to entities or, in ISO-2022-JP,
// have its bytes taken for "<" and "&".
void PlainLinesToHtmlPart(TStringList& text, const std::string& charset, bool& utf8) {
  utf8 = HasEightBitBytes(text);
  if (utf8) {
    std::string joined;
    for (int i = 0; i < text.Count(); ++i) {
      if (i > 0) joined += '\n';
      joined += text[i];
    }
    const std::string readable = TextAsUtf8(joined, charset);
    TStringList lines;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = readable.find('\n', start);
      lines.Add(readable.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    text = std::move(lines);
  }
  NormalizeLines(text);
  LinesToHtml(text, utf8);
  text.Insert(0, "<html><body>");
  text.Add("</body></html>");
}

}  // namespace

void TEmailMsg::PrepareHtmlAlternative() {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  GetTextParts(plain, html);
  FPreparedHtml.reset();
  if (plain == nullptr || html != nullptr) return;
  auto prepared = std::make_unique<TPreparedHtml>();
  GetPlainText(prepared->Plain, false);
  prepared->Charset = DeclaredCharsetOf(plain);
  prepared->Html = prepared->Plain;
  PlainLinesToHtmlPart(prepared->Html, prepared->Charset, prepared->Utf8);
  FPreparedHtml = std::move(prepared);
}

TEmailMsgPart* TEmailMsg::AddHtmlTextAlternative() {
  TMsgGuard guard(FLock);
  CheckAccess("AddHtmlTextAlternative");
  TEmailMsgPart* plainSource = nullptr;
  TEmailMsgPart* htmlSource = nullptr;
  GetTextParts(plainSource, htmlSource);
  TStringList text;
  GetPlainText(text, false);
  const std::string charset = DeclaredCharsetOf(plainSource);
  bool utf8 = false;
  // Worked out ahead from the same plain text: the same HTML.
  std::unique_ptr<TPreparedHtml> prepared = std::move(FPreparedHtml);
  if (prepared && prepared->Plain == text && prepared->Charset == charset) {
    text = std::move(prepared->Html);
    utf8 = prepared->Utf8;
  } else {
    PlainLinesToHtmlPart(text, charset, utf8);
  }
  TEmailMsgPart* part = FAddHtmlTextPart();
  if (part == nullptr) return nullptr;
  // The part says the charset of what it holds.
  if (utf8) {
    part->Header()->SetValue(kRestructuringContentType, "text/html");
    part->Header()->SetParam(kRestructuringContentType, "charset", "UTF-8");
    part->Header()->SetValue(kTransferEncoding, kEightBit);
  }
  part->SetRawText(std::move(text));
  BodyEdited();
  return part;
}

// ---------------------------------------------------------------------------
// Conversion to plain text

bool TEmailMsg::ConvertToPlainText() {
  // An attached message converts the message inside it; nesting is bounded
  // as the parse bounds it.
  static thread_local int depth = 0;
  if (depth >= kMaxMimeNesting) return false;
  struct TDepth {
    TDepth() { ++depth; }
    ~TDepth() { --depth; }
  } level;

  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  TEmailHeader* top = FHeader;
  TEmailMsgPartCollection& parts = *FParts;
  bool converted = false;

  if (top->IsTextPlain()) return false;

  // A type the parse read as multipart is converted part by part even when
  // "text/html" stands in it (in a boundary, say): taken for one HTML body,
  // its first part (the preamble) was converted and the type rewritten,
  // boundary included, so the saved text no longer split as the parts held.
  if (top->IsTextHtml() && !top->IsMultipart()) {
    const std::string type = PlainTypeOf(top);
    TEmailMsgPart* body = parts.Items(0);
    if (body == nullptr) return false;
    body->SetRawText(TidiedPlainText(body));
    top->SetValue(kRestructuringContentType, type);
    top->SetValue(kTransferEncoding, kEightBit);
    converted = true;
  } else if (top->IsMultipart()) {
    TEmailMsgPart* plain = nullptr;
    TEmailMsgPart* html = nullptr;
    GetTextParts(plain, html);
    TEmailMsgPart* alternative = parts.FindAlternative();
    if (alternative != nullptr) {
      TStringList body;
      std::string type;
      std::string encoding;
      if (plain != nullptr) {
        body = plain->FGetRawText();
        type = RawValue(plain->Header(), kRestructuringContentType);
        encoding = RawValue(plain->Header(), kTransferEncoding);
      } else if (html != nullptr) {
        body = TidiedPlainText(html);
        type = PlainTypeOf(html->Header());
        encoding = kEightBit;
      } else {
        GetPlainText(body, false);
        NormalizeLines(body);
        type = "text/plain";
        encoding = kEightBit;
      }
      if (alternative->Collection() == &parts && alternative == parts.Items(0)) {
        // The message itself is the alternative: it becomes a single part.
        while (parts.Count() > 1) parts.Delete(parts.Count() - 1);
        alternative->SetBoundaryText("");
      }
      alternative->FreeChildrenAndHeaders();
      alternative->SetRawText(body);
      PutField(alternative->Header(), kRestructuringContentType, type);
      PutField(alternative->Header(), kTransferEncoding, encoding);
      converted = true;
    } else if (html != nullptr) {
      const std::string type = PlainTypeOf(html->Header());
      html->SetRawText(TidiedPlainText(html));
      html->Header()->SetValue(kRestructuringContentType, type);
      html->Header()->SetValue(kTransferEncoding, kEightBit);
      converted = true;
    }
  } else if (top->IsRfc822Attachment()) {
    TStringList lines;
    GetRawTextLocked(lines, true);
    TStringList header;
    TStringList inner;
    int i = 0;
    for (; i < lines.Count() && !lines[i].empty(); ++i) header.Add(lines[i]);
    for (++i; i < lines.Count(); ++i) inner.Add(lines[i]);
    TEmailMsgRef temp = TEmailMsg::CreateContentOnly();  // a scratch message writes no file
    temp->SetRawMail(inner);
    if (!temp->ConvertToPlainText()) return false;
    TStringList rebuilt = std::move(header);
    rebuilt.Add("");
    TStringList convertedText;
    temp->GetRawText(convertedText, true);
    rebuilt.AddStrings(convertedText);
    SetRawMail(rebuilt);
    converted = true;
  } else {
    TEmailMsgPart* plain = nullptr;
    TEmailMsgPart* html = nullptr;
    GetTextParts(plain, html);
    TStringList body;
    std::string type = kDefaultPlainType;
    std::string encoding = kEightBit;
    if (plain != nullptr) {
      body = plain->FGetRawText();
      type = RawValue(plain->Header(), kRestructuringContentType);
      encoding = RawValue(plain->Header(), kTransferEncoding);
    } else if (html != nullptr) {
      body = TidiedPlainText(html);
      type = PlainTypeOf(html->Header());
    } else {
      GetPlainText(body, false);
      NormalizeLines(body);
    }
    while (parts.Count() > 1) parts.Delete(parts.Count() - 1);
    TEmailMsgPart* first = parts.Items(0);
    if (first == nullptr) return false;
    first->FreeChildrenAndHeaders();
    first->SetRawText(body);
    first->SetBoundaryText("");
    PutField(top, kRestructuringContentType, type);
    PutField(top, kTransferEncoding, encoding);
    converted = true;
  }
  if (converted) {
    ConvertedToPlain.store(true);
    BodyEdited();
    AnalyzeTextParts();
  }
  return converted;
}

// ---------------------------------------------------------------------------
// Wrapping

void TEmailMsg::WrapAsAttachment(bool withText, const std::string& introText) {
  TMsgGuard guard(FLock);
  const std::string boundary = NewBoundary(kWrappedMessagePrefix);
  TStringList old;
  GetRawTextLocked(old, true);

  // The old header without its Content-Type, Content-Transfer-Encoding and
  // Content-Disposition fields (continuation lines included); the new
  // Content-Type stands where the old one stood.
  const std::string contentType = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"";
  TStringList lines;
  bool placed = false;
  bool dropping = false;
  for (int i = 0; i < old.Count(); ++i) {
    const std::string& line = old[i];
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!dropping) lines.Add(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string name =
        colon == std::string::npos ? std::string() : TrimText(line.substr(0, colon));
    dropping = SameText1252(name, kRestructuringContentType) ||
               SameText1252(name, kTransferEncoding) || SameText1252(name, kDisposition);
    if (!dropping) {
      lines.Add(line);
    } else if (!placed && SameText1252(name, kRestructuringContentType)) {
      lines.Add(contentType);
      placed = true;
    }
  }
  if (!placed) lines.Add(contentType);

  TStringList text;
  TEmailMsgPart* plainSource = nullptr;
  if (!introText.empty()) {
    TStringList intro;
    intro.SetText(introText);
    text.AddStrings(intro);
  }
  if (withText) {
    TEmailMsgPart* htmlSource = nullptr;
    GetTextParts(plainSource, htmlSource);
    if (plainSource == nullptr) plainSource = htmlSource;
    TStringList plain;
    GetPlainText(plain, false);
    NormalizeLines(plain);
    text.AddStrings(plain);
  }
  std::string textType = "Content-Type: text/plain; charset=us-ascii";
  std::string textEncoding = "Content-Transfer-Encoding: 7bit";
  if (HasEightBitBytes(text)) {
    std::string charset;
    if (plainSource == nullptr || plainSource->Header() == nullptr ||
        !plainSource->Header()->GetCharset(charset) || charset.empty())
      charset = kDefaultEightBitCharset;
    textType = "Content-Type: text/plain; charset=\"" + charset + "\"";
    textEncoding = std::string("Content-Transfer-Encoding: ") + kEightBit;
  }

  lines.Add("");
  lines.Add(kWrapPreamble);
  lines.Add("");
  lines.Add("--" + boundary);
  lines.Add(textType);
  lines.Add(textEncoding);
  lines.Add("Content-Disposition: inline");
  lines.Add("");
  lines.AddStrings(text);
  lines.Add("");
  lines.Add("--" + boundary);
  lines.Add("Content-Type: message/rfc822");
  lines.Add(std::string("Content-Transfer-Encoding: ") +
            (HasEightBitBytes(old) ? kEightBit : "7bit"));
  lines.Add("Content-Disposition: attachment");
  lines.Add("");
  lines.AddStrings(old);
  lines.Add("--" + boundary + "--");

  FParseOnLoad = true;
  FCheckSums.clear();
  FUrlCache.reset();
  FWordCache.reset();
  FTestCache.reset();
  FUriDomains.reset();
  ParseLocked(lines);
  BodyEdited();
}

// ---------------------------------------------------------------------------
// Other changes

int TEmailMsg::ReplaceImageExternalRefs(const std::string& replacement) {
  TMsgGuard guard(FLock);
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  GetTextParts(plain, html);
  if (html == nullptr) return -1;
  return html->ReplaceImageExternalRefs(replacement);
}

void TEmailMsg::DoRemoveSenderInfo() {
  TMsgGuard guard(FLock);
  CheckAccess("DoRemoveSenderInfo");
  EnsureParsedLocked();
  RemoveField(FHeader, "From");
  RemoveField(FHeader, "Reply-To");
}

bool TEmailMsg::FixMultilineAttachmentNames() {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  return FParts->FixMultilineNames();
}

bool TEmailMsg::FixAttachmentNameLengths() {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  const bool top = FHeader->FixNameLengths();
  return FParts->FixNameLengths() || top;
}

bool TEmailMsg::CleanAttachmentNames() {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  const bool top = FHeader->CleanNames();
  return FParts->CleanNames() || top;
}

}  // namespace halvorn
