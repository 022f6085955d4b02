#pragma once
// One GET as the HTTP client runs it, shared by the client's own files: the handles it
// borrows, how its options are set, how its end is classified and where a redirect leads.
// Not for use outside engine/net.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/net/http.h"

namespace gf::net {

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;
using CurlString = std::unique_ptr<char, CurlStringFree>;
using Clock = std::chrono::steady_clock;

enum class ConnectionMode { Kept, KeptHttp1, Fresh };

// One GET and everything its callbacks see. Lives at a fixed address while it runs.
struct Get {
  std::size_t key = 0;
  std::string first_url;
  std::string url;  // the current hop
  std::string origin;  // the current hop's server (origin_of), for telling GETs apart by it
  int redirects = 0;
  GetLimits limits;
  std::uint64_t range_from = 0;
  std::optional<std::uint64_t> range_last;  // a closed range: bytes range_from..range_last
  HttpMulti::HeadFn on_head;
  HttpMulti::DataFn on_data;

  Easy easy;
  Slist headers;
  char errbuf[CURL_ERROR_SIZE] = {};

  // State of the current hop.
  HttpHead head;
  std::optional<std::string> location;
  std::string header_rest;  // the start of a header line whose end comes in the next piece
  bool stopped_at_head = false;  // a redirect or an error status: its body is not wanted
  bool connected = false;
  bool stalled = false;  // nothing arrived for the whole time-out
  bool slow = false;     // the slow-drip guard tripped
  std::exception_ptr error;  // thrown by a caller's callback
  Clock::time_point last_activity;
  std::uint64_t bytes = 0;  // head and body bytes of this hop
  std::uint64_t received = 0;  // body bytes of this hop
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  TokenBucket* rate = nullptr;  // the run's bandwidth limit, if any
  bool own_handle = false;      // made for this request alone: not handed back to the pool
  // How the connection is chosen: kept ones (HTTP/2 offered over https), kept ones over
  // HTTP/1.1 only, or a fresh one closed after the response.
  ConnectionMode mode = ConnectionMode::Kept;
  // Which of a multiplexing server's two connections the GET rides, 0 or 1 (see
  // HttpMulti::Impl::lane_for).
  int lane = 0;
  unsigned lane_epoch = 0;  // the lane's breaks when the GET was sent on it
  int free_retries = 0;  // hops tried again because a kept connection or a stream failed
  std::optional<Clock::time_point> paused_at;  // by the bandwidth limit, not by the server

  void new_hop() {
    head = HttpHead{};
    location.reset();
    header_rest.clear();
    stopped_at_head = connected = stalled = slow = false;
    error = nullptr;
    errbuf[0] = '\0';
    bytes = received = 0;
    last_activity = Clock::now();
    samples.assign(1, {last_activity, 0});
  }
  // Time spent paused by us is no time the server was given: the clocks move past it.
  void resume_clocks(Clock::duration paused_for) {
    last_activity += paused_for;
    for (auto& s : samples) s.first += paused_for;
  }
  void touch(std::size_t n) {
    last_activity = Clock::now();
    bytes += n;
  }
};

// ---- handles and options (http_handles.cpp) ----

// A handle for one request: a pooled one, or one of its own when the request names a CA
// file. Throws when libcurl can't make one.
Easy take_handle(const TlsTrust& trust);
// A handle of its own for a request under a bandwidth limit of `rate` bytes a second: its
// reads are kept small enough that one read never runs far past the limit. Never pooled.
Easy take_limited_handle(std::uint64_t rate);
// Hands a finished request's handle back for reuse, cleared of pointers into the request.
void give_back_handle(Easy h, const TlsTrust& trust);
// The key-exchange groups lane 1's handshakes name (OpenSSL's usual ones).
inline constexpr const char* LANE_ONE_GROUPS = "X25519:P-256:P-384:P-521";
// Every option of one request, set afresh on a reused handle.
void configure_request(Get& g);
// The origin ("https://host:port", as written) of a URL, for telling servers apart.
std::string origin_of(const std::string& url);
// Whether this libcurl was built with HTTP/2.
bool has_http2();

// ---- how a GET ended (http_failure.cpp) ----

// Statuses that say "not now" rather than "no": worth another try.
bool is_transient_status(long status);
// The one place that decides how a GET ended; none when it succeeded.
std::optional<GetFailure> classify(CURLcode code, const Get& g);

// ---- redirects (http_redirect.cpp) ----

bool is_redirect(long status);
// Where the redirect that ended the current hop of `g` leads. Throws gf::NetworkError for
// one without a Location, one too many, an address that isn't http/https, and a step from
// https down to http.
std::string redirect_target(const Get& g);

}  // namespace gf::net
