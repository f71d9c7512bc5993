/*
 * Plays the desktop portal on a private session bus and checks that its settings reach
 * DesktopSettings, and a theme through it, both at first use and after a change notice. The order
 * matters: the fake must be on the bus before the settings instance is first used, because the
 * portal is read only when that instance is constructed.
 */
#include "brimsel/tokens/desktop_look.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QTimer>

#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/qt_test_app.h"

namespace brimsel {

// A stand-in for the desktop portal's settings interface.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint colorScheme = 1;
  bool animations = false;

  void change(const QString& group, const QString& key, const QVariant& value) {
    emit SettingChanged(group, key, QDBusVariant(value));
  }

 public slots:
  QDBusVariant Read(const QString& group, const QString& key) {
    if (group == "org.freedesktop.appearance" && key == "color-scheme") {
      // Wrapped twice, as the portal's Read answers, so the reader has to peel off more than one
      // layer.
      return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
    }
    if (group == "org.gnome.desktop.interface" && key == "enable-animations") {
      return QDBusVariant(QVariant::fromValue(QDBusVariant(animations)));
    }
    return QDBusVariant(QVariant(QString()));
  }

 signals:
  void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

namespace {

// Runs under a private session bus (dbus-run-session), where this process
// plays the portal itself; skipped elsewhere.
TEST(DesktopPortal, DarkModeAndReducedMotionFromThePortal) {
  testing::qtTestApp();
  // On an ordinary desktop bus the portal's name may already be taken, so the test runs only where
  // the variable says the bus is private.
  if (qEnvironmentVariableIsEmpty("BRIMSEL_PRIVATE_BUS")) GTEST_SKIP() << "needs a private session bus";
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  FakePortal portal;
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots |
                                                                                  QDBusConnection::ExportAllSignals));
  ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));

  DesktopSettings& settings = DesktopSettings::instance();  // first use: reads the portal
  EXPECT_EQ(settings.look(), (DesktopLook{.dark = true, .reducedMotion = true}));

  auto sheet = std::make_shared<const TokenSheet>(TokenSheet::parse(":root { --bg: white } [data-theme='dark'] { --bg: black }"));
  BrimselTheme theme(sheet, {{"platform", "desktop"}});
  EXPECT_EQ(theme.tokens()->raw("bg"), "black");
  EXPECT_TRUE(theme.tokens()->reducedMotion());

  // A change notice from the portal rebuilds the theme.
  QEventLoop loop;
  // Connected before the notice is sent, so the signal cannot slip by. The theme connected earlier
  // still, and quit() only marks the loop to end, so the rebuild is done when exec() returns.
  QObject::connect(&settings, &DesktopSettings::changed, &loop, &QEventLoop::quit);
  // If no notice arrives, the loop ends after five seconds and the checks fail instead of the test
  // hanging.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  // The fake's own colorScheme stays 1, so light can only come from the value the notice carries.
  portal.change("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(uint(2)));
  loop.exec();
  EXPECT_FALSE(settings.look().dark);
  EXPECT_EQ(theme.tokens()->raw("bg"), "white");
}

}  // namespace
}  // namespace brimsel

#include "desktop_look_test.moc"
