// P-256 against published vectors: NIST CAVP (FIPS 186-3) and Wycheproof.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "talvo_relay/crypto/crypto_test_util.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/p256.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using Record = std::map<std::string, std::string>;

// The "key = value" records of one [section] of a CAVP response file; a
// record ends at a blank line.
std::vector<Record> cavpSection(const std::string& file, const std::string& section) {
  std::string path = std::string(TALVO_CAVP_DIR) + "/asymmetric/ECDSA/FIPS_186-3/" + file;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing vector file " << path << " (python3-cryptography-vectors)";
    return {};
  }
  std::vector<Record> records;
  Record current;
  bool inside = false;
  std::string line;
  auto flush = [&] {
    if (!current.empty()) records.push_back(current);
    current.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Curve headers ("[P-256]", "[P-256,SHA-256]") open sections; others
    // ("[B.4.2 ...]") only annotate them.
    if (line.rfind("[P-", 0) == 0 || line.rfind("[K-", 0) == 0 || line.rfind("[B-", 0) == 0) {
      flush();
      inside = line == "[" + section + "]";
      continue;
    }
    if (!inside || line.empty() || line[0] == '#') {
      flush();
      continue;
    }
    std::size_t eq = line.find(" = ");
    if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 3);
  }
  flush();
  EXPECT_FALSE(records.empty()) << "no records in [" << section << "] of " << path;
  return records;
}

Bytes unhex(const std::string& hex) {
  auto bytes = bytesOfHex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes{});
}

// A big-endian number as exactly 32 bytes (drops leading zero bytes, pads).
Bytes fixed32(Bytes number) {
  while (number.size() > 32 && number.front() == 0) number.erase(number.begin());
  Bytes out(32 - std::min<std::size_t>(32, number.size()), 0);
  out.insert(out.end(), number.begin(), number.end());
  return out;
}

Bytes compressed(const std::string& qx, const std::string& qy) {
  Bytes x = fixed32(unhex(qx));
  Bytes y = fixed32(unhex(qy));
  Bytes key(33);
  key[0] = static_cast<std::uint8_t>(2 | (y.back() & 1));
  std::copy(x.begin(), x.end(), key.begin() + 1);
  return key;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(P256Vectors, CavpSigVer) {
  auto records = cavpSection("SigVer.rsp", "P-256,SHA-256");
  int passes = 0;
  for (const Record& r : records) {
    bool expected = r.at("Result").rfind("P", 0) == 0;
    Bytes key = compressed(r.at("Qx"), r.at("Qy"));
    Bytes sig = concat(fixed32(unhex(r.at("R"))), fixed32(unhex(r.at("S"))));
    EXPECT_EQ(P256::verify(key, unhex(r.at("Msg")), sig), expected) << r.at("Msg") << " " << r.at("Result");
    passes += expected;
  }
  EXPECT_EQ(records.size(), 15u);
  EXPECT_GT(passes, 0);
}

// SigGen.txt carries the secret numbers, so r and s must come out exactly.
TEST(P256Vectors, CavpSigGenExact) {
  auto records = cavpSection("SigGen.txt", "P-256,SHA-256");
  for (const Record& r : records) {
    Bytes d = fixed32(unhex(r.at("d")));
    Bytes msg = unhex(r.at("Msg"));
    Bytes key = compressed(r.at("Qx"), r.at("Qy"));
    Bytes expected = concat(fixed32(unhex(r.at("R"))), fixed32(unhex(r.at("S"))));
    EXPECT_EQ(hexOf(P256::publicOf(d)), hexOf(key));
    EXPECT_EQ(hexOf(P256::sign(d, msg, fixed32(unhex(r.at("k"))))), hexOf(expected));
    EXPECT_TRUE(P256::verify(key, msg, expected));
  }
  EXPECT_EQ(records.size(), 15u);
}

// SigGen.rsp lists signatures without their keys' scalars: each verifies,
// and no longer once the message changes.
TEST(P256Vectors, CavpSigGenVerifies) {
  auto records = cavpSection("SigGen.rsp", "P-256,SHA-256");
  for (const Record& r : records) {
    Bytes msg = unhex(r.at("Msg"));
    Bytes key = compressed(r.at("Qx"), r.at("Qy"));
    Bytes sig = concat(fixed32(unhex(r.at("R"))), fixed32(unhex(r.at("S"))));
    EXPECT_TRUE(P256::verify(key, msg, sig)) << r.at("Msg");
    msg[0] ^= 1;
    EXPECT_FALSE(P256::verify(key, msg, sig)) << r.at("Msg");
  }
  EXPECT_EQ(records.size(), 15u);
}

TEST(P256Vectors, CavpKeyPair) {
  auto records = cavpSection("KeyPair.rsp", "P-256");
  std::size_t pairs = 0;
  for (const Record& r : records) {
    if (!r.contains("d")) continue;  // the "N = 10" header
    ++pairs;
    Bytes key = compressed(r.at("Qx"), r.at("Qy"));
    EXPECT_TRUE(P256::isKey(key));
    EXPECT_EQ(hexOf(P256::publicOf(fixed32(unhex(r.at("d"))))), hexOf(key));
  }
  EXPECT_EQ(pairs, 10u);
}

// Every "valid" case verifies and every "invalid" one does not. The file has
// no "acceptable" cases; should a later copy bring some, they may go either
// way (they mark legacy encodings, which a fixed 64-byte form never meets)
// but are counted so that the run shows them.
TEST(P256Vectors, Wycheproof) {
  // Throws, failing the test, when the file is missing.
  std::string text = talvo_test::readVectorFile(talvo_test::vectorPath("wycheproof/ecdsa_secp256r1_sha256_p1363_test.json"));
  auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  int valid = 0, invalid = 0, acceptable = 0;
  for (const auto& group : doc.at("testGroups")) {
    const auto& pk = group.at("publicKey");
    Bytes key = compressed(pk.at("wx").get<std::string>(), pk.at("wy").get<std::string>());
    ASSERT_TRUE(P256::isKey(key)) << pk.at("uncompressed");
    for (const auto& t : group.at("tests")) {
      std::string result = t.at("result").get<std::string>();
      bool ok = P256::verify(key, unhex(t.at("msg").get<std::string>()), unhex(t.at("sig").get<std::string>()));
      if (result == "valid") {
        ++valid;
        EXPECT_TRUE(ok) << "tcId " << t.at("tcId") << " " << t.at("comment");
      } else if (result == "invalid") {
        ++invalid;
        EXPECT_FALSE(ok) << "tcId " << t.at("tcId") << " " << t.at("comment");
      } else {
        ++acceptable;
      }
    }
  }
  EXPECT_EQ(valid + invalid + acceptable, doc.at("numberOfTests").get<int>());
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 50);
  if (acceptable > 0) std::cout << "acceptable cases (either result): " << acceptable << "\n";
}

}  // namespace
}  // namespace talvo_relay
