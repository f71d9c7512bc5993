#pragma once
// What the desktop says about dark mode and reduced motion: the portal's
// org.freedesktop.appearance color-scheme over D-Bus, else the palette's
// window lightness; reduced motion only when the desktop turns animations off.

#include <QDBusVariant>
#include <QObject>
#include <optional>

namespace brimsel {

struct DesktopLook {
  bool dark = false;
  bool reducedMotion = false;
  bool operator==(const DesktopLook&) const = default;
};

class DesktopSettings : public QObject {
  Q_OBJECT

 public:
  // The shared instance; made on first use (a QGuiApplication must exist).
  static DesktopSettings& instance();

  DesktopLook look() const;
  // Replaces what the desktop said (the portal's change notices come here).
  void setLook(DesktopLook look);

 signals:
  void changed();

 private slots:
  void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  DesktopSettings();
  void readPortal();

  int _colorScheme = 0;  // the portal's: 0 no preference, 1 dark, 2 light
  bool _animations = true;
  std::optional<DesktopLook> _forced;
};

}  // namespace brimsel
