/*
 * Builds, lays out and paints the lines of a settings card. A row keeps its config until
 * applyLook() finds a token set; build() then makes the widgets once, and each later set only
 * restyles them. The row's parts sit in a SettingRowLine, which computes their rectangles from its
 * width without a QLayout, and the finished body is wrapped in a findable mark. Marks register
 * with the nearest pane scope above them and paint a short flash when it lights them. Radio picks
 * and tabular text paint themselves from the same tokens.
 */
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
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/settings/icon_tile.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/exact_lines.h"

namespace brimsel {

namespace {

QString lookedUp(const QString& key) { return QString::fromStdString(t(key.toStdString())); }

// Both roles are set because widgets differ in which of the two they draw their text with; the
// other roles keep the widget's present values.
void setTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  w->setPalette(pal);
}

}  // namespace

// ---- pane scope and findable marks

SettingsPaneScope::SettingsPaneScope(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

// QWidget's own destructor deletes children only after the member _found is gone, yet each mark's
// destructor still calls _entry.leave(). Deleting the children in this body puts those calls
// first.
SettingsPaneScope::~SettingsPaneScope() {
  // The marks below leave the registry while it still exists.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void SettingsPaneScope::setChild(QWidget* child) { layout()->addWidget(child); }

// The search starts at the parent, so a scope never finds itself. It needs dynamic_cast because
// the class has no Q_OBJECT for qobject_cast to work with. A null widget gives a null result.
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
  // A mark made without a parent finds no scope here and passes a null registry; event() repeats
  // the call once the mark has been put into a tree.
  place();
}

SettingsFindableMark::~SettingsFindableMark() { _entry.leave(); }

void SettingsFindableMark::place() {
  SettingsPaneScope* scope = SettingsPaneScope::maybeOf(this);
  std::optional<std::string> text;
  if (_text) text = _text->toStdString();
  _entry.place(scope ? &scope->found() : nullptr, text);
}

// ParentChange reaches a widget only when its own parent changes. If an ancestor is moved under a
// scope instead, the next Show picks that up.
bool SettingsFindableMark::event(QEvent* e) {
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) place();
  return QWidget::event(e);
}

void SettingsFindableMark::lightUp() {
  auto t = tokensAt(this);
  // The value rests at 1, so it has to go back to 0 for the flash to run, and a second call during
  // a flash starts it over.
  _flash.setValue(0);
  _flash.animateTo(1, std::chrono::milliseconds(kFoundFlashMs), CssCurve{true});
  (void)t;
}

// At rest nothing is drawn. During a flash the fill lies behind the wrapped child, since a parent
// paints before its children.
void SettingsFindableMark::paintEvent(QPaintEvent*) {
  if (!_flash.isAnimating()) return;
  auto t = tokensAt(this);
  if (!t) return;
  const double percent = foundFillPercent(_flash.value(), t->reducedMotion(), t->curve(token::easeOut));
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
  // Any part but the column may be null; place() uses the column without a check. Taking the parts
  // as children makes this line their owner.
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
  // The line may keep its size when the gap changes, in which case no resize event comes, so the
  // parts are placed again here.
  void setGap(double gap) {
    if (gap == _gap) return;
    _gap = gap;
    updateGeometry();
    relayout();
  }

  // Rectangles for a left-to-right line; relayout() mirrors them when needed.
  struct Placed {
    QRect leading, column, value, control, chevron;
    int height = 0;
  };
  // Takes fixed parts off both ends and leaves the rest to the column. With w 320, gap 12, a 30 px
  // leading part, an 18 px chevron and a value 200 px wide by nature: start becomes 42, the
  // chevron sits at 302 and end becomes 290. The value is cut to 176 (55 % of 320) and sits at
  // 114, end becomes 102, and the column gets 60. It changes no widget, so heightForWidth() can
  // use it for widths the line does not have.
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
      // The limit is what makes a long value wrap instead of pushing the title out; its height is
      // then asked for at the reduced width.
      const int vw = std::max(0, std::min(natural, int(std::floor(0.55 * w))));
      const int vh = _value->heightForWidth(vw);
      out.value = QRect(end - vw, 0, vw, vh);
      end -= vw + g;
    }
    // On a very narrow line the fixed parts can use up more than the width; the column then gets
    // 0, not a negative width.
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
  // The height is taken at 320, not at 80, where wrapped text would ask for a far taller minimum.
  QSize minimumSizeHint() const override { return QSize(80, heightForWidth(320)); }

 protected:
  void resizeEvent(QResizeEvent*) override { relayout(); }
  // A child whose size hint changes posts a LayoutRequest to its parent. With no QLayout here to
  // answer it, the line must tell its own parent and place the parts itself; otherwise a longer
  // value would stay in its old rectangle.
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
      // QRect::right() is left + width - 1, hence the extra 1. On a 320 px line a chevron at 302,
      // 18 wide, has right 319 and moves to 0.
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
  void add(QWidget* w) { static_cast<QVBoxLayout*>(layout())->addWidget(w); }
  // A gap sized by the row's look.
  QSpacerItem* addGap() {
    // Starts at zero height; the caller keeps the pointer and applyLook() sets the size. The
    // layout owns the spacer.
    auto* gap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout()->addItem(gap);
    return gap;
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return layout()->totalHeightForWidth(w); }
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

