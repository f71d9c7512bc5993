/*
 * Lays out one pressable per option and paints the track and a sliding thumb beneath them. Setters
 * end in reconfigure() where the change affects nodes or layout; it brings nodes, thumb, colours
 * and geometry in line with the options. A tap or an arrow key goes through select(), which only
 * reports the value: the thumb moves when the owner calls setSelected(). The vectors of nodes,
 * rings and colours run parallel to the options, so syncNodes() has to come before code that
 * indexes them together. Without a theme, sizes use fixed fallbacks and nothing is painted.
 */
#include "brimsel/components/segmented_control.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "brimsel/core/token_names.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

namespace {

// The group node: a grouping of radio items under the control's label.
class SegmentedAccessible : public QAccessibleWidget {
 public:
  explicit SegmentedAccessible(BrimselSegmentedControl* w) : QAccessibleWidget(w, QAccessible::Grouping) {}
  QString text(QAccessible::Text t) const override {
    // Read from the control on each query, so a changed label needs no extra step here.
    if (t == QAccessible::Name) return static_cast<BrimselSegmentedControl*>(widget())->semanticLabel();
    return QAccessibleWidget::text(t);
  }
};

// Returning null for other objects lets Qt go on to the other installed factories.
QAccessibleInterface* segmentedFactory(const QString&, QObject* object) {
  if (auto* w = qobject_cast<BrimselSegmentedControl*>(object)) return new SegmentedAccessible(w);
  return nullptr;
}

// Used for both measuring and painting, so the two agree on the font. The selected label is
// heavier and can be wider, which is why a new selection also affects the size hint.
TextStyle labelStyle(const Tokens& t, const char* size, bool selected, const QColor& color) {
  TextStyle s = text(t, size, color, selected ? "semibold" : "medium");
  s.height = 1.0;
  return s;
}

}  // namespace

