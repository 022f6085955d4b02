/*
 * Relays TCP connections from loopback clients to a local upstream port, adding delay, an optional
 * rate limit and an optional cut. The constructor listens before it starts the thread, so the port
 * is known once it returns; loop() then keeps the connections as its own locals. Each round
 * accepts, refills the rate buckets, pulls and pushes both directions of each connection, and
 * polls until a socket is ready or a piece falls due. Other threads reach the running loop through
 * the cut request, behind a mutex, and the atomic stop flag.
 */
#include "delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace gf::bench {

namespace {

using Clock = std::chrono::steady_clock;

// One read's worth of bytes. `sent` remembers how far a partial send got, so the next push
// continues from there.
struct Piece {
  Clock::time_point due;
  std::string data;
  std::size_t sent = 0;
};

// One direction of a connection: what was read from `from` and waits to go to `to`.
struct Pipe {
  std::deque<Piece> queue;
  // Unsent bytes over the whole queue: pull() adds, push() subtracts, and reading stops at
  // max_held.
  std::size_t held = 0;
  bool eof = false;       // `from` has closed its side
  bool shut = false;      // and that was passed on
};

// down_sent is measured against cut_at. A socket error in either direction sets dead, and the loop
// then resets and removes the connection.
struct Conn {
  int client = -1;
  int server = -1;
  Clock::time_point ready;  // the set-up delay is over
  Pipe up, down;            // client to server, server to client
  std::uint64_t down_sent = 0;
  std::optional<std::uint64_t> cut_at;
  bool dead = false;
};

// The line's rate in one direction: a token bucket that holds a few milliseconds' worth,
// so a burst after a quiet moment stays short.
class RateLimit {
 public:
  // The bucket holds 2 ms of traffic but at least 16 KiB: 100 Mbit/s is 12,500,000 bytes a second
  // and gives 25,000 bytes, while 10 Mbit/s gets the minimum. The initializers build on each
  // other, so the fields must stay declared in this order.
  explicit RateLimit(std::uint64_t bits_per_second)
      : bytes_per_second_(static_cast<double>(bits_per_second) / 8),
        burst_(std::max(16.0 * 1024, bytes_per_second_ * 0.002)),
        tokens_(burst_),
        last_(Clock::now()) {}

  bool limited() const { return bytes_per_second_ > 0; }
  void refill(Clock::time_point now) {
    if (!limited()) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    // Capping at burst_ keeps a long idle time from saving up a large burst.
    tokens_ = std::min(burst_, tokens_ + seconds * bytes_per_second_);
    last_ = now;
  }
  std::uint64_t allowance() const {
    if (!limited()) return UINT64_MAX;
    // A fraction of a byte counts as nothing, which the loop sees as a blocked direction.
    return tokens_ > 0 ? static_cast<std::uint64_t>(tokens_) : 0;
  }
  void spend(std::size_t bytes) {
    if (limited()) tokens_ -= static_cast<double>(bytes);
  }

 private:
  double bytes_per_second_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close() send a reset and drop unsent data, where a plain
    // close would end the stream in order.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(fd);
  // Marks the descriptor as gone, so a second call does nothing and can't close a reused number.
  fd = -1;
}

// Reads what `from` has into the pipe, due `delay` after `not_before`.
void pull(int from, Pipe& p, Clock::time_point not_before, std::chrono::milliseconds delay, std::size_t max_held,
          bool& dead) {
  char buf[64 * 1024];
  while (!p.eof && p.held < max_held) {
    // Asking for no more than the room left keeps held from passing max_held.
    const ssize_t n = ::recv(from, buf, std::min(sizeof buf, max_held - p.held), 0);
    if (n > 0) {
      // With 40 ms set-up and 20 ms one way, bytes read 5 ms after the accept are due at 60 ms,
      // and bytes read at 50 ms are due at 70 ms. Due times never go down along the queue, so its
      // front is the earliest.
      p.queue.push_back({std::max(Clock::now(), not_before) + delay, std::string(buf, static_cast<std::size_t>(n))});
      p.held += static_cast<std::size_t>(n);
    } else if (n == 0) {
      p.eof = true;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) dead = true;
      return;
    }
  }
}

// Writes what is due; returns the bytes written.
std::size_t push(int to, Pipe& p, bool& dead, std::uint64_t limit) {
  std::size_t total = 0;
  const auto now = Clock::now();
  while (!p.queue.empty() && p.queue.front().due <= now && total < limit) {
    Piece& piece = p.queue.front();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece.data.size() - piece.sent, limit - total));
    const ssize_t n = ::send(to, piece.data.data() + piece.sent, want, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) dead = true;
      break;
    }
    piece.sent += static_cast<std::size_t>(n);
    p.held -= static_cast<std::size_t>(n);
    total += static_cast<std::size_t>(n);
    if (piece.sent == piece.data.size()) p.queue.pop_front();
    // A short send means the socket buffer is full, so the rest waits for a later round.
    if (static_cast<std::size_t>(n) < want) break;
  }
  // The end of the stream is passed on only after the queue has drained, so no data is lost. The
  // other direction stays open.
  if (p.queue.empty() && p.eof && !p.shut) {
    ::shutdown(to, SHUT_WR);
    p.shut = true;
  }
  return total;
}

}  // namespace

