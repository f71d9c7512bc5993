#include "orvane_relay/window_model/graphemes/graphemes.h"

#include <gtest/gtest.h>

namespace orvane_relay {
namespace {

const std::string kSmile = "\U0001F600";
const std::string kFlag = "\U0001F1E9\U0001F1EA";
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
const std::string kKeycap = "1\uFE0F\u20E3";
const std::string kThumb = "\U0001F44D\U0001F3FD";
const std::string kHeart = "\u2764\uFE0F";

TEST(Graphemes, ClustersTable) {
  struct Case {
    std::string text;
    std::vector<std::string> clusters;
  };
  const std::vector<Case> table = {
      {"ab", {"a", "b"}},
      {"e\u0301x", {"e\u0301", "x"}},  // a combining mark stays with its letter
      {kFlag, {kFlag}},
      {kFlag + kFlag, {kFlag, kFlag}},
      {kFamily, {kFamily}},
      {kKeycap, {kKeycap}},
      {kThumb, {kThumb}},
      {kHeart + kSmile, {kHeart, kSmile}},
      {"", {}},
  };
  for (const auto& c : table) EXPECT_EQ(graphemesOf(c.text), c.clusters) << c.text;
}

TEST(Graphemes, EmojiRunsOfLabels) {
  using R = EmojiRun;
  struct Case {
    std::string text;
    std::vector<R> runs;
  };
  const std::vector<Case> table = {
      // No code point at or above U+203C: one span, unchanged.
      {"Save changes", {{"Save changes", false}}},
      // A word, a space, an emoji, a space and a word: three pieces.
      {"Hi " + kSmile + " there", {{"Hi ", false}, {kSmile, true}, {" there", false}}},
      // A flag and a joined family stay one pixel emoji each run.
      {"Go " + kFlag, {{"Go ", false}, {kFlag, true}}},
      {kFamily + "!", {{kFamily, true}, {"!", false}}},
      // A keycap stays text.
      {"Press " + kKeycap, {{"Press " + kKeycap, false}}},
      {kThumb + kHeart + " ok", {{kThumb + kHeart, true}, {" ok", false}}},
  };
  for (const auto& c : table) EXPECT_EQ(splitEmoji(c.text, toolkitGraphemes()), c.runs) << c.text;
}

}  // namespace
}  // namespace orvane_relay
