#include "processing/sending_actions.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/framework/test_list.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/random_texts.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/automatic_approvals.h"
#include "lists/qch/qch_client_socket.h"
#include "lists/qch/qch_msg.h"
#include "lists/qch/qch_records.h"
#include "message/accounts.h"
#include "message/body_restructuring.h"
#include "message/email_address.h"
#include "message/email_msg.h"
#include "message/msg_category.h"
#include "message/own_trace.h"
#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"

namespace halvorn {

namespace {

constexpr const char* kAddressKey = "Address";
constexpr const char* kSendingUserTextKey = "UserText";
constexpr const char* kSendToPendholdKey = "SendToPendhold";
constexpr const char* kSendFullTextKey = "SendFullText";
constexpr const char* kRcptToProperty = "RcptTo";
constexpr const char* kKeyProperty = "Key";
constexpr const char* kMailFromProperty = "MailFrom";
constexpr const char* kInvalidPrefix = "THIS ACTION IS INCOMPLETE/INVALID because ";
constexpr const char* kNoName = "has no name";
constexpr int kSendingExplanationLevel = 5;
// The deletion code of a message trashed to be deleted on its server too.
constexpr std::uint8_t kDeleteOnServer = 1;
// What a submission frame needs besides its text: its header, the record's
// fixed fields and the checksums (at most this many bytes each).
constexpr std::size_t kSubmitFrameReserve = 4096;
constexpr std::size_t kSubmitBytesPerCheckSum = 16;

// The lines of a text, blank ones dropped, each trimmed.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  std::vector<std::string> kept;
  for (int i = 0; i < lines.Count(); ++i) {
    std::string line = TrimText(lines[i]);
    if (!line.empty()) kept.push_back(std::move(line));
  }
  return kept;
}

// The envelope recipients of a forward: each address written in each line,
// bare, in order; a line that holds no valid address goes on as written, so the send
// thread reports it rather than the forward dropping it silently.
std::string ForwardRecipients(const std::string& address) {
  TStringList recipients;
  for (const std::string& line : NonEmptyLines(address)) {
    // Commas and semicolons separate addresses written on one line (a
    // settings value keeps several recipients so).
    std::string spaced = line;
    for (char& c : spaced)
      if (c == ',' || c == ';') c = ' ';
    TStringList found;
    ListEmailAddresses(spaced, found);
    if (found.Empty()) {
      recipients.Add(line);
      continue;
    }
    for (int i = 0; i < found.Count(); ++i) recipients.Add(NormalizeEmailAddress(found[i]));
  }
  return recipients.CommaText();
}

// The envelope sender of a forward or bounce of the message: the sending
// address of the remote account it came through (TRemoteAccount::
// SendingAddress); for mail that came through none, which the local ESMTP
// server took from the user's mail program, the sender that program gave.
// Empty when there is neither: the message is then not sent. `source`
// receives the account.
std::string EnvelopeSenderOf(TEmailMsg& msg, TRemoteAccountRef& source) {
  source = msg.GetSourceRemoteAccount();
  if (source) return source->SendingAddress();
  const std::string given = TrimText(msg.GetProperty(kMailFromProperty));
  return IsValidEmailAddress(given) ? given : std::string();
}

// The batch a forward or bounce stages in: the one its message is open in
// (the incoming processing run's), else one of its own that Commit commits.
class TSendingBatch {
 public:
  explicit TSendingBatch(TEmailMsg& msg) : FBatch(TMailStore::TBatch::Of(msg)) {
    if (FBatch == nullptr) FBatch = &FOwn.emplace(GetMailStore());
  }
  TMailStore::TBatch& operator*() { return *FBatch; }
  // Commits the batch of its own; the run's commits with the run. False
  // (logged) when that commit failed.
  bool Commit() {
    if (!FOwn) return true;
    const std::string error = FOwn->Commit();
    if (!error.empty()) Log(kRulesLogService, "Could not commit the e-mail's sending: " + error, 5, true);
    return error.empty();
  }

