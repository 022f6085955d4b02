#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace gf::test {

// How the hostile server breaks its HTTP/2 answers (see h2_server.py).
struct H2Faults {
  int reset_after = -1;  // bytes of a body before its stream is reset; < 0: never
  int resets = 0;        // answers reset so
  int goaway_after = -1; // body bytes of a connection before it is torn down by a GOAWAY
  int goaways = 0;       // connections torn down so
};

// The hostile HTTP/2 server (Python's h2 from Debian's python3-h2) on 127.0.0.1 and a port
// the OS picked, serving the files below `root` over TLS, HTTP/2 or HTTP/1.1 by ALPN.
// Throws when it doesn't come up: the tests fail, never skip, without it.
class H2Server {
 public:
  static constexpr const char* PYTHON = "/usr/bin/python3";

  H2Server(const std::filesystem::path& root, const TlsFiles& tls, const H2Faults& faults);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:PORT/"
  // One line per request: "<connection> <protocol> <path> <range or ->".
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace gf::test
