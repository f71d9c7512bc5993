/*
 * Lays a panel of tappable entries over a whole window, slides it up, and removes itself once it
 * has been closed. The constructor builds the panel in one of two looks, moves focus into it and
 * starts the slide. _slide feeds _progress, which place() turns into the panel's position and
 * paintEvent() into the scrim's strength. Taps on entries, taps on the backdrop and Escape all go
 * to _flow, which was given close() to call. close() tells the caller, hands focus back and slides
 * the panel out before the widget deletes itself.
 */
#include "orvane_relay/choice_sheet_widget.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "brimsel/components/app_icon.h"
#include "brimsel/components/elided_label.h"
#include "brimsel/components/focus_ring.h"
#include "brimsel/components/pressable.h"
#include "brimsel/core/settings_styles.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/bevel_widget.h"
#include "orvane_relay/window_model/looks.h"

namespace orvane_relay {

namespace {

// Shows the ring while its entry has focus, however focus came: the sheet
// moves focus to its first entry itself, often after a pointer press.
class RingWithFocus final : public QObject {
 public:
  // The filter is a child of the entry it watches, so it goes when the entry goes. It only borrows
  // the ring.
  RingWithFocus(brimsel::BrimselFocusRing* ring, QObject* parent) : QObject(parent), _ring(ring) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) _ring->setVisible(true);
    if (event->type() == QEvent::FocusOut) _ring->setVisible(false);
    // The base filter answers false, so the entry still gets its own focus events.
    return QObject::eventFilter(watched, event);
  }

 private:
  brimsel::BrimselFocusRing* _ring;
};

// The sheet eases out as it slides in and as it slides away.
constexpr brimsel::CssCurve kSlideEase{false, 0.33, 1, 0.68, 1};

using brimsel::toQColor;

QString words(const std::string& key) { return QString::fromStdString(brimsel::t(key)); }

// Plain text keeps markup characters in a title or detail from being read as rich text. The label
// ignores the mouse, so a tap on the words reaches the entry under them.
QLabel* styled(const QString& text, const brimsel::TextStyle& style, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(style.font());
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, style.color);
  label->setPalette(pal);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

// The normal look's body: a box clipped to radius "xl" in "app-paper-2".
class SheetBody final : public QWidget {
 public:
  SheetBody(QColor fill, double radius) : _fill(fill), _radius(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), _radius, _radius);
    p.fillPath(shape, _fill);
  }

 private:
  QColor _fill;
  double _radius;
};

}  // namespace

