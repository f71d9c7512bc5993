// The host-relay pane and its wizard as widgets, offscreen, over a host of
// the test's own.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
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
#include "orvane_relay/artefacts_test_util.h"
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
  talvo_messaging::HostSnapshot f;
  std::vector<DriveChoice> driveList;
  std::vector<std::string> calls;
  std::optional<std::string> pass;
  bool holdLimits = false;
  bool passThrows = false;
  // A keyring that answers but cannot keep a phrase; the kept limits make
  // the host set up, as the real one does.
  bool passUnkept = false;
  std::function<void(std::exception_ptr)> heldLimits;

  void load(std::function<void()> done) override { done(); }
  void drives(std::function<void(std::optional<std::vector<DriveChoice>>)> done) override { done(driveList); }
  const talvo_messaging::HostSnapshot& facts() const override { return f; }
  std::map<std::string, std::set<std::string>> rooms;
  void circleRooms(const std::map<std::string, std::set<std::string>>& r) override { rooms = r; }
  void setLimits(const HostLimits& limits, std::function<void(std::exception_ptr)> done) override {
    calls.push_back("setLimits");
    f.limits = limits;
    if (passUnkept) becomeSetUp();
    if (holdLimits) {
      heldLimits = std::move(done);
      return;
    }
    done(nullptr);
  }
  void chooseCircle(const std::string& room, bool on, const std::string&) override {
    calls.push_back("chooseCircle " + room + (on ? " on" : " off"));
  }
  void setPass(const std::string& text, std::function<void(std::exception_ptr)> done) override {
    calls.push_back("setPass");
    if (passThrows) throw std::runtime_error("The secret store is locked");
    if (passUnkept && !text.empty()) {
      f.noKeyring = true;
      f.passWanted = true;
      changed();
      return done(std::make_exception_ptr(std::runtime_error("The pass phrase couldn't be kept")));
    }
    f.passWanted = false;
    pass = text;
    done(nullptr);
  }
  void setOn(bool on, std::function<void(std::exception_ptr)> done) override {
    calls.push_back("setOn");
    f.on = on;
    f.state = HostState::up;
    done(nullptr);
  }
  // A notice from the host: the pane reads the facts again.
  void tell() { changed(); }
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

// The thumb: paper inside a 2-pixel "app-ink" border, over a soft shadow
// that falls below it.
TEST(StepSliderWidgetTest, TheThumbHasAnInkBorderAndAShadowBelow) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    brimsel::BrimselTheme theme(loadRelayLooks(), {{"platform", "desktop"}, {"theme", dark ? "dark" : "light"}});
    auto* slider = new StepSliderWidget({11, 5});
    theme.setChild(slider);
    theme.resize(222, 32);
    theme.show();
    settle(&theme);
    ASSERT_EQ(slider->width(), 222);
    // The look at rest, without keyboard focus.
    slider->clearFocus();
    auto t = brimsel::tokensAt(slider);
    const QColor ink = brimsel::toQColor(t->color("app-ink")), paper = brimsel::toQColor(t->color("app-paper"));
    QImage image(slider->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(paper);
    slider->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    // Fill 111 wide, so the thumb spans 100..122 across and 5..27 down.
    const int left = 100, top = 5, cx = 111, cy = 16;
    auto close = [](QColor a, QColor b) {
      return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
             std::abs(a.blue() - b.blue()) <= 12;
    };
    for (QPoint border : {QPoint(cx, top), QPoint(cx, top + 1), QPoint(left, cy), QPoint(left + 1, cy),
                          QPoint(cx, top + 21), QPoint(left + 21, cy)}) {
      EXPECT_TRUE(close(image.pixelColor(border), ink)) << border.x() << "," << border.y();
    }
    for (QPoint inside : {QPoint(cx, top + 3), QPoint(left + 3, cy), QPoint(cx, cy)}) {
      EXPECT_TRUE(close(image.pixelColor(inside), paper)) << inside.x() << "," << inside.y();
    }
    if (!dark) {
      // The shadow lies 1 pixel down: darker just below than just above.
      const int below = image.pixelColor(cx, top + 23).lightness();
      const int above = image.pixelColor(cx, top - 1).lightness();
      EXPECT_LT(below, paper.lightness() - 8);
      EXPECT_LT(below, above);
    }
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
    EXPECT_EQ(day->text(), QStringLiteral("Day %1 of the month").arg(c.day));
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
  // Each drive row ends in the kit's pick, announced as a radio button
  // checked on the chosen drive only.
  for (const char* key : {"host-drive-0-pick", "host-drive-1-pick"}) {
    auto* pick = p.theme.findChild<brimsel::Pick*>(QString::fromLatin1(key));
    ASSERT_NE(pick, nullptr) << key;
    const bool chosen = std::string_view(key) == "host-drive-1-pick";
    EXPECT_EQ(pick->isSelected(), chosen) << key;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(pick);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::RadioButton);
    EXPECT_EQ(bool(a->state().checked), chosen) << key;
  }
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

