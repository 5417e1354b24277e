// The header of a message or of one MIME part: its lines as two parallel
// lists, names and values, in the order they stand in the text.
//
// TEmailHeader parses header lines and writes them back, hands out values
// unfolded and with their encoded words decoded (mime_words.h), changes
// values, reads and rewrites the parameters of "Content-Type" and
// "Content-Disposition", names and classifies attachments, and reads dates,
// character sets, addresses, Received lines, the last relay outside this
// computer and the mailing-list fingerprint. While it answers it records the
// anomalies it meets as flag bits (header_errors.h); the flags only grow, so
// a header that was never asked about its attachments carries no attachment
// flags.
//
// Texts are byte strings. A stored value is the text after the line's first
// ":", trimmed of blanks and control characters at both ends; a folded
// header keeps its continuation lines inside the value, each as CR LF and
// the continuation line with its leading blank. Unfolding (GetRawValue with
// unfold, and everything that decodes) drops each line break together with
// the blank or tab after it and puts nothing in its place: "Re: long" CR LF
// " subject" unfolds to "Re: longsubject". Checksums and stored features
// depend on that reading, so it is kept.
//
// Names are compared ignoring letter case; look-ups by name take the first
// entry of that name.
//
// Threads. Every operation takes the header's lock "EmailHeader_CS"
// (re-entrant) for its whole run, so callers on different threads may share
// a header. A message's lock comes before its headers' locks: a header never
// takes its owner's lock. What it needs of its owner is set on it by the
// owner (SetOwnerPlace), and its change notice takes no lock. A part header
// may read the top header while it holds its own lock, never the reverse.
//
// Failures. Absence is reported by the Boolean results and empty outputs;
// reads never raise on malformed input (an encoded word that does not decode
// stays as written). What does raise is the lock: ECriticalSectionException
// on a time-out, and EThreadAbandoned in an abandoned worker.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/string_list.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/date_time.h"
#include "message/email_address.h"
#include "message/header_errors.h"
#include "message/mailing_list.h"
#include "message/mime_decoders.h"
#include "message/received_line.h"

namespace halvorn {

class TEmailHeader;
// A node of the owner's MIME part tree; the header only hands it back.
class TEmailMsgPart;

// What a header needs of the message that owns it. The message implements
// it; a header may also have no owner.
class TEmailHeaderOwner {
 public:
  virtual ~TEmailHeaderOwner() = default;

  // Called by the header's constructor and destructor, without the header's
  // lock. The owner keeps the list of its headers under its own lock.
  virtual void RegisterHeader(TEmailHeader* header) = 0;
  virtual void UnregisterHeader(TEmailHeader* header) = 0;

  // The header's names or values changed. Called while the header holds its
  // lock, so it must take no lock (the message sets an atomic flag).
  virtual void HeaderChanged() noexcept = 0;
};

class TEmailHeader {
 public:
  // An empty header: no lines, flags 0, relay cache not computed. With an
  // owner it registers with it; the owner outlives its headers.
  explicit TEmailHeader(TEmailHeaderOwner* owner = nullptr);
  // Unregisters from the owner; a failure of that is logged and ignored.
  ~TEmailHeader();
  TEmailHeader(const TEmailHeader&) = delete;
  TEmailHeader& operator=(const TEmailHeader&) = delete;

  // -------------------------------------------------------------------------
  // The owner's side

  // Set by the owner when it builds its part tree, under its own lock: the
  // message's top header (null while unknown), the part that carries this
  // header (null for none) and that part's depth (0 for a direct part of the
  // message). The top header must outlive this header, as the owner frees
  // all its headers together.
  void SetOwnerPlace(TEmailHeader* top, TEmailMsgPart* part, int depth);

  // The owner; null for a header without one.
  TEmailHeaderOwner* GetMsg() const { return FMsg; }
  // The header has an owner and is its top header.
  bool IsTopHeader();
  // The part that carries this header; null when none does.
  TEmailMsgPart* GetOwnerPart();

  // The flag word (bits of THeaderError).
  std::uint32_t GetFlags();
  // Adds flags found by others: the MIME part reader adds
  // heMissingEndBoundary when it finds no boundary line.
  void AddFlags(std::uint32_t flags);

  // -------------------------------------------------------------------------
  // Parsing and writing

  // Empties both lists and clears the flags.
  void Clear();

