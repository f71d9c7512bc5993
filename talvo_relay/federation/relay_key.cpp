/*
 * Keeps the relay's P-256 signing key: `load` reads the secret scalar from its file, or makes a
 * new one and tries to save it. The public key and the id are worked out from the scalar each
 * time, so the scalar is the one value read back from the file. A failed save does not stop the
 * relay; the key then lives in memory alone.
 */
#include "talvo_relay/federation/relay_key.h"

#include <system_error>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"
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

// The scalar of a key file's text, or nothing when the text is not one.
std::optional<Bytes> scalarOf(const std::string& text) {
  const FedJson doc = parseJson(text);
  const std::string* hex = stringAt(doc, "scalar");
  if (hex == nullptr || !isLowerHex(*hex, 64)) return std::nullopt;
  auto bytes = bytesOfHex(*hex);
  if (!bytes) return std::nullopt;
  bool zero = true;
  for (auto b : *bytes) zero = zero && b == 0;
  // A P-256 secret must lie from 1 to n-1. Hex of sixty-three zeros and a 1 passes, while n itself
  // does not.
  if (zero || P256::compareWithN(*bytes) != std::strong_ordering::less) return std::nullopt;
  return bytes;
}

}  // namespace

// Members are initialised in the order the class declares them, so `_scalar` must be declared
// before `_key`, and `_key` before `_id`.
RelayKey::RelayKey(Bytes scalar) : _scalar(std::move(scalar)), _key(P256::publicOf(_scalar)), _id(identityIdOf(_key)) {}

Bytes RelayKey::freshScalar() {
  Bytes k(32);
  for (;;) {
    secureRandom(k);
    bool zero = true;
    for (auto b : k) zero = zero && b == 0;
    // A draw out of range is thrown away rather than reduced modulo n, which keeps every scalar
    // equally likely. n is so near 2^256 that a second draw is very rare.
    if (!zero && P256::compareWithN(k) == std::strong_ordering::less) return k;
  }
}

// Each signature needs its own secret number, in the same range as a key. Using one twice for
// different messages would let the private scalar be computed from the two signatures.
Bytes RelayKey::sign(ByteView message) const { return P256::sign(_scalar, message, freshScalar()); }

std::string RelayKey::fileText() const {
  FedJson doc = FedJson::object();
  doc["v"] = 1;
  doc["id"] = _id;
  doc["key"] = base64Of(_key);
  doc["scalar"] = hexOf(_scalar);
  return dumpJson(doc);
}

void RelayKey::writePrivately(FileIo& io, const fs::path& file, std::string_view text) {
  // A temporary file an older writer left behind may hold a key: it goes.
  fs::path stale = file;
  stale += ".tmp";
  io.remove(stale);
  // Created 0600 (less the umask, which only takes bits away), so the
  // secret is never readable by others, not even for a moment.
  writeWholeFile(file, text, WriteOptions{.secret = true, .io = io});
  if (!io.makePrivate(file, 0600)) {
    logf(
        "relay: WARNING: %s could not be made readable by this user alone (mode 600), and is written "
        "anyway: anyone who can read it can speak as this relay. Set its mode yourself (chmod 600).",
        file.c_str());
  }
}

RelayKey RelayKey::load(Loop& loop, FileIo& io, const std::optional<fs::path>& dir) {
  std::optional<fs::path> file;
  if (dir) file = *dir / kFileName;
  std::optional<Bytes> scalar;
  if (file && io.exists(*file)) {
    if (auto text = readWholeFile(*file, io)) scalar = scalarOf(*text);
    // A file that cannot be read and one whose text is no key are treated alike. It is moved aside
    // before the new key is written, so the old text stays for a rescue by hand; at time 1700 the
    // name ends in ".broken-1700".
    if (!scalar) {
      fs::path broken = *file;
      broken += ".broken-" + std::to_string(loop.nowMs());
      io.rename(*file, broken);
      logf(
          "relay: relay-key.json could not be read; kept as %s, and a new key made (this relay has a new "
          "name)",
          broken.filename().c_str());
    }
  }
  const bool fromFile = scalar.has_value();
  RelayKey key(fromFile ? std::move(*scalar) : freshScalar());
  // Without a folder nothing is saved, and the next start makes another key and so another id.
  if (fromFile || !file) return key;
  try {
    // Thrown so that a folder that cannot be made ends in the same log line as a failed write,
    // with the key still returned.
    if (int err = io.makeFolders(*dir)) throw std::system_error(err, std::generic_category(), "cannot make " + dir->string());
    writePrivately(io, *file, key.fileText());
  } catch (const std::exception& e) {
    logf("relay: relay-key.json could not be written (%s); this relay's key lasts until it stops",
         firstLine(e.what()).c_str());
  }
  return key;
}

}  // namespace talvo_relay
