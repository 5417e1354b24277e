/*
 * Proposes list changes for messages about to be released or deleted, lets the user tick them, and
 * carries out the ticked ones. RunRemovePendholdForm shows the order needed: AddEmailMsg for each
 * message, then Prepare once, then Apply. The Add methods turn a message into TActionRec entries,
 * visible ones paired with a row of CheckListBox1 and hidden ones without. Prepare settles the
 * answer in FResult, from the stored preference or by showing the dialog. Apply saves a changed
 * preference whatever the answer, but changes lists and queues verdicts only for mrOk.
 */
#include "ui/held_mail/release_held_mail_form.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/app/log.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "lists/automatic_approvals.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "lists/phrases_list_form.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/mailing_list.h"
#include "message/msg_category.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/progress_window.h"
#include "platform/qt_text.h"
#include "processing/categorisation_worker.h"
#include "ui/held_mail/held_mail_model.h"
#include "ui/list_editors/edit_mailing_list_form.h"

namespace halvorn {

namespace {

constexpr const char* kRemoveFormLog = "Pendhold";

// The built-in phrase list of the index when the set has it; none is made.
std::shared_ptr<TPhrases> ExistingBuiltInList(int index) {
  const std::shared_ptr<TPhrasesList> set = GlobalPhrasesList();
  const TBuiltInPhraseListInfo* info = BuiltInPhraseListInfo(index);
  // Callers take null as a list that is not there: nothing is proposed for adding to it, and
  // HoldsEntry answers false for it.
  if (set == nullptr || info == nullptr) return nullptr;
  return set->FindList(info->Name);
}

bool HoldsEntry(const std::shared_ptr<TPhrases>& list, const std::string& text) {
  // An exact look-up: it stamps no entry, so a dialog that ends without
  // changes leaves the lists as they were.
  return list != nullptr && list->IndexOf(text) >= 0;
}

// The message names the known list: by its List-Id, or by its posting
// address.
bool NamesTheList(const TMailingList& fingerprint, const TMailingList& list) {
  const std::string id = fingerprint.GetListId();
  if (!id.empty() && SameText1252(id, list.GetListId())) return true;
  const std::string post = TrimText(fingerprint.GetPostAddress());
  return !post.empty() && SameText1252(post, TrimText(list.GetPostAddress()));
}

// Compares byte by byte. The casts matter: std::tolower is undefined for the negative values that
// bytes from 0x80 up may have as plain char.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The entries of "&Edit List", with the built-in list each opens (-1: the
// known mailing lists).
struct TEditListEntry {
  const char* Caption;
  int BuiltIn;
};
constexpr TEditListEntry kEditListEntries[] = {{"Known Mailing Lists", -1},
                                               {"Banned Senders", bplBannedSenders},
                                               {"Approved Senders", bplApprovedSenders},
                                               {"Banned Subject Lines", bplBannedSubjectLines},
                                               {"Approved Subject Lines", bplApprovedSubjectLines}};

}  // namespace

// An empty user id stands for kSingleUserName, whose options Preference reads and Apply writes.
TRemovePendholdForm::TRemovePendholdForm(bool deleteMode, QWidget* parent,
                                         const std::string& userId)
    : QDialog(parent), FDeleteMode(deleteMode), FUserId(userId.empty() ? kSingleUserName : userId) {
  setObjectName(QStringLiteral("RemovePendholdForm"));
  BuildControls();
}

TRemovePendholdForm::~TRemovePendholdForm() = default;

void TRemovePendholdForm::BuildControls() {
  setWindowTitle(QString::fromLatin1(FDeleteMode ? kDeleteCaption : kReleaseCaption));
  auto* layout = new QVBoxLayout(this);

  CheckListBox1 = new QListWidget(this);
  CheckListBox1->setObjectName(QStringLiteral("CheckListBox1"));
  // Needed for customContextMenuRequested to be sent at all; the handler below opens PopupMenu1
  // there.
  CheckListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  CheckListBox1->setMinimumSize(520, 160);
  // A proposal names a list, an address or a subject of any length: a long
  // one wraps onto further lines rather than running past the list.
  CheckListBox1->setWordWrap(true);
  CheckListBox1->setTextElideMode(Qt::ElideNone);
  CheckListBox1->setResizeMode(QListView::Adjust);
  // With wrapping on and no sideways scrolling, the text has to fit the width; Adjust lays the
  // items out again when the dialog is resized.
  CheckListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(CheckListBox1, 1);
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  QAction* checkAll = PopupMenu1->addAction(QStringLiteral("&Check All"));
  checkAll->setObjectName(QStringLiteral("CheckAll1"));
  QAction* uncheckAll = PopupMenu1->addAction(QStringLiteral("&Uncheck All"));
  uncheckAll->setObjectName(QStringLiteral("UncheckAll1"));
  connect(checkAll, &QAction::triggered, this, [this] { CheckAll(true); });
  connect(uncheckAll, &QAction::triggered, this, [this] { CheckAll(false); });
  connect(CheckListBox1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(CheckListBox1->mapToGlobal(at)); });
  connect(CheckListBox1, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { CheckListBox1Click(item); });
  // The arrow keys move among the proposals as clicks do. The first current
  // item, which the list takes by itself when it gets the focus as the
  // dialog opens, is no choice of the user's: "Known Mailing Lists" stays.
  connect(CheckListBox1, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* item, QListWidgetItem* previous) {
            if (previous != nullptr) CheckListBox1Click(item);
          });

  auto* middle = new QHBoxLayout;
  layout->addLayout(middle);
  DialogueRadioGroup = new QGroupBox(QStringLiteral("&Dialogue"), this);
  DialogueRadioGroup->setObjectName(QStringLiteral("DialogueRadioGroup"));
  DialogueRadioGroup->setToolTip(
      QStringLiteral("Use this option if you do not want to see this dialogue any more."));
  auto* dialogueLayout = new QVBoxLayout(DialogueRadioGroup);
  // The button ids 0 to 2 are the preference values themselves: Apply stores checkedId() and
  // Prepare uses the stored value as an index into DialogueRadio.
  FDialogueButtons = new QButtonGroup(this);
  static const char* const kDialogueTexts[3] = {"Always &prompt me", "Always &skip this step",
                                                "Always take &default action"};
  static const char* const kDialogueNames[3] = {"DialoguePromptRadio", "DialogueSkipRadio",
                                                "DialogueDefaultRadio"};
  for (int i = 0; i < 3; ++i) {
    DialogueRadio[i] = new QRadioButton(QString::fromLatin1(kDialogueTexts[i]), DialogueRadioGroup);
    DialogueRadio[i]->setObjectName(QString::fromLatin1(kDialogueNames[i]));
    FDialogueButtons->addButton(DialogueRadio[i], i);
    dialogueLayout->addWidget(DialogueRadio[i]);
  }
  DialogueRadio[kDialoguePrompt]->setChecked(true);
  connect(FDialogueButtons, &QButtonGroup::idClicked, this,
          [this](int index) { DialogueRadioGroupClick(index); });
  middle->addWidget(DialogueRadioGroup, 1);

  EditListGroupBox = new QGroupBox(QStringLiteral("&Edit List"), this);
  EditListGroupBox->setObjectName(QStringLiteral("EditListGroupBox"));
  auto* editLayout = new QHBoxLayout(EditListGroupBox);
  EditListListBox = new QListWidget(EditListGroupBox);
  EditListListBox->setObjectName(QStringLiteral("EditListListBox"));
  for (const TEditListEntry& entry : kEditListEntries)
    EditListListBox->addItem(QString::fromLatin1(entry.Caption));
  // Room for all five entries without scrolling: with a row hint of 18 and a frame of 1 the height
  // is 18 * 5 + 2 * 1 + 4 = 96.
  EditListListBox->setFixedHeight(EditListListBox->sizeHintForRow(0) * 5 +
                                  2 * EditListListBox->frameWidth() + 4);
  editLayout->addWidget(EditListListBox, 1);
  EditListButton = new QPushButton(QStringLiteral("&Edit..."), EditListGroupBox);
  EditListButton->setObjectName(QStringLiteral("EditListButton"));
  editLayout->addWidget(EditListButton, 0, Qt::AlignTop);
  connect(EditListButton, &QPushButton::clicked, this, [this] { EditListButtonClick(); });
  middle->addWidget(EditListGroupBox, 1);
  // Other user modes do not see the list editors; the box is still built, so the code that selects
  // rows in EditListListBox works in every mode.
  EditListGroupBox->setVisible(UiMode.load() == kUiModePowerUser);

  auto* buttons = new QHBoxLayout;
  layout->addLayout(buttons);
  buttons->addStretch(1);
  OKButton = new QPushButton(QStringLiteral("&OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  OKButton->setToolTip(QStringLiteral("Click here to perform the actions checked above."));
  CancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  CancelButton->setToolTip(
      QStringLiteral("Click here to close dialogue and leave email in the Pendhold"));
  NoListsButton = new QPushButton(
      QString::fromLatin1(FDeleteMode ? kDeleteNoListsCaption : kReleaseNoListsCaption), this);
  NoListsButton->setObjectName(QStringLiteral("NoListsButton"));
  NoListsButton->setToolTip(
      QStringLiteral("Click here to close dialogue without modifying lists."));
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  buttons->addWidget(NoListsButton);
  // The three answers: OK applies the ticked changes, Cancel gives mrAbort and leaves the messages
  // held, and the no-lists button gives mrCancel, which goes on without list changes.
  connect(OKButton, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(platform::mrAbort); });
  connect(NoListsButton, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });
  resize(620, 380);
}

