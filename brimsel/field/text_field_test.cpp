/*
 * Drives a text field widget with synthesized key, mouse and touch events in a shown window, then
 * checks how its editor, controller, selection handles and context toolbar respond. A typical test
 * builds a config, lays the field into the window, shows it, acts on the editor and reads the
 * result back from the editor or the controller. Changes by the owner go through a copy of the
 * current config handed to setConfig. Work the field puts off, such as a revert, a look animation,
 * a long press or a deferred delete, is pushed forward by hand, so these tests need not wait for
 * real time to pass.
 */
#include "brimsel/field/text_field.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QGraphicsOpacityEffect>
#include <QPointingDevice>
#include <QRegularExpression>
#include <QTest>
#include <map>

#include "brimsel/components/kit_test_util.h"
#include "brimsel/components/pressable.h"
#include "brimsel/field/text_selection.h"

namespace brimsel {
namespace {

using testing::make;

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::controlsTestApp(); }
  // The layout hands the new field to the window, which deletes it at the end of the test, so
  // tests keep only a plain pointer. The stretch takes the spare height below the field.
  BrimselFieldCore* add(testing::KitWindow& w, BrimselFieldConfig config) {
    auto* f = new BrimselFieldCore(std::move(config));
    w.column->addWidget(f);
    w.column->addStretch();
    return f;
  }
  // Runs what was queued for the next turn.
  static void nextTurn() { QApplication::processEvents(); }
};

TEST_F(FieldTest, ControlledValueRevertsAfterTheTurnWhenTheOwnerIgnoresTheEdit) {
  testing::KitWindow w;
  std::vector<QString> reported;
  // The callback only records the text and never calls setConfig, so the config's value stays
  // "abc". That is what makes the edit count as ignored.
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.value = QString("abc"); c.onChanged = [&](const QString& t) { reported.push_back(t); }; }));
  w.showActive();
  f->editor()->setFocus();
  f->editor()->setCursorPosition(1);
  QTest::keyClick(f->editor(), Qt::Key_X);
  // The key is sent without a modifier, so it types a lower-case x after the a: "abc" with the
  // cursor at 1 becomes "axbc".
  EXPECT_EQ(reported, std::vector<QString>{"axbc"});
  EXPECT_EQ(f->controller().text(), "axbc");  // shown until the turn ends
  EXPECT_TRUE(f->revertQueued());
  nextTurn();
  EXPECT_FALSE(f->revertQueued());
  EXPECT_EQ(f->editor()->text(), "abc");
  // The revert goes to the end of the restored text, position 3, not back to 1 where the cursor
  // stood before the edit.
  EXPECT_EQ(f->editor()->cursorPosition(), 3);
}

TEST_F(FieldTest, ControlledValuePassedBackKeepsTheCursor) {
  testing::KitWindow w;
  // Declared before the callback, which captures it by reference. The callback runs only on a user
  // edit, by which time add has assigned the real field.
  BrimselFieldCore* f = nullptr;
  int calls = 0;
  BrimselFieldConfig config;
  config.value = QString("abc");
  config.onChanged = [&](const QString& t) {
    ++calls;
    // Works on a copy and replaces the whole config while the field is still reporting the edit,
    // so setConfig has to cope with being called from inside onChanged.
    BrimselFieldConfig next = f->config();
    next.value = t;
    f->setConfig(next);
  };
  f = add(w, config);
  w.showActive();
  f->editor()->setFocus();
  f->editor()->setCursorPosition(1);
  QTest::keyClick(f->editor(), Qt::Key_X);
  QTest::keyClick(f->editor(), Qt::Key_Y);
  nextTurn();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f->editor()->text(), "axybc");
  // Cursor 1 moves to 2 after the x and to 3 after the y. The text is 5 long, so a jump to the end
  // on either round would show here as a different number.
  EXPECT_EQ(f->editor()->cursorPosition(), 3);
}

