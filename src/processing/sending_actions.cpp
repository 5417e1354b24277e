#include "processing/sending_actions.h"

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

// The envelope sender of mail the program sends on the user's behalf: the
// user's own address, unless the message names one already. Without it the
// send thread would make one of the SMTP login and server names, which is
// rarely an address anyone reads and which peers may refuse.
void SetEnvelopeSender(TEmailMsg& msg, const std::string& own) {
  if (own.empty() || !msg.GetProperty(kMailFromProperty).empty()) return;
  msg.SetProperty(kMailFromProperty, own);
}

// Sends the message on through the store (processed-outgoing), staged in
// the batch it is open in (in a batch of its own, committed at once, when it
// is open in none). False when it could not be (logged).
bool SendOnThroughStore(TEmailMsg& msg) {
  TMailStore& store = GetMailStore();
  const TEmailMsgRef ref = msg.shared_from_this();
  bool sent = false;
  if (TMailStore::TBatch* batch = TMailStore::TBatch::Of(msg)) {
    sent = store.SendOn(*batch, ref);
  } else {
    TMailStore::TBatch own(store);
    sent = store.SendOn(own, ref) && own.Commit().empty();
  }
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

// Why the message was sent by a program rather than a person (RFC 3834):
// a reply to it could start an endless exchange between two robots. Empty
// when nothing says so.
std::string AutomaticSenderReason(TEmailMsg& msg) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  std::string value;
  if (header->GetValueUpToSemicolon("Auto-Submitted", value) && !value.empty() &&
      !SameText1252(value, "no"))
    return "Auto-Submitted: " + value;
  value.clear();
  if (header->GetValue("Precedence", value)) {
    const std::string precedence = LowerCase1252(TrimText(value));
    if (precedence == "bulk" || precedence == "junk" || precedence == "list")
      return "Precedence: " + precedence;
  }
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

bool IsMimeContentField(const std::string& name) {
  return SameText1252(name, "MIME-Version") ||
         (name.size() >= 8 && SameText1252(name.substr(0, 8), "Content-"));
}

// Turns the message into the bounce's reply under its lock: the header with
// sender and recipient turned round and "Auto-Submitted: auto-replied", its
// MIME fields replaced by those of one text part holding `body`. Nothing of
// the original's body stays.
void MakeReply(TEmailMsg& msg, const std::string& own, const std::string& returnAddress,
               const TStringList& body) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  header->SetValue("From", own);
  header->SetValue("Reply-To", own);
  header->SetValue("Return-Path", own);
  header->SetValue("To", returnAddress);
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

  TStringList lines;
  bool dropping = false;
  for (int i = 0; i < headerLines.Count(); ++i) {
    const std::string& line = headerLines[i];
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!dropping) lines.Add(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    dropping = colon != std::string::npos && IsMimeContentField(TrimText(line.substr(0, colon)));
    if (!dropping) lines.Add(line);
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

// Stores a copy of the message's text through the store, in the batch the
// message is open in (in a batch of its own, committed at once, when it is
// open in none). Null when it could not be stored.
TEmailMsgRef StoreHeldCopy(TEmailMsg& msg, const TStringList& properties,
                           const std::string& holdReason) {
  TMailStore& store = GetMailStore();
  TEmailMsgList* pendhold = store.Repository().Pendhold();
  const TEmailMsgRef original = msg.shared_from_this();
  if (TMailStore::TBatch* batch = TMailStore::TBatch::Of(msg))
    return store.StoreCopy(*batch, original, pendhold, properties, holdReason);
  TMailStore::TBatch own(store);
  TEmailMsgRef copy = store.StoreCopy(own, original, pendhold, properties, holdReason);
  if (copy && !own.Commit().empty()) return nullptr;
  return copy;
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
  // Mail this installation sent or forwarded before comes back (a forward to
  // the user's own address): forwarded again it would go round for ever.
  if (const std::string trace = OwnTraceOf(msg); !trace.empty()) {
    std::string text = "Halvorn action " + DoubleQuoted(name) + " was asked to forward this e-mail to " +
                       DoubleQuoted(address) + "." + kCrLf +
                       "However the e-mail has passed through Halvorn before (its " + trace +
                       " field says so), and forwarding it again could send it round without "
                       "end, so it was not forwarded.";
    if (!ruleComments.empty())
      text += kCrLf + std::string("Comments for Rule that caused this are: ") + DoubleQuoted(ruleComments);
    TStringList lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i) AddExplanation(lines[i], kSendingExplanationLevel);
    Log(kRulesLogService,
        "Not forwarding e-mail with Uidl: " + msg.GetUidl() + ", which Halvorn sent before (" +
            trace + "). According to action " + name,
        5, false);
    msg.SendToPendhold(text);
    return true;
  }
  msg.FSetSendTime(Now());
  Log(kRulesLogService,
      "Forwarding e-mail with Uidl: " + msg.GetUidl() + " to " + address +
          ". According to action " + name,
      5, false);
  msg.SetProperty(kRcptToProperty, ForwardRecipients(address));
  std::string own;
  msg.GetRecipientAddress(own);
  const std::string ownBare = own.empty() ? own : NormalizeEmailAddress(own);
  SetEnvelopeSender(msg, ownBare);
  SetSendingAccount(msg);
  // The resend's own fields, its trace among them: the copy that comes back
  // is known (above).
  std::vector<std::string> resent = {"Resent-Date: " + DateTimeToRfc822(LocalTimeZoneBias(), Now())};
  if (IsValidEmailAddress(ownBare)) resent.push_back("Resent-From: <" + ownBare + ">");
  resent.push_back("Resent-Message-ID: " + MakeOwnMessageId());
  PrependHeaderFields(msg, resent);
  SendOnThroughStore(msg);
  return true;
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
  const std::string automatic = AutomaticSenderReason(msg);
  if (!automatic.empty())
    return holdInstead("However the e-mail was sent automatically (" + automatic +
                       "), and a reply could start an endless exchange with another automatic "
                       "sender, so no unblock code was sent.");
  std::string own;
  msg.GetRecipientAddress(own);
  const std::string ownBare = own.empty() ? std::string() : NormalizeEmailAddress(own);
  if ((!ownBare.empty() && SameText1252(ownBare, returnAddress)) ||
      TApprovalScreen(&msg).IsOwnAddress(returnAddress))
    return holdInstead("However the return address " + DoubleQuoted(returnAddress) +
                       " is one of your own, and the reply would be bounced again without end, "
                       "so no unblock code was sent.");

  const std::string key = "Key=" + RandomPrintable(8);
  const std::string uidl = msg.GetUidl();

  if (keepCopy) {
    TStringList properties;
    properties.Add(std::string(kKeyProperty) + "=" + key);
    const std::string holdReason = "Quorvantis action " + DoubleQuoted(name) +
                                   " was applied to this e-mail." + kCrLf +
                                   "The sender of this e-mail was sent the unblock code " +
                                   DoubleQuoted(key) + "." + comments;
    const TEmailMsgRef copy = StoreHeldCopy(msg, properties, holdReason);
    // Without its copy the reply would be all that is left of the message.
    if (!copy)
      return holdInstead(
          "However the copy of the e-mail to be kept in the Pendhold could not be stored, so no "
          "unblock code was sent.");
    Log(kRulesLogService,
        "Sending copy of e-mail with Uidl: " + uidl + " to the Pendhold. According to action " +
            name + ". New Uidl is: " + copy->GetUidl(),
        5, false);
  }

  TEmailAddress parsed;
  parsed.Parse(returnAddress);
  TStringList rcptTo;
  rcptTo.Add(parsed.Address);
  MakeReply(msg, ownBare, returnAddress, BounceBodyLines(key, request));
  msg.SetProperty(kRcptToProperty, rcptTo.CommaText());
  SetEnvelopeSender(msg, ownBare);
  SetSendingAccount(msg);
  msg.FSetSendTime(Now());

  // The key is remembered through the merging writer: the main thread's
  // edits of the options meanwhile stay.
  TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  options.CullKeys();
  options.Keys.AddNumber(key, static_cast<std::int64_t>(Now()));
  SetProcessingOptions(kSingleUserName, options);

  SendOnThroughStore(msg);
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
