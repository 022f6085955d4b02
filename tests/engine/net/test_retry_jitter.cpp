// Waits before retries are spread at random, so players turned away together don't come
// back together; and the bandwidth limit's bucket and its RATE argument.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/net/http.h"
#include "engine/net/token_bucket.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

gf::GetFailure failure_with(std::optional<std::string> retry_after) {
  gf::GetFailure f;
  f.retry_after = std::move(retry_after);
  return f;
}

// Many draws from a seeded source: every wait within its bounds, the mean where the fixed
// waits used to be, and the range really used (no clumping at one end).
TEST(RetryJitter, WaitsStayWithinBoundsAndKeepTheirMean) {
  struct Row {
    const char* name;
    int retry;
    std::optional<std::string> retry_after;
    milliseconds low, high, mean;
  };
  const std::vector<Row> rows = {
      {"first retry", 1, std::nullopt, 100ms, 1900ms, 1000ms},
      {"second retry", 2, std::nullopt, 200ms, 3800ms, 2000ms},
      {"third retry", 3, std::nullopt, 400ms, 7600ms, 4000ms},
      {"past the last step: the last repeats", 7, std::nullopt, 400ms, 7600ms, 4000ms},
      {"Retry-After 0: up to the 1 s spread", 2, "0", 0ms, 1000ms, 500ms},
      {"Retry-After 7: up to 1.75 s more", 1, "7", 7000ms, 8750ms, 7875ms},
      {"Retry-After 30: the longest honoured", 1, "30", 30000ms, 37500ms, 33750ms},
      {"Retry-After 31: too long, our own wait", 2, "31", 200ms, 3800ms, 2000ms},
      {"Retry-After unreadable: our own wait", 1, "soon", 100ms, 1900ms, 1000ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 engine(42);
    gf::RetryPolicy policy{3};
    policy.random = [&engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); };
    const gf::GetFailure failure = failure_with(row.retry_after);
    constexpr int N = 4000;
    milliseconds lo = milliseconds::max(), hi = milliseconds::min();
    double sum = 0;
    for (int i = 0; i < N; ++i) {
      const milliseconds w = gf::retry_wait(policy, row.retry, failure);
      ASSERT_GE(w, row.low);
      ASSERT_LE(w, row.high);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
      sum += static_cast<double>(w.count());
    }
    const double span = static_cast<double>((row.high - row.low).count());
    EXPECT_NEAR(sum / N, static_cast<double>(row.mean.count()), span * 0.03);
    EXPECT_LT(static_cast<double>((lo - row.low).count()), span * 0.02);
    EXPECT_LT(static_cast<double>((row.high - hi).count()), span * 0.02);
  }
}

// The draws at the very ends of [0, 1) give the floor and (nearly) the ceiling, never less
// or more, and a source that misbehaves is held to the range.
TEST(RetryJitter, ExtremeDraws) {
  gf::RetryPolicy policy{3};
  for (const double r : {0.0, -3.0}) {
    policy.random = [r] { return r; };
    EXPECT_EQ(gf::retry_wait(policy, 1, failure_with(std::nullopt)), 100ms);
    EXPECT_EQ(gf::retry_wait(policy, 1, failure_with("5")), 5000ms);
  }
  for (const double r : {0.9999999, 7.0}) {
    policy.random = [r] { return r; };
    EXPECT_GE(gf::retry_wait(policy, 3, failure_with(std::nullopt)), 7599ms);
    EXPECT_LE(gf::retry_wait(policy, 3, failure_with(std::nullopt)), 7600ms);
  }
}

TEST(TokenBucket, PaysDebtAtItsRate) {
  using Clock = gf::TokenBucket::Clock;
  const Clock::time_point t0{};
  gf::TokenBucket bucket(1000, 100ms, t0);  // 1000 B/s, starts holding 100 B
  EXPECT_EQ(bucket.wait(t0), Clock::duration::zero());
  bucket.take(100, t0);
  EXPECT_EQ(bucket.wait(t0), Clock::duration::zero());
  bucket.take(50, t0);  // 50 B in debt: 50 ms
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bucket.wait(t0)), 50ms);
  EXPECT_GT(bucket.wait(t0 + 49ms), Clock::duration::zero());
  EXPECT_EQ(bucket.wait(t0 + 50ms), Clock::duration::zero());
  // A long idle time fills it only up to its burst: no saving up for a flood.
  bucket.take(0, t0 + seconds(60));
  bucket.take(300, t0 + seconds(60));
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bucket.wait(t0 + seconds(60))), 200ms);
  // A clock that goes back changes nothing.
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bucket.wait(t0 + seconds(1))), 200ms);
}

TEST(TokenBucket, ParsesRateAsCurlDoes) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const std::vector<Row> rows = {
      {"0", 0},
      {"100", 100},
      {"200K", 200 * 1024},
      {"200k", 200 * 1024},
      {"4M", 4 * 1024 * 1024},
      {"1g", 1024ull * 1024 * 1024},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
      {"1KB", std::nullopt},
      {"1 K", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18014398509481984K", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::uint64_t got = 12345;
    const bool ok = gf::parse_rate(row.text, got);
    EXPECT_EQ(ok, row.bytes.has_value());
    if (row.bytes) {
      EXPECT_EQ(got, *row.bytes);
    }
  }
}

}  // namespace
