/*
 * Offers the test types as a list and makes a test of the selected one on OK. NewTestEntries gives
 * the order: a list row is an index into it, and the description and the new test are both found
 * from that row's class name. CreateNewTestChosenRow answers the row for both, with -1 for none
 * selected. Descriptions come from the test pages' class entries first and from the table here
 * when those have no text.
 */
#include "ui/rules/create_new_test_form.h"

#include <QGroupBox>
#include <QListWidget>
#include <QVBoxLayout>

#include "classify/test_factory.h"
#include "ui/rules/test_pages.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

// The descriptions of the classes whose page entry has none yet.
struct TMoreTestDescription {
  // Compared exactly with the name TestClassDescription is given, case included.
  const char* ClassName;
  // A line break is written as \r\n, as in the text for TMailingListTest.
  const char* Text;
};
// Searched from the top, so the first row for a class wins. A text here is used only while the
// class's page entry has none: filling in that entry hides the row without any change here.
const TMoreTestDescription kMoreTestDescriptions[] = {
    {"TQCHCategoryTest",
     "This test checks the Quorvantis server to see if the message has been previously "
     "categorized. It passes when the server knows the message in the category you choose."},
    {"TQCHUniquenessTest",
     "This test checks the Quorvantis server to see how unique then incoming message is. Mail "
     "sent in bulk to many people is seen by the server many times."},
    {"TMyAddrTest",
     "This test checks if your address is either in the To or the CC tags of the message. Mail "
     "that names you only in a blind copy, or not at all, fails it."},
    {"TValidRetAddrTest",
     "This test checks that the message contains a valid reply address. Choose how far to go: "
     "from the form of the address up to asking the sender's mail server whether it accepts mail "
     "for the sender."},
    {"THTMLCheck",
     "This test tests for various aspects of HTML (web page) formatted messages. Choose the "
     "aspects to look for, such as hidden text, web bugs or scripts."},
    {"TMsgSizeTest", "This test checks the size of the incoming message."},
    {"TContainsUnblockCodeTest",
     "This test check if the sender has included an unblock code in the subject line of their "
     "message. Senders get the code from a bounce made by the \"Bounce With Unblock Code\" "
     "action."},
    {"TBouncedUnblockCodeTest",
     "This test checks for messages which have bounced as a result of sending an unblock code. "
     "Use it to keep such bounces out of your mail."},
    {"TDccTest",
     "This test performs a query on a Distributed Checksum Clearinghouse Database. The database "
     "counts how many times messages like this one were seen; the test compares the counts of "
     "the checksums you choose with your values."},
    {"TSumTest",
     "This test performs a number of tests where each test is worth a number of points. The "
     "test passes when the total of the points exceeds the threshold."},
    {"TCategoryProbabilityTest",
     "This test checks if the probability that the email belongs to a given category exceeds a "
     "threshold. The probability is the one the tests and rules have given the message so far."},
    {"TRegularExpressionTest",
     "This test applies a regular expression to all or part of the contents of the email. "
     "Choose the part to search and the expression's options."},
    {"TSpamAssassinTest",
     "This test is a copy of the series of tests implemented in the popular UNIX spam detector "
     "Spam Assassan. Each test that matches adds points; the test passes above the threshold you "
     "choose."},
    {"TDictionaryAttackTest",
     "Spammers will often try sending messages to addresses that they do not know to be valid "
     "in the hopes of guessing a valid address. This test passes for a message sent to many "
     "addresses of your domain that do not exist."},
    {"TBlackWhiteTest",
     "This test will check if the email has been whitelisted or blacklisted. Choose which of the "
     "two the test looks for."},
    {"TMailingListTest",
     "This test will check if the email comes from a mailing list.\r\nYou can also specify if "
     "you want to check that you have subscribed to this list"},
    {"TMailBoxTest", "This test will check if the email came from one of the accounts you choose"},
};

}  // namespace

