// The host-relay dashboard as widgets, offscreen, inside the pane over a
// host of the test's own: saving limits (and failing to), Undo and Save
// shown only while the edit differs, Done dropping the edit, the tiles at
// tiny widths, the chart repainting only for a new snapshot, and
// screenshots at the window's widths in both looks.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <stdexcept>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "brimsel/motion/motion_clock.h"
#include "brimsel/components/elided_label.h"
#include "brimsel/components/focus_ring.h"
#include "brimsel/components/pill.h"
#include "brimsel/components/pressable.h"
#include "brimsel/components/segmented_control.h"
#include "brimsel/components/switch.h"
#include "brimsel/components/toast.h"
#include "brimsel/field/text_field.h"
#include "brimsel/motion/motion_value.h"
#include "orvane_relay/artefacts_test_util.h"
#include "orvane_relay/pane_test_util.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_relay/choice_sheet_widget.h"
#include "orvane_relay/host_dashboard_widget.h"
#include "orvane_relay/hover_tip_widget.h"
#include "orvane_relay/host_model/limit_words.h"
#include "orvane_relay/host_relay_pane.h"
#include "orvane_relay/relay_looks.h"
#include "orvane_relay/traffic_chart_widget.h"
#include "orvane_relay/wrap_box.h"

namespace orvane_relay {
namespace {

using talvo_messaging::DriveChoice;
using talvo_messaging::HostLimits;
using talvo_messaging::HostState;
using talvo_messaging::RelayActivity;
using talvo_messaging::RelayEvent;
using talvo_messaging::RelayStats;
using talvo_messaging::UpDown;
using talvo_messaging::ViaKind;

// Milliseconds since the epoch. Place gives it to the dashboard as its clock, so texts worked out
// from times come out the same on any day the tests run.
constexpr std::int64_t kNow = 1'741'348'800'000;  // 2025-03-07, noon UTC

// One snapshot of a relay with traffic. `seed` is added to the current upload and to the upload of
// each minute, while downloads and totals stay put: busyStats(1'000) differs from busyStats() in
// the chart's up line and in the upload tile. Each call makes a new object, so two calls are two
// snapshots even with the same seed.
std::shared_ptr<const RelayStats> busyStats(std::int64_t seed = 0) {
  auto s = std::make_shared<RelayStats>();
  // Forty minutes of the sixty the chart has room for. The products are taken modulo a prime to
  // give an uneven but repeatable line: uploads run from 0 to 22 * 4'000 = 88'000 and downloads
  // from 0 to 28 * 2'500 = 70'000. No other series is filled, so another span of the chart has
  // nothing to draw.
  for (int i = 0; i < 40; ++i) {
    s->minute.push_back({(i * 37 % 23) * 4'000 + seed, (i * 53 % 29) * 2'500});
  }
  s->up = 84'000 + seed;
  s->down = 61'000;
  // Up and down make 8.5 GB, the figure the month tile is checked against. Messages, files and
  // history below come to the same 5.2 + 2.9 + 0.4 = 8.5 GB; keep the two sums equal when changing
  // one.
  s->monthUp = 3'400'000'000;
  s->monthDown = 5'100'000'000;
  // Twenty days of 86'400'000 ms after kNow, which is the "27 Mar 2025" the month tile names.
  s->resets = kNow + 20 * 86'400'000LL;
  s->messages = 5'200'000'000;
  s->files = 2'900'000'000;
  s->history = 400'000'000;
  s->given = 20'000'000'000;
  // The three kinds of stored bytes make 1.2 + 3.3 + 0.08 = 4.58 GB, which the storage tile sets
  // against the 20 GB in `given`.
  s->historyBytes = 1'200'000'000;
  s->filesBytes = 3'300'000'000;
  s->heldBytes = 80'000'000;
  s->trafficByRoom["r1"] = 900'000'000;
  // The room and the circle's own id each hold 450 MB. The limit editors are expected to say "450
  // MB of" for the circle, so the two entries must not be added up to 900 MB there.
  s->diskByRoom["r1"] = 450'000'000;
  s->diskByRoom[std::string(64, 'a')] = 450'000'000;  // the circle's share
  s->driveFree = 210'000'000'000;
  s->driveTotal = 500'000'000'000;
  s->connections = 3;
  return s;
}

// A host that lives in memory. Tests write the facts straight into `f` and then call tell(), since
// a changed field is not announced by itself. Requests are recorded, and each is answered before
// the call returns unless the test asked for the answer to be held back.
class FakeHost final : public PaneHost {
 public:
  talvo_messaging::HostSnapshot f;
  // The log of setLimits, chooseCircle, setOn and runIn in the order they came. Changes of reach
  // and keyring asks are recorded in members of their own and do not show up here.
  std::vector<std::string> calls;
  std::vector<HostLimits> saved;
  // While set, setLimits records the request but neither keeps the limits nor answers. The
  // callback waits in `heldLimits` until the test calls it, with null for success or an exception
  // for a failure.
  bool holdLimits = false;
  std::function<void(std::exception_ptr)> heldLimits;

  // The starting facts: set up, switched on, running, one circle chosen out of two. Only the disk
  // limit is given a value, so the other limits start at their defaults, and a test that picks
  // index 0 of "host-up" is back at the saved value.
  FakeHost() {
    HostLimits l;
    l.disk = 20'000'000'000;
    f.limits = l;
    f.setUp = true;
    f.on = true;
    f.state = HostState::up;
    // Ids are long as in real use, and widget keys carry just the first eight characters: this
    // circle's row is "host-dash-circle-aaaaaaaa". The second circle is left out of `chosen`,
    // which makes it the one that can still be offered.
    f.circles = {{std::string(64, 'a'), "Book club", 6, "", {"r1", "r2"}, true},
                 {"bbbb", "Climbing", 3, "Ines", {}, false}};
    f.chosen = {std::string(64, 'a')};
    f.runningSince = kNow - 26 * 3'600'000LL;
    f.viaLink.kind = ViaKind::stays;
    f.stats = busyStats();
    // Six events, newest first, 25 minutes apart. The dashboard lists four of them, so there have
    // to be more than four here for "host-activity-more" to appear.
    for (int i = 0; i < 6; ++i) {
      f.activity.push_back({kNow - i * 1'500'000LL, i % 2 ? RelayEvent::circleOn : RelayEvent::started,
                                 std::string("Book club")});
    }
  }

  void load(std::function<void()> done) override { done(); }
  // One drive with the same 210 GB free of 500 GB that busyStats() reports, so the two sources
  // agree.
  void drives(std::function<void(std::optional<std::vector<DriveChoice>>)> done) override {
    done(std::vector<DriveChoice>{{"/", "", 500'000'000'000, 210'000'000'000, 0, true}});
  }
  // Hands out the live object, not a copy: what a test writes into `f` can be read at once, before
  // any notice goes out.
  const talvo_messaging::HostSnapshot& facts() const override { return f; }
  void circleRooms(const std::map<std::string, std::set<std::string>>&) override {}
  // The request is logged before the hold is looked at, so a held save still counts as asked for.
  // Otherwise the new limits are kept first, then the caller is answered, then the change is
  // announced: by the time either of them reads facts(), the saved values are there.
  void setLimits(const HostLimits& limits, std::function<void(std::exception_ptr)> done) override {
    calls.push_back("setLimits");
    saved.push_back(limits);
    if (holdLimits) {
      heldLimits = std::move(done);
      return;
    }
    keep(limits);
    done(nullptr);
    changed();
  }
  void keep(const HostLimits& limits) {
    f.limits = limits;
  }
  // Records the wish and leaves `chosen` as it was, so a circle's row is still there after its
  // switch was turned off.
  void chooseCircle(const std::string& room, bool on, const std::string&) override {
    calls.push_back("chooseCircle " + room + (on ? " on" : " off"));
  }
  void setPass(const std::string&, std::function<void(std::exception_ptr)> done) override { done(nullptr); }
  // Answers with success but leaves `on` and `state` alone. A test that wants the paused or
  // resumed look sets both itself and calls tell().
  void setOn(bool on, std::function<void(std::exception_ptr)> done) override {
    calls.push_back(on ? "setOn on" : "setOn off");
    done(nullptr);
  }
  // Does for runIn what `holdLimits` does for setLimits: it keeps a move under way for as long as
  // a test needs to look at it.
  bool holdRunIn = false;
  std::function<void(std::exception_ptr)> heldRunIn;
  void runIn(std::function<void(std::exception_ptr)> done) override {
    calls.push_back("runIn");
    if (holdRunIn) {
      heldRunIn = std::move(done);
      return;
    }
    done(nullptr);
  }
  // Port and via hub of each setReach call as a pair, so a test can see that both arrived in one
  // request.
  std::vector<std::pair<int, std::string>> reaches;
  void setReach(int port, const std::string& via, std::function<void(std::exception_ptr)> done) override {
    reaches.emplace_back(port, via);
    f.port = port;
    f.viaUrl = via;
    done(nullptr);
    changed();
  }
  // Counts the asks, which lets a test tell an ask made by a redraw from one made by a press.
  int keyringAsks = 0;
  void askKeyring() override { ++keyringAsks; }
  // What a host notice or a new snapshot does.
  void tell() { changed(); }
};

using pane_test::settle;

// One window for one test: theme, notices, scroll area, page and pane nested in that order over a
// FakeHost. The raw pointers are handed on as the tree is built and go with it, so nothing here
// deletes them. Once built, the window is shown, settled and set to kNow.
struct Place {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  brimsel::BrimselTheme theme;
  // Notices leave on the kit's clock, which stands still here: under load a
  // test may run longer than a notice lives.
  brimsel::TestClock clock;
  brimsel::BrimselToastProvider* toasts = new brimsel::BrimselToastProvider;
  QScrollArea* scroll = new QScrollArea;
  HostRelayPane* pane = nullptr;

