#include "engine/net/http_request.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/base/constants.h"
#include "engine/net/http_head.h"
#include "engine/net/token_bucket.h"

namespace gf::net {

namespace {

constexpr long RECEIVE_BUFFER = 512L * 1024;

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

// Name lookups and TLS sessions shared by every request of the process, so that a run's
// connections after its first (and the next run's) resume the TLS session instead of a
// full handshake. Connections themselves are not shared across threads: each HttpMulti
// keeps its own.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this));
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  std::mutex& mutex_for(curl_lock_data data) {
    return data == CURL_LOCK_DATA_DNS ? dns_ : data == CURL_LOCK_DATA_SSL_SESSION ? ssl_ : other_;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->mutex_for(data).unlock(); }

  std::mutex dns_, ssl_, other_;
  CURLSH* share_;
};

// Never destroyed, like the pool: handles that name it may outlive any static.
CURLSH* shared_state() {
  static Share* const share = new Share;
  return share->get();
}

}  // namespace

// A request that names a CA file gets a handle of its own that never goes back to the
// pool: unsetting the file later would not bring back curl's default store.
Easy take_handle(const TlsTrust& trust) {
  if (trust.ca_file.empty()) return handle_pool().take();
  Easy fresh(curl_easy_init());
  if (!fresh) throw std::runtime_error("HTTP client set-up failed");
  curl_easy_setopt(fresh.get(), CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
  return fresh;
}

Easy take_limited_handle(std::uint64_t rate) {
  Easy fresh(curl_easy_init());
  if (!fresh) throw std::runtime_error("HTTP client set-up failed");
  // A twentieth of a second's worth, within what libcurl accepts.
  const auto size = static_cast<long>(std::clamp<std::uint64_t>(rate / 20, 1024, RECEIVE_BUFFER));
  curl_easy_setopt(fresh.get(), CURLOPT_BUFFERSIZE, size);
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

namespace {

// One line of a response's head, the status line included. False ends the transfer
// before the body: a head that isn't a success's, or one that fails its checks.
bool header_line(Get& g, std::string_view line) {
  if (const auto status = parse_status_line(line)) {
    // A new head begins (after any 1xx).
    g.head = HttpHead{};
    g.location.reset();
    g.head.status = status->status;
    g.head.reason = status->reason;
    return true;
  }
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    if (g.head.status >= 100 && g.head.status < 200) return true;  // interim response
    if (g.head.status < 200 || g.head.status > 299) {
      g.stopped_at_head = true;
      return false;  // aborts the transfer before the body
    }
    try {
      // The transfer library ignores a length it can't count in; we hold the server to it.
      if (g.head.content_length) g.head.length = parse_content_length(*g.head.content_length, g.url);
      g.on_head(g.head);
    } catch (...) {
      g.error = std::current_exception();
      return false;
    }
    return true;
  }
  const auto field = parse_header_field(line);
  if (!field) return true;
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
  return true;
}

// Called with the header lines of every response: one at a time, but all of a head together
// (in pieces of up to 16 KiB, which may end inside a line) when libcurl hands over what it
// held while the transfer was paused; the bandwidth limit pauses transfers still waiting for
// their answer.
size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto& g = *static_cast<Get*>(user);
  const size_t n = size * count;
  g.touch(n);
  std::string joined;
  std::string_view rest(data, n);
  if (!g.header_rest.empty()) {
    joined = std::move(g.header_rest);
    g.header_rest.clear();
    joined.append(rest);
    rest = joined;
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      g.header_rest = rest;
      break;
    }
    if (!header_line(g, rest.substr(0, end + 1))) return 0;
    rest.remove_prefix(end + 1);
  }
  return n;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto& g = *static_cast<Get*>(user);
  const size_t n = size * count;
  // A refused head ends the transfer, but libcurl may still hand over a body it held
  // while paused: none of it is the file's.
  if (g.error || g.stopped_at_head) return 0;
  if (g.rate && g.rate->wait() > Clock::duration::zero()) {
    // Over the limit: libcurl keeps these bytes and stops reading until HttpMulti resumes it.
    if (!g.paused_at) g.paused_at = Clock::now();
    return CURL_WRITEFUNC_PAUSE;
  }
  g.touch(n);
  try {
    g.on_data(data, n);
  } catch (...) {
    g.error = std::current_exception();
    return 0;
  }
  g.received += n;
  if (g.rate) g.rate->take(n);
  return n;
}

int prereq_cb(void* user, char*, char*, int, int) {
  auto& g = *static_cast<Get*>(user);
  g.connected = true;
  g.touch(0);
  g.samples.assign(1, {g.last_activity, g.bytes});
  return CURL_PREREQFUNC_OK;
}

template <typename T>
void set(CURL* h, CURLoption opt, T value) {
  const CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
}

}  // namespace

void configure_request(Get& g) {
  CURL* h = g.easy.get();
  Slist headers(curl_slist_append(nullptr, "Accept:"));  // curl's default; we send none
  if (!headers) throw std::bad_alloc();
  if (g.range_from > 0 || g.range_last) {
    const std::string range = "Range: bytes=" + std::to_string(g.range_from) + "-" +
                              (g.range_last ? std::to_string(*g.range_last) : std::string());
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
  if (CURLSH* share = shared_state()) set(h, CURLOPT_SHARE, share);
  // libcurl puts a GET only on a connection made with the same TLS parameters. Lane 1's
  // name the usual key-exchange groups, in the usual order, where lane 0's leave them to
  // OpenSSL: the same handshake, but a connection of its own.
  set(h, CURLOPT_SSL_EC_CURVES, g.lane == 1 ? LANE_ONE_GROUPS : static_cast<const char*>(nullptr));
  const bool fresh = g.mode == ConnectionMode::Fresh;
  set(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  set(h, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
  // HTTP/2 only over TLS (ALPN); plain http stays HTTP/1.1. A libcurl built without HTTP/2
  // refuses even to be asked for it.
  const bool offer_http2 = g.mode == ConnectionMode::Kept && has_http2();
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(offer_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  // Over https, wait for a connection being made to the same server to say whether it
  // multiplexes rather than open one more; plain http never does, so nothing waits there.
  const bool tls = origin_of(g.url).rfind("https://", 0) == 0;
  set(h, CURLOPT_PIPEWAIT, g.mode == ConnectionMode::Kept && tls ? 1L : 0L);
  set(h, CURLOPT_TCP_KEEPALIVE, 1L);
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

bool has_http2() {
  static const bool yes = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  return yes;
}

std::string origin_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::string origin = url.substr(0, url.find_first_of("/?#", scheme + 3));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

}  // namespace gf::net
