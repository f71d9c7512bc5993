#pragma once
// Pixel emoji without the drawing: which runs of a label are emoji, the key
// and size of an emoji's small image, the image cache's bound, and the
// resource packs that this application never loads. Grapheme clusters come
// from the caller (the widget layer splits with the toolkit's boundary
// finder), so these rules stay free of the toolkit.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimsel/core/tokens.h"
#include "orvane_relay/window_model/lru_cache.h"

namespace orvane_relay {

inline constexpr std::size_t kEmojiCacheMost = 400;
inline constexpr double kEmojiDesignSize = 16;
inline constexpr int kEmojiImageMost = 512;

// UTF-8 to code points; a malformed byte reads as U+FFFD.
std::u32string codePointsOf(std::string_view utf8);

// Whether a text holds any code point at or above U+203C (else it is left as
// it is, unsplit).
bool mayHoldEmoji(std::string_view text);
bool isEmojiCodePoint(char32_t c);
// Every code point an emoji one or a joiner (U+200D, U+20E3, U+FE0F), and at
// least one emoji: a keycap sequence is text.
bool isEmojiCluster(std::string_view cluster);

struct EmojiRun {
  std::string text;
  bool emoji = false;
  friend bool operator==(const EmojiRun&, const EmojiRun&) = default;
};

// Consecutive clusters of one class joined into runs, in order.
std::vector<EmojiRun> emojiRuns(const std::vector<std::string>& clusters);

using GraphemeSplitter = std::function<std::vector<std::string>(std::string_view text)>;
// The runs of a text: one text run when nothing in it can be emoji (the
// splitter is not asked), none for an empty text.
std::vector<EmojiRun> splitEmoji(std::string_view text, const GraphemeSplitter& split);

// The style's font size, or 16 when it has none.
double emojiFontSize(std::optional<double> styleSize);
// The size of one design pixel for a scaled font size k: k / 16.
double emojiPixel(double scaledFontSize);
// The cache key: text, font family, fallback families joined with ",",
// w / k and h / k, joined by U+0001.
std::string emojiKey(std::string_view text, std::string_view family, const std::vector<std::string>& fallbacks,
                     double width, double height, double scaledFontSize);

struct EmojiImageSize {
  int width = 1;
  int height = 1;
  friend bool operator==(const EmojiImageSize&, const EmojiImageSize&) = default;
};
// ceil(content width / x) by ceil(h / x), each within 1..512.
EmojiImageSize emojiImageSize(double contentWidth, double height, double pixel);

template <class Image>
using EmojiImageCache = LruCache<std::string, Image>;

// A resource pack's sprites; none is ever made here.
struct ResourcePack {};

// The shared holder of the active pack; it never holds one and never tells.
class ResourcePacks {
 public:
  static ResourcePacks& instance();
  static bool made();
  const ResourcePack* active() const { return nullptr; }

 private:
  ResourcePacks() = default;
};

// "app-chrome-sprites" trimmed is "pack": make sure the holder exists. The
// answer is always none.
const ResourcePack* packOf(const brimsel::Tokens& tokens);

}  // namespace orvane_relay