 private:
  std::optional<TMailStore::TBatch> FOwn;
  TMailStore::TBatch* FBatch;
};

// What a forward or bounce changes of the message before the store queues
// it, kept to be put back when the store refuses: the message then goes on
// through the rules as it came to the action. The header alone, or with
// `wholeText` the whole text (a bounce replaces the body), and the
// properties the actions set.
class TSendingUndo {
 public:
  TSendingUndo(TEmailMsg& msg, bool wholeText) : FMsg(msg), FWholeText(wholeText) {
    for (const char* name : {kRcptToProperty, kMailFromProperty, kPropSendingAccount, kPropSendTime})
      FProperties.emplace_back(name, msg.GetProperty(name));
    TCriticalSectionGuard guard(msg.MessageLock());
    FBodyEdited = msg.WasBodyEdited();
    if (wholeText) {
      FTaken = msg.GetRawText(FLines, true);
    } else if (TEmailHeader* header = msg.GetHeader()) {
      header->WriteTo(FLines, true);
      FTaken = true;
    }
  }
  // The message could be read (whole, with `wholeText`): Restore can put it
  // back.
  bool Taken() const { return FTaken; }
  void Restore() {
    {
      TCriticalSectionGuard guard(FMsg.MessageLock());
      TStringList lines = FLines;
      if (FWholeText) {
        FMsg.Parse(lines);
        FMsg.ClearCaches();
        FMsg.ClearCheckSums();
        if (FBodyEdited) FMsg.BodyEdited();
      } else if (TEmailHeader* header = FMsg.GetHeader()) {
        header->ParseLines(lines, false);
      }
      FMsg.SetChanged(true);
    }
    for (const auto& [name, value] : FProperties) FMsg.SetProperty(name, value);
  }

 private:
  TEmailMsg& FMsg;
  bool FWholeText;
  bool FTaken = false;
  bool FBodyEdited = false;
  TStringList FLines;
  std::vector<std::pair<std::string, std::string>> FProperties;
};

// Sends the message on through the store (processed-outgoing), staged in
// the batch. False when it could not be (logged).
bool SendOnThroughStore(TMailStore::TBatch& batch, TEmailMsg& msg) {
  const bool sent = GetMailStore().SendOn(batch, msg.shared_from_this());
  if (!sent)
    Log(kRulesLogService, "Could not queue the e-mail with Uidl: " + msg.GetUidl() + " for sending",
        5, true);
  return sent;
}

// The local account whose mail the message is: the one a forward or bounce
// of it is sent through.
void SetSendingAccount(TEmailMsg& msg) {
  const TRemoteAccountRef source = msg.GetSourceRemoteAccount();
  if (!source) return;
  if (const TLocalAccountRef owner = GlobalLocalAccounts().FindOwner(source.get()))
    msg.SetProperty(kPropSendingAccount, owner->UniqueId());
}

// The header field that shows this installation sent or forwarded the
// message before (own_trace.h); empty when none does.
std::string OwnTraceOf(TEmailMsg& msg) {
  TStringList lines;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    if (TEmailHeader* header = msg.GetHeader()) header->WriteTo(lines);
  }
  return OwnTraceField(lines);
}

// Puts the fields first in the header, before every other, as a resend's
// fields go (RFC 5322, 3.6.6); the rest stays as it was read.
void PrependHeaderFields(TEmailMsg& msg, const std::vector<std::string>& fields) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  if (header == nullptr) return;
  TStringList lines;
  header->WriteTo(lines, true);
  // An mbox "From " line the header keeps stays first: behind a field it
  // would end the header.
  const int at = !lines.Empty() && !IsHeaderSectionLine(lines[0], false, false) ? 1 : 0;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) lines.Insert(at, *it);
  header->ParseLines(lines, false);
  msg.SetChanged(true);
}

// The address a bounce answers: the first of Reply-To, X-ReturnPath, From,
// X-Sender and Sender that holds a valid address, bare; empty when none
// does.
std::string ReturnAddressOf(TEmailMsg& msg) {
  using H = TEmailHeader;
  std::string addresses[H::kSenderAddressCount];
  bool found[H::kSenderAddressCount] = {};
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    msg.GetHeader()->GetSenderAddresses(~0u, addresses, found);
  }
  for (const std::size_t place : {H::sapReplyTo, H::sapXReturnPath, H::sapFrom, H::sapXSender,
                                  H::sapSender}) {
    if (found[place] && IsValidEmailAddress(addresses[place])) return addresses[place];
  }
  return {};
}

// A mail robot's mailbox: a server's own (MAILER-DAEMON, postmaster) or one
// that says it reads no answer (noreply, no-reply, do-not-reply, ...), in
// any case.
bool IsRobotAddress(const std::string& address) {
  std::string localPart, domain;
  if (!SplitEmailAddress(NormalizeEmailAddress(address), localPart, domain)) return false;
  const std::string local = LowerCase1252(localPart);
  if (local == "mailer-daemon" || local == "postmaster") return true;
  std::string squeezed;
  for (const char c : local)
    if (c != '-' && c != '_' && c != '.') squeezed += c;
  return squeezed.find("noreply") != std::string::npos ||
         squeezed.find("donotreply") != std::string::npos;
}

