/*
 * Makes a uniquely named folder under the system's temporary directory, removes it when its object
 * dies, and reads and writes whole files as unconverted bytes.
 */
#include "tests/util/temp_dir_test_util.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talvo_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The `error_code` overload reports failure without throwing, as a destructor needs.
  std::filesystem::remove_all(_path, ec);
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace talvo_test
