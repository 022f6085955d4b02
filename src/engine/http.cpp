#include "engine/http.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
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
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;
using CurlString = std::unique_ptr<char, CurlStringFree>;

constexpr int MAX_REDIRECTS = 10;
constexpr long RECEIVE_BUFFER = 512L * 1024;

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307; }

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

using Clock = std::chrono::steady_clock;

// Everything the callbacks of one request see.
struct Transfer {
  const std::function<void(const HttpHead&)>* on_head = nullptr;
  const std::function<void(const char*, std::size_t)>* on_data = nullptr;
  int timeout_s = 30;
  std::stop_token stop;
  const TlsTrust* trust = nullptr;

  HttpHead head;
  std::optional<std::string> location;
  bool head_done = false;
  bool stopped_at_head = false;  // a redirect or an error status: its body is not wanted
  bool connected = false;
  bool stalled = false;
  bool stop_seen = false;
  Clock::time_point last_activity = Clock::now();
  std::exception_ptr error;  // thrown by a caller's callback, rethrown after the transfer
  std::string url;
  std::uint64_t received = 0;  // body bytes of the final response

  void touch() { last_activity = Clock::now(); }
};

// Called once per header line of every response, the status line included.
size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.touch();
  const std::string_view line(data, n);
  if (auto status = parse_status_line(line)) {
    // "HTTP/1.1 404 Not Found": a new head begins (after any 1xx).
    t.head = HttpHead{};
    t.location.reset();
    t.head.status = status->status;
    t.head.reason = std::move(status->reason);
    return n;
  }
  if (trim(std::string(line)).empty()) {
    if (t.head.status >= 100 && t.head.status < 200) return n;  // interim response
    t.head_done = true;
    if (t.head.status < 200 || t.head.status > 299) {
      t.stopped_at_head = true;
      return 0;  // aborts the transfer before the body
    }
    try {
      // The transfer library ignores a length it can't count in; we hold the server to it.
      if (t.head.content_length) t.head.length = parse_content_length(*t.head.content_length, t.url);
      (*t.on_head)(t.head);
    } catch (...) {
      t.error = std::current_exception();
      return 0;
    }
    return n;
  }
  const auto field = parse_header_field(line);
  if (!field) return n;
  const auto& [name, value] = *field;
  if (header_name_is(name, "location")) {
    t.location = value;
  } else if (header_name_is(name, "content-length")) {
    // Two different lengths: neither can be trusted, and the pair fails as invalid.
    if (!t.head.content_length) t.head.content_length = value;
    else if (*t.head.content_length != value) *t.head.content_length += ", " + value;
  }
  return n;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.touch();
  if (t.error) return 0;
  if (t.stop.stop_requested()) {
    t.stop_seen = true;
    return 0;
  }
  try {
    (*t.on_data)(data, n);
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
  t.received += n;
  return n;
}

// Aborts when nothing has arrived for the whole time-out: a server that accepts and says
// nothing, or a body that stops mid-way.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.stop_requested()) {
    t.stop_seen = true;
    return 1;
  }
  if (Clock::now() - t.last_activity >= std::chrono::seconds(t.timeout_s)) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

#if LIBCURL_VERSION_NUM >= 0x075000
int prereq_cb(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.touch();
  return CURL_PREREQFUNC_OK;
}
#endif

// The one place that decides which kind of failure a transfer ended in. Nothing reached
// the server (lookup, refusal, connect time-out, send failure, a bad address): network
// failure. The connection was made and the answer went wrong: ordinary failure.
[[noreturn]] void raise_transfer_failure(CURLcode code, const Transfer& t, const std::string& url,
                                         const char* errbuf) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  const std::string where = " (" + url + ")";
  if (t.stalled) {
    const std::string secs = std::to_string(t.timeout_s) + (t.timeout_s == 1 ? " second" : " seconds");
    if (!t.connected) throw NetworkError("Could not connect within " + secs + where);
    throw std::runtime_error("The server sent nothing for " + secs + where);
  }
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what an answer that isn't HTTP at all gives: the server was reached.
      if (t.connected) throw std::runtime_error("The server's answer is not HTTP: " + detail + where);
      throw NetworkError(detail + where);
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_TOO_MANY_REDIRECTS:
      throw NetworkError(detail + where);
    case CURLE_PARTIAL_FILE:
      throw std::runtime_error("The download ended early: " + detail + where);
    case CURLE_GOT_NOTHING:
      throw std::runtime_error("The server closed the connection without answering" + where);
    case CURLE_RECV_ERROR:
      throw std::runtime_error("The connection broke while receiving: " + detail + where);
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected) throw NetworkError(detail + where);
      throw std::runtime_error("Timed out waiting for the server: " + detail + where);
    default:
      if (!t.connected) throw NetworkError(detail + where);
      throw std::runtime_error(detail + where);
  }
}