// A mailing list's own mailbox, as a list puts it into Sender: its owner's,
// its requests' or its bounces' address.
bool IsListAddress(const std::string& address) {
  std::string localPart, domain;
  if (!SplitEmailAddress(NormalizeEmailAddress(address), localPart, domain)) return false;
  const std::string local = LowerCase1252(localPart);
  const auto endsWith = [&local](std::string_view tail) {
    return local.size() > tail.size() && local.compare(local.size() - tail.size(), tail.size(), tail) == 0;
  };
  return local.rfind("owner-", 0) == 0 || endsWith("-owner") || endsWith("-request") ||
         endsWith("-bounces") || endsWith("-bounce");
}

// The first List- field of the header, as "name: value"; empty when none.
std::string FirstListField(TEmailHeader& header) {
  TStringList lines;
  header.WriteTo(lines, true);
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    const std::size_t colon = line.find(':');
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string::npos) continue;
    const std::string name = TrimText(line.substr(0, colon));
    if (name.size() <= 5 || !SameText1252(name.substr(0, 5), "List-")) continue;
    std::string value;
    header.GetRawValue(name, value, true);
    return name + ": " + TrimText(value);
  }
  return {};
}

// The Sender a list puts into the mail it passes on, under whatever name:
// the address the answers are asked at (Reply-To) or the one the mail was
// sent to (To), while the author stands in From. An answer there reaches
// every member. Empty when the Sender is no such address.
std::string ListSenderOf(TEmailHeader& header) {
  std::string value;
  if (!header.GetValue("Sender", value)) return {};
  const std::string sender = NormalizeEmailAddress(value);
  if (sender.empty()) return {};
  value.clear();
  if (header.GetValue("From", value) && SameText1252(NormalizeEmailAddress(value), sender))
    return {};
  for (const char* name : {"Reply-To", "To"}) {
    TEmailAddressCollection addresses;
    header.GetAddresses(name, addresses);
    for (int i = 0; i < addresses.Count(); ++i)
      if (SameText1252(NormalizeEmailAddress(addresses.Items(i).Address), sender)) return sender;
  }
  return {};
}

// The content type names a delivery or read report (RFC 3464, RFC 8098).
bool NamesReport(const std::string& text) {
  const std::string lower = LowerCase1252(text);
  return lower.find("delivery-status") != std::string::npos ||
         lower.find("disposition-notification") != std::string::npos;
}

// Why the message was sent by a program rather than a person (RFC 3834):
// a reply to it could start an endless exchange between two robots, or
// reach every member of a list. Empty when nothing says so.
std::string AutomaticSenderReason(TEmailMsg& msg, const std::string& returnAddress) {
  bool report = false;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    std::string value;
    for (const char* name : {"List-Id", "List-Post"})
      if (header->GetRawValue(name, value, true)) return std::string(name) + ": " + TrimText(value);
    for (const char* name : {"From", "Sender", "Return-Path"}) {
      value.clear();
      if (!header->GetValue(name, value)) continue;
      const std::string bare = NormalizeEmailAddress(value);
      if (IsRobotAddress(bare)) return std::string(name) + ": " + bare;
      if (std::string_view(name) == "Sender" && IsListAddress(bare))
        return "Sender: " + bare + ", a mailing list's";
    }
    if (const std::string list = ListSenderOf(*header); !list.empty())
      return "Sender: " + list + ", a mailing list's";
    if (IsRobotAddress(returnAddress))
      return "its answer would go to " + returnAddress + ", a mail robot's mailbox";
    value.clear();
    std::string type;
    if (header->GetValueUpToSemicolon("Content-Type", type) &&
        SameText1252(TrimText(type), "multipart/report")) {
      header->GetRawValue("Content-Type", value, true);
      if (NamesReport(value)) return "Content-Type: " + TrimText(value);
      report = true;
    }
  }
  // A report whose type the header leaves out: its parts say.
  if (report) {
    TStringList lines;
    if (msg.GetRawText(lines, true))
      for (int i = 0; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        if (line.size() > 13 && SameText1252(line.substr(0, 13), "Content-Type:") &&
            NamesReport(line))
          return "a multipart/report with a " + TrimText(line.substr(13)) + " part";
      }
  }
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  std::string value;
  // Only "no" says a person wrote it (RFC 3834); an empty or unknown kind is
  // a robot's all the same.
  if (header->IndexOfName("Auto-Submitted") >= 0) {
    header->GetValueUpToSemicolon("Auto-Submitted", value);
    value = TrimText(value);
    if (!SameText1252(value, "no"))
      return "Auto-Submitted: " + (value.empty() ? std::string("(no kind given)") : value);
  }
  value.clear();
  if (header->GetValue("Precedence", value)) {
    const std::string precedence = LowerCase1252(TrimText(value));
    if (precedence == "bulk" || precedence == "junk" || precedence == "list" ||
        precedence == "auto_reply")
      return "Precedence: " + precedence;
  }
  // The fields auto-responders and out-of-office replies of several mail
  // systems mark themselves with, whatever their value.
  for (const char* name : {"X-Autoreply", "X-Autorespond", "X-Auto-Response-Suppress"}) {
    value.clear();
    if (header->GetRawValue(name, value, true)) return std::string(name) + ": " + TrimText(value);
  }
  // Any list field (RFC 2369, RFC 2919): a classic list server or a
  // newsletter may name itself by List-Unsubscribe or List-Help alone.
  if (const std::string field = FirstListField(*header); !field.empty()) return field;
  value.clear();
  if (header->GetRawValue("Return-Path", value, true)) {
    std::string bare;
    for (const char c : value)
      if (c != ' ' && c != '\t') bare += c;
    if (bare == "<>") return "Return-Path: <>";
  }
  return {};
}

