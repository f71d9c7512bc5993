/*
 * Draws a sheet of kit controls, each in several states, as one image. Every cell is its own small
 * themed window: shot builds the control, puts it in a state, lets motion finish or leaves it
 * partway, and renders it. The shots are gathered into titled rows first. The rows are then laid
 * out twice by the same drawing code, once to learn the page height and once on the real page.
 * Sizes are in logical pixels throughout, and the pixel ratio enters only when an image is
 * allocated.
 */
#include "controls_page.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <functional>

#include "brimsel/components/effects.h"
#include "brimsel/components/focus_ring.h"
#include "brimsel/components/pill.h"
#include "brimsel/components/pressable.h"
#include "brimsel/components/segmented_control.h"
#include "brimsel/components/switch.h"
#include "brimsel/components/toast.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/desktop_look.h"
#include "brimsel/tokens/text_style.h"

using namespace brimsel;

namespace {

constexpr int kWidth = 1040;
// Also bounds the cells on the right: they may reach x = 1040 - 24 = 1016 before a row wraps.
constexpr int kMargin = 24;

// One shot: `make` builds the content inside a themed window of `size`,
// `act` puts it in a state, motion runs to its end, and the window is
// rendered at `ratio`.
QImage shot(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio, QSize size,
            const std::function<QWidget*()>& make, const std::function<void(QWidget*)>& act = {},
            Qt::LayoutDirection direction = Qt::LeftToRight, bool settle = true) {
  // Lives on the stack, so the window is gone when the shot returns and just the image is kept.
  BrimselTheme root(sheet, {{"platform", "desktop"}, {"theme", theme}});
  root.setLayoutDirection(direction);
  root.resize(size);
  auto* body = new QWidget;
  body->setAutoFillBackground(false);
  auto* layout = new QHBoxLayout(body);
  layout->setContentsMargins(10, 8, 10, 8);
  QWidget* content = make();
  layout->addWidget(content, 0, Qt::AlignLeft | Qt::AlignVCenter);
  layout->addStretch();
  root.setChild(body);
  QPalette palette = root.palette();
  palette.setColor(QPalette::Window, toQColor(root.tokens()->color("brimsel-bg")));
  root.setPalette(palette);
  root.setAutoFillBackground(true);
  // The highlight is one shared instance and keyboardFocus turns it on. Without this reset, a
  // focus shot would leak its ring state into the shots after it.
  FocusHighlight::instance().setKeyboard(false);
  root.show();
  root.activateWindow();
  // A widget gets real focus only in the active window, which the focus shots depend on.
  QApplication::setActiveWindow(&root);
  // Delivers the show and layout events first, so the content has its final place before the
  // action touches it.
  QApplication::processEvents();
  if (act) act(content);
  if (settle) {
    // One long step, far beyond the 0.035 and 0.05 used for the shots in flight, ends whatever the
    // action started. Those shots pass settle as false, since this loop would carry their thumbs
    // to the end.
    for (auto* m : root.findChildren<MotionValue*>()) {
      if (m->isAnimating()) m->tick(10);
    }
  }
  QApplication::processEvents();
  // Device pixels: a 140 by 48 shot at ratio 2 gets a 280 by 96 image. The ratio set next lets the
  // window paint in logical units.
  QImage image(QSizeF(QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  // A new QImage holds undefined pixels until it is filled.
  image.fill(Qt::transparent);
  root.render(&image);
  return image;
}

// Sends the enter event straight to the widget, so the real cursor plays no part. sendEvent
// returns after the handler has run, so the state is set at once.
void hover(QWidget* w) {
  QEnterEvent e(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(w, &e);
}
// No release follows, so the widget is still held down when the shot is rendered.
void press(QWidget* w) {
  QMouseEvent e(QEvent::MouseButtonPress, QPointF(6, 6), w->mapToGlobal(QPointF(6, 6)), Qt::LeftButton,
                Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
void keyboardFocus(QWidget* w) {
  // The flag is raised before the focus moves, so that the focus event already finds keyboard mode
  // on.
  FocusHighlight::instance().setKeyboard(true);
  w->setFocus(Qt::TabFocusReason);
}

// A plain kit button drawn from its press state, to show the pressable.
QWidget* demoButton(bool enabled) {
  auto* b = new BrimselPressable;
  b->setFixedSize(112, 32);
  // Without a tap handler this is the button for the disabled shot.
  if (enabled) b->setOnTap([] {});
  auto* ring = new BrimselFocusRing(b);
  ring->setRadius(8);
  ring->setOffset(2);
  // The ring is the connection's context object, so the connection ends with it and the lambda
  // can't use a dead ring.
  QObject::connect(b, &BrimselPressable::stateChanged, ring, [ring](const PressState& s) { ring->setVisible(s.focusVisible); });
  // Pressed wins over hovered for the fill, and disabled wins over both for the label. The opacity
  // is set before anything is drawn, so it fades fill, border and text alike. Moving the box in by
  // half a pixel centres the one-pixel border on whole pixels.
  b->setPainter([b](QPainter& p, const PressState& s, const QRectF& box) {
    auto t = BrimselTheme::of(b);
    QColor fill = toQColor(t->color(s.pressed ? "brimsel-active" : s.hovered ? "brimsel-hover" : "brimsel-surface"));
    p.setPen(QPen(toQColor(t->color("brimsel-border")), 1));
    p.setBrush(fill);
    if (s.disabled) p.setOpacity(0.5);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setPen(toQColor(t->color("brimsel-text")));
    p.setFont(text(*t, "sm", std::nullopt, "medium").font());
    p.drawText(box, Qt::AlignCenter, s.disabled ? "Disabled" : s.pressed ? "Pressed" : s.hovered ? "Hovered" : "Button");
  });
  return b;
}

BrimselSegmentedControl* segmented(const QString& selected, int count = 3) {
  auto* c = new BrimselSegmentedControl;
  std::vector<BrimselSegmentedOption> options = {{"minute", "Minute"}, {"hour", "Hour"}, {"day", "Day"},
                                                 {"week", "Week"}};
  // Keeps the first `count` options, so count should be 1 to 4: a larger value would append blank
  // ones. "week" exists only with a count of 4.
  options.resize(count);
  c->setOptions(options);
  c->setSelected(selected);
  c->setSemanticLabel("Traffic over");
  // The control's choice is written back from outside, so a change shows as the new selection.
  c->setOnChanged([c](const QString& v) { c->setSelected(v); });
  return c;
}

struct Cell {
  QString caption;
  QImage image;
};

double drawCaption(QPainter& p, const Tokens& t, const QString& s, QPointF at) {
  const TextStyle style = textAt(t, {.color = toQColor(t.color("brimsel-text-muted")), .size = 11});
  p.setPen(style.color);
  p.setFont(style.font());
  p.drawText(QRectF(at, QSizeF(400, 16)), Qt::AlignLeft | Qt::AlignVCenter, s);
  return 16;
}

// Returns the y where the next row starts. Take the 16 pills, 150 by 36 each: the step is 158, so
// six fit, as the sixth ends at 814 + 150 = 964 and a seventh would end at 1122, past 1016. That
// makes lines of 6, 6 and 4. The row takes 26 for the title, 60 + 60 + 54 for the lines and 14
// below, 214 in all.
double drawRow(QPainter& p, const Tokens& t, const QString& title, const std::vector<Cell>& cells, double y) {
  const TextStyle head = textAt(t, {.color = toQColor(t.color("brimsel-text")), .size = t.fontSize("md"), .weight = "semibold"});
  p.setPen(head.color);
  p.setFont(head.font());
  p.drawText(QRectF(kMargin, y, 600, 22), Qt::AlignLeft | Qt::AlignVCenter, title);
  y += 26;
  double x = kMargin, rowH = 0;
  for (const Cell& c : cells) {
    // Back to logical size, so the layout is the same at each pixel ratio, apart from rounding.
    const QSizeF size = QSizeF(c.image.size()) / c.image.devicePixelRatio();
    if (x + size.width() > kWidth - kMargin) {
      x = kMargin;
      y += rowH + 6;
      rowH = 0;
    }
    p.drawImage(QPointF(x, y), c.image);
    drawCaption(p, t, c.caption, QPointF(x + 4, y + size.height()));
    // The 18 holds the caption's 16 and a gap of 2. The tallest cell sets the height of the line.
    rowH = std::max(rowH, size.height() + 18);
    x += size.width() + 8;
  }
  return y + rowH + 14;
}

}  // namespace

QImage controlsPage(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio) {
  // Shots are taken at rest: time stands still, values are ticked by hand.
  static TestClock still;
  // Tokens for the page's own titles and captions, resolved without a window from the same sheet
  // and theme as the shots.
  auto t = Tokens::root(sheet, {{"platform", "desktop"}, {"theme", theme}});
  // Fixes the arguments the shots share. It has no settle argument, so the shots in flight call
  // shot directly.
  auto s = [&](QSize size, auto make, std::function<void(QWidget*)> act = {},
               Qt::LayoutDirection dir = Qt::LeftToRight) {
    return shot(sheet, theme, ratio, size, make, act, dir);
  };
  std::vector<std::pair<QString, std::vector<Cell>>> rows;

  const QSize button(140, 48);
  // Each cell builds a fresh button, so no state carries over. The disabled one is sent the hover
  // event too.
  rows.push_back({"Pressable", {
      {"rest", s(button, [] { return demoButton(true); })},
      {"hovered", s(button, [] { return demoButton(true); }, hover)},
      {"pressed", s(button, [] { return demoButton(true); }, press)},
      {"focus visible", s(button, [] { return demoButton(true); }, keyboardFocus)},
      {"disabled", s(button, [] { return demoButton(false); }, hover)},
  }});

  const QSize sw(80, 44);
  auto switchOf = [](bool value, bool disabled = false) {
    // Returns a factory, because shot has to build the control itself. The captures are copies:
    // the parameters are gone by the time the factory runs.
    return [=]() -> QWidget* {
      auto* w = new BrimselSwitch(value);
      w->setDisabled(disabled);
      w->setOnChanged([w](bool v) { w->setValue(v); });
      return w;
    };
  };
  rows.push_back({"Switch", {
      {"off", s(sw, switchOf(false))},
      {"on", s(sw, switchOf(true))},
      {"off, hovered", s(sw, switchOf(false), hover)},
      {"on, focus", s(sw, switchOf(true), keyboardFocus)},
      {"off, focus", s(sw, switchOf(false), keyboardFocus)},
      {"disabled off", s(sw, switchOf(false, true))},
      {"disabled on", s(sw, switchOf(true, true))},
      {"rtl off", s(sw, switchOf(false), {}, Qt::RightToLeft)},
      {"rtl on", s(sw, switchOf(true), {}, Qt::RightToLeft)},
      {"mid-flight", shot(sheet, theme, ratio, sw, switchOf(false), [](QWidget* w) {
         // The cast holds because shot hands the action the very widget the factory made. The new
         // value starts the thumb, and the short tick moves it part of the way.
         auto* x = static_cast<BrimselSwitch*>(w);
         x->setValue(true);
         x->thumb().tick(0.035);
       }, Qt::LeftToRight, false)},
  }});

  const QSize seg(260, 48);
  // The focus, press and hover shots start with "hour" selected: focus goes to that segment (index
  // 1), the press to "day" (2) and the hover to "minute" (0). "year" is not among the options, so
  // nothing matches.
  rows.push_back({"Segmented control", {
      {"first", s(seg, [] { return segmented("minute"); })},
      {"middle", s(seg, [] { return segmented("hour"); })},
      {"last", s(seg, [] { return segmented("day"); })},
      {"matches nothing", s(seg, [] { return segmented("year"); })},
      {"focus on a segment", s(seg, [] { return segmented("hour"); },
                               [](QWidget* w) { keyboardFocus(static_cast<BrimselSegmentedControl*>(w)->segments()[1]); })},
      {"pressed segment", s(seg, [] { return segmented("hour"); },
                            [](QWidget* w) { press(static_cast<BrimselSegmentedControl*>(w)->segments()[2]); })},
      {"hovered segment", s(seg, [] { return segmented("hour"); },
                            [](QWidget* w) { hover(static_cast<BrimselSegmentedControl*>(w)->segments()[0]); })},
      {"right to left", s(seg, [] { return segmented("minute"); }, {}, Qt::RightToLeft)},
      {"thumb in flight", shot(sheet, theme, ratio, seg, [] { return segmented("minute"); }, [](QWidget* w) {
         auto* c = static_cast<BrimselSegmentedControl*>(w);
         c->setSelected("day");
         c->move().tick(0.05);
       }, Qt::LeftToRight, false)},
      {"one option", s(QSize(140, 48), [] { return segmented("minute", 1); })},
      {"four options", s(QSize(330, 48), [] { return segmented("week", 4); })},
  }});

  const QSize pill(150, 36);
  std::vector<Cell> pills;
  const std::pair<BrimselPillTone, const char*> tones[] = {{BrimselPillTone::neutral, "neutral"},
                                                            {BrimselPillTone::accent, "accent"},
                                                            {BrimselPillTone::success, "success"},
                                                            {BrimselPillTone::warning, "warning"},
                                                            {BrimselPillTone::danger, "danger"}};
  const std::pair<BrimselPillVariant, const char*> variants[] = {
      {BrimselPillVariant::soft, "soft"}, {BrimselPillVariant::solid, "solid"}, {BrimselPillVariant::talvo, "talvo"}};
  // Three variants by five tones give 15 pills, grouped by variant and captioned tone first, as in
  // "neutral soft".
  for (auto [variant, vname] : variants) {
    for (auto [tone, tname] : tones) {
      pills.push_back({QString("%1 %2").arg(tname, vname), s(pill, [tone = tone, variant = variant, tname = tname] {
                         return new BrimselPill(QString(tname).at(0).toUpper() + QString(tname).mid(1), tone, variant);
                       })});
    }
  }
  pills.push_back({"narrow", s(pill, [] {
                     auto* p = new BrimselPill("Waiting for the circle", BrimselPillTone::accent, BrimselPillVariant::soft);
                     // Less than half of the 150 the shot offers, to show the long label in a
                     // tight width.
                     p->setFixedWidth(70);
                     return p;
                   })});
  rows.push_back({"Pill", pills});

  // Surfaces: raised (outer and inset shadows), inset only, and glass.
  auto surface = [](int kind) {
    return [kind]() -> QWidget* {
      struct Surface : QWidget {
        int kind;
        // With shot's margins of 10 and 8 around it, the wide surface needs 200 by 72 and the
        // others 140 by 72, which the shot sizes below allow for.
        explicit Surface(int k) : kind(k) { setFixedSize(kind == 2 ? 180 : 120, 56); }
        void paintEvent(QPaintEvent*) override {
          if (BrimselBackdrop::capturing(this)) return;
          auto t = BrimselTheme::of(this);
          QPainter p(this);
          p.setRenderHint(QPainter::Antialiasing);
          // The space left around the box gives the outer shadows room inside the widget, which
          // clips its painting: 120 by 56 leaves a box of 96 by 36.
          const QRectF box = QRectF(rect()).adjusted(12, 10, -12, -10);
          const auto shadows = cssShadowsOf(*t);
          // Order matters: outer shadows go under the fill and inset ones over it, where the fill
          // would otherwise cover them.
          if (kind == 0) {
            paintBoxShadows(p, box, 10, outer(shadows));
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(t->color("brimsel-surface-raised")));
            p.drawRoundedRect(box, 10, 10);
            BrimselInsetShadows(shadows, 10).paint(p, box);
          } else if (kind == 1) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(t->color("brimsel-surface-sunken")));
            p.drawRoundedRect(box, 10, 10);
            BrimselInsetShadows({{0, 1, 4, 1, {0, 0, 0, 0.35}, true}}, 10).paint(p, box);
          } else {
            // Stripes behind a translucent pane.
            for (int i = 0; i < width(); i += 16) {
              // Stripes 8 wide start every 16 pixels and alternate: blue at 0, red at 16, blue at
              // 32. The gaps show the window behind.
              p.fillRect(QRect(i, 0, 8, height()), i % 32 ? QColor(230, 80, 60) : QColor(40, 120, 220));
            }
          }
        }
      };
      if (kind != 2) return new Surface(kind);
      auto* back = new Surface(2);
      struct Glass : QWidget {
        using QWidget::QWidget;
        void paintEvent(QPaintEvent*) override {
          if (BrimselBackdrop::capturing(this)) return;
          auto t = BrimselTheme::of(this);
          QPainter p(this);
          p.setRenderHint(QPainter::Antialiasing);
          // The backdrop goes down first. The veil over it is only 35 percent opaque, so the
          // stripes still show through.
          BrimselBackdrop::paint(p, this, QRectF(rect()), 10, *t);
          p.setPen(QPen(toQColor(t->color("brimsel-glass-border")), 1));
          QColor veil = toQColor(t->color("brimsel-surface"));
          veil.setAlphaF(0.35f);
          p.setBrush(veil);
          p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        }
      };
      // A child of the striped surface, which therefore owns it and lies behind it. No layout
      // places it, so the geometry is set by hand: 30 free on either side of the 180 width, and 8
      // above and below.
      auto* glass = new Glass(back);
      glass->setGeometry(30, 8, 120, 40);
      return back;
    };
  };
  rows.push_back({"Surfaces", {
      {"raised: outer + inset", s(QSize(150, 76), surface(0))},
      {"inset shadow", s(QSize(150, 76), surface(1))},
      {"backdrop: blurred, saturated", s(QSize(210, 76), surface(2))},
  }});

  // The notices are posted in the action, once the provider is on screen, and their motion is then
  // run out like that of other settled shots.
  rows.push_back({"Toasts", {
      {"three notices over a screen", s(QSize(420, 200), [] {
         auto* provider = new BrimselToastProvider;
         provider->setFixedSize(400, 180);
         auto* screen = new QWidget;
         provider->setChild(screen);
         return provider;
       }, [](QWidget* w) {
         auto* host = static_cast<BrimselToastProvider*>(w)->host();
         host->showNotice("Limits saved.");
         host->showNotice("The relay is paused.");
         host->showNotice("Devices on this network can reach it again.");
       })},
  }});

  // Lay the page out.
  double height = kMargin + 40;
  {
    // Nothing drawn here is kept. One pixel is enough, since drawRow works out its heights from
    // the cells and fixed numbers and not from the canvas.
    QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&probe);
    for (const auto& [title, cells] : rows) height = drawRow(p, *t, title, cells, height);
  }
  QImage page(QSizeF(QSizeF(kWidth, height + kMargin) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  // Set before the painter opens, so the page is drawn in the logical units the height was
  // measured in.
  page.setDevicePixelRatio(ratio);
  page.fill(toQColor(t->color("brimsel-bg")));
  QPainter p(&page);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const TextStyle title = textAt(*t, {.color = toQColor(t->color("brimsel-text")), .size = t->fontSize("2xl"), .weight = "semibold"});
  p.setPen(title.color);
  p.setFont(title.font());
  p.drawText(QRectF(kMargin, kMargin, 900, 32), Qt::AlignLeft | Qt::AlignVCenter,
             QString("Kit controls: %1, pixel ratio %2").arg(QString::fromStdString(theme)).arg(ratio));
  // Must equal the start of the measuring pass, 24 + 40 = 64, or the rows would no longer fit the
  // page height.
  double y = kMargin + 40;
  for (const auto& [name, cells] : rows) y = drawRow(p, *t, name, cells, y);
  // The painter has to let go of the image before it is returned.
  p.end();
  return page;
}
