/*
 * Checks word lookup, placeholder filling and text direction through the one shared Words object.
 * That object outlives each test, so a test that switches the language must put English and its
 * empty table back, or the tests that expect English would depend on the order they run in.
 */
#include "brimsel/core/words.h"

#include <gtest/gtest.h>

namespace brimsel {
namespace {

// Puts English back after a test that switched the language.
struct EnglishAfter {
  ~EnglishAfter() { Words::instance().use("en", {}); }
};

TEST(Words, EnglishKeysComeBackUnchanged) {
  EXPECT_EQ(Words::instance().language(), "en");
  EXPECT_TRUE(Words::instance().table().empty());
  EXPECT_EQ(t("Offer your relay to"), "Offer your relay to");
  EXPECT_EQ(t("Day {n}"), "Day {n}");
  EXPECT_EQ(Words::instance().direction(), TextDirection::leftToRight);
}

TEST(Words, PlaceholdersAreFilledInOrder) {
  EXPECT_EQ(tf("Day {n}", {{"n", 3}}), "Day 3");
  EXPECT_EQ(tf("Owned by {name}", {{"name", "Garden club"}}), "Owned by Garden club");
  EXPECT_EQ(tf("Top {rate}", {}), "Top {rate}");
  EXPECT_EQ(tf("{n} of {n}", {{"n", 2}}), "2 of 2");
  // The first entry turns {a} into {b} and the second turns that into x; with the entries reversed
  // the result would be {b}.
  EXPECT_EQ(tf("{a}", {{"a", "{b}"}, {"b", "x"}}), "x");  // sequential
  EXPECT_EQ(tf("{b}", {{"b", "{b}{b}"}}), "{b}{b}");      // a value is not filled again by its own entry
  EXPECT_EQ(tf("{x} left", {{"x", 2.5}, {"y", -4}}), "2.5 left");
  EXPECT_EQ(tf("{n}", {{"n", std::string("s")}}), "s");
}

TEST(Words, AnotherLanguageChangesWordsAndDirection) {
  // Declared first, so it is destroyed last, after the listener that writes to told is gone.
  EnglishAfter restore;
  int told = 0;
  auto listening = Words::instance().listen([&] { ++told; });
  Words::instance().use("he", {{"Day {n}", "יום {n}"}});
  EXPECT_EQ(told, 1);
  EXPECT_EQ(tf("Day {n}", {{"n", 3}}), "יום 3");
  EXPECT_EQ(t("Unknown key"), "Unknown key");
  EXPECT_EQ(Words::instance().direction(), TextDirection::rightToLeft);
  EXPECT_EQ(ownWords("Garden club"), "\u2068Garden club\u2069");
  EXPECT_EQ(ownWords(""), "");
  // With the handle reset, the four switches that follow must leave told at 1.
  listening.reset();
  for (const char* code : {"ar", "fa", "ur"}) {
    Words::instance().use(code, {});
    EXPECT_EQ(Words::instance().direction(), TextDirection::rightToLeft) << code;
  }
  Words::instance().use("de", {});
  EXPECT_EQ(Words::instance().direction(), TextDirection::leftToRight);
  EXPECT_EQ(told, 1);
}

TEST(Words, OwnWordsIsPlainInEnglish) {
  EXPECT_EQ(ownWords("Garden club"), "Garden club");
}

}  // namespace
}  // namespace brimsel