  // Replaces the header by the header lines at the start of the list.
  // Leading empty lines are skipped; the header runs as IsHeaderSectionLine
  // says: to the first empty line, the end, or the first line that is
  // neither a field nor a continuation, which is the body's first line (a
  // sender that left out the empty line loses nothing). With `consume` the
  // leading empty lines, the header lines and an empty line after them are
  // removed from the list, which then holds only the body; without, the list
  // is left as it is. Continuation lines (beginning with a blank or tab,
  // after the first line) join the line before with CR LF, in one pass. An
  // mbox separator as the first line ("From x  Thu Aug 22 12:46:39 2002") is
  // kept as it stands and written back first, unless `keepLeadingLine` is
  // false (the headers of MIME parts, where a line of text begins the body).
  // False for an empty list, a list of empty lines only, a header ended by a
  // line of text, and a kept first line without ":".
  bool ParseLines(TStringList& lines, bool consume, bool keepLeadingLine = true);
  // No field and no kept first line.
  bool IsEmpty();
  // Splits the text into lines (at CR LF, CR or LF) and parses them,
  // consuming.
  bool ParseText(std::string_view text);
  // Reads the file's lines up to the first empty line (or its end) and
  // parses them; true whatever the parse answered. False when the file
  // cannot be read, and the header is then left unchanged.
  bool LoadFromFile(const std::string& path);
  // Appends the kept first line (see ParseLines), then one line per entry,
  // name ": " value, with a folded value split back into the lines it was
  // parsed from. With `asRead`, a field read in another form whose name and
  // value are unchanged is written as it was read (FAsRead): the message's
  // own text does so, so that mail nobody changed keeps its bytes.
  void WriteTo(TStringList& lines, bool asRead = false);
  // The same lines joined, a folded value's line breaks left in its line.
  void WriteTo(TJoinedLines& text, bool asRead = false);

  // -------------------------------------------------------------------------
  // Values

  // The index of the first entry of that name, or -1. The given name is
  // upper-cased, its first ":" becomes a blank and it is trimmed; a stored
  // name is compared whole ("Subject " with a blank before its colon does
  // not match "Subject").
  int IndexOfName(std::string_view name);
  // The stored value of the first entry of that name, unfolded when asked;
  // false and empty when there is none.
  bool GetRawValue(std::string_view name, std::string& value, bool unfold);
  // The raw value unfolded, with its encoded words decoded.
  bool GetValue(std::string_view name, std::string& value);
  // GetValue of each name, under one taking of the lock: `found` is called,
  // in the names' order, with the index and the value of each name the
  // header has. It must not call back into the header. Not `decoded`: the
  // values as GetRawValue unfolded gives them.
  void GetValues(std::span<const std::string_view> names,
                 const std::function<void(std::size_t, const std::string&)>& found,
                 bool decoded = true);
  // Names GetValues is asked for again and again, prepared for its walk
  // once (a constant of the caller's); the names' texts must outlive it.
  class TNameSet {
   public:
    explicit TNameSet(std::span<const std::string_view> names);

   private:
    friend class TEmailHeader;
    static constexpr std::size_t kAtOnce = 64;
    std::span<const std::string_view> FNames;
    std::array<std::uint32_t, kAtOnce> FKeys{};
    std::uint64_t FKeyBits = 0;
    std::uint64_t FAsGiven = 0;  // names that need no normalizing
  };
  void GetValues(const TNameSet& names,
                 const std::function<void(std::size_t, const std::string&)>& found,
                 bool decoded = true);
  // The unfolded raw value cut before its first ";", trimmed, decoded.
  bool GetValueUpToSemicolon(std::string_view name, std::string& value);
  // Sets the value of the first entry of that name (its stored name stays),
  // deletes that entry when the value is empty, or appends name and value
  // when there is none and the value is not empty. True when an entry of
  // that name existed. The name's first ":" becomes a blank and it is
  // trimmed. One trailing CR LF of the value (longer than one character) is
  // dropped; any other CR or LF of the value or the name that is not part of
  // a fold (CR LF and a blank or tab) becomes a blank, so no value can write
  // a header line or an end of header of its own.
  bool SetValue(std::string_view name, std::string_view value);