// Order matters here: the panel must be a child of the sheet before show(), so that it is shown
// along with it, and the entries must exist before focus is given out. Look, slide times and scrim
// colour are read from the theme once, while the sheet is being built.
ChoiceSheet::ChoiceSheet(QWidget* window, std::vector<Choice> choices, ChoiceSheetOptions options,
                         std::function<void()> closed)
    : QWidget(window),
      _choices(std::move(choices)),
      _options(std::move(options)),
      _closed(std::move(closed)),
      _flow([this] { close(); }) {
  setObjectName(QStringLiteral("choice-sheet"));
  // Focus goes back to what opened the sheet when it closes.
  _opener = QApplication::focusWidget();
  setFocusPolicy(Qt::StrongFocus);
  if (_options.title) setAccessibleName(words(*_options.title));
  auto t = brimsel::BrimselTheme::of(window);
  const bool bevel = brimsel::bevelLook(*t);
  _times = sheetTimes(bevel);
  _scrim = toQColor(brimsel::AppColors::sheetScrim(*t));
  const DialupColors palette = DialupColors::of(*t);

  auto* scroll = new QScrollArea;
  QWidget* body = nullptr;
  // The bevel is handed the scroller directly, while the normal body needs a layout of its own to
  // stretch the scroller over its whole area.
  if (bevel) {
    // Raised, two rings, an inner padding of 2.
    body = new Bevel(BevelStyle::raised, 2, 2, scroll, BevelKind::panel);
  } else {
    body = new SheetBody(toQColor(t->color(brimsel::token::appPaper2)), t->radius("xl"));
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(scroll);
  }
  body->setObjectName(QStringLiteral("choice-sheet-body"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* list = new QWidget;
  list->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (_options.title) {
    const QString title = words(*_options.title);
    if (bevel) {
      auto* label = styled(title, brimsel::pageText(*t, 14, {.color = toQColor(palette.onChrome), .height = 1.35}));
      label->setWordWrap(true);
      label->setContentsMargins(10, 8, 10, 6);
      label->setObjectName(QStringLiteral("choice-sheet-title"));
      column->addWidget(label);
      // The etched line.
      auto* etch = new QWidget;
      // Two margins of 2 and two lines of 1 pixel add up to the 6.
      etch->setFixedHeight(6);
      auto* etchLayout = new QVBoxLayout(etch);
      etchLayout->setContentsMargins(2, 2, 2, 2);
      etchLayout->setSpacing(0);
      for (const auto& c : {palette.bevelShadow, palette.bevelHi}) {
        auto* line = new QWidget;
        line->setFixedHeight(1);
        line->setAutoFillBackground(true);
        QPalette pal = line->palette();
        pal.setColor(QPalette::Window, toQColor(c));
        line->setPalette(pal);
        etchLayout->addWidget(line);
      }
      column->addWidget(etch);
    } else {
      auto* label =
          styled(title, brimsel::pageText(*t, t->fontSize("sm"),
                                          {.color = toQColor(t->color(brimsel::token::appInk3)), .height = 1.4}));
      label->setWordWrap(true);
      const int s4 = int(std::round(t->space(4))), s2 = int(std::round(t->space(2)));
      label->setContentsMargins(s4, s4, s4, s2);
      label->setObjectName(QStringLiteral("choice-sheet-title"));
      column->addWidget(label);
    }
  }
  // Adding the header to the layout makes it a child of the list, so it is deleted with the sheet
  // and can't be shared with another one.
  if (_options.header) column->addWidget(_options.header);
  for (const Choice& choice : _choices) {
    // _entries keeps the order on screen, which is the order focusNextPrevChild() steps through.
    QWidget* e = entry(choice, bevel);
    _entries.push_back(e);
    column->addWidget(e);
  }
  // The gap is part of the scrolled column, so it appears below the last entry instead of taking
  // height from the viewport.
  column->addSpacing(int(std::round(sheetBottomGap(*t, bool(_options.frame), bevel))));
  // QScrollArea::setWidget switches the widget's autoFillBackground on, so the flag has to be
  // cleared again afterwards. Otherwise the list would paint a square block over the body's fill.
  scroll->setWidget(list);
  // The body paints the sheet; the scroller only moves its entries.
  list->setAutoFillBackground(false);
  scroll->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  // The frame may return a different widget that wraps the body, so position and hit tests use
  // _panel, never the body itself.
  _panel = _options.frame ? _options.frame(body) : body;
  _panel->setParent(this);

  _slide.setParent(this);
  // Each step of the slide moves the panel and repaints the scrim from the same number, so the two
  // can't drift apart.
  connect(&_slide, &brimsel::MotionValue::changed, this, [this](double v) {
    _progress = v;
    place();
    update();
  });
  // The sheet isn't in a layout of the window, so it has to watch the window's resizes itself to
  // keep covering it.
  window->installEventFilter(this);
  setGeometry(window->rect());
  show();
  raise();
  // The sheet takes focus: its first entry, else the sheet itself.
  if (!_entries.empty()) {
    _entries.front()->setFocus(Qt::PopupFocusReason);
  } else {
    setFocus(Qt::PopupFocusReason);
  }
  if (_times.inMs > 0) {
    _slide.animateTo(1, std::chrono::milliseconds(_times.inMs), kSlideEase);
  } else {
    _progress = 1;
  }
  // Sets the first position without waiting for a tick: with a slide in, _progress is still 0 and
  // the panel starts a full window height below its place; without one it is 1 and the panel is at
  // rest.
  place();
}

// Builds one row: a lead (the given widget or a named icon), the label, and an optional second
// line. The press surface itself is the entry, and what lies on it lets the mouse through, so the
// whole row is one target.
QWidget* ChoiceSheet::entry(const Choice& choice, bool bevel) {
  auto t = brimsel::BrimselTheme::of(parentWidget());
  const DialupColors palette = DialupColors::of(*t);
  const QColor danger = toQColor(brimsel::AppColors::danger(*t));
  const QColor ink = choice.danger ? danger
                     : bevel       ? toQColor(palette.onChrome)
                                   : toQColor(t->color(brimsel::token::appInk));
  const QColor pressFill = bevel ? toQColor(palette.highlight) : toQColor(t->color(brimsel::token::appPaper3));
  auto* press = new brimsel::BrimselPressable;
  // Named after the lookup key, not the translated words, so the name is the same in every
  // language.
  press->setObjectName(QString::fromStdString("choice-" + choice.label));
  press->setHaptic(brimsel::HapticKind::light);
  press->setButton(true);
  press->setFocusable(true);
  const QString label = words(choice.label);
  press->setSemanticLabel(label);
  // The fill is captured by value because the painter runs long after this function has returned.
  press->setPainter([pressFill](QPainter& p, const brimsel::PressState& s, const QRectF& box) {
    if (s.pressed) p.fillRect(box, pressFill);
  });
  // The tap handler owns a copy of the action and passes it to the flow instead of running it
  // here, so that the sheet can close first.
  auto onTap = choice.onTap;
  press->setOnTap([this, onTap] { _flow.tapEntry(onTap); });
  // Drawn inside the entry: the sheet's edges would cut one drawn around it.
  auto* ring = new brimsel::BrimselFocusRing(press);
  ring->setOffset(-3);
  ring->setWidth(2);
  press->installEventFilter(new RingWithFocus(ring, press));

  auto* row = new QHBoxLayout(press);
  const double g = t->space(3);
  if (bevel) {
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(10);
    press->setMinimumHeight(44);
  } else {
    const int s4 = int(std::round(t->space(4)));
    row->setContentsMargins(s4, int(std::round(g)), s4, int(std::round(g)));
    row->setSpacing(int(std::round(g)));
  }
  QWidget* lead = choice.leading;
  if (!lead) {
    // An unknown icon name gives null. The entry then has no lead, and its text starts at the
    // row's left margin.
    if (const auto* icon = orvane_icons::PhosphorIcons::byName(choice.icon)) {
      auto* appIcon = new brimsel::AppIcon(*icon, bevel ? 18 : 20);
      appIcon->setStroke(2);
      appIcon->setDuotone(!bevel);
      appIcon->setColor(ink);
      lead = appIcon;
    }
  }
  if (lead) {
    lead->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(lead, 0, Qt::AlignVCenter);
  }
  auto* text = new QVBoxLayout;
  text->setSpacing(0);
  const auto labelStyle = bevel ? brimsel::pageText(*t, 16, {.color = ink})
                                : brimsel::pageText(*t, t->fontSize("md"), {.color = ink, .weight = "medium"});
  // A label wider than the sheet ends in an ellipsis; the press keeps the
  // whole label as its name.
  auto* labelText = new brimsel::ElidedLabel(label);
  labelText->setFont(labelStyle.font());
  QPalette labelInk = labelText->palette();
  labelInk.setColor(QPalette::WindowText, labelStyle.color);
  labelText->setPalette(labelInk);
  labelText->setAttribute(Qt::WA_TransparentForMouseEvents);
  text->addWidget(labelText);
  if (choice.detail) {
    const QColor detailInk = bevel ? toQColor(palette.ink3) : toQColor(t->color(brimsel::token::appInk3));
    const auto detailStyle = bevel ? brimsel::pageText(*t, 13, {.color = detailInk})
                                   : brimsel::pageText(*t, t->fontSize("sm"), {.color = detailInk});
    auto* detail = styled(words(*choice.detail), detailStyle);
    detail->setMinimumWidth(0);
    // With the Ignored policy a long second line doesn't widen the sheet; it takes whatever width
    // the row has left.
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text->addWidget(detail);
  }
  row->addLayout(text, 1);
  return press;
}

// Works out the panel's box afresh from the window's size and _progress, so it can be called at
// any moment, also in the middle of a slide. It does nothing until the panel exists.
void ChoiceSheet::place() {
  QWidget* window = parentWidget();
  if (!window || !_panel) return;
  auto t = brimsel::BrimselTheme::of(window);
  const SheetBox box = sheetBox(*t, window->height(), 0, 0);
  // With a window 600 wide, a maxWidth of 480 and a padSide of 8, the width is min(480, 584) =
  // 480, and the panel starts at x = (600 - 480) / 2 = 60.
  const int w = int(std::min<double>(box.maxWidth, window->width() - 2 * box.padSide));
  _panel->setFixedWidth(std::max(0, w));
  const int natural = _panel->sizeHint().height();
  // A panel taller than the limit is cut to it, and the scroller inside makes the rest reachable.
  const int h = int(std::min<double>(natural, box.maxHeight));
  const int restY = int(std::round(window->height() - box.padBottom - h));
  // Slides from one page height below to its place.
  const int y = int(std::round(restY + (1 - _progress) * window->height()));
  _panel->setGeometry((window->width() - w) / 2, y, w, h);
}

void ChoiceSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor scrim = _scrim;
  // A scrim with alpha 0.4 is painted at 0.2 when the slide is halfway.
  scrim.setAlphaF(scrim.alphaF() * _progress);
  p.fillRect(rect(), scrim);
}

void ChoiceSheet::mousePressEvent(QMouseEvent* e) {
  // Presses that nothing inside the panel takes also bubble up to the sheet, so where the press
  // landed has to be checked.
  _backdropPress = !_panel->geometry().contains(e->position().toPoint());
  e->accept();
}

void ChoiceSheet::mouseReleaseEvent(QMouseEvent* e) {
  // Both press and release must fall outside the panel: a drag that starts on the sheet and ends
  // on the backdrop, or the other way round, closes nothing.
  if (_backdropPress && !_panel->geometry().contains(e->position().toPoint())) _flow.tapBackdrop();
  _backdropPress = false;
  e->accept();
}

void ChoiceSheet::keyPressEvent(QKeyEvent* e) {
  // Escape is the backdrop's tap: closed, nothing chosen.
  if (e->key() == Qt::Key_Escape) {
    _flow.tapBackdrop();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

bool ChoiceSheet::focusNextPrevChild(bool next) {
  // Tab stays among the entries while the sheet is up.
  if (_entries.empty() || !_flow.open()) return QWidget::focusNextPrevChild(next);
  const auto at = std::find(_entries.begin(), _entries.end(), QApplication::focusWidget());
  const int n = int(_entries.size());
  // If no entry has focus, the start is one step outside the list, so Tab lands on the first entry
  // and Backtab on the last.
  int i = at == _entries.end() ? (next ? -1 : n) : int(at - _entries.begin());
  // The extra + n is needed because % keeps the sign in C++. With 3 entries, going back from 0
  // gives (-1 % 3 + 3) % 3 = 2, and going on from 2 gives 0.
  i = ((next ? i + 1 : i - 1) % n + n) % n;
  _entries[std::size_t(i)]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool ChoiceSheet::eventFilter(QObject* watched, QEvent* e) {
  if (watched == parentWidget() && e->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place();
  }
  // The event is only observed; answering true would keep the window from handling its own resize.
  return false;
}

void ChoiceSheet::close() {
  // The sheet counts as closed at once: the caller's wait ends before any
  // entry's action runs, and taps during the slide out do nothing.
  if (auto closed = std::move(_closed)) closed();
  // Takes the sheet and its children out of mouse delivery, so presses go to the window beneath
  // while the panel is still sliding.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // _opener is a QPointer and is null if that widget has been destroyed in the meantime. When it
  // can't take focus back, the sheet at least lets go of focus it still holds.
  if (_opener && _opener->isVisible()) {
    _opener->setFocus(Qt::PopupFocusReason);
  } else if (hasFocus() || isAncestorOf(QApplication::focusWidget())) {
    clearFocus();
  }
  auto finish = [this] {
    hide();
    // close() can be running inside an entry's own tap handler, so the sheet must outlive this
    // call. deleteLater() leaves the deletion to the event loop.
    deleteLater();
  };
  _slide.stop();
  if (_times.outMs <= 0 || _progress <= 0) {
    finish();
    return;
  }
  // Connected only after stop(), so nothing reported by an interrupted slide in is taken for the
  // end of the slide out.
  connect(&_slide, &brimsel::MotionValue::finished, this, finish);
  _slide.animateTo(0, std::chrono::milliseconds(_times.outMs), kSlideEase);
}

// Keeps overwriting host on the way up, so the last theme found, the outermost, wins. The walk
// ends at the first window, after testing it too, so a dialog never puts its overlays on the
// window that owns it.
QWidget* overlayHost(QWidget* w) {
  QWidget* host = nullptr;
  for (QWidget* p = w; p; p = p->parentWidget()) {
    if (dynamic_cast<brimsel::BrimselTheme*>(p)) host = p;
    if (p->isWindow()) break;
  }
  return host ? host : w->window();
}

ChoiceSheet* showChoices(QWidget* place, std::vector<Choice> choices, ChoiceSheetOptions options,
                         std::function<void()> closed) {
  // The host is the sheet's parent and destroys it if it goes first. A caller that holds on to the
  // pointer must expect it to die by itself.
  return new ChoiceSheet(overlayHost(place), std::move(choices), std::move(options), std::move(closed));
}

}  // namespace orvane_relay
