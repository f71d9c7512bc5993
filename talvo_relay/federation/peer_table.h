#pragma once
// The relays this one wants to reach, by hub URL ("u:" and the URL) or
// relay id ("r:" and the id): at most 16, the least recently used idle one
// making room; the open link that serves each; and the hubs given up on for
// a while. One per federation's links; everything runs on the relay loop.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/recent_map.h"
#include "talvo_relay/federation/relay_link.h"

namespace talvo_relay {

class LinkPolicy;
class Loop;

class PeerTable {
 public:
  using PeerPtr = std::shared_ptr<RelayPeer>;
  using LinkPtr = std::shared_ptr<RelayLink>;

  static constexpr std::size_t kMaxPeers = 16;

  // `links` are the open links, kept by the federation's links; the via
  // hub's peer never makes room.
  PeerTable(const FedConfig& config, Loop& loop, const LinkPolicy& policy, const std::vector<LinkPtr>& links)
      : _config(config), _loop(loop), _policy(policy), _links(links) {}

  PeerPtr of(const std::string& key) const;
  // Made when missing; nothing when the table is full of busy peers.
  PeerPtr at(const std::string& url);
  PeerPtr named(const std::string& relay);
  // The open link a peer's packets go over: dialled to its URL, or standing
  // for its relay id.
  LinkPtr linkFor(const RelayPeer& peer) const;
  bool refusedNow(const RelayPeer& peer) const;
  // A hub given up on, until its time runs out.
  bool deadNow(const std::string& url) const;
  void giveUpOn(const std::string& url, std::int64_t until) { _gaveUp.put(url, until); }
  void erase(const std::string& key) { _peers.erase(key); }
  const std::map<std::string, PeerPtr>& all() const { return _peers; }
  std::size_t size() const { return _peers.size(); }
  // Lets go of directory questions already answered.
  void dropAnswered();
  void purge(std::int64_t now);

 private:
  PeerPtr make(const std::string& key, std::optional<std::string> relay, std::optional<std::string> url);

  const FedConfig& _config;
  Loop& _loop;
  const LinkPolicy& _policy;
  const std::vector<LinkPtr>& _links;
  std::map<std::string, PeerPtr> _peers;
  RecentMap<std::int64_t> _gaveUp{1024};
};

}  // namespace talvo_relay
