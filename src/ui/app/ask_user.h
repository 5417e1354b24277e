// The program's questions to the user: the dialog seam every window asks
// through, and the answers of "Never show this dialogue again." it keeps.
#pragma once

#include <cstdint>
#include <string>

namespace halvorn {

// The dialog seam of the windows. With a display, the program's message
// dialog is shown and its answer returned; offscreen nobody could answer, so
// the question is logged (service "Main", error flag) and answered mrAbort.
// With a never-again key the dialog shows "Never show this dialogue
// again."; an answer given with it ticked is kept in the registry section
// "Dialogues" under the key, and from then on returned at once, offscreen
// too, without asking (InstallNeverAgainAnswers).
int AskUser(const std::string& text, int type, std::uint16_t buttons, int helpContext = 0,
            const std::string& neverAgainKey = {});
// Keeps the answers of "Never show this dialogue again." in the registry
// section "Dialogues" (one integer value per key). Main thread; once.
void InstallNeverAgainAnswers();
// The Qt platform is "offscreen": no dialog may be shown.
bool RunningOffscreen();
// Test seam: while set, AskUser shows its dialog offscreen too, for a test
// that answers it (WhenOpen) or photographs it. Main thread.
void SetAskUserOffscreenForTests(bool allow);

}  // namespace halvorn
