#include "support/test_server.h"

// Loopback HTTP server for tests. Raw sockets, because the fault cases need exact bytes
// on the wire (a lying Content-Length, a stall mid-body, a hang-up without an answer).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/base/text.h"
#include "engine/base/utf8_path.h"

namespace gf::test {

namespace {

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
constexpr int SEND_FLAGS = 0;  // Winsock raises no SIGPIPE
constexpr int SHUT_SEND = SD_SEND;
constexpr int SHUT_BOTH = SD_BOTH;
// Positive when the socket has something to read or has failed or closed, 0 when `ms` ran out,
// negative when the poll itself failed.
int poll_one(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
void close_socket(Socket s) { ::closesocket(s); }
bool interrupted() { return false; }

// Winsock is started once for the test program and never stopped.
void start_sockets() {
  // A local static is initialised once even when several threads arrive together; if the lambda
  // throws, the next call tries again.
  static const bool started = [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("test server: WSAStartup failed");
    return true;
  }();
  (void)started;
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
// Sending to a client that has gone then returns an error instead of raising SIGPIPE, which would
// end the test program.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_SEND = SHUT_WR;
constexpr int SHUT_BOTH = SHUT_RDWR;
int poll_one(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
void close_socket(Socket s) { ::close(s); }
bool interrupted() { return errno == EINTR; }
void start_sockets() {}
#endif

std::string trim(std::string_view s) { return std::string(gf::trim(s)); }

// No value means the file couldn't be opened; an empty file gives an empty string.
std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "%C3%A9" -> the bytes, as a web server maps a request path to a file name.
std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs both hex digits, so "%4" at the end or "%zz" stays as written. The casts
    // matter because isxdigit is undefined for negative char values.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Serves "bytes=2-5" of a 10-byte content as a 206 with 4 bytes and "bytes 2-5/10". Forms it
// doesn't handle, such as "bytes=-5" or a list of ranges, get the whole content with status 200.
Response ranged(const Request& req, const std::string& content) {
  const auto range = req.header("Range");
  if (!range || range->rfind("bytes=", 0) != 0) return Response::ok(content);
  const std::string wanted = range->substr(6);
  const std::size_t dash = wanted.find('-');
  const std::string from_text = wanted.substr(0, dash);
  // Without a dash, "x" fails the digit check below, so the whole content is sent; an empty text
  // means an open end, as in "bytes=4-".
  const std::string last_text = dash == std::string::npos ? "x" : wanted.substr(dash + 1);
  auto digits = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; };
  if (!digits(from_text) || !(last_text.empty() || digits(last_text))) return Response::ok(content);
  const std::size_t from = std::stoull(from_text);
  // Empty content ends here for every start, which also keeps size() - 1 below from wrapping
  // around.
  if (from >= content.size()) {
    Response r = Response::status_only(416, "Range Not Satisfiable");
    r.headers = {{"Content-Range", "bytes */" + std::to_string(content.size())}};
    return r;
  }
  std::size_t last = last_text.empty() ? content.size() - 1 : std::stoull(last_text);
  if (last < from) return Response::ok(content);
  // An end past the content is pulled back: "bytes=8-99" of 10 bytes sends bytes 8 to 9.
  last = std::min(last, content.size() - 1);
  Response r = Response::ok(content.substr(from, last - from + 1));
  r.status = 206;
  r.reason = "Partial Content";
  r.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                                     std::to_string(content.size())}};
  return r;
}

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (gf::iequals(k, name)) return v;
  return std::nullopt;
}

// The state shared by the acceptor, the workers and the test's thread. listen_fd and port are set
// before the acceptor starts and don't change afterwards, so they are read without the lock.
struct TestServer::Impl {
  Socket listen_fd = NO_SOCKET;
  std::uint16_t port = 0;
  std::thread acceptor;

  // Guards the fields below. The destructor joins `workers` without it, once the acceptor can add
  // no more.
  mutable std::mutex mu;
  std::condition_variable cv;  // wakes stalled handlers at shutdown
  bool stopping = false;
  std::map<std::string, Handler> routes;
  std::vector<std::pair<std::string, std::string>> directories;  // prefix, root
  std::vector<Request> log;
  std::vector<std::thread> workers;
  // Sockets whose workers haven't finished yet; the destructor shuts these down to unblock them.
  std::set<Socket> open_fds;
  std::size_t connections = 0;
  std::size_t requests_per_connection = 1;
  bool hang_up_after_last = false;

