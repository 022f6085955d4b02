#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace gf {

// Download speed and time left for a progress display, smoothed over a sliding window so
// a burst or a stall of a second doesn't make the numbers jump. Shows nothing until the
// window has filled once. Fed with the run's running byte count; time comes from the
// caller so it can be tested.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds WINDOW{5};

  explicit TransferRate(Clock::duration window = WINDOW) : window_(window) {}

  // A new run of `total` bytes starting now.
  void reset(std::uint64_t total, Clock::time_point now);
  void add(std::uint64_t done, Clock::time_point now);

  // Bytes per second over the last window; none before a whole window has passed.
  std::optional<double> bytes_per_second() const;
  // Seconds until `total` at that speed; none without a speed or when nothing moves.
  std::optional<double> seconds_left() const;
  // "2.3 MB/s, 1:05 left"; empty while there is no speed yet.
  std::string text() const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t done;
  };
  Clock::duration window_;
  std::uint64_t total_ = 0;
  std::deque<Sample> samples_;  // oldest first; the first lies at least a window back once one has passed
};

// 65 -> "1:05", 3725 -> "1:02:05".
std::string duration_text(double seconds);

}  // namespace gf
