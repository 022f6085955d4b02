#pragma once
// The digests of files in flight, off the transfer loop's thread: each file's blocks are
// hashed in order, one at a time, on a small pool of threads, so a fast line isn't held to
// the pace of one core hashing and writing.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/digest.h"

namespace gf {

class HashPool;

// One file's digest. Used from one thread (the transfer loop's); the pool hashes behind it.
// Holds at most one block besides the one its owner fills: add waits for the one before.
class HashLane {
 public:
  ~HashLane();  // waits for the block being hashed
  HashLane(const HashLane&) = delete;
  HashLane& operator=(const HashLane&) = delete;

  // Hands a filled block over, once the block before it has been hashed.
  void add(std::vector<char>&& block);
  // An empty block to fill next, with room for one block.
  std::vector<char> spare();
  // Nothing handed over waits to be hashed.
  bool idle() const;
  // The digest of every block handed over since the start or the last reset; waits for them.
  std::string hex_digest();
  // Starts a new digest, the blocks handed over so far forgotten.
  void reset();

 private:
  friend class HashPool;
  HashLane(HashPool& pool, std::size_t block_size);
  void wait_idle(std::unique_lock<std::mutex>& lock) const;
  void hash_waiting();  // on a pool thread

  HashPool& pool_;
  std::size_t block_size_;
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  std::unique_ptr<Sha256> sha_ = std::make_unique<Sha256>();
  std::vector<char> waiting_;
  bool busy_ = false;  // a block waits or is being hashed
  std::vector<char> spare_;
};

class HashPool {
 public:
  // `workers` threads (0: a few, by the machine's cores). `on_idle` runs on a pool thread
  // each time a lane has hashed everything it was given.
  explicit HashPool(unsigned workers = 0, std::function<void()> on_idle = {});
  ~HashPool();  // every lane must be gone
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // A lane for a file whose blocks hold up to `block_size` bytes.
  std::unique_ptr<HashLane> lane(std::size_t block_size);

 private:
  friend class HashLane;
  void post(HashLane* lane);
  void work();

  std::function<void()> on_idle_;
  std::mutex mu_;
  // A plain condition and a flag, not a stop token: mingw's condition_variable_any wait on a
  // stop token deadlocks with the jthread's stop at shutdown.
  std::condition_variable ready_;
  bool stopping_ = false;
  std::deque<HashLane*> queue_;
  std::vector<std::jthread> threads_;
};

}  // namespace gf
