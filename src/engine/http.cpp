#include "engine/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/constants.h"
#include "engine/errors.h"
#include "engine/http_head.h"

namespace gf {

namespace {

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

constexpr int MAX_REDIRECTS = 10;
constexpr long RECEIVE_BUFFER = 512L * 1024;
// How long the loop sleeps at most when nothing happens: time-outs are checked this often.
constexpr auto IDLE_TICK = std::chrono::milliseconds(100);

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307; }

// Statuses that say "not now" rather than "no": worth another try.
bool is_transient_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Idle handles, kept for the next request of any thread so that their buffers are reused.
// Every option is set again on every request; FRESH_CONNECT and FORBID_REUSE still give
// each request a connection of its own. The receive buffer size is set once, on the new
// handle: libcurl refuses to change it on a handle whose last transfer was cut short (which
// is also why there is no curl_easy_reset). Not a thread_local: mingw-w64 runs thread_local
// destructors after the object's storage is gone, so curl_easy_cleanup at thread end would
// read freed memory there.
constexpr std::size_t MAX_IDLE_HANDLES = 16;

class HandlePool {
 public:
  Easy take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Easy h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    Easy fresh(curl_easy_init());
    if (!fresh) throw std::runtime_error("HTTP client set-up failed");
    // Larger reads than curl's 16 KiB default: far fewer callbacks for a large file.
    curl_easy_setopt(fresh.get(), CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    return fresh;
  }

  void give_back(Easy h) noexcept {
    try {
      std::lock_guard lock(mu_);
      if (idle_.size() < MAX_IDLE_HANDLES) idle_.push_back(std::move(h));
    } catch (...) {
      // No room: the handle is simply cleaned up.
    }
  }

 private:
  std::mutex mu_;
  std::vector<Easy> idle_;
};

// Never destroyed: a worker may still hand its handle back while the process ends.
HandlePool& handle_pool() {
  static HandlePool* const pool = new HandlePool;
  return *pool;
}

// A request that names a CA file gets a handle of its own that never goes back to the
// pool: unsetting the file later would not bring back curl's default store.
Easy take_handle(const TlsTrust& trust) {
  if (trust.ca_file.empty()) return handle_pool().take();
  Easy fresh(curl_easy_init());
  if (!fresh) throw std::runtime_error("HTTP client set-up failed");
  curl_easy_setopt(fresh.get(), CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
  return fresh;
}

// The handle must not keep pointers into a finished request's state.
void give_back_handle(Easy h, const TlsTrust& trust) {
  if (!h || !trust.ca_file.empty()) return;
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  handle_pool().give_back(std::move(h));
}

// One GET and everything its callbacks see. Lives at a fixed address while it runs.
struct Get {
  std::size_t key = 0;
  std::string first_url;
  std::string url;  // the current hop
  int redirects = 0;
  GetLimits limits;
  std::uint64_t range_from = 0;
  HttpMulti::HeadFn on_head;
  HttpMulti::DataFn on_data;

  Easy easy;
  Slist headers;
  char errbuf[CURL_ERROR_SIZE] = {};

  // State of the current hop.
  HttpHead head;
  std::optional<std::string> location;
  bool stopped_at_head = false;  // a redirect or an error status: its body is not wanted
  bool connected = false;
  bool stalled = false;  // nothing arrived for the whole time-out
  bool slow = false;     // the slow-drip guard tripped
  std::exception_ptr error;  // thrown by a caller's callback
  Clock::time_point last_activity;
  std::uint64_t bytes = 0;  // head and body bytes of this hop
  std::uint64_t received = 0;  // body bytes of this hop
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;

  void new_hop() {
    head = HttpHead{};
    location.reset();
    stopped_at_head = connected = stalled = slow = false;
    error = nullptr;
    errbuf[0] = '\0';
    bytes = received = 0;
    last_activity = Clock::now();
    samples.assign(1, {last_activity, 0});
  }
  void touch(std::size_t n) {
    last_activity = Clock::now();
    bytes += n;
  }
};

// Called once per header line of every response, the status line included.
size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto& g = *static_cast<Get*>(user);
  const size_t n = size * count;
  g.touch(n);
  const std::string_view line(data, n);
  if (const auto status = parse_status_line(line)) {
    // A new head begins (after any 1xx).
    g.head = HttpHead{};
    g.location.reset();
    g.head.status = status->status;
    g.head.reason = status->reason;
    return n;
  }
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    if (g.head.status >= 100 && g.head.status < 200) return n;  // interim response
    if (g.head.status < 200 || g.head.status > 299) {
      g.stopped_at_head = true;
      return 0;  // aborts the transfer before the body
    }
    try {
      // The transfer library ignores a length it can't count in; we hold the server to it.
      if (g.head.content_length) g.head.length = parse_content_length(*g.head.content_length, g.url);
      g.on_head(g.head);
    } catch (...) {
      g.error = std::current_exception();
      return 0;
    }
    return n;
  }
  const auto field = parse_header_field(line);
  if (!field) return n;
  const auto& [name, value] = *field;
  const auto keep_first = [&value = value](std::optional<std::string>& slot) {
    if (!slot) slot = value;
  };
  if (header_name_is(name, "Location")) {
    g.location = value;
  } else if (header_name_is(name, "Content-Length")) {
    // Two different lengths: neither can be trusted, and the pair fails as invalid.
    if (!g.head.content_length) g.head.content_length = value;
    else if (*g.head.content_length != value) *g.head.content_length += ", " + value;
  } else if (header_name_is(name, "Content-Range")) {
    keep_first(g.head.content_range);
  } else if (header_name_is(name, "Retry-After")) {
    keep_first(g.head.retry_after);
  }
  return n;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto& g = *static_cast<Get*>(user);
  const size_t n = size * count;
  g.touch(n);
  if (g.error) return 0;
  try {
    g.on_data(data, n);
  } catch (...) {
    g.error = std::current_exception();
    return 0;
  }
  g.received += n;
  return n;
}

