// The window and the tray as widgets, offscreen.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QPixmap>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <deque>
#include <mutex>
#include <thread>

#include "brimsel/components/pressable.h"
#include "brimsel/components/switch.h"
#include "brimsel/components/toast.h"
#include "brimsel/field/text_field.h"
#include "brimsel/field/text_selection.h"
#include "brimsel/motion/motion_clock.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/desktop_look.h"
#include "native_host/login_item.h"
#include "orvane_relay/artefacts_test_util.h"
#include "orvane_relay/choice_sheet_widget.h"
#include "orvane_relay/host_dashboard_widget.h"
#include "orvane_relay/host_relay_pane.h"
#include "orvane_relay/relay_home_page.h"
#include "orvane_relay/looks_test_util.h"
#include "orvane_relay/relay_looks.h"
#include "orvane_relay/relay_tray.h"
#include "orvane_relay/relay_window.h"
#include "orvane_relay/shell/relay_shell.h"
#include "orvane_relay_headless/relay_prefs.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/temp_dir_test_util.h"

namespace orvane_relay {
namespace {

// An empty keyring, or (`fails`) none at all, as on a bare session.
class NoSecrets final : public SecretStore {
 public:
  bool fails = false;
  std::optional<std::string> read(const std::string&) override {
    if (fails) throw SecretStoreError("the secret store could not be read: Could not connect");
    return std::nullopt;
  }
  void keep(const std::string&, const std::string&) override {
    if (fails) throw SecretStoreError("the secret could not be kept: Could not connect");
  }
};

struct Fixture {
  talvo_test::TempDir tmp;
  RelayPlaces places{tmp / "desk", tmp / "app"};
  talvo_relay::ManualLoop loop;
  NoSecrets secrets;
  std::unique_ptr<RelayPrefs> prefs = RelayPrefs::open(places.app, secrets, talvo_relay::realFileIo());
  native_host::Messenger messenger;
  native_host::Autostart autostart{tmp / "autostart.desktop", "/usr/bin/orvane-relay", talvo_relay::realFileIo()};
  SystemAutostart system{messenger};
  std::unique_ptr<RelayShell> shell;

