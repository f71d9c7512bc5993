/*
 * Dials a hub, trades signed hellos with it and turns the socket into a live link. One `LinkHello`
 * carries the state: `open` makes it once the socket is there, and `helloHeard` takes its first
 * good frame as the server hello and the next as the answer, after which frames go straight to the
 * links. `_hellos` holds the hellos still going, and `done` marks one whose outcome is settled, so
 * that a closing socket does not report it a second time.
 */
#include "talvo_relay/federation/relay_handshake.h"

#include <algorithm>
#include <utility>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/circle_links.h"
#include "talvo_relay/federation/fed_run.h"
#include "talvo_relay/federation/link_policy.h"
#include "talvo_relay/federation/public_share.h"
#include "talvo_relay/federation/relay_key.h"
#include "talvo_relay/wire/secure_random.h"

namespace talvo_relay {

namespace {

// Every link made in this process gets the next number.
std::int64_t gLinkNumbers = 0;

// Takes 1 and 1.0 alike, but not true or "1".
bool isOne(const FedJson& value) { return value.is_number() && value.get<double>() == 1.0; }

}  // namespace

// Dial callbacks and socket listeners can come later than this; ending the watches lets them see
// that `this` must not be touched.
RelayHandshake::~RelayHandshake() { _alive.end(); }

void RelayHandshake::open(const std::shared_ptr<RelayPeer>& peer, const std::string& url) {
  Alive::Watch alive = _alive.watch();
  _fed.dial(url, [this, alive, peer, url](std::shared_ptr<WebSocketHubSocket> socket, std::exception_ptr) {
    // Has to come before any use of a member, since the dial may finish after this object is gone.
    if (alive.gone()) {
      if (socket) socket->close(link_close::kGoingAway);
      return;
    }
    if (!socket) {
      if (!_fed.stopped()) _links.failed(peer, link_words::kDown, false);
      return;
    }
    if (_fed.stopped()) {
      try {
        socket->close(link_close::kGoingAway);
      } catch (const std::exception&) {
      }
      return;
    }
    auto hello = std::make_shared<LinkHello>();
    hello->peer = peer;
    hello->socket = socket;
    hello->url = url;
    hello->deadline = _loop.nowMs() + kHelloMs;
    _hellos.push_back(hello);
    _fed.stir();
    // The hello holds the socket, so a listener holding the hello strongly could keep both alive
    // in a ring.
    std::weak_ptr<LinkHello> weak = hello;
    socket->listen(HubSocket::Listener{
        [this, alive, weak](WsMessage frame) {
          auto h = weak.lock();
          if (h && !alive.gone()) helloHeard(h, std::move(frame));
        },
        [this, alive, weak] {
          auto h = weak.lock();
          if (h && !alive.gone()) helloGone(h);
        },
    });
  });
}

void RelayHandshake::tick(std::int64_t now) {
  // A copy, because a close can lead to `helloGone`, which erases from `_hellos`. `done` stays
  // unset, so the loss is then told to the links as a failed dial. A hello begun at 5000 has its
  // deadline at 15000, and a tick at exactly 15000 closes it.
  std::vector<HelloPtr> hellos = _hellos;
  for (const auto& hello : hellos) {
    if (hello->done || now < hello->deadline) continue;
    try {
      hello->socket->close(link_close::kNormal, link_close::kSlow);
    } catch (const std::exception&) {
    }
  }
}

void RelayHandshake::stop() {
  // The list is emptied first and each hello marked done before its close, so `helloGone` neither
  // disturbs this loop nor reports a failure.
  std::vector<HelloPtr> hellos = std::move(_hellos);
  _hellos.clear();
  for (const auto& hello : hellos) {
    hello->done = true;
    try {
      hello->socket->close(link_close::kGoingAway);
    } catch (const std::exception&) {
    }
  }
}

void RelayHandshake::helloHeard(const HelloPtr& hello, WsMessage&& frame) {
  // Must stand before the test of `done`, which is set for a linked hello too.
  if (auto link = hello->link.lock()) return _links.heard(link, std::move(frame));
  if (hello->done) return;
  // Size and nesting are bounded before the text is parsed.
  if (!frame.text || textUnits(frame.data) > link_limits::kHello || nestsDeeper(frame.data, link_limits::kDepth)) {
    return refuse(hello, link_words::kNotARelay);
  }
  const FedJson j = parseJson(std::string(frame.data.begin(), frame.data.end()));
  if (!j.is_object()) return refuse(hello, link_words::kNotARelay);
  const std::shared_ptr<RelayPeer>& peer = hello->peer;

  // Their nonce is stored only once the server hello has passed, so its absence means this frame
  // is the server hello.
  if (!hello->theirNonce) {
    // The server hello.
    const FedJson empty;
    auto relayIt = j.find("relay");
    const FedJson& relay = relayIt != j.end() && relayIt->is_object() ? *relayIt : empty;
    const std::string* nonceHex = stringAt(j, "hello");
    const std::string* id = stringAt(relay, "id");
    const std::string* keyText = stringAt(relay, "key");
    std::optional<Bytes> key = keyText ? bytesOfBase64(*keyText) : std::nullopt;
    // The id must be the one derived from the key sent with it, so a relay cannot name an id that
    // its key does not give. The nonce is 32 bytes in hex, the id 16.
    if (!nonceHex || !isLowerHex(*nonceHex, 64) || !id || !isLowerHex(*id, 32) || !key || key->size() != 33 ||
        identityIdOf(*key) != *id) {
      return refuse(hello, link_words::kNotTalking);
    }
    if (*id == _key.id()) {
      // A nonce of our own host means we dialled ourselves, which is no failure. The same id with
      // any other nonce is refused.
      if (_fed.host() && _fed.host()->isOwnNonce(*nonceHex)) {
        hello->done = true;
        std::erase(_hellos, hello);
        try {
          hello->socket->close(link_close::kNormal, link_close::kSelf);
        } catch (const std::exception&) {
        }
        _links.isMe(peer);
        return;
      }
      return refuse(hello, link_words::kNotTalking);
    }
    // Asked before anything is signed, so a relay the policy turns down gets no hello from us.
    if (!_policy.mayLink(*id, hello->url, false)) return refuse(hello, link_words::kOff);
    hello->theirNonce = bytesOfHex(*nonceHex);
    hello->id = *id;
    hello->theirKey = std::move(*key);
    hello->nonce.resize(32);
    secureRandom(hello->nonce);
    // With own grants, the via hub (or a kept relay) hears them in the hello.
    const auto& keptUrls = _config.kept;
    const bool toKept = std::find(keptUrls.begin(), keptUrls.end(), hello->url) != keptUrls.end();
    const bool grantsHello = _circles.holdsGrants() && (hello->url == _config.via || toKept);
    // The via hub is always asked to keep the link; a kept relay only when there are grants to
    // send it.
    const bool stay = hello->url == _config.via || grantsHello;
    // The signature covers both nonces, both ids, the URL and `stay`, so the "c" and "stay" sent
    // below must be these same values.
    Bytes signedText =
        dialBytes(*hello->theirNonce, _key.id(), hello->id, hello->nonce, stay, hello->url, _config.ownUrl);
    FedJson out = FedJson::object();
    out["fed"] = 1;
    out["id"] = _key.id();
    out["key"] = base64Of(_key.key());
    out["sig"] = base64Of(_key.sign(signedText));
    out["c"] = hexOf(hello->nonce);
    if (stay) out["stay"] = true;
    if (grantsHello) {
      std::vector<FedJson> grants = _circles.helloGrants();
      hello->grantsSent = static_cast<std::int64_t>(grants.size());
      out["grants"] = FedJson(std::move(grants));
    }
    if (_public.offers(hello->url)) out["public"] = true;
    try {
      hello->socket->addText(dumpJson(out));
    } catch (const std::exception&) {
    }
    return;
  }

  // The answer.
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const std::string* err = stringAt(j, "err");
    const std::string word = err ? *err : std::string(link_words::kRefused);
    // "busy" is passed on as not refused; any other word, or an answer without "err", counts as a
    // refusal.
    return refuse(hello, word, word != link_words::kBusy);
  }
  const std::string* sigText = stringAt(j, "sig");
  std::optional<Bytes> sig = sigText ? bytesOfBase64(*sigText) : std::nullopt;
  const std::string* answerId = stringAt(j, "id");
  auto fed = j.find("fed");
  // The key came from the server hello and proves nothing until here: this signature over our
  // fresh nonce shows that the other side holds its secret. The policy is told of the key only
  // after this.
  const bool good = fed != j.end() && isOne(*fed) && answerId && *answerId == hello->id && sig &&
                    P256::verify(hello->theirKey, answerBytes(hello->nonce, _key.id(), hello->id, hello->url), *sig);
  if (!good) return refuse(hello, link_words::kBadAnswer);

