/*
 * Works out the custom properties of one scope in a UI tree and turns them into typed values. A
 * root applies the matching rules that have no class condition; a child merges its attributes and
 * classes into its parent's, applies only rules about what it adds, and finds the rest by lookup
 * through the parent. A typed request goes from its cache to the raw text, through var() and env()
 * substitution, and on to an evaluator. Rules overwrite one another as they are applied, so the
 * cascade rests on the sheet being sorted, and they must be applied before the first lookup
 * because cached answers are not invalidated.
 */
#include "brimsel/core/tokens.h"

#include <algorithm>
#include <cmath>

#include "brimsel/core/css_text.h"

namespace brimsel {

namespace {

// Declared and memoised names carry their dashes, so outside names pass through here before a
// lookup: "where" becomes "--where".
std::string normalName(std::string_view name) {
  return css_text::startsWith(name, "--") ? std::string(name) : "--" + std::string(name);
}

// The first "," outside parentheses, or npos.
std::size_t topComma(std::string_view s) {
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')') {
      --depth;
    } else if (s[i] == ',' && depth == 0) {
      // In "--missing, var(--also, 1px)" this is index 9, which leaves the nested reference whole
      // inside the fallback.
      return i;
    }
  }
  return std::string_view::npos;
}

// Never thinner than one device pixel, and on whole device pixels.
double snapHairline(std::string_view name, double v, double dpr) {
  // The negated comparisons return NaN unchanged along with zero and negative values. The name is
  // compared as the caller passed it, so one with leading dashes is not snapped.
  if ((name != "brimsel-hairline" && name != "app-line") || !(v > 0) || !(dpr > 0)) return v;
  // The small term keeps a product that rounding left just under a whole number from losing a
  // pixel. At a ratio of 2, 1.3 is 2.6 device pixels, floored to 2, which gives 1; 0.3 is only 0.6
  // and takes the line below, which gives 0.5.
  if (v * dpr >= 1) return std::floor(v * dpr + 1e-6) / dpr;
  return 1 / dpr;
}

// Keeps the order of the outer layers and leaves inset ones out, so the result can be shorter than
// the CSS list, or empty.
std::vector<BoxShadow> boxShadows(const std::vector<CssShadow>& layers) {
  std::vector<BoxShadow> out;
  for (const CssShadow& s : layers) {
    if (!s.inset) out.push_back(s.toBoxShadow());
  }
  return out;
}

}  // namespace

Env safeAreaEnv(double top, double bottom, double left, double right) {
  auto px = [](double p) {
    // Rounds up so that content clears the inset: 27.5 gives 28 and 0.2 gives 1. The small term
    // stops float noise just above 28 from turning into 29.
    const double whole = p > 0 ? std::ceil(p - 1e-6) : 0;
    return css_text::shortestDecimal(whole) + "px";
  };
  return Env{{"safe-area-inset-top", px(top)},
             {"safe-area-inset-bottom", px(bottom)},
             {"safe-area-inset-left", px(left)},
             {"safe-area-inset-right", px(right)}};
}

// Only stores its arguments. root() and child() call apply() right after construction and hand the
// set out as const once that is done.
Tokens::Tokens(Private, std::shared_ptr<const TokenSheet> sheet, std::shared_ptr<const Tokens> parent,
               Attributes attrs, Classes classes, std::shared_ptr<const Env> env, bool reducedMotion,
               CssContext context, std::shared_ptr<const BrimselTypography> typography)
    : _sheet(std::move(sheet)),
      _parent(std::move(parent)),
      _attrs(std::move(attrs)),
      _classes(std::move(classes)),
      _env(std::move(env)),
      _reducedMotion(reducedMotion),
      _context(context),
      _typography(std::move(typography)) {}

std::shared_ptr<const Tokens> Tokens::root(std::shared_ptr<const TokenSheet> sheet, Attributes attrs,
                                           CssContext context, Env env, bool reducedMotion,
                                           BrimselTypography typography) {
  // The names are gathered first because attrs is moved into the set below.
  NameSet names;
  for (const auto& [k, v] : attrs) names.insert(k);
  auto set = std::make_shared<Tokens>(Private{}, std::move(sheet), nullptr, std::move(attrs), Classes{},
                                      std::make_shared<const Env>(std::move(env)), reducedMotion, context,
                                      std::make_shared<const BrimselTypography>(std::move(typography)));
  set->apply(names, {});
  return set;
}

