/*
 * Checks the selection look from plain geometry up to a live overlay. The first tests call the
 * placement, handle and label functions with literal numbers and need no window. The toolbar tests
 * build a KitWindow, open a bar through a field or directly on the root, and read back its labels,
 * its box in window coordinates and its item widgets. Closing ends in a deferred delete, so the
 * tests that close a bar flush those events before they expect the field's toolbar to be null.
 */
#include "brimsel/field/text_selection.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "brimsel/components/pressable.h"
#include "brimsel/components/kit_test_util.h"
#include "brimsel/field/text_field.h"

namespace brimsel {
namespace {

using testing::make;

TEST(ToolbarPlacement, AboveWhenItFitsElseBelowAndClampedSideways) {
  // View 400 x 300, m = g = 8, h = 28, no inset.
  ToolbarPlacement in{QSizeF(400, 300), 0, 8, 8, 28, 120, QPointF(200, 100), QPointF(260, 100)};
  EXPECT_TRUE(toolbarGoesAbove(in));
  EXPECT_EQ(placeToolbar(in), QRectF(140, 100 - 8 - 28, 120, 28));
  // Upper anchor at 92: 92 - 16 = 76 >= 28. At y = 51 the upper anchor is
  // 43, 43 - 16 = 27 < 28: below, top at the secondary anchor + 20.
  in.primary = QPointF(200, 52);
  // The limit is inclusive: 52 - 8 puts the upper anchor at 44, and 44 - 16 is exactly the 28 the
  // toolbar needs.
  EXPECT_TRUE(toolbarGoesAbove(in));  // exactly h + 2m + g
  in.primary = QPointF(200, 51);
  EXPECT_FALSE(toolbarGoesAbove(in));
  // Below, both coordinates follow the secondary anchor at (260, 100), not the primary: left is
  // 260 - 60 = 200 and top is 100 + 20 = 120.
  EXPECT_EQ(placeToolbar(in), QRectF(260 - 60, 120, 120, 28));
  // The safe-area top inset counts too.
  in.primary = QPointF(200, 80);
  in.topInset = 30;
  // Without the inset, 80 - 8 - 16 = 56 would hold the bar; taking off 30 leaves 26, less than 28.
  EXPECT_FALSE(toolbarGoesAbove(in));
  in.topInset = 0;
  // No secondary anchor: below the primary.
  in.primary = QPointF(200, 10);
  in.secondary.reset();
  EXPECT_EQ(placeToolbar(in).top(), 30);
  // Clamped at both edges, inside the margin.
  in.primary = QPointF(10, 200);
  // Centring 120 px on x 10 would put the left edge at -50, so the margin holds it. On x 395 the
  // right edge would reach 455 and stops at 400 - 8.
  EXPECT_EQ(placeToolbar(in).left(), 8);
  in.primary = QPointF(395, 200);
  EXPECT_EQ(placeToolbar(in).right(), 392);
}

TEST(SelectionHandles, AnchorsSizesAndBoxes) {
  const BrimselTextSelectionControls controls(Qt::blue);
  EXPECT_EQ(controls.handleSize(14), QSizeF(22, 22));
  EXPECT_EQ(controls.handleSize(40), QSizeF(22, 22));
  // A box's top-left is the endpoint minus this anchor: the left handle at (50, 20) starts at x 50
  // - 22 = 28, and the caret's -4 pushes its box down to y 24.
  EXPECT_EQ(controls.handleAnchor(HandleType::left, 14), QPointF(22, 0));
  EXPECT_EQ(controls.handleAnchor(HandleType::right, 14), QPointF(0, 0));
  EXPECT_EQ(controls.handleAnchor(HandleType::collapsed, 14), QPointF(11, -4));
  // The caret handle is centred under the caret, 4 below the line.
  EXPECT_EQ(controls.handleBox(HandleType::collapsed, QPointF(50, 20), 14), QRectF(39, 24, 22, 22));
  // The start handle hangs below and left, the end handle below and right.
  EXPECT_EQ(controls.handleBox(HandleType::left, QPointF(50, 20), 14), QRectF(28, 20, 22, 22));
  EXPECT_EQ(controls.handleBox(HandleType::right, QPointF(80, 20), 14), QRectF(80, 20, 22, 22));
  // Equality looks at the colour alone, so separately built controls of one colour compare equal.
  EXPECT_TRUE(controls == BrimselTextSelectionControls(Qt::blue));
  EXPECT_FALSE(controls == BrimselTextSelectionControls(Qt::red));
}

TEST(SelectionHandles, TheDropPointsWhereTheAnchorIs) {
  testing::controlsTestApp();
  auto drawn = [](HandleType type) {
    QImage image(22, 22, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintSelectionHandle(p, 22, Qt::black, type);
    return image;
  };
  // Opposite corners tell the turn apart: the pointed one is filled right to its pixel, the other
  // lies outside the round part.
  EXPECT_EQ(drawn(HandleType::right).pixelColor(0, 0).alpha(), 255);   // point top-left
  EXPECT_EQ(drawn(HandleType::right).pixelColor(21, 0).alpha(), 0);
  EXPECT_EQ(drawn(HandleType::left).pixelColor(21, 0).alpha(), 255);   // point top-right
  EXPECT_EQ(drawn(HandleType::left).pixelColor(0, 0).alpha(), 0);
  // The image is just the 22 px box, so the part of the point above it is clipped; a filled top
  // centre with an empty corner is what remains to check.
  const QImage caret = drawn(HandleType::collapsed);                     // point above the box
  EXPECT_EQ(caret.pixelColor(11, 0).alpha(), 255);
  EXPECT_EQ(caret.pixelColor(0, 0).alpha(), 0);
}

TEST(ContextItems, LabelsByKindAndOwnLabelsWin) {
  EXPECT_EQ(contextItemLabel({ContextItemKind::lookUp, {}, {}}), QString("Look Up"));
  EXPECT_EQ(contextItemLabel({ContextItemKind::selectAll, {}, {}}), QString("Select all"));
  EXPECT_EQ(contextItemLabel({ContextItemKind::searchWeb, {}, {}}), QString("Search Web"));
  EXPECT_EQ(contextItemLabel({ContextItemKind::share, {}, {}}), QString("Share"));
  EXPECT_EQ(contextItemLabel({ContextItemKind::copy, QString("Copy link"), {}}), QString("Copy link"));
  // With neither its own label nor one for its kind, the item yields no text; the empty toolbar
  // test below builds on this.
  EXPECT_EQ(contextItemLabel({ContextItemKind::custom, {}, {}}), std::nullopt);
}

class ToolbarTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::controlsTestApp(); }
};

TEST_F(ToolbarTest, RightClickOpensTheToolbarInsideTheWindowAndCopyRunsAndCloses) {
  testing::KitWindow w("light", 400, 200);
  auto* f = new BrimselFieldCore(make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.initialText = "relay.example"; }));
  // The stretch pushes the field to the bottom of the window, which gives the bar room to open
  // above it.
  w.column->addStretch();
  w.column->addWidget(f);
  w.showActive();
  // Copy has to replace this text, so an item that closed the bar without copying would fail the
  // clipboard check.
  QApplication::clipboard()->setText("pasted");
  f->editor()->setFocus();
  f->editor()->setSelection(0, 5);
  QTest::mouseClick(f->editor(), Qt::RightButton, {}, QPoint(20, 10));
  // The context menu event is sent explicitly, so opening does not depend on the platform deriving
  // one from the click.
  QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(20, 10), f->editor()->mapToGlobal(QPoint(20, 10)));
  QApplication::sendEvent(f->editor(), &menu);
  BrimselTextSelectionToolbar* bar = f->toolbar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->parentWidget(), &w.root);  // an overlay in the window, not a pop-up
  EXPECT_EQ(bar->labels(), (QStringList{"Cut", "Copy", "Paste", "Select all"}));
  EXPECT_TRUE(bar->above());
  const QRectF placed = bar->placedIn();
  EXPECT_GE(placed.left(), 8);
  EXPECT_LE(placed.right(), 392);
  // Items are never Tab stops.
  for (QWidget* item : bar->itemWidgets()) EXPECT_EQ(item->focusPolicy(), Qt::NoFocus);
  // Pressing paints brimsel-active until release.
  auto* copy = static_cast<BrimselPressable*>(bar->itemWidgets()[1]);
  // Item widgets run in the order of the labels, so index 1 is Copy.
  const QColor before = copy->grab().toImage().pixelColor(2, 2);
  QTest::mousePress(copy, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(copy->state().pressed);
  const QColor active = toQColor(BrimselTheme::of(f)->color("brimsel-active"));
  // A fully transparent active colour would make the pressed and resting states look alike and
  // prove nothing.
  ASSERT_GT(active.alpha(), 0);
  const QColor pressed = copy->grab().toImage().pixelColor(2, 2);
  // The item is clear at rest and washed in brimsel-active while pressed.
  EXPECT_EQ(before.alpha(), 0);
  // Channels pass through 8-bit pixels, hence the tolerances; colour gets more room than alpha
  // because premultiplied storage rounds it further at low alpha.
  EXPECT_NEAR(pressed.alphaF(), active.alphaF(), 0.01);
  EXPECT_NEAR(pressed.redF(), active.redF(), 0.02);
  EXPECT_NEAR(pressed.blueF(), active.blueF(), 0.02);
  QTest::mouseRelease(copy, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(QApplication::clipboard()->text(), "relay");
  QApplication::processEvents();
  // processEvents called from here does not deliver deferred deletes, so they are flushed by name.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(f->toolbar(), nullptr);
}

TEST_F(ToolbarTest, NearTheTopItOpensBelowAndEscapeCloses) {
  testing::KitWindow w("light", 400, 200);
  auto* f = new BrimselFieldCore(make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.initialText = "words"; }));
  // At index 0, with the stretch after it, the field sits at the top, where a bar cannot fit
  // above.
  w.column->insertWidget(0, f);
  w.column->addStretch();
  w.showActive();
  f->editor()->setFocus();
  f->openToolbar(QPointF(30, 5));
  ASSERT_NE(f->toolbar(), nullptr);
  EXPECT_FALSE(f->toolbar()->above());
  // openToolbar takes field coordinates while placedIn answers in window ones, so the point is
  // mapped first. With no room above, the top lies 20 below it.
  EXPECT_NEAR(f->toolbar()->placedIn().top(), f->mapTo(&w.root, QPointF(30, 5)).y() + 20, 1e-9);
  // The key goes to the focused editor rather than to the bar, which must close all the same.
  QTest::keyClick(f->editor(), Qt::Key_Escape);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(f->toolbar(), nullptr);
}

