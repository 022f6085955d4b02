// Speed and time left as the console's progress line, the window's tooltip and the
// support log show them.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/base/transfer_rate.h"

namespace gf::test {
namespace {

using namespace std::chrono_literals;
using Clock = TransferRate::Clock;
constexpr std::uint64_t MiB = 1024 * 1024;

TEST(TransferRate, SmoothedOverFiveSecondsAndSilentBefore) {
  const Clock::time_point t0{};
  TransferRate rate;
  rate.reset(100 * MiB, t0);
  // 2 MiB/s for 4 s: not a whole window yet.
  for (int i = 1; i <= 40; ++i) rate.add(static_cast<std::uint64_t>(i) * MiB / 5, t0 + i * 100ms);
  EXPECT_FALSE(rate.bytes_per_second());
  EXPECT_EQ(rate.text(), "");
  for (int i = 41; i <= 60; ++i) rate.add(static_cast<std::uint64_t>(i) * MiB / 5, t0 + i * 100ms);
  ASSERT_TRUE(rate.bytes_per_second());
  EXPECT_NEAR(*rate.bytes_per_second(), 2.0 * MiB, 0.01 * MiB);
  EXPECT_EQ(rate.text(), "2.0 MB/s, 0:44 left");  // 88 MiB to go
  // A one-second stall moves the speed by a fifth, not to zero.
  rate.add(12 * MiB, t0 + 7s);
  EXPECT_NEAR(*rate.bytes_per_second(), 1.6 * MiB, 0.05 * MiB);
}

TEST(TransferRate, EdgesOfTheFigures) {
  const Clock::time_point t0{};
  TransferRate rate;
  rate.reset(10 * MiB, t0);
  rate.add(0, t0 + 6s);  // nothing moves: a speed of 0, no time left to tell
  EXPECT_EQ(rate.text(), "0.0 MB/s");
  rate.add(5 * MiB, t0 + 7s);
  rate.add(MiB, t0 + 8s);  // a file fetched again from zero: the window starts anew
  EXPECT_FALSE(rate.bytes_per_second());
  rate.reset(10 * MiB, t0);
  rate.add(10 * MiB, t0 + 6s);
  EXPECT_EQ(rate.text(), "1.7 MB/s, 0:00 left");

  struct Case { double seconds; const char* text; };
  for (const Case& c : {Case{0, "0:00"}, Case{0.2, "0:01"}, Case{59.5, "1:00"}, Case{65, "1:05"}, Case{3725, "1:02:05"},
                        Case{1e30, "99:59:59"}, Case{-3, "0:00"}})
    EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace gf::test
