/*
 * Puts the tap controls on screen as self-painted pressables that ask the theme for its tokens
 * when they measure or draw, so a style change needs no copied colours here. IconTap is only a
 * holder: build() works out which kind of button the look calls for and swaps the one inside when
 * the kind changes. In RetroButton the frame, focus ring, icon, label and child are all placed
 * from naturalWidth() and frameBox(), so the sums in those two, contentBox() and paintButton()
 * must change together. A press reaches the picture through look(), which the painting and placing
 * code reads afresh.
 */
#include "orvane_relay/retro_buttons.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "brimsel/components/focus_ring.h"
#include "brimsel/core/css_text.h"
#include "brimsel/core/settings_styles.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/icon_painter.h"
#include "orvane_relay/bevel_widget.h"
#include "orvane_relay/pixel_emoji_widget.h"
#include "orvane_relay/window_model/looks.h"
#include "orvane_relay/window_model/pixel_emoji.h"

namespace orvane_relay {

namespace {

using brimsel::toQColor;

// An icon of `side` centred on `centre`, in the look the tokens ask for.
void paintIcon(QPainter& p, const brimsel::Tokens& t, const orvane_icons::PhosphorIcon& icon, const QColor& color,
               bool duotone, double side, QPointF centre) {
  // The raw token text may have spaces around its value, and a theme without the token passes an
  // empty look on to the icon painter.
  const std::string look(brimsel::css_text::trim(t.raw(kIconsToken).value_or("")));
  p.save();
  // The icon is drawn from the origin, so the origin moves to its top-left corner: side 18 centred
  // on (50, 20) starts at (41, 11).
  p.translate(centre - QPointF(side / 2, side / 2));
  orvane_icons::iconPainter(icon, color, 2, duotone, look).paint(p, QSizeF(side, side));
  p.restore();
}

// The side of the screens' icon buttons.
double tapSide(const brimsel::Tokens& t, std::optional<double> size) { return size.value_or(t.lenOf("2.75rem")); }

brimsel::TextStyle retroText(const brimsel::Tokens& t, const RetroButtonLook& look, bool bold) {
  brimsel::TextStyle style =
      brimsel::pageText(t, RetroButton::kTextSize, {.color = toQColor(look.ink), .weight = bold ? "bold" : "regular"});
  // The etched look of a disabled label, and nothing else under it.
  style.shadows.clear();
  if (look.etch) style.shadows.push_back({toQColor(*look.etch), QPointF(1, 1), 0});
  return style;
}

}  // namespace

// ---- RetroIcons

RetroIcons::RetroIcons(QWidget* child, QWidget* parent) : QWidget(parent) {
  // No margins, so the marker takes the same room as its child and does not shift it. Adding the
  // child to the layout also makes this widget its owner.
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  if (child) l->addWidget(child);
}

bool RetroIcons::of(const QWidget* widget) {
  // The search starts at the parent, so a marker does not count as being below itself. A null
  // widget gives false, and so does one not yet placed under a marker, which is why IconTap asks
  // again when its look is applied.
  for (const QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (dynamic_cast<const RetroIcons*>(w)) return true;
  }
  return false;
}

// ---- RetroButton

RetroButton::RetroButton(RetroButtonConfig config, QWidget* parent)
    : brimsel::BrimselPressable(parent), _config(std::move(config)) {
  // The parameter was moved into _config above, so everything from here on has to read _config.
  setOnTap(_config.onTap);
  setOnLongPress(_config.onLongPress);
  setHaptic(brimsel::HapticKind::light);
  setSemanticLabel(_config.semanticLabel.value_or(_config.label));
  setButton(true);
  if (_config.selected) setToggled(true);
  setFocusable(true);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  if (_config.child) {
    // The button becomes the child's owner. The child lets mouse events through, otherwise
    // pressing on it would not press the button.
    _config.child->setParent(this);
    _config.child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  _ring = new brimsel::BrimselFocusRing(this);
  _ring->setRadius(0);
  _ring->setOffset(1);
  _ring->setWidth(1);
  // The frame may be smaller than the widget, so the ring gets the frame's box. The child and the
  // emoji label are widgets that a repaint does not move, so the one-pixel shift of a press is
  // applied to them here.
  connect(this, &BrimselPressable::stateChanged, this, [this](const brimsel::PressState& s) {
    _ring->setBox(frameBox());
    _ring->setVisible(s.focusVisible);
    placeChild();
  });
  // The state and box handed over go unused: paintButton() asks look() and frameBox(), the same
  // sources the placing code uses.
  setPainter([this](QPainter& p, const brimsel::PressState& s, const QRectF& box) { paintButton(p, s, box); });
}

double RetroButton::ring() const { return ringAt(this); }

RetroButtonLook RetroButton::look() const {
  auto t = brimsel::tokensAt(this);
  if (!t) return {};
  // A disabled button stays raised even while the mouse is down on it; a selected one looks
  // pressed without any press.
  const brimsel::PressState s = state();
  return retroButtonLook(DialupColors::of(*t), s.disabled, s.pressed, _config.selected);
}

double RetroButton::labelWidth(const brimsel::Tokens& t) const {
  if (_config.label.isEmpty()) return 0;
  if (_emoji) return _emoji->sizeHint().width();
  // Measured with a default look, since ink and etch change the colours of the text but not its
  // width.
  return QFontMetricsF(retroText(t, {}, _config.bold).font()).horizontalAdvance(_config.label);
}

QSizeF RetroButton::contentSize() const {
  // A child replaces icon and label, so they add nothing to the size.
  if (_config.child) return _config.child->sizeHint();
  auto t = brimsel::tokensAt(this);
  double w = 0, h = 0;
  if (_config.icon) w = kIconSize, h = kIconSize;
  if (t && !_config.label.isEmpty()) {
    // The gap counts only between an icon and a label: an icon with a label 40 wide gives 18 + 6 +
    // 40 = 64.
    w += (_config.icon ? kGap : 0) + labelWidth(*t);
    h = std::max(h, QFontMetricsF(retroText(*t, {}, _config.bold).font()).height());
  }
  return {w, h};
}

QRectF RetroButton::contentBox() const {
  QRectF box = frameBox();
  const double r = ring();
  // A default button loses two ring widths on each side before the bevel starts, one for the dark
  // frame and one for the gap.
  if (_config.isDefault) box.adjust(2 * r, 2 * r, -2 * r, -2 * r);
  const double inset = r * kMostRings;
  QRectF inner = box.adjusted(inset + _config.padding.left(), inset + _config.padding.top(),
                              -inset - _config.padding.right(), -inset - _config.padding.bottom());
  // Only the content moves when down; the frame stays where it is.
  if (look().down) inner.translate(1, 1);
  return inner;
}

double RetroButton::naturalWidth() const {
  const double r = ring();
  // Two rings of the bevel, and the default button's frame and gap.
  const double frame = 2 * r * kMostRings + (_config.isDefault ? 4 * r : 0);
  // Example with rings 1 pixel wide: a default button with 12 of padding on both sides and a label
  // 50 wide needs 50 + 24 + 4 + 4 = 82, while a label 30 wide gives 62 and a minimum width of 72
  // wins.
  return std::max(_config.minWidth,
                  std::ceil(contentSize().width()) + _config.padding.left() + _config.padding.right() + frame);
}

QSize RetroButton::sizeHint() const {
  // The widget is at least kTouch each way even when its frame is smaller: a frame 40 high sits in
  // a widget 48 high, with 4 pixels above and below that still take presses.
  return {int(std::ceil(std::max(naturalWidth(), kTouch))), int(std::ceil(std::max(_config.height, kTouch)))};
}

QRectF RetroButton::frameBox() const {
  // The frame does not stretch with the widget. A natural width of 72 in a widget 96 wide leaves
  // 12 free on each side; a widget narrower than the natural width squeezes the frame instead.
  const double fw = std::min(naturalWidth(), double(width()));
  const double fh = std::min(_config.height, double(height()));
  return {(width() - fw) / 2, (height() - fh) / 2, fw, fh};
}

void RetroButton::placeChild() {
  if (_emoji) {
    const QRectF inner = contentBox();
    const double iconW = _config.icon ? kIconSize + kGap : 0;
    const QSizeF want = _emoji->sizeHint();
    // Icon and label are centred as one group and the label starts after the icon: around a centre
    // of 60, with 24 for icon and gap and a label 40 wide, it starts at 60 - 32 + 24 = 52.
    // paintButton() does the same sum for the icon, so the two must agree.
    const double x = inner.center().x() - (iconW + want.width()) / 2 + iconW;
    _emoji->setGeometry(QRectF(QPointF(x, inner.center().y() - want.height() / 2), want).toAlignedRect());
  }
  if (!_config.child) return;
  const QSizeF want = contentSize();
  const QRectF box = frameBox();
  QPointF at = box.center() - QPointF(want.width() / 2, want.height() / 2);
  // The child is placed from the frame's box, which does not move, so the shift is added here; the
  // emoji label above gets it through contentBox().
  if (look().down) at += QPointF(1, 1);
  _config.child->setGeometry(QRectF(at, want).toAlignedRect());
}

void RetroButton::resizeEvent(QResizeEvent* e) {
  BrimselPressable::resizeEvent(e);
  // A resize moves the centred frame without a change of press state, so the ring and the children
  // have to follow here too.
  _ring->setBox(frameBox());
  placeChild();
}

void RetroButton::applyLook() {
  if (auto t = brimsel::tokensAt(this)) _ring->setColor(toQColor(DialupColors::of(*t).onChrome));
  // During polishing an emoji label that already exists is kept; at other times it is made again,
  // as its font and colours come from the tokens. This comes before updateGeometry() and
  // placeChild(), which both use the new label's size.
  if (!polishing() || !_emoji) buildEmojiLabel();
  updateGeometry();
  placeChild();
  update();
  BrimselPressable::applyLook();
}

void RetroButton::buildEmojiLabel() {
  auto t = brimsel::tokensAt(this);
  delete _emoji;
  // Cleared at once, because labelWidth(), placeChild() and paintButton() take a non-null pointer
  // as a live label.
  _emoji = nullptr;
  if (!t || _config.child || _config.label.isEmpty() || !pixelEmojiOn(*t) ||
      !mayHoldEmoji(_config.label.toStdString())) {
    // With no emoji label, paintButton() draws the text itself.
    return;
  }
  _emoji = pixelEmojiLabel(_config.label, retroText(*t, look(), _config.bold), this);
  _emoji->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A child made after its parent is on screen stays hidden until it is shown.
  _emoji->show();
}

void RetroButton::paintButton(QPainter& p, const brimsel::PressState&, const QRectF&) {
  auto t = brimsel::tokensAt(this);
  if (!t) return;
  const DialupColors palette = DialupColors::of(*t);
  const RetroButtonLook lk = look();
  const double r = ring();
  QRectF box = frameBox();
  p.save();
  // Without smoothing the thin frame strips keep hard edges; the restore below ends this before
  // the bevel and the text.
  p.setRenderHint(QPainter::Antialiasing, false);
  if (_config.isDefault) {
    const QColor dark = toQColor(palette.bevelDark);
    p.fillRect(QRectF(box.left(), box.top(), box.width(), r), dark);
    p.fillRect(QRectF(box.left(), box.bottom() - r, box.width(), r), dark);
    p.fillRect(QRectF(box.left(), box.top(), r, box.height()), dark);
    p.fillRect(QRectF(box.right() - r, box.top(), r, box.height()), dark);
    // The strip takes one ring width and the gap another, so with 1-pixel rings the bevel starts
    // at pixel 2 and the ground shows through at pixel 1.
    box.adjust(2 * r, 2 * r, -2 * r, -2 * r);
  }
  p.restore();
  paintBevel(p, palette, lk.style, std::nullopt, r, kMostRings, box);
  if (_config.child) return;

  const QRectF inner = contentBox();
  const QColor ink = toQColor(lk.ink);
  const brimsel::TextStyle style = retroText(*t, lk, _config.bold);
  const QFontMetricsF m(style.font());
  const double iconW = _config.icon ? kIconSize : 0;
  const double gap = _config.icon && !_config.label.isEmpty() ? kGap : 0;
  // An emoji label leaves this empty so the text is not drawn twice. Otherwise the text is cut to
  // what the icon and gap leave, and the lower bound of 0 covers a button too narrow for its icon.
  const QString shown = _config.label.isEmpty() || _emoji
                            ? QString()
                            : m.elidedText(_config.label, Qt::ElideRight, std::max(0.0, inner.width() - iconW - gap));
  // The emoji label's width still counts here, so the icon keeps its place to the left of it.
  const double textW = _emoji ? _emoji->sizeHint().width() : shown.isEmpty() ? 0 : m.horizontalAdvance(shown);
  double x = inner.center().x() - (iconW + gap + textW) / 2;
  p.setClipRect(box);
  if (_config.icon) {
    paintIcon(p, *t, *_config.icon, ink, false, kIconSize, QPointF(x + iconW / 2, inner.center().y()));
    x += iconW + gap;
  }
  if (!shown.isEmpty()) {
    QTextLayout layout(shown, style.font());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    brimsel::drawStyledText(p, layout, QPointF(x, inner.center().y() - line.height() / 2), style);
  }
}

// ---- DialupSendButton

DialupSendButton::DialupSendButton(std::function<void()> onTap, const QString& word, const QString& label,
                                   QWidget* parent)
    : RetroButton({.onTap = std::move(onTap),
                   .label = word,
                   .semanticLabel = label,
                   .isDefault = true,
                   .height = 40,
                   .minWidth = 72,
                   .padding = QMarginsF(12, 0, 12, 0),
                   .bold = true},
                  parent) {}

// ---- DialupTool

DialupTool::DialupTool(DialupToolConfig config, QWidget* parent)
    : brimsel::BrimselPressable(parent), _config(std::move(config)) {
  setOnTap(_config.onTap);
  setHaptic(brimsel::HapticKind::light);
  setSemanticLabel(_config.label);
  setButton(true);
  setFocusable(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  _ring = new brimsel::BrimselFocusRing(this);
  _ring->setRadius(0);
  // The tool's frame is the whole widget, so the ring hugs its edge and, unlike the retro
  // button's, is never given a box of its own.
  _ring->setOffset(0);
  _ring->setWidth(1);
  connect(this, &BrimselPressable::stateChanged, this,
          [this](const brimsel::PressState& s) { _ring->setVisible(s.focusVisible); });
  setPainter([this](QPainter& p, const brimsel::PressState& s, const QRectF& box) { paintTool(p, s, box); });
}

double DialupTool::side() const {
  // A size from the config wins over the token; 44 stands in until a theme is found.
  if (_config.size) return *_config.size;
  auto t = brimsel::tokensAt(this);
  return t ? t->lenOf("2.75rem") : 44;
}

QSize DialupTool::sizeHint() const {
  const int s = int(std::ceil(side()));
  return {s, s};
}

DialupToolLook DialupTool::look() const {
  auto t = brimsel::tokensAt(this);
  if (!t) return {};
  const brimsel::PressState s = state();
  std::optional<brimsel::SrgbColor> color;
  // An unset colour is passed on as unset, which leaves the choice to dialupToolLook().
  if (_config.color) {
    color = brimsel::SrgbColor{_config.color->redF(), _config.color->greenF(), _config.color->blueF(),
                               _config.color->alphaF()};
  }
  return dialupToolLook(*t, s.disabled, s.pressed, color);
}

void DialupTool::applyLook() {
  if (brimsel::tokensAt(this)) _ring->setColor(toQColor(look().ink));
  updateGeometry();
  update();
  BrimselPressable::applyLook();
}

void DialupTool::paintTool(QPainter& p, const brimsel::PressState&, const QRectF& box) {
  auto t = brimsel::tokensAt(this);
  if (!t || !_config.icon) return;
  const DialupToolLook lk = look();
  QPointF centre = box.center();
  if (lk.down) {
    // The transparent fill keeps whatever lies behind the tool visible inside the pressed frame.
    paintBevel(p, DialupColors::of(*t), BevelStyle::pressed, QColor(Qt::transparent), ringAt(this), kMostRings, box);
    centre += QPointF(1, 1);
  }
  p.save();
  // Set after the frame is drawn, so only the icon fades.
  p.setOpacity(lk.opacity);
  paintIcon(p, *t, *_config.icon, toQColor(lk.ink), true, _config.iconSize, centre);
  p.restore();
}

// ---- IconTap

namespace {

// The normal look: a circle that fills while pressed and shrinks a little.
class RoundTap final : public brimsel::BrimselPressable {
 public:
  RoundTap(const IconTapConfig& config, QWidget* parent) : BrimselPressable(parent), _config(config) {
    setOnTap(_config.onTap);
    setHaptic(brimsel::HapticKind::light);
    setSemanticLabel(QString::fromStdString(brimsel::t(_config.label)));
    setButton(true);
    setFocusable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The value is a member as well as a QObject child. Members are destroyed before the QWidget
    // base deletes its children, so it has left the child list by then and is not deleted twice.
    _scale.setParent(this);
    auto* ring = new brimsel::BrimselFocusRing(this);
    ring->setRadius(std::nullopt);
    ring->setOffset(2);
    ring->setWidth(2);
    connect(this, &BrimselPressable::stateChanged, this, [this, ring](const brimsel::PressState& s) {
      ring->setBox(circle());
      ring->setVisible(s.focusVisible);
      // A disabled button does not shrink, whatever the mouse does.
      const double target = s.pressed && !s.disabled ? kIconTapPressScale : 1;
      auto t = brimsel::tokensAt(this);
      // With reduced motion, or no theme to give a curve, the size jumps to its end value. The
      // fill is not animated in either case: it follows the pressed state at once.
      if (!t || t->reducedMotion()) {
        _scale.setValue(target);
      } else {
        _scale.animateTo(target, std::chrono::milliseconds(kIconTapScaleMs), t->curve(brimsel::token::easeOut));
      }
    });
    // Each step of the animation needs a repaint, as the press state does not change while it
    // runs.
    connect(&_scale, &brimsel::MotionValue::changed, this, [this] { update(); });
    setPainter([this](QPainter& p, const brimsel::PressState& s, const QRectF&) { paintTap(p, s); });
  }

  double scale() const { return _scale.value(); }
  QSize sizeHint() const override {
    auto t = brimsel::tokensAt(this);
    const int s = int(std::ceil(t ? tapSide(*t, _config.size) : _config.size.value_or(44)));
    return {s, s};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void applyLook() override {
    updateGeometry();
    BrimselPressable::applyLook();
  }

 private:
  QRectF circle() const {
    auto t = brimsel::tokensAt(this);
    // The circle keeps its own side and is centred, even if the widget is given more room.
    const double s = t ? tapSide(*t, _config.size) : std::min(width(), height());
    return {QRectF(rect()).center() - QPointF(s / 2, s / 2), QSizeF(s, s)};
  }

  void paintTap(QPainter& p, const brimsel::PressState& s) {
    auto t = brimsel::tokensAt(this);
    if (!t) return;
    std::optional<brimsel::SrgbColor> color;
    if (_config.color) {
      color = brimsel::SrgbColor{_config.color->redF(), _config.color->greenF(), _config.color->blueF(),
                                 _config.color->alphaF()};
    }
    const IconTapLook look = iconTapLook(*t, _config.send, s.disabled, s.pressed && !s.disabled, color);
    const QRectF c = circle();
    p.save();
    // Scaling works from the origin, so the centre is moved there and back. At 0.92 a circle of 44
    // becomes 40.48 wide, which leaves 1.76 free on each side, and the icon shrinks with it.
    p.translate(c.center());
    p.scale(_scale.value(), _scale.value());
    p.translate(-c.center());
    if (look.fill.alpha > 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(toQColor(look.fill));
      p.drawEllipse(c);
    }
    if (_config.icon) {
      // Set after the circle is drawn, so a faded icon does not fade the fill.
      p.setOpacity(look.opacity);
      paintIcon(p, *t, *_config.icon, toQColor(look.icon), true, _config.iconSize, c.center());
    }
    p.restore();
  }

  IconTapConfig _config;
  brimsel::MotionValue _scale{1};
};

}  // namespace

IconTap::IconTap(IconTapConfig config, QWidget* parent) : Styled(parent), _config(std::move(config)) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Built straight away so that pressable() has a button before the widget is placed. With no
  // theme found yet the bevel look counts as off, and applyLook() corrects the kind later.
  build();
}

void IconTap::setOnTap(std::function<void()> onTap) {
  // Kept in the config too, so a button built by a later look switch gets the new action.
  _config.onTap = std::move(onTap);
  if (_button) _button->setOnTap(_config.onTap);
}

void IconTap::build() {
  auto t = brimsel::tokensAt(this);
  const bool bevel = t && brimsel::bevelLook(*t);
  _kind = iconTapKind(bevel, _config.send, RetroIcons::of(this));
  // The same kind keeps the same button, and with it focus and any press under way. Token changes
  // within a kind are left to the button's own applyLook().
  if (_built == _kind && _button) return;
  _built = _kind;
  const QString label = QString::fromStdString(brimsel::t(_config.label));
  brimsel::BrimselPressable* next = nullptr;
  switch (_kind) {
    case IconTapKind::round:
      next = new RoundTap(_config, this);
      break;
    case IconTapKind::dialupSend:
      // The button shows a short word but announces the whole label: "Send to the circle" shows as
      // "Send".
      next = new DialupSendButton(_config.onTap, QString::fromStdString(wordFor(label.toStdString())), label, this);
      break;
    case IconTapKind::retro:
      next = new RetroButton({.onTap = _config.onTap,
                              .icon = _config.icon,
                              .semanticLabel = label,
                              .height = 40,
                              .minWidth = 40},
                             this);
      break;
    case IconTapKind::dialupTool:
      next = new DialupTool({.icon = _config.icon,
                             .label = label,
                             .onTap = _config.onTap,
                             .iconSize = _config.iconSize,
                             .color = _config.color,
                             .size = t ? std::optional<double>(t->lenOf("2.75rem")) : std::nullopt},
                            this);
      break;
  }
  next->setObjectName(_config.key);
  if (_button) {
    // A look switch while the old button had focus keeps focus on the
    // control.
    const bool focused = _button->hasFocus();
    layout()->removeWidget(_button);
    // Focus was read before this because hiding a widget takes its focus away. Deletion waits for
    // the event loop, since a tap on the old button may be what led here and its code may still be
    // running.
    _button->hide();
    _button->deleteLater();
    // The old button stays in the widget tree until it is deleted, so its name is cleared to keep
    // a search by key from finding two.
    _button->setObjectName({});
    if (focused) next->setFocus(Qt::OtherFocusReason);
  }
  _button = next;
  layout()->addWidget(next);
  if (isVisible()) next->show();
  updateGeometry();
}

}  // namespace orvane_relay
