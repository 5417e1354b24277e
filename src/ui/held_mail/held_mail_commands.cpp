#include "ui/held_mail/held_mail_commands.h"

#include "foundation/app/log.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/dialogs.h"
#include "processing/categorisation_worker.h"

namespace halvorn {

namespace {

constexpr const char* kHeldCommandsLog = "Pendhold";

TPendholdCategoriser& HeldCategoriser() {
  static TPendholdCategoriser categoriser;
  return categoriser;
}
TPendholdListChanger& HeldListChanger() {
  static TPendholdListChanger changer;
  return changer;
}

// The verdict goes to the hook when one is set, else to the worker.
void PassOnHeldVerdict(const TPendholdCategorisation& verdict) {
  if (HeldCategoriser()) {
    HeldCategoriser()(verdict);
    return;
  }
  TCategorisationEntry entry;
  entry.MsgKey = verdict.MsgKey;
  entry.Category = static_cast<std::uint8_t>(verdict.Category & 0x7F);
  entry.ServiceNumber = verdict.QchMsgId;
  entry.Train = verdict.Train;
  GlobalCategorisationWorker().Add(entry);
}

// The verdict on a held message, read from its side record (which comes
// with its file).
TPendholdCategorisation HeldVerdictOn(const TEmailMsgRef& msg, std::int32_t category, bool train) {
  msg->EnsureLoaded();
  TPendholdCategorisation entry;
  entry.MsgKey = msg->GetContentId();
  msg->WithInfo([&](TEmailInfo& info) { entry.QchMsgId = info.QCHMsgId(); });
  entry.Category = category;
  entry.Train = train;
  return entry;
}

// The message is still in the Pendhold: one that left it another way while
// a command asked the user is not acted on.
bool HeldStill(TMailStore& store, const TEmailMsgRef& msg) {
  return msg && msg->GetList() == store.Repository().Pendhold();
}

// After the dialog's OK it told the service what the user ticked: the
// verdicts on the picks that confirm the guess (`confirming`) are its.
bool DialogTold(int answer, const THeldPick& pick, std::int32_t confirming) {
  return answer == platform::mrOk && pick.Category == confirming;
}

// The dialog's answer for the picks whose verdict confirms the program's
// guess (`confirming`): mrAbort when there are none.
int AskListChanger(bool deleteMode, const std::vector<THeldPick>& picks, std::int32_t confirming,
                   THeldCommandWatcher* watcher) {
  std::vector<TEmailMsgRef> dialogMsgs;
  if (watcher) watcher->WalkStarted();
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (watcher) watcher->WalkAt(i);
    if (picks[i].Category != confirming) continue;
    dialogMsgs.push_back(picks[i].Msg);
    if (dialogMsgs.back()) dialogMsgs.back()->EnsureLoaded();
  }
  if (watcher) watcher->Asking();
  if (dialogMsgs.empty()) return platform::mrAbort;
  return HeldListChanger()
             ? HeldListChanger()(deleteMode, dialogMsgs, static_cast<int>(picks.size()))
             : platform::mrCancel;
}

// The picks a delete or release (`doing`) acts on, walked: a pick whose
// verdict confirms the guess stays held after the dialog's Abort and
// otherwise gets the user's verdict; one that left the Pendhold another way
// while the user was asked is skipped.
std::vector<const THeldPick*> PicksToActOn(TMailStore& store, const std::vector<THeldPick>& picks,
                                           std::int32_t confirming, int answer,
                                           const std::string& doing, THeldCommandWatcher* watcher) {
  std::vector<const THeldPick*> acting;
  if (watcher) watcher->WalkStarted();
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (watcher) watcher->WalkAt(i);
    const THeldPick& pick = picks[i];
    const bool confirmed = pick.Category == confirming;
    if (confirmed && answer == platform::mrAbort) continue;
    if (!HeldStill(store, pick.Msg)) continue;
    if (confirmed) store.MarkHeldVerdict(pick.Msg, confirming == Mc_Personal);
    Log(kHeldCommandsLog,
        doing + " message with Uidl: " + pick.Msg->IndexEntry().Uidl + " from the Pendhold", 5,
        false);
    acting.push_back(&pick);
  }
  return acting;
}

}  // namespace

void SetPendholdCategoriser(TPendholdCategoriser categoriser) {
  HeldCategoriser() = std::move(categoriser);
}
void SetPendholdListChanger(TPendholdListChanger changer) {
  HeldListChanger() = std::move(changer);
}

THeldMailCommands::THeldMailCommands(TMailStore& store) : FStore(store) {}

THeldCommandResult THeldMailCommands::Categorize(const std::vector<TEmailMsgRef>& msgs,
                                                 std::int32_t category) {
  THeldCommandResult result;
  if (msgs.empty()) return result;
  result.Acted = true;
  TMailStore::TBatch batch(FStore);
  std::vector<TEmailMsgRef> set;
  for (const TEmailMsgRef& msg : msgs)
    if (FStore.SetHeldCategory(batch, msg, category)) set.push_back(msg);
  result.Error = batch.Commit();
  if (result.Error.empty()) result.Done = std::move(set);
  return result;
}

