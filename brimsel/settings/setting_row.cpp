#include "brimsel/settings/setting_row.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "brimsel/components/app_icon.h"
#include "brimsel/components/elided_label.h"
#include "brimsel/components/focus_ring.h"
#include "brimsel/core/words.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/exact_lines.h"

namespace brimsel {

TextStyle pageText(const Tokens& tokens, double size, const PageTextArgs& a) {
  return textAt(tokens, {.color = a.color, .size = size, .height = a.height, .inherit = false, .mono = a.mono,
                         .tracking = a.tracking, .weight = a.weight});
}

std::shared_ptr<const Tokens> tokensAt(const QWidget* w) { return BrimselTheme::maybeOf(w); }

namespace {

QString lookedUp(const QString& key) { return QString::fromStdString(t(key.toStdString())); }

void setTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  w->setPalette(pal);
}

QLabel* styledLabel(const QString& text, const TextStyle& style, QWidget* parent = nullptr) {
  auto* label = new StyledLabel(text, parent);
  label->setStyle(style);
  return label;
}

}  // namespace

// ---- pane scope and findable marks

SettingsPaneScope::SettingsPaneScope(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

SettingsPaneScope::~SettingsPaneScope() {
  // The marks below leave the registry while it still exists.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void SettingsPaneScope::setChild(QWidget* child) { layout()->addWidget(child); }

SettingsPaneScope* SettingsPaneScope::maybeOf(const QWidget* w) {
  for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget()) {
    if (auto* scope = dynamic_cast<SettingsPaneScope*>(p)) return scope;
  }
  return nullptr;
}

SettingsFindableMark::SettingsFindableMark(std::optional<QString> text, QWidget* child, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _entry(this, [this] { lightUp(); }) {
  _flash.setParent(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(child);
  connect(&_flash, &MotionValue::changed, this, [this] { update(); });
  place();
}

SettingsFindableMark::~SettingsFindableMark() { _entry.leave(); }

void SettingsFindableMark::place() {
  SettingsPaneScope* scope = SettingsPaneScope::maybeOf(this);
  std::optional<std::string> text;
  if (_text) text = _text->toStdString();
  _entry.place(scope ? &scope->found() : nullptr, text);
}

bool SettingsFindableMark::event(QEvent* e) {
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) place();
  return QWidget::event(e);
}

void SettingsFindableMark::lightUp() {
  auto t = tokensAt(this);
  _flash.setValue(0);
  _flash.animateTo(1, std::chrono::milliseconds(kFoundFlashMs), CssCurve{true});
  (void)t;
}

void SettingsFindableMark::paintEvent(QPaintEvent*) {
  if (!_flash.isAnimating()) return;
  auto t = tokensAt(this);
  if (!t) return;
  const double percent = foundFillPercent(_flash.value(), t->reducedMotion(), t->curve("brimsel-ease-out"));
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(toQColor(t->colorOf(foundFillExpression(percent))));
  const double r = t->radius("lg");
  p.drawRoundedRect(QRectF(rect()), r, r);
}

// ---- the row's main line

// Lays the line out from the width it actually has: leading part, text
// column, value (at most 55 % of the width), control and chevron.
class SettingRowLine : public QWidget {
 public:
  SettingRowLine(QWidget* leading, QWidget* column, TabularText* value, QWidget* control, QWidget* chevron, double gap,
                 QWidget* parent)
      : QWidget(parent), _leading(leading), _column(column), _value(value), _control(control), _chevron(chevron),
        _gap(gap) {
    for (QWidget* w : {leading, column, static_cast<QWidget*>(value), control, chevron}) {
      if (w) w->setParent(this);
    }
  }
  TabularText* value() const { return _value; }
  QWidget* column() const { return _column; }

  struct Placed {
    QRect leading, column, value, control, chevron;
    int height = 0;
  };
  Placed place(int w) const {
    Placed out;
    const int g = int(std::round(_gap));
    int start = 0, end = w;
    if (_leading) {
      const QSize s = _leading->sizeHint();
      out.leading = QRect(start, 0, s.width(), s.height());
      start += s.width() + g;
    }
    if (_chevron) {
      const QSize s = _chevron->sizeHint();
      out.chevron = QRect(end - s.width(), 0, s.width(), s.height());
      end -= s.width() + g;
    }
    if (_control) {
      const QSize s = _control->sizeHint();
      out.control = QRect(end - s.width(), 0, s.width(), s.height());
      end -= s.width() + g;
    }
    if (_value) {
      const int natural = int(std::ceil(_value->naturalWidth()));
      const int vw = std::max(0, std::min(natural, int(std::floor(0.55 * w))));
      const int vh = _value->heightForWidth(vw);
      out.value = QRect(end - vw, 0, vw, vh);
      end -= vw + g;
    }
    const int cw = std::max(0, end - start);
    const int ch = _column->hasHeightForWidth() ? _column->heightForWidth(cw) : _column->sizeHint().height();
    out.column = QRect(start, 0, cw, ch);
    int h = 0;
    for (const QRect& r : {out.leading, out.column, out.value, out.control, out.chevron}) h = std::max(h, r.height());
    out.height = h;
    // Everything centred on the line.
    for (QRect* r : {&out.leading, &out.column, &out.value, &out.control, &out.chevron}) {
      r->moveTop((h - r->height()) / 2);
    }
    return out;
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return place(w).height; }
  QSize sizeHint() const override { return QSize(320, heightForWidth(320)); }
  QSize minimumSizeHint() const override { return QSize(80, heightForWidth(320)); }

 protected:
  void resizeEvent(QResizeEvent*) override { relayout(); }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) {
      updateGeometry();
      relayout();
    }
    return QWidget::event(e);
  }

 private:
  void relayout() {
    const Placed p = place(width());
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    auto put = [&](QWidget* w, QRect r) {
      if (!w) return;
      if (rtl) r.moveLeft(width() - r.right() - 1);
      w->setGeometry(r);
    };
    put(_leading, p.leading);
    put(_column, p.column);
    put(_value, p.value);
    put(_control, p.control);
    put(_chevron, p.chevron);
  }

  QWidget *_leading, *_column;
  TabularText* _value;
  QWidget *_control, *_chevron;
  double _gap;
};

