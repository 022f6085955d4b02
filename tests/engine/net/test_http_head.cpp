#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/net/http.h"
#include "engine/net/http_head.h"

namespace {

TEST(HttpHead, ContentRange) {
  struct Row {
    const char* value;
    bool ok;
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"bytes 100-199/200", true, 100, 199, 200},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"BYTES 5-9/*", true, 5, 9},
      {"bytes 100-199/150", false},  // past the total
      {"bytes 200-100/300", false},
      {"bytes */300", false},
      {"bytes 100-/200", false},
      {"items 0-1/2", false},
      {"bytes 1-2/x", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    const auto got = gf::parse_content_range(r.value);
    ASSERT_EQ(got.has_value(), r.ok);
    if (got) {
      EXPECT_EQ(got->first, r.first);
      EXPECT_EQ(got->last, r.last);
      EXPECT_EQ(got->total, r.total);
    }
  }
}

TEST(HttpHead, RetryAfter) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(gf::parse_retry_after("120", now), 120u);
  EXPECT_EQ(gf::parse_retry_after("Sun, 06 Nov 1994 08:50:07 GMT", now), 30u);
  EXPECT_EQ(gf::parse_retry_after("Sun, 06 Nov 1994 08:49:00 GMT", now), 0u);  // already past
  EXPECT_EQ(gf::parse_retry_after("Mon, 07 Nov 1994 08:49:37 GMT", now), 86400u);
  for (const char* bad : {"", "soon", "-5", "Sun, 06 Xyz 1994 08:50:07 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(gf::parse_retry_after(bad, now));
  }
}

// The wait before a retry: the policy's steps, or the server's Retry-After within the bound
// (here without the random spread; its bounds are tested with the jitter).
TEST(HttpHead, RetryWait) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  gf::RetryPolicy policy{3};
  policy.random = nullptr;
  const auto failure = [](std::optional<std::string> retry_after) {
    gf::GetFailure f;
    f.retry_after = std::move(retry_after);
    return f;
  };
  EXPECT_EQ(gf::retry_wait(policy, 1, failure(std::nullopt)), seconds(1));
  EXPECT_EQ(gf::retry_wait(policy, 2, failure(std::nullopt)), seconds(2));
  EXPECT_EQ(gf::retry_wait(policy, 3, failure(std::nullopt)), seconds(4));
  EXPECT_EQ(gf::retry_wait(policy, 1, failure("7")), seconds(7));
  EXPECT_EQ(gf::retry_wait(policy, 1, failure("30")), seconds(30));
  EXPECT_EQ(gf::retry_wait(policy, 2, failure("31")), seconds(2));  // too long: our own wait
  EXPECT_EQ(gf::retry_wait(policy, 2, failure("later")), seconds(2));
}

}  // namespace
