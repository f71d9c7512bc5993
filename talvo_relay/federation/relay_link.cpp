/*
 * Keeps a bounded set of keys and sends messages on a relay link. Sending and closing swallow the
 * socket's exceptions, so callers can go on with their own bookkeeping; a lost link is handled
 * elsewhere.
 */
#include "talvo_relay/federation/relay_link.h"

#include <algorithm>

#include "talvo_relay/base/log.h"

namespace talvo_relay {

// Adding a key again does not renew its place. With a bound of 2, adding a, b, a, c drops a and
// leaves b and c.
void KeySet::add(const std::string& key) {
  if (!_set.insert(key).second) return;
  _order.push_back(key);
  while (_order.size() > _most) {
    _set.erase(_order.front());
    _order.pop_front();
  }
}

void KeySet::remove(const std::string& key) {
  if (_set.erase(key) == 0) return;
  _order.erase(std::find(_order.begin(), _order.end(), key));
}

void RelayLink::tell(const FedJson& message) {
  if (!isOpen()) return;
  try {
    socket->addText(dumpJson(message));
  } catch (const std::exception&) {
  }
}

void RelayLink::tellStoreAnswer(const std::string& t, const FedJson& answer) {
  if (!isOpen()) return;
  std::string text = dumpJson(answer);
  if (textUnits(viewOf(text)) > link_limits::kLargeText) {
    logf("relay: a %s answer of %zu characters is more than a link frame carries; refused", t.c_str(), text.size());
    // The refusal repeats the request's id only when it is an integer, which keeps the replacement
    // short.
    auto id = answer.find("id");
    const bool shortId = id != answer.end() && id->is_number_integer();
    text = dumpJson(FedJson{{"t", "chunk-ans"},
                            {"id", shortId ? *id : FedJson(nullptr)},
                            {"a", t == "chunk-get" ? "gone" : "full"}});
  }
  try {
    socket->addText(text);
  } catch (const std::exception&) {
  }
}

void RelayLink::close(std::uint16_t code, std::string_view word) {
  try {
    socket->close(code, word);
  } catch (const std::exception&) {
  }
}

}  // namespace talvo_relay
