// TQuorUrl: the program's URL object, and with it the local link.
//
// A local link is how everything the program writes into a message, a report
// or a page leads back to the program itself: "http://127.0.0.1:" + the
// category-request port + "/" + command + "?" + the query pairs joined by "&"
// (the port is left out when it is 80, the "?" part when there are no pairs).
// A new TQuorUrl already is a local link without a command: a builder sets
// Document to the command, adds its pairs by name (SetValue) and takes
// GetUrl. The local web server reads links back with SetUrl and dispatches on
// Document (case counts), reading the pairs by name (Values).
//
// The object is a plain value: not thread-safe, copy it to hand it on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text/string_list.h"
#include "message/link_key.h"

namespace halvorn {

// The lines of the list are the query pairs, each name "=" value, in order.
// Names match ignoring case; SetValue replaces a name's line, and an empty
// value removes it.
class TQuorUrl : public TStringList {
 public:
  // Protocol "http", host "127.0.0.1" (LinkHostName), the category-request
  // port (6173 unless the settings say otherwise), everything else empty, no
  // pairs, and Signed set: a link the program writes.
  TQuorUrl();

  // The host is this machine: LocalHost (any case), 127.x.y.z or ::1. Only
  // then is a link signed; and a "LinkKey" pair is written only then, so the
  // old key never leaves the machine.
  bool IsLocalLinkHost() const;

  // Parses a URL, starting from protocol "http", port 80, every other field
  // empty, no pairs and Signed cleared (a URL read is not the program's to
  // vouch for):
  //  - the text after the first "?" (at most 9999 characters) is the query
  //    (SetQuery); the rest is parsed on;
  //  - "://" ends the protocol;
  //  - the rest is URL-decoded ("+" reads as a blank);
  //  - up to the first "/" lies the authority: "user:password@" when it holds
  //    an "@" (the first one), then the host, then ":" and the port (80 when
  //    the port is not a number; a ":" with no "/" after it and no number
  //    behind it leaves what follows for the document);
  //  - after the "/": the text after the last "/" is the document (at most
  //    999 characters) and the text before it the path; when nothing follows
  //    the last "/", that "/" is dropped and the whole text is the document.
  // Never fails: any text gives some URL; IsValid tells whether it had a
  // protocol and a host.
  //
  // `hostEndsAtAnyColon` reads the authority as other installations read it
  // for the checksums of body URLs, which are compared with theirs: the host
  // runs to the first ":" of the text even past a "/" ("http://a.com/x:y"
  // gives the host "a.com/x" and the document "y"), and the port to the next
  // "/". Only UrlWithoutScheme asks for it.
  void SetUrl(const std::string& text, bool hostEndsAtAnyColon = false);

  // Protocol "://" [user [":" password] "@"] host [":" port unless 80]
  // ["/" path] ["/" document], URL-encoded ("%" escapes for characters that
  // are not URL-safe and for "%" and "+"; ":", "/", "@" and "." stay), then
  // "?" + GetQuery when there are pairs. With only a password set, the
  // password stands before the "@".
  std::string GetUrl() const;

  // From the path on: path ["/" document], URL-encoded, then "?" + GetQuery
  // when there are pairs; a "/" is put in front unless the result begins with
  // one. Empty when all of it is empty.
  std::string GetRelativeUrl() const;

  // The pairs joined by "&": every character that is URL-safe and neither
  // "%", "&" nor "+" stays, every other one is written as "%" and two
  // upper-case hexadecimal digits, so any value reads back unchanged through
  // SetQuery and through other URL parsers. `keepPlus` writes "+" as it
  // stands: only the canonical form of body-URL checksums (UrlWithoutScheme)
  // asks for it, as those checksums are compared with other installations.
  // A Signed link to this machine leaves out any "LinkSig" and "LinkKey"
  // pairs it holds and ends with its own "LinkSig" (link_key.h) over Document
  // and the pairs written.
  std::string GetQuery(bool keepPlus = false) const;

  // GetUrl up to the signature: the text, and the signer fed with what it
  // signs when the link is signed (then the text ends with "LinkSig=" when
  // the signature is all that is missing). TLinkBatch puts them together.
  std::string GetUrlBeforeSignature(std::optional<TLinkSigner>& signer) const;

  // Replaces the pairs by the "&"-separated pieces of the text, each
  // URL-decoded ("+" reads as a blank); an empty last piece is dropped.
  void SetQuery(const std::string& text);

