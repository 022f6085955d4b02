// What hostile input costs, each case in a child process of its own so its peak memory is
// its own:
//   manifest_1m_read_s / _check_s                   a manifest of 1,000,000 entries read
//   manifest_1m_read_peak_rss_mib / _check_...      (file to Manifest) and checked against
//                                                   an empty game folder, and the peak
//                                                   memory after each
//   manifest_bytes_per_entry                        its size on the wire
//   endless_manifest_peak_rss_mib                   fetch_url from a server that never ends
//   endless_body_peak_rss_mib                       download_to of a 1 MiB entry from it
//   endless_body_part_bytes                         what that left on the disk
//
//   gf_bench_hostile ROOT [ENTRIES]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/files/check.h"
#include "engine/files/download.h"
#include "engine/net/http.h"
#include "engine/release/manifest.h"

using namespace gf;
using namespace gf::bench;

namespace {

// Measures time, peak memory and disk use when the engine meets a huge manifest or an answer
// without end. The parent writes the manifest, then starts this same executable once per case with
// a mode argument. Each child prints its numbers on stdout and remarks on stderr, and figures
// turns that stdout into a vector whose length is checked before rows are printed. In the endless
// cases the server runs on a thread inside the child, so its own buffers count toward the peak
// too.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Answers every request with a 200 head and then the same block forever.
class EndlessServer {
 public:
  // Binds to loopback with the port left at 0, so the kernel picks a free one and getsockname
  // reads it back for url(). Listening starts before the thread does, so a client may connect as
  // soon as the constructor returns.
  EndlessServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      fail("endless server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Without a Content-Length the body lasts until the connection closes, so the client cannot
      // learn from the head that it is too large.
      const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      const std::string block(64 * 1024, '[');
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The request is read once and not looked at, so any path gets the same answer.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        // MSG_NOSIGNAL turns a client that hung up into a failed send. Without it SIGPIPE would
        // end the whole child before it printed its figures; with it the loop stops and the next
        // client is accepted.
        ssize_t n = ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        while (n > 0) n = ::send(c, block.data(), block.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
    // The loop has no normal end, so a join would wait forever, and destroying a thread that is
    // still joinable would call std::terminate.
    thread_.detach();  // the child process exits with it
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int child_manifest(const fs::path& file, const fs::path& game) {
  const double t0 = now_s();
  // Loading the file is part of the timed read. The text is a temporary that is gone after this
  // statement, but the peak still includes it.
  Manifest m = read_manifest(slurp(file), "http://127.0.0.1/");
  const double t1 = now_s();
  // Has to be read before the check. A peak never falls, so the later figure covers both steps and
  // is at least as large.
  const double read_peak = own_peak_rss_mib();
  const DownloadPlan plan = check_folder(game, m.files);
  const double t2 = now_s();
  // The game folder is empty, so each entry must come out as a download.
  if (plan.to_download.size() != m.files.size()) fail("the check kept some of the missing files");
  std::printf("%.6f %.6f %.3f %.3f\n", t1 - t0, t2 - t1, read_peak, own_peak_rss_mib());
  return 0;
}

int child_endless(bool download, const fs::path& dir) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  EndlessServer server;
  std::string error;
  std::uintmax_t part = 0;
  try {
    if (download) {
      // The entry promises 1 << 20 = 1,048,576 bytes, which the endless body soon passes. The hash
      // only needs the 64 characters of a SHA-256 in hex.
      download_to(server.url(), dir / "a.bin", make_entry("a.bin", 1 << 20, std::string(64, '0')), {}, 10);
    } else {
      (void)fetch_url(server.url(), 10);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::error_code ec;
  // Stays 0 when no ".part" file is left, which is the value the last row hopes for.
  if (download && fs::exists(part_path(dir / "a.bin"))) part = fs::file_size(part_path(dir / "a.bin"), ec);
  // Both calls are expected to throw, so an empty message means one of them returned normally.
  if (error.empty()) fail("an endless answer was accepted");
  std::cerr << "  (" << error << ")\n";
  std::printf("%.3f %ju\n", own_peak_rss_mib(), part);
  return 0;
}

// Reads numbers until the first thing that is not one, so a child that printed too little gives a
// short vector. Callers must test the size before indexing.
std::vector<double> figures(const std::vector<std::string>& argv) {
  const ChildResult c = run_checked(argv, true);
  std::istringstream in(c.out);
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes come first, because their first argument would otherwise be taken for ROOT.
  if (argc >= 4 && std::string(argv[1]) == "--manifest") return child_manifest(argv[2], argv[3]);
  if (argc >= 3 && std::string(argv[1]) == "--endless-fetch") return child_endless(false, argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--endless-download") return child_endless(true, argv[2]);
  if (argc < 2) fail("usage: gf_bench_hostile ROOT [ENTRIES]");
  const fs::path root = argv[1];
  const long entries = argc >= 3 ? std::stol(argv[2]) : 1000000;

  note("writing a manifest of " + std::to_string(entries) + " entries");
  const fs::path file = root / "huge-manifest.json";
  fs::create_directories(root / "game");
  {
    // The enclosing block closes the stream, so the size measured below and the child's read see
    // the whole file.
    std::ofstream out(file, std::ios::binary);
    out << "{\"gameVersion\": \"1.0\", \"files\": [\n";
    for (long i = 0; i < entries; ++i) {
      char line[256];
      // Entry 12345 becomes data/d345/file0012345.pak with size 13345 and its number padded to 64
      // digits as the hash. The paths are all different and spread over 1,000 folders. The last
      // entry gets no comma, as JSON allows none there.
      std::snprintf(line, sizeof line,
                    "  {\"path\": \"data/d%03ld/file%07ld.pak\", \"size\": %ld, \"sha256\": \"%064ld\"}%s\n",
                    i % 1000, i, 1000 + i, i, i + 1 < entries ? "," : "");
      out << line;
    }
    out << "]}\n";
  }
  const double bytes = static_cast<double>(fs::file_size(file));
  const auto m = figures({self_exe(), "--manifest", file.string(), (root / "game").string()});
  if (m.size() != 4) fail("no figures from the manifest child");
  // Only the default count gets the short name; 5000 entries give rows such as
  // manifest_5000_read_s, so runs of different sizes are not mixed up.
  const std::string n = entries == 1000000 ? "1m" : std::to_string(entries);
  print_row("manifest_" + n + "_read_s", m[0], 0, m[0], "-", "s");
  print_row("manifest_" + n + "_check_s", m[1], 0, m[1], "-", "s");
  print_row("manifest_" + n + "_read_peak_rss_mib", m[2], 0, m[2], "-", "MiB");
  print_row("manifest_" + n + "_check_peak_rss_mib", m[3], 0, m[3], "-", "MiB");
  print_row("manifest_bytes_per_entry", bytes / entries, 0, bytes / entries, "-", "B");
  fs::remove(file);

  note("an endless manifest");
  const auto f = figures({self_exe(), "--endless-fetch", root.string()});
  if (f.size() != 2) fail("no figures from the endless-fetch child");
  print_row("endless_manifest_peak_rss_mib", f[0], 0, f[0], "bounded by the 64 MiB cap", "MiB");
  note("an endless file body");
  const auto d = figures({self_exe(), "--endless-download", root.string()});
  if (d.size() != 2) fail("no figures from the endless-download child");
  print_row("endless_body_peak_rss_mib", d[0], 0, d[0], "<= 32", "MiB");
  print_row("endless_body_part_bytes", d[1], 0, d[1], "0", "B");
  return 0;
}
