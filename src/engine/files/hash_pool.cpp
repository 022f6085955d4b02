#include "engine/files/hash_pool.h"

#include <algorithm>

namespace gf {

HashLane::HashLane(HashPool& pool, std::size_t block_size) : pool_(pool), block_size_(block_size) {}

HashLane::~HashLane() {
  std::unique_lock lock(mu_);
  wait_idle(lock);
}

void HashLane::wait_idle(std::unique_lock<std::mutex>& lock) const {
  done_.wait(lock, [this] { return !busy_; });
}

void HashLane::add(std::vector<char>&& block) {
  if (block.empty()) return;
  {
    std::unique_lock lock(mu_);
    wait_idle(lock);
    // The block hashed before goes back to the owner as its next spare.
    if (spare_.capacity() == 0) spare_ = std::move(waiting_);
    waiting_ = std::move(block);
    busy_ = true;
  }
  pool_.post(this);
}

std::vector<char> HashLane::spare() {
  std::vector<char> out;
  {
    std::lock_guard lock(mu_);
    out = std::move(spare_);
    spare_ = {};
  }
  out.clear();
  out.reserve(block_size_);
  return out;
}

bool HashLane::idle() const {
  std::lock_guard lock(mu_);
  return !busy_;
}

std::string HashLane::hex_digest() {
  std::unique_lock lock(mu_);
  wait_idle(lock);
  return sha_->hex_digest();
}

void HashLane::reset() {
  std::unique_lock lock(mu_);
  wait_idle(lock);
  sha_ = std::make_unique<Sha256>();
}

void HashLane::hash_waiting() {
  // Only this thread touches the block and the digest while busy_ is set.
  sha_->update(waiting_.data(), waiting_.size());
  // The owner may destroy the lane as soon as the lock is let go: nothing of it is touched
  // after that.
  HashPool& pool = pool_;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    waiting_.clear();
    done_.notify_all();
  }
  if (pool.on_idle_) pool.on_idle_();
}

HashPool::HashPool(unsigned workers, std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {
  if (workers == 0) {
    // Hashing keeps up with a fast line on two or three cores; the loop keeps one.
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 2u);
    workers = std::min(cores - 1, 3u);
  }
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.clear();  // joins
}

std::unique_ptr<HashLane> HashPool::lane(std::size_t block_size) {
  return std::unique_ptr<HashLane>(new HashLane(*this, block_size));
}

void HashPool::post(HashLane* lane) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(lane);
  }
  ready_.notify_one();
}

void HashPool::work() {
  for (;;) {
    HashLane* lane = nullptr;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with nothing left to hash
      lane = queue_.front();
      queue_.pop_front();
    }
    lane->hash_waiting();
  }
}

}  // namespace gf
