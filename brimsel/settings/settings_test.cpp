/*
 * Builds rows, picks, sections, heroes, the staged body and the pane scope in test windows, then
 * reads back geometry, pixels, accessibility nodes and animation state. Most tests go the same
 * way: fill a config, hand the piece to the window's column, call showActive, then look. What
 * changes after that needs a turn of processEvents before its layout is read. Pulses and the long
 * press move by advancing the shared test clock. That clock and the desktop look outlive a single
 * test, so the fixture resets the look and the clock tests compare against a count of waiters
 * taken earlier.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <set>

#include "brimsel/components/switch.h"
#include "brimsel/components/kit_test_util.h"
#include "brimsel/core/token_names.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/desktop_look.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {
namespace {

using testing::make;

// Resets the shared look on both sides of a test, because some tests switch reduced motion on and
// return with it still set.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::controlsTestApp();
    DesktopSettings::instance().setLook({});
  }
  void TearDown() override { DesktopSettings::instance().setLook({}); }
  // A widget without an opacity effect counts as fully opaque, so a live row can be compared with
  // 1 whether or not it carries an effect.
  static double opacityOf(QWidget* w) {
    auto* e = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    return e ? e->opacity() : 1;
  }
};

TEST_F(SettingsTest, ALongValueTakesAtMostFiftyFivePercentOfTheRow) {
  testing::KitWindow w("light", 432, 300);
  auto* row = new SettingRow(make<SettingRowConfig>([](SettingRowConfig& c) {
    c.title = "Relay address";
    c.value = "talvo-relay://3f9a0c1e27b84d6a9e0f3c5d1b2a4e6f.example.net:4433/hub";
    c.onTap = [] {};
  }));
  w.column->addWidget(row);
  w.column->addStretch();
  w.showActive();
  QWidget* line = row->mainLine();
  const int lw = line->width();
  // Stops here if the line never got a real width, since the percentages below would then say
  // little.
  ASSERT_GT(lw, 300);
  EXPECT_LE(row->valueLabel()->width(), int(0.55 * lw));
  EXPECT_GE(row->valueLabel()->width(), int(0.55 * lw) - 1);
  // The title column takes what remains.
  auto t = BrimselTheme::of(row);
  const int g = int(std::round(t->space(3)));
  // Two gaps are taken off, one on each side of the value. A line of 400 with a value of 220, a
  // chevron of 16 and gaps of 12 would leave 400 - 220 - 16 - 24 = 140 for the title.
  EXPECT_EQ(row->textColumn()->width(), lw - row->valueLabel()->width() - row->chevron()->width() - 2 * g);
  EXPECT_GE(row->valueLabel()->height(), 2 * QFontMetrics(row->valueLabel()->font()).height() - 4);  // wraps
  // A short value keeps its natural width.
  auto* small = new SettingRow(make<SettingRowConfig>([](SettingRowConfig& c) {
    c.title = "Port";
    c.value = "4433";
  }));
  // Inserted into a window that is already shown, so the layout has to run once more before the
  // new row's width means anything.
  w.column->insertWidget(0, small);
  QApplication::processEvents();
  EXPECT_LT(small->valueLabel()->width(), 60);
}

// Both rows raise the same counter, so 0 after three attempts on the row that is off, then 1 after
// a click on the live one, shows which of them answers.
TEST_F(SettingsTest, ARowWithANoteIsOffDimmedAndOutOfFocusAndAccessibility) {
  testing::KitWindow w;
  int taps = 0;
  auto* row = new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
    c.title = "Share files";
    c.note = "Needs a storage limit first";
    c.onTap = [&] { ++taps; };
    c.control = new BrimselSwitch(true);
  }));
  auto* live = new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
    c.title = "Live";
    c.note = "";
    c.onTap = [&] { ++taps; };
  }));
  w.column->addWidget(row);
  w.column->addWidget(live);
  w.showActive();
  EXPECT_TRUE(row->off());
  EXPECT_FALSE(live->off());
  EXPECT_DOUBLE_EQ(opacityOf(row), 0.5);
  EXPECT_DOUBLE_EQ(opacityOf(live), 1);
  EXPECT_NE(row->chevron(), nullptr);  // still shows its chevron
  QTest::mouseClick(row->pressable(), Qt::LeftButton);
  // Called directly as well as clicked: the refusal has to sit in the action itself, not just in
  // how mouse events are delivered.
  row->pressable()->activate();
  row->pressable()->longPress();
  EXPECT_EQ(taps, 0);
  // findChildren walks the whole subtree, so the switch handed in as the control has to give up
  // its focus too. Otherwise the Tab key would still stop inside a row that is off.
  for (QWidget* c : row->findChildren<QWidget*>()) EXPECT_EQ(c->focusPolicy(), Qt::NoFocus) << c->metaObject()->className();
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(row);
  ASSERT_NE(node, nullptr);
  // The row stays in the widget tree and on screen, but its node reports no children, no name and
  // an invisible state, which leaves a screen reader nothing to announce.
  EXPECT_EQ(node->childCount(), 0);
  EXPECT_TRUE(node->state().invisible);
  EXPECT_TRUE(node->text(QAccessible::Name).isEmpty());
  EXPECT_GT(QAccessible::queryAccessibleInterface(live)->childCount(), 0);
  QTest::mouseClick(live->pressable(), Qt::LeftButton);
  EXPECT_EQ(taps, 1);
}

// Covers three kinds of row: one with its own long-press handler, one whose long press runs the
// tap through longPressTaps, and one that has a tap but no long press.
TEST_F(SettingsTest, LongPressesAndSecondaryClicks) {
  testing::KitWindow w;
  int longs = 0, taps = 0;
  auto* plain = new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
    c.title = "Copy id";
    c.onLongPress = [&] { ++longs; };
  }));
  auto* tapping = new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
    c.title = "Open";
    c.onTap = [&] { ++taps; };
    c.longPressTaps = true;
  }));
  auto* notTapping = new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
    c.title = "Open too";
    c.onTap = [&] { ++taps; };
  }));
  w.column->addWidget(plain);
  w.column->addWidget(tapping);
  w.column->addWidget(notTapping);
  w.showActive();
  EXPECT_EQ(plain->chevron(), nullptr);
  EXPECT_EQ(plain->pressable(), nullptr);  // no press fill
  // A secondary click counts as a long press here, which is why longs reaches 1 before a button
  // has been held.
  QTest::mouseClick(plain, Qt::RightButton, {}, QPoint(5, 5));
  EXPECT_EQ(longs, 1);
  // The clock moves between press and release, as it would during a real hold. The extra 100 ms
  // puts the hold clearly past kLongPressMs.
  QTest::mousePress(plain, Qt::LeftButton, {}, QPoint(5, 5));
  testing::testClock().advance(std::chrono::milliseconds(BrimselPressable::kLongPressMs + 100));
  QTest::mouseRelease(plain, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(longs, 2);
  EXPECT_TRUE(tapping->pressable()->hasLongPress());
  tapping->pressable()->longPress();
  EXPECT_EQ(taps, 1);
  EXPECT_FALSE(notTapping->pressable()->hasLongPress());
  // Asking for a long press the row doesn't have must do nothing, so taps stays at the 1 left by
  // the row above.
  notTapping->pressable()->longPress();
  EXPECT_EQ(taps, 1);
}

// Compares whole images as well as sizes, so a stray gap or shifted label in the stacked layout
// fails even when both rows measure the same.
TEST_F(SettingsTest, StackedWithoutAControlLooksLikeTrailing) {
  testing::KitWindow w;
  // Makes a new detail label on each call, since a Qt widget has one parent and two rows can't
  // share it.
  auto make1 = [](SettingRowLayout layout) {
    return new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
      c.title = "Limits";
      c.detail = new QLabel("Storage and traffic");
      c.layout = layout;
    }));
  };
  SettingRow* a = make1(SettingRowLayout::trailing);
  SettingRow* b = make1(SettingRowLayout::stacked);
  w.column->addWidget(a);
  w.column->addWidget(b);
  w.showActive();
  EXPECT_EQ(a->size(), b->size());
  EXPECT_EQ(a->grab().toImage(), b->grab().toImage());
}

TEST_F(SettingsTest, PicksAnimateOrJumpAndADisabledPickSaysSo) {
  testing::KitWindow w;
  bool tapped = false;
  auto* pick = new Pick(false, "Every day", [&] { tapped = true; });
  // Selected and disabled at once; the last argument turns it off. Its callback sets the same flag
  // as the live pick's, so a click that got through would show in tapped.
  auto* off = new Pick(true, "Never", [&] { tapped = true; }, true);
  w.column->addWidget(pick);
  w.column->addWidget(off);
  w.showActive();
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(pick);
  EXPECT_EQ(node->role(), QAccessible::RadioButton);
  EXPECT_EQ(node->text(QAccessible::Name), "Every day");
  EXPECT_FALSE(node->state().checked);
  pick->setSelected(true);
  // The accessible state changes at once, while the drawn progress is still on its way, so
  // assistive tools don't have to wait for the animation.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(pick)->state().checked);
  EXPECT_TRUE(pick->progress().isAnimating());
  auto t = BrimselTheme::of(pick);
  // Ticks by exactly the theme's duration, turned into seconds. Landing on 1 shows that the
  // animation ends at that moment and not a frame later.
  pick->progress().tick(std::chrono::duration<double>(t->duration("brimsel-duration-fast")).count());
  EXPECT_EQ(pick->progress().value(), 1);
  EXPECT_DOUBLE_EQ(Pick::bandOf(16, 1), 6.8);

  QAccessibleInterface* offNode = QAccessible::queryAccessibleInterface(off);
  EXPECT_TRUE(offNode->state().disabled);
  QTest::mouseClick(off, Qt::LeftButton);
  EXPECT_FALSE(tapped);
  // Drawn at 40 %: the selected band is faint next to a live one.
  auto* liveSelected = new Pick(true, "Live", [] {});
  w.column->addWidget(liveSelected);
  QApplication::processEvents();
  const QImage dim = off->grab().toImage(), full = liveSelected->grab().toImage();
  const QPoint c(dim.width() / 2 + 6, dim.height() / 2);
  EXPECT_LT(dim.pixelColor(c).alpha() == 0 ? 0 : qGray(dim.pixelColor(c).rgb()) - qGray(full.pixelColor(c).rgb()), 255);
  EXPECT_NE(dim.pixelColor(c), full.pixelColor(c));

  // Set before the second window is made, so its pick lives under reduced motion from the start
  // and setSelected lands on 1 without a tick.
  DesktopSettings::instance().setLook({.reducedMotion = true});
  testing::KitWindow still;
  auto* jumper = new Pick(false, "Weekly", [] {});
  still.column->addWidget(jumper);
  still.showActive();
  jumper->setSelected(true);
  EXPECT_FALSE(jumper->progress().isAnimating());
  EXPECT_EQ(jumper->progress().value(), 1);
}

// The row has no parent yet; the section or body it is handed to takes it over.
SettingRow* row(const QString& title) {
  return new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) { c.title = title; }));
}

// Goes from Storage, Traffic to Devices, Storage and then to Storage alone. The row kept
// throughout must stay the same object under the same card while its neighbours come and go.
TEST_F(SettingsTest, NewRowsKeepTheWidgetsTheyShareAndMoveTheRules) {
  testing::KitWindow w("light", 400, 500);
  QWidget* storage = row("Storage");
  QWidget* traffic = row("Traffic");
  QWidget* devices = row("Devices");
  auto* section = new PaneSection(make<PaneSectionConfig>([&](PaneSectionConfig& c) {
    c.title = "Limits";
    c.children = {storage, traffic};
  }));
  w.column->addWidget(section);
  w.column->addStretch();
  w.showActive();
  // Two rows give one rule: it stands between neighbours, with none above the first row or below
  // the last.
  ASSERT_EQ(section->rules().size(), 1u);
  section->setRows({devices, storage});
  // The dropped row is deleted by the caller, and only after setRows has taken it out of the
  // section. Were setRows to delete it on the spot, this would be a second delete.
  delete traffic;
  QApplication::processEvents();
  EXPECT_EQ(section->rows(), (std::vector<QWidget*>{devices, storage}));
  EXPECT_EQ(storage->parentWidget(), section->card());
  EXPECT_LT(devices->geometry().top(), storage->geometry().top());
  const std::vector<QRectF> rules = section->rules();
  ASSERT_EQ(rules.size(), 1u);
  // A rule lies at the top edge of the lower row of its pair. Storage was the upper row before and
  // is the lower one now, so the rule has to follow.
  EXPECT_EQ(rules[0].top(), storage->geometry().top());
  section->setRows({storage});
  delete devices;
  QApplication::processEvents();
  EXPECT_TRUE(section->rules().empty());
  // isVisibleTo asks whether the row itself was left hidden by the two changes, apart from the
  // state of the window around it.
  EXPECT_TRUE(storage->isVisibleTo(section));
}

// The free-text box interrupts the run of rows. Five children have four places where two meet; two
// of those touch the box, which leaves 4 - 2 = 2 rules.
TEST_F(SettingsTest, RulesOnlyBetweenAdjacentRows) {
  testing::KitWindow w("light", 400, 500);
  auto* section = new PaneSection(make<PaneSectionConfig>([](PaneSectionConfig& c) {
    c.title = "Limits";
    c.children = {row("Storage"), row("Traffic"), new SettingRowBox(new QLabel("Free text")), row("Devices"),
                  row("Files")};
  }));
  w.column->addWidget(section);
  w.column->addStretch();
  w.showActive();
  const std::vector<QRectF> rules = section->rules();
  ASSERT_EQ(rules.size(), 2u);  // Storage|Traffic and Devices|Files
  auto t = BrimselTheme::of(section);
  EXPECT_EQ(rules[0].height(), t->len("brimsel-hairline"));
  EXPECT_EQ(rules[0].width(), section->card()->width());
  auto* title = section->findChild<QLabel*>("section-title");
  ASSERT_NE(title, nullptr);
  // The capitals exist only in the drawn text. The accessible name and the mark keep the title as
  // written, so neither a screen reader nor whatever reads the mark gets the capitals.
  EXPECT_EQ(title->text(), "LIMITS");
  EXPECT_EQ(title->accessibleName(), "Limits");
  EXPECT_EQ(section->mark()->text(), QString("Limits"));
  // The card's scope carries the settings card class.
  auto cardSet = BrimselTheme::of(section->card());
  // The card is a scope of its own. Under its class the segment track takes the app-paper-3
  // colour, while the section's set, read one level up, still has a different one: the override
  // works downwards only.
  EXPECT_TRUE(cardSet->classes().contains("setk__card"));
  EXPECT_EQ(cardSet->color("brimsel-segment-track"), cardSet->color("app-paper-3"));
  EXPECT_NE(t->color("brimsel-segment-track"), t->color("app-paper-3"));

  auto* bare = new PaneSection(make<PaneSectionConfig>([](PaneSectionConfig& c) { c.children = {row("Alone")}; }));
  w.column->insertWidget(0, bare);
  QApplication::processEvents();
  // Without a title no header is built at all, so code that calls header() has to expect null.
  EXPECT_EQ(bare->header(), nullptr);
  EXPECT_FALSE(bare->mark()->text());
  EXPECT_EQ(bare->card()->mapTo(bare, QPoint(0, 0)).y(), 0);  // no gap above the card
}

// A new set reaches a hero, a section and its rows where they stand: the
// same widgets, drawn exactly as pieces made under that set from the start.
TEST_F(SettingsTest, ANewSetRestylesHeroSectionAndRowsInPlace) {
  // Both windows are filled by the same function, which leaves one difference between them:
  // whether the dark set was there from the start or came later.
  auto fill = [](testing::KitWindow& w) {
    auto* subtitle = new QLabel("Two lines\nof status");
    auto* hero = new PaneHero(make<PaneHeroConfig>([&](PaneHeroConfig& c) {
      c.title = "Relay";
      c.subtitle = subtitle;
      c.status = PaneHeroStatus{"Running", false};
    }));
    auto* section = new PaneSection(make<PaneSectionConfig>([](PaneSectionConfig& c) {
      c.title = "Limits";
      c.lead = new QLabel("What it may use");
      c.children = {new SettingRow(make<SettingRowConfig>([](SettingRowConfig& r) {
                      r.title = "Storage";
                      r.detail = new QLabel("On the home drive");
                      r.value = "2 GB";
                      r.onTap = [] {};
                    })),
                    new SettingRow(make<SettingRowConfig>([](SettingRowConfig& r) {
                      r.title = "Upload";
                      r.titleTrailing = new QLabel("new");
                      r.note = "Not while paused";
                    }))};
    }));
    w.column->addWidget(hero);
    w.column->addWidget(section);
    w.column->addStretch();
    w.showActive();
  };
  testing::KitWindow switched("light", 420, 420), dark("dark", 420, 420);
  fill(switched);
  fill(dark);
  // The pointers are taken before the switch, so the comparison afterwards catches a widget that
  // was rebuilt, added, removed or put in another order.
  const QList<QWidget*> before = switched.body->findChildren<QWidget*>();
  // This replaces the whole attribute set and doesn't merge, so the platform has to be given again
  // along with the theme.
  switched.root.setRootAttrs({{"platform", "desktop"}, {"theme", "dark"}});
  // The change event itself is sent straight down, but layout requests that follow from it are
  // posted and need this turn before the image is taken.
  QApplication::processEvents();
  EXPECT_EQ(switched.body->findChildren<QWidget*>(), before);
  const QImage restyled = switched.root.grab().toImage(), made = dark.root.grab().toImage();
  ASSERT_EQ(restyled.size(), made.size());
  EXPECT_TRUE(restyled == made);
}

TEST_F(SettingsTest, TheBevelLookKeepsTheTitleCase) {
  auto sheet = std::make_shared<TokenSheet>(TokenSheet::parseAll(
      {testing::readStyle("tokens.css"), testing::readStyle("ink.css"), testing::readStyle("app.css"),
       ":root { --app-chrome-style: bevel; }"}));
  // The settings styles have to be in the sheet before the theme is made, because its constructor
  // already builds the token set from it.
  installSettingsStyles(*sheet);
  BrimselTheme root(sheet, {{"theme", "light"}});
  auto* section = new PaneSection(make<PaneSectionConfig>([](PaneSectionConfig& c) {
    c.title = "Limits";
    c.children = {row("Storage")};
  }));
  root.setChild(section);
  root.resize(300, 200);
  root.show();
  QApplication::processEvents();
  // Under the default look the same title is drawn as LIMITS; with the bevel style in the sheet it
  // comes out as written.
  EXPECT_EQ(section->findChild<QLabel*>("section-title")->text(), "Limits");
}

// The body builds its children two at a time: 2 at once, 4 after one queued step and 5 after the
// next, which has a single section left.
TEST_F(SettingsTest, FiveSectionsComeUpAsTwoThenFourThenFive) {
  testing::KitWindow w("light", 400, 900);
  std::vector<QWidget*> sections;
  for (int i = 0; i < 5; ++i) {
    sections.push_back(new PaneSection(make<PaneSectionConfig>([&](PaneSectionConfig& c) {
      c.title = QString("Section %1").arg(i + 1);
      c.children = {row("A"), row("B")};
    })));
  }
  auto* body = new PaneBody(sections);
  w.column->addWidget(body);
  auto visible = [&] {
    int n = 0;
    // The parent check keeps out sections that the body holds but hasn't placed yet. Asking
    // relative to the body works before the window is shown.
    for (QWidget* s : sections) n += s->isVisibleTo(body) && s->parentWidget() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(body->builtCount(), 2);
  EXPECT_EQ(visible(), 2);
  EXPECT_TRUE(body->stepScheduled());
  // Delivers the queued calls addressed to the body and no others, which runs one step without
  // stirring timers or the other widgets.
  QCoreApplication::sendPostedEvents(body, QEvent::MetaCall);
  EXPECT_EQ(body->builtCount(), 4);
  EXPECT_EQ(visible(), 4);
  QCoreApplication::sendPostedEvents(body, QEvent::MetaCall);
  EXPECT_EQ(body->builtCount(), 5);
  EXPECT_FALSE(body->stepScheduled());
  // Positions start at 2, so index i sits at i + 2 and the fifth section at 4 + 2 = 6. The order
  // in which sections rise is worked out from these numbers.
  EXPECT_EQ(PaneBody::positionOf(sections[0]), 2);
  EXPECT_EQ(PaneBody::positionOf(sections[4]), 6);
  w.showActive();

  // One child fits into the first step, so nothing may be left queued for a later turn.
  auto* single = new PaneBody({row("Only")});
  EXPECT_EQ(single->builtCount(), 1);
  EXPECT_FALSE(single->stepScheduled());
  delete single;
}

// Widgets in a config have no parent until a piece places them, so Qt's parent tree can't free
// them. A piece that dies earlier has to delete them itself or they leak.
TEST_F(SettingsTest, PiecesDroppedBeforeTheyHadALookTakeTheirWidgetsAlong) {
  // Made with no theme above and dropped so: nothing was ever placed.
  std::vector<QPointer<QWidget>> handed;
  // A QPointer turns null when its widget is destroyed, so each entry tells afterwards whether
  // that label was freed. The index printed on failure follows the order of these calls.
  auto label = [&](const char* text) {
    auto* l = new QLabel(text);
    handed.emplace_back(l);
    return l;
  };
  delete new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
    c.title = "Row";
    c.titleTrailing = label("pill");
    c.detail = label("detail");
    c.control = label("control");
  }));
  delete new PaneSection(make<PaneSectionConfig>([&](PaneSectionConfig& c) {
    c.title = "Section";
    c.lead = label("lead");
    c.foot = label("foot");
    c.children = {label("first row"), label("second row")};
  }));
  PaneHeroConfig hero;
  hero.title = "Hero";
  hero.subtitle = label("subtitle");
  hero.action = label("action");
  delete new PaneHero(std::move(hero));
  // A body shows two children at once and the rest on later turns.
  delete new PaneBody({label("one"), label("two"), label("three"), label("four")});
  // Three labels from the row, four from the section, two from the hero and four from the body
  // make 13. Without this count the loop would also pass with labels missing.
  ASSERT_EQ(handed.size(), 13u);
  for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_TRUE(handed[i].isNull()) << i;

  // Placed once, they go with their parents as before.
  testing::KitWindow w("light", 400, 300);
  QPointer<QWidget> detail = new QLabel("detail");
  auto* row = new SettingRow(make<SettingRowConfig>([&](SettingRowConfig& c) {
    c.title = "Row";
    c.detail = detail;
  }));
  w.column->addWidget(row);
  w.showActive();
  EXPECT_EQ(detail->parentWidget() != nullptr, true);
  // Here the parent tree deletes the detail, so the row must not delete it a second time on its
  // own.
  delete row;
  EXPECT_TRUE(detail.isNull());
}

TEST_F(SettingsTest, UnderAPaneScopeSectionsRiseInTurn) {
  // Within positions 2 to 6 the rise index is the position less one. Outside that range, or
  // without a position, it is 0, which means no wait.
  for (auto [n, index] : std::vector<std::pair<std::optional<int>, int>>{
           {std::nullopt, 0}, {1, 0}, {2, 1}, {4, 3}, {6, 5}, {7, 0}}) {
    EXPECT_EQ(riseIndexOf(n), index);
  }
  const CssCurve ease{false, 0.25, 0.1, 0.25, 1};
  // The values fit a wait of 200 for index 5 and none for index 0, followed by a run of 360: the
  // last section is done at 200 + 360 = 560, the first at 360.
  EXPECT_EQ(SettingsRise::progressAt(5, 200, ease), 0);  // still waiting
  EXPECT_GT(SettingsRise::progressAt(5, 210, ease), 0);
  EXPECT_EQ(SettingsRise::progressAt(5, 560, ease), 1);
  EXPECT_EQ(SettingsRise::progressAt(0, 360, ease), 1);

  testing::KitWindow w("light", 400, 900);
  auto* scope = new SettingsPaneScope;
  w.column->addWidget(scope);
  std::vector<QWidget*> sections;
  for (int i = 0; i < 6; ++i) {
    sections.push_back(new PaneSection(make<PaneSectionConfig>([&](PaneSectionConfig& c) {
      c.title = QString("S%1").arg(i);
      c.children = {row("A")};
    })));
  }
  auto* body = new PaneBody(sections);
  scope->setChild(body);
  // Six sections need two queued steps after the first pair, 2 + 2 + 2; the third round finds
  // nothing left to build.
  for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(body, QEvent::MetaCall);
  w.showActive();
  for (int i = 0; i < 6; ++i) {
    auto* rise = sections[std::size_t(i)]->findChild<SettingsRise*>();
    ASSERT_NE(rise, nullptr) << i;
    // The sections sit at positions 2 to 7, so i = 0 gets index 1 and i = 4 gets 5. The sixth, at
    // position 7, falls outside the range and gets 0.
    EXPECT_EQ(rise->index(), i < 5 ? i + 1 : 0);
  }
  auto* first = sections[0]->findChild<SettingsRise*>();
  // Before its clock ticks, a rise holds its starting state, transparent and shifted by 8. One
  // large tick then carries it past both wait and run to its resting place.
  EXPECT_EQ(first->opacity(), 0);
  EXPECT_EQ(first->offset(), 8);
  first->clock().tick(10);
  EXPECT_EQ(first->opacity(), 1);
  EXPECT_EQ(first->offset(), 0);
  // Findable marks register under the scope.
  EXPECT_GE(scope->found().entries().size(), 6u);
}

TEST_F(SettingsTest, HeroDotPulsesOnlyWhenLiveAndMotionIsAllowed) {
  // A breath is solid at both ends and faintest, at 0.3, in the middle, so one joins the next
  // without a jump. On the clock it lasts 1600 ms, which makes 400 ms a quarter and 800 ms a half.
  EXPECT_DOUBLE_EQ(LiveDot::opacityAt(0), 1);
  EXPECT_NEAR(LiveDot::opacityAt(0.5), 0.3, 1e-9);
  EXPECT_NEAR(LiveDot::opacityAt(1), 1, 1e-9);
  testing::KitWindow w("light", 400, 400);
  auto* none = new PaneHero(make<PaneHeroConfig>([](PaneHeroConfig& c) {
    c.icon = &orvane_icons::PhosphorIcons::chevronRight;
    c.title = "Relay";
  }));
  auto* steady = new PaneHero(make<PaneHeroConfig>([](PaneHeroConfig& c) {
    c.title = "Relay";
    c.status = PaneHeroStatus{"Stopped", false};
  }));
  auto* live = new PaneHero(make<PaneHeroConfig>([](PaneHeroConfig& c) {
    c.title = "Relay";
    c.status = PaneHeroStatus{"Running", true};
  }));
  w.column->addWidget(none);
  w.column->addWidget(steady);
  w.column->addWidget(live);
  w.showActive();
  // A hero without a status has no dot at all, so dot() can be null.
  EXPECT_EQ(none->dot(), nullptr);
  EXPECT_FALSE(steady->dot()->pulsing());
  EXPECT_EQ(steady->dot()->opacityNow(), 1);
  EXPECT_TRUE(live->dot()->pulsing());
  // A quarter breath in: it moves with the clock.
  TestClock& clock = testing::testClock();
  // This count includes the live dot's own request for frames. Whenever that dot rests, the clock
  // must hold exactly one fewer.
  const std::size_t waiting = clock.waiting();
  clock.advance(std::chrono::milliseconds(400));
  EXPECT_NEAR(live->dot()->opacityNow(), LiveDot::opacityAt(0.25), 1e-9);
  // Minimised, then with its row hidden: no frames asked for, however long it waits.
  struct Case {
    const char* name;
    // away takes the dot off the screen and back returns it. A case has to end with the dot
    // pulsing again, since the next one starts from there.
    std::function<void()> away, back;
  };
  const Case cases[] = {
      {"minimised", [&] { w.root.showMinimized(); }, [&] { w.root.showNormal(); }},
      {"hidden", [&] { live->hide(); }, [&] { live->show(); }},
      {"window hidden", [&] { w.root.hide(); }, [&] { w.showActive(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.away();
    QApplication::processEvents();
    EXPECT_FALSE(live->dot()->pulsing());
    EXPECT_EQ(clock.waiting(), waiting - 1);
    clock.advance(std::chrono::milliseconds(5000));
    // The dot was a quarter or half breath in when it went away, so 1 shows that it turned solid
    // and didn't freeze at a faint value.
    EXPECT_EQ(live->dot()->opacityNow(), 1);
    // Back on screen it picks up again: half a breath later it is at its faintest.
    c.back();
    QApplication::processEvents();
    ASSERT_TRUE(live->dot()->pulsing());
    EXPECT_EQ(clock.waiting(), waiting);
    // Only a breath begun anew is at its faintest after 800 ms. Carried on from the quarter breath
    // before the first case, it would stand at 0.25 + 0.5 = 0.75 instead.
    clock.advance(std::chrono::milliseconds(800));
    EXPECT_NEAR(live->dot()->opacityNow(), 0.3, 1e-9);
  }
  // A few breaths, then it rests, solid, and asks for no more frames
  // however long the window stays open; turning live again wakes it.
  clock.advance(std::chrono::milliseconds(4000));
  // The 800 ms since the last return plus these 4000 make 4800 ms, three breaths of 1600, and by
  // then the dot has stopped.
  EXPECT_FALSE(live->dot()->pulsing());
  EXPECT_EQ(clock.waiting(), waiting - 1);
  EXPECT_EQ(live->dot()->opacityNow(), 1);
  clock.advance(std::chrono::milliseconds(60000));
  EXPECT_FALSE(live->dot()->pulsing());
  // Live and resting, it shows the online colour, not a grey.
  const QImage drawn = live->dot()->grab().toImage();
  // Reads the middle pixel, away from the blended edge, and compares it with the token as it
  // resolves at the dot itself.
  EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2).rgb(),
            toQColor(tokensAt(live->dot())->color(token::appOnline)).rgb());
  live->dot()->setLive(false);
  live->dot()->setLive(true);
  EXPECT_TRUE(live->dot()->pulsing());

  DesktopSettings::instance().setLook({.reducedMotion = true});
  testing::KitWindow still;
  auto* calm = new PaneHero(make<PaneHeroConfig>([](PaneHeroConfig& c) {
    c.title = "Relay";
    c.status = PaneHeroStatus{"Running", true};
  }));
  still.column->addWidget(calm);
  still.showActive();
  EXPECT_FALSE(calm->dot()->pulsing());
}

}  // namespace
}  // namespace brimsel

namespace brimsel {
namespace {

TEST_F(SettingsTest, RightToLeftRowsStartAtTheRight) {
  testing::KitWindow w("light", 400, 200);
  // Set on the root alone: Qt hands the direction down to children that have none of their own.
  w.root.setLayoutDirection(Qt::RightToLeft);
  auto* r = new SettingRow(make<SettingRowConfig>([](SettingRowConfig& c) {
    c.icon = &orvane_icons::PhosphorIcons::globe;
    c.title = "Relay address";
    c.value = "4433";
    c.onTap = [] {};
  }));
  w.column->addWidget(r);
  w.column->addStretch();
  w.showActive();
  // From left to right the order must now be chevron, value, text column, the mirror image of the
  // usual row.
  EXPECT_LT(r->chevron()->geometry().left(), r->valueLabel()->geometry().left());
  EXPECT_LT(r->valueLabel()->geometry().right(), r->textColumn()->geometry().left());
}

// Paint events per widget and where they fall, in window coordinates.
class PaintLog : public QObject {
 public:
  // Filters the whole application, so paints of widgets anywhere in the window are seen without
  // listing those widgets first.
  explicit PaintLog(QWidget* window) : _window(window) { qApp->installEventFilter(this); }
  ~PaintLog() override { qApp->removeEventFilter(this); }
  QRegion painted;
  std::set<QObject*> widgets;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    auto* w = qobject_cast<QWidget*>(o);
    // Events for other windows pass through here too, and mapping to _window makes sense only for
    // widgets inside it.
    if (e->type() == QEvent::Paint && w && w->window() == _window) {
      widgets.insert(w);
      // The region comes in the widget's own coordinates. A paint of 8 by 8 at 0,0 in a dot that
      // stands at 30,20 is logged at 30,20.
      painted += static_cast<QPaintEvent*>(e)->region().translated(w->mapTo(_window, QPoint(0, 0)));
    }
    // Returning true would swallow the event, and nothing in the window would be drawn while the
    // log exists.
    return false;
  }

 private:
  QWidget* _window;
};

// Sharing is told by the number of waiters on the clock: two pulsing dots must add one, not two.
TEST_F(SettingsTest, PulsingDotsShareOneFrameClockAndRepaintOnlyThemselves) {
  TestClock& clock = testing::testClock();
  const std::size_t before = clock.waiting();
  testing::KitWindow w("light", 400, 400);
  auto hero = [](const char* title) {
    return new PaneHero(make<PaneHeroConfig>([title](PaneHeroConfig& c) {
      c.title = title;
      c.status = PaneHeroStatus{"Running", true};
    }));
  };
  PaneHero* heroes[] = {hero("Relay"), hero("Hub")};
  for (auto* h : heroes) w.column->addWidget(h);
  w.column->addStretch();
  w.showActive();
  ASSERT_TRUE(heroes[0]->dot()->pulsing());
  ASSERT_TRUE(heroes[1]->dot()->pulsing());
  EXPECT_EQ(clock.waiting(), before + 1);

  // A frame later both dots have moved, in step, and nothing but the two
  // dots' own rects was drawn again.
  QRegion dots;
  for (auto* h : heroes) {
    // Keeps the repaint check below meaningful, because a dot widget as large as its hero would
    // cover nearly all that could be redrawn.
    ASSERT_LE(h->dot()->width() * h->dot()->height(), 16 * 16);
    dots += QRect(h->dot()->mapTo(&w.root, QPoint(0, 0)), h->dot()->size());
  }
  // Lets paints left over from the first show finish, so the log made next records just what the
  // frame causes.
  QApplication::processEvents();
  PaintLog log(&w.root);
  clock.advance(std::chrono::milliseconds(200));
  QApplication::processEvents();
  EXPECT_LT(heroes[0]->dot()->opacityNow(), 1);
  EXPECT_DOUBLE_EQ(heroes[0]->dot()->opacityNow(), heroes[1]->dot()->opacityNow());
  EXPECT_TRUE(log.widgets.count(heroes[0]->dot()) && log.widgets.count(heroes[1]->dot()));
  // Parents may paint beneath a dot; only area outside both rects counts as a needless repaint.
  EXPECT_TRUE(log.painted.subtracted(dots).isEmpty()) << log.painted.boundingRect().width() << "x"
                                                       << log.painted.boundingRect().height();

  // One dot leaves the screen: the other keeps the clock; with both gone it stops.
  heroes[0]->hide();
  QApplication::processEvents();
  EXPECT_FALSE(heroes[0]->dot()->pulsing());
  EXPECT_EQ(clock.waiting(), before + 1);
  // The clock is let go within this call, so the count is read without a turn of the event loop.
  heroes[1]->dot()->setLive(false);
  EXPECT_EQ(clock.waiting(), before);
  // Deleted while pulsing, a dot lets go of the clock too.
  heroes[0]->show();
  QApplication::processEvents();
  ASSERT_EQ(clock.waiting(), before + 1);
  delete heroes[0];
  EXPECT_EQ(clock.waiting(), before);
  // Runs the clock once more, so that a callback left behind by the deleted dot would be called
  // here.
  clock.advance(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace brimsel
