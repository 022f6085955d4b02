// Response head lines as a server might send them: the status line, header fields and a
// Content-Length are read without crashing, and a length that is accepted is exactly the
// decimal number written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "engine/http_head.h"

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
  return 0;
}