  // A parameter of a header ("charset" of "Content-Type"), from the raw
  // value (unfolded when asked). The value is split at ";" outside double
  // quotes (a backslash inside quotes escapes the next character), an empty
  // last piece dropped and every piece trimmed; the parameter is the first
  // piece "name=text" whose name equals the parameter name ignoring case,
  // with no blanks around "=". A leading and a trailing double quote of the
  // text are removed, and each one that is missing adds
  // heMalformedParameter; in a text that began with a quote, a backslash
  // before a backslash or a quote stands for that character. False when the
  // header is missing, its value does not contain the parameter name at
  // all, or the text is empty.
  bool GetRawParam(std::string_view headerName, std::string_view paramName, std::string& value,
                   bool unfold);
  // GetRawParam unfolded, with its encoded words decoded.
  bool GetDecodedParam(std::string_view headerName, std::string_view paramName, std::string& value);
  // Rewrites one parameter of the decoded value: the first matching piece is
  // replaced by paramName=value (the caller's spelling), appended when there
  // is none, or removed when the value is empty; the pieces are joined with
  // "; " and stored with SetValue, so the whole value is stored decoded and
  // unfolded afterwards. A value holding ";", a double quote, a blank or an
  // encoded word, with a control character at an end, or beginning with "?"
  // (which the "=" before it would make the start of an encoded word), is
  // written in double quotes (its own quotes and backslashes escaped) so
  // that it reads back whole. False when the header is missing.
  bool SetParam(std::string_view headerName, std::string_view paramName, std::string_view value);

  // GetValue of "Subject".
  bool GetSubject(std::string& subject);
  // ParseDateTime's flags (date_time.h) for the decoded "Date" value; the
  // date-time is first set to Now() and the zone to 0.
  std::uint16_t GetDate(TDateTime& date, TDateTime& zone);
  // The decoded "charset" parameter of "Content-Type"; "default" and false
  // when there is none.
  bool GetCharset(std::string& charset);

  // -------------------------------------------------------------------------
  // Content type, transfer encoding and boundary

  // True with GetValueUpToSemicolon of "Content-Type" when there is one;
  // otherwise false with "text/html" when IsTextHtml, "text/plain" when
  // IsTextPlain, else empty.
  bool GetContentType(std::string& type);

  // Tests of the lower-cased decoded "Content-Type". Without one they answer
  // false and add heMissingContentType, except as said.
  bool IsMultipart();             // contains "multipart"
  bool IsMultipartAlternative();  // its part before ";" contains "multipart/alternative"
  bool IsMultipartRelated();      // contains "multipart/related"
  bool IsMultipartMixed();        // contains "multipart/mixed"
  bool IsTextHtml();              // contains "text/html"
  // Contains "text"; else true, adding heCharsetWithoutText, when it
  // contains "charset". Without Content-Type: true (and the flag).
  bool IsTextType();
  // Contains "text/plain" or equals "text". Without Content-Type: true (and
  // the flag) for a direct part of the message, false without flag for a
  // deeper part or no part.
  bool IsTextPlain();

  // The "Content-Transfer-Encoding" value. Missing: "7bit", false, and
  // heMissingContentTransferEncoding. "7bit", "8bit" and "binary" (any case)
  // are handed out as written; any other value adds
  // heNonBinaryEncodingOfMultipart on a multipart header; "quoted-printable"
  // and "base64" are handed out as written and anything else is "binary"
  // with heUnknownContentTransferEncoding.
  bool GetTransferEncoding(std::string& encoding);
  // The codec of the part's body. With a transfer encoding: its codec
  // (DecoderForEncoding), true when there is one. Without: false, and
  // TBase64Decoder for a non-text attachment of an owned part header, the
  // TDefaultDecoder for everything else (text/plain, text/html, no owner,
  // the top header, neither attachment nor inline attachment, an attached
  // message). Never null.
  bool GetDecoderClass(TMIMEDecoderClass& decoder);
  // GetDecoderClass is true and its codec is not of the binary kind.
  bool IsTransferEncoded();