namespace {

// A column whose height follows its width (the title and detail wrap).
class TextColumn : public QWidget {
 public:
  explicit TextColumn(QWidget* parent = nullptr) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  void add(QWidget* w, int gapAbove) {
    auto* l = static_cast<QVBoxLayout*>(layout());
    if (gapAbove > 0) l->addSpacing(gapAbove);
    l->addWidget(w);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return layout()->totalHeightForWidth(w); }
};

// The tinted square behind a row's icon under a pane scope.
class IconTile : public QWidget {
 public:
  IconTile(QColor wash, double radius) : _wash(wash), _radius(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_wash);
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
  }

 private:
  QColor _wash;
  double _radius;
};

// Keeps a descendant from taking focus and from pointer input (off rows).
void switchOff(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    w->setFocusPolicy(Qt::NoFocus);
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  root->setFocusPolicy(Qt::NoFocus);
  root->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// An off row is one node with nothing in it, hidden from assistive
// technology.
class OffRowAccessible : public QAccessibleWidget {
 public:
  explicit OffRowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::NoRole) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text) const override { return {}; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.invisible = true;
    s.disabled = true;
    return s;
  }
};

QAccessibleInterface* offRowFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("brimsel::SettingRow")) return nullptr;
  auto* row = qobject_cast<SettingRow*>(object);
  if (row && row->off()) return new OffRowAccessible(row);
  return nullptr;
}

}  // namespace

// ---- the row

SettingRow::SettingRow(SettingRowConfig config, QWidget* parent) : QWidget(parent), _config(std::move(config)) {
  static const bool installed = [] {
    QAccessible::installFactory(offRowFactory);
    return true;
  }();
  (void)installed;
  setObjectName("SettingRow");
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  _longPress.setSingleShot(true);
  _longPress.setInterval(std::chrono::milliseconds(BrimselPressable::kLongPressMs));
  connect(&_longPress, &MotionTimer::timeout, this, [this] {
    if (_config.onLongPress && !off()) _config.onLongPress();
  });
  _unplaced.keep({_config.titleTrailing, _config.detail, _config.control});
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  if (tokensAt(this)) build();
}

SettingRow::~SettingRow() = default;

QWidget* SettingRow::valueLabel() const { return _line ? _line->value() : nullptr; }

void SettingRow::setValue(const QString& value) {
  if (!_config.value || *_config.value == value) return;
  _config.value = value;
  if (auto* label = dynamic_cast<TabularText*>(valueLabel())) label->setText(value);
}
QWidget* SettingRow::textColumn() const { return _line ? _line->column() : nullptr; }
QWidget* SettingRow::mainLine() const { return _line; }