// The reply's text part: the key line, the request, and the empty line the
// break after it leaves.
TStringList BounceBodyLines(const std::string& key, const std::string& request) {
  TStringList body;
  body.Add("Please re-send your e-mail with the key " + DoubleQuoted(key) +
           " in the SUBJECT LINE of your email.");
  TStringList requestLines;
  requestLines.SetText(request);
  body.AddStrings(requestLines);
  body.Add("");
  return body;
}

bool HasPrefix1252(const std::string& name, const char* prefix) {
  const std::size_t size = std::string_view(prefix).size();
  return name.size() >= size && SameText1252(name.substr(0, size), prefix);
}

bool IsMimeContentField(const std::string& name) {
  return SameText1252(name, "MIME-Version") || HasPrefix1252(name, "Content-");
}

// A field of the original that the reply does not take: its MIME fields
// (the reply has one text part of its own), a list's fields and the other
// people it names (the answer goes to its sender alone: Cc and Bcc would
// name bystanders who never get it, Sender and the Resent- fields someone
// who passed it on), its Return-Path (the receiving server writes that, no
// sender does: RFC 5321, 4.4), and what the program itself wrote into the
// message (the judgements, its own Received line), which are nobody else's
// business.
bool DropsFromReply(const std::string& field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = TrimText(field.substr(0, colon));
  return IsMimeContentField(name) || HasPrefix1252(name, "X-Quor-") ||
         HasPrefix1252(name, "List-") || HasPrefix1252(name, "Resent-") ||
         SameText1252(name, "Cc") || SameText1252(name, "Bcc") || SameText1252(name, "Sender") ||
         SameText1252(name, "Return-Path") || IsOwnReceivedField(field);
}

