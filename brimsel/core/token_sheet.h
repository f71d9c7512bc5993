#pragma once
// Stylesheet texts turned into token rules: for each selector of a style rule,
// the attribute and class conditions under which its custom properties apply.
// Only custom properties ("--name") are kept; everything else is skipped.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimsel {

using Attributes = std::map<std::string, std::string, std::less<>>;
using Classes = std::set<std::string, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

// Custom-property name (with "--") to value text, in first-declared order.
using Declarations = std::vector<std::pair<std::string, std::string>>;

struct TokenCondition {
  std::string name;                  // attribute name without "data-", or class name without "."
  std::optional<std::string> value;  // absent: the attribute only has to be present
  bool negated = false;
  bool isClass = false;

  bool holds(const Attributes& attrs, const Classes& classes) const;
  bool operator==(const TokenCondition&) const = default;
};

struct TokenRule {
  std::vector<TokenCondition> conditions;
  std::vector<TokenCondition> subject;  // non-negated conditions of the last compound
  std::shared_ptr<const Declarations> declarations;  // shared by the rules of one style rule
  int specificity = 0;
  int order = 0;
  bool reducedMotionOnly = false;

  bool matches(const Attributes& attrs, const Classes& classes) const;
  bool asksFor(const NameSet& attrNames, const NameSet& classNames) const;
  bool aboutScope(const NameSet& attrNames, const NameSet& classNames) const;
};

class TokenSheet {
 public:
  // Texts in priority order: for equal specificity a later text's rule wins.
  static TokenSheet parseAll(const std::vector<std::string_view>& texts);
  static TokenSheet parse(std::string_view text);

  // Appends the rules of `text` after the existing ones (orders continue) and
  // sorts again. Done at most once per `name`; answers whether it appended.
  bool appendOnce(std::string_view name, std::string_view text);

  std::vector<TokenRule> rules;  // ascending by (specificity, order)

 private:
  NameSet _appended;
};

// Splits at `separator` wherever it stands outside all brackets; a blank
// separator also splits at line feeds and tabs and drops empty pieces.
std::vector<std::string> splitTop(std::string_view text, char separator);

}  // namespace brimsel
