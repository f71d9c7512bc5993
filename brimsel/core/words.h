#pragma once
// The word lookup of the user interface. Every text a person reads is written
// in the code as its English sentence, which is also its key; the current
// language's table gives its words ("{name}" placeholders filled by tf()).

#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimsel/core/css_text.h"
#include "common/listeners.h"

namespace brimsel {

enum class TextDirection { leftToRight, rightToLeft };

// A placeholder's value: text as it is, numbers in their ordinary form.
class WordValue {
 public:
  WordValue(std::string_view text) : _text(text) {}
  WordValue(const char* text) : _text(text) {}
  WordValue(const std::string& text) : _text(text) {}
  template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
  WordValue(I v) : _text(std::to_string(v)) {}
  template <std::floating_point F>
  WordValue(F v) : _text(css_text::shortestDecimal(static_cast<double>(v))) {}
  const std::string& text() const { return _text; }

 private:
  std::string _text;
};

class Words {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;

  static Words& instance();

  const std::string& language() const { return _language; }
  const Table& table() const { return _table; }
  std::string say(std::string_view key) const;
  TextDirection direction() const;

  // Switches language and table and tells every listener.
  void use(std::string language, Table table);
  [[nodiscard]] common::Listeners<>::Handle listen(std::function<void()> listener) {
    return _listeners.add(std::move(listener));
  }

 private:
  Words() = default;
  std::string _language = "en";
  Table _table;
  common::Listeners<> _listeners;
};

// The key's words in the current language.
std::string t(std::string_view key);
// The key's words with each "{name}" replaced, entries applied in order.
std::string tf(std::string_view key, const std::vector<std::pair<std::string, WordValue>>& values);
// Text people typed, kept whole inside a right-to-left sentence.
std::string ownWords(std::string_view text);

}  // namespace brimsel
