/*
 * Reads and judges circle grants, from the relay's own file and from records that another relay
 * presents. CircleGrant::shape checks form alone, and both paths go through it first, so later
 * code reads "room" or "key" without testing for them. reload() keeps the valid records of the
 * file, own() and ownRooms() leave out withdrawn rooms, and helloGrantsOf takes the part that fits
 * a hello. goodGrantsOf adds the checks on relay, time, owner and signature for presented records.
 */
#include "talvo_relay/federation/circle_grants.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/canonical_json.h"

namespace talvo_relay {

namespace {

const FedJson* grantField(const FedJson& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

bool grantHex(const FedJson& map, const char* key, std::size_t length) {
  const std::string* s = stringAt(map, key);
  return s && isLowerHex(*s, length);
}

// Fractions such as 1.0 are refused even when whole, and an unsigned value above INT64_MAX gives
// nothing instead of turning negative in the cast.
std::optional<std::int64_t> grantInteger(const FedJson* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// "0" then "2" or "3", then 64 lowercase hex digits.
bool grantKeyShape(const FedJson& map) {
  const std::string* s = stringAt(map, "key");
  return s && s->size() == 66 && (*s)[0] == '0' && ((*s)[1] == '2' || (*s)[1] == '3') &&
         isLowerHex(std::string_view(*s).substr(2), 64);
}

// A relay address naming `relay`: scheme "talvo-relay", that host, and no
// "n" in the query.
bool grantAddrFits(const std::string& addr, const std::string& relay) {
  // The parsed view points into addr, so addr has to outlive it.
  auto parsed = boost::urls::parse_uri(addr);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (asciiLower(std::string(u.scheme())) != "talvo-relay") return false;
  // The host is decoded and lowered before the comparison; relay is already lowercase hex, because
  // shape checks it first.
  if (!u.has_authority() || asciiLower(std::string(u.encoded_host().decode())) != relay) return false;
  if (u.has_query()) {
    for (auto param : u.params()) {
      if (param.key == "n") return false;
    }
  }
  return true;
}

}  // namespace

std::size_t jsonLengthOf(const FedJson& value) { return textUnits(viewOf(dumpJson(value))); }

std::optional<CircleGrant> CircleGrant::shape(const FedJson& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* t = stringAt(value, "t");
  if (!t || *t != "relay-grant") return std::nullopt;
  auto v = grantInteger(grantField(value, "v"));
  if (!v || *v != 1) return std::nullopt;
  if (!grantHex(value, "relay", 32) || !grantHex(value, "room", 64)) return std::nullopt;
  auto until = grantInteger(grantField(value, "until"));
  if (!until) return std::nullopt;
  if (!grantHex(value, "by", 32) || !grantHex(value, "owner", 32) || !stringAt(value, "sig")) return std::nullopt;
  if (!grantKeyShape(value)) return std::nullopt;
  // A null "addr" counts as absent, but a null "direct" or "roster" is refused. Reading "relay"
  // without a null test works because grantHex has accepted it above.
  if (const FedJson* addr = grantField(value, "addr"); addr && !addr->is_null()) {
    if (!addr->is_string() || !grantAddrFits(addr->get_ref<const std::string&>(), *stringAt(value, "relay"))) {
      return std::nullopt;
    }
  }
  if (const FedJson* direct = grantField(value, "direct"); direct && !direct->is_string()) return std::nullopt;
  for (const char* key : {"disk", "up", "down"}) {
    auto n = grantInteger(grantField(value, key));
    if (!n || *n < 0) return std::nullopt;
  }
  if (const FedJson* roster = grantField(value, "roster"); roster && !roster->is_string()) return std::nullopt;
  // Every key of a decoded JSON map is a string: the copy is the record.
  if (jsonLengthOf(value) > grant_limits::kMostRecord) return std::nullopt;
  return CircleGrant{*until, value};
}

std::optional<CircleGrantsFile::Stamp> CircleGrantsFile::stampOf(const std::filesystem::path& file, FileIo& io) {
  FileIo::Stat st;
  if (io.stat(file, st) != 0) return std::nullopt;
  return Stamp{st.modifiedNs, st.size};
}

bool CircleGrantsFile::reload() {
  const std::optional<Stamp> stamp = stampOf(_file, *_io);
  // A file missing both times compares equal too, so nothing is read.
  if (stamp == _modified) return false;
  // The stamp was taken before the read: a later write that changes it shows up at the next
  // reload, and the file is read again instead of the change being lost.
  _modified = stamp;
  const std::string before = dumpJson(FedJson(_grants));
  std::vector<FedJson> kept;
  // kept starts empty, so a file that is gone, unreadable or of another shape clears the earlier
  // grants.
  if (stamp) {
    if (auto text = _io->readFile(_file)) {
      const FedJson decoded = parseJson(*text);
      const FedJson* list = &decoded;
      if (decoded.is_object()) {
        auto it = decoded.find("grants");
        list = it == decoded.end() ? nullptr : &*it;
      }
      if (list && list->is_array()) {
        for (const FedJson& item : *list) {
          // Only valid records count here; goodGrantsOf counts each item it looks at, valid or
          // not.
          if (kept.size() >= grant_limits::kMostGrants) break;
          if (auto grant = CircleGrant::shape(item)) kept.push_back(std::move(grant->record));
        }
      }
    }
  }
  _grants = std::move(kept);
  return dumpJson(FedJson(_grants)) != before;
}

std::vector<FedJson> CircleGrantsState::own() const {
  std::vector<FedJson> out;
  if (!file) return out;
  for (const FedJson& record : file->grants()) {
    if (!withdrawn.count(record["room"].get_ref<const std::string&>())) out.push_back(record);
  }
  return out;
}

std::set<std::string> CircleGrantsState::ownRooms() const {
  std::set<std::string> out;
  if (!file) return out;
  for (const FedJson& record : file->grants()) {
    const auto& room = record["room"].get_ref<const std::string&>();
    if (!withdrawn.count(room)) out.insert(room);
  }
  return out;
}

std::vector<FedJson> helloGrantsOf(const std::vector<FedJson>& own) {
  std::vector<FedJson> out;
  std::size_t sum = 0;
  for (const FedJson& record : own) {
    sum += jsonLengthOf(record) + 1;
    // Stops at the first record that does not fit, even if a smaller one follows, so the result is
    // a leading part of own in the same order.
    if (sum > grant_limits::kMostHello) break;
    out.push_back(record);
  }
  return out;
}

std::map<std::string, CircleGrant> goodGrantsOf(const std::string& relay, const FedJson& records, std::int64_t nowMs) {
  std::map<std::string, CircleGrant> good;
  if (!records.is_array()) return good;
  std::size_t looked = 0;
  for (const FedJson& item : records) {
    if (++looked > grant_limits::kMostGrants) break;
    auto grant = CircleGrant::shape(item);
    // A grant whose until equals nowMs has already run out.
    if (!grant || grant->until <= nowMs) continue;
    const FedJson& r = grant->record;
    if (r["relay"] != relay || r["by"] != r["owner"]) continue;
    const std::string* roster = stringAt(r, "roster");
    if (roster && !roster->empty()) continue;
    auto key = bytesOfHex(r["key"].get_ref<const std::string&>());
    auto sig = bytesOfBase64(r["sig"].get_ref<const std::string&>());
    // The key must name "by", otherwise a record signed with an unrelated key would pass the
    // signature check below. The signature comes last, after the cheaper comparisons have dropped
    // what they can.
    if (!key || !sig || sig->size() != 64 || identityIdOf(*key) != r["by"].get_ref<const std::string&>()) continue;
    if (!P256::verify(*key, viewOf(signedRecordText(r)), *sig)) continue;
    auto it = good.find(grant->room());
    // On equal until the first grant stays. std::move is only a cast, so room() is still read from
    // the full record before the assignment takes it.
    if (it == good.end() || it->second.until < grant->until) good[grant->room()] = std::move(*grant);
  }
  return good;
}

}  // namespace talvo_relay
