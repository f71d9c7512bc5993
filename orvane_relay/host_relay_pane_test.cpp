// The host-relay pane and its wizard as widgets, offscreen, over a host of
// the test's own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QScrollArea>
#include <QTest>
#include <stdexcept>

#include "brimsel/motion/motion_clock.h"
#include "brimsel/components/pressable.h"
#include "brimsel/components/segmented_control.h"
#include "brimsel/components/switch.h"
#include "brimsel/components/toast.h"
#include "brimsel/field/text_field.h"
#include "brimsel/field/text_selection.h"
#include "brimsel/motion/motion_value.h"
#include "orvane_relay/pane_test_util.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/text_style.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_relay/host_relay_pane.h"
#include "orvane_relay/limit_boxes.h"
#include "orvane_relay/relay_looks.h"
#include "orvane_relay/step_slider_widget.h"

namespace orvane_relay {
namespace {

using talvo_messaging::DriveChoice;
using talvo_messaging::HostCircle;
using talvo_messaging::HostLimits;
using talvo_messaging::HostState;

class FakeHost final : public PaneHost {
 public:
  PaneFacts f;
  std::vector<DriveChoice> driveList;
  std::vector<std::string> calls;
  std::optional<std::string> pass;
  bool holdLimits = false;
  bool passThrows = false;
  std::function<void(std::optional<std::string>)> heldLimits;

  void load(std::function<void()> done) override { done(); }
  void drives(std::function<void(std::optional<std::vector<DriveChoice>>)> done) override { done(driveList); }
  const PaneFacts& facts() const override { return f; }
  std::map<std::string, std::set<std::string>> rooms;
  void circleRooms(const std::map<std::string, std::set<std::string>>& r) override { rooms = r; }
  void setLimits(const HostLimits& limits, std::function<void(std::optional<std::string>)> done) override {
    calls.push_back("setLimits");
    f.limits = limits;
    if (holdLimits) {
      heldLimits = std::move(done);
      return;
    }
    done(std::nullopt);
  }
  void chooseCircle(const std::string& room, bool on, const std::string&) override {
    calls.push_back("chooseCircle " + room + (on ? " on" : " off"));
  }
  void setPass(const std::string& text, std::function<void(std::exception_ptr)> done) override {
    calls.push_back("setPass");
    if (passThrows) throw std::runtime_error("The secret store is locked");
    pass = text;
    done(nullptr);
  }
  void setOn(bool on, std::function<void(std::exception_ptr)> done) override {
    calls.push_back("setOn");
    f.on = on;
    f.state = HostState::up;
    done(nullptr);
  }
  // The host sets up once its limits are kept.
  void becomeSetUp() {
    f.setUp = true;
    changed();
  }
};

using pane_test::settle;

// The pane under a theme and a toast host, as the window places it.
struct Place {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  brimsel::BrimselTheme theme;
  // Notices leave on the kit's clock, which stands still here: under load a
  // test may run longer than a notice lives.
  brimsel::TestClock clock;
  brimsel::BrimselToastProvider* toasts = new brimsel::BrimselToastProvider;
  HostRelayPane* pane = nullptr;
  QScrollArea* scroll = new QScrollArea;

  explicit Place(bool dark = false, bool withData = false)
      : theme(loadRelayLooks(), {{"platform", "desktop"}, {"theme", dark ? "dark" : "light"}}) {
    if (withData) {
      host->driveList = {{"/", "", 500'000'000'000, 210'000'000'000, 0, true},
                         {"/media/backup", "/media/backup/Orvane Relay", 2'000'000'000'000, 1'400'000'000'000, 0,
                          false}};
      host->f.circles = {{std::string(64, 'a'), "Book club", 6, "", {"r1", "r2"}, true},
                         {"bbbb", "Climbing", 3, "Ines", {}, false}};
      host->f.chosen = {std::string(64, 'a')};
    }
    theme.setChild(toasts);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    pane = new HostRelayPane(host);
    scroll->setWidget(pane);
    toasts->setChild(scroll);
    pane_test::paintGround(scroll);
    theme.resize(640, 900);
    theme.show();
    settle(&theme);
  }

