/*
 * Finds design tokens for a widget through its parent chain and tells widgets when those tokens
 * change. A BrimselTheme builds the root set from sheet, attributes, size, pixel ratio and desktop
 * look; a BrimselScope derives its own from the nearest set above. Lookups walk up to the first
 * holder that has a set. Changes run down: the holder sends TokensChangedEvent through its
 * children, and a scope on the way renews its own set before it passes the event on.
 */
#include "brimsel/tokens/brimsel_theme.h"

#include <QCoreApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <stdexcept>

#include "brimsel/tokens/desktop_look.h"

namespace brimsel {

QEvent::Type TokensChangedEvent::type() {
  static const QEvent::Type t = static_cast<QEvent::Type>(QEvent::registerEventType());
  return t;
}

// A new parent can put another holder above the widget without a change event being sent, so
// reparenting and polishing count as well.
bool tokensMayHaveChanged(const QEvent* e) {
  return e->type() == TokensChangedEvent::type() || e->type() == QEvent::ParentChange ||
         e->type() == QEvent::Polish;
}

void TokensHolder::holdChild(QWidget* child) {
  auto* layout = qobject_cast<QVBoxLayout*>(this->layout());
  if (!layout) {
    layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Deleted later and not at once, so a child may be replaced from within its own event handler.
    if (QWidget* old = item->widget()) old->deleteLater();
    delete item;
  }
  if (child) layout->addWidget(child);
}

namespace {

void sendDown(QObject* object) {
  for (QObject* o : object->children()) {
    if (!o->isWidgetType()) continue;
    TokensChangedEvent e;
    QCoreApplication::sendEvent(o, &e);
    // A scope passes the event on itself, after it built its own new set.
    if (!dynamic_cast<TokensHolder*>(o)) sendDown(o);
  }
}

}  // namespace

void TokensHolder::notifyDescendants() { sendDown(this); }

BrimselTheme::BrimselTheme(std::shared_ptr<const TokenSheet> sheet, Attributes rootAttrs,
                           BrimselTypography typography, QWidget* parent)
    : TokensHolder(parent), _sheet(std::move(sheet)), _rootAttrs(std::move(rootAttrs)), _typography(std::move(typography)) {
  _desktop = connect(&DesktopSettings::instance(), &DesktopSettings::changed, this, [this] { rebuild(); });
  rebuild();
}

BrimselTheme::~BrimselTheme() {
  disconnect(_desktop);
  disconnect(_screen);
  disconnect(_window);
}

std::shared_ptr<const Tokens> BrimselTheme::maybeOf(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* holder = dynamic_cast<const TokensHolder*>(w)) {
      if (auto set = holder->tokens()) return set;
    }
  }
  return nullptr;
}

std::shared_ptr<const Tokens> tokensAt(const QWidget* w) { return BrimselTheme::maybeOf(w); }

std::shared_ptr<const Tokens> BrimselTheme::of(const QWidget* widget) {
  auto set = maybeOf(widget);
  if (!set) throw std::logic_error("no BrimselTheme above this widget");
  return set;
}

void BrimselTheme::setRootAttrs(Attributes attrs) {
  _rootAttrs = std::move(attrs);
  rebuild();
}

void BrimselTheme::setSheet(std::shared_ptr<const TokenSheet> sheet) {
  _sheet = std::move(sheet);
  rebuild();
}

BrimselTheme::Inputs BrimselTheme::inputs() const {
  const DesktopLook look = DesktopSettings::instance().look();
  Inputs in;
  in.sheet = _sheet.get();
  in.attrs = _rootAttrs;
  // A theme given in the root attributes wins; the desktop's dark setting fills in only where
  // there is none.
  if (!in.attrs.count("theme")) in.attrs["theme"] = look.dark ? "dark" : "light";
  // A desktop window has no system insets; the env keeps its four names.
  in.env = safeAreaEnv(0, 0, 0, 0);
  in.context.rem = 16;
  in.context.em = 16;
  in.context.viewportWidth = width();
  in.context.viewportHeight = height();
  in.context.devicePixelRatio = devicePixelRatioF();
  in.context.linePixelRatio = devicePixelRatioF();
  in.reducedMotion = look.reducedMotion;
  in.typography = _typography;
  return in;
}

void BrimselTheme::rebuild() {
  Inputs in = inputs();
  // Resize and show events arrive often. With equal inputs the old set stays, and descendants
  // aren't told.
  if (_set && _key && *_key == in) return;
  _set = Tokens::root(_sheet, in.attrs, in.context, in.env, in.reducedMotion, in.typography);
  _key = std::move(in);
  // Comes last, because widgets read the new set while they handle the event.
  notifyDescendants();
}

void BrimselTheme::followWindow() {
  QWindow* window = this->window()->windowHandle();
  if (!window) return;
  // Runs on each show, so the earlier connection goes first; otherwise one screen change would
  // call rebuild several times.
  disconnect(_screen);
  _screen = connect(window, &QWindow::screenChanged, this, [this] { rebuild(); });
}

bool BrimselTheme::event(QEvent* e) {
  const bool handled = TokensHolder::event(e);
  switch (e->type()) {
    case QEvent::Resize:
    case QEvent::ScreenChangeInternal:
    case QEvent::ParentChange:
      rebuild();
      break;
    case QEvent::Show:
      followWindow();
      rebuild();
      break;
    default:
      break;
  }
  return handled;
}

BrimselScope::BrimselScope(Classes classes, Attributes attrs, QWidget* parent)
    : TokensHolder(parent), _classes(std::move(classes)), _attrs(std::move(attrs)) {}

// Rebuilds only when the parent's set, the classes or the attributes differ from those last used.
// tokens() calls it too, so a reader gets a current set even before an event arrives. Losing the
// parent set drops this one and still returns false.
bool BrimselScope::refresh() const {
  auto parentSet = BrimselTheme::maybeOf(parentWidget());
  if (!parentSet) {
    _set.reset();
    _parentSet.reset();
    return false;
  }
  if (_set && parentSet == _parentSet && _builtClasses == _classes && _builtAttrs == _attrs) return false;
  _parentSet = parentSet;
  _builtClasses = _classes;
  _builtAttrs = _attrs;
  _set = parentSet->child(_attrs, _classes);
  return true;
}

std::shared_ptr<const Tokens> BrimselScope::tokens() const {
  refresh();
  return _set;
}

void BrimselScope::tellIfNew() {
  refresh();
  // _told is the set the descendants last heard of. A call to tokens() may have refreshed _set
  // already, so the result of refresh() can't tell whether they know it.
  if (_set == _told) return;
  _told = _set;
  notifyDescendants();
}

void BrimselScope::setClasses(Classes classes) {
  _classes = std::move(classes);
  tellIfNew();
}

void BrimselScope::setAttrs(Attributes attrs) {
  _attrs = std::move(attrs);
  tellIfNew();
}

bool BrimselScope::event(QEvent* e) {
  if (e->type() == TokensChangedEvent::type()) {
    // The sender stops at a scope, so this call alone carries the change further down, and only if
    // the set is new.
    tellIfNew();
    return true;
  }
  const bool handled = TokensHolder::event(e);
  if (e->type() == QEvent::ParentChange) tellIfNew();
  return handled;
}

}  // namespace brimsel
