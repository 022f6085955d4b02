/*
 * Decides how a GET ended and how long to wait before another try. classify reads the flags and
 * counters that the callbacks and the HttpMulti loop left in the Get, and gives either nothing,
 * for success, or a GetFailure holding the exception, a transient flag and a short cause.
 * retry_wait takes such a failure and prefers the server's own Retry-After to the policy's list of
 * waits; failover_wait draws a delay on its own. Without a random source in the policy the waits
 * come out fixed, so the same input gives the same result.
 */
#include "engine/net/http_request.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>

#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/net/http_head.h"

namespace gf {

namespace net {

namespace {

std::string seconds_text(int s) { return std::to_string(s) + (s == 1 ? " second" : " seconds"); }

// Taking E by its own type keeps it intact inside the exception_ptr: whoever rethrows it can still
// catch NetworkError or HttpStatusError apart from a plain runtime_error.
template <typename E>
GetFailure failure_of(E error, bool transient, std::string cause) {
  GetFailure f;
  f.error = std::make_exception_ptr(std::move(error));
  f.transient = transient;
  f.cause = std::move(cause);
  return f;
}

}  // namespace

bool is_transient_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The one place that decides how a GET ended. Nothing reached the server (lookup, refusal,
// connect time-out, send failure, a bad address) or it answered with a failure status:
// network failure. The connection was made and the answer went wrong: ordinary failure.
// Transient: whatever another try may cure.
std::optional<GetFailure> classify(CURLcode code, const Get& g) {
  const std::string where = " (" + without_credentials(g.url) + ")";
  // The order of these checks matters. A callback that stops a transfer makes libcurl report a
  // mere write error, and the clocks report a time-out, so what the Get recorded must be looked at
  // before the code. An exception caught in a callback is passed on unchanged.
  if (g.error) {
    GetFailure f;
    f.error = g.error;
    return f;
  }
  if (g.stopped_at_head) {
    const std::string status = "HTTP " + std::to_string(g.head.status) +
                               (g.head.reason.empty() ? std::string() : " " + g.head.reason);
    // A 503 with the reason "Service Unavailable" reads "HTTP 503 Service Unavailable (url)" and
    // is transient; a 404 is not.
    GetFailure f = failure_of(HttpStatusError(g.head.status, status + where), is_transient_status(g.head.status),
                              "server answered " + std::to_string(g.head.status));
    f.status = g.head.status;
    // Kept as the server's raw text; retry_wait parses it, since a date only becomes a wait
    // against the time at that moment.
    f.retry_after = g.head.retry_after;
    return f;
  }
  // check_clocks ends both stalled and slow GETs with CURLE_OPERATION_TIMEDOUT, so only these
  // flags tell them from curl's own time-outs.
  if (g.stalled) {
    const std::string secs = seconds_text(g.limits.timeout_s);
    if (!g.connected) return failure_of(NetworkError("Could not connect within " + secs + where), true, "timed out");
    return failure_of(std::runtime_error("The server sent nothing for " + secs + where), true, "timed out");
  }
  if (g.slow) {
    const std::string what = "The transfer stayed below " + std::to_string(g.limits.slow_min_rate / 1024) +
                             " KiB/s for " + seconds_text(g.limits.slow_window_s) + where;
    if (!g.connected) return failure_of(NetworkError(what), true, "too slow");
    return failure_of(std::runtime_error(what), true, "too slow");
  }
  if (code == CURLE_OK) {
    // libcurl's success isn't enough when a length was announced: 1000 bytes promised and 600
    // received is a lost connection, worth another try. Without a Content-Length any size passes.
    if (g.head.length && g.received != *g.head.length)
      return failure_of(std::runtime_error("The download ended early: the server announced " +
                                           std::to_string(*g.head.length) + " bytes and sent " +
                                           std::to_string(g.received) + where),
                        true, "connection lost");
    return std::nullopt;
  }
  // libcurl doesn't fill the error buffer for every failure; an empty one falls back to the
  // general text for the code.
  const std::string detail = g.errbuf[0] ? std::string(g.errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: {
      GetFailure f = failure_of(NetworkError(detail + where), true, "no connection");
      // Set for a failed lookup or connect alone: a send error has the same cause text but leaves
      // it unset.
      f.refused = true;
      return f;
    }
    case CURLE_SEND_ERROR:
      return failure_of(NetworkError(detail + where), true, "no connection");
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what an answer that isn't HTTP at all gives: the server was reached.
      if (g.connected) return failure_of(std::runtime_error("The server's answer is not HTTP: " + detail + where), false, "failed");
      return failure_of(NetworkError(detail + where), false, "no connection");
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_TOO_MANY_REDIRECTS:
      // Not transient: a malformed address or a certificate that fails its check is likely to fail
      // the same way again.
      return failure_of(NetworkError(detail + where), false, "no connection");
    case CURLE_PARTIAL_FILE:
      return failure_of(std::runtime_error("The download ended early: " + detail + where), true, "connection lost");
    case CURLE_GOT_NOTHING:
      return failure_of(std::runtime_error("The server closed the connection without answering" + where), true,
                        "connection lost");
    case CURLE_RECV_ERROR:
      return failure_of(std::runtime_error("The connection broke while receiving: " + detail + where), true,
                        "connection lost");
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      // A stream the server reset, or its connection torn down (a GOAWAY), is a lost
      // connection like any other: the answer so far is kept and the rest asked for.
      if (!g.connected) return failure_of(NetworkError(detail + where), true, "no connection");
      return failure_of(std::runtime_error("The connection broke while receiving: " + detail + where), true,
                        "connection lost");
    case CURLE_OPERATION_TIMEDOUT:
      if (!g.connected) return failure_of(NetworkError(detail + where), true, "timed out");
      return failure_of(std::runtime_error("Timed out waiting for the server: " + detail + where), true,
                        "timed out");
    default:
      if (!g.connected) return failure_of(NetworkError(detail + where), false, "no connection");
      return failure_of(std::runtime_error(detail + where), false, "failed");
  }
}

}  // namespace net

// The source can be called from several threads: all copies draw from one engine, seeded once, and
// the lock is needed because a draw changes the engine's state. Values lie in [0, 1).
RandomSource system_random() {
  struct Shared {
    std::mutex mu;
    std::mt19937_64 engine{std::random_device{}()};
  };
  // Never destroyed: a worker may still draw while the process ends.
  static Shared* const shared = new Shared;
  return [] {
    std::lock_guard lock(shared->mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(shared->engine);
  };
}

std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int retry, const GetFailure& failure) {
  using std::chrono::milliseconds;
  const auto draw = [&policy] {
    const double r = policy.random ? policy.random() : 0.5;
    // A policy may bring its own source; the clamp keeps a stray value from producing a negative
    // or oversized wait.
    return std::clamp(r, 0.0, 1.0);
  };
  if (failure.retry_after) {
    if (const auto secs = parse_retry_after(*failure.retry_after, std::time(nullptr));
        secs && *secs <= static_cast<std::uint64_t>(policy.max_retry_after.count())) {
      const milliseconds told = std::chrono::seconds(*secs);
      if (!policy.random) return told;
      // The spread is only added, so no try comes earlier than the server asked. Told 60 s with a
      // retry_after_spread of 5 s, the spread is 15 s and the wait falls between 60 and 75 s.
      const milliseconds spread = std::max(policy.retry_after_spread, told / 4);
      return told + milliseconds(static_cast<milliseconds::rep>(draw() * static_cast<double>(spread.count())));
    }
  }
  if (policy.waits.empty()) return milliseconds(0);
  // Retries count from 1, and anything lower is taken as 1. Past the end the last wait repeats:
  // with waits of 1, 2 and 4 s, retry 5 waits 4 s.
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::max(retry, 1)) - 1, policy.waits.size() - 1);
  const milliseconds mean = policy.waits[i];
  if (!policy.random) return mean;
  // Runs from the floor to 2 minus the floor, centred on 1, so the listed wait stays the average.
  // With a floor of 0.5, draws of 0, 0.5 and 1 would give 0.5, 1 and 1.5 times the mean.
  const double factor = RETRY_WAIT_FLOOR + draw() * 2.0 * (1.0 - RETRY_WAIT_FLOOR);
  return milliseconds(static_cast<milliseconds::rep>(factor * static_cast<double>(mean.count())));
}

// Spreads clients evenly over the span from zero to failover_spread: a draw of 0.25 on 2000 ms
// waits 500 ms.
std::chrono::milliseconds failover_wait(const RetryPolicy& policy) {
  if (!policy.random) return std::chrono::milliseconds(0);
  const double r = std::clamp(policy.random(), 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(r * static_cast<double>(policy.failover_spread.count())));
}

}  // namespace gf
