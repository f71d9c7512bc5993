#pragma once
// The two guards of the member hello that outlive a connection: the pass
// phrase (proofs, waits after wrong guesses per place, accounts that proved
// it, kept in "hub-pass.json") and the version-2 signature pins (kept in
// "hub-v2.json"), with the delayed version-1 refusals of pinned accounts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/base/durations.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/hub/ordered_map.h"
#include "talvo_relay/store/kept_log.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class PassPins {
 public:
  static constexpr std::int64_t kFreeWrong = 5;
  static constexpr std::int64_t kWaitUnitMs = 60'000;
  static constexpr std::int64_t kLongestWaitMs = 3'600'000;
  static constexpr std::int64_t kWrongPerHour = 200;
  static constexpr std::size_t kWrongPlaces = 10'000;
  static constexpr std::size_t kPassedAccounts = 10'000;
  static constexpr std::size_t kPins = 2000;
  static constexpr std::int64_t kPinsPerPlace = 30;
  static constexpr std::int64_t kPinsPerHour = 200;
  static constexpr std::size_t kPinPlaces = 100'000;
  static constexpr std::size_t kRefusedAccounts = 50'000;
  static constexpr std::size_t kDelayedRefusals = 1000;
  static constexpr std::int64_t kRefusalDelayMs = 120'000;
  static constexpr std::int64_t kSaveDelayMs = 2000;

  static constexpr const char* kPassFile = "hub-pass.json";
  static constexpr const char* kPinFile = "hub-v2.json";

  // Nothing is read until loadPins / loadPass. An empty phrase is no phrase.
  // `unread`: the phrase could not be read; until phraseRead no hello gets
  // past the pass check.
  // The logs are read and written through `io`, on `worker`; both must
  // outlive this.
  PassPins(Loop& loop, FileIo& io, Worker& worker, std::optional<std::filesystem::path> relayDir,
           std::optional<std::string> phrase, std::string relayId, bool unread = false);
  ~PassPins();
  PassPins(const PassPins&) = delete;
  PassPins& operator=(const PassPins&) = delete;

  static Digest256 passKeyOf(std::string_view phrase, std::string_view salt);
  static Digest256 passProof(ByteView key, ByteView nonce, std::string_view accountId);
  // The wait after n wrong proofs from one place.
  static std::int64_t passWaitAfter(std::int64_t n);

  bool hasPass() const { return _pass.has_value(); }
  bool unread() const { return _unread; }
  // The phrase, read late: from now on it is checked as if it had been
  // given at the start. Nothing changes unless it was unread.
  void phraseRead(std::optional<std::string> phrase);
  // The salt the server hello sends: the relay id.
  const std::string& passSalt() const { return _relayId; }
  // Names the current phrase without revealing it (16 hex).
  const std::string& passTag();
  // Whether proofHex (64 lowercase hex) is the proof for this nonce and
  // account; compares all 32 bytes in constant time.
  bool proofMatches(std::string_view proofHex, ByteView nonce, std::string_view accountId);

  // Milliseconds the place must wait before its proof is checked, or nothing.
  // `signatureGood` runs only while the hour's wrong guesses lock out
  // accounts that never proved the phrase.
  std::optional<std::int64_t> passWait(const std::string& place, const std::string& account,
                                       const std::function<bool()>& signatureGood);
  void passWasWrong(const std::string& place);
  void passWasRight(const std::string& account);
  bool passed(const std::string& account) const { return _passed.contains(account); }
  std::size_t passedCount() const { return _passed.size(); }

  bool signsV2(const std::string& account) const { return _v2Pins.contains(account); }
  void sawV2(const std::string& account, const std::string& place);
  bool mayPinFrom(const std::string& place);
  std::size_t keptV2() const { return _v2Pins.size(); }

  // Whether this version-1 refusal of a pinned account is to be delayed.
  bool holdRefusal(const std::string& account);
  // Runs `send` after the refusal delay unless stopped or cancelled first;
  // the number cancels it.
  std::uint64_t delayRefusal(Task send);
  // The connection went before its refusal was due: nothing is sent.
  void cancelRefusal(std::uint64_t id) { _heldRefusals.erase(id); }
  std::size_t delayedRefusals() const { return _heldRefusals.size(); }

  // At start: pins first, then the pass log.
  void loadV2();
  void loadPass();
  // Cancels the delayed refusals (never sent) and writes both logs now.
  void stop();

  bool hasPassLog() const { return _passLog != nullptr; }
  bool hasPinLog() const { return _v2Log != nullptr; }

 private:
  struct Window {
    std::int64_t from = 0;
    std::int64_t n = 0;
  };
  struct Wrong {
    std::int64_t last = 0;
    std::int64_t n = 0;
  };

  const Digest256& passKey();
  KeptLog* passLog();
  KeptLog* v2Log();
  void savePass();
  void saveV2();
  void evictV2();
  KeptLog::Entries allPass();
  KeptLog::Entries allV2() const;

  Loop& _loop;
  FileIo& _io;
  Worker& _worker;
  std::optional<std::filesystem::path> _relayDir;
  std::optional<std::string> _pass;
  bool _unread = false;
  std::string _relayId;
  std::optional<Digest256> _passKey;
  std::optional<std::string> _passTag;

  OrderedMap<std::string, Wrong> _wrongByPlace;
  Window _wrongThisHour;
  OrderedMap<std::string, bool> _passed;
  std::unique_ptr<KeptLog> _passLog;
  bool _passLogMade = false;
  Timer _passSaveTimer;

  OrderedMap<std::string, bool> _v2Pins;
  OrderedMap<std::string, Window> _pinsByPlace;
  Window _pinsThisHour;
  Timer _v2SaveTimer;
  std::unique_ptr<KeptLog> _v2Log;
  bool _v2LogMade = false;

  OrderedMap<std::uint64_t, Timer> _heldRefusals;
  std::uint64_t _lastRefusal = 0;
  OrderedMap<std::string, std::int64_t> _refusedAt;
};

}  // namespace talvo_relay
