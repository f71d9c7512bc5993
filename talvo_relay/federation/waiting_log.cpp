/*
 * Keeps an append-only file of JSON lines in step with in-memory counts of its live bytes. Loading
 * replays the file and rebuilds those counts; after that, set and delete lines go through one
 * append routine, and a rewrite replaces the whole file with the live entries. Counts for new
 * entries change only once their write has succeeded. A blocked log refuses appends and rewrites
 * alike.
 */
#include "talvo_relay/federation/waiting_log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "talvo_relay/base/log.h"
#include "talvo_relay/store/utf8.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

// JSON escapes line breaks inside strings, so an entry stays on one line. Invalid UTF-8 is
// replaced, where the strict handler would throw.
std::string WaitingLog::lineOf(const Entry& entry) {
  KeptJson line = KeptJson::object();
  line["s"] = entry.first;
  line["x"] = entry.second;
  return line.dump(-1, ' ', false, KeptJson::error_handler_t::replace) + "\n";
}

// A missing file gives an empty map. Any other negative size, or one above the cap, skips the read
// and is handled as unreadable.
KeptMap WaitingLog::load() {
  KeptMap map;
  const std::int64_t size = _io.sizeOf(_file);
  if (size == -ENOENT || size == -ENOTDIR) return map;
  std::optional<std::string> text;
  if (size >= 0 && static_cast<std::uint64_t>(size) <= KeptLog::kMostBytes) text = readWholeFile(_file, _io);
  if (!text || !isValidUtf8(*text)) {
    // Kept as it is: the next write would destroy it.
    auto bad = moveAside(_file, _io);
    logf("relay: %s could not be read%s%s", _file.c_str(), bad ? "; kept as " : "", bad ? bad->c_str() : "");
    _io.reportDamage({.what = _file.filename().string(),
                      .file = _file,
                      .bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                      .keptAs = bad});
    // Without the move the file still holds it: nothing may be appended
    // after what could not be read, and a rewrite would destroy it.
    if (!bad) _blocked = true;
    return map;
  }
  const KeptLog::Replayed r = KeptLog::replay(*text, map);
  if (r.damaged()) {
    auto copy = copyAside(_file, *text, _io);
    _io.reportDamage({.what = _file.filename().string(), .file = _file, .bytes = r.droppedBytes, .keptAs = copy});
    logf("relay: %s: %llu damaged lines left out%s%s", _file.c_str(),
         static_cast<unsigned long long>(r.notJson + r.badShape), copy ? "; a copy is kept as " : "",
         copy ? copy->c_str() : "");
  }
  // Counts the whole file, dead and damaged lines included, since loading leaves them in place.
  _fileBytes = static_cast<std::int64_t>(text->size());
  _needsBreak = !text->empty() && text->back() != '\n';
  for (const auto& entry : map) {
    const auto bytes = static_cast<std::int64_t>(lineOf(entry).size());
    _lines[entry.first] = bytes;
    _liveBytes += bytes;
    // Numbering resumes above the highest live numeric key: with "1" and "3" left, the next is
    // "4". A key that is not wholly a number is passed over.
    std::uint64_t n = 0;
    const char* end = entry.first.data() + entry.first.size();
    if (auto [p, ec] = std::from_chars(entry.first.data(), end, n); ec == std::errc() && p == end) {
      _next = std::max(_next, n + 1);
    }
  }
  return map;
}

bool WaitingLog::append(std::string text) {
  if (_blocked) return false;
  // Ends a torn line first, so that only that line is lost and not the new one too.
  if (_needsBreak) text.insert(text.begin(), '\n');
  const int err = _io.append(_file, text, false);
  if (err != 0) {
    // Part of it may be there, without its line end.
    _needsBreak = true;
    logf("relay: %s could not be written (%s)", _file.c_str(), std::strerror(err));
    return false;
  }
  _needsBreak = false;
  _fileBytes += static_cast<std::int64_t>(text.size());
  return true;
}

// All the lines go out in one append, and the counts stay untouched if it fails. An empty list
// succeeds without writing.
bool WaitingLog::keep(const std::vector<Entry>& entries) {
  std::string text;
  std::vector<std::int64_t> sizes;
  for (const auto& entry : entries) {
    std::string line = lineOf(entry);
    sizes.push_back(static_cast<std::int64_t>(line.size()));
    text += line;
  }
  if (text.empty()) return true;
  if (!append(std::move(text))) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto [it, fresh] = _lines.try_emplace(entries[i].first, 0);
    // A key kept again replaces its old length: 100 bytes, then 120, adds 20.
    _liveBytes += sizes[i] - it->second;
    it->second = sizes[i];
  }
  return true;
}

void WaitingLog::forget(const std::string& key) {
  auto it = _lines.find(key);
  if (it == _lines.end()) return;
  // Fewer live bytes bring the rewrite nearer: with 3,000 live it is due once the file passes
  // 1,054,576.
  _liveBytes -= it->second;
  _lines.erase(it);
  KeptJson line = KeptJson::object();
  line["d"] = key;
  // Not written: the packet would come back at a restart; the rewrite
  // leaves it out.
  if (!append(line.dump(-1, ' ', false, KeptJson::error_handler_t::replace) + "\n")) _due = true;
}

// The list must be complete, as an entry missing from it is gone from the file. New counts are
// built aside, so a failed write leaves the old ones and a pending rewrite standing.
void WaitingLog::rewrite(const std::vector<Entry>& live) {
  if (_blocked) return;
  std::string text;
  std::unordered_map<std::string, std::int64_t> lines;
  std::int64_t liveBytes = 0;
  for (const auto& entry : live) {
    std::string line = lineOf(entry);
    lines[entry.first] = static_cast<std::int64_t>(line.size());
    liveBytes += static_cast<std::int64_t>(line.size());
    text += line;
  }
  try {
    writeWholeFile(_file, text, {.secret = true, .io = &_io});
  } catch (const std::exception& e) {
    logf("relay: %s could not be rewritten (%s)", _file.c_str(), e.what());
    return;
  }
  _lines = std::move(lines);
  _liveBytes = liveBytes;
  _fileBytes = static_cast<std::int64_t>(text.size());
  _needsBreak = false;
  _due = false;
}

}  // namespace talvo_relay
