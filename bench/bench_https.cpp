// A game-shaped release over a 40 ms round trip, from nginx speaking TLS with HTTP/2 (and
// plain HTTP/1.1 on a second port), into an empty folder, as a run does it: the release
// list, then every file (download_plan, the chunk indexes named); baselines measured in the
// same run, alternating:
//   https_small_files_ratio  ours over https / curl --http2 --parallel-max 100
//   http_small_files_ratio   ours over http / curl --http1.1 --parallel-max 6, connections kept
//   https_reuse_speedup      the same run in a build with a fresh connection per request /
//                            this build, over https
//   connections_per_run      TCP connections nginx saw for one https run of this build
//   http_connections_per_run the same over http
//   https_local_ratio        ours / curl over https straight to nginx, no proxy
//
// nginx keeps a connection for up to 100,000 requests, so one can serve a whole run.
// The release (published with gfmanifest publish, chunk indexes for files of 4 MiB or more):
// GF_BENCH_HTTPS_FILES files (2000): all but 15 sized 1 KiB * 1024^(u^1.6) for u uniform in
// [0, 1) (1 KiB to 1 MiB, median about 10 KiB, about 180 MiB), 8 of 1.5 to 3.5 MiB and 7 of
// 4 to 64 MiB (about 196 MiB): half the bytes in files over 1 MiB.
//
//   gf_bench_https ROOT [ROUNDS]
//   gf_bench_https --child ROOT HTTPS_PORT   (the fresh-connection build's side: one round,
//                                              its seconds on stdout)
// The environment's GF_BENCH_FRESH names the fresh-connection build of gf_bench_https, and
// GF_BENCH_GFMANIFEST the gfmanifest that publishes the release (default: beside this one).
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "delay_proxy.h"
#include "engine/base/errors.h"
#include "engine/files/delta_transfer.h"
#include "engine/files/transfers.h"
#include "engine/files/url_path.h"
#include "engine/net/http.h"
#include "engine/release/manifest.h"

using namespace gf;
using namespace gf::bench;

