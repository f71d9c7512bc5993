#include "talvo_relay/store/kept_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"
#include "talvo_relay/store/utf8.h"
#include "talvo_relay/store/whole_file.h"

namespace talvo_relay {

namespace fs = std::filesystem;

// ---- KeptMap ----

KeptMap& KeptMap::operator=(const KeptMap& other) {
  if (this == &other) return *this;
  _items = other._items;
  _index.clear();
  for (auto it = _items.begin(); it != _items.end(); ++it) _index[it->first] = it;
  return *this;
}

void KeptMap::set(const std::string& key, KeptJson value) {
  remove(key);
  _items.emplace_back(key, std::move(value));
  _index[key] = std::prev(_items.end());
}

bool KeptMap::remove(const std::string& key) {
  auto found = _index.find(key);
  if (found == _index.end()) return false;
  _items.erase(found->second);
  _index.erase(found);
  return true;
}

const KeptJson* KeptMap::find(const std::string& key) const {
  auto found = _index.find(key);
  return found == _index.end() ? nullptr : &found->second->second;
}

// ---- KeptOp ----

KeptOp::KeptOp() : _state(std::make_shared<State>()) { _state->done = true; }

KeptOp KeptOp::pending() {
  KeptOp op;
  op._state->done = false;
  return op;
}

void KeptOp::then(Task task) const {
  if (_state->done) {
    task();
  } else {
    _state->waiters.push_back(std::move(task));
  }
}

void KeptOp::finish(std::string_view error) const {
  if (_state->done) return;
  _state->done = true;
  _state->error = error;
  std::vector<Task> waiters = std::move(_state->waiters);
  for (auto& w : waiters) w();
}

// ---- background steps: they touch only their own copies ----

namespace {

std::system_error failure(int err, const char* step, const fs::path& file) {
  return std::system_error(err, std::generic_category(), std::string(step) + " " + file.string());
}

void makeParent(FileIo& io, const fs::path& file) {
  if (!file.has_parent_path()) return;
  if (int err = io.makeFolders(file.parent_path())) throw failure(err, "cannot make", file.parent_path());
}

// Appends text with a flush to disk; throws std::system_error. What a failed
// append got onto the file is cut off again, so the file never keeps part
// of a line that will be written again.
void appendSynced(FileIo& io, const fs::path& file, std::string_view text) {
  makeParent(io, file);
  const std::int64_t before = io.sizeOf(file);
  const int fd = io.open(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) throw failure(-fd, "cannot open", file);
  const char* step = "cannot write";
  int err = io.writeAll(fd, text);
  if (err == 0) {
    step = "cannot sync";
    err = io.sync(fd);
  }
  if (err != 0) {
    io.truncate(fd, std::max<std::int64_t>(before, 0));
    io.close(fd);
    throw failure(err, step, file);
  }
  if (int closed = io.close(fd)) throw failure(closed, "cannot close", file);
  if (before < 0) io.syncFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

void writeWhole(FileIo& io, const fs::path& file, std::string_view text) {
  makeParent(io, file);
  writeWholeFile(file, text, {.secret = true, .io = &io});
}

}  // namespace

struct KeptLog::Job {
  enum class Kind { Append, Whole };
  Kind kind = Kind::Append;
  std::string text;                // what an append or rewrite writes
  std::vector<std::string> lines;  // lines to queue again if the write fails
  std::int64_t count = 0;          // lines written
  bool lead = false;               // an append that starts with a line feed
  KeptOp op = KeptOp::pending();
  // An append may be followed by a compaction, in the same worker task, so
  // that nothing can be written between the two.
  bool compact = false;
  KeptOp compactOp = KeptOp::pending();

  // Results, set on the worker.
  bool ok = false;
  std::string error;
  bool compacted = false;
  std::string compactError;
  std::int64_t result = 0;  // compaction: live entries
  bool endsWithBreak = true;

  std::promise<void> ranPromise;
  std::shared_future<void> ran = ranPromise.get_future().share();
  bool applied = false;

  // Runs on the worker (or on the loop when flushNow has to).
  void run(const fs::path& file, FileIo& io) {
    ok = attempt(error, [&] {
      if (kind == Kind::Append) {
        appendSynced(io, file, text);
      } else {
        writeWhole(io, file, text);
      }
    });
    if (compact) compacted = attempt(compactError, [&] { compactFile(file, io); });
  }

  template <typename F>
  static bool attempt(std::string& error, F&& step) {
    try {
      step();
      return true;
    } catch (const std::exception& e) {
      error = firstLine(e.what());
    } catch (...) {
      error = "unknown error";
    }
    return false;
  }