// The position of an entry is its row in ListBox1, so the order can be changed here alone. The
// vector is built on the first call and kept, so references to it and its entries stay valid.
const std::vector<TNewTestEntry>& NewTestEntries() {
  static const std::vector<TNewTestEntry> entries = {
      {"Attachment Check", "TAttachNameCheck"},
      {"Logical Test", "TLogicalTest"},
      {"Quorvantis Category Check", "TQCHCategoryTest"},
      {"Quorvantis Uniqueness Check", "TQCHUniquenessTest"},
      {"Contains My Address", "TMyAddrTest"},
      {"Message contains Text", "TBodyTextTest"},
      {"Check Return Address", "TValidRetAddrTest"},
      {"HTML Check", "THTMLCheck"},
      {"Message Size", "TMsgSizeTest"},
      {"Contains Unblock Code", "TContainsUnblockCodeTest"},
      {"Bounced Unblock Code", "TBouncedUnblockCodeTest"},
      {"Tag Value", "TTagValueTest"},
      {"DNS Database Lookup", "TBlackHoleTest"},
      {"Sender IP Check", "TIPCheckTest"},
      {"Dcc Database Lookup", "TDccTest"},
      {"Weighted Combination Test", "TSumTest"},
      {"Category Probability Test", "TCategoryProbabilityTest"},
      {"Regular Expression Test", "TRegularExpressionTest"},
      {"Spam Assassan Test", "TSpamAssassinTest"},
      {"Dictionary Attack Test", "TDictionaryAttackTest"},
      {"Black/White List Test", "TBlackWhiteTest"},
      {"Mailing List Test", "TMailingListTest"},
      {"Mailbox test", "TMailBoxTest"},
  };
  return entries;
}

// Looks in the page entries, then in kMoreTestDescriptions. A null and an empty page description
// both count as none: TMsgSizeTest with either gets the table's text on the size of the message. A
// name found in neither place gives an empty string.
std::string TestClassDescription(const std::string& className) {
  if (const TTestClassEntry* entry = FindTestClassEntry(className))
    if (entry->Description != nullptr && entry->Description[0] != '\0') return entry->Description;
  for (const TMoreTestDescription& more : kMoreTestDescriptions)
    if (className == more.ClassName) return more.Text;
  return {};
}

TCreateNewTestForm::TCreateNewTestForm(QWidget* parent)
    : TCreateNewItemForm(parent, "CreateNewTestForm", "Create New Test", "Description of Test") {
  auto* group = new QGroupBox(QStringLiteral("Select Test Type"), this);
  group->setObjectName(QStringLiteral("GroupBox1"));
  auto* groupLayout = new QVBoxLayout(group);
  ListBox1 = new QListWidget(group);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  for (const TNewTestEntry& entry : NewTestEntries()) ListBox1->addItem(QString::fromLatin1(entry.Entry));
  ListBox1->setCurrentRow(-1);
  // Measured after the items are in, since the width comes from the widest one.
  ListBox1->setMinimumWidth(ListBox1->sizeHintForColumn(0) + 30);
  groupLayout->addWidget(ListBox1);
  // Build comes before the first ListBox1Click, which writes to the memo Build makes.
  Build(group);
  connect(ListBox1, &QListWidget::itemSelectionChanged, this, [this] { ListBox1Click(); });
  // Nothing has been selected yet and no signal comes, so this call puts the opening prompt in the
  // memo.
  ListBox1Click();
  resize(640, 420);
}

// The chosen entry is the selected one: the list's focus alone makes an
// item current without choosing it.
static int CreateNewTestChosenRow(const QListWidget* list) {
  const QList<QListWidgetItem*> selected = list->selectedItems();
  // The list keeps Qt's default single selection, so the first selected item is the only one.
  return selected.isEmpty() ? -1 : list->row(selected.front());
}

// Row -1 shows the prompt to choose a type. Row 4, for example, is "Contains My Address", and its
// class name TMyAddrTest is what the description is looked up by.
void TCreateNewTestForm::ListBox1Click() {
  const int row = CreateNewTestChosenRow(ListBox1);
  const auto& entries = NewTestEntries();
  ShowDescription(row < 0 || row >= static_cast<int>(entries.size())
                      ? QString::fromLatin1(kSelectTestTypeText)
                      : StoredTextForMemo(TestClassDescription(
                            entries[static_cast<std::size_t>(row)].ClassName)));
}

// Reads the selection afresh instead of remembering the last click, so the test made is that of
// the row selected when the dialog closes. The result is cleared first: Cancel, or OK with nothing
// selected, leaves it null.
void TCreateNewTestForm::MakeChosen(bool ok) {
  FResult = nullptr;
  const int row = CreateNewTestChosenRow(ListBox1);
  const auto& entries = NewTestEntries();
  if (ok && row >= 0 && row < static_cast<int>(entries.size()))
    FResult = CreateTestFromClassName(entries[static_cast<std::size_t>(row)].ClassName);
}

}  // namespace halvorn