int prereq_cb(void* user, char*, char*, int, int) {
  auto& g = *static_cast<Get*>(user);
  g.connected = true;
  g.touch(0);
  return CURL_PREREQFUNC_OK;
}

std::string seconds_text(int s) { return std::to_string(s) + (s == 1 ? " second" : " seconds"); }

template <typename E>
GetFailure failure_of(E error, bool transient, std::string cause) {
  GetFailure f;
  f.error = std::make_exception_ptr(std::move(error));
  f.transient = transient;
  f.cause = std::move(cause);
  return f;
}

// The one place that decides how a GET ended. Nothing reached the server (lookup, refusal,
// connect time-out, send failure, a bad address) or it answered with a failure status:
// network failure. The connection was made and the answer went wrong: ordinary failure.
// Transient: whatever another try may cure.
std::optional<GetFailure> classify(CURLcode code, const Get& g) {
  const std::string where = " (" + g.url + ")";
  if (g.error) {
    GetFailure f;
    f.error = g.error;
    return f;
  }
  if (g.stopped_at_head) {
    const std::string status = "HTTP " + std::to_string(g.head.status) +
                               (g.head.reason.empty() ? std::string() : " " + g.head.reason);
    GetFailure f = failure_of(HttpStatusError(g.head.status, status + where), is_transient_status(g.head.status),
                              "server answered " + std::to_string(g.head.status));
    f.status = g.head.status;
    f.retry_after = g.head.retry_after;
    return f;
  }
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
    if (g.head.length && g.received != *g.head.length)
      return failure_of(std::runtime_error("The download ended early: the server announced " +
                                           std::to_string(*g.head.length) + " bytes and sent " +
                                           std::to_string(g.received) + where),
                        true, "connection lost");
    return std::nullopt;
  }
  const std::string detail = g.errbuf[0] ? std::string(g.errbuf) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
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
      return failure_of(NetworkError(detail + where), false, "no connection");
    case CURLE_PARTIAL_FILE:
      return failure_of(std::runtime_error("The download ended early: " + detail + where), true, "connection lost");
    case CURLE_GOT_NOTHING:
      return failure_of(std::runtime_error("The server closed the connection without answering" + where), true,
                        "connection lost");
    case CURLE_RECV_ERROR:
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

