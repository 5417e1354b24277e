/*
 * Judges a message by asking DNS block lists about its relay addresses, and keeps each list's
 * answer as one input of a small neural network. Preprocess validates the settings, binds the
 * chosen servers to network inputs and queues the questions; Evaluate later waits for the answers,
 * picks out its own by owner tag and writes the report. Validate also fills FServers, so it has to
 * run before BindInputs and before the questions are queued. The inputs that Evaluate stores
 * travel through GetResultCode as "VA" and come back through BuildNNInputs when a stored result is
 * shown. Settings, servers and inputs are kept under the test's lock.
 */
#include "classify/network_tests/black_hole_test.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/app/developer_mode.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_compression.h"
#include "foundation/threads/abandonment.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/network_tests.h"
#include "message/email_msg.h"

namespace halvorn {

namespace {

constexpr int kResultLevel = 11;
// Each binding is stored as four bytes.
constexpr std::size_t kStoredNeuronBytes = TBlackHoleTest::kInputs * 4;

// Shared by all tests of this class. A message's lookup can hold the questions of several tests,
// and the tag tells them apart.
std::atomic<std::int32_t> gNextOwnerTag{1};
// The wait for the lists' answers (TScopedWaitForTests changes it).
std::atomic<int> gWaitMs{TBlackHoleTest::kWaitMs};

std::int32_t NewOwnerTag() {
  std::int32_t tag = gNextOwnerTag.fetch_add(1);
  // After two thousand million tests the tags would wrap; skip 0 and -1.
  while (tag == 0 || tag == -1) tag = gNextOwnerTag.fetch_add(1);
  return tag;
}

// Gives "BlackHole0", "BlackHole1" and so on. The same pattern is used wherever an input has no
// list bound to it, so a change here belongs in those places too.
std::vector<std::string> DefaultInputNames() {
  std::vector<std::string> names;
  for (int i = 0; i < TBlackHoleTest::kInputs; ++i) names.push_back("BlackHole" + std::to_string(i));
  return names;
}

// The relay addresses the setting chooses, in order (each Received line's
// sending address as the header gives it; checked by the caller).
std::vector<std::string> BlackHoleRelayAddresses(TEmailMsg& msg, std::int32_t ipNumber) {
  std::vector<std::string> addresses;
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  std::string address;
  // The two special settings are tested first; otherwise they would be passed on as relay numbers.
  // A relay that is not found gives an empty result rather than an empty string.
  if (ipNumber == TBlackHoleTest::kEveryRelay) {
    const int count = header->ReceivedCount();
    for (int n = 1; n <= count; ++n) {
      address.clear();
      if (header->GetReceivedIP(n, address)) addresses.push_back(address);
    }
  } else if (ipNumber == TBlackHoleTest::kLastExternalRelay) {
    int index = 0;
    if (header->GetLastExternalReceivedIP(index, address)) addresses.push_back(address);
  } else if (header->GetReceivedIP(ipNumber, address)) {
    addresses.push_back(address);
  }
  return addresses;
}

// Counts bytes, not characters. A text no longer than n is returned whole: Cut("abcdef", 3) gives
// "abc" and Cut("ab", 3) gives "ab".
std::string Cut(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(0, n) : text;
}

}  // namespace

int TBlackHoleTest::WaitMs() { return gWaitMs.load(); }

// Swaps in the new wait and remembers the old one, which the destructor puts back. The value is
// process-wide, so nested scopes have to end in reverse order.
TBlackHoleTest::TScopedWaitForTests::TScopedWaitForTests(int ms) : FOld(gWaitMs.exchange(ms)) {}

TBlackHoleTest::TScopedWaitForTests::~TScopedWaitForTests() { gWaitMs.store(FOld); }

std::string BlockListBindingName(std::int32_t number) {
  // Evaluate records answers for this same range of numbers. 1231 still gets its list's name,
  // while 1232 becomes "Reserved 1232".
  if (number >= 831 && number <= 1231) return DnsrblTestName(number);
  return "Reserved " + std::to_string(number);
}

TBlackHoleTest::TBlackHoleTest()
    : TNNTest(kInputs, "BlackHoleTest NN", DefaultInputNames()), FOwnerTag(NewOwnerTag()) {
  Net().SetAutoInit(false);
  TTestStats stats;
  // A new test starts with one true positive in category 8 instead of empty statistics. They are
  // handed over as text to TTest's own SetStatsText, called by its qualified name and so without
  // virtual dispatch.
  stats.Category(8).TruePositives = 1;
  TTest::SetStatsText(stats.SaveToText());
}

// ---- Settings

std::string TBlackHoleTest::ServerName() const {
  TCriticalSectionGuard guard(TestLock());
  return FServerName;
}
void TBlackHoleTest::SetServerName(const std::string& name) {
  TCriticalSectionGuard guard(TestLock());
  FServerName = name;
}
std::int32_t TBlackHoleTest::IPNumber() const {
  TCriticalSectionGuard guard(TestLock());
  return FIPNumber;
}
void TBlackHoleTest::SetIPNumber(std::int32_t number) {
  TCriticalSectionGuard guard(TestLock());
  FIPNumber = number;
}
TBlackHoleTest::TNeurons TBlackHoleTest::Neurons() const {
  TCriticalSectionGuard guard(TestLock());
  return FNeurons;
}
void TBlackHoleTest::SetNeurons(const TNeurons& neurons) {
  TCriticalSectionGuard guard(TestLock());
  FNeurons = neurons;
}
// Returns a copy, so a caller can walk the servers without the lock even if Validate replaces them
// meanwhile.
TDNSRBLServerRecArray TBlackHoleTest::Servers() const {
  TCriticalSectionGuard guard(TestLock());
  return FServers;
}
TTriteArray TBlackHoleTest::InputTrites() const {
  TCriticalSectionGuard guard(TestLock());
  return FInputs;
}

std::string TBlackHoleTest::NeuronsText() const {
  const TNeurons neurons = Neurons();
  unsigned char bytes[kStoredNeuronBytes];
  for (int i = 0; i < kInputs; ++i) {
    const auto value = static_cast<std::uint32_t>(neurons[static_cast<std::size_t>(i)]);
    // Lowest byte first, made with shifts so the stored text does not depend on the machine's byte
    // order: 831 is 0x033F and becomes 3F 03 00 00.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(value >> (8 * b));
  }
  return CompressBufferToText(bytes, sizeof bytes);
}

bool TBlackHoleTest::SetNeuronsText(const std::string& text) {
  // Empty text clears all bindings and counts as success, so loading a section without "Neurons"
  // leaves every input free.
  if (text.empty()) {
    SetNeurons(TNeurons{});
    return true;
  }
  std::string bytes;
  try {
    bytes = ExpandTextCopy(text);
  } catch (const ECompressionError&) {
    // Nothing has been written yet, so unreadable text leaves the bindings as they were.
    return false;
  }
  // Bytes beyond the array are dropped, which keeps at / 4 inside it in the loop below.
  bytes.resize(std::min(bytes.size(), kStoredNeuronBytes));
  TCriticalSectionGuard guard(TestLock());
  // Whole entries and a last partial one go over the start; the rest of
  // that entry keeps its bytes, as a copy of the bytes over the array would.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    auto& entry = FNeurons[at / 4];
    auto value = static_cast<std::uint32_t>(entry);
    const int shift = static_cast<int>(at % 4) * 8;
    // Replaces a single byte of the entry: 831 (0x033F) with 0x40 at shift 0 becomes 0x0340, or
    // 832. The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over
    // the higher bytes.
    value = (value & ~(0xFFu << shift)) |
            std::uint32_t{static_cast<unsigned char>(bytes[at])} << shift;
    entry = static_cast<std::int32_t>(value);
  }
  return true;
}