// Null leaves the object to Qt's other factories, so rows that are on keep their usual interface.
// off() rests on config fields that do not change after construction, so the choice made here
// stays right for the row's life.
QAccessibleInterface* offRowFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("brimsel::SettingRow")) return nullptr;
  auto* row = qobject_cast<SettingRow*>(object);
  if (row && row->off()) return new OffRowAccessible(row);
  return nullptr;
}

}  // namespace

// ---- the row

SettingRow::SettingRow(SettingRowConfig config, QWidget* parent) : Styled(parent), _config(std::move(config)) {
  // The factory list belongs to the whole application, so the static installs the factory with the
  // first row only.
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
  // build() adds the finished mark to this layout, so the layout must exist before applyLook() is
  // called below.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  applyLook();
}

SettingRow::~SettingRow() = default;

// Null until build() has run, and also for a row made without a value.
QWidget* SettingRow::valueLabel() const { return _line ? _line->value() : nullptr; }

// Cannot add a value to a row made without one. Before build() only the config changes, and
// build() then reads the new text from it.
void SettingRow::setValue(const QString& value) {
  if (!_config.value || *_config.value == value) return;
  _config.value = value;
  if (auto* label = dynamic_cast<TabularText*>(valueLabel())) label->setText(value);
}
QWidget* SettingRow::textColumn() const { return _line ? _line->column() : nullptr; }
QWidget* SettingRow::mainLine() const { return _line; }