TEST(HostRelayPaneTest, ThePassPhraseFieldHidesItsTextFromTheInputMethodAndEnterStarts) {
  Place p;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  auto* field = p.passField();
  ASSERT_NE(field, nullptr);
  const Qt::InputMethodHints hints = field->editor()->inputMethodHints();
  for (Qt::InputMethodHint h : {Qt::ImhHiddenText, Qt::ImhSensitiveData, Qt::ImhNoPredictiveText}) {
    EXPECT_TRUE(hints.testFlag(h)) << "hint " << int(h);
  }
  EXPECT_EQ(field->editor()->echoMode(), QLineEdit::Password);
  // The medium input's padding step.
  EXPECT_EQ(field->config().paddingStep, 4);
  QTest::keyClicks(field->editor(), "river stone");
  QTest::keyClick(field->editor(), Qt::Key_Return);
  settle(&p.theme);
  EXPECT_EQ(p.host->pass, std::string("river stone"));
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"setLimits", "setPass", "setOn"}));
}

// A working keyring and a field of blanks: neither "Start relay" nor Enter
// starts; the step says what it needs, under the field and as the field's
// description. "Start without a pass phrase" is the one way to start open.
TEST(HostRelayPaneTest, ABlankPhraseStartsOnlyByItsOwnButton) {
  for (bool dark : {false, true}) {
  Place p(dark);
  p.theme.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&p.theme, 10'000));
  for (int i = 0; i < 4; ++i) p.click("host-next");
  EXPECT_EQ(p.find("host-wizard-blank"), nullptr);
  QTest::keyClicks(p.passField()->editor(), "   ");
  p.click("host-next");
  QTest::keyClick(p.passField()->editor(), Qt::Key_Return);
  settle(&p.theme);
  EXPECT_TRUE(p.host->calls.empty());
  ASSERT_EQ(p.shownStep(), 4);
  ASSERT_NE(p.find("host-wizard-blank"), nullptr);
  EXPECT_EQ(p.passField()->editor()->accessibleDescription().toStdString(), host_model::kPassBlankAsk);
  EXPECT_EQ(QApplication::focusWidget(), p.passField()->editor());
  QDir().mkpath(artefacts("wizard"));
  p.theme.grab().save(artefacts("wizard") + QStringLiteral("/wizard-blank-asks-%1.png").arg(dark ? "dark" : "light"));
  p.click("host-start-open");
  EXPECT_EQ(p.host->pass, std::string());
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"setLimits", "setPass", "setOn"}));
  }
}

// Opened again while it runs without a phrase, a blank field saves it as it
// is: nothing asks.
TEST(HostRelayPaneTest, ABlankPhraseSavesARunningRelayAsItIs) {
  Place p;
  p.host->f.hasPass = false;
  p.host->f.on = true;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  EXPECT_EQ(p.button("host-start-open"), nullptr);
  p.click("host-next");
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"setLimits"}));
}

