#include "transport/direct_to_mx.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/dns/dns_lookups.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/net/quor_client_socket.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "message/email_address.h"
#include "message/email_msg.h"
#include "transport/smtp/dot_stuffing.h"
#include "transport/smtp/smtp_reply.h"

namespace halvorn {
namespace {

constexpr int kLookupMs = 5000;
constexpr int kDefaultTimeOutMs = 60000;
// A server that ignores "Quit" costs at most this.
constexpr int kQuitReplyMs = 10000;
// Once the final "." has gone, a stop request waits this long for the
// exchanger's answer: an acceptance seen is an acceptance recorded, so the
// recipients are not sent the message again.
constexpr int kFinalReplyGraceMs = 10000;

std::atomic<int> gTimeOutForTests{0};
std::mutex gClientMakerLock;
TDirectToMXClientMaker gClientMaker;  // guarded by gClientMakerLock
TDirectToMXLookup gLookup;            // guarded by gClientMakerLock

const std::string kQuote = "\"";

using TClock = std::chrono::steady_clock;

std::string DomainOf(const std::string& recipient) {
  TEmailAddress address;
  address.Parse(recipient);
  return address.GetDomain();
}

// Addresses go on the wire inside angle brackets.
std::string Bracketed(const std::string& address) {
  const std::string trimmed = TrimText(address);
  if (!trimmed.empty() && trimmed.front() == '<') return trimmed;
  return "<" + trimmed + ">";
}

std::string CommaTextOf(const std::vector<std::string>& addresses) {
  TStringList list;
  for (const std::string& a : addresses) list.Add(a);
  return list.CommaText();
}

// How a reply stands to the step it answers.
enum class TVerdict { Accepted, Temporary, Permanent, Unexpected };

struct TReply {
  bool Got = false;  // a complete reply arrived
  int Code = 0;      // of its last line; 0 when it has none
  std::string Text;  // its lines joined by blanks
};

TVerdict Judge(const TReply& reply, int expectedClass) {
  if (reply.Code == 0) return TVerdict::Unexpected;
  if (reply.Code / 100 == expectedClass) return TVerdict::Accepted;
  if (reply.Code >= 500) return TVerdict::Permanent;
  if (reply.Code >= 400) return TVerdict::Temporary;
  return TVerdict::Unexpected;
}

class TDirectDelivery {
 public:
  TDirectDelivery(TEmailMsg& msg, bool strip, const std::atomic<bool>& terminated,
                  const TRecordAccepted& recordAccepted)
      : FMsg(msg), FStrip(strip), FTerminated(terminated), FRecordAccepted(recordAccepted) {
    const int timeOut = gTimeOutForTests.load();
    FTimeOut = timeOut > 0 ? timeOut : kDefaultTimeOutMs;
    FShortTimeOut = timeOut > 0;
  }

  bool Run(std::string& errorText, bool& permanent);

 private:
  bool Stopped() const {
    if (!FTerminated.load()) return false;
    return !FAwaitingFinalReply || TClock::now() >= FFinalReplyDeadline;
  }

  // One failure: its line, the addresses not yet recorded as failed, and its
  // permanence.
  void Fail(const std::string& text, bool permanent, const std::vector<std::string>& addresses);
  void FailBatchRest(const std::string& text, bool permanent);

  // The recipients that still need the message: the failed, then the
  // untried.
  std::string LeftText() const;

  // A client of its own for each exchanger, so nothing one left unread
  // reaches the next.
  void MakeClient();
  // The dialogue with one exchanger for the batch; answers the recipients
  // it took the message for.
  std::vector<std::string> DeliverBatch();
  bool ReadReply(TReply& reply);
  void Quit();
  // The message as it goes on the wire after "Data", the final "." included;
  // empty when it cannot be read whole.
  const std::string& WireText();

  TEmailMsg& FMsg;
  const bool FStrip;
  const std::atomic<bool>& FTerminated;
  const TRecordAccepted& FRecordAccepted;
  std::unique_ptr<TQuorAbstractClientSocket> FClient;
  int FTimeOut = kDefaultTimeOutMs;
  bool FShortTimeOut = false;
  bool FAwaitingFinalReply = false;
  TClock::time_point FFinalReplyDeadline;

  std::vector<std::string> FPending;
  std::vector<std::string> FFailed;
  std::vector<std::string> FErrors;
  bool FPermanent = true;