  // Sleeps up to `ms`, returns false when the server is shutting down.
  bool pause(int ms) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so a spurious wake-up doesn't cut the pause short,
    // while shutdown ends it at once.
    return !cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void accept_loop() {
    for (;;) {
      // The short timeout is how the loop notices shutdown when no client connects: nothing else
      // wakes it.
      const int rc = poll_one(listen_fd, 50);
      if (is_stopping()) return;
      if (rc <= 0) continue;
      const Socket fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd == NO_SOCKET) continue;
      std::lock_guard lock(mu);
      // Checked under the same lock as the insert: a socket accepted after the destructor went
      // through open_fds would otherwise never be shut down.
      if (stopping) {
        close_socket(fd);
        return;
      }
      open_fds.insert(fd);
      ++connections;
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Erases before closing: once closed, the system may give the same number to a new connection,
  // and a late erase would remove that one's entry. The worker must not touch `fd` afterwards.
  void finish(Socket fd) {
    {
      std::lock_guard lock(mu);
      open_fds.erase(fd);
    }
    close_socket(fd);
  }

  // Reads until the blank line after the headers; false if the client gave up first.
  bool read_head(Socket fd, std::string& head) {
    char buf[4096];
    // `head` may come in with bytes left from the previous read; if they already hold a whole
    // head, the socket isn't read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 64 * 1024) return false;
      const int rc = poll_one(fd, 50);
      if (is_stopping()) return false;
      if (rc <= 0) continue;
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // send() may take only part of the data, so this repeats until all is handed over; false means
  // the connection is no longer usable.
  static bool send_all(Socket fd, const char* data, std::size_t size) {
    while (size > 0) {
      // Winsock takes an int length: send large bodies in pieces.
      const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
      const auto n = ::send(fd, data, piece, SEND_FLAGS);
      if (n < 0 && interrupted()) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Body bytes [from, to), in drips when the response asks for them.
  bool send_body(Socket fd, const Response& r, std::size_t from, std::size_t to) {
    // With drip_bytes 4, a 10-byte range goes out as 4, 4 and 2 bytes, with a pause before each
    // piece, the first included. Without drips, the range is one piece.
    const std::size_t piece = r.drip_bytes > 0 ? r.drip_bytes : to - from;
    while (from < to) {
      if (r.drip_bytes > 0 && r.drip_every_ms > 0 && !pause(r.drip_every_ms)) return false;
      const std::size_t n = std::min(piece, to - from);
      if (!send_all(fd, r.body.data() + from, n)) return false;
      from += n;
    }
    return true;
  }

  static Request parse(const std::string& head) {
    Request req;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(trim(line));
    first >> req.method >> req.target;
    // "/a?v=1" gives the path "/a"; without a '?', find returns npos and substr keeps the whole
    // target.
    req.path = req.target.substr(0, req.target.find('?'));
    while (std::getline(in, line)) {
      line = trim(line);
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return req;
  }

  Response answer(const Request& req) {
    Handler handler;
    std::vector<std::pair<std::string, std::string>> dirs;
    {
      std::lock_guard lock(mu);
      // The full target goes first, so a test can route "/a?v=1" apart from "/a".
      auto it = routes.find(req.target);
      if (it == routes.end()) it = routes.find(req.path);
      // The handler is copied so that it runs without the lock: it may call the server's own
      // methods, and a slow one doesn't hold up other connections. Handlers can run on several
      // workers at once.
      if (it != routes.end()) handler = it->second;
      dirs = directories;
    }
    if (handler) return handler(req);
    const std::string& target = req.path;
    for (const auto& [prefix, root] : dirs) {
      if (target.compare(0, prefix.size(), prefix) != 0) continue;
      const std::filesystem::path rel = gf::path_from_utf8(percent_decoded(target.substr(prefix.size())));
      // Tested after decoding, so "%2E%2E" counts as ".." too. A prefix given without its final
      // slash leaves "/a.bin", which is absolute on POSIX and so matches nothing.
      if (rel.empty() || rel.is_absolute() ||
          std::any_of(rel.begin(), rel.end(), [](const auto& c) { return c == ".."; }))
        continue;
      const auto file = gf::path_from_utf8(root) / rel;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) continue;
      if (auto content = slurp(file)) return ranged(req, *content);
    }
    return Response::status_only(404, "Not Found");
  }

  // With a limit of 2, the second answer says "Connection: close" and ends the connection. With
  // hang_up, both answers leave it open, and a third request is read and logged, then dropped
  // without an answer.
  void serve(Socket fd) {
    std::size_t limit = 1;
    bool hang_up = false;
    {
      std::lock_guard lock(mu);
      limit = requests_per_connection;
      hang_up = hang_up_after_last;
    }
    std::string pending;
    for (std::size_t served = 0;; ++served) {
      std::string head = std::move(pending);
      if (!read_head(fd, head)) return finish(fd);
      const std::size_t end = head.find("\r\n\r\n") + 4;
      // Bytes after the blank line belong to the next request. Request bodies aren't read as such:
      // one would be taken for the start of the next head.
      pending = head.substr(end);
      head.resize(end);
      Request req = parse(head);
      req.on_connection = served;
      {
        std::lock_guard lock(mu);
        // Logged before answering, so a test that has its response finds the request in
        // requests().
        log.push_back(req);
      }
      if (served == limit) return finish(fd);  // only with hang_up: no answer
      const bool last = served + 1 == limit && !hang_up;
      if (!answer_one(fd, req, last)) return;
    }
  }

  // Answers one request; false when the connection has been closed.
  bool answer_one(Socket fd, const Request& req, bool last) {
    const auto closed = [this](Socket s) {
      finish(s);
      return false;
    };
    Response r;
    try {
      r = answer(req);
    } catch (...) {
      // An exception leaving a worker thread would end the whole test program, so a throwing
      // handler becomes a 500.
      r = Response::status_only(500, "Internal Server Error");
    }
    if (r.close_without_response) return closed(fd);
    if (r.stall_before_head_ms > 0 && !pause(r.stall_before_head_ms)) return closed(fd);

    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.send_content_length)
      out += "Content-Length: " + r.content_length_value.value_or(std::to_string(r.body.size())) + "\r\n";
    out += last ? "Connection: close\r\n\r\n" : "\r\n";
    // Replaces everything built above, so it must bring its own blank line; the body still
    // follows.
    if (r.raw_head) out = *r.raw_head;
    if (!send_all(fd, out.data(), out.size())) return closed(fd);
    if (r.endless_body) {
      // An empty body would make this loop spin without sending anything.
      while (!r.body.empty() && !is_stopping() && send_all(fd, r.body.data(), r.body.size())) {
      }
      return closed(fd);
    }

    // For a 100-byte body cut at 60 and stalled at 20: bytes 0 to 19 go out, then the pause, then
    // 20 to 59, then the reset. Without a stall, the second send has nothing to do.
    std::size_t end = r.body.size();
    if (r.cut_after_body_bytes) end = std::min(*r.cut_after_body_bytes, end);
    std::size_t first = end;
    if (r.stall_after_body_bytes) first = std::min(*r.stall_after_body_bytes, end);
    if (!send_body(fd, r, 0, first)) return closed(fd);
    if (r.stall_after_body_bytes && r.stall_ms > 0 && !pause(r.stall_ms)) return closed(fd);
    if (!send_body(fd, r, first, end)) return closed(fd);
    // The connection is reused only after a complete body; a cut one always closes.
    if (!last && end == r.body.size()) return true;
    if (end < r.body.size()) {
      // A line that drops: the client sees the connection reset mid-body.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
      return closed(fd);
    }
    ::shutdown(fd, SHUT_SEND);
    // Let the client read to the end before the socket goes away (avoids a reset).
    char sink[1024];
    // A silent client holds the worker for at most 40 polls of 50 ms, about 2 seconds.
    for (int i = 0; i < 40 && !is_stopping(); ++i) {
      if (poll_one(fd, 50) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    return closed(fd);
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  start_sockets();
  const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == NO_SOCKET) throw std::runtime_error("test server: socket() failed");
#ifndef _WIN32  // on Windows this would let another program take the port from us
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then writes back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close_socket(fd);
    throw std::runtime_error("test server: could not listen on 127.0.0.1");
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the accept loop reads listen_fd without the lock.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

TestServer::~TestServer() {
  {
    // Setting the flag under the lock means a handler about to sleep in pause() can't miss the
    // wake-up below.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Unblocks handlers stuck in send() to a client that stopped reading.
    for (Socket fd : impl_->open_fds) ::shutdown(fd, SHUT_BOTH);
  }
  impl_->cv.notify_all();
  impl_->acceptor.join();
  // No new workers after the acceptor has stopped.
  for (auto& t : impl_->workers) t.join();
  // Closed only now because the acceptor polls this socket until it ends.
  close_socket(impl_->listen_fd);
}

void TestServer::route(const std::string& path, Response response) {
  route(path, Handler([response = std::move(response)](const Request&) { return response; }));
}

void TestServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Routing a path again replaces its handler, also for later requests on open connections.
  impl_->routes[path] = std::move(handler);
}

void TestServer::serve_directory(const std::string& prefix, const std::string& root) {
  std::lock_guard lock(impl_->mu);
  // Directories are tried in the order they were added, and the first that has the file answers.
  impl_->directories.emplace_back(prefix, root);
}

void TestServer::keep_alive(std::size_t requests, bool hang_up_after_last) {
  std::lock_guard lock(impl_->mu);
  // Zero counts as one, since serve() finds the last request by served + 1 == limit, which 0 would
  // never meet.
  impl_->requests_per_connection = std::max<std::size_t>(requests, 1);
  impl_->hang_up_after_last = hang_up_after_last;
}

std::size_t TestServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

std::vector<Request> TestServer::requests() const {
  // Returns a copy, so the test can go through it while workers keep logging.
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t TestServer::request_count(const std::string& path) const {
  // Compares paths without the query and includes requests that were dropped unanswered.
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) { return r.path == path; }));
}

}  // namespace gf::test