TEST(HostRelayPaneTest, BusyDisablesTheButtonBetweenPressAndEnd) {
  Place p;
  p.host->holdLimits = true;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  QTest::keyClicks(p.passField()->editor(), "river stone");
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
  held(std::make_exception_ptr(std::runtime_error("Its limits couldn't be kept: disk full")));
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

// The keyring cannot keep the phrase: the limits are kept (so the host is
// set up) but the wizard stays on its last step, focus on the words saying
// why, the field kept, and "Start without a pass phrase" a button of its
// own; pressed, it starts without one. Looked at, light and dark.
TEST(HostRelayPaneTest, APhraseThatCannotBeKeptHoldsTheWizard) {
  for (bool dark : {false, true}) {
    Place p(dark);
    p.host->passUnkept = true;
    p.theme.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p.theme, 10'000));
    for (int i = 0; i < 4; ++i) p.click("host-next");
    QTest::keyClicks(p.passField()->editor(), "river stone");
    p.click("host-next");
    settle(&p.theme);
    ASSERT_EQ(p.pane->screen(), host_model::PaneScreen::wizard);
    ASSERT_EQ(p.shownStep(), 4);
    ASSERT_TRUE(p.pane->wizard()->held());
    EXPECT_EQ(p.host->calls, (std::vector<std::string>{"setLimits", "setPass"}));  // never switched on
    ASSERT_NE(p.find("host-wizard-unkept"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), p.find("host-wizard-unkept"));
    EXPECT_EQ(p.pane->typedPass(), QString("river stone"));
    ASSERT_NE(p.button("host-start-open"), nullptr);
    EXPECT_EQ(p.button("host-next")->semanticLabel(), QString("Start relay"));
    // A notice from the host leaves it where it is.
    p.host->tell();
    settle(&p.theme);
    EXPECT_EQ(p.pane->screen(), host_model::PaneScreen::wizard);
    p.theme.resize(640, std::max(900, p.pane->sizeHint().height() + 40));
    settle(&p.theme);
    QDir().mkpath(artefacts("wizard"));
    p.theme.grab().save(artefacts("wizard") + QStringLiteral("/wizard-unkept-%1.png").arg(dark ? "dark" : "light"));

    p.click("host-start-open");
    settle(&p.theme);
    EXPECT_EQ(p.host->pass, std::string());
    EXPECT_EQ(p.host->calls.back(), "setOn");
    EXPECT_EQ(p.pane->screen(), host_model::PaneScreen::dashboard);
  }
}

TEST(HostRelayPaneTest, OnceSetUpThePaneSaysSo) {
  Place p;
  for (int i = 0; i < 4; ++i) p.click("host-next");
  p.click("host-start-open");
  p.host->becomeSetUp();
  settle(&p.theme);
  EXPECT_EQ(p.pane->screen(), host_model::PaneScreen::dashboard);
  EXPECT_NE(p.find("host-dashboard"), nullptr);
  EXPECT_EQ(p.pane->wizard(), nullptr);
  EXPECT_EQ(p.pane->typedPass(), QString());
}

// Where a widget sits on the pane, top-left.
QPoint at(const HostRelayPane* pane, const QWidget* w) { return w->mapTo(pane, QPoint(0, 0)); }

// By keyboard alone: each new step focuses its first control and brings it
// into view, Tab walks the step's controls top to bottom and then Back and
// Next (the pass phrase before "Start relay"), and Space presses Next.
TEST(HostRelayPaneTest, TheKeyboardWalksEachStepInVisualOrder) {
  Place p(false, true);
  p.theme.resize(640, 520);  // shorter than most steps: they scroll
  p.theme.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&p.theme, 10'000));
  p.pane->focusWizard();
  settle(&p.theme);
  auto* scroll = qobject_cast<QScrollArea*>(p.pane->parentWidget()->parentWidget());
  ASSERT_NE(scroll, nullptr);
  for (int step = 0; step < host_model::kSteps; ++step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(p.shownStep(), step);
    QWidget* first = QApplication::focusWidget();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(p.pane->isAncestorOf(first));
    // In view: inside the scroll area's viewport.
    const QRect seen(first->mapTo(scroll->viewport(), QPoint(0, 0)), first->size());
    EXPECT_TRUE(scroll->viewport()->rect().intersects(seen)) << first->objectName().toStdString();
    if (step == 4) {
      // The last step starts in its pass phrase (Enter there never starts
      // a relay open to the network); Tab walks on to Start relay.
      ASSERT_EQ(first, p.passField()->editor());
      QTest::keyClicks(first, "river stone");
      bool reached = false;
      for (int i = 0; i < 10 && !reached; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = QApplication::focusWidget()->objectName() == QStringLiteral("host-next");
      }
      ASSERT_TRUE(reached) << "Start relay is not after the pass phrase";
      first = QApplication::focusWidget();
      // "Start relay" by Space: focus goes to the dashboard's state line,
      // not some control a second key would change.
      QTest::keyClick(first, Qt::Key_Space);
      settle(&p.theme);
      p.host->becomeSetUp();
      settle(&p.theme);
      ASSERT_NE(p.find("host-dashboard"), nullptr);
      QWidget* now = QApplication::focusWidget();
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->objectName(), QStringLiteral("hero-title"));
      EXPECT_TRUE(p.find("host-dashboard")->isAncestorOf(now));
      break;
    }
    // Tab order: never upwards, nor leftwards on one line, ending on Next.
    std::vector<QWidget*> order{first};
    while (order.size() < 40) {
      QWidget* now = QApplication::focusWidget();
      if (now->objectName() == QStringLiteral("host-next")) break;
      QTest::keyClick(now, Qt::Key_Tab);
      QWidget* next = QApplication::focusWidget();
      ASSERT_TRUE(p.pane->isAncestorOf(next)) << "left the pane after " << now->objectName().toStdString();
      const QPoint a = at(p.pane, now), b = at(p.pane, next);
      EXPECT_TRUE(b.y() > a.y() + now->height() / 2 || (std::abs(b.y() - a.y()) <= now->height() / 2 && b.x() > a.x()))
          << now->objectName().toStdString() << " then " << next->objectName().toStdString();
      order.push_back(next);
    }
    ASSERT_EQ(order.back()->objectName(), QStringLiteral("host-next"));
    QTest::keyClick(order.back(), Qt::Key_Space);
    settle(&p.theme);
  }
}