  // Copies the pairs and every field.
  void Assign(const TQuorUrl& other) { *this = other; }

  // Protocol and host are both set.
  bool IsValid() const;

  // What the host is: 4 empty; 3 beginning with "0x" (any case); 1 a dotted
  // IPv4 address (IsIPAddress, which also takes a single number that fits in
  // 32 bits); 2 a whole decimal number; 4 a name without "."; 0 an ordinary
  // host name.
  int HostKind() const;

  std::string Protocol;
  std::string User;
  std::string Password;
  std::string Host;
  std::int32_t Port;
  std::string Path;
  std::string Document;
  // The program writes this link and signs it (see GetQuery). Set by the
  // constructor, cleared by SetUrl; the link server sets it again only on a
  // link it derives from a request it has accepted.
  bool Signed = true;

 private:
  // GetQuery without the signature's digits: it ends with "LinkSig=" when
  // the link is signed, and `signer` is then made and fed.
  std::string QueryBeforeSignature(bool keepPlus, std::optional<TLinkSigner>& signer) const;
};

// Links whose signatures are made together (TLinkSigner::FinishEach): each
// Add takes a URL as it stands then, Finish answers the texts, the same as
// each URL's GetUrl at its Add would have given. For a builder that writes
// many links of one message at once. Not thread-safe; spent after Finish.
class TLinkBatch {
 public:
  TLinkBatch();
  void Add(const TQuorUrl& url);
  std::vector<std::string> Finish();

 private:
  std::vector<std::string> FTexts;
  std::vector<TLinkSigner> FSigners;
  std::vector<std::size_t> FSigned;  // the text each signer's signature ends
};

// Signatures put off until a builder has written all of its links, so that
// they are made together (TLinkSigner::FinishEachInto) however the links are
// written and wherever they go. While an object lives, the links its thread
// writes through LocalLink, LocalLinkOfViews, TLinkBatch and
// TEmailInfo::MakeDecodeLink carry a stand-in where their signature's digits
// go: as many characters, which no other text holds (they begin and end with
// the byte 1, which a link writes as "%01", and name this run of the
// program, the object and the link). Sign makes the signatures; Fill then writes the digits in
// place of the stand-ins, which leaves each text exactly as if its links had
// been signed at once. A builder fills every text that took a link before
// the text goes anywhere. Not thread-safe; an object made while another
// lives on the thread takes the links until it goes.
class TDeferredLinkSignatures {
 public:
  TDeferredLinkSignatures();
  ~TDeferredLinkSignatures();
  TDeferredLinkSignatures(const TDeferredLinkSignatures&) = delete;
  TDeferredLinkSignatures& operator=(const TDeferredLinkSignatures&) = delete;

  // The object that takes this thread's links, or null.
  static TDeferredLinkSignatures* Current();

  // Takes the signer and appends its stand-in to the text.
  void Defer(TLinkSigner&& signer, std::string& text);
  // Signs the signers taken since the last Sign.
  void Sign();
  // Writes the digits of each signed stand-in in the text; true when it
  // held any.
  bool Fill(std::string& text) const;
  // Fill of every line from `first` on.
  void Fill(TStringList& lines, int first) const;

  // The digits that mark this object's stand-ins.
  static constexpr std::size_t kMarkDigits = 22;

 private:
  char FMark[kMarkDigits];
  std::vector<TLinkSigner> FSigners;
  std::vector<char> FDigits;  // kSignatureDigits for each signer signed
  TDeferredLinkSignatures* FBefore;
};

// One query pair as GetQuery writes it: URL-encoded, with "&" written as
// "%26".
std::string UrlEncodeQueryPair(std::string_view pair);

// The local link of the command with its query pairs in the order given (a
// pair with an empty value is left out): "http://127.0.0.1:" + the
// category-request port + "/" + command + "?" + the pairs + "&LinkSig=" +
// their signature (link_key.h); the same text as a new TQuorUrl's GetUrl
// with that document and those pairs.
std::string LocalLink(const std::string& command,
                      std::initializer_list<std::pair<const char*, std::string>> pairs);
// LocalLink of values the caller holds: the link is made from them where they
// lie, without a copy of each. The same link as LocalLink.
std::string LocalLinkOfViews(std::string_view command,
                             std::initializer_list<std::pair<const char*, std::string_view>> pairs);

}  // namespace halvorn
