#include "ui/list_editors/dnsrbl_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include <cctype>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/dns/dns_lookups.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "lists/dnsbl/dnsbl_help.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/hint_pause.h"
#include "platform/qt_text.h"
#include "support/dns_test_servers.h"
#include "support/test_support.h"
#include "ui/widgets/memo_view_form.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

TDNSRBLServerRec BlockList(const std::string& name, const std::string& zone,
                           const std::string& response = "127.0.0.2",
                           const std::string& endRange = "", bool mask = false,
                           bool enabled = true, std::int32_t number = -1) {
  TDNSRBLServerRec row;
  row.Name = name;
  row.Domain = zone;
  row.Response = response;
  row.EndRange = endRange;
  row.Mask = mask;
  row.Enabled = enabled;
  row.StandardTestNumber = number;
  return row;
}

std::string SavedDnsDatabases() {
  TQuorIniFile ini("");
  SaveDnsrblServersToIni(ini, *GlobalDnsrblServers());
  return ini.SaveToStream();
}

std::string Shown(const QLineEdit* edit) {
  return platform::ToCodePage1252(edit->text());
}
std::string Shown(const QLabel* label) {
  return platform::ToCodePage1252(label->text());
}

// The lines of a text window, without their line ends.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Answers with the zone's own rules: REFUSED for "refuse.test", nothing for
// "silent.test", an address after 0.8 s for "late.test". Every name asked
// is written to the file.
const std::string kAwkwardDnsServer = test::UdpServerScript(R"PY(
import threading, time
import dns.flags, dns.message, dns.rcode, dns.rrset

def later(wire, addr):
    time.sleep(0.8)
    s.sendto(wire, addr)

while True:
    data, addr = s.recvfrom(4096)
    try:
        q = dns.message.from_wire(data)
    except Exception:
        continue
    name = q.question[0].name.to_text(omit_final_dot=True).lower()
    log.write(name + '\n')
    r = dns.message.make_response(q)
    r.flags |= dns.flags.RA
    if name.endswith('silent.test'):
        continue
    if name.endswith('refuse.test'):
        r.set_rcode(dns.rcode.REFUSED)
    elif name.endswith('late.test'):
        r.answer.append(dns.rrset.from_text(name + '.', 0, 'IN', 'A', '127.0.0.2'))
        threading.Thread(target=later, args=(r.to_wire(), addr), daemon=True).start()
        continue
    s.sendto(r.to_wire(), addr)
)PY");