  // `setUp`: limits saved by a set-up, read as the shell starts;
  // `keyring`: whether a Secret Service answers.
  explicit Fixture(bool setUp = false, bool keyring = true) {
    secrets.fails = !keyring;
    if (setUp) limits();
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
  // Limits saved by a set-up, and a circle the messaging app noted (so
  // that app is on this computer, and handing the relay to it is offered).
  void limits() {
    std::filesystem::create_directories(places.relay());
    talvo_test::writeText(places.relay() / "limits.json",
                          R"({"v":1,"disk":1000000000,"up":0,"down":0,"month":0,"resetDay":1})");
    talvo_test::writeText(places.relay() / "circles.json",
                          R"({"circles":[{"room":")" + std::string(64, 'a') + R"(","name":"Book club","members":2}]})");
  }
  // The window's host-relay pane, waited for until it shows the wizard with
  // its drives listed; null if the pane never appears.
  HostRelayPane* wizardPane(RelayWindow& w) {
    HostRelayPane* pane = nullptr;
    settle([&] {
      pane = dynamic_cast<HostRelayPane*>(w.findChild<QWidget*>(QStringLiteral("host-relay-pane")));
      return pane && pane->screen() == host_model::PaneScreen::wizard && pane->wizard()->drives();
    });
    return pane;
  }
};

// Lets queued builds, layouts and animations finish.
void settleWidgets(QWidget* root) {
  for (int i = 0; i < 8; ++i) {
    QApplication::processEvents();
    for (auto* m : root->findChildren<brimsel::MotionValue*>()) {
      if (m->isAnimating()) m->tick(10);
    }
  }
  QApplication::processEvents();
}

QStringList rowKeys(RelayWindow& w) {
  QStringList keys;
  for (const auto& item : w.page()->model().items) {
    if (item.kind == HomeItem::Kind::row || item.kind == HomeItem::Kind::toggle ||
        item.kind == HomeItem::Kind::network) {
      keys << QString::fromStdString(item.key);
    }
  }
  return keys;
}

// The rows the section lays out, in order, that are on screen.
std::string shownRows(RelayWindow& w) {
  QStringList keys;
  auto* section = w.findChild<brimsel::PaneSection*>("the-relay");
  if (!section) return {};
  for (auto* row : section->rows()) {
    if (row->isVisibleTo(&w)) keys << row->objectName();
  }
  return keys.join(" ").toStdString();
}

void tap(RelayWindow& w, const char* key) {
  auto* row = dynamic_cast<brimsel::SettingRow*>(w.findChild<QWidget*>(key));
  ASSERT_NE(row, nullptr) << key;
  ASSERT_NE(row->pressable(), nullptr) << key;
  QTest::mouseClick(row->pressable(), Qt::LeftButton, {}, row->pressable()->rect().center());
}

QString heroStatus(RelayWindow& w) {
  auto* hero = w.findChild<QWidget*>("status");
  if (!hero) return {};
  auto* label = hero->findChild<QLabel*>("hero-status");
  return label ? label->text() : QString();
}

TEST(RelayWindowTest, TitleSizeWordsAndCloseOnlyHides) {
  Fixture f;
  RelayWindow w(*f.shell, loadRelayLooks());
  w.placeIn(QRect(0, 0, 1920, 1050));
  EXPECT_EQ(w.windowTitle(), QString("Orvane Relay"));
  EXPECT_EQ(w.size(), QSize(640, 720));
  EXPECT_EQ(w.minimumSize(), QSize(480, 520));
  EXPECT_EQ(heroStatus(w), QString("Not running"));
  w.open();
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.close());  // the close request is turned down ...
  EXPECT_FALSE(w.isVisible());  // ... and the window only hides
  w.open();
  EXPECT_TRUE(w.isVisible());
}

TEST(RelayWindowTest, TheWindowAndItsFrameLieWithinTheWorkArea) {
  struct Case {
    const char* what;
    QRect area;
    QMargins frame;
  };
  const Case cases[] = {
      {"800x600 under a top panel", QRect(0, 27, 800, 573), QMargins(1, 30, 1, 1)},
      {"800x600 with a tall title bar", QRect(0, 0, 800, 600), QMargins(0, 40, 0, 0)},
      {"1366x768 at 150% under a bottom panel", QRect(0, 0, 911, 480), QMargins(0, 28, 0, 0)},
      {"a second screen to the right", QRect(1920, 0, 1280, 800), QMargins(2, 24, 2, 2)},
      {"a large screen", QRect(0, 0, 2560, 1400), QMargins()},
  };
  for (const Case& c : cases) {
    const RelayWindow::Place p = RelayWindow::fit(c.area, c.frame);
    const QRect outer(p.frameAt, p.size.grownBy(c.frame));
    EXPECT_TRUE(c.area.contains(outer)) << c.what;
    EXPECT_LE(p.minimum.width(), p.size.width()) << c.what;
    EXPECT_LE(p.minimum.height(), p.size.height()) << c.what;
    EXPECT_LE(p.size.width(), RelayWindow::kWidth) << c.what;
    EXPECT_LE(p.size.height(), RelayWindow::kHeight) << c.what;
  }
  EXPECT_EQ(RelayWindow::fit(QRect(0, 0, 2560, 1400), QMargins()).size, QSize(640, 720));

  // The window placed on this screen asks for no more than the screen has.
  Fixture f;
  RelayWindow w(*f.shell, loadRelayLooks());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  w.place();
  EXPECT_LE(w.minimumSize().height(), area.height());
  EXPECT_TRUE(area.contains(QRect(w.pos(), w.size() + QSize(0, RelayWindow::kTitleBarGuess))));
  w.placeIn(QRect(0, 0, 911, 480));
  EXPECT_LE(w.minimumSize().height(), 480 - RelayWindow::kTitleBarGuess);
  EXPECT_GE(w.pos().y(), 0);
  // Shown, a window that reaches past the screen is fitted again; one that
  // fits stays where it is.
  w.show();
  QApplication::processEvents();
  const QRect small(0, 0, 800, 300);
  w.setMinimumSize(1, 1);
  w.setGeometry(0, 100, 640, 400);
  QApplication::processEvents();
  w.refitInto(small);
  QApplication::processEvents();
  EXPECT_TRUE(small.contains(w.frameGeometry())) << w.frameGeometry().y() << " " << w.frameGeometry().height();
  const QRect kept = w.geometry();
  w.refitInto(QRect(0, 0, 2000, 2000));
  EXPECT_EQ(w.geometry(), kept);
}

TEST(RelayWindowTest, AScreenReaderFindsAFrameHeadingsAndHearsTheStateChange) {
  Fixture f(true);
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  settleWidgets(&w);
  QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(&w);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->role(), QAccessible::Window);
  EXPECT_EQ(frame->text(QAccessible::Name), QString("Orvane Relay"));
  QStringList headings;
  for (QLabel* title : w.findChildren<QLabel*>(QStringLiteral("section-title"))) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(title);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->role(), QAccessible::Heading) << i->text(QAccessible::Name).toStdString();
    headings << i->text(QAccessible::Name);
  }
  EXPECT_TRUE(headings.contains("The relay")) << headings.join(", ").toStdString();
  // The page's title is its first heading.
  auto* title = w.findChild<QWidget*>(QStringLiteral("hero-title"));
  ASSERT_NE(title, nullptr);
  QAccessibleInterface* top = QAccessible::queryAccessibleInterface(title);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->role(), QAccessible::Heading);
  EXPECT_EQ(top->text(QAccessible::Name), QString("Orvane Relay"));

  // The state is written in a status line: a change of its words is what
  // assistive technology hears of a status bar.
  auto* status = w.findChild<QLabel*>(QStringLiteral("hero-status"));
  ASSERT_NE(status, nullptr);
  QAccessibleInterface* line = QAccessible::queryAccessibleInterface(status);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->role(), QAccessible::StatusBar);
  EXPECT_EQ(line->text(QAccessible::Name), QString("Not running"));
  tap(w, "move-here");
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  settleWidgets(&w);
  line = QAccessible::queryAccessibleInterface(w.findChild<QLabel*>(QStringLiteral("hero-status")));
  EXPECT_EQ(line->role(), QAccessible::StatusBar);
  EXPECT_EQ(line->text(QAccessible::Name), QString("Running"));
}