// Turns the message into the bounce's reply under its lock: the header with
// sender and recipient turned round, a date of its own and
// "Auto-Submitted: auto-replied", without the fields DropsFromReply names,
// and one text part holding `body`. Nothing of the original's body stays.
void MakeReply(TEmailMsg& msg, const std::string& own, const std::string& returnAddress,
               const TStringList& body) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  header->SetValue("From", own);
  header->SetValue("Reply-To", own);
  header->SetValue("To", returnAddress);
  // A new message: the original's date would date the reply before its
  // question.
  header->SetValue("Date", DateTimeToRfc822(LocalTimeZoneBias(), Now()));
  header->SetValue("Auto-Submitted", "auto-replied");
  // The reply is a message of its own, an answer to the original (RFC 5322,
  // 3.6.4); its id carries this installation's trace, so that it is known
  // when it comes back.
  std::string originalId, references;
  header->GetRawValue("Message-ID", originalId, true);
  header->GetRawValue("References", references, true);
  originalId = TrimText(originalId);
  header->SetValue("Message-ID", MakeOwnMessageId());
  if (!originalId.empty()) {
    header->SetValue("In-Reply-To", originalId);
    header->SetValue("References", TrimText(TrimText(references) + " " + originalId));
  } else {
    header->SetValue("In-Reply-To", "");
  }
  TStringList headerLines;
  header->WriteTo(headerLines);

  // Each field whole (its folded lines with it): a Received line's id may
  // stand on a folded line.
  std::vector<std::vector<std::string>> fields;
  for (int i = 0; i < headerLines.Count(); ++i) {
    const std::string& line = headerLines[i];
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
      fields.back().push_back(line);
    else
      fields.push_back({line});
  }
  TStringList lines;
  for (const std::vector<std::string>& field : fields) {
    std::string joined;
    for (const std::string& line : field) joined += (joined.empty() ? "" : " ") + line;
    if (DropsFromReply(joined)) continue;
    for (const std::string& line : field) lines.Add(line);
  }
  bool eightBit = false;
  for (int i = 0; i < body.Count() && !eightBit; ++i)
    for (const unsigned char c : body[i])
      if (c >= 0x80) eightBit = true;
  lines.Add("MIME-Version: 1.0");
  lines.Add(eightBit ? std::string("Content-Type: text/plain; charset=\"") +
                           kDefaultEightBitCharset + "\""
                     : std::string("Content-Type: text/plain; charset=us-ascii"));
  lines.Add(eightBit ? std::string("Content-Transfer-Encoding: 8bit")
                     : std::string("Content-Transfer-Encoding: 7bit"));
  lines.Add("");
  lines.AddStrings(body);
  msg.Parse(lines);
  msg.ClearCaches();
  msg.ClearCheckSums();
  msg.BodyEdited();
}

// Stages a copy of the message's text in the Pendhold through the batch.
// Null when it could not be stored.
TEmailMsgRef StoreHeldCopy(TMailStore::TBatch& batch, TEmailMsg& msg,
                           const TStringList& properties, const std::string& holdReason) {
  TMailStore& store = GetMailStore();
  return store.StoreCopy(batch, msg.shared_from_this(), store.Repository().Pendhold(), properties,
                         holdReason);
}

}  // namespace

// ---------------------------------------------------------------------------
// TForwardAction

std::string TForwardAction::Address() const {
  TCriticalSectionGuard guard(ActionLock());
  return FAddress;
}

void TForwardAction::SetAddress(const std::string& address) {
  TCriticalSectionGuard guard(ActionLock());
  FAddress = address;
}

void TForwardAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  // A settings value is one line: several recipients go joined by commas,
  // which the forward reads back as a list of addresses.
  std::string joined;
  for (const std::string& line : NonEmptyLines(Address())) joined += (joined.empty() ? "" : ", ") + line;
  if (!joined.empty()) ini.WriteString(SectionName(), kAddressKey, joined);
}

void TForwardAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  SetAddress(ini.ReadString(SectionName(), kAddressKey, ""));
}

std::string TForwardAction::Validate() {
  if (Name().empty()) return kNoName;
  if (NonEmptyLines(Address()).empty()) return "no address to send to has been supplied";
  return {};
}

std::string TForwardAction::Describe() {
  const std::string reason = Validate();
  const std::string text = "Forward e-mail to " + DoubleQuoted(Address()) + ".";
  return reason.empty() ? text : kInvalidPrefix + reason + "." + kCrLf + text;
}