TEST_F(FieldTest, OwnerChangingTheValueMovesTheCursorToTheEndWithoutAReport) {
  testing::KitWindow w;
  int calls = 0;
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.value = QString("one"); c.onChanged = [&](const QString&) { ++calls; }; }));
  w.showActive();
  // Starting from 0 makes the move visible: the new value has five characters, so the cursor must
  // travel to 5.
  f->editor()->setCursorPosition(0);
  BrimselFieldConfig next = f->config();
  next.value = QString("three");
  f->setConfig(next);
  EXPECT_EQ(f->editor()->text(), "three");
  EXPECT_EQ(f->editor()->cursorPosition(), 5);
  EXPECT_EQ(calls, 0);
}

TEST_F(FieldTest, MaxLengthAndFiltersShapeEveryEdit) {
  testing::KitWindow w;
  std::vector<QString> reported;
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.onChanged = [&](const QString& t) { reported.push_back(t); }; c.maxLength = 8; c.inputFilters = {allowOnly("[0-9]")}; }));
  w.showActive();
  f->editor()->setFocus();
  // Letters are filtered out and do not use up the limit: nine keys are typed, seven digits
  // remain, and there is still room for one more under the maximum of 8.
  QTest::keyClicks(f->editor(), "12a34b567");
  EXPECT_EQ(f->editor()->text(), "1234567");
  QTest::keyClicks(f->editor(), "89");
  EXPECT_EQ(f->editor()->text(), "12345678");  // the ninth character is refused
  EXPECT_EQ(reported.back(), "12345678");
  // Programmatic text is not a user edit.
  const size_t before = reported.size();
  f->controller().setText("42");
  EXPECT_EQ(f->editor()->text(), "42");
  EXPECT_EQ(reported.size(), before);
}

TEST_F(FieldTest, DroppingTheExternalControllerCarriesTextAndSelectionOver) {
  testing::KitWindow w;
  // Declared after the window and therefore destroyed before it. The field has to be off this
  // controller by then, which the switch to a null controller below brings about.
  BrimselTextController outside("hello world");
  // Base 0 and extent 5 select "hello", a range rather than a caret, so losing either end in the
  // handover would be noticed.
  outside.setValue("hello world", 0, 5);
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.controller = &outside; }));
  w.showActive();
  EXPECT_EQ(f->editor()->selectedText(), "hello");
  BrimselFieldConfig next = f->config();
  next.controller = nullptr;
  f->setConfig(next);
  // Compares addresses: the field must now use a controller of its own, not the outside one with
  // the same text.
  EXPECT_NE(&f->controller(), &outside);
  EXPECT_EQ(f->controller().text(), "hello world");
  EXPECT_EQ(f->controller().selectionBase(), 0);
  EXPECT_EQ(f->controller().selectionExtent(), 5);
  // The giver's controller is left alone.
  EXPECT_EQ(outside.text(), "hello world");
}

