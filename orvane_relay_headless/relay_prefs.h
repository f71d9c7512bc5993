#pragma once
// The application's settings: plain ones in "choices.json" (a flat JSON
// object of texts, in insertion order, written whole, owner-only), secret
// ones in the secret store. The relay host is its only user and reaches it
// from the relay loop; file saves run one at a time on a worker of their
// own, so a write never waits for the disk.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_relay_headless/secret_store.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/worker.h"
#include "talvo_messaging/relay_host/host_settings.h"

namespace orvane_relay {

// Key and text, in the order the file holds them.
using Choices = std::vector<std::pair<std::string, std::string>>;

class RelayPrefs {
 public:
  static constexpr const char* kChoices = "choices.json";
  // Where earlier versions kept secrets in the clear.
  static constexpr const char* kOldSecrets = "secrets.json";

  // Loads "choices.json" and moves a left-over "secrets.json" into the
  // secret store (the file is deleted only once every member is stored).
  // The store and `io`, which reads and writes the files, must outlive the
  // settings.
  static std::unique_ptr<RelayPrefs> open(std::filesystem::path folder, SecretStore& secrets,
                                          talvo_relay::FileIo& io);

  // A flat JSON object's text members, in order. Missing, unreadable, not
  // UTF-8, not JSON or not an object: empty. A file that exists but does not
  // load is moved aside ("NAME.bad") so that no later save destroys it;
  // `setAside` then gets where it went.
  static Choices load(const std::filesystem::path& file, talvo_relay::FileIo& io,
                      std::optional<std::filesystem::path>* setAside = nullptr);
  // Where "choices.json" went when it did not load at open, else nothing.
  const std::optional<std::filesystem::path>& setAside() const { return _setAside; }

  // "" when the key is absent.
  std::string read(const std::string& key) const;
  // Sets the value and queues a save, unless it is already held. A failed
  // save leaves one "relay: " line; the value stays set in memory.
  void write(const std::string& key, const std::string& value);
  // Nothing when there is none; throws SecretStoreError.
  std::optional<std::string> secretRead(const std::string& key);
  // The same without waiting: the store is asked on a worker of its own
  // (a locked keyring may hold the read while it asks the user), and
  // `answer` runs there with the value or what failed.
  void secretAsk(const std::string& key, talvo_messaging::HostSettings::SecretAnswer answer);
  // An empty value removes the secret; throws SecretStoreError.
  void secretKeep(const std::string& key, const std::string& value);

  // `done` runs (on the save worker) once every save queued so far has
  // ended, whatever the outcome.
  void flush(std::function<void()> done);
  // The same, waiting here.
  void flushWait();

  // Saves queued since open.
  std::uint64_t counter() const { return _counter; }
  // Saves that failed since open.
  std::uint64_t failedSaves() const { return _failed.load(); }
  const Choices& choices() const { return _choices; }
  const std::filesystem::path& folder() const { return _folder; }

  // The four functions the relay host is given; `toRelay` takes secret
  // answers to the relay loop from any thread.
  talvo_messaging::HostSettings hostSettings(std::function<void(std::function<void()>)> toRelay);

 private:
  RelayPrefs(std::filesystem::path folder, SecretStore& secrets, talvo_relay::FileIo& io);
  void takeOverOldSecrets();
  void save();

  std::filesystem::path _folder;
  SecretStore& _secrets;
  talvo_relay::FileIo& _io;
  Choices _choices;
  std::uint64_t _counter = 0;
  std::atomic<std::uint64_t> _failed{0};
  std::optional<std::filesystem::path> _setAside;
  talvo_relay::Worker _secretReads;
  talvo_relay::Worker _saves;  // last: it drains before the rest goes
};

}  // namespace orvane_relay
