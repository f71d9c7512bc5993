// evalNumber: a small recursive-descent reader of CSS numeric expressions.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "brimsel/core/css_text.h"
#include "brimsel/core/css_values.h"

namespace brimsel {

namespace {

using css_text::isAsciiLetter;
using css_text::isDigit;

// Out of range either way: too small when the exponent or the mantissa says so.
bool tooSmall(std::string_view digits) {
  // With an exponent, its sign decides: 1e-400 is too small, 1e400 too large.
  if (digits.find_first_of("eE") != std::string_view::npos) {
    return digits.find("e-") != std::string_view::npos || digits.find("E-") != std::string_view::npos;
  }
  // Without one, a point right after any leading zeros means the whole part is zero, so the value
  // was too small rather than too large.
  std::size_t firstNonZero = digits.find_first_not_of("0");
  return firstNonZero != std::string_view::npos && digits[firstNonZero] == '.';
}

bool isUnitStart(char c) { return isAsciiLetter(c) || c == '%'; }
// The hyphen belongs to names, so "1px-2px" reads the unit "px-" and fails. A minus after a unit
// needs a blank before it.
bool isUnitChar(char c) { return isAsciiLetter(c) || c == '-'; }

// Reads one expression, once. Precedence comes from the call chain sum, product, unary, primary,
// and all of them move the same cursor. It keeps views and a reference, so the text and the
// context must outlive it.
class NumberReader {
 public:
  NumberReader(std::string_view passed, const CssContext& ctx)
      : _passed(passed), _t(css_text::trim(passed)), _ctx(ctx) {}

  double read() {
    double v = sum();
    skipBlanks();
    // A complete number followed by more text is an error: "1px 2px" stops at "2px".
    if (_i < _t.size()) fail("unexpected \"" + std::string(_t.substr(_i)) + "\" in \"" + std::string(_passed) + "\"");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& message) { throw CssFormatException(message); }
  std::string quoted() const { return "\"" + std::string(_t) + "\""; }

  void skipBlanks() {
    while (_i < _t.size() && (_t[_i] == ' ' || _t[_i] == '\n' || _t[_i] == '\t' || _t[_i] == '\r')) ++_i;
  }
  // Moves past blanks even when the answer is no, but leaves the character itself for the caller
  // to consume.
  bool peek(char c) {
    skipBlanks();
    return _i < _t.size() && _t[_i] == c;
  }

  // Adds up from left to right, so 10 - 2 - 3 is 5. Each term is a whole product, so 2 + 3 * 4 is
  // 14.
  double sum() {
    double v = product();
    while (true) {
      if (peek('+')) {
        ++_i;
        v += product();
      } else if (peek('-')) {
        ++_i;
        v -= product();
      } else {
        return v;
      }
    }
  }

  double product() {
    double v = unary();
    while (true) {
      if (peek('*')) {
        ++_i;
        v *= unary();
      } else if (peek('/')) {
        ++_i;
        v /= unary();  // IEEE: a division by zero is an infinity
      } else {
        return v;
      }
    }
  }

  double unary() {
    skipBlanks();
    if (_i < _t.size() && _t[_i] == '-') {
      ++_i;
      // Calling itself lets signs repeat: "--5" is 5.
      return -unary();
    }
    if (_i < _t.size() && _t[_i] == '+') {
      ++_i;
      return unary();
    }
    return primary();
  }

  void expectClose() {
    if (!peek(')')) fail("expected \")\" in " + quoted());
    ++_i;
  }

  double primary() {
    skipBlanks();
    // Reached for empty text and after a dangling operator such as "1 +".
    if (_i >= _t.size()) fail(quoted() + " ends early");
    const char c = _t[_i];
    if (c == '(') {
      ++_i;
      double v = sum();
      expectClose();
      return v;
    }
    // A point starts a number only when a digit follows.
    if (isDigit(c) || (c == '.' && _i + 1 < _t.size() && isDigit(_t[_i + 1]))) return number();
    if (isUnitStart(c)) {
      std::size_t start = _i++;
      while (_i < _t.size() && isUnitChar(_t[_i])) ++_i;
      std::string name = css_text::lower(_t.substr(start, _i - start));
      // The bracket must touch the name, so "calc (1px)" is refused as a bare word.
      if (_i < _t.size() && _t[_i] == '(') {
        ++_i;
        return function(name);
      }
      fail("\"" + name + "\" is not a number in " + quoted());
    }
    fail("unexpected \"" + std::string(_t.substr(_i)) + "\" in " + quoted());
  }

