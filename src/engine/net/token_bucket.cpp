/*
 * Keeps a byte balance that grows with elapsed time up to a cap and may drop below zero, and
 * parses the text form of a rate. Taking and waiting both credit the time since the last refill
 * first, so they can be called in either order.
 */
#include "engine/net/token_bucket.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace gf {

// The floor of 1 on the rate keeps the division in wait() from dividing by zero.
TokenBucket::TokenBucket(std::uint64_t bytes_per_second, std::chrono::milliseconds burst, Clock::time_point now)
    : rate_(std::max<std::uint64_t>(bytes_per_second, 1)), last_(now) {
  capacity_ = std::max(1.0, static_cast<double>(rate_) * std::chrono::duration<double>(burst).count());
  tokens_ = capacity_;
}

void TokenBucket::refill(Clock::time_point now) {
  // An equal or earlier time changes nothing, so no interval is credited twice.
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + elapsed * static_cast<double>(rate_));
  last_ = now;
}

void TokenBucket::take(std::uint64_t bytes, Clock::time_point now) {
  refill(now);
  // No floor here: at 1000 bytes/s with a 100 ms burst, taking 600 from a full 100 leaves -500, a
  // 0.5 s wait.
  tokens_ -= static_cast<double>(bytes);
  taken_ += bytes;
}

TokenBucket::Clock::duration TokenBucket::wait(Clock::time_point now) {
  refill(now);
  if (tokens_ >= 0) return Clock::duration::zero();
  const std::chrono::duration<double> secs(-tokens_ / static_cast<double>(rate_));
  // Rounded up: waking a moment early would only find the bucket still in debt.
  return std::chrono::ceil<Clock::duration>(secs);
}

bool parse_rate(const char* text, std::uint64_t& bytes_per_second) {
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return false;
  std::uint64_t n = 0;
  const char* p = text;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    n = n * 10 + digit;
  }
  std::uint64_t unit = 1;
  if (*p) {
    switch (*p) {
      case 'k': case 'K': unit = 1024; break;
      case 'm': case 'M': unit = 1024 * 1024; break;
      case 'g': case 'G': unit = 1024ull * 1024 * 1024; break;
      default: return false;
    }
    // One suffix letter at most: "10KB" is refused.
    if (p[1] != '\0') return false;
  }
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) return false;
  bytes_per_second = n * unit;
  return true;
}

}  // namespace gf