// Matches the inputs to the servers of the last Validate. A list that stays keeps its input, and
// with it the weight learned there. For example, bindings 840, 850, 0 with servers 850 and 860
// free input 0, leave 850 at input 1 and put 860 at input 0.
void TBlackHoleTest::BindInputs() {
  std::vector<int> fresh;
  {
    TCriticalSectionGuard guard(TestLock());
    auto inServers = [&](std::int32_t number) {
      return std::any_of(FServers.begin(), FServers.end(), [&](const TDNSRBLServerRec& row) {
        return row.StandardTestNumber == number;
      });
    };
    // Inputs are freed before new ones are handed out, so a newcomer can take the place of a list
    // that has gone.
    for (std::int32_t& entry : FNeurons)
      if (entry != 0 && !inServers(entry)) entry = 0;
    for (const TDNSRBLServerRec& row : FServers) {
      const std::int32_t number = row.StandardTestNumber;
      // 0 marks a free input and so cannot be bound as a number. A number already bound is
      // skipped, which also keeps two rows with the same number from using two inputs.
      if (number == 0 || std::find(FNeurons.begin(), FNeurons.end(), number) != FNeurons.end())
        continue;
      const auto free = std::find(FNeurons.begin(), FNeurons.end(), 0);
      if (free == FNeurons.end()) break;  // asked and reported, but no input
      *free = number;
      fresh.push_back(static_cast<int>(free - FNeurons.begin()));
    }
  }
  // The network's lock is not taken under the test's.
  for (int input : fresh) Net().SetInputWeight(input, 0, 0.0);
}