BrimselSegmentedControl::BrimselSegmentedControl(QWidget* parent) : Styled(parent) {
  // The static's initialiser runs once, so the first control installs the factory for all of them.
  static const bool installed = [] {
    QAccessible::installFactory(segmentedFactory);
    return true;
  }();
  (void)installed;
  // The motion is a member and also a QObject child. Members are destroyed before the QWidget base
  // deletes its children, so it has left the child list by then and is not deleted twice.
  _move.setParent(this);
  connect(&_move, &MotionValue::changed, this, [this] { update(); });
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

BrimselSegmentedControl::~BrimselSegmentedControl() {
  // Segments go before the thumb's motion, detached from focus first.
  _move.stop();
  // The nodes' callbacks capture this control and use its members. Left to the QWidget base they
  // would be deleted after those members, so they are deleted here.
  for (BrimselPressable* node : _nodes) {
    if (node->hasFocus()) node->clearFocus();
    delete node;
  }
  _nodes.clear();
}

// The selected value is kept even if no new option has it; selectedIndex() is then -1 and the
// thumb disappears.
void BrimselSegmentedControl::setOptions(std::vector<BrimselSegmentedOption> options) {
  _options = std::move(options);
  reconfigure();
}

// This is the owner's answer to a reported choice, and the only place where the selection changes.
void BrimselSegmentedControl::setSelected(const QString& selected) {
  if (selected == _selected) return;
  _selected = selected;
  reconfigure();
}

void BrimselSegmentedControl::setOnChanged(std::function<void(const QString&)> onChanged) {
  _onChanged = std::move(onChanged);
}

void BrimselSegmentedControl::setSize(BrimselSegmentedSize size) {
  _size = size;
  reconfigure();
}

void BrimselSegmentedControl::setExpand(bool expand) {
  _expand = expand;
  setSizePolicy(expand ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  reconfigure();
}

// Read when the thumb next starts to slide; a slide already running keeps its spring.
void BrimselSegmentedControl::setSpring(Spring spring) { _spring = spring; }

void BrimselSegmentedControl::setSemanticLabel(const QString& label) { _label = label; }

// Returns -1 if no option matches; if two options share a value, the first one wins.
int BrimselSegmentedControl::selectedIndex() const {
  for (std::size_t i = 0; i < _options.size(); ++i) {
    if (_options[i].value == _selected) return int(i);
  }
  return -1;
}

// Gives the padding step, the text size and the control height name. lg leaves the switch for the
// final return, so each path returns a value.
BrimselSegmentedControl::Step BrimselSegmentedControl::step() const {
  switch (_size) {
    case BrimselSegmentedSize::sm:
      return {3, "xs", "sm"};
    case BrimselSegmentedSize::md:
      return {4, "sm", "md"};
    case BrimselSegmentedSize::lg:
      break;
  }
  return {5, "md", "lg"};
}

double BrimselSegmentedControl::segmentHeight() const {
  auto t = BrimselTheme::maybeOf(this);
  if (!t) return 22;
  // The 0.375rem taken off is twice the 0.1875rem in inset(), so a segment plus both insets comes
  // to the control height plus two hairlines.
  return t->lenOf(std::string("calc(var(--brimsel-control-height-") + step().name + ") - 0.375rem)");
}

double BrimselSegmentedControl::inset() const {
  auto t = BrimselTheme::maybeOf(this);
  if (!t) return 3.5;
  return t->len(token::hairline) + t->lenOf("0.1875rem");
}

// A rebuild with a new configuration.
void BrimselSegmentedControl::reconfigure() {
  // Nodes first: the loop below reads _options, _nodes and _colors with one index and needs them
  // equally long.
  syncNodes();
  syncThumb();
  const int sel = selectedIndex();
  auto t = BrimselTheme::maybeOf(this);
  if (t) {
    for (BrimselFocusRing* ring : _rings) {
      ring->setRadius(t->len(token::controlRadius));
      ring->setOffset(t->space(1) + 1);
    }
  }
  for (std::size_t i = 0; i < _nodes.size(); ++i) {
    const bool on = int(i) == sel;
    _nodes[i]->setCallerNode({QAccessible::RadioButton, _options[i].label, on});
    // With no theme the colour stays unset; paintSegment() fills it in at the first paint under a
    // theme.
    if (t) {
      _colors[i]->animateTo(toQColor(t->color(on ? token::text : token::textMuted)),
                            t->duration(token::durationFast), t->curve(token::easeOut));
    }
    _nodes[i]->update();
  }
  updateGeometry();
  // Done here as well because a change that leaves the widget's size alone brings no resize event.
  layoutSegments();
  update();
}

// Adds and removes nodes only at the end, so the index captured by a node's callbacks stays right
// for its whole life. Nodes that remain are reused, along with any focus they hold.
void BrimselSegmentedControl::syncNodes() {
  while (_nodes.size() > _options.size()) {
    BrimselPressable* node = _nodes.back();
    if (node->hasFocus()) node->clearFocus();
    _nodes.pop_back();
    _rings.pop_back();
    _colors.pop_back();
    delete node;  // its ring and colour are its children
  }
  while (_nodes.size() < _options.size()) {
    const int i = int(_nodes.size());
    auto* node = new BrimselPressable(this);
    node->setOnTap([this, i] { select(i); });
    node->setHaptic(HapticKind::selection);
    node->setPressScale(PressScale::chip);
    node->setButton(true);
    node->setFocusable(true);
    node->setSemanticsByCaller(true);
    // The filter sees arrow keys before the pressable does.
    node->installEventFilter(this);
    auto* ring = new BrimselFocusRing(node);
    ring->setWidth(2);
    auto* color = new ColorTween(QColor(), node);
    connect(color, &ColorTween::changed, node, [node] { node->update(); });
    connect(node, &BrimselPressable::stateChanged, ring, [ring](const PressState& s) { ring->setVisible(s.focusVisible); });
    node->setPainter([this, i](QPainter& p, const PressState& s, const QRectF& box) { paintSegment(i, p, s, box); });
    // A child added to a parent that is already visible stays hidden until it is shown.
    node->show();
    _nodes.push_back(node);
    _rings.push_back(ring);
    _colors.push_back(color);
  }
  // Roving focus: only the selected segment (or the first) is in the Tab order.
  const int sel = selectedIndex();
  const int a = sel >= 0 ? sel : 0;
  for (std::size_t i = 0; i < _nodes.size(); ++i) _nodes[i]->setSkipTraversal(int(i) != a);
}

// Does nothing if the index is unchanged, so repeated calls do not restart a slide. Going from no
// thumb to one places it directly, as there is no place to slide from.
void BrimselSegmentedControl::syncThumb() {
  const int sel = selectedIndex();
  const int idx = sel >= 0 ? sel : -1;
  if (idx == _thumb) return;
  const int previous = _thumb;
  // Must be read before _from, _to and the motion change. If a slide from 0 to 2 is halfway, this
  // is 1; turning back to 0 then starts with _from = 1 and progress 0, so the thumb does not jump.
  const double current = position();
  _thumb = idx;
  _move.stop();
  if (idx < 0) {
    update();
    return;
  }
  auto t = BrimselTheme::maybeOf(this);
  if (previous >= 0 && !(t && t->reducedMotion())) {
    _from = current;  // a thumb in flight turns from where it is
    _to = idx;
    _move.setValue(0);
    _move.animateWith(SpringSimulation(springOf(_spring), 0, 1, 0, {0.0005, 0.001, 0.002}));
  } else {
    _from = _to = idx;
    _move.setValue(1);
  }
  update();
}

void BrimselSegmentedControl::select(int index) {
  if (index < 0 || index >= int(_options.size())) return;
  // Copied, because the callback may replace _options while the value is still in use.
  const QString v = _options[index].value;
  if (v == _selected) return;
  if (_onChanged) _onChanged(v);
  // If the owner accepted the value inside the callback, this work is already done and syncThumb()
  // returns early. If not, _selected is unchanged and the thumb stays put.
  syncNodes();
  syncThumb();
}

// Returns true when the key is used up. Other keys return false and reach the pressable, so Enter
// and Space still activate it. Right-to-left layout swaps Left and Right but not Up and Down.
bool BrimselSegmentedControl::onKey(int index, QKeyEvent* event) {
  const int n = int(_options.size());
  if (index >= n) return false;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  int step = 0;
  switch (event->key()) {
    case Qt::Key_Down:
      step = 1;
      break;
    case Qt::Key_Up:
      step = -1;
      break;
    case Qt::Key_Right:
      step = rtl ? -1 : 1;
      break;
    case Qt::Key_Left:
      step = rtl ? 1 : -1;
      break;
    default:
      return false;
  }
  if (n <= 1) return true;
  // Adding n before the second remainder keeps the result from being negative: Up on index 0 of 3
  // gives (-1 + 3) % 3 = 2.
  const int j = ((index + step) % n + n) % n;
  select(j);
  // The callback in select() may have shortened the options, so the index is checked again. Focus
  // moves even if the owner keeps the old value.
  if (j < int(_nodes.size())) _nodes[j]->setFocus(Qt::OtherFocusReason);
  return true;
}

bool BrimselSegmentedControl::eventFilter(QObject* watched, QEvent* event) {
  // Key-down and repeats move; key-up is left alone.
  if (event->type() == QEvent::KeyPress) {
    for (std::size_t i = 0; i < _nodes.size(); ++i) {
      if (_nodes[i] == watched) return onKey(int(i), static_cast<QKeyEvent*>(event));
    }
  }
  return QWidget::eventFilter(watched, event);
}

QRectF BrimselSegmentedControl::labelBox(int index, const QRectF& box) const {
  auto t = BrimselTheme::maybeOf(this);
  if (!t || index >= int(_options.size())) return box;
  // The colour has no effect on the measured width, so an invalid one will do.
  const TextStyle style = labelStyle(*t, step().text, index == selectedIndex(), QColor());
  const QFontMetricsF metrics(style.font());
  const double w = metrics.horizontalAdvance(_options[index].label);
  const double h = style.fontSize;
  return QRectF(box.center().x() - w / 2, box.center().y() - h / 2, w, h);
}

// Each segment is as wide as the widest label needs. With no theme, labels measure 0, so three
// options give (0 + 2 * 12) * 3 + 7 = 79 by 22 + 7 = 29.
QSize BrimselSegmentedControl::sizeHint() const {
  auto t = BrimselTheme::maybeOf(this);
  const double pad = t ? t->space(step().padding) : 12;
  double widest = 0;
  for (std::size_t i = 0; i < _options.size(); ++i) widest = std::max(widest, labelBox(int(i), {}).width());
  const double w = (widest + 2 * pad) * double(_options.size()) + 2 * inset();
  return QSize(int(std::ceil(w)), int(std::ceil(segmentHeight() + 2 * inset())));
}

void BrimselSegmentedControl::layoutSegments() {
  const int n = int(_nodes.size());
  if (n == 0) return;
  const double in = inset();
  const QRectF inner = QRectF(rect()).adjusted(in, in, -in, -in);
  const double w = inner.width() / n;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  for (int i = 0; i < n; ++i) {
    const int slot = rtl ? n - 1 - i : i;
    // Edges are rounded, not widths, so neighbours share an edge without gap or overlap. With
    // inset 3.5 and an inner width of 100, three segments have edges 4, 37, 70 and 104, so the
    // last is a pixel wider.
    const int left = int(std::lround(inner.left() + slot * w)), right = int(std::lround(inner.left() + (slot + 1) * w));
    _nodes[i]->setGeometry(left, int(std::lround(inner.top())), right - left, int(std::lround(segmentHeight())));
  }
  // Runs after the geometry is set, since the label boxes are centred in the nodes' new
  // rectangles.
  for (int i = 0; i < n; ++i) _rings[i]->setBox(labelBox(i, QRectF(_nodes[i]->rect())));
}

void BrimselSegmentedControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutSegments();
}

// Label colours jump to the theme's values with zero duration, unlike the fade in reconfigure().
void BrimselSegmentedControl::applyLook() {
  if (auto t = BrimselTheme::maybeOf(this)) {
    const int sel = selectedIndex();
    for (std::size_t i = 0; i < _colors.size(); ++i) {
      _colors[i]->animateTo(toQColor(t->color(int(i) == sel ? token::text : token::textMuted)),
                            std::chrono::microseconds(0), t->curve(token::easeOut));
    }
    for (BrimselFocusRing* ring : _rings) {
      ring->setRadius(t->len(token::controlRadius));
      ring->setOffset(t->space(1) + 1);
    }
  }
  updateGeometry();
  layoutSegments();
}

bool BrimselSegmentedControl::event(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) layoutSegments();
  return Styled::event(event);
}

