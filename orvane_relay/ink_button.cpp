/*
 * Builds a pressable text button whose box is painted by hand, with its label and icon as child
 * widgets on top. The constructor hands the base a painter and listens for focus to show the ring.
 * applyLook sets ink, font and ring radius from the theme, and paintBox reads the theme again at
 * each paint; their colours fall back to fixed ones while no theme is above. setEnabledTap sets
 * the flag that paintBox fades by.
 */
#include "orvane_relay/ink_button.h"

#include <QHBoxLayout>
#include <QPainter>

#include "brimsel/components/app_icon.h"
#include "brimsel/components/focus_ring.h"
#include "brimsel/core/token_names.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"

namespace orvane_relay {

namespace {

QColor inkColor(const QWidget* w, std::string_view name, QColor fallback) {
  auto t = brimsel::tokensAt(w);
  return t ? brimsel::toQColor(t->color(name)) : fallback;
}

}  // namespace

InkButton::InkButton(const QString& label, const char* icon, bool primary) : _primary(primary) {
  setButton(true);
  setFocusable(true);
  setSemanticLabel(label);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(8);
  if (icon) {
    // The lookup result is dereferenced unchecked, so `icon` must be null or a name the icon set
    // knows.
    _icon = new brimsel::AppIcon(*orvane_icons::PhosphorIcons::byName(icon), 16, this);
    // The icon, like the label below, lets the mouse through, so a press on it lands on the
    // button.
    _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(_icon);
  }
  _label = new QLabel(label, this);
  _label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(_label);
  setMinimumHeight(40);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setPainter([this](QPainter& p, const brimsel::PressState& s, const QRectF& box) { paintBox(p, s, box); });
  _ring = new brimsel::BrimselFocusRing(this);
  _ring->setOffset(2);
  _ring->setWidth(2);
  connect(this, &BrimselPressable::stateChanged, this,
          [this](const brimsel::PressState& s) { _ring->setVisible(s.focusVisible); });
}

void InkButton::setEnabledTap(std::function<void()> tap) {
  // Read before the move on the next line, after which `tap` can no longer be asked.
  _on = bool(tap);
  setOnTap(std::move(tap));
  update();
}

void InkButton::applyLook() {
  const QColor ink =
      inkColor(this, _primary ? brimsel::token::appPaper : brimsel::token::appInk, _primary ? Qt::white : Qt::black);
  QPalette pal = _label->palette();
  pal.setColor(QPalette::WindowText, ink);
  _label->setPalette(pal);
  if (auto t = brimsel::tokensAt(this)) {
    _label->setFont(brimsel::pageText(*t, t->fontSize("sm"), {.weight = "semibold"}).font());
    _ring->setRadius(t->radius("md"));
  }
  if (_icon) _icon->setColor(ink);
  brimsel::BrimselPressable::applyLook();
}

void InkButton::paintBox(QPainter& p, const brimsel::PressState& s, const QRectF& box) {
  p.setRenderHint(QPainter::Antialiasing);
  // Being off wins over being pressed: without a tap the button stays at 0.45 even while held
  // down.
  p.setOpacity(!_on || s.disabled ? 0.45 : s.pressed ? 0.8 : 1);
  auto t = brimsel::tokensAt(this);
  const double r = t ? t->radius("md") : 8;
  // Half a pixel in on each side puts the 1 px outline on whole pixels: an edge at 0 is stroked
  // around 0.5 and covers 0 to 1.
  const QRectF b = box.adjusted(0.5, 0.5, -0.5, -0.5);
  if (_primary) {
    p.setPen(Qt::NoPen);
    p.setBrush(inkColor(this, brimsel::token::appInk, Qt::black));
  } else {
    p.setPen(QPen(inkColor(this, brimsel::token::borderSubtle, Qt::gray), 1));
    p.setBrush(inkColor(this, brimsel::token::appPaper2, Qt::white));
  }
  p.drawRoundedRect(b, r, r);
}

}  // namespace orvane_relay
