/*
 * Routes a call to the handler set for its channel and turns an exception thrown there, of
 * whatever type, into an error reply instead of passing it on.
 */
#include "native_host/method_channel.h"

#include <exception>

namespace native_host {

ChannelReply Messenger::invoke(const std::string& channel, const std::string& method,
                               const ChannelValue& arguments) const {
  auto it = _handlers.find(channel);
  if (it == _handlers.end()) return ChannelReply::notImplemented();
  try {
    return it->second(method, arguments);
  } catch (const std::exception& e) {
    return ChannelReply::error("failed", e.what());
  } catch (...) {
    return ChannelReply::error("failed", "unknown error");
  }
}

}  // namespace native_host