TEST(RelayWindowTest, TabWalksTheRelaysRowsInTheirScreenOrder) {
  Fixture f(true);
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 10'000));
  tap(w, "move-here");
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  settleWidgets(&w);
  // Rows that came with the new state were made after the switch row.
  ASSERT_EQ(shownRows(w), std::string("pause move-back autostart"));
  auto* section = w.findChild<brimsel::PaneSection*>("the-relay");
  std::vector<QWidget*> stops;
  for (auto* row : section->rows()) {
    auto* r = dynamic_cast<brimsel::SettingRow*>(row);
    QWidget* stop = r && r->pressable() ? static_cast<QWidget*>(r->pressable())
                                        : row->findChild<brimsel::BrimselSwitch*>();
    ASSERT_NE(stop, nullptr) << row->objectName().toStdString();
    stops.push_back(stop);
  }
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 10'000));
  stops.front()->setFocus(Qt::TabFocusReason);
  for (std::size_t i = 1; i < stops.size(); ++i) {
    ASSERT_NE(QApplication::focusWidget(), nullptr)
        << i << " " << stops.front()->metaObject()->className() << " policy " << int(stops.front()->focusPolicy())
        << " shown " << stops.front()->isVisible();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    EXPECT_TRUE(now == stops[i] || (now && stops[i]->isAncestorOf(now)))
        << "after " << section->rows()[i - 1]->objectName().toStdString() << " came "
        << (now ? now->objectName().toStdString() : std::string("nothing"));
  }
}

TEST(RelayWindowTest, RowsFollowTheShellByKeyWithoutRebuilding) {
  Fixture f(true);
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  settleWidgets(&w);
  EXPECT_EQ(heroStatus(w), QString("Not running"));
  EXPECT_EQ(rowKeys(w).join(" ").toStdString(), "move-here autostart");
  EXPECT_EQ(shownRows(w), std::string("move-here autostart"));
  ASSERT_NE(w.findChild<QWidget*>("host-relay-slot"), nullptr);

  tap(w, "move-here");
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  settleWidgets(&w);
  EXPECT_EQ(heroStatus(w), QString("Running"));
  EXPECT_EQ(shownRows(w), std::string("pause move-back autostart"));

  QWidget* hero = w.findChild<QWidget*>("status");
  QWidget* autostart = w.findChild<QWidget*>("autostart");
  QWidget* slot = w.findChild<QWidget*>("host-relay-slot");
  QWidget* page = w.page();
  const int made = w.page()->made();

  tap(w, "pause");
  f.settle([&] { return f.shell->state() == ShellState::paused && !f.shell->busy(); });
  settleWidgets(&w);
  EXPECT_EQ(heroStatus(w), QString("Paused"));
  EXPECT_EQ(shownRows(w), std::string("resume move-back autostart"));
  EXPECT_EQ(w.findChild<QWidget*>("pause"), nullptr);
  // The same widgets, told what changed. Made anew: the "Resume" row, and
  // the move-back row each time it turned off and on while the shell was busy.
  EXPECT_EQ(w.page(), page);
  EXPECT_EQ(w.findChild<QWidget*>("status"), hero);
  EXPECT_EQ(w.findChild<QWidget*>("autostart"), autostart);
  EXPECT_EQ(w.findChild<QWidget*>("host-relay-slot"), slot);
  EXPECT_LE(w.page()->made() - made, 3);

  // The switch is the autostart row's only control, and it follows the shell.
  auto* toggle = autostart->findChild<brimsel::BrimselSwitch*>();
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->value());
  f.shell->setStartsWithComputer(true);
  f.settle([&] { return toggle->value(); });
  EXPECT_TRUE(toggle->value());
  EXPECT_EQ(w.findChild<QWidget*>("autostart"), autostart);

  tap(w, "resume");
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  settleWidgets(&w);
  EXPECT_EQ(heroStatus(w), QString("Running"));
  EXPECT_EQ(w.findChild<QWidget*>("status"), hero);
}

TEST(RelayWindowTest, AFailingActionIsOneLineAndAToast) {
  Fixture f;
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  settleWidgets(&w);
  HomeActions actions;
  actions.moveHere = [] { throw std::runtime_error("the folder is gone\nmore"); };
  w.setActions(actions);
  talvo_relay::LogCapture log;
  tap(w, "move-here");
  QApplication::processEvents();
  EXPECT_EQ(log.count("relay: run it here failed: the folder is gone"), 1u);
  EXPECT_EQ(w.toastHost()->notices(), QStringList{"the folder is gone"});
  EXPECT_EQ(f.shell->state(), ShellState::nowhere);
}