// The address a redirect points to, resolved against the current one; http and https only.
std::string resolve_location(const std::string& current, const std::string& location, long status,
                             const std::string& reason) {
  Url u(curl_url());
  if (!u) throw std::bad_alloc();
  if (curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      // Any scheme is parsed, whether or not this libcurl speaks it, so the check below
      // names what was refused the same way with every build of the library.
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw NetworkError("HTTP " + std::to_string(status) + " " + reason + " points to an unusable address: " +
                       location);
  char* scheme_raw = nullptr;
  char* url_raw = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  CurlString scheme(scheme_raw);
  std::string s = scheme ? scheme.get() : "";
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s != "http" && s != "https")
    throw NetworkError("Refusing to follow a redirect to a non-HTTP address: " + location);
  if (curl_url_get(u.get(), CURLUPART_URL, &url_raw, 0) != CURLUE_OK || !url_raw)
    throw NetworkError("HTTP " + std::to_string(status) + " " + reason + " points to an unusable address: " +
                       location);
  CurlString resolved(url_raw);
  return resolved.get();
}

// True when `url` begins with `scheme` and "://", the scheme in any letter case.
bool has_scheme(const std::string& url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3 || url.compare(scheme.size(), 3, "://") != 0) return false;
  return header_name_is(std::string_view(url).substr(0, scheme.size()), scheme);
}

template <typename T>
void set(CURL* h, CURLoption opt, T value) {
  const CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
}

// Every option of one request, set afresh on a reused handle.
void configure_request(Get& g) {
  CURL* h = g.easy.get();
  Slist headers(curl_slist_append(nullptr, "Accept:"));  // curl's default; we send none
  if (!headers) throw std::bad_alloc();
  if (g.range_from > 0) {
    const std::string range = "Range: bytes=" + std::to_string(g.range_from) + "-";
    curl_slist* more = curl_slist_append(headers.get(), range.c_str());
    if (!more) throw std::bad_alloc();
  }
  g.headers = std::move(headers);

  set(h, CURLOPT_URL, g.url.c_str());
  set(h, CURLOPT_PRIVATE, static_cast<void*>(&g));
  set(h, CURLOPT_ERRORBUFFER, g.errbuf);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!g.limits.trust.ca_file.empty()) {
    set(h, CURLOPT_CAINFO, g.limits.trust.ca_file.c_str());
  } else {
#ifdef _WIN32
    // A curl on OpenSSL has no bundle of its own there: use the certificates Windows trusts.
    set(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  set(h, CURLOPT_FRESH_CONNECT, 1L);
  set(h, CURLOPT_FORBID_REUSE, 1L);
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_USERAGENT, USER_AGENT);
  set(h, CURLOPT_HTTPHEADER, g.headers.get());
  set(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(g.limits.timeout_s));
  set(h, CURLOPT_HEADERFUNCTION, header_cb);
  set(h, CURLOPT_HEADERDATA, static_cast<void*>(&g));
  set(h, CURLOPT_WRITEFUNCTION, write_cb);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&g));
  set(h, CURLOPT_NOPROGRESS, 1L);
  set(h, CURLOPT_PREREQFUNCTION, prereq_cb);
  set(h, CURLOPT_PREREQDATA, static_cast<void*>(&g));
}

// Wakes a waiting curl_multi_poll from whichever thread requests the stop.
struct Wake {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

}  // namespace

std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int retry, const GetFailure& failure) {
  if (failure.retry_after) {
    if (const auto secs = parse_retry_after(*failure.retry_after, std::time(nullptr));
        secs && *secs <= static_cast<std::uint64_t>(policy.max_retry_after.count()))
      return std::chrono::seconds(*secs);
  }
  if (policy.waits.empty()) return std::chrono::milliseconds(0);
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::max(retry, 1)) - 1, policy.waits.size() - 1);
  return policy.waits[i];
}