TEST_F(FieldTest, FocusRingFadesInWithItsHueAndGrows) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, {});
  w.showActive();
  auto t = BrimselTheme::of(f);
  const QColor soft = toQColor(t->color("brimsel-accent-soft"));
  EXPECT_EQ(f->shownLook().ringWidth, 0);
  f->editor()->setFocus();
  // Asserted rather than expected, because without focus and a running animation the halfway
  // values below would mean nothing.
  ASSERT_TRUE(f->status().focused);
  ASSERT_TRUE(f->lookProgress().isAnimating());
  // Halfway through the fast duration.
  const double half = std::chrono::duration<double>(t->duration("brimsel-duration-fast")).count() / 2;
  // The animation is stepped by hand, in seconds. The value is read back instead of being taken as
  // 0.5, since easing can put it elsewhere at half time; the bounds only ensure it is well under
  // way and not finished.
  f->lookProgress().tick(half);
  const double v = f->lookProgress().value();
  ASSERT_GT(v, 0.3);
  ASSERT_LT(v, 1);
  const FieldLook mid = f->shownLook();
  // The full ring is 3 wide and grows in step with the progress, so a value of 0.6 gives a width
  // of 1.8.
  EXPECT_NEAR(mid.ringWidth, 3 * v, 1e-9);
  EXPECT_NEAR(mid.ring.redF(), soft.redF(), 1e-3);  // the hue of accent-soft, not black
  EXPECT_NEAR(mid.ring.greenF(), soft.greenF(), 1e-3);
  EXPECT_NEAR(mid.ring.blueF(), soft.blueF(), 1e-3);
  // Only the alpha follows the progress; the three colour channels already have their final values
  // from the start of the fade.
  EXPECT_NEAR(mid.ring.alphaF(), soft.alphaF() * v, 1e-3);
  // What a plain RGB fade from transparent black would show instead.
  const double naiveRed = soft.redF() * v;
  // With a red of 0.8 and a progress of 0.6, the plain fade would give 0.48, which is 0.32 off.
  // The margin of 0.05 keeps this check from passing when both ways give nearly the same colour.
  EXPECT_GT(mid.ring.redF() - naiveRed, 0.05);
  // Ten seconds is meant to take the animation past its end, so the following checks compare exact
  // final colours.
  f->lookProgress().tick(10);
  EXPECT_EQ(f->editor()->palette().color(QPalette::Highlight), toQColor(t->color("brimsel-selection")));
  EXPECT_EQ(f->shownLook().ring, soft);
  EXPECT_EQ(f->shownLook().border, toQColor(t->color("brimsel-focus-ring")));
  // The ring is drawn outside the box.
  const QImage shot = f->grab().toImage();
  const QRectF box = f->boxRect();
  // Two pixels above the box lies within the ring's width of 3, and it is inside the grabbed image
  // because the widget keeps room around its box for the ring.
  const QColor above = shot.pixelColor(int(box.center().x()), int(box.top()) - 2);
  EXPECT_GT(above.alpha(), 0);
}

TEST_F(FieldTest, AGlassLookPaintsTheBackdropAndABackingBox) {
  testing::KitWindow w;
  BrimselFieldConfig config;
  config.look = [](const Tokens& t, const FieldStatus& s) {
    FieldLook look = inputLookOf(t, s);
    look.glass = true;
    // The fill has zero alpha, so red at the centre can only come from the backing.
    look.fill = QColor(0, 0, 0, 0);
    look.backing = QColor(200, 0, 0);
    return look;
  };
  BrimselFieldCore* f = add(w, config);
  w.showActive();
  EXPECT_TRUE(f->shownLook().glass);
  const QImage shot = f->grab().toImage();
  // The field has neither text nor placeholder, so nothing else is drawn at the centre. The limits
  // of 150 and 60 leave slack around the backing's 200 and 0.
  const QColor middle = shot.pixelColor(int(f->boxRect().center().x()), int(f->boxRect().center().y()));
  EXPECT_GT(middle.red(), 150);  // the backing shows through the clear fill
  EXPECT_LT(middle.green(), 60);
}

TEST_F(FieldTest, DisabledFieldTakesNoFocusNoPointerAndNoAutofill) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, inputFieldConfig(make<BrimselInputConfig>([&](BrimselInputConfig& c) { c.disabled = true; c.autocomplete = "username"; })));
  w.showActive();
  f->editor()->setFocus();
  EXPECT_FALSE(f->editor()->hasFocus());
  // With the editor transparent to the mouse, the pointer lands on the field underneath, and so
  // the cursor checked next is the field's own.
  EXPECT_TRUE(f->editor()->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(f->cursor().shape(), Qt::ForbiddenCursor);
  EXPECT_FALSE(f->autofillHints());
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(f->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  // The dimming is a graphics effect on the whole field, separate from the disabled fill and
  // border colours checked below.
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);
  auto t = BrimselTheme::of(f);
  EXPECT_EQ(f->shownLook().fill, toQColor(t->color("brimsel-surface-sunken")));
  EXPECT_EQ(f->shownLook().border, toQColor(t->color("brimsel-border")));
  // Asks for handles outright with a cause that would normally show them, so the refusal comes
  // from the disabled state alone.
  f->onSelection(SelectionCause::tap, true);
  EXPECT_FALSE(f->showSelectionHandles());

  // The same hint on an enabled field is the counterpart: it shows that the missing hints above
  // come from disabling and not from the value.
  BrimselFieldCore* live = add(w, inputFieldConfig(make<BrimselInputConfig>([&](BrimselInputConfig& c) { c.autocomplete = "username"; })));
  EXPECT_EQ(live->autofillHints(), std::vector<std::string>{"username"});
}

