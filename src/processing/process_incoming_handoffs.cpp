// The steps of the incoming processing thread that other units of the
// processing subsystem own: the notice's report, backup, list and
// categorisation links and its danger line; the black and white lists of
// incoming mail; the attachment danger analysis; the central service's
// match information and test submission. Each member hands its message to
// its unit with what the thread keeps for it.
#include "processing/process_incoming_thread.h"

#include <cstdio>
#include <fstream>

#include "foundation/app/developer_mode.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/files/install_folders.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/quor_client_socket.h"
#include "message/quor_url.h"
#include "platform/thread_identity.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "lists/qch/qch_client_socket.h"
#include "lists/qch/qch_udp.h"
#include "message/mailing_list.h"
#include "message/processing_options.h"
#include "message/simple_html.h"
#include "message/store/message_repository.h"
#include "processing/attachment_danger.h"
#include "processing/black_white_lists.h"
#include "processing/message_analysis.h"
#include "processing/notice_links.h"
#include "processing/processing_look_ahead.h"
#include "processing/qch_information.h"

namespace halvorn {

// The central service's information.

namespace {

// The width test names are padded to in the test figures file.
constexpr std::size_t kTestLineNameWidth = 45;
// How long a preset category link may take to be answered.
constexpr int kPresetLinkWaitMs = 10000;

std::string ThreeDigits(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d", value);
  return text;
}
// How long a failed external-address request keeps the next one away.
constexpr std::int64_t kExternalIpRetryMs = 5 * 60 * 1000;
}  // namespace

// Asks the service for this machine's external address while it is not
// known; after a failure not again for five minutes, so an unreachable
// service costs one failed exchange per five minutes, not one per message.
void TProcessIncomingThread::FAskExternalAddress() {
  if (!FQchSocket || ExternalIP.load() != 0) return;
  const std::int64_t now = SteadyMilliseconds();
  if (FExternalIpFailedAt != 0 && now - FExternalIpFailedAt < kExternalIpRetryMs) return;
  std::uint32_t address = 0;
  if (FQchSocket->GetExternalIp(address) && address != 0) {
    ExternalIP.store(address);
    FExternalIpFailedAt = 0;
  } else {
    FExternalIpFailedAt = now == 0 ? 1 : now;
  }
}

std::int32_t& TProcessIncomingThread::FQchQueryId(TEmailMsg& msg) {
  for (auto it = FQchQueries.begin(); it != FQchQueries.end();) {
    if (it->second.Msg.expired())
      it = FQchQueries.erase(it);
    else
      ++it;
  }
  TQchQuery& query = FQchQueries[&msg];
  if (query.Msg.lock().get() != &msg) {
    query.Msg = msg.weak_from_this();
    query.Id = kQchNoQuery;
  }
  return query.Id;
}

void TProcessIncomingThread::FForgetQchQuery(TEmailMsg& msg) { FQchQueries.erase(&msg); }

void TProcessIncomingThread::FStartQchMatchQuery(TEmailMsg& msg) {
  if (FQchSocket) StartQchMatchQuery(msg, *FQchSocket, FQchQueryId(msg));
}

void TProcessIncomingThread::FProduceQchInfo(TEmailMsg& msg) {
  if (!FQchSocket) return;
  ProduceQchInfo(msg, *FQchSocket, FQchQueryId(msg),
                 GetProcessingOptions(kSingleUserName).MessageMatchThreshold);
}

void TProcessIncomingThread::FSubmitTests(TEmailMsg& msg) {
  // One reading of the stop codes for the whole message.
  if (FQchSocket) SubmitQchTests(msg, *FQchSocket, *QchStopCodes());
}

// Sends the service the record of a relayed message; false when it was not
// sent.
bool TProcessIncomingThread::FSubmitRelayedMessage(TEmailMsg& msg, const std::string& copyPath) {
  return FQchSocket && SubmitRelayedMessage(msg, *FQchSocket, copyPath, kMakerUserMailDomain);
}

// The attachment danger analysis and the points of an over-long date.

void TProcessIncomingThread::FCheckAttachedFiles(TEmailMsg& msg) {
  ScoreAttachmentsAndDate(msg, FFileExtensions.get());
}

// The notice's links and lines.

void TProcessIncomingThread::FAddReportLink(TEmailMsg& msg) { AddReportLink(msg); }

void TProcessIncomingThread::FAddBackupLink(TEmailMsg& msg) { AddBackupLink(msg); }

void TProcessIncomingThread::FAddSenderLinks(TEmailMsg& msg) {
  AddSenderLinks(msg, GetProcessingOptions(kSingleUserName).DetailLevel);
}

void TProcessIncomingThread::FAddSubjectLinks(TEmailMsg& msg) { AddSubjectLinks(msg); }

void TProcessIncomingThread::FAddCategorizeLinks(TEmailMsg& msg) {
  FPresetCategoryLink = AddCategorizeLinks(msg);
}

void TProcessIncomingThread::FAddDangerLine(TEmailMsg& msg) { AddDangerLine(msg); }

// A message with a preset category (the developer menu's test run). In
// developer mode: its number in front of its Subject, and a line per test
// (and one for "Combined") in the thread's file. Always: the service's
// message id as a header, and its categorisation link queued to be sent
// once the batch is durable.
void TProcessIncomingThread::FTestMessageSteps(TEmailMsg& msg) {
  if (IsDeveloperMode()) {
    const int number = ++FTestMessageCount;
    std::vector<std::pair<std::string, TCategoryProbability>> rows;
    {
      TCriticalSectionGuard guard(msg.MessageLock());
      if (TEmailHeader* header = msg.GetHeader()) {
        std::string raw;
        header->GetRawValue("Subject", raw, true);
        header->SetValue("Subject", ThreeDigits(number) + " " + raw);
      }
      const TCategoryProbabilityList& list = msg.Probabilities();
      for (int i = 0; i < list.Count(); ++i) rows.emplace_back(list.Items(i).Name, list.Items(i));
    }
    TCategoryProbability combined;
    msg.GetCategoryProbabilities(combined, false);
    rows.emplace_back("Combined", combined);
    std::string text;
    for (const auto& [name, probability] : rows) {
      const std::int32_t spam = probability.Percentage(Mc_CommercialSpam);
      const std::int32_t personal = probability.Percentage(Mc_Personal);
      TTestAverage& average = FTestAverages[name];
      average.Spam += spam;
      average.Personal += personal;
      ++average.Count;
      std::string line = name;
      if (line.size() < kTestLineNameWidth) line.resize(kTestLineNameWidth, ' ');
      line += ThreeDigits(number) + " | " + ThreeDigits(spam) + " | " + ThreeDigits(personal) +
              " | " + ThreeDigits(static_cast<std::int32_t>(average.Spam / average.Count)) +
              " | " + ThreeDigits(static_cast<std::int32_t>(average.Personal / average.Count));
      text += line + "\r\n";
    }
    const std::string path = GetUserDir(kSingleUserName) + "/" +
                             std::to_string(platform::CurrentThreadId()) + ".txt";
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << text;
    if (!file.flush())
      Log(kProcessIncomingName, "Could not write the test figures to " + path, 5, true);
  }
  std::int32_t qchId = 0;
  msg.WithInfo([&](TEmailInfo& record) { qchId = record.QCHMsgId(); });
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    if (TEmailHeader* header = msg.GetHeader())
      header->SetValue("X-Quor-QchId", std::to_string(qchId));
  }
  if (!FPresetCategoryLink.empty()) FPresetLinksToSend.push_back(FPresetCategoryLink);
}