bool TForwardAction::Perform(TEmailMsg& msg, TTest& /*test*/, const std::string& ruleComments,
                             const std::string& /*ruleName*/) {
  ClearExplanation();
  const std::string address = Address();
  const std::string name = Name();
  const std::string asked = "Halvorn action " + DoubleQuoted(name) +
                            " was asked to forward this e-mail to " + DoubleQuoted(address) + ".";
  const std::string comments =
      ruleComments.empty()
          ? std::string()
          : kCrLf + std::string("Comments for Rule that caused this are: ") + DoubleQuoted(ruleComments);
  auto explain = [&](const std::string& text) {
    TStringList lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i) AddExplanation(lines[i], kSendingExplanationLevel);
  };
  // Mail this installation sent or forwarded before comes back (a forward to
  // the user's own address): forwarded again it would go round for ever.
  if (const std::string trace = OwnTraceOf(msg); !trace.empty()) {
    const std::string text = asked + kCrLf +
                             "However the e-mail has passed through Halvorn before (its " + trace +
                             " field says so), and forwarding it again could send it round without "
                             "end, so it was not forwarded." +
                             comments;
    explain(text);
    Log(kRulesLogService,
        "Not forwarding e-mail with Uidl: " + msg.GetUidl() + ", which Halvorn sent before (" +
            trace + "). According to action " + name,
        5, false);
    msg.SendToPendhold(text);
    return true;
  }
  TRemoteAccountRef source;
  const std::string sender = EnvelopeSenderOf(msg, source);
  if (sender.empty()) {
    const std::string text = asked + kCrLf + "However it was not forwarded: " +
                             TRemoteAccount::NoSendingAddressText(source.get()) + comments;
    explain(text);
    Log(kRulesLogService,
        "Not forwarding e-mail with Uidl: " + msg.GetUidl() +
            ": no address of its account to send it from. According to action " + name,
        5, true);
    msg.SendToPendhold(text);
    return true;
  }
  TSendingUndo undo(msg, false);
  msg.FSetSendTime(Now());
  Log(kRulesLogService,
      "Forwarding e-mail with Uidl: " + msg.GetUidl() + " to " + address +
          ". According to action " + name,
      5, false);
  msg.SetProperty(kRcptToProperty, ForwardRecipients(address));
  msg.SetProperty(kMailFromProperty, sender);
  SetSendingAccount(msg);
  // The resend's own fields, its trace among them: the copy that comes back
  // is known (above).
  PrependHeaderFields(msg, {"Resent-Date: " + DateTimeToRfc822(LocalTimeZoneBias(), Now()),
                            "Resent-From: <" + NormalizeEmailAddress(sender) + ">",
                            "Resent-Message-ID: " + MakeOwnMessageId()});
  TSendingBatch batch(msg);
  if (SendOnThroughStore(*batch, msg) && batch.Commit()) return true;
  // Not queued: the message goes on as it came, and the rules after this one
  // still apply to it.
  undo.Restore();
  explain(asked + kCrLf +
          "However the e-mail could not be queued for sending (see the log), so it was not "
          "forwarded and stays as it was." +
          comments);
  return false;
}

// ---------------------------------------------------------------------------
// TBounceWithKeyAction

std::string TBounceWithKeyAction::UserText() const {
  TCriticalSectionGuard guard(ActionLock());
  return FUserText;
}

void TBounceWithKeyAction::SetUserText(const std::string& text) {
  TCriticalSectionGuard guard(ActionLock());
  FUserText = text;
}

bool TBounceWithKeyAction::SendToPendhold() const {
  TCriticalSectionGuard guard(ActionLock());
  return FSendToPendhold;
}

void TBounceWithKeyAction::SetSendToPendhold(bool on) {
  TCriticalSectionGuard guard(ActionLock());
  FSendToPendhold = on;
}

void TBounceWithKeyAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  const std::string section = SectionName();
  const std::string text = UserText();
  if (!text.empty()) ini.WriteString(section, kSendingUserTextKey, text);
  ini.WriteBool(section, kSendToPendholdKey, SendToPendhold());
}

void TBounceWithKeyAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  const std::string section = SectionName();
  std::string text = UserText();
  ini.TryReadString(section, kSendingUserTextKey, text);
  SetUserText(text);
  bool keep = SendToPendhold();
  ini.TryReadBool(section, kSendToPendholdKey, keep);
  SetSendToPendhold(keep);
}

std::string TBounceWithKeyAction::Validate() {
  return Name().empty() ? kNoName : "";
}

std::string TBounceWithKeyAction::Describe() {
  const std::string text = UserText();
  return "Reply to the sender with a key to allow the e-mail though and the text:" +
         std::string(kCrLf) + DoubleQuoted(text.empty() ? kDefaultBounceText : text) + kCrLf;
}

