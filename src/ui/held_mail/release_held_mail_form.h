// TRemovePendholdForm: the dialog the held-mail viewer runs when the user
// deletes spam from the Pendhold or releases personal mail from it. For each
// such message it proposes what the program should learn: senders and the
// subject banned or approved, the mailing list blocked or welcomed, the
// banned phrases that caught the message removed, its checksum added to
// {Spam Checksums}, and the user's category trained. The user ticks what to
// apply, or sets the dialog to be skipped or to apply everything from now
// on. TActionRec is one proposal.
//
// It never proposes one of the user's own addresses or an address of a
// mailing list (TApprovalScreen, automatic_approvals.h): approved, such an
// address would let every spam forged from the user or sent through the
// list in; banned, the user's own mail or the whole list. A deleted
// message's checksum is offered like the other proposals: nothing is
// applied that the dialog did not show, but the training of several
// messages.
//
// How the viewer uses it (main thread only):
//   TRemovePendholdForm form(deleteMode, parent);
//   for (msg : msgs) form.AddEmailMsg(msg, selectedCount);
//   const int answer = form.Prepare();   // mrOk, mrCancel or mrAbort
//   form.Apply();                        // before any message moves
//   ... then the viewer's store verbs move or delete the messages.
// Apply stores the "&Dialogue" choice whatever the answer and, after mrOk,
// applies the ticked proposals and the hidden ones. The dialog itself writes
// no message file, mark or UIDL state. RunRemovePendholdForm does all of
// the above for the viewer's seam (SetPendholdListChanger).
//
// Proposals hold their mailing list and phrase lists by shared_ptr: a list
// an editor deletes meanwhile lives on, and applying to it changes nothing
// the program uses. Training and the central service's reports are handed
// to the categorisation worker; nothing here waits for either.
//
// Where no one can answer (the offscreen platform without an answer hook),
// a dialog that would be shown answers mrAbort, logged: the messages stay
// held.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message/email_msg.h"

class QButtonGroup;
class QGroupBox;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QRadioButton;

namespace halvorn {

class TMailingList;
class TPhrases;

// One proposed change.
struct TActionRec {
  // A known mailing list whose subscription is to be set (yes in release
  // mode, no in delete mode), or null.
  std::shared_ptr<TMailingList> MailingList;
  // A phrase list Text is added to, or null.
  std::shared_ptr<TPhrases> AddToList;
  // A phrase list Text is deleted from, or null.
  std::shared_ptr<TPhrases> RemoveFromList;
  // The address, subject line, phrase or checksum concerned.
  std::string Text;
  // The category to train (8 Commercial Spam, 9 Personal); 0 for none.
  std::int32_t Category = 0;
  // The message's side-record id, by which the training finds it.
  std::int32_t MsgKey = 0;
  // The central service's number of the message, read when proposed (0 or
  // less: the service does not know it).
  std::int32_t QchMsgId = 0;
  // Ticked when the dialog is prepared, and so applied by the default
  // action: a change the message itself asks for. A mailing list the
  // message does not name (matched by likeness alone) and a banned sender
  // are offered unticked: only the user's tick applies them.
  bool Ticked = true;
};

// The fixed texts of the dialog.
inline constexpr const char* kDeleteCaption = "Delete email from the Pendhold";
inline constexpr const char* kReleaseCaption = "Release email from the Pendhold";
inline constexpr const char* kDeleteNoListsCaption = "&Delete but don't blacklist";
inline constexpr const char* kReleaseNoListsCaption = "&Release but don't whitelist";
inline constexpr const char* kBlacklistWarning =
    "This will result in senders etc. being blacklisted every time you delete their email from "
    "the Pendhold.\nAre you sure you want to do this?";
// The choices of "&Dialogue", by their index (the stored preference).
inline constexpr int kDialoguePrompt = 0;
inline constexpr int kDialogueSkip = 1;
inline constexpr int kDialogueDefault = 2;

class TRemovePendholdForm : public QDialog {
 public:
  // The dialog in delete mode (blacklisting, category Commercial Spam) or
  // release mode (whitelisting, category Personal), for the user whose
  // processing options hold its preference ("SingleUser" when empty). The
  // user-interface mode (UiMode) at creation decides whether "&Edit List"
  // shows. Main thread.
  explicit TRemovePendholdForm(bool deleteMode, QWidget* parent = nullptr,
                               const std::string& userId = std::string());
  ~TRemovePendholdForm() override;
  TRemovePendholdForm(const TRemovePendholdForm&) = delete;
  TRemovePendholdForm& operator=(const TRemovePendholdForm&) = delete;