// Does nothing without a token set, so a later applyLook() can try again; _built keeps it from
// making the widgets twice. Sizes and colours left open here are filled in by applyLook(), which
// calls this first.
void SettingRow::build() {
  auto t = tokensAt(this);
  if (!t || _built) return;
  _built = true;
  const bool pane = SettingsPaneScope::maybeOf(this) != nullptr;

  // Leading part.
  QWidget* leading = nullptr;
  if (_config.icon) {
    // A set _tile later tells applyLook() to size the tile and centre the icon in it. Outside a
    // pane the bare icon is the leading part.
    if (pane) {
      _tile = new IconTile;
      _icon = new AppIcon(*_config.icon, t->lenOf("1.05rem"), _tile);
      leading = _tile;
    } else {
      _icon = new AppIcon(*_config.icon, t->lenOf("1.05rem"));
      leading = _icon;
    }
  }

  // Text column.
  auto* column = new TextColumn;
  const QString title = lookedUp(_config.title);
  if (_config.titleTrailing) {
    auto* line = new QWidget;
    _titleLine = new QHBoxLayout(line);
    _titleLine->setContentsMargins(0, 0, 0, 0);
    // A long title ends in an ellipsis; what trails it keeps its width.
    _title = new ElidedLabel(title);
    _title->setObjectName("row-title");
    _config.titleTrailing->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _titleLine->addWidget(_title, 1, Qt::AlignBaseline);
    _titleLine->addWidget(_config.titleTrailing, 0, Qt::AlignVCenter);
    _titleLine->addStretch();
    column->add(line);
  } else {
    auto lines = ExactLines::of(title, titleStyle(*t), lineRatio(*t));
    lines->setObjectName("row-title");
    // Painted text: assistive technology reads it from the name.
    lines->setAccessibleName(title);
    // The smart pointer gives the widget up here, and adding it to the column makes it part of the
    // widget tree, which then owns it.
    _title = lines.release();
    column->add(_title);
  }
  if (_config.detail) {
    _detailGap = column->addGap();
    column->add(_config.detail);
  }
  // off() makes the same test, so a row that shows a note is also switched off and dimmed.
  if (_config.note && !_config.note->isEmpty()) {
    _note = new StyledLabel(*_config.note);
    _note->setWordWrap(true);
    _note->setObjectName("row-note");
    _noteGap = column->addGap();
    column->add(_note);
  }

  TabularText* value = nullptr;
  if (_config.value) {
    // The empty style lasts only until applyLook() goes on after this call and sets the real one.
    value = new TabularText(*_config.value, {});
    value->setObjectName("row-value");
    value->setAccessibleName(*_config.value);
  }
  // The row says what it is and holds: its title, then the detail and the
  // summary value as its description (a pressable row says the same).
  QStringList about;
  // A detail counts only if it is a QLabel with text; a null detail casts to null. Detail "Every
  // day" and value "On" give the description "Every day. On".
  if (auto* label = qobject_cast<QLabel*>(_config.detail); label && !label->text().isEmpty()) about << label->text();
  if (_config.value && !_config.value->isEmpty()) about << *_config.value;
  setAccessibleName(title);
  setAccessibleDescription(about.join(QStringLiteral(". ")));
  // A stacked control stays out of the line and is added below it further down.
  QWidget* control = _config.layout == SettingRowLayout::trailing ? _config.control : nullptr;
  if (_config.onTap) _chevron = settingsIcon(SettingsGlyph::chevronRight, 18, std::nullopt);
  _line = new SettingRowLine(leading, column, value, control, _chevron, 0, nullptr);

  // Body: the line, then a stacked control.
  auto* body = new QWidget;
  _bodyLayout = new QVBoxLayout(body);
  _bodyLayout->setSpacing(0);
  _bodyLayout->addWidget(_line);
  if (_config.control && _config.layout == SettingRowLayout::stacked) {
    _stackGap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    _bodyLayout->addSpacerItem(_stackGap);
    _bodyLayout->addWidget(_config.control);
  }

  if (_config.onTap) {
    _pressable = new BrimselPressable;
    _pressable->setObjectName("row-press");
    // An off row still gets the pressable, and so the same structure, but no tap handler.
    if (!off()) _pressable->setOnTap(_config.onTap);
    if (_config.onLongPress) {
      // A long press handler of its own wins; longPressTaps counts only when there is none, and a
      // long press then does what a tap does.
      _pressable->setOnLongPress(_config.onLongPress);
    } else if (_config.longPressTaps) {
      _pressable->setOnLongPress(_config.onTap);
    }
    _pressable->setHaptic(HapticKind::light);
    _pressable->setButton(true);
    _pressable->setFocusable(true);
    _pressable->setSemanticLabel(title);
    _pressable->setAccessibleDescription(accessibleDescription());
    // _pressFill is read at each paint, so applyLook() can change the colour without setting a new
    // painter.
    _pressable->setPainter([this](QPainter& p, const PressState& st, const QRectF& box) {
      if (st.pressed) p.fillRect(box, _pressFill);
    });
    auto* pressLayout = new QVBoxLayout(_pressable);
    pressLayout->setContentsMargins(0, 0, 0, 0);
    pressLayout->addWidget(body);
    _ring = new BrimselFocusRing(_pressable);
    _ring->setOffset(-3);
    _ring->setWidth(2);
    // With the ring as context object the connection ends when the ring is destroyed, so the
    // captured pointer is not used after that.
    connect(_pressable, &BrimselPressable::stateChanged, _ring,
            [ring = _ring](const PressState& st) { ring->setVisible(st.focusVisible); });
    _body = _pressable;
  } else {
    _body = body;
  }
  auto* mark = new SettingsFindableMark(title, _body);
  layout()->addWidget(mark);
  // This comes last because switchOff() sees only widgets already in the row. The opacity effect
  // dims the row together with everything in it.
  if (off()) {
    switchOff(this);
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0.5);
    setGraphicsEffect(effect);
  }
}

