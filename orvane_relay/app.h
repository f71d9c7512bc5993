#pragma once
// The application's entry: folders, one copy, settings, the relay shell on
// its own thread, the window and the tray; and the one way it ends (the
// tray's quit, or SIGTERM/SIGINT, which run the same path).

#include <QStringList>

class QApplication;

namespace native_host {
class Messenger;
}

namespace orvane_relay {

// Runs the application on `app` and answers the process's exit code.
int runApp(QApplication& app, native_host::Messenger& messenger, const QStringList& args);

}  // namespace orvane_relay