// A first run: the window opens on no control that starts or stops the
// relay, and "Run it here" without limits brings up the set-up wizard,
// focused, and starts nothing.
TEST(RelayWindowTest, RunItHereBeforeSetUpOpensTheWizard) {
  Fixture f;
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 10'000));
  HostRelayPane* pane = f.wizardPane(w);
  ASSERT_NE(pane, nullptr);
  settleWidgets(&w);
  for (const char* key : {"move-here", "resume", "pause"}) {
    QWidget* row = w.findChild<QWidget*>(key);
    EXPECT_FALSE(row && row->isAncestorOf(QApplication::focusWidget())) << key;
  }
  std::vector<QString> said{heroStatus(w)};
  const auto listener = f.shell->listen([&] { said.push_back(heroStatus(w)); });
  tap(w, "move-here");
  f.settle([&] { return f.shell->setUpAsked() == 1 && !f.shell->busy(); });
  settleWidgets(&w);
  said.push_back(heroStatus(w));
  f.shell->unlisten(listener);
  EXPECT_EQ(f.shell->home(), talvo_messaging::RelaySide::window);
  // A relay that never ran is never "Paused".
  EXPECT_EQ(f.shell->state(), ShellState::nowhere);
  EXPECT_EQ(std::count(said.begin(), said.end(), QString("Paused")), 0);
  EXPECT_EQ(heroStatus(w), QString("Not running"));
  EXPECT_NE(f.prefs->read(talvo_messaging::host_keys::kOn), "on");
  pane = f.wizardPane(w);
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(pane->isAncestorOf(QApplication::focusWidget()));
}

// Without a tray the window offers the quit, which runs the program's own;
// and a hidden window could never come back, so the first close says that
// closing quits and the second quits: it never just hides.
TEST(RelayWindowTest, WithoutATrayTheWindowOffersQuit) {
  Fixture f;
  RelayWindow w(*f.shell, loadRelayLooks());
  int quits = 0;
  HomeActions actions = w.actions();
  actions.quit = [&] { ++quits; };
  w.setActions(actions);
  w.place();
  w.open();
  settleWidgets(&w);
  EXPECT_EQ(w.findChild<QWidget*>("quit"), nullptr);
  w.setTray(false);
  settleWidgets(&w);
  EXPECT_EQ(rowKeys(w).join(" ").toStdString(), "move-here autostart quit");
  const QString out = artefacts("window");
  QDir().mkpath(out);
  for (bool dark : {false, true}) {
    w.setDark(dark);
    settleWidgets(&w);
    const QString name = out + "/relay-window-no-tray" + (dark ? "-dark" : "-light") + ".png";
    EXPECT_TRUE(w.grab().save(name)) << name.toStdString();
  }
  tap(w, "quit");
  EXPECT_EQ(quits, 1);

  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this display has a tray";
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(w.toastHost()->notices(), QStringList{kCloseQuitsNotice});
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(quits, 2);
}

TEST(RelayWindowTest, ANoticeForLaterShowsOnceWhenTheWindowOpens) {
  Fixture f;
  // Notices leave on the kit's clock: it stands still here.
  brimsel::TestClock clock;
  RelayWindow w(*f.shell, loadRelayLooks());
  w.noticeOnOpen("choices.json could not be read");
  settleWidgets(&w);
  EXPECT_TRUE(w.toastHost()->notices().isEmpty());
  w.open();
  settleWidgets(&w);
  EXPECT_EQ(w.toastHost()->notices(), QStringList{"choices.json could not be read"});
  w.hide();
  w.open();
  settleWidgets(&w);
  EXPECT_EQ(w.toastHost()->notices(), QStringList{"choices.json could not be read"});
}

TEST(RelayWindowTest, DarkRestylesThePageUnderADarkTheme) {
  Fixture f;
  auto& desktop = brimsel::DesktopSettings::instance();
  desktop.setLook({.dark = false});
  RelayWindow w(*f.shell, loadRelayLooks());
  EXPECT_FALSE(w.dark());
  RelayHomePage* light = w.page();
  // The desktop turns dark: the same page under a dark theme.
  desktop.setLook({.dark = true});
  settleWidgets(&w);
  EXPECT_TRUE(w.dark());
  EXPECT_EQ(w.page(), light);
  auto tokens = brimsel::BrimselTheme::of(w.page());
  EXPECT_EQ(tokens->attrs().at("theme"), "dark");
  EXPECT_EQ(heroStatus(w), QString("Not running"));
  // Native pieces (scroll bars, menus) take a dark palette from the kit's
  // colours, and a light one again after.
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightnessF(), 0.3);
  EXPECT_GT(QApplication::palette().color(QPalette::WindowText).lightnessF(), 0.7);
  EXPECT_LT(w.page()->verticalScrollBar()->palette().color(QPalette::Button).lightnessF(), 0.3);
  desktop.setLook({.dark = false});
  EXPECT_EQ(brimsel::BrimselTheme::of(w.page())->attrs().at("theme"), "light");
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightnessF(), 0.7);
  EXPECT_LT(QApplication::palette().color(QPalette::WindowText).lightnessF(), 0.3);
}

