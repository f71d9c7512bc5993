#pragma once
// Packets for other relays whose senders were told "waiting": the relay has
// promised them, so they are kept in a file in the relay folder until the
// other relay takes them or they are dropped, and a restart (or a kill)
// sends them on. Each line is a set or a delete in the kept logs' form
// (KeptLog::replay reads them), appended with write(2) before the sender's
// answer goes out, so a killed relay loses none of them; a power loss may
// lose the last ones (nothing is synced per line). The file is rewritten
// whole from the live packets once it holds far more than they do. The
// forwarder owns it and runs it on the relay loop.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/store/kept_log.h"

namespace talvo_relay {

class WaitingLog {
 public:
  using Entry = std::pair<std::string, KeptJson>;

  static constexpr std::string_view kFileName = "waiting.json";
  // Dead bytes the file may hold beyond twice its live lines before it is
  // rewritten: a few thousand small packets taken, or a dozen large ones.
  static constexpr std::int64_t kSlackBytes = 1'048'576;

  // Touches nothing on disk; `io` must outlive the log.
  WaitingLog(FileIo& io, std::filesystem::path file) : _io(io), _file(std::move(file)) {}

  // Reads the file; called once, before any change. A file that cannot be
  // read is moved aside ("NAME.bad"); one with damaged lines is copied aside
  // first, since the next rewrite leaves them out.
  KeptMap load();
  // A key no line of the file uses.
  std::string nextKey() { return std::to_string(_next++); }
  // Appends the packets: false when they are not all on the file (a torn
  // line is left out when read).
  bool keep(const std::vector<Entry>& entries);
  void forget(const std::string& key);
  // Whether the file holds enough dead lines to be rewritten.
  bool rewriteDue() const { return _due || _fileBytes > 2 * _liveBytes + kSlackBytes; }
  // Writes the file whole with these entries (the live ones) alone.
  void rewrite(const std::vector<Entry>& live);

  const std::filesystem::path& file() const { return _file; }
  std::size_t size() const { return _lines.size(); }

 private:
  static std::string lineOf(const Entry& entry);
  bool append(std::string text);

  FileIo& _io;
  std::filesystem::path _file;
  // The length of each live key's line, their sum and the file's length.
  std::unordered_map<std::string, std::int64_t> _lines;
  std::int64_t _liveBytes = 0;
  std::int64_t _fileBytes = 0;
  std::uint64_t _next = 1;
  // The file may end in a torn line: the next append starts a new one.
  bool _needsBreak = false;
  // A delete could not be written: rewrite soon.
  bool _due = false;
  // The file could not be read nor moved aside: it is left alone, and
  // nothing is promised.
  bool _blocked = false;
};

}  // namespace talvo_relay