  explicit Place(bool dark = false, int width = 640)
      : theme(loadRelayLooks(), {{"platform", "desktop"}, {"theme", dark ? "dark" : "light"}}) {
    theme.setChild(toasts);
    scroll->setWidgetResizable(true);
    // Without a frame and a sideways bar the page gets the whole width of the window, apart from
    // the room a vertical bar takes, so a test's `width` stays close to what the layout has to
    // work with.
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pane = new HostRelayPane(host);
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    // The 32 px at the bottom are counted on elsewhere: fitHeight() adds them below the dashboard,
    // and the test for blank space below the page allows for them.
    l->setContentsMargins(24, 24, 24, 32);
    l->addWidget(pane);
    scroll->setWidget(page);
    toasts->setChild(scroll);
    pane_test::paintGround(scroll);
    theme.resize(width, 900);
    theme.show();
    settle(&theme);
    // The first drawing has already happened by the real clock, so the dashboard is drawn again
    // after the clock is set. Without refresh() the texts would still tell the time of the run. A
    // pane that opens on another screen has no dashboard, and then there is nothing to set.
    if (auto* d = dash()) {
      d->setClock([] { return kNow; });
      d->refresh();
      settle(&theme);
    }
  }

  // Looks the dashboard up each time instead of keeping a pointer, because the pane can swap it
  // for another screen. Null while the pane shows something else, such as the wizard.
  HostDashboardWidget* dash() const {
    return dynamic_cast<HostDashboardWidget*>(pane->findChild<QWidget*>(QStringLiteral("host-dashboard")));
  }
  QWidget* find(const char* key) const { return pane_test::find(pane, key); }
  brimsel::BrimselPressable* button(const char* key) const { return pane_test::button(pane, key); }
  // Sized and active, as the window a user works in by keyboard.
  void activeAt(int width, int height) {
    theme.resize(width, height);
    theme.activateWindow();
    // Qt reports a focus widget only for an active window, so the tests by keyboard wait here
    // first. A failed ASSERT ends this helper and not the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&theme, 10'000));
    settle(&theme);
  }
  void click(const char* key) {
    auto* b = button(key);
    ASSERT_NE(b, nullptr) << key;
    // A mouse click needs the button where a user could press it. The settle that follows lets the
    // scrolling and its layout finish before the button's centre is taken.
    scroll->ensureWidgetVisible(b);
    settle(&theme);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle(&theme);
  }
  // Picks the option at `index` of a segmented control.
  void pick(const char* key, int index) {
    auto* seg = pane->findChild<brimsel::BrimselSegmentedControl*>(QString::fromLatin1(key));
    ASSERT_NE(seg, nullptr) << key;
    // `index` counts from 0 and must be within the control's segments. The segment itself is
    // scrolled to and clicked, so the choice is made the way a user makes it and not by setting a
    // value.
    auto* node = seg->segments().at(index);
    scroll->ensureWidgetVisible(node);
    settle(&theme);
    QTest::mouseClick(node, Qt::LeftButton, {}, node->rect().center());
    settle(&theme);
  }
  QString selected(const char* key) const {
    auto* seg = pane->findChild<brimsel::BrimselSegmentedControl*>(QString::fromLatin1(key));
    // A control that is absent gives an empty string, the same as one with nothing selected. A
    // test for "0" therefore also proves that the control is there.
    return seg ? seg->selected() : QString();
  }
  QStringList notices() const { return toasts->host()->notices(); }
  // Tall enough for the whole page, as a screenshot wants it.
  void fitHeight() {
    // Measured in two steps. At 3000 px the page can lay out in full; the dashboard's lower edge
    // is then read in page coordinates, and the window shrinks to that edge plus the 32 px margin,
    // but not below 720. A lower edge at 1500 gives a window 1532 high.
    theme.resize(theme.width(), 3000);
    settle(&theme);
    const int bottom = dash()->mapTo(scroll->widget(), QPoint(0, dash()->height())).y();
    theme.resize(theme.width(), std::max(720, bottom + 32));
    scroll->verticalScrollBar()->setValue(0);
    settle(&theme);
  }
};

// The rate at index 2 of the choices, counted from 0, and so the value that pick("host-up", 2) is
// expected to select.
const std::int64_t kSecondUp = host_model::rateChoices().at(2);

TEST(HostDashboardTest, ShowsItsSectionsOnceSetUp) {
  Place p;
  ASSERT_NE(p.dash(), nullptr);
  for (const char* key : {"host-hero", "host-pause", "host-health-link", "host-health-reach", "host-health-disk",
                          "host-month-used", "host-storage-used", "host-hops-now", "host-chart", "host-span",
                          "host-dash-circle-aaaaaaaa", "host-offer-more", "host-direct-when-down", "host-limits-edit",
                          "host-activity-0", "host-activity-3", "host-activity-more", "host-reach-more"}) {
    EXPECT_NE(p.find(key), nullptr) << key;
  }
  // The fake has six events, so a fifth row would mean that the list no longer stops at four.
  EXPECT_EQ(p.find("host-activity-4"), nullptr);
  EXPECT_EQ(p.find("host-limits-save"), nullptr);
  // The tiles and chips say what the snapshot holds.
  EXPECT_EQ(p.find("host-month-used")->accessibleName(), QString("This month 8.5 GB, Starts again on 27 Mar 2025"));
  EXPECT_EQ(p.find("host-health-disk")->accessibleName(), QString("210 GB free: 210 GB free of 500 GB"));
  auto* top = p.dash()->traffic()->chart()->caption();
  // The highest of all the minutes, up or down: 22 * 4'000 = 88'000 of upload beats the best
  // download of 70'000.
  EXPECT_EQ(top->text(), QString::fromStdString("Top " + host_model::rateWords(88'000)));
}

TEST(HostDashboardTest, TilesAreFoundByNameAndTheirBarsReadAsProgressBars) {
  Place p;
  for (const char* key : {"host-upload-now", "host-download-now", "host-month-used", "host-storage-used",
                          "host-connected", "host-hops-now"}) {
    EXPECT_NE(p.find(key), nullptr) << key;
  }
  // Stored 4.58 GB of 20 GB given.
  QAccessibleInterface* storage = QAccessible::queryAccessibleInterface(p.find("host-storage-used"));
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->role(), QAccessible::ProgressBar);
  ASSERT_NE(storage->valueInterface(), nullptr);
  // 4.58 of 20 is 22.9 percent, so the bar must round to 23; cutting off the fraction would give
  // 22.
  EXPECT_EQ(storage->valueInterface()->currentValue().toInt(), 23);
  EXPECT_EQ(storage->valueInterface()->maximumValue().toInt(), 100);
  // Without a monthly cap the month has no bar.
  QAccessibleInterface* month = QAccessible::queryAccessibleInterface(p.find("host-month-used"));
  EXPECT_NE(month->role(), QAccessible::ProgressBar);
  // The role and the value go together. A tile that kept a value interface without having a bar
  // would have a screen reader announce a share of nothing.
  EXPECT_EQ(month->valueInterface(), nullptr);
  // Section titles are headings.
  QStringList headings;
  for (QLabel* title : p.pane->findChildren<QLabel*>(QStringLiteral("section-title"))) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(title);
    // A title counts only if assistive technology sees it as a heading. One that is drawn like a
    // heading but has another role is left out of the list, and the check below then fails.
    if (i && i->role() == QAccessible::Heading) headings << i->text(QAccessible::Name);
  }
  EXPECT_TRUE(headings.contains("Circles") && headings.contains("Limits") && headings.contains("Activity"))
      << headings.join(", ").toStdString();
}

TEST(HostDashboardTest, ALongStatusLineWrapsWhole) {
  Place p(false, 420);
  p.host->f.problem = "The local network door is shut: port 7787 is taken on this computer by another program.";
  p.host->tell();
  settle(&p.theme);
  auto* status = p.find("host-hero")->findChild<QLabel*>(QStringLiteral("hero-status"));
  ASSERT_NE(status, nullptr);
  // The label must hold the entire sentence: a line cut to fit would have another text, even if it
  // looked tidy.
  EXPECT_EQ(status->text().toStdString(), *p.host->f.problem);
  // The new height reaches the page a layout pass per level: wait for it.
  const auto whole = [&] {
    // Two ways to be whole: the words fit on one line, or the label wraps and is at least as high
    // as its text needs at the present width. Wrapping alone is not enough, since a label that has
    // not been given its new height yet cuts off its lower lines.
    const bool fits = QFontMetrics(status->font()).horizontalAdvance(status->text()) <= status->width();
    return fits || (status->wordWrap() && status->height() >= status->heightForWidth(status->width()));
  };
  EXPECT_TRUE(QTest::qWaitFor(whole, 10'000))
      << status->width() << " wide, " << status->height() << " high, wraps " << status->wordWrap();
}

// Whether `w` shows inside the scroll area's viewport.
bool inView(QScrollArea* scroll, QWidget* w) {
  // mapTo() works only towards an ancestor, so `w` has to be inside the scroll area. The centre
  // decides: a control cut off at its edge still counts as in view, one with more than half of it
  // outside does not.
  const QRect seen(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
  return scroll->viewport()->rect().contains(seen.center());
}

// By keyboard, focus stays where the eyes are: after Edit the control it
// lands on is in view (an arrow key never changes a limit out of sight),
// and after Pause so is the Resume it becomes.
TEST(HostDashboardTest, FocusIsScrolledIntoViewAfterEditAndPause) {
  Place p;
  // At 420 px the window is much shorter than the page, so a focus that was not followed by
  // scrolling would be out of sight.
  p.activeAt(640, 420);
  auto* edit = p.button("host-limits-edit");
  ASSERT_NE(edit, nullptr);
  p.scroll->ensureWidgetVisible(edit);
  settle(&p.theme);
  edit->setFocus(Qt::TabFocusReason);
  // Space on the focused button is the keyboard's press. The mouse helper would not do here,
  // because it scrolls by itself.
  QTest::keyClick(edit, Qt::Key_Space);
  settle(&p.theme);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(p.find("host-limit-editors")->isAncestorOf(focus));
  EXPECT_TRUE(inView(p.scroll, focus)) << focus->objectName().toStdString();

  // Pause from the top: the button made anew as Resume keeps focus, in view.
  p.scroll->verticalScrollBar()->setValue(0);
  settle(&p.theme);
  auto* pause = p.button("host-pause");
  pause->setFocus(Qt::TabFocusReason);
  QTest::keyClick(pause, Qt::Key_Space);
  // The press only reached the fake's log, so the test plays the host's part: it turns the relay
  // off and announces it, which is what makes the top be drawn again.
  p.host->f.state = HostState::off;
  p.host->f.on = false;
  p.host->tell();
  settle(&p.theme);
  focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  // The button is looked up anew, as the one from before may be gone. Being equal to it shows that
  // focus moved over to the new button and did not fall back to the window.
  EXPECT_EQ(focus, p.button("host-pause"));
  EXPECT_TRUE(inView(p.scroll, focus));
}

// Tab walks the dashboard in the order it is drawn, top to bottom, and
// keeps that order once sections are made anew.
TEST(HostDashboardTest, TabFollowsTheDrawingAcrossRedraws) {
  Place p;
  p.activeAt(900, 2400);
  // Presses Tab from "host-pause" and notes each stop until focus returns to the start, leaves the
  // pane or is lost. The limit of 80 presses ends a walk that circles among other controls without
  // coming back to the first.
  auto walk = [&] {
    std::vector<QWidget*> order;
    QWidget* first = p.button("host-pause");
    first->setFocus(Qt::TabFocusReason);
    order.push_back(first);
    for (int i = 0; i < 80; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      if (!now || now == first || !p.pane->isAncestorOf(now)) break;
      order.push_back(now);
    }
    return order;
  };
  auto drawnInOrder = [&](const std::vector<QWidget*>& order) {
    // Compares neighbours only, which is enough: if each pair is in order, the walk is. The next
    // stop must begin more than half the previous one's height lower, or be in the same row and
    // further right. With a height of 40, going from y 100 to 125 is a new row, while 100 to 110
    // is the same row and needs a larger x.
    for (std::size_t i = 1; i < order.size(); ++i) {
      const QPoint a = order[i - 1]->mapTo(p.pane, QPoint(0, 0)), b = order[i]->mapTo(p.pane, QPoint(0, 0));
      const int h = order[i - 1]->height();
      if (!(b.y() > a.y() + h / 2 || (std::abs(b.y() - a.y()) <= h / 2 && b.x() > a.x()))) {
        // Built only on a failure: every stop with its parent and its y, so that the whole walk
        // can be read and not just the pair that broke it.
        std::string all;
        for (QWidget* w : order) {
          all += w->objectName().toStdString() + "(" + w->parentWidget()->objectName().toStdString() + "@" +
                 std::to_string(w->mapTo(p.pane, QPoint(0, 0)).y()) + ") ";
        }
        return testing::AssertionFailure() << order[i - 1]->objectName().toStdString() << " then "
                                           << order[i]->objectName().toStdString() << ": " << all;
      }
    }
    return testing::AssertionSuccess();
  };
  const auto before = walk();
  // A walk with a single stop would count as drawn in order, so the order says something only once
  // there are enough stops.
  EXPECT_GT(before.size(), 5u);
  EXPECT_TRUE(drawnInOrder(before));
  // Sections made anew: a new state, circles, reach opened.
  p.host->f.problem = "Devices on this network can't reach it: port 7787 is taken.";
  // The circle goes now and comes back further down, with the reach section opened in between. The
  // second walk therefore crosses parts redrawn in different rounds, where an order taken from
  // when the parts were made would show.
  p.host->f.chosen.clear();
  p.host->tell();
  settle(&p.theme);
  p.click("host-reach-more");
  p.host->f.problem.reset();
  p.host->f.chosen = {std::string(64, 'a')};
  p.host->tell();
  settle(&p.theme);
  EXPECT_TRUE(drawnInOrder(walk()));
}

// Running without a pass phrase: the state line says anyone on this network
// can use it, and "Set its pass phrase" is offered; a keyring that stayed
// locked is asked again only from its own row.
TEST(HostDashboardTest, AnOpenRelaySaysSoAndOffersAPhrase) {
  // Each look gets a window and a host of its own, so nothing set for the light one carries over
  // into the dark one.
  for (bool dark : {false, true}) {
    Place p(dark);
    p.host->f.hasPass = false;
    p.host->tell();
    settle(&p.theme);
    auto* status = p.find("host-hero")->findChild<QLabel*>(QStringLiteral("hero-status"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text().toStdString(), host_model::kOpenWords);
    ASSERT_NE(p.find("host-set-pass"), nullptr);
    // Saving a picture does not make missing folders, so the folder is made first; mkpath() is
    // content when it already exists.
    QDir().mkpath(artefacts("dashboard"));
    p.theme.grab().save(artefacts("dashboard") + QStringLiteral("/dashboard-open-%1.png").arg(dark ? "dark" : "light"));
  }
  Place p;
  p.host->f.passUnread = true;
  p.host->f.passLocked = true;
  p.host->f.problem = "It lets nobody in: its pass phrase is in this computer's keyring, which stays locked.";
  p.host->tell();
  settle(&p.theme);
  // Showing the locked state must not ask by itself; the single ask counted below comes from the
  // press.
  EXPECT_EQ(p.host->keyringAsks, 0);
  p.click("host-pass-ask");
  EXPECT_EQ(p.host->keyringAsks, 1);
}

// The port and the via hub are changed in the window, under "How it's
// reached", with the restart it causes said beside the button.
TEST(HostDashboardTest, ThePortAndViaHubAreChangedUnderHowItsReached) {
  for (bool dark : {false, true}) {
  Place p(dark);
  p.host->f.port = 7787;
  p.host->f.viaUrl = "";
  p.host->f.viaSet = false;
  p.host->tell();
  settle(&p.theme);
  p.click("host-reach-more");
  auto* port = p.pane->findChild<brimsel::BrimselFieldCore*>(QStringLiteral("host-reach-port"));
  auto* via = p.pane->findChild<brimsel::BrimselFieldCore*>(QStringLiteral("host-reach-via"));
  ASSERT_NE(port, nullptr);
  ASSERT_NE(via, nullptr);
  EXPECT_EQ(port->editor()->text(), QString("7787"));
  EXPECT_EQ(port->editor()->accessibleName(), QString("Port on this network"));
  ASSERT_NE(p.find("host-reach-restart"), nullptr);
  // The old port is selected so that typing replaces it; otherwise the new digits would be added
  // to 7787.
  port->editor()->selectAll();
  QTest::keyClicks(port->editor(), "7790");
  QTest::keyClicks(via->editor(), "wss://hub.example/hub");
  // Brings the button and the restart words near it into the picture; the click below would scroll
  // there anyway.
  p.scroll->ensureWidgetVisible(p.find("host-reach-save"));
  settle(&p.theme);
  QDir().mkpath(artefacts("dashboard"));
  p.theme.grab().save(artefacts("dashboard") + QStringLiteral("/dashboard-reach-edit-%1.png").arg(dark ? "dark" : "light"));
  p.click("host-reach-save");
  // One request with both values: two requests would mean two changes of reach for one press.
  ASSERT_EQ(p.host->reaches.size(), 1u);
  EXPECT_EQ(p.host->reaches[0], (std::pair<int, std::string>{7790, "wss://hub.example/hub"}));
  EXPECT_EQ(p.notices().back(), QString("Kept: port 7790 on this network"));
  }
}

// The row says whether it is open, as assistive technology reads it.
TEST(HostDashboardTest, HowItsReachedOpensAndCloses) {
  Place p;
  auto expanded = [&] {
    // Asked of the button as it is at this moment, since opening or closing the row may have it
    // made anew. `expandable` is checked as well, because `expanded` tells assistive technology
    // nothing without it.
    QAccessible::State s = QAccessible::queryAccessibleInterface(p.button("host-reach-more"))->state();
    EXPECT_TRUE(s.expandable);
    return bool(s.expanded);
  };
  EXPECT_EQ(p.find("host-reach-lan"), nullptr);
  EXPECT_FALSE(expanded());
  p.click("host-reach-more");
  EXPECT_NE(p.find("host-reach-lan"), nullptr);
  EXPECT_NE(p.find("host-reach-direct"), nullptr);
  EXPECT_TRUE(expanded());
  p.click("host-reach-more");
  EXPECT_EQ(p.find("host-reach-lan"), nullptr);
  EXPECT_FALSE(expanded());
}

TEST(HostDashboardTest, SavingKeepsTheLimitsClosesTheEditorsAndSaysSo) {
  Place p;
  p.click("host-limits-edit");
  ASSERT_NE(p.find("host-disk-box"), nullptr);
  ASSERT_NE(p.find("host-up"), nullptr);
  EXPECT_EQ(p.find("host-limits-save"), nullptr);
  // The share shows what the circle keeps now.
  auto* share = dynamic_cast<brimsel::TabularText*>(p.find("host-share-size-aaaaaaaa"));
  ASSERT_NE(share, nullptr);
  // The size of the circle's own entry in `diskByRoom`, ahead of what it may use.
  EXPECT_TRUE(share->text().startsWith("450 MB of ")) << share->text().toStdString();
  p.pick("host-up", 2);
  ASSERT_NE(p.find("host-limits-save"), nullptr);
  ASSERT_NE(p.find("host-limits-undo"), nullptr);
  p.click("host-limits-save");
  // The fake keeps, answers and announces within the press, so everything from here on can be
  // checked without waiting for a host.
  ASSERT_EQ(p.host->saved.size(), 1u);
  EXPECT_EQ(p.host->saved[0].up, kSecondUp);
  EXPECT_EQ(p.notices(), QStringList{"Its new limits are in place"});
  EXPECT_EQ(p.find("host-disk-box"), nullptr);
  EXPECT_EQ(p.find("host-limits-save"), nullptr);
  EXPECT_FALSE(p.dash()->model().pending());
  // The chips show the saved limits.
  EXPECT_NE(p.find("host-limit-chips")->findChild<QWidget*>(), nullptr);
  // The chip's place among the others is left open: one whose value reads as the saved rate is
  // enough.
  bool shown = false;
  for (auto* w : p.find("host-limit-chips")->findChildren<QWidget*>()) {
    auto* c = dynamic_cast<KindChipWidget*>(w);
    if (c && c->chip().value == host_model::rateWords(kSecondUp)) shown = true;
  }
  EXPECT_TRUE(shown);
}

// Closing the editors gives their room back: no blank page below the end.
TEST(HostDashboardTest, SavingAtTheBottomLeavesNoBlankPageBelow) {
  Place p;
  p.click("host-limits-edit");
  p.pick("host-month", 2);
  // From the very bottom, the shrinking page has to pull the scroll position back with it; from
  // the top, leftover height could go unnoticed.
  p.scroll->verticalScrollBar()->setValue(p.scroll->verticalScrollBar()->maximum());
  settle(&p.theme);
  p.click("host-limits-save");
  ASSERT_EQ(p.find("host-disk-box"), nullptr);
  // What lies between the dashboard's lower edge and the end of the page. The page's margin
  // accounts for 32 px, so the limit of 40 leaves 8 px to spare. It is measured again on each try,
  // because the height settles over several layout passes.
  const auto blank = [&] {
    const int bottom = p.dash()->mapTo(p.scroll->widget(), QPoint(0, p.dash()->height())).y();
    return p.scroll->widget()->height() - bottom;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return blank() <= 40; }, 5'000)) << blank() << " px below the dashboard";
}

TEST(HostDashboardTest, AFailedSaveDropsTheEditButKeepsTheEditorsOpen) {
  Place p;
  // Set before the press, so that the save is still unanswered when the click returns and the test
  // decides how it ends.
  p.host->holdLimits = true;
  p.click("host-limits-edit");
  p.pick("host-up", 2);
  EXPECT_EQ(p.selected("host-up"), QString::number(kSecondUp));
  p.click("host-limits-save");
  ASSERT_TRUE(bool(p.host->heldLimits));
  // Taken out of the fake and called once, as a host would answer later. The text of the exception
  // is what the notice shows.
  auto held = std::move(p.host->heldLimits);
  held(std::make_exception_ptr(std::runtime_error("Its limits couldn't be kept: disk full")));
  settle(&p.theme);
  EXPECT_EQ(p.notices(), QStringList{"Its limits couldn't be kept: disk full"});
  EXPECT_FALSE(p.dash()->model().pending());
  // Only the edit is dropped. Closing the editors as well would make the user open them again to
  // have another try.
  EXPECT_TRUE(p.dash()->model().editing());
  ASSERT_NE(p.find("host-disk-box"), nullptr);
  // The editors show the saved limits again, with nothing to save.
  EXPECT_EQ(p.selected("host-up"), QString("0"));
  EXPECT_EQ(p.find("host-limits-save"), nullptr);
  EXPECT_EQ(p.find("host-limits-undo"), nullptr);
}

TEST(HostDashboardTest, UndoAndSaveShowOnlyWhileTheEditDiffers) {
  Place p;
  p.click("host-limits-edit");
  EXPECT_EQ(p.find("host-limits-save"), nullptr);
  p.pick("host-up", 2);
  EXPECT_NE(p.find("host-limits-save"), nullptr);
  // Back to the saved value: equal by value, so nothing to save.
  p.pick("host-up", 0);
  // An edit exists as soon as something was picked, even if it has come back to the saved value.
  // Whether Undo and Save show depends on comparing values, so pending() cannot stand in for that.
  EXPECT_TRUE(p.dash()->model().pending());
  EXPECT_EQ(p.find("host-limits-save"), nullptr);
  EXPECT_EQ(p.find("host-limits-undo"), nullptr);
  p.pick("host-month", 2);
  ASSERT_NE(p.find("host-limits-undo"), nullptr);
  p.click("host-limits-undo");
  // Undo goes one step further than picking the old value by hand: the edit itself is gone.
  EXPECT_FALSE(p.dash()->model().pending());
  EXPECT_EQ(p.find("host-limits-save"), nullptr);
  EXPECT_EQ(p.selected("host-month"), QString("0"));
  EXPECT_TRUE(p.host->saved.empty());
}

TEST(HostDashboardTest, DoneKeepsTheEditAndEscapeLeavesWithoutKeeping) {
  Place p;
  // Without an active window there would be no focus widget, and this test follows the focus in
  // and out of the editors.
  p.theme.activateWindow();
  p.click("host-limits-edit");
  // Focus moves into the editors that opened, not to the page's top.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_TRUE(p.find("host-limit-editors")->isAncestorOf(QApplication::focusWidget()));
  p.pick("host-up", 2);
  auto* edit = p.button("host-limits-edit");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->semanticLabel(), QString("Done"));
  // The same button under the same key, now labelled "Done". It saves the changed upload rate at
  // once; a change that needs a restart is asked about first, as the test for the restart question
  // shows.
  p.click("host-limits-edit");
  ASSERT_EQ(p.host->saved.size(), 1u);
  EXPECT_EQ(p.host->saved[0].up, kSecondUp);
  EXPECT_EQ(p.notices(), QStringList{"Its new limits are in place"});
  EXPECT_FALSE(p.dash()->model().editing());
  EXPECT_EQ(p.find("host-disk-box"), nullptr);
  // Focus is back on "Edit", not at the top of the page.
  QWidget* focus = QApplication::focusWidget();
  QWidget* editButton = p.find("host-limits-edit");
  // Focus may sit on the button itself, on a part inside it or on something that wraps it. All
  // three bring the user back to "Edit".
  EXPECT_TRUE(focus && editButton &&
              (focus == editButton || editButton->isAncestorOf(focus) || focus->isAncestorOf(editButton)))
      << (focus ? focus->objectName().toStdString() : "nothing");

  // Escape: nothing kept, and it says so.
  p.click("host-limits-edit");
  p.pick("host-month", 2);
  QWidget* at = QApplication::focusWidget();
  ASSERT_NE(at, nullptr);
  // Sent to whichever control has focus after the pick, so the key has to find its way from inside
  // the editors to the dashboard.
  QTest::keyClick(at, Qt::Key_Escape);
  settle(&p.theme);
  // Still the one save that "Done" made above.
  EXPECT_EQ(p.host->saved.size(), 1u);
  EXPECT_FALSE(p.dash()->model().editing());
  EXPECT_FALSE(p.dash()->model().pending());
  // The last notice is looked at, not the whole list: the kit's clock stands still, so the one
  // about the saved limits is still showing.
  EXPECT_EQ(p.notices().back(), QString("Limits left as they were"));
}

TEST(HostDashboardTest, AnEditedLimitLeavesItsControlAndTheScrollInPlace) {
  Place p;
  p.theme.resize(640, 600);
  settle(&p.theme);
  p.click("host-limits-edit");
  // Each press below changes the edit and so has the dashboard updated. Dragging a slider works
  // only if the control under the pointer survives that and the page does not jump.
  EXPECT_TRUE(pane_test::pressInPlace(p.pane, p.scroll, "host-disk", 0.2));
  EXPECT_TRUE(p.dash()->model().pending());
  EXPECT_TRUE(pane_test::pressInPlace(p.pane, p.scroll, "host-share-aaaaaaaa-slider", 0.8));
  p.pick("host-month", 2);
  EXPECT_TRUE(pane_test::pressInPlace(p.pane, p.scroll, "host-reset-later", 0.5));
  EXPECT_TRUE(pane_test::pressInPlace(p.pane, p.scroll, "host-wifi", 0.5, true));
  // Copied after the last press, so that it holds all the changes together. The label is compared
  // with the day in this copy and not with a fixed number, which keeps the test free of where
  // exactly on the slider the press landed.
  const HostLimits shown = *p.dash()->view().limits.shown;
  EXPECT_TRUE(shown.wifiOnly);
  EXPECT_EQ(static_cast<QLabel*>(p.find("host-reset-day"))->text(), QStringLiteral("Day %1 of the month").arg(shown.resetDay));
}

// Its door shut and no via hub: the state word says nobody can reach it,
// a heading, with the problem below; looked at light and dark.
TEST(HostDashboardTest, NobodyCanReachItIsTheStateWord) {
  for (bool dark : {false, true}) {
    Place p(dark);
    // `state` is still `up` from the fake's start: the relay runs, and the words come from the
    // shut door together with the missing via hub.
    p.host->f.doorShut = true;
    p.host->f.viaSet = false;
    p.host->f.problem = "Devices on this network can't reach it: port 7787 is taken by another program on this "
                        "device. It is tried again every few seconds; or choose another port under \"How it's "
                        "reached\".";
    p.host->tell();
    settle(&p.theme);
    auto* title = p.find("host-hero")->findChild<QWidget*>(QStringLiteral("hero-title"));
    ASSERT_NE(title, nullptr);
    QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(title);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->role(), QAccessible::Heading);
    EXPECT_EQ(heading->text(QAccessible::Name), QString("Nobody can reach it"));
    QDir().mkpath(artefacts("dashboard"));
    p.theme.grab().save(artefacts("dashboard") + QStringLiteral("/dashboard-unreachable-%1.png").arg(dark ? "dark" : "light"));
  }
}

// A new storage size while it runs: the restart and who reconnects are said
// beside "Save limits" before the press; light and dark, looked at.
TEST(HostDashboardTest, ARestartIsSaidBesideSaveLimits) {
  for (bool dark : {false, true}) {
    Place p(dark);
    p.theme.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&p.theme, 10'000));
    p.click("host-limits-edit");
    // Looked for before the change too, so that the note is known to come from the new size and
    // not from opening the editors.
    EXPECT_EQ(p.find("host-limits-restart"), nullptr);
    EXPECT_TRUE(pane_test::pressInPlace(p.pane, p.scroll, "host-disk", 0.2));
    settle(&p.theme);
    auto* note = qobject_cast<QLabel*>(p.find("host-limits-restart"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->text().startsWith("Saving restarts the relay at once")) << note->text().toStdString();
    p.scroll->ensureWidgetVisible(p.find("host-limits-save"));
    settle(&p.theme);
    QDir().mkpath(artefacts("dashboard"));
    p.theme.grab().save(artefacts("dashboard") + QStringLiteral("/dashboard-restart-note-%1.png").arg(dark ? "dark" : "light"));
    // "Done" at the top, far from those words, asks first: "Keep editing"
    // keeps nothing, the other keeps them and restarts.
    p.click("host-limits-edit");
    // The press on "Done" has only raised the question so far; nothing may reach the host before
    // it is answered.
    EXPECT_TRUE(p.host->saved.empty());
    // The sheet is looked for from the theme and not from the pane, because it lies over the
    // window's content. Its buttons are named after their choice, here the one that saves and
    // restarts.
    auto* restart = p.theme.findChild<brimsel::BrimselPressable*>(
        QString::fromStdString(std::string("choice-") + host_model::kRestartKeep));
    ASSERT_NE(restart, nullptr);
    // The sheet takes focus, and shows where it is.
    EXPECT_EQ(QApplication::focusWidget(), restart);
    auto* ring = restart->findChild<brimsel::BrimselFocusRing*>();
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->visible());
    p.theme.grab().save(artefacts("dashboard") + QStringLiteral("/dashboard-restart-question-%1.png").arg(dark ? "dark" : "light"));
    auto* stay = p.theme.findChild<brimsel::BrimselPressable*>(
        QString::fromStdString(std::string("choice-") + host_model::kRestartStay));
    ASSERT_NE(stay, nullptr);
    QTest::mouseClick(stay, Qt::LeftButton, {}, stay->rect().center());
    settle(&p.theme);
    // Staying leads back to the open editors with the edit intact, which is why "Done" can be
    // pressed again below and raise the same question.
    EXPECT_TRUE(p.host->saved.empty());
    EXPECT_TRUE(p.dash()->model().editing());
    p.click("host-limits-edit");
    // Looked up again because this is the second sheet; the pointer from the first may no longer
    // be good.
    restart = p.theme.findChild<brimsel::BrimselPressable*>(
        QString::fromStdString(std::string("choice-") + host_model::kRestartKeep));
    ASSERT_NE(restart, nullptr);
    QTest::mouseClick(restart, Qt::LeftButton, {}, restart->rect().center());
    settle(&p.theme);
    EXPECT_EQ(p.host->saved.size(), 1u);
    EXPECT_FALSE(p.dash()->model().editing());
  }
}

TEST(HostDashboardTest, ALongCircleNameEndsInAnEllipsisAndItsPillKeepsItsWidth) {
  for (bool dark : {false, true}) {
  Place p(dark);
  // 18 letters and spaces and then 77 times the same letter, 95 in all, with no place to break in
  // the long part: far more than the row can show.
  const std::string name = "Neighbours of the " + std::string(77, 'n');
  p.host->f.circles[0].name = name;
  p.host->tell();
  settle(&p.theme);
  QWidget* row = p.find("host-dash-circle-aaaaaaaa");
  ASSERT_NE(row, nullptr);
  p.scroll->ensureWidgetVisible(row);
  settle(&p.theme);
  QDir().mkpath(artefacts("dashboard"));
  p.theme.grab().save(artefacts("dashboard") + QStringLiteral("/dashboard-long-name-%1.png").arg(dark ? "dark" : "light"));
  ASSERT_NE(row, nullptr);
  auto* title = row->findChild<brimsel::ElidedLabel*>();
  brimsel::BrimselPill* pill = nullptr;
  // Goes through all the row's widgets and casts each one. Inside the loop `p` is the pill and not
  // the Place.
  for (QWidget* w : row->findChildren<QWidget*>()) {
    if (auto* p = dynamic_cast<brimsel::BrimselPill*>(w)) pill = p;
  }
  ASSERT_NE(title, nullptr);
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(title->elided());
  EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << title->text().toStdString();
  // The cut is for the eye only: assistive technology still gets the full name.
  EXPECT_EQ(title->accessibleName(), QString::fromStdString(name));
  // The name has to give way first. A pill narrower than its hint would cut its own word.
  EXPECT_GE(pill->width(), pill->sizeHint().width());
  // Both within the row.
  EXPECT_LE(pill->mapTo(row, QPoint(pill->width(), 0)).x(), row->width());
  }
}

TEST(HostDashboardTest, TilesTakeSixThreeOrTwoColumnsAndNeverANegativeWidth) {
  Place p;
  WrapBox* grid = p.dash()->tileGrid();
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->items().size(), 6u);
  struct Case {
    int width, columns;
  };
  // 560 and 559 stand on either side of the step from three columns to two. The last two widths
  // leave less room than tiles and gaps would need, and there two columns must still hold.
  for (const Case& c : {Case{900, 6}, Case{560, 3}, Case{559, 2}, Case{4, 2}, Case{0, 2}}) {
    // A minimum width would stop resize() from going below it, and the narrow cases would then
    // test a wider grid. The size is set directly, with no settling in between, so the page's
    // layout has no turn in which to set it back.
    grid->setMinimumWidth(0);
    grid->resize(c.width, grid->heightForWidth(c.width));
    EXPECT_EQ(grid->columns(), c.columns) << c.width;
    int onFirstRow = 0;
    for (QWidget* t : grid->items()) {
      // Taking the gaps off a width of 4 or 0 could leave a column with less than nothing.
      EXPECT_GE(t->width(), 0) << c.width;
      // Counting the tiles at the top edge checks what was really laid out, apart from what
      // columns() says.
      if (t->y() == 0) ++onFirstRow;
    }
    EXPECT_EQ(onFirstRow, c.columns) << c.width;
  }
}

TEST(HostDashboardTest, TheChartRepaintsOnlyForANewSnapshot) {
  Place p;
  ChartCanvas* canvas = p.dash()->traffic()->chart()->canvas();
  const int before = canvas->repaints();
  // A notice with the same snapshot: nothing to paint again.
  p.host->tell();
  settle(&p.theme);
  EXPECT_EQ(canvas->repaints(), before);
  // A new object with 1'000 more upload: the tile goes from 84'000 to 85'000, and the chart has
  // another line to draw.
  p.host->f.stats = busyStats(1'000);
  p.host->tell();
  settle(&p.theme);
  // Exactly one more: a second repaint for the same snapshot would be wasted work each time the
  // relay reports.
  EXPECT_EQ(canvas->repaints(), before + 1);
  // The new snapshot reached the tiles too.
  EXPECT_TRUE(p.find("host-upload-now")->accessibleName().startsWith(
      QString::fromStdString("Upload " + host_model::rateWords(85'000))));
  // Another span is another series.
  p.pick("host-span", 1);
  // Changing the span has to repaint although the snapshot is the same, so the canvas cannot go by
  // the snapshot alone.
  EXPECT_EQ(canvas->repaints(), before + 2);
  // busyStats() fills the minutes and no other series, so the other span has no traffic to name a
  // top for.
  EXPECT_EQ(p.dash()->traffic()->chart()->caption()->text(), QString("Quiet"));
}

TEST(HostDashboardTest, TheChartDrawsGridAreaAndLinesInThatOrder) {
  // Rules, then the area at 0.12 of the up colour, then the up and down
  // lines; the newest point on the right edge.
  host_model::ChartPaint paint;
  paint.points = host_model::ChartPoints(busyStats(), host_model::TrafficView::minute);
  QImage img(600, 128, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  {
    // The block ends the painter before the pixels are read.
    QPainter painter(&img);
    paintChart(painter, paint, QSizeF(600, 128), {QColor(200, 200, 200), QColor(0, 0, 255), QColor(255, 0, 0)});
  }
  // Left of the first of 40 points of 60 is only the grid.
  const int firstX = int(20.0 / 59 * 600);
  for (int y = 0; y < 128; ++y) {
    const QColor c = img.pixelColor(firstX / 2, y);
    EXPECT_TRUE(c == Qt::white || c.red() == c.green()) << y;
  }
  bool blue = false, red = false;
  for (int y = 0; y < 128; ++y) {
    // Every third column is enough to meet lines that run across the whole right part; starting 2
    // px in stays clear of the first point's rounded end.
    for (int x = firstX + 2; x < 600; x += 3) {
      const QColor c = img.pixelColor(x, y);
      // The area has the same blue, but at 0.12 over white its red stays near 224. A red below 60
      // can therefore come only from the line itself.
      if (c.blue() > 200 && c.red() < 60) blue = true;
      if (c.red() > 200 && c.blue() < 60) red = true;
    }
  }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(red);
}

// The chart as QPainter itself draws its shapes: polygon, then polylines
// with round joins and caps, antialiased.
QImage referenceChart(const host_model::ChartPaint& paint, QSize size, double ratio, const ChartColours& colours) {
  QImage img(int(size.width() * ratio), int(size.height() * ratio), QImage::Format_ARGB32_Premultiplied);
  // The image has `ratio` times the pixels each way, and this lets the painter go on in logical
  // units: at 2, a size of 560 x 128 fills 1120 x 256 pixels.
  img.setDevicePixelRatio(ratio);
  img.fill(Qt::white);
  QPainter p(&img);
  for (const auto& s : paint.shapes(size.width(), size.height())) {
    QPolygonF poly;
    for (const auto& q : s.points) poly << QPointF(q.x, q.y);
    const QColor c = s.colour == host_model::ChartShape::Colour::rule ? colours.rule
                     : s.colour == host_model::ChartShape::Colour::up ? colours.up
                                                                       : colours.down;
    p.setOpacity(s.opacity);
    if (s.kind == host_model::ChartShape::Kind::rule) {
      // A rule has two points and is drawn as a bar 1 px high, centred on its line: half a pixel
      // above and half below.
      p.fillRect(QRectF(poly[0].x(), poly[0].y() - 0.5, poly[1].x() - poly[0].x(), 1), c);
    } else if (s.kind == host_model::ChartShape::Kind::area) {
      // The area has hard edges while the lines over it are smoothed. The hint is set in both
      // branches because it stays with the painter from one shape to the next.
      p.setRenderHint(QPainter::Antialiasing, false);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawPolygon(poly);
    } else {
      p.setRenderHint(QPainter::Antialiasing, true);
      QPen pen(c, s.strokeWidth);
      pen.setJoinStyle(Qt::RoundJoin);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(poly);
    }
  }
  return img;
}

TEST(HostDashboardTest, TheChartMatchesQPaintersOwnDrawingWithinAntialiasing) {
  auto spike = std::make_shared<RelayStats>();
  // Single peaks between zeros make the steepest corners, where round joins show the most.
  spike->minute = {{0, 0}, {0, 0}, {90'000, 10}, {0, 0}, {0, 40'000}, {0, 0}};
  auto flat = std::make_shared<RelayStats>();
  // Thirty minutes without traffic: a line is still due, though there is no peak to scale by.
  flat->minute.assign(30, UpDown{0, 0});
  const ChartColours colours{QColor(200, 200, 200), QColor(20, 20, 20), QColor(150, 150, 150)};
  const QSize size(560, 128);
  struct Case {
    const char* name;
    std::shared_ptr<const RelayStats> stats;
    double ratio;
    bool scaled;  // a painter that scales: QPainter draws it all
  };
  for (const Case& c : {Case{"busy 1x", busyStats(), 1, false}, Case{"busy 2x", busyStats(), 2, false},
                        Case{"spike 2x", spike, 2, false}, Case{"flat 1x", flat, 1, false},
                        Case{"busy scaled", busyStats(), 2, true}}) {
    host_model::ChartPaint paint;
    paint.points = host_model::ChartPoints(c.stats, host_model::TrafficView::minute);
    const QImage want = referenceChart(paint, size, c.ratio, colours);
    QImage got(want.size(), QImage::Format_ARGB32_Premultiplied);
    ChartRaster raster;
    // The same raster serves both rounds and only the second result is compared, so anything left
    // over from the first would show up as a difference.
    for (int again = 0; again < 2; ++again) {  // the kept buffers start clean
      // The scaled case gets its factor from the painter and not from the image. Both ways end on
      // the same 1120 x 256 pixels, but the painter arrives with another transform.
      got.setDevicePixelRatio(c.scaled ? 1 : c.ratio);
      got.fill(Qt::white);
      QPainter p(&got);
      if (c.scaled) p.scale(c.ratio, c.ratio);
      paintChart(p, paint, size, colours, &raster);
    }
    int off = 0, far = 0;
    long total = 0;
    for (int y = 0; y < want.height(); ++y) {
      for (int x = 0; x < want.width(); ++x) {
        const QRgb a = want.pixel(x, y), b = got.pixel(x, y);
        // The worst of the three channels, so that a shift in one colour is not evened out by the
        // other two.
        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b))});
        total += d;
        if (d > 2) ++off;
        if (d > 96) ++far;
      }
    }
    // Limits go by the size of the picture: at 560 x 128 there are 71'680 pixels, of which fewer
    // than 2'389 may be off by more than 2. At twice the scale there is four times as much of
    // both.
    const int pixels = want.width() * want.height();
    // Only edge pixels of the lines may differ, and only a few by much.
    EXPECT_LT(off, pixels / 30) << c.name;
    EXPECT_LE(far, 4) << c.name;
    EXPECT_LT(double(total) / pixels, 0.3) << c.name;
    // Printed for passing cases too, so that one can see how close the figures are to their limits
    // before changing the drawing.
    std::printf("%s: %d of %d pixels off by more than 2, %d by more than 96, mean %.3f\n", c.name, off, pixels, far,
                double(total) / pixels);
  }
}

TEST(HostDashboardTest, AChipsHoverTipStaysOpenWhileTheTopsWordsChange) {
  Place p;
  QWidget* chip = p.find("host-health-disk");
  ASSERT_NE(chip, nullptr);
  // A QPointer turns null once its widget is destroyed. That is how this test tells words changed
  // in place from parts made anew, here for the tip and below for the whole top.
  QPointer<HoverTip> tip = dynamic_cast<HoverTip*>(chip->parentWidget());
  ASSERT_FALSE(tip.isNull());
  QPointer<QWidget> hero = p.find("host-hero");
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  // Stands for the mouse coming over the chip. The tip may take a moment to open, so it is waited
  // for and not checked at once.
  QApplication::sendEvent(tip, &enter);
  QTRY_VERIFY_WITH_TIMEOUT(tip->showing(), 2000);
  const int tipWidth = tip->bubble()->width();
  // Another connection, and less room on the drive.
  auto s = std::const_pointer_cast<RelayStats>(busyStats());
  // The cast is sound because busyStats() makes a non-const object, and the writes happen before
  // the host gets it. From then on a snapshot is treated as fixed.
  s->connections = 4;
  s->driveFree = 90'000'000'000;
  p.host->f.stats = s;
  p.host->tell();
  settle(&p.theme);
  ASSERT_FALSE(tip.isNull());
  ASSERT_FALSE(hero.isNull());
  EXPECT_TRUE(tip->showing());
  // The same address means the same widget: a chip made anew would have taken the open tip away
  // from under the mouse.
  EXPECT_EQ(p.find("host-health-disk"), chip);
  EXPECT_EQ(tip->message(), QString("90 GB free of 500 GB"));
  EXPECT_EQ(chip->accessibleName(), QString("90 GB free: 90 GB free of 500 GB"));
  // "90 GB" is shorter than "210 GB", so a bubble that kept its old width would leave a gap.
  EXPECT_LT(tip->bubble()->width(), tipWidth);  // fitted to its new words
  auto* status = hero->findChild<QLabel*>("hero-status");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(p.dash()->view().hero.status);
  EXPECT_EQ(status->text(), QString::fromStdString(*p.dash()->view().hero.status));
  EXPECT_TRUE(status->text().startsWith("4 ")) << status->text().toStdString();
  // Later minutes change the subtitle in place too.
  p.dash()->setClock([] { return kNow + 3 * 60'000; });
  // The snapshot is the same as before and only the clock has moved on, by three minutes.
  // refresh() is needed because no notice from the host comes with that.
  p.dash()->refresh();
  settle(&p.theme);
  ASSERT_FALSE(hero.isNull());
  EXPECT_TRUE(tip->showing());
  auto* subtitle = hero->findChild<QLabel*>("host-hero-subtitle");
  ASSERT_NE(subtitle, nullptr);
  EXPECT_EQ(subtitle->text(), QString::fromStdString(p.dash()->view().hero.subtitle));
  QDir().mkpath(artefacts("dashboard"));
  p.theme.grab().save(artefacts("dashboard") + QStringLiteral("/dashboard-tip-light.png"));
  // Paused is another shape: the top is made anew, and the tip goes with it.
  p.host->f.on = false;
  p.host->f.state = HostState::off;
  p.host->tell();
  settle(&p.theme);
  EXPECT_TRUE(hero.isNull());
  EXPECT_TRUE(tip.isNull());
  EXPECT_EQ(p.button("host-pause")->semanticLabel(), QString("Resume"));
}

TEST(HostDashboardTest, ADashboardMadeInAHiddenWindowLeavesNoWidgetsBehind) {
  // The window of a tray program is mostly hidden: the dashboard is drawn
  // before it reaches its theme and drawn again once there, and the kit's
  // pieces of the first drawing were never shown.
  settle(nullptr);
  // Counted after settling, as at the end, so that work still queued from elsewhere does not shift
  // either number.
  const auto before = QApplication::allWidgets().size();
  {
    auto host = std::make_shared<FakeHost>();
    brimsel::BrimselTheme theme(loadRelayLooks(), {{"platform", "desktop"}, {"theme", "light"}});
    // The pane is made before it has a theme and put under one afterwards; show() is not called
    // anywhere in this test. The block then takes the theme down with everything in it.
    auto* pane = new HostRelayPane(host);
    theme.setChild(pane);
    theme.resize(640, 900);
    settle(&theme);
    ASSERT_NE(pane->findChild<QWidget*>(QStringLiteral("host-dashboard")), nullptr);
    // A new snapshot makes the hidden dashboard update once more, so pieces left behind by updates
    // are counted too.
    host->f.stats = busyStats(7);
    host->tell();
    settle(&theme);
  }
  settle(nullptr);
  EXPECT_EQ(QApplication::allWidgets().size(), before);
}

TEST(HostDashboardTest, PauseCallsTheHostAndStoppedTextsShow) {
  Place p;
  p.click("host-pause");
  // The fake did not change its own state, so this is one press and one request, with nothing
  // drawn as paused yet.
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"setOn off"}));
  // Stopped: the empty snapshot.
  p.host->f.state = HostState::off;
  p.host->f.on = false;
  p.host->f.viaLink.kind = ViaKind::off;
  // A snapshot with nothing filled in, not a missing one: the tiles then say zero, and the chips
  // say that they hold only while the relay runs.
  p.host->f.stats = std::make_shared<RelayStats>();
  p.host->tell();
  settle(&p.theme);
  EXPECT_EQ(p.button("host-pause")->semanticLabel(), QString("Resume"));
  EXPECT_EQ(p.find("host-health-link")->accessibleName(), QString("Linked: While it runs."));
  EXPECT_EQ(p.find("host-health-disk")->accessibleName(), QString("Disk: While it runs."));
  EXPECT_EQ(p.find("host-month-used")->accessibleName(), QString("This month 0 B, No monthly cap"));
  EXPECT_EQ(p.dash()->traffic()->chart()->caption()->text(), QString("Quiet"));
}

TEST(HostDashboardTest, AwayShowsItsOwnTopAndMovesOneAtATime) {
  Place p;
  p.host->f.away = true;
  p.host->f.state = HostState::off;
  // The move has to stay unanswered for the second press to meet it.
  p.host->holdRunIn = true;
  p.host->tell();
  settle(&p.theme);
  EXPECT_EQ(p.find("host-month-used"), nullptr);
  EXPECT_EQ(p.find("host-chart"), nullptr);
  EXPECT_EQ(p.find("host-activity-0"), nullptr);
  EXPECT_EQ(p.find("host-reach-more"), nullptr);
  EXPECT_EQ(p.find("host-away-open"), nullptr);  // never opens this program
  ASSERT_NE(p.find("host-away-back"), nullptr);
  EXPECT_NE(p.find("host-dash-circle-aaaaaaaa"), nullptr);
  EXPECT_EQ(p.dash()->view().hero.title, "Nothing runs the relay");
  p.click("host-away-back");
  EXPECT_TRUE(p.dash()->model().moving());
  // A second press while it moves does nothing.
  p.click("host-away-back");
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"runIn"}));
  auto held = std::move(p.host->heldRunIn);
  // A null exception means success. The dashboard is free for another move only after the answer,
  // not after the press.
  held(nullptr);
  settle(&p.theme);
  EXPECT_FALSE(p.dash()->model().moving());
}

TEST(HostDashboardTest, CirclesOfferAndTurnOff) {
  Place p;
  p.click("host-offer-more");
  ChoiceSheet* sheet = nullptr;
  for (QWidget* w : p.theme.findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<ChoiceSheet*>(w)) sheet = s;
  }
  ASSERT_NE(sheet, nullptr);
  // Of the two circles the first is already chosen, so the sheet has just the second to offer.
  ASSERT_EQ(sheet->entries().size(), 1u);
  QTest::mouseClick(sheet->entries()[0], Qt::LeftButton, {}, sheet->entries()[0]->rect().center());
  // The choice goes to the host on a later turn.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // Each try settles the window first, which gives the queued choice its turn to reach the
        // host.
        settle(&p.theme);
        return !p.host->calls.empty();
      },
      10'000));
  EXPECT_EQ(p.host->calls, (std::vector<std::string>{"chooseCircle bbbb on"}));
  auto* row = p.find("host-dash-circle-aaaaaaaa");
  ASSERT_NE(row, nullptr);
  auto* toggle = row->findChild<brimsel::BrimselSwitch*>();
  ASSERT_NE(toggle, nullptr);
  QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
  settle(&p.theme);
  // The whole id goes to the host, although the row's key has only its first eight characters.
  EXPECT_EQ(p.host->calls.back(), "chooseCircle " + std::string(64, 'a') + " off");
}

