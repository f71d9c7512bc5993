#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvo_relay {

// Diagnostics are single lines ("relay: ..." or "files: ..."), written whole so
// that lines from the relay thread and the UI thread never interleave.
void logLine(std::string_view line);

// printf-style form of logLine; the trailing newline, if any, is dropped.
[[gnu::format(printf, 1, 2)]] void logf(const char* format, ...);

// While one of these lives, lines go to it instead of stderr, so tests read
// the log without capturing a file descriptor. Captures nest: the newest wins.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines as stderr would have had them, each ending in a newline.
  std::string text() const;
  // Lines that contain `part`.
  std::size_t count(std::string_view part) const;
  bool contains(std::string_view part) const { return count(part) > 0; }
  void clear();

 private:
  friend void logLine(std::string_view);
  LogCapture* _outer;
  std::vector<std::string> _lines;
};

}  // namespace talvo_relay
