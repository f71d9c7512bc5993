/*
 * Pins down which CSS the sheet parser takes and what rules it makes of it: conditions, the share
 * of them that belongs to the last compound, specificity, order and declarations. The parser tests
 * feed it small literal sheets and compare the resulting rules with conditions built by hand.
 * Later tests run parsed rules against attributes and classes, and the last one covers the
 * top-level splitter by itself. Positions in the rules list rest on the sheet's sort: specificity
 * first, then order.
 */
#include "brimsel/core/token_sheet.h"

#include <gtest/gtest.h>

namespace brimsel {
namespace {

// The name goes without its "data-" prefix, as the parser stores it. Leaving the value out stands
// for a bare presence test such as [data-hue].
TokenCondition attr(std::string name, std::optional<std::string> value = std::nullopt, bool negated = false) {
  return TokenCondition{std::move(name), std::move(value), negated, false};
}
TokenCondition cls(std::string name) { return TokenCondition{std::move(name), std::nullopt, false, true}; }

// The one rule of a sheet, copied so that the sheet may be a temporary.
TokenRule only(const TokenSheet& sheet) {
  // EXPECT rather than ASSERT, since the ASSERT macros return void and this function returns a
  // rule. Execution therefore goes on after a wrong count, and the check for an empty list below
  // keeps rules[0] from being read.
  EXPECT_EQ(sheet.rules.size(), 1u);
  return sheet.rules.empty() ? TokenRule{} : sheet.rules[0];
}

struct SelectorCase {
  const char* selector;
  std::vector<TokenCondition> conditions;
  // The conditions of the last compound that are not negated: ":not([data-hue])" has one condition
  // but an empty subject.
  std::vector<TokenCondition> subject;
  // One point for ":root" and one for each attribute, class or negated attribute.
  // ":root[data-theme='dark'] [data-hue]" scores 3 with only two conditions, because ":root" adds
  // a point but no condition.
  int specificity;
};

TEST(TokenSheet, SelectorsOfTheSubset) {
  // Conditions of every compound land in one flat list, so only the subject list tells the last
  // compound from its ancestors. The bare, single-quoted and double-quoted spellings of a value
  // must come out equal.
  const std::vector<SelectorCase> cases = {
      {":root", {}, {}, 1},
      {":root[data-theme='dark'] [data-hue]", {attr("theme", "dark"), attr("hue")}, {attr("hue")}, 3},
      {".settingsScreen[data-layout='split']",
       {cls("settingsScreen"), attr("layout", "split")},
       {cls("settingsScreen"), attr("layout", "split")},
       2},
      {":not([data-hue])", {attr("hue", std::nullopt, true)}, {}, 1},
      {":not([data-hue=blue])", {attr("hue", "blue", true)}, {}, 1},
      {"[data-x=blue]", {attr("x", "blue")}, {attr("x", "blue")}, 1},
      {"[data-x='blue']", {attr("x", "blue")}, {attr("x", "blue")}, 1},
      {"[data-x=\"blue\"]", {attr("x", "blue")}, {attr("x", "blue")}, 1},
      {"[data-x]", {attr("x")}, {attr("x")}, 1},
      {".a   .b", {cls("a"), cls("b")}, {cls("b")}, 2},
      {"._x-1.y", {cls("_x-1"), cls("y")}, {cls("_x-1"), cls("y")}, 2},
      {"[data-a] :not([data-b])", {attr("a"), attr("b", std::nullopt, true)}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    // The body needs a custom property: a rule without one is not kept, and the selector would go
    // unseen.
    TokenSheet sheet = TokenSheet::parse(std::string(c.selector) + " { --x: 1 }");
    const TokenRule rule = only(sheet);
    EXPECT_EQ(rule.conditions, c.conditions);
    EXPECT_EQ(rule.subject, c.subject);
    EXPECT_EQ(rule.specificity, c.specificity);
  }
}

// Keeping just the readable half of ".a > .b" would give a rule that matches in more places than
// its author wrote, so the selector goes as a unit. Near misses of the accepted forms are here
// too: spaces around "=", a class name that starts with a digit and an empty name after "data-".
TEST(TokenSheet, SelectorsOutsideTheSubsetAreDroppedWhole) {
  for (const char* selector : {".a > .b", "a.b", "[title]", ".a:hover", "[data-x~=v]", "*", ".a + .b", ".a ~ .b",
                               ":not(.a)", "[data-x = v]", ".1a", ":root::before", "[data-]"}) {
    SCOPED_TRACE(selector);
    EXPECT_TRUE(TokenSheet::parse(std::string(selector) + " { --x: 1 }").rules.empty());
  }
}

TEST(TokenSheet, SelectorListSharesOneDeclarationMap) {
  // The unsupported "div" costs only itself. It takes no order number either, so ".b" gets 1 and
  // not 2.
  TokenSheet sheet = TokenSheet::parse(".a, div, .b { --x: 1 }");
  ASSERT_EQ(sheet.rules.size(), 2u);
  EXPECT_EQ(sheet.rules[0].conditions, std::vector{cls("a")});
  EXPECT_EQ(sheet.rules[1].conditions, std::vector{cls("b")});
  EXPECT_EQ(sheet.rules[0].order, 0);
  EXPECT_EQ(sheet.rules[1].order, 1);
  // Compares pointers, not contents: the rules of one list must hold the same map.
  EXPECT_EQ(sheet.rules[0].declarations.get(), sheet.rules[1].declarations.get());
}

TEST(TokenSheet, EmptySelectorMakesAnUnconditionalRule) {
  const TokenRule rule = only(TokenSheet::parse("{ --x: 1 }"));
  EXPECT_TRUE(rule.conditions.empty());
  EXPECT_EQ(rule.specificity, 0);

  // The empty entry after the comma becomes a rule of its own with specificity 0. It sorts ahead
  // of ".a", which has 1, though it was written second.
  TokenSheet sheet = TokenSheet::parse(".a, { --x: 1 }");
  ASSERT_EQ(sheet.rules.size(), 2u);
  EXPECT_EQ(sheet.rules[0].specificity, 0);  // sorted first
  EXPECT_TRUE(sheet.rules[0].conditions.empty());
}

TEST(TokenSheet, Declarations) {
  EXPECT_TRUE(TokenSheet::parse(".a { color: red }").rules.empty());
  // Within one block the later declaration of a name replaces the earlier one.
  EXPECT_EQ(*only(TokenSheet::parse(".a { --v: 1; --v: 2 }")).declarations,
            (Declarations{{"--v", "2"}}));
  EXPECT_EQ(*only(TokenSheet::parse(".a { --v: 1px\n   \t 2px; }")).declarations,
            (Declarations{{"--v", "1px 2px"}}));
  // The semicolon inside x(1;2) does not end the declaration, "--c" without a colon is skipped,
  // and "!important" stays in the value as plain text without giving priority.
  EXPECT_EQ(*only(TokenSheet::parse(".a { --a: 1; color: red; --b : x(1;2) ; --c; --a: 3 !important }")).declarations,
            (Declarations{{"--a", "3 !important"}, {"--b", "x(1;2)"}}));
}

TEST(TokenSheet, AtRulesCommentsAndImports) {
  const TokenRule rule = only(TokenSheet::parse("@media (prefers-reduced-motion: reduce) { :root { --d: 0ms } }"));
  EXPECT_TRUE(rule.reducedMotionOnly);
  EXPECT_TRUE(only(TokenSheet::parse("@media (prefers-reduced-motion: no-preference) { :root { --d: 0ms } }"))
                  .reducedMotionOnly);
  // Rules inside a media query about something else are dropped with it.
  EXPECT_TRUE(TokenSheet::parse("@media (max-width: 600px) { :root { --d: 0ms } }").rules.empty());
  // The body of @font-face looks like a declaration block but must not turn into an unconditional
  // rule.
  EXPECT_TRUE(TokenSheet::parse("@supports (x: y) { :root { --d: 0ms } } @font-face { --x: 1 }").rules.empty());
  EXPECT_TRUE(TokenSheet::parse("/* .a { --x: 1 } */").rules.empty());
  EXPECT_TRUE(TokenSheet::parse(".a { .b { --x: 1 } }").rules.empty());

  // Comments go first: an "@import" inside one must not eat the rule after it.
  TokenSheet sheet = TokenSheet::parse("@import url(x.css);\n/* @import */ .a { --x: 1; }\n@charset \"utf-8\"; .b { --y: 2 }");
  // @import and @charset each end at their own semicolon, so the rules that follow them survive.
  ASSERT_EQ(sheet.rules.size(), 2u);
  EXPECT_EQ(sheet.rules[0].conditions, std::vector{cls("a")});
  EXPECT_EQ(sheet.rules[1].conditions, std::vector{cls("b")});

  // A comment without its end stays as text.
  EXPECT_EQ(*only(TokenSheet::parse(".a { --x: 1 /* no end }")).declarations, (Declarations{{"--x", "1 /* no end"}}));
}

TEST(TokenSheet, SortsBySpecificityThenOrderAcrossTexts) {
  // Orders run on from one text to the next. As (specificity, order) the rules are ".a.b" (2, 0),
  // "[data-t]" (1, 1), ":root" (1, 2) and the empty selector (0, 3), which sorts to the values 4,
  // 2, 3, 1.
  TokenSheet sheet = TokenSheet::parseAll({".a.b { --x: 1 } [data-t] { --x: 2 }", ":root { --x: 3 } { --x: 4 }"});
  ASSERT_EQ(sheet.rules.size(), 4u);
  std::vector<std::string> values;
  std::vector<int> orders;
  for (const auto& r : sheet.rules) {
    values.push_back(r.declarations->at(0).second);
    orders.push_back(r.order);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"4", "2", "3", "1"}));
  EXPECT_EQ(orders, (std::vector<int>{3, 1, 2, 0}));
}

TEST(TokenSheet, AppendOnceContinuesOrdersAndSorts) {
  TokenSheet sheet = TokenSheet::parse(".x { --v: old } .y.z { --w: 1 }");
  // The added rules take orders 2 and 3, and the whole list is sorted again, so ".y.z" with
  // specificity 2 moves behind both.
  EXPECT_TRUE(sheet.appendOnce("extra.css", ".q { --v: new } :root { --u: 1 }"));
  // The name alone decides: the text differs from the first call, yet nothing is added.
  EXPECT_FALSE(sheet.appendOnce("extra.css", ".q { --v: new }"));
  ASSERT_EQ(sheet.rules.size(), 4u);
  EXPECT_EQ(sheet.rules[0].conditions, std::vector{cls("x")});
  EXPECT_EQ(sheet.rules[0].order, 0);
  EXPECT_EQ(sheet.rules[1].order, 2);  // ".q", first of the parsed list
  EXPECT_EQ(sheet.rules[2].order, 3);  // ":root"
  EXPECT_EQ(sheet.rules[3].specificity, 2);
}

TEST(TokenSheet, UnclosedBlockRunsToTheEnd) {
  EXPECT_EQ(*only(TokenSheet::parse(".a { --x: 1")).declarations, (Declarations{{"--x", "1"}}));
  // Text after the last block that has no block of its own makes no rule.
  EXPECT_TRUE(TokenSheet::parse(".a { --x: 1 } trailing").rules.size() == 1);
}

TEST(Conditions, HoldMatchAskAndScope) {
  Attributes attrs{{"theme", "dark"}, {"hue", "blue"}};
  Classes classes{"setk__card"};
  EXPECT_TRUE(attr("theme", "dark").holds(attrs, classes));
  EXPECT_FALSE(attr("theme", "light").holds(attrs, classes));
  EXPECT_TRUE(attr("hue").holds(attrs, classes));
  // A negated condition holds only while the attribute is absent, whatever its value.
  EXPECT_FALSE(attr("hue", std::nullopt, true).holds(attrs, classes));
  EXPECT_TRUE(attr("layout", std::nullopt, true).holds(attrs, classes));
  EXPECT_TRUE(cls("setk__card").holds(attrs, classes));
  // Attribute names and class names are separate sets: "theme" is present as an attribute only.
  EXPECT_FALSE(cls("theme").holds(attrs, classes));

  const TokenRule r = only(TokenSheet::parse(":root[data-theme='dark'] [data-hue]:not([data-layout]) { --x: 1 }"));
  EXPECT_TRUE(r.matches(attrs, classes));
  // Theme and hue still match, as [data-hue] takes any value, but the presence of "layout" breaks
  // the negated condition.
  EXPECT_FALSE(r.matches({{"theme", "dark"}, {"hue", "x"}, {"layout", "s"}}, {}));
  EXPECT_TRUE(r.asksFor({"hue"}, {}));
  EXPECT_FALSE(r.asksFor({"layout"}, {}));  // negated conditions never ask
  EXPECT_TRUE(r.aboutScope({"hue"}, {}));
  // "theme" stands in the first compound, so a scope that adds only a theme is not what this rule
  // is about.
  EXPECT_FALSE(r.aboutScope({"theme"}, {}));
  // With no subject conditions there is nothing to miss, so the answer is true even for empty
  // sets.
  EXPECT_TRUE(only(TokenSheet::parse(":root { --x: 1 }")).aboutScope({}, {}));
}

TEST(SplitTop, Cases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitTop("a(b,c),d", ','), (V{"a(b,c)", "d"}));
  // Splitting on a space drops empty pieces and takes other whitespace as a separator too, while
  // splitting on a comma keeps empty pieces. That is why "" gives one empty piece for ',' and none
  // for ' '.
  EXPECT_EQ(splitTop(" a  b ", ' '), (V{"a", "b"}));
  EXPECT_EQ(splitTop("a\n\tb", ' '), (V{"a", "b"}));
  EXPECT_EQ(splitTop("rgb(1 2 3) / 50%", '/'), (V{"rgb(1 2 3)", "50%"}));
  EXPECT_EQ(splitTop("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(splitTop("", ','), (V{""}));
  EXPECT_EQ(splitTop("", ' '), (V{}));
  // Square brackets shield commas as parentheses do, and a mismatched pair still comes through as
  // one piece.
  EXPECT_EQ(splitTop("[a,b],(c]", ','), (V{"[a,b]", "(c]"}));
}

}  // namespace
}  // namespace brimsel