double SettingRow::lineRatio(const Tokens& t) {
  return t.cssContext().linePixelRatio > 0 ? t.cssContext().linePixelRatio : 1;
}

// A row without a titleColor can come out of pageText() with an invalid colour; the title then
// takes the ordinary ink.
TextStyle SettingRow::titleStyle(const Tokens& t) const {
  TextStyle style = pageText(t, t.fontSize("md"), {.color = _config.titleColor, .weight = "medium"});
  if (!style.color.isValid()) style.color = toQColor(t.color(token::appInk));
  return style;
}

// Every size and colour of the row from the set around it: run when the row
// is made and again whenever that set may have changed, on the same widgets.
void SettingRow::applyLook() {
  auto t = tokensAt(this);
  if (!t) return;
  build();
  // Compares pointers, so the same set costs no second pass. _looked shares ownership of the set,
  // which keeps a new one from turning up at the same address and being taken for the old. On the
  // first pass _looked is null, so fresh widgets do get their look.
  if (t == _looked) return;
  _looked = t;
  const double g = t->space(3), s = t->fontSize("sm");
  const int pad = int(std::round(g));
  const int tiny = int(std::round(t->lenOf("0.15rem")));
  setFont(pageText(*t, t->lenOf("1rem")).font());
  setTextColor(this, toQColor(t->color(token::appInk)));

  if (_tile) {
    const int side = int(std::round(t->lenOf("1.85rem")));
    static_cast<IconTile*>(_tile)->setLook(_config.wash.value_or(toQColor(settingsHueWash(*t))),
                                           t->lenOf("0.55rem") * t->len(token::radiusScale));
    _tile->setFixedSize(side, side);
    _icon->setColor(toQColor(settingsHue(*t)));
    // The icon is centred by hand, so it is moved again after each change of size: in a 30 px tile
    // an icon with a 17 px hint goes to 6.
    _icon->move((side - _icon->sizeHint().width()) / 2, (side - _icon->sizeHint().height()) / 2);
  }

  const TextStyle title = titleStyle(*t);
  // _titleLine tells which kind of widget _title is: an elided label that takes a font and
  // palette, or exact lines that have their own restyle.
  if (_titleLine) {
    _titleLine->setSpacing(int(std::round(t->space(1))));
    _title->setFont(title.font());
    setTextColor(_title, title.color);
  } else {
    ExactLines::restyle(_title, title, lineRatio(*t));
  }
  if (_config.detail) applyTextStyle(_config.detail, pageText(*t, s, {.color = toQColor(t->color(token::appInk2))}));
  if (_detailGap) _detailGap->changeSize(0, tiny, QSizePolicy::Minimum, QSizePolicy::Fixed);
  if (_note) {
    _note->setStyle(pageText(*t, t->fontSize("xs"), {.color = toQColor(t->color(token::appInk3))}));
    // Read after setStyle(), so the italic is added to the font the label has by then and is put
    // back at each restyle.
    QFont italic = _note->font();
    italic.setItalic(true);
    _note->setFont(italic);
    _noteGap->changeSize(0, tiny, QSizePolicy::Minimum, QSizePolicy::Fixed);
  }
  if (auto* value = _line->value()) {
    value->setStyle(pageText(*t, s, {.color = toQColor(t->color(token::appInk3))}).withTabular());
  }
  // Relies on settingsIcon() returning an AppIcon.
  if (auto* chevron = static_cast<AppIcon*>(_chevron)) chevron->setColor(toQColor(t->color(token::appInk4)));
  _line->setGap(g);

  _bodyLayout->setContentsMargins(pad, pad, pad, pad);
  if (_stackGap) _stackGap->changeSize(0, pad, QSizePolicy::Minimum, QSizePolicy::Fixed);
  // Qt asks for the layout to be invalidated after changeSize() on a spacer it holds, here
  // _stackGap.
  _bodyLayout->invalidate();
  _pressFill = toQColor(t->color(token::appPaper3));
  if (_ring) _ring->setRadius(t->radius("sm"));
  updateGeometry();
  update();
}