// The two servers every case shares: dnsmasq with the listings, and the
// scripted one for what dnsmasq never does. The program's resolver asks
// one of them at a time (UseServer).
class DnsrblFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dnsmasq = new test::DnsmasqServer({"host-record=2.0.0.127.two.test,127.0.0.2",
                                       "host-record=2.0.0.127.four.test,127.0.0.4",
                                       "txt-record=2.0.0.127.txt.test,listed"});
    Awkward = new test::ScriptedUdpServer(kAwkwardDnsServer);
    GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete Dnsmasq;
    delete Awkward;
    Dnsmasq = nullptr;
    Awkward = nullptr;
  }

  DnsrblFormTest() : FHome("HALVORN_HOME", FFolder.Path()) {
    ResetFolderCachesForTests();
    test::EnsureQtApplication();
    FOldTable = *GlobalDnsrblServers();
  }
  ~DnsrblFormTest() override {
    platform::SetMessageDlgAnswerHook({});
    SetGlobalDnsrblServers(FOldTable);
    ResetFolderCachesForTests();
  }
  void SetUp() override {
    ASSERT_TRUE(Dnsmasq->Ok()) << Dnsmasq->Error();
    ASSERT_TRUE(Awkward->Ok()) << Awkward->Error();
    UseServer(Dnsmasq->Port());
  }

  static void UseServer(std::uint16_t port) { GlobalDnsResolver().SetPort(port); }

  // "Test Selected" on the selected row: the click returns with the
  // question out; then the answer comes as an event.
  static void RunSelected(TDNSRBLForm& form) {
    form.TestButton->click();
    EXPECT_TRUE(form.Testing());
    EXPECT_FALSE(form.TestButton->isEnabled());
    EXPECT_FALSE(form.TestAllButton->isEnabled());
    EXPECT_EQ(Shown(form.ResultEdit), kDnsrblTestingText);
    EXPECT_EQ(Shown(form.TestResultsLabel), kDnsrblTestResultsLabel);
    EXPECT_TRUE(test::RunEventsUntil([&] { return !form.Testing(); }, 15000));
    EXPECT_TRUE(form.TestButton->isEnabled());
  }

  struct TResultsSeen {
    bool Opened = false;
    std::string Caption;
    std::string Text;
    bool BothScrollBars = false;
    bool ReadOnly = false;
  };
  // "Test All...": answers the results window once it opens (and shoots it
  // when `shot` names a file).
  static TResultsSeen RunTestAll(TDNSRBLForm& form, const std::string& shot = {}) {
    TResultsSeen seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* window = dynamic_cast<TMemoViewForm*>(QApplication::activeModalWidget());
      if (window == nullptr || seen.Opened) return;
      seen.Opened = true;
      seen.Caption = platform::ToCodePage1252(window->windowTitle());
      seen.Text = window->Text();
      seen.ReadOnly = window->Memo1->isReadOnly();
      seen.BothScrollBars =
          window->Memo1->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn &&
          window->Memo1->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
      if (!shot.empty()) {
        window->resize(520, 300);
        QApplication::processEvents();
        EXPECT_TRUE(window->grab().save(QString::fromStdString(shot)));
      }
      window->reject();
    });
    poll.start(10);
    form.TestAllButton->click();
    EXPECT_TRUE(test::RunEventsUntil([&] { return seen.Opened && !form.Testing(); }, 30000));
    return seen;
  }

  void AnswerQuestions(int answer) {
    platform::SetMessageDlgAnswerHook(
        [this, answer](const std::string& text, int, platform::TMsgDlgButtons) {
          FAsked.push_back(text);
          return answer;
        });
  }

  static test::DnsmasqServer* Dnsmasq;
  static test::ScriptedUdpServer* Awkward;
  test::TempFolder FFolder;
  test::ScopedEnv FHome;
  test::TDesktopStandIns FDesktop;
  TDNSRBLServerRecArray FOldTable;
  std::vector<std::string> FAsked;
};
test::DnsmasqServer* DnsrblFormTest::Dnsmasq = nullptr;
test::ScriptedUdpServer* DnsrblFormTest::Awkward = nullptr;