// A row focused by keyboard keeps its focus, and the page its scroll place,
// while the desktop turns dark and back: every widget takes the new colours
// where it stands, and nothing on the page is made again.
TEST(RelayWindowTest, ADarkSwitchRestylesRowsInPlaceAndKeepsFocus) {
  Fixture f;
  auto& desktop = brimsel::DesktopSettings::instance();
  desktop.setLook({.dark = false});
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w, 10'000));
  ASSERT_NE(f.wizardPane(w), nullptr);
  settleWidgets(&w);
  // Short enough that the page scrolls.
  w.resize(RelayWindow::kMinWidth, RelayWindow::kMinHeight);
  settleWidgets(&w);
  QScrollBar* bar = w.page()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const int scrolled = bar->maximum() / 2;
  bar->setValue(scrolled);

  auto* row = dynamic_cast<brimsel::SettingRow*>(w.findChild<QWidget*>("move-here"));
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->pressable(), nullptr);
  row->pressable()->setFocus(Qt::TabFocusReason);
  f.settle([&] { return QApplication::focusWidget() == row->pressable(); });
  ASSERT_EQ(QApplication::focusWidget(), row->pressable());
  bar->setValue(scrolled);
  RelayHomePage* page = w.page();
  QWidget* pane = w.findChild<QWidget*>(QStringLiteral("host-relay-pane"));
  const int made = page->made();
  auto* detail = row->findChild<QLabel*>();
  ASSERT_NE(detail, nullptr);
  const auto inkOf = [](const QWidget* widget) { return widget->palette().color(QPalette::WindowText).lightnessF(); };
  EXPECT_LT(inkOf(row), 0.3);
  EXPECT_LT(inkOf(detail), 0.5);

  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    desktop.setLook({.dark = dark});
    settleWidgets(&w);
    EXPECT_EQ(w.page(), page);
    EXPECT_EQ(page->made(), made);
    EXPECT_EQ(w.findChild<QWidget*>("move-here"), row);
    EXPECT_EQ(w.findChild<QWidget*>(QStringLiteral("host-relay-pane")), pane);
    EXPECT_EQ(QApplication::focusWidget(), row->pressable());
    EXPECT_EQ(bar->value(), scrolled);
    // The row's own ink and its detail's follow the theme.
    if (dark) {
      EXPECT_GT(inkOf(row), 0.7);
      EXPECT_GT(inkOf(detail), 0.5);
      QDir().mkpath(artefacts("window"));
      EXPECT_TRUE(w.grab().save(artefacts("window") + QStringLiteral("/relay-window-focused-row-after-dark.png")));
    } else {
      EXPECT_LT(inkOf(row), 0.3);
      EXPECT_LT(inkOf(detail), 0.5);
    }
  }
}

