#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gf::test {

// A certificate and its key, PEM files.
struct TlsFiles {
  std::filesystem::path certificate, key;
};

// A self-signed certificate made now with the openssl tool, in `dir`, for the subject
// alternative name `san` ("IP:127.0.0.1", "DNS:patch.example"). It is its own CA file.
TlsFiles make_test_certificate(const std::filesystem::path& dir, const std::string& san = "IP:127.0.0.1");

// A real nginx serving `root` (none when empty) on 127.0.0.1 and a free port, in the foreground, one
// process, its configuration and logs in a folder of its own. Throws when nginx is
// missing or doesn't come up: the end-to-end tests must fail, never skip, without it.
// With `tls` it speaks https; `server_extra` goes inside its server block, `http_extra`
// inside its http block (relative paths there lie in its own folder).
class NginxServer {
 public:
  static constexpr const char* BINARY = "/usr/sbin/nginx";

  explicit NginxServer(const std::filesystem::path& root, std::optional<TlsFiles> tls = std::nullopt,
                       std::string server_extra = {}, std::string http_extra = {});
  ~NginxServer();  // stops nginx and waits for it
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT/" (https with a certificate)
  // What it answered so far, a line per request: "STATUS CACHE TARGET", CACHE being how a
  // caching proxy answered ("HIT", "MISS", ...; "-" when it is none), TARGET as asked.
  std::vector<std::string> access_log() const;

 private:
  bool try_start(const std::filesystem::path& root, std::string& why);
  void stop();

  std::optional<TlsFiles> tls_;
  std::string server_extra_;
  std::string http_extra_;
  TempDir prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// How a caching edge keys what it holds.
enum class EdgeKey {
  FullUrl,  // the path and the query string: nginx's default, and most CDNs'
  PathOnly, // the path alone: an edge set to ignore query strings
};

// nginx as a CDN's edge in front of `origin` (an nginx base URL, "http://127.0.0.1:PORT/"):
// every file kept 10 minutes, the usual default, under the key `key` says; the release
// list (manifest.json and its .sig) passed through uncached. Range requests are answered
// from the whole file it fetched, as nginx's cache does.
std::unique_ptr<NginxServer> caching_edge(const std::string& origin, EdgeKey key);

}  // namespace gf::test
