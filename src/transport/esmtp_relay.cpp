#include "transport/esmtp_relay.h"

#include <chrono>
#include <exception>
#include <utility>

#include "foundation/net/quor_client_socket.h"
#include "foundation/text/string_list.h"
#include "message/email_msg.h"
#include "message/processing_options.h"
#include "transport/esmtp_server.h"
#include "lists/learn_from_sent_mail.h"
#include "transport/smtp/dot_stuffing.h"
#include "transport/smtp/smtp_reply.h"

namespace halvorn {

namespace {

// The message by which the helper thread tells the owner an outcome waits.
constexpr std::uint32_t kRelayOutcomeMessage = 1;
// How often the idle helper asks whether the real server is still there.
constexpr int kRelayProbeMs = 500;

}  // namespace

// ---------------------------------------------------------------------------
// The client on its helper thread

TSmtpRelay::TSmtpRelay(std::string name, std::string host, int port, int timeOutMs)
    : FName(std::move(name)), FHost(std::move(host)), FPort(port), FTimeOut(timeOutMs) {
  FWindow = platform::CreateMessageWindow(
      [this](std::uint32_t msg, platform::MessageParam, platform::MessageParam) {
        if (msg == kRelayOutcomeMessage) Deliver();
      });
  FThread = std::thread([this] { Run(); });
}

TSmtpRelay::~TSmtpRelay() {
  platform::DestroyMessageWindow(FWindow);
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
  }
  FStopFlag = true;
  FWake.notify_all();
  FThread.join();
}

void TSmtpRelay::Abandon() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
  }
  FStopFlag = true;
  FLost = true;
  FWake.notify_all();
}

void TSmtpRelay::Open(TDone done) {
  Queue(TJob{0, {}, {}}, std::move(done));
}

void TSmtpRelay::Command(const std::string& line, TDone done) {
  Queue(TJob{1, line, {}}, std::move(done));
}

void TSmtpRelay::Message(std::vector<std::string> lines, TDone done) {
  Queue(TJob{2, {}, std::move(lines)}, std::move(done));
}

void TSmtpRelay::Queue(TJob job, TDone done) {
  FDone.push_back(std::move(done));
  {
    std::lock_guard<std::mutex> guard(FLock);
    FJobs.push_back(std::move(job));
  }
  FWake.notify_all();
}

void TSmtpRelay::Deliver() {
  TSmtpRelayResult result;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FResults.empty()) return;
    result = std::move(FResults.front());
    FResults.pop_front();
  }
  if (FDone.empty()) return;
  TDone done = std::move(FDone.front());
  FDone.pop_front();
  // The owner may free this relay from inside: nothing of it is used after.
  if (done) done(result);
}

void TSmtpRelay::Run() {
  TQuorClientSocket client(FName);
  client.SetHost(FHost);
  client.SetPort(FPort);
  client.SetTimeOut(FTimeOut);
  client.SetTerminatedFlag([this] { return FStopFlag.load(); });
  bool open = false;
  auto readLine = [&client](std::string& line) { return client.ReadLn(line); };
  for (;;) {
    TJob job;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait_for(lock, std::chrono::milliseconds(kRelayProbeMs),
                     [this] { return FStop || !FJobs.empty(); });
      if (FStop) break;
      if (FJobs.empty()) {
        lock.unlock();
        if (open && !FLost && !client.Connected()) FLost = true;
        continue;
      }
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    TSmtpRelayResult result;
    auto readReply = [&] {
      const TSmtpReply reply = ReadSmtpReply(readLine);
      result.Answered = reply.IsWhole();
      result.Positive = reply.Positive();
      result.Reply = reply.Text;
    };
    try {
      if (job.Kind == 0) {
        result.Sent = open = client.Connect();
        if (open) readReply();
      } else if (job.Kind == 1) {
        result.Sent = open && client.WriteLn(job.Line);
        if (result.Sent) readReply();
      } else {
        result.Sent = open && client.WriteStream(DotStuffedText(job.Lines), {});
        if (result.Sent) readReply();
      }
    } catch (const std::exception&) {
      result.Answered = false;
    }
    if (!result.Sent || !result.Answered) FLost = !client.Connected();
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStop) break;
      FResults.push_back(std::move(result));
    }
    platform::PostWindowMessage(FWindow, kRelayOutcomeMessage, 0, 0);
  }
  client.SetTerminatedFlag({});
  client.SetTimeOut(1);
  client.Close();
}

// ---------------------------------------------------------------------------
// The session's side

void TESMTPServerSpawnedSocket::OpenRelay() {
  FPassThrough = true;
  FRelayOpening = true;
  FRelay = std::make_unique<TSmtpRelay>("SmtpPTCS-" + std::to_string(ConnectionNumber()),
                                        FTargetIP, 25);
  FRelay->Open([this](const TSmtpRelayResult& result) {
    FRelayOpening = false;
    if (!StillConnected()) return;
    if (!result.Sent) {
      Log("Could not connect to " + FTargetIP, 9, true);
      FRelay->Abandon();
      Disconnect();
      return;
    }
    if (!result.Answered) {
      FRelay->Abandon();
      SignOff("420 Failed to read banner from mail server at " + FTargetIP);
      return;
    }
    FRelayBanner = result.Reply;
    FRelayBannerReady = true;
    // The banner goes out now rather than at the next tick.
    TQuorServerSpawnedSocket::TickTimer();
  });
}

