// Signing a notice's links against parsing the message the notice goes
// into, for a sample of the mail corpus (every tenth message). The
// reference parses each message into its parts. The other runs make, for
// each message, the links its notice carries: nine category links, the
// sender's approve and ban links, the subject's two, the report and backup
// links, the mailing-list pair, and the signature of a short "Decode" link
// for each of the eight the text form carries. "Links" makes the whole
// link texts (what the notice pays for its links); "Signatures" only signs
// the same pairs, as the notice does: each link written with a stand-in
// for its signature, all signed together and the stand-ins then filled in
// (TDeferredLinkSignatures). "SignaturesCategoriesTogether" signs them as
// the notice did before (the category links together, the others one by
// one), "SignaturesOneByOne" every link on its own and "SignaturesOneBatch"
// all of a notice's links together without the stand-ins. Each signature's
// digits are written where the link wants them, with no string of their
// own. After the table each run's time is printed as a ratio to the
// parsing, and last the ratio "SigningBesideParsing" measures with each
// message parsed and signed side by side (steadier on a shared machine: the
// figure to go by). The goal for the signatures is 0.05 at most.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/corpus_messages.h"
#include "bench/ratio_reporter.h"
#include "foundation/files/install_folders.h"
#include "message/email_header.h"
#include "message/link_key.h"
#include "message/quor_url.h"

