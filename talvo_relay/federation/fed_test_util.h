#pragma once
// Test-only helpers for the federation tests: keys and signed statements made
// here, and the cases that /usr/bin/python3 signs with the cryptography
// package from its own copy of the layouts.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/move.h"

namespace talvo_test {

using talvo_relay::Bytes;
using talvo_relay::ByteView;
using talvo_relay::FedJson;

// The wall clock the python cases are made against.
inline constexpr std::int64_t kCaseNow = 1'750'000'000'000;

// A test key: its private scalar is SHA-256 of the seed text.
struct TestKey {
  Bytes scalar;
  Bytes pub;
  std::string id;

  explicit TestKey(const std::string& seed) {
    scalar = talvo_relay::sha256Bytes(talvo_relay::viewOf("key " + seed));
    pub = talvo_relay::P256::publicOf(scalar);
    id = talvo_relay::identityIdOf(pub);
  }

  Bytes sign(ByteView message) const {
    Bytes input = scalar;
    input.insert(input.end(), message.begin(), message.end());
    return talvo_relay::P256::sign(scalar, message, talvo_relay::sha256Bytes(input));
  }
};

// A signed and countersigned move statement from one key to another.
inline FedJson moveValue(const TestKey& from, const TestKey& to, std::int64_t t, const std::string& d = "") {
  Bytes signedText = talvo_relay::MoveStatement::signedBytes(from.id, from.pub, to.id, to.pub,
                                                             static_cast<std::uint64_t>(t), d);
  Bytes so = from.sign(signedText);
  Bytes sn = to.sign(talvo_relay::MoveStatement::countersignedBytes(signedText, so));
  FedJson v = FedJson::object();
  v["v"] = 1;
  v["o"] = from.id;
  v["ok"] = talvo_relay::base64Of(from.pub);
  v["n"] = to.id;
  v["nk"] = talvo_relay::base64Of(to.pub);
  v["t"] = t;
  v["d"] = d;
  v["so"] = talvo_relay::base64Of(so);
  v["sn"] = talvo_relay::base64Of(sn);
  return v;
}

// The cases printed by signed_cases.py for kCaseNow, read once per run.
inline const FedJson& pythonCases() {
  static const FedJson cases = [] {
    std::string command = "/usr/bin/python3 " TALVO_SOURCE_DIR "/talvo_relay/federation/signed_cases.py " +
                          std::to_string(kCaseNow);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
    FedJson parsed = FedJson::parse(out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) throw std::runtime_error("no cases from " + command);
    return parsed;
  }();
  return cases;
}

}  // namespace talvo_test

#include "talvo_relay/federation/home_record.h"

namespace talvo_test {

// A signed home record of the key.
inline FedJson homeValue(const TestKey& key, const std::vector<std::string>& h, std::int64_t n, std::int64_t t) {
  Bytes signedText = talvo_relay::HomeRecord::signedBytes(key.id, h, static_cast<std::uint32_t>(n),
                                                          static_cast<std::uint64_t>(t));
  FedJson v = FedJson::object();
  v["v"] = 1;
  v["a"] = key.id;
  v["k"] = talvo_relay::base64Of(key.pub);
  v["h"] = h;
  v["n"] = n;
  v["t"] = t;
  v["s"] = talvo_relay::base64Of(key.sign(signedText));
  return v;
}

inline talvo_relay::HomeRecord homeRecord(const TestKey& key, std::int64_t n, std::int64_t t,
                                          const std::vector<std::string>& h = {"wss://hub.example"}) {
  auto r = talvo_relay::HomeRecord::read(homeValue(key, h, n, t), t, false);
  if (!r.second) throw std::runtime_error("test record refused: " + *r.first);
  return *r.second;
}

}  // namespace talvo_test