void TBlackHoleTest::RebuildInputNames() {
  const TNeurons neurons = Neurons();
  const int inputs = Net().GetInputCount();
  std::vector<std::string> names;
  for (int i = 0; i < inputs; ++i) {
    // The network's input count can differ from kInputs, and the check keeps the index inside the
    // bindings. Inputs beyond them get the default name.
    const std::int32_t bound = i < kInputs ? neurons[static_cast<std::size_t>(i)] : 0;
    names.push_back(bound != 0 ? Cut(BlockListBindingName(bound), 69)
                               : "BlackHole" + std::to_string(i));
  }
  Net().SetInputNames(std::move(names));
}

// ---- Storage

void TBlackHoleTest::SaveToIni(TQuorIniFile& ini) {
  TNNTest::SaveToIni(ini);
  const std::string section = SectionName();
  ini.WriteString(section, "ServerName", ServerName());
  ini.WriteInteger(section, "IPNumber", IPNumber());
  ini.WriteString(section, "Neurons", NeuronsText());
}

// The base loads first and the names are rebuilt last, because they depend on both the network and
// the bindings. A missing "ServerName" keeps the present one.
void TBlackHoleTest::LoadFromIni(TQuorIniFile& ini) {
  TNNTest::LoadFromIni(ini);
  const std::string section = SectionName();
  SetServerName(ini.ReadString(section, "ServerName", ServerName()));
  SetIPNumber(static_cast<std::int32_t>(ini.ReadInteger(section, "IPNumber", kLastExternalRelay)));
  if (!SetNeuronsText(ini.ReadString(section, "Neurons", "")))
    Log(Name(), "The stored block-list bindings could not be read; they stay as they were", 5,
        true);
  RebuildInputNames();
}

// ---- Judging

std::string TBlackHoleTest::Validate() {
  if (Name().empty()) return kTestHasNoName;
  const std::string serverName = ServerName();
  const TDnsrblTable table = GlobalDnsrblServers();
  TDNSRBLServerRecArray servers;
  std::string reason;
  if (serverName != kAnyEnabled) {
    // Assumes failure and clears the reason on a hit. The name must match exactly, the first such
    // row is taken, and its Enabled flag is not looked at: a server chosen by name is asked even
    // when it is switched off.
    reason = "Server \"" + serverName + "\" doesn't exist";
    for (const TDNSRBLServerRec& row : *table)
      if (row.Name == serverName) {
        servers.push_back(row);
        reason.clear();
        break;
      }
  } else {
    for (const TDNSRBLServerRec& row : *table)
      if (row.Enabled) servers.push_back(row);
    if (servers.empty()) reason = "Found no enabled servers to check.";
  }
  // The list is put together in a local and moved in under the lock, so other threads never see it
  // half filled.
  TCriticalSectionGuard guard(TestLock());
  FServers = std::move(servers);
  return reason;
}

