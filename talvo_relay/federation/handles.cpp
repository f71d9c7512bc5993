/*
 * Brings a handle to one spelling and checks the tidied form against the naming rules, so " @Ann "
 * and "ann" get the same answer.
 */
#include "talvo_relay/federation/handles.h"

#include <algorithm>

#include "talvo_relay/base/text.h"

namespace talvo_relay {

namespace {

bool handleSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string Handles::tidyName(std::string_view name) {
  while (!name.empty() && handleSpace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && handleSpace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out = asciiLower(name);
  const std::size_t at = out.find_first_not_of('@');
  // Spaces are trimmed before the "@" signs go, so "@ ann" keeps its space and goodName refuses
  // it. A name of nothing but "@" becomes empty and fails on length.
  return at == std::string::npos ? std::string() : out.substr(at);
}

bool Handles::goodName(std::string_view name) {
  const std::string tidy = tidyName(name);
  if (tidy.size() < 3 || tidy.size() > 20) return false;
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!plain(tidy[0])) return false;
  if (!std::all_of(tidy.begin(), tidy.end(), [&](char c) { return plain(c) || c == '.' || c == '_'; })) return false;
  if (tidy.find("..") != std::string::npos) return false;
  return std::find(kReserved.begin(), kReserved.end(), tidy) == kReserved.end();
}

}  // namespace talvo_relay
