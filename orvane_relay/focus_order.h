#pragma once
// Where the keyboard goes on the relay's pages: Tab in the order things are
// drawn, and the focused control kept where the eyes are.

class QWidget;

namespace orvane_relay {

// Links what Tab reaches inside `root` in the order it is laid out (top to
// bottom, start to end; children placed by hand in the order they were
// made), hidden widgets left out. Run again after parts are made anew, so
// the order never depends on when each was made.
void tabInVisualOrder(QWidget* root);

// Tab and Shift+Tab inside `root`, worked out at the press from what is
// drawn now (shown and enabled controls in visual order, round at the
// ends): for a page whose parts are made anew at any time, where a focus
// chain kept by setTabOrder would drift. False when nothing there takes
// focus.
bool moveFocusInVisualOrder(QWidget* root, bool next);

// Scrolls the scroll area around `w` so that `w` shows, once the parts made
// this turn have their height.
void showInView(QWidget* w);

}  // namespace orvane_relay
