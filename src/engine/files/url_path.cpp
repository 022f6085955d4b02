/*
 * Percent-encodes a path byte by byte, a helper deciding which bytes are copied unchanged.
 */
#include "engine/files/url_path.h"

namespace gf {

namespace {

// RFC 3986's pchar without its percent-encoded form, plus the separator "/".
bool stands_as_is(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                   // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':             // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    // "%" lands here too, so encoding twice changes the result: "%20" becomes "%2520".
    default:
      return false;
  }
}

}  // namespace

std::string url_path(std::string_view manifest_path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(manifest_path.size());
  for (const char ch : manifest_path) {
    // Where char is signed, a byte from 0x80 up would be negative and index HEX out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    if (stands_as_is(c)) {
      out += ch;
    } else {
      out += '%';
      // High four bits first: a space, 0x20, gives "%20".
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

}  // namespace gf
