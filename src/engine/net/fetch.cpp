#include "engine/net/http.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/text.h"

namespace gf {

namespace {

// Runs the one GET under `key` of `multi` to its end.
std::optional<GetFailure> run_one(HttpMulti& multi, std::size_t key = 0) {
  for (;;) {
    for (auto& done : multi.run())
      if (done.key == key) return std::move(done.failure);
  }
}

}  // namespace

void http_get(const std::string& url, int timeout_s, const std::function<void(const HttpHead&)>& on_head,
              const std::function<void(const char* data, std::size_t size)>& on_data, std::stop_token stop,
              const TlsTrust& trust) {
  HttpMulti multi(stop);
  // The slow-drip guard stays off here, as slow_window_s is 0 by default, unlike in FetchOptions.
  GetLimits limits;
  limits.timeout_s = timeout_s;
  limits.trust = trust;
  multi.start(0, url, limits, 0, on_head, on_data);
  if (auto failure = run_one(multi)) std::rethrow_exception(failure->error);
}

std::string fetch_url(const std::string& url, int timeout, std::stop_token stop, const TlsTrust& trust) {
  // The other options keep their defaults: no retries and the MAX_FETCH_BYTES cap.
  FetchOptions options;
  options.timeout_s = timeout;
  options.trust = trust;
  return fetch_url(url, options, stop);
}

namespace {

bool is_not_found(const GetFailure& failure) {
  // An exception_ptr shows its type only when rethrown.
  try {
    std::rethrow_exception(failure.error);
  } catch (const HttpStatusError& e) {
    return e.status() == 404;
  } catch (...) {
    return false;
  }
}

// The key of a fetch's GET: apart from any a run's transfers use on the same connections.
constexpr std::size_t FETCH_KEY = static_cast<std::size_t>(-1);

std::optional<std::string> fetch_body(const std::string& url, const FetchOptions& options, std::stop_token stop,
                                      bool missing_is_none) {
  std::optional<HttpMulti> own;
  HttpMulti& multi = options.multi ? *options.multi : own.emplace(stop);
  // A GET left running on shared connections (a stop, a failure thrown) must not call into
  // this frame once it is gone.
  struct Drop {
    HttpMulti& multi;
    ~Drop() { multi.abort(FETCH_KEY); }
  } drop{multi};
  GetLimits limits;
  limits.timeout_s = options.timeout_s;
  limits.slow_window_s = options.slow_window_s;
  limits.trust = options.trust;
  for (int retry = 1;; ++retry) {
    std::string body;
    multi.start(FETCH_KEY, url, limits, 0, {}, [&](const char* data, std::size_t size) {
      if (size > options.max_bytes - body.size())
        throw std::runtime_error(!options.too_large_text.empty()
                                     ? options.too_large_text
                                     : "The server's answer is larger than " +
                                           std::to_string(options.max_bytes / (1024 * 1024)) + " MB (" + without_credentials(url) + ")");
      body.append(data, size);
    });
    auto failure = run_one(multi, FETCH_KEY);
    if (!failure) return body;
    if (missing_is_none && is_not_found(*failure)) return std::nullopt;
    if (failure->refused && options.refused_moves_on) {
      // A random moment first, so that the crowd of a server that went down reaches the
      // next one spread out.
      multi.run(HttpMulti::Clock::now() + failover_wait(options.retry));
      std::rethrow_exception(failure->error);
    }
    if (!failure->transient || retry > options.retry.retries) std::rethrow_exception(failure->error);
    const auto wait = retry_wait(options.retry, retry, *failure);
    if (options.on_retry) options.on_retry({retry, options.retry.retries, failure->cause, wait});
    multi.run(HttpMulti::Clock::now() + wait);
  }
}

}  // namespace

std::string fetch_url(const std::string& url, const FetchOptions& options, std::stop_token stop) {
  // Without missing_is_none a 404 throws, so a returned result holds a value.
  return *fetch_body(url, options, stop, false);
}

std::optional<std::string> fetch_url_if_found(const std::string& url, const FetchOptions& options,
                                              std::stop_token stop) {
  return fetch_body(url, options, stop, true);
}

}  // namespace gf