bool TESMTPServerSpawnedSocket::SendRelayBanner() {
  if (!FRelayBannerReady) return false;
  SendLineDelayed(FRelayBanner, 0);
  FState = ssBannerSent;
  return true;
}

void TESMTPServerSpawnedSocket::RelaySmtpCommand(const std::string& line,
                                                 std::function<void(bool)> then) {
  if (!FRelay) {
    SignOff("451 internal error");
    return;
  }
  SetPaused(true);
  FRelay->Command(line, [this, line, then = std::move(then)](const TSmtpRelayResult& result) {
    if (!StillConnected()) return;
    bool success = false;
    if (!result.Sent) {
      Reply("451 failed to transmit " + EchoedPart(line));
    } else if (!result.Answered) {
      Reply("451 timed out wating for response");
    } else {
      Reply(result.Reply);
      success = result.Positive;
    }
    if (then) then(success);
    SetPaused(false);
  });
}

void TESMTPServerSpawnedSocket::RelayMessageLines() {
  std::vector<std::string> lines = std::move(FLines);
  std::vector<std::string>().swap(FLines);
  FRecipients.clear();
  FByteCount = 0;
  FState = ssReady;
  SetPaused(true);
  FRelay->Message(std::move(lines), [this](const TSmtpRelayResult& result) {
    if (!StillConnected()) return;
    if (!result.Sent)
      Reply("451 failed to transmit .");
    else if (!result.Answered)
      Reply("451 timed out wating for response");
    else
      Reply(result.Reply);
    SetPaused(false);
  });
}

void TESMTPServerSpawnedSocket::LearnRelayedMessage() {
  const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  TEmailMsgRef msg = TEmailMsg::CreateContentOnly();
  TStringList lines;
  for (const std::string& line : FLines) lines.Add(line);
  msg->SetRawMail(lines);
  if (options.DelInfoOnSend) {
    // Only a message that held something of ours is written anew: the
    // reader's bytes otherwise go on as they came.
    bool removed = msg->DoRemoveQuorInfo();
    removed = msg->DoRemoveQuorImages() || removed;
    TStringList text;
    // The text with every part (attachments too); a message whose text
    // cannot be had whole goes on as the reader sent it, notice and all.
    if (removed && msg->GetRawText(text, true)) {
      FLines.clear();
      for (int i = 0; i < text.Count(); ++i) FLines.push_back(text[i]);
      Log("Removed Halvorn's notice from the relayed message", 6, false);
    }
  }
  TStringList all;
  for (const std::string& recipient : FRecipients) all.Add(recipient);
  msg->SetProperty("RcptTo", all.CommaText());
  msg->SetProperty("MailFrom", FMailFrom);
  try {
    const TSentMailLessons lessons = LearnFromSentMail(*msg, options);
    for (const std::string& line : lessons.PassedOver)
      Log("Recipient not approved: " + line, 8, false);
  } catch (const std::exception& e) {
    Log(std::string("Learning from the relayed message failed: ") + e.what(), 9, true);
  }
}

void TESMTPServerSpawnedSocket::HandleRelayedCommand(TSmtpCommand code, const std::string& line,
                                                     const std::string& argument) {
  switch (code) {
    case scAuthEquals:
      return;
    case scDataLine: {
      std::string unstuffed = DotUnstuffed(line);
      FByteCount += static_cast<std::int64_t>(unstuffed.size());
      if (FByteCount > FSmtpServer->HardSizeCap()) {
        // The real server never sees the final ".": it drops what it got.
        const std::string cap = std::to_string(FSmtpServer->HardSizeCap());
        Log("Message size of " + std::to_string(FByteCount) + " exceeds maximum of " + cap +
                ". Rejecting",
            10, true);
        FRelay->Abandon();
        std::vector<std::string>().swap(FLines);
        SignOff("552 Sorry message size exceded maximum of " + cap);
        return;
      }
      FLines.push_back(std::move(unstuffed));
      ResetIdleTime();
      return;
    }
    case scEndOfData:
      ++FMessagesReceived;
      LearnRelayedMessage();
      RelayMessageLines();
      return;
    case scHelo:
    case scEhlo:
      RelaySmtpCommand(line, [this](bool ok) {
        if (ok) FState = ssGreeted;
      });
      return;
    case scMailFrom:
      FMailFrom = argument;
      FRecipients.clear();
      RelaySmtpCommand(line, {});
      return;
    case scRcptTo:
      FRecipients.push_back(argument);
      RelaySmtpCommand(line, {});
      return;
    case scData:
      std::vector<std::string>().swap(FLines);
      FByteCount = 0;
      RelaySmtpCommand(line, [this](bool ok) {
        if (ok) FState = ssData;
      });
      return;
    case scAuthLogin:
      RelaySmtpCommand(line, [this, named = !argument.empty()](bool ok) {
        if (ok) FState = named ? ssAwaitPassword : ssAwaitUserName;
      });
      return;
    case scUserName:
      RelaySmtpCommand(line, [this](bool ok) {
        if (ok) FState = ssAwaitPassword;
      });
      return;
    case scPassword:
      RelaySmtpCommand(line, [this](bool) { FState = ssReady; });
      return;
    case scQuit:
      RelaySmtpCommand(line, [this](bool) { FState = ssPassThroughQuit; });
      return;
    case scRset:
      RelaySmtpCommand(line, [this](bool ok) {
        if (ok) FState = ssGreeted;
      });
      return;
    default:
      RelaySmtpCommand(line, {});
      return;
  }
}

}  // namespace halvorn
