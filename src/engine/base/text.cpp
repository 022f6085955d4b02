/*
 * Case folding goes through ascii_lower, one byte at a time, so the comparisons agree with lower()
 * and bytes of UTF-8 sequences pass unchanged.
 */
#include "engine/base/text.h"

#include <algorithm>

namespace gf {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  // The size test must come first: std::equal reads prefix.size() characters from `s` without
  // checking its end.
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return ascii_lower(a) == ascii_lower(b);
         });
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_nocase(a, b); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  // The result points into the caller's text, which must outlive it.
  return s.substr(b, e - b + 1);
}

std::string without_credentials(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t scheme = text.find("://", i);
    if (scheme == std::string::npos) break;
    const std::size_t host = scheme + 3;
    out.append(text, i, host - i);
    // The authority ends at the path, the query, the fragment or the end of the word.
    std::size_t end = host;
    while (end < text.size() && std::string_view("/?#\\ \t\r\n\"'<>").find(text[end]) == std::string_view::npos) ++end;
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    i = (at != std::string::npos && at >= host && at < end) ? at + 1 : host;
  }
  // Copies what follows the last "://" or its credentials; without a URL, that is the whole text.
  out.append(text, std::min(i, text.size()), std::string::npos);
  return out;
}

}  // namespace gf
