#include "brimsel/settings/pane.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "brimsel/components/app_icon.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/settings/icon_tile.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/exact_lines.h"

namespace brimsel {

namespace {

// A label read with a role of its own: a section's title as a heading, the
// hero's status line as a status bar (its changes are heard where they
// happen). Its name is what it says.
constexpr const char* kLabelRole = "brimselAccessibleRole";

class RoledLabelAccessible final : public QAccessibleWidget {
 public:
  RoledLabelAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      auto* label = qobject_cast<QLabel*>(widget());
      return !widget()->accessibleName().isEmpty() ? widget()->accessibleName() : label ? label->text() : QString();
    }
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* roledLabelFactory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  const QVariant role = w->property(kLabelRole);
  if (!role.isValid()) return nullptr;
  return new RoledLabelAccessible(w, QAccessible::Role(role.toInt()));
}

}  // namespace

void giveRole(QWidget* w, QAccessible::Role role) {
  static const bool installed = [] {
    QAccessible::installFactory(roledLabelFactory);
    return true;
  }();
  (void)installed;
  w->setProperty(kLabelRole, int(role));
  // A label made with its text is already known to accessibility, with the
  // plain role: that one goes, and the next question meets the new role.
  if (QAccessibleInterface* known = QAccessible::queryAccessibleInterface(w)) {
    if (known->role() != role) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
  }
}

namespace {

QString lookedUpKey(const QString& key) { return QString::fromStdString(t(key.toStdString())); }

void inkOf(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::Text, c);
  w->setPalette(pal);
}

bool isPaneRow(const QWidget* w) { return dynamic_cast<const PaneRow*>(w) != nullptr; }

// A child of a body, carrying its position number.
class PanePosition : public QWidget {
 public:
  PanePosition(int n, QWidget* parent) : QWidget(parent), _n(n) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  int n() const { return _n; }

 private:
  int _n;
};

// Side text under the side style, in exact lines.
void sideStyle(QWidget* w, const Tokens& t) {
  const TextStyle style = pageText(t, t.fontSize("sm"), {.color = toQColor(t.color(token::appInk2)),
                                                          .height = t.lenOf("var(--brimsel-leading-sm)")});
  applyTextStyle(w, style);
}

}  // namespace

// ---- the card

class PaneCard : public QWidget {
 public:
  explicit PaneCard(std::vector<QWidget*> rows) : _rows(std::move(rows)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QWidget* row : _rows) layout->addWidget(row);
  }
  void setRows(std::vector<QWidget*> rows) {
    auto* column = static_cast<QVBoxLayout*>(layout());
    for (QWidget* row : _rows) column->removeWidget(row);
    _rows = std::move(rows);
    for (QWidget* row : _rows) {
      row->setParent(this);
      column->addWidget(row);
      // Assistive technology reads the children in their list's order:
      // each row goes to its end, so a row made later is read in its place.
      row->raise();
      row->show();
    }
    update();
  }
  const std::vector<QWidget*>& rows() const { return _rows; }
  std::vector<QRectF> rules() const {
    std::vector<QRectF> out;
    auto t = tokensAt(this);
    const double hair = t ? t->len(token::hairline) : 1;
    for (std::size_t i = 1; i < _rows.size(); ++i) {
      if (isPaneRow(_rows[i]) && isPaneRow(_rows[i - 1])) {
        out.emplace_back(0, _rows[i]->geometry().top(), width(), hair);
      }
    }
    return out;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto t = tokensAt(this);
    if (!t) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double r = t->radius("lg");
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), r, r);
    p.fillPath(shape, toQColor(t->color(token::appPaper2)));
    p.save();
    p.setClipPath(shape);
    for (const QRectF& rule : rules()) p.fillRect(rule, toQColor(t->color(token::appRule)));
    p.restore();
    const auto rim = t->raw(token::appBubbleRim);
    if (rim && !css_text::trim(*rim).empty() && !bevelLook(*t)) {
      const double hair = t->len(token::hairline);
      p.setPen(QPen(toQColor(t->color(token::borderSubtle)), hair));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(hair / 2, hair / 2, -hair / 2, -hair / 2), r - hair / 2, r - hair / 2);
    }
  }

 private:
  std::vector<QWidget*> _rows;
};