  std::string FHost;                 // the exchanger's dotted address
  std::vector<std::string> FBatch;   // the recipients of the domain in hand
  std::vector<bool> FBatchRecorded;  // each one recorded as failed
  bool FHaveText = false;
  std::string FText;
};

void TDirectDelivery::MakeClient() {
  FClient.reset();
  {
    std::lock_guard<std::mutex> lock(gClientMakerLock);
    if (gClientMaker) FClient = gClientMaker();
  }
  if (!FClient) FClient = std::make_unique<TQuorClientSocket>(kDirectToMXName);
  FClient->SetPort(25);
  FClient->SetTimeOut(FTimeOut);
  // A short test time-out would otherwise be stretched per attempt.
  if (FShortTimeOut) FClient->ConnectRetries = 1;
  FClient->SetTerminatedFlag([this] { return Stopped(); });
}

void TDirectDelivery::Fail(const std::string& text, bool permanent,
                           const std::vector<std::string>& addresses) {
  FErrors.push_back(text);
  FFailed.insert(FFailed.end(), addresses.begin(), addresses.end());
  if (!permanent) FPermanent = false;
  Log(kDirectToMXName, text, 5, true);
}

void TDirectDelivery::FailBatchRest(const std::string& text, bool permanent) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < FBatch.size(); ++i)
    if (!FBatchRecorded[i]) {
      FBatchRecorded[i] = true;
      rest.push_back(FBatch[i]);
    }
  Fail(text, permanent, rest);
}

std::string TDirectDelivery::LeftText() const {
  std::vector<std::string> left = FFailed;
  left.insert(left.end(), FPending.begin(), FPending.end());
  return CommaTextOf(left);
}

bool TDirectDelivery::ReadReply(TReply& reply) {
  reply = {};
  const TSmtpReply read = ReadSmtpReply([this](std::string& line) { return FClient->ReadLn(line); });
  // A reply past the limits is no reply.
  if (!read.IsWhole()) return false;
  reply.Got = true;
  reply.Code = read.Code;
  reply.Text = read.Text;
  ReplaceAll("\r\n", " ", reply.Text);
  return true;
}

void TDirectDelivery::Quit() {
  if (!FClient->WriteLn("Quit")) return;
  FClient->SetTimeOut(std::min(FTimeOut, kQuitReplyMs));
  TReply reply;
  ReadReply(reply);
  FClient->SetTimeOut(FTimeOut);
}

const std::string& TDirectDelivery::WireText() {
  if (FHaveText) return FText;
  TStringList lines;
  if (!FMsg.GetRawText(lines, true)) {
    FText.clear();
    return FText;
  }
  if (FStrip && !lines.Empty()) {
    // The sender's address in the topmost Received line.
    std::string line = lines[0];
    const std::size_t open = line.find('[');
    const std::size_t close = open == std::string::npos ? open : line.find(']', open);
    if (close != std::string::npos) line.erase(open, close - open + 1);
    lines.SetString(0, std::move(line));
  }
  FText = DotStuffedText(lines);
  FHaveText = true;
  return FText;
}

