#pragma once
// What the tray and the window show: one state derived from the relay
// host's state, the shell's busy mark, where the relay should live and who
// runs it.

#include <optional>

#include "talvo_messaging/relay_host/relay_host_snapshot.h"
#include "talvo_messaging/relay_host/relay_side.h"

namespace orvane_relay {

// `locked`: up, but its pass phrase cannot be read, so it lets nobody in.
// `unreachable`: up, but its door could not open (or answers no address of
// this computer's) and no via hub links it, so no one can reach it.
enum class ShellState { running, starting, paused, inOrvane, nowhere, failed, locked, unreachable };

// "running", "starting", ...
const char* nameOf(ShellState state);
// The words the tray and the window show for a state.
const char* stateWords(ShellState state);

// The first match wins: host up (locked while it admits nobody,
// unreachable while nobody can reach it); host
// starting or busy; host failed; the relay lives here and was set up; the
// messaging app runs it; otherwise nowhere. A relay never set up is never
// "paused": it has not run.
ShellState shellStateOf(talvo_messaging::HostState host, bool busy, talvo_messaging::RelaySide home,
                        std::optional<talvo_messaging::RelaySide> runner, bool setUp = true, bool admits = true,
                        bool reachable = true);

}  // namespace orvane_relay