// "Test Selected" against real answers: the answer (or what came instead)
// in "Result:", and the label judged by the row's own expectation.
TEST_F(DnsrblFormTest, TestSelectedShowsTheAnswerAndTheVerdict) {
  struct Case {
    const char* What;
    TDNSRBLServerRec Row;
    bool Awkward;
    std::string Result;
    bool Passed;
  };
  const Case cases[] = {
      {"exact, listed", BlockList("Two", "two.test"), false, "127.0.0.2", true},
      {"exact, other answer", BlockList("Four", "four.test"), false, "127.0.0.4", false},
      {"range, low end", BlockList("Two", "two.test", "127.0.0.2", "127.0.0.5"), false,
       "127.0.0.2", true},
      {"range, inside", BlockList("Four", "four.test", "127.0.0.2", "127.0.0.5"), false,
       "127.0.0.4", true},
      {"range, below", BlockList("Two", "two.test", "127.0.0.3", "127.0.0.5"), false, "127.0.0.2",
       false},
      {"mask, bit set", BlockList("Four", "four.test", "0.0.0.4", "", true), false, "127.0.0.4",
       true},
      {"mask, bit clear", BlockList("Two", "two.test", "0.0.0.4", "", true), false, "127.0.0.2",
       false},
      {"NXDOMAIN", BlockList("None", "none.test"), false, "<not in database>", false},
      {"no address", BlockList("Txt", "txt.test"), false, "<Not in database>", false},
      {"closed zone", BlockList("Closed", "two.test.invalid"), false, "<Query failed>", false},
      {"refused", BlockList("Refuse", "refuse.test"), true, "<Query failed>", false},
      {"silent", BlockList("Silent", "silent.test"), true, "<Query timed out>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    UseServer(c.Awkward ? Awkward->Port() : Dnsmasq->Port());
    SetGlobalDnsrblServers({c.Row});
    TDNSRBLForm form;
    RunSelected(form);
    EXPECT_EQ(Shown(form.ResultEdit), c.Result);
    EXPECT_EQ(Shown(form.TestResultsLabel), c.Passed ? kDnsrblPassedLabel : kDnsrblFailedLabel);
  }
  EXPECT_EQ(Dnsmasq->QueriesFor("2.0.0.127.two.test.invalid"), 0) << "a closed zone was asked";
}

// "Test Selected" asks the zone as typed and the address of "IP Address:";
// Enter in that field tests as the button does.
TEST_F(DnsrblFormTest, TestSelectedAsksTheTypedZoneAndAddress) {
  SetGlobalDnsrblServers({BlockList("Two", "two.test")});
  TDNSRBLForm form;
  form.show();
  test::TypeInto(form.DomainEdit, "four.test");
  test::TypeInto(form.IPEdit, "127.0.0.2\n");
  EXPECT_TRUE(form.Testing());
  EXPECT_TRUE(test::RunEventsUntil([&] { return !form.Testing(); }, 15000));
  EXPECT_EQ(Shown(form.ResultEdit), "127.0.0.4");
  test::TypeInto(form.IPEdit, "127.0.0.3");
  RunSelected(form);
  EXPECT_EQ(Shown(form.ResultEdit), "<not in database>");
  EXPECT_GT(Dnsmasq->QueriesFor("3.0.0.127.four.test"), 0);
}

// "Test All...": every enabled row in table order, one aligned line each,
// "Found in" + the rows that answered, and the read-only text window.
TEST_F(DnsrblFormTest, TestAllListsEveryEnabledRowAligned) {
  SetGlobalDnsrblServers({BlockList("Two", "two.test"), BlockList("Four", "four.test"),
                          BlockList("Unused", "two.test", "127.0.0.2", "", false, false),
                          BlockList("Nothing here", "none.test"),
                          BlockList("A closed list", "four.test.invalid"),
                          BlockList("Text only", "txt.test"),
                          BlockList("Masked", "four.test", "0.0.0.4", "", true)});
  TDNSRBLForm form;
  const TResultsSeen seen = RunTestAll(form);
  ASSERT_TRUE(seen.Opened);
  EXPECT_EQ(seen.Caption, "DNS Database Lookup for 127.0.0.2");
  EXPECT_TRUE(seen.BothScrollBars);
  EXPECT_TRUE(seen.ReadOnly);
  EXPECT_EQ(Shown(form.ResultEdit), "Found in 3");
  const std::vector<std::string> expected = {
      "Two           | IP PASSED test",
      "Four          | IP FAILED test. Returned 127.0.0.4",
      "Nothing here  | <not in database>",
      "A closed list | <Query failed>",
      "Text only     | <Not in database>",
      "Masked        | IP PASSED test"};
  EXPECT_EQ(TextLines(seen.Text), expected);
  EXPECT_TRUE(form.TestAllButton->isEnabled());
}

// No enabled row: "Found in 0" and an empty window.
TEST_F(DnsrblFormTest, TestAllWithNothingEnabled) {
  SetGlobalDnsrblServers({BlockList("Off", "two.test", "127.0.0.2", "", false, false)});
  TDNSRBLForm form;
  const TResultsSeen seen = RunTestAll(form);
  ASSERT_TRUE(seen.Opened);
  EXPECT_EQ(Shown(form.ResultEdit), "Found in 0");
  EXPECT_EQ(seen.Text, "");
}

// With a silent server the click returns at once with the questions out, at
// most 16 of them; Escape closes the window while they are out, and the
// window can go while answers are still coming (AddressSanitizer watches the
// freed window).
TEST_F(DnsrblFormTest, NeverWaitsForTheServer) {
  UseServer(Awkward->Port());
  TDNSRBLServerRecArray rows;
  for (int i = 0; i < 20; ++i)
    rows.push_back(BlockList("Silent " + std::to_string(i), "s" + std::to_string(i) + ".silent.test"));
  SetGlobalDnsrblServers(rows);
  {
    TDNSRBLForm form;
    form.show();
    form.TestAllButton->click();
    EXPECT_TRUE(form.Testing()) << "the click waited for the answers";
    EXPECT_FALSE(form.TestAllButton->isEnabled());
    EXPECT_FALSE(form.TestButton->isEnabled());
    EXPECT_EQ(Shown(form.ResultEdit), "s0.silent.test");
    // The questions reach the server; no more than 16 are out at a time.
    auto asked = [&] {
      std::set<std::string> names;
      for (const std::string& line : TextLines(Awkward->Output()))
        if (line.rfind("2.0.0.127.s", 0) == 0 && line.size() > 11 &&
            std::isdigit(static_cast<unsigned char>(line[11])))
          names.insert(line);
      return names.size();
    };
    EXPECT_TRUE(test::RunEventsUntil([&] { return asked() >= 16; }, 5000));
    EXPECT_EQ(asked(), 16u);
    test::SendKey(form.DNSCheckListBox, Qt::Key_Escape);
    EXPECT_EQ(form.result(), platform::mrCancel);
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Testing());
  }
  // Answers due after the window went: nothing may touch it.
  rows.clear();
  for (int i = 0; i < 4; ++i)
    rows.push_back(BlockList("Late " + std::to_string(i), "l" + std::to_string(i) + ".late.test"));
  SetGlobalDnsrblServers(rows);
  auto form = std::make_unique<TDNSRBLForm>();
  form->TestAllButton->click();
  form->TestButton->click();  // disabled meanwhile: does nothing
  form->close();
  form.reset();
  bool waited = false;
  QTimer::singleShot(1500, [&] { waited = true; });
  EXPECT_TRUE(test::RunEventsUntil([&] { return waited; }, 5000));
  EXPECT_EQ(FDesktop.Beeps, 0);
}