void SettingRow::build() {
  auto t = tokensAt(this);
  if (!t || _built) return;
  _built = true;
  const double g = t->space(3), s = t->fontSize("sm");
  const double ratio = t->cssContext().linePixelRatio > 0 ? t->cssContext().linePixelRatio : 1;
  const bool pane = SettingsPaneScope::maybeOf(this) != nullptr;
  const TextStyle page = pageText(*t, t->lenOf("1rem"));
  setFont(page.font());
  setTextColor(this, toQColor(t->color("app-ink")));

  // Leading part.
  QWidget* leading = nullptr;
  if (_config.icon) {
    if (pane) {
      const double side = t->lenOf("1.85rem");
      auto* tile = new IconTile(_config.wash.value_or(toQColor(settingsHueWash(*t))),
                                t->lenOf("0.55rem") * t->len("brimsel-radius-scale"));
      tile->setFixedSize(int(std::round(side)), int(std::round(side)));
      auto* icon = new AppIcon(*_config.icon, t->lenOf("1.05rem"), tile);
      icon->setColor(toQColor(settingsHue(*t)));
      icon->move((tile->width() - icon->sizeHint().width()) / 2, (tile->height() - icon->sizeHint().height()) / 2);
      leading = tile;
    } else {
      auto* icon = new AppIcon(*_config.icon, t->lenOf("1.05rem"));
      leading = icon;
    }
  }

  // Text column.
  auto* column = new TextColumn;
  const TextStyle titleStyle = pageText(*t, t->fontSize("md"), {.color = _config.titleColor, .weight = "medium"});
  const QString title = lookedUp(_config.title);
  if (_config.titleTrailing) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(int(std::round(t->space(1))));
    // A long title ends in an ellipsis; what trails it keeps its width.
    auto* label = new ElidedLabel(title);
    label->setFont(titleStyle.font());
    setTextColor(label, titleStyle.color);
    label->setObjectName("row-title");
    if (!_config.titleColor) setTextColor(label, toQColor(t->color("app-ink")));
    _config.titleTrailing->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(label, 1, Qt::AlignBaseline);
    row->addWidget(_config.titleTrailing, 0, Qt::AlignVCenter);
    row->addStretch();
    column->add(line, 0);
  } else {
    TextStyle style = titleStyle;
    if (!style.color.isValid()) style.color = toQColor(t->color("app-ink"));
    auto lines = ExactLines::of(title, style, ratio);
    lines->setObjectName("row-title");
    // Painted text: assistive technology reads it from the name.
    lines->setAccessibleName(title);
    column->add(lines.release(), 0);
  }
  if (_config.detail) {
    applyTextStyle(_config.detail, pageText(*t, s, {.color = toQColor(t->color("app-ink-2"))}));
    column->add(_config.detail, int(std::round(t->lenOf("0.15rem"))));
  }
  if (_config.note && !_config.note->isEmpty()) {
    TextStyle noteStyle = pageText(*t, t->fontSize("xs"), {.color = toQColor(t->color("app-ink-3"))});
    auto* note = styledLabel(*_config.note, noteStyle);
    QFont italic = note->font();
    italic.setItalic(true);
    note->setFont(italic);
    note->setWordWrap(true);
    note->setObjectName("row-note");
    column->add(note, int(std::round(t->lenOf("0.15rem"))));
  }

  TabularText* value = nullptr;
  if (_config.value) {
    value = new TabularText(*_config.value, pageText(*t, s, {.color = toQColor(t->color("app-ink-3"))}).withTabular());
    value->setObjectName("row-value");
    value->setAccessibleName(*_config.value);
  }
  // The row says what it is and holds: its title, then the detail and the
  // summary value as its description (a pressable row says the same).
  QStringList about;
  if (auto* label = qobject_cast<QLabel*>(_config.detail); label && !label->text().isEmpty()) about << label->text();
  if (_config.value && !_config.value->isEmpty()) about << *_config.value;
  setAccessibleName(title);
  setAccessibleDescription(about.join(QStringLiteral(". ")));
  QWidget* control = _config.layout == SettingRowLayout::trailing ? _config.control : nullptr;
  if (_config.onTap) _chevron = settingsIcon(SettingsGlyph::chevronRight, 18, toQColor(t->color("app-ink-4")));
  _line = new SettingRowLine(leading, column, value, control, _chevron, g, nullptr);

  // Body: the line, then a stacked control.
  auto* body = new QWidget;
  auto* bodyLayout = new QVBoxLayout(body);
  const int pad = int(std::round(g));
  bodyLayout->setContentsMargins(pad, pad, pad, pad);
  bodyLayout->setSpacing(0);
  bodyLayout->addWidget(_line);
  if (_config.control && _config.layout == SettingRowLayout::stacked) {
    bodyLayout->addSpacing(pad);
    bodyLayout->addWidget(_config.control);
  }

  if (_config.onTap) {
    _pressable = new BrimselPressable;
    _pressable->setObjectName("row-press");
    if (!off()) _pressable->setOnTap(_config.onTap);
    if (_config.onLongPress) {
      _pressable->setOnLongPress(_config.onLongPress);
    } else if (_config.longPressTaps) {
      _pressable->setOnLongPress(_config.onTap);
    }
    _pressable->setHaptic(HapticKind::light);
    _pressable->setButton(true);
    _pressable->setFocusable(true);
    _pressable->setSemanticLabel(title);
    _pressable->setAccessibleDescription(accessibleDescription());
    const QColor pressFill = toQColor(t->color("app-paper-3"));
    _pressable->setPainter([pressFill](QPainter& p, const PressState& st, const QRectF& box) {
      if (st.pressed) p.fillRect(box, pressFill);
    });
    auto* pressLayout = new QVBoxLayout(_pressable);
    pressLayout->setContentsMargins(0, 0, 0, 0);
    pressLayout->addWidget(body);
    auto* ring = new BrimselFocusRing(_pressable);
    ring->setRadius(t->radius("sm"));
    ring->setOffset(-3);
    ring->setWidth(2);
    connect(_pressable, &BrimselPressable::stateChanged, ring,
            [ring](const PressState& st) { ring->setVisible(st.focusVisible); });
    _body = _pressable;
  } else {
    _body = body;
  }
  auto* mark = new SettingsFindableMark(title, _body);
  layout()->addWidget(mark);
  if (off()) {
    switchOff(this);
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0.5);
    setGraphicsEffect(effect);
  }
}

