/*
 * Runs an asio loop on a thread of its own. The constructor builds the loop and its work guard
 * before it starts the thread, because run() uses the loop at once. An exception that escapes the
 * loop is logged first and then handed to _ended, while a plain stop returns from run() before
 * either.
 */
#include "orvane_relay/shell/relay_thread.h"

#include <boost/asio/executor_work_guard.hpp>

#include <exception>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_asio.h"

namespace orvane_relay {

struct RelayThread::Guard {
  explicit Guard(talvo_relay::asio::io_context& io) : work(io.get_executor()) {}
  talvo_relay::asio::executor_work_guard<talvo_relay::asio::io_context::executor_type> work;
};

RelayThread::RelayThread(Ended ended)
    : _loop(std::make_unique<talvo_relay::RealLoop>()),
      _ended(std::move(ended)),
      _guard(std::make_unique<Guard>(_loop->context())) {
  _thread = std::thread([this] { run(); });
}

void RelayThread::run() {
  std::string what;
  try {
    _loop->runLoop();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown error";
  }
  talvo_relay::logLine("relay: the relay loop ended: " + what);
  if (_ended) _ended(what);
}

RelayThread::~RelayThread() { stop(); }

talvo_relay::Loop& RelayThread::loop() { return *_loop; }

void RelayThread::post(std::function<void()> task) { _loop->post(std::move(task)); }

void RelayThread::stop() {
  // A second call, such as the destructor's after an explicit stop(), finds nothing to join and
  // returns.
  if (!_thread.joinable()) return;
  _loop->stop();
  _thread.join();
  _guard.reset();
}

}  // namespace orvane_relay
