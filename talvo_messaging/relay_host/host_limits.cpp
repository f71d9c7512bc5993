/*
 * Reads, writes and works with the relay's limits. Text goes through decode to fromJson, which
 * gives nothing unless the version, the amounts and the reset day are all in range; encode goes
 * back through toJson. readRelayLimits and writeRelayLimits do this for "limits.json". Caps and
 * share amounts are computed from the fields on each call. publicDiskOf works on raw JSON instead
 * and gives an amount even where fromJson refuses.
 */
#include "talvo_messaging/relay_host/host_limits.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

#include "talvo_relay/store/whole_file.h"

namespace talvo_messaging {

namespace {

using json = nlohmann::ordered_json;
// Keeps disk * percent from overflowing: times 70, a 64-bit product would pass its limit at a disk
// of about 1.3e17.
__extension__ typedef __int128 Wide;

// A finite number of at least 0 gives its integer part; anything else -1.
std::int64_t countAt(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return -1;
  // -1 can stand for missing or unusable because a valid count is at least 0.
  return talvo_relay::json_number::nonNegative(*it).value_or(-1);
}

bool exactlyTrue(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Rounds down, then applies the cap: 20 percent of 1,073,741,824 is 214,748,364.8, cut to
// 214,748,364. The result is at most `cap`, so it fits 64 bits again.
std::int64_t percentOf(std::int64_t disk, int percent, std::int64_t cap) {
  return static_cast<std::int64_t>(std::min<Wide>(Wide(disk) * percent / 100, cap));
}

}  // namespace

std::optional<HostLimits> HostLimits::fromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("v");
  // The numbers are compared by value, so 1.0 passes as well; the text "1" does not.
  if (v == j.end() || !v->is_number() || *v != 1) return std::nullopt;
  const std::int64_t disk = countAt(j, "disk");
  const std::int64_t up = countAt(j, "up");
  const std::int64_t down = countAt(j, "down");
  const std::int64_t month = countAt(j, "month");
  const std::int64_t resetDay = countAt(j, "resetDay");
  // Missing counts arrive as -1 and fail these same tests. The reset day must be checked before it
  // is narrowed to int below.
  if (disk < kMinDisk || up < 0 || down < 0 || month < 0 || resetDay < kMinResetDay ||
      resetDay > kMaxResetDay) {
    return std::nullopt;
  }
  HostLimits l;
  l.disk = disk;
  l.up = up;
  l.down = down;
  l.month = month;
  l.resetDay = static_cast<int>(resetDay);
  // From here on nothing is refused: a flag that is not a JSON true reads as false, and a drive
  // that is not text leaves the default.
  l.wifiOnly = exactlyTrue(j, "wifiOnly");
  if (auto d = j.find("drive"); d != j.end() && d->is_string()) l.drive = d->get<std::string>();
  l.directWhenDown = exactlyTrue(j, "directWhenDown");
  l.publicShare = exactlyTrue(j, "public");
  if (auto s = j.find("shares"); s != j.end() && s->is_object()) {
    for (const auto& [key, weight] : s->items()) {
      // An unusable weight is left out, so weightOf gives 1 for that key; a weight of 0 is kept as
      // 0.
      if (auto w = talvo_relay::json_number::nonNegative(weight)) l.shares[key] = *w;
    }
  }
  return l;
}

std::optional<HostLimits> HostLimits::decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJson(j);
}

// Walks through fromJson's checks in the same order, and the last answer is reached by
// elimination. A new check there needs its own message here, or it is reported as a bad reset day.
std::optional<std::string> HostLimits::whyNot(std::string_view text) {
  if (decode(text)) return std::nullopt;
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return "it is not a JSON object";
  auto v = j.find("v");
  if (v == j.end() || !v->is_number() || *v != 1) return "its version is not 1";
  if (countAt(j, "disk") < kMinDisk) return "its disk is missing or below 1 GB";
  for (const char* key : {"up", "down", "month"}) {
    if (countAt(j, key) < 0) return std::string("its ") + key + " is missing or out of range";
  }
  return "its reset day is not 1 to 28";
}

json HostLimits::toJson() const {
  json j;
  j["v"] = 1;
  j["disk"] = disk;
  j["up"] = up;
  j["down"] = down;
  j["month"] = month;
  j["resetDay"] = resetDay;
  j["wifiOnly"] = wifiOnly;
  j["drive"] = drive;
  j["directWhenDown"] = directWhenDown;
  j["public"] = publicShare;
  json s = json::object();
  for (const auto& [key, weight] : shares) s[key] = weight;  // std::map: ascending
  j["shares"] = std::move(s);
  return j;
}

// The replace handler matters for a drive or share key with invalid UTF-8, on which dump would
// otherwise throw.
std::string HostLimits::encode() const { return toJson().dump(-1, ' ', false, json::error_handler_t::replace); }

