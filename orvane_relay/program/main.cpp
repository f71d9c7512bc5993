// The program orvane-relay: owns the process, the Qt application and the
// start-at-login channel, then runs the application.

#include <QApplication>
#include <string>
#include <vector>

#include "native_host/login_item.h"
#include "native_host/method_channel.h"
#include "orvane_relay/app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvane Relay"));
  QApplication::setDesktopFileName(QStringLiteral("orvane-relay"));
  // Closing the window only hides it; the tray's quit ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  std::vector<std::string> args;
  for (const QString& a : QApplication::arguments()) args.push_back(a.toStdString());
  native_host::Messenger messenger;
  native_host::Autostart autostart(native_host::Autostart::defaultFile(), native_host::Autostart::ownProgram());
  native_host::LoginItem::registerChannel(messenger, autostart, native_host::LoginItem::launchedAtLogin(args));
  return orvane_relay::runApp(app, messenger, QApplication::arguments());
}
