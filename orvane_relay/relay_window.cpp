#include "orvane_relay/relay_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "orvane_relay/shell/relay_shell.h"

namespace orvane_relay {

RelayWindow::RelayWindow(RelayShell& shell) : _shell(shell) {
  setWindowTitle(QStringLiteral("Orvane Relay"));
  setObjectName(QStringLiteral("relay-window"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 32, 32, 32);
  layout->setSpacing(12);
  auto* title = new QLabel(QStringLiteral("Orvane Relay"), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setWeight(QFont::DemiBold);
  title->setFont(big);
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("host-status"));
  QFont mid = _status->font();
  mid.setPointSizeF(mid.pointSizeF() * 1.25);
  _status->setFont(mid);
  _detail = new QLabel(this);
  _detail->setObjectName(QStringLiteral("host-detail"));
  _detail->setWordWrap(true);
  _problem = new QLabel(this);
  _problem->setObjectName(QStringLiteral("host-problem"));
  _problem->setWordWrap(true);
  layout->addWidget(title);
  layout->addWidget(_status);
  layout->addWidget(_detail);
  layout->addWidget(_problem);
  layout->addStretch(1);
  _listener = _shell.listen([this] { redraw(); });
  redraw();
}

RelayWindow::~RelayWindow() { _shell.unlisten(_listener); }

void RelayWindow::place() {
  resize(kWidth, kHeight);
  setMinimumSize(kMinWidth, kMinHeight);
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  move(area.center() - QPoint(kWidth / 2, kHeight / 2));
}

void RelayWindow::open() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void RelayWindow::redraw() {
  _status->setText(QString::fromUtf8(stateWords(_shell.state())));
  QString detail = QString::fromStdString(_shell.host().words);
  if (auto id = _shell.relayId()) detail += QStringLiteral("\nRelay ") + QString::fromStdString(*id);
  _detail->setText(detail);
  QString problem;
  if (auto p = _shell.problem()) problem = QString::fromStdString(*p);
  if (auto p = _shell.actionProblem()) {
    if (!problem.isEmpty()) problem += QStringLiteral("\n");
    problem += QString::fromStdString(*p);
  }
  _problem->setText(problem);
  _problem->setVisible(!problem.isEmpty());
}

void RelayWindow::closeEvent(QCloseEvent* event) {
  // Closing only hides: the relay and the tray keep running.
  event->ignore();
  hide();
}

}  // namespace orvane_relay