DelayProxy::DelayProxy(const Options& options) : options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy: socket() failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one at bind and getsockname() reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy: could not listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The loop accepts until nothing is pending; on a blocking socket that last accept() would stall
  // all connections.
  set_nonblocking(listen_fd_);
  // Started last, since loop() uses the listening socket and a throw after this point would
  // destroy a joinable thread.
  thread_ = std::thread([this] { loop(); });
}

DelayProxy::~DelayProxy() {
  // The loop sees the flag once its current poll ends, within about 50 ms. The join must come
  // before the listening socket is closed, as the loop still uses it.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string DelayProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void DelayProxy::cut_next_after(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  // A second call before the next accept replaces the first number.
  cut_next_ = bytes;
}

void DelayProxy::loop() {
  const auto end_of_life = Clock::now() + options_.lifetime;
  RateLimit up_rate(options_.bits_per_second), down_rate(options_.bits_per_second);
  std::list<Conn> conns;
  std::vector<pollfd> fds;
  while (!stopping_ && Clock::now() < end_of_life) {
    // Accept while there is room.
    while (conns.size() < options_.max_connections) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) break;
      Conn c;
      c.client = fd;
      c.ready = Clock::now() + options_.setup;
      c.server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in up{};
      up.sin_family = AF_INET;
      up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up.sin_port = htons(options_.upstream_port);
      // The connect runs while the socket still blocks, so it gives a plain yes or no; on failure
      // the client is reset.
      if (c.server < 0 || ::connect(c.server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
        close_fd(c.client, true);
        close_fd(c.server, false);
        continue;
      }
      int one = 1;
      ::setsockopt(c.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(c.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      set_nonblocking(c.client);
      set_nonblocking(c.server);
      {
        std::lock_guard lock(mu_);
        // Taken and cleared under one lock, so a single connection gets the cut. One whose
        // upstream connect failed doesn't use it up.
        c.cut_at = cut_next_;
        cut_next_.reset();
      }
      conns.push_back(std::move(c));
    }

    // Move data, end connections that are done. A limited line serves the connections in
    // turns, so none of them takes the whole rate for long.
    auto next_due = Clock::now() + std::chrono::milliseconds(50);
    up_rate.refill(Clock::now());
    down_rate.refill(Clock::now());
    if (conns.size() > 1) conns.splice(conns.end(), conns, conns.begin());
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it;
      pull(c.client, c.up, c.ready, options_.one_way, options_.max_held, c.dead);
      // The clock's epoch as not_before means no set-up delay toward the client; only the client's
      // own bytes wait for ready.
      pull(c.server, c.down, Clock::time_point{}, options_.one_way, options_.max_held, c.dead);
      up_rate.spend(push(c.server, c.up, c.dead, up_rate.allowance()));
      // What is left before the cut, or the rate's allowance if smaller: a cut at 1000 with 900
      // sent leaves 100. The inner min keeps the unsigned subtraction from wrapping.
      const std::uint64_t limit = std::min(
          c.cut_at ? *c.cut_at - std::min(*c.cut_at, c.down_sent) : UINT64_MAX, down_rate.allowance());
      const std::size_t down = push(c.client, c.down, c.dead, limit);
      down_rate.spend(down);
      c.down_sent += down;
      const bool cut = c.cut_at && c.down_sent >= *c.cut_at;
      // Both directions shut is the normal end and closes quietly; an error or a cut resets both
      // sides.
      if (c.dead || cut || (c.up.shut && c.down.shut)) {
        close_fd(c.client, c.dead || cut);
        close_fd(c.server, c.dead || cut);
        it = conns.erase(it);
        continue;
      }
      for (const Pipe* p : {&c.up, &c.down})
        if (!p->queue.empty()) next_due = std::min(next_due, p->queue.front().due);
      ++it;
    }
    // Data that is due but over the rate waits for the bucket to fill a little.
    const bool up_blocked = up_rate.allowance() == 0, down_blocked = down_rate.allowance() == 0;
    if (up_blocked || down_blocked) next_due = std::min(next_due, Clock::now() + std::chrono::milliseconds(1));

    fds.clear();
    // At the limit the listening socket is left out, or a waiting client would wake poll() again
    // and again.
    if (conns.size() < options_.max_connections) fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : conns) {
      // Read only while there is room; write only what is due (the wait covers the rest).
      const auto now = Clock::now();
      // An idle socket is nearly always writable, so asking for POLLOUT before a piece is due
      // would turn the wait into a busy loop.
      const bool to_client = !down_blocked && !c.down.queue.empty() && c.down.queue.front().due <= now;
      const bool to_server = !up_blocked && !c.up.queue.empty() && c.up.queue.front().due <= now;
      const short up_events =
          static_cast<short>((c.up.held < options_.max_held && !c.up.eof ? POLLIN : 0) | (to_client ? POLLOUT : 0));
      const short down_events =
          static_cast<short>((c.down.held < options_.max_held && !c.down.eof ? POLLIN : 0) | (to_server ? POLLOUT : 0));
      fds.push_back({c.client, up_events, 0});
      fds.push_back({c.server, down_events, 0});
    }
    // Rounded up, since 0.4 ms cut to 0 would spin until the piece is due. A moment already past
    // is raised to 0 below, because a negative timeout makes poll() wait forever.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_due - Clock::now());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
  }
  for (auto& c : conns) {
    close_fd(c.client, true);
    close_fd(c.server, true);
  }
}

}  // namespace gf::bench