std::vector<std::string> TDirectDelivery::DeliverBatch() {
  FBatchRecorded.assign(FBatch.size(), false);
  std::vector<std::string> accepted;
  const std::string H = FHost;
  const std::string forBatch = " for delivery to " + CommaTextOf(FBatch);
  MakeClient();
  FClient->SetHost(H);

  // a. Connect.
  if (!FClient->Connect()) {
    FailBatchRest("Failed to connect to " + H + forBatch, false);
    return accepted;
  }

  // Steps b to d: a failure ends the dialogue with "Quit".
  const auto endWith = [&](const std::string& text, bool permanent) {
    FailBatchRest(text, permanent);
    Quit();
    FClient->Close();
  };
  const auto unexpected = [&](const std::string& what, const TReply& reply) {
    return what + " got the unexpected reply " + kQuote + reply.Text + kQuote + " from " + H;
  };
  TReply reply;

  // b. The greeting.
  if (!ReadReply(reply)) {
    endWith("Timed out waiting for banner from " + H + forBatch, false);
    return accepted;
  }
  switch (Judge(reply, 2)) {
    case TVerdict::Accepted:
      break;
    case TVerdict::Unexpected:
      endWith(unexpected("The banner", reply) + forBatch, false);
      return accepted;
    default:
      endWith("Connection rejected with " + reply.Text + " by " + H + forBatch, reply.Code >= 500);
      return accepted;
  }

  // c, d. The greeting and the sender.
  std::string heloName = TrimText(FMsg.GetProperty("HeloName"));
  if (heloName.empty()) heloName = GetHostNameOrLocal();
  const std::pair<std::string, std::string> steps[] = {
      {"Helo", "Helo " + heloName},
      {"Mail From", "Mail From: " + Bracketed(FMsg.GetProperty("MailFrom"))},
  };
  for (const auto& [name, command] : steps) {
    if (!FClient->WriteLn(command)) {
      endWith("Timed out sending " + name + " command to " + H + forBatch, false);
      return accepted;
    }
    if (!ReadReply(reply)) {
      endWith("Timed out waiting for " + name + " response from " + H + forBatch, false);
      return accepted;
    }
    const TVerdict verdict = Judge(reply, 2);
    if (verdict == TVerdict::Unexpected) {
      endWith(unexpected(kQuote + command + kQuote, reply) + forBatch, false);
      return accepted;
    }
    if (verdict != TVerdict::Accepted) {
      endWith(kQuote + command + kQuote + " rejected with " + kQuote + reply.Text + kQuote +
                  " by " + H + forBatch,
              verdict == TVerdict::Permanent);
      return accepted;
    }
  }

  // e. Each recipient; a refusal records that one alone.
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < FBatch.size(); ++i) {
    const std::string& a = FBatch[i];
    const std::string command = "Rcpt To: " + Bracketed(a);
    const auto refuse = [&](const std::string& text, bool permanent) {
      FBatchRecorded[i] = true;
      Fail(text, permanent, {a});
    };
    if (!FClient->WriteLn(command)) {
      refuse("Timed out sending Rcpt To command to " + H + " for delivery to " + a, false);
      continue;
    }
    if (!ReadReply(reply)) {
      refuse("Timed out waiting for Rcpt To response from " + H + " for delivery to " + a, false);
      continue;
    }
    const TVerdict verdict = Judge(reply, 2);
    if (verdict == TVerdict::Accepted) {
      taken.push_back(i);
      continue;
    }
    const std::vector<std::string> onwards(FBatch.begin() + static_cast<std::ptrdiff_t>(i),
                                           FBatch.end());
    if (verdict == TVerdict::Unexpected)
      refuse(unexpected(kQuote + command + kQuote, reply) + " for delivery to " + a, false);
    else
      refuse(kQuote + command + kQuote + " rejected with " + kQuote + reply.Text + kQuote + " by " +
                 H + " for delivery to " + CommaTextOf(onwards),
             verdict == TVerdict::Permanent);
  }
  if (taken.empty()) {
    // Nobody to send the text to.
    Quit();
    FClient->Close();
    return accepted;
  }

  // f. Data.
  const auto batchFailure = [&](const std::string& text, bool permanent, bool quit) {
    FailBatchRest(text, permanent);
    if (quit) Quit();
    FClient->Close();
  };
  if (!FClient->WriteLn("Data")) {
    batchFailure("Timed out sending Data command to " + H, false, false);
    return accepted;
  }
  if (!ReadReply(reply)) {
    batchFailure("Timed out waiting for Data response from " + H, false, false);
    return accepted;
  }
  switch (Judge(reply, 3)) {
    case TVerdict::Accepted:
      break;
    case TVerdict::Unexpected:
      batchFailure(unexpected(kQuote + "Data" + kQuote, reply), false, true);
      return accepted;
    default:
      batchFailure("Data command rejected with " + kQuote + reply.Text + kQuote + " by " + H,
                   reply.Code >= 500, true);
      return accepted;
  }

  // g. The text.
  if (!FClient->WriteStream(WireText(), {})) {
    batchFailure("Failed to transmit email text to " + H + " (Communications error)", false, false);
    return accepted;
  }
  FFinalReplyDeadline = TClock::now() + std::chrono::milliseconds(kFinalReplyGraceMs);
  FAwaitingFinalReply = true;
  const bool got = ReadReply(reply);
  FAwaitingFinalReply = false;
  if (!got) {
    batchFailure("Timed out waiting for confirmation that " + H + " received email", false, false);
    return accepted;
  }
  switch (Judge(reply, 2)) {
    case TVerdict::Accepted:
      break;
    case TVerdict::Unexpected:
      // Nobody can tell whether the exchanger took it: it goes again.
      batchFailure(unexpected("The email text", reply), false, true);
      return accepted;
    default:
      batchFailure("Email message body rejected with " + kQuote + reply.Text + kQuote + " by " + H,
                   reply.Code >= 500, true);
      return accepted;
  }
  for (const std::size_t i : taken)
    if (!FBatchRecorded[i]) accepted.push_back(FBatch[i]);
  Log(kDirectToMXName, "Delivered message to " + H + " for " + CommaTextOf(accepted), 6, false);

  // h. Quit; what it answers changes nothing.
  Quit();
  FClient->Close();
  return accepted;
}

