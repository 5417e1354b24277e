// A settings file as Python's configparser, an outside reader of the format,
// finds it: the oracle for what the program saved.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/test_support.h"

namespace halvorn::test {

// Every key of the file at `path` as configparser reads it (no comments, no
// interpolation, later duplicates winning, keys in their own case, bytes as
// Latin-1): "Section|Key" to its value. A failure of Python is a test
// failure, with an empty or partial map.
inline std::map<std::string, std::string> ConfigparserKeys(const std::string& path) {
  const std::string script =
      "import configparser, sys\n"
      "c = configparser.RawConfigParser(delimiters=('=',), comment_prefixes=(),\n"
      "    inline_comment_prefixes=(), strict=False, interpolation=None)\n"
      "c.optionxform = str\n"
      "with open(sys.argv[1], encoding='latin-1') as f:\n"
      "    c.read_file(f)\n"
      "for s in c.sections():\n"
      "    for k, v in c.items(s, raw=True):\n"
      "        print(s + '|' + k + '=' + v)\n";
  const CommandResult result = RunCommand({PythonPath(), "-c", script, path});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return OutputValues(result.Output);
}

}  // namespace halvorn::test
