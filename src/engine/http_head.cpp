/*
 * Turns single lines of an HTTP response head into values. A status line yields a code and a
 * reason, a field line a trimmed name and value, and a line of neither shape yields nothing.
 * Malformed input throws only for a Content-Length. No state is kept between calls.
 */
#include "engine/http_head.h"

#include <stdexcept>

namespace gf {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Without this return, substr would throw for text that is blank throughout.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A control character would garble the one-line description that carries the reason.
std::string printable(std::string_view s) {
  std::string out;
  // The cast keeps bytes from 0x80 up, which a signed char would make negative and so below 0x20.
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  return out;
}

}  // namespace

bool header_name_is(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != ascii_lower(wanted[i])) return false;
  return true;
}

std::optional<StatusLine> parse_status_line(std::string_view line) {
  if (line.size() < 5 || !header_name_is(line.substr(0, 5), "HTTP/")) return std::nullopt;
  StatusLine out;
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return out;
  const std::string_view rest = trim(line.substr(sp));
  // "HTTP/1.1 404 Not Found" gives the code "404" and leaves "Not Found" as the reason; with no
  // second space the code takes all of rest.
  const std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() == 3 && is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]))
    out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (code.size() < rest.size()) out.reason = printable(trim(rest.substr(code.size())));
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_header_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first colon splits, so a value like "12:30" stays whole.
  return std::pair<std::string, std::string>(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

std::uint64_t parse_content_length(std::string_view value, const std::string& url) {
  constexpr std::uint64_t LIMIT = 9223372036854775807ull;  // what a transfer counts in
  const auto bad = [&] {
    const std::string shown = value.size() > 40 ? printable(value.substr(0, 40)) + "..." : printable(value);
    return std::runtime_error("The server sent an invalid Content-Length \"" + shown + "\" (" + url + ")");
  };
  // The loop below would read an empty value as 0.
  if (value.empty()) throw bad();
  std::uint64_t n = 0;
  for (const char c : value) {
    if (!is_digit(c)) throw bad();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so n never passes LIMIT: after 922337203685477580 a 7 is taken,
    // an 8 refused.
    if (n > (LIMIT - digit) / 10) throw bad();
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace gf
