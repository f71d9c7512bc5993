/*
 * Looks up interface words in the one shared Words object, fills placeholders and wraps typed text
 * by direction. use() replaces language and table before it tells the listeners, so a listener
 * already reads the new words.
 */
#include "brimsel/core/words.h"

namespace brimsel {

Words& Words::instance() {
  static Words words;
  return words;
}

std::string Words::say(std::string_view key) const {
  auto it = _table.find(key);
  return it == _table.end() ? std::string(key) : it->second;
}

TextDirection Words::direction() const {
  for (std::string_view rtl : {"ar", "fa", "he", "ur"}) {
    if (_language == rtl) return TextDirection::rightToLeft;
  }
  return TextDirection::leftToRight;
}

void Words::use(std::string language, Table table) {
  _language = std::move(language);
  _table = std::move(table);
  _listeners.tell();
}

std::string t(std::string_view key) { return Words::instance().say(key); }

std::string tf(std::string_view key, const std::vector<std::pair<std::string, WordValue>>& values) {
  std::string text = t(key);
  for (const auto& [name, value] : values) {
    const std::string marker = "{" + name + "}";
    const std::string& with = value.text();
    // The search resumes behind the inserted value, so a value that holds its own marker, like {b}
    // filled with {b}{b}, is not filled again and the loop ends.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
      text.replace(at, marker.size(), with);
    }
  }
  return text;
}

std::string ownWords(std::string_view text) {
  if (Words::instance().direction() != TextDirection::rightToLeft || text.empty()) return std::string(text);
  return "\u2068" + std::string(text) + "\u2069";
}

}  // namespace brimsel