// A server silent to a whole wave of 16 questions is taken as unreachable:
// the rows not yet asked are not asked and show "<Query failed>" at once, and
// the results come after one wait instead of two.
TEST_F(DnsrblFormTest, TestAllGivesUpAfterASilentWave) {
  UseServer(Awkward->Port());
  TDNSRBLServerRecArray rows;
  for (int i = 0; i < 20; ++i)
    rows.push_back(BlockList("Wave " + std::to_string(i), "w" + std::to_string(i) + ".silent.test"));
  SetGlobalDnsrblServers(rows);
  TDNSRBLForm form;
  form.IPEdit->setText(QStringLiteral("127.0.0.9"));
  const TResultsSeen seen = RunTestAll(form);
  ASSERT_TRUE(seen.Opened);
  EXPECT_EQ(Shown(form.ResultEdit), "Found in 0");
  const std::vector<std::string> lines = TextLines(seen.Text);
  ASSERT_EQ(lines.size(), 20u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string name = "Wave " + std::to_string(i);
    const std::string expected =
        name + std::string(8 - name.size(), ' ') +
        (i < 16 ? "| <Query timed out>" : "| <Query failed>");
    EXPECT_EQ(lines[i], expected);
  }
  std::set<std::string> asked;
  for (const std::string& line : TextLines(Awkward->Output()))
    if (line.rfind("9.0.0.127.w", 0) == 0) asked.insert(line);
  EXPECT_EQ(asked.size(), 16u);
}