// ---- Proposals

void TRemovePendholdForm::AddAction(const std::string& text, std::unique_ptr<TActionRec> action) {
  // Verdicts are exempt from the duplicate check, since they belong to one message each. A list
  // change is dropped when its text is already shown, or when another proposal makes the same
  // change under a different text, as when From and Reply-To hold the same address.
  if (action->Category == 0) {
    const QString shown = HeldMailText(text);
    for (int i = 0; i < CheckListBox1->count(); ++i)
      if (CheckListBox1->item(i)->text() == shown) return;
    for (const std::unique_ptr<TActionRec>& other : FVisibleActions)
      if (other->MailingList == action->MailingList && other->AddToList == action->AddToList &&
          other->RemoveFromList == action->RemoveFromList &&
          SameTextIgnoringCase(other->Text, action->Text))
        return;
  }
  auto* item = new QListWidgetItem(HeldMailText(text), CheckListBox1);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  // The tick is set later, in Prepare, from the action's Ticked. Setting a check state here also
  // gives the item its box, which Qt shows only for items that have a state.
  item->setCheckState(Qt::Unchecked);
  FVisibleActions.push_back(std::move(action));
}

// Hidden actions have no row and no tick: Apply carries them all out when the answer is mrOk.
void TRemovePendholdForm::AddHidden(std::unique_ptr<TActionRec> action) {
  FHiddenActions.push_back(std::move(action));
}

