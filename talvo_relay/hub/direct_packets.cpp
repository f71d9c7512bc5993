// Direct packets (to one account) given live, passed to the federation, or
// held; direct packets that other relays deliver.

#include "talvo_relay/hub/direct_packets.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string_view>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/hub_doors.h"
#include "talvo_relay/federation/moves.h"
#include "talvo_relay/hub/held_mail.h"
#include "talvo_relay/hub/hub_frames.h"
#include "talvo_relay/hub/hub_presence.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/hub_tell.h"

namespace talvo_relay {

using namespace hub_frames;

namespace {

// type, sender (16)
constexpr std::size_t kOutHeader = 17;

// The answer to a direct packet given or held, as `ack` dumps it, built
// without a JSON value: the one answer every packet gets.
class AckText {
 public:
  AckText(std::uint32_t seq, bool here) {
    constexpr std::string_view head = R"({"ack":)";
    char* at = std::copy(head.begin(), head.end(), _text.data());
    at = std::to_chars(at, _text.data() + _text.size(), seq).ptr;
    const std::string_view tail = here ? R"(,"here":true})" : R"(,"here":false})";
    at = std::copy(tail.begin(), tail.end(), at);
    _length = static_cast<std::size_t>(at - _text.data());
  }
  std::string_view view() const { return {_text.data(), _length}; }

