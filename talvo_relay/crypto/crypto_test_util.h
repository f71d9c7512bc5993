#pragma once
// Test-only helpers for the crypto tests: vector files that no one here
// wrote, and a fixture that runs a test once per SHA-256 engine.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "tests/util/build_paths_test_util.h"

namespace talvo_test {

inline std::string cavpPath(const std::string& relative) { return std::string(TALVO_CAVP_DIR) + "/" + relative; }
// A vector file kept in the tree under tests/vectors.
inline std::string vectorPath(const std::string& relative) { return talvo_test::sourceDir() + "/tests/vectors/" + relative; }

// Whole text of a vector file; a missing file fails the test loudly.
inline std::string readVectorFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test vector file: " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline talvo_relay::Bytes unhex(const std::string& hex) {
  auto bytes = talvo_relay::bytesOfHex(hex);
  if (!bytes) throw std::runtime_error("bad hex in test vector: " + hex);
  return *bytes;
}

// One record of a CAVP-style file: "Name = value" lines up to a blank line,
// with the "[...]" section it appeared under.
struct VectorRecord {
  std::string section;
  std::map<std::string, std::string> fields;
  const std::string& at(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) throw std::runtime_error("test vector record lacks " + name);
    return it->second;
  }
};

inline std::vector<VectorRecord> readVectorRecords(const std::string& path) {
  std::istringstream lines(readVectorFile(path));
  std::vector<VectorRecord> records;
  std::string section;
  VectorRecord current;
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(current);
    current = VectorRecord{};
    current.section = section;
  };
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) {
      flush();
    } else if (line[0] == '#') {
      continue;
    } else if (line[0] == '[') {
      flush();
      section = line;
      current.section = section;
    } else if (auto eq = line.find(" = "); eq != std::string::npos) {
      current.fields[line.substr(0, eq)] = line.substr(eq + 3);
    } else if (auto bare = line.find('='); bare != std::string::npos) {
      // "Msg =" with nothing after it.
      std::string name = line.substr(0, bare);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      current.fields[name] = "";
    }
  }
  flush();
  if (records.empty()) throw std::runtime_error("no records in test vector file: " + path);
  return records;
}

// The message of a CAVP hash record: Len is in bits, and Len = 0 still
// carries "00".
inline talvo_relay::Bytes messageOf(const VectorRecord& r) {
  talvo_relay::Bytes msg = unhex(r.at("Msg"));
  msg.resize(std::stoul(r.at("Len")) / 8);
  return msg;
}

enum class Engine { portable, shaNi };

inline void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::portable ? "portable" : "SHA extensions"); }

inline std::string engineName(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::portable ? "Portable" : "ShaNi";
}

// Runs each test with the SHA-256 compression pinned to one engine; the SHA
// extension run is skipped, with a note, on CPUs without them.
class EngineTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::shaNi && !talvo_relay::sha256_detail::cpuHasShaNi()) {
      GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    talvo_relay::sha256_detail::forcePortable(GetParam() == Engine::portable);
    ASSERT_EQ(talvo_relay::sha256_detail::usingShaNi(), GetParam() == Engine::shaNi);
  }
  void TearDown() override { talvo_relay::sha256_detail::forcePortable(false); }
};

#define TALVO_BOTH_ENGINES(Suite)                                                                             \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite, testing::Values(talvo_test::Engine::portable, talvo_test::Engine::shaNi), \
                           talvo_test::engineName)

}  // namespace talvo_test
