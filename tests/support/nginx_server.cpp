/*
 * Runs nginx as a child process on a loopback port, with a configuration written for each attempt,
 * and makes certificates for it. The constructor calls try_start up to five times; each attempt
 * picks a port, writes nginx.conf, forks, and polls until the port accepts a connection or the
 * child exits. `pid_` is positive only while there is a child to stop, which lets stop() run at
 * any time. caching_edge builds a second such server that proxies to a first one, using only the
 * two configuration hooks.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace gf::test {

namespace fs = std::filesystem;

namespace {

// Binds to port 0, which makes the kernel choose, and reads the choice back with getsockname. The
// socket is closed before nginx binds, so the port is only likely to be free still.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("nginx server: socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("nginx server: could not find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One connection attempt, closed at once without sending anything. A refusal is the normal answer
// while nginx is still starting.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TlsFiles make_test_certificate(const fs::path& dir, const std::string& san) {
  fs::create_directories(dir);
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  const fs::path log = dir / "openssl.log";
  // The key is left unencrypted (-nodes), so a server can load it without a passphrase. Both
  // output streams go to the log, which becomes the exception's text on failure. The paths stand
  // in single quotes for the shell, so they may hold spaces but no single quote.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                          " -subj /CN=gfpatcher-test -addext subjectAltName=" + san +
                          " -keyout '" + files.key.string() + "' -out '" + files.certificate.string() + "' >'" +
                          log.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(files.certificate))
    throw std::runtime_error("openssl could not make a test certificate: " + slurp(log));
  return files;
}

NginxServer::NginxServer(const fs::path& root, std::optional<TlsFiles> tls, std::string server_extra,
                         std::string http_extra)
    : tls_(std::move(tls)), server_extra_(std::move(server_extra)), http_extra_(std::move(http_extra)) {
  if (::access(BINARY, X_OK) != 0)
    throw std::runtime_error(std::string("nginx is not installed at ") + BINARY + " (scripts/setup installs nginx-light)");
  // Each failed attempt overwrites this, so the exception tells of the last one. The destructor
  // doesn't run when a constructor throws, so try_start must leave no child behind when it returns
  // false.
  std::string why;
  // Another process may take the port between our probe and nginx's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (try_start(root, why)) return;
  throw std::runtime_error("nginx did not start: " + why);
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

// One attempt: true with the child running and accepting, or false with `pid_` at -1 and the
// reason in `why`.
bool NginxServer::try_start(const fs::path& root, std::string& why) {
  port_ = free_port();
  const fs::path dir = prefix_.path();
  const fs::path conf = dir / "nginx.conf";
  const fs::path error_log = dir / "error.log";
  // The folder is shared by all attempts; without this, `why` could quote an earlier attempt's
  // errors.
  fs::remove(error_log);
  {
    // The inner block closes the stream, so the whole configuration is on disk before nginx reads
    // it.
    std::ofstream out(conf, std::ios::trunc);
    // One foreground process, nothing outside our folder: temp paths and logs included,
    // so it runs without root and without /var/lib/nginx.
    out << "daemon off;\nmaster_process off;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << error_log.string() << " warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  log_format answers '$status $upstream_cache_status $request_uri';\n"
        << "  access_log " << (dir / "access.log").string() << " answers;\n"
        << "  default_type application/octet-stream;\n" << http_extra_ << "\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      out << "  " << t << "_temp_path " << (dir / t).string() << ";\n";
    out << "  server {\n    listen 127.0.0.1:" << port_ << (tls_ ? " ssl http2" : "") << ";\n";
    if (!root.empty()) out << "    root " << fs::absolute(root).string() << ";\n";
    if (tls_)
      out << "    ssl_certificate " << fs::absolute(tls_->certificate).string() << ";\n    ssl_certificate_key "
          << fs::absolute(tls_->key).string() << ";\n";
    out << server_extra_ << "\n  }\n}\n";
  }

  // With -p, relative paths in the configuration resolve below this folder. With -e, errors met
  // before the error_log line is read land in the same log.
  const std::string prefix_arg = dir.string() + "/";
  std::vector<std::string> args = {BINARY, "-p", prefix_arg, "-c", conf.string(), "-e", error_log.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // nginx dies with the thread that started it, so a test killed from outside (ctest's
  // time-out sends SIGKILL) leaves no server behind.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    why = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::execve(BINARY, argv.data(), environ);
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This waitpid has already reaped the child, so `pid_` is cleared: a later stop() must not
    // signal a number the system may have given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = slurp(error_log);
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why = "port " + std::to_string(port_) + " never accepted: " + slurp(error_log);
  stop();
  return false;
}

std::vector<std::string> NginxServer::access_log() const {
  std::vector<std::string> lines;
  std::ifstream in(prefix_.path() / "access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::unique_ptr<NginxServer> caching_edge(const std::string& origin, EdgeKey key) {
  const std::string upstream = origin.substr(0, origin.find('/', origin.find("://") + 3));
  const std::string http = "  proxy_cache_path cache levels=1:2 keys_zone=edge:1m max_size=256m inactive=60m;\n";
  const std::string server =
      "    location / {\n      proxy_pass " + upstream + ";\n      proxy_cache edge;\n"
      "      proxy_cache_valid 200 206 10m;\n      proxy_cache_lock on;\n      proxy_cache_key " +
      std::string(key == EdgeKey::FullUrl ? "$scheme$proxy_host$request_uri" : "$scheme$proxy_host$uri") +
      ";\n    }\n    location ~ manifest\\.json(\\.sig)?$ {\n      proxy_pass " + upstream + ";\n    }\n";
  // No root: every request goes to the origin or the cache.
  return std::make_unique<NginxServer>(fs::path(), std::nullopt, server, http);
}

// Asks with SIGTERM first and polls for up to 250 × 20 ms, about 5 seconds, then kills. Either way
// the child is reaped and `pid_` cleared, so a second call does nothing.
void NginxServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace gf::test
