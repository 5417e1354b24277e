// Runs the protection action over arbitrary messages with settings, mode,
// verdict, test findings, side-record results and part findings taken from
// the first 16 bytes (the rest is the message). Properties:
//  - each attachment test examines every part present at its start exactly
//    once;
//  - when the original's text parses back to its tree, the result's text
//    parses back to the tree the action left, whatever it converted,
//    wrapped or removed;
//  - when no step could convert or wrap the message, that tree is the
//    original's less the removed parts (and the text part a removal may
//    add), every file left decoding to the bytes it had;
//  - a whitelisted message is never held or deleted.
// Holds and moves to the trash reach a recording repository, so nothing is
// written but side records, which go to a folder of the run's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/threads/heartbeat.h"
#include "fuzz_support.h"
#include "message/email_msg.h"
#include "message/email_msg_links.h"
#include "message/msg_category.h"
#include "processing/protection_action.h"
#include "recording_repository.h"

namespace {

using namespace halvorn;

using halvorn_fuzz::Check;

using halvorn::fuzz::Repository;

// One line a part, in tree order: depth, content type, attachment name and
// the decoded bytes of a leaf.
struct TPartSig {
  std::string Shape;
  std::string Bytes;
  bool Named = false;
};

void Signature(TEmailMsgPartCollection& parts, int depth, std::vector<TPartSig>& out) {
  if (depth > 120) return;
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart* part = parts.Items(i);
    TPartSig sig;
    std::string type, name;
    if (part->Header() != nullptr) {
      part->Header()->GetValueUpToSemicolon("Content-Type", type);
      sig.Named = part->Header()->GetAttachmentName(name);
    }
    sig.Shape = std::to_string(depth) + "|" + type + "|" + name;
    if (part->Children().Count() == 0) part->DecodeToStream(sig.Bytes, false);
    out.push_back(sig);
    Signature(part->Children(), depth + 1, out);
  }
}

std::vector<TPartSig> SignatureOf(TEmailMsg& msg) {
  std::vector<TPartSig> sig;
  TCriticalSectionGuard guard(msg.MessageLock());
  Signature(msg.GetParts(), 0, sig);
  return sig;
}

std::vector<TPartSig> ReparsedSignature(TEmailMsg& msg) {
  TStringList lines;
  msg.GetRawText(lines, true);
  TEmailMsgRef copy = TEmailMsg::Create();
  copy->SetSaveChanges(false);
  copy->SetRawMail(lines);
  return SignatureOf(*copy);
}

bool SameShapes(const std::vector<TPartSig>& a, const std::vector<TPartSig>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].Shape != b[i].Shape) return false;
  return true;
}

int CountParts(TEmailMsgPartCollection& parts, int depth = 0) {
  int count = 0;
  if (depth > 120) return 0;
  for (int i = 0; i < parts.Count(); ++i) count += 1 + CountParts(parts.Items(i)->Children(), depth + 1);
  return count;
}

