/*
 * Makes test objects from the class names kept in the rules file. A name is looked up among the
 * scoped bindings first, then in the fixed table; a table name left without a factory gives a
 * placeholder, an unknown name gives null. A static initialiser hands this lookup to the test
 * list's hook. The placeholder keeps its section's lines with the base values read from them, and
 * a save merges later changes into those lines, so FLines and FLoaded must be replaced as a pair
 * under TestLock().
 */
#include "classify/test_factory.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "classify/framework/logical_test.h"
#include "classify/framework/test_class_hook.h"
#include "classify/framework/sum_tests.h"
#include "classify/framework/value_tests.h"
#include "classify/network_tests/black_hole_test.h"
#include "classify/network_tests/dcc_test.h"
#include "classify/network_tests/dictionary_attack_test.h"
#include "classify/network_tests/html_check.h"
#include "classify/network_tests/qch_tests.h"
#include "classify/network_tests/spam_assassin_test.h"
#include "classify/network_tests/valid_ret_addr_test.h"
#include "classify/quorvantis_test.h"
#include "classify/simple/attach_name_check.h"
#include "classify/simple/info_tag_test.h"
#include "classify/simple/list_and_mailbox_tests.h"
#include "classify/simple/regular_expression_test.h"
#include "classify/simple/size_and_address_tests.h"
#include "classify/simple/unblock_code_tests.h"
#include "foundation/app/class_bindings.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"

namespace halvorn {

namespace {

// Gives all classes one function type, so that their addresses fit the Create column. T needs a
// default constructor and must derive from TTest for the pointer to convert.
template <class T>
std::shared_ptr<TTest> MakeTest() {
  return std::make_shared<T>();
}

// Plain pointers only, so the table is constant data, ready before any static initialiser runs.
struct TTestClass {
  const char* ClassName;
  std::shared_ptr<TTest> (*Create)();
};

// Every class name the rules file may store, one line each. Binding a class
// when it is built: {"TTagValueTest", &MakeTest<TTagValueTest>}. A name
// without a class loads as a placeholder.
const TTestClass kTestClasses[] = {
    {"TBlackHoleTest", &MakeTest<TBlackHoleTest>},
    {"TTagValueTest", &MakeTest<TTagValueTest>},
    {"TLogicalTest", &MakeTest<TLogicalTest>},
    {"TBodyTextTest", &MakeTest<TBodyTextTest>},
    {"TIPCheckTest", &MakeTest<TIPCheckTest>},
    {"THTMLCheck", &MakeTest<THTMLCheck>},
    {"TAttachNameCheck", &MakeTest<TAttachNameCheck>},
    {"TQCHCategoryTest", &MakeTest<TQCHCategoryTest>},
    {"TQCHUniquenessTest", &MakeTest<TQCHUniquenessTest>},
    {"TContainsUnblockCodeTest", &MakeTest<TContainsUnblockCodeTest>},
    {"TBouncedUnblockCodeTest", &MakeTest<TBouncedUnblockCodeTest>},
    {"TMsgSizeTest", &MakeTest<TMsgSizeTest>},
    {"TMyAddrTest", &MakeTest<TMyAddrTest>},
    {"TValidRetAddrTest", &MakeTest<TValidRetAddrTest>},
    {"TQuorInfoTest", &MakeTest<TQuorInfoTest>},
    {"TDccTest", &MakeTest<TDccTest>},
    {"TSumTest", &MakeTest<TSumTest>},
    {"TDictionaryAttackTest", &MakeTest<TDictionaryAttackTest>},
    {"TRegularExpressionTest", &MakeTest<TRegularExpressionTest>},
    {"TSpamAssassinTest", &MakeTest<TSpamAssassinTest>},
    {"TBlackWhiteTest", &MakeTest<TBlackWhiteTest>},
    {"TMailingListTest", &MakeTest<TMailingListTest>},
    {"TCategoryProbabilityTest", &MakeTest<TCategoryProbabilityTest>},
    {"TQuorvantisTest", &MakeTest<TQuorvantisTest>},
    {"TMailBoxTest", &MakeTest<TMailBoxTest>},
};

// Compares the whole name with its case, so "ttagvaluetest" finds nothing. The pointer leads into
// the static table and stays valid.
const TTestClass* FindTableClass(std::string_view className) {
  for (const TTestClass& entry : kTestClasses)
    if (className == entry.ClassName) return &entry;
  return nullptr;
}

TClassBindings<TTestFactory> bindings;

std::string BaseLineName(const std::string& line) {
  // Without an "=", find gives npos and substr takes the whole line as the name.
  return TrimText(std::string_view(line).substr(0, line.find('=')));
}

}  // namespace

const std::vector<std::string>& TestClassNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const TTestClass& entry : kTestClasses) list.emplace_back(entry.ClassName);
    return list;
  }();
  return names;
}

bool IsTestClassBound(std::string_view className) {
  const TTestClass* entry = FindTableClass(className);
  if (entry == nullptr) return false;
  // A scoped binding decides alone: an empty one hides the table's Create and makes the answer
  // false.
  TTestFactory factory;
  if (bindings.Find(className, factory)) return static_cast<bool>(factory);
  return entry->Create != nullptr;
}

