// The window's overlays as widgets, offscreen: the choice sheet and the
// hover tip.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "brimsel/components/elided_label.h"
#include "brimsel/motion/motion_clock.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_relay/artefacts_test_util.h"
#include "orvane_relay/bevel_widget.h"
#include "orvane_relay/choice_sheet_widget.h"
#include "orvane_relay/hover_tip_widget.h"
#include "orvane_relay/looks_test_util.h"
#include "orvane_relay/open_app.h"
#include "orvane_relay/pixel_emoji_widget.h"
#include "orvane_relay/relay_looks.h"
#include "talvo_relay/base/log.h"

namespace orvane_relay {
namespace {

using std::chrono::milliseconds;

// Animations end on a frame: the first one at or after their duration.
constexpr milliseconds kSlideIn = milliseconds(kSheetInMs) + brimsel::MotionValue::kFrame;
constexpr milliseconds kSlideOut = milliseconds(kSheetOutMs) + brimsel::MotionValue::kFrame;

// A shown, themed window with an empty column page, the ground for the tests below. Widgets go
// into `page`; overlays are expected to become children of `theme`.
struct Window {
  // Slides and tip delays run on this clock; it is installed before the
  // widgets come and outlives them.
  brimsel::TestClock clock;
  // Declared after `clock`, so it is built later and destroyed first. It holds the theme as its
  // child, and what is under the theme goes with it.
  QWidget top;
  brimsel::BrimselTheme* theme;
  QWidget* page;
  explicit Window(QSize size = {480, 600}, std::shared_ptr<const brimsel::TokenSheet> sheet = loadRelayLooks()) {
    auto* layout = new QVBoxLayout(&top);
    layout->setContentsMargins(0, 0, 0, 0);
    theme = new brimsel::BrimselTheme(std::move(sheet), {{"platform", "desktop"}, {"theme", "light"}}, {}, &top);
    layout->addWidget(theme);
    page = new QWidget;
    auto* column = new QVBoxLayout(page);
    // The 120 px on top leave room over the first element, where the tip is expected to appear.
    column->setContentsMargins(40, 120, 40, 40);
    theme->setChild(page);
    top.resize(size);
    top.show();
    // Lets the show and layout events run, so that tests measure widgets at their real sizes.
    QApplication::processEvents();
  }
};

Choice choice(std::string label, std::string icon, std::function<void()> onTap, bool danger = false,
              std::optional<std::string> detail = std::nullopt) {
  Choice c;
  c.label = std::move(label);
  c.icon = std::move(icon);
  c.onTap = std::move(onTap);
  c.danger = danger;
  c.detail = std::move(detail);
  return c;
}

// `at` is in the coordinates of `w`. Press and release are both sent, straight to that widget.
void click(QWidget* w, QPoint at) { QTest::mouseClick(w, Qt::LeftButton, {}, at); }

// The entry's action and the closed callback write to one list, so the list shows their order as
// well as how often each ran.
TEST(ChoiceSheetTest, AnEntryClosesTheSheetBeforeItsActionRuns) {
  Window w;
  std::vector<std::string> order;
  ChoiceSheetOptions options;
  options.title = "Offer the relay to this circle?";
  auto* sheet = showChoices(w.page,
                            {choice("Offer it", "users", [&] { order.push_back("offer"); }),
                             choice("Stop offering", "minus", [&] { order.push_back("stop"); }, true,
                                    "The circle keeps its own relay.")},
                            options, [&] { order.push_back("closed"); });
  ASSERT_EQ(sheet->entries().size(), 2u);
  EXPECT_EQ(sheet->parentWidget(), w.theme);
  // Stops 20 ms short of the end to catch the sheet still moving: nearly in, but not yet at 1.
  w.clock.advance(milliseconds(kSheetInMs - 20));
  EXPECT_GT(sheet->progress(), 0.9);
  EXPECT_LT(sheet->progress(), 1.0);
  // The rest of the way: 20 ms and one frame, which with the step before makes exactly kSlideIn.
  w.clock.advance(kSlideIn - milliseconds(kSheetInMs - 20));  // slid in
  EXPECT_EQ(sheet->progress(), 1.0);
  QDir().mkpath(artefacts("window"));
  w.top.grab().save(artefacts("window") + QStringLiteral("/choice-sheet-light.png"));
  QWidget* second = sheet->entries()[1];
  click(second, second->rect().center());
  EXPECT_EQ(order, (std::vector<std::string>{"closed", "stop"}));
  EXPECT_FALSE(sheet->open());
  // A tap during the slide out runs nothing more.
  click(second, second->rect().center());
  // Still two records: the sheet is there and can be clicked while it slides out, but it has
  // already given its answer.
  EXPECT_EQ(order, (std::vector<std::string>{"closed", "stop"}));
  // The sheet deletes itself later, so from here it is watched through a QPointer and not through
  // `sheet`, which would dangle.
  QPointer<ChoiceSheet> gone(sheet);
  w.clock.advance(kSlideOut);  // slid out
  // The end of the slide only schedules the deletion. No event loop has run since, so the sheet
  // must still exist and its progress can be read.
  ASSERT_FALSE(gone.isNull());
  EXPECT_EQ(gone->progress(), 0.0);
  QTRY_VERIFY_WITH_TIMEOUT(gone.isNull(), 10'000);  // deleted on a later turn
}

TEST(ChoiceSheetTest, TheBackdropClosesWithNoAction) {
  Window w;
  int taps = 0, closed = 0;
  auto* sheet = showChoices(w.page, {choice("Offer it", "users", [&] { ++taps; })}, {},
                            [&] { ++closed; });
  w.clock.advance(kSlideIn);
  // Makes sure that (5, 5) is outside the panel; otherwise the click below would not test the
  // backdrop.
  EXPECT_FALSE(sheet->panel()->geometry().contains(QPoint(5, 5)));
  click(sheet, QPoint(5, 5));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(taps, 0);
  EXPECT_FALSE(sheet->open());
}

// By keyboard: the sheet takes focus on its first entry, Tab stays among
// its entries, Escape closes it choosing nothing, and focus goes back to
// what opened it.
TEST(ChoiceSheetTest, TheKeyboardOpensWalksAndEscapesTheSheet) {
  Window w;
  auto* opener = new QPushButton(QStringLiteral("More"), w.page);
  opener->show();
  w.top.activateWindow();
  // Keyboard focus needs an active window. Without one the focus checks below would fail for a
  // reason that has nothing to do with the sheet, so the test stops here.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w.top, 10'000));
  opener->setFocus();
  ASSERT_TRUE(opener->hasFocus());
  int taps = 0, closed = 0;
  // Opened from the button, not from the page, since the last check expects focus to return there.
  auto* sheet = showChoices(opener, {choice("Offer it", "users", [&] { ++taps; }), choice("Stop", "minus", [] {})},
                            {}, [&] { ++closed; });
  w.clock.advance(kSlideIn);
  const auto entries = sheet->entries();
  EXPECT_EQ(QApplication::focusWidget(), entries[0]);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), entries[1]);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), entries[0]);  // round, never behind the sheet
  // The other way round: from the first entry, Backtab must wrap to the last.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), entries[1]);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(taps, 0);
  EXPECT_FALSE(sheet->open());
  EXPECT_TRUE(opener->hasFocus());
}