bool TBounceWithKeyAction::Perform(TEmailMsg& msg, TTest& /*test*/,
                                   const std::string& ruleComments,
                                   const std::string& /*ruleName*/) {
  ClearExplanation();
  const std::string name = Name();
  const std::string userText = UserText();
  const bool keepCopy = SendToPendhold();
  const std::string request = userText.empty() ? kDefaultBounceText : userText;
  const std::string comments =
      ruleComments.empty()
          ? std::string()
          : kCrLf + std::string("Comments for Rule that caused this are: ") + DoubleQuoted(ruleComments);

  // The message is held instead of answered, with the reason.
  auto holdInstead = [&](const std::string& however) {
    const std::string text = "Quorvantis action " + DoubleQuoted(name) +
                             " was asked to reply to the sender of this e-mail with a code to "
                             "unblock the e-mail." +
                             kCrLf + however + comments;
    TStringList lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i) AddExplanation(lines[i], kSendingExplanationLevel);
    if (!msg.SendToPendhold(text)) {
      msg.SetRemoteState(us_Read);
      msg.MoveToTrash(kDeleteOnServer, "Rules");
    }
    return true;
  };

  const std::string returnAddress = ReturnAddressOf(msg);
  if (returnAddress.empty())
    return holdInstead("However no return address was provided and so no unblock code was sent.");
  if (const std::string trace = OwnTraceOf(msg); !trace.empty())
    return holdInstead("However the e-mail has passed through Halvorn before (its " + trace +
                       " field says so): it is Halvorn's own mail, and answering it could start "
                       "an endless exchange, so no unblock code was sent.");
  const std::string automatic = AutomaticSenderReason(msg, returnAddress);
  if (!automatic.empty())
    return holdInstead("However the e-mail was sent automatically (" + automatic +
                       "), and a reply could start an endless exchange with another automatic "
                       "sender, so no unblock code was sent.");
  TRemoteAccountRef source;
  const std::string sender = EnvelopeSenderOf(msg, source);
  const std::string senderBare = sender.empty() ? std::string() : NormalizeEmailAddress(sender);
  std::string own;
  msg.GetRecipientAddress(own);
  const std::string ownBare = own.empty() ? std::string() : NormalizeEmailAddress(own);
  if ((!ownBare.empty() && SameText1252(ownBare, returnAddress)) ||
      (!senderBare.empty() && SameText1252(senderBare, returnAddress)) ||
      TApprovalScreen(&msg).IsOwnAddress(returnAddress))
    return holdInstead("However the return address " + DoubleQuoted(returnAddress) +
                       " is one of your own, and the reply would be bounced again without end, "
                       "so no unblock code was sent.");
  if (sender.empty())
    return holdInstead("However no unblock code was sent: " +
                       TRemoteAccount::NoSendingAddressText(source.get()));

  const std::string key = "Key=" + RandomPrintable(8);
  const std::string uidl = msg.GetUidl();
  // The copy, the reply and its queueing are staged together: a reply the
  // store refuses takes the copy back, and leaves the message and the keys
  // as they were.
  TSendingBatch batch(msg);
  TSendingUndo undo(msg, true);
  if (!undo.Taken())
    return holdInstead("However the e-mail could not be read whole, so no unblock code was sent.");

  TEmailMsgRef copy;
  if (keepCopy) {
    TStringList properties;
    properties.Add(std::string(kKeyProperty) + "=" + key);
    const std::string holdReason = "Quorvantis action " + DoubleQuoted(name) +
                                   " was applied to this e-mail." + kCrLf +
                                   "The sender of this e-mail was sent the unblock code " +
                                   DoubleQuoted(key) + "." + comments;
    copy = StoreHeldCopy(*batch, msg, properties, holdReason);
    // Without its copy the reply would be all that is left of the message.
    if (!copy)
      return holdInstead(
          "However the copy of the e-mail to be kept in the Pendhold could not be stored, so no "
          "unblock code was sent.");
  }

  TEmailAddress parsed;
  parsed.Parse(returnAddress);
  TStringList rcptTo;
  rcptTo.Add(parsed.Address);
  MakeReply(msg, senderBare, returnAddress, BounceBodyLines(key, request));
  msg.SetProperty(kRcptToProperty, rcptTo.CommaText());
  msg.SetProperty(kMailFromProperty, sender);
  SetSendingAccount(msg);
  msg.FSetSendTime(Now());

  if (!SendOnThroughStore(*batch, msg) || !batch.Commit()) {
    GetMailStore().TakeBackCopy(*batch, copy);
    undo.Restore();
    const std::string text =
        "Quorvantis action " + DoubleQuoted(name) +
        " was asked to reply to the sender of this e-mail with a code to unblock the e-mail." +
        kCrLf +
        "However the reply could not be queued for sending (see the log), so no unblock code "
        "was sent and the e-mail stays as it was." +
        comments;
    TStringList lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i) AddExplanation(lines[i], kSendingExplanationLevel);
    return false;
  }
  if (copy)
    Log(kRulesLogService,
        "Sending copy of e-mail with Uidl: " + uidl + " to the Pendhold. According to action " +
            name + ". New Uidl is: " + copy->GetUidl(),
        5, false);

  // The key is remembered through the merging writer: the main thread's
  // edits of the options meanwhile stay.
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  options.CullKeys();
  options.Keys.AddNumber(key, static_cast<std::int64_t>(Now()));
  SetProcessingOptions(kSingleUserName, options);

  Log(kRulesLogService,
      "Bouncing e-mail with Uidl: " + uidl + " back to sender. According to action " + name, 5,
      false);
  return true;
}

