#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace gf {

// The most a fetch_url body may hold; a manifest is a few hundred KiB at most.
inline constexpr std::size_t MAX_FETCH_BYTES = 64u * 1024 * 1024;

// Whose certificates an https server may show: those the system trusts (on Windows its
// native store) or, when a file is named, only those its CA certificates vouch for.
struct TlsTrust {
  std::string ca_file;  // PEM, UTF-8 path; empty: the system's store
};

// The head of the final (2xx) response of a GET.
struct HttpHead {
  long status = 0;
  std::string reason;
  // The raw "Content-Length" value, when the server sent one, and the whole number it
  // holds: a value that isn't one fails the GET before on_head, and so does a body of
  // another length.
  std::optional<std::string> content_length;
  std::optional<std::uint64_t> length;
};

// One GET as the patcher makes it: our User-Agent and no other header of our own, a
// fresh connection, `timeout_s` for connecting and for every wait on data, redirects
// 301/302/303/307 followed by hand (ten at most, http/https only, never from https back
// to http). https certificates are checked against `trust`. `on_head` runs once
// for the final 2xx response, then `on_data` for each piece of the body as it arrives.
// Either callback may throw to abort the transfer; that exception reaches the caller
// unchanged. Failures: gf::NetworkError or std::runtime_error, classified in one place.
// A stop requested through `stop` ends the transfer within a moment with gf::Stopped.
void http_get(const std::string& url, int timeout_s,
              const std::function<void(const HttpHead&)>& on_head,
              const std::function<void(const char* data, std::size_t size)>& on_data,
              std::stop_token stop = {}, const TlsTrust& trust = {});

// The whole body of `url` (at most MAX_FETCH_BYTES).
std::string fetch_url(const std::string& url, int timeout = 30, std::stop_token stop = {},
                      const TlsTrust& trust = {});

}  // namespace gf
