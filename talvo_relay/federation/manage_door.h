#pragma once
// The management door: checks signed management requests that reach the
// relay over its via link from a manager's key. Every request is answered
// with a refusal; one that passes every check is answered "not set up", as
// the door carries out no operation.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

class FileIo;
class Loop;

class ManageDoor {
 public:
  static constexpr std::string_view kFileName = "managers.json";
  static constexpr std::int64_t kSkewMs = 300'000;
  static constexpr std::int64_t kNonceMs = 600'000;
  static constexpr std::size_t kMostNonces = 100'000;

  // Answer words.
  static constexpr std::string_view kBad = "bad";
  static constexpr std::string_view kNotThisRelay = "not this relay";
  static constexpr std::string_view kOld = "old";
  static constexpr std::string_view kBadSignature = "bad signature";
  static constexpr std::string_view kNotAManager = "not a manager";
  static constexpr std::string_view kSeen = "seen";
  static constexpr std::string_view kNotSetUp = "not set up";

  // `file` is "managers.json" in the relay folder, or nothing without one.
  ManageDoor(Loop& loop, std::optional<std::filesystem::path> file, FileIo& io);

  // {"ok": false, "err": word}; never throws.
  FedJson answer(const FedJson& request, const std::string& relayId);
  // The manager keys, lower case, read from the file at every call.
  std::set<std::string> managers() const;
  // The bytes the relay signs for an answer.
  static Bytes answerMessage(const FedJson& answer, const std::string& nonce, const std::string& relayId);

  std::size_t nonces() const { return _seen.size(); }

 private:
  std::string_view check(const FedJson& request, const std::string& relayId);

  Loop& _loop;
  std::optional<std::filesystem::path> _file;
  FileIo& _io;
  std::unordered_map<std::string, std::int64_t> _seen;
  std::deque<std::pair<std::string, std::int64_t>> _seenOrder;
};

}  // namespace talvo_relay
