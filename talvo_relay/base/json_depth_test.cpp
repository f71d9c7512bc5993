/*
 * Checks the depth scan on small texts at and just past a limit, then the bounded parse on
 * documents far too deep, exactly deep enough and malformed.
 */
#include "talvo_relay/base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace talvo_relay {
namespace TALVO_UNIT {

// For example, nested(2, '[', ']') gives "[[]]".
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int max;
    bool within;
  };
  const Case cases[] = {
      {"", 1, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {nested(64, '[', ']'), 64, true},
      {nested(65, '[', ']'), 64, false},
      {"{\"a\":{\"b\":[1]}}", 3, true},
      {"{\"a\":{\"b\":[1]}}", 2, false},
      {"[\"[[[[[[\"]", 1, true},          // brackets inside a string
      {"[\"\\\"[[[[\"]", 1, true},        // an escaped quote doesn't end the string
      {"[\"\\\\\",[[]]]", 2, false},      // an escaped backslash does not escape the quote
      {"]]]][[", 2, true},                // closers never push the count below zero
      {"[][][][][][]", 1, true},          // siblings don't add up
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDepthWithin(c.text, c.max), c.within) << c.text;
}

TEST(JsonDepth, BoundedParseRefusesDeepDocumentsAsBadInput) {
  using Json = nlohmann::ordered_json;
  // The object is a level too, so this is 70,001 deep.
  std::string deep = "{\"ping\":" + nested(70'000, '[', ']') + "}";
  EXPECT_TRUE(parseJsonBounded<Json>(deep).is_discarded());
  std::string objects;
  for (int i = 0; i < 150'000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(150'000, '}');
  EXPECT_TRUE(parseJsonBounded<Json>(objects).is_discarded());
  // One object and 63 arrays make 64 levels, exactly the default limit.
  Json ok = parseJsonBounded<Json>("{\"ping\":" + nested(63, '[', ']') + "}");
  ASSERT_TRUE(ok.is_object());
  // The key, its quotes, the colon and the two braces take 9 bytes; 63 pairs of brackets take 126.
  EXPECT_EQ(ok.dump().size(), 9u + 126u);
  // Shallow enough for the depth check, so here it is the parser that discards the text.
  EXPECT_TRUE(parseJsonBounded<Json>("{\"a\":").is_discarded());
}

}  // namespace
}  // namespace talvo_relay
