// The relay handshake on a dialled socket and the dispatch of every frame of
// a live link.
#include <algorithm>
#include <utility>

#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/guest_frames.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/secure_random.h"

namespace talvo_relay {

namespace {

// Every link made in this process gets the next number.
std::int64_t gLinkNumbers = 0;

constexpr std::int64_t kPingsPerMinute = 60;
constexpr std::size_t kPingText = 32;
constexpr std::int64_t kGossipPerMinute = 240;

std::string textOf(const Bytes& data) { return std::string(data.begin(), data.end()); }

std::optional<std::int64_t> integerOf(const FedJson& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

bool isOne(const FedJson& value) { return value.is_number() && value.get<double>() == 1.0; }

}  // namespace

// ---- the handshake ----

void RelayLinks::helloHeard(const HelloPtr& hello, WsMessage&& frame) {
  if (auto link = hello->link.lock()) return heard(link, std::move(frame));
  if (hello->done) return;
  if (!frame.text || textUnits(frame.data) > link_limits::kHello || nestsDeeper(frame.data, link_limits::kDepth)) {
    return refuse(hello, link_words::kNotARelay);
  }
  const FedJson j = parseJson(textOf(frame.data));
  if (!j.is_object()) return refuse(hello, link_words::kNotARelay);
  const PeerPtr& peer = hello->peer;

  if (!hello->theirNonce) {
    // The server hello.
    const FedJson empty;
    auto relayIt = j.find("relay");
    const FedJson& relay = relayIt != j.end() && relayIt->is_object() ? *relayIt : empty;
    const std::string* nonceHex = stringAt(j, "hello");
    const std::string* id = stringAt(relay, "id");
    const std::string* keyText = stringAt(relay, "key");
    std::optional<Bytes> key = keyText ? bytesOfBase64(*keyText) : std::nullopt;
    if (!nonceHex || !isLowerHex(*nonceHex, 64) || !id || !isLowerHex(*id, 32) || !key || key->size() != 33 ||
        identityIdOf(*key) != *id) {
      return refuse(hello, link_words::kNotTalking);
    }
    if (*id == _fed.id()) {
      if (_fed.host() && _fed.host()->isOwnNonce(*nonceHex)) {
        hello->done = true;
        std::erase(_hellos, hello);
        try {
          hello->socket->close(link_close::kNormal, link_close::kSelf);
        } catch (const std::exception&) {
        }
        isMe(peer);
        return;
      }
      return refuse(hello, link_words::kNotTalking);
    }
    if (!_policy.mayLink(*id, hello->url, false)) return refuse(hello, link_words::kOff);
    hello->theirNonce = bytesOfHex(*nonceHex);
    hello->id = *id;
    hello->theirKey = std::move(*key);
    hello->nonce.resize(32);
    secureRandom(hello->nonce);
    // With own grants, the via hub (or a kept relay) hears them in the hello.
    const auto& keptUrls = _fed.config().kept;
    const bool toKept = std::find(keptUrls.begin(), keptUrls.end(), hello->url) != keptUrls.end();
    const bool grantsHello = _fed.circle() && (hello->url == _fed.config().via || toKept);
    const bool stay = hello->url == _fed.config().via || grantsHello;
    Bytes signedText =
        dialBytes(*hello->theirNonce, _fed.id(), hello->id, hello->nonce, stay, hello->url, _fed.config().ownUrl);
    FedJson out = FedJson::object();
    out["fed"] = 1;
    out["id"] = _fed.id();
    out["key"] = base64Of(_fed.key());
    out["sig"] = base64Of(_fed.sign(signedText));
    out["c"] = hexOf(hello->nonce);
    if (stay) out["stay"] = true;
    if (grantsHello) {
      std::vector<FedJson> grants = _fed.helloGrants();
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
    return refuse(hello, word, word != link_words::kBusy);
  }
  const std::string* sigText = stringAt(j, "sig");
  std::optional<Bytes> sig = sigText ? bytesOfBase64(*sigText) : std::nullopt;
  const std::string* answerId = stringAt(j, "id");
  auto fed = j.find("fed");
  const bool good = fed != j.end() && isOne(*fed) && answerId && *answerId == hello->id && sig &&
                    P256::verify(hello->theirKey, answerBytes(hello->nonce, _fed.id(), hello->id, hello->url), *sig);
  if (!good) return refuse(hello, link_words::kBadAnswer);

  const std::int64_t now = _loop.nowMs();
  hello->done = true;
  std::erase(_hellos, hello);
  _policy.believe(hello->url, now, base64Of(hello->theirKey));
  _policy.relayAt(hello->url, now);
  auto link = std::make_shared<Link>();
  link->socket = hello->socket;
  link->id = hello->id;
  link->url = hello->url;
  link->dialled = true;
  link->isVia = hello->url == _fed.config().via;
  auto stayIt = j.find("stay");
  const bool stays = stayIt != j.end() && stayIt->is_boolean() && stayIt->get<bool>();
  const std::string* standing = stringAt(j, "standing");
  link->asCircle = stays && standing && *standing == "circle";
  link->number = ++gLinkNumbers;
  link->heardAt = link->usedAt = now;
  link->hello = hello;
  hello->link = link;
  if (_public.shares()) PublicShare::heard(*link, j);
  _links.push_back(link);
  if (link->asCircle && hello->grantsSent < static_cast<std::int64_t>(_fed.ownGrants().size())) _circles.tellGrants(*link);
  peer->dialling = false;
  peer->failures = 0;
  peer->nextDial.reset();
  peer->refusedUntil.reset();
  peer->lastError.reset();
  peer->known = true;
  peer->stays = stays;
  if (!peer->relay) peer->relay = link->id;
  linked(link);
}

void RelayLinks::refuse(const HelloPtr& hello, std::string_view word, bool refused) {
  hello->done = true;
  std::erase(_hellos, hello);
  try {
    hello->socket->close(link_close::kNormal, link_close::kNo);
  } catch (const std::exception&) {
  }
  failed(hello->peer, word, refused);
}

void RelayLinks::helloGone(const HelloPtr& hello) {
  std::erase(_hellos, hello);
  if (auto link = hello->link.lock()) return lost(link);
  if (hello->done) return;
  hello->done = true;
  if (!_fed.stopped()) failed(hello->peer, link_words::kDown);
}

void RelayLinks::isMe(const PeerPtr& peer) {
  if (peer->url) _policy.selfAt(*peer->url, _loop.nowMs());
  peer->dialling = false;
  _forward.turnBack(*peer);
  Directory::answerAll(peer->waiting, Directory::noneWhy(std::nullopt));
  _peers.erase(peer->key);
}

void RelayLinks::linked(const LinkPtr& link) {
  if (_fed.moveBook()) {
    for (const MoveEntry* entry : _fed.moveBook()->since()) {
      FedJson notice = FedJson::object();
      notice["fed"] = "move";
      notice["entry"] = entry->toJson(false);
      link->tell(notice);
    }
  }
  std::vector<PeerPtr> peers;
  for (const auto& [key, p] : _peers.all()) {
    if (_peers.linkFor(*p) == link) peers.push_back(p);
  }
  for (const auto& p : peers) _forward.pump(p);
}

void RelayLinks::tellMove(const FedJson& entry) {
  FedJson notice = FedJson::object();
  notice["fed"] = "move";
  notice["entry"] = entry;
  std::vector<LinkPtr> links = _links;
  for (const auto& link : links) link->tell(notice);
}

// ---- the dispatcher ----

void RelayLinks::heard(const LinkPtr& link, WsMessage&& frame) {
  // While this frame is handled, a local member it reaches without room
  // holds this link back.
  struct Reading {
    std::weak_ptr<HubSocket>& at;
    std::weak_ptr<HubSocket> was;
    ~Reading() { at = std::move(was); }
  } reading{_fed.reading(), std::exchange(_fed.reading(), link->socket)};
  const std::int64_t now = _loop.nowMs();
  link->heardAt = now;
  const bool large = link->circle || link->asCircle || (link->dialled && link->publicState);
  if (frame.text) {
    const std::size_t units = textUnits(frame.data);
    if (units > (large ? link_limits::kLargeText : link_limits::kText)) {
      return drop(link, link_close::kTooBig, link_close::kTooBigWord);
    }
    if (units > link_limits::kParsed && !large) return;
  } else {
    if (frame.data.size() > link_limits::kBytes) {
      return drop(link, link_close::kTooBig, link_close::kTooBigWord);
    }
    if (frame.data.empty()) return;
    const std::uint8_t kind = frame.data[0];
    if (kind == 5) return _forward.took(link, frame.data, link_limits::kHead5, std::nullopt);
    if (kind == 6 && frame.data.size() > link_limits::kHead6) {
      return _forward.took(link, frame.data, link_limits::kHead6,
                  hexOf(ByteView(frame.data).subspan(link_limits::kHead5, 16)));
    }
    const bool hopLink = (link->dialled && link->asCircle) || link->circle;
    if ((kind == hop_limits::kData || kind == hop_limits::kAck) && hopLink) {
      return _fed.hops().frame(*link, std::move(frame.data));
    }
    if (kind == guest_frames::kToHome || kind == guest_frames::kBack || kind == guest_frames::kEnded) {
      roomFrame(*link, frame.data);
    }
    return;
  }
  if (nestsDeeper(frame.data, link_limits::kDepth)) return;
  const FedJson j = parseJson(textOf(frame.data));
  if (!j.is_object()) return;
  // Frames with "t" belong to the public share or to circle grants.
  if (stringAt(j, "t")) {
    if (link->dialled && link->publicState && PublicShare::frame(*link, j)) return _public.said(link, j);
    return _circles.said(link, j);
  }
  if (j.contains("ack") || j.contains("nak")) return _forward.answered(link, j);
  if (auto pong = j.find("pong"); pong != j.end()) {
    if (link->pingMs && integerOf(*pong) == link->pingMs) link->pingMs.reset();
    return;
  }
  if (auto ping = j.find("ping"); ping != j.end()) {
    const bool fits = integerOf(*ping) || (ping->is_string() && ping->get_ref<const std::string&>().size() <= kPingText);
    if (!fits || !link->pings.take(now, kMinuteMs, kPingsPerMinute)) return;
    FedJson pong = FedJson::object();
    pong["pong"] = *ping;
    return link->tell(pong);
  }
  const std::string who = _policy.whoOf(*link);
  const std::string* fed = stringAt(j, "fed");
  if (!fed) return;
  if (*fed == "move") {
    const bool fromKept = _policy.kept(*link);
    if (!fromKept && !_forward.meter(who).gossip.take(now, kMinuteMs, kGossipPerMinute)) return;
    link->usedAt = now;
    if (_fed.moveBook() && j.contains("entry")) _fed.moveBook()->merge(j["entry"], fromKept);
    return;
  }
  if (*fed == "home") {
    if (!_forward.meter(who).gossip.take(now, kMinuteMs, kGossipPerMinute)) return;
    const FedJson rec = j.contains("rec") ? j["rec"] : FedJson();
    const std::string word =
        _gifts.take(rec, "relay:" + who, false, link->url ? RecordGifts::kPerHour : RecordGifts::kPerHourNoUrl);
    const std::string* a = stringAt(rec, "a");
    if (word == fed_words::kBusy && a) {
      link->busyHomes.add(*a);
    } else if (a) {
      link->busyHomes.remove(*a);
    }
    return;
  }
  if (*fed == "whois") {
    auto q = j.contains("q") ? integerOf(j["q"]) : std::nullopt;
    if (stringAt(j, "name") && q) {
      // This relay never names anyone's home to another relay.
      FedJson answer = FedJson::object();
      answer["fed"] = "whois";
      answer["q"] = *q;
      answer["none"] = true;
      if (_forward.meter(who).whois.take(now, kHourMs, _fed.config().asksPerHour)) {
        link->usedAt = now;
      } else {
        answer["why"] = "busy";
      }
      return link->tell(answer);
    }
    // An answer to one of this relay's questions.
    if (!q) return;
    if (auto it = link->asks.find(*q); it != link->asks.end()) {
      DirAskPtr ask = it->second;
      link->asks.erase(it);
      link->usedAt = now;
      ask->answer(j);
      _peers.dropAnswered();
    }
    return;
  }
  if (*fed == "dir") {
    auto q = j.contains("q") ? integerOf(j["q"]) : std::nullopt;
    if (!q) return;
    if (auto said = j.find("said"); said != j.end() && said->is_object()) {
      if (auto answer = Directory::fromRelay(*q, *said)) link->tell(*answer);
      return;
    }
    if (auto it = link->asks.find(*q); it != link->asks.end()) {
      DirAskPtr ask = it->second;
      link->asks.erase(it);
      link->usedAt = now;
      ask->answer(j);
      _peers.dropAnswered();
    }
  }
}

}  // namespace talvo_relay
