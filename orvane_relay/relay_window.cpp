#include "orvane_relay/relay_window.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "brimsel/components/toast.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/desktop_look.h"
#include "orvane_relay/choice_sheet_widget.h"
#include "orvane_relay/host_dashboard_widget.h"
#include "orvane_relay/host_relay_pane.h"
#include "orvane_relay/relay_home_page.h"
#include "orvane_relay/relay_looks.h"
#include "orvane_relay/shell/relay_shell.h"
#include "orvane_relay/window_model/ui_failure.h"

namespace orvane_relay {

namespace {

// A sheet's choice that only closes it.
Choice stayChoice(const char* label, const char* icon) {
  Choice stay;
  stay.label = label;
  stay.icon = icon;
  stay.onTap = [] {};
  return stay;
}

brimsel::Attributes rootAttrs(bool dark) {
  return {{"platform", "desktop"}, {"theme", dark ? "dark" : "light"}};
}

const char* actionWhat(HomeAction action) {
  switch (action) {
    case HomeAction::pause:
      return "pause";
    case HomeAction::resume:
      return "resume";
    case HomeAction::moveHere:
      return "run it here";
    case HomeAction::moveBack:
      return "run it in the Orvane app";
    case HomeAction::setStartsWithComputer:
      return "start with this computer";
    case HomeAction::quit:
      return "quit";
    case HomeAction::none:
      break;
  }
  return "an action";
}

// The window is read as a frame, as other applications' windows are, not
// as a plain pane.
QAccessibleInterface* windowFactory(const QString&, QObject* object) {
  if (auto* w = dynamic_cast<RelayWindow*>(object)) return new QAccessibleWidget(w, QAccessible::Window);
  return nullptr;
}

}  // namespace

RelayWindow::RelayWindow(RelayShell& shell, std::shared_ptr<const brimsel::TokenSheet> sheet)
    : _shell(shell), _actions(homeActionsOf(shell)) {
  static const bool installed = [] {
    QAccessible::installFactory(windowFactory);
    return true;
  }();
  (void)installed;
  setWindowTitle(QStringLiteral("Orvane Relay"));
  setObjectName(QStringLiteral("relay-window"));
  auto& desktop = brimsel::DesktopSettings::instance();
  _dark = desktop.look().dark;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _theme = new brimsel::BrimselTheme(std::move(sheet), rootAttrs(_dark), {}, this);
  layout->addWidget(_theme);
  _toasts = new brimsel::BrimselToastProvider;
  _theme->setChild(_toasts);
  applyPalette();
  makePage();
  _desktop = connect(&desktop, &brimsel::DesktopSettings::changed, this,
                     [this] { setDark(brimsel::DesktopSettings::instance().look().dark); });
  _listener = _shell.listen([this] { redraw(); });
}

RelayWindow::~RelayWindow() {
  _shell.unlisten(_listener);
  disconnect(_desktop);
}

brimsel::BrimselToastHost* RelayWindow::toastHost() const { return _toasts->host(); }

void RelayWindow::makePage() {
  _page = new RelayHomePage([this](HomeAction action, bool on) { act(action, on); });
  _page->setPaneMaker([this]() -> QWidget* { return new HostRelayPane(_shell.paneHost()); });
  _toasts->setChild(_page);
  _page->apply(model());
}

void RelayWindow::setDark(bool dark) {
  if (dark == _dark) return;
  _dark = dark;
  // The new set reaches every widget on the page, which takes its look in
  // place: focus, the scroll place and what is typed stay.
  _theme->setRootAttrs(rootAttrs(dark));
  applyPalette();
}

void RelayWindow::applyPalette() {
  if (auto t = _theme->tokens()) QApplication::setPalette(relayPalette(*t, _dark));
}

HomeModel RelayWindow::model() const {
  const talvo_messaging::HostSnapshot& host = _shell.host();
  HomeInput in = homeInputOf(_shell, host.viaLink, host.viaUrl, host.lanUrls);
  in.lanOpen = host.lanOpen;
  in.tray = _tray;
  return relayHomeModel(in);
}

void RelayWindow::setTray(bool tray) {
  if (tray == _tray) return;
  _tray = tray;
  redraw();
}

RelayWindow::Place RelayWindow::fit(const QRect& area, const QMargins& frame) {
  const int sideways = frame.left() + frame.right(), upright = frame.top() + frame.bottom();
  // A small screen, or a large scale, leaves less room than the window
  // wants: it takes what there is rather than reach past the edges.
  const QSize size(std::max(1, std::min(kWidth, area.width() - sideways)),
                   std::max(1, std::min(kHeight, area.height() - upright)));
  const QSize outer(size.width() + sideways, size.height() + upright);
  QPoint at = area.center() - QPoint(outer.width() / 2, outer.height() / 2);
  at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - outer.width())));
  at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - outer.height())));
  return {at, size, QSize(std::min(kMinWidth, size.width()), std::min(kMinHeight, size.height()))};
}

