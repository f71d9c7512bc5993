#pragma once
// The Asio side of the relay loop (talvo_relay/base/loop.h): the executor that
// every relay socket and timer completes through, and the io_context.

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include "talvo_relay/base/loop.h"

namespace talvo_relay {

namespace asio = boost::asio;

namespace loop_detail {

// An Asio executor over the io_context's that runs every function through
// Core::invoke. Properties are forwarded to the inner executor.
template <typename Inner>
class BasicExecutor {
 public:
  BasicExecutor(Inner inner, Core* core) noexcept : _inner(std::move(inner)), _core(core) {}

  template <typename Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(_inner, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> BasicExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(_inner, p), _core};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> BasicExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(_inner, p), _core};
  }

  template <typename F>
  void execute(F f) const {
    Core* core = _core;
    _inner.execute([core, f = std::move(f)]() mutable { core->invoke(f); });
  }

  friend bool operator==(const BasicExecutor& a, const BasicExecutor& b) noexcept {
    return a._inner == b._inner && a._core == b._core;
  }
  friend bool operator!=(const BasicExecutor& a, const BasicExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const noexcept { return _inner; }

 private:
  template <typename>
  friend class BasicExecutor;

  Inner _inner;
  Core* _core;
};

}  // namespace loop_detail

using LoopExecutor = loop_detail::BasicExecutor<asio::io_context::executor_type>;

inline auto Loop::executor() { return LoopExecutor(_io->get_executor(), &_core); }

}  // namespace talvo_relay