// While the window exists the application's hints wait 500 ms; the pause
// before it comes back when it goes, also after a second window nested in it.
TEST_F(DnsrblFormTest, HintPauseWhileOpen) {
  const int before = platform::HintPause();
  ASSERT_NE(before, kDnsrblHintPauseMs);
  {
    TDNSRBLForm form;
    EXPECT_EQ(platform::HintPause(), kDnsrblHintPauseMs);
    EXPECT_EQ(form.DomainEdit->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr,
                                                  form.DomainEdit),
              kDnsrblHintPauseMs);
    { TDNSRBLForm inner(&form); }
    EXPECT_EQ(platform::HintPause(), kDnsrblHintPauseMs);
  }
  EXPECT_EQ(platform::HintPause(), before);
}

// Test numbers on OK: a row keeps its number unless its zone, answer, range
// end or kind changed; new and changed rows get negative numbers no other row
// holds (never 0).
TEST_F(DnsrblFormTest, TestNumbersKeptOrRenewed) {
  const TDNSRBLServerRecArray before = {
      BlockList("Built in", "bi.test", "127.0.0.2", "", false, true, 831),
      BlockList("Mine", "mine.test", "127.0.0.2", "", false, true, -7),
      BlockList("Ranged", "r.test", "127.0.0.2", "127.0.0.9", false, true, -9),
      BlockList("Masked", "m.test", "0.0.0.4", "", true, true, -11)};
  struct Case {
    const char* What;
    std::function<void(TDNSRBLServerRecArray&)> Edit;
    std::vector<bool> Kept;  // per row of the result, in order
  };
  const Case cases[] = {
      {"name, website, enabled",
       [](TDNSRBLServerRecArray& t) {
         t[0].Name = "Renamed";
         t[1].WebSite = "https://mine.test/";
         t[2].Enabled = false;
       },
       {true, true, true, true}},
      {"zone", [](TDNSRBLServerRecArray& t) { t[0].Domain = "other.test"; },
       {false, true, true, true}},
      {"answer", [](TDNSRBLServerRecArray& t) { t[1].Response = "127.0.0.3"; },
       {true, false, true, true}},
      {"range end", [](TDNSRBLServerRecArray& t) { t[2].EndRange = "127.0.0.8"; },
       {true, true, false, true}},
      {"kind", [](TDNSRBLServerRecArray& t) { t[3].Mask = false; }, {true, true, true, false}},
      {"delete", [](TDNSRBLServerRecArray& t) { t.erase(t.begin() + 1); }, {true, true, true}},
      {"new row",
       [](TDNSRBLServerRecArray& t) { t.push_back(BlockList("New", "new.test", "127.0.0.2", "", false, true, 0)); },
       {true, true, true, true, false}},
      {"a copy of a row",
       [](TDNSRBLServerRecArray& t) { t.push_back(t[1]); },
       {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (int round = 0; round < 20; ++round) {
      TDNSRBLServerRecArray edited = before;
      c.Edit(edited);
      const TDNSRBLServerRecArray asEdited = edited;
      AssignDnsrblTestNumbers(before, edited);
      ASSERT_EQ(edited.size(), c.Kept.size());
      std::set<std::int32_t> numbers;
      for (std::size_t i = 0; i < edited.size(); ++i) {
        const std::int32_t number = edited[i].StandardTestNumber;
        EXPECT_TRUE(numbers.insert(number).second) << "number " << number << " twice";
        if (c.Kept[i]) {
          EXPECT_EQ(number, asEdited[i].StandardTestNumber) << "row " << i;
        } else {
          EXPECT_LT(number, 0) << "row " << i;
          for (const TDNSRBLServerRec& old : before)
            EXPECT_NE(number, old.StandardTestNumber) << "row " << i;
        }
      }
    }
  }
}

// Through the window: OK writes the copy with its numbers as one table, and
// the rules file's "DNSDatabase" sections read back the same rows.
TEST_F(DnsrblFormTest, OkWritesTheTableTheLoaderReadsBack) {
  SetGlobalDnsrblServers({BlockList("Built in", "bi.test", "127.0.0.2", "", false, true, 831),
                          BlockList("Mine", "mine.test", "127.0.0.2", "", false, true, -7),
                          BlockList("Gone", "gone.test", "127.0.0.2", "", false, true, -8)});
  TDNSRBLForm form;
  form.show();
  test::TypeInto(form.NameEdit, "Built in, renamed");
  form.DNSCheckListBox->setCurrentRow(1);
  test::TypeInto(form.DomainEdit, "mine2.test");
  test::LeaveField();
  form.DNSCheckListBox->setCurrentRow(2);
  AnswerQuestions(platform::mrYes);
  form.DeleteButton->click();
  form.NewButton->click();
  EXPECT_EQ(Shown(form.NameEdit), kDnsrblNewServerName);
  test::TypeInto(form.DomainEdit, "fresh.test");
  test::LeaveField();
  EXPECT_EQ(Shown(form.NameEdit), "fresh.test") << "a new server takes its domain as its name";
  form.OKButton->click();
  EXPECT_EQ(form.result(), platform::mrOk);

  const TDNSRBLServerRecArray table = *GlobalDnsrblServers();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].Name, "Built in, renamed");
  EXPECT_EQ(table[0].StandardTestNumber, 831);
  EXPECT_EQ(table[1].Domain, "mine2.test");
  EXPECT_LT(table[1].StandardTestNumber, 0);
  EXPECT_NE(table[1].StandardTestNumber, -7);
  EXPECT_EQ(table[2].Name, "fresh.test");
  EXPECT_EQ(table[2].Response, "127.0.0.2");
  EXPECT_TRUE(table[2].Enabled);
  EXPECT_LT(table[2].StandardTestNumber, 0);
  EXPECT_NE(table[2].StandardTestNumber, table[1].StandardTestNumber);

  TQuorIniFile ini("");
  SaveDnsrblServersToIni(ini, table);
  TQuorIniFile reread("");
  reread.LoadFromStream(ini.SaveToStream());
  TDNSRBLServerRecArray loaded;
  LoadDnsrblServersFromIni(reread, loaded);
  EXPECT_EQ(loaded, table);
}

