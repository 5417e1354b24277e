// The keyboard on a window's tab widget whose pages are its content: Tab
// from the tab bar enters the page, and Alt+letter reaches the page's
// controls before a tab of the same letter.
//
// The tab bar's scroll arrows (shown when the tabs do not fit the window's
// width) are for the mouse: the arrow keys already move along the tabs. As Qt
// makes them, they take the focus on Tab, so the first Tab from the tab bar
// stopped on an arrow, outside the page. They are no Tab stops here.
//
// The captions of the main window's tabs and of the controls on their pages
// are fixed texts, and some of them share an "&" letter ("&Protection" and
// "&Password:"). Left to Qt, the tab bar takes Alt+letter among the sharers:
// it switches the tab, the page that held the other caption goes, and the
// control is never reached by its letter. A user of a dialog expects the
// letters of what is shown to come first:
//
//   GiveKeyboardToPages(MainPageControl);
//
// When Alt+letter of a tab is pressed in the window (whichever of its
// sharers Qt hands it to) and the current page shows a visible, enabled
// control with that letter (a label's buddy, a button or check box, a group
// box, a tab of a tab bar on the page), the focus moves to such a control
// instead: the first in Tab order (a tab of a tab bar on the page after the
// other controls, since it would hide them), or the one after the control
// that holds the focus; a press on the last of them switches the tab. So
// repeated presses go round the page's controls and then to the tab (Alt+P
// twice from "&Password:" shows "&Protection"). Since the letter is on
// screen more than once, the control is only focused (a check box is not
// toggled, a button not pressed), as Qt does with any shared letter. With
// no such control on the page the tab is switched as before; letters no
// tab has are untouched. Main thread.
#pragma once

class QTabWidget;

namespace halvorn {

// Takes the tab bar's scroll arrows out of the Tab order and makes the pages
// of `tabs` take the letters they share with its tabs, as said above. The
// filter that does it belongs to the tab bar and goes with it. Call once,
// after the tab widget has its tab bar.
void GiveKeyboardToPages(QTabWidget* tabs);

}  // namespace halvorn
