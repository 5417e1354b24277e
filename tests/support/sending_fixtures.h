// The messages a mail program sends, made by Python's email
// (tests/data/sending_fixtures.py), and the comparison the sending tests use
// as their outside oracle: whatever road a message took, Python's email
// reads what arrived as what was given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/text/text_helpers.h"
#include "support/test_support.h"

namespace halvorn::test {

// Every kind of message the script writes, as "<name>.eml": a binary
// attachment, a PDF, an inline image in multipart/related, a message/rfc822
// part, 8-bit and base64 parts, nested multiparts.
inline constexpr const char* kSendingFixtureNames[] = {
    "big_binary", "pdf", "inline_image", "rfc822", "eight_bit_and_base64", "nested"};

// Writes the messages, and the files they carry (archive.bin, garden.png,
// original.eml), to `folder`; the big attachment has `bigBytes` bytes (the
// script's 10 MB when 0). Answers "" or what the script said.
inline std::string MakeSendingFixtures(const std::string& folder, std::size_t bigBytes = 0) {
  std::vector<std::string> argv = {PythonPath(), DataPath("sending_fixtures.py"), folder};
  if (bigBytes != 0) argv.push_back(std::to_string(bigBytes));
  const CommandResult made = RunCommand(argv, {}, 300000);
  return made.ExitCode == 0 ? std::string() : "sending_fixtures.py failed: " + made.Output;
}

// "same" when Python's email reads the two texts alike (the same structure,
// every leaf's decoded bytes, filename and Content-ID, and the Subject,
// From, To and Message-ID); else the first difference, or why the
// comparison did not run.
inline std::string EmailReadsAlike(const std::string& sent, const std::string& arrived) {
  TempFolder folder;
  if (!WriteFileBytes(folder.Sub("sent.eml"), sent) ||
      !WriteFileBytes(folder.Sub("arrived.eml"), arrived))
    return "the texts cannot be written for the comparison";
  const CommandResult result =
      RunCommand({PythonPath(), DataPath("sending_fixtures.py"), "--compare",
                  folder.Sub("sent.eml"), folder.Sub("arrived.eml")},
                 {}, 300000);
  return result.ExitCode == 0 ? TrimText(result.Output) : "the comparison failed: " + result.Output;
}

}  // namespace halvorn::test