int SettingRow::heightForWidth(int w) const { return layout() ? layout()->totalHeightForWidth(w) : 0; }
QSize SettingRow::sizeHint() const { return QSize(360, heightForWidth(360)); }
// Layouts ask for heights by width; the minimum only keeps a window from
// growing to fit a row squeezed to its narrowest.
QSize SettingRow::minimumSizeHint() const { return QSize(120, heightForWidth(360)); }

// A secondary click runs the handler at once, while a left press starts the timer, which runs it
// if the button is held long enough. Accepting the press makes the release come to this row, where
// the timer is stopped.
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

// The row itself draws nothing; the mark and the widgets inside it do the painting.
void SettingRow::paintEvent(QPaintEvent*) {}

// ---- box, pick, text, icon

SettingRowBox::SettingRowBox(QWidget* child, QWidget* parent) : Styled(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(child);
  applyLook();
}

void SettingRowBox::applyLook() {
  auto t = tokensAt(this);
  // 12 px is the padding while no token set can be found.
  const int p = t ? int(std::round(t->space(3))) : 12;
  layout()->setContentsMargins(p, p, p, p);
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
      ring->setColor(toQColor(t->color(token::appInk)));
      const double side = t->lenOf("1.25rem");
      // A square of the mark's size centred in the widget: with a side of 20 in a 24 px widget it
      // starts at 2, 2. It is worked out at each state change, so it follows the current size and
      // tokens.
      ring->setBox(QRectF(QRectF(rect()).center() - QPointF(side / 2, side / 2), QSizeF(side, side)));
    }
    ring->setVisible(s.focusVisible);
  });
  connect(&_p, &MotionValue::changed, this, [this] { update(); });
  setPainter([this](QPainter& p, const PressState& s, const QRectF& box) { paintPick(p, s, box); });
}

QSize Pick::sizeHint() const {
  auto t = tokensAt(this);
  // The padding on both sides is taken off a larger box. If a space step is 4 px, that is 40 - 16
  // = 24, the same as the fallback.
  const double side = t ? t->space(10) - 2 * t->space(2) : 24;
  return QSize(int(std::round(side)), int(std::round(side)));
}

void Pick::setSelected(bool selected) {
  if (selected == _selected) return;
  _selected = selected;
  // The node holds a copy of the selected state, so it must be set again for assistive technology
  // to learn of the change.
  setCallerNode({QAccessible::RadioButton, lookedUp(_label), _selected});
  animate(false);
}

// Without tokens there is no duration or curve to use, and with reduced motion none is wanted; in
// both cases the value is set directly.
void Pick::animate(bool jump) {
  auto t = tokensAt(this);
  const double target = _selected ? 1 : 0;
  if (!t || jump || t->reducedMotion()) {
    _p.setValue(target);
    return;
  }
  _p.animateTo(target, t->duration(token::durationFast), t->curve(token::easeOut));
}