std::string TBlackHoleTest::Describe() {
  const std::string reason = Validate();
  if (!reason.empty()) return IncompleteTestText(reason);
  const std::int32_t n = IPNumber();
  const std::string server = ServerName();
  std::string text;
  // The special settings come first, or they would be worded as hop counts. For the rest the sign
  // picks the sentence: -2 reads "2 hop(s) before we received it".
  if (n == kLastExternalRelay)
    text = "The server that passed the message to your server is listed by " + server + ".";
  else if (n == kEveryRelay)
    text = "Any server this email passed through is listed by " + server + ".";
  else if (n < 0)
    text = "The server " + std::to_string(Magnitude64(n)) +
           " hop(s) before we received it is listed by " + server + ".";
  else
    text = "The server " + std::to_string(n) + " hop(s) from the email's origin is listed by " +
           server + ".";
  return text + "\r\nNote: This test will return False for local (127.*) IP addresses.";
}

void TBlackHoleTest::Preprocess(TEmailMsg& msg) {
  CatchAllButAbandonment(
      [&] {
        // The order matters: Validate refreshes FServers, BindInputs works from them, and the copy
        // for the questions is taken after that.
        if (!NetworkTestsOn() || !Validate().empty()) return;
        BindInputs();
        const TDNSRBLServerRecArray servers = Servers();
        TAsynchDNSRBLLookup* lookup = DnsrblLookupOf(msg);
        if (lookup == nullptr) return;
        for (const std::string& address : BlackHoleRelayAddresses(msg, IPNumber())) {
          // Text that is no address and addresses of this machine are never asked about, which is
          // what the note in Describe tells the user.
          if (!IsIPAddress(address) || IsLocalHostAddress(address)) continue;
          // One question per address and server, so 3 addresses and 4 servers make 12. Going
          // through the servers inside the address loop puts the questions of one address
          // together, which the headings in Evaluate rely on.
          for (const TDNSRBLServerRec& row : servers)
            lookup->AddQueryForIP(address, row, FOwnerTag);
        }
      },
      [&](const std::string& error) {
        Log(Name(), "Starting the block-list questions failed: " + error, 9, true);
      });
}

