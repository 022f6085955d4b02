// Response head lines as a server might send them: the status line, header fields, a
// Content-Length, a Content-Range and a Retry-After are read without crashing; a length
// that is accepted is exactly the decimal number written, an accepted range is ordered and
// reads back the same when written out again, and a Retry-After never grows as time passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>

#include "engine/net/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (const auto status = gf::parse_status_line(input)) {
    if (status->status < 0 || status->status > 999) std::abort();
    for (unsigned char c : status->reason)
      if (c < 0x20 || c == 0x7f) std::abort();
  }
  (void)gf::parse_header_field(input);
  try {
    const std::uint64_t n = gf::parse_content_length(input, "http://x/");
    std::string digits = input;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (std::to_string(n) != digits || n > 9223372036854775807ull) {
      std::cerr << "Content-Length \"" << input << "\" read as " << n << "\n";
      std::abort();
    }
  } catch (const std::runtime_error&) {
  }

  if (const auto range = gf::parse_content_range(input)) {
    if (range->last < range->first || (range->total && *range->total <= range->last)) std::abort();
    const std::string again = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                              (range->total ? std::to_string(*range->total) : "*");
    const auto reread = gf::parse_content_range(again);
    if (!reread || reread->first != range->first || reread->last != range->last || reread->total != range->total) {
      std::cerr << "Content-Range \"" << input << "\" does not read back as \"" << again << "\"\n";
      std::abort();
    }
  }

  constexpr std::time_t now = 1'800'000'000;  // a fixed moment: the wait depends on it
  if (const auto wait = gf::parse_retry_after(input, now)) {
    const auto later = gf::parse_retry_after(input, now + 10);
    if (!later || *later > *wait) {
      std::cerr << "Retry-After \"" << input << "\" grows as time passes\n";
      std::abort();
    }
  }
  return 0;
}
