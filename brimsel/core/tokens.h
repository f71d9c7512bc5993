#pragma once
// The resolved design values of one place in the UI tree: the custom
// properties the sheet's rules give that place, var() and env() references
// resolved, and typed accessors that answer from per-set caches.
//
// A set and its children are used on one thread (the UI thread): the caches
// are filled behind const accessors without locks.

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "brimsel/core/css_values.h"
#include "brimsel/core/oklch.h"
#include "brimsel/core/token_sheet.h"

namespace brimsel {

using Env = std::map<std::string, std::string, std::less<>>;

// The four "safe-area-inset-*" entries for the window's system insets (in
// logical pixels), each a whole number of pixels rounded up ("28px", "0px").
Env safeAreaEnv(double top, double bottom, double left, double right);

// Typography settings that the theme carries into every set: extra fallback
// families by family name.
struct BrimselTypography {
  std::map<std::string, std::vector<std::string>, std::less<>> fallbacks;
  bool operator==(const BrimselTypography&) const = default;
};

class Tokens : public std::enable_shared_from_this<Tokens> {
 public:
  static constexpr std::size_t kExpressionCacheLimit = 2048;

  static std::shared_ptr<const Tokens> root(std::shared_ptr<const TokenSheet> sheet, Attributes attrs,
                                            CssContext context = {}, Env env = {}, bool reducedMotion = false,
                                            BrimselTypography typography = {});
  std::shared_ptr<const Tokens> child(const Attributes& attrs = {}, const Classes& classes = {}) const;

  // Lookups take names with or without their leading "--".
  std::optional<std::string> raw(std::string_view name) const;
  std::string resolve(std::string_view text) const;

  double len(std::string_view name, std::optional<double> em = std::nullopt) const;
  double space(int step) const;
  double radius(std::string_view size) const;
  double fontSize(std::string_view size) const;
  double lenOf(std::string_view expression) const;
  SrgbColor color(std::string_view name) const;
  SrgbColor colorOf(std::string_view expression) const;
  std::chrono::microseconds duration(std::string_view name) const;
  CssCurve curve(std::string_view name) const;
  std::vector<CssShadow> cssShadows(std::string_view name) const;
  std::vector<BoxShadow> shadow(std::string_view name) const;
  std::vector<BoxShadow> shadowOf(std::string_view text) const;

  const TokenSheet& sheet() const { return *_sheet; }
  const std::shared_ptr<const TokenSheet>& sheetPtr() const { return _sheet; }
  const Tokens* parent() const { return _parent.get(); }
  const Attributes& attrs() const { return _attrs; }
  const Classes& classes() const { return _classes; }
  const Env& env() const { return *_env; }
  bool reducedMotion() const { return _reducedMotion; }
  const CssContext& cssContext() const { return _context; }
  const BrimselTypography& typography() const { return *_typography; }

  // A per-set cache for values that layers above the core derive from tokens
  // (text styles, font lists): keyed like the typed cache, by kind and name as
  // passed; failures are not stored.
  template <class T, class F>
  const T& memo(std::string_view kind, std::string_view name, F compute) const {
    std::string key;
    key.reserve(kind.size() + 1 + name.size());
    key.append(kind).append(" ").append(name);
    if (auto it = _extra.find(key); it != _extra.end()) return *std::any_cast<T>(&it->second);
    T value = compute();
    auto [it, inserted] = _extra.emplace(std::move(key), std::move(value));
    return *std::any_cast<T>(&it->second);
  }
  const std::unordered_map<std::string, std::string>& declared() const { return _declared; }

  // What the caches hold, for tests and diagnostics.
  std::optional<std::optional<std::string>> memoOf(std::string_view name) const;
  bool typedHolds(std::string_view kind, std::string_view name) const;
  std::size_t lensCached() const { return _lens.size(); }
  std::size_t colorsCached() const { return _colors.size(); }

  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

 private:
  struct Private {};

 public:
  Tokens(Private, std::shared_ptr<const TokenSheet> sheet, std::shared_ptr<const Tokens> parent, Attributes attrs,
         Classes classes, std::shared_ptr<const Env> env, bool reducedMotion, CssContext context,
         std::shared_ptr<const BrimselTypography> typography);

 private:
  using Typed = std::variant<double, SrgbColor, std::chrono::microseconds, CssCurve, std::vector<CssShadow>,
                             std::vector<BoxShadow>>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Cache = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
  using Resolving = std::vector<std::string>;

  void apply(const NameSet& newAttrs, const NameSet& newClasses);
  std::optional<std::string> rawOf(const std::string& name, Resolving& resolving) const;
  std::optional<std::string> resolved(std::string_view text, Resolving& resolving, bool strict) const;
  std::string need(std::string_view name) const;
  template <class T, class F>
  T cached(std::string_view kind, std::string_view name, F compute) const;

  std::shared_ptr<const TokenSheet> _sheet;
  std::shared_ptr<const Tokens> _parent;
  Attributes _attrs;
  Classes _classes;
  std::shared_ptr<const Env> _env;
  bool _reducedMotion;
  CssContext _context;
  std::shared_ptr<const BrimselTypography> _typography;
  std::unordered_map<std::string, std::string> _declared;

  mutable Cache<std::optional<std::string>> _memo;
  mutable Cache<Typed> _typed;
  mutable Cache<double> _lens;
  mutable Cache<SrgbColor> _colors;
  mutable std::string _key;  // scratch for typed-cache keys
  mutable std::unordered_map<std::string, std::any> _extra;
};

}  // namespace brimsel