// Collects the answers to the questions Preprocess queued; it adds none itself. One listing of one
// relay is enough to pass. Each answer goes three ways: into the report, into the message's
// standard tests and into the network inputs.
bool TBlackHoleTest::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  {
    TCriticalSectionGuard guard(TestLock());
    // Cleared before the early exits below, so a run that stops there does not leave the inputs of
    // the previous message behind.
    FInputs.clear();
  }
  if (!NetworkTestsOn()) {
    AddExplanation("DNS database test was not performed: network tests are switched off", 9);
    return false;
  }
  const std::int32_t ipNumber = IPNumber();
  const TNeurons neurons = Neurons();
  TSimpleHtml lines;
  // This only adds a line to the report; judging goes on and, without questions for that relay,
  // ends in a fail. The empty check must precede front().
  if (ipNumber != kEveryRelay && ipNumber != kLastExternalRelay) {
    const std::vector<std::string> found = BlackHoleRelayAddresses(msg, ipNumber);
    if (found.empty() || !IsIPAddress(found.front()))
      lines.AddLine("IP number " + std::to_string(ipNumber) + " was not found in this email", 9,
                    kHtmlKindAll, true);
  }
  TAsynchDNSRBLLookup* lookup = DnsrblLookupOf(msg);
  // An aborted run still leaves a recorded and cached answer, false, but publishes no report.
  auto abortClose = [&] {
    RecordStandardTest(msg, false);
    CacheResult(msg, false);
    return false;
  };
  if (Aborted(abort)) return abortClose();
  if (lookup != nullptr) lookup->Perform(WaitMs(), abort, FOwnerTag);
  // Asked again because the abort may have come during the wait, when answers can still be
  // incomplete.
  if (Aborted(abort)) return abortClose();

  bool result = false;
  int listings = 0;
  // Per test number: listed by any relay. A listing found once stays.
  std::map<std::int32_t, bool> numbers;
  std::map<int, bool> inputs;
  std::map<int, std::string> inputNames;
  bool first = true;
  bool any = false;
  std::uint32_t previous = 0;
  // A copy of the queries as they stand after the wait, so the report, the counts and the inputs
  // are all drawn from the same states.
  const std::vector<TAsynchDNSRBLQuery> queries =
      lookup != nullptr ? lookup->Queries() : std::vector<TAsynchDNSRBLQuery>();
  for (const TAsynchDNSRBLQuery& q : queries) {
    if (q.Owner != FOwnerTag) continue;
    // Starts a new heading when the address changes. any is needed because previous holds 0 before
    // the first question, and 0 could not be told from an address of that value.
    if (!any || q.Address != previous) {
      if (!first) lines.AddLine("</blockquote>", kResultLevel, kHtmlKindAll, true);
      lines.AddLine("Results for " + IPToStr(q.Address) + " <blockquote>", kResultLevel,
                    kHtmlKindAll, true);
      first = false;
    }
    any = true;
    previous = q.Address;
    const TDNSRBLServerRec& row = q.Server;
    switch (q.State) {
      case dns_NoError: {
        const bool listed = q.IsListed();
        const std::int32_t number = row.StandardTestNumber;
        if (number >= 831 && number <= 1231) numbers[number] = numbers[number] || listed;
        const auto bound = std::find(neurons.begin(), neurons.end(), number);
        // Without the test for 0, a server with no number would be matched to the first free
        // input, since free inputs hold 0.
        if (number != 0 && bound != neurons.end()) {
          const int input = static_cast<int>(bound - neurons.begin());
          inputs[input] = inputs[input] || listed;
          inputNames[input] = Cut(row.Name, 12);
        }
        if (listed) {
          lines.AddLine("<b>Passed</b> - " + row.Name + " returned " + IPToStr(q.Answer),
                        kResultLevel, kHtmlKindAll, true);
          result = true;
          // Counts listings, not lists: two relays found on the same list add 2.
          ++listings;
        } else {
          lines.AddLine("Failed - " + row.Name + " returned " + IPToStr(q.Answer), kResultLevel,
                        kHtmlKindAll, true);
        }
        break;
      }
      // This state and the ones below add nothing to numbers or inputs, so a list that gave no
      // usable answer stays undecided and is not taken for "not listed".
      case dns_BadResultReturned:
        lines.AddLine("Failed - Recieved bad result from " + row.Domain, kResultLevel,
                      kHtmlKindAll, true);
        break;
      case dns_Timeout:
        lines.AddLine("Failed - Timed out accessing " + row.Domain, kResultLevel, kHtmlKindAll,
                      true);
        break;
      case dns_InternalError:
        lines.AddLine("Failed - Error encountered accessing " + row.Domain, kResultLevel,
                      kHtmlKindAll, true);
        break;
      case dns_NoContactServer:
        if (IsDeveloperMode())
          lines.AddLine("Failed - Could not contact server for " + row.Domain, kResultLevel,
                        kHtmlKindAll, true);
        break;
      case dns_NotPerformed:
        if (IsDeveloperMode())
          lines.AddLine("Failed - Not performed " + row.Domain, kResultLevel, kHtmlKindAll, true);
        break;
    }
  }
  // Closes the last address's block; the loop closes a block only when the next one begins.
  if (any) lines.AddLine("</blockquote>", kResultLevel, kHtmlKindAll, true);

  msg.WithInfo([&](TEmailInfo& info) {
    const TTriteArray present = info.StandardTests();
    // A yes is always written, a no only where there is no yes yet. If 831 is already yes from
    // elsewhere, "not listed" here leaves it alone.
    for (const auto& [number, listed] : numbers)
      if (listed || TriteGet(present, number) != kTriteYes)
        info.SetStandardTest(number, TriteFromBool(listed));
  });
  TTriteArray trites;
  // Sets just the inputs whose list answered, and the rest stay unset.
  for (const auto& [input, listed] : inputs) TriteSetBool(trites, input, listed, false);
  {
    TCriticalSectionGuard guard(TestLock());
    FInputs = trites;
  }
  if (!inputNames.empty()) {
    std::vector<std::string> names = Net().InputNames();
    for (const auto& [input, name] : inputNames) {
      // Fills the gap with default names so the index below is valid: with 3 names and input 5 it
      // adds "BlackHole3" to "BlackHole5".
      while (static_cast<int>(names.size()) <= input)
        names.push_back("BlackHole" + std::to_string(names.size()));
      names[static_cast<std::size_t>(input)] = name;
    }
    Net().SetInputNames(std::move(names));
  }

  const std::string subject = msg.GetReadableSubject(true);
  if (result) {
    lines.AddLine("email passed DNS database test: \"" + Name() + "\"", 9, kHtmlKindAll, true);
    lines.AddLine("It was found to have come from a server listed in " + std::to_string(listings) +
                      " databases (see full report for details).",
                  5, kHtmlKindAll, true);
    Log(Name(), "Msg " + subject + " was listed in " + std::to_string(listings) + " databases.",
        kEvaluationLogLevel, false);
  } else {
    lines.AddLine("email failed DNS database test: \"" + Name() + "\"", 5, kHtmlKindAll, true);
    lines.AddLine(
        "It was found not to have come from any server listed in requested database(s).", 9,
        kHtmlKindAll, true);
    Log(Name(),
        "Msg " + subject +
            " was found not to have come from any server listed in any enabled database.",
        kEvaluationLogLevel, false);
  }
  // lines is moved away here, so later report lines would have to be added before this point.
  PublishExplanation(std::move(lines));
  RecordStandardTest(msg, result);
  CacheResult(msg, result);
  return result;
}