  void compactFile(const fs::path& file, FileIo& io) {
    const std::int64_t size = io.sizeOf(file);
    if (size == -ENOENT) {
      result = 0;
      return;
    }
    if (size < 0) throw failure(static_cast<int>(-size), "cannot look at", file);
    int err = 0;
    std::optional<std::string> bytes = io.readFile(file, &err);
    if (!bytes) throw failure(err != 0 ? err : EIO, "cannot read", file);
    KeptMap map;
    KeptLog::replay(repairUtf8(*bytes), map);
    std::string out;
    for (const auto& [key, value] : map) {
      out += encodeSet(key, value);
      out += '\n';
    }
    // Lines appended after the read are carried over. Appends are chained
    // behind this step and flushNow waits for it, so nothing of ours can
    // land here; this guards against any other writer.
    const std::int64_t now = io.sizeOf(file);
    if (now > static_cast<std::int64_t>(bytes->size())) {
      std::optional<std::string> again = io.readFile(file);
      if (again && again->size() > bytes->size()) out.append(*again, bytes->size());
    }
    writeWholeFile(file, out, {.secret = true, .io = &io});
    result = static_cast<std::int64_t>(map.size());
    endsWithBreak = out.empty() || out.back() == '\n';
  }
};

// ---- KeptLog ----

KeptLog::KeptLog(Loop& loop, fs::path file, FileIo& io, Worker& worker)
    : _loop(loop),
      _file(std::move(file)),
      _io(io),
      _work(worker, [&loop](std::function<void()> task) { loop.post(std::move(task)); }) {}

KeptLog::~KeptLog() { _work.wait(); }

std::string KeptLog::encodeSet(const std::string& key, const KeptJson& value) {
  KeptJson line = KeptJson::object();
  line["s"] = key;
  line["x"] = value;
  return line.dump(-1, ' ', false, KeptJson::error_handler_t::replace);
}

void KeptLog::complain(std::string_view what, std::string_view error) const {
  logf("relay: %s could not be %.*s (%s)", _file.c_str(), static_cast<int>(what.size()), what.data(),
       firstLine(error).c_str());
}

KeptMap KeptLog::load(const Whole& whole) {
  KeptMap map;
  _lineCount = 0;
  const std::int64_t size = _io.sizeOf(_file);
  if (size == -ENOENT || size == -ENOTDIR) return map;

  // Far longer than the owners' maps ever grow, so a file this long was not
  // written by the log: it is set aside unread rather than read whole.
  std::optional<std::string> text;
  if (size <= static_cast<std::int64_t>(kMostBytes)) text = readWholeFile(_file, _io);
  if (!text || !isValidUtf8(*text)) {
    // Keep what could not be read: the rewrite that follows would destroy it.
    _wholeDue = true;
    if (auto bad = moveAside(_file, _io)) {
      logf("relay: %s could not be read; kept as %s", _file.c_str(), bad->c_str());
      _io.reportDamage({.what = _file.filename().string(),
                        .file = _file,
                        .bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                        .keptAs = bad});
    } else {
      logf("relay: %s could not be read", _file.c_str());
      _oldInPlace = true;
    }
    return map;
  }

  if (whole) {
    std::string_view t = *text;
    auto start = t.find_first_not_of(" \t\r\n");
    t = start == std::string_view::npos ? std::string_view() : t.substr(start);
    if (!t.empty() && t.front() == '{' && text->find("\n{") == std::string::npos) {
      KeptJson legacy = KeptJson::parse(t, nullptr, false);
      if (!legacy.is_discarded() && legacy.is_object() && !legacy.contains("s") && !legacy.contains("d")) {
        try {
          KeptMap converted;
          for (auto& [key, value] : whole(legacy)) converted.set(key, std::move(value));
          map = std::move(converted);
          _wholeDue = true;
          _oldInPlace = true;
          _liveCount = static_cast<std::int64_t>(map.size());
          return map;
        } catch (...) {
          // Read it as lines instead.
        }
      }
    }
  }

  const Replayed r = replay(*text, map);
  if (r.damaged()) {
    // Compaction writes only what replay kept: keep the file as it is first.
    auto copy = copyAside(_file, *text, _io);
    _io.reportDamage({.what = _file.filename().string(), .file = _file, .bytes = r.droppedBytes, .keptAs = copy});
    std::string torn;
    if (r.tornBytes > 0) torn = ", and " + std::to_string(r.tornBytes) + " bytes of a torn last line";
    logf("relay: %s: %llu bytes in %llu lines dropped before its end (%llu not JSON, %llu neither a set nor a "
         "delete)%s; %s",
         _file.c_str(), static_cast<unsigned long long>(r.droppedBytes),
         static_cast<unsigned long long>(r.notJson + r.badShape), static_cast<unsigned long long>(r.notJson),
         static_cast<unsigned long long>(r.badShape), torn.c_str(),
         copy ? ("a copy is kept as " + copy->filename().string()).c_str() : "no copy could be kept");
  } else if (r.tornBytes > 0) {
    logf("relay: %s: %llu bytes of a torn last line dropped (as a crash during a write leaves)", _file.c_str(),
         static_cast<unsigned long long>(r.tornBytes));
  }
  _lineCount = static_cast<std::int64_t>(std::count(text->begin(), text->end(), '\n'));
  _needsBreak = !text->empty() && text->back() != '\n';
  _liveCount = static_cast<std::int64_t>(map.size());
  return map;
}

KeptLog::Replayed KeptLog::replay(std::string_view text, KeptMap& map) {
  Replayed out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of("\r\n", i);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end;
    if (i < text.size()) {
      i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    }
    if (line.empty()) continue;
    // A line that does not read: counted, and skipped.
    auto drop = [&](std::uint64_t& why) {
      if (last) {
        out.tornBytes = line.size();
      } else {
        ++why;
        out.droppedBytes += line.size();
      }
    };
    KeptJson j = KeptJson::parse(line, nullptr, false);
    if (j.is_discarded()) {
      drop(out.notJson);
      continue;
    }
    if (j.is_object()) {
      auto s = j.find("s");
      if (s != j.end() && s->is_string()) {
        auto x = j.find("x");
        map.set(s->get<std::string>(), x != j.end() ? std::move(*x) : KeptJson());
        ++out.lines;
        continue;
      }
      auto d = j.find("d");
      if (d != j.end() && d->is_string()) {
        map.remove(d->get<std::string>());
        ++out.lines;
        continue;
      }
    }
    drop(out.badShape);
  }
  return out;
}

void KeptLog::set(const std::string& key, const KeptJson& value) { _pending.push_back(encodeSet(key, value)); }

void KeptLog::remove(const std::string& key) {
  KeptJson line = KeptJson::object();
  line["d"] = key;
  _pending.push_back(line.dump(-1, ' ', false, KeptJson::error_handler_t::replace));
}

KeptOp KeptLog::flush(std::int64_t live, const All& all) {
  _liveCount = live;
  if (_compacting) return *_compacting;

  if (!_wholeDue || !all) {
    // Lines appended to a legacy file would make it read as lines next
    // time, and its entries would be lost; they wait for the rewrite.
    if (_pending.empty() || (_wholeDue && _oldInPlace)) return _tail;
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Append;
    job->lead = _needsBreak;
    if (job->lead) job->text = "\n";
    for (const auto& line : _pending) {
      job->text += line;
      job->text += '\n';
    }
    job->count = static_cast<std::int64_t>(_pending.size()) + (job->lead ? 1 : 0);
    job->lines = std::move(_pending);
    _pending.clear();
    _needsBreak = false;
    _lineCount += job->count;
    _tail = job->op;
    enqueue(job);
    if (_lineCount > _liveCount + kSlack) {
      job->compact = true;
      _compacting = job->compactOp;
    }
    startNext();
    return _compacting ? *_compacting : _tail;
  }

  _wholeDue = false;
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Whole;
  for (const auto& [key, value] : all()) {
    job->text += encodeSet(key, value);
    job->text += '\n';
    ++job->count;
  }
  job->lines = std::move(_pending);
  _pending.clear();
  _tail = job->op;
  enqueue(job);
  startNext();
  return _tail;
}

void KeptLog::enqueue(std::shared_ptr<Job> job) { _jobs.push_back(std::move(job)); }

void KeptLog::startNext() {
  if (_running || _jobs.empty()) return;
  _running = _jobs.front();
  _jobs.pop_front();
  _work.run(
      [job = _running, file = _file, io = &_io] {
        job->run(file, *io);
        job->ranPromise.set_value();
      },
      [this, job = _running] { finished(job, false); });
}

void KeptLog::finished(const std::shared_ptr<Job>& job, bool sync) {
  if (job->applied) return;
  job->applied = true;
  if (_running == job) _running.reset();

  if (!job->ok) {
    complain("written", job->error);
    recover(job);
  } else if (job->kind == Job::Kind::Whole) {
    _lineCount = job->count;
    _needsBreak = false;
    _oldInPlace = false;
  }
  job->op.finish(job->ok ? std::string() : firstLine(job->error));

  if (job->compact) {
    // The compaction's operation stands for the append before it too.
    std::string error = job->ok ? std::string() : firstLine(job->error);
    if (job->compacted) {
      _lineCount = job->result;
      _needsBreak = !job->endsWithBreak;
    } else {
      complain("compacted", job->compactError);
      if (error.empty()) error = firstLine(job->compactError);
    }
    KeptOp op = job->compactOp;
    _compacting.reset();
    if (!sync && !_pending.empty()) {
      KeptOp next = flush(_liveCount);
      std::weak_ptr<KeptOp::State> weak = next._state;
      next.then([op, error, weak] {
        auto after = weak.lock();
        op.finish(error.empty() && after ? after->error : error);
      });
    } else {
      op.finish(error);
    }
  }
  if (!sync) startNext();
}

// A failed write keeps its lines due, ahead of everything queued after it;
// writes queued behind it that have not started are taken back too, so the
// file never gets later lines before earlier ones.
void KeptLog::recover(const std::shared_ptr<Job>& job) {
  std::vector<std::string> back = std::move(job->lines);
  std::int64_t uncount = 0;
  if (job->kind == Job::Kind::Append) {
    uncount = job->count;
    _needsBreak = true;  // it may have left part of a line behind
  } else {
    _wholeDue = true;
  }
  bool covered = false;  // a rewrite queued later writes the owner's whole map
  std::vector<KeptOp> finished;
  while (!_jobs.empty()) {
    auto next = _jobs.front();
    if (next->kind == Job::Kind::Whole) {
      covered = true;
      break;
    }
    _jobs.pop_front();
    next->applied = true;
    back.insert(back.end(), std::make_move_iterator(next->lines.begin()), std::make_move_iterator(next->lines.end()));
    uncount += next->count;
    finished.push_back(next->op);
    if (next->compact) {
      _compacting.reset();
      finished.push_back(next->compactOp);
    }
  }
  _lineCount -= uncount;
  if (!covered) _pending.insert(_pending.begin(), std::make_move_iterator(back.begin()),
                                std::make_move_iterator(back.end()));
  // Their lines are queued again, not written.
  for (auto& op : finished) op.finish(firstLine(job->error));
}

bool KeptLog::flushNow(const All& all, std::int64_t live) {
  _liveCount = live;

  // Let the write in flight end and take its result here, so that nothing
  // below can race it (a compaction's rename would drop lines appended now).
  if (_running) {
    auto job = _running;
    job->ran.wait();
    finished(job, true);
  }
  // Writes queued behind it are done here instead, in the same order.
  std::vector<std::string> back;
  std::vector<KeptOp> ops;
  while (!_jobs.empty()) {
    auto job = _jobs.front();
    _jobs.pop_front();
    job->applied = true;
    if (job->kind == Job::Kind::Append) {
      _lineCount -= job->count;
      if (job->lead) _needsBreak = true;
      back.insert(back.end(), std::make_move_iterator(job->lines.begin()), std::make_move_iterator(job->lines.end()));
    } else {
      _wholeDue = true;
    }
    ops.push_back(job->op);
    if (job->compact) {
      // Skipped at shutdown; the next start compacts.
      _compacting.reset();
      ops.push_back(job->compactOp);
    }
  }
  _pending.insert(_pending.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));

  std::string error;
  if (_wholeDue) {
    std::string text;
    std::int64_t count = 0;
    for (const auto& [key, value] : all()) {
      text += encodeSet(key, value);
      text += '\n';
      ++count;
    }
    try {
      writeWhole(_io, _file, text);
      _wholeDue = false;
      _oldInPlace = false;
      _pending.clear();
      _lineCount = count;
      _needsBreak = false;
    } catch (const std::exception& e) {
      complain("written", e.what());
      error = firstLine(e.what());
    }
  } else if (!_pending.empty()) {
    std::string text = _needsBreak ? "\n" : "";
    for (const auto& line : _pending) {
      text += line;
      text += '\n';
    }
    try {
      appendSynced(_io, _file, text);
      _lineCount += static_cast<std::int64_t>(_pending.size()) + (_needsBreak ? 1 : 0);
      _pending.clear();
      _needsBreak = false;
    } catch (const std::exception& e) {
      complain("written", e.what());
      error = firstLine(e.what());
      _needsBreak = true;
    }
  }
  for (auto& op : ops) op.finish(error);
  return error.empty();
}

}  // namespace talvo_relay
