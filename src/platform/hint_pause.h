// The application's hint pause: how long the mouse rests on a control before
// its hint (tooltip) shows.
//
// The pause is answered by a thin style that the first SetHintPause puts in
// front of the application's style, so it holds for every control that uses
// the application's style. Main thread only.
#pragma once

namespace halvorn::platform {

// The pause now in force, in ms: the one set, else the style's own.
int HintPause();

// Sets the pause in ms; a negative value goes back to the style's own.
// Answers the setting it replaced (negative: none), for the caller to put
// back when it is done. Without a widget application only the setting is
// kept.
int SetHintPause(int milliseconds);

}  // namespace halvorn::platform