void Pick::applyLook() {
  // sizeHint() is computed from the tokens, so a new set can change the space the pick needs.
  updateGeometry();
  BrimselPressable::applyLook();
}

void Pick::paintPick(QPainter& p, const PressState&, const QRectF& box) {
  auto t = tokensAt(this);
  if (!t) return;
  if (_disabled) p.setOpacity(0.4);
  const double side = t->lenOf("1.25rem");
  // Keeps the colour mix and the band in range should the animation's curve run past its ends.
  const double v = std::clamp(_p.value(), 0.0, 1.0);
  const QPointF c = box.center();
  const QColor ink = toQColor(t->color(token::appInk)), ink3 = toQColor(t->color(token::appInk3));
  QColor ringColor;
  ringColor.setRgbF(float(ink3.redF() + (ink.redF() - ink3.redF()) * v),
                    float(ink3.greenF() + (ink.greenF() - ink3.greenF()) * v),
                    float(ink3.blueF() + (ink.blueF() - ink3.blueF()) * v),
                    float(ink3.alphaF() + (ink.alphaF() - ink3.alphaF()) * v));
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(ringColor, 2));
  // The 2 px pen is centred on the path, so the radius is 1 less than half the side: for a side of
  // 20 the ring covers 8 to 10 from the centre.
  p.drawEllipse(c, side / 2 - 1, side / 2 - 1);
  // The band's width includes the 2 px ring, so only the part beyond 2 is drawn, and nothing at
  // progress 0. With rem 16, side 20 and v 1: b is 6.8, w is 4.8 and r is 5.6. The stroke covers
  // 3.2 to 8, meets the ring's inner edge and leaves the middle open.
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

void TabularText::setStyle(TextStyle style) {
  _style = std::move(style);
  updateGeometry();
  update();
}

// Measuring and painting both go through here, so lines break in the same places for the same
// width. The height is written only if a pointer is given.
std::unique_ptr<QTextLayout> TabularText::layoutAt(double width, double* height) const {
  auto layout = std::make_unique<QTextLayout>(_text, _style.font());
  layout->setFormats(tabularFormats(_text, _style.font()));
  // End means right in a left-to-right layout and left in a right-to-left one; the inequality
  // flips the side when the direction does.
  const bool right = _alignEnd != (layoutDirection() == Qt::RightToLeft);
  QTextOption option(right ? Qt::AlignRight : Qt::AlignLeft);
  // Breaking inside a word as a last resort keeps a long value without spaces within its width.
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

// Laid out so wide that nothing wraps; the loop takes the widest line if the text has line breaks
// of its own. The extra pixel is slack against rounding, which could otherwise wrap the last word
// at exactly this width.
double TabularText::naturalWidth() const {
  auto layout = layoutAt(1e6, nullptr);
  double w = 0;
  for (int i = 0; i < layout->lineCount(); ++i) w = std::max(w, layout->lineAt(i).naturalTextWidth());
  return w + 1;
}

int TabularText::heightForWidth(int w) const {
  double h = 0;
  // SettingRowLine can ask with a width of 0, so the layout gets at least 1.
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
  // The text is centred vertically when the widget is taller than its lines.
  drawStyledText(p, *layout, QPointF(0, (height() - h) / 2), _style.withTabular());
}

// Plain text keeps QLabel from reading characters such as < in a looked-up text as markup.
Tr::Tr(const QString& key, QWidget* parent) : QLabel(lookedUp(key), parent) { setTextFormat(Qt::PlainText); }

QWidget* settingsIcon(SettingsGlyph, double size, std::optional<QColor> color, QWidget* parent) {
  // SettingRow::applyLook() casts the result back to AppIcon, so this must go on returning one.
  auto* icon = new AppIcon(orvane_icons::PhosphorIcons::chevronRight, size, parent);
  icon->setStroke(2);
  icon->setDuotone(true);
  icon->setColor(color);
  icon->setObjectName("row-chevron");
  return icon;
}

}  // namespace brimsel
