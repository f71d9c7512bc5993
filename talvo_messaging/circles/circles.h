#pragma once
// The messaging side's circle state as the relay host's circle code sees
// it: the circles, their rooms, names and timeline notes, the signer and the
// record keeping of circle relays. This program never fills the circle list
// or sets a signer; the shared code still runs on whatever it is given.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo_messaging/circles/circle_manifest.h"
#include "talvo_messaging/circles/relay_canon.h"
#include "talvo_messaging/net_crypto/net_crypto.h"
#include "common/listeners.h"

namespace talvo_messaging {

class CircleRelays;

struct Circle {
  std::string seed;  // lowercase hex
  CircleManifest manifest;

  // 32 hex: the first 16 bytes of the room derivation of the seed.
  std::string room() const;
  // The room key: the key derivation of the seed.
  talvo_relay::Bytes key() const;
  // 64 hex: SHA-256 of `room`.
  std::string roomHash() const;
};

// The connection to one circle's room. Sending belongs to the messaging
// app; here `send`, when set, gets the sealed bytes.
class CircleRoom {
 public:
  explicit CircleRoom(Circle circle) : _circle(std::move(circle)) {}
  const Circle& circle() const { return _circle; }
  // Seals the record's compact JSON with the circle's key and sends it.
  void sayPlain(const Record& record);
  std::function<void(talvo_relay::Bytes)> send;

 private:
  Circle _circle;
};

enum class SystemNoteKind { relayOffered, relayAccepted, relayDeclined, relayWithdrawn };
// "k" of a note's JSON form.
std::string shortCodeOf(SystemNoteKind kind);

struct CircleSystemNote {
  SystemNoteKind kind = SystemNoteKind::relayOffered;
  std::string i;  // relay id
  std::string n;  // name of the offer's author in the circle, or empty
  std::int64_t at = 0;
  std::string x;

  nlohmann::ordered_json toJson() const;
  // Equal, and hashing alike, when kind, i and at are.
  friend bool operator==(const CircleSystemNote& a, const CircleSystemNote& b) {
    return a.kind == b.kind && a.i == b.i && a.at == b.at;
  }
};

class Circles {
 public:
  static constexpr std::size_t kMostNotes = 200;
  static constexpr int kSameAsSteps = 8;

  Circles();
  ~Circles();
  Circles(const Circles&) = delete;
  Circles& operator=(const Circles&) = delete;

  std::vector<Circle> list;
  std::map<std::string, std::shared_ptr<CircleRoom>> rooms;  // by seed
  std::map<std::string, std::string> sameAsMap;
  std::map<std::string, std::map<std::string, std::string>> seen;  // seed -> id -> name
  std::map<std::string, std::vector<CircleSystemNote>> notes;     // by seed
  // The messaging side's signing identity; never set in this program.
  const KeysSigner* signer = nullptr;
  // Milliseconds since the epoch.
  std::function<std::int64_t()> now;

  CircleRelays& relays();
  const Circle* bySeed(const std::string& seed) const;
  std::shared_ptr<CircleRoom> roomOf(const std::string& seed) const;
  // Adds the notes not held yet; after an addition, sorts by time and keeps
  // the newest 200.
  void note(const std::string& seed, const std::vector<CircleSystemNote>& added);
  std::string sameAs(const std::string& id) const;
  std::map<std::string, std::string> seenIn(const Circle& circle) const;
  std::string nameIn(const Circle& circle, const std::string& id) const;

  std::uint64_t listen(std::function<void()> listener);
  void unlisten(std::uint64_t id);
  void notify();

 private:
  std::unique_ptr<CircleRelays> _relays;
  common::Listeners<> _listeners;
};

}  // namespace talvo_messaging
