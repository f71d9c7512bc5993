#include "talvo_relay/traffic/drive_space.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <system_error>
#include <utility>

#include <sys/statvfs.h>

#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/base/worker.h"

namespace talvo_relay {

namespace drive_detail {

namespace {

// mountinfo writes space, tab, newline and backslash as \ and three octal
// digits.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool holds(std::string_view mount, std::string_view path) {
  if (mount == "/") return true;
  if (path.size() < mount.size() || path.substr(0, mount.size()) != mount) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = fieldsOf(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root point options [optional...] - type source super
    if (f.size() < 10) continue;
    auto dash = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (dash == f.end() || dash + 1 == f.end()) continue;
    std::string point = unescape(f[4]);
    if (point.empty() || point[0] != '/') continue;
    mounts.push_back({std::move(point), std::string(*(dash + 1))});
  }
  return mounts;
}

bool isPseudo(std::string_view type) {
  static constexpr std::array<std::string_view, 24> kPseudo = {
      "autofs",   "binfmt_misc", "bpf",     "cgroup",    "cgroup2",   "configfs",   "debugfs", "devpts",
      "devtmpfs", "efivarfs",    "fusectl", "hugetlbfs", "mqueue",    "nsfs",       "proc",    "pstore",
      "ramfs",    "rpc_pipefs",  "securityfs", "selinuxfs", "sysfs",  "tmpfs",      "tracefs", "fuse.gvfsd-fuse"};
  return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

std::optional<std::string> mountOf(const std::vector<Mount>& mounts, std::string_view path) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    if (holds(m.point, path) && (best == nullptr || m.point.size() >= best->point.size())) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return best->point;
}

std::vector<std::string> offered(const std::vector<Mount>& mounts) {
  std::vector<std::pair<std::string, std::string>> points;  // point, type of the last mount there
  for (const Mount& m : mounts) {
    auto it = std::find_if(points.begin(), points.end(), [&](const auto& p) { return p.first == m.point; });
    if (it == points.end()) {
      points.emplace_back(m.point, m.type);
    } else {
      it->second = m.type;
    }
  }
  auto worthOffering = [](std::string_view p) {
    for (std::string_view prefix : {"/Volumes/", "/media/", "/mnt/", "/run/media/"}) {
      if (p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix) return true;
    }
    return p == "/" || p == "/System/Volumes/Data";
  };
  std::vector<std::string> out;
  for (auto& [point, type] : points) {
    if (!isPseudo(type) && worthOffering(point)) out.push_back(std::move(point));
  }
  return out;
}

}  // namespace drive_detail

namespace {

std::optional<std::vector<drive_detail::Mount>> readMounts(FileIo& io) {
  auto text = io.readFile("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  return drive_detail::parseMountInfo(*text);
}

// Figures of the volume at `folder`; nothing for a volume without blocks.
std::optional<DriveSpace> figures(const std::string& mount, const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0 || st.f_blocks == 0) return std::nullopt;
  __extension__ typedef unsigned __int128 Wide;
  constexpr Wide kMax = static_cast<Wide>(std::numeric_limits<std::int64_t>::max());
  const Wide unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const Wide total = std::min<Wide>(static_cast<Wide>(st.f_blocks) * unit, kMax);
  const Wide free = std::min<Wide>(static_cast<Wide>(st.f_bavail) * unit, kMax);
  return DriveSpace{mount, static_cast<std::int64_t>(total), static_cast<std::int64_t>(free)};
}

}  // namespace

std::string DriveSpace::text() const {
  return mount + ": " + std::to_string(free) + " of " + std::to_string(total) + " free";
}

std::optional<DriveSpace> DriveSpace::measure(const std::filesystem::path& path, FileIo& io) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  p = p.lexically_normal();
  while (!std::filesystem::is_directory(p, ec)) {
    std::filesystem::path parent = p.parent_path();
    if (parent == p || parent.empty()) return std::nullopt;
    p = std::move(parent);
  }
  std::filesystem::path real = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  auto mounts = readMounts(io);
  if (!mounts) return std::nullopt;
  auto mount = drive_detail::mountOf(*mounts, real.native());
  if (!mount) return std::nullopt;
  return figures(*mount, real);
}