  QWidget* find(const char* key) const { return pane_test::find(pane, key); }
  brimsel::BrimselPressable* button(const char* key) const { return pane_test::button(pane, key); }
  void click(const char* key) {
    auto* b = button(key);
    ASSERT_NE(b, nullptr) << key;
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle(&theme);
  }
  int shownStep() const {
    for (int i = 0; i < host_model::kSteps; ++i) {
      if (find(("host-step-" + std::to_string(i)).c_str())) return i;
    }
    return -1;
  }
  brimsel::BrimselFieldCore* passField() const {
    return pane->findChild<brimsel::BrimselFieldCore*>(QStringLiteral("host-wizard-pass"));
  }
};

TEST(StepSliderWidgetTest, AClickAtHalfOfTwoHundredPixelsPicksStepFive) {
  // Eleven steps, as the disk slider has, and ten, as a share's weight.
  for (int count : {11, 10}) {
    StepSliderWidget slider({count, 0});
    slider.resize(200, 32);
    slider.show();
    std::optional<int> got;
    slider.setOnChanged([&](int i) { got = i; });
    QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(100, 16));
    EXPECT_EQ(got, 5) << count;
    EXPECT_EQ(slider.slider().index, 5);
  }
}

TEST(StepSliderWidgetTest, ASliderOfNoWidthTakesNoInput) {
  StepSliderWidget slider({11, 3});
  slider.setMinimumSize(0, 0);
  slider.resize(0, 32);
  slider.show();
  bool called = false;
  slider.setOnChanged([&](int) { called = true; });
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(0, 16));
  EXPECT_FALSE(called);
  EXPECT_EQ(slider.slider().index, 3);
}

TEST(StepSliderWidgetTest, ArrowKeysStepByOneWithinTheEnds) {
  StepSliderWidget slider({3, 0});
  slider.resize(200, 32);
  std::vector<int> got;
  slider.setOnChanged([&](int i) { got.push_back(i); });
  for (auto key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Left}) {
    QTest::keyClick(&slider, key);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 1}));
}

TEST(LimitBoxesTest, ResetDayButtonsStopAtDaysOneAndTwentyEight) {
  struct Case {
    int day;
    bool earlier, later;
  };
  for (const Case c : {Case{1, false, true}, Case{2, true, true}, Case{27, true, true}, Case{28, true, false}}) {
    SCOPED_TRACE(c.day);
    brimsel::BrimselTheme theme(loadRelayLooks(), {{"platform", "desktop"}, {"theme", "light"}});
    HostLimits limits;
    limits.month = 100'000'000'000;
    limits.resetDay = c.day;
    std::vector<int> days;
    QWidget* box = makeTrafficBox(limits, [&](const HostLimits& l) { days.push_back(l.resetDay); });
    theme.setChild(box);
    theme.resize(640, 900);
    theme.show();
    settle(&theme);
    auto* earlier = box->findChild<brimsel::BrimselPressable*>(QStringLiteral("host-reset-earlier"));
    auto* later = box->findChild<brimsel::BrimselPressable*>(QStringLiteral("host-reset-later"));
    auto* day = box->findChild<QLabel*>(QStringLiteral("host-reset-day"));
    ASSERT_NE(earlier, nullptr);
    ASSERT_NE(later, nullptr);
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(day->text(), QStringLiteral("Day %1").arg(c.day));
    EXPECT_EQ(earlier->disabled(), !c.earlier);
    EXPECT_EQ(later->disabled(), !c.later);
    QTest::mouseClick(earlier, Qt::LeftButton, {}, earlier->rect().center());
    QTest::mouseClick(later, Qt::LeftButton, {}, later->rect().center());
    std::vector<int> want;
    if (c.day > 1) want.push_back(c.day - 1);
    if (c.day < 28) want.push_back(c.day + 1);
    EXPECT_EQ(days, want);
  }
  // Without a monthly total there is no day to set.
  brimsel::BrimselTheme theme(loadRelayLooks(), {{"platform", "desktop"}, {"theme", "light"}});
  QWidget* box = makeTrafficBox(HostLimits{}, [](const HostLimits&) {});
  theme.setChild(box);
  EXPECT_EQ(box->findChild<QWidget*>(QStringLiteral("host-reset")), nullptr);
  EXPECT_EQ(box->findChild<QWidget*>(QStringLiteral("host-reset-earlier")), nullptr);
}

