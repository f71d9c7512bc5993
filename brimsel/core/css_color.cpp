// evalColor: keywords, hex, rgb()/rgba(), oklch() with its "from" form and
// color-mix() in sRGB or OKLCH.

#include <cmath>
#include <string>

#include "brimsel/core/css_text.h"
#include "brimsel/core/css_values.h"
#include "brimsel/core/token_sheet.h"

namespace brimsel {

namespace {

using css_text::endsWith;

// Being noreturn, it can end a branch of a function that returns a colour without a dummy return
// value.
[[noreturn]] void notAColour(std::string_view t) { throw CssFormatException("not a colour: \"" + std::string(t) + "\""); }

// A bad digit throws NumberFormatError, which is not a CssFormatException, so a caller that wants
// both must catch both. The whole colour is passed along only for the message.
int hexDigit(char c, std::string_view t) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw NumberFormatError("not a hex number: \"" + std::string(t) + "\"");
}

Oklch hexColor(std::string_view t) {
  std::string digits(t.substr(1));
  if (digits.size() == 3 || digits.size() == 4) {
    std::string doubled;
    // Short forms repeat each digit: #0f8 becomes 00ff88, and a fourth digit becomes the alpha
    // pair.
    for (char c : digits) doubled.append(2, c);
    digits = doubled;
  } else if (digits.size() != 6 && digits.size() != 8) {
    notAColour(t);
  }
  // Alpha starts at full and is overwritten only when there are eight digits.
  double channel[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < digits.size() / 2; ++i) {
    // Two digits make one byte: "80" is 8 * 16 + 0 = 128, about 0.5 once divided by 255.
    channel[i] = hexDigit(digits[2 * i], t) * 16 + hexDigit(digits[2 * i + 1], t);
  }
  return Oklch::fromSrgb(channel[0] / 255, channel[1] / 255, channel[2] / 255, channel[3] / 255);
}

// evalNumber leaves a percentage at its face value, so "50%" arrives as 50 and is divided down to
// 0.5 here.
double alphaOf(const std::string& text, const CssContext& ctx) {
  return evalNumber(text, ctx) / (endsWith(text, "%") ? 100 : 1);
}

Oklch rgbColor(std::string_view args, const CssContext& ctx) {
  // The slash is split off first, so the alpha never counts as a channel.
  std::vector<std::string> parts = splitTop(args, '/');
  std::optional<std::string> alpha;
  if (parts.size() > 1) alpha = parts[1];
  std::vector<std::string> channels =
      parts[0].find(',') != std::string::npos ? splitTop(parts[0], ',') : splitTop(parts[0], ' ');
  // The older form puts alpha in fourth place. It is moved out so that three channels remain for
  // the check below.
  if (channels.size() == 4) {
    alpha = channels[3];
    channels.pop_back();
  }
  if (channels.size() != 3) throw CssFormatException("rgb() takes three channels: \"" + std::string(args) + "\"");
  double v[3];
  // Each channel is scaled by its own notation: 50% and 127.5 both become 0.5.
  for (int i = 0; i < 3; ++i) v[i] = evalNumber(channels[i], ctx) / (endsWith(channels[i], "%") ? 100 : 255);
  return Oklch::fromSrgb(v[0], v[1], v[2], alpha ? alphaOf(*alpha, ctx) : 1.0);
}

bool isNameChar(char c) { return css_text::isAsciiLetter(c) || css_text::isDigit(c) || c == '_'; }

// Puts the base colour's numbers in place of the free-standing words l, c, h
// and alpha.
std::string withBaseWords(std::string_view text, const Oklch& base) {
  // Output is built apart from the input and the scan jumps past each replaced word, so inserted
  // numbers are not searched again.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The character before must not belong to a name or number, which keeps the l inside "calc"
    // from being replaced.
    const bool freeBefore = i == 0 || !(isNameChar(text[i - 1]) || text[i - 1] == '.' || text[i - 1] == '-');
    if (freeBefore) {
      bool replaced = false;
      for (std::string_view word : {"alpha", "l", "c", "h"}) {
        if (text.substr(i, word.size()) != word) continue;
        const std::size_t after = i + word.size();
        // The same test on the other side, where "(" marks a function name. With a base lightness
        // of 0.5, "calc(l - 0.1)" becomes "calc(0.5 - 0.1)", while the c that starts calc stays.
        if (after < text.size() && (isNameChar(text[after]) || text[after] == '(' || text[after] == '-')) continue;
        const double v = word == "l" ? base.l : word == "c" ? base.c : word == "h" ? base.h : base.alpha;
        out += css_text::shortestDecimal(v);
        i = after;
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

Oklch oklchColor(std::string_view args, const CssContext& ctx) {
  std::vector<std::string> parts = splitTop(args, '/');
  std::optional<std::string> alpha;
  if (parts.size() > 1) alpha = parts[1];
  std::vector<std::string> channels = splitTop(parts[0], ' ');
  if (channels.size() >= 2 && channels[0] == "from") {
    // The base goes back through evalColor, so it may itself be a hex value, a mix or another
    // oklch().
    const Oklch base = evalColor(channels[1], ctx);
    // Dropping "from" and the base leaves the three channels that the count check expects in
    // either form.
    channels.erase(channels.begin(), channels.begin() + 2);
    for (std::string& ch : channels) ch = withBaseWords(ch, base);
    if (alpha) alpha = withBaseWords(*alpha, base);
  }
  if (channels.size() != 3) throw CssFormatException("oklch() takes three channels: \"" + std::string(args) + "\"");
  const double l = evalNumber(channels[0], ctx) / (endsWith(channels[0], "%") ? 100 : 1);
  double c = evalNumber(channels[1], ctx);
  // Full chroma as a percentage stands for 0.4, so 50% is 0.2.
  if (endsWith(channels[1], "%")) c = c / 100 * 0.4;
  double h = 0;
  if (channels[2] != "none") {
    // fmod keeps the sign, so -30 stays -30 until the next line makes it 330.
    h = std::fmod(evalNumber(channels[2], ctx), 360.0);
    if (h < 0) h += 360;
    // A tiny negative hue plus 360 can round to exactly 360, which has to wrap to 0 to stay inside
    // the range.
    if (h >= 360) h = 0;
  }
  return Oklch{l, c, h, alpha ? alphaOf(*alpha, ctx) : 1.0};
}

// An empty weight means none was written, which differs from 0%: mixColor fills it in from the
// other part.
struct MixPart {
  std::string color;
  std::optional<double> weight;
};

// The percentage may stand on either side of the colour: "white 30%" and "30% white" both give
// white with 0.3.
MixPart mixPart(const std::string& arg, const CssContext& ctx) {
  std::vector<std::string> pieces = splitTop(arg, ' ');
  if (pieces.size() >= 2 && endsWith(pieces.back(), "%")) {
    return {css_text::join(pieces, 0, pieces.size() - 1), evalNumber(pieces.back(), ctx) / 100};
  }
  if (pieces.size() >= 2 && endsWith(pieces.front(), "%")) {
    return {css_text::join(pieces, 1, pieces.size()), evalNumber(pieces.front(), ctx) / 100};
  }
  return {arg, std::nullopt};
}

Oklch mixColor(std::string_view args, const CssContext& ctx) {
  std::vector<std::string> parts = splitTop(args, ',');
  if (parts.size() != 3) {
    throw CssFormatException("color-mix() takes a space and two colours: \"" + std::string(args) + "\"");
  }
  const bool srgb = css_text::lower(parts[0]).find("srgb") != std::string::npos;
  const MixPart a = mixPart(parts[1], ctx);
  const MixPart b = mixPart(parts[2], ctx);
  const Oklch x = evalColor(a.color, ctx);
  const Oklch y = evalColor(b.color, ctx);

  double p1, p2;
  if (!a.weight) {
    // A missing first weight takes what the second leaves, or half if neither is given.
    p1 = b.weight ? 1 - *b.weight : 0.5;
  } else {
    p1 = *a.weight;
  }
  p2 = b.weight ? *b.weight : 1 - p1;
  const double s = p1 + p2;
  // Nothing to mix, and the divisions below would have a zero divisor.
  if (s <= 0) return kTransparent;
  // Weights short of 100% make the result more transparent: 20% and 20% mix evenly, then alpha is
  // scaled by 0.4. Sums above 100% are only normalised.
  const double factor = std::min(s, 1.0);
  p1 /= s;
  p2 /= s;

  Oklch out;
  if (!srgb) {
    out = Oklch::mix(x, y, p1, p2);
  } else {
    const SrgbColor cx = x.toColor(), cy = y.toColor();
    const double alpha = cx.alpha * p1 + cy.alpha * p2;
    if (alpha <= 0) return kTransparent;
    // Channels are weighted by alpha, then divided by the mixed alpha. Half white with half
    // transparent stays white at alpha 0.5 instead of turning grey.
    auto ch = [&](double vx, double vy) { return (vx * cx.alpha * p1 + vy * cy.alpha * p2) / alpha; };
    out = Oklch::fromSrgb(ch(cx.r, cy.r), ch(cx.g, cy.g), ch(cx.b, cy.b), alpha);
  }
  if (factor != 1) out.alpha *= factor;
  return out;
}

}  // namespace

Oklch evalColor(std::string_view text, const CssContext& context) {
  const std::string_view t = css_text::trim(text);
  // Lowercasing makes the keywords case-insensitive. Functions get their arguments in the original
  // case.
  const std::string low = css_text::lower(t);
  if (low == "transparent") return kTransparent;
  if (low == "white") return kWhite;
  if (low == "black" || low == "currentcolor") return kBlack;
  if (!t.empty() && t[0] == '#') return hexColor(t);
  if (auto call = css_text::callOf(t)) {
    const std::string name = css_text::lower(call->name);
    if (name == "rgb" || name == "rgba") return rgbColor(call->args, context);
    if (name == "oklch") return oklchColor(call->args, context);
    if (name == "color-mix") return mixColor(call->args, context);
  }
  notAColour(text);
}

}  // namespace brimsel
