// TRulesTab: the main window's "R&ules" tab (Power User mode). Its "&Rules"
// page lists the rules in the order they apply and edits the selected one;
// "&Tests" lists the tests and edits the selected one on the page of its
// class (rules_test_page.h); "A&ctions" lists the actions and edits the
// selected one on the page of its class (rules_action_page.h).
//
// Staging. The pages never write into a running rule or test while the user
// works: the rule pane shows a copy of the rule's fields, and a change is
// published when it is whole: a click (check mark, radio button, check box,
// list item) at once, a text field when it is left or on Enter, a drop,
// another item, page or tab, the window closing. Escape in a field puts the
// published value back. Publishing applies only the fields the user changed,
// to the rule as it is then, in one step under RulesEditLock (test_list.h),
// so the incoming thread meets each rule wholly before or wholly after a
// change. The lock is never held across a question, a dialog or a save.
//
// Names are trimmed, never empty and unique among the rules ignoring case
// (as the rules file and the lists compare them); control characters become
// blanks. A clash takes the typed name with the first free suffix 1 .. 100;
// an empty name, or 100 clashes, keeps the old name and says why. The list's
// items carry their rules: a check mark acts on its own rule whatever the
// names.
//
// Saving. The rules file is saved 2 s after the last publish, and at once
// when the tab is hidden or the window closes (Flush). A failed save is
// logged each time and shown to the user once per run.
//
// Main thread only. The tab owns its controls; the rules, tests and actions
// belong to the global lists (held by shared_ptr, so an object the tab
// removes lives on while the incoming thread still uses it).
#pragma once

#include <QListWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processing/rule_list.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTabWidget;
class QTimer;

namespace halvorn {

class TRulesActionPage;
class TRulesTestPage;
template <class TItem, class TList>
class TRulesItemPage;

// The messages of the tab's name checks, byte for byte.
inline constexpr const char* kEmptyNameMessage = "A name cannot be empty.";
// "The name \"" + name + "\" is already in use."
std::string NameInUseMessage(const std::string& name);
inline constexpr const char* kNewRuleName = "New Rule";
inline constexpr const char* kRulesSaveFailedPrefix = "The rules could not be saved: ";

// A name as the user typed it, as it may be stored: control characters as
// blanks, trimmed.
std::string CleanObjectName(const std::string& typed);
// The name the object gets: `typed` when no other object has it (ignoring
// case, `taken` answers), else `typed` + k for the first free k in 1 .. 100.
// Empty, with the message in `error`, when the name is empty or all 101
// names are taken.
std::string UniqueObjectName(const std::string& typed,
                             const std::function<bool(const std::string&)>& taken,
                             std::string& error);

// What the tab asks of its window. Each may be left empty.
struct TRulesTabHooks {
  // Saves the rules file; answers the error, empty on success.
  std::function<std::string()> SaveRules;
  // Shows or hides the Protection tab (it follows the built-in rule).
  std::function<void(bool visible)> ShowProtectionTab;
  // The hint pane's text (the window's mode layout shows it).
  std::function<void(const std::string& text)> ShowHint;
  // "&View Pendhold...".
  std::function<void()> ViewPendhold;
  // The attachment file-extension table's editor (the attachment test's
  // "View/Edit File E&xtensions...").
  std::function<void()> EditFileExtensions;
};

class TRulesTab : public QWidget {
 public:
  explicit TRulesTab(TRulesTabHooks hooks, QWidget* parent = nullptr);
  ~TRulesTab() override;
  TRulesTab(const TRulesTab&) = delete;
  TRulesTab& operator=(const TRulesTab&) = delete;

  // ---- Shared by the pages
  // New and Delete of the page that is showing.
  void New2Click();
  void Delete2Click();
  // The display routine of the page that is showing.
  void RulesTabSheetShow();
  // Publishes what is staged and saves the rules file now when a save is
  // due. The window's close and the tab's hiding call it.
  void Flush();
  // Publishes what is staged on every page (a field left, another item).
  void PublishStaged();
  // A save is due (a publish came since the last save).
  bool SavePending() const { return FSavePending; }
  // Saves now when a save is due; answers the error (empty on success).
  std::string SaveNow();

