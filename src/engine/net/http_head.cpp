/*
 * Turns single lines and values of a response head into numbers and text. While a head arrives,
 * header_line tries each line as a status line first and as a field later, keeping the values as
 * text; the Content-Length is parsed once the head is complete, and Retry-After only when a wait
 * is worked out. Unreadable input gives an empty optional, except for a bad Content-Length, which
 * throws.
 */
#include "engine/net/http_head.h"

#include "engine/base/text.h"
#include "engine/base/visible_text.h"

#include <array>
#include <stdexcept>

namespace gf {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits and nothing else, without overflow.
std::optional<std::uint64_t> whole_number(std::string_view s) {
  // Without this an empty value would pass as 0.
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. 18446744073709551615 still fits;
    // with a last digit of 6 the bound drops by one and the number is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, where plain division would round towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and the fraction gives the days before a month: 31 for April, 245 for
  // November. 6 November is thus day 250.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves the zero from 1 March of year 0 to 1970-01-01,
  // which itself comes out as 719468 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (the one form servers are to send).
std::optional<std::int64_t> parse_http_date(std::string_view s) {
  // The size test must stay first: the indexing and every substr below rely on exactly 29
  // characters. The weekday's name is not checked.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Stays 0 when no name matches, which the check below refuses. Names must match in letter case.
  unsigned month = 0;
  for (unsigned i = 0; i < months.size(); ++i)
    if (s.substr(8, 3) == months[i]) month = i + 1;
  const auto day = whole_number(s.substr(5, 2));
  const auto year = whole_number(s.substr(12, 4));
  const auto hh = whole_number(s.substr(17, 2));
  const auto mm = whole_number(s.substr(20, 2));
  const auto ss = whole_number(s.substr(23, 2));
  // Second 60 is let through for leap seconds; it counts as the first second of the next minute.
  if (!month || !day || !year || !hh || !mm || !ss || *day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60)
    return std::nullopt;
  // The example date gives 9075 days and 31777 seconds, so 784111777.
  return days_from_civil(static_cast<std::int64_t>(*year), month, static_cast<unsigned>(*day)) * 86400 +
         static_cast<std::int64_t>(*hh * 3600 + *mm * 60 + *ss);
}

}  // namespace

bool header_name_is(std::string_view name, std::string_view wanted) { return iequals(name, wanted); }

std::optional<StatusLine> parse_status_line(std::string_view line) {
  if (line.size() < 5 || !header_name_is(line.substr(0, 5), "HTTP/")) return std::nullopt;
  StatusLine out;
  const auto sp = line.find(' ');
  // Still a status line, with status 0: header_line starts a new head for it and refuses that head
  // at its end.
  if (sp == std::string_view::npos) return out;
  const std::string_view rest = trim(line.substr(sp));
  const std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() == 3 && is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]))
    out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Shown, never obeyed: a control character would garble the one-line description that
  // carries the reason, or drive the terminal it is printed on.
  if (code.size() < rest.size()) out.reason = visible_text(trim(rest.substr(code.size())));
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_header_field(std::string_view line) {
  // Splits at the first colon only, so the colons inside a Location's URL stay in the value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

std::uint64_t parse_content_length(std::string_view value, const std::string& url) {
  constexpr std::uint64_t LIMIT = 9223372036854775807ull;  // what a transfer counts in
  const auto bad = [&] {
    // The server chose this text, so it is cut to 40 bytes and made visible before it enters a
    // message.
    const std::string shown = value.size() > 40 ? visible_text(value.substr(0, 40)) + "..." : visible_text(value);
    return std::runtime_error("The server sent an invalid Content-Length \"" + shown + "\" (" + without_credentials(url) + ")");
  };
  if (value.empty()) throw bad();
  std::uint64_t n = 0;
  for (const char c : value) {
    // Also catches two differing lengths, which header_line joins as "10, 20": the comma is no
    // digit.
    if (!is_digit(c)) throw bad();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (LIMIT - digit) / 10) throw bad();
    n = n * 10 + digit;
  }
  return n;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (value.size() < 6 || !header_name_is(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange r;
  const auto first = whole_number(value.substr(0, dash));
  const auto last = whole_number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  r.first = *first;
  r.last = *last;
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    r.total = whole_number(total);
    // The last position is inclusive, so 0-99 needs a total of at least 100.
    if (!r.total || *r.total <= r.last) return std::nullopt;
  }
  return r;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::time_t now) {
  value = trim(value);
  // Plain seconds are tried first; a date can't be mistaken for them, as it holds more than
  // digits.
  if (const auto secs = whole_number(value)) return secs;
  const auto when = parse_http_date(value);
  if (!when) return std::nullopt;
  const auto now64 = static_cast<std::int64_t>(now);
  // The past is cut to 0 before the subtraction, since a negative difference would become a huge
  // unsigned wait.
  return *when <= now64 ? 0 : static_cast<std::uint64_t>(*when - now64);
}

}  // namespace gf