void TRemovePendholdForm::AddEmailMsg(const TEmailMsgRef& msg, int selectedCount) {
  if (!msg) return;
  // The proposals read the header and the info values, so the message has to be loaded first.
  msg->EnsureLoaded();
  // A message marked as a POP duplicate proposes nothing, not even a verdict for the
  // categorisation worker.
  if (msg->GetInfoValue(TEmailInfoKey::POPDuplicate) == "1") return;
  if (FDeleteMode)
    AddDelete(*msg, selectedCount);
  else
    AddRelease(*msg, selectedCount);
}

void TRemovePendholdForm::AddMailingList(TEmailMsg& msg) {
  const std::unique_ptr<TMailingList> fingerprint = msg.GetMailingList();
  const std::shared_ptr<TMailingListList> lists = GlobalMailingListList();
  if (!fingerprint || !lists) return;
  const TMailingListMatch match = lists->FindBestMatchOfListMail(*fingerprint);
  // A score of 0 or less is no match.
  if (!match.List || match.Score <= 0) return;
  const TTrite subscribed = match.List->Subscribed();
  // A list already as the mode wants it has nothing to propose.
  if (subscribed == (FDeleteMode ? kTriteNo : kTriteYes)) return;
  // For a blocked list matched at 70% and not named by the message, a release shows: Email appears
  // to have come from BLOCKED mailing list "News" (matched 70%) whitelist mail from this list. A
  // list with neither state gets no such word before "mailing list".
  std::string text = match.Score >= 100 ? "Email came from " : "Email appears to have come from ";
  if (subscribed == kTriteYes) text += "SUBSCRIBED ";
  if (subscribed == kTriteNo) text += "BLOCKED ";
  text += "mailing list \"" + match.List->GetDisplayName() + "\" ";
  // Only a list the message names is the message's own for certain: one
  // that merely looks like it (its fields, its subject) is the user's to
  // choose, with the likeness shown.
  const bool named = NamesTheList(*fingerprint, *match.List);
  if (!named) text += "(matched " + std::to_string(match.Score) + "%) ";
  text += std::string(FDeleteMode ? "block" : "whitelist") + " mail from this list.";
  auto action = std::make_unique<TActionRec>();
  action->MailingList = match.List;
  // A mere likeness starts unticked, so the default action, which shows no dialog, leaves such a
  // list alone.
  action->Ticked = named;
  AddAction(text, std::move(action));
}