void RelayWindow::place() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) {
    resize(kWidth, kHeight);
    setMinimumSize(kMinWidth, kMinHeight);
    return;
  }
  placeIn(screen->availableGeometry());
}

void RelayWindow::placeIn(const QRect& area) {
  // Before the first show the frame is unknown: a usual title bar is
  // reckoned with, so the frame's top stays on the screen.
  QMargins frame(0, kTitleBarGuess, 0, 0);
  if (isVisible()) {
    const QRect outer = frameGeometry(), inner = geometry();
    frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                     outer.bottom() - inner.bottom());
  }
  const Place p = fit(area, frame);
  setMinimumSize(p.minimum);
  resize(p.size);
  // A window's move places its frame.
  move(p.frameAt);
}

void RelayWindow::askQuit(std::function<void()> quit) {
  // The dashboard has no meta-object of its own: found by its type.
  HostDashboardWidget* dashboard = nullptr;
  for (QWidget* w : _page->findChildren<QWidget*>()) {
    if ((dashboard = dynamic_cast<HostDashboardWidget*>(w))) break;
  }
  if (!dashboard || !dashboard->unsaved()) {
    if (quit) quit();
    return;
  }
  open();
  QPointer<RelayWindow> alive(this);
  QPointer<HostDashboardWidget> dash(dashboard);
  Choice keep;
  keep.label = kQuitKeep;
  keep.icon = "check";
  keep.onTap = [this, alive, dash, quit] {
    if (!alive || !dash) {
      if (quit) quit();
      return;
    }
    // Quits once they are kept; a failure is said, and the program stays.
    dash->keepThen([quit](bool kept) {
      if (kept && quit) quit();
    });
  };
  Choice drop;
  drop.label = kQuitDrop;
  drop.icon = "x";
  drop.danger = true;
  drop.onTap = [quit] {
    if (quit) quit();
  };
  ChoiceSheetOptions options;
  options.title = kQuitKeepTitle;
  showChoices(_page, {std::move(keep), std::move(drop), stayChoice(kQuitStay, "undo-2")}, std::move(options));
}

void RelayWindow::refitInto(const QRect& area) {
  if (!isVisible() || area.contains(frameGeometry())) return;
  placeIn(area);
}

void RelayWindow::open() {
  // A window that opens on a control that starts or stops the relay would
  // let one stray key do it: it opens on the page itself.
  if (!focusWidget()) _page->setFocus(Qt::OtherFocusReason);
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  if (std::exchange(_refitDue, false)) {
    QPointer<RelayWindow> alive(this);
    QTimer::singleShot(kFrameKnownMs, this, [this, alive] {
      if (!alive) return;
      QScreen* screen = this->screen();
      if (screen) refitInto(screen->availableGeometry());
    });
  }
  for (const std::string& text : std::exchange(_onOpen, {})) toast(text);
}

void RelayWindow::redraw() {
  _page->apply(model());
  if (_shell.setUpAsked() != _setUpSeen) {
    // An action found no limits: the set-up wizard, in view and focused.
    _setUpSeen = _shell.setUpAsked();
    open();
    QWidget* found = _page->findChild<QWidget*>(QStringLiteral("host-relay-pane"));
    if (auto* pane = dynamic_cast<HostRelayPane*>(found)) pane->focusWizard();
  }
  // An action that failed on the relay's side says so once.
  const auto& problem = _shell.actionProblem();
  if (problem && problem != _shownProblem) toast(*problem);
  _shownProblem = problem;
}

void RelayWindow::act(HomeAction action, bool on) {
  if (action == HomeAction::none) return;
  if (action == HomeAction::moveBack) return askMoveBack();
  if (auto failure = runFromWindow(actionWhat(action), [&] { runHomeAction(_actions, action, on); })) {
    toast(*failure);
  }
}

void RelayWindow::askMoveBack() {
  QPointer<RelayWindow> alive(this);
  Choice go;
  go.label = kMoveBackGo;
  go.icon = "undo-2";
  go.detail = kMoveBackGoDetail;
  go.danger = true;
  go.onTap = [this, alive] {
    if (!alive) return;
    if (auto failure = runFromWindow(actionWhat(HomeAction::moveBack),
                                     [&] { runHomeAction(_actions, HomeAction::moveBack); })) {
      toast(*failure);
    }
  };
  ChoiceSheetOptions options;
  options.title = kMoveBackTitle;
  showChoices(_page, {std::move(go), stayChoice(kMoveBackStay, "x")}, std::move(options));
}

void RelayWindow::toast(const std::string& text) {
  runFromWindow("a notice", [&] { brimsel::BrimselToast::of(_page).showNotice(QString::fromStdString(text)); });
}

void RelayWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  // With a tray closing only hides: the relay and the tray keep running.
  if (_tray || QSystemTrayIcon::isSystemTrayAvailable()) {
    hide();
    return;
  }
  // Without one a hidden window could never be shown again.
  if (!_closeSaid) {
    _closeSaid = true;
    toast(kCloseQuitsNotice);
    return;
  }
  act(HomeAction::quit, false);
}

}  // namespace orvane_relay