TEST(RelayWindowTest, ADarkSwitchKeepsTheWizardsStepAndTypedPhrase) {
  Fixture f;
  auto& desktop = brimsel::DesktopSettings::instance();
  desktop.setLook({.dark = false});
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  HostRelayPane* pane = f.wizardPane(w);
  ASSERT_NE(pane, nullptr);
  auto settled = [&] {
    settleWidgets(&w);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  for (int step = 1; step < host_model::kSteps; ++step) {
    settled();
    auto* next = dynamic_cast<brimsel::BrimselPressable*>(pane->findChild<QWidget*>("host-next"));
    ASSERT_NE(next, nullptr);
    QTest::mouseClick(next, Qt::LeftButton, {}, next->rect().center());
  }
  settled();
  auto* field = pane->findChild<brimsel::BrimselFieldCore*>(QStringLiteral("host-wizard-pass"));
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field->editor(), "  river stone  ");
  RelayHomePage* light = w.page();

  desktop.setLook({.dark = true});
  settled();
  ASSERT_EQ(w.page(), light);
  auto* after = dynamic_cast<HostRelayPane*>(w.page()->findChild<QWidget*>(QStringLiteral("host-relay-pane")));
  ASSERT_EQ(after, pane);
  ASSERT_NE(pane->wizard(), nullptr);
  EXPECT_EQ(pane->wizard()->step(), 4);
  EXPECT_NE(pane->findChild<QWidget*>(QStringLiteral("host-step-4")), nullptr);
  EXPECT_EQ(pane->typedPass(), QString("  river stone  "));
  field = pane->findChild<brimsel::BrimselFieldCore*>(QStringLiteral("host-wizard-pass"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->editor()->text(), QString("  river stone  "));
  // Drawn again under the dark theme; a picture for a look by eye.
  EXPECT_EQ(brimsel::BrimselTheme::of(field)->attrs().at("theme"), "dark");
  QDir().mkpath(artefacts("window"));
  EXPECT_TRUE(w.grab().save(artefacts("window") + QStringLiteral("/relay-window-wizard-after-dark.png")));
  desktop.setLook({.dark = false});
  settled();
  EXPECT_EQ(w.page()->findChild<QWidget*>(QStringLiteral("host-relay-pane")), pane);
  EXPECT_EQ(pane->wizard()->step(), 4);
}

// The window as a user sees it, light and dark, running and paused; the
// pictures land in the build's artefacts for a look by eye.
TEST(RelayWindowTest, TheWizardInTheSlotStartsTheRealRelay) {
  // A first run: no relay anywhere, nothing set up.
  Fixture f;
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  HostRelayPane* pane = f.wizardPane(w);
  ASSERT_NE(pane, nullptr);
  ASSERT_EQ(pane->screen(), host_model::PaneScreen::wizard);
  auto press = [&](const char* key) {
    settleWidgets(&w);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* b = dynamic_cast<brimsel::BrimselPressable*>(pane->findChild<QWidget*>(key));
    ASSERT_NE(b, nullptr) << key;
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settleWidgets(&w);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  for (int step = 1; step < host_model::kSteps; ++step) {
    press("host-next");
    EXPECT_NE(pane->findChild<QWidget*>(QString::fromStdString(host_model::stepKey(step))), nullptr) << step;
  }
  // What the wizard proposes depends on this drive's free space.
  const std::string disk = "\"disk\":" + std::to_string(pane->wizard()->limits().disk);
  // A working keyring and a blank field: "Start relay" starts nothing; the
  // start without a phrase is its own button.
  press("host-next");
  EXPECT_EQ(pane->screen(), host_model::PaneScreen::wizard);
  EXPECT_EQ(f.prefs->read("relay_host_on"), "");
  ASSERT_NE(pane->findChild<QWidget*>(QStringLiteral("host-wizard-blank")), nullptr);
  press("host-start-open");
  f.settle([&] { return pane->screen() == host_model::PaneScreen::dashboard && f.prefs->read("relay_host_on") == "on"; });
  EXPECT_EQ(pane->screen(), host_model::PaneScreen::dashboard);
  EXPECT_EQ(f.prefs->read(talvo_messaging::host_keys::kOn), "on");
  // Nobody else ran it: it runs here, as the finish's notice says.
  EXPECT_EQ(f.shell->home(), talvo_messaging::RelaySide::window);
  EXPECT_EQ(w.toastHost()->notices(), QStringList{"Your circle relay is running"});
  // The limits went where the host keeps them: the relay folder's file, or
  // the setting while no relay folder is known.
  std::string kept = f.prefs->read(talvo_messaging::host_keys::kLimits);
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.tmp.path())) {
    if (e.path().filename() == "limits.json") kept += talvo_test::readText(e.path());
  }
  EXPECT_NE(kept.find(disk), std::string::npos) << disk << " in " << kept;
}

// Walks a first run's wizard to its last step by its buttons.
struct WizardWalk {
  Fixture& f;
  RelayWindow& w;
  HostRelayPane* pane = nullptr;
  QWidget* find(const char* key) { return pane->findChild<QWidget*>(key); }
  void press(const char* key) {
    settleWidgets(&w);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* b = dynamic_cast<brimsel::BrimselPressable*>(find(key));
    ASSERT_NE(b, nullptr) << key;
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settleWidgets(&w);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void toLastStep() {
    pane = f.wizardPane(w);
    ASSERT_NE(pane, nullptr);
    for (int step = 1; step < host_model::kSteps; ++step) press("host-next");
    ASSERT_EQ(pane->wizard()->step(), host_model::kSteps - 1);
  }
  void shoot(const char* name) {
    const QString out = artefacts("window");
    QDir().mkpath(out);
    for (bool dark : {false, true}) {
      w.setDark(dark);
      settleWidgets(&w);
      const QString file = out + "/" + name + (dark ? "-dark" : "-light") + ".png";
      EXPECT_TRUE(w.grab().save(file)) << file.toStdString();
    }
    w.setDark(false);
    settleWidgets(&w);
  }
};

// No Secret Service: the pass step says so before the start and offers the
// start without a phrase, which then runs and admits members; nothing says
// "Paused", and no raw error is shown.
TEST(RelayWindowTest, WithoutAKeyringTheWizardStartsWithoutAPhrase) {
  Fixture f(false, false);
  RelayWindow w(*f.shell, loadRelayLooks());
  w.resize(640, 1400);  // the whole last step in the picture
  w.open();
  WizardWalk walk{f, w};
  f.settle([&] { return f.shell->host().noKeyring; });
  ASSERT_TRUE(f.shell->host().noKeyring);
  walk.toLastStep();
  settleWidgets(&w);
  ASSERT_NE(walk.find("host-wizard-no-keyring"), nullptr);
  EXPECT_EQ(walk.find("host-wizard-pass"), nullptr);
  auto* start = walk.find("host-next");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(start->findChild<QLabel*>(), nullptr);
  EXPECT_EQ(start->findChild<QLabel*>()->text().toStdString(), host_model::kStartWithoutPass);
  auto* note = walk.find("host-wizard-no-keyring");
  auto* label = qobject_cast<QLabel*>(note) ? qobject_cast<QLabel*>(note) : note->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), host_model::kNoKeyringText);
  walk.shoot("relay-window-wizard-no-keyring");

  walk.press("host-next");
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  ASSERT_EQ(f.shell->state(), ShellState::running) << f.shell->problem().value_or("");
  EXPECT_EQ(f.prefs->read(talvo_messaging::host_keys::kNoPass), "on");
  EXPECT_FALSE(f.shell->host().passUnread);
  EXPECT_EQ(f.shell->home(), talvo_messaging::RelaySide::window);
  EXPECT_EQ(w.toastHost()->notices(), QStringList{"Your circle relay is running"});
  settleWidgets(&w);
  EXPECT_EQ(heroStatus(w), QString("Running"));
}

