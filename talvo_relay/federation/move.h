#pragma once
// A move statement: an identity moves from an old key to a new key. The old
// key signs it and the new key countersigns it, so both ends agree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

class MoveStatement {
 public:
  // How far ahead of the checker's clock a statement may be dated.
  static constexpr std::int64_t kAheadMs = 600'000;
  // Signed bytes without and with the optional further id "d".
  static constexpr std::size_t kSignedSize = 121;
  static constexpr std::size_t kSignedSizeWithD = 153;

  // Error words of `read`.
  static constexpr std::string_view kShape = "shape";
  static constexpr std::string_view kName = "name";
  static constexpr std::string_view kFuture = "future";
  static constexpr std::string_view kSignature = "signature";

  using Read = std::pair<std::optional<std::string>, std::optional<MoveStatement>>;

  // An error word and no statement, or no word and the statement. Without
  // verify the clock and both signatures are skipped: only for the relay's
  // own file. Never throws on bad input.
  static Read read(const FedJson& value, std::int64_t nowMs, bool verify = true);
  // The statement when `read` with verify gives no error word.
  static std::optional<MoveStatement> check(const FedJson& value, std::int64_t nowMs);

  // The bytes the old key signs. o and n are 32 lowercase hex digits, ok and
  // nk 33 bytes, d empty or 32 characters; throws std::invalid_argument
  // otherwise.
  static Bytes signedBytes(std::string_view o, ByteView ok, std::string_view n, ByteView nk, std::uint64_t t,
                           std::string_view d);
  // The bytes the new key countersigns: the signed bytes, then "so".
  static Bytes countersignedBytes(ByteView signedBytes, ByteView so);

  // True when value is a map holding an equal value under every key of the
  // statement map (further keys allowed): a statement already held, known
  // without checking signatures again.
  bool sameAs(const FedJson& value) const;

  const std::string& o() const { return _o; }
  const std::string& n() const { return _n; }
  // The nine keys "v", "o", "ok", "n", "nk", "t", "d", "so", "sn", in order.
  const FedJson& map() const { return _map; }

 private:
  MoveStatement(std::string o, std::string n, FedJson map)
      : _o(std::move(o)), _n(std::move(n)), _map(std::move(map)) {}

  std::string _o;
  std::string _n;
  FedJson _map;
};

}  // namespace talvo_relay
