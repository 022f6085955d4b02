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

// The reason phrase is the server's own text: shown the way the README promises, never
// passed to a terminal as it came.
TEST(HttpHead, ReasonPhraseShowsControlsAsEscapes) {
  struct Row {
    const char* line;
    long status;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
      {"HTTP/1.1 503 Busy\x1b[2J\x1b]0;pwned\x07 now", 503, "Busy\\x1b[2J\\x1b]0;pwned\\x07 now"},
      {"HTTP/1.1 500 a\x7f\x01" "b", 500, "a\\x7f\\x01b"},
      {"HTTP/1.1 502 C1 \xc2\x9b and stray \xff", 502, "C1 \\xc2\\x9b and stray \\xff"},
      {"HTTP/1.1 200 \xc3\xa9t\xc3\xa9", 200, "\xc3\xa9t\xc3\xa9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const auto got = gf::parse_status_line(r.line);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->reason, r.reason);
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