TEST(HostRelayPaneTest, NextAndBackWalkTheFiveSteps) {
  Place p;
  ASSERT_EQ(p.pane->screen(), host_model::PaneScreen::wizard);
  EXPECT_EQ(p.shownStep(), 0);
  // A first set-up has no way back from step 0.
  EXPECT_EQ(p.find("host-back"), nullptr);
  for (int step = 1; step < host_model::kSteps; ++step) {
    p.click("host-next");
    EXPECT_EQ(p.shownStep(), step);
    ASSERT_NE(p.find("host-back"), nullptr);
  }
  auto* start = p.button("host-next");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->semanticLabel(), QString("Start relay"));
  for (int step = host_model::kSteps - 2; step >= 0; --step) {
    p.click("host-back");
    EXPECT_EQ(p.shownStep(), step);
  }
  EXPECT_EQ(p.find("host-back"), nullptr);
}

TEST(HostRelayPaneTest, StepsShowTheirKeyedRows) {
  Place p(false, true);
  // The traffic meter hears which rooms belong to the chosen circle.
  EXPECT_EQ(p.host->rooms, (std::map<std::string, std::set<std::string>>{{std::string(64, 'a'), {"r1", "r2"}}}));
  p.click("host-next");
  // Two drives: the list, the relay folder's own drive chosen.
  ASSERT_NE(p.find("host-drive-0"), nullptr);
  ASSERT_NE(p.find("host-drive-1"), nullptr);
  ASSERT_NE(p.find("host-disk"), nullptr);
  p.click("host-drive-1-pick");
  EXPECT_EQ(p.pane->wizard()->limits().drive, "/media/backup/Orvane Relay");
  p.click("host-next");
  EXPECT_NE(p.find("host-up"), nullptr);
  EXPECT_NE(p.find("host-month"), nullptr);
  EXPECT_EQ(p.find("host-reset"), nullptr);
  p.click("host-next");
  EXPECT_NE(p.find("host-circle-aaaaaaaa"), nullptr);
  EXPECT_NE(p.find("host-circle-bbbb"), nullptr);
  EXPECT_NE(p.find("host-shares"), nullptr);
  EXPECT_NE(p.find("host-direct-when-down"), nullptr);
  p.click("host-next");
  EXPECT_NE(p.find("host-ready-disk"), nullptr);
  EXPECT_NE(p.passField(), nullptr);
}

TEST(HostRelayPaneTest, ThePassPhraseSurvivesRedrawsAndIsHandedOverTrimmed) {
  Place p;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  auto* field = p.passField();
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field->editor(), "  river stone  ");
  EXPECT_EQ(field->editor()->echoMode(), QLineEdit::Password);
  p.click("host-back");
  p.click("host-next");
  p.pane->redraw();
  settle(&p.theme);
  ASSERT_NE(p.passField(), nullptr);
  EXPECT_NE(p.passField(), field);
  EXPECT_EQ(p.passField()->editor()->text(), QString("  river stone  "));
  p.click("host-next");
  EXPECT_EQ(p.host->pass, std::string("river stone"));
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"setLimits", "setPass", "setOn"}));
}

TEST(HostRelayPaneTest, BlanksOnlySetNoPassPhrase) {
  Place p;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  QTest::keyClicks(p.passField()->editor(), "   ");
  p.click("host-next");
  EXPECT_EQ(p.host->pass, std::nullopt);
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"setLimits", "setOn"}));
}

TEST(HostRelayPaneTest, BusyDisablesTheButtonBetweenPressAndEnd) {
  Place p;
  p.host->holdLimits = true;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  ASSERT_FALSE(p.button("host-next")->disabled());
  p.click("host-next");
  ASSERT_TRUE(bool(p.host->heldLimits));
  EXPECT_TRUE(p.pane->wizard()->busy());
  EXPECT_TRUE(p.button("host-next")->disabled());
  // A second press does nothing while it runs; Back stays usable.
  p.click("host-next");
  EXPECT_EQ(p.host->calls.size(), 1u);
  EXPECT_FALSE(p.button("host-back")->disabled());
  // The limits could not be kept: busy ends, a notice, and it may try again.
  auto held = std::move(p.host->heldLimits);
  held(std::string("Its limits couldn't be kept: disk full"));
  settle(&p.theme);
  EXPECT_FALSE(p.pane->wizard()->busy());
  EXPECT_FALSE(p.button("host-next")->disabled());
  EXPECT_EQ(p.toasts->host()->notices(), QStringList{"Its limits couldn't be kept: disk full"});
  EXPECT_EQ(p.shownStep(), 4);
}