std::vector<DriveSpace> DriveSpace::measureAll(FileIo& io) {
  std::vector<DriveSpace> out;
  auto mounts = readMounts(io);
  if (!mounts) return out;
  for (const std::string& point : drive_detail::offered(*mounts)) {
    if (auto d = figures(point, point)) out.push_back(std::move(*d));
  }
  return out;
}

namespace {

std::atomic<int> gDriveMeasuresWaiting{0};

// Never destroyed: a measure stuck in statvfs must not hold up the process's
// exit by a join.
Worker& driveWorker() {
  static Worker* worker = new Worker;
  return *worker;
}

}  // namespace

// Where a finished measure posts its answer; emptied when the owner goes, under
// the lock, so no answer is posted to a loop that may be gone.
// A measure may outlive its owner on its thread (a hung volume is never
// waited for), so it reads the mount table through the process's own disk,
// which lasts as long as the process does.
DriveMeasurer::DriveMeasurer(Loop& loop, std::int64_t timeLimitMs)
    : _loop(loop),
      _timeLimitMs(timeLimitMs),
      _one([](const std::filesystem::path& path) { return DriveSpace::measure(path, realFileIo()); }),
      _all([] { return DriveSpace::measureAll(realFileIo()); }),
      _gate(std::make_shared<LoopGate>(loop)) {}

DriveMeasurer::~DriveMeasurer() {
  _gate->close();
  // What the owner's callbacks hold goes here, on the loop, not with a late
  // answer on the measure's thread.
  for (auto& [id, p] : _pending) p.drop();
}

void DriveMeasurer::measureWith(MeasureOne one, MeasureAll all) {
  _one = std::move(one);
  _all = std::move(all);
}

void DriveMeasurer::of(const std::filesystem::path& path, std::function<void(std::optional<DriveSpace>)> done) {
  ask<std::optional<DriveSpace>>([one = _one, path] { return one(path); }, std::move(done));
}

void DriveMeasurer::all(std::function<void(std::vector<DriveSpace>)> done) {
  ask<std::vector<DriveSpace>>([all = _all] { return all(); }, std::move(done));
}

template <typename R>
void DriveMeasurer::ask(std::function<R()> job, std::function<void(R)> done) {
  // Settled once, by the answer or by the time limit, whichever is first.
  auto settle = std::make_shared<std::function<void(R)>>(std::move(done));
  if (gDriveMeasuresWaiting.fetch_add(1) >= kMaxWaiting) {
    gDriveMeasuresWaiting.fetch_sub(1);
    _loop.post([alive = _alive.watch(), settle] {
      if (alive.gone()) return;
      if (auto d = std::exchange(*settle, nullptr)) d(R{});
    });
    return;
  }
  const std::uint64_t id = _next++;
  Timer limit = _loop.after(_timeLimitMs, [this, alive = _alive.watch(), id, settle] {
    if (alive.gone()) return;
    _pending.erase(id);
    if (auto d = std::exchange(*settle, nullptr)) d(R{});
  });
  _pending.emplace(id, Pending{std::move(limit), [settle] { *settle = nullptr; }});
  driveWorker().post([this, gate = _gate, alive = _alive.watch(), id, settle, job = std::move(job)]() mutable {
    R answer{};
    try {
      answer = job();
    } catch (...) {
      // Read as nothing, as an unreadable volume is.
    }
    job = nullptr;
    gDriveMeasuresWaiting.fetch_sub(1);
    gate->post([this, alive, id, settle, answer = std::move(answer)]() mutable {
      if (alive.gone()) return;
      _pending.erase(id);
      if (auto d = std::exchange(*settle, nullptr)) d(std::move(answer));
    });
  });
}

}  // namespace talvo_relay
