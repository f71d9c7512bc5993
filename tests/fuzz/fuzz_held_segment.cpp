// Feeds arbitrary bytes to the held store as segment files (a new file at
// each of the store's marks after the first byte). Replay takes the good
// frames up to the first bad one and says what it dropped; every item it
// gives back is written again by the store's encoder and read back the same;
// a load of the files gives back exactly the last item of each number that
// replay met, drops applied, in ascending order. The corpus starts with
// segments the store itself wrote.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/store/held_store.h"
#include "tests/fuzz/store_fuzz_test_util.h"

using namespace talvo_relay;
namespace fs = std::filesystem;

namespace {

bool same(const StoredHeld& a, const StoredHeld& b) {
  return a.seq == b.seq && a.time == b.time && a.to == b.to && a.byDevice == b.byDevice && a.room == b.room &&
         a.tag == b.tag && a.bytes == b.bytes;
}

void writeFile(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<std::uint8_t> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string segName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%08d.log", n);
  return name;
}

// The pieces of the input, each beginning at one of the store's marks.
std::vector<ByteView> pieces(ByteView input) {
  std::vector<ByteView> out;
  std::size_t from = 0;
  for (std::size_t i = 1; i + 8 <= input.size(); ++i) {
    if (std::memcmp(input.data() + i, HeldStore::kMagic, 8) != 0) continue;
    out.push_back(input.subspan(from, i - from));
    from = i;
  }
  out.push_back(input.subspan(from));
  return out;
}

}  // namespace

// Segments written by the store: mail with and without a device, kept items
// of both room forms, drops, and a compaction's copies across two segments.
void talvo_fuzz::seedCorpus(const fs::path& corpus) {
  const fs::path dir = talvo_fuzz::scratch() / "seed";
  fs::remove_all(dir);
  ManualLoop loop;
  const std::string to = "0123456789abcdef0123456789abcdef", room = "fedcba9876543210fedcba9876543210";
  auto bytes = [](std::size_t n, std::uint8_t fill) { return std::make_shared<const Bytes>(n, fill); };
  {
    HeldStore store(loop, dir, realFileIo(), talvo_fuzz::worker());
    store.load();
    store.addMail(to, 1'750'000'000'123, std::string("phone \xF0\x9F\x93\xB1"), bytes(40, 'a'));
    store.addMail(to, 5, std::nullopt, bytes(0, 0));
    store.addKept("ro:" + room, std::string(64, 'b'), 6, bytes(12, 'c'));
    store.addKept(room, std::string(64, 'd'), 7, bytes(3, 'e'));
    const std::int64_t gone = store.addMail(to, 8, std::string("laptop"), bytes(9, 'f'));
    store.drop(gone);
    store.close(std::nullopt);
  }
  {
    HeldStore store(loop, dir, realFileIo(), talvo_fuzz::worker());
    store.load();
    store.drop(2);
    store.addMail("00000000000000000000000000000001", 9, std::string("x"), bytes(100, 'g'));
    store.close(std::nullopt);
  }
  std::vector<std::uint8_t> all;
  int n = 0;
  for (int seg = 1; seg <= 2; ++seg) {
    const auto one = readFile(dir / segName(seg));
    if (one.empty()) continue;
    writeFile(corpus / ("seed-" + std::to_string(++n)), one.data(), one.size());
    all.insert(all.end(), one.begin(), one.end());
  }
  writeFile(corpus / ("seed-" + std::to_string(++n)), all.data(), all.size());
  fs::remove_all(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The load's lines on damage, kept from stderr.
  LogCapture quiet;
  const ByteView input(data, size);
  const std::vector<ByteView> segments = pieces(input);
  std::map<std::int64_t, StoredHeld> want;
  for (ByteView segment : segments) {
    std::uint64_t taken = 8;
    const auto r = HeldStore::replay(segment, [&](std::int64_t seq, StoredHeld* item, std::uint64_t length) {
      if (seq <= 0) std::abort();
      taken += length;
      if (!item) {
        want.erase(seq);
        return;
      }
      if (item->seq != seq) std::abort();
      // What the encoder writes for it, replay reads back the same.
      if (auto frame = HeldStore::encode(*item)) {
        Bytes again(HeldStore::kMagic, HeldStore::kMagic + 8);
        again.insert(again.end(), frame->begin(), frame->end());
        int seen = 0;
        const auto back = HeldStore::replay(again, [&](std::int64_t s, StoredHeld* copy, std::uint64_t) {
          if (s != seq || !copy || !same(*copy, *item)) std::abort();
          ++seen;
        });
        if (seen != 1 || back.dropped != 0) std::abort();
      }
      want.insert_or_assign(seq, *item);
    });
    if (r.dropped == 0) {
      if (*r.reason != '\0' || (!segment.empty() && taken != segment.size())) std::abort();
    } else {
      if (*r.reason == '\0' || r.at + r.dropped != segment.size()) std::abort();
      if (r.frames > 0 && r.at != taken) std::abort();
    }
  }

  // The same bytes as segment files, loaded by the store.
  const fs::path dir = talvo_fuzz::scratch() / "held";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    writeFile(dir / segName(static_cast<int>(i + 1)), segments[i].data(), segments[i].size());
  }
  ManualLoop loop;
  HeldStore store(loop, dir, realFileIo(), talvo_fuzz::worker());
  const std::vector<StoredHeld> got = store.load();
  if (got.size() != want.size()) std::abort();
  std::size_t i = 0;
  for (const auto& [seq, item] : want) {
    if (!same(got[i++], item)) std::abort();
  }
  return 0;
}