  // The boundary of a multipart body with "--" in front, from the raw
  // "Content-Type" unfolded (encoded words stay as written: a boundary is a
  // literal): the text after "boundary=" (letter case ignored); when
  // it begins with a double quote, up to the next one that no backslash
  // escapes (or the end), with the escapes undone (as SetParam writes it);
  // otherwise up to the first ";", trimmed. Empty when there is no
  // Content-Type, no "boundary=" or the boundary is empty.
  std::string GetBoundary();
  // Sets the "boundary" parameter of "Content-Type", first setting
  // "Content-Type" to "multipart/alternative" when it is missing. The
  // answer of SetParam; false, with "Content-Type" as it was (or missing
  // again), when GetBoundary would not give the boundary back or a header
  // that read as multipart no longer would (the value is stored decoded).
  bool SetBoundary(std::string_view boundary);

  // -------------------------------------------------------------------------
  // Attachments. "A leading part of a word" below means that the whole
  // lower-cased value, parameters included, stands at the start of the word:
  // "att" and "attachment" are leading parts of "attachment",
  // "attachment; filename=a.doc" is not.

  // When the owner's top header is not multipart and has a
  // "Content-Disposition", whether that value begins with "attachment"
  // decides for every header of the message. Otherwise this header's own
  // "Content-Disposition": a leading part of "attachment" is true, of
  // "inline" false, and any other value true with heUnspecifiedDisposition
  // (IsTextType is asked too, for its flags). Without one: a multipart or
  // text header is an attachment when it names one (GetAttachmentName);
  // anything else is.
  bool IsAttachment();
  // With an owner whose top header is known: true when that top header is
  // not multipart or its "Content-Disposition" is a leading part of
  // "inline". Otherwise this header's "Content-Disposition" up to and
  // including its first ";" (empty without one) contains "inline" (any
  // case); without one, not multipart and IsTextType.
  bool IsInline();
  // False for the top header, a multipart header, and in a message whose
  // top header is not multipart. Otherwise by "Content-Disposition": a
  // leading part of "inline" is true unless IsTextType; anything else, and
  // none, is false.
  bool IsInlineAttachment();
  // An attached message: the decoded "Content-Type" contains "rfc822", or
  // the "Name" of "Content-Type" or else the "FileName" of
  // "Content-Disposition" has an extension registered as such a type or one
  // of ".eml", ".nws", ".msg" (any case).
  bool IsRfc822Attachment();
  // IsRfc822Attachment for a header that a part carries; false without a
  // part and on any failure.
  bool IsRfc822Part();

  // The attachment's file name from the decoded "filename" of
  // "Content-Disposition", else from the decoded "name" of "Content-Type";
  // true when either names one. See GetAttachmentNameFromType.
  bool GetAttachmentName(std::string& name);
  // The name from one source ("name" of "Content-Type", "filename" of
  // "Content-Disposition", the "Content-ID" value): true when it is there,
  // else the name is "Attachment". The name is decoded once more
  // (DecodeEncodedWords, which trims it); without a "." it gets the
  // extension of its "Content-Type" when the MIME table knows one; every
  // character of < > ? * : | " / \ is dropped, each adding
  // heIllegalCharsInFileName.
  bool GetAttachmentNameFromType(std::string& name);
  bool GetAttachmentNameFromDisposition(std::string& name);
  bool GetAttachmentNameFromContentId(std::string& name);

  // Repairs of the attachment names, each over "FileName" of
  // "Content-Disposition" and "Name" of "Content-Type"; true when a name was
  // rewritten (SetParam). FixMultilineNames: a raw name holding CR LF is
  // written unfolded. FixNameLengths: trailing dots are removed. CleanNames:
  // ASCII characters that are no file-name characters (IsFileNameChar) are
  // removed, never a byte of 0x80 or above, and nothing in a charset whose
  // other bytes could look like ASCII (Shift-JIS, ISO-2022-JP, UTF-16 ...)
  // or in raw 8-bit text of no known charset. A repaired name is written in
  // the form it came in: an encoded word of its charset (Shift-JIS for
  // ISO-2022-JP, whose bytes the decoder converts), or its raw bytes; a
  // name whose words name several charsets, or that a repair would empty,
  // stays as it was.
  bool FixMultilineNames();
  bool FixNameLengths();
  bool CleanNames();

  // -------------------------------------------------------------------------
  // Addresses. Collections belong to the caller.