namespace {

// Spreads the files over 40 folders by index, so file 83 becomes d03/f00083.bin. The name serves
// as manifest path, as URL tail and as local path alike.
std::string file_name(std::size_t i) {
  char name[40];
  std::snprintf(name, sizeof name, "d%02zu/f%05zu.bin", i % 40, i);
  return name;
}

fs::path gfmanifest_exe() {
  const char* named = std::getenv("GF_BENCH_GFMANIFEST");
  if (named && *named) return named;
  return fs::read_symlink("/proc/self/exe").parent_path() / "gfmanifest";
}

// The published release below www/https (made once) and its list, so the child reads the
// same plan.
struct Release {
  std::string list;  // manifest.json as published
};

Release make_release(const fs::path& root, std::size_t count) {
  const fs::path web = root / "www" / "https";
  const fs::path list = web / "manifest.json";
  if (count == 0 || fs::exists(list)) {
    std::ifstream in(list, std::ios::binary);
    return {std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  }
  const fs::path src = root / "https-client";
  fs::remove_all(src);
  fs::create_directories(web.parent_path());
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  constexpr std::uint64_t MIB = 1 << 20;
  const std::vector<std::uint64_t> big = {4 * MIB, 8 * MIB, 12 * MIB, 16 * MIB, 24 * MIB, 48 * MIB, 64 * MIB};
  const std::vector<std::uint64_t> mid = {3 * MIB / 2, 2 * MIB, 2 * MIB, 5 * MIB / 2, 5 * MIB / 2, 3 * MIB, 3 * MIB, 7 * MIB / 2};
  // The big ones spread among the small, as a game's packs sit among its loose files.
  std::vector<std::uint64_t> sizes(count, 0);
  std::vector<std::uint64_t> large = mid;
  large.insert(large.end(), big.begin(), big.end());
  for (std::size_t k = 0; k < large.size() && k < count; ++k) sizes[(k + 1) * count / (large.size() + 1)] = large[k];
  std::uint64_t total = 0, over_mib = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (sizes[i] == 0) sizes[i] = static_cast<std::uint64_t>(1024.0 * std::pow(1024.0, std::pow(u(random), 1.6)));
    write_random_file(src / file_name(i), sizes[i], 5000 + i);
    total += sizes[i];
    if (sizes[i] > MIB) over_mib += sizes[i];
  }
  const ChildResult published =
      run_child({gfmanifest_exe().string(), "publish", src.string(), web.string(), "--game-version", "1"}, true);
  if (published.status != 0) fail("gfmanifest publish failed: " + published.out);
  fs::remove_all(src);
  note("release: " + std::to_string(count) + " files, " + std::to_string(total >> 20) + " MiB, " +
       std::to_string(over_mib >> 20) + " MiB in files over 1 MiB");
  return make_release(root, 0);
}

// A port the system picks for a socket bound and closed at once.
std::uint16_t free_port() {
  // The zeroed address leaves the port at 0, which asks the kernel to choose. getsockname then
  // reads the choice back, so it has to come after bind and before close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("no free port");
  ::close(fd);
  // The kernel reports the port in network byte order, while the nginx configuration and the proxy
  // options take it as an ordinary number.
  return ntohs(addr.sin_port);
}

// nginx on two loopback ports: TLS with HTTP/2, and plain HTTP/1.1; every request logged
// with the serial number of its connection.
class Nginx {
 public:
  explicit Nginx(const fs::path& root) : dir_(root / "https-nginx") {
    fs::create_directories(dir_ / "tmp");
    cert_ = dir_ / "cert.pem";
    const fs::path key = dir_ / "key.pem";
    run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                 "2", "-subj", "/CN=gf-bench", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(),
                 "-out", cert_.string()},
                true);
    tls_port = free_port();
    plain_port = free_port();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
         << (dir_ / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n"
         << "  log_format conn '$connection $status $uri';\n  access_log " << log().string() << " conn;\n"
         << "  sendfile on;\n  default_type application/octet-stream;\n"
         // A connection serves a whole run (nginx retires one after 1,000 requests by
         // default, which would count for ours and curl's alike).
         << "  keepalive_requests 100000;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << (dir_ / "tmp" / t).string() << ";\n";
    conf << "  server {\n    listen 127.0.0.1:" << tls_port << " ssl http2;\n    listen 127.0.0.1:" << plain_port
         << ";\n    root " << (root / "www").string() << ";\n    ssl_certificate " << cert_.string()
         << ";\n    ssl_certificate_key " << key.string() << ";\n  }\n}\n";
    conf.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string prefix = dir_.string() + "/", file = (dir_ / "nginx.conf").string();
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(dir_ / "nginx.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(dir_ / "nginx.pid")) fail("nginx did not start (see " + (dir_ / "error.log").string() + ")");
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const fs::path& certificate() const { return cert_; }
  fs::path log() const { return dir_ / "access.log"; }
  // Before nginx has created its log the size counts as 0, which is also the right offset for
  // reading from the start.
  std::uintmax_t log_size() const { return fs::exists(log()) ? fs::file_size(log()) : 0; }
  // Connections that served the requests logged after `offset`.
  std::size_t connections_since(std::uintmax_t offset) const {
    // The offset must be a log_size() taken earlier, so that reading starts at a line boundary.
    // Lines "7 200 /a", "7 200 /b" and "9 200 /c" leave the set {7, 9}, so the answer is 2.
    std::ifstream in(log());
    in.seekg(static_cast<std::streamoff>(offset));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) seen.insert(line.substr(0, line.find(' ')));
    return seen.size();
  }

  std::uint16_t tls_port = 0, plain_port = 0;

 private:
  fs::path dir_, cert_;
  pid_t pid_ = -1;
};

// Dropping the first four characters removes "http" and keeps "://host:port/", so the proxy's
// address is reused under the other scheme. The closing "https/" is the folder below www where
// make_release puts the files, not a scheme.
std::string https_base(const DelayProxy& proxy) {
  std::string url = proxy.base_url();
  return "https" + url.substr(4) + "https/";
}

// The limit of 256 connections lies above the 100 parallel transfers curl is allowed, so the
// proxy's cap does not hold curl back.
DelayProxy::Options proxy_to(std::uint16_t port) {
  DelayProxy::Options o;
  o.upstream_port = port;
  o.max_connections = 256;
  return o;
}

// A run's download into an empty `dir`, as patch_run does it: the release list fetched
// over the run's connections, then every file through download_plan (chunk indexes named;
// with no old copy each big file is fetched whole). Seconds.
double engine_round(const std::string& base, const fs::path& dir, const fs::path& ca) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double t0 = now_s();
  HttpMulti connections;
  FetchOptions fetch;
  fetch.trust.ca_file = ca.string();
  fetch.multi = &connections;
  const Manifest manifest = read_manifest(fetch_url(base + "manifest.json", fetch), base);
  std::vector<FileTransfer> plan;
  std::vector<std::optional<DeltaSource>> sources;
  for (const auto& e : manifest.files) {
    plan.push_back({manifest.base_url + url_path(e.path()), dir / e.path(), e});
    std::optional<DeltaSource> source;
    if (const auto index = e.chunk_index()) source = DeltaSource{base + url_path(index->path), *index};
    sources.push_back(std::move(source));
  }
  TransferOptions options;
  options.limits.trust.ca_file = ca.string();
  options.multi = &connections;
  TransferObserver quiet;
  const PlanOutcome outcome = download_plan(plan, sources, quiet, options);
  if (outcome.failure) std::rethrow_exception(outcome.failure->error);
  return now_s() - t0;
}