// ---- section

int riseIndexOf(std::optional<int> n) {
  if (n && *n >= 2 && *n <= 6) return *n - 1;
  return 0;
}

PaneSection::PaneSection(PaneSectionConfig config, QWidget* parent) : Styled(parent), _config(std::move(config)) {
  setObjectName("PaneSection");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _card = new PaneCard(_config.children);
  _unplaced.keep({_card, _config.lead, _config.foot});
  applyLook();
}

QWidget* PaneSection::card() const { return _card; }

void PaneSection::setRows(std::vector<QWidget*> rows) {
  _config.children = rows;
  _card->setRows(std::move(rows));
}

std::vector<QWidget*> PaneSection::rows() const { return _card->rows(); }

std::vector<QRectF> PaneSection::rules() const { return _card->rules(); }

int PaneSection::riseIndex() const { return riseIndexOf(PaneBody::positionOf(this)); }

void PaneSection::build() {
  if (_built || !tokensAt(this)) return;
  _built = true;
  auto* content = new QWidget;
  _column = new QVBoxLayout(content);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  auto side = [&](QWidget* w) {
    auto* box = new QWidget;
    auto* l = new QVBoxLayout(box);
    l->addWidget(w);
    _sides.push_back(l);
    return box;
  };
  auto gap = [&] {
    auto* g = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    _column->addSpacerItem(g);
    _gaps.push_back(g);
  };
  if (_config.title && !_config.title->isEmpty()) {
    _title = new StyledLabel;
    _title->setObjectName("section-title");
    giveRole(_title, QAccessible::Heading);
    // Read as written, once.
    _title->setAccessibleName(lookedUpKey(*_config.title));
    _header = side(_title);
    _column->addWidget(_header);
    gap();
  }
  if (_config.lead) {
    _column->addWidget(side(_config.lead));
    gap();
  }
  // The card sits in its own scope so the settings rules for cards apply.
  auto* scope = new BrimselScope({"setk__card"}, {});
  scope->setChild(_card);
  _column->addWidget(scope);
  if (_config.foot) {
    gap();
    _column->addWidget(side(_config.foot));
  }
  std::optional<QString> markText = _config.title;
  _mark = new SettingsFindableMark(markText, content);
  QWidget* top = _mark;
  if (SettingsPaneScope::maybeOf(this)) top = new SettingsRise(riseIndex(), _mark, this);
  layout()->addWidget(top);
}

// Sizes, colours and text styles from the set around the section, on the
// widgets build() made.
void PaneSection::applyLook() {
  auto t = tokensAt(this);
  if (!t) return;
  build();
  if (t == _looked) return;
  _looked = t;
  // Free content in the card (a SettingRowBox's text) reads in the page ink.
  inkOf(this, toQColor(t->color(token::appInk)));
  const int g = int(std::round(t->space(2)));
  for (QVBoxLayout* l : _sides) l->setContentsMargins(g, 0, g, 0);
  for (QSpacerItem* gap : _gaps) gap->changeSize(0, g, QSizePolicy::Minimum, QSizePolicy::Fixed);
  _column->invalidate();
  if (_title) {
    const QString title = lookedUpKey(*_config.title);
    const double size = t->lenOf("0.72rem");
    _title->setText(bevelLook(*t) ? title : title.toUpper());
    _title->setStyle(pageText(*t, size, {.color = toQColor(t->color(token::appInk3)),
                                         .tracking = t->len(token::appTrackingCaps, size), .weight = "semibold"}));
  }
  if (_config.lead) sideStyle(_config.lead, *t);
  if (_config.foot) sideStyle(_config.foot, *t);
}

// ---- rise

SettingsRise::SettingsRise(int index, QWidget* child, QWidget* parent) : QWidget(parent), _index(index), _child(child) {
  _clock.setParent(this);
  child->setParent(this);
  auto t = tokensAt(this);
  _curve = t ? t->curve(token::easeOut) : CssCurve{};
  const double total = 360 + 40.0 * index;
  if (!t || t->reducedMotion()) {
    _clock.setValue(total);
  } else {
    _clock.animateTo(total, std::chrono::milliseconds(int(total)), CssCurve{true});
  }
  connect(&_clock, &MotionValue::changed, this, [this] { apply(); });
  apply();
}

