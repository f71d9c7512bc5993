// Feeds arbitrary bytes to the frame guard whole and in the chunks the first
// input bytes choose (these through the pass that lends chunks back); the
// results must agree, and what passes must parse in the protocol layer the
// same way whichever chunking produced it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/ws_protocol.h"

using namespace talvo_relay;

namespace {

struct Run {
  Bytes out;
  std::optional<std::string> reason;
};

// `lent`: through the pass that hands the chunk itself back where it can,
// with one scratch buffer for every call.
Run feed(std::int64_t limit, ByteView data, const std::vector<std::size_t>& cuts, bool lent = false) {
  FrameGuard g(limit);
  Run r;
  Bytes scratch;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? std::min(cuts[i], data.size()) : data.size();
    if (end < at) end = at;
    const ByteView chunk = data.subspan(at, end - at);
    at = end;
    if (lent) {
      auto o = g.pass(chunk, scratch);
      if (!o) break;
      r.out.insert(r.out.end(), o->begin(), o->end());
      continue;
    }
    auto o = g.pass(chunk);
    if (!o) break;
    r.out.insert(r.out.end(), o->begin(), o->end());
  }
  r.reason = g.reason();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool client = data[0] & 1;
  const std::int64_t limit = client ? FrameGuard::kClientLimit : FrameGuard::kServerLimit;
  const std::size_t step = 1 + data[1] % 17;
  ByteView input(data + 2, size - 2);

  std::vector<std::size_t> cuts;
  for (std::size_t i = step; i < input.size(); i += step) cuts.push_back(i);
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);

  const Run whole = feed(limit, input, {});
  const Run chunked = feed(limit, input, cuts, true);
  const Run fine = feed(limit, input, everyByte);
  if (whole.reason != chunked.reason || whole.reason != fine.reason) std::abort();
  if (!whole.reason && (whole.out != chunked.out || whole.out != fine.out)) std::abort();
  // Chunked output never hands on more than byte-by-byte feeding does.
  if (chunked.out.size() > fine.out.size() || !std::equal(chunked.out.begin(), chunked.out.end(), fine.out.begin())) {
    std::abort();
  }
  // Whatever passed is a frame stream the protocol layer reads without
  // depending on how it arrived.
  WsReader a(client ? WsRole::client : WsRole::server);
  WsReader b(client ? WsRole::client : WsRole::server);
  std::vector<WsEvent> ea, eb;
  a.feed(fine.out, ea);
  for (std::size_t i = 0; i < fine.out.size(); i += step) {
    b.feed(ByteView(fine.out).subspan(i, std::min(step, fine.out.size() - i)), eb);
  }
  if (ea.size() != eb.size()) std::abort();
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].kind != eb[i].kind || ea[i].data != eb[i].data || ea[i].code != eb[i].code) std::abort();
  }
  return 0;
}
