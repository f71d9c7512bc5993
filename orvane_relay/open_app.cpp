/*
 * Starts a program without waiting for it and runs a callback once the attempt is over, at the
 * first finish or error signal that ends it.
 */
#include "orvane_relay/open_app.h"

#include <QProcess>
#include <memory>

#include "orvane_relay/guarded.h"

namespace orvane_relay {

void openApp(std::function<void()> done, const QString& program) {
  auto* process = new QProcess;
  process->setProgram(program);
  process->setArguments({});
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto over = [process, finish] {
    process->deleteLater();
    // The first signal takes the callback out, so a second one finds null and runs nothing. An
    // empty `done` is skipped the same way.
    if (auto f = std::exchange(*finish, nullptr)) guarded("opening the app", f);
  };
  QObject::connect(process, &QProcess::finished, process, over);
  QObject::connect(process, &QProcess::errorOccurred, process, [process, over](QProcess::ProcessError e) {
    // A program that never started ends the attempt; other errors end with
    // the process.
    if (e == QProcess::FailedToStart || process->state() == QProcess::NotRunning) over();
  });
  // Started only after both connects, so that an early failure is heard.
  process->start();
}

}  // namespace orvane_relay