// Cancel, Escape and the close box after new, deleted and edited rows leave
// the table, and so the rules file, byte for byte.
TEST_F(DnsrblFormTest, CancelLeavesTheRulesFileAsItWas) {
  const char* const ends[] = {"cancel", "escape", "close"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    SetGlobalDnsrblServers({BlockList("One", "one.test", "127.0.0.2", "", false, true, -1),
                            BlockList("Two", "two.test", "127.0.0.2", "", false, true, -2)});
    const std::string before = SavedDnsDatabases();
    TDNSRBLForm form;
    form.show();
    test::TypeInto(form.DomainEdit, "changed.test");
    test::LeaveField();
    form.MaskRadio->click();
    AnswerQuestions(platform::mrYesToAll);
    form.DNSCheckListBox->setCurrentRow(1);
    form.DeleteButton->click();
    form.NewButton->click();
    if (std::string(end) == "cancel") {
      form.CancelButton->click();
    } else if (std::string(end) == "escape") {
      test::SendKey(form.DomainEdit, Qt::Key_Escape);
    } else {
      form.close();
    }
    EXPECT_EQ(form.result(), platform::mrCancel);
    EXPECT_EQ(SavedDnsDatabases(), before);
  }
}

// Delete asks; No keeps the row, Yes to All stops the asking; with nothing
// selected it beeps. An empty table opens with one "New Server".
TEST_F(DnsrblFormTest, DeleteAsksAndAnEmptyTableStartsWithANewRow) {
  SetGlobalDnsrblServers({BlockList("A", "a.test"), BlockList("B", "b.test"),
                          BlockList("C", "c.test")});
  TDNSRBLForm form;
  AnswerQuestions(platform::mrNo);
  form.DeleteButton->click();
  EXPECT_EQ(form.Copy().size(), 3u);
  AnswerQuestions(platform::mrYesToAll);
  form.DeleteButton->click();
  form.DeleteButton->click();
  EXPECT_EQ(FAsked, (std::vector<std::string>{kDnsrblDeleteQuestion, kDnsrblDeleteQuestion}));
  form.DeleteButton->click();
  EXPECT_TRUE(form.Copy().empty());
  EXPECT_EQ(FAsked.size(), 2u);
  form.DeleteButton->click();
  EXPECT_EQ(FDesktop.Beeps, 1);

  SetGlobalDnsrblServers({});
  TDNSRBLForm empty;
  ASSERT_EQ(empty.Copy().size(), 1u);
  EXPECT_EQ(empty.Copy()[0].Name, kDnsrblNewServerName);
  EXPECT_EQ(empty.Copy()[0].Response, "127.0.0.2");
  EXPECT_TRUE(empty.Copy()[0].Enabled);
  EXPECT_EQ(Shown(empty.ExpectedIPEdit), "127.0.0.2");
}

