#pragma once
// Direct packets (to one account): given live to the recipient's open ends,
// passed to the federation, or held; and those that other relays deliver.
// The hub owns it and hands it the direct frames its members send.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/ordered_map.h"

namespace talvo_relay {

class DirectPass;
class HeldMail;
class HubPresence;
class Moves;

class DirectPackets {
 public:
  using EndPtr = std::shared_ptr<HubEnd>;
  using Ends = OrderedMap<std::string, std::vector<EndPtr>>;

  // All outlive it: they are the hub's; `ends` is its table of live member
  // ends per account.
  DirectPackets(DirectPass& federation, const Moves& moves, HeldMail& held, const HubPresence& presence,
                const Ends& ends);
  DirectPackets(const DirectPackets&) = delete;
  DirectPackets& operator=(const DirectPackets&) = delete;

  // A direct packet (type 1 or 8, with its seq and recipient) from an
  // admitted end; answered to the end.
  void direct(const EndPtr& end, Bytes bytes);
  // A direct packet that another relay brings: true given, false held,
  // nothing refused.
  void deliver(const std::string& to, const std::string& from, ByteView payload,
               std::function<void(std::optional<bool>)> done);

  // The answer to a direct packet the federation took, once it reports:
  // (here, error word).
  static HubJson passAnswer(std::uint32_t seq, std::optional<bool> here, const std::optional<std::string>& err);

 private:
  // Gives a direct frame (type 1) to an open end of its recipient; should
  // the end's socket end before the peer has it, it is held again for that
  // end (as type 8 when `quiet`; for its device alone when `shared`, that
  // is, other ends of the account were given it too).
  // Gives `frame` live to every open end of the account but `sender`: a
  // letter for each device whose window has room. Whether any took it.
  bool giveLive(const std::vector<EndPtr>& ends, const HubEnd* sender, const SharedBytes& frame,
                const std::optional<std::string>& byDevice);
  void toldMoved(HubEnd& end, const std::string& id);
  bool fedOff() const;

  DirectPass& _federation;
  const Moves& _moves;
  HeldMail& _held;
  const HubPresence& _presence;
  const Ends& _ends;
  // The recipient id of the direct packet being dispatched, in hex.
  std::string _directTo;
  Alive _alive;
};

}  // namespace talvo_relay
