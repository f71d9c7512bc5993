/*
 * Reads and sets the login item through calls on the messenger's channel. enabled() and set() pass
 * their replies through check(), which turns error and not-implemented replies into
 * AutostartError, while launchedAtLogin() folds those cases into false.
 */
#include "orvane_relay/shell/system_autostart.h"

#include "native_host/login_item.h"

namespace orvane_relay {

using native_host::ChannelReply;
namespace li = native_host::login_item;

namespace {

void check(const ChannelReply& r) {
  if (r.kind == ChannelReply::Kind::error) throw AutostartError(r.code, r.message);
  if (r.kind == ChannelReply::Kind::notImplemented) throw AutostartError("unimplemented", "no login item here");
}

}  // namespace

bool SystemAutostart::enabled() const {
  const ChannelReply r = _messenger.invoke(li::kChannel, li::kIsEnabled);
  check(r);
  // A reply can pass check() without carrying a boolean, so the type is tested before the value is
  // read.
  if (!r.value.is_boolean()) throw AutostartError("empty", "the login item gave no answer");
  return r.value.get<bool>();
}

void SystemAutostart::set(bool on) const {
  if (enabled() == on) return;
  check(_messenger.invoke(li::kChannel, li::kSetEnabled, {{li::kEnabledKey, on}}));
}

bool SystemAutostart::launchedAtLogin(const native_host::Messenger& messenger) {
  const ChannelReply r = messenger.invoke(li::kChannel, li::kLaunchedAtLogin);
  return r.kind == ChannelReply::Kind::success && r.value.is_boolean() && r.value.get<bool>();
}

}  // namespace orvane_relay
