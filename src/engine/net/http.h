#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/base/constants.h"

namespace gf {

class TokenBucket;

// The most a fetch_url body may hold; a manifest is a few hundred KiB at most.
inline constexpr std::size_t MAX_FETCH_BYTES = 64u * 1024 * 1024;

// Whose certificates an https server may show: those the system trusts (on Windows its
// native store) or, when a file is named, only those its CA certificates vouch for.
struct TlsTrust {
  std::string ca_file;  // PEM, UTF-8 path; empty: the system's store
};

// The head of the final (2xx) response of a GET: raw values of the fields the client reads.
struct HttpHead {
  long status = 0;
  std::string reason;
  // The raw "Content-Length" value, when the server sent one, and the whole number it
  // holds: a value that isn't one fails the GET before on_head, and so does a body of
  // another length.
  std::optional<std::string> content_length;
  std::optional<std::uint64_t> length;
  std::optional<std::string> content_range;
  std::optional<std::string> retry_after;
};

// Time limits of one GET.
struct GetLimits {
  int timeout_s = 30;  // connecting, and every wait for data
  // Slow-drip guard: a transfer that gets fewer than slow_min_rate bytes a second over any
  // window of this many seconds fails as a time-out. 0: no guard.
  int slow_window_s = 0;
  std::uint64_t slow_min_rate = 1024;
  TlsTrust trust;  // https certificates
};

// A GET that did not complete: the failure to report, and whether another try may help
// (the line dropped, the server timed out or said it is busy: not a refusal, not ours).
struct GetFailure {
  std::exception_ptr error;
  bool transient = false;
  long status = 0;                         // the failure status the server answered with
  std::optional<std::string> retry_after;  // that answer's Retry-After
  std::string cause;                       // a few words for a progress line
  // The host could not be found or refused the connection: that base is down for now.
  bool refused = false;
};

// A number drawn uniformly from [0, 1).
using RandomSource = std::function<double()>;
// Seeded from the system's entropy once per process; safe to call from any thread.
RandomSource system_random();

// When and how often a transient failure is tried again.
struct RetryPolicy {
  int retries = 0;  // tries after the first
  // The mean wait before each retry; the last one repeats.
  std::vector<std::chrono::milliseconds> waits = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4)};
  std::chrono::seconds max_retry_after{30};  // a longer Retry-After is not waited for
  // Added to a Retry-After: up to this much, or up to a quarter of it when that is more.
  std::chrono::milliseconds retry_after_spread{1000};
  // A file moved to a mirror because its server refused the connection waits up to this
  // long first: when a server goes down, its crowd reaches the mirror spread out.
  std::chrono::milliseconds failover_spread{1000};
  // Spreads the waits. None: every wait is exactly the policy's (or the server's).
  RandomSource random = RETRY_JITTER ? system_random() : RandomSource{};
};

// The lowest wait before a retry, as a fraction of its mean: a player is never back at once.
inline constexpr double RETRY_WAIT_FLOOR = 0.1;

// The wait before retry number `retry` (from 1). A server that turned a thousand players
// away at once must not see them all come back at once, so every wait is drawn at random:
// the server's Retry-After (within the policy's bound) plus a small spread, or else
// uniformly between RETRY_WAIT_FLOOR and 2 - RETRY_WAIT_FLOOR times the policy's wait for
// that retry, whose mean it keeps.
std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int retry, const GetFailure& failure);

// The wait before a file goes to a mirror after its server refused the connection: drawn
// uniformly below the policy's failover_spread, none without a random source.
std::chrono::milliseconds failover_wait(const RetryPolicy& policy);

// Told to whoever shows progress before a retry's wait begins.
struct RetryNotice {
  int retry = 0;  // 1 for the first retry
  int of = 0;     // retries allowed
  std::string cause;
  std::chrono::milliseconds wait{0};
};

// The most GETs that ride one HTTP/2 connection as streams of their own.
inline constexpr std::size_t MAX_STREAMS = 100;

// GETs as the patcher makes them, several at once on the caller's thread: our User-Agent
// and no other header of our own (a Range when resuming), redirects 301/302/303/307
// followed by hand (ten at most, http/https only, never from https back to http), the
// limits above (each GET its own, whatever connection it rides). A stop requested through
// the token wakes the loop at once and run() throws gf::Stopped.
//
// Connections are kept for the life of the object and reused: HTTP/1.1 with keep-alive,
// and over https HTTP/2 where the server takes it (offered by ALPN), its GETs multiplexed
// as streams over two connections per server (one until it has answered), each GET on the
// one carrying fewer. A kept connection that turns out closed, and
// a stream the server refused or reset, before any of the answer arrived, is tried again at
// once without being reported. A server that keeps breaking kept connections or streams is
// then asked over HTTP/1.1, and after that on a fresh connection per request, each step
// told through on_notice.
class HttpMulti {
 public:
  using Clock = std::chrono::steady_clock;
  using HeadFn = std::function<void(const HttpHead&)>;
  using DataFn = std::function<void(const char* data, std::size_t size)>;
  struct Done {
    std::size_t key = 0;
    std::optional<GetFailure> failure;  // none: the whole body has been delivered
  };