TEST_F(FieldTest, PlaceholderAndLabelForAccessibility) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, inputFieldConfig(make<BrimselInputConfig>([&](BrimselInputConfig& c) { c.placeholder = QString("Pass phrase"); c.semanticLabel = QString("Relay pass"); })));
  w.showActive();
  EXPECT_EQ(f->editor()->placeholderText(), "Pass phrase");
  // Asks for the editor's node, since that is the widget holding focus. The semantic label becomes
  // its name and the placeholder its description, so neither hides the other.
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(f->editor());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->text(QAccessible::Name), "Relay pass");
  EXPECT_EQ(node->text(QAccessible::Description), "Pass phrase");
  // The accessibility tap puts the caret at the end and focuses.
  f->controller().setValue("abc", -1, -1);
  f->accessibilityTap();
  EXPECT_EQ(f->controller().selectionExtent(), 3);
  EXPECT_TRUE(f->editor()->hasFocus());
}

TEST_F(FieldTest, SecretTextStaysOutOfNamesTooltipsAndIsWipedOnDisposal) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, inputFieldConfig(make<BrimselInputConfig>([&](BrimselInputConfig& c) { c.type = BrimselInputType::password; c.semanticLabel = QString("Pass phrase"); })));
  w.showActive();
  f->editor()->setFocus();
  QTest::keyClicks(f->editor(), "hunter22");
  EXPECT_EQ(f->editor()->echoMode(), QLineEdit::Password);
  // The field and its inner editor have separate accessibility nodes, and either one could leak
  // the text, so both are searched.
  for (QObject* o : {static_cast<QObject*>(f), static_cast<QObject*>(f->editor())}) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(o);
    ASSERT_NE(node, nullptr);
    // The kind is streamed into the failure message because the loop would otherwise not tell
    // which text held the secret.
    for (auto kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help}) {
      EXPECT_FALSE(node->text(kind).contains("hunter")) << kind;
    }
  }
  EXPECT_FALSE(f->toolTip().contains("hunter"));
  EXPECT_FALSE(f->editor()->toolTip().contains("hunter"));
  // No cut or copy of a secret.
  f->editor()->selectAll();
  f->openToolbar(QPointF(20, 20));
  ASSERT_NE(f->toolbar(), nullptr);
  EXPECT_FALSE(f->toolbar()->labels().contains("Copy"));
  EXPECT_FALSE(f->toolbar()->labels().contains("Cut"));

  // Starts as a marker that is not empty, so an empty result proves that a change was signalled
  // during the delete and not that none came.
  QString last = "unset";
  BrimselTextController* own = &f->controller();
  QObject::connect(own, &BrimselTextController::changed, [&last, own] { last = own->text(); });
  // Deleting the field early is fine for the window, as Qt takes a destroyed child out of its
  // parent. The controller must clear its text while it can still emit, or the listener would keep
  // "unset".
  delete f;
  EXPECT_EQ(last, "");
}

TEST_F(FieldTest, OnBlurRunsEachTimeFocusLeaves) {
  testing::KitWindow w;
  int blurs = 0;
  BrimselFieldCore* f = add(w, inputFieldConfig(make<BrimselInputConfig>([&](BrimselInputConfig& c) { c.onBlur = [&] { ++blurs; }; })));
  // A second widget that accepts focus is needed, because focus has to go somewhere for the field
  // to lose it.
  auto* other = new QLineEdit;
  w.column->addWidget(other);
  w.showActive();
  f->editor()->setFocus();
  EXPECT_EQ(blurs, 0);
  other->setFocus();
  EXPECT_EQ(blurs, 1);
  f->editor()->setFocus();
  other->setFocus();
  // Taking focus again does not count by itself; two departures give two calls.
  EXPECT_EQ(blurs, 2);
}

