#pragma once
// How every completion of the relay host ends: nothing when all went well,
// else the problem in the words the user is shown.

#include <functional>
#include <optional>
#include <string>

namespace talvo_messaging {

using HostDone = std::function<void(std::optional<std::string> problem)>;

}  // namespace talvo_messaging