bool TDirectDelivery::Run(std::string& errorText, bool& permanent) {
  TStringList recipients;
  recipients.SetCommaText(FMsg.GetProperty("RcptTo"));
  for (int i = 0; i < recipients.Count(); ++i) {
    std::string recipient = TrimText(recipients[i]);
    if (!recipient.empty()) FPending.push_back(std::move(recipient));
  }
  if (FPending.empty()) {
    errorText = "No message recipients found";
    permanent = true;
    return false;
  }
  // The whole text, every attachment in it, or nothing is sent.
  if (WireText().empty()) {
    errorText = "The message could not be read from its file";
    permanent = false;
    return false;
  }

  const auto stopHere = [&] {
    Fail("Stopped before delivery to " + CommaTextOf(FPending), false, FPending);
    FPending.clear();
  };
  while (!FPending.empty()) {
    if (FTerminated.load()) {
      stopHere();
      break;
    }
    const std::string domain = DomainOf(FPending.front());
    std::string exchanger;
    std::string reason;
    const bool found = CatchAllButAbandonment(
        [&] {
          TDirectToMXLookup lookup;
          {
            std::lock_guard<std::mutex> lock(gClientMakerLock);
            lookup = gLookup;
          }
          return lookup ? lookup(domain, exchanger, FHost, reason)
                        : GetMX(domain, exchanger, FHost, reason, &FTerminated);
        },
        [&](const std::string& text) {
          reason = "MX Lookup on " + domain + " failed (" + text +
                   ").  The following addresses were unresolvable: ";
          return false;
        });
    if (FTerminated.load()) {
      stopHere();
      break;
    }
    // The domain's recipients, in order, leave the pending list.
    FBatch.clear();
    std::vector<std::string> rest;
    for (std::string& recipient : FPending)
      (DomainOf(recipient) == domain ? FBatch : rest).push_back(std::move(recipient));
    FPending = std::move(rest);

    if (!found) {
      std::string text = reason;
      for (const std::string& a : FBatch) text += ", " + a;
      Fail(text, false, FBatch);
      continue;
    }

    std::vector<std::string> accepted;
    CatchAllButAbandonment([&] { accepted = DeliverBatch(); },
                           [&](const std::string& text) {
                             FAwaitingFinalReply = false;
                             FailBatchRest("Communications failure: " + text, false);
                             // The client goes with its connection.
                             FClient.reset();
                           });
    if (accepted.empty() || !FRecordAccepted || (FFailed.empty() && FPending.empty())) continue;
    const bool recorded = CatchAllButAbandonment(
        [&] { return FRecordAccepted(LeftText()); },
        [&](const std::string& text) {
          Log(kDirectToMXName, "Recording the recipients reached failed: " + text, 3, true);
          return false;
        });
    if (!recorded) {
      Fail("Could not record the delivery to " + CommaTextOf(accepted) + "; delivery stopped",
           false, {});
      if (!FPending.empty()) {
        FFailed.insert(FFailed.end(), FPending.begin(), FPending.end());
        FPending.clear();
      }
      break;
    }
  }

  const std::string left = CommaTextOf(FFailed);
  if (FMsg.GetProperty("RcptTo") != left) FMsg.SetProperty("RcptTo", left);
  std::string text;
  for (const std::string& line : FErrors) text += line + "\r\n";
  errorText = TrimText(text);
  permanent = FFailed.empty() || FPermanent;
  return FFailed.empty();
}

}  // namespace

bool GetMX(const std::string& domain, std::string& exchanger, std::string& address,
           std::string& errorText, TDnsStopFlag stop) {
  exchanger.clear();
  address.clear();
  errorText.clear();
  if (!domain.empty()) DnsMXLookupFirst(domain, exchanger, true, stop, kLookupMs);
  if (exchanger.empty()) {
    errorText = "MX Lookup on " + domain + " failed.  The following addresses were unresolvable: ";
    return false;
  }
  std::uint32_t number = 0;
  DnsIPLookupNumber(exchanger, number, true, stop, kLookupMs);
  if (number == 0) {
    errorText = "MX Lookup on " + domain + " resulted in MX " + exchanger +
                " which couldn't be resolved.  The following addresses were unresolvable: ";
    return false;
  }
  const std::string dotted = IPToStr(number);
  if (IsLocalHostAddress(dotted)) {
    // This machine's own servers would take it back: a loop.
    errorText = "MX Lookup on " + domain + " resulted in MX " + exchanger +
                " at this machine's own address " + dotted +
                ".  The following addresses were not delivered to: ";
    return false;
  }
  address = dotted;
  return true;
}

bool DeliverDirectToMX(TEmailMsg& msg, bool strip, std::string& errorText,
                       const std::atomic<bool>& terminated, bool& permanent,
                       const TRecordAccepted& recordAccepted) {
  errorText.clear();
  permanent = true;
  TDirectDelivery delivery(msg, strip, terminated, recordAccepted);
  return delivery.Run(errorText, permanent);
}

void SetDirectToMXClientMakerForTests(TDirectToMXClientMaker maker) {
  std::lock_guard<std::mutex> lock(gClientMakerLock);
  gClientMaker = std::move(maker);
}

void SetDirectToMXLookupForTests(TDirectToMXLookup lookup) {
  std::lock_guard<std::mutex> lock(gClientMakerLock);
  gLookup = std::move(lookup);
}

void SetDirectToMXTimeOutForTests(int ms) {
  gTimeOutForTests.store(ms > 0 ? ms : 0);
}

}  // namespace halvorn