bool THeldMailCommands::Confirm(std::vector<THeldPick>& picks, std::int32_t askAbout,
                                std::int32_t yesCategory, const std::string& marked,
                                const std::string& change,
                                const std::function<std::string(const TEmailMsgRef&)>& subjectOf,
                                THeldCommandWatcher* watcher, std::string& error) {
  error.clear();
  platform::TMsgDlgButtons buttons = platform::mbYes | platform::mbNo | platform::mbCancel;
  if (picks.size() > 1) buttons |= platform::mbNoToAll | platform::mbYesToAll;
  bool yesToAll = false;
  for (THeldPick& pick : picks) {
    if (pick.Category != askAbout || !HeldStill(FStore, pick.Msg)) continue;
    if (!yesToAll) {
      const int answer = platform::QuorMessageDlg(
          "The Email \"" + subjectOf(pick.Msg) + "\" is marked as \"" + marked + "\"\n" + change,
          platform::mtConfirmation, buttons, "", 0, "", 0, platform::mrNone);
      if (answer == platform::mrCancel || answer == platform::mrNone) return false;
      if (answer == platform::mrNoToAll) break;
      if (answer == platform::mrNo) continue;
      yesToAll = answer == platform::mrYesToAll;
    }
    // Yes is the user's own categorisation: stored as the category box's.
    TMailStore::TBatch batch(FStore);
    if (!FStore.SetHeldCategory(batch, pick.Msg, yesCategory)) continue;
    error = batch.Commit();
    if (!error.empty()) return false;
    pick.Category = yesCategory;
    if (watcher) watcher->CategorySet(pick.Msg, yesCategory);
  }
  return true;
}

THeldCommandResult THeldMailCommands::Delete(const std::vector<THeldPick>& picks,
                                             THeldCommandWatcher* watcher) {
  THeldCommandResult result;
  const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  const int answer = AskListChanger(true, picks, Mc_CommercialSpam, watcher);
  const std::vector<const THeldPick*> going =
      PicksToActOn(FStore, picks, Mc_CommercialSpam, answer, "Deleting", watcher);
  std::vector<TEmailMsgRef> msgs;
  // After OK the dialog may have queued their training, which reads their
  // side records: those stay until the worker has applied it.
  std::vector<TEmailMsgRef> kept;
  for (const THeldPick* pick : going)
    (DialogTold(answer, *pick, Mc_CommercialSpam) ? kept : msgs).push_back(pick->Msg);
  if (going.empty()) return result;
  result.Acted = true;
  TMailStore::TBatch batch(FStore);
  // The verdicts go to the worker only for what is really deleted: read
  // before the side records go with the messages.
  std::vector<TPendholdCategorisation> verdicts;
  for (const THeldPick* pick : going)
    verdicts.push_back(HeldVerdictOn(pick->Msg, pick->Category, false));
  // One save of the UIDL states for them all: when it fails none of them is
  // deleted.
  const TMailStore::THeldRemoval removal =
      FStore.DeleteHeld(batch, msgs, options.DeleteFromPendholdRemoveFromServer, "Pendhold", kept);
  if (!removal.Error.empty()) {
    // Nothing was deleted: every pick stays held, and no verdict goes on.
    result.Error = removal.Error;
    result.Kept = true;
    return result;
  }
  // Nothing is called deleted that the store did not delete.
  result.Error = batch.Commit();
  if (!result.Error.empty()) return result;
  for (std::size_t i = 0; i < going.size(); ++i) {
    if (HeldStill(FStore, going[i]->Msg)) continue;
    result.Done.push_back(going[i]->Msg);
    // The kept record goes once the dialog's training, queued before this,
    // is applied.
    const bool dialogTold = DialogTold(answer, *going[i], Mc_CommercialSpam);
    if (verdicts[i].QchMsgId > 0 && !dialogTold) PassOnHeldVerdict(verdicts[i]);
    if (dialogTold) {
      TCategorisationEntry drop;
      drop.MsgKey = verdicts[i].MsgKey;
      drop.DropRecord = true;
      GlobalCategorisationWorker().Add(drop);
    }
  }
  return result;
}

THeldCommandResult THeldMailCommands::Release(const std::vector<THeldPick>& picks,
                                              THeldCommandWatcher* watcher) {
  THeldCommandResult result;
  const int answer = AskListChanger(false, picks, Mc_Personal, watcher);
  TMailStore::TBatch batch(FStore);
  std::vector<const THeldPick*> going;
  for (const THeldPick* pick :
       PicksToActOn(FStore, picks, Mc_Personal, answer, "Releasing", watcher))
    if (FStore.Release(batch, pick->Msg)) going.push_back(pick);
  if (going.empty()) return result;
  result.Acted = true;
  result.Error = batch.Commit();
  if (!result.Error.empty()) return result;
  for (const THeldPick* pick : going) {
    if (HeldStill(FStore, pick->Msg)) continue;
    result.Done.push_back(pick->Msg);
    if (DialogTold(answer, *pick, Mc_Personal)) continue;
    const TPendholdCategorisation entry = HeldVerdictOn(pick->Msg, pick->Category, false);
    if (entry.QchMsgId > 0) PassOnHeldVerdict(entry);
  }
  return result;
}

}  // namespace halvorn
