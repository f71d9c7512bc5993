#pragma once
// The application's entry: folders, one copy, settings, the relay shell on
// its own thread, the window and the tray; and the one way it ends (the
// tray's quit, or SIGTERM/SIGINT, which run the same path).

#include <QStringList>

class QApplication;

namespace native_host {
class Messenger;
}

namespace talvo_relay {
class FileIo;
}

namespace orvane_relay {

// Runs the application on `app` and answers the process's exit code. Its
// own files (the single-copy lock, the settings) go through `io`.
int runApp(QApplication& app, native_host::Messenger& messenger, talvo_relay::FileIo& io, const QStringList& args);

}  // namespace orvane_relay
