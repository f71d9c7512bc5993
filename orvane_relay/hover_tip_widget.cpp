/*
 * Wraps a widget and floats a one-line tip over the window after the pointer has rested on it.
 * Enter starts a single-shot timer, its timeout builds or reuses the bubble, and then places and
 * shows it; leaving, pressing or hiding stops the timer and hides the bubble. The bubble is a
 * child of the overlay window, not of the wrapper, so its position is worked out in window
 * coordinates and its lifetime is ended by hand.
 */
#include "orvane_relay/hover_tip_widget.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "brimsel/core/settings_styles.h"
#include "brimsel/core/token_names.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_relay/choice_sheet_widget.h"
#include "orvane_relay/window_model/looks.h"

namespace orvane_relay {

using brimsel::toQColor;

// Colours, font and padding are resolved once, in the constructor, so measuring and painting need
// no tokens afterwards.
class HoverTipBubble final : public QWidget {
 public:
  HoverTipBubble(const QString& message, const brimsel::Tokens& t, QWidget* parent) : QWidget(parent), _text(message) {
    setObjectName(QStringLiteral("hover-tip"));
    // A bubble that took the pointer could cause a Leave on the element beneath, which would hide
    // the tip again.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Nothing here for assistive technology: the element says it.
    setAccessibleName(QString());
    _bevel = brimsel::bevelLook(t);
    if (_bevel) {
      const DialupColors p = DialupColors::of(t);
      _fill = toQColor(p.tooltip);
      _border = toQColor(p.onTooltip);
      _style = brimsel::textAt(t, {.color = toQColor(p.onTooltip), .size = 13, .height = 1.3});
      _padX = 4;
      _padY = 2;
      _radius = 0;
    } else {
      _fill = toQColor(t.color(brimsel::token::appInk));
      _style = brimsel::textAt(t, {.color = toQColor(t.color(brimsel::token::appPaper)),
                                   .size = t.fontSize("xs"),
                                   .height = 1.3,
                                   .weight = "medium"});
      _padX = t.space(2);
      _padY = t.space(1);
      _radius = t.radius("sm");
    }
    // Measuring needs the style and padding chosen above, so it comes last.
    fit();
  }
  const QString& text() const { return _text; }
  void setText(const QString& text) {
    if (text == _text) return;
    _text = text;
    fit();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRectF box(rect());
    if (_bevel) {
      p.fillRect(box, _fill);
      p.setPen(QPen(_border, 1));
      // Half a pixel inwards centres the 1-pixel pen on the edge pixels: in a box 40 wide the
      // lines run at 0.5 and 39.5, filling columns 0 and 39.
      p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
    } else {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(_fill);
      p.drawRoundedRect(box, _radius, _radius);
    }
    p.setFont(_style.font());
    p.setPen(_style.color);
    // One line, never wrapped.
    p.drawText(box.adjusted(_padX, _padY, -_padX, -_padY), Qt::AlignCenter | Qt::TextSingleLine, _text);
  }

 private:
  // Rounds up so the text is not cut: an advance of 50.2 with padding of 4 a side gives 58.2, so
  // 59 pixels. Only the size changes; a caller with a visible bubble must place it again.
  void fit() {
    const QFontMetricsF m(_style.font());
    const double line = _style.lineHeight().value_or(m.height());
    resize(int(std::ceil(m.horizontalAdvance(_text) + 2 * _padX)), int(std::ceil(line + 2 * _padY)));
  }

  QString _text;
  brimsel::TextStyle _style;
  QColor _fill, _border;
  double _padX = 0, _padY = 0, _radius = 0;
  bool _bevel = false;
};

HoverTip::HoverTip(QString message, QWidget* child, bool below, bool end, QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _child(child), _below(below), _end(end) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes the child a Qt child of this wrapper, which then owns it.
  layout->addWidget(_child);
  // As wide and high as the element, so the tip centres on it.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  _wait.setSingleShot(true);
  _wait.setInterval(std::chrono::milliseconds(kTipDelayMs));
  connect(&_wait, &brimsel::MotionTimer::timeout, this, [this] { fire(); });
  installEventFilter(this);
  _child->installEventFilter(this);
}

HoverTip::~HoverTip() {
  _wait.stop();
  // The window is the bubble's parent and may outlive this wrapper, so the bubble is deleted here.
  delete _bubble;
}

bool HoverTip::showing() const { return _bubble && _bubble->isVisible(); }

QWidget* HoverTip::bubble() const { return showing() ? _bubble.data() : nullptr; }

bool HoverTip::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      // The child is filtered too, but hovering counts for the wrapper alone; presses and hiding
      // count from either.
      if (watched == this) enter();
      break;
    case QEvent::Leave:
      if (watched == this) leave();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Hide:
      leave();
      break;
    case QEvent::Move:
    case QEvent::Resize:
      if (showing()) place();
      break;
    default:
      break;
  }
  // Events are only observed, so the child still gets its clicks.
  return false;
}

void HoverTip::setMessage(const QString& message) {
  _message = message;
  // Before the first showing there is no bubble; the stored message is used when one is built.
  if (!_bubble) return;
  _bubble->setText(message);
  if (showing()) place();
}

void HoverTip::enter() {
  _wait.start();  // a fresh wait
}

void HoverTip::leave() {
  _wait.stop();
  if (_bubble) _bubble->hide();
}

void HoverTip::fire() {
  // Still on screen, with a window to lay the tip over.
  QWidget* window = overlayHost(this);
  if (!isVisible() || !window || window == this) return;
  auto t = brimsel::BrimselTheme::maybeOf(this);
  if (!t) return;
  // After a move to another overlay window the old bubble has the wrong parent, so a new one is
  // made.
  if (!_bubble || _window != window) {
    delete _bubble;
    _bubble = new HoverTipBubble(_message, *t, window);
    _window = window;
  }
  place();
  _bubble->show();
  _bubble->raise();
}

void HoverTip::place() {
  auto t = brimsel::BrimselTheme::maybeOf(this);
  if (!_bubble || !t || !_window) return;
  // mapTo needs the window to be an ancestor of this widget.
  const QPoint at = mapTo(_window, QPoint(0, 0));
  const TipRect child{double(at.x()), double(at.y()), double(width()), double(height())};
  const TipRect r = tipPlace(*t, child, _bubble->width(), _bubble->height(), _below, _end);
  _bubble->move(int(std::lround(r.x)), int(std::lround(r.y)));
}

}  // namespace orvane_relay
