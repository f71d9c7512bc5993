#pragma once
// Directory questions: members post and read back their own home records
// and ask who holds a username at another hub; other relays' dir questions
// are answered here. A question for another hub is handed to what sends
// questions (DirQuestions), which keeps it on its peer until a link opens;
// the links then keep it on the link until it is answered, 8 s pass or the
// link is lost. One per federation's links; everything runs on the relay
// loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/recent_map.h"

namespace talvo_relay {

class HomeBook;
class LinkPolicy;
class RecordGifts;

// What hears the answers to a member's directory request, one message each.
using DirSender = std::function<void(const FedJson&)>;

// One whois or dir question for another relay's hub; answered exactly once
// (by that hub, or by this relay with {"none": true, ...}).
struct DirAsk {
  std::string name;
  std::optional<FedJson> said;  // a dir request; none for a whois question
  std::int64_t askedAt = 0;
  bool sent = false;
  bool answered = false;
  std::function<void(const FedJson&)> then;
  void answer(const FedJson& reply);
};
using DirAskPtr = std::shared_ptr<DirAsk>;

// What the directory asks of what sends its questions to other hubs.
class DirectoryLinks {
 public:
  // Sends a member's question to the hub at `hub`: the "why" word when it
  // cannot go ("off", "down", "busy", "refused"), else nothing and it waits.
  virtual std::optional<std::string_view> askAt(const std::string& hub, const std::string& account,
                                                const std::string& place, const DirAskPtr& ask) = 0;

 protected:
  ~DirectoryLinks() = default;
};

class Directory {
 public:
  static constexpr std::int64_t kLookupsPerHour = 120;
  static constexpr std::size_t kMostLookups = 50'000;

  // Records members post and the ones answers carry go to `gifts`.
  Directory(Loop& loop, HomeBook& homes, const LinkPolicy& policy, RecordGifts& gifts, DirectoryLinks& links)
      : _loop(loop), _homes(homes), _policy(policy), _gifts(gifts), _links(links) {}

  // Directory requests of members: the hub hands over what `takes` accepts.
  static bool takes(const FedJson& request);
  void said(const std::string& account, const FedJson& request, const DirSender& sender,
            const std::string& place);
  // The answer to another relay's dir question number `number`, or nothing
  // for one not asked of a relay.
  static std::optional<FedJson> fromRelay(std::int64_t number, const FedJson& request);
  // The canonical hub URL of a host name and optional port, or nothing.
  static std::optional<std::string> hubAt(std::string_view text);

  // Answers every question of the list not yet answered and empties it.
  static void answerAll(std::vector<DirAskPtr>& asks, const FedJson& reply);
  static FedJson noneWhy(std::optional<std::string_view> why);

  // Lets go of members' lookup counts whose hour has run out.
  void purge(std::int64_t now);

 private:
  void whois(const std::string& account, const FedJson& request, const DirSender& sender,
             const std::string& place);
  bool mayLookUp(const std::string& account);

  Loop& _loop;
  HomeBook& _homes;
  const LinkPolicy& _policy;
  RecordGifts& _gifts;
  DirectoryLinks& _links;
  RecentMap<FixedCount> _lookups{kMostLookups};
};

}  // namespace talvo_relay
