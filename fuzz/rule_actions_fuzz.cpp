// Performs a rule action of every class that sends nothing, made by its
// class name through the action list's table, with settings drawn from the
// input, over an arbitrary message (the input's rest). The action list holds
// six more actions of such classes, among them combinations whose names the
// input picks, so combinations name each other, themselves and names that
// are not there. Properties:
//  - when the original's text parses back to its tree, the text the action
//    leaves parses back to the tree the action left;
//  - an action that does not consume leaves the message in its queue
//    (nothing held, nothing moved to the trash);
//  - combinations never recurse: every run ends, and a combination's
//    explanation names no more than its own list's actions.
// Holds and moves to the trash reach a recording repository, so nothing is
// written but side records, which go to a folder of the run's own, never
// flushed to the disk (throw-away files).
#include <stdlib.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "classify/framework/test_base.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "fuzz_support.h"
#include "message/email_msg.h"
#include "message/email_msg_links.h"
#include "processing/action_list.h"
#include "processing/protection_action.h"
#include "processing/queue_actions.h"
#include "recording_repository.h"

namespace {

using namespace halvorn;

using halvorn_fuzz::Check;

using halvorn::fuzz::Repository;

// A test that has judged the message: its answer and a line of explanation.
class TFuzzJudge : public TTest {
 public:
  std::string ClassName() const override { return "TFuzzJudge"; }
  std::string GetTypeName() override { return "Fuzz Judge"; }
  std::string Validate() override { return {}; }
  std::string Describe() override { return "judges <anything>"; }
  std::string GetNote() override { return {}; }
  bool Evaluate(TEmailMsg& msg, const std::atomic<bool>*) override {
    TSimpleHtml lines;
    lines.AddLine("judged \"it\" <b>so</b>", 5, kHtmlKindAll, true);
    PublishExplanation(std::move(lines));
    CacheResult(msg, true);
    return true;
  }
};

// The classes whose Perform sends nothing, bound in the table (the
// protection action has a target of its own).
std::vector<std::string> QuietClasses() {
  std::vector<std::string> names;
  for (const std::string& name : ActionClassNames())
    if (name != "TForwardAction" && name != "TBounceWithKeyAction" && name != "TSubmitAction" &&
        name != TQuorvantisAction::kClassName && IsActionClassBound(name))
      names.push_back(name);
  return names;
}

// Reads bytes off the front of the input.
struct TDraw {
  const std::uint8_t* Data;
  std::size_t Size;
  std::uint8_t Byte() {
    if (Size == 0) return 0;
    --Size;
    return *Data++;
  }
};

const char* const kNames[] = {"F0", "F1", "F2", "F3", "F4", "F5", "Missing", "f1", "Target"};

// A value for a key of the saved section: a Boolean, a number, a trite, an
// action name or a text, as the byte says.
std::string DrawnValue(TDraw& draw) {
  const std::uint8_t kind = draw.Byte();
  const std::uint8_t value = draw.Byte();
  switch (kind % 6) {
    case 0:
      return value % 2 ? "1" : "0";
    case 1:
      return std::to_string(static_cast<int>(value % 12) - 1);
    case 2:
      return std::string(1, "ynu"[value % 3]);
    case 3:
      return kNames[value % (sizeof(kNames) / sizeof(kNames[0]))];
    case 4:
      return value % 2 ? "-2147483648" : "2147483647";
    default:
      return value % 2 ? "[tag] =?utf-8?q?caf=C3=A9?= <x>" : "X-Fuzz";
  }
}

// A new action of the class with every key of its section, and a few keys
// of other classes (a combination's "Action1" ...), drawn from the input.
TActionRef DrawnAction(const std::string& className, const std::string& name, TDraw& draw) {
  TActionRef action = CreateActionFromClassName(className);
  Check(action != nullptr);
  action->SetName(name);
  TQuorIniFile ini("");
  action->SaveToIni(ini);
  TStringList lines;
  ini.ReadSectionValues(action->SectionName(), lines);
  for (const char* key : {"Action1", "Action2", "Action3", "UserText", "TagToModify", "Value"})
    if (lines.IndexOfName(key) < 0) lines.Add(std::string(key) + "=");
  TStringList drawn;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string key = lines.Names(i);
    if (key == "ClassName") {
      drawn.Add(lines[i]);
      continue;
    }
    if (draw.Byte() % 4 == 0) continue;  // a missing key
    drawn.Add(key + "=" + DrawnValue(draw));
  }
  ini.EraseSection(action->SectionName());
  ini.WriteSectionValues(action->SectionName(), drawn);
  action->LoadFromIni(ini);
  return action;
}

