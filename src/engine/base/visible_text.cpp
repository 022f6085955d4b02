#include "engine/base/visible_text.h"

namespace gf {

namespace {

bool is_continuation(std::string_view text, std::size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF); 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  for (std::size_t k = 1; k < n; ++k)
    if (!is_continuation(text, i + k)) return 0;
  if ((c == 0xE0 && next(1) < 0xA0) || (c == 0xED && next(1) > 0x9F) || (c == 0xF0 && next(1) < 0x90) ||
      (c == 0xF4 && next(1) > 0x8F))
    return 0;
  return n;
}

void append_hex(std::string& out, unsigned char c) {
  static const char* const HEX = "0123456789abcdef";
  out += "\\x";
  out += HEX[c >> 4];
  out += HEX[c & 0xF];
}

}  // namespace

std::string visible_text(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(keep_lines && c == '\n')) || c == 0x7F) append_hex(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    // U+0080..U+009F are controls too (CSI among them, for some terminals).
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      append_hex(out, c);  // a stray byte alone: what follows may be fine
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

}  // namespace gf