// ---------------------------------------------------------------------------
// TSubmitAction

TSubmitAction::TSubmitAction() = default;
TSubmitAction::~TSubmitAction() = default;

std::int32_t TSubmitAction::SendFullText() const {
  TCriticalSectionGuard guard(ActionLock());
  return FSendFullText;
}

void TSubmitAction::SetSendFullText(std::int32_t value) {
  TCriticalSectionGuard guard(ActionLock());
  FSendFullText = value;
}

void TSubmitAction::SaveToIni(TQuorIniFile& ini) {
  TAction::SaveToIni(ini);
  ini.WriteInteger(SectionName(), kSendFullTextKey, SendFullText());
}

void TSubmitAction::LoadFromIni(TQuorIniFile& ini) {
  TAction::LoadFromIni(ini);
  SetSendFullText(static_cast<std::int32_t>(ini.ReadInteger(SectionName(), kSendFullTextKey, 1)));
}

std::string TSubmitAction::Describe() {
  return "Submit a msg along with a category to the QCH server. You must be a administrator to "
         "use this.";
}

bool TSubmitAction::Perform(TEmailMsg& msg, TTest& /*test*/, const std::string& /*ruleComments*/,
                            const std::string& /*ruleName*/) {
  ClearExplanation();
  const std::string name = Name();
  const std::int32_t fullText = SendFullText();

  TStringList items;
  std::string categoryText;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    auto field = [&](const char* headerName) {
      std::string value;
      header->GetValue(headerName, value);
      return TextToCommaText(value);
    };
    items.Add("R=" + field("X-Quor-R"));
    items.Add("H=" + field("X-Quor-H"));
    items.Add("T=" + field("X-Quor-T"));
    std::string recipient;
    msg.GetRecipientAddress(recipient);
    items.Add("MB=" + TextToCommaText(recipient));
    items.Add("P=" + field("X-Quor-P"));
    items.Add("F=" + field("X-Quor-F"));
    header->GetValue("X-Quor-Category", categoryText);
  }

  TMessageRec record;
  InitMessageRec(record);
  msg.GetCheckSums(record.CheckSums, false);
  msg.GetDccBodySum(record.BodySum);
  msg.GetDccFuz1Sum(record.Fuz1Sum);
  msg.GetDccFuz2Sum(record.Fuz2Sum);

  if (fullText != 1) {
    TStringList lines;
    msg.GetRawText(lines, fullText == 2);
    std::string email = "Email=" + lines.CommaText();
    const std::size_t room = static_cast<std::size_t>(kQchMaxFrameSize) - kSubmitFrameReserve -
                             record.CheckSums.size() * kSubmitBytesPerCheckSum;
    if (items.CommaText().size() + email.size() + 3 > room) {
      Log(kRulesLogService,
          "The text of the e-mail with Uidl: " + msg.GetUidl() +
              " is too long for the QCH server and is not submitted with it. According to action " +
              name,
          5, true);
    } else {
      items.Add(std::move(email));
    }
  }

  // A category the header does not give as a number from 0 to 9 is none.
  std::int32_t category = StrToIntDef(TrimText(categoryText), 0);
  if (category < 0 || category > 9) category = 0;
  if (const std::shared_ptr<TTestList> tests = GlobalTestList())
    tests->QueueUserCategorisation(msg.GetContentId(), static_cast<std::uint8_t>(category),
                                   msg.OpenBatch());
  Log(kRulesLogService,
      "Submitted e-mail with Uidl: " + msg.GetUidl() + " to QCH with category" +
          MsgCategoryEnumName(static_cast<std::uint8_t>(category)) + ". According to action " +
          name,
      5, false);

  record.ExtraInfo = items.CommaText();
  record.Counts.StaffCategory = static_cast<std::uint8_t>(category);
  std::lock_guard<std::mutex> lock(FSocketLock);
  if (!FSocket) {
    FSocket = std::make_unique<TQCHClientSocket>("SubmitQchSocket");
    FSocket->UserName = kSingleUserName;
  }
  FSocket->SubmitMessage(record);
  return false;
}

}  // namespace halvorn
