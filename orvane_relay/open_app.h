#pragma once
// Starts this application from elsewhere (the dashboard's view of a relay
// that the messaging app runs): our own program by name, with no arguments
// and no shell. A second copy only asks the first to show its window and
// ends. Its exit and output are ignored; a failure to start completes
// quietly.

#include <QString>
#include <functional>

namespace orvane_relay {

inline constexpr const char* kOwnProgram = "orvane-relay";

// `done` runs on this thread once the attempt is over, whatever happened.
void openApp(std::function<void()> done = {}, const QString& program = QString::fromLatin1(kOwnProgram));

}  // namespace orvane_relay