// `to` is the list the address should end up on and `from` the opposite one. `from` may be null,
// `to` may not: the callers check it.
void TRemovePendholdForm::AddSenders(TEmailMsg& msg, const std::shared_ptr<TPhrases>& to,
                                     const std::shared_ptr<TPhrases>& from, const char* toName,
                                     const char* fromName) {
  using H = TEmailHeader;
  std::string addresses[H::kSenderAddressCount];
  bool present[H::kSenderAddressCount] = {};
  {
    // The header is read under the message's lock and the addresses are copied out, so the
    // screening and list look-ups below run without holding it.
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    if (header == nullptr) return;
    header->GetSenderAddresses(
        H::kSenderAddressBit(H::sapFrom) | H::kSenderAddressBit(H::sapReplyTo) |
            H::kSenderAddressBit(H::sapSender) | H::kSenderAddressBit(H::sapXSender) |
            H::kSenderAddressBit(H::sapXReturnPath),
        addresses, present);
  }
  struct TSenderHeader {
    const char* Name;
    std::size_t Place;
  };
  // The order decides which name the user sees when several headers hold the same address: the
  // first makes the proposal and AddAction drops the rest.
  static constexpr TSenderHeader kHeaders[] = {{"From", H::sapFrom},
                                               {"Reply-To", H::sapReplyTo},
                                               {"Sender", H::sapSender},
                                               {"X-Sender", H::sapXSender},
                                               {"X-ReturnPath", H::sapXReturnPath}};
  TApprovalScreen screen(&msg);
  for (const TSenderHeader& header : kHeaders) {
    const std::string& address = addresses[header.Place];
    if (!present[header.Place] || address.empty()) continue;
    // The user's own addresses and those of mailing lists are proposed neither for approval nor
    // for banning.
    if (screen.IsOwnAddress(address) || screen.IsListAddress(address)) continue;
    std::string text;
    // An address missing from `to` is worded as "Add" even when it is on `from`; "Move" is for one
    // on both lists. An address only on `to` needs no change and is skipped.
    if (!HoldsEntry(to, address))
      text = std::string("Add ") + header.Name + " address \"" + address + "\" to " + toName + ".";
    else if (HoldsEntry(from, address))
      text = std::string("Move ") + header.Name + " address \"" + address + "\" from " + fromName +
             " to " + toName + ".";
    else
      continue;
    auto action = std::make_unique<TActionRec>();
    action->AddToList = to;
    // Set for "Add" too, so an address that was on the opposite list leaves it in either case.
    action->RemoveFromList = from;
    action->Text = address;
    // Approving lifts a ban, which the program never does unasked.
    if (!FDeleteMode) action->Ticked = screen.WhyNot(address).empty();
    AddAction(text, std::move(action));
  }
}