TEST_F(FieldTest, RightToLeftPutsTheStartPaddingOnTheRight) {
  testing::KitWindow w;
  // Set on the root before the field is added, so the field inherits the direction instead of
  // being told it.
  w.root.setLayoutDirection(Qt::RightToLeft);
  BrimselFieldCore* f = add(w, inputFieldConfig(make<BrimselInputConfig>([&](BrimselInputConfig& c) { c.size = BrimselFieldSize::lg; c.placeholder = QString("Name"); })));
  w.showActive();
  auto t = BrimselTheme::of(f);
  const QMargins m = f->layout()->contentsMargins();
  // In a right-to-left layout the start edge is the right one. The margin is the padding plus the
  // border, rounded once as a sum, and then the room kept for the ring outside the box.
  EXPECT_EQ(m.right(), int(std::round(t->space(5) + t->len("brimsel-hairline"))) + BrimselFieldCore::kRingRoom);
  EXPECT_EQ(f->editor()->layoutDirection(), Qt::RightToLeft);
  // The ring room counts twice, above and below, so the visible box keeps the height given by its
  // size.
  EXPECT_EQ(f->height(), int(std::ceil(heightOf(*t, BrimselFieldSize::lg))) + 2 * BrimselFieldCore::kRingRoom);
}

TEST_F(FieldTest, MouseSelectionNeverShowsHandles) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.initialText = "some words"; }));
  w.showActive();
  // The point is 10 pixels in, on the first word, so the double click has a word to select and the
  // absence of handles is not due to an empty selection.
  QTest::mouseDClick(f->editor(), Qt::LeftButton, {}, QPoint(10, f->editor()->height() / 2));
  EXPECT_TRUE(f->editor()->hasSelectedText());
  EXPECT_FALSE(f->showSelectionHandles());
  // A touch builder asking for handles after a tap shows them.
  f->onSelection(SelectionCause::tap, true);
  EXPECT_TRUE(f->showSelectionHandles());
  f->onSelection(SelectionCause::keyboard, true);
  EXPECT_FALSE(f->showSelectionHandles());
}

// A finger on the field: the touch device Qt turns unhandled touches of into
// mouse events that carry it.
QPointingDevice* finger() {
  // Made on the first call and then shared by the later ones, so it comes after a test has set up
  // the application.
  static QPointingDevice* device = QTest::createTouchDevice();
  return device;
}

void tap(QWidget* w, QPoint at) {
  // Each touch sequence is sent when its temporary object dies at the end of the statement. Two
  // statements therefore deliver the press and the release as separate events for the same touch
  // point 0.
  QTest::touchEvent(w, finger()).press(0, at, w);
  QTest::touchEvent(w, finger()).release(0, at, w);
}

// The field's handles shown in its window, by type name.
std::map<QString, QWidget*> shownHandles(QWidget* window) {
  std::map<QString, QWidget*> out;
  for (QWidget* h : window->findChildren<QWidget*>(QRegularExpression("^selection-handle-"))) {
    // The search also returns hidden handles, hence the visibility test. Two handles of one type
    // would share a key and count once, so the sizes checked by tests are counts of types.
    if (h->isVisible()) out[h->objectName().mid(int(strlen("selection-handle-")))] = h;
  }
  return out;
}

// Where a handle's box sits on its selection end, in window coordinates.
QPointF anchorOf(QWidget* handle, HandleType type) {
  // Undoes the placement: from the widget's corner, step in by the bleed to reach the handle's
  // box, then add the anchor for its type. The line height can be 0 because handleAnchor ignores
  // it. The result is in window coordinates only if the handle is a direct child of the window.
  const double bleed = BrimselTextSelectionControls::kHandleBleed;
  return QPointF(handle->geometry().topLeft()) + QPointF(bleed, bleed) +
         BrimselTextSelectionControls(Qt::black).handleAnchor(type, 0);
}

