/*
 * Converts between bytes and base64 text by packing each group of three bytes into the low 24 bits
 * of v and cutting that into four 6-bit digits, or the reverse. ALPHABET and value_of must stay
 * exact inverses, or decoding would no longer undo encoding. Empty input gives empty output both
 * ways.
 */
#include "engine/release/base64.h"

namespace gf {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = size - i < 3 ? size - i : 3;
    unsigned v = static_cast<unsigned>(data[i]) << 16;
    if (n > 1) v |= static_cast<unsigned>(data[i + 1]) << 8;
    if (n > 2) v |= data[i + 2];
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    // The single byte 0x4D gives digits 19 and 16, then two pads: "TQ==".
    out.push_back(n > 1 ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? ALPHABET[v & 63] : '=');
  }
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded; an "=" anywhere else reaches value_of and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4u - pad) {
        d = value_of(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      // Pad places shift in zeros: "TQ==" gives 0x4D0000, while "TR==" gives 0x4D1000 and is
      // refused below.
      v = (v << 6) | static_cast<unsigned>(d);
    }
    // Bits below the last whole byte must be zero, or two texts would give the same bytes.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

}  // namespace gf
