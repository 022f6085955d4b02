#include "engine/files/url_path.h"

#include <optional>
#include <stdexcept>

namespace gf {

namespace {

constexpr std::string_view QUERY = "?sha256=";
constexpr std::size_t DIGEST_HEX = 64;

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

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The entry's digest in lowercase, when it is 64 hex digits. The manifest compares
// digests without regard to case, so both spellings name one content and one URL.
std::optional<std::string> digest_of(const ManifestEntry& entry) {
  std::string sha;
  try {
    sha = entry.sha256();
  } catch (const std::runtime_error&) {
    return std::nullopt;  // the check of the file names the missing key
  }
  if (sha.size() != DIGEST_HEX) return std::nullopt;
  for (char& c : sha) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!lower_hex(c)) return std::nullopt;
  }
  return sha;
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

std::string file_url_path(const ManifestEntry& entry) {
  std::string out = url_path(entry.path());
  if (const auto sha = digest_of(entry)) {
    out += QUERY;
    out += *sha;
  }
  return out;
}

bool has_content_query(std::string_view url) {
  if (url.size() < QUERY.size() + DIGEST_HEX) return false;
  const std::string_view tail = url.substr(url.size() - QUERY.size() - DIGEST_HEX);
  if (tail.substr(0, QUERY.size()) != QUERY) return false;
  for (const char c : tail.substr(QUERY.size()))
    if (!lower_hex(c)) return false;
  return true;
}

std::string without_content_query(std::string_view url) {
  if (!has_content_query(url)) return std::string(url);
  return std::string(url.substr(0, url.size() - QUERY.size() - DIGEST_HEX));
}

}  // namespace gf