// Each queued preset link as a GET to the link server on this machine; the
// link carries "Prompt" = "no", so the server categorises at once. Each
// request is bounded and ends with the stop flag; its status is logged.
void TProcessIncomingThread::FSendPresetLinks() {
  std::vector<std::string> links;
  links.swap(FPresetLinksToSend);
  for (const std::string& link : links) {
    if (FStop.load() || CheckTerminated()) return;
    TQuorUrl url;
    url.SetUrl(link);
    // The link as written, from the slash after its host on.
    const std::size_t host = link.find("://");
    const std::size_t slash = link.find('/', host == std::string::npos ? 0 : host + 3);
    const std::string target = slash == std::string::npos ? "/" : link.substr(slash);
    const int port = CategoryRequestPort.load();
    TIndyClientSocket client("PresetCategoryLink");
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.ConnectRetries = 1;
    client.SetTimeOut(kPresetLinkWaitMs);
    client.SetStopFlag([this] { return FStop.load(); });
    std::string status;
    if (client.Connect() && client.WriteLn("GET " + target + " HTTP/1.0") &&
        client.WriteLn("Host: 127.0.0.1:" + std::to_string(port)) && client.WriteLn("")) {
      if (!client.ReadLn(status)) status.clear();
    }
    client.Close();
    Log(kProcessIncomingName,
        "The preset category link (Category=" + url.Values("Category") + ") got " +
            (status.empty() ? std::string("no answer") : "\"" + status + "\""),
        5, status.find(" 200") == std::string::npos);
  }
}