// Findings as the attachment scoring leaves them: on attachments and inline
// attachments only.
void SetPartFindings(TEmailMsgPartCollection& parts, std::uint32_t& seed, int depth = 0) {
  if (depth > 120) return;
  for (int i = 0; i < parts.Count(); ++i) {
    TEmailMsgPart& part = *parts.Items(i);
    SetPartFindings(part.Children(), seed, depth + 1);
    TEmailHeader* header = part.Header();
    if (header == nullptr || !(header->IsAttachment() || header->IsInlineAttachment())) continue;
    seed = seed * 1103515245u + 12345u;
    const std::uint32_t bits = seed >> 8;
    part.QchVirus = (bits & 1) != 0;
    part.SearchRec.Counts.Virus = static_cast<std::uint16_t>((bits >> 1) & 3);
    part.FileRiskLevel = static_cast<std::int32_t>((bits >> 3) % 5) - 1;
    part.HiddenExtension = (bits & 0x20) != 0;
    part.ConsecutiveSpaces = (bits & 0x40) != 0;
    part.MultipleFileNames = (bits & 0x80) != 0;
    part.DifferingExtensions = (bits & 0x100) != 0;
    part.MultipleExtensions = (bits & 0x200) != 0;
    part.SafeMimeUnsafeType = (bits & 0x400) != 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHead = 16;
  if (size < kHead) return 0;
  static const bool ready = [] {
    if (std::getenv("HALVORN_HOME") == nullptr) {
      char folder[] = "/tmp/halvorn-protection-action-fuzz-XXXXXX";
      if (mkdtemp(folder) != nullptr) setenv("HALVORN_HOME", folder, 1);
    }
    SetMessageRepositoryLookup([](const std::string&) { return &Repository(); });
    return true;
  }();
  (void)ready;

  TProtectionSettings s;
  UiMode.store(data[0] % 3);
  const bool whitelisted = (data[0] & 4) != 0;
  s.SpamAction = data[1] % 4;
  s.WebBugs = (data[1] & 4) != 0;
  s.OnlySubscribedBulk = (data[1] & 8) != 0;
  s.DelBannedSender = (data[1] & 16) != 0;
  s.DelBannedSubj = (data[1] & 32) != 0;
  s.SpamSubjModifier = (data[1] & 64) != 0 ? "[SPAM] " : "";
  s.PornoAction = data[2] & 3;
  s.SexAction = (data[2] >> 2) & 3;
  s.ProfanityAction = (data[2] >> 4) & 3;
  s.MiscPhrasesAction = (data[2] >> 6) & 3;
  s.AttachmentBlocking = (data[3] & 7) - 1;
  s.HtmlBlocking = ((data[3] >> 3) & 7) - 1;
  const std::uint32_t switches = data[4] | (data[5] << 8) | (data[6] << 16);
  for (int n = 0; n < 24; ++n) s.SecurityTests[static_cast<std::size_t>(n)] = ((switches >> n) & 1) != 0;
  s.SpamThreshold = data[7] % 102;

  TProtectionFindings f;
  f.Html.ExternalObjects = data[8] & 1;
  f.Html.ExternalFrames = (data[8] >> 1) & 1;
  f.Html.ScriptsFound = (data[8] >> 2) & 1;
  f.Html.FoundHtml = (data[8] >> 3) & 1;
  f.Html.ExternalImageRefsCount = data[8] >> 4;
  const char* phrases[4] = {"porn <x>", "sex", "swear", "misc \"y\""};
  for (std::size_t i = 0; i < 4; ++i)
    if (((data[9] >> i) & 1) != 0) f.Phrases[i] = phrases[i];
  f.Probability.SetPercentage(Mc_CommercialSpam, data[11] % 120 - 10);
  f.Probability.SetWeight(Mc_CommercialSpam, 1);
  f.Probability.SetPercentage(Mc_Personal, 100 - data[11] % 101);
  f.Probability.SetWeight(Mc_Personal, 1);
  f.Probability.SetPercentage(Mc_Bulk, data[12] % 101);
  f.Probability.SetWeight(Mc_Bulk, 1);

  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetSaveChanges(false);
  msg->SetText(std::string(reinterpret_cast<const char*>(data) + kHead, size - kHead));
  msg->SetInfoValue(TEmailInfoKey::BackupFile, "backup.eml");
  if (whitelisted) msg->SetUserWanted(kTriteYes, true);
  msg->WithInfo([&](TEmailInfo& info) {
    const int tests[6] = {765, 766, 767, 768, 769, 791};
    for (int i = 0; i < 6; ++i)
      if (((data[10] >> i) & 1) != 0) info.SetStandardTest(tests[i], kTriteYes);
  });
  std::uint32_t seed = data[13] | (data[14] << 8) | (data[15] << 16);
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    SetPartFindings(msg->GetParts(), seed);
  }
  const std::vector<TPartSig> before = SignatureOf(*msg);
  const bool roundTrips = SameShapes(ReparsedSignature(*msg), before);
  std::string type;
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    msg->GetHeader()->GetValueUpToSemicolon("Content-Type", type);
  }
  // Steps that convert or wrap the message leave a tree of their own.
  const bool restructures = data[8] != 0 || (data[10] & 32) != 0 ||
                            type.find("related") != std::string::npos ||
                            type.find("RELATED") != std::string::npos;

  std::map<int, std::set<const TEmailMsgPart*>> examined;
  std::map<int, int> atStart;
  f.Examined = [&](int test, const TEmailMsgPart* part) {
    if (atStart.count(test) == 0) {
      TCriticalSectionGuard guard(msg->MessageLock());
      atStart[test] = CountParts(msg->GetParts());
    }
    Check(examined[test].insert(part).second);
  };

  const int holds = Repository().Holds;
  const int trashes = Repository().Trashes;
  TQuorvantisAction action;
  action.SetSettings(s);
  const bool consumed = action.PerformWith(*msg, f);

  for (const auto& [test, parts] : examined) Check(static_cast<int>(parts.size()) == atStart[test]);
  if (whitelisted) {
    Check(Repository().Holds == holds);
    Check(Repository().Trashes == trashes);
    Check(!consumed);
  }
  Check(consumed == (Repository().Trashes > trashes));

  // Whatever the action did, the text it leaves parses back to its tree
  // (an original whose own text does not is left out).
  const std::vector<TPartSig> after = SignatureOf(*msg);
  if (roundTrips) Check(SameShapes(ReparsedSignature(*msg), after));
  if (!roundTrips || restructures) return 0;
  // What is left is the original less removed parts, in order, but for the
  // text part (and its frame) a removal may add.
  std::size_t at = 0;
  for (const TPartSig& part : after) {
    while (at < before.size() && before[at].Shape != part.Shape) ++at;
    if (at == before.size()) {
      Check(!part.Named);
      continue;
    }
    if (part.Named) Check(before[at].Bytes == part.Bytes);
    ++at;
  }
  return 0;
}