namespace {

using halvorn::LocalLink;
using halvorn::TLinkSigner;

// What a notice's links are made of, read once from the message.
struct TNoticeValues {
  std::string From;
  std::string Subject;
  std::string ContentId;
  std::string Report;
  std::string Backup;
};

const std::vector<const std::string*>& SigningSample() {
  static const std::vector<const std::string*> sample = halvorn::bench::EveryNthMessage(10);
  return sample;
}

const std::vector<TNoticeValues>& Values() {
  static const std::vector<TNoticeValues> values = [] {
    std::vector<TNoticeValues> all;
    int n = 0;
    for (const std::string* bytes : SigningSample()) {
      halvorn::TEmailMsgRef msg = halvorn::bench::ParsedThrowaway(*bytes);
      TNoticeValues v;
      if (halvorn::TEmailHeader* header = msg->GetHeader()) {
        header->GetFromAddress(v.From);
        header->GetSubject(v.Subject);
      }
      v.ContentId = std::to_string(1000003 + n);
      v.Report = "Full_Report_" + std::to_string(n) + "(AbC12).htm";
      v.Backup = "Backup_" + std::to_string(n) + "(AbC12).eml";
      ++n;
      all.push_back(std::move(v));
    }
    return all;
  }();
  return values;
}

constexpr const char* kCategories[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};

void BM_ParseMessage(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string* bytes : SigningSample()) {
      halvorn::TEmailMsgRef msg = halvorn::bench::ParsedThrowaway(*bytes);
      benchmark::DoNotOptimize(msg.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(SigningSample().size()));
}

void BM_NoticeLinks(benchmark::State& state) {
  const std::string user = "SingleUser";
  for (auto _ : state) {
    for (const TNoticeValues& v : Values()) {
      for (const char* category : kCategories)
        benchmark::DoNotOptimize(LocalLink("Categorize", {{"Hint", "SPAM"},
                                                          {"MsgId", "0"},
                                                          {"ContentId", v.ContentId},
                                                          {"UserId", user},
                                                          {"BackupFile", v.Backup},
                                                          {"Category", category}}));
      for (const char* list : {"{Approved Senders}", "{Banned Senders}"})
        benchmark::DoNotOptimize(LocalLink(
            "ListAddress", {{"UserId", user}, {"Addresses", v.From}, {"ListName", list}}));
      for (const char* list : {"{Approved Subject Lines}", "{Banned Subject Lines}"})
        benchmark::DoNotOptimize(
            LocalLink("AddPhrase", {{"UserId", user}, {"Phrase", v.Subject}, {"ListName", list}}));
      benchmark::DoNotOptimize(LocalLink("GetReport", {{"UserId", user}, {"File", v.Report}}));
      benchmark::DoNotOptimize(
          LocalLink("GetBackup", {{"UserId", user}, {"File", v.Backup}, {"FileExt", ".eml"}}));
      for (const char* subscribe : {"y", "n"})
        benchmark::DoNotOptimize(LocalLink(
            "SetMailList", {{"UserId", user}, {"ListId", "17"}, {"Subscribe", subscribe}}));
      for (int i = 0; i < 8; ++i) {
        TLinkSigner signer("Decode");
        signer.AddLine("1234ABCD" + std::to_string(i));
        benchmark::DoNotOptimize(signer.Finish());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Values().size()));
}

// Where a notice's links are signed: Start(grouped, command) answers the
// signer to feed with the link's pairs, made where it is kept; End(grouped)
// follows each link. `grouped` marks the categorisation links, which the
// notice signs together.
template <class Sink>
void NoticeSigners(const TNoticeValues& v, const std::string& user, Sink& sink) {
  using TPairs = std::initializer_list<std::pair<const char*, std::string_view>>;
  auto sign = [&](bool grouped, const char* command, TPairs pairs) {
    TLinkSigner& signer = sink.Start(grouped, command);
    for (const auto& [name, value] : pairs) signer.AddPair(name, value);
    sink.End(grouped);
  };
  for (const char* category : kCategories)
    sign(true, "Categorize",
         {{"MsgId", "0"},
          {"ContentId", v.ContentId},
          {"UserId", user},
          {"BackupFile", v.Backup},
          {"Category", category}});
  for (const char* list : {"{Approved Senders}", "{Banned Senders}"})
    sign(false, "ListAddress", {{"UserId", user}, {"Addresses", v.From}, {"ListName", list}});
  for (const char* list : {"{Approved Subject Lines}", "{Banned Subject Lines}"})
    sign(false, "AddPhrase", {{"UserId", user}, {"Phrase", v.Subject}, {"ListName", list}});
  sign(false, "GetReport", {{"UserId", user}, {"File", v.Report}});
  sign(false, "GetBackup", {{"UserId", user}, {"File", v.Backup}, {"FileExt", ".eml"}});
  for (const char* subscribe : {"y", "n"})
    sign(false, "SetMailList", {{"UserId", user}, {"ListId", "17"}, {"Subscribe", subscribe}});
  for (int i = 0; i < 8; ++i) {
    sink.Start(false, "Decode").AddLine("1234ABCD" + std::to_string(i));
    sink.End(false);
  }
}

// Signers kept to be signed as one batch.
struct TBatch {
  std::vector<TLinkSigner> Signers;
  std::vector<TLinkSigner*> Pointers;
  std::vector<char> Digits;

  TBatch() { Signers.reserve(32); }
  TLinkSigner& Add(const char* command) { return Signers.emplace_back(command); }
  void Sign() {
    Pointers.clear();
    for (TLinkSigner& signer : Signers) Pointers.push_back(&signer);
    Digits.resize(halvorn::kSignatureDigits * Signers.size());
    TLinkSigner::FinishEachInto(Pointers.data(), Pointers.size(), Digits.data());
    benchmark::DoNotOptimize(Digits.data());
    Signers.clear();
  }
};

// A link signed on its own.
struct TAlone {
  std::optional<TLinkSigner> Signer;

  TLinkSigner& Add(const char* command) { return Signer.emplace(command); }
  char Digits[halvorn::kSignatureDigits];
  void Sign() {
    Signer->FinishInto(Digits);
    benchmark::DoNotOptimize(Digits);
  }
};

// As the notice signs them: every link written with a stand-in for its
// signature, all signed together once the notice's links are written, and
// the digits then written over the stand-ins.
struct TDeferredSink {
  halvorn::TDeferredLinkSignatures* Later = nullptr;
  std::optional<TLinkSigner> Signer;
  std::vector<std::string> Texts = std::vector<std::string>(32);
  std::size_t Written = 0;
  TLinkSigner& Start(bool, const char* command) { return Signer.emplace(command); }
  void End(bool) {
    std::string& text = Texts[Written++];
    text.assign("&LinkSig=");
    Later->Defer(std::move(*Signer), text);
  }
};

void SignNotice(const TNoticeValues& v, const std::string& user, TDeferredSink& sink) {
  halvorn::TDeferredLinkSignatures later;
  sink.Later = &later;
  sink.Written = 0;
  NoticeSigners(v, user, sink);
  later.Sign();
  for (std::size_t i = 0; i < sink.Written; ++i) later.Fill(sink.Texts[i]);
  benchmark::DoNotOptimize(sink.Texts.data());
}

void BM_NoticeSignatures(benchmark::State& state) {
  TDeferredSink sink;
  const std::string user = "SingleUser";
  for (auto _ : state) {
    for (const TNoticeValues& v : Values()) SignNotice(v, user, sink);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Values().size()));
}

// As the notice signed them before: the categorisation links together,
// every other link on its own.
void BM_NoticeSignaturesCategoriesTogether(benchmark::State& state) {
  struct TSink {
    TBatch Categories;
    TAlone Other;
    TLinkSigner& Start(bool grouped, const char* command) {
      return grouped ? Categories.Add(command) : Other.Add(command);
    }
    void End(bool grouped) {
      if (!grouped) Other.Sign();
    }
  } sink;
  const std::string user = "SingleUser";
  for (auto _ : state) {
    for (const TNoticeValues& v : Values()) {
      NoticeSigners(v, user, sink);
      sink.Categories.Sign();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Values().size()));
}

// Each link signed on its own.
void BM_NoticeSignaturesOneByOne(benchmark::State& state) {
  struct TSink {
    TAlone Alone;
    TLinkSigner& Start(bool, const char* command) { return Alone.Add(command); }
    void End(bool) { Alone.Sign(); }
  } sink;
  const std::string user = "SingleUser";
  for (auto _ : state)
    for (const TNoticeValues& v : Values()) NoticeSigners(v, user, sink);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Values().size()));
}