// The black and white lists.

// Moves wanted mail to the front of the queue and unwanted mail to the back
// (after FCheckBlackWhite has judged each message once).
void TProcessIncomingThread::FReorderIncomming() {
  FCheckBlackWhite();
  if (TMessageRepository* repo = GetMessageRepository(kSingleUserName))
    ReorderQueue(*repo->UnProcessedIncoming());
}

void TProcessIncomingThread::FCheckBlackWhite() {
  TMessageRepository* repo = GetMessageRepository(kSingleUserName);
  if (repo == nullptr) return;
  // Notes serve a message's run in unprocessed-incoming: those of messages
  // gone or passed on go, or a queue of processed mail would keep them all.
  TEmailMsgList* waiting = repo->UnProcessedIncoming();
  for (auto it = FCheckNotes.begin(); it != FCheckNotes.end();) {
    const TEmailMsgRef msg = it->second.Msg.lock();
    if (!msg || msg->GetList() != waiting)
      it = FCheckNotes.erase(it);
    else
      ++it;
  }
  // The fingerprints of the mailing-list mail checked in this pass, for the
  // Lite mode's same-list inference.
  TQueueFingerprints fingerprints;
  const std::vector<TEmailMsgRef> queued = repo->UnProcessedIncoming()->Snapshot();
  std::size_t offerAt = 0;
  // The texts read for the check are let go in the background, a few at a
  // time (the last ones when the pass ends).
  std::vector<TEmailMsgRef> checked;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const TEmailMsgRef& msg = queued[i];
    if (msg == nullptr || msg->BlackWhiteChecked.load()) continue;
    if (i >= offerAt) offerAt = FOfferForCheck(queued, i);
    FReleaseFromLookAhead(msg);
    // A message someone else holds is checked at a later pass.
    if (msg->IsFlaggedDeleted() || msg->IsLocked() || msg->IsLockedByOther()) continue;
    if (msg->GetUserWanted() != kTriteUnknown) {
      msg->BlackWhiteChecked.store(true);
      continue;
    }
    if (!msg->Lock(FClaimOwner.Token(), kProcessIncomingName)) continue;
    FCheckOne(msg, &fingerprints);
    if (std::unique_ptr<TMailingList> fingerprint = msg->GetMailingList())
      fingerprints.push_back(std::shared_ptr<TMailingList>(std::move(fingerprint)));
    msg->Unlock(FClaimOwner.Token(), kProcessIncomingName);
    // 10 000 waiting messages are not held in memory; those at the front,
    // which the next runs take, keep their text.
    if (i >= static_cast<std::size_t>(kLookAheadReach)) {
      checked.push_back(msg);
      if (checked.size() >= static_cast<std::size_t>(kLookAheadWindow)) FFreeTexts(checked);
    }
    if (StopRequested()) break;
  }
  FFreeTexts(checked);
}