// Twelve entries in a window 260 px high are more than fit, so the sheet has to stop at its
// greatest height and keep clear of the top edge.
TEST(ChoiceSheetTest, OnAShortWindowTheSheetIsCappedAndSitsAtTheBottom) {
  Window w({400, 260});
  std::vector<Choice> many;
  for (int i = 0; i < 12; ++i) many.push_back(choice("Entry " + std::to_string(i), "users", [] {}));
  auto* sheet = showChoices(w.page, many);
  w.clock.advance(kSlideIn);
  const QRect panel = sheet->panel()->geometry();
  const auto t = brimsel::BrimselTheme::of(w.page);
  const SheetBox box = sheetBox(*t, sheet->height(), 0, 0);
  // The limit is worked out by the same sheetBox function for the sheet's real height; 1 px is
  // allowed for rounding.
  EXPECT_LE(panel.height(), box.maxHeight + 1);
  // QRect::bottom() is the last row inside, one less than the edge: a panel at 100 with height 50
  // answers 149, and its edge is at 150.
  EXPECT_NEAR(panel.bottom() + 1, sheet->height() - box.padBottom, 1);
  EXPECT_GE(panel.top(), 0);
}

TEST(ChoiceSheetTest, ALabelWiderThanTheSheetEndsInAnEllipsis) {
  Window w({400, 600});
  // Ninety wide letters cannot fit across a window of 400 px, whatever the font's exact measures.
  const std::string label = "Offer it to " + std::string(90, 'w');
  auto* sheet = showChoices(w.page, {choice(label, "users", [] {})});
  w.clock.advance(kSlideIn);
  QWidget* entry = sheet->entries().at(0);
  auto* text = entry->findChild<brimsel::ElidedLabel*>();
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->elided());
  // text() gives the shortened words as drawn, ending in the ellipsis character; the full label is
  // looked for in the accessible name and the tool tip below.
  EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << text->text().toStdString();
  // Inside the entry, and the whole label stays its name.
  EXPECT_LE(text->mapTo(entry, QPoint(text->width(), 0)).x(), entry->width());
  EXPECT_EQ(text->accessibleName(), QString::fromStdString(label));
  EXPECT_EQ(text->toolTip(), QString::fromStdString(label));
}