void TRemovePendholdForm::AddChecksum(TEmailMsg& msg, int selectedCount) {
  const std::shared_ptr<TPhrases> checksums = ExistingBuiltInList(bplSpamChecksums);
  if (!checksums) return;
  std::string checksum;
  // The first checksum present wins, in this order; the later ones are not looked at.
  for (TEmailInfoKey key :
       {TEmailInfoKey::DccFuz2, TEmailInfoKey::DccFuz1, TEmailInfoKey::DccBody}) {
    checksum = msg.GetInfoValue(key);
    if (!checksum.empty()) break;
  }
  if (checksum.empty() || HoldsEntry(checksums, checksum)) return;
  std::string text = "Add the message's checksum to Spam Checksums.";
  // With several messages selected the plain sentence would be the same for all of them, and
  // AddAction would drop every checksum after the first as a repeated text. The subject tells them
  // apart.
  if (selectedCount != 1) {
    std::string subject;
    {
      TCriticalSectionGuard guard(msg.MessageLock());
      TEmailHeader* header = msg.GetHeader();
      if (header != nullptr) header->GetSubject(subject);
    }
    text = "Add the checksum of \"" + TrimText(subject) + "\" to Spam Checksums.";
  }
  auto action = std::make_unique<TActionRec>();
  action->AddToList = checksums;
  action->Text = checksum;
  AddAction(text, std::move(action));
}

// Follows the same add, move or skip choice as AddSenders. `moveTail` is the end of the "Move"
// sentence, because the wording differs between release and delete.
void TRemovePendholdForm::AddSubject(TEmailMsg& msg, const std::shared_ptr<TPhrases>& to,
                                     const std::shared_ptr<TPhrases>& from, const char* toName,
                                     const char* moveTail) {
  std::string subject;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    TEmailHeader* header = msg.GetHeader();
    if (header != nullptr) header->GetSubject(subject);
  }
  // As the incoming check reads a subject: every short prefix ("Re:",
  // "Fwd:") goes, however many there are, so the entry is what it looks up.
  subject = TrimText(subject);
  while (StripShortPrefixes(subject)) subject = TrimText(subject);
  if (subject.empty()) return;
  std::string text;
  if (!HoldsEntry(to, subject))
    text = "Add Subject \"" + subject + "\" to " + toName + ".";
  else if (HoldsEntry(from, subject))
    text = "Move Subject \"" + subject + "\" " + moveTail;
  else
    return;
  auto action = std::make_unique<TActionRec>();
  action->AddToList = to;
  action->RemoveFromList = from;
  action->Text = subject;
  AddAction(text, std::move(action));
}

// A single selected message shows its verdict as a row the user can untick. With more selected it
// goes to the hidden actions, so a long selection does not fill the list with identical sentences.
void TRemovePendholdForm::AddCategorisation(TEmailMsg& msg, std::int32_t category,
                                            int selectedCount) {
  auto action = std::make_unique<TActionRec>();
  action->Category = category;
  action->MsgKey = msg.GetContentId();
  // The service number is copied now, so that applying the action later needs no access to the
  // message.
  msg.WithInfo([&](TEmailInfo& info) { action->QchMsgId = info.QCHMsgId(); });
  if (selectedCount == 1)
    AddAction(category == Mc_Personal ? "Categorize email as personal" : "Categorize email as spam",
              std::move(action));
  else
    AddHidden(std::move(action));
}

