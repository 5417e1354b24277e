/*
 * Answers the three picture commands of the link server and removes a held duplicate once a
 * message's picture is asked for. Where a picture needs the user's consent, a command looks for an
 * earlier answer, asks if there is none, and then sends, fetches or falls back to a placeholder.
 * DoImage keeps the answer in the message's TEmailInfo record, the other two in vectors on the
 * server. Other requests can run while the dialog is open, so PictureQuestionOpen marks that time
 * and the connection is tested again afterwards.
 */
#include "processing/link/link_image_commands.h"

#include <algorithm>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_compression.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/dialogs.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"

namespace halvorn {

bool PictureQuestionOpen = false;

namespace {

constexpr int kPutOffMs = 500;

// The message id of "CId": the low 32 bits of a 64-bit-capable number; 0
// for none.
std::int32_t ContentIdOf(const TQuorUrl& link) {
  // The cut to 32 bits wraps instead of failing: "4294967297" (2^32 + 1) gives 1 and "4294967295"
  // gives -1. A multiple of 2^32 gives 0 and so counts as no id.
  std::int64_t value = 0;
  if (!ParseTrimmedDecimal(link.Values("CId"), INT64_MIN, INT64_MAX, value)) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFF));
}

// Sets the flag for the scope's life.
class TQuestionOpen {
 public:
  TQuestionOpen() { PictureQuestionOpen = true; }
  // Clearing in the destructor also covers an exception during the dialog; a flag left set would
  // have DoEmbeddedImage put off its requests again and again.
  ~TQuestionOpen() { PictureQuestionOpen = false; }
  TQuestionOpen(const TQuestionOpen&) = delete;
  TQuestionOpen& operator=(const TQuestionOpen&) = delete;
};

// Asks the question: 1 yes, 0 no, -1 nobody could answer (logged).
int Ask(TCategorizeHttpServerSpawnedSocket& connection, const std::string& text, int type) {
  if (!platform::CanAskUser()) {
    connection.WriteToLog("A picture question could not be shown; the placeholder was sent",
                          false);
    return -1;
  }
  const int answer =
      platform::QuorMessageDlg(text, type, platform::mbYes | platform::mbNo, "", 0, "", 0, 0);
  // A dialog that ends with neither button also gives -1, here without a log line; callers store
  // nothing for it, so a later request can ask again.
  if (answer == platform::mrYes) return 1;
  if (answer == platform::mrNo) return 0;
  return -1;
}

// The registered picture (or binary data) of the name, sent under
// `sendName`, whose extension gives the content type; the 404 page naming
// the picture when none is registered (the link itself was good).
void SendRegistered(TCategorizeHttpServerSpawnedSocket& connection, const std::string& name,
                    const std::string& sendName) {
  const THttpNamedObject* object = connection.LinkServer()->FindNamedImage(name);
  if (!object) {
    connection.SendNamedImage(nullptr, name, false);
    return;
  }
  connection.SendImage(object->Bytes, sendName, false);
}

// The vectors hold signed ids: for message 17 a yes is stored as 17 and a no as -17, so callers
// search for both.
bool HasAnswer(const std::vector<std::int32_t>& answers, std::int32_t value) {
  return std::find(answers.begin(), answers.end(), value) != answers.end();
}

}  // namespace

void RemoveHeldDuplicate(std::int32_t contentId) {
  if (contentId == 0) return;
  const TEmailMsgRef msg = FindMessageByContentId(contentId);
  if (!msg || !msg->IsInPendhold() || msg->GetInfoValue(TEmailInfoKey::POPDuplicate) != "1")
    return;
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  // Commit is reached only when Remove took the message. A commit error is logged and not passed
  // on, so DoImage goes on to serve the picture.
  if (!store.Remove(batch, msg, "Removing duplicate")) return;
  const std::string error = batch.Commit();
  if (!error.empty()) Log("HttpServer", "Could not remove a held duplicate: " + error, 5, true);
}

