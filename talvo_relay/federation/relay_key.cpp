#include "talvo_relay/federation/relay_key.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/wire/secure_random.h"

namespace talvo_relay {

namespace fs = std::filesystem;

namespace {

std::string firstLine(std::string_view text) {
  auto at = text.find('\n');
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

// The scalar of a key file's text, or nothing when the text is not one.
std::optional<Bytes> scalarOf(const std::string& text) {
  const FedJson doc = parseJson(text);
  const std::string* hex = stringAt(doc, "scalar");
  if (hex == nullptr || !isLowerHex(*hex, 64)) return std::nullopt;
  auto bytes = bytesOfHex(*hex);
  if (!bytes) return std::nullopt;
  bool zero = true;
  for (auto b : *bytes) zero = zero && b == 0;
  if (zero || P256::compareWithN(*bytes) != std::strong_ordering::less) return std::nullopt;
  return bytes;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

RelayKey::RelayKey(Bytes scalar) : _scalar(std::move(scalar)), _key(P256::publicOf(_scalar)), _id(identityIdOf(_key)) {}

Bytes RelayKey::freshScalar() {
  Bytes k(32);
  for (;;) {
    secureRandom(k);
    bool zero = true;
    for (auto b : k) zero = zero && b == 0;
    if (!zero && P256::compareWithN(k) == std::strong_ordering::less) return k;
  }
}

Bytes RelayKey::sign(ByteView message) const { return P256::sign(_scalar, message, freshScalar()); }

std::string RelayKey::fileText() const {
  FedJson doc = FedJson::object();
  doc["v"] = 1;
  doc["id"] = _id;
  doc["key"] = base64Of(_key);
  doc["scalar"] = hexOf(_scalar);
  return dumpJson(doc);
}

bool RelayKey::onlyOwner(const fs::path& path) {
  ::chmod(path.c_str(), 0600);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0777) == 0600;
}

void RelayKey::writePrivately(const fs::path& file, std::string_view text) {
  // A temporary file an older writer left behind may hold a key: it goes.
  fs::path stale = file;
  stale += ".tmp";
  std::error_code ignored;
  fs::remove(stale, ignored);
  // Created 0600 (less the umask, which only takes bits away), so the
  // secret is never readable by others, not even for a moment.
  writeWholeFile(file, text, WriteOptions{.secret = true});
  if (!onlyOwner(file)) {
    logf(
        "relay: WARNING: %s could not be made readable by this user alone (mode 600), and is written "
        "anyway: anyone who can read it can speak as this relay. Set its mode yourself (chmod 600).",
        file.c_str());
  }
}

RelayKey RelayKey::load(Loop& loop, const std::optional<fs::path>& dir) {
  std::optional<fs::path> file;
  if (dir) file = *dir / kFileName;
  std::optional<Bytes> scalar;
  if (file && present(*file)) {
    if (auto text = readWholeFile(*file)) scalar = scalarOf(*text);
    if (!scalar) {
      fs::path broken = *file;
      broken += ".broken-" + std::to_string(loop.nowMs());
      std::error_code ignored;
      fs::rename(*file, broken, ignored);
      logf(
          "relay: relay-key.json could not be read; kept as %s, and a new key made (this relay has a new "
          "name)",
          broken.filename().c_str());
    }
  }
  const bool fromFile = scalar.has_value();
  RelayKey key(fromFile ? std::move(*scalar) : freshScalar());
  if (fromFile || !file) return key;
  try {
    fs::create_directories(*dir);
    writePrivately(*file, key.fileText());
  } catch (const std::exception& e) {
    logf("relay: relay-key.json could not be written (%s); this relay's key lasts until it stops",
         firstLine(e.what()).c_str());
  }
  return key;
}

}  // namespace talvo_relay