  explicit HttpMulti(std::stop_token stop = {});
  ~HttpMulti();
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts a GET under `key` (unique among those running). `range_from` > 0 asks for the
  // body from that byte on. `on_head` runs for the final 2xx head, then `on_data` for each
  // piece of the body; either may throw to fail the GET with that exception (not transient).
  void start(std::size_t key, const std::string& url, const GetLimits& limits, std::uint64_t range_from,
             HeadFn on_head, DataFn on_data);
  // The same for the bytes `first` to `last` (both included) of the resource.
  void start_range(std::size_t key, const std::string& url, const GetLimits& limits, std::uint64_t first,
                   std::uint64_t last, HeadFn on_head, DataFn on_data);
  // Drops a running GET; it is never reported.
  void abort(std::size_t key);
  // Moves every GET on until at least one has ended, or until `until` when given (with
  // nothing running it just waits for it). Returns the GETs that ended.
  std::vector<Done> run(std::optional<Clock::time_point> until = std::nullopt);
  std::size_t running() const;
  // From any thread: a run() waiting now, or the next one, returns at once (with whatever
  // ended meanwhile, perhaps nothing).
  void wake();
  // Every body byte from now on is taken from `bucket` (none: no limit); while it is in
  // debt no GET reads, and that time doesn't count towards a GET's time limits.
  void limit_rate(std::shared_ptr<TokenBucket> bucket);
  // True when GETs of `url` ride a multiplexed (HTTP/2) connection: its server answered one
  // over HTTP/2 and this object still uses HTTP/2.
  bool multiplexes(const std::string& url) const;
  // True as well for an https server that hasn't answered yet while HTTP/2 is offered: GETs
  // started now wait for the first connection to it and ride it as streams if it
  // multiplexes, or queue for its HTTP/1.1 connections if it doesn't.
  bool may_multiplex(const std::string& url) const;
  // Told, in a few words for the support log, when the connections change for the worse.
  void on_notice(std::function<void(const std::string&)> notice);
  // Told the protocol a server's answers came in ("HTTP/2", "HTTP/1.1"), once per server
  // and again if it changes.
  void on_protocol(std::function<void(const std::string& origin, const std::string& protocol)> told);

 private:
  void begin(std::size_t key, const std::string& url, const GetLimits& limits, std::uint64_t range_from,
             std::optional<std::uint64_t> range_last, HeadFn on_head, DataFn on_data);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One GET, `timeout_s` for connecting and every wait on data, https certificates checked
// against `trust`. `on_head` runs once for the
// final 2xx response, then `on_data` for each piece of the body as it arrives. Either
// callback may throw to abort the transfer; that exception reaches the caller unchanged.
// Failures: gf::NetworkError or std::runtime_error, classified in one place. A stop
// requested through `stop` ends the transfer at once with gf::Stopped.
void http_get(const std::string& url, int timeout_s,
              const std::function<void(const HttpHead&)>& on_head,
              const std::function<void(const char* data, std::size_t size)>& on_data,
              std::stop_token stop = {}, const TlsTrust& trust = {});

struct FetchOptions {
  int timeout_s = 30;
  TlsTrust trust;
  int slow_window_s = 30;
  RetryPolicy retry;  // none by default
  std::function<void(const RetryNotice&)> on_retry;
  // The caller has another server to ask: a refused connection (nobody listens there, or
  // the host is unknown) fails at once, without the retries, after failover_wait(retry).
  bool refused_moves_on = false;
  // A longer answer fails the fetch with `too_large_text` (a generic text when empty).
  std::size_t max_bytes = MAX_FETCH_BYTES;
  std::string too_large_text;
  // The connections to fetch over (a run's, kept for its files); none: a set of its own.
  HttpMulti* multi = nullptr;
};

// The whole body of `url` (at most `max_bytes`), or nothing when the server answers 404.
std::optional<std::string> fetch_url_if_found(const std::string& url, const FetchOptions& options,
                                              std::stop_token stop = {});

// The whole body of `url` (at most MAX_FETCH_BYTES).
std::string fetch_url(const std::string& url, int timeout = 30, std::stop_token stop = {},
                      const TlsTrust& trust = {});
std::string fetch_url(const std::string& url, const FetchOptions& options, std::stop_token stop = {});

}  // namespace gf