std::string TBlackHoleTest::GetResultCode(std::int32_t msgKey) {
  std::string code = TNNTest::GetResultCode(msgKey);
  // No code from the base means there is nothing to extend. The inputs added below are those of
  // this object's latest evaluation and are not looked up by msgKey, so the code has to be fetched
  // before the next message is judged.
  if (code.empty()) return code;
  CommaTextSetValue("VA", TriteArrayToCompressedText(InputTrites()), code);
  return code;
}

TVectorFloat TBlackHoleTest::BuildNNInputs(const std::string& resultCode) {
  TVectorFloat vector(kInputs, 0.0);
  TTriteArray trites;
  try {
    trites = TriteArrayFromText(CommaTextValue(resultCode, "VA"));
  } catch (const ECompressionError&) {
    return vector;  // an unreadable stored code counts as undecided
  }
  for (int i = 0; i < kInputs; ++i)
    vector[static_cast<std::size_t>(i)] = TriteIsYes(TriteGet(trites, i)) ? 1.0 : 0.0;
  return vector;
}

bool TBlackHoleTest::ShowCategoryProbabilities(const std::string& resultCode, TSimpleHtml& html) {
  TVectorFloat inputs = BuildNNInputs(resultCode);
  const double output = Net().EvaluateInputs(inputs, false);
  // Labels come from the present bindings, while the values come from the stored code.
  const TNeurons neurons = Neurons();
  TStringList rows;
  for (int i = 0; i < kInputs; ++i) {
    const std::int32_t bound = neurons[static_cast<std::size_t>(i)];
    const double value = inputs[static_cast<std::size_t>(i)];
    const std::string label = bound != 0 ? Cut(BlockListBindingName(bound), 69)
                                         : "BlackHole" + std::to_string(i);
    // An input of 1 is always shown. One of 0 is shown only if a known list is bound to it, which
    // keeps free inputs from filling the report.
    if (value == 0 && (bound == 0 || label == kUnknownDnsDb)) continue;
    const double weight = Net().AverageInputWeight(i, 0);
    // A zero input gets a row written by hand; with weight 0.5 it ends in " ~ 00 ~ 0.5".
    rows.Add(value != 0 ? NetworkReportRow(label, value, weight)
                        : label + " ~ 00 ~ " + ShortestFloatText(weight));
  }
  AddNetworkReport(html, "<font face=\"Courier New\" size=\"-1\">", Net(), "TBlackHoleTest NN",
                   output, rows);
  return true;
}

// Calls TTest's version directly and then initialises the network. The bindings of lists to inputs
// are not touched here.
void TBlackHoleTest::ResetStats() {
  TTest::ResetStats();
  Net().Init();
}

}  // namespace halvorn