  // ---- The Rules page
  void UpdateRuleDisplay();
  void RuleNameEditExit();
  void ViewRuleDiscriptionButtonClick();
  void ViewRuleErrorsButtonClick();
  // Moves the current rule to the index (beyond the last item: the end) and
  // saves soon.
  void DropCurrentRule(int index);
  // The rule the list's item carries; null for none.
  TRuleRef RuleOfItem(const QListWidgetItem* item) const;
  TRuleRef CurrentRule() const { return FRule; }

  QTabWidget* RulesPageControl = nullptr;
  QWidget* RuleTabSheet = nullptr;
  QWidget* TestTabSheet = nullptr;
  QWidget* ActionTabSheet = nullptr;
  QListWidget* RulesCheckListBox = nullptr;
  QPushButton* NewRuleButton = nullptr;
  QPushButton* DelRuleButton = nullptr;
  QPushButton* ViewRuleErrorsButton = nullptr;
  QPushButton* ViewRuleDiscriptionButton = nullptr;
  QPushButton* ViewPendholdButton = nullptr;
  QStackedWidget* RuleNotebook = nullptr;
  QWidget* RulePane = nullptr;
  QLineEdit* RuleNameEdit = nullptr;
  QComboBox* RuleTestComboBox = nullptr;
  QComboBox* RuleActionComboBox = nullptr;
  QGroupBox* RuleNegateTestRadioGroup = nullptr;
  QButtonGroup* RuleNegateTestButtons = nullptr;
  QCheckBox* RuleSkipWhitelistCheckBox = nullptr;
  QPlainTextEdit* RuleCommentsMemo = nullptr;
  QLabel* Label168 = nullptr;
  QMenu* NewDeletePopupMenu = nullptr;
  TRulesTestPage* TestPage = nullptr;
  TRulesActionPage* ActionPage = nullptr;
  QTimer* RulesSaveTimer = nullptr;

  // Milliseconds from the last publish to the save (tests shorten it).
  int FSaveDelayMs = 2000;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  template <class, class>
  friend class TRulesItemPage;
  friend class TRulesTestPage;
  friend class TRulesActionPage;
  // Fields of the rule pane the user changed since the last publish.
  enum TRuleField : unsigned {
    rfTest = 1,
    rfAction = 2,
    rfPerformOn = 4,
    rfSkip = 8,
    rfComments = 16,
  };

  void BuildRulesPage();
  void FillRuleList();
  void ShowRuleFields();
  // The built-in rule's page: its text, or the averages of the developer
  // switch BuildingTestStats while that is on.
  void ShowBuiltInRuleText();
  void SelectRule(const TRule* rule);
  void StageRule(unsigned field);
  void PublishRule();
  void RestoreRuleField(QObject* field);
  void NewRule();
  void DeleteRule();
  void RuleChecked(QListWidgetItem* item);
  void RuleSelected();
  // Called after every publish: the save comes FSaveDelayMs later.
  void Published();
  void FollowBuiltInRule();

  TRulesTabHooks FHooks;
  TRuleRef FRule;             // the current rule
  unsigned FChanged = 0;      // TRuleField bits staged for FRule
  bool FRefreshing = false;
  bool FSavePending = false;
  bool FSaveFailureShown = false;
};

// Asks the user (Yes/No; Return answers No when `defaultNo`); where no one
// can answer (offscreen without the test's answer hook) the question is
// logged and answered No.
bool ConfirmInRulesTab(const std::string& question, bool defaultNo = false);
// Shows an information message; where no one can see it, it is logged.
void InformInRulesTab(const std::string& text);

// Shows the named objects (tests or actions) in the list box in their order,
// each item carrying its object's address under `role`. Items are reused, so
// the current row stays where it can; the text is set only when it changed.
template <class TObjectRef, class TText>
void ShowNamedObjects(QListWidget* box, const std::vector<TObjectRef>& shown, int role, TText text) {
  for (std::size_t i = 0; i < shown.size(); ++i) {
    QListWidgetItem* item = box->item(static_cast<int>(i));
    if (item == nullptr) item = new QListWidgetItem(box);
    item->setData(role, QVariant::fromValue(reinterpret_cast<quintptr>(shown[i].get())));
    const QString caption = text(shown[i]->Name());
    if (item->text() != caption) item->setText(caption);
  }
  while (box->count() > static_cast<int>(shown.size())) delete box->takeItem(box->count() - 1);
}

}  // namespace halvorn
