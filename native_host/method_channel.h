#pragma once
// Method channels between the application code and the host program: a call
// names a channel, a method and its arguments (JSON values: null, bool,
// number, text, list, map) and gets one of three replies: success with a
// value (null for an empty answer), an error with a code and a message, or
// "not implemented". In-process and answered at once, on the UI thread.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace native_host {

using ChannelValue = nlohmann::json;

struct ChannelReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  ChannelValue value;    // success
  std::string code;      // error
  std::string message;   // error

  static ChannelReply success(ChannelValue v = nullptr) { return {Kind::success, std::move(v), {}, {}}; }
  static ChannelReply error(std::string code, std::string message) {
    return {Kind::error, nullptr, std::move(code), std::move(message)};
  }
  static ChannelReply notImplemented() { return {}; }
};

using MethodHandler = std::function<ChannelReply(const std::string& method, const ChannelValue& arguments)>;

class Messenger {
 public:
  void setHandler(const std::string& channel, MethodHandler handler) { _handlers[channel] = std::move(handler); }
  // A channel without a handler answers "not implemented"; a handler that
  // throws answers an error "failed".
  ChannelReply invoke(const std::string& channel, const std::string& method,
                      const ChannelValue& arguments = nullptr) const;

 private:
  std::map<std::string, MethodHandler> _handlers;
};

}  // namespace native_host
