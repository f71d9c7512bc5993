#pragma once
// What the relay host's parts ask of the host above them: to tell its
// listeners, and the few settings it reads for all of them. The host is the
// one implementation; the parts hold it by this face and never by the host.

#include <optional>
#include <string>

#include "talvo_messaging/relay_host/host_done.h"

namespace talvo_messaging {

class HostBack {
 public:
  // Tells the listeners.
  virtual void notify() = 0;
  // Tells the listeners when what they show changed since the last notice.
  virtual void notifyIfChanged() = 0;
  // A kept or handed phrase ends the choice of none.
  virtual void forgetNoPass() = 0;
  virtual bool on() const = 0;
  virtual bool lan() const = 0;
  virtual int port() const = 0;
  virtual bool setUp() const = 0;
  virtual std::string canonicalVia() const = 0;

 protected:
  ~HostBack() = default;
};

// Logs what the exception being handled says, after `what`.
void reportCaught(const char* what);

}  // namespace talvo_messaging