// The kinds: each shows its page and stores its fields; a range with no end
// takes its start, and with no start either "127.0.0.2".
TEST_F(DnsrblFormTest, AnswerKindsStoreTheirFields) {
  SetGlobalDnsrblServers({BlockList("A", "a.test", "127.0.0.3"), BlockList("B", "b.test", "")});
  TDNSRBLForm form;
  form.show();
  form.RangeRadio->click();
  EXPECT_EQ(form.ResponseNotebook->currentIndex(), dakRange);
  EXPECT_EQ(form.Copy()[0].Response, "127.0.0.3");
  EXPECT_EQ(form.Copy()[0].EndRange, "127.0.0.3");
  EXPECT_EQ(Shown(form.StartIPEdit), "127.0.0.3");
  EXPECT_TRUE(form.StartIPEdit->isReadOnly());
  test::TypeInto(form.EndIPEdit, "127.0.0.7");
  EXPECT_EQ(form.Copy()[0].EndRange, "127.0.0.7");
  form.MaskRadio->click();
  EXPECT_EQ(form.ResponseNotebook->currentIndex(), dakMask);
  test::TypeInto(form.IPMaskEdit, "0.0.0.6");
  EXPECT_TRUE(form.Copy()[0].Mask);
  EXPECT_EQ(form.Copy()[0].Response, "0.0.0.6");
  EXPECT_EQ(form.Copy()[0].EndRange, "");
  form.IPRadio->click();
  EXPECT_FALSE(form.Copy()[0].Mask);
  EXPECT_EQ(Shown(form.ExpectedIPEdit), "");  // the mask is no expected address
  form.DNSCheckListBox->setCurrentRow(1);
  form.RangeRadio->click();
  EXPECT_EQ(form.Copy()[1].Response, "");
  EXPECT_EQ(form.Copy()[1].EndRange, "127.0.0.2");
  // A check mark is the row's Enabled.
  form.DNSCheckListBox->item(0)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(form.Copy()[0].Enabled);
}

// "Reload Default List...": from the main window the copy is written and
// the built-in rows it lacks are added (the user's names and checks stay);
// from elsewhere it only beeps.
TEST_F(DnsrblFormTest, ReloadDefaultsAddsTheMissingBuiltInRows) {
  const TDNSRBLServerRecArray& builtIn = BuiltInDnsrblRows();
  ASSERT_GT(builtIn.size(), 2u);
  TDNSRBLServerRec renamed = builtIn[0];
  renamed.Name = "My favourite";
  renamed.Enabled = false;
  const TDNSRBLServerRec mine = BlockList("Mine", "mine.test", "127.0.0.2", "", false, true, -5);
  SetGlobalDnsrblServers({renamed, mine});
  {
    TDNSRBLForm form(nullptr, false);
    form.ReloadDefaultsButton->click();
    EXPECT_EQ(FDesktop.Beeps, 1);
    EXPECT_EQ(GlobalDnsrblServers()->size(), 2u);
  }
  TDNSRBLForm form;
  form.ReloadDefaultsButton->click();
  EXPECT_EQ(form.result(), platform::mrOk);
  TDNSRBLServerRecArray expected = {renamed, mine};
  for (const TDNSRBLServerRec& row : builtIn) AddDnsrblServer(expected, row);
  EXPECT_EQ(*GlobalDnsrblServers(), expected);
  EXPECT_GT(expected.size(), 100u);
}

