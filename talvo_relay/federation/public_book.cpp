/*
 * Marks relays up when watched and stamps the time when one goes down.
 */
#include "talvo_relay/federation/public_book.h"

#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {

PublicBook::PublicBook(Loop& clock, PublicConfig settings, std::size_t most)
    : _clock(clock), _settings(settings), _watched(most) {}

void PublicBook::watch(const std::string& relay) {
  if (!isLowerHex(relay, 32)) return;
  // A fresh record also clears an earlier downSince.
  _watched.put(relay, Watched{});
}

void PublicBook::down(const std::string& relay) {
  if (!_watched.find(relay)) return;
  Watched& w = _watched.use(relay);
  // Returning here keeps the first downSince.
  if (!w.up) return;
  w.up = false;
  w.downSince = _clock.nowMs();
}

}  // namespace talvo_relay
