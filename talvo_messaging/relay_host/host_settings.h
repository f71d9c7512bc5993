#pragma once
// How the relay host reads and keeps its settings, and the names of those
// settings. Plain data and callbacks only: the settings store builds on this
// without the relay host or the relay loop.

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace talvo_messaging {

// The only way the host reads and keeps its settings. Plain reads answer ""
// for an absent key. A secret is asked for without waiting: the answer is
// the value (nothing when absent) or what failed, given once on the relay
// loop, possibly before secretAsk returns. Keeping an empty secret removes
// it; secretKeep may throw.
struct HostSettings {
  using SecretAnswer = std::function<void(std::optional<std::string> value, std::exception_ptr error)>;
  std::function<std::string(const std::string& key)> read;
  std::function<void(const std::string& key, const std::string& value)> write;
  std::function<void(const std::string& key, SecretAnswer answer)> secretAsk;
  std::function<void(const std::string& key, const std::string& value)> secretKeep;
  // Where the plain settings are kept, named in full in words that tell the
  // user to change one there; empty when they are kept in no file.
  std::string file;
};

// Carried by a secret store's error when the keyring is locked (its unlock
// prompt dismissed, or none can show): asking again would only bring the
// prompt back, so the host asks again only when the user says so.
struct SecretLocked {};

namespace host_keys {
inline constexpr const char* kOn = "relay_host_on";
inline constexpr const char* kId = "relay_host_id";
inline constexpr const char* kGiven = "relay_host_given";
inline constexpr const char* kLan = "relay_host_lan";
inline constexpr const char* kPort = "relay_host_port";
inline constexpr const char* kVia = "relay_host_via";
inline constexpr const char* kHelpers = "relay_host_helpers";
inline constexpr const char* kLimits = "relay_host_limits";
inline constexpr const char* kCircles = "relay_host_circles";
inline constexpr const char* kActivity = "relay_host_activity";
inline constexpr const char* kPass = "relay_host_pass";  // secret
// "on": the user chose to run without a pass phrase where no keyring could
// keep one; the phrase is then none without asking the keyring. Cleared
// when a phrase is kept or handed over.
inline constexpr const char* kNoPass = "relay_host_no_pass";
// "on": the user gave a phrase that the keyring could not keep. A keyring
// that then answers "none" is not taken at its word: the hub lets nobody in
// until a phrase is kept, handed over or none is chosen.
inline constexpr const char* kPassWanted = "relay_host_pass_wanted";
}  // namespace host_keys

}  // namespace talvo_messaging
