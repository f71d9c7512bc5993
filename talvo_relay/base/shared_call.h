#pragma once
// A callback that is cheap to copy: one function shared by its copies.
// Sockets copy their listener's callback before each call (the listener may
// replace itself while it runs); copying a std::function that holds a
// capturing lambda allocates, copying this only counts a reference.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace talvo_relay {

template <class Signature>
class SharedCall;

template <class R, class... Args>
class SharedCall<R(Args...)> {
 public:
  SharedCall() = default;
  SharedCall(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SharedCall> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  SharedCall(F&& f) {
    if constexpr (std::is_constructible_v<bool, const std::decay_t<F>&>) {
      if (!static_cast<bool>(f)) return;
    }
    _f = std::make_shared<const std::function<R(Args...)>>(std::forward<F>(f));
  }

  explicit operator bool() const { return _f != nullptr; }
  R operator()(Args... args) const { return (*_f)(std::forward<Args>(args)...); }

 private:
  std::shared_ptr<const std::function<R(Args...)>> _f;
};

}  // namespace talvo_relay