void DoImage(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  const std::string name = link.Values("Name");
  const std::int32_t id = ContentIdOf(link);
  if (id != 0) RemoveHeldDuplicate(id);
  if (name == kBlockedImageName && id != 0) {
    // Put off even when this message already has its answer, because the record is read only
    // further down.
    if (PictureQuestionOpen) {
      connection.DeferRequest(kPutOffMs, link);
      return;
    }
    const TMiniHttpServerSpawnedSocket::TKeepAlive keep(connection);
    // Carries the answer out of the block below, whose end lets go of the record and clears the
    // flag before anything is sent or fetched.
    std::string show;
    {
      const TQuestionOpen open;
      TBorrowedEmailInfo record;
      // Without a side record there is nowhere to keep the answer: no
      // question, the placeholder.
      if (AcquireEmailInfo(id, record.Ref()) && record.Get()) {
        TEmailInfo& info = *record.Get();
        // UserWanted overrides an earlier "n" in ShowExtRefs and spares the question; otherwise
        // only an empty ShowExtRefs, which means no answer yet, leads to it.
        if (info.Value(TEmailInfoKey::UserWanted) == "y")
          info.SetValue(TEmailInfoKey::ShowExtRefs, "y");
        if (info.Value(TEmailInfoKey::ShowExtRefs).empty()) {
          const int answer = Ask(connection,
                                 "This un-whitelisted email contains references to pictures.\r\n"
                                 "Downloading pictures may confirm your address to spammers "
                                 "and/or leak private information\r\nWould you like to download "
                                 "these pictures?",
                                 platform::mtWarning);
          if (answer >= 0) info.SetValue(TEmailInfoKey::ShowExtRefs, answer ? "y" : "n");
        }
        show = info.Value(TEmailInfoKey::ShowExtRefs);
      }
    }
    if (!connection.Connected()) return;
    const std::string url = link.Values("OrigUrl");
    if (show == "y" && !url.empty()) {
      // The callback holds its own copy of the name, a local that is gone once DoImage has
      // returned.
      connection.ReplyWithUrlContent(url, [&connection, name] {
        SendRegistered(connection, name, name);
      });
      return;
    }
  }
  // Reached for ordinary names, a message id of 0, a no or missing answer, and an empty OrigUrl;
  // for kBlockedImageName this sends the placeholder itself.
  SendRegistered(connection, name, name);
}

void DoImagePrompt(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  TCategorizeHttpServer& server = *connection.LinkServer();
  const std::int32_t id = ContentIdOf(link);
  const std::string name = link.Values("Name");
  const auto sendBlocked = [&] {
    SendRegistered(connection, server.FindNamedImage("DotClear.gif") ? "DotClear.gif"
                                                                       : kBlockedImageName,
                   name);
  };
  if (HasAnswer(server.PromptedImageAnswers, -id)) {
    sendBlocked();
    return;
  }
  if (!HasAnswer(server.PromptedImageAnswers, id)) {
    const TMiniHttpServerSpawnedSocket::TKeepAlive keep(connection);
    int answer;
    {
      const TQuestionOpen open;
      answer = Ask(connection,
                   "This email contains references to pictures.\r\nDownloading pictures may "
                   "confirm your address to spammers and/or leak private information\r\nWould "
                   "you like to download these pictures?",
                   platform::mtWarning);
    }
    if (answer == 0) server.PromptedImageAnswers.push_back(-id);
    if (answer == 1) server.PromptedImageAnswers.push_back(id);
    if (answer != 1) {
      if (connection.Connected()) sendBlocked();
      return;
    }
    if (!connection.Connected()) return;
  }
  std::string url = link.Values("EncUrl");
  try {
    ExpandText(url);
  } catch (const std::exception&) {
    // ExpandText works in place, so after an exception the text is dropped rather than used in
    // whatever state it was left.
    url.clear();
  }
  // A failed fetch gets no picture: the connection closes.
  connection.ReplyWithUrlContent(url, [&connection] { connection.Reset(); });
}

void DoEmbeddedImage(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  if (PictureQuestionOpen) {
    connection.DeferRequest(kPutOffMs, link);
    return;
  }
  TCategorizeHttpServer& server = *connection.LinkServer();
  const std::string name = link.Values("Name");
  const std::int32_t id = ContentIdOf(link);
  std::string bytes;
  // Read before asking, so a name that yields no file gets the placeholder without a question to
  // the user.
  if (!ReadFolderFile(GetImagesDir(), name, bytes)) {
    SendRegistered(connection, kBlockedImageName, name);
    return;
  }
  bool show = HasAnswer(server.EmbeddedImageAnswers, id);
  if (!show && !HasAnswer(server.EmbeddedImageAnswers, -id)) {
    const TMiniHttpServerSpawnedSocket::TKeepAlive keep(connection);
    int answer;
    {
      const TQuestionOpen open;
      answer = Ask(connection, "This email contains embedded pictures.\r\nWould you like to view "
                               "these pictures?",
                   platform::mtConfirmation);
    }
    // Stored before the connection test, so the answer counts for later requests even if this peer
    // left during the dialog.
    if (answer >= 0) server.EmbeddedImageAnswers.push_back(answer ? id : -id);
    show = answer == 1;
    if (!connection.Connected()) return;
  }
  if (show)
    connection.SendImage(bytes, name, false);
  else
    SendRegistered(connection, kBlockedImageName, name);
}

}  // namespace halvorn