std::shared_ptr<const Tokens> Tokens::child(const Attributes& attrs, const Classes& classes) const {
  Attributes all = _attrs;
  NameSet newAttrs;
  for (const auto& [k, v] : attrs) {
    // The child's value replaces the parent's. A name counts as new even if the parent already had
    // it with the same value, so rules that name it can apply again here.
    all.insert_or_assign(k, v);
    newAttrs.insert(k);
  }
  Classes allClasses = _classes;
  NameSet newClasses;
  for (const auto& c : classes) {
    allClasses.insert(c);
    newClasses.insert(c);
  }
  // The child holds a reference to its parent, which keeps the parent's declarations and caches
  // alive for lookups. Sheet, env and typography are shared, not copied.
  auto set = std::make_shared<Tokens>(Private{}, _sheet, shared_from_this(), std::move(all), std::move(allClasses),
                                      _env, _reducedMotion, _context, _typography);
  set->apply(newAttrs, newClasses);
  return set;
}

// A child applies only the rules that name what it adds and whose last
// compound is about it; everything else reaches it from its parent by lookup.
void Tokens::apply(const NameSet& newAttrs, const NameSet& newClasses) {
  const bool isRoot = _parent == nullptr;
  for (const TokenRule& rule : _sheet->rules) {
    if (rule.reducedMotionOnly && !_reducedMotion) continue;
    if (!rule.matches(_attrs, _classes)) continue;
    if (isRoot) {
      if (std::any_of(rule.conditions.begin(), rule.conditions.end(), [](const auto& c) { return c.isClass; })) {
        continue;
      }
    } else if (!rule.asksFor(newAttrs, newClasses) || !rule.aboutScope(newAttrs, newClasses)) {
      continue;
    }
    // The last matching rule wins by plain overwrite. Where [data-hue='blue'] (specificity 1) and
    // :root[data-theme='dark'] [data-hue] (3) both set --hue, the second comes later in the sheet
    // and its value stays.
    for (const auto& [name, value] : *rule.declarations) _declared.insert_or_assign(name, value);
  }
}

std::optional<std::string> Tokens::rawOf(const std::string& name, Resolving& resolving) const {
  // A hit may hold nullopt: absence is remembered too and saves another walk up the parents.
  if (auto hit = _memo.find(name); hit != _memo.end()) return hit->second;
  std::optional<std::string> result;
  auto it = _declared.find(name);
  if (it == _declared.end()) {
    // An inherited value is resolved where it was declared, as CSS does.
    if (_parent) {
      // The list names what is being resolved in this set, and the parent's tokens of the same
      // names are different ones. If a child has "--a: var(--b)" and its parent "--b: var(--a);
      // --a: red", passing the list on would make the parent's --a look like a cycle.
      Resolving fresh;
      result = _parent->rawOf(name, fresh);
    }
  } else {
    // The name is listed only while its own text is being resolved, so a second, separate use of
    // it is not taken for a cycle.
    resolving.push_back(name);
    result = resolved(it->second, resolving, true);
    resolving.pop_back();
  }
  _memo.emplace(name, result);
  return result;
}

