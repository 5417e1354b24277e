// An X server of a test's own: Xvfb, for the tests of windows on a real
// desktop (with openbox, trayer and xdotool on it).
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace halvorn::test {

// Starts Xvfb with the screen (as "1024x768x24") on the first free display
// number, which Xvfb takes itself (its lock file is made atomically, so test
// programs side by side never share one), and waits until it answers.
// `folder` holds the file it names its number in. The server never resets:
// one that resets when its last client leaves refuses the next client for a
// moment, which failed a window manager's start right after a probe. Answers
// the display (":N"), or "" with `error` saying why.
std::string StartXvfb(ChildProcess& server, const std::string& folder, const std::string& screen,
                      std::string& error);

// Starts openbox on the display DISPLAY names and waits until its start-up
// is done: openbox marks the display as managed before it handles the
// requests to show windows, and a window shown in between (trayer's panel)
// stayed unmapped for good. `folder` holds the mark its --startup command
// leaves. Answers "" or why openbox is not ready.
std::string StartOpenbox(ChildProcess& manager, const std::string& folder);

}  // namespace halvorn::test
