#pragma once
// Test-only: the Python-made circle records (tests/vectors/circles, made by
// make_records.py with Python's json and cryptography) and a way to run a
// small Python script.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "talvo_messaging/circles/circles.h"
#include "talvo_messaging/net_crypto/net_crypto.h"
#include "tests/util/build_paths_test_util.h"

namespace talvo_test {

inline const nlohmann::ordered_json& circleVectors() {
  static const nlohmann::ordered_json doc = [] {
    const std::string path = talvo_test::sourceDir() + "/tests/vectors/circles/records.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing test vector file: " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return nlohmann::ordered_json::parse(text.str());
  }();
  return doc;
}

inline const nlohmann::ordered_json& vectorRecord(const std::string& name) {
  return circleVectors().at("records").at(name);
}

inline talvo_messaging::NetKeys vectorKeys(const std::string& who) {
  return talvo_messaging::NetKeys(
      talvo_messaging::NetCrypto::unhex(circleVectors().at("keys").at(who).at("scalar").get<std::string>()));
}

inline std::string vectorId(const std::string& who) {
  return circleVectors().at("keys").at(who).at("id").get<std::string>();
}

// The circle of the vectors, with its manifest.
inline talvo_messaging::Circle vectorCircle() {
  const auto& v = circleVectors();
  talvo_messaging::Circle circle;
  circle.seed = v.at("seed").get<std::string>();
  const auto& m = v.at("manifest");
  circle.manifest.o = m.at("o").get<std::string>();
  for (auto it = m.at("g").begin(); it != m.at("g").end(); ++it) circle.manifest.g[it.key()] = it.value().get<std::string>();
  circle.manifest.gv = m.at("gv").get<std::int64_t>();
  circle.manifest.gs = m.at("gs").get<std::string>();
  return circle;
}

// Runs /usr/bin/python3 on a script and answers its standard output; a
// failing script fails the test.
inline std::string runPython(const std::string& script) {
  char path[] = "/tmp/talvo-circles-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("no temporary file");
  FILE* f = fdopen(fd, "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  FILE* pipe = popen(("/usr/bin/python3 " + std::string(path)).c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  std::remove(path);
  EXPECT_EQ(status, 0) << "python failed: " << out;
  return out;
}

}  // namespace talvo_test
