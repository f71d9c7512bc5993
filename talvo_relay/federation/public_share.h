#pragma once
// The public share on relay links: the offer in the relay hello, the hub's
// verdict, which messages of a link go to the public side, the requests
// the store answers, and the watch on a silent public link. A link's share
// state lives on the link (`publicState`, `usesPublic`, `publicWaits`); the
// links hand over what a link hears and hears of its loss. One per
// federation's links; everything runs on the relay loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

class PublicBook;
class PublicStore;

class PublicShare {
 public:
  // A public link silent this long is closed "silent"; the via hub is then
  // dialled again.
  static constexpr std::int64_t kSilentMs = 90'000;

  // `store` answers the hub's requests (none when the relay host made no
  // store); `book` watches the shares of the relays this one used.
  PublicShare(Loop& loop, const FedConfig& config, PublicStore* store, PublicBook& book, LinkSide& links)
      : _loop(loop), _config(config), _store(store), _book(book), _links(links) {}

  bool shares() const;
  // Does the hello to `url` offer this relay's share?
  bool offers(const std::string& url) const;
  // The share state a hub reported in its hello or a "public" message.
  static void heard(RelayLink& link, const FedJson& map);
  // Does a message on a public link go to the public side?
  static bool frame(const RelayLink& link, const FedJson& message);
  void said(const std::shared_ptr<RelayLink>& link, const FedJson& message);
  bool carriesSecondHop(const std::string& from, const std::string& to) const;
  void tick(std::int64_t now);
  // A lost link's share: a relay whose share it used is marked down, and
  // its questions still waiting hear nothing.
  void lost(RelayLink& link);

 private:
  Loop& _loop;
  const FedConfig& _config;
  PublicStore* _store;
  PublicBook& _book;
  LinkSide& _links;
};

}  // namespace talvo_relay
