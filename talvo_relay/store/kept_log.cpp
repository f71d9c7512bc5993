#include "talvo_relay/store/kept_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "talvo_relay/base/log.h"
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

void KeptOp::finish() const {
  if (_state->done) return;
  _state->done = true;
  std::vector<Task> waiters = std::move(_state->waiters);
  for (auto& w : waiters) w();
}

// ---- background steps: they touch only their own copies ----

namespace {

std::string firstLine(std::string_view text) {
  auto cut = text.find_first_of("\r\n");
  return std::string(cut == std::string_view::npos ? text : text.substr(0, cut));
}

// Appends text with a flush to disk; throws std::system_error.
void appendSynced(const fs::path& file, std::string_view text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  struct stat st {};
  const bool existed = ::stat(file.c_str(), &st) == 0;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + file.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot sync " + file.string());
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + file.string());
  if (!existed) syncFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

void writeWhole(const fs::path& file, std::string_view text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  writeWholeFile(file, text, {.secret = true});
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
  void run(const fs::path& file) {
    ok = attempt(error, [&] {
      if (kind == Kind::Append) {
        appendSynced(file, text);
      } else {
        writeWhole(file, text);
      }
    });
    if (compact) compacted = attempt(compactError, [&] { compactFile(file); });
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

  void compactFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      if (ec) throw std::system_error(ec, "cannot look at " + file.string());
      result = 0;
      return;
    }
    std::optional<std::string> bytes = readWholeFile(file);
    if (!bytes) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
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
    auto size = fs::file_size(file, ec);
    if (!ec && size > bytes->size()) {
      std::optional<std::string> again = readWholeFile(file);
      if (again && again->size() > bytes->size()) out.append(*again, bytes->size());
    }
    writeWholeFile(file, out, {.secret = true});
    result = static_cast<std::int64_t>(map.size());
    endsWithBreak = out.empty() || out.back() == '\n';
  }
};

// ---- KeptLog ----

KeptLog::KeptLog(Loop& loop, fs::path file) : _loop(loop), _file(std::move(file)) {}

KeptLog::~KeptLog() {
  _alive.end();
  if (_worker) _worker->join();
}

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
  struct stat st {};
  if (::lstat(_file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return map;

  std::optional<std::string> text = readWholeFile(_file);
  if (!text || !isValidUtf8(*text)) {
    // Keep what could not be read: the rewrite that follows would destroy it.
    _wholeDue = true;
    if (auto bad = moveAside(_file)) {
      logf("relay: %s could not be read; kept as %s", _file.c_str(), bad->c_str());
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

  replay(*text, map);
  _lineCount = static_cast<std::int64_t>(std::count(text->begin(), text->end(), '\n'));
  _needsBreak = !text->empty() && text->back() != '\n';
  _liveCount = static_cast<std::int64_t>(map.size());
  return map;
}

void KeptLog::replay(std::string_view text, KeptMap& map) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end;
    if (i < text.size()) {
      i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    }
    if (line.empty()) continue;
    KeptJson j = KeptJson::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto s = j.find("s");
    if (s != j.end() && s->is_string()) {
      auto x = j.find("x");
      map.set(s->get<std::string>(), x != j.end() ? std::move(*x) : KeptJson());
      continue;
    }
    auto d = j.find("d");
    if (d != j.end() && d->is_string()) map.remove(d->get<std::string>());
  }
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
  if (!_worker) _worker = std::make_unique<boost::asio::thread_pool>(1);
  _running = _jobs.front();
  _jobs.pop_front();
  Alive::Watch alive = _alive.watch();
  Loop* loop = &_loop;
  boost::asio::post(*_worker, [job = _running, file = _file, alive, loop, self = this]() {
    job->run(file);
    job->ranPromise.set_value();
    loop->post([job, alive, self]() {
      if (alive.gone()) return;
      self->finished(job, false);
    });
  });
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
  job->op.finish();

  if (job->compact) {
    if (job->compacted) {
      _lineCount = job->result;
      _needsBreak = !job->endsWithBreak;
    } else {
      complain("compacted", job->compactError);
    }
    KeptOp op = job->compactOp;
    _compacting.reset();
    if (!sync && !_pending.empty()) {
      flush(_liveCount).then([op]() { op.finish(); });
    } else {
      op.finish();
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
  for (auto& op : finished) op.finish();
}

void KeptLog::flushNow(const All& all, std::int64_t live) {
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

  std::error_code ec;
  if (_file.has_parent_path()) fs::create_directories(_file.parent_path(), ec);

  if (_wholeDue) {
    std::string text;
    std::int64_t count = 0;
    for (const auto& [key, value] : all()) {
      text += encodeSet(key, value);
      text += '\n';
      ++count;
    }
    try {
      writeWholeFile(_file, text, {.secret = true});
      _wholeDue = false;
      _oldInPlace = false;
      _pending.clear();
      _lineCount = count;
      _needsBreak = false;
    } catch (const std::exception& e) {
      complain("written", e.what());
    }
  } else if (!_pending.empty()) {
    std::string text = _needsBreak ? "\n" : "";
    for (const auto& line : _pending) {
      text += line;
      text += '\n';
    }
    try {
      appendSynced(_file, text);
      _lineCount += static_cast<std::int64_t>(_pending.size()) + (_needsBreak ? 1 : 0);
      _pending.clear();
      _needsBreak = false;
    } catch (const std::exception& e) {
      complain("written", e.what());
      _needsBreak = true;
    }
  }
  for (auto& op : ops) op.finish();
}

}  // namespace talvo_relay
