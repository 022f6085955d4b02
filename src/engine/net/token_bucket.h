#pragma once
#include <chrono>
#include <cstdint>

namespace gf {

// The player's bandwidth limit, shared by every transfer of a run: bytes are taken as they
// arrive, and while the bucket is in debt the transfers stop reading until it is paid. A
// limit on each connection would not do: one connection alone can fill a line.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytes_per_second` at least 1. The bucket starts full, holding `burst` worth of bytes.
  explicit TokenBucket(std::uint64_t bytes_per_second,
                       std::chrono::milliseconds burst = std::chrono::milliseconds(100),
                       Clock::time_point now = Clock::now());

  // Counts `bytes` that arrived; the bucket may go into debt.
  void take(std::uint64_t bytes, Clock::time_point now = Clock::now());
  // How long the transfers must pause before the debt is paid; zero when they may read.
  Clock::duration wait(Clock::time_point now = Clock::now());

  std::uint64_t rate() const { return rate_; }
  // Every byte counted so far.
  std::uint64_t taken() const { return taken_; }

 private:
  void refill(Clock::time_point now);

  std::uint64_t rate_;
  double capacity_;
  double tokens_;  // negative: in debt
  Clock::time_point last_;
  std::uint64_t taken_ = 0;
};

// "RATE" as curl's --limit-rate reads it: a whole number of bytes a second, with an optional
// suffix K, M or G (either case) for KiB, MiB, GiB. None for anything else, and for a value
// too large to hold.
bool parse_rate(const char* text, std::uint64_t& bytes_per_second);

}  // namespace gf
