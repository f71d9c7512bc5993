#include "orvane_relay/shell/relay_thread.h"

#include <boost/asio/executor_work_guard.hpp>

#include "talvo_relay/base/loop_asio.h"

namespace orvane_relay {

struct RelayThread::Guard {
  explicit Guard(talvo_relay::asio::io_context& io) : work(io.get_executor()) {}
  talvo_relay::asio::executor_work_guard<talvo_relay::asio::io_context::executor_type> work;
};

RelayThread::RelayThread() : _guard(std::make_unique<Guard>(_loop.context())) {
  _thread = std::thread([this] { _loop.runLoop(); });
}

RelayThread::~RelayThread() { stop(); }

void RelayThread::post(std::function<void()> task) { _loop.post(std::move(task)); }

void RelayThread::stop() {
  if (!_thread.joinable()) return;
  _loop.stop();
  _thread.join();
  _guard.reset();
}

}  // namespace orvane_relay