 private:
  std::array<char, 48> _text{};
  std::size_t _length = 0;
};

void tellAck(HubSocket& socket, std::uint32_t seq, bool here) {
  if (socket.isOpen()) socket.addText(AckText(seq, here).view());
}

HubJson ack(std::uint32_t seq, bool here) {
  HubJson o = HubJson::object();
  o["ack"] = seq;
  o["here"] = here;
  return o;
}

HubJson nak(std::uint32_t seq, const std::string& err) {
  HubJson o = HubJson::object();
  o["nak"] = seq;
  o["err"] = err;
  return o;
}

Bytes directFrame(const std::string& from, ByteView payload) {
  Bytes frame;
  frame.reserve(kOutHeader + payload.size());
  frame.push_back(kDirect);
  Bytes id = bytesOfHex(from).value_or(Bytes(16, 0));
  frame.insert(frame.end(), id.begin(), id.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

DirectPackets::DirectPackets(DirectPass& federation, const Moves& moves, HeldMail& held, const HubPresence& presence,
                             const Ends& ends)
    : _federation(federation), _moves(moves), _held(held), _presence(presence), _ends(ends) {}

bool DirectPackets::fedOff() const { return _federation.config().mode == FedMode::off; }

HubJson DirectPackets::passAnswer(std::uint32_t seq, std::optional<bool> here, const std::optional<std::string>& err) {
  if (err) return nak(seq, *err);
  HubJson o = ack(seq, here.value_or(false));
  o["fed"] = true;
  if (!here) o["waiting"] = true;
  return o;
}

void DirectPackets::direct(const EndPtr& end, Bytes bytes) {
  const bool quiet = bytes[0] == kQuietDirect;
  const std::uint32_t seq = (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                            (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]};
  // The recipient's id in a buffer that keeps its capacity: no string is
  // made per packet.
  _directTo.resize(32);
  putLowerHex(_directTo.data(), ByteView(bytes.data() + 5, 16));
  const std::string& to = _directTo;
  HubSocket& socket = *end->socket;

  if (_moves.retired(to)) {
    tell(socket, nak(seq, "moved"));
    toldMoved(*end, to);
    return;
  }

  // The outgoing frame is built in place: type (8 stays for a quiet one, so
  // the log knows it), sender, payload. It is the one buffer every
  // recipient, the log and the store share.
  const bool own = to == end->account;
  const Bytes& sender = end->accountId;
  if (sender.size() != 16) return;
  bytes[0] = quiet ? kQuietDirect : kDirect;
  std::copy(sender.begin(), sender.end(), bytes.begin() + 1);
  bytes.erase(bytes.begin() + kOutHeader, bytes.begin() + kDirectHeader);

  std::optional<std::string> byDevice;
  if (own && !end->device.empty()) byDevice = end->device;
  auto frame = std::make_shared<const Bytes>(std::move(bytes));
  const auto* ends = _ends.find(to);
  // Present here, with no window free: held here, never passed on.
  const bool present = ends && std::any_of(ends->begin(), ends->end(), [&](const EndPtr& e) {
    return e != end && e->socket->isOpen();
  });
  if (present && giveLive(*ends, end.get(), frame, byDevice)) {
    // Answered once its letters are written: an invisible account is
    // answered for as an absent one.
    const bool here = own || _presence.shown(to);
    _held.whenWritten([alive = _alive.watch(), weak = std::weak_ptr<HubEnd>(end), seq, here](bool ok) {
      auto sending = weak.lock();
      if (alive.gone() || !sending) return;
      if (ok) {
        tellAck(*sending->socket, seq, here);
      } else if (sending->socket->isOpen()) {
        tell(*sending->socket, nak(seq, "full"));
      }
    });
    return;
  }

  if (!own && !present && !fedOff()) {
    auto payload = std::make_shared<const Bytes>(frame->begin() + kOutHeader, frame->end());
    std::weak_ptr<HubEnd> weak = end;
    Alive::Watch alive = _alive.watch();
    auto answered = std::make_shared<bool>(false);
    auto done = [this, weak, alive, answered, seq, to = std::string(to)](std::optional<bool> here, std::optional<std::string> err) {
      if (*answered || alive.gone()) return;
      *answered = true;
      auto sending = weak.lock();
      if (!sending) return;
      tell(*sending->socket, passAnswer(seq, here, err));
      if (err && *err == "moved") toldMoved(*sending, to);
    };
    if (_federation.pass(to, end->account, std::move(payload), std::move(done), end->place)) return;
  }

  // "Held" is said once the frame is on disk (when the hub keeps a store).
  std::weak_ptr<HubEnd> weak = end;
  auto answer = [this, alive = _alive.watch(), weak, seq](bool held) {
    if (alive.gone()) return;
    if (auto sending = weak.lock(); sending && sending->socket->isOpen())
      tell(*sending->socket, held ? ack(seq, false) : nak(seq, "full"));
  };
  if (!_held.hold(std::string(to), std::move(frame), std::move(byDevice), answer))
    tell(socket, nak(seq, "full"));
}

void DirectPackets::deliver(const std::string& to, const std::string& from, ByteView payload,
                  std::function<void(std::optional<bool>)> done) {
  if (!isLowerHex(to, 32) || !isLowerHex(from, 32) || payload.empty() || payload.size() > kMaxBinary ||
      _moves.retired(to) || _moves.retired(from)) {
    return done(std::nullopt);
  }
  auto frame = std::make_shared<const Bytes>(directFrame(from, payload));
  if (auto* ends = _ends.find(to); ends && giveLive(*ends, nullptr, frame, std::nullopt)) {
    // An invisible account is answered as an absent one: held.
    _held.whenWritten([alive = _alive.watch(), here = _presence.shown(to), done = std::move(done)](bool ok) {
      if (!alive.gone()) done(ok ? std::optional<bool>(here) : std::nullopt);
    });
    return;
  }
  // Held is said once the frame is on disk, as for a member's own packet.
  auto once = std::make_shared<FederationHost::Delivered>(std::move(done));
  auto heldDone = [once](bool held) {
    if (auto d = std::exchange(*once, nullptr)) d(held ? std::optional<bool>(false) : std::nullopt);
  };
  if (!_held.hold(to, frame, std::nullopt, heldDone)) {
    if (auto d = std::exchange(*once, nullptr)) d(std::nullopt);
  }
}

bool DirectPackets::giveLive(const std::vector<EndPtr>& ends, const HubEnd* sender, const SharedBytes& frame,
                             const std::optional<std::string>& byDevice) {
  // A snapshot: a send that cuts a socket over its bounds may end it at
  // once. One recipient (the usual case) needs no list of its own.
  EndPtr one;
  std::vector<EndPtr> many;
  std::span<const EndPtr> recipients;
  if (ends.size() == 1) {
    one = ends.front();
    recipients = {&one, 1};
  } else {
    many = ends;
    recipients = many;
  }
  bool given = false;
  for (const auto& recipient : recipients) {
    if (recipient.get() == sender || !recipient->socket->isOpen()) continue;
    if (_held.give(*recipient, frame, byDevice)) given = true;
  }
  return given;
}

// An end is told each moved id's statement at most once.
void DirectPackets::toldMoved(HubEnd& end, const std::string& id) {
  if (!end.toldMoved.insert(id).second) return;
  if (auto statement = _moves.statementOf(id)) {
    HubJson o = HubJson::object();
    o["moved"] = id;
    o["move"] = *statement;
    end.send(o);
  }
}

}  // namespace talvo_relay
