/*
 * Pins down what each evaluator accepts, the value it yields and the exact wording of its errors.
 * Value tables and single checks run first, grouped by evaluator: numbers, colours, shadows,
 * curves, durations. A last test feeds malformed texts to all five and tolerates two error types.
 * The tests share no state; expected lengths rest on the default CssContext (16px em and rem, 390
 * x 844 viewport) unless a case brings its own.
 */
#include "brimsel/core/css_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace brimsel {
namespace {

// Catches CssFormatException alone, so another exception type escapes and fails the calling test.
// When nothing is thrown, the marker text makes the message comparison fail visibly.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CssFormatException& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(EvalNumber, Values) {
  CssContext em20;
  em20.em = 20;
  struct Case {
    const char* text;
    double want;
    CssContext ctx;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Results are plain numbers in one base unit per kind: pixels, degrees or milliseconds. So
  // calc(100vw - 2rem) is 390 - 32 = 358, 2ch is 16 because a ch counts as half an em, 0.5turn is
  // 180 and 2s is 2000. In "1px -2px" the blank ends the unit, which lets the minus subtract. An
  // extra calc() argument, as in calc(1px, 99px), leaves the first as the result.
  const std::vector<Case> cases = {
      {"calc(100vw - 2rem)", 358, {}},
      {"1.5em", 30, em20},
      {"2ch", 16, {}},
      {"clamp(10px, 50%, 20px)", 20, {}},
      {"min(3px, 1px, 2px)", 1, {}},
      {"max(3px, 1px, 2px)", 3, {}},
      {"calc(1px, 99px)", 1, {}},
      {"-(2px + 3px) * 2", -10, {}},
      {"10px/4", 2.5, {}},
      {"1e2px", 100, {}},
      {".5rem", 8, {}},
      {"1px -2px", -1, {}},
      {"  50vh ", 422, {}},
      {"0.5turn", 180, {}},
      {"2s", 2000, {}},
      {"90DEG", 90, {}},
      {"CALC(1PX + 2Px)", 3, {}},
      {"1\n+\t2", 3, {}},
      {"2 * -+3", -6, {}},
      {"1E-1", 0.1, {}},
      {"1em", 16, {}},  // "e" followed by no exponent digit starts the unit
      {"calc( + 1px)", 1, {}},
      {"1/0", inf, {}},
      {"1e999", inf, {}},
      {"1e-999", 0, {}},
      {"3.", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // This comparison allows a few units in the last place and takes equal infinities as equal, so
    // the 1/0 and 1e999 rows need no separate check.
    EXPECT_DOUBLE_EQ(evalNumber(c.text, c.ctx), c.want);
  }
}

TEST(EvalNumber, Errors) {
  // Each message names the offending piece first and then quotes the input. The piece may be
  // lower-cased while the quote keeps its case, as the AUTO row shows. "1px-2px" fails because a
  // "-" directly after a unit is read as part of it, giving "px-". In "calc (1px)" the blank parts
  // the name from its bracket, so calc is taken for a bare word.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2 px", R"~(unexpected "px" in "2 px")~"},
      {" 2 px ", R"~(unexpected "px" in " 2 px ")~"},  // after the sum: the text as passed
      {"auto", R"~("auto" is not a number in "auto")~"},
      {"AUTO", R"~("auto" is not a number in "AUTO")~"},
      {"3pt", R"~(unit "pt" in "3pt")~"},
      {"1px-2px", R"~(unit "px-" in "1px-2px")~"},
      {"1 +", R"~("1 +" ends early)~"},
      {"", R"~("" ends early)~"},
      {"(1px", R"~(expected ")" in "(1px")~"},
      {"calc(1px", R"~(expected ")" in "calc(1px")~"},
      {"clamp(1px, 2px)", R"~(clamp() takes three in "clamp(1px, 2px)")~"},
      {"foo(1px)", R"~("foo()" is not a number in "foo(1px)")~"},
      {"1px * #", R"~(unexpected "#" in "1px * #")~"},
      {"calc (1px)", R"~("calc" is not a number in "calc (1px)")~"},
      {"1px 2px", R"~(unexpected "2px" in "1px 2px")~"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(messageOf([&] { evalNumber(text); }), message);
  }
  // what() carries the type name in front, which message() leaves out, so it needs its own check.
  // FAIL() ends the test if evalNumber returns normally.
  try {
    evalNumber("3pt");
    FAIL();
  } catch (const CssFormatException& e) {
    EXPECT_STREQ(e.what(), R"~(CssFormatException: unit "pt" in "3pt")~");
  }
}

// Compares hue as a bare number, so two nearly equal colours on either side of 0 degrees would
// fail here. Greys pass if both sides reach their hue by the same computation.
void expectColor(const Oklch& a, const Oklch& b) {
  EXPECT_NEAR(a.l, b.l, 1e-9);
  EXPECT_NEAR(a.c, b.c, 1e-9);
  EXPECT_NEAR(a.h, b.h, 1e-9);
  EXPECT_NEAR(a.alpha, b.alpha, 1e-9);
}

// The keywords are compared exactly and have hue 0. A white computed by Oklch::fromSrgb keeps a
// hue near 89.9 instead, which is why short hex is checked against long hex and not against the
// keyword.
TEST(EvalColor, KeywordsAndHex) {
  EXPECT_EQ(evalColor("transparent"), (Oklch{0, 0, 0, 0}));
  EXPECT_EQ(evalColor(" White "), (Oklch{1, 0, 0, 1}));
  EXPECT_EQ(evalColor("BLACK"), (Oklch{0, 0, 0, 1}));
  EXPECT_EQ(evalColor("currentColor"), (Oklch{0, 0, 0, 1}));
  expectColor(evalColor("#fff"), evalColor("#ffffff"));
  expectColor(evalColor("#0a6FE0"), evalColor("#0a6fe0"));
  // A short form doubles each digit: the final 8 becomes 0x88 = 136, so alpha is 136 / 255, about
  // 0.533.
  EXPECT_DOUBLE_EQ(evalColor("#0008").alpha, 0x88 / 255.0);
  EXPECT_DOUBLE_EQ(evalColor("#00000066").alpha, 0x66 / 255.0);
  EXPECT_EQ(messageOf([] { evalColor("#12345"); }), R"~(not a colour: "#12345")~");
  // Colour errors quote the trimmed text, unlike the number errors, which keep the outer blanks.
  EXPECT_EQ(messageOf([] { evalColor(" #1234567 "); }), R"~(not a colour: "#1234567")~");
  // A bad digit is a number-format error, not a CssFormatException.
  EXPECT_THROW(evalColor("#ggg"), NumberFormatError);
  EXPECT_THROW(evalColor("#12345z"), NumberFormatError);
}

TEST(EvalColor, RgbForms) {
  // The blank form with a slash is the reference for the comma form, percentage channels (100%
  // stands for 255) and upper-case names.
  Oklch a = evalColor("rgb(255 0 0 / 50%)");
  expectColor(a, evalColor("rgba(255, 0, 0, 0.5)"));
  expectColor(a, evalColor("rgb(100% 0% 0% / 0.5)"));
  expectColor(a, evalColor("RGB(255, 0, 0, 50%)"));
  expectColor(evalColor("rgba(255, 0, 0, 0.5 / 0.2) "), a);  // the comma form's alpha wins over the slash
  EXPECT_EQ(evalColor("rgb(0 0 0)").alpha, 1);
  // Blanks inside nested brackets must not split channels: calc(200 + 55) is one channel worth
  // 255.
  expectColor(evalColor("rgb(calc(200 + 55) 0 0)"), evalColor("#ff0000"));
  // A wrong channel count quotes just the arguments, whereas a text that is no known colour is
  // quoted whole.
  EXPECT_EQ(messageOf([] { evalColor("rgb(1 2)"); }), R"~(rgb() takes three channels: "1 2")~");
  EXPECT_EQ(messageOf([] { evalColor("rgb(1, 2, 3, 4, 5)"); }), R"~(rgb() takes three channels: "1, 2, 3, 4, 5")~");
  EXPECT_EQ(messageOf([] { evalColor("rgb(1 2 3) x(4)"); }), R"~(not a colour: "rgb(1 2 3) x(4)")~");
  EXPECT_EQ(messageOf([] { evalColor("red"); }), R"~(not a colour: "red")~");
  EXPECT_EQ(messageOf([] { evalColor("hsl(1 2 3)"); }), R"~(not a colour: "hsl(1 2 3)")~");
  // Each channel is evaluated as a number text of its own, so the message quotes "x" and not the
  // full colour.
  EXPECT_EQ(messageOf([] { evalColor("rgb(1 2 x)"); }), R"~("x" is not a number in "x")~");
}

TEST(EvalColor, Oklch) {
  EXPECT_EQ(evalColor("oklch(70% 0.1 120)"), (Oklch{0.7, 0.1, 120, 1}));
  // Chroma percentages are taken of 0.4, so 25% gives 0.1. The hue wraps: 480 - 360 = 120, and
  // further down -30 becomes 330.
  Oklch b = evalColor("oklch(0.7 25% 480)");
  EXPECT_DOUBLE_EQ(b.c, 0.1);
  EXPECT_DOUBLE_EQ(b.h, 120);
  EXPECT_EQ(evalColor("oklch(0.5 0 none)").h, 0);
  EXPECT_DOUBLE_EQ(evalColor("oklch(0.5 0.1 0.5turn)").h, 180);
  EXPECT_DOUBLE_EQ(evalColor("oklch(0.5 0.1 -30)").h, 330);
  EXPECT_DOUBLE_EQ(evalColor("oklch(0.5 0.1 120 / 40%)").alpha, 0.4);
  EXPECT_DOUBLE_EQ(evalColor("oklch(1.2 -0.1 1)").l, 1.2);  // not clamped
  EXPECT_EQ(messageOf([] { evalColor("oklch(0.5 0.1)"); }), R"~(oklch() takes three channels: "0.5 0.1")~");
}

// The channels of the colour after "from" are put into the expressions as decimal text before
// these are evaluated. That is why c and h, used unchanged, must match the base exactly, while l
// goes through an addition and gets a tiny tolerance.
TEST(EvalColor, RelativeOklch) {
  Oklch base = evalColor("#0a6fe0");
  Oklch r = evalColor("oklch(from #0a6fe0 calc(l + 0.1) c h / 50%)");
  EXPECT_NEAR(r.l, base.l + 0.1, 1e-15);
  EXPECT_EQ(r.c, base.c);  // written back in the shortest form that reads back exactly
  EXPECT_EQ(r.h, base.h);
  EXPECT_EQ(r.alpha, 0.5);
  // Only free-standing words are replaced: "calc", "ch" units and "l2" stay.
  Oklch s = evalColor("oklch(from rgb(0 0 0 / 0.3) calc(l + 2ch / 32) calc(c + 0.1) calc(h + 10deg) / alpha)");
  // Black has l, c and h of 0, and 2ch is 16, so l is 0 + 16 / 32 = 0.5. The word alpha picks up
  // the base's 0.3.
  EXPECT_DOUBLE_EQ(s.l, 0.5);
  EXPECT_DOUBLE_EQ(s.c, 0.1);
  EXPECT_DOUBLE_EQ(s.h, 10);
  EXPECT_DOUBLE_EQ(s.alpha, 0.3);
  EXPECT_EQ(evalColor("oklch(from #000 l c h)").alpha, 1);  // no alpha part means 1
  EXPECT_EQ(messageOf([] { evalColor("oklch(from #000 l c)"); }), R"~(oklch() takes three channels: "from #000 l c")~");
  // Since "l2" is left as it stands, the number reader takes the letters "l" as an unknown word
  // and reports that.
  EXPECT_EQ(messageOf([] { evalColor("oklch(from #000 l2 c h)"); }), R"~("l" is not a number in "l2")~");
}

TEST(EvalColor, ColorMix) {
  // Transparent takes the remaining 84% but adds no colour, because channels are weighted by
  // alpha: red stays at 1 and alpha becomes 0.16.
  Oklch red16 = evalColor("color-mix(in srgb, #ff0000 16%, transparent)");
  SrgbColor s = red16.toColor();
  EXPECT_NEAR(s.r, 1, 1e-9);
  EXPECT_NEAR(s.g, 0, 1e-9);
  EXPECT_NEAR(s.alpha, 0.16, 1e-12);

  Oklch grey = evalColor("color-mix(in oklch, black, white)");
  EXPECT_DOUBLE_EQ(grey.l, 0.5);
  EXPECT_EQ(grey.c, 0);
  EXPECT_EQ(grey.alpha, 1);

  // A percentage may stand before or after its colour. Here the two sum to 60%, so they are scaled
  // up to equal halves, giving l = 0.5, and the missing 40% lowers alpha to 0.6.
  Oklch partial = evalColor("color-mix(in oklch, 30% black, white 30%)");
  EXPECT_DOUBLE_EQ(partial.l, 0.5);
  EXPECT_NEAR(partial.alpha, 0.6, 1e-12);
  EXPECT_NEAR(evalColor("color-mix(in srgb, black 30%, white 30%)").alpha, 0.6, 1e-12);

  // One percentage given: the other is the rest.
  EXPECT_NEAR(evalColor("color-mix(in oklch, black, white 25%)").l, 0.25, 1e-12);
  EXPECT_NEAR(evalColor("color-mix(in lab, black 25%, white)").l, 0.75, 1e-12);  // any other space mixes in OKLCH
  // Two zero weights cannot be scaled to a sum of 1; the result is the transparent constant.
  EXPECT_EQ(evalColor("color-mix(in srgb, black 0%, white 0%)"), kTransparent);

  EXPECT_EQ(messageOf([] { evalColor("color-mix(in srgb, black)"); }),
            R"~(color-mix() takes a space and two colours: "in srgb, black")~");
  // Colours with blanks inside brackets stay whole.
  Oklch m = evalColor("color-mix(in srgb, rgb(255 0 0) 50%, rgb(0 0 255 / 1))");
  SrgbColor mc = m.toColor();
  // Mixing in sRGB averages the encoded channels, so red and blue meet at 0.5 each. The result is
  // held as OKLCH and converted back here, hence the wider tolerance.
  EXPECT_NEAR(mc.r, 0.5, 1e-6);  // the 10-digit matrices round-trip to about 1e-7
  EXPECT_NEAR(mc.b, 0.5, 1e-6);
}

TEST(EvalShadows, Layers) {
  // The commas inside rgba() must not start new layers.
  auto one = evalShadows("0 1px 4px rgba(0,0,0,0.2)");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dx, 0);
  EXPECT_EQ(one[0].dy, 1);
  EXPECT_EQ(one[0].blur, 4);
  EXPECT_EQ(one[0].spread, 0);
  EXPECT_FALSE(one[0].inset);
  EXPECT_NEAR(one[0].color.alpha, 0.2, 1e-12);
  EXPECT_NEAR(one[0].color.r, 0, 1e-9);
  // A CSS blur of 4 asks for a deviation of 2, and the expected radius is (2 - 0.5) / 0.57735,
  // about 2.598. With a blur of 1 the same sum starts from 0.5 - 0.5 = 0.
  EXPECT_NEAR(one[0].toBoxShadow().blurRadius, 1.5 / 0.57735, 1e-12);
  EXPECT_NEAR(one[0].toBoxShadow().blurRadius, 2.598, 1e-3);
  EXPECT_EQ(toolkitBlurRadius(1), 0);  // blurs up to 1px draw sharp

  auto two = evalShadows("inset 0 1px 0 white, 0 2px 8px black");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[0].inset);
  EXPECT_FALSE(two[1].inset);
  EXPECT_NEAR(two[0].color.r, 1, 1e-9);
  EXPECT_EQ(two[1].blur, 8);

  // The fifth length raises no error and the spread stays the fourth. Blanks inside calc() do not
  // split an offset.
  auto more = evalShadows("1px 2px 3px 4px 5px INSET, calc(1px + 1px) -1px");
  EXPECT_EQ(more[0].spread, 4);
  EXPECT_TRUE(more[0].inset);
  EXPECT_EQ(more[1].dx, 2);
  EXPECT_EQ(more[1].dy, -1);
  EXPECT_EQ(more[1].color, (SrgbColor{0, 0, 0, 1}));  // no colour: opaque black

  auto after = evalShadows("0 0 oklch(0.5 0 0) inset");
  EXPECT_TRUE(after[0].inset);

  EXPECT_TRUE(evalShadows("").empty());
  EXPECT_TRUE(evalShadows(" None ").empty());
  // The two offsets must come first, so a leading colour makes the layer invalid.
  EXPECT_EQ(messageOf([] { evalShadows("red 1px 2px"); }), R"~(not a shadow: "red 1px 2px")~");
  // With several layers, the error quotes the faulty one alone.
  EXPECT_EQ(messageOf([] { evalShadows("0 1px, 1px"); }), R"~(not a shadow: "1px")~");
  // What follows the leading lengths is read as one colour text, so the stray length shows up in a
  // colour error.
  EXPECT_EQ(messageOf([] { evalShadows("0 1px blue 2px"); }), R"~(not a colour: "blue 2px")~");
}

TEST(EvalCurve, Names) {
  EXPECT_EQ(evalCurve("linear"), (CssCurve{true, 0, 0, 1, 1}));
  EXPECT_EQ(evalCurve("ease"), (CssCurve{false, 0.25, 0.1, 0.25, 1}));
  EXPECT_EQ(evalCurve("ease-in"), (CssCurve{false, 0.42, 0, 1, 1}));
  EXPECT_EQ(evalCurve(" Ease-Out "), (CssCurve{false, 0, 0, 0.58, 1}));
  EXPECT_EQ(evalCurve("ease-in-out"), (CssCurve{false, 0.42, 0, 0.58, 1}));
  EXPECT_EQ(evalCurve("cubic-bezier(0.2, 0, 0, 1)"), (CssCurve{false, 0.2, 0, 0, 1}));
  // Arguments may have a leading dot, an exponent or a plus sign, and a y above 1 is kept, which
  // lets a curve overshoot.
  EXPECT_EQ(evalCurve("cubic-bezier(.2,-1e-1,+0,1.5)"), (CssCurve{false, 0.2, -0.1, 0, 1.5}));
  EXPECT_EQ(messageOf([] { evalCurve("steps(4)"); }), R"~(not an easing: "steps(4)")~");
  EXPECT_EQ(messageOf([] { evalCurve("cubic-bezier(0, 1)"); }), R"~(cubic-bezier() takes four: "cubic-bezier(0, 1)")~");
  // Curve arguments are plain numbers and do not go through evalNumber: a unit or calc() raises
  // NumberFormatError, while a wrong count raises CssFormatException.
  EXPECT_THROW(evalCurve("cubic-bezier(0.2, 0, 0, 1px)"), NumberFormatError);
  EXPECT_THROW(evalCurve("cubic-bezier(0.2, 0, calc(0), 1)"), NumberFormatError);
  EXPECT_THROW(evalCurve("cubic-bezier(0.2, 0, ., 1)"), NumberFormatError);
}

TEST(EvalCurve, Progress) {
  CssCurve linear = evalCurve("linear");
  EXPECT_EQ(linear.at(0.3), 0.3);
  CssCurve out = evalCurve("ease-out");
  EXPECT_NEAR(out.at(0), 0, 1e-9);
  EXPECT_NEAR(out.at(1), 1, 1e-9);
  // ease-out at x = 0.5 (a published point of that curve, to 4 places).
  EXPECT_NEAR(out.at(0.5), 0.6854, 1e-3);
  // Compares sampled points with points 0.01 later. The slack of 1e-9 absorbs rounding, so a real
  // dip in progress still fails.
  for (double t = 0; t <= 1; t += 0.05) EXPECT_GE(out.at(t + 0.01), out.at(t) - 1e-9);
}

TEST(EvalDuration, RoundsToMicroseconds) {
  using std::chrono::microseconds;
  EXPECT_EQ(evalDuration("150ms"), microseconds(150000));
  // A number without a unit counts as milliseconds.
  EXPECT_EQ(evalDuration("150"), microseconds(150000));
  EXPECT_EQ(evalDuration("0.2s"), microseconds(200000));
  EXPECT_EQ(evalDuration("0.0004s"), microseconds(400));
  // 0.0005 ms is 0.5 microseconds, exactly the halfway case; 0.0015 ms below is 1.5 and goes to 2.
  EXPECT_EQ(evalDuration("0.0005"), microseconds(1));    // half away from zero
  EXPECT_EQ(evalDuration("-0.0005"), microseconds(-1));
  EXPECT_EQ(evalDuration("0.0015"), microseconds(2));
  // The division gives infinity, which has no whole microsecond count, so it is reported as an
  // error.
  EXPECT_EQ(messageOf([] { evalDuration("1/0"); }), R"~(not a duration: "1/0")~");
  EXPECT_EQ(messageOf([] { evalDuration("fast"); }), R"~("fast" is not a number in "fast")~");
}

}  // namespace
}  // namespace brimsel

namespace brimsel {
namespace {

// Odd texts give a value or one of the two error types, never anything else.
TEST(CssValues, OddTextsFailCleanly) {
  const std::vector<std::string> texts = {
      "", " ", "(", ")", "((1)", "1)", "#", "#+f+f+f", "rgb(", "rgb()", "oklch(from)", "oklch(from #fff)",
      "color-mix(,,)", "color-mix(in srgb, 50%, 50%)", "cubic-bezier()", "calc(", "calc()", "min()", "1e", "1e+",
      ".", "-", "--", "%", "1%%", "e5", "1..2", "\xff\xfe", "oklch(0.5 0.1 nan)", "inset", "0 0 inset inset",
      "rgba(1,2,3,4,5)", "oklch(from oklch(from #000 l c h) l c h / alpha)", "color-mix(in oklch, #000 -50%, #fff)",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // The result is thrown away; what counts is that an exception outside the two caught types
    // escapes and fails the test. Each evaluator gets its own call, so an error in one does not
    // skip the rest.
    auto tryIt = [&](auto f) {
      try {
        f();
      } catch (const CssFormatException&) {
      } catch (const NumberFormatError&) {
      }
    };
    tryIt([&] { evalNumber(t); });
    // Converting to sRGB as well sends odd but accepted channel values through the output path.
    tryIt([&] { evalColor(t).toColor(); });
    tryIt([&] { evalShadows(t); });
    tryIt([&] { evalCurve(t); });
    tryIt([&] { evalDuration(t); });
  }
}

}  // namespace
}  // namespace brimsel