// "View Website" opens http and https addresses only; the link label opens
// the page on block lists, installed first.
TEST_F(DnsrblFormTest, WebsiteAndHelpLinks) {
  struct Case {
    std::string Typed;
    bool Opens;
  };
  const Case cases[] = {{"http://www.example.org/lists", true},
                        {"https://bl.example.org/", true},
                        {"HTTPS://BL.EXAMPLE.ORG/", true},
                        {"file:///etc/passwd", false},
                        {"javascript:alert(1)", false},
                        {"ftp://example.org/", false},
                        {"www.example.org", false},
                        {"http://", false}};
  SetGlobalDnsrblServers({BlockList("A", "a.test")});
  TDNSRBLForm form;
  form.show();
  EXPECT_FALSE(form.ViewWebsiteButton->isEnabled());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Typed);
    FDesktop.Opened.clear();
    const int beeps = FDesktop.Beeps;
    test::TypeInto(form.WebsiteEdit, c.Typed);
    EXPECT_TRUE(form.ViewWebsiteButton->isEnabled());
    form.ViewWebsiteButton->click();
    EXPECT_EQ(FDesktop.Opened.size(), c.Opens ? 1u : 0u);
    EXPECT_EQ(FDesktop.Beeps, beeps + (c.Opens ? 0 : 1));
  }
  FDesktop.Opened.clear();
  form.MoreInfoUrlLabelClick();
  ASSERT_EQ(FDesktop.Opened.size(), 1u);
  const QUrl opened(QString::fromStdString(FDesktop.Opened[0]));
  EXPECT_TRUE(opened.isLocalFile());
  EXPECT_EQ(opened.toLocalFile().toStdString(), DnsBlockListsHelpPagePath());
  EXPECT_EQ(test::ReadFileBytes(DnsBlockListsHelpPagePath()),
            std::string(ShippedDnsBlockListsHelpPage()));
}

// Shots: each response page, a test running, the results window; no
// control outside the window or over another.
TEST_F(DnsrblFormTest, Screenshots) {
  const std::string folder = test::OutputFolder("block-list-editor");
  SetGlobalDnsrblServers({BlockList("Two", "two.test", "127.0.0.2", "", false, true, -1),
                          BlockList("Ranged", "four.test", "127.0.0.2", "127.0.0.5", false, true,
                                    -2),
                          BlockList("Masked", "four.test", "0.0.0.4", "", true, true, -3),
                          BlockList("Off", "none.test", "127.0.0.2", "", false, false, -4)});
  TDNSRBLForm form;
  form.WebsiteEdit->setText(QStringLiteral("https://bl.example.org/"));
  form.show();
  const char* const pages[] = {"ip", "range", "mask"};
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(pages[row]);
    form.DNSCheckListBox->setCurrentRow(row);
    QApplication::processEvents();
    EXPECT_EQ(form.ResponseNotebook->currentIndex(), row);
    EXPECT_TRUE(form.grab().save(
        QString::fromStdString(folder + "/block-lists-" + pages[row] + ".png")));
    test::ExpectControlsInsideAndApart(form);
  }
  UseServer(Awkward->Port());
  form.DNSCheckListBox->setCurrentRow(0);
  form.DomainEdit->setText(QStringLiteral("silent.test"));
  form.TestButton->click();
  QApplication::processEvents();
  EXPECT_TRUE(form.grab().save(QString::fromStdString(folder + "/block-lists-testing.png")));
  test::ExpectControlsInsideAndApart(form);
  form.done(platform::mrCancel);
  UseServer(Dnsmasq->Port());
  TDNSRBLForm results;
  results.show();
  const TResultsSeen seen = RunTestAll(results, folder + "/block-lists-results.png");
  EXPECT_TRUE(seen.Opened);
}

}  // namespace
}  // namespace halvorn
