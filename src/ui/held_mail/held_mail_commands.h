// THeldMailCommands: what the held-mail viewer's commands do to the mail,
// apart from the window. Each command takes the messages it acts on (the
// store's handles, with the category the user sees for each), asks the
// store's verbs in one batch and answers which messages left the Pendhold
// and the commit's error; the window only gathers the selected rows, calls
// a command and shows its answer. The commands write no message file, mark
// or UIDL state themselves.
//
// The central service is never asked from here: the verdicts go to the
// categorisation worker (or to the hook set with SetPendholdCategoriser).
// The release and delete dialog is reached through its seam
// (SetPendholdListChanger), so the commands run without any window.
//
// Main thread only (the store's verbs may be called from any thread, but
// the questions and the seams are the main thread's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "message/email_msg.h"

namespace halvorn {

class TMailStore;

// One verdict for the central service and the learning tests: the message's
// side record id, its service number (0: the service does not know it), the
// category, and whether the user's categorisation is to be queued for
// training.
struct TPendholdCategorisation {
  std::int32_t MsgKey = 0;
  std::int32_t QchMsgId = 0;
  std::int32_t Category = 0;
  bool Train = false;
};
// Takes the verdicts of the viewer instead of the categorisation worker
// (processing/categorisation_worker.h), which has them while none is set;
// it must not block. Main thread.
using TPendholdCategoriser = std::function<void(const TPendholdCategorisation&)>;
void SetPendholdCategoriser(TPendholdCategoriser categoriser);

// The release and delete dialog's place: asked with the messages whose
// verdict confirms the program's guess (spam deleted, personal mail
// released) and the number of selected items; answers mrOk (list changes,
// then go on), mrCancel (go on without list changes) or mrAbort (leave
// them). Unset, it answers mrCancel. Main thread.
using TPendholdListChanger =
    std::function<int(bool deleteMode, const std::vector<TEmailMsgRef>& msgs, int selectedCount)>;
void SetPendholdListChanger(TPendholdListChanger changer);

// A held message as a command takes it: its handle and the category the
// user sees for it (the user's or the program's guess).
struct THeldPick {
  TEmailMsgRef Msg;
  std::int32_t Category = 0;
};

// What a command tells the window while it runs. Every call is optional.
class THeldCommandWatcher {
 public:
  virtual ~THeldCommandWatcher() = default;
  // A walk over the picks begins (the first reads what the release and
  // delete dialog proposes for, the second releases or deletes).
  virtual void WalkStarted() {}
  // The pick at `index` (from 0) is walked.
  virtual void WalkAt(std::size_t /*index*/) {}
  // The release and delete dialog is about to ask.
  virtual void Asking() {}
  // The user's answer made the message `category` (stored and committed).
  virtual void CategorySet(const TEmailMsgRef& /*msg*/, std::int32_t /*category*/) {}
};

// A command's answer.
struct THeldCommandResult {
  // The messages the command changed: those that left the Pendhold for a
  // release or delete, those categorised for Categorize. Empty after a
  // failed commit.
  std::vector<TEmailMsgRef> Done;
  // The error; empty on success. After a failed Release or Categorize
  // nothing has changed. A Delete whose accounts could not be saved first
  // (the UIDL states go before the files) deleted nothing (Kept): every
  // message stays held, and no commit was tried. After a failed commit of a
  // Delete the messages are gone from the Pendhold all the same (the store
  // removes their files at once; the commit is what makes that last), so a
  // power cut may bring them back at the next start.
  std::string Error;
  // With Error: the command changed nothing, every pick is still held.
  bool Kept = false;
  // False when nothing was left to act on (all left another way, or the
  // dialog kept every pick held); no commit was tried then.
  bool Acted = false;
};

class THeldMailCommands {
 public:
  // The commands over `store`, which must outlive them.
  explicit THeldMailCommands(TMailStore& store);
  THeldMailCommands(const THeldMailCommands&) = delete;
  THeldMailCommands& operator=(const THeldMailCommands&) = delete;

  // Stores `category` as the user's for each message, in one batch. Done
  // holds the messages set (a message no longer held, or claimed, is
  // skipped).
  THeldCommandResult Categorize(const std::vector<TEmailMsgRef>& msgs, std::int32_t category);

  // Asks about each pick in `askAbout`, still held, whether it becomes
  // `yesCategory` ("The Email "<subject>" is marked as "<marked>"" and
  // `change`); Yes stores it at once and changes the pick's category. False
  // when the user cancelled or a category could not be stored (then `error`
  // says why). `subjectOf` gives the subject a question shows.
  bool Confirm(std::vector<THeldPick>& picks, std::int32_t askAbout, std::int32_t yesCategory,
               const std::string& marked, const std::string& change,
               const std::function<std::string(const TEmailMsgRef&)>& subjectOf,
               THeldCommandWatcher* watcher, std::string& error);

  // Deletes the picks: those marked spam go through the release and delete
  // dialog first (its mrAbort keeps them held), the rest are deleted
  // directly, all in one batch, removed from the server as the options say.
  // The verdicts go to the worker only for what was really deleted: none
  // after a failed commit or accounts save.
  THeldCommandResult Delete(const std::vector<THeldPick>& picks,
                            THeldCommandWatcher* watcher = nullptr);
  // Releases the picks to the mail reader: those marked personal go through
  // the dialog first, as for Delete.
  THeldCommandResult Release(const std::vector<THeldPick>& picks,
                             THeldCommandWatcher* watcher = nullptr);

 private:
  TMailStore& FStore;
};

}  // namespace halvorn
