/*
 * Pins down the emoji rules with literal UTF-8 texts, from decoding and classing up to runs, cache
 * keys, image sizes, the bounded cache and the pack holder. Many cases sit in tables of input and
 * expected result, often at the edges of a range. Clusters come ready-made from a list or a fake
 * splitter, so no toolkit is needed, and counting the splitter's calls shows when a text is left
 * unsplit.
 */
#include "orvane_relay/window_model/pixel_emoji.h"

#include <gtest/gtest.h>

#include "brimsel/core/token_sheet.h"

namespace orvane_relay {
namespace {

TEST(PixelEmoji, ClusterClasses) {
  struct Case {
    const char* cluster;
    bool emoji;
    const char* what;
  };
  const std::vector<Case> table = {
      {"\U0001F600", true, "grinning face"},
      {"\U0001F1E9\U0001F1EA", true, "flag: two regional indicators"},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", true, "family joined by U+200D"},
      {"\U0001F44D\U0001F3FD", true, "thumbs up with a skin tone"},
      {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", true, "tag sequence flag"},
      {"\u2764\uFE0F", true, "heart with the emoji selector"},
      {"\u2600", true, "sun, U+2600"},
      {"\u27BF", true, "end of U+2600..U+27BF"},
      {"\u231A", true, "watch, U+2300 block"},
      {"\u2B1B", true, "U+2B00 block"},
      {"\u203C", true, "double exclamation"},
      {"\u2049", true, "exclamation question"},
      {"1\uFE0F\u20E3", false, "keycap one"},
      {"#\uFE0F\u20E3", false, "keycap hash"},
      {"\u2122", false, "trade mark: above U+203C yet text"},
      {"\u27C0", false, "just past U+27BF"},
      {"\u22FF", false, "just before U+2300"},
      {"a", false, "letter"},
      {"\u00E9", false, "accented letter"},
      {"\u200D", false, "a joiner alone"},
      {"\uFE0F", false, "a selector alone"},
      {"", false, "empty"},
      {"\U0001F600a", false, "emoji then a letter"},
  };
  // A keycap fails on its digit or hash, which is no emoji code point, although U+FE0F and U+20E3
  // are skipped. Joiners alone are skipped too, but then no emoji was found, so the answer is
  // false; the empty cluster ends the same way.
  for (const auto& c : table) EXPECT_EQ(isEmojiCluster(c.cluster), c.emoji) << c.what;
}

TEST(PixelEmoji, RunsJoinClustersOfOneClass) {
  using R = EmojiRun;
  struct Case {
    std::vector<std::string> clusters;
    std::vector<R> runs;
  };
  const std::string smile = "\U0001F600", flag = "\U0001F1E9\U0001F1EA",
                    family = "\U0001F468\u200D\U0001F469\u200D\U0001F467", keycap = "1\uFE0F\u20E3";
  const std::vector<Case> table = {
      // A word, a space, an emoji, a space and a word: three pieces.
      {{"H", "i", " ", smile, " ", "y", "o"}, {{"Hi ", false}, {smile, true}, {" yo", false}}},
      {{smile, smile}, {{smile + smile, true}}},
      {{flag}, {{flag, true}}},
      {{family, " ", flag}, {{family, true}, {" ", false}, {flag, true}}},
      {{keycap, " ", "o", "k"}, {{keycap + " ok", false}}},
      {{smile, keycap}, {{smile, true}, {keycap, false}}},
      {{}, {}},
  };
  // A space is a text cluster, so it joins the word beside it, or stands as a run of its own
  // between two emoji. A keycap counts as text and merges with the text that follows.
  for (const auto& c : table) EXPECT_EQ(emojiRuns(c.clusters), c.runs);
}

TEST(PixelEmoji, TextsWithoutHighCodePointsAreNotSplit) {
  int asked = 0;
  GraphemeSplitter split = [&](std::string_view) {
    ++asked;
    return std::vector<std::string>{};
  };
  // U+2030 is the highest code point here and lies below U+203C, so the text comes back whole.
  // This splitter returns no clusters, so asking it would lose the text.
  EXPECT_EQ(splitEmoji("Save \u00E9t\u00E9 \u2030", split),
            (std::vector<EmojiRun>{{"Save \u00E9t\u00E9 \u2030", false}}));
  EXPECT_TRUE(splitEmoji("", split).empty());
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(mayHoldEmoji("\u203B"));
  EXPECT_TRUE(mayHoldEmoji("\u203C"));

  const std::vector<std::string> clusters = {"O", "k", " ", "\U0001F44D"};
  GraphemeSplitter given = [&](std::string_view text) {
    ++asked;
    EXPECT_EQ(text, "Ok \U0001F44D");
    return clusters;
  };
  EXPECT_EQ(splitEmoji("Ok \U0001F44D", given), (std::vector<EmojiRun>{{"Ok ", false}, {"\U0001F44D", true}}));
  EXPECT_EQ(asked, 1);
}

TEST(PixelEmoji, CodePointsOfMalformedText) {
  EXPECT_EQ(codePointsOf("a\u00E9\U0001F600"), (std::u32string{U'a', 0xE9, 0x1F600}));
  // C0 can lead no valid sequence and 80 is a continuation byte without a lead, so each gets its
  // own replacement.
  EXPECT_EQ(codePointsOf("\xC0\x80"), (std::u32string{0xFFFD, 0xFFFD}));     // overlong lead byte
  EXPECT_EQ(codePointsOf("\xE2\x80"), (std::u32string{0xFFFD}));             // cut short
  EXPECT_EQ(codePointsOf("\xED\xA0\x80"), (std::u32string{0xFFFD}));         // a surrogate
  // The letter x is no continuation byte, so the decoder stops before it and reads it afresh
  // instead of swallowing it.
  EXPECT_EQ(codePointsOf("\xF0\x9F\x98x"), (std::u32string{0xFFFD, U'x'}));  // cut short before a letter
  EXPECT_EQ(codePointsOf("\xFF"), (std::u32string{0xFFFD}));
}

TEST(PixelEmoji, KeyAndSizes) {
  // 20 / 16 is 1.25 and 24 / 16 is 1.5. The expected text is broken up after the separator because
  // a hex escape takes in every hex digit that follows, and the 1 would become part of it.
  EXPECT_EQ(emojiKey("\U0001F600", "Inter", {"Noto Color Emoji", "Symbola"}, 20, 24, 16),
            "\U0001F600\x01Inter\x01Noto Color Emoji,Symbola\x01"
            "1.25\x01"
            "1.5");
  EXPECT_EQ(emojiKey("x", "", {}, 16, 16, 16),
            "x\x01\x01\x01"
            "1\x01"
            "1");
  EXPECT_DOUBLE_EQ(emojiFontSize(std::nullopt), 16);
  EXPECT_DOUBLE_EQ(emojiFontSize(13), 13);
  EXPECT_DOUBLE_EQ(emojiPixel(32), 2);

  struct Case {
    double width, height, pixel;
    EmojiImageSize size;
  };
  // Each side is divided by the pixel size, rounded up and held within 1..512: 20.5 gives 21 and
  // 600 gives 512. With a pixel of 0, 16 / 0 is infinite and gives 512, while 0 / 0 is NaN and
  // gives 1.
  const std::vector<Case> table = {
      {16, 16, 1, {16, 16}},    {20.5, 19, 1, {21, 19}}, {32, 40, 2, {16, 20}},
      {0, 0, 1, {1, 1}},        {0.2, 0.2, 1, {1, 1}},   {600, 16, 1, {512, 16}},
      {16, 9000, 1, {16, 512}}, {16, 16, 0, {512, 512}}, {0, 0, 0, {1, 1}},
  };
  for (const auto& c : table)
    EXPECT_EQ(emojiImageSize(c.width, c.height, c.pixel), c.size) << c.width << " " << c.height << " " << c.pixel;
}

TEST(PixelEmoji, CacheDropsTheLeastRecentlyUsedPast400) {
  EmojiImageCache<int> cache(kEmojiCacheMost);
  for (int i = 0; i < 400; ++i) cache.put("e" + std::to_string(i), i);
  EXPECT_EQ(cache.size(), 400u);
  // The 401st different emoji drops the oldest.
  cache.put("e400", 400);
  EXPECT_EQ(cache.size(), 400u);
  EXPECT_FALSE(cache.contains("e0"));
  EXPECT_TRUE(cache.contains("e1"));
  // An image used again moves to the newest place first.
  ASSERT_NE(cache.get("e1"), nullptr);
  EXPECT_EQ(*cache.get("e1"), 1);
  // e0 is gone and e1 has just moved to the end, so e2 is now the oldest and makes room; that
  // leaves e3 at the front.
  cache.put("e401", 401);
  EXPECT_TRUE(cache.contains("e1"));
  EXPECT_FALSE(cache.contains("e2"));
  EXPECT_EQ(cache.keysOldestFirst().front(), "e3");
  EXPECT_EQ(cache.keysOldestFirst().back(), "e401");
  EXPECT_EQ(cache.get("e2"), nullptr);
  // Putting a key again replaces it and makes it the newest.
  cache.put("e3", 33);
  EXPECT_EQ(cache.keysOldestFirst().back(), "e3");
  EXPECT_EQ(*cache.get("e3"), 33);
  EXPECT_EQ(cache.size(), 400u);
}

TEST(PixelEmoji, LruTable) {
  // Steps: + put, ? get; the keys left, oldest first, with a bound of 3.
  struct Step {
    char op;
    std::string key;
  };
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> left;
  };
  // In the second row the get turns a, b, c into b, c, a, so d pushes out b. In the third the miss
  // on x changes nothing and the second put of a moves it behind b, so b is again the one dropped
  // when d arrives.
  const std::vector<Case> table = {
      {{{'+', "a"}, {'+', "b"}, {'+', "c"}, {'+', "d"}}, {"b", "c", "d"}},
      {{{'+', "a"}, {'+', "b"}, {'+', "c"}, {'?', "a"}, {'+', "d"}}, {"c", "a", "d"}},
      {{{'+', "a"}, {'+', "b"}, {'?', "x"}, {'+', "a"}, {'+', "c"}, {'+', "d"}}, {"a", "c", "d"}},
      {{{'+', "a"}, {'?', "a"}, {'?', "a"}}, {"a"}},
  };
  for (const auto& c : table) {
    LruCache<std::string, int> cache(3);
    for (const auto& s : c.steps) {
      if (s.op == '+')
        cache.put(s.key, 0);
      else
        cache.get(s.key);
    }
    EXPECT_EQ(cache.keysOldestFirst(), c.left);
  }
}

TEST(PixelEmoji, PacksAreNeverLoaded) {
  auto none =
      std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parse(":root { --app-chrome-sprites: none; }"));
  EXPECT_EQ(packOf(*brimsel::Tokens::root(none, {})), nullptr);
  auto pack =
      std::make_shared<brimsel::TokenSheet>(brimsel::TokenSheet::parse(":root { --app-chrome-sprites: pack ; }"));
  EXPECT_EQ(packOf(*brimsel::Tokens::root(pack, {})), nullptr);
  // The blank after pack is trimmed, so the second call created the holder even though it returned
  // null. The flag is shared by the whole process and is not reset.
  EXPECT_TRUE(ResourcePacks::made());
  EXPECT_EQ(ResourcePacks::instance().active(), nullptr);
}

}  // namespace
}  // namespace orvane_relay
