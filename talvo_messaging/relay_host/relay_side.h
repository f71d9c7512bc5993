#pragma once
// Where the relay lives or runs: the messaging app or this program. Plain
// data, apart from the handover that reads and writes it.

namespace talvo_messaging {

enum class RelaySide { app, window };

// "app" or "window".
const char* nameOf(RelaySide side);

}  // namespace talvo_messaging
