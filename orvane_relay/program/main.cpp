// The program orvane-relay: owns the process, the Qt application and the
// start-at-login channel, then runs the application.

#include <QApplication>
#include <string>
#include <vector>

#include "native_host/login_item.h"
#include "native_host/method_channel.h"
#include "orvane_relay/app.h"
#include "talvo_relay/base/file_io.h"

int main(int argc, char** argv) {
  // On X11 each flush through shared memory has the server send a completion
  // event that wakes two of our threads. While the window shows, its steady
  // repaints are a few pixels (the live dot), for which a plain put costs less
  // than that round trip. The setting is read while the application connects
  // and is gone again before anything is started from here.
  const bool shmChosen = qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
  if (!shmChosen) qputenv("QT_XCB_NO_MITSHM", "1");
  QApplication app(argc, argv);
  if (!shmChosen) qunsetenv("QT_XCB_NO_MITSHM");
  QApplication::setApplicationName(QStringLiteral("Orvane Relay"));
  QApplication::setDesktopFileName(QStringLiteral("orvane-relay"));
  // Closing the window only hides it; the tray's quit ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  std::vector<std::string> args;
  for (const QString& a : QApplication::arguments()) args.push_back(a.toStdString());
  // The application's own files go through the process's file seam.
  talvo_relay::FileIo& io = talvo_relay::realFileIo();
  native_host::Messenger messenger;
  native_host::Autostart autostart(native_host::Autostart::defaultFile(), native_host::Autostart::ownProgram(), io);
  native_host::LoginItem::registerChannel(messenger, autostart, native_host::LoginItem::launchedAtLogin(args));
  return orvane_relay::runApp(app, messenger, io, QApplication::arguments());
}
