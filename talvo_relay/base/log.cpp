/*
 * Sends each message as one line either to the newest capture or to stderr. logf() only formats
 * and then calls logLine(), so trimming and locking happen in one place. One mutex guards the
 * current capture pointer and the captured lines, which lets one thread read a capture while
 * another logs.
 */
#include "talvo_relay/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace talvo_relay {

namespace {

// Built on first use, so logging also works from the initializers of other static objects.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

LogCapture* gCapture = nullptr;

// A write may take only part of the data, so the loop goes on from the first byte not taken.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(logMutex());
  if (gCapture != nullptr) {
    gCapture->_lines.emplace_back(line);
    return;
  }
  std::string whole(line);
  whole.push_back('\n');
  writeAll(STDERR_FILENO, whole.data(), whole.size());
}

void logf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  // The first formatting pass uses up `args`; a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // The result doesn't count the terminating null: 511 characters still fit, 512 take the larger
  // buffer.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    logLine(std::string_view(small, static_cast<std::size_t>(n)));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  big.resize(static_cast<std::size_t>(n));
  logLine(big);
}

LogCapture::LogCapture() {
  std::lock_guard lock(logMutex());
  // Only a plain pointer to the previous capture is kept, so captures must end in the reverse
  // order of their start, as scoped objects do.
  _outer = gCapture;
  gCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(logMutex());
  if (gCapture == this) gCapture = _outer;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(logMutex());
  return _lines;
}

std::string LogCapture::text() const {
  std::lock_guard lock(logMutex());
  std::string out;
  for (const auto& l : _lines) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

// A line that holds `part` several times counts once.
std::size_t LogCapture::count(std::string_view part) const {
  std::lock_guard lock(logMutex());
  std::size_t n = 0;
  for (const auto& l : _lines) {
    if (l.find(part) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(logMutex());
  _lines.clear();
}

}  // namespace talvo_relay