  double number() {
    const std::size_t start = _i;
    while (_i < _t.size() && isDigit(_t[_i])) ++_i;
    if (_i < _t.size() && _t[_i] == '.') {
      ++_i;
      while (_i < _t.size() && isDigit(_t[_i])) ++_i;
    }
    if (_i < _t.size() && (_t[_i] == 'e' || _t[_i] == 'E')) {
      std::size_t j = _i + 1;
      if (j < _t.size() && (_t[j] == '+' || _t[j] == '-')) ++j;
      // The exponent is taken only if a digit follows. In "2em" the e is followed by m, so the
      // cursor stays and the unit is read as em.
      if (j < _t.size() && isDigit(_t[j])) {
        _i = j;
        while (_i < _t.size() && isDigit(_t[_i])) ++_i;
      }
    }
    std::string digits(_t.substr(start, _i - start));
    if (digits.back() == '.') digits.pop_back();
    // from_chars takes no leading "+" and reads "1e5" and ".5" alike.
    double v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars leaves v untouched when the value is out of range, so the result is chosen here:
    // zero or infinity.
    if (ec == std::errc::result_out_of_range) {
      v = tooSmall(digits) ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
      fail("unexpected \"" + std::string(_t.substr(start)) + "\" in " + quoted());
    }
    // Only a unit that touches the number is read. After a blank, the same letters are leftover
    // text.
    if (_i < _t.size() && isUnitStart(_t[_i])) {
      const std::size_t ustart = _i++;
      while (_i < _t.size() && isUnitChar(_t[_i])) ++_i;
      std::string_view unit = _t.substr(ustart, _i - ustart);
      return v * factor(unit);
    }
    return v;
  }

  // Brings units to one base each: pixels, milliseconds or degrees. The kind of unit is not
  // remembered, so "1px + 1s" is simply 1001.
  double factor(std::string_view unit) {
    const std::string u = css_text::lower(unit);
    if (u == "px" || u == "ms" || u == "deg" || u == "%") return 1;
    if (u == "rem") return _ctx.rem;
    if (u == "em") return _ctx.em;
    // Takes the width of a character as half the font size, without measuring a font.
    if (u == "ch") return _ctx.em * 0.5;
    // At a viewport width of 640, 50vw is 50 * 6.4 = 320.
    if (u == "vw") return _ctx.viewportWidth / 100;
    if (u == "vh") return _ctx.viewportHeight / 100;
    if (u == "s") return 1000;
    if (u == "turn") return 360;
    fail("unit \"" + std::string(unit) + "\" in " + quoted());
  }

  double function(const std::string& name) {
    // Arguments are read before the name is checked, and each may be a full expression with nested
    // functions. An empty pair of brackets fails inside sum().
    std::vector<double> args{sum()};
    while (peek(',')) {
      ++_i;
      args.push_back(sum());
    }
    expectClose();
    if (name == "calc") return args[0];
    if (name == "clamp") {
      if (args.size() != 3) fail("clamp() takes three in " + quoted());
      // The lower bound wins when the bounds cross: clamp(10, 5, 3) is 10.
      return std::max(args[0], std::min(args[1], args[2]));
    }
    if (name == "min") return *std::min_element(args.begin(), args.end());
    if (name == "max") return *std::max_element(args.begin(), args.end());
    fail("\"" + name + "()\" is not a number in " + quoted());
  }

  // The text as passed is kept beside the trimmed one so that the leftover-text error can quote
  // exactly what the caller gave.
  std::string_view _passed;
  std::string_view _t;
  const CssContext& _ctx;
  std::size_t _i = 0;
};

}  // namespace

double evalNumber(std::string_view text, const CssContext& context) { return NumberReader(text, context).read(); }

}  // namespace brimsel
