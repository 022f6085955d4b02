#include "engine/net/http.h"

#include <stdexcept>
#include <string>

namespace gf {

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
    multi.run(HttpMulti::Clock::now() + wait);
  }
}

}  // namespace gf