// The order of the calls is the order of the rows. A proposal whose target list does not exist is
// left out, while a missing opposite list only means there is nothing to remove.
void TRemovePendholdForm::AddRelease(TEmailMsg& msg, int selectedCount) {
  AddMailingList(msg);
  const std::shared_ptr<TPhrases> approved = ExistingBuiltInList(bplApprovedSenders);
  const std::shared_ptr<TPhrases> banned = ExistingBuiltInList(bplBannedSenders);
  if (approved) AddSenders(msg, approved, banned, "Approved Senders", "Banned Senders");
  const std::shared_ptr<TPhrases> approvedSubjects = ExistingBuiltInList(bplApprovedSubjectLines);
  if (approvedSubjects)
    AddSubject(msg, approvedSubjects, ExistingBuiltInList(bplBannedSubjectLines),
               "Approved Subject Lines", "from Banned Subject Lines to Approved.");
  TStringList phrases;
  // Copies the phrases out, so the list look-ups below run outside WithInfo. Each entry's name is
  // the phrase and its value the name of the list that holds it.
  msg.WithInfo([&](TEmailInfo& info) { phrases = info.BannedPhrases(); });
  const std::shared_ptr<TPhrasesList> set = GlobalPhrasesList();
  for (int i = 0; set && i < phrases.Count(); ++i) {
    const std::string phrase = phrases.Names(i);
    const std::string listName = phrases.ValueFromIndex(i);
    const std::shared_ptr<TPhrases> list = set->FindList(listName);
    // The phrase was noted when the message was checked; its list may have gone since, and then
    // there is nothing to remove it from.
    if (!list || phrase.empty()) continue;
    auto action = std::make_unique<TActionRec>();
    // Only a removal: with no AddToList set, clicking this row leaves the selection in
    // EditListListBox unchanged.
    action->RemoveFromList = list;
    action->Text = phrase;
    AddAction("Remove \"" + phrase + "\" from " + listName, std::move(action));
  }
  AddCategorisation(msg, Mc_Personal, selectedCount);
}

// The mirror of AddRelease: the banned lists are the targets and the approved ones the opposite.
// It also offers the message's checksum, and the verdict is spam.
void TRemovePendholdForm::AddDelete(TEmailMsg& msg, int selectedCount) {
  AddMailingList(msg);
  const std::shared_ptr<TPhrases> banned = ExistingBuiltInList(bplBannedSenders);
  const std::shared_ptr<TPhrases> approved = ExistingBuiltInList(bplApprovedSenders);
  if (banned) AddSenders(msg, banned, approved, "Banned Senders", "Approved Senders");
  const std::shared_ptr<TPhrases> bannedSubjects = ExistingBuiltInList(bplBannedSubjectLines);
  if (bannedSubjects)
    AddSubject(msg, bannedSubjects, ExistingBuiltInList(bplApprovedSubjectLines),
               "Banned Subject Lines", "from Approved Subject Lines to Banned.");
  AddChecksum(msg, selectedCount);
  AddCategorisation(msg, Mc_CommercialSpam, selectedCount);
}

// ---- Deciding

int TRemovePendholdForm::Preference() const {
  const std::shared_ptr<const TProcessingOptions> options = GetGlobalProcessingOptions(FUserId);
  // A stored value above kDialogueDefault counts as kDialogueDefault, so the result can index
  // DialogueRadio.
  return std::min<int>(
      FDeleteMode ? options->PromptDeleteFromPendhold : options->PromptReleaseFromPendhold,
      kDialogueDefault);
}

