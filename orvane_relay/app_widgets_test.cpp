// The window and the tray as widgets, offscreen.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "native_host/login_item.h"
#include "orvane_relay/relay_tray.h"
#include "orvane_relay/relay_window.h"
#include "orvane_relay/shell/relay_shell.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/testkit/temp_dir.h"

namespace orvane_relay {
namespace {

class NoSecrets final : public SecretStore {
 public:
  std::optional<std::string> read(const std::string&) override { return std::nullopt; }
  void keep(const std::string&, const std::string&) override {}
};

struct Fixture {
  talvo_test::TempDir tmp;
  RelayPlaces places{tmp / "desk", tmp / "app"};
  talvo_relay::ManualLoop loop;
  NoSecrets secrets;
  std::unique_ptr<RelayPrefs> prefs = RelayPrefs::open(places.app, secrets);
  native_host::Messenger messenger;
  native_host::Autostart autostart{tmp / "autostart.desktop", "/usr/bin/orvane-relay"};
  SystemAutostart system{messenger};
  std::unique_ptr<RelayShell> shell;

  Fixture() {
    native_host::LoginItem::registerChannel(messenger, autostart, false);
    prefs->write("relay_host_lan", "off");
    prefs->write("relay_host_via", "ws://127.0.0.1:9/hub");
    ShellThreads threads{[this](Task t) { loop.post(std::move(t)); },
                         [](Task t) { QMetaObject::invokeMethod(qApp, std::move(t), Qt::QueuedConnection); }};
    shell = std::make_unique<RelayShell>(loop, threads, system, places, *prefs);
    bool started = false;
    shell->start([&] { started = true; });
    settle([&] { return started; });
  }
  ~Fixture() {
    bool stopped = false;
    shell->stop([&] { stopped = true; });
    settle([&] { return stopped; });
  }
  void settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      loop.poll();
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST(RelayWindowTest, TitleSizeWordsAndCloseOnlyHides) {
  Fixture f;
  RelayWindow w(*f.shell);
  w.place();
  EXPECT_EQ(w.windowTitle(), QString("Orvane Relay"));
  EXPECT_EQ(w.size(), QSize(640, 720));
  EXPECT_EQ(w.minimumSize(), QSize(480, 520));
  auto* status = w.findChild<QLabel*>("host-status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QString("Not running"));
  w.open();
  EXPECT_TRUE(w.isVisible());
  w.grab().save("relay_window.png");  // looked at by hand
  EXPECT_FALSE(w.close());  // the close request is turned down ...
  EXPECT_FALSE(w.isVisible());  // ... and the window only hides
  w.open();
  EXPECT_TRUE(w.isVisible());
}

TEST(RelayTrayTest, MenuFollowsTheShellAndRebuildsOnlyOnANewKey) {
  Fixture f;
  int opened = 0;
  int quits = 0;
  RelayTray tray(*f.shell, [&] { ++opened; }, [&] { ++quits; });
  tray.start();
  ASSERT_NE(tray.menu(), nullptr);
  EXPECT_EQ(tray.builds(), 1);
  EXPECT_EQ(tray.icon()->toolTip(), QString("Orvane Relay: Not running"));
  QStringList keys;
  for (QAction* a : tray.menu()->actions()) keys << (a->isSeparator() ? "|" : a->objectName());
  EXPECT_EQ(keys.join(" "), QString("tray-state | tray-here tray-open | tray-quit"));
  EXPECT_FALSE(tray.icon()->icon().isNull());

  // A notice with the same key (start at login changed) builds nothing.
  f.shell->setStartsWithComputer(true);
  EXPECT_EQ(tray.builds(), 1);

  tray.menu()->findChild<QAction*>("tray-open")->trigger();
  tray.menu()->findChild<QAction*>("tray-quit")->trigger();
  f.settle([&] { return quits == 1; });
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quits, 1);

  // "Run it here" passes through starting to running.
  tray.menu()->findChild<QAction*>("tray-here")->trigger();
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  EXPECT_EQ(tray.icon()->toolTip(), QString("Orvane Relay: Running"));
  EXPECT_NE(tray.menu()->findChild<QAction*>("tray-pause"), nullptr);
  tray.stop();
  EXPECT_EQ(tray.icon(), nullptr);
}

TEST(RelayTrayTest, AFailingItemNeverReachesQtsLoop) {
  Fixture f;
  RelayTray tray(*f.shell, [] { throw std::runtime_error("no window"); }, [] {});
  tray.start();
  talvo_relay::LogCapture log;
  tray.menu()->findChild<QAction*>("tray-open")->trigger();
  f.settle([&] { return log.contains("relay: open failed: no window"); });
  EXPECT_EQ(log.count("relay: open failed: no window"), 1u);
}

}  // namespace
}  // namespace orvane_relay

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