  // The addresses of the decoded "To" / "CC"; null when the header is
  // missing.
  std::unique_ptr<TEmailAddressCollection> GetTo();
  std::unique_ptr<TEmailAddressCollection> GetCC();
  // The decoded "TO" and then "CC" in one collection; null when both are
  // missing or empty.
  std::unique_ptr<TEmailAddressCollection> GetToAndCC();
  // The recipient-list score of GetToAndCC (TEmailAddressCollection); false
  // with a score of 0 when there is no collection.
  bool RecipientListScore(bool fewAddressesRule, double& score);
  // Adds the addresses of the first header of that name, unfolded but not
  // decoded, to the collection.
  void GetAddresses(std::string_view name, TEmailAddressCollection& addresses);
  // Appends the bare address of every address of "To", then "CC", then
  // "BCC"; an item without an address (a group's name, "undisclosed
  // recipients") adds nothing.
  void GetRecipients(TStringList& recipients);
  // The first address GetRecipients gives; false when there is none.
  bool GetFirstRecipient(std::string& recipient);
  // The decoded value of "From", "Reply-To", "X-Sender", "Sender" or
  // "X-ReturnPath" reduced to its bare address (NormalizeEmailAddress);
  // false when the header is missing.
  bool GetFromAddress(std::string& address);
  bool GetReplyToAddress(std::string& address);
  bool GetXSenderAddress(std::string& address);
  bool GetSenderAddress(std::string& address);
  bool GetXReturnPathAddress(std::string& address);
  // The five above at once, under one taking of the lock: for each field
  // whose bit is in `wanted` (kSenderAddressBit of its place) its address
  // and whether it is there, as its getter gives them; the others are left
  // as they are.
  enum TSenderAddressPlace : std::size_t { sapFrom, sapReplyTo, sapXSender, sapSender, sapXReturnPath };
  static constexpr std::size_t kSenderAddressCount = 5;
  static constexpr unsigned kSenderAddressBit(std::size_t place) { return 1u << place; }
  void GetSenderAddresses(unsigned wanted, std::string (&addresses)[kSenderAddressCount],
                          bool (&found)[kSenderAddressCount]);

  // -------------------------------------------------------------------------
  // Received lines. n counts Received headers: -1 the topmost (newest), -2
  // the one below it, 1 the bottom-most (oldest), 2 the one above it; 0 is
  // none.

  // CountHeader("Received").
  int ReceivedCount();
  // The number of entries of that name. Each one that stands below a header
  // of another name adds heReceivedOutOfOrder, unless its own stored name
  // is exactly "Return-Path" or "X-Message-Info".
  int CountHeader(std::string_view name);
  // The unfolded value of the n-th Received header; a value of a single line
  // that does not contain "Quor" adds heReceivedLineNotWraped.
  bool GetReceivedLine(int n, std::string& line);
  // Every Received value unfolded, from the top (n = -1, -2, ...), in one
  // pass, each as GetReceivedLine gives it (with its flag). Replaces the
  // list.
  void GetReceivedLines(std::vector<std::string>& lines);
  // The same values handed to `visit` one by one, in the same order and with
  // the same flags, without copies: each lasts only for its call. The calls
  // run under the header's lock; `visit` must not use this header.
  void ForEachReceivedValue(const std::function<void(const std::string&)>& visit);
  // The n-th Received line parsed; null when there is none. Its flags are
  // added to the header's.
  std::unique_ptr<TReceivedLine> CreateReceivedLine(int n);
  // The sending address of the n-th Received line (ReceivedFromIP).
  bool GetReceivedFromIP(int n, std::string& address);
  bool GetReceivedIP(int n, std::string& address) { return GetReceivedFromIP(n, address); }
  // ParseDateTime's flags for the last ";"-piece of the n-th Received line
  // that reads as a date (LastDatePart); the date-time is first set to
  // Now() and the zone to 0. kDateEmpty (2) when there is no such line.
  std::uint16_t GetReceivedDate(int n, TDateTime& date, TDateTime& zone);
  // The hour of the day, 0 to 24, of the topmost Received line that does not
  // contain "Quor" and whose date reads without kDateIrregular: the time of
  // day as written times 24, rounded half to even. -1 when there is none.
  int GetReceivedHour();
  int GetArrivalHour() { return GetReceivedHour(); }
  // The relay that handed the message to this computer's network: walking
  // the Received lines from the top (past a topmost line of the program's
  // own, beginning with "Quorvantis"), the first whose sending address is a
  // dotted number beginning with neither "127." nor "192.", whose from- and
  // by-hosts are not both web-mail relays, which is the bottom-most line or
  // whose from- and by-hosts share fewer than 3 leading labels, and whose
  // address is not this computer's. True with its n and address; false with
  // 0 and empty when none qualifies. The answer is kept until the lines
  // change (a new parse, SetValue, Clear); without Received lines nothing is
  // kept.
  bool GetLastExternalReceivedIP(int& index, std::string& address);
  // How often this thread has scanned a header's fields for the Received
  // lines (each Received accessor scans once). Tests bound the work of walks
  // over hostile headers with it, instead of timing them.
  static std::uint64_t ReceivedScansOnThisThread();
  // Some Received line, from the top, matches the web-mail relay host-name
  // shape as a whole line.
  bool HasHotmailReceivedHop();