double SettingsRise::progressAt(int index, double ms, const CssCurve& easeOut) {
  const double total = 360 + 40.0 * index;
  const double begin = (40.0 * index) / total;
  const double x = std::clamp(ms / total, 0.0, 1.0);
  if (x <= begin) return 0;
  return easeOut.at((x - begin) / (1 - begin));
}

double SettingsRise::opacity() const { return std::clamp(progressAt(_index, _clock.value(), _curve), 0.0, 1.0); }

void SettingsRise::apply() {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(_child->graphicsEffect());
  const double v = opacity();
  if (v < 1) {
    if (!effect) {
      effect = new QGraphicsOpacityEffect(_child);
      _child->setGraphicsEffect(effect);
    }
    effect->setOpacity(v);
  } else if (effect) {
    _child->setGraphicsEffect(nullptr);
  }
  _child->setGeometry(0, int(std::round(offset())), width(), height());
}

QSize SettingsRise::sizeHint() const { return _child->sizeHint(); }
QSize SettingsRise::minimumSizeHint() const { return _child->minimumSizeHint(); }
int SettingsRise::heightForWidth(int w) const {
  return _child->hasHeightForWidth() ? _child->heightForWidth(w) : _child->sizeHint().height();
}
void SettingsRise::resizeEvent(QResizeEvent*) { apply(); }

// ---- live dot

namespace {
constexpr std::chrono::milliseconds kPulse{1600};  // one breath
// A dot breathes a few times when it turns live or comes into view, then
// rests, solid: a window left open all day must not wake the program ten
// times a second to say nothing new.
constexpr int kBreaths = 3;
// A slow breath of a small dot reads as smooth at 10 frames a second (an
// opacity step of at most 0.15 a frame), and sixteen frames fit one breath.
// Each frame costs a repaint pass and a flush to the display, and the dot
// pulses all day while the window shows.
constexpr std::chrono::milliseconds kPulseFrame{100};

// One frame clock for every pulsing dot: however many dots are on screen,
// the UI thread wakes once a frame, and the dots breathe in step. Each frame
// repaints only the dots' own small rects.
class DotFrames : public QObject {
 public:
  static DotFrames& get() {
    if (!one()) one() = new DotFrames(QCoreApplication::instance());
    return *one();
  }
  // Gone with the application.
  static DotFrames* existing() { return one(); }
  void join(LiveDot* dot) {
    if (std::find(_dots.begin(), _dots.end(), dot) != _dots.end()) return;
    if (_dots.empty()) _since = motionNow();
    _dots.push_back(dot);
    if (!_timer.isActive()) _timer.start();
  }
  void leave(LiveDot* dot) {
    std::erase(_dots, dot);
    if (_dots.empty()) _timer.stop();
  }
  std::chrono::nanoseconds since() const { return _since; }

 private:
  static QPointer<DotFrames>& one() {
    static QPointer<DotFrames> p;
    return p;
  }
  explicit DotFrames(QObject* parent) : QObject(parent) {
    _timer.setInterval(kPulseFrame);
    connect(&_timer, &MotionTimer::timeout, this, [this] {
      const auto now = motionNow();
      for (LiveDot* dot : std::vector<LiveDot*>(_dots)) {
        if (now >= dot->restAt()) {
          dot->rest();
        } else {
          dot->update();
        }
      }
    });
  }
  MotionTimer _timer;
  std::vector<LiveDot*> _dots;
  std::chrono::nanoseconds _since{0};
};

}  // namespace

LiveDot::LiveDot(bool live, QWidget* parent) : Styled(parent), _live(live) {
  setObjectName("live-dot");
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  check();
}

LiveDot::~LiveDot() {
  if (auto* frames = DotFrames::existing(); frames && _pulsing) frames->leave(this);
}

void LiveDot::setLive(bool live) {
  if (live == _live) return;
  _live = live;
  _rested = false;
  check();
}

void LiveDot::rest() {
  _rested = true;
  check();
}