using looks_test::bevelSheet;

// The clock is not moved at all in this test, so anything that waited for an animation would be
// caught as unfinished.
TEST(ChoiceSheetTest, TheBevelLookOpensAndClosesAtOnce) {
  Window w({480, 600}, bevelSheet());
  int taps = 0;
  ChoiceSheetOptions options;
  options.title = "Offer the relay to this circle?";
  // A QPointer from the start, because with no slide out the sheet may be deleted as soon as the
  // event loop runs after the click.
  QPointer<ChoiceSheet> sheet = showChoices(
      w.page, {choice("Offer it", "users", [&] { ++taps; }), choice("Stop offering", "minus", [] {}, true,
                                                                      "The circle keeps its own relay.")},
      options);
  EXPECT_EQ(sheet->progress(), 1.0);  // no slide in
  EXPECT_NE(sheet->findChild<Bevel*>(), nullptr);
  // Lays out the new sheet before the picture is taken and before the entry's centre is used for
  // the click.
  QApplication::processEvents();
  w.top.grab().save(artefacts("window") + QStringLiteral("/choice-sheet-bevel.png"));
  QWidget* first = sheet->entries()[0];
  click(first, first->rect().center());
  EXPECT_EQ(taps, 1);
  QTRY_VERIFY_WITH_TIMEOUT(sheet.isNull(), 10'000);  // gone on the next turn
}

// A window with a tip around a label. `chip` is declared before `tip` because the tip's
// initialiser takes it; both end up under the page and are deleted with the window.
struct Tipped {
  Window w;
  QLabel* chip = new QLabel("Healthy");
  HoverTip* tip = new HoverTip("Members reach it directly", chip);
  Tipped() {
    w.page->layout()->addWidget(tip);
    // The stretch takes the spare height, so the tip keeps its natural size at the top of the
    // column and does not fill the page.
    static_cast<QVBoxLayout*>(w.page->layout())->addStretch();
    QApplication::processEvents();
  }
  // Sends the event straight to the tip and leaves the real pointer where it is, so the test does
  // not depend on where the mouse rests. leave() does the same.
  void enter() {
    QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(tip, &e);
  }
  void leave() {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(tip, &e);
  }
};

TEST(HoverTipTest, AbsentAt400MsAndShownAfter450Above) {
  Tipped f;
  f.enter();
  // One millisecond short of the 450 ms delay; the single step after it has to bring the tip.
  f.w.clock.advance(milliseconds(449));
  EXPECT_FALSE(f.tip->showing());
  f.w.clock.advance(milliseconds(1));
  EXPECT_TRUE(f.tip->showing());
  QWidget* bubble = f.tip->bubble();
  ASSERT_NE(bubble, nullptr);
  // The bubble is a child of the theme, so its geometry is in the theme's coordinates. The tip's
  // own position is mapped there below before the two are compared.
  EXPECT_EQ(bubble->parentWidget(), f.w.theme);
  EXPECT_TRUE(bubble->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Above its element, centred on it.
  const QPoint at = f.tip->mapTo(f.w.theme, QPoint(0, 0));
  EXPECT_LT(bubble->geometry().bottom(), at.y());
  // The 1 px allows for halving odd widths in whole numbers.
  EXPECT_NEAR(bubble->geometry().center().x(), at.x() + f.tip->width() / 2, 1);
  f.w.top.grab().save(artefacts("window") + QStringLiteral("/hover-tip-light.png"));
  // A press hides it.
  QTest::mousePress(f.chip, Qt::LeftButton);
  // The press went to the wrapped label, not to the tip widget, and the bubble must be gone before
  // the button is released.
  EXPECT_FALSE(f.tip->showing());
  QTest::mouseRelease(f.chip, Qt::LeftButton);
}

TEST(HoverTipTest, LeavingEarlyNeverShowsIt) {
  Tipped f;
  f.enter();
  f.w.clock.advance(milliseconds(200));
  f.leave();
  // 200 ms were already spent before leaving, so a wait that had not been stopped would have ended
  // within this step.
  f.w.clock.advance(milliseconds(kTipDelayMs));  // well past when it would have come
  EXPECT_FALSE(f.tip->showing());
  // Coming back starts a fresh wait.
  f.enter();
  // The time spent on the first visit must not count: a full delay less 1 ms still shows nothing.
  f.w.clock.advance(milliseconds(kTipDelayMs - 1));
  EXPECT_FALSE(f.tip->showing());
  f.w.clock.advance(milliseconds(1));
  EXPECT_TRUE(f.tip->showing());
}

// Lists a line's parts in layout order as "emoji:" or "text:" and their content. An emoji is known
// by its accessible name. Spacers have no widget, fail both casts and are left out.
QStringList pieces(QWidget* line) {
  QStringList out;
  for (int i = 0; i < line->layout()->count(); ++i) {
    QWidget* w = line->layout()->itemAt(i)->widget();
    if (auto* e = dynamic_cast<PixelEmoji*>(w)) {
      out << "emoji:" + e->accessibleName();
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      out << "text:" + l->text();
    }
  }
  return out;
}

TEST(PixelEmojiTest, LabelsSplitIntoTextAndPixelEmoji) {
  Window w;
  const auto style = brimsel::textAt(*brimsel::BrimselTheme::of(w.page), {.size = 16});
  struct Case {
    QString text;
    QStringList want;
  };
  // The spaces around an emoji stay with the text pieces, as in "text:Hi " and "text: there", so
  // that the split line reads with its gaps kept.
  const Case cases[] = {
      {"Plain words", {"text:Plain words"}},
      {QString::fromUtf8("Hi \xF0\x9F\x91\x8B there"), {"text:Hi ", QString::fromUtf8("emoji:\xF0\x9F\x91\x8B"), "text: there"}},
      // A flag and a joined family stay one emoji each; a keycap is text.
      {QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"), {QString::fromUtf8("emoji:\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7")}},
      {QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"),
       {QString::fromUtf8("emoji:\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7")}},
      {QString::fromUtf8("1\xEF\xB8\x8F\xE2\x83\xA3 go"), {QString::fromUtf8("text:1\xEF\xB8\x8F\xE2\x83\xA3 go")}},
  };
  for (const Case& c : cases) {
    // The label comes without a parent, so the test owns it and deletes it with each case.
    std::unique_ptr<QWidget> line(pixelEmojiLabel(c.text, style));
    EXPECT_EQ(pieces(line.get()), c.want) << c.text.toStdString();
  }
}

TEST(PixelEmojiTest, ImagesAreSmallSharedAndAtMost512Across) {
  Window w;
  // The cache is shared by all PixelEmoji, so it is emptied first; otherwise entries from earlier
  // tests would spoil the counts below.
  PixelEmoji::cache().clear();
  auto style = brimsel::textAt(*brimsel::BrimselTheme::of(w.page), {.size = 32});
  const QString wave = QString::fromUtf8("\xF0\x9F\x91\x8B");
  PixelEmoji a(wave, style);
  // 32 px text from a 16 px design: each design pixel is 2 by 2.
  EXPECT_NEAR(a.image().width(), std::ceil(a.width() / 2.0), 1);
  EXPECT_EQ(PixelEmoji::cache().size(), 1u);
  PixelEmoji b(wave, style);
  EXPECT_EQ(PixelEmoji::cache().size(), 1u);
  // Equal cache keys mean both widgets hold the very same image data, not two equal drawings.
  EXPECT_EQ(b.image().cacheKey(), a.image().cacheKey());
  style.fontSize = 4;
  // Four hundred emoji in one text would come out wider than the limit even at this small size, so
  // the width must stop at exactly 512. The new text and size make a second cache entry.
  const QString row = QString(wave).repeated(400);
  PixelEmoji wide(row, style);
  EXPECT_EQ(wide.image().width(), 512);
  EXPECT_EQ(PixelEmoji::cache().size(), 2u);
}

TEST(OpenAppTest, AMissingProgramCompletesQuietlyAndAPresentOneOnceItEnds) {
  // Starts capturing before either attempt, so the last check covers all that both of them log.
  talvo_relay::LogCapture log;
  int missing = 0;
  // The two ways an attempt can end: this path cannot start and ends by the error signal, while
  // the next program runs, exits and ends by the finished signal.
  openApp([&] { ++missing; }, "/nonexistent/orvane-relay");
  QTRY_COMPARE_WITH_TIMEOUT(missing, 1, 10'000);
  int present = 0;
  openApp([&] { ++present; }, "/bin/true");
  QTRY_COMPARE_WITH_TIMEOUT(present, 1, 10'000);
  // Each process goes (deleteLater) before its answer runs: once they are
  // deleted, nothing is left to answer a second time.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
  // Checked again after the deletions, since a second answer could have come after the first waits
  // had already passed.
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(log.count("relay: "), 0u);
}

}  // namespace
}  // namespace orvane_relay