// Circles the host notes after the wizard opened join the circles step.
TEST(HostRelayPaneTest, CirclesNotedLaterJoinTheCirclesStep) {
  Place p;
  for (int i = 0; i < 3; ++i) p.click("host-next");
  ASSERT_EQ(p.shownStep(), 3);
  EXPECT_EQ(p.find("host-circle-bbbb"), nullptr);
  p.host->f.circles = {{"bbbb", "Climbing", 3, "Ines", {}, false}};
  p.host->tell();
  settle(&p.theme);
  EXPECT_EQ(p.shownStep(), 3);
  EXPECT_NE(p.find("host-circle-bbbb"), nullptr);
}

// What assistive technology reads: a row's title as its name, its detail and
// value as its description; the disk slider's size in GB as a value it can
// set, and its words ("25 GB") as the value's text.
TEST(HostRelayPaneTest, RowsAndSlidersSayWhatTheyShow) {
  Place p(false, true);
  p.click("host-next");
  auto* slider = dynamic_cast<StepSliderWidget*>(p.find("host-disk"));
  ASSERT_NE(slider, nullptr);
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(slider);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::Slider);
  EXPECT_EQ(node->text(QAccessible::Name), QString("Storage for the relay"));
  QAccessibleValueInterface* value = node->valueInterface();
  ASSERT_NE(value, nullptr);
  // The size the step shows, in GB.
  const auto shown = [&] { return host_model::diskBoxOf(p.pane->wizard()->limits(), p.pane->wizard()->drive()).shown; };
  const auto gb = [&] { return double(shown()) / 1e9; };
  EXPECT_EQ(node->text(QAccessible::Value).toStdString(), host_model::sizeWords(shown()));
  EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), gb());
  EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), 1.0);  // the smallest step: 1 GB
  EXPECT_GT(value->maximumValue().toDouble(), value->currentValue().toDouble());
  EXPECT_GT(value->minimumStepSize().toDouble(), 0.0);
  // A value between two steps moves one step that way, never none.
  const double before = gb();
  value->setCurrentValue(before - value->minimumStepSize().toDouble() / 2);
  settle(&p.theme);
  EXPECT_LT(gb(), before);
  EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), gb());
  EXPECT_EQ(node->text(QAccessible::Value).toStdString(), host_model::sizeWords(shown()));
  value->setCurrentValue(gb() + 0.001);
  settle(&p.theme);
  EXPECT_DOUBLE_EQ(gb(), before);
  value->setCurrentValue(0);
  settle(&p.theme);
  EXPECT_DOUBLE_EQ(gb(), 1.0);

  for (int i = 0; i < 3; ++i) p.click("host-next");
  ASSERT_EQ(p.shownStep(), 4);
  auto* row = p.find("host-ready-disk");
  ASSERT_NE(row, nullptr);
  node = QAccessible::queryAccessibleInterface(row);
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->text(QAccessible::Name).isEmpty());
  const auto* value2 = row->findChild<QWidget*>(QStringLiteral("row-value"));
  ASSERT_NE(value2, nullptr);
  EXPECT_TRUE(node->text(QAccessible::Description).contains(
      static_cast<const brimsel::TabularText*>(value2)->text()));
  // The painted title is named too.
  auto* title = row->findChild<QWidget*>(QStringLiteral("row-title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(title)->text(QAccessible::Name), node->text(QAccessible::Name));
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
  EXPECT_EQ(static_cast<QLabel*>(p.find("host-reset-day"))->text(), QStringLiteral("Day %1 of the month").arg(day + 2));
  EXPECT_TRUE(pressInPlace("host-wifi", 0.5, true));
  EXPECT_TRUE(p.pane->wizard()->limits().wifiOnly);
}

TEST(HostRelayPaneTest, Screenshots) {
  const QString out = artefacts("wizard");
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
