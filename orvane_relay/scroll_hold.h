#pragma once
// Keeps the scroll area around a widget at its place while that widget's
// parts are made anew.

class QWidget;

namespace orvane_relay {

// New parts reach their theme and full height a turn after they are made;
// meanwhile the page would be shorter and its scroll bar would clamp to the
// top. The page keeps its height until then, and the scroll value is put
// back.
void holdScroll(QWidget* inside);

}  // namespace orvane_relay
