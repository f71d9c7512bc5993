#pragma once
// A relay address: "talvo-relay://" and the relay's identity id, optionally
// with the node of the relay's host and the hub through which it is reached.
// Members' devices and circle relay records carry relays in this form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo_messaging {

class TalvoRelayAddress {
 public:
  static constexpr std::string_view kScheme = "talvo-relay://";
  // Longer texts are not taken as addresses.
  static constexpr std::size_t kMaxLength = 400;

  // `relay` is 32 lowercase hex digits, `node` 64 and `via` a canonical hub
  // URL ending in "/hub"; parse is the checked way to make one.
  TalvoRelayAddress(std::string relay, std::optional<std::string> node, std::optional<std::string> via);

  // The address in a text, or nothing when it is not one.
  static std::optional<TalvoRelayAddress> parse(std::string_view text);

  const std::string& relay() const { return _relay; }
  const std::optional<std::string>& node() const { return _node; }
  const std::optional<std::string>& via() const { return _via; }

  // "talvo-relay://" + relay, then "?n=" + node and "via=" + the escaped
  // via URL, joined with "&", when there are any.
  std::string toString() const;

  bool operator==(const TalvoRelayAddress&) const = default;

 private:
  std::string _relay;
  std::optional<std::string> _node;
  std::optional<std::string> _via;
};

// Whether a hub URL's path ends in "/hub", the one path a via hub may have.
inline bool endsWithHub(std::string_view url) { return url.ends_with("/hub"); }

}  // namespace talvo_messaging

template <>
struct std::hash<talvo_messaging::TalvoRelayAddress> {
  std::size_t operator()(const talvo_messaging::TalvoRelayAddress& a) const noexcept;
};
