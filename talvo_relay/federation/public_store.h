#pragma once
// The relay's share of disk for everyone: chunks that the via hub asks it to
// keep (public/<room>/<hash> in the relay folder, or in memory without a
// folder), and history and held frames kept for members in memory, all
// within one byte quota. The via hub's requests arrive on the public link;
// `answer` gives the "chunk-ans" for each.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/federation/fed_json.h"

namespace talvo_relay {

namespace public_limits {
inline constexpr std::size_t kChunk = 2'097'152;
inline constexpr std::size_t kFrame = 131'072;
inline constexpr std::size_t kCopiesAnswer = 786'432;
inline constexpr std::int64_t kCopyDays = 30;
// Bytes the store may keep in memory (held and history copies, and chunks
// when it has no folder), whatever the disk quota allows.
inline constexpr std::int64_t kMemory = 64 * 1024 * 1024;
// What one copy (or chunk kept in memory) costs beyond its bytes, so that
// empty frames and tiny chunks cannot pile up without bound.
inline constexpr std::int64_t kCopyOverhead = 256;
}  // namespace public_limits

class PublicStore {
 public:
  // Counts the chunk files under `folder` (made when missing) and clears
  // away ".part" files a killed write left. Throws std::runtime_error when
  // the folder cannot be made or listed, or a chunk file measured.
  PublicStore(Loop& clock, std::int64_t quota, std::optional<std::filesystem::path> folder, FileIo& io,
              std::int64_t memoryCap = public_limits::kMemory);

  // The "chunk-ans" for one of the seven request kinds with an integer
  // "id"; nothing for anything else, or when a chunk file could not be
  // written.
  std::optional<FedJson> answer(const FedJson& request);

  // Whether `t` names one of the seven request kinds.
  static bool isRequest(std::string_view t);

  std::int64_t quota() const { return _quota; }
  std::int64_t used() const { return _used; }
  std::int64_t inMemory() const { return _memory; }
  std::size_t chunks() const { return _sizes.size(); }
  std::size_t copies() const { return _copies.size(); }
  const std::optional<std::filesystem::path>& folder() const { return _folder; }

 private:
  struct Copy {
    std::int64_t at = 0;
    std::string name;
    std::int64_t size = 0;
  };
  struct Held {
    std::int64_t at = 0;
    Bytes frame;
  };

  std::int64_t left() const { return _quota - _used > 0 ? _quota - _used : 0; }
  std::optional<FedJson> chunkPut(FedJson out, const std::string& room, const FedJson& request);
  FedJson chunkGet(FedJson out, const std::string& room, const FedJson& request);
  FedJson copyPut(FedJson out, const std::string& name, const FedJson& request);
  FedJson copiesGet(FedJson out, const FedJson& request);
  bool write(const std::string& name, const std::string& room, const std::string& hash, const Bytes& bytes);
  std::optional<Bytes> read(const std::string& name, const std::string& room, const std::string& hash);
  void remove(const std::string& name, const std::string& room, const std::string& hash);
  void sweep();
  void dropOldestCopy();

  Loop& _clock;
  std::int64_t _quota;
  std::optional<std::filesystem::path> _folder;
  FileIo& _io;
  std::int64_t _memoryCap;
  std::int64_t _used = 0;
  // Bytes in memory, copies counted with their overhead.
  std::int64_t _memory = 0;
  std::unordered_map<std::string, std::int64_t> _sizes;
  std::unordered_map<std::string, Bytes> _memoryChunks;
  std::unordered_map<std::string, std::deque<Held>> _held;
  std::deque<Copy> _copies;
  bool _writeFailing = false;
};

}  // namespace talvo_relay
