// The header evaluations over corpus messages (every 5th by default, every
// one with HALVORN_FULL_CORPUS set) against a Python transcription: the
// message-id shapes of In-Reply-To and References as Python's re finds them
// (the first, lazy match must be the whole id).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/header_evaluations.h"
#include "foundation/text/text_helpers.h"
#include "simple_tests_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Input lines: "<file>\t<In-Reply-To conforms>\t<References conform>".
// The nine id shapes as the program reads them: the first match, lazy, must
// be the whole text. Prints the disagreements and "checked N".
constexpr const char* kIdShapesOracle = R"PY(
import email, re, sys
SHAPES = [
    r'<[0-9a-f]{8}\$[0-9a-f]{8}\$[0-9a-f]{8}@[A-Za-z0-9\.]+?>',
    r'<[0-9a-f]{12}\$[0-9a-f]{8}\$[0-9a-f]{8}@[A-Za-z0-9\.]+?>',
    r'<[A-Z]{28}\..+?@.+?>',
    r'<[0-9A-F]{38}@.+?>',
    r'<[0-9A-F]{40}@.+?>',
    r'<[0-9A-F]{8}\.[0-9]{5,7}?@.+?>',
    r'<[0-9A-F]{8}\.[0-9A-F]{3}%[0-9]{5,7}?@.+?>',
    r'<0[0-9a-f]{5}c[0-9a-f]{5}\$[0-9a-f]{8}\$[0-9a-f]{8}@.+?>',
    r'<[0-9A-F]{35,45}?@.+?>',
]
def known(text):
    for shape in SHAPES:
        m = re.search(shape, text)
        if m and m.span() == (0, len(text)):
            return True
    return False
def value(msg, name):
    v = msg.get(name)
    return None if v is None else re.sub(r'\r?\n', '', str(v)).strip(' \t')
checked = 0
for row in sys.stdin.read().splitlines():
    path, reply, refs = row.split('\t')
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith(b'From '):
        data = data[data.find(b'\n') + 1:]
    msg = email.message_from_bytes(data)
    r = value(msg, 'In-Reply-To')
    want_reply = r is not None and known(r)
    v = value(msg, 'References')
    want_refs = v is not None and any(known(p.strip()) for p in v.split(','))
    checked += 1
    if int(reply) != want_reply:
        print('%s\tIn-Reply-To\t%s\t%r' % (path, reply, r))
    if int(refs) != want_refs:
        print('%s\tReferences\t%s\t%r' % (path, refs, v))
print('checked', checked)
)PY";

TEST(HeaderEvaluationsCorpus, IdShapesAgreeWithPython) {
  const std::vector<std::string> files = test::CorpusSample(5);
  if (files.empty()) GTEST_SKIP() << "no mail corpus";
  std::string input;
  int conforming = 0;
  for (const std::string& file : files) {
    TEmailMsgRef msg = test::MessageFromBytes(test::CorpusMessageBytes(file));
    TEmailHeader& header = *msg->GetHeader();
    const bool reply = InReplyToConforms(header);
    conforming += reply;
    input += file + "\t" + std::to_string(reply) + "\t" +
             std::to_string(ReferencesConform(header)) + "\n";
  }
  const test::CommandResult oracle = test::RunPython(kIdShapesOracle, input);
  ASSERT_EQ(oracle.ExitCode, 0) << oracle.Output;
  EXPECT_EQ(oracle.Output, "checked " + std::to_string(files.size()) + "\n");
  EXPECT_GT(conforming, 0);
}

}  // namespace
}  // namespace halvorn
