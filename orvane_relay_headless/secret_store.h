#pragma once
// Where the secret settings live. Never a plain file: when no secret store
// answers, keeping a secret fails to its caller.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "talvo_messaging/relay_host/host_settings.h"

namespace orvane_relay {

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The keyring holding the secret stayed locked.
class SecretStoreLocked final : public SecretStoreError, public talvo_messaging::SecretLocked {
 public:
  using SecretStoreError::SecretStoreError;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret under `key`, nothing when there is none. Throws
  // SecretStoreError when the store cannot be asked.
  virtual std::optional<std::string> read(const std::string& key) = 0;
  // Keeps a non-empty value under `key`; an empty one removes the key.
  // Returns once the store holds the change; throws SecretStoreError.
  virtual void keep(const std::string& key, const std::string& value) = 0;
};

// The desktop's Secret Service (libsecret), reached from a worker thread of
// its own; the calls wait for the worker's answer.
std::unique_ptr<SecretStore> makeSecretService();

}  // namespace orvane_relay