// Whether `url` begins with `scheme` ("https:"), in any case.
bool has_scheme(const std::string& url, const std::string& scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// The address a redirect points to, resolved against the current one; http and https only.
std::string resolve_location(const std::string& current, const std::string& location, long status,
                             const std::string& reason) {
  Url u(curl_url());
  if (!u) throw std::bad_alloc();
  if (curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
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

template <typename T>
void set(CURL* h, CURLoption opt, T value) {
  const CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
}

// The reused handle must not keep pointers into one request's locals once it is over.
struct ForgetRequestLocals {
  CURL* h;
  ~ForgetRequestLocals() {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075000
    curl_easy_setopt(h, CURLOPT_PREREQDATA, static_cast<void*>(nullptr));
#endif
  }
};

// Idle handles, kept for the next request of any thread so that their buffers are reused.
// Not a thread_local: mingw-w64 runs thread_local destructors after the object's storage
// is gone, so curl_easy_cleanup at thread end would read freed memory there.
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
    // Larger reads than curl's 16 KiB default: far fewer callbacks for a large file.
    if (fresh) curl_easy_setopt(fresh.get(), CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    return fresh;
  }

  void give_back(Easy h) noexcept {
    try {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(h));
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

// A CA file stays on a handle (unsetting it would not bring back curl's default store), so
// a request that names one gets a fresh handle that never goes back to the pool.
struct HandleLease {
  explicit HandleLease(bool pooled) : pooled(pooled), easy(pooled ? handle_pool().take() : Easy(curl_easy_init())) {}
  ~HandleLease() {
    if (easy && pooled) handle_pool().give_back(std::move(easy));
  }
  bool pooled;
  Easy easy;
};

// One GET on a fresh connection. Returns true when the final 2xx body has been
// delivered; false when the server answered with a redirect (t.location holds it).
bool get_once(const std::string& url, Transfer& t) {
  // A reused handle, so its buffers are reused; FRESH_CONNECT and FORBID_REUSE below
  // still give each request a connection of its own. Every other option is set again on
  // every request. The receive buffer size is set once, on the new handle: libcurl refuses
  // to change it on a handle whose last transfer was cut short (which is also why there is
  // no curl_easy_reset here).
  const HandleLease lease(t.trust->ca_file.empty());  // first in, last out: handed back after ForgetRequestLocals
  if (!lease.easy) throw std::runtime_error("HTTP client set-up failed");
  CURL* h = lease.easy.get();
  Slist headers(curl_slist_append(nullptr, "Accept:"));  // curl's default; we send none
  if (!headers) throw std::bad_alloc();
  char errbuf[CURL_ERROR_SIZE] = {};
  const ForgetRequestLocals forget{h};

  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  set(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  set(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t.trust->ca_file.empty()) {
    set(h, CURLOPT_CAINFO, t.trust->ca_file.c_str());
  } else {
#ifdef _WIN32
    // curl's OpenSSL has no bundle of its own there: use the certificates Windows trusts.
    set(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  set(h, CURLOPT_FRESH_CONNECT, 1L);
  set(h, CURLOPT_FORBID_REUSE, 1L);
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_USERAGENT, USER_AGENT);
  set(h, CURLOPT_HTTPHEADER, headers.get());
  set(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(t.timeout_s));
  set(h, CURLOPT_HEADERFUNCTION, header_cb);
  set(h, CURLOPT_HEADERDATA, &t);
  set(h, CURLOPT_WRITEFUNCTION, write_cb);
  set(h, CURLOPT_WRITEDATA, &t);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
  set(h, CURLOPT_XFERINFODATA, &t);
#if LIBCURL_VERSION_NUM >= 0x075000
  set(h, CURLOPT_PREREQFUNCTION, prereq_cb);
  set(h, CURLOPT_PREREQDATA, &t);
#endif

  t.touch();
  const CURLcode rc = curl_easy_perform(h);
#if LIBCURL_VERSION_NUM < 0x075000
  curl_off_t connect_us = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  if (connect_us > 0) t.connected = true;
#endif
  if (t.stop_seen) throw Stopped();
  if (t.error) std::rethrow_exception(t.error);
  if (t.stopped_at_head) {
    if (is_redirect(t.head.status)) return false;
    const std::string status = "HTTP " + std::to_string(t.head.status) +
                               (t.head.reason.empty() ? std::string() : " " + t.head.reason);
    throw HttpStatusError(t.head.status, status + " (" + url + ")");
  }
  if (rc != CURLE_OK) raise_transfer_failure(rc, t, url, errbuf);
  if (t.head.length && t.received != *t.head.length)
    throw std::runtime_error("The download ended early: the server announced " + std::to_string(*t.head.length) +
                             " bytes and sent " + std::to_string(t.received) + " (" + url + ")");
  return true;
}

}  // namespace

void http_get(const std::string& url, int timeout_s, const std::function<void(const HttpHead&)>& on_head,
              const std::function<void(const char* data, std::size_t size)>& on_data, std::stop_token stop,
              const TlsTrust& trust) {
  const std::function<void(const HttpHead&)> no_head = [](const HttpHead&) {};
  const std::function<void(const char*, std::size_t)> no_data = [](const char*, std::size_t) {};
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    t.on_head = on_head ? &on_head : &no_head;
    t.on_data = on_data ? &on_data : &no_data;
    t.timeout_s = timeout_s > 0 ? timeout_s : 1;
    t.url = current;
    t.stop = stop;
    t.trust = &trust;
    if (get_once(current, t)) return;
    if (!t.location || t.location->empty())
      throw NetworkError("HTTP " + std::to_string(t.head.status) + " " + t.head.reason +
                         " without a Location (" + current + ")");
    if (redirects == MAX_REDIRECTS)
      throw NetworkError("Too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ") starting at " + url);
    std::string next = resolve_location(current, *t.location, t.head.status, t.head.reason);
    // What came over TLS never hands the rest of the way to plain HTTP.
    if (has_scheme(current, "https:") && has_scheme(next, "http:"))
      throw NetworkError("Refusing to follow a redirect from https to plain http: " + next);
    current = std::move(next);
  }
}

std::string fetch_url(const std::string& url, int timeout, std::stop_token stop, const TlsTrust& trust) {
  std::string body;
  http_get(
      url, timeout, [](const HttpHead&) {},
      [&](const char* data, std::size_t size) {
        if (size > MAX_FETCH_BYTES - body.size())
          throw std::runtime_error("The server's answer is larger than " +
                                   std::to_string(MAX_FETCH_BYTES / (1024 * 1024)) + " MB (" + url + ")");
        body.append(data, size);
      },
      stop, trust);
  return body;
}

}  // namespace gf