  // Adds the proposals for one message (reading its file when it is not
  // loaded). With exactly one selected message its categorisation is a
  // visible proposal, otherwise a hidden one. A POP duplicate gets none.
  void AddEmailMsg(const TEmailMsgRef& msg, int selectedCount);
  // Decides and answers the result: mrOk (apply, then go on), mrCancel (go
  // on without list changes) or mrAbort (leave the messages held). Without
  // a visible proposal mrOk at once; otherwise each item is ticked as its
  // proposal says (TActionRec::Ticked) and the preference decides: 0 shows
  // the dialog modally, 1 answers mrCancel, 2 answers mrOk.
  int Prepare();
  // Stores the "&Dialogue" choice (when Prepare got to reading it) and,
  // when the result is mrOk, applies every ticked visible proposal and then
  // every hidden one. Runs once; later calls do nothing.
  void Apply();

  bool DeleteMode() const { return FDeleteMode; }
  // The proposals, for tests: the visible ones in item order, the hidden.
  const TActionRec& VisibleAction(int index) const {
    return *FVisibleActions.at(static_cast<std::size_t>(index));
  }
  int VisibleCount() const { return static_cast<int>(FVisibleActions.size()); }
  const std::vector<std::unique_ptr<TActionRec>>& HiddenActions() const { return FHiddenActions; }

  // ---- Controls, named as their object names.
  QListWidget* CheckListBox1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;
  QPushButton* NoListsButton = nullptr;
  QGroupBox* DialogueRadioGroup = nullptr;
  QRadioButton* DialogueRadio[3] = {};
  QGroupBox* EditListGroupBox = nullptr;
  QListWidget* EditListListBox = nullptr;
  QPushButton* EditListButton = nullptr;

  // The close box and Escape count as the second cancel button.
  void reject() override;

  // The handlers, as the controls run them.
  void CheckAll(bool ticked);
  void CheckListBox1Click(QListWidgetItem* item);
  void DialogueRadioGroupClick(int index);
  void EditListButtonClick();

 private:
  void BuildControls();
  // The one way a visible proposal enters the check list; a duplicate is
  // dropped.
  void AddAction(const std::string& text, std::unique_ptr<TActionRec> action);
  void AddHidden(std::unique_ptr<TActionRec> action);
  void AddRelease(TEmailMsg& msg, int selectedCount);
  void AddDelete(TEmailMsg& msg, int selectedCount);
  void AddMailingList(TEmailMsg& msg);
  void AddSenders(TEmailMsg& msg, const std::shared_ptr<TPhrases>& to,
                  const std::shared_ptr<TPhrases>& from, const char* toName, const char* fromName);
  void AddChecksum(TEmailMsg& msg, int selectedCount);
  void AddSubject(TEmailMsg& msg, const std::shared_ptr<TPhrases>& to,
                  const std::shared_ptr<TPhrases>& from, const char* toName, const char* moveTail);
  void AddCategorisation(TEmailMsg& msg, std::int32_t category, int selectedCount);
  void ApplyActionRec(const TActionRec& action);
  int Preference() const;

  bool FDeleteMode = false;
  std::string FUserId;
  std::vector<std::unique_ptr<TActionRec>> FVisibleActions;  // parallel to the items
  std::vector<std::unique_ptr<TActionRec>> FHiddenActions;
  int FResult = 0;
  bool FPreferenceShown = false;  // "&Dialogue" holds the stored preference
  bool FApplied = false;
  bool FSettingDialogue = false;
  QButtonGroup* FDialogueButtons = nullptr;
};

// The viewer's seam filled: runs the dialog for the messages and applies
// what it answers before returning it. Main thread.
int RunRemovePendholdForm(bool deleteMode, const std::vector<TEmailMsgRef>& msgs,
                          int selectedCount);

}  // namespace halvorn
