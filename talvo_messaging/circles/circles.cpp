/*
 * Keeps circle state and answers lookups on it. The seed is the root of everything: a circle's
 * room, key and room hash are derived from it afresh on each call, and rooms, notes and seen names
 * are keyed by the same seed text. Names pass through a clean-up and an alias chain before they
 * are returned. Adding notes does not by itself tell the listeners; that takes a separate call to
 * notify.
 */
#include "talvo_messaging/circles/circles.h"

#include <algorithm>
#include <chrono>

#include "talvo_relay/federation/canonical_json.h"
#include "talvo_messaging/circles/circle_relays.h"
#include "talvo_relay/crypto/labels.h"

namespace talvo_messaging {

using talvo_relay::Bytes;

std::string Circle::room() const {
  const Bytes derived = NetCrypto::derive(NetCrypto::unhex(seed), talvo_relay::labels::kCircleRoom);
  return NetCrypto::hex(talvo_relay::ByteView(derived.data(), 16));
}

Bytes Circle::key() const { return NetCrypto::derive(NetCrypto::unhex(seed), talvo_relay::labels::kCircleKey); }

// Hashes the 32-character hex text of the room, not the 16 bytes behind it; hashing the raw bytes
// would give another value.
std::string Circle::roomHash() const { return NetCrypto::hex(NetCrypto::sha256(talvo_relay::viewOf(room()))); }

void CircleRoom::sayPlain(const Record& record) {
  const Bytes sealed = NetCrypto::seal(_circle.key(), talvo_relay::viewOf(talvo_relay::dumpJson(record)));
  // Without a send function the sealed record is dropped silently.
  if (send) send(sealed);
}

std::string shortCodeOf(SystemNoteKind kind) {
  switch (kind) {
    case SystemNoteKind::relayOffered: return "ro";
    case SystemNoteKind::relayAccepted: return "ra";
    case SystemNoteKind::relayDeclined: return "rd";
    case SystemNoteKind::relayWithdrawn: return "rw";
  }
  return "ro";
}

nlohmann::ordered_json CircleSystemNote::toJson() const {
  nlohmann::ordered_json j = {{"k", shortCodeOf(kind)}, {"i", i}, {"n", n}, {"at", at}};
  if (!x.empty()) j["x"] = x;
  return j;
}

Circles::Circles()
    : now([] {
        return std::int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      }) {}

// Defined here because the header only forward-declares CircleRelays, and unique_ptr needs the
// complete type to delete it.
Circles::~Circles() = default;

CircleRelays& Circles::relays() {
  if (!_relays) _relays = std::make_unique<CircleRelays>(*this);
  return *_relays;
}

const Circle* Circles::bySeed(const std::string& seed) const {
  for (const auto& c : list) {
    if (c.seed == seed) return &c;
  }
  return nullptr;
}

std::shared_ptr<CircleRoom> Circles::roomOf(const std::string& seed) const {
  auto it = rooms.find(seed);
  return it == rooms.end() ? nullptr : it->second;
}

void Circles::note(const std::string& seed, const std::vector<CircleSystemNote>& added) {
  auto& held = notes[seed];
  bool any = false;
  for (const auto& n : added) {
    // Equality ignores n and x, so a note that differs only in those is dropped and the first one
    // stays. Repeats within the added list are caught too, since held grows during the loop.
    if (std::find(held.begin(), held.end(), n) != held.end()) continue;
    held.push_back(n);
    any = true;
  }
  if (!any) return;
  // Stable, so notes with the same time stay in the order they arrived.
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  // The oldest are at the front after the sort: with 203 held, the first 3 go.
  if (held.size() > kMostNotes) held.erase(held.begin(), held.end() - kMostNotes);
}

// Follows alias links from id: with a to b and b to c, a gives c. A link to itself or back to the
// starting id ends the walk, and the step limit ends loops that never return to the start.
std::string Circles::sameAs(const std::string& id) const {
  std::string at = id;
  for (int step = 0; step < kSameAsSteps; ++step) {
    auto it = sameAsMap.find(at);
    if (it == sameAsMap.end() || it->second == at || it->second == id) break;
    at = it->second;
  }
  return at;
}

std::map<std::string, std::string> Circles::seenIn(const Circle& circle) const {
  std::map<std::string, std::string> out;
  auto it = seen.find(circle.seed);
  if (it == seen.end()) return out;
  for (const auto& [id, name] : it->second) {
    const auto first = name.find_first_not_of(" \t\r\n\f\v");
    std::string trimmed = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t\r\n\f\v") - first + 1);
    // Leading @ signs go after the outer whitespace, so " @@ann " becomes "ann". A name with
    // nothing left stays in the map as an empty text.
    const auto start = trimmed.find_first_not_of('@');
    out[id] = start == std::string::npos ? "" : trimmed.substr(start);
  }
  return out;
}

std::string Circles::nameIn(const Circle& circle, const std::string& id) const {
  const auto names = seenIn(circle);
  // The id's own entry wins even when its name is empty; the alias is tried only when there is no
  // entry.
  if (auto it = names.find(id); it != names.end()) return it->second;
  if (auto it = names.find(sameAs(id)); it != names.end()) return it->second;
  return {};
}

std::uint64_t Circles::listen(std::function<void()> listener) { return _listeners.add(std::move(listener)).release(); }

void Circles::unlisten(std::uint64_t id) { _listeners.remove(id); }

void Circles::notify() { _listeners.tell(); }

}  // namespace talvo_messaging
