// The router of the file store and the routes on a space itself.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <system_error>

#include "talvo_relay/base/json_depth.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/files/files_routes.h"

namespace talvo_relay {

using namespace files_detail;
using namespace files_routes;

namespace {

// Client addresses counted for space creation per UTC day.
constexpr std::size_t kMostAddresses = 100'000;
// Limit on the signed body of an open. `readSigned` gets it, and a longer body ends as 413 in
// `openOrCreate`.
constexpr std::uint64_t kOpenBody = 65'536;

// A method the route does not take, with the ones it does (an unread body
// closes the connection after the answer).
void refuseMethod(HttpExchange& ex, std::string_view allow) { ex.refuse(405, kNo, {{"Allow", std::string(allow)}}); }

// True for 02 or 03 followed by 64 lowercase hex digits, the form of a compressed elliptic-curve
// point. Uppercase is refused, so a key has one spelling and can be compared as text.
bool isOwnerKeyText(const std::string& s) {
  // The size test comes first: it keeps the two index reads and the `substr(2)` in range for short
  // input.
  return s.size() == 66 && s[0] == '0' && (s[1] == '2' || s[1] == '3') && isLowerHex(std::string_view(s).substr(2), 64);
}

}  // namespace

// The address that per-address limits count against. A peer on loopback is taken for a proxy on
// this computer, so its header names the client; from other peers the header is ignored, as they
// could write anything there.
std::string clientAddressOf(const HttpExchange& ex) {
  if (ex.fromLoopback() && ex.hasHeader("x-forwarded-for")) {
    std::string fwd = ex.header("x-forwarded-for");
    std::string first(trimmed(std::string_view(fwd).substr(0, fwd.find(',')), kHeaderSpace));
    if (!first.empty()) return first;
  }
  return ex.remoteAddress();
}

namespace {

SignedHeaders signedHeadersOf(const HttpExchange& ex) {
  return {ex.header("x-talvo-key"), ex.header("x-talvo-sig"), ex.header("x-talvo-time")};
}

}  // namespace

// Reads a body that must be signed, after a cheap look at the headers alone. The full check needs
// the body's hash, so `done` still has to call `who`.
void Files::readSigned(const ExPtr& ex, std::uint64_t limit, std::function<void(std::optional<std::string>)> done) {
  // A body above the limit is "Too big." before anything else, unread.
  const auto length = ex->contentLength();
  // A body without a declared length also goes through the header test. With a limit of 65,536, a
  // declared 70,000 skips it and is left to `readSmall`, even when the signature headers are
  // absent.
  if (!(length && *length > limit) &&
      !mayBeSigned(signedHeadersOf(*ex), SignedCheck{.nowMs = now(), .notBeforeMs = _notBefore}))
    return ex->refuseUnread(401, kBadSignature);
  ex->readSmall(limit, std::move(done));
}

Signer Files::who(HttpExchange& ex, std::string_view bodyHashHex) {
  // Must come before the check: if "replay.json" still held an older table and the process were
  // killed, the next start would trust that table and accept this run's requests again.
  if (!markRunning()) return Signer{std::nullopt, SignedRefusal::busy};
  // Unlike the early test in `readSigned`, this one carries the rate counter and the client
  // address, and is run against the replay table.
  const SignedCheck check{
      .nowMs = now(), .notBeforeMs = _notBefore, .rate = &_perMinute, .address = clientAddressOf(ex)};
  return checkSigned(signedHeadersOf(ex), ex.method(), ex.target(), bodyHashHex, check, _seen);
}

void Files::refuseUnsigned(HttpExchange& ex, const Signer& w, bool unread) {
  switch (w.refusal) {
    case SignedRefusal::slow:
      return unread ? ex.refuseUnread(429, kSlowDown) : ex.refuse(429, kSlowDown);
    case SignedRefusal::busy:
      return unread ? ex.refuseUnread(503, kBusy) : ex.refuse(503, kBusy, {{"Retry-After", "2"}});
    case SignedRefusal::bad:
      break;
  }
  unread ? ex.refuseUnread(401, kBadSignature) : ex.refuse(401, kBadSignature);
}

void Files::handle(std::shared_ptr<HttpExchange> ex) {
  // The wrapped step is called at once; `ex` is captured by value, so the exchange lives as long
  // as the step does.
  _steps.guarded(ex, [this, ex] { route(ex); })();
}

std::string Files::infoText(const Space& s) const {
  Json j = Json::object();
  j["seq"] = s.seq;
  j["used"] = s.used;
  j["quota"] = quotaOf(s);
  j["maxFile"] = _config.maxFile;
  // Finished uploads only; unfinished ones appear under "parts" instead.
  j["files"] = std::count_if(s.blobs.begin(), s.blobs.end(), [](const Blob& b) { return b.done; });
  j["owner"] = s.owner;
  j["rv"] = s.rv;
  j["cas"] = 1;
  std::vector<const Blob*> parts;
  for (const Blob& b : s.blobs) {
    if (!b.done) parts.push_back(&b);
  }
  // Newest first, so the cut to 100 below drops the oldest. The pointers stay good because nothing
  // here changes `s.blobs`.
  std::stable_sort(parts.begin(), parts.end(), [](const Blob* a, const Blob* b) { return a->at > b->at; });
  if (parts.size() > 100) parts.resize(100);
  Json list = Json::array();
  for (const Blob* b : parts)
    list.push_back(Json{{"id", b->id}, {"by", b->by}, {"z", b->size}, {"h", b->have}, {"at", b->at}});
  j["parts"] = std::move(list);
  // Strings that are not valid UTF-8 get replacement characters; the default handler would throw
  // and the whole answer would be lost.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Files::route(const ExPtr& ex) {
  std::vector<std::string> segs = pathSegments(ex->target());
  if (!segs.empty()) segs.erase(segs.begin());  // "files"
  const std::string method = ex->method();
  // A HEAD is answered as its GET, without the body.
  const bool get = method == "GET" || method == "HEAD";
  if (segs.empty()) {
    if (!get && method != "POST") return refuseMethod(*ex, "GET, HEAD, POST");
    ex->answer(200, Json{{"files", 1}, {"maxFile", _config.maxFile}, {"quota", _config.quota}});
    return;
  }
  const std::string id = segs[0];
  // The id becomes a folder name in `dirOf`, so this test also keeps dots and slashes out of the
  // path.
  if (!isLowerHex(id, 32)) return ex->refuse(404, kNoSpace);
  auto token = tokenOf(ex->header("authorization"));
  if (!token) return ex->refuse(401, kNoToken);
  const std::string tokenHash = tokenHashOf(*token);
  // Goes ahead of the lookup because the space may not exist yet; `openOrCreate` compares the
  // token itself.
  if (method == "PUT" && segs.size() == 1) return openOrCreate(ex, id, tokenHash);

  SpacePtr s = spaceOf(id);
  // An unknown space and a wrong token get the same answer, so a caller without the token cannot
  // learn which ids exist.
  if (!s || !sameHash(s->tokenHash, tokenHash)) return ex->refuse(404, kNoSpace);
  touch(s);
  if (segs.size() == 1) {
    if (get) return ex->answerRaw(200, infoText(*s));
    if (method == "DELETE") return removeSpace(ex, s);
    return refuseMethod(*ex, "GET, HEAD, PUT, DELETE");
  }
  if (segs[1] == "log" && segs.size() == 2) {
    if (get) return _log.get(ex, s);
    if (method == "POST") return _log.post(ex, s);
    return refuseMethod(*ex, "GET, HEAD, POST");
  }
  if (segs[1] == "blobs") return routeBlobs(ex, s, segs);
  ex->refuse(404, kNo);
}

void Files::routeBlobs(const ExPtr& ex, const SpacePtr& s, const std::vector<std::string>& segs) {
  const std::string method = ex->method();
  const bool get = method == "GET" || method == "HEAD";
  if (segs.size() == 2) {
    if (method == "POST") return _uploads.makeBlob(ex, s);
    return refuseMethod(*ex, "POST");
  }
  // For "/files/<id>/blobs/<blob>/state" `segs` holds four entries, with the upload's id at 2 and
  // the action at 3. Any other fourth segment is a 404 without a lookup.
  if (segs.size() == 3 || (segs.size() == 4 && (segs[3] == "state" || segs[3] == "done"))) {
    Blob* b = s->blob(segs[2]);
    if (!b) return ex->refuse(404, kNoFile);
    if (segs.size() == 4 && segs[3] == "done") {
      if (method == "POST") return _uploads.finishBlob(ex, s, b->id);
      return refuseMethod(*ex, "POST");
    }
    if (segs.size() == 4) {
      if (get) return ex->answer(200, Json{{"have", b->have}, {"size", b->size}, {"done", b->done}});
      return refuseMethod(*ex, "GET, HEAD");
    }
    if (get) return _reads.readBlob(ex, s, *b);
    if (method == "PUT") return _uploads.writeBlob(ex, s, b->id);
    if (method == "DELETE") return _uploads.removeBlob(ex, s, b->id);
    return refuseMethod(*ex, "GET, HEAD, PUT, DELETE");
  }
  ex->refuse(404, kNo);
}

void Files::openOrCreate(const ExPtr& ex, const std::string& id, const std::string& tokenHash) {
  // The rest runs once the body is in. Other requests may have run on the loop meanwhile, so the
  // space is looked up inside the step, not before it.
  readSigned(ex, kOpenBody, _steps.guarded(ex, [this, ex, id, tokenHash](std::optional<std::string> body) {
                  if (!body) return ex->refuse(413, kTooBig);
                  auto w = who(*ex, hexOf(sha256(viewOf(*body))));
                  if (!w) return refuseUnsigned(*ex, w);

                  std::string claimedOwner;
                  std::optional<Json> claim;
                  // The body is optional: text that does not parse, or is not an object, just
                  // means no owner and no claim.
                  Json doc = parseJsonBounded<Json>(*body);
                  if (!doc.is_discarded() && doc.is_object()) {
                    if (auto o = doc.find("owner"); o != doc.end() && o->is_string()) {
                      std::string owner = o->get<std::string>();
                      // A signer can name only its own key as owner; another key is ignored
                      // without an error.
                      if (isOwnerKeyText(owner) && owner == w->key) claimedOwner = owner;
                    }
                    if (auto rv = doc.find("rv"); rv != doc.end()) claim = *rv;
                  }

                  SpacePtr s = spaceOf(id);
                  if (!s) {
                    if (!allowed(w->by)) return ex->refuse(429, kSlowDown);
                    // Counts by walking all the spaces, so removed ones free their place. At a
                    // limit of 20, the signer's 21st is refused.
                    const auto made = std::count_if(_spaces.begin(), _spaces.end(),
                                                    [&](const auto& e) { return e.second->by == w->by; });
                    if (made >= _config.spacesPerDevice) return ex->refuse(403, kTooManyByDevice);
                    const std::string address = clientAddressOf(*ex);
                    const std::string today = day();
                    // First creation of a new UTC day. The map and the order queue are cleared
                    // together, as they must hold the same addresses.
                    if (today != _madeDay) {
                      _madeToday.clear();
                      _madeOrder.clear();
                      _madeDay = today;
                    }
                    auto count = _madeToday.find(address);
                    if (count != _madeToday.end() && count->second >= _config.spacesPerAddressDay)
                      return ex->refuse(429, kTooManyFromHere);
                    if (static_cast<std::int64_t>(_spaces.size()) >= _config.maxSpaces) return ex->refuse(507, kFull);
                    if (count == _madeToday.end()) {
                      // Bounds the table's memory: the address entered first gives way, and its
                      // count goes with it.
                      if (_madeToday.size() >= kMostAddresses) {
                        _madeToday.erase(_madeOrder.front());
                        _madeOrder.pop_front();
                      }
                      count = _madeToday.emplace(address, 0).first;
                      _madeOrder.push_back(address);
                    }
                    ++count->second;

                    s = std::make_shared<Space>();
                    s->id = id;
                    s->by = w->by;
                    s->created = now();
                    s->day = today;
                    s->tokenHash = tokenHash;
                    s->owner = claimedOwner;
                    // Must precede making the folder, or files left there, such as an old
                    // "log.jsonl", would become part of the new space.
                    setAsideLeftover(id);
                    if (int err = _io.makeFolders(dirOf(*s) / "blobs"))
                      throw std::system_error(err, std::generic_category(), "make folder");
                    _spaces[id] = s;
                    if (claim) _rosters.learn(s, *w, *claim);
                    if (!saveNow(*s)) {
                      // Not made after all: a space the relay cannot keep is not answered 201.
                      _spaces.erase(id);
                      // The roster step was handed this pointer too; the flag marks the space as
                      // removed for whatever still holds it.
                      s->gone = true;
                      _io.removeTree(dirOf(*s));
                      // Gives back the day's count taken above, since no space was made.
                      --count->second;
                      return ex->refuse(507, kNotKept);
                    }
                    return ex->answerRaw(201, infoText(*s));
                  }
                  if (!sameHash(s->tokenHash, tokenHash)) return ex->refuse(404, kNoSpace);
                  // Ownership is settled once: the first valid claim fills an empty owner, and
                  // later ones change nothing.
                  if (s->owner.empty() && !claimedOwner.empty()) {
                    s->owner = claimedOwner;
                    if (!saveNow(*s)) {
                      // Undone so that memory does not show an owner the record on disk lacks.
                      s->owner.clear();
                      return ex->refuse(507, kNotKept);
                    }
                  }
                  // Over the minute's limit the claim is skipped, yet the open itself still
                  // answers 200.
                  if (claim && allowed(w->by)) _rosters.learn(s, *w, *claim);
                  touch(s);
                  ex->answerRaw(200, infoText(*s));
                }));
}

void Files::removeSpace(const ExPtr& ex, const SpacePtr& s) {
  // The signature must cover an empty body, whose hash is fixed here; nothing is read from the
  // request.
  auto w = who(*ex, hexOf(sha256(ByteView())));
  if (!w) return refuseUnsigned(*ex, w);
  // A space without an owner cannot be removed by this route, whoever signs. Holding the token is
  // not enough either.
  if (s->owner.empty() || !sameHash(w->key, s->owner)) return ex->refuse(403, kOnlyOwner);
  remove(s, "removed");
  ex->answer(200, Json{{"ok", true}});
}

}  // namespace talvo_relay
