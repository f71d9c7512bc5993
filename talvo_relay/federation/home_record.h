#pragma once
// Home records: an account's signed statement of where it can be reached (up
// to three hub URLs or relay addresses, a counter and a time), valid for 30
// days. Also the one canonical form of a hub URL, which every comparison of
// hub URLs relies on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

// "wss" or "ws", the host, a port other than the scheme's default and the
// path without trailing "/"; nothing for anything else (user information, a
// query or fragment, another scheme, more than 200 characters).
std::optional<std::string> canonicalHub(std::string_view text);

// One parsed address: a hub URL, or a relay id with the hub through which
// that relay is reached.
struct HomeAddress {
  std::optional<std::string> hub;    // canonical hub URL
  std::optional<std::string> relay;  // 32 lowercase hex digits
  std::optional<std::string> via;    // canonical hub URL, for a relay

  static constexpr std::string_view kRelayScheme = "talvo-relay";

  static std::optional<HomeAddress> parse(std::string_view text);
  bool operator==(const HomeAddress&) const = default;
};

class HomeRecord {
 public:
  static constexpr std::int64_t kAheadMs = 300'000;
  static constexpr std::int64_t kLifeMs = 2'592'000'000;  // 30 days
  static constexpr std::size_t kMaxAddresses = 3;
  static constexpr std::size_t kMaxAddressLength = 200;

  // Error words of `read`.
  static constexpr std::string_view kShape = "shape";
  static constexpr std::string_view kName = "name";
  static constexpr std::string_view kAddresses = "addresses";
  static constexpr std::string_view kCount = "count";
  static constexpr std::string_view kTime = "time";
  static constexpr std::string_view kFuture = "future";
  static constexpr std::string_view kOld = "old";
  static constexpr std::string_view kSignature = "signature";

  using Read = std::pair<std::optional<std::string>, std::optional<HomeRecord>>;

  // An error word and no record, or no word and the record. Without verify
  // the time-ahead and signature tests are skipped; "old" always applies.
  // Never throws on bad input.
  static Read read(const FedJson& value, std::int64_t nowMs, bool verify = true);

  // The bytes "s" signs; throws std::invalid_argument for an id that is not
  // 32 lowercase hex digits, more than 255 addresses or an address longer
  // than 255 bytes.
  static Bytes signedBytes(std::string_view a, const std::vector<std::string>& h, std::uint32_t n, std::uint64_t t);

  FedJson toJson() const;

  // -1, 0 or 1: the higher counter is later, then the later time, then the
  // signature compared as unsigned bytes (a longer one after its prefix).
  static int order(const HomeRecord& x, const HomeRecord& y);
  bool newerThan(const HomeRecord& other) const { return order(*this, other) > 0; }

  std::int64_t ends() const { return _t + kLifeMs; }
  bool goodAt(std::int64_t nowMs) const { return nowMs < ends(); }

  const std::string& a() const { return _a; }
  const Bytes& k() const { return _k; }
  const std::vector<std::string>& h() const { return _h; }
  std::int64_t n() const { return _n; }
  std::int64_t t() const { return _t; }
  const Bytes& s() const { return _s; }
  // The entries of h that parse, in order; worked out at first use.
  const std::vector<HomeAddress>& addresses() const;

 private:
  HomeRecord(std::string a, Bytes k, std::vector<std::string> h, std::int64_t n, std::int64_t t, Bytes s)
      : _a(std::move(a)), _k(std::move(k)), _h(std::move(h)), _n(n), _t(t), _s(std::move(s)) {}

  std::string _a;
  Bytes _k;
  std::vector<std::string> _h;
  std::int64_t _n;
  std::int64_t _t;
  Bytes _s;
  mutable std::optional<std::vector<HomeAddress>> _addresses;
};

}  // namespace talvo_relay