TEST_F(FieldTest, TouchTapPlacesTheCaretWithItsHandleAndTypingHidesIt) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.initialText = "some words"; }));
  w.showActive();
  FieldEditor* e = f->editor();
  const int at = e->caretRect().center().x();  // the caret starts at the end
  // Moves the caret away first, so ending at 10, the length of "some words", must be the work of
  // the tap.
  e->setCursorPosition(0);
  tap(e, QPoint(at, e->height() / 2));
  EXPECT_TRUE(e->hasFocus());
  EXPECT_EQ(e->cursorPosition(), 10);
  EXPECT_TRUE(f->showSelectionHandles());
  auto handles = shownHandles(&w.root);
  ASSERT_EQ(handles.size(), 1u);
  ASSERT_TRUE(handles.count("collapsed"));
  // The caret handle hangs centred under the caret.
  const QRect caret(e->mapTo(&w.root, e->caretRect().topLeft()), e->caretRect().size());
  const QPointF anchor = anchorOf(handles["collapsed"], HandleType::collapsed);
  EXPECT_NEAR(anchor.x(), QRectF(caret).center().x(), 1.5);
  // QRect's bottom is the last row inside the rectangle, so adding 1 gives the real lower edge.
  // The tolerance of 1.5 allows for rounding to whole pixels.
  EXPECT_NEAR(anchor.y(), caret.bottom() + 1, 1.5);

  QTest::keyClick(e, Qt::Key_Left);
  EXPECT_FALSE(f->showSelectionHandles());
  EXPECT_TRUE(shownHandles(&w.root).empty());
  // A mouse never brings them back.
  QTest::mouseClick(e, Qt::LeftButton, {}, QPoint(at, e->height() / 2));
  EXPECT_FALSE(f->showSelectionHandles());
  // Nor does a tap on an empty field.
  f->controller().setText({});
  tap(e, QPoint(5, e->height() / 2));
  EXPECT_TRUE(shownHandles(&w.root).empty());
}

TEST_F(FieldTest, TouchDoubleTapAndLongPressSelectAWordBetweenTwoHandles) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.initialText = "some words"; }));
  w.showActive();
  FieldEditor* e = f->editor();
  e->setCursorPosition(8);
  // Takes the x from a caret placed at 8, inside "words", which spans 5 to 10. This keeps the
  // point right whatever the font's widths are.
  const QPoint inWords(e->caretRect().center().x(), e->height() / 2);

  tap(e, inWords);
  // Both taps hit the same point with no wait in between, so the second completes a double tap.
  tap(e, inWords);
  EXPECT_EQ(e->selectedText(), "words");
  auto handles = shownHandles(&w.root);
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_TRUE(handles.count("left") && handles.count("right"));
  // The start handle hangs left of the selection's start, the end handle right of its end.
  const double leftX = anchorOf(handles["left"], HandleType::left).x();
  EXPECT_LT(handles["left"]->geometry().right(), handles["right"]->geometry().left());
  // Moving the caret to 5 gives the x where "words" starts, but it also drops the selection, which
  // is why leftX was read beforehand.
  e->setCursorPosition(5);
  EXPECT_NEAR(leftX, e->mapTo(&w.root, QPointF(QRectF(e->caretRect()).center())).x(), 1.5);

  // A held finger selects the word under it once the long press is due.
  e->setCursorPosition(0);
  const QPoint inSome(e->caretRect().center().x() + 6, e->height() / 2);
  QTest::touchEvent(e, finger()).press(0, inSome, e);
  EXPECT_FALSE(e->hasSelectedText());
  // Moves the test clock one millisecond past the long-press limit, with the finger still down and
  // no real waiting.
  testing::testClock().advance(std::chrono::milliseconds(BrimselPressable::kLongPressMs + 1));
  EXPECT_EQ(e->selectedText(), "some");
  QTest::touchEvent(e, finger()).release(0, inSome, e);
  // Lifting the finger after a long press must not act as a tap, which would replace the word with
  // a caret.
  EXPECT_EQ(e->selectedText(), "some");
  EXPECT_EQ(shownHandles(&w.root).size(), 2u);

  // Tapping a handle opens the context toolbar; the handles stay above it.
  QWidget* right = shownHandles(&w.root)["right"];
  const QPoint grip(right->width() / 2, right->height() / 2);
  tap(right, grip);
  ASSERT_NE(f->toolbar(), nullptr);
  EXPECT_TRUE(f->toolbar()->labels().contains("Copy"));

  // Dragging the end handle moves the end of the selection and closes the toolbar.
  QTest::touchEvent(right, finger()).press(0, grip, right);
  // Drags a whole editor width to the right, well past the text, so the end stops at the last
  // character and the selection runs from 0 to 10.
  QTest::touchEvent(right, finger()).move(0, grip + QPoint(e->width(), 0), right);
  QTest::touchEvent(right, finger()).release(0, grip + QPoint(e->width(), 0), right);
  EXPECT_EQ(e->selectedText(), "some words");
  // The toolbar closes through deleteLater, and such deletions have to be sent explicitly here,
  // since no event loop returns to carry them out.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(f->toolbar(), nullptr);

  // Focus leaving the field takes the handles away.
  auto* other = new QLineEdit;
  w.column->addWidget(other);
  // A widget added to a window already on screen is not shown at once, and a hidden one would not
  // take the focus.
  other->show();
  other->setFocus();
  ASSERT_TRUE(other->hasFocus());
  EXPECT_TRUE(shownHandles(&w.root).empty());
}