std::shared_ptr<TTest> CreateTestFromClassName(std::string_view className) {
  const TTestClass* entry = FindTableClass(className);
  TTestFactory factory;
  // An empty bound factory skips the table's Create and falls through to the placeholder line.
  // Find has released its mutex and handed out a copy, so the factory may itself bind names or
  // make tests.
  if (bindings.Find(className, factory)) {
    if (factory) return factory();
  } else if (entry != nullptr && entry->Create != nullptr) {
    return entry->Create();
  }
  if (entry != nullptr) return std::make_shared<TPlaceholderTest>(entry->ClassName);
  return nullptr;
}

void InstallTestFactory() { SetTestFactory(&CreateTestFromClassName); }

// Installed before main in every program that links the classifier (its
// library's link options name this object's symbol, so the program keeps the
// object): tools, tests and fuzz targets load rules without starting the
// module.
extern "C" const bool halvorn_test_factory_installed;
// A const at namespace scope would have internal linkage; the extern declaration above gives it
// the symbol that the link options name.
const bool halvorn_test_factory_installed = (InstallTestFactory(), true);

TScopedTestClassBinding::TScopedTestClassBinding(std::string className, TTestFactory factory)
    : FToken(bindings.Bind(std::move(className), std::move(factory))) {}

TScopedTestClassBinding::~TScopedTestClassBinding() {
  // Removal goes by token, so scopes that end out of order take away just their own binding.
  bindings.Unbind(FToken);
}

// ---- TPlaceholderTest

TPlaceholderTest::TPlaceholderTest(std::string className) : FClassName(std::move(className)) {}

// Gives the values in written form, so that load and save can be compared as strings. A negative
// number becomes empty, which a save leaves out; 0 gives "0".
TPlaceholderTest::TBaseValues TPlaceholderTest::CurrentBaseValues() {
  const std::int32_t number = StandardTestNum();
  return {number >= 0 ? std::to_string(number) : std::string(), UniqueId(), GetStatsText()};
}

void TPlaceholderTest::LoadFromIni(TQuorIniFile& ini) {
  TTest::LoadFromIni(ini);
  TStringList lines;
  ini.ReadSectionValues(SectionName(), lines);
  // Taken after the base class has read the section, so it holds the values as parsed. A line
  // spelled in an unusual way then does not count as changed.
  const TBaseValues loaded = CurrentBaseValues();
  TCriticalSectionGuard guard(TestLock());
  FLines = std::move(lines);
  FLoaded = loaded;
}

void TPlaceholderTest::SaveToIni(TQuorIniFile& ini) {
  TStringList lines;
  TBaseValues loaded;
  {
    TCriticalSectionGuard guard(TestLock());
    lines = FLines;
    loaded = FLoaded;
  }
  if (lines.Empty()) {  // made, not loaded: the base keys are all there is
    TTest::SaveToIni(ini);
    return;
  }
  const TBaseValues current = CurrentBaseValues();
  const std::pair<const char*, bool> keys[] = {
      {"StandardTestNum", current.StandardTestNum != loaded.StandardTestNum},
      {"UniqueId", current.UniqueId != loaded.UniqueId},
      {"TestStats", current.TestStats != loaded.TestStats},
  };
  const std::string* values[] = {&current.StandardTestNum, &current.UniqueId, &current.TestStats};
  TStringList out;
  bool namesClass = false;
  bool written[3] = {false, false, false};
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string name = BaseLineName(lines[i]);
    int key = -1;
    // Matches changed keys only. An unchanged key stays at -1 and its line is copied as it was,
    // duplicates included.
    for (int k = 0; k < 3; ++k)
      if (keys[k].second && SameText1252(name, keys[k].first)) key = k;
    if (key < 0 && SameText1252(name, "ClassName")) {
      // Which of two "ClassName" lines a load reads depends on the key read
      // before it (the settings file's read position): every one names this
      // class, so that the test loads as it was saved.
      out.Add("ClassName=" + FClassName);
      namesClass = true;
    } else if (key < 0) {
      out.Add(lines[i]);
    } else if (!written[key]) {
      // Set even when the new value is empty, so the key is not written at all then. With UniqueId
      // changed from "a" to "b", the lines "UniqueId=a", "X=1", "UniqueId=c" become "UniqueId=b",
      // "X=1".
      written[key] = true;
      if (!values[key]->empty()) out.Add(std::string(keys[key].first) + "=" + *values[key]);
    }
  }
  for (int k = 0; k < 3; ++k)
    if (keys[k].second && !written[k] && !values[k]->empty())
      out.Add(std::string(keys[k].first) + "=" + *values[k]);
  // The class came from the section the list named, which need not be this
  // test's own ("Test-" + name): the section written must name it.
  if (!namesClass) out.Insert(0, "ClassName=" + FClassName);
  const std::string section = SectionName();
  // Erased first, so that dropped lines do not linger. FLines and FLoaded stay as loaded: the next
  // save starts from the same pair, and a value set back to its loaded form gets its original line
  // again.
  ini.EraseSection(section);
  ini.WriteSectionValues(section, out);
}

std::string TPlaceholderTest::Validate() {
  return "the test class " + FClassName + " is not available yet";
}

std::string TPlaceholderTest::Describe() {
  return "This test cannot judge messages yet: its class " + FClassName +
         " is not available in this version.";
}

bool TPlaceholderTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  BeginEvaluate(msg, abort, answer);  // never valid, so never judged
  return answer;
}

}  // namespace halvorn
