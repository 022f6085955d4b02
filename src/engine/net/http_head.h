#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gf {

// The parts of a response head the patcher reads itself, from the exact bytes of one line
// as the server sent them (line break included or not). Pure functions, so they can be
// fed anything.

struct StatusLine {
  long status = 0;     // the three-digit code; 0 when it isn't three digits
  std::string reason;  // may be empty: the reason phrase is optional
};

// "HTTP/1.1 404 Not Found": none when the line doesn't begin with "HTTP/".
std::optional<StatusLine> parse_status_line(std::string_view line);

// "Name: value", both trimmed; none without a colon.
std::optional<std::pair<std::string, std::string>> parse_header_field(std::string_view line);

// True when `name` is `wanted` in any ASCII letter case.
bool header_name_is(std::string_view name, std::string_view wanted);

// A Content-Length value as a whole number of bytes: decimal digits only, at most what a
// transfer can count (2^63 - 1). Anything else throws std::runtime_error
// "The server sent an invalid Content-Length "{value}" ({url})".
std::uint64_t parse_content_length(std::string_view value, const std::string& url);

// "Content-Range: bytes first-last/total" (total may be "*"); none for any other form,
// a last below first, or a last at or beyond a known total.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// "Retry-After" as a wait in seconds from `now`: delta-seconds, or an HTTP date
// ("Sun, 06 Nov 1994 08:49:37 GMT"); a date in the past is 0. None when unreadable.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::time_t now);

}  // namespace gf