double curl_round(const std::string& base, const fs::path& dir, const Manifest& manifest, const fs::path& ca,
                  bool http2) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path config = dir.parent_path() / "curl-list.txt";
  {
    std::ofstream out(config);
    out << "url = \"" << base << "manifest.json\"\noutput = \"" << (dir / "manifest.json").string() << "\"\n";
    for (const auto& e : manifest.files)
      out << "url = \"" << base << "client/" << e.path() << "\"\noutput = \"" << (dir / e.path()).string() << "\"\n";
  }
  const std::vector<std::string> argv = http2
      ? std::vector<std::string>{"curl", "-s", "--no-progress-meter", "--create-dirs", "--http2", "--parallel",
                                 "--parallel-max", "100", "--cacert", ca.string(), "-K", config.string()}
      : std::vector<std::string>{"curl", "-s", "--no-progress-meter", "--create-dirs", "--http1.1", "--parallel",
                                 "--parallel-max", "6", "-K", config.string()};
  const double seconds = run_checked(argv).seconds;
  std::uint64_t got = 0;
  for (const auto& e : manifest.files) got += fs::file_size(dir / e.path()) == e.size();
  if (got != manifest.files.size()) fail("curl fetched " + std::to_string(got) + " of the files");
  return seconds;
}

int child(const fs::path& root, std::uint16_t tls_port) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    DelayProxy proxy(proxy_to(tls_port));
    const fs::path dir = root / "https-work" / "fresh";
    const double s = engine_round(https_base(proxy), dir, root / "https-nginx" / "cert.pem");
    std::printf("%.6f %d\n", s, FRESH_CONNECTIONS ? 1 : 0);
    fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::cerr << "fresh-connection run failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

