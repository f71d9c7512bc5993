#include "orvane_relay/relay_tray.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>

#include "brimsel/tokens/desktop_look.h"
#include "orvane_relay/guarded.h"
#include "orvane_relay/shell/relay_shell.h"

namespace orvane_relay {

namespace {

// A relay: a dot with two arcs on either side, in one colour, drawn over a
// halo of the opposite tone. The panel's colour is not the desktop's scheme
// (a light desktop may have a dark panel), so the glyph must read on both.
void relayShape(QPainter& p, const QColor& ink, qreal grow) {
  p.setBrush(ink);
  p.setPen(grow > 0 ? QPen(ink, 2 * grow) : Qt::NoPen);
  p.drawEllipse(QPointF(12, 12), 2.4, 2.4);
  QPen pen(ink, 2.0 + 2 * grow, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  for (qreal r : {5.6, 9.0}) {
    const QRectF box(12 - r, 12 - r, 2 * r, 2 * r);
    p.drawArc(box, -40 * 16, 80 * 16);   // right
    p.drawArc(box, 140 * 16, 80 * 16);   // left
  }
}

QPixmap glyph(int size, const QColor& ink, const QColor& halo) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size / 24.0;
  p.scale(s, s);
  // At least one pixel of halo at the smallest size.
  relayShape(p, halo, std::max(1.5, 1.0 / s));
  relayShape(p, ink, 0);
  return pm;
}

}  // namespace

QColor trayInk(bool dark) { return dark ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1c, 0x1c, 0x1e); }

QIcon trayIcon(bool dark) {
  const QColor ink = trayInk(dark), halo = trayInk(!dark);
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(glyph(size, ink, halo));
  return icon;
}

RelayTray::RelayTray(RelayShell& shell, std::function<void()> onOpen, std::function<void()> onQuit)
    : _shell(shell), _onOpen(std::move(onOpen)), _onQuit(std::move(onQuit)) {}

RelayTray::~RelayTray() { stop(); }

void RelayTray::start() {
  auto& desktop = brimsel::DesktopSettings::instance();
  _icon = std::make_unique<QSystemTrayIcon>(trayIcon(desktop.look().dark));
  // The panel follows the desktop's colour scheme; so does the glyph.
  _desktop = QObject::connect(&desktop, &brimsel::DesktopSettings::changed, _icon.get(), [this] {
    guarded("the tray icon", [&] {
      if (_icon) _icon->setIcon(trayIcon(brimsel::DesktopSettings::instance().look().dark));
    });
  });
  _menu = std::make_unique<QMenu>();
  _icon->setContextMenu(_menu.get());
  QObject::connect(_icon.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
    guarded("the tray menu", [&] {
      if (why == QSystemTrayIcon::Trigger && _menu) _menu->popup(QCursor::pos());
    });
  });
  _listener = _shell.listen([this] { changed(); });
  _listening = true;
  changed();
  _icon->show();
}

void RelayTray::stop() {
  if (_listening) {
    _shell.unlisten(_listener);
    _listening = false;
  }
  QObject::disconnect(_desktop);
  if (_icon) {
    _icon->hide();
    _icon.reset();
  }
  _menu.reset();
}

void RelayTray::changed() {
  const ShellState state = _shell.state();
  if (!_model.update(state, _shell.home() == talvo_messaging::RelaySide::window)) return;
  if (!_icon || !_menu) return;
  ++_builds;
  _icon->setToolTip(QString::fromStdString(trayTooltip(state)));
  _menu->clear();
  for (const TrayItem& item : trayItems(state)) {
    if (item.kind == TrayItem::Kind::separator) {
      _menu->addSeparator();
      continue;
    }
    QAction* a = _menu->addAction(QString::fromStdString(item.label));
    a->setObjectName(QString::fromStdString("tray-" + item.key));
    a->setEnabled(item.enabled);
    const std::string key = item.key;
    // On a later turn: an action may rebuild this menu, and the item that
    // was chosen must not be deleted while it is still being emitted.
    QObject::connect(a, &QAction::triggered, [this, key] {
      QMetaObject::invokeMethod(_menu.get(), [this, key] { run(key.c_str()); }, Qt::QueuedConnection);
    });
  }
}

void RelayTray::run(const char* key) {
  using namespace tray_keys;
  const std::string k = key;
  // Failures are logged and shown by the shell; none reaches Qt's loop.
  guarded(key, [&] {
    if (k == kPause) {
      _shell.pause();
    } else if (k == kResume) {
      _shell.resume();
    } else if (k == kHere) {
      _shell.moveHere();
    } else if (k == kOpen) {
      if (_onOpen) _onOpen();
    } else if (k == kQuit) {
      if (_onQuit) _onQuit();
    }
  });
}

}  // namespace orvane_relay
