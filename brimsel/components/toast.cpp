#include "brimsel/components/toast.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QChildEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include "brimsel/core/words.h"
#include "brimsel/motion/motion_clock.h"
#include <stdexcept>

#include "brimsel/core/token_names.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

// One notice: a label that says its text to assistive technology when it
// appears, fading in and out.
struct BrimselToastHost::Notice : QObject {
  explicit Notice(QObject* host) : QObject(host) {
    opacity.setParent(this);
    timer.setParent(this);
  }
  QLabel* label = nullptr;
  MotionValue opacity{0};
  MotionTimer timer;
  bool leaving = false;
};

namespace {

constexpr double kGap = 8;
constexpr double kBottom = 24;

// A notice's label: an alert to assistive technology, so that a screen
// reader says it as it appears.
// A plain label underneath: a base whose constructor already touches the
// text would be asked about while still only that base, and stay a label.
class NoticeLabel final : public QLabel {
 public:
  NoticeLabel() { setTextFormat(Qt::PlainText); }
};

class NoticeAccessible final : public QAccessibleWidget {
 public:
  explicit NoticeAccessible(QLabel* w) : QAccessibleWidget(w, QAccessible::AlertMessage) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* noticeFactory(const QString&, QObject* object) {
  if (auto* label = dynamic_cast<NoticeLabel*>(object)) return new NoticeAccessible(label);
  return nullptr;
}

}  // namespace

BrimselToastHost::BrimselToastHost(QWidget* parent) : Styled<QWidget>(parent) {
  setObjectName("brimsel-toast-host");
  // A named place for the notices: assistive technology can keep an eye on
  // it instead of on every widget in the window.
  setAccessibleName(QString::fromStdString(brimsel::t("Notices")));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
}

BrimselToastHost::~BrimselToastHost() { clear(); }

QStringList BrimselToastHost::notices() const {
  QStringList out;
  for (const Notice* n : _notices) {
    if (!n->leaving) out << n->label->text();
  }
  return out;
}

void BrimselToastHost::clear() {
  for (Notice* n : _notices) {
    delete n->label;
    delete n;
  }
  _notices.clear();
  update();
}

void BrimselToastHost::showNotice(const QString& text, std::chrono::milliseconds shown) {
  static const bool installed = [] {
    QAccessible::installFactory(noticeFactory);
    return true;
  }();
  (void)installed;
  auto* n = new Notice(this);
  // Made whole before it has text or a place: assistive technology hears
  // of both and asks what it is, and a half-made one passes for a label.
  n->label = new NoticeLabel;
  n->label->setText(text);
  n->label->setParent(this);
  n->label->setObjectName("brimsel-toast");
  n->label->setAccessibleName(text);
  n->label->setWordWrap(true);
  n->label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The host paints the surfaces; the labels only carry text and semantics.
  n->label->setStyleSheet("background: transparent;");
  styleLabel(n->label);
  n->label->setContentsMargins(14, 9, 14, 9);
  _notices.push_back(n);
  while (std::count_if(_notices.begin(), _notices.end(), [](const Notice* x) { return !x->leaving; }) >
         std::ptrdiff_t(kMaxNotices)) {
    auto oldest = std::find_if(_notices.begin(), _notices.end(), [](const Notice* x) { return !x->leaving; });
    dismiss(*oldest);
  }
  connect(&n->opacity, &MotionValue::changed, this, [this] { update(); });
  n->timer.setSingleShot(true);
  connect(&n->timer, &MotionTimer::timeout, this, [this, n] { dismiss(n); });
  n->timer.start(shown);
  auto t = BrimselTheme::maybeOf(this);
  const auto duration = t ? t->duration(token::durationFast) : std::chrono::microseconds(0);
  const CssCurve curve = t ? t->curve(token::easeOut) : CssCurve{true};
  n->opacity.animateTo(1, duration, curve);
  n->label->show();
  raise();
  relayout();
  QAccessibleEvent alert(n->label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

void BrimselToastHost::dismiss(Notice* n) {
  if (n->leaving) return;
  n->leaving = true;
  n->timer.stop();
  auto gone = [this, n] {
    auto it = std::find(_notices.begin(), _notices.end(), n);
    if (it == _notices.end()) return;
    _notices.erase(it);
    n->label->deleteLater();
    // Its motion value may be the sender: the notice goes on a later turn.
    n->deleteLater();
    relayout();
  };
  auto t = BrimselTheme::maybeOf(this);
  const auto duration = t ? t->duration(token::durationFast) : std::chrono::microseconds(0);
  if (duration.count() <= 0) {
    gone();
    return;
  }
  connect(&n->opacity, &MotionValue::finished, this, gone);
  n->opacity.animateTo(0, duration, t->curve(token::easeOut));
  relayout();
}

void BrimselToastHost::relayout() {
  // Newest at the bottom, centred, stacked upwards.
  const int maxWidth = std::max(120, std::min(width() - 32, 420));
  double y = height() - kBottom;
  for (auto it = _notices.rbegin(); it != _notices.rend(); ++it) {
    QLabel* label = (*it)->label;
    // A wrapping label's own size hint is narrow: one line wide, up to the cap.
    const QMargins m = label->contentsMargins();
    const int natural = QFontMetrics(label->font()).horizontalAdvance(label->text()) + m.left() + m.right() + 2;
    const int w = std::min(natural, maxWidth);
    const int h = label->heightForWidth(w) > 0 ? label->heightForWidth(w) : label->sizeHint().height();
    y -= h;
    label->setGeometry((width() - w) / 2, int(y), w, h);
    y -= kGap;
  }
  update();
}

void BrimselToastHost::styleLabel(QLabel* label) {
  auto t = BrimselTheme::maybeOf(this);
  if (!t) return;
  applyTextStyle(label, brimsel::text(*t, "sm", toQColor(t->color(token::bg)), "medium"));
}

void BrimselToastHost::applyLook() {
  for (Notice* n : _notices) styleLabel(n->label);
  update();
}

void BrimselToastHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void BrimselToastHost::paintEvent(QPaintEvent*) {
  auto t = BrimselTheme::maybeOf(this);
  if (!t) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor fill = toQColor(t->color(token::text));
  const double r = t->radius("md");
  for (const Notice* n : _notices) {
    p.setOpacity(n->opacity.value());
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(n->label->geometry()), r, r);
  }
}

BrimselToastProvider::BrimselToastProvider(QWidget* parent) : QWidget(parent) {
  _host = new BrimselToastHost(this);
  _host->setGeometry(rect());
}

void BrimselToastProvider::setChild(QWidget* child) {
  delete _child;
  _child = child;
  if (_child) {
    _child->setParent(this);
    _child->setGeometry(rect());
    _child->show();
  }
  _host->raise();
}

void BrimselToastProvider::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (_child) _child->setGeometry(rect());
  _host->setGeometry(rect());
}

bool BrimselToastProvider::event(QEvent* event) {
  if (event->type() == QEvent::ChildAdded && _host) {
    // Notices stay above whatever else is placed here.
    QTimer::singleShot(0, _host, [host = _host] { host->raise(); });
  }
  return QWidget::event(event);
}

BrimselToastHost& BrimselToast::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* provider = dynamic_cast<const BrimselToastProvider*>(w)) return *provider->host();
  }
  throw std::logic_error("BrimselToast.of must be used within a BrimselToastProvider");
}

}  // namespace brimsel
