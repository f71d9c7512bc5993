#pragma once
// Circle grants: signed records by which a circle's admins let a relay keep
// data for the circle's room. The relay host keeps the live ones in
// "grants.json" in the relay folder; this reads that file (looked at by its
// modification time and size), keeps the valid records, and checks the
// grants that a circle relay presents to this relay's hub.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/link_frames.h"

namespace talvo_relay {

namespace grant_limits {
// Kept grants of the file, in file order; later valid ones are skipped.
inline constexpr std::size_t kMostGrants = 32;
// A record's JSON text, in characters.
inline constexpr std::size_t kMostRecord = 6'144;
// The grants of a relay hello: JSON lengths plus one separator each.
inline constexpr std::size_t kMostHello = 12'288;
// The file is looked at no more often than this.
inline constexpr std::int64_t kLookUs = 10'000'000;
// Management answers signed a minute on the links this relay dialled.
inline constexpr std::int64_t kManagePerMinute = 240;
inline constexpr std::string_view kFileName = "grants.json";
}  // namespace grant_limits

namespace link_close {
inline constexpr std::string_view kGrants = "grants";
inline constexpr std::uint16_t kNoGrantCode = 4403;
inline constexpr std::string_view kNoGrant = "no grant";
}  // namespace link_close

struct CircleGrant {
  std::int64_t until = 0;
  FedJson record;  // every entry of the record, in order

  // The grant, or nothing when the value is not a valid grant record.
  // Neither the signature nor the time is checked here.
  static std::optional<CircleGrant> shape(const FedJson& value);
  const std::string& room() const { return record["room"].get_ref<const std::string&>(); }
};

// The grants file: {"grants": [...]} as the relay host writes it, or a bare
// list of records. A missing or broken file holds no grants.
class CircleGrantsFile {
 public:
  // Modification time in ns and size; nothing when the file is missing.
  using Stamp = std::pair<std::int64_t, std::int64_t>;

  CircleGrantsFile(std::filesystem::path file, FileIo& io) : _file(std::move(file)), _io(&io) {}

  // Reads the file again when its stamp changed; true when the kept list
  // changed.
  bool reload();

  const std::filesystem::path& file() const { return _file; }
  const std::optional<Stamp>& modified() const { return _modified; }
  const std::vector<FedJson>& grants() const { return _grants; }

  static std::optional<Stamp> stampOf(const std::filesystem::path& file, FileIo& io);

 private:
  std::filesystem::path _file;
  FileIo* _io;
  std::optional<Stamp> _modified;
  std::vector<FedJson> _grants;
};

// The federation's own side of circle grants: the file, the rooms a hub
// withdrew, the last look, and the standing of circle relays by their
// grants.
struct CircleGrantsState {
  std::optional<CircleGrantsFile> file;
  // Rooms whose grants a hub withdrew; only grows while the federation lives.
  std::set<std::string> withdrawn;
  std::optional<std::int64_t> lookedAtUs;
  // Relay id to the latest "until" among the good grants it presented.
  std::map<std::string, std::int64_t> standing;
  // Management answers signed in the present minute.
  FixedCount manageAnswers;

  // The kept records whose room was not withdrawn, in file order.
  std::vector<FedJson> own() const;
  // The rooms of `own()`, without copying the records: the circle store
  // asks for them several times per request.
  std::set<std::string> ownRooms() const;
};

// The records a relay hello carries: the own grants in order while their
// JSON lengths plus one each stay within 12,288 characters.
std::vector<FedJson> helloGrantsOf(const std::vector<FedJson>& own);

// JSON text length in characters (UTF-16 code units, as the other side
// counts them).
std::size_t jsonLengthOf(const FedJson& value);

// The good grants of `records` for the relay `relay` at `nowMs`, by room:
// valid records that name the relay, have not run out, and are signed by
// the circle's owner ("by" equal to "owner", with "key" naming "by") over
// the record's canonical form without "sig". A roster's admins cannot be
// checked here, so a grant resting on a roster is not taken. Of two grants
// for one room the later "until" stays.
std::map<std::string, CircleGrant> goodGrantsOf(const std::string& relay, const FedJson& records, std::int64_t nowMs);

}  // namespace talvo_relay
