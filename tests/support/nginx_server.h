#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace gf::test {

// A real nginx serving `root` on 127.0.0.1 and a free port, in the foreground, one
// process, its configuration and logs in a folder of its own. Throws when nginx is
// missing or doesn't come up: the end-to-end tests must fail, never skip, without it.
class NginxServer {
 public:
  static constexpr const char* BINARY = "/usr/sbin/nginx";

  explicit NginxServer(const std::filesystem::path& root);
  ~NginxServer();  // stops nginx and waits for it
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT/"

 private:
  bool try_start(const std::filesystem::path& root, std::string& why);
  void stop();

  TempDir prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace gf::test