  // -------------------------------------------------------------------------
  // Mailing lists

  // A new fingerprint of the decoded list headers and the subject.
  std::unique_ptr<TMailingList> GetMailingList();
  // LooksLikeMailingList of GetMailingList, asked while this header's lock
  // is held.
  bool IsKnownMailingList();

 private:
  // Every private member expects the lock to be held.
  // A change of the fields; the kept content-type and disposition answers
  // (and the change count the parts' answers are kept by) go only when
  // `typeFields`: the change may touch Content-Type or Content-Disposition.
  // The names' keys and the unfolded values are made again at the next
  // look-up unless `linesKept`: the caller has kept them in step.
  void ChangedLocked(bool typeFields = true, bool linesKept = false);
  void ClearLocked();
  int IndexOfNameLocked(std::string_view normalizedName) const;
  // FNameKeys, made first when they are not known.
  const std::vector<std::uint32_t>& NameKeysLocked() const;
  bool LookupValueLocked(std::string_view name, std::string& raw) const;
  bool GetRawValueLocked(std::string_view name, std::string& value, bool unfold);
  // GetValue with the lock already held.
  bool GetValueLocked(std::string_view name, std::string& value);
  // The unfolded form of the value at the index (an index of FValues).
  const std::string& UnfoldedValueLocked(int index);
  bool ContentTypeContains(std::string_view what, bool upToSemicolon);
  // The content-type and disposition predicates are asked many times per
  // part by every walk of the message; each answer is kept with the error
  // flags its finding set, and a repeated question sets those flags again
  // and answers without looking at the fields.
  enum TPredicate {
    prMultipart,
    prMultipartAlternative,
    prTextHtml,
    prTextPlain,
    prTextType,
    prAttachment,
    prInlineAttachment,
    prRfc822Attachment,
    prCount
  };
  // The kept answer of the predicate when it was found at this header's
  // present state and with the top header at `topStamp`; otherwise
  // `compute`'s, kept unless `compute` changed the header.
  template <class Compute>
  bool RememberedLocked(TPredicate which, std::uint64_t topStamp, Compute compute);
  // The top header's change count, for answers that depend on it; 0 when
  // this header is the top or has none.
  std::uint64_t TopStampLocked();
  // Forgets every kept answer and counts a change.
  void ForgetAnswersLocked();
  std::uint64_t ChangeCount();
  std::vector<int> ReceivedIndexesLocked() const;
  std::string TakeReceivedLocked(int entry);
  const std::string& ReceivedValueLocked(int entry);
  bool AttachmentName(int source, std::string& name);
  bool FixNames(int repair);
  bool AddressOf(std::string_view name, std::string& address);
  // The sender field at that place of FAddresses, found first when none is
  // known; under the lock.
  bool KnownAddressLocked(std::size_t place, std::string& address);
  // The sender fields AddressOf knows, in the order of FAddresses (and of
  // GetSenderAddresses).
  static constexpr std::string_view kSenderFields[kSenderAddressCount] = {
      "From", "Reply-To", "X-Sender", "Sender", "X-ReturnPath"};
  // Makes FAddresses the five fields, none found yet; the walk that finds
  // them follows at once.
  void StartKnownAddressesLocked();
  std::unique_ptr<TEmailAddressCollection> AddressesOf(std::string_view name);
  // The field's line as read (FAsRead), when it was read in another form
  // and its name and value are unchanged; `taken` counts the lines of each
  // key handed out by one write.
  using TAsReadTaken = std::map<std::string, std::size_t>;
  const std::string* AsReadLineLocked(int index, TAsReadTaken& taken) const;