std::string ShapeOf(TEmailMsgPartCollection& parts, int depth) {
  if (depth > 120) return {};
  std::string shape;
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    std::string type;
    if (part->Header() != nullptr) part->Header()->GetValueUpToSemicolon("Content-Type", type);
    shape += std::to_string(depth) + "|" + type + "\n" + ShapeOf(part->Children(), depth + 1);
  }
  return shape;
}

std::string ShapeOf(TEmailMsg& msg) {
  TCriticalSectionGuard guard(msg.MessageLock());
  return ShapeOf(msg.GetParts(), 0);
}

std::string ReparsedShape(TEmailMsg& msg) {
  TStringList lines;
  msg.GetRawText(lines, true);
  TEmailMsgRef copy = TEmailMsg::Create();
  copy->SetSaveChanges(false);
  copy->SetRawMail(lines);
  return ShapeOf(*copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 96;
  if (size < kHead) return 0;
  static const bool ready = [] {
    if (std::getenv("HALVORN_HOME") == nullptr) {
      char folder[] = "/tmp/halvorn-rule-actions-fuzz-XXXXXX";
      if (mkdtemp(folder) != nullptr) setenv("HALVORN_HOME", folder, 1);
    }
    SetThrowAwayFiles(true);
    SetMessageRepositoryLookup([](const std::string&) { return &Repository(); });
    return true;
  }();
  (void)ready;
  static const std::vector<std::string> classes = QuietClasses();
  if (classes.empty()) return 0;

  TDraw draw{data, kHead};
  auto list = std::make_shared<TActionList>();
  SetGlobalActionList(list);
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t pick = draw.Byte();
    // Every other one a combination, so that they name each other.
    const std::string className =
        pick % 2 ? std::string("TCombinationAction") : classes[pick / 2 % classes.size()];
    list->Add(DrawnAction(className, kNames[i], draw));
  }
  const std::string className = classes[draw.Byte() % classes.size()];
  TActionRef action = DrawnAction(className, "Target", draw);
  if (draw.Byte() % 2) list->Add(action);
  const bool whitelisted = draw.Byte() % 2 != 0;

  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetSaveChanges(false);
  msg->SetText(std::string(reinterpret_cast<const char*>(data) + kHead, size - kHead));
  if (whitelisted) msg->SetUserWanted(kTriteYes, true);
  const bool roundTrips = ReparsedShape(*msg) == ShapeOf(*msg);

  TFuzzJudge judge;
  judge.SetName("Judge");
  judge.Evaluate(*msg, nullptr);
  const int holds = Repository().Holds;
  const int trashes = Repository().Trashes;
  bool consumed = false;
  try {
    consumed = action->Perform(*msg, judge, "comments <i>\r\nline two", "Rule \"R\"");
  } catch (const std::exception&) {
    // The rule engine counts the rule as not performed; the message stays
    // as it is checked below.
  }
  SetGlobalActionList(nullptr);

  if (!consumed) {
    Check(Repository().Holds == holds);
    Check(Repository().Trashes == trashes);
  }
  if (roundTrips) Check(ReparsedShape(*msg) == ShapeOf(*msg));
  if (const auto* combination = dynamic_cast<const TCombinationAction*>(action.get()))
    Check(action->Explanation().Count() <= static_cast<int>(combination->ActionNames().size()));
  return 0;
}