TEST(HostRelayPaneTest, AThrowingSetPassClearsBusyAndShowsANotice) {
  Place p;
  p.host->passThrows = true;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  QTest::keyClicks(p.passField()->editor(), "river stone");
  p.click("host-next");
  ASSERT_NE(p.pane->wizard(), nullptr);
  EXPECT_FALSE(p.pane->wizard()->busy());
  EXPECT_FALSE(p.button("host-next")->disabled());
  EXPECT_EQ(p.toasts->host()->notices(), QStringList{"The secret store is locked"});
}

TEST(HostRelayPaneTest, OnceSetUpThePaneSaysSo) {
  Place p;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  p.click("host-next");
  p.host->becomeSetUp();
  settle(&p.theme);
  EXPECT_EQ(p.pane->screen(), host_model::PaneScreen::dashboard);
  EXPECT_NE(p.find("host-dashboard"), nullptr);
  EXPECT_EQ(p.pane->wizard(), nullptr);
  EXPECT_EQ(p.pane->typedPass(), QString());
}

TEST(HostRelayPaneTest, AChangedLimitLeavesItsControlAndTheScrollInPlace) {
  Place p(false, true);
  p.theme.resize(640, 420);
  settle(&p.theme);
  auto pressInPlace = [&](const char* key, double x, bool inRow = false) {
    return pane_test::pressInPlace(p.pane, p.scroll, key, x, inRow);
  };
  p.click("host-next");
  const std::int64_t disk = p.pane->wizard()->limits().disk;
  EXPECT_TRUE(pressInPlace("host-disk", 0.3));
  EXPECT_NE(p.pane->wizard()->limits().disk, disk);
  // The words beside it follow.
  EXPECT_EQ(static_cast<QLabel*>(p.find("host-disk-value"))->text(),
            QString::fromStdString(host_model::diskBoxOf(p.pane->wizard()->limits(), p.pane->wizard()->drive()).shownText));
  p.click("host-next");
  // A monthly total brings the day row: that step is made anew, at the same
  // scroll place.
  auto* month = p.pane->findChild<brimsel::BrimselSegmentedControl*>(QStringLiteral("host-month"));
  ASSERT_NE(month, nullptr);
  p.scroll->ensureWidgetVisible(month, 0, 200);
  settle(&p.theme);
  const int scrolled = p.scroll->verticalScrollBar()->value();
  ASSERT_GT(scrolled, 0);
  QTest::mouseClick(month->segments().at(2), Qt::LeftButton);
  settle(&p.theme);
  EXPECT_EQ(p.scroll->verticalScrollBar()->value(), scrolled);
  ASSERT_NE(p.find("host-reset-later"), nullptr);
  const int day = p.pane->wizard()->limits().resetDay;
  EXPECT_TRUE(pressInPlace("host-reset-later", 0.5));
  EXPECT_TRUE(pressInPlace("host-reset-later", 0.5));
  EXPECT_EQ(p.pane->wizard()->limits().resetDay, day + 2);
  EXPECT_EQ(static_cast<QLabel*>(p.find("host-reset-day"))->text(), QStringLiteral("Day %1").arg(day + 2));
  EXPECT_TRUE(pressInPlace("host-wifi", 0.5, true));
  EXPECT_TRUE(p.pane->wizard()->limits().wifiOnly);
}

TEST(HostRelayPaneTest, Screenshots) {
  const QString out = QStringLiteral(WIZARD_ARTEFACTS);
  QDir().mkpath(out);
  for (bool dark : {false, true}) {
    Place p(dark, true);
    for (int step = 0; step < host_model::kSteps; ++step) {
      if (step == 4) QTest::keyClicks(p.passField() ? p.passField()->editor() : nullptr, "river stone");
      p.theme.resize(640, std::max(900, p.pane->sizeHint().height() + 40));
      settle(&p.theme);
      const QString name =
          out + QStringLiteral("/wizard-step-%1-%2.png").arg(step).arg(dark ? "dark" : "light");
      EXPECT_TRUE(p.theme.grab().save(name)) << name.toStdString();
      if (step < host_model::kSteps - 1) p.click("host-next");
    }
  }
}

}  // namespace
}  // namespace orvane_relay
