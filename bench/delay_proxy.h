#pragma once
// A player's line on loopback: a TCP relay that holds each connection's set-up and every
// piece of data in either direction for a fixed time before passing it on. Runs on a
// thread of its own; bounded in connections and in bytes held per direction (a full
// queue stops reading, as a TCP window would); stops when destroyed or when its lifetime
// is over. It can cut the next connection after a number of bytes toward the client, and
// limit the line's rate: all connections share it, as they share a player's line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gf::bench {

class DelayProxy {
 public:
  struct Options {
    std::uint16_t upstream_port = 0;           // on 127.0.0.1
    std::chrono::milliseconds setup{40};       // one round trip before the first request byte goes on
    std::chrono::milliseconds one_way{20};     // half a round trip per piece of data
    std::size_t max_connections = 64;
    std::size_t max_held = 4u << 20;           // bytes held per direction of one connection
    std::chrono::seconds lifetime{3600};
    std::uint64_t bits_per_second = 0;         // each direction, all connections together; 0: no limit
  };

  explicit DelayProxy(const Options& options);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string base_url() const;
  // The next connection accepted is dropped (reset) once this many bytes have gone to
  // its client.
  void cut_next_after(std::uint64_t bytes);

 private:
  void loop();

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::optional<std::uint64_t> cut_next_;
  std::thread thread_;
};

}  // namespace gf::bench
