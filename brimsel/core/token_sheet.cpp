/*
 * Turns stylesheet text into a flat, sorted list of rules and decides which of them apply to a set
 * of attributes and classes. parseAll strips comments and import statements, scanBlocks walks the
 * brace blocks, SelectorReader reads each selector, and declarationsOf collects the custom
 * properties, which the selectors of one block share. Rules are numbered as they are read, and a
 * sort by specificity and then order follows. appendOnce runs the same path on a further text and
 * renumbers its rules to come after the existing ones.
 */
#include "brimsel/core/token_sheet.h"

#include <algorithm>

#include "brimsel/core/css_text.h"

namespace brimsel {

using css_text::isAsciiLetter;
using css_text::isDigit;
using css_text::isSpace;
using css_text::startsWith;
using css_text::trim;

bool TokenCondition::holds(const Attributes& attrs, const Classes& classes) const {
  if (isClass) return classes.contains(name);
  auto it = attrs.find(name);
  bool test = it != attrs.end() && (!value || it->second == *value);
  // A negated condition also holds when the attribute is absent: :not([data-theme='dark']) matches
  // a scope with no theme.
  return negated ? !test : test;
}

// Conditions from all compounds of a selector are tested against the same two sets, so an
// ancestor's attributes have to be in them too. A bare :root has no conditions and matches
// everywhere.
bool TokenRule::matches(const Attributes& attrs, const Classes& classes) const {
  return std::all_of(conditions.begin(), conditions.end(),
                     [&](const TokenCondition& c) { return c.holds(attrs, classes); });
}

// Looks at names alone, not values; negated conditions do not count, so a rule with nothing else
// asks for nothing.
bool TokenRule::asksFor(const NameSet& attrNames, const NameSet& classNames) const {
  return std::any_of(conditions.begin(), conditions.end(), [&](const TokenCondition& c) {
    if (c.negated) return false;
    return c.isClass ? classNames.contains(c.name) : attrNames.contains(c.name);
  });
}

// For :root[data-theme='dark'] [data-hue] the subject is only data-hue: given just the name theme,
// asksFor is true and this is false. An empty subject answers true.
bool TokenRule::aboutScope(const NameSet& attrNames, const NameSet& classNames) const {
  return std::all_of(subject.begin(), subject.end(), [&](const TokenCondition& c) {
    return c.isClass ? classNames.contains(c.name) : attrNames.contains(c.name);
  });
}

std::vector<std::string> splitTop(std::string_view text, char separator) {
  std::vector<std::string> out;
  int depth = 0;
  std::size_t start = 0;
  auto emit = [&](std::size_t end) {
    std::string_view piece = trim(text.substr(start, end - start));
    if (separator != ' ' || !piece.empty()) out.emplace_back(piece);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (depth == 0) {
      bool splits = separator == ' ' ? (c == ' ' || c == '\n' || c == '\t') : c == separator;
      if (splits) {
        emit(i);
        start = i + 1;
      }
    }
  }
  emit(text.size());
  return out;
}

namespace {

// Removes "/* ... */" comments; one without its end stays, with what follows.
std::string withoutComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("/*", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("*/", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

// Removes "@import ...;" and "@charset ...;" statements.
std::string withoutStatements(std::string text) {
  std::size_t pos = 0;
  while (true) {
    std::size_t a = text.find("@import", pos);
    std::size_t b = text.find("@charset", pos);
    std::size_t at = std::min(a, b);
    if (at == std::string::npos) break;
    std::size_t semi = text.find(';', at);
    if (semi == std::string::npos) break;
    // Left in place, the statement would become part of the next block's prelude, and scanBlocks
    // would skip that block as an @ rule.
    text.erase(at, semi + 1 - at);
    pos = at;
  }
  return text;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    if (isSpace(c)) {
      inRun = true;
      continue;
    }
    // A run is written only when more text follows, which drops trailing space, and only after
    // some text, which drops leading space.
    if (inRun && !out.empty()) out.push_back(' ');
    inRun = false;
    out.push_back(c);
  }
  return out;
}

Declarations declarationsOf(std::string_view body) {
  Declarations out;
  for (const std::string& piece : splitTop(body, ';')) {
    if (!startsWith(piece, "--")) continue;
    std::size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    std::string name(trim(std::string_view(piece).substr(0, colon)));
    std::string value = collapseSpace(trim(std::string_view(piece).substr(colon + 1)));
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& d) { return d.first == name; });
    if (it != out.end()) {
      // A repeated name takes the later value but keeps its first place: --a:1; --b:2; --a:3 gives
      // --a 3, then --b 2.
      it->second = std::move(value);
    } else {
      out.emplace_back(std::move(name), std::move(value));
    }
  }
  return out;
}

struct ParsedSelector {
  std::vector<TokenCondition> conditions;
  std::vector<TokenCondition> subject;
  // A plain count is enough because :root, a class, an attribute and :not() of an attribute all
  // weigh the same in CSS.
  int specificity = 0;
};

// One selector of the supported subset, or nothing when any piece falls
// outside it (the whole selector is then dropped).
class SelectorReader {
 public:
  explicit SelectorReader(std::string_view s) : _s(s) {}