struct HttpMulti::Impl {
  Multi multi;
  std::stop_token stop;
  std::optional<std::stop_callback<Wake>> wake;  // destroyed before the multi handle
  std::map<std::size_t, std::unique_ptr<Get>> gets;

  void add(Get& g) {
    g.new_hop();
    configure_request(g);
    const CURLMcode rc = curl_multi_add_handle(multi.get(), g.easy.get());
    if (rc != CURLM_OK) throw std::runtime_error(std::string("HTTP client failed: ") + curl_multi_strerror(rc));
  }

  void drop(std::size_t key) {
    const auto it = gets.find(key);
    if (it == gets.end()) return;
    curl_multi_remove_handle(multi.get(), it->second->easy.get());
    give_back_handle(std::move(it->second->easy), it->second->limits.trust);
    gets.erase(it);
  }

  // A hop ended. A redirect starts the next hop and reports nothing; anything else ends the GET.
  void hop_ended(Get& g, CURLcode code, std::vector<Done>& done) {
    curl_multi_remove_handle(multi.get(), g.easy.get());
    if (g.stopped_at_head && is_redirect(g.head.status) && !g.error && !g.stalled && !g.slow) {
      try {
        if (!g.location || g.location->empty())
          throw NetworkError("HTTP " + std::to_string(g.head.status) + " " + g.head.reason +
                             " without a Location (" + g.url + ")");
        if (g.redirects == MAX_REDIRECTS)
          throw NetworkError("Too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ") starting at " +
                             g.first_url);
        std::string next = resolve_location(g.url, *g.location, g.head.status, g.head.reason);
        // What came over TLS never hands the rest of the way to plain HTTP.
        if (has_scheme(g.url, "https") && has_scheme(next, "http"))
          throw NetworkError("Refusing to follow a redirect from https to plain http: " + next);
        g.url = std::move(next);
        ++g.redirects;
        add(g);
        return;
      } catch (const NetworkError&) {
        GetFailure f;
        f.error = std::current_exception();
        f.cause = "bad redirect";
        done.push_back({g.key, std::move(f)});
        give_back_handle(std::move(g.easy), g.limits.trust);
        gets.erase(g.key);
        return;
      }
    }
    done.push_back({g.key, classify(code, g)});
    give_back_handle(std::move(g.easy), g.limits.trust);
    gets.erase(g.key);
  }

  void collect(std::vector<Done>& done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const CURLcode code = msg->data.result;
      hop_ended(*static_cast<Get*>(priv), code, done);
    }
  }

  // Time-outs that curl doesn't see: silence for the whole time-out, and the slow drip.
  void check_clocks(std::vector<Done>& done) {
    const auto now = Clock::now();
    std::vector<Get*> ended;
    for (auto& [key, g] : gets) {
      if (now - g->last_activity >= std::chrono::seconds(g->limits.timeout_s)) {
        g->stalled = true;
      } else if (g->limits.slow_window_s > 0) {
        const auto window = std::chrono::seconds(g->limits.slow_window_s);
        auto& s = g->samples;
        if (now - s.back().first >= window / 10) s.emplace_back(now, g->bytes);
        while (s.size() >= 2 && s[1].first <= now - window) s.pop_front();
        const std::uint64_t needed = g->limits.slow_min_rate * static_cast<std::uint64_t>(g->limits.slow_window_s);
        if (s.front().first <= now - window && g->bytes - s.front().second < needed) g->slow = true;
      }
      if (g->stalled || g->slow) ended.push_back(g.get());
    }
    for (Get* g : ended) hop_ended(*g, CURLE_OPERATION_TIMEDOUT, done);
  }
};

HttpMulti::HttpMulti(std::stop_token stop) : impl_(std::make_unique<Impl>()) {
  impl_->multi.reset(curl_multi_init());
  if (!impl_->multi) throw std::runtime_error("HTTP client set-up failed");
  impl_->stop = stop;
  impl_->wake.emplace(stop, Wake{impl_->multi.get()});
}

HttpMulti::~HttpMulti() {
  impl_->wake.reset();
  while (!impl_->gets.empty()) impl_->drop(impl_->gets.begin()->first);
}