// The "direct when down" switch keeps its limits as the editors do: a
// failure is said, and the switch shows what was kept.
TEST(HostDashboardTest, TheDirectSwitchSaysWhenItsLimitsWereNotKept) {
  Place p;
  p.host->holdLimits = true;
  // Found again for each look, since the row may be made anew when the answer arrives.
  auto directSwitch = [&] {
    auto* row = p.find("host-direct-when-down");
    return row ? row->findChild<brimsel::BrimselSwitch*>() : nullptr;
  };
  auto* toggle = directSwitch();
  ASSERT_NE(toggle, nullptr);
  p.scroll->ensureWidgetVisible(toggle);
  settle(&p.theme);
  QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
  settle(&p.theme);
  ASSERT_EQ(p.host->saved.size(), 1u);
  EXPECT_TRUE(p.host->saved[0].directWhenDown);
  // All the limits are sent and not just the changed one, so the others have to come along
  // unharmed: a lost disk limit would show here.
  EXPECT_EQ(p.host->saved[0].disk, 20'000'000'000);
  ASSERT_TRUE(bool(p.host->heldLimits));
  auto held = std::move(p.host->heldLimits);
  held(std::make_exception_ptr(std::runtime_error("Its limits couldn't be kept: disk full")));
  settle(&p.theme);
  EXPECT_EQ(p.notices(), QStringList{"Its limits couldn't be kept: disk full"});
  ASSERT_NE(directSwitch(), nullptr);
  // The fake kept nothing, so the switch must fall back to off and not stay where the press left
  // it.
  EXPECT_FALSE(directSwitch()->value());
  EXPECT_FALSE(p.dash()->model().editing());
}

TEST(HostDashboardTest, WithoutLimitsTheRowOpensTheWizard) {
  Place p;
  // `setUp` is still true, so the pane stays on the dashboard, and it is the limits section alone
  // that has nothing to show.
  p.host->f.limits.reset();
  p.host->tell();
  settle(&p.theme);
  ASSERT_NE(p.find("host-set-up"), nullptr);
  EXPECT_EQ(p.find("host-limits-edit"), nullptr);
  EXPECT_EQ(p.find("host-direct-when-down"), nullptr);
  p.click("host-set-up");
  EXPECT_EQ(p.pane->screen(), host_model::PaneScreen::wizard);
  EXPECT_EQ(p.dash(), nullptr);
}

// A desktop that turns dark while the dashboard shows: every part takes the
// dark look in place, as if it had been made dark.
TEST(HostDashboardTest, TurningDarkLooksAsIfMadeDark) {
  QImage made, turned;
  {
    Place p(true);
    p.fitHeight();
    // The kit's clock moves only when told to. Two seconds let its transitions run out; otherwise
    // they would stand still partway and the pictures would catch them there.
    p.clock.advance(std::chrono::seconds(2));
    settle(&p.theme);
    made = p.theme.grab().toImage();
  }
  {
    Place p(false);
    p.fitHeight();
    // The switch happens in a window that is already drawn. A part that read its colours just
    // once, when it was made, stays light here and shows up in the count.
    p.theme.setRootAttrs({{"platform", "desktop"}, {"theme", "dark"}});
    pane_test::paintGround(p.scroll);  // the page's own ground, as the window paints it
    settle(&p.theme);
    p.clock.advance(std::chrono::seconds(2));
    settle(&p.theme);
    turned = p.theme.grab().toImage();
  }
  const QString out = artefacts("dashboard");
  QDir().mkpath(out);
  made.save(out + QStringLiteral("/dashboard-made-dark.png"));
  turned.save(out + QStringLiteral("/dashboard-turned-dark.png"));
  // Both pictures are read by the same coordinates below, so a difference in size has to end the
  // test first.
  ASSERT_EQ(made.size(), turned.size());
  int differ = 0;
  for (int y = 0; y < made.height(); ++y)
    for (int x = 0; x < made.width(); ++x)
      if (made.pixel(x, y) != turned.pixel(x, y)) ++differ;
  // No tolerance: both pictures come from the same drawing code at the same size.
  EXPECT_EQ(differ, 0) << "pixels that differ";
}

TEST(HostDashboardTest, Screenshots) {
  const QString out = artefacts("dashboard");
  QDir().mkpath(out);
  for (bool dark : {false, true}) {
    for (int width : {900, 640, 560}) {
      Place p(dark, width);
      p.fitHeight();
      const QString name = out + QStringLiteral("/dashboard-%1-%2.png").arg(width).arg(dark ? "dark" : "light");
      EXPECT_TRUE(p.theme.grab().save(name)) << name.toStdString();
      // The editors are pictured at one width. The page grows when they open, so its height is
      // fitted a second time.
      if (width == 640) {
        p.click("host-limits-edit");
        p.pick("host-up", 2);
        p.fitHeight();
        const QString editing = out + QStringLiteral("/dashboard-editing-%1.png").arg(dark ? "dark" : "light");
        EXPECT_TRUE(p.theme.grab().save(editing)) << editing.toStdString();
      }
    }
    Place problem(dark, 480);
    problem.host->f.problem = "The local network door is shut: port 7787 is taken on this computer by another program.";
    problem.host->tell();
    // The helper settles before and after it clicks, so the notice just sent needs no settling of
    // its own.
    problem.click("host-reach-more");
    problem.fitHeight();
    const QString wraps = out + QStringLiteral("/dashboard-status-wraps-%1.png").arg(dark ? "dark" : "light");
    EXPECT_TRUE(problem.theme.grab().save(wraps)) << wraps.toStdString();
    Place away(dark, 560);
    away.host->f.away = true;
    away.host->f.state = HostState::off;
    away.host->tell();
    away.fitHeight();
    // Buttons keep a minimum height above their hint; the row must make room.
    for (const char* key : {"host-away-back"}) {
      QWidget* b = away.find(key);
      ASSERT_NE(b, nullptr) << key;
      // bottom() is the last row inside the button and not the one after it: a button 40 high at y
      // 0 has its bottom at 39 and needs a parent at least 40 high.
      EXPECT_LE(b->geometry().bottom(), b->parentWidget()->height() - 1) << key << " is cut off";
    }
    const QString name = out + QStringLiteral("/dashboard-away-%1.png").arg(dark ? "dark" : "light");
    EXPECT_TRUE(away.theme.grab().save(name)) << name.toStdString();
  }
}

}  // namespace
}  // namespace orvane_relay