TEST_F(ToolbarTest, NoItemsDrawsNothing) {
  testing::KitWindow w;
  // Having an action is not enough: an item without a label is dropped, and a bar left with none
  // stays hidden at zero size.
  auto* bar = new BrimselTextSelectionToolbar(&w.root, {{ContextItemKind::custom, {}, [] {}}}, QPointF(50, 50), {});
  EXPECT_TRUE(bar->labels().isEmpty());
  EXPECT_EQ(bar->size(), QSize(0, 0));
  EXPECT_FALSE(bar->isVisible());
}

TEST_F(ToolbarTest, MoreItemsThanFitScrollSideways) {
  testing::KitWindow w("light", 160, 200);
  w.showActive();
  std::vector<ContextMenuItem> items;
  for (auto kind : {ContextItemKind::cut, ContextItemKind::copy, ContextItemKind::paste, ContextItemKind::selectAll,
                    ContextItemKind::lookUp, ContextItemKind::share}) {
    items.push_back({kind, {}, [] {}});
  }
  auto* bar = new BrimselTextSelectionToolbar(&w.root, std::move(items), QPointF(80, 150), {});
  EXPECT_EQ(bar->labels().size(), 6);
  // The 160 px window less a margin of 8 on both sides leaves 144 for the box.
  EXPECT_LE(bar->placedIn().width(), 160 - 16);
  auto* area = bar->findChild<QAbstractScrollArea*>();
  ASSERT_NE(area, nullptr);
  // A positive maximum means the row of items is wider than its viewport, so the rest is reached
  // by scrolling.
  EXPECT_GT(area->horizontalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace brimsel