// Another program holds the door's port: the finish's notice, the state's
// line and the "Reachable" chip say so, naming the port; nothing says it is
// running and reachable.
TEST(RelayWindowTest, APortTakenIsSaidWhereTheUserLooks) {
  // Another program listens on a port (on loopback: nothing here listens
  // on every interface).
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&at), &len), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{other};
  const std::string port = std::to_string(ntohs(at.sin_port));
  Fixture f;
  f.prefs->write(talvo_messaging::host_keys::kLan, "");
  f.prefs->write(talvo_messaging::host_keys::kPort, port);
  RelayWindow w(*f.shell, loadRelayLooks());
  w.resize(640, 1400);
  w.open();
  WizardWalk walk{f, w};
  walk.toLastStep();
  walk.press("host-start-open");
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy() && f.shell->problem(); });
  ASSERT_TRUE(f.shell->problem());
  f.settle([&] { return !w.toastHost()->notices().isEmpty(); });
  const QStringList notices = w.toastHost()->notices();
  ASSERT_EQ(notices.size(), 1);
  EXPECT_NE(notices[0].toStdString().find("port " + port + " is taken"), std::string::npos) << notices[0].toStdString();
  EXPECT_EQ(notices[0].indexOf("running"), -1);
  // The dashboard's chip: no green "Reachable", and why.
  f.settle([&] {
    auto* dash = dynamic_cast<HostDashboardWidget*>(w.findChild<QWidget*>(QStringLiteral("host-dashboard")));
    return dash && dash->view().health.size() > 1 && dash->view().health[1].detail == *f.shell->problem();
  });
  auto* dash = dynamic_cast<HostDashboardWidget*>(w.findChild<QWidget*>(QStringLiteral("host-dashboard")));
  ASSERT_NE(dash, nullptr);
  EXPECT_EQ(dash->view().health[1].dot(), host_model::Dot::warn);
  EXPECT_EQ(dash->view().health[1].title, "Not reachable");
  EXPECT_NE(dash->view().health[1].detail.find("port " + port), std::string::npos);
  // The state's lines name it too.
  const auto lines = heroLines(homeInputOf(*f.shell, {}, "", {}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), *f.shell->problem()), lines.end());
  settleWidgets(&w);
  walk.shoot("relay-window-port-taken");
}

// "Run it in the Orvane app instead" stops the relay here: it asks first, and only
// the choice to hand it over does it.
TEST(RelayWindowTest, RunItInOrvaneInsteadAsksFirst) {
  Fixture f(true);
  f.shell->moveHere();
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  ASSERT_EQ(f.shell->state(), ShellState::running);
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  settleWidgets(&w);
  // The open sheet (ChoiceSheet is no QObject class of its own to find).
  auto sheet = [&]() -> ChoiceSheet* {
    for (auto* c : w.findChildren<QWidget*>()) {
      if (auto* s = dynamic_cast<ChoiceSheet*>(c); s && s->open()) return s;
    }
    return nullptr;
  };
  tap(w, "move-back");
  settleWidgets(&w);
  ASSERT_NE(sheet(), nullptr);
  ASSERT_EQ(sheet()->entries().size(), 2u);
  f.settle([&] { return false; });  // nothing reached the relay meanwhile
  EXPECT_EQ(f.shell->state(), ShellState::running);
  EXPECT_EQ(f.shell->home(), talvo_messaging::RelaySide::window);
  WizardWalk shots{f, w};
  shots.shoot("relay-window-move-back-asks");

  // Keeping it here closes the sheet and changes nothing.
  QWidget* stay = sheet()->entries()[1];
  QTest::mouseClick(stay, Qt::LeftButton, {}, stay->rect().center());
  settleWidgets(&w);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  settleWidgets(&w);
  f.settle([&] { return !f.shell->busy(); });
  EXPECT_EQ(f.shell->state(), ShellState::running);
  EXPECT_EQ(f.shell->home(), talvo_messaging::RelaySide::window);

  tap(w, "move-back");
  settleWidgets(&w);
  ChoiceSheet* again = sheet();
  ASSERT_NE(again, nullptr);
  QTest::mouseClick(again->entries()[0], Qt::LeftButton, {}, again->entries()[0]->rect().center());
  f.settle([&] { return f.shell->home() == talvo_messaging::RelaySide::app && !f.shell->busy(); });
  EXPECT_EQ(f.shell->home(), talvo_messaging::RelaySide::app);
  EXPECT_NE(f.shell->state(), ShellState::running);
}