  const std::int64_t now = _loop.nowMs();
  hello->done = true;
  std::erase(_hellos, hello);
  _policy.believe(hello->url, now, base64Of(hello->theirKey));
  _policy.relayAt(hello->url, now);
  auto link = std::make_shared<RelayLink>();
  link->socket = hello->socket;
  link->id = hello->id;
  link->url = hello->url;
  link->dialled = true;
  link->isVia = hello->url == _config.via;
  auto stayIt = j.find("stay");
  const bool stays = stayIt != j.end() && stayIt->is_boolean() && stayIt->get<bool>();
  const std::string* standing = stringAt(j, "standing");
  link->asCircle = stays && standing && *standing == "circle";
  link->number = ++gLinkNumbers;
  link->heardAt = link->usedAt = now;
  // The hello has just left `_hellos` and the listeners hold it weakly, so the link keeps it
  // within their reach; the way back to the link is weak.
  link->hello = hello;
  hello->link = link;
  if (_public.shares()) PublicShare::heard(*link, j);
  // Makes up for grants the hello did not carry: with 2 sent and 3 held now, they are told over
  // the new link.
  if (link->asCircle && hello->grantsSent < static_cast<std::int64_t>(_circles.ownGrants().size())) {
    _circles.tellGrants(*link);
  }
  // The marks of earlier failures are cleared before `linked` is called, so the links see the peer
  // as it now stands.
  peer->dialling = false;
  peer->failures = 0;
  peer->nextDial.reset();
  peer->refusedUntil.reset();
  peer->lastError.reset();
  peer->known = true;
  peer->stays = stays;
  if (!peer->relay) peer->relay = link->id;
  _links.linked(link);
}

// `done` is set before the close, so the failure is told once, from here, with the right word.
// `hello` must not refer to an element of `_hellos`, since the erase would destroy it while it is
// still used.
void RelayHandshake::refuse(const HelloPtr& hello, std::string_view word, bool refused) {
  hello->done = true;
  std::erase(_hellos, hello);
  try {
    hello->socket->close(link_close::kNormal, link_close::kNo);
  } catch (const std::exception&) {
  }
  _links.failed(hello->peer, word, refused);
}

void RelayHandshake::helloGone(const HelloPtr& hello) {
  std::erase(_hellos, hello);
  // A linked hello reports a lost link, a settled one reports nothing, and one still going counts
  // as a failed dial unless the relay is stopping.
  if (auto link = hello->link.lock()) return _links.lost(link);
  if (hello->done) return;
  hello->done = true;
  if (!_fed.stopped()) _links.failed(hello->peer, link_words::kDown, false);
}

}  // namespace talvo_relay
