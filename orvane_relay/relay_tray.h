#pragma once
// The tray icon with its tooltip and menu, kept in step with the shell. A
// left click opens the menu as a right click does.

#include <cstdint>
#include <functional>
#include <QMetaObject>
#include <memory>

#include "orvane_relay/shell/tray_menu.h"

class QColor;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace orvane_relay {

class RelayShell;

// Our tray glyph, drawn at the usual tray sizes: light ink with a dark halo
// for a dark desktop scheme, dark ink with a light halo for a light one, so
// that it reads on any panel whatever the scheme.
QIcon trayIcon(bool dark);
QColor trayInk(bool dark);

class RelayTray {
 public:
  RelayTray(RelayShell& shell, std::function<void()> onOpen, std::function<void()> onQuit);
  ~RelayTray();
  RelayTray(const RelayTray&) = delete;
  RelayTray& operator=(const RelayTray&) = delete;

  void start();
  void stop();

  // For tests: the menu as built last, and how often it was built.
  QMenu* menu() const { return _menu.get(); }
  int builds() const { return _builds; }
  QSystemTrayIcon* icon() const { return _icon.get(); }

 private:
  void changed();
  void run(const char* key);

  RelayShell& _shell;
  std::function<void()> _onOpen;
  std::function<void()> _onQuit;
  TrayMenuModel _model;
  std::unique_ptr<QSystemTrayIcon> _icon;
  std::unique_ptr<QMenu> _menu;
  std::uint64_t _listener = 0;
  bool _listening = false;
  int _builds = 0;
  QMetaObject::Connection _desktop;
};

}  // namespace orvane_relay
