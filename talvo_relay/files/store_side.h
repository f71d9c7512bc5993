#pragma once
// What the store's parts (uploads, reads, the operation log, rosters) ask of
// the store that runs them: its spaces' records, files and byte count
// (SpaceSide), and the checks of signed requests (SignedSide).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/files/file_space.h"
#include "talvo_relay/files/files_config.h"
#include "talvo_relay/files/signed_request.h"

namespace talvo_relay {

class HttpExchange;

class SpaceSide {
 public:
  using Space = files_detail::Space;
  using SpacePtr = std::shared_ptr<Space>;

  virtual std::int64_t now() const = 0;
  virtual const FilesConfig& config() const = 0;
  virtual const std::map<std::string, SpacePtr>& spaces() const = 0;
  virtual std::filesystem::path dirOf(const Space& s) const = 0;
  virtual std::filesystem::path blobFile(const Space& s, const files_detail::Blob& b) const = 0;
  virtual std::filesystem::path chunkFile(const Space& s, const std::string& hash) const = 0;
  virtual std::int64_t quotaOf(const Space& s) const = 0;
  // Bytes the whole store holds, and bytes newly kept in it.
  virtual std::int64_t totalBytes() const = 0;
  virtual void countBytes(std::int64_t n) = 0;
  virtual void saveSoon(const SpacePtr& s) = 0;
  // Writes the space's record now: false (and one "files: " line) when it
  // could not be written. A removed space counts as written.
  virtual bool saveNow(Space& s) = 0;
  // Out of the list, its bytes uncounted and its files removed.
  virtual void dropBlob(Space& s, const std::string& blobId) = 0;

 protected:
  ~SpaceSide() = default;
};

class SignedSide {
 public:
  // Reads a small body that a signature covers (readSmall); a request whose
  // signature headers cannot hold, whatever its body, is refused 401 before
  // its body is read.
  virtual void readSigned(const std::shared_ptr<HttpExchange>& ex, std::uint64_t limit,
                          std::function<void(std::optional<std::string>)> done) = 0;
  virtual files_detail::Signer who(HttpExchange& ex, std::string_view bodyHashHex) = 0;
  // The answer to a signed request that was not taken: "Bad signature." only
  // when the signature is at fault, else the rate's or the busy answer.
  virtual void refuseUnsigned(HttpExchange& ex, const files_detail::Signer& w, bool unread = false) = 0;
  // The signer's rate of signed requests, and a request given back to it.
  virtual bool allowed(const std::string& id) = 0;
  virtual void refund(const std::string& id) = 0;

 protected:
  ~SignedSide() = default;
};

}  // namespace talvo_relay
