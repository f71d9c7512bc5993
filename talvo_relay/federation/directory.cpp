/*
 * Answers members' directory requests through the sender they come with, and turns down other
 * relays' dir questions. A posted home record goes through _gifts and is read back from _homes. A
 * whois is checked and counted here, then handed to _links as a DirAsk whose callback checks the
 * hub's reply before the member hears it. If _links returns a why word instead, the member is
 * answered at once. _lookups holds the hourly counts that purge clears.
 */
#include "talvo_relay/federation/directory.h"

#include <algorithm>

#include "talvo_relay/base/text.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/identity.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/federation/handles.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/link_policy.h"
#include "talvo_relay/federation/record_gifts.h"

namespace talvo_relay {

namespace {

constexpr std::string_view kTooManyLookups = "Too many lookups. Try again in a while.";
constexpr std::string_view kNoUsernames = "This relay keeps no usernames for yours.";
constexpr std::int64_t kAnswerRecordsPerHour = 6000;
constexpr std::size_t kMostHost = 120;
constexpr std::int64_t kLookupWindowMs = 3'600'000;

// One label of a host name: 1 to 63 of a-z, 0-9 and "-", not beginning or
// ending with "-".
bool hostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Cuts off a port of one to five digits, then checks the rest label by label: "hub.example:8443"
// leaves "hub" and "example". An empty label, as in "hub..example", fails in hostLabel. Without a
// further dot, substr takes all that remains as the last label.
bool hostAndPort(std::string_view text) {
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    text = text.substr(0, colon);
  }
  while (true) {
    const auto dot = text.find('.');
    if (!hostLabel(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text = text.substr(dot + 1);
  }
}

bool recordKept(const std::string& word) { return word == "kept" || word == "held"; }

// The "why" words a member may hear.
bool toldWhy(std::string_view why) { return why == "off" || why == "refused" || why == "down" || why == "busy"; }

}  // namespace

void DirAsk::answer(const FedJson& reply) {
  if (answered) return;
  // Set before the callback runs, so an answer arriving from inside it is ignored.
  answered = true;
  if (then) then(reply);
}

void Directory::answerAll(std::vector<DirAskPtr>& asks, const FedJson& reply) {
  // The list is moved out first, so a callback may add to `asks` without disturbing the loop; what
  // it adds stays there unanswered.
  std::vector<DirAskPtr> all = std::move(asks);
  asks.clear();
  for (const auto& ask : all) ask->answer(reply);
}

FedJson Directory::noneWhy(std::optional<std::string_view> why) {
  FedJson out = FedJson::object();
  out["none"] = true;
  if (why) out["why"] = *why;
  return out;
}

std::optional<std::string> Directory::hubAt(std::string_view text) {
  // Lowering and trimming come first because hostLabel takes only lower case. Since "/" and "@"
  // fail the check, the text cannot add a path or a user to the URL built below.
  const std::string host = asciiLower(trimmed(text));
  if (host.empty() || host.size() > kMostHost || !hostAndPort(host)) return std::nullopt;
  return canonicalHub("wss://" + host + "/hub");
}

bool Directory::takes(const FedJson& request) {
  const std::string* dir = stringAt(request, "dir");
  if (!dir) return false;
  return *dir == "home" || *dir == "home?" || (*dir == "whois" && stringAt(request, "at"));
}

void Directory::said(const std::string& account, const FedJson& request, const DirSender& sender,
                     const std::string& place) {
  const std::string* dir = stringAt(request, "dir");
  if (!dir) return;
  if (*dir == "home") {
    const FedJson rec = request.contains("rec") ? request["rec"] : FedJson();
    const std::string* aText = stringAt(rec, "a");
    const std::optional<std::string> a = aText ? std::optional<std::string>(*aText) : std::nullopt;
    const std::string word = _gifts.take(rec, account, true, std::nullopt, place);
    FedJson answer = FedJson::object();
    answer["dir"] = "home";
    if (a) answer["a"] = *a;
    if (recordKept(word)) {
      if (auto held = a ? _homes.of(*a) : nullptr) {
        answer["ok"] = true;
        // This is the number of the record now held, not of the one posted: posting n 1 while n 2
        // is held answers ok with 2.
        answer["n"] = held->n();
        return sender(answer);
      }
      answer["ok"] = false;
      answer["err"] = "bad";
      return sender(answer);
    }
    answer["ok"] = false;
    // Members hear only "busy", "old" and "bad".
    answer["err"] = word == fed_words::kBusy || word == HomeRecord::kOld ? word : "bad";
    return sender(answer);
  }
  if (*dir == "home?") {
    FedJson answer = FedJson::object();
    answer["dir"] = "home?";
    if (request.contains("a")) answer["a"] = request["a"];
    const std::string* a = stringAt(request, "a");
    // Members get back only their own record; for another account the answer is none, even when
    // _homes has one.
    auto held = a && *a == account ? _homes.of(account) : nullptr;
    if (held) {
      answer["rec"] = held->toJson();
    } else {
      answer["none"] = true;
    }
    return sender(answer);
  }
  if (*dir == "whois") whois(account, request, sender, place);
}

// Each allowed call uses up one of the account's lookups, so call it once per question. The 121st
// within the hour gets false.
bool Directory::mayLookUp(const std::string& account) {
  return _lookups.use(account).take(_loop.nowMs(), kLookupWindowMs, kLookupsPerHour);
}

void Directory::whois(const std::string& account, const FedJson& request, const DirSender& sender,
                      const std::string& place) {
  const FedJson name = request.contains("name") ? request["name"] : FedJson();
  const FedJson at = request.contains("at") ? request["at"] : FedJson();
  const std::optional<std::string> hub = at.is_string() ? hubAt(at.get<std::string>()) : std::nullopt;
  const std::string tidy = name.is_string() ? Handles::tidyName(name.get<std::string>()) : std::string();
  // Captures by value because the ask's callback keeps a copy that can run after whois has
  // returned. A why word from the hub outside the four known ones is dropped.
  auto none = [sender, name, tidy, at](std::optional<std::string_view> why) {
    FedJson answer = FedJson::object();
    answer["dir"] = "whois";
    answer["name"] = name.is_string() ? FedJson(tidy) : name;
    answer["at"] = at;
    answer["none"] = true;
    if (why && toldWhy(*why)) answer["why"] = *why;
    sender(answer);
  };
  // Comes before mayLookUp so that a malformed question costs no lookup, and ensures `hub` has a
  // value before it is dereferenced.
  if (!name.is_string() || !Handles::goodName(name.get<std::string>()) || !hub || _policy.isSelfUrl(*hub)) {
    return none(std::nullopt);
  }
  if (!mayLookUp(account)) {
    FedJson answer = FedJson::object();
    answer["dir"] = "err";
    answer["about"] = "whois";
    answer["at"] = at;
    answer["err"] = kTooManyLookups;
    return sender(answer);
  }
  auto ask = std::make_shared<DirAsk>();
  ask->name = tidy;
  ask->askedAt = _loop.nowMs();
  const std::string source = "relay:u:" + *hub;
  // Holds `this`, so the Directory must outlive every ask still waiting. It must be set before
  // askAt, which may send the ask straight away.
  ask->then = [this, none, sender, tidy, at, source](const FedJson& reply) {
    const auto noneTrue = reply.find("none");
    const std::string* id = stringAt(reply, "id");
    const std::string* key = stringAt(reply, "key");
    // A reply without a string id and key counts as none, whether or not it says so.
    if ((noneTrue != reply.end() && noneTrue->is_boolean() && noneTrue->get<bool>()) || !id || !key) {
      const std::string* why = stringAt(reply, "why");
      return none(why ? std::optional<std::string_view>(*why) : std::nullopt);
    }
    auto keyBytes = bytesOfBase64(*key);
    // The id must be the one derived from the key, so a hub cannot pair an account with a key that
    // is not its own. A mismatch is answered as none, without a why.
    if (!keyBytes || !P256::isKey(*keyBytes) || identityIdOf(*keyBytes) != *id) return none(std::nullopt);
    FedJson answer = FedJson::object();
    answer["dir"] = "whois";
    answer["name"] = tidy;
    answer["at"] = at;
    answer["id"] = *id;
    answer["key"] = *key;
    auto home = reply.find("home");
    // The home is passed on only if it names the same id and key as the reply and _gifts keeps it;
    // otherwise the member still gets id and key without it. What is sent is the copy in _homes,
    // not the hub's text.
    if (home != reply.end() && home->is_object() && stringAt(*home, "a") && *stringAt(*home, "a") == *id &&
        stringAt(*home, "k") && *stringAt(*home, "k") == *key &&
        recordKept(_gifts.take(*home, source, false, kAnswerRecordsPerHour, ""))) {
      if (auto held = _homes.of(*id)) answer["home"] = held->toJson();
    }
    sender(answer);
  };
  // A returned word means the ask was not queued and its callback will not run, so the member is
  // answered here, and only once.
  if (auto why = _links.askAt(*hub, account, place, ask)) none(*why);
}

std::optional<FedJson> Directory::fromRelay(std::int64_t number, const FedJson& request) {
  const std::string* dir = stringAt(request, "dir");
  // These four kinds all get the same error, with `number` returned as "q" so the asker can match
  // it: a claim numbered 5 gets "q" 5 and "about" "claim". Other kinds get no answer.
  if (!dir || (*dir != "claim" && *dir != "release" && *dir != "name" && *dir != "whois")) return std::nullopt;
  FedJson inner = FedJson::object();
  inner["dir"] = "err";
  inner["about"] = *dir;
  inner["err"] = kNoUsernames;
  FedJson answer = FedJson::object();
  answer["fed"] = "dir";
  answer["q"] = number;
  answer["ans"] = std::move(inner);
  return answer;
}

void Directory::purge(std::int64_t now) {
  // Uses the same window as mayLookUp; a shorter one would drop running counts and give members
  // fresh lookups early.
  _lookups.eraseIf([now](const std::string&, const FixedCount& c) { return c.over(now, kLookupWindowMs); });
}

}  // namespace talvo_relay