void TProcessIncomingThread::FFreeTexts(std::vector<TEmailMsgRef>& messages) {
  if (messages.empty()) return;
  std::vector<TEmailMsgRef> taken;
  taken.swap(messages);
  if (FLookAhead != nullptr)
    FLookAhead->FreeTexts(std::move(taken));
  else
    for (const TEmailMsgRef& msg : taken) msg->ReleaseText();
}

std::size_t TProcessIncomingThread::FOfferForCheck(const std::vector<TEmailMsgRef>& queued,
                                                   std::size_t current) {
  if (FLookAhead == nullptr || !FLookAhead->HasWorkers()) return queued.size();
  // The next unchecked messages after the current one: read and parsed by
  // the look-ahead while this pass checks the ones before them. Their sums
  // only for those at the front (their text stays for their runs).
  std::vector<TEmailMsgRef> next;
  std::size_t i = current + 1;
  for (; i < queued.size() && static_cast<int>(next.size()) < kLookAheadWindow; ++i)
    if (queued[i] != nullptr && !queued[i]->BlackWhiteChecked.load()) next.push_back(queued[i]);
  const bool front = i <= static_cast<std::size_t>(kLookAheadReach);
  // Offered again once the pass has reached the middle of this offer.
  std::size_t again = i;
  if (next.size() > 1) {
    const TEmailMsg* middle = next[next.size() / 2].get();
    for (std::size_t j = current + 1; j < i; ++j)
      if (queued[j].get() == middle) again = j;
  }
  FLookAhead->Offer(std::move(next), front);
  return again;
}

void TProcessIncomingThread::FCheckOne(const TEmailMsgRef& msg, const TQueueFingerprints* queueMail) {
  msg->BlackWhiteChecked.store(true);
  TCheckNotes notes;
  notes.Msg = msg;
  CheckBlackWhiteMessage(*msg, FirstTimeRun.load(), queueMail, notes.Main);
  TSimpleHtmlList& extra = msg->AdditionalInfo();
  if (extra.Count() > 0) notes.Extra = extra.Items(extra.Count() - 1);
  FCheckNotes[msg.get()] = std::move(notes);
}

void TProcessIncomingThread::FRestoreCheckNotes(const TEmailMsgRef& msg) {
  if (!msg->BlackWhiteChecked.load()) {
    // Downloaded after this pass's check.
    if (msg->GetUserWanted() == kTriteUnknown) {
      FCheckOne(msg, nullptr);
      return;
    }
    msg->BlackWhiteChecked.store(true);
  }
  const auto found = FCheckNotes.find(msg.get());
  if (found == FCheckNotes.end() || found->second.Msg.lock() != msg) return;
  const TSimpleHtml& main = found->second.Main;
  for (int i = 0; i < main.Count(); ++i)
    msg->GeneralInfo().AddLine(main[i], main.GetLevel(i), main.GetKind(i), false);
  if (msg->AdditionalInfo().Count() == 0 && found->second.Extra.Count() > 0)
    msg->AdditionalInfo().Add(std::make_unique<TSimpleHtml>(found->second.Extra));
}

void TProcessIncomingThread::FPerformWhitelistedOptions(TEmailMsg& msg) {
  PerformWhitelistedOptions(msg, GetProcessingOptions(kSingleUserName).WhitelistFriends);
}

void TProcessIncomingThread::FPerformSpecialBlackWhiteProcessing(TEmailMsg& msg, bool analysed) {
  PerformSpecialBlackWhiteProcessing(msg, analysed);
}

}  // namespace halvorn
