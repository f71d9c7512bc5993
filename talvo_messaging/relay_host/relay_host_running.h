#pragma once
// The pieces of one running relay, in the order they are made; the host
// drops them in reverse.

#include <memory>

#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_relay/federation/circle_store.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/public_store.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_messaging {

struct RunningRelay {
  std::unique_ptr<talvo_relay::Traffic> traffic;
  std::unique_ptr<talvo_relay::HomeBook> homes;
  std::unique_ptr<talvo_relay::Federation> federation;
  // The federation keeps pointers to these: dropped after it.
  std::unique_ptr<talvo_relay::CircleStore> circleStore;
  std::unique_ptr<talvo_relay::PublicStore> publicStore;
  std::unique_ptr<talvo_relay::WireBudget> budget;
  std::unique_ptr<talvo_relay::Hub> hub;
  bool hubStarted = false;
  std::unique_ptr<talvo_relay::Files> files;
  bool filesStarted = false;
};

}  // namespace talvo_messaging