TEST_F(FieldTest, TheTapIsAnAccessibleActionUnlessDisabledOrReadOnly) {
  testing::KitWindow w;
  BrimselFieldCore* f = add(w, make<BrimselFieldConfig>([&](BrimselFieldConfig& c) { c.initialText = "abc"; c.semanticLabel = QString("Relay pass"); c.placeholder = QString("Pass phrase"); }));
  w.showActive();
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(f);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->text(QAccessible::Name), "Relay pass");
  EXPECT_EQ(node->text(QAccessible::Description), "Pass phrase");
  EXPECT_FALSE(node->state().disabled);
  QAccessibleActionInterface* actions = node->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  f->controller().setValue("abc", -1, -1);
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(f->controller().selectionExtent(), 3);
  EXPECT_TRUE(f->editor()->hasFocus());

  // Walks over pointers to the two flags. Each pass clears both before setting one, so the second
  // pass tests read-only alone and not on top of disabled.
  for (auto off : {&BrimselFieldConfig::disabled, &BrimselFieldConfig::readOnly}) {
    BrimselFieldConfig c = f->config();
    c.disabled = c.readOnly = false;
    c.*off = true;
    f->setConfig(c);
    EXPECT_FALSE(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Read-only loses the press action as well, but it is not reported as disabled. The node from
    // before both changes is reused, so it must answer from the current config.
    EXPECT_EQ(node->state().disabled, c.disabled);
  }
}

TEST(ShouldShowHandles, TheRulesInOrder) {
  using C = SelectionCause;
  // The fields follow the order of the function's arguments, with the expected answer last. The
  // third and fourth rows differ only in cause: an empty field refuses handles for a tap but
  // grants them for a long press. A read-only field refuses them for a caret and grants them for a
  // range.
  struct Case {
    bool wants, disabled, empty, readOnly, collapsed;
    C cause;
    bool show;
  } cases[] = {
      {false, false, false, false, false, C::tap, false}, {true, true, false, false, false, C::tap, false},
      {true, false, true, false, true, C::tap, false},    {true, false, true, false, true, C::longPress, true},
      {true, false, false, true, true, C::tap, false},    {true, false, false, true, false, C::drag, true},
      {true, false, false, false, false, C::doubleTap, true}, {true, false, false, false, false, C::forcePress, true},
      {true, false, false, false, false, C::toolbar, true}, {true, false, false, false, false, C::stylusHandwriting, true},
      {true, false, false, false, false, C::keyboard, false}, {true, false, false, false, false, C::scribble, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldShowHandles(c.wants, c.disabled, c.empty, c.readOnly, c.collapsed, c.cause), c.show)
        << int(c.cause) << c.wants << c.disabled << c.empty << c.readOnly << c.collapsed;
  }
}

}  // namespace
}  // namespace brimsel