void LiveDot::check() {
  auto t = tokensAt(this);
  // Kept for the frames: finding the set walks up the tree.
  _look.reset();
  // Live reads as live: the online colour, not a grey that says nothing.
  if (t) _look = Look{toQColor(t->color(_live ? token::appOnline : token::appInk)), t->lenOf("0.5rem")};
  const bool pulse = _live && _shown && !_rested && !(t && t->reducedMotion());
  if (pulse != _pulsing) {
    _pulsing = pulse;
    if (pulse) {
      auto& frames = DotFrames::get();
      frames.join(this);
      // It rests at the end of a breath of the shared clock, at full opacity.
      const auto into = motionNow() - frames.since();
      const auto breaths = into / std::chrono::nanoseconds(kPulse) + kBreaths;
      _restAt = frames.since() + breaths * std::chrono::nanoseconds(kPulse);
    } else {
      DotFrames::get().leave(this);
    }
  }
  update();
}

double LiveDot::opacityAt(double v) {
  static const CssCurve easeInOut{false, 0.42, 0, 0.58, 1};
  const double e = v < 0.5 ? easeInOut.at(2 * v) : 1 - easeInOut.at(2 * v - 1);
  return 1 - 0.7 * e;
}

double LiveDot::opacityNow() const {
  if (!pulsing()) return 1;
  const double ms = std::chrono::duration<double, std::milli>(motionNow() - DotFrames::get().since()).count();
  return opacityAt(std::fmod(ms, double(kPulse.count())) / double(kPulse.count()));
}

QSize LiveDot::sizeHint() const {
  auto t = tokensAt(this);
  const int side = int(std::round(t ? t->lenOf("0.5rem") : 8));
  return {side, side};
}

void LiveDot::applyLook() {
  updateGeometry();
  check();
}

bool LiveDot::event(QEvent* e) {
  if (e->type() == QEvent::Show || e->type() == QEvent::Hide) {
    // Minimising sends spontaneous hides (and restoring shows) down the tree.
    // Back in view, it breathes again.
    _shown = e->type() == QEvent::Show;
    if (!_shown) _rested = false;
    check();
  }
  return Styled::event(e);
}

void LiveDot::paintEvent(QPaintEvent*) {
  if (!_look) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacityNow());
  p.setPen(Qt::NoPen);
  p.setBrush(_look->ink);
  const double d = _look->side;
  p.drawEllipse(QRectF(QPointF(width() / 2.0 - d / 2, height() / 2.0 - d / 2), QSizeF(d, d)));
}

// ---- hero

PaneHero::PaneHero(PaneHeroConfig config, QWidget* parent) : Styled(parent), _config(std::move(config)) {
  setObjectName("PaneHero");
  _unplaced.keep({_config.subtitle, _config.action});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  applyLook();
}

