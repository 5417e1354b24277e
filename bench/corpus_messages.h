// The mail corpus as the message benchmarks read it: every file's name and
// its message bytes (a first "From " line of the mbox form taken off), read
// once per program.
#pragma once

#include <string>
#include <vector>

#include "message/email_msg.h"
#include "support/test_support.h"

namespace halvorn::bench {

struct TCorpusMessages {
  std::vector<std::string> Files;
  std::vector<std::string> Messages;
};

// Empty lists when the corpus is not there.
inline const TCorpusMessages& CorpusMessages() {
  static const TCorpusMessages corpus = [] {
    TCorpusMessages c;
    c.Files = test::CorpusFiles();
    for (const std::string& file : c.Files) {
      std::string bytes = test::ReadFileBytes(file);
      if (bytes.rfind("From ", 0) == 0) bytes.erase(0, bytes.find('\n') + 1);
      c.Messages.push_back(std::move(bytes));
    }
    return c;
  }();
  return corpus;
}

// A fixed sample: every n-th message of the corpus, from the first.
inline std::vector<const std::string*> EveryNthMessage(std::size_t n) {
  std::vector<const std::string*> sample;
  const auto& messages = CorpusMessages().Messages;
  for (std::size_t i = 0; i < messages.size(); i += n) sample.push_back(&messages[i]);
  return sample;
}

// The message parsed into its parts, marked so that nothing of it is ever
// saved.
inline TEmailMsgRef ParsedThrowaway(const std::string& bytes) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->LoadFromStream(bytes);
  msg->FSetFlaggedDeleted(true);
  msg->SetSaveChanges(false);
  msg->GetParts();
  return msg;
}

}  // namespace halvorn::bench