  TMutexCriticalSection FLock{"EmailHeader_CS"};
  TEmailHeaderOwner* const FMsg;
  TStringList FNames;
  TStringList FValues;
  // A first line that is no field, kept as it stands.
  std::string FLeadingLine;
  // The fields read in another form than name + ": " + value (no blank or
  // several after the colon, blanks at the end), by name + NUL + value, in
  // the order read: a field whose name and value nobody changed is written
  // back as it came, so a message nobody meant to change stays byte for
  // byte the sender's.
  std::map<std::string, std::vector<std::string>> FAsRead;
  std::uint32_t FFlags = 0;
  // The unfolded form of each value that holds a line break (none for a
  // value that holds none: it is its own unfolded form), parallel to FValues
  // while FUnfoldedKnown; every change clears the mark.
  std::vector<std::optional<std::string>> FUnfolded;
  bool FUnfoldedKnown = false;
  // NameKey of each name, parallel to FNames while FNameKeysKnown; made by
  // the look-ups (hence mutable, under the lock) and forgotten with every
  // change.
  mutable std::vector<std::uint32_t> FNameKeys;
  mutable bool FNameKeysKnown = false;
  // The sender fields' values, made addresses as AddressOf is asked for
  // them; forgotten with every change.
  struct TKnownAddress {
    std::string_view Name;
    bool Found = false;
    bool Normalized = false;  // Address is the address, no longer the value
    std::string Address;
  };
  std::vector<TKnownAddress> FAddresses;
  // The answer of GetLastExternalReceivedIP, once known. A separate mark:
  // -1 is also the n of a topmost relay.
  bool FLastExternalKnown = false;
  int FLastExternalIndex = -1;
  std::string FLastExternalIP;
  struct TRememberedAnswer {
    bool Known = false;
    bool Answer = false;
    std::uint32_t Flags = 0;
    std::uint64_t TopStamp = 0;
  };
  std::array<TRememberedAnswer, prCount> FAnswers{};
  // Counts changes of the content-type and disposition fields and of the
  // owner's place.
  std::uint64_t FChangeCount = 0;
  // Set by the owner (SetOwnerPlace).
  TEmailHeader* FTop = nullptr;
  TEmailMsgPart* FPart = nullptr;
  int FPartDepth = 0;
};

// Whether a line belongs to a header section read line by line: a field
// (a name with no blank or control character inside it, blanks around it
// allowed, then ":"), a continuation of the line before (it begins with a
// blank or tab and is not the section's first line), or, as the first line
// where `envelope` allows it (a message's own header), an mbox separator
// beginning with "From ". The first line that is none of these, the empty
// line aside, ends the section and is the body's first line; an empty line
// ends it and belongs to neither.
bool IsHeaderSectionLine(std::string_view line, bool first, bool envelope);

// The header section at the head of a message's lines as the message's
// parse reads it (IsHeaderSectionLine from the first line on, an mbox
// separator allowed there): its lines are those before `end`; the body
// begins at `body`, after the empty line that ends the section, at the line
// of text that ends it, or at the end of the list.
void HeaderSectionOfLines(const TStringList& lines, int& end, int& body);

// Where the header of a message text ends at the latest: the position of its
// first empty line (lines end at CR LF, CR or LF, as TStringList::SetText
// reads them), so that the text before it holds the header lines with the
// line break of the last one (ParseLines may end the header sooner, at a
// line of text). 0 for a text that begins with a line break; npos when the text
// holds no empty line. The search may start at `from` when the text before
// it was searched already (a text read piece by piece): a break right at
// `from` is taken together with the one before it.
std::size_t HeaderTextEnd(std::string_view text, std::size_t from = 0);

// The unfolded form of a stored value: each line break (CR LF, CR or LF)
// is dropped with the one character after it. Linear in the value's length.
std::string UnfoldHeaderValue(std::string_view value);

// A value unfolded as mail readers show it (RFC 5322 2.2.3): each line break
// goes, the folding blank or tab after it stays ("Annual" CR LF " figures"
// reads "Annual figures"), but for the white space of a fold between two
// encoded words, which decoding ignores (RFC 2047 6.2). Names made from a
// subject (message files, backups) read it so.
std::string UnfoldFieldText(std::string_view value);

}  // namespace halvorn
