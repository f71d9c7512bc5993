/*
 * Checks the way from sheet text to typed values: which rules roots and children apply, how
 * references resolve, and what the caches keep. Each test parses literal CSS, makes a root set
 * from it, in some cases a child as well, and reads through the public accessors. Caches belong to
 * one set and are filled by reading, so the order of calls within a test matters, and a test that
 * needs an unused cache makes another root.
 */
#include "brimsel/core/tokens.h"

#include <gtest/gtest.h>

#include <functional>

namespace brimsel {
namespace {

std::shared_ptr<const TokenSheet> sheetOf(std::vector<std::string_view> texts) {
  return std::make_shared<const TokenSheet>(TokenSheet::parseAll(texts));
}

// Catches the one exception type that lookups raise for bad tokens; another type goes up to the
// test framework and fails the test. The fixed text for no exception makes a missing throw show up
// as a readable mismatch.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CssFormatException& e) {
    return e.message();
  }
  return "(no error)";
}

// The order of rules matters here. The [data-theme] rules have the same specificity as ":root" and
// win only by coming later, while --hue has two rules of different specificity. The media block
// comes last so that it can override the ":root" duration.
const char* kSheet = R"css(
:root { --brimsel-bg: #ffffff; --where: root; --brimsel-space-2: 0.5rem; --brimsel-radius-md: 8px;
        --brimsel-font-size-sm: 0.875rem; --brimsel-duration-fast: 150ms; --brimsel-ease-out: ease-out;
        --brimsel-shadow-2: inset 0 1px 0 white, 0 1px 4px rgba(0,0,0,0.2); --brimsel-text: #111; }
[data-theme='dark'] { --brimsel-bg: #000000; --where: dark; }
[data-theme='light'] { --where: light; }
.setk__card { --where: card; }
.settingsScreen__group, .setk__card { --group: yes; }
[data-hue='blue'] { --hue: blue-light; }
:root[data-theme='dark'] [data-hue] { --hue: var(--hue-dark); --hue-dark: blue-dark; }
@media (prefers-reduced-motion: reduce) { :root { --brimsel-duration-fast: 0ms; } }
)css";

TEST(Tokens, RawWithOrWithoutDashes) {
  auto root = Tokens::root(sheetOf({kSheet}), {{"platform", "desktop"}, {"theme", "light"}});
  EXPECT_EQ(root->raw("brimsel-bg"), "#ffffff");
  EXPECT_EQ(root->raw("--brimsel-bg"), "#ffffff");
  EXPECT_EQ(root->raw("nope"), std::nullopt);
  // The message carries the dashes whether or not the caller passed them.
  EXPECT_EQ(messageOf([&] { root->color("brimsel-nope"); }), R"~(no token "--brimsel-nope")~");
  EXPECT_EQ(messageOf([&] { root->len("--brimsel-nope"); }), R"~(no token "--brimsel-nope")~");
}

TEST(Tokens, RootAndChildApplyTheirRules) {
  auto sheet = sheetOf({kSheet});
  auto dark = Tokens::root(sheet, {{"platform", "desktop"}, {"theme", "dark"}});
  // Both ":root" and the dark theme rule set --where with specificity 1; the theme rule is applied
  // later and overwrites it.
  EXPECT_EQ(dark->raw("where"), "dark");
  EXPECT_EQ(dark->raw("brimsel-bg"), "#000000");
  EXPECT_EQ(dark->raw("group"), std::nullopt);  // class rules never apply at the root

  auto card = dark->child({}, {"setk__card"});
  EXPECT_EQ(card->raw("where"), "card");
  EXPECT_EQ(card->raw("group"), "yes");  // second selector of the list
  EXPECT_EQ(card->declared().count("--brimsel-bg"), 0u);  // ":root" and the theme rule are not applied again
  EXPECT_EQ(card->raw("brimsel-bg"), "#000000");          // they reach it by lookup

  auto blue = dark->child({{"hue", "blue"}});
  // [data-hue='blue'] matches as well, but has specificity 1 against 3 for the dark rule. The
  // winner's var(--hue-dark) then finds the value declared in the same block.
  EXPECT_EQ(blue->raw("hue"), "blue-dark");
  EXPECT_EQ(blue->declared().count("--hue"), 1u);
  auto light = Tokens::root(sheet, {{"theme", "light"}})->child({{"hue", "blue"}});
  // Under a light theme the dark rule does not match, so the plain hue rule is left.
  EXPECT_EQ(light->raw("hue"), "blue-light");

  // Below the hue scope, a class-only scope re-applies neither hue rule.
  auto inner = blue->child({}, {"x"});
  EXPECT_TRUE(inner->declared().empty());
  EXPECT_EQ(inner->raw("hue"), "blue-dark");
  // The set reports its own class and, below, the hue it took over from its parent, though it
  // declares nothing itself.
  EXPECT_EQ(inner->classes(), (Classes{"x"}));
  EXPECT_EQ(inner->attrs().at("hue"), "blue");
}

TEST(Tokens, ChildAttributesReplaceTheParents) {
  auto root = Tokens::root(sheetOf({kSheet}), {{"theme", "dark"}});
  // The child matches rules against the merged attributes, where "light" has replaced "dark". A
  // token that only the dark rule changes, such as --brimsel-bg, would still come from the parent.
  auto relit = root->child({{"theme", "light"}});
  EXPECT_EQ(relit->attrs().at("theme"), "light");
  EXPECT_EQ(relit->raw("where"), "light");
}

TEST(Tokens, InheritedValuesResolveWhereDeclared) {
  auto root = Tokens::root(sheetOf({":root { --a: var(--b); --b: red } .x { --b: blue }"}), {});
  auto x = root->child({}, {"x"});
  // --a is declared at the root, so its var(--b) takes the root's red even though the child has
  // its own --b.
  EXPECT_EQ(x->raw("--a"), "red");
  EXPECT_EQ(x->raw("--b"), "blue");
}

TEST(Tokens, SubstitutionAndFallbacks) {
  auto root = Tokens::root(sheetOf({":root { --one: 1px; --fb: var(--missing, 4px); --bad: var(--missing); "
                                    "--nested: var(--missing, var(--also, var(--one))); --empty: ; "
                                    "--word: navar(--one) x; }"}),
                           {}, {}, safeAreaEnv(27.5, 0, 0.2, 3));
  EXPECT_EQ(root->raw("fb"), "4px");
  // A declaration with a dead reference is absent as a whole, while the free text in the next
  // checks loses only the reference.
  EXPECT_EQ(root->raw("bad"), std::nullopt);
  EXPECT_EQ(root->resolve("var(--missing)"), "");
  // Both spaces around the dropped reference remain.
  EXPECT_EQ(root->resolve("a var(--missing) b"), "a  b");
  EXPECT_EQ(root->raw("nested"), "1px");
  EXPECT_EQ(root->raw("word"), "navar(--one) x");  // "var(" inside a word is no reference
  // The reference drops out, which leaves "calc( + 1px)" for the evaluator.
  EXPECT_DOUBLE_EQ(root->lenOf("calc(var(--missing) + 1px)"), 1);
  // --empty is declared without text, and a typed accessor reports that like a missing token.
  EXPECT_EQ(messageOf([&] { root->len("empty"); }), R"~(no token "--empty")~");
  EXPECT_EQ(root->resolve("env(safe-area-inset-top)"), "28px");
  EXPECT_EQ(root->resolve("env(safe-area-inset-bottom)"), "0px");
  // The arguments were top, bottom, left, right: 0.2 rounds up to 1 and 3 stays.
  EXPECT_EQ(root->resolve("env(safe-area-inset-left) env(safe-area-inset-right)"), "1px 3px");
  EXPECT_EQ(root->resolve("env(nope, 2px)"), "2px");
  // The missing parenthesis is the one of calc. Both references are closed and get replaced; 9px
  // is not used because --fb has the value 4px.
  EXPECT_EQ(root->resolve("calc(var(--one) + var(--fb, 9px)"), "calc(1px + 4px");
  EXPECT_EQ(root->resolve("1px + var(--fb, 9px"), "1px + var(--fb, 9px");  // unclosed: left as written
  EXPECT_EQ(root->resolve("max(var(--one), var(--fb))"), "max(1px, 4px)");
}

TEST(Tokens, CyclesDependOnWhichIsAskedFirst) {
  auto sheet = sheetOf({":root { --a: var(--b, 1px); --b: var(--a); --self: var(--self, 2px); --loop: var(--loop) }"});
  auto first = Tokens::root(sheet, {});
  // Resolving --a reaches --b, whose var(--a) is a cycle without a fallback. --b is therefore
  // remembered as absent, and --a takes its own 1px.
  EXPECT_EQ(first->raw("a"), "1px");
  EXPECT_EQ(first->raw("b"), std::nullopt);
  // A new root with an empty memo. Asked first, --b reaches --a, whose var(--b, 1px) is now the
  // cycle and takes 1px, so both end up with 1px.
  auto second = Tokens::root(sheet, {});
  EXPECT_EQ(second->raw("b"), "1px");
  EXPECT_EQ(second->raw("a"), "1px");
  EXPECT_EQ(first->raw("self"), "2px");
  EXPECT_EQ(first->raw("loop"), std::nullopt);
}

TEST(Tokens, MemoKeepsAbsentResults) {
  auto root = Tokens::root(sheetOf({":root { --a: 1px }"}), {});
  // memoOf() only looks, so before the first lookup the outer optional is empty.
  EXPECT_EQ(root->memoOf("--zz"), std::nullopt);
  EXPECT_EQ(root->raw("zz"), std::nullopt);
  ASSERT_TRUE(root->memoOf("--zz").has_value());
  EXPECT_EQ(*root->memoOf("--zz"), std::nullopt);  // "absent" is remembered
  root->raw("a");
  // The memo is keyed by the dashed name, and memoOf() accepts either spelling.
  EXPECT_EQ(*root->memoOf("a"), "1px");
}

TEST(Tokens, TypedCacheByNameAsPassedAndNoFailures) {
  auto root = Tokens::root(sheetOf({":root { --w: 2px; --bad: 2 px; --c: #000; --d: 0.2s; --e: linear }"}), {});
  EXPECT_EQ(root->len("w"), 2);
  EXPECT_TRUE(root->typedHolds("len", "w"));
  // The raw memo is common to both spellings, but the typed cache takes the name as passed, so "w"
  // and "--w" get an entry each.
  EXPECT_FALSE(root->typedHolds("len", "--w"));
  EXPECT_EQ(root->len("--w"), 2);
  EXPECT_TRUE(root->typedHolds("len", "--w"));

  EXPECT_EQ(messageOf([&] { root->len("bad"); }), R"~(unexpected "px" in "2 px")~");
  // The evaluator threw before anything was stored, so the next call evaluates the text again.
  EXPECT_FALSE(root->typedHolds("len", "bad"));
  EXPECT_EQ(messageOf([&] { root->len("bad"); }), R"~(unexpected "px" in "2 px")~");  // raises again

  EXPECT_EQ(root->color("c"), (SrgbColor{0, 0, 0, 1}));
  EXPECT_TRUE(root->typedHolds("color", "c"));
  EXPECT_EQ(root->duration("d"), std::chrono::microseconds(200000));
  EXPECT_TRUE(root->typedHolds("duration", "d"));
  EXPECT_TRUE(root->curve("e").linear);
  EXPECT_TRUE(root->typedHolds("curve", "e"));
}

TEST(Tokens, LenWithEmSkipsTheCache) {
  auto root = Tokens::root(sheetOf({":root { --t: 0.02em }"}), {});
  // 0.02 times the given 20. Without an argument the context's own size of 16 counts, which gives
  // the 0.32 below.
  EXPECT_DOUBLE_EQ(root->len("t", 20), 0.4);
  EXPECT_FALSE(root->typedHolds("len", "t"));
  EXPECT_DOUBLE_EQ(root->len("t"), 0.32);
  EXPECT_TRUE(root->typedHolds("len", "t"));
  // The cached 0.32 must not answer a call that brings its own em.
  EXPECT_DOUBLE_EQ(root->len("t", 20), 0.4);
}

TEST(Tokens, HairlineSnapping) {
  struct Case {
    const char* name;
    const char* value;
    double dpr;
    double want;
  };
  // 0.75px at ratio 2 is 1.5 device pixels, floored to 1, so 0.5. 0.34px at ratio 3 is 1.02,
  // floored to 1, so a third. 0.5px at ratio 1 is under one device pixel and is raised to 1. Zero,
  // negative lengths and a ratio of 0 come back unchanged.
  const std::vector<Case> cases = {
      {"brimsel-hairline", "1px", 2, 1},       {"brimsel-hairline", "0.75px", 2, 0.5},
      {"brimsel-hairline", "0.3px", 2, 0.5},   {"brimsel-hairline", "0.34px", 3, 1.0 / 3},
      {"app-line", "1.3px", 2, 1},             {"app-line", "0.5px", 1, 1},
      {"--brimsel-hairline", "0.3px", 2, 0.3},  // passed with its dashes: not snapped
      {"brimsel-hairline", "0px", 2, 0},       {"brimsel-hairline", "-1px", 2, -1},
      {"brimsel-hairline", "0.3px", 0, 0.3},   {"other", "0.3px", 2, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value + " @" + std::to_string(c.dpr));
    CssContext ctx;
    ctx.devicePixelRatio = c.dpr;
    std::string css = ":root { --brimsel-hairline: " + std::string(c.value) + "; --app-line: " + c.value +
                      "; --other: " + c.value + " }";
    auto root = Tokens::root(sheetOf({css}), {}, ctx);
    EXPECT_DOUBLE_EQ(root->len(c.name), c.want);
  }
}

TEST(Tokens, ExpressionCachesEmptyWhenFull) {
  auto root = Tokens::root(sheetOf({":root { --a: 1px }"}), {});
  // Fills the cache exactly to its limit: the check runs before each insert, so the last one still
  // finds room.
  for (int i = 0; i < 2048; ++i) root->lenOf(std::to_string(i) + "px");
  EXPECT_EQ(root->lensCached(), 2048u);
  EXPECT_EQ(root->lenOf("5px"), 5);  // a hit leaves the cache as it is
  EXPECT_EQ(root->lensCached(), 2048u);
  // A new expression meets a full cache, which is emptied first and then holds this one entry.
  EXPECT_EQ(root->lenOf("calc(var(--a) * 3)"), 3);
  EXPECT_EQ(root->lensCached(), 1u);

  // The remainder and the quotient by 256 together give 2048 different texts; the remainder alone
  // would repeat and stop at 256.
  for (int i = 0; i < 2048; ++i) root->colorOf("rgb(" + std::to_string(i % 256) + " 0 " + std::to_string(i / 256) + ")");
  EXPECT_EQ(root->colorsCached(), 2048u);
  root->colorOf("oklch(0.995 0 0)");
  EXPECT_EQ(root->colorsCached(), 1u);
  EXPECT_THROW(root->colorOf("nope"), CssFormatException);
  EXPECT_EQ(root->colorsCached(), 1u);  // failures are not stored
}

TEST(Tokens, ReducedMotionRulesApplyOnlyWhenAsked) {
  auto sheet = sheetOf({kSheet});
  // Without the flag the media rule is skipped and the ":root" value of 150ms stands.
  EXPECT_EQ(Tokens::root(sheet, {})->duration("brimsel-duration-fast"), std::chrono::microseconds(150000));
  auto reduced = Tokens::root(sheet, {}, {}, {}, true);
  EXPECT_EQ(reduced->duration("brimsel-duration-fast"), std::chrono::microseconds(0));
  // A child takes the setting from its parent; child() has no parameter for it.
  EXPECT_TRUE(reduced->child({}, {"setk__card"})->reducedMotion());
}

TEST(Tokens, TypedAccessors) {
  CssContext ctx;
  ctx.viewportWidth = 640;
  auto root = Tokens::root(sheetOf({kSheet}), {{"theme", "light"}}, ctx);
  // 0.5rem at 16 pixels per rem. The font size below is 0.875 times 16, which is 14.
  EXPECT_EQ(root->space(2), 8);
  EXPECT_EQ(root->radius("md"), 8);
  EXPECT_EQ(root->fontSize("sm"), 14);
  // Half of the viewport width of 640 set in the context above.
  EXPECT_EQ(root->lenOf("50vw"), 320);
  EXPECT_EQ(root->lenOf("1.85rem"), 29.6);
  auto shadows = root->cssShadows("brimsel-shadow-2");
  ASSERT_EQ(shadows.size(), 2u);
  auto box = root->shadow("brimsel-shadow-2");
  ASSERT_EQ(box.size(), 1u);  // inset layers are no box shadows
  EXPECT_NEAR(box[0].blurRadius, 2.598, 1e-3);
  // The token expands to two layers, of which the inset one is left out; the extra layer in the
  // text makes it two again.
  EXPECT_EQ(root->shadowOf("var(--brimsel-shadow-2), 0 0 2px #f00").size(), 2u);
  // The sheet does not declare --app-danger, so the fallback colour is evaluated.
  EXPECT_EQ(root->colorOf("var(--app-danger, #dd3a30)"), evalColor("#dd3a30").toColor());
  EXPECT_NEAR(root->curve("brimsel-ease-out").x2, 0.58, 0);
}

}  // namespace
}  // namespace brimsel
