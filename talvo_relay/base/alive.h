#pragma once
// "The owner is gone": a callback that may run after the object that made it
// was destroyed (a timer, a deferred task, a completion, a worker's answer)
// carries a watch of the object's Alive token and checks it first.
//
//   [this, alive = _alive.watch()] { if (alive.gone()) return; ... }
//
// The token is the owner's last member, so it ends before the other members
// are destroyed; an owner whose destructor body may set off callbacks calls
// end() first. Objects that are themselves held by shared_ptr and must stay
// alive while a callback runs (sockets, connections) use weak_from_this and
// lock it instead.
//
// Watches may be copied and dropped on any thread; ask gone() on the owner's.

#include <memory>

namespace talvo_relay {

class Alive {
 public:
  class Watch {
   public:
    // A watch of nothing is gone.
    Watch() = default;
    bool gone() const { return _token.expired(); }

   private:
    friend class Alive;
    explicit Watch(std::weak_ptr<const int> token) : _token(std::move(token)) {}
    std::weak_ptr<const int> _token;
  };

  Alive() = default;
  ~Alive() = default;
  // An owner's copy is another owner, with a token of its own.
  Alive(const Alive&) : Alive() {}
  Alive& operator=(const Alive&) { return *this; }

  Watch watch() const { return Watch(_token); }
  // From now on every watch is gone.
  void end() { _token.reset(); }
  bool ended() const { return !_token; }

 private:
  std::shared_ptr<const int> _token = std::make_shared<const int>(0);
};

}  // namespace talvo_relay
