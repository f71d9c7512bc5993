/*
 * Answers whether the desktop wants dark mode and reduced motion, from two settings read over
 * D-Bus. The constructor reads both once and then subscribes to change notices, which update the
 * stored values and emit changed(). look() works out the answer on each call from a forced look,
 * the stored values or the palette, in that order, so listeners should ask again after changed().
 */
#include "brimsel/tokens/desktop_look.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace brimsel {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
// A read blocks the calling thread for up to this long, and the constructor makes two, so a silent
// portal can hold up first use by about 600 ms.
constexpr int kPortalTimeoutMs = 300;

// The portal's Read answers a variant inside a variant.
QVariant unwrap(QVariant v) {
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
    v = v.value<QDBusVariant>().variant();
  }
  return v;
}

// Gives nothing when there is no bus, on an error or timeout, or for an empty answer; readPortal()
// then leaves the default in place.
std::optional<QVariant> readSetting(const QString& group, const QString& key) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, "Read");
  call << group << key;
  QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return unwrap(reply.arguments().first());
}

}  // namespace

DesktopSettings& DesktopSettings::instance() {
  static DesktopSettings* settings = new DesktopSettings();  // lives as long as the process
  return *settings;
}

DesktopSettings::DesktopSettings() {
  readPortal();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // The slot is found by this signature text at run time, so a change to its parameters must be
    // repeated here.
    bus.connect(kPortal, kPortalPath, kSettings, "SettingChanged", this,
                SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
  }
}

void DesktopSettings::readPortal() {
  if (auto v = readSetting("org.freedesktop.appearance", "color-scheme")) _colorScheme = v->toInt();
  if (auto v = readSetting("org.gnome.desktop.interface", "enable-animations")) _animations = v->toBool();
}

void DesktopSettings::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  QVariant v = unwrap(value.variant());
  if (group == "org.freedesktop.appearance" && key == "color-scheme") {
    _colorScheme = v.toInt();
  } else if (group == "org.gnome.desktop.interface" && key == "enable-animations") {
    _animations = v.toBool();
  } else {
    // Notices about other settings must not emit changed(), or listeners would do their work for
    // nothing.
    return;
  }
  emit changed();
}

DesktopLook DesktopSettings::look() const {
  if (_forced) return *_forced;
  DesktopLook look;
  if (_colorScheme == 1 || _colorScheme == 2) {
    look.dark = _colorScheme == 1;
  } else {
    // With no stated preference the window colour decides on a scale of 0 to 255: a #202020 window
    // has lightness 32 and counts as dark.
    look.dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  }
  look.reducedMotion = !_animations;
  return look;
}

void DesktopSettings::setLook(DesktopLook look) {
  _forced = look;
  emit changed();
}

}  // namespace brimsel