// Call it after the last AddEmailMsg and before Apply, which reads the FResult and
// FPreferenceShown set here.
int TRemovePendholdForm::Prepare() {
  // Nothing to ask about: mrOk lets Apply carry out the hidden verdicts. FPreferenceShown is not
  // set on this path, so Apply leaves the stored preference alone.
  if (FVisibleActions.empty()) {
    FResult = platform::mrOk;
    return FResult;
  }
  // Done before the preference is looked at, because the default action applies these ticks
  // without showing the dialog.
  for (int i = 0; i < CheckListBox1->count(); ++i)
    CheckListBox1->item(i)->setCheckState(
        FVisibleActions[static_cast<std::size_t>(i)]->Ticked ? Qt::Checked : Qt::Unchecked);
  EditListListBox->setCurrentRow(0);
  const int preference = Preference();
  // Marks the radio change as the program's own, so that DialogueRadioGroupClick does not ask for
  // a confirmation.
  FSettingDialogue = true;
  DialogueRadio[preference]->setChecked(true);
  FSettingDialogue = false;
  FPreferenceShown = true;
  // Skipping answers mrCancel: the messages go on, but neither list changes nor verdicts are
  // applied, hidden ones included.
  if (preference == kDialogueSkip) {
    FResult = platform::mrCancel;
  } else if (preference == kDialogueDefault) {
    // The default action carries out the ticked proposals and the hidden ones as if OK had been
    // pressed.
    FResult = platform::mrOk;
  } else if (!platform::CanAskUser()) {
    Log(kRemoveFormLog,
        std::string("No one can answer the dialog \"") +
            (FDeleteMode ? kDeleteCaption : kReleaseCaption) +
            "\" here: the messages stay in the Pendhold",
        5, false);
    FResult = platform::mrAbort;
  } else {
    FResult = exec();
    // Anything but OK and the Cancel button counts as going on without list changes, so callers
    // see three answers only.
    if (FResult != platform::mrOk && FResult != platform::mrAbort) FResult = platform::mrCancel;
  }
  return FResult;
}

// Qt calls this for Escape and for closing the window. Both answer as the no-lists button does,
// not as CancelButton, whose mrAbort keeps the messages held.
void TRemovePendholdForm::reject() {
  done(platform::mrCancel);
}

// ---- While shown

