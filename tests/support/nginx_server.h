#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace gf::test {

// A certificate and its key, PEM files.
struct TlsFiles {
  std::filesystem::path certificate, key;
};

// A self-signed certificate made now with the openssl tool, in `dir`, for the subject
// alternative name `san` ("IP:127.0.0.1", "DNS:patch.example"). It is its own CA file.
TlsFiles make_test_certificate(const std::filesystem::path& dir, const std::string& san = "IP:127.0.0.1");

// A real nginx serving `root` on 127.0.0.1 and a free port, in the foreground, one
// process, its configuration and logs in a folder of its own. Throws when nginx is
// missing or doesn't come up: the end-to-end tests must fail, never skip, without it.
// With `tls` it speaks https; `server_extra` goes inside its server block.
class NginxServer {
 public:
  static constexpr const char* BINARY = "/usr/sbin/nginx";

  explicit NginxServer(const std::filesystem::path& root, std::optional<TlsFiles> tls = std::nullopt,
                       std::string server_extra = {});
  ~NginxServer();  // stops nginx and waits for it
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT/" (https with a certificate)

 private:
  bool try_start(const std::filesystem::path& root, std::string& why);
  void stop();

  std::optional<TlsFiles> tls_;
  std::string server_extra_;
  TempDir prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace gf::test