  std::optional<ParsedSelector> read() {
    ParsedSelector out;
    while (_i < _s.size()) {
      if (isSpace(_s[_i])) {
        while (_i < _s.size() && isSpace(_s[_i])) ++_i;
        // Space followed by more text starts a new compound, so the subject begins again; trailing
        // space leaves it alone.
        if (_i < _s.size()) out.subject.clear();
        continue;
      }
      if (eat(":root")) {
        ++out.specificity;
        continue;
      }
      if (eat(":not(")) {
        auto c = attribute();
        if (!c || !eat(")")) return std::nullopt;
        c->negated = true;
        out.conditions.push_back(std::move(*c));
        ++out.specificity;
        continue;
      }
      if (_s[_i] == '[') {
        auto c = attribute();
        if (!c) return std::nullopt;
        out.conditions.push_back(*c);
        out.subject.push_back(std::move(*c));
        ++out.specificity;
        continue;
      }
      if (_s[_i] == '.') {
        ++_i;
        std::size_t start = _i;
        if (_i >= _s.size() || !(isAsciiLetter(_s[_i]) || _s[_i] == '_')) return std::nullopt;
        ++_i;
        while (_i < _s.size() && css_text::isWordChar(_s[_i])) ++_i;
        TokenCondition c{std::string(_s.substr(start, _i - start)), std::nullopt, false, true};
        out.conditions.push_back(c);
        out.subject.push_back(std::move(c));
        ++out.specificity;
        continue;
      }
      // Type selectors, *, > and other pseudo-classes end here, which drops this selector but not
      // its neighbours in the list.
      return std::nullopt;
    }
    return out;
  }

 private:
  bool eat(std::string_view word) {
    // Moves on only after a full match, so read can try one form after another from the same
    // place.
    if (_s.substr(_i, word.size()) != word) return false;
    _i += word.size();
    return true;
  }

  // "[data-NAME]" or "[data-NAME=VALUE]" with VALUE bare or quoted.
  std::optional<TokenCondition> attribute() {
    if (!eat("[data-")) return std::nullopt;
    std::size_t start = _i;
    while (_i < _s.size() && css_text::isWordChar(_s[_i])) ++_i;
    if (_i == start) return std::nullopt;
    TokenCondition c{std::string(_s.substr(start, _i - start)), std::nullopt, false, false};
    if (eat("]")) return c;
    if (!eat("=")) return std::nullopt;
    char quote = 0;
    if (_i < _s.size() && (_s[_i] == '\'' || _s[_i] == '"')) quote = _s[_i++];
    std::size_t vstart = _i;
    while (_i < _s.size() && _s[_i] != '\'' && _s[_i] != '"' && _s[_i] != ']') ++_i;
    std::string value(_s.substr(vstart, _i - vstart));
    if (quote != 0 && !eat(std::string_view(&quote, 1))) return std::nullopt;
    if (!eat("]")) return std::nullopt;
    c.value = std::move(value);
    return c;
  }

  std::string_view _s;
  std::size_t _i = 0;
};

void scanBlocks(std::string_view text, std::vector<TokenRule>& rules, bool reducedMotion) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) return;
    // A block left open at the end of the text runs to the end, as in browsers.
    std::size_t close = text.size();
    int depth = 1;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
      if (text[i] == '{') {
        ++depth;
      } else if (text[i] == '}' && --depth == 0) {
        close = i;
        break;
      }
    }
    std::string_view prelude = trim(text.substr(pos, open - pos));
    std::string_view body = text.substr(open + 1, close - open - 1);
    // For an unclosed block this is one past the end, which ends the loop.
    pos = close + 1;

    if (startsWith(prelude, "@")) {
      if (startsWith(prelude, "@media") && prelude.find("prefers-reduced-motion") != std::string_view::npos) {
        scanBlocks(body, rules, true);
      }
      continue;
    }
    // A block with nested braces is dropped whole, its own declarations included.
    if (body.find('{') != std::string_view::npos) continue;
    Declarations decls = declarationsOf(body);
    if (decls.empty()) continue;
    auto shared = std::make_shared<const Declarations>(std::move(decls));
    for (const std::string& selector : splitTop(prelude, ',')) {
      auto parsed = SelectorReader(selector).read();
      if (!parsed) continue;
      TokenRule rule;
      rule.conditions = std::move(parsed->conditions);
      rule.subject = std::move(parsed->subject);
      rule.declarations = shared;
      rule.specificity = parsed->specificity;
      // Taken before the push, so the first rule is 0; a dropped selector uses up no number.
      rule.order = static_cast<int>(rules.size());
      rule.reducedMotionOnly = reducedMotion;
      rules.push_back(std::move(rule));
    }
  }
}

void sortRules(std::vector<TokenRule>& rules) {
  // Orders are unique within a sheet, so no two rules compare equal and an unstable sort is
  // enough.
  std::sort(rules.begin(), rules.end(), [](const TokenRule& a, const TokenRule& b) {
    return a.specificity != b.specificity ? a.specificity < b.specificity : a.order < b.order;
  });
}

}  // namespace

TokenSheet TokenSheet::parseAll(const std::vector<std::string_view>& texts) {
  TokenSheet sheet;
  for (std::string_view text : texts) {
    std::string clean = withoutStatements(withoutComments(text));
    scanBlocks(clean, sheet.rules, false);
  }
  sortRules(sheet.rules);
  return sheet;
}

TokenSheet TokenSheet::parse(std::string_view text) { return parseAll({text}); }

bool TokenSheet::appendOnce(std::string_view name, std::string_view text) {
  if (_appended.contains(name)) return false;
  // Recorded before parsing, so even a text that yields no rules uses up its name.
  _appended.emplace(name);
  // Relies on existing orders lying below rules.size(). With 4 rules numbered 0 to 3, the appended
  // ones get 4, 5 and so on, and win ties of specificity.
  const int base = static_cast<int>(rules.size());
  TokenSheet extra = parse(text);
  // The parsed list is sorted; its position, not its own order, follows ours.
  for (std::size_t i = 0; i < extra.rules.size(); ++i) {
    TokenRule rule = std::move(extra.rules[i]);
    rule.order = base + static_cast<int>(i);
    rules.push_back(std::move(rule));
  }
  sortRules(rules);
  return true;
}

}  // namespace brimsel
