#pragma once
// The one byte range a read may ask for.

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo_relay::files_detail {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;  // the last byte, included
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The range a "range" header value asks for in a file of `length` bytes:
// "bytes=S-E", "bytes=S-" or "bytes=-N" (the last N). Nothing when it cannot
// be served (answered 416).
std::optional<ByteRange> byteRange(std::string_view header, std::int64_t length);

}  // namespace talvo_relay::files_detail
