// Takes arbitrary bytes as a message body through the service checksums'
// text steps. Properties: the sentence split (both forms) gives the
// sentences and the text that the step-by-step rule gives; the special body
// checksums of the text raise nothing; the text read as a body URL has the
// canonical form the URL object gives it; the sentences hashed together
// (as the body's are) have the digests each has alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/md5.h"

#include "message/message_checksums.h"
#include "message/host_and_domain.h"
#include "support/sentence_split_reference.h"
#include "support/url_form_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const bool keepAll : {false, true}) {
    std::string ours = body;
    std::string theirs = body;
    TStringList ourSentences, theirSentences;
    SplitIntoSentences(ours, ourSentences, keepAll);
    test::ReferenceSplitIntoSentences(theirs, theirSentences, keepAll);
    if (!(ourSentences == theirSentences) || ours != theirs) std::abort();
    std::vector<std::string_view> views;
    for (int i = 0; i < ourSentences.Count(); ++i) views.emplace_back(ourSentences[i]);
    std::vector<TMD5Digest> digests(views.size());
    MD5Many(views.data(), views.size(), digests.data());
    for (std::size_t i = 0; i < views.size(); ++i)
      if (digests[i] != MD5String(views[i])) std::abort();
  }
  TCheckSumArray sums;
  GetSpecialBodyChecksums(body, sums, nullptr);
  if (UrlWithoutScheme(body) != test::ReferenceUrlWithoutScheme(body)) std::abort();
  return 0;
}