void TRemovePendholdForm::CheckAll(bool ticked) {
  for (int i = 0; i < CheckListBox1->count(); ++i)
    CheckListBox1->item(i)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

// Selects in EditListListBox the list the clicked proposal would change, so "Edit..." opens it.
// The mouse and the arrow keys both come here.
void TRemovePendholdForm::CheckListBox1Click(QListWidgetItem* item) {
  const int row = item != nullptr ? CheckListBox1->row(item) : -1;
  if (row < 0 || row >= static_cast<int>(FVisibleActions.size())) return;
  const TActionRec& action = *FVisibleActions[static_cast<std::size_t>(row)];
  // Stays -1 for a proposal that only removes a phrase, for a verdict, and for a target list with
  // none of the names in kEditListEntries; the selection is then left as it was.
  int entry = -1;
  if (action.MailingList) {
    entry = 0;
  } else if (action.AddToList) {
    for (int i = 1; i < static_cast<int>(std::size(kEditListEntries)); ++i) {
      const TBuiltInPhraseListInfo* info = BuiltInPhraseListInfo(kEditListEntries[i].BuiltIn);
      if (info != nullptr && action.AddToList->HasName(info->Name)) entry = i;
    }
  }
  if (entry >= 0) EditListListBox->setCurrentRow(entry);
}

void TRemovePendholdForm::DialogueRadioGroupClick(int index) {
  // Only a delete asks, and only when the user picks the default action, since later deletes would
  // then change lists without a question.
  if (FSettingDialogue || !FDeleteMode || index != kDialogueDefault) return;
  const int answer = platform::QuorMessageDlg(kBlacklistWarning, platform::mtWarning,
                                              platform::mbOK | platform::mbCancel, "", 0, "", 0,
                                              platform::mrCancel);
  // Any answer but OK goes back to prompting. A change made by setChecked sends no idClicked, so
  // this does not come back here.
  if (answer != platform::mrOk) DialogueRadio[kDialoguePrompt]->setChecked(true);
}

void TRemovePendholdForm::EditListButtonClick() {
  const int row = EditListListBox->currentRow();
  if (row < 0 || row >= static_cast<int>(std::size(kEditListEntries))) {
    platform::Beep();
    return;
  }
  const int builtIn = kEditListEntries[row].BuiltIn;
  if (builtIn < 0) {
    EditMailingLists(this);
    return;
  }
  const std::shared_ptr<TPhrasesList> set = GlobalPhrasesList();
  if (!set) {
    platform::Beep();
    return;
  }
  TPhrasesListForm editor(set, this);
  // Opens the editor on the chosen list; its delete button and name field are disabled, because
  // the program finds the built-in lists by their names.
  editor.SelectList(set->GetBuiltInList(builtIn));
  editor.DeleteListButton->setEnabled(false);
  editor.ListNameEdit->setEnabled(false);
  editor.exec();
}

// ---- Applying

void TRemovePendholdForm::ApplyActionRec(const TActionRec& action) {
  if (action.MailingList) action.MailingList->SetSubscribed(FDeleteMode ? kTriteNo : kTriteYes);
  if (action.AddToList) action.AddToList->Add(action.Text);
  if (action.RemoveFromList) action.RemoveFromList->DeleteText(action.Text);
  // A message without a side record id has nothing to file the verdict under, so none is queued.
  if (action.Category != 0 && action.MsgKey != 0) {
    // The service is told and the tests trained away from the main thread.
    TCategorisationEntry entry;
    entry.MsgKey = action.MsgKey;
    // Only the low seven bits are passed on: a category of 0x83 would go as 3.
    entry.Category = static_cast<std::uint8_t>(action.Category & 0x7F);
    entry.ServiceNumber = action.QchMsgId;
    entry.Train = true;
    GlobalCategorisationWorker().Add(entry);
  }
}

void TRemovePendholdForm::Apply() {
  // A second call does nothing, so no list change or verdict is made twice.
  if (FApplied) return;
  FApplied = true;
  // Runs before the answer is looked at, so a new choice under "Dialogue" is kept even when the
  // user pressed Cancel. It is skipped when Prepare never set the radio buttons, because they
  // would then hold only their starting value.
  if (FPreferenceShown) {
    // checkedId() is -1 when no button is checked, which counts as 0.
    const int choice = std::max(0, FDialogueButtons->checkedId());
    if (choice != Preference()) {
      TProcessingOptions options = GetProcessingOptions(FUserId);
      (FDeleteMode ? options.PromptDeleteFromPendhold : options.PromptReleaseFromPendhold) =
          static_cast<TTrite>(choice);
      SetProcessingOptions(FUserId, options);
    }
  }
  if (FResult != platform::mrOk) return;
  // Borrowed pointers: the actions stay owned by the two vectors, which must not change until the
  // loop below is done.
  std::vector<const TActionRec*> going;
  for (int i = 0; i < CheckListBox1->count(); ++i)
    if (CheckListBox1->item(i)->checkState() == Qt::Checked)
      going.push_back(FVisibleActions[static_cast<std::size_t>(i)].get());
  // Hidden actions go last and need no tick.
  for (const std::unique_ptr<TActionRec>& action : FHiddenActions) going.push_back(action.get());
  // Each change is quick; a window only for a long run.
  std::unique_ptr<platform::TProgressFrm> progress;
  if (going.size() > 200) progress = std::make_unique<platform::TProgressFrm>(this, false);
  int done = 0;
  for (const TActionRec* action : going) {
    ApplyActionRec(*action);
    ++done;
    // With 230 actions the window is updated at 50, 100, 150 and 200.
    if (progress && done % 50 == 0)
      progress->SetProgress("Training Neural Network...", done, static_cast<int>(going.size()));
  }
}

// Builds the dialog for one batch and answers mrOk, mrCancel or mrAbort. `selectedCount` is the
// size of the user's selection, which may differ from the number of messages passed, and it
// decides whether verdicts are shown or hidden.
int RunRemovePendholdForm(bool deleteMode, const std::vector<TEmailMsgRef>& msgs,
                          int selectedCount) {
  TRemovePendholdForm form(deleteMode, QApplication::activeModalWidget());
  for (const TEmailMsgRef& msg : msgs) form.AddEmailMsg(msg, selectedCount);
  const int answer = form.Prepare();
  // Called for every answer, not just mrOk, because Apply also saves a changed prompt preference.
  form.Apply();
  return answer;
}

}  // namespace halvorn