std::string secs(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])));
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: gf_bench_https ROOT [ROUNDS]\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path root = fs::absolute(argv[1]);
  const int rounds = argc == 3 ? std::stoi(argv[2]) : 3;
  const char* count_env = std::getenv("GF_BENCH_HTTPS_FILES");
  const std::size_t count = count_env && *count_env ? std::stoul(count_env) : 2000;
  const char* fresh_exe = std::getenv("GF_BENCH_FRESH");
  if (!fresh_exe || !*fresh_exe) note("GF_BENCH_FRESH not set: no https_reuse_speedup");
  try {
    note("generating " + std::to_string(count) + " files in " + root.string());
    fs::remove_all(root / "www" / "https");
    const Release release = make_release(root, count);
    const Manifest manifest = read_manifest(release.list, "");
    Nginx nginx(root);
    DelayProxy tls_proxy(proxy_to(nginx.tls_port));
    DelayProxy plain_proxy(proxy_to(nginx.plain_port));
    const std::string tls_base = https_base(tls_proxy);
    const std::string plain_base = plain_proxy.base_url() + "https/";
    const std::string local_base = "https://127.0.0.1:" + std::to_string(nginx.tls_port) + "/https/";
    const fs::path work = root / "https-work";
    std::vector<double> ours_tls, curl_tls, ours_plain, curl_plain, ours_local, curl_local, fresh, connections,
        plain_connections;
    for (int r = 0; r < rounds; ++r) {
      auto offset = nginx.log_size();
      ours_tls.push_back(engine_round(tls_base, work / "ours", nginx.certificate()));
      connections.push_back(static_cast<double>(nginx.connections_since(offset)));
      offset = nginx.log_size();
      curl_tls.push_back(curl_round(tls_base, work / "curl", manifest, nginx.certificate(), true));
      const auto curl_connections = nginx.connections_since(offset);
      offset = nginx.log_size();
      ours_plain.push_back(engine_round(plain_base, work / "ours", nginx.certificate()));
      plain_connections.push_back(static_cast<double>(nginx.connections_since(offset)));
      curl_plain.push_back(curl_round(plain_base, work / "curl", manifest, nginx.certificate(), false));
      ours_local.push_back(engine_round(local_base, work / "ours", nginx.certificate()));
      curl_local.push_back(curl_round(local_base, work / "curl", manifest, nginx.certificate(), true));
      std::string line = "round " + std::to_string(r + 1) + ": https ours " + secs(ours_tls.back()) + " s (" +
                         std::to_string(static_cast<int>(connections.back())) + " connections), curl " +
                         secs(curl_tls.back()) + " s (" + std::to_string(curl_connections) + " connections); http ours " + secs(ours_plain.back()) + " s (" +
                         std::to_string(static_cast<int>(plain_connections.back())) + " connections), curl " +
                         secs(curl_plain.back()) + " s; https local ours " + secs(ours_local.back()) + " s, curl " +
                         secs(curl_local.back()) + " s";
      if (fresh_exe && *fresh_exe) {
        const ChildResult c = run_checked({fresh_exe, "--child", root.string(), std::to_string(nginx.tls_port)}, true);
        double seconds = 0;
        int is_fresh = 0;
        if (std::sscanf(c.out.c_str(), "%lf %d", &seconds, &is_fresh) != 2 || is_fresh != 1)
          fail("the fresh-connection build gave no figure, or is not built with fresh connections");
        fresh.push_back(seconds);
        line += "; https fresh connections " + secs(seconds) + " s";
      }
      note(line);
    }
    const double ot = median(ours_tls), ct = median(curl_tls), op = median(ours_plain), cp = median(curl_plain);
    const double ol = median(ours_local), cl = median(curl_local);
    print_row("https_small_files_ratio", ot, ct, ot / ct, "<= 1.0", "s");
    print_row("http_small_files_ratio", op, cp, op / cp, "<= 1.0", "s");
    print_row("https_local_ratio", ol, cl, ol / cl, "<= 1.2", "s");
    if (!fresh.empty()) print_row("https_reuse_speedup", median(fresh), ot, median(fresh) / ot, ">= 10", "s");
    print_row("connections_per_run", median(connections), 0, median(connections), "<= 2", "");
    print_row("http_connections_per_run", median(plain_connections), 0, median(plain_connections), "<= 7", "");
    fs::remove_all(work);
    fs::remove_all(root / "www" / "https");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