// All of a notice's links signed as one batch: what the notice would pay if
// it wrote every link before signing them.
void BM_NoticeSignaturesOneBatch(benchmark::State& state) {
  struct TSink {
    TBatch All;
    TLinkSigner& Start(bool, const char* command) { return All.Add(command); }
    void End(bool) {}
  } sink;
  const std::string user = "SingleUser";
  for (auto _ : state) {
    for (const TNoticeValues& v : Values()) {
      NoticeSigners(v, user, sink);
      sink.All.Sign();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Values().size()));
}

// Each message parsed and its notice's links signed one right after the
// other, the order changing from message to message, each timed on its own
// (less the clock's own cost): a burst of the machine's other work falls on
// both alike, where two benchmarks run one after the other each meet a
// different machine. The ratio of the sums is printed after the table.
double gSideBySideSigning = 0;
double gSideBySideParsing = 0;

void BM_SigningBesideParsing(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  double clockCost = 1;  // the least a pair of readings takes
  for (int i = 0; i < 1000; ++i) {
    const Clock::time_point a = Clock::now();
    clockCost = std::min(clockCost, seconds(a, Clock::now()));
  }
  TDeferredSink sink;
  const std::string user = "SingleUser";
  const auto& sample = SigningSample();
  const auto& values = Values();
  double signing = 0, parsing = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sample.size(); ++i) {
      for (const bool signFirst : {i % 2 == 0, i % 2 != 0}) {
        const Clock::time_point start = Clock::now();
        if (signFirst) {
          SignNotice(values[i], user, sink);
        } else {
          halvorn::TEmailMsgRef msg = halvorn::bench::ParsedThrowaway(*sample[i]);
          benchmark::DoNotOptimize(msg.get());
        }
        (signFirst ? signing : parsing) += seconds(start, Clock::now()) - clockCost;
      }
    }
  }
  gSideBySideSigning = signing;
  gSideBySideParsing = parsing;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sample.size()));
}

BENCHMARK(BM_ParseMessage)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NoticeLinks)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NoticeSignatures)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NoticeSignaturesCategoriesTogether)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NoticeSignaturesOneByOne)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_NoticeSignaturesOneBatch)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SigningBesideParsing)->Unit(benchmark::kMillisecond)->MinTime(4);

}  // namespace

int main(int argc, char** argv) {
  // The signing key is made and stored in a folder of the run's own.
  halvorn::test::TempFolder home;
  setenv("HALVORN_HOME", home.Path().c_str(), 1);
  halvorn::ResetFolderCachesForTests();
  if (halvorn::bench::CorpusMessages().Messages.empty()) {
    std::fprintf(stderr, "link_signing_bench: no mail corpus (set HALVORN_CORPUS_DIR)\n");
    return 1;
  }
  (void)halvorn::GetLinkSigningKey();
  halvorn::bench::RunBenchmarksWithRatios(argc, argv, "BM_ParseMessage/min_time:2.000",
                                          "Time relative to parsing the messages");
  if (gSideBySideParsing > 0)
    std::printf("\nSigning as the notice signs, beside parsing, message by message: %.3f\n",
                gSideBySideSigning / gSideBySideParsing);
  return 0;
}