HostLimits HostLimits::copyWith(const Changes& c) const {
  HostLimits l = *this;
  if (c.disk) l.disk = *c.disk;
  if (c.up) l.up = *c.up;
  if (c.down) l.down = *c.down;
  if (c.month) l.month = *c.month;
  if (c.resetDay) l.resetDay = *c.resetDay;
  if (c.wifiOnly) l.wifiOnly = *c.wifiOnly;
  if (c.drive) l.drive = *c.drive;
  if (c.directWhenDown) l.directWhenDown = *c.directWhenDown;
  // Replaces the whole map; shares are not merged key by key.
  if (c.shares) l.shares = *c.shares;
  return l;
}

std::int64_t HostLimits::keptCap() const { return percentOf(disk, 20, kKeptCap); }
std::int64_t HostLimits::heldCap() const { return percentOf(disk, 10, kHeldCap); }
// The two caps take at most 20 and 10 percent, so at least 70 percent of the disk is left for
// files.
std::int64_t HostLimits::filesBytes() const { return disk - keptCap() - heldCap(); }

std::int64_t HostLimits::weightOf(const std::string& key) const {
  auto it = shares.find(key);
  return it == shares.end() ? 1 : it->second;
}

talvo_relay::ShareAmounts HostLimits::shareBytes(const std::vector<std::string>& keys) const {
  return talvo_relay::splitByWeight(disk, keys, [this](const std::string& key) { return weightOf(key); });
}

std::optional<talvo_relay::HostLimits> HostLimits::forRelay() const {
  talvo_relay::HostLimits::Fields f;
  f.disk = disk;
  f.up = up;
  f.down = down;
  f.month = month;
  f.resetDay = resetDay;
  f.wifiOnly = wifiOnly;
  f.drive = drive;
  f.directWhenDown = directWhenDown;
  f.publicHost = publicShare;
  f.shares.assign(shares.begin(), shares.end());  // ascending, as the JSON form lists them
  return talvo_relay::HostLimits::of(std::move(f));
}

std::filesystem::path relayLimitsFile(const std::filesystem::path& relayFolder) { return relayFolder / "limits.json"; }
std::filesystem::path relayUsageFile(const std::filesystem::path& relayFolder) { return relayFolder / "usage.json"; }

// Nothing means either that no text was read or that it did not decode; whyNot tells the reason
// for a given text.
std::optional<HostLimits> readRelayLimits(const std::filesystem::path& relayFolder, talvo_relay::FileIo& io) {
  auto text = talvo_relay::readWholeFile(relayLimitsFile(relayFolder), io);
  if (!text) return std::nullopt;
  return HostLimits::decode(*text);
}

void writeRelayLimits(const std::filesystem::path& relayFolder, const HostLimits& limits, talvo_relay::FileIo& io) {
  talvo_relay::makeFolders(io, relayFolder);
  talvo_relay::writeWholeFile(relayLimitsFile(relayFolder), limits.encode(), {.io = io});
}

// The public share of the disk by weight. With disk 1000 and shares public 1 and a 3, it is 1000 *
// 1 / 4 = 250; without a public entry, it counts as 1 and the result is the same. With no shares
// at all, it is half of 70 percent, 350.
std::int64_t publicDiskOf(const json& raw) {
  std::int64_t disk = 1'073'741'824;
  if (raw.is_object()) {
    auto d = raw.find("disk");
    // A disk written as a fraction, even 2000000000.0, is not an integer type here and leaves the
    // default.
    if (d != raw.end() && d->is_number_integer()) {
      auto n = talvo_relay::json_number::nonNegative(*d);
      if (n && *n >= 1) disk = *n;
    }
    auto s = raw.find("shares");
    if (s != raw.end() && s->is_object() && !s->empty()) {
      auto weight = [](const json& v) { return v.is_number() && v.get<double>() >= 0 ? v.get<double>() : 1.0; };
      double total = 0;
      for (const auto& [key, value] : s->items()) total += weight(value);
      auto pub = s->find("public");
      if (pub == s->end()) total += 1;
      const double pw = pub == s->end() ? 1.0 : weight(*pub);
      // Weights that are all 0 end here, before the division.
      if (!(total > 0)) return 0;
      const double q = std::floor(static_cast<double>(disk) * pw / total);
      // pw is part of total, so q is at most disk but for rounding.
      if (!(q > 0)) return 0;
      // A large disk can round up as a double; returning `disk` itself keeps the result within it
      // and the cast below in range.
      if (q >= static_cast<double>(disk)) return disk;
      return static_cast<std::int64_t>(q);
    }
  }
  return static_cast<std::int64_t>(Wide(disk) * 70 / 100 / 2);
}

}  // namespace talvo_messaging