void PaneHero::build() {
  auto t = tokensAt(this);
  if (!t || _built) return;
  _built = true;
  _content = new QWidget;
  _row = new QHBoxLayout(_content);
  _tile = new IconTile;
  if (_config.icon) _icon = new AppIcon(*_config.icon, t->lenOf("2.75rem") * 0.5, _tile);
  _row->addWidget(_tile, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  _title = new TabularText(_config.title, {});
  _title->setObjectName("hero-title");
  // The page's title (or the dashboard's state word) is its heading.
  giveRole(_title, QAccessible::Heading);
  _title->setAlignEnd(false);
  column->addWidget(_title);
  auto gap = [&] {
    auto* g = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addSpacerItem(g);
    _gaps.push_back(g);
  };
  if (_config.subtitle) {
    gap();
    column->addWidget(_config.subtitle);
  }
  if (_config.status) {
    gap();
    _statusLine = new QHBoxLayout;
    _dot = new LiveDot(_config.status->live);
    // Beside the first line when the status wraps.
    _statusLine->addWidget(_dot, 0, Qt::AlignTop);
    // The role first: a label made with its text is already known to
    // accessibility, as a plain label.
    _status = new StyledLabel;
    _status->setObjectName("hero-status");
    giveRole(_status, QAccessible::StatusBar);
    _status->setText(_config.status->label);
    _status->setMinimumWidth(0);
    _status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // These lines say what is wrong: they wrap rather than end mid-word.
    _status->setWordWrap(true);
    _statusLine->addWidget(_status, 1);
    column->addLayout(_statusLine);
  }
  _row->addLayout(column, 1);
  if (_config.action) _row->addWidget(_config.action, 0, Qt::AlignVCenter);
  layout()->addWidget(new SettingsFindableMark(_config.title, _content));
}

// Sizes, colours and text styles from the set around the hero, on the
// widgets build() made.
void PaneHero::applyLook() {
  auto t = tokensAt(this);
  if (!t) return;
  build();
  if (t == _looked) return;
  _looked = t;
  const int g = int(std::round(t->space(3)));
  const bool pane = SettingsPaneScope::maybeOf(this) != nullptr;
  const TextStyle small = pageText(*t, t->fontSize("sm"), {.color = toQColor(t->color(token::appInk2))});
  _content->setFont(pageText(*t, t->lenOf("1rem")).font());
  _row->setContentsMargins(g, g, g, g);
  _row->setSpacing(g);
  auto* tile = static_cast<IconTile*>(_tile);
  const int side = int(std::round(t->lenOf("2.75rem")));
  tile->setFixedSize(side, side);
  tile->setLook(pane ? toQColor(settingsHueWash(*t)) : toQColor(t->color(token::appPaper3)), t->radius("lg"));
  if (_icon) {
    _icon->setColor(pane ? toQColor(settingsHue(*t)) : toQColor(t->color(token::appInk)));
    _icon->move((tile->width() - _icon->sizeHint().width()) / 2, (tile->height() - _icon->sizeHint().height()) / 2);
  }
  const double xxl = t->fontSize("2xl");
  _title->setStyle(pageText(*t, xxl, {.color = toQColor(t->color(token::appInk)), .height = 1.1,
                                      .tracking = t->len(token::appTrackingTitle, xxl), .weight = "semibold"})
                       .withTabular());
  const int tiny = int(std::round(t->lenOf("0.15rem")));
  for (QSpacerItem* gap : _gaps) gap->changeSize(0, tiny, QSizePolicy::Minimum, QSizePolicy::Fixed);
  if (_config.subtitle) applyTextStyle(_config.subtitle, small);
  if (_statusLine) {
    _statusLine->setSpacing(int(std::round(t->lenOf("0.4rem"))));
    _status->setStyle(small);
    // One line high, so the dot it centres sits on the first line.
    _dot->setFixedHeight(std::max(_dot->sizeHint().height(), _status->fontMetrics().lineSpacing()));
  }
  _row->invalidate();
}

// ---- body

PaneBody::PaneBody(std::vector<QWidget*> children, QWidget* parent) : QWidget(parent), _children(std::move(children)) {
  setObjectName("PaneBody");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* c : _children) {
    _unplaced.keep({c});
    c->hide();
  }
  showUpTo(std::min(2, childCount()));
}

std::optional<int> PaneBody::positionOf(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* pos = dynamic_cast<const PanePosition*>(p)) return pos->n();
    if (dynamic_cast<const PaneBody*>(p)) break;
  }
  return std::nullopt;
}

void PaneBody::showUpTo(int count) {
  auto* column = static_cast<QVBoxLayout*>(layout());
  auto t = tokensAt(this);
  const int gap = int(std::round(t ? t->space(4) : 16));
  for (int i = _built; i < count; ++i) {
    if (i > 0) column->addSpacing(gap);
    auto* position = new PanePosition(i + 2, this);
    _children[std::size_t(i)]->setParent(position);
    position->layout()->addWidget(_children[std::size_t(i)]);
    _children[std::size_t(i)]->show();
    column->addWidget(position);
  }
  _built = std::max(_built, count);
  if (_built < childCount()) schedule();
}

void PaneBody::schedule() {
  if (_scheduled) return;
  _scheduled = true;
  // After this turn: two more children per turn.
  QMetaObject::invokeMethod(this, [this] {
    _scheduled = false;
    showUpTo(std::min(childCount(), _built + 2));
  }, Qt::QueuedConnection);
}

bool PaneBody::event(QEvent* e) {
  if ((e->type() == QEvent::ParentChange || e->type() == QEvent::Polish) && !_started) {
    if (auto* scope = SettingsPaneScope::maybeOf(this); scope && scope->found().buildAll) {
      _started = true;
      showUpTo(childCount());
    }
  }
  return QWidget::event(e);
}

}  // namespace brimsel