bool SettingRow::event(QEvent* e) {
  if (e->type() == TokensChangedEvent::type() || e->type() == QEvent::ParentChange || e->type() == QEvent::Polish) {
    build();
  }
  return QWidget::event(e);
}

int SettingRow::heightForWidth(int w) const { return layout() ? layout()->totalHeightForWidth(w) : 0; }
QSize SettingRow::sizeHint() const { return QSize(360, heightForWidth(360)); }
// Layouts ask for heights by width; the minimum only keeps a window from
// growing to fit a row squeezed to its narrowest.
QSize SettingRow::minimumSizeHint() const { return QSize(120, heightForWidth(360)); }

void SettingRow::mousePressEvent(QMouseEvent* e) {
  // Rows without a tap: long press and secondary click (the pressable takes
  // its own).
  if (!_pressable && _config.onLongPress && !off()) {
    if (e->button() == Qt::RightButton) {
      _config.onLongPress();
    } else if (e->button() == Qt::LeftButton) {
      _longPress.start();
    }
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void SettingRow::mouseReleaseEvent(QMouseEvent* e) {
  _longPress.stop();
  QWidget::mouseReleaseEvent(e);
}

void SettingRow::paintEvent(QPaintEvent*) {}

// ---- box, pick, text, icon

SettingRowBox::SettingRowBox(QWidget* child, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(child);
  pad();
}

void SettingRowBox::pad() {
  auto t = tokensAt(this);
  const int p = t ? int(std::round(t->space(3))) : 12;
  layout()->setContentsMargins(p, p, p, p);
}

bool SettingRowBox::event(QEvent* e) {
  if (e->type() == TokensChangedEvent::type() || e->type() == QEvent::ParentChange) pad();
  return QWidget::event(e);
}

Pick::Pick(bool selected, QString label, std::function<void()> onTap, bool disabled, QWidget* parent)
    : BrimselPressable(parent), _selected(selected), _disabled(disabled), _label(std::move(label)), _p(selected ? 1 : 0) {
  _p.setParent(this);
  setObjectName("Pick");
  if (!disabled && onTap) setOnTap(std::move(onTap));
  setHaptic(HapticKind::selection);
  setButton(true);
  setFocusable(true);
  setSemanticsByCaller(true);
  setCallerNode({QAccessible::RadioButton, lookedUp(_label), _selected});
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* ring = new BrimselFocusRing(this);
  ring->setOffset(2);
  ring->setWidth(2);
  connect(this, &BrimselPressable::stateChanged, ring, [this, ring](const PressState& s) {
    if (auto t = tokensAt(this)) {
      ring->setColor(toQColor(t->color("app-ink")));
      const double side = t->lenOf("1.25rem");
      ring->setBox(QRectF(QRectF(rect()).center() - QPointF(side / 2, side / 2), QSizeF(side, side)));
    }
    ring->setVisible(s.focusVisible);
  });
  connect(&_p, &MotionValue::changed, this, [this] { update(); });
  setPainter([this](QPainter& p, const PressState& s, const QRectF& box) { paintPick(p, s, box); });
}

QSize Pick::sizeHint() const {
  auto t = tokensAt(this);
  const double side = t ? t->space(10) - 2 * t->space(2) : 24;
  return QSize(int(std::round(side)), int(std::round(side)));
}

void Pick::setSelected(bool selected) {
  if (selected == _selected) return;
  _selected = selected;
  setCallerNode({QAccessible::RadioButton, lookedUp(_label), _selected});
  animate(false);
}

void Pick::animate(bool jump) {
  auto t = tokensAt(this);
  const double target = _selected ? 1 : 0;
  if (!t || jump || t->reducedMotion()) {
    _p.setValue(target);
    return;
  }
  _p.animateTo(target, t->duration("brimsel-duration-fast"), t->curve("brimsel-ease-out"));
}

bool Pick::event(QEvent* e) {
  if (e->type() == TokensChangedEvent::type() || e->type() == QEvent::ParentChange) updateGeometry();
  return BrimselPressable::event(e);
}

void Pick::paintPick(QPainter& p, const PressState&, const QRectF& box) {
  auto t = tokensAt(this);
  if (!t) return;
  if (_disabled) p.setOpacity(0.4);
  const double side = t->lenOf("1.25rem");
  const double v = std::clamp(_p.value(), 0.0, 1.0);
  const QPointF c = box.center();
  const QColor ink = toQColor(t->color("app-ink")), ink3 = toQColor(t->color("app-ink-3"));
  QColor ringColor;
  ringColor.setRgbF(float(ink3.redF() + (ink.redF() - ink3.redF()) * v),
                    float(ink3.greenF() + (ink.greenF() - ink3.greenF()) * v),
                    float(ink3.blueF() + (ink.blueF() - ink3.blueF()) * v),
                    float(ink3.alphaF() + (ink.alphaF() - ink3.alphaF()) * v));
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(ringColor, 2));
  p.drawEllipse(c, side / 2 - 1, side / 2 - 1);
  const double b = bandOf(t->lenOf("1rem"), v);
  if (b > 2) {
    const double w = b - 2;
    p.setPen(QPen(ink, w));
    const double r = side / 2 - 2 - w / 2;
    p.drawEllipse(c, r, r);
  }
}

TabularText::TabularText(QString text, TextStyle style, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _style(std::move(style)) {
  setAccessibleName(_text);
}

void TabularText::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  setAccessibleName(_text);
  updateGeometry();
  update();
}

std::unique_ptr<QTextLayout> TabularText::layoutAt(double width, double* height) const {
  auto layout = std::make_unique<QTextLayout>(_text, _style.font());
  layout->setFormats(tabularFormats(_text, _style.font()));
  const bool right = _alignEnd != (layoutDirection() == Qt::RightToLeft);
  QTextOption option(right ? Qt::AlignRight : Qt::AlignLeft);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->beginLayout();
  double y = 0;
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout->endLayout();
  if (height) *height = y;
  return layout;
}

double TabularText::naturalWidth() const {
  auto layout = layoutAt(1e6, nullptr);
  double w = 0;
  for (int i = 0; i < layout->lineCount(); ++i) w = std::max(w, layout->lineAt(i).naturalTextWidth());
  return w + 1;
}

int TabularText::heightForWidth(int w) const {
  double h = 0;
  layoutAt(std::max(1, w), &h);
  return int(std::ceil(h));
}

QSize TabularText::sizeHint() const {
  const int w = int(std::ceil(naturalWidth()));
  return QSize(w, heightForWidth(w));
}

void TabularText::paintEvent(QPaintEvent*) {
  double h = 0;
  auto layout = layoutAt(width(), &h);
  QPainter p(this);
  drawStyledText(p, *layout, QPointF(0, (height() - h) / 2), _style.withTabular());
}

Tr::Tr(const QString& key, QWidget* parent) : QLabel(lookedUp(key), parent) { setTextFormat(Qt::PlainText); }

QWidget* settingsIcon(SettingsGlyph, double size, std::optional<QColor> color, QWidget* parent) {
  auto* icon = new AppIcon(orvane_icons::LucideIcons::chevronRight, size, parent);
  icon->setStroke(2);
  icon->setDuotone(true);
  icon->setColor(color);
  icon->setObjectName("row-chevron");
  return icon;
}

}  // namespace brimsel