TEST(RelayWindowTest, Screenshots) {
  Fixture f(true);
  f.shell->moveHere();
  f.settle([&] { return f.shell->state() == ShellState::running && !f.shell->busy(); });
  ASSERT_EQ(f.shell->state(), ShellState::running);
  const QString out = artefacts("window");
  QDir().mkpath(out);
  RelayWindow w(*f.shell, loadRelayLooks());
  w.place();
  w.open();
  for (const char* state : {"running", "paused"}) {
    if (std::string(state) == "paused") {
      f.shell->pause();
      f.settle([&] { return f.shell->state() == ShellState::paused && !f.shell->busy(); });
    }
    for (bool dark : {false, true}) {
      w.setDark(dark);
      settleWidgets(&w);
      // The pane's facts come on a turn of the relay loop of their own.
      const std::string want = std::string(state) == "running" ? "Running" : "Paused";
      f.settle([&] {
        auto* pane = dynamic_cast<HostRelayPane*>(w.findChild<QWidget*>(QStringLiteral("host-relay-pane")));
        if (!pane) return false;
        auto* dash = dynamic_cast<HostDashboardWidget*>(pane->findChild<QWidget*>(QStringLiteral("host-dashboard")));
        return pane->screen() == host_model::PaneScreen::dashboard && dash && dash->view().hero.title == want;
      });
      settleWidgets(&w);
      const QString name = out + "/relay-window-" + state + (dark ? "-dark" : "-light") + ".png";
      EXPECT_TRUE(w.grab().save(name)) << name.toStdString();
    }
  }
  // The same window in the bevel look, which its stylesheet token switches on.
  RelayWindow bevel(*f.shell, looks_test::bevelSheet());
  bevel.place();
  bevel.open();
  for (bool dark : {false, true}) {
    bevel.setDark(dark);
    settleWidgets(&bevel);
    f.settle([&] { return bevel.findChild<QWidget*>(QStringLiteral("host-step-0")) != nullptr; });
    settleWidgets(&bevel);
    const QString name = out + "/relay-window-bevel" + (dark ? "-dark" : "-light") + ".png";
    EXPECT_TRUE(bevel.grab().save(name)) << name.toStdString();
  }
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
  auto lum = [](const QColor& c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(RelayTrayTest, TheGlyphReadsOnAnyPanelWhateverTheScheme) {
  const QString out = artefacts("window");
  QDir().mkpath(out);
  // The panel's colour need not follow the desktop's scheme: each glyph is
  // tried on black, white and a usual dark and light panel.
  const QColor panels[] = {Qt::black, Qt::white, QColor(0x24, 0x24, 0x28), QColor(0xf0, 0xf0, 0xf0)};
  for (bool dark : {false, true}) {
    QImage shot(22 * 3 * 4, 22 * 2, QImage::Format_ARGB32);
    for (int i = 0; i < 4; ++i) {
      const QColor panel = panels[i];
      for (int size : {16, 22}) {
        const QImage g = trayIcon(dark).pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        QImage on(size, size, QImage::Format_ARGB32);
        on.fill(panel);
        QPainter(&on).drawImage(0, 0, g);
        // What the panel shows of the glyph: its pixels that stand out at
        // 3:1 or more, as a share of all it covers.
        int covered = 0, legible = 0;
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            if (g.pixelColor(x, y).alpha() < 128) continue;
            ++covered;
            if (contrast(on.pixelColor(x, y), panel) >= 3.0) ++legible;
          }
        }
        ASSERT_GT(covered, 0);
        EXPECT_GE(double(legible) / covered, 0.25)
            << (dark ? "dark" : "light") << " glyph at " << size << " on " << panel.name().toStdString();
      }
      QPainter p(&shot);
      p.fillRect(QRect(i * 66, 0, 66, 44), panel);
      const QPixmap glyph = trayIcon(dark).pixmap(22, 22);
      p.drawPixmap(i * 66, 0, glyph);
      p.drawPixmap(QRect(i * 66 + 22, 0, 44, 44), glyph);
    }
    const QString name = out + "/tray-icon-" + (dark ? "dark" : "light") + ".png";
    EXPECT_TRUE(shot.save(name)) << name.toStdString();
  }
}

TEST(RelayTrayTest, MenuFollowsTheShellAndRebuildsOnlyOnANewKey) {
  Fixture f(true);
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