// strict decides what a reference with neither value nor fallback does. In a declaration it makes
// the whole value absent; in free text from resolve() it vanishes and the rest stays.
std::optional<std::string> Tokens::resolved(std::string_view text, Resolving& resolving, bool strict) const {
  if (text.find("var(") == std::string_view::npos && text.find("env(") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool isVar = text.compare(i, 4, "var(") == 0;
    const bool isEnv = !isVar && text.compare(i, 4, "env(") == 0;
    // A word character in front means the letters end a longer function name, as in "navar(", so
    // the text is copied through.
    if (!(isVar || isEnv) || (i > 0 && css_text::isWordChar(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t close = std::string_view::npos;
    int depth = 0;
    // Starts on the opening parenthesis itself, so depth is 1 before a closing one can bring it
    // back to 0.
    for (std::size_t j = i + 3; j < text.size(); ++j) {
      if (text[j] == '(') {
        ++depth;
      } else if (text[j] == ')' && --depth == 0) {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) {  // unclosed: left as written
      out.append(text.substr(i));
      break;
    }
    // For "var(--fb, 9px)" close is 13, and the nine characters from index 4 are "--fb, 9px".
    const std::string_view inner = text.substr(i + 4, close - i - 4);
    const std::size_t comma = topComma(inner);
    const std::string name(css_text::trim(inner.substr(0, comma)));
    std::optional<std::string_view> fallback;
    // Nothing after the comma, as in "var(--x,)", is still a fallback: it gives empty text, not an
    // absent value.
    if (comma != std::string_view::npos) fallback = css_text::trim(inner.substr(comma + 1));

    std::optional<std::string> value;
    if (isEnv) {
      // Env text goes in as it stands, without a search for further references.
      if (auto e = _env->find(name); e != _env->end()) value = e->second;
    } else if (std::find(resolving.begin(), resolving.end(), name) == resolving.end()) {
      // A name already being resolved is not looked up, so value stays empty and a cycle takes the
      // fallback just as a missing token does.
      value = rawOf(name, resolving);
    }
    // The fallback is resolved only when needed and under the same strictness, so a dead reference
    // inside it also makes a declaration absent.
    if (!value && fallback) value = resolved(*fallback, resolving, strict);
    if (value) {
      out += *value;
    } else if (strict) {
      return std::nullopt;
    }
    // Text that was put in is not scanned again.
    i = close + 1;
  }
  return out;
}

std::optional<std::string> Tokens::raw(std::string_view name) const {
  Resolving resolving;
  return rawOf(normalName(name), resolving);
}

std::string Tokens::resolve(std::string_view text) const {
  Resolving resolving;
  return resolved(text, resolving, false).value_or(std::string());
}

std::string Tokens::need(std::string_view name) const {
  std::string normal = normalName(name);
  Resolving resolving;
  std::optional<std::string> v = rawOf(normal, resolving);
  // Typed accessors treat an empty value like a missing token, while raw() tells the two apart.
  // The message shows the dashed name however it was passed.
  if (!v || v->empty()) throw CssFormatException("no token \"" + normal + "\"");
  return *v;
}

template <class T, class F>
T Tokens::cached(std::string_view kind, std::string_view name, F compute) const {
  // The kind is part of the key, so "len" and "color" of one name do not collide. A kind must go
  // with a single T, because std::get throws when the stored type is another one.
  _key.assign(kind).append(" ").append(name);
  if (auto it = _typed.find(std::string_view(_key)); it != _typed.end()) return std::get<T>(it->second);
  std::string key = _key;  // compute() may use the scratch key again
  T value = compute();     // a failure throws here and stores nothing
  _typed.emplace(std::move(key), value);
  return value;
}

double Tokens::len(std::string_view name, std::optional<double> em) const {
  auto compute = [&](const CssContext& ctx) {
    return snapHairline(name, evalNumber(need(name), ctx), ctx.devicePixelRatio);
  };
  // The cache key does not contain em, so a call with its own em must neither read nor fill the
  // cache.
  if (em) return compute(_context.withEm(*em));
  return cached<double>("len", name, [&] { return compute(_context); });
}

double Tokens::space(int step) const { return len("brimsel-space-" + std::to_string(step)); }
double Tokens::radius(std::string_view size) const { return len("brimsel-radius-" + std::string(size)); }
double Tokens::fontSize(std::string_view size) const { return len("brimsel-font-size-" + std::string(size)); }

double Tokens::lenOf(std::string_view expression) const {
  if (auto it = _lens.find(expression); it != _lens.end()) return it->second;
  // Keys here are free text and could grow without end, so a full cache is emptied at once. This
  // happens before the evaluation: an expression that then throws leaves the cache empty.
  if (_lens.size() >= kExpressionCacheLimit) _lens.clear();
  const double v = evalNumber(resolve(expression), _context);
  _lens.emplace(std::string(expression), v);
  return v;
}

SrgbColor Tokens::color(std::string_view name) const {
  return cached<SrgbColor>("color", name, [&] { return evalColor(need(name), _context).toColor(); });
}

SrgbColor Tokens::colorOf(std::string_view expression) const {
  if (auto it = _colors.find(expression); it != _colors.end()) return it->second;
  if (_colors.size() >= kExpressionCacheLimit) _colors.clear();
  const SrgbColor c = evalColor(resolve(expression), _context).toColor();
  _colors.emplace(std::string(expression), c);
  return c;
}

std::chrono::microseconds Tokens::duration(std::string_view name) const {
  return cached<std::chrono::microseconds>("duration", name, [&] { return evalDuration(need(name)); });
}

CssCurve Tokens::curve(std::string_view name) const {
  return cached<CssCurve>("curve", name, [&] { return evalCurve(need(name)); });
}

std::vector<CssShadow> Tokens::cssShadows(std::string_view name) const {
  return cached<std::vector<CssShadow>>("shadows", name, [&] { return evalShadows(need(name), _context); });
}

std::vector<BoxShadow> Tokens::shadow(std::string_view name) const {
  // The inner call rewrites the scratch key and stores its own entry under "shadows" before this
  // one is stored under "shadow", which is why cached() copies its key.
  return cached<std::vector<BoxShadow>>("shadow", name, [&] { return boxShadows(cssShadows(name)); });
}

std::vector<BoxShadow> Tokens::shadowOf(std::string_view text) const {
  // Evaluated on every call; callers who repeat a text pay for it each time.
  return boxShadows(evalShadows(resolve(text), _context));
}

// Two levels: an empty outer optional means the name was not asked for yet, an empty inner one
// that it was asked for and is absent. Looking here does not fill the memo.
std::optional<std::optional<std::string>> Tokens::memoOf(std::string_view name) const {
  auto it = _memo.find(normalName(name));
  if (it == _memo.end()) return std::nullopt;
  return it->second;
}

bool Tokens::typedHolds(std::string_view kind, std::string_view name) const {
  return _typed.contains(std::string(kind) + " " + std::string(name));
}

}  // namespace brimsel