void HttpMulti::start(std::size_t key, const std::string& url, const GetLimits& limits, std::uint64_t range_from,
                      HeadFn on_head, DataFn on_data) {
  auto g = std::make_unique<Get>();
  g->key = key;
  g->first_url = g->url = url;
  g->limits = limits;
  if (g->limits.timeout_s <= 0) g->limits.timeout_s = 1;
  g->range_from = range_from;
  g->on_head = on_head ? std::move(on_head) : [](const HttpHead&) {};
  g->on_data = on_data ? std::move(on_data) : [](const char*, std::size_t) {};
  g->easy = take_handle(g->limits.trust);
  Get& ref = *g;
  impl_->gets[key] = std::move(g);
  try {
    impl_->add(ref);
  } catch (...) {
    give_back_handle(std::move(ref.easy), ref.limits.trust);
    impl_->gets.erase(key);
    throw;
  }
}

void HttpMulti::abort(std::size_t key) { impl_->drop(key); }

std::size_t HttpMulti::running() const { return impl_->gets.size(); }

std::vector<HttpMulti::Done> HttpMulti::run(std::optional<Clock::time_point> until) {
  std::vector<Done> done;
  for (;;) {
    if (impl_->stop.stop_requested()) throw Stopped();
    int still = 0;
    const CURLMcode rc = curl_multi_perform(impl_->multi.get(), &still);
    if (rc != CURLM_OK) throw std::runtime_error(std::string("HTTP client failed: ") + curl_multi_strerror(rc));
    impl_->collect(done);
    impl_->check_clocks(done);
    if (impl_->stop.stop_requested()) throw Stopped();
    if (!done.empty()) return done;
    const auto now = Clock::now();
    if (until && now >= *until) return done;
    if (!until && impl_->gets.empty()) return done;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_TICK);
    if (until) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
    curl_multi_poll(impl_->multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

namespace {

// Runs the one GET under key 0 of `multi` to its end.
std::optional<GetFailure> run_one(HttpMulti& multi) {
  for (;;) {
    auto done = multi.run();
    if (!done.empty()) return std::move(done.front().failure);
  }
}

}  // namespace

void http_get(const std::string& url, int timeout_s, const std::function<void(const HttpHead&)>& on_head,
              const std::function<void(const char* data, std::size_t size)>& on_data, std::stop_token stop,
              const TlsTrust& trust) {
  HttpMulti multi(stop);
  GetLimits limits;
  limits.timeout_s = timeout_s;
  limits.trust = trust;
  multi.start(0, url, limits, 0, on_head, on_data);
  if (auto failure = run_one(multi)) std::rethrow_exception(failure->error);
}

std::string fetch_url(const std::string& url, int timeout, std::stop_token stop, const TlsTrust& trust) {
  FetchOptions options;
  options.timeout_s = timeout;
  options.trust = trust;
  return fetch_url(url, options, stop);
}

std::string fetch_url(const std::string& url, const FetchOptions& options, std::stop_token stop) {
  HttpMulti multi(stop);
  GetLimits limits;
  limits.timeout_s = options.timeout_s;
  limits.slow_window_s = options.slow_window_s;
  limits.trust = options.trust;
  for (int retry = 1;; ++retry) {
    std::string body;
    multi.start(0, url, limits, 0, {}, [&](const char* data, std::size_t size) {
      if (size > MAX_FETCH_BYTES - body.size())
        throw std::runtime_error("The server's answer is larger than " +
                                 std::to_string(MAX_FETCH_BYTES / (1024 * 1024)) + " MB (" + url + ")");
      body.append(data, size);
    });
    auto failure = run_one(multi);
    if (!failure) return body;
    if (!failure->transient || retry > options.retry.retries) std::rethrow_exception(failure->error);
    const auto wait = retry_wait(options.retry, retry, *failure);
    if (options.on_retry) options.on_retry({retry, options.retry.retries, failure->cause, wait});
    multi.run(Clock::now() + wait);
  }
}

}  // namespace gf