void BrimselSegmentedControl::paintSegment(int index, QPainter& p, const PressState&, const QRectF& box) {
  auto t = BrimselTheme::maybeOf(this);
  if (!t || index >= int(_options.size())) return;
  if (!_colors[index]->target().isValid()) {
    // Placed under a theme after it was made: take the colour now.
    _colors[index]->animateTo(toQColor(t->color(index == selectedIndex() ? token::text : token::textMuted)),
                              std::chrono::microseconds(0), CssCurve{true});
  }
  const QColor color = _colors[index]->value();
  _rings[index]->setRadius(t->len(token::controlRadius));
  _rings[index]->setOffset(t->space(1) + 1);
  const TextStyle style = labelStyle(*t, step().text, index == selectedIndex(), color);
  const QRectF label = labelBox(index, box);
  // The label may be wider than its segment; it is not wrapped.
  QTextLayout layout(_options[index].label, style.font());
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  // Centres the line's natural height on the box, which is only one font size high: a 15 pixel
  // line in a 12 pixel font starts at -1.5.
  line.setPosition(QPointF(0, (style.fontSize - line.height()) / 2));
  drawStyledText(p, layout, label.topLeft(), style);
}

// Paints from back to front: backdrop, track, thumb shadow, thumb, inner shadows. The labels
// belong to child widgets, which Qt paints after this, so they end up above the thumb.
void BrimselSegmentedControl::paintEvent(QPaintEvent*) {
  if (BrimselBackdrop::capturing(this)) return;
  auto t = BrimselTheme::maybeOf(this);
  if (!t) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double r = t->len(token::controlRadius), hairline = t->len(token::hairline);
  const QColor track = toQColor(t->color(token::segmentTrack));
  const QRectF box(rect());
  // A translucent track shows a blur of what lies behind it.
  BrimselBackdrop::paint(p, this, box, r, *t, track.alphaF() < 1);
  QPainterPath shape;
  // Half a hairline inwards keeps the whole border stroke inside the widget; a 1 pixel line on the
  // outer edge would lose half its width.
  shape.addRoundedRect(box.adjusted(hairline / 2, hairline / 2, -hairline / 2, -hairline / 2), r, r);
  p.setPen(QPen(toQColor(t->color(token::glassBorder)), hairline));
  p.setBrush(track);
  p.drawPath(shape);

  const int n = int(_options.size());
  if (_thumb < 0 || selectedIndex() < 0 || n == 0) return;
  const double in = inset();
  const QRectF inner = box.adjusted(in, in, -in, -in);
  const double w = inner.width() / n;
  // Maps the place in option units to 0..1 and avoids dividing by zero for a single option. At
  // position 1 of 3 it is 0.5; with an inner width of 90 and w = 30 the thumb starts 30 pixels in.
  const double progress = n >= 2 ? position() / (n - 1) : 0;
  // Directional alignment 2p - 1: from the start edge to the end edge.
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const double x = rtl ? inner.right() - w - progress * (inner.width() - w) : inner.left() + progress * (inner.width() - w);
  const QRectF thumb(x, inner.top(), w, inner.height());
  const std::vector<CssShadow> shadows = cssShadowsOf(*t);
  p.save();
  // The clip holds the thumb's outer shadow within the track; it is lifted again before the thumb
  // is drawn.
  p.setClipPath(shape);
  paintBoxShadows(p, thumb, r, outer(shadows));
  p.restore();
  p.setPen(Qt::NoPen);
  p.setBrush(toQColor(t->color(token::segmentThumb)));
  p.drawRoundedRect(thumb, r, r);
  BrimselInsetShadows inset(shadows, r);
  // The member is replaced only when the shadows or the radius differ from those of the last
  // paint.
  if (!inset.same(_inset)) _inset = inset;
  _inset.paint(p, thumb);
}

}  // namespace brimsel
