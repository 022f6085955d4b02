/*
 * Computes SHA-256 digests as lowercase hex, for bytes in memory, for one file read in blocks, or
 * for a list of files shared among threads. The list version has each worker run the single-file
 * version with its own reused buffer and puts the outcome in that file's slot. A stop surfaces as
 * Stopped, while a file that fails leaves its exception in its slot.
 */
#include "engine/files/digest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/file_io.h"
#include "engine/base/utf8_path.h"

namespace gf {

struct Sha256::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md.reset(EVP_MD_CTX_new());
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_->md.get(), data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

// Finishes the digest, so it is called once, after the last update.
std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), md, &len) != 1)
    throw std::runtime_error("SHA-256 final failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF becomes "af".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0x0f]);
  }
  return out;
}

namespace {

std::runtime_error read_error(const std::filesystem::path& path, int err) {
  return std::runtime_error("Could not read " + path_to_utf8(path) + ": " +
                            std::strerror(err));
}

// The first read of a file: the whole of most game files.
constexpr std::size_t FIRST_BLOCK = 64 * 1024;

}  // namespace

std::string sha256_file(const std::filesystem::path& path, ReadBuffer& buffer, std::stop_token stop,
                        std::atomic<std::uint64_t>* counted) {
  if (stop.stop_requested()) throw Stopped();
  FilePtr file = open_file(path, "rb");
  if (!file) throw read_error(path, errno ? errno : EIO);
  // Small reads until the file proves big: most game files are a few kilobytes. The buffer,
  // once grown, stays.
  std::size_t block = std::max(buffer.size(), FIRST_BLOCK);
  // A buffer already grown by an earlier file starts this one at its larger size.
  if (buffer.size() < block) buffer.resize(block);

  Sha256 digest;
  for (;;) {
    if (stop.stop_requested()) throw Stopped();
    // Cleared so that a failed read can't be reported with an older error.
    errno = 0;
    const std::size_t n = std::fread(buffer.data(), 1, block, file.get());
    if (n > 0) digest.update(buffer.data(), n);
    if (counted && n > 0) counted->fetch_add(n, std::memory_order_relaxed);
    // A short read is the end or an error. A file of exactly one block ends on the next read,
    // which returns nothing.
    if (n < block) {
      if (std::ferror(file.get())) throw read_error(path, errno ? errno : EIO);
      if (std::feof(file.get())) break;
    } else if (block < CHUNK) {
      block = CHUNK;
      buffer.resize(block);
    }
  }
  return digest.hex_digest();
}

std::string sha256_file(const std::filesystem::path& path, std::stop_token stop) {
  ReadBuffer buffer;
  return sha256_file(path, buffer, stop);
}

std::vector<FileDigest> sha256_files(const std::vector<std::filesystem::path>& files,
                                     unsigned workers,
                                     const std::function<void(std::size_t)>& on_done,
                                     std::stop_token stop, std::atomic<std::uint64_t>* counted) {
  // Sized up front, so each worker writes its own slot without a lock.
  std::vector<FileDigest> results(files.size());
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t pool = std::min<std::size_t>(workers, files.size());

  std::atomic<std::size_t> next{0};
  // The lowest failed index; files.size() means none so far.
  std::atomic<std::size_t> first_failure{files.size()};
  auto work = [&] {
    ReadBuffer buffer;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      // Indices are handed out in rising order, so without a stop every file before the lowest
      // failure is still hashed. Later ones may keep done false.
      if (i >= files.size() || i > first_failure.load() || stop.stop_requested()) return;
      FileDigest& r = results[i];
      try {
        r.hex = sha256_file(files[i], buffer, stop, counted);
      } catch (const Stopped&) {
        return;  // the others see the same token; the caller throws once they are joined
      } catch (...) {
        r.error = std::current_exception();
        std::size_t seen = first_failure.load();
        // Lowers the mark only: if 5 failed first and then 3, it ends at 3. A lost exchange
        // reloads `seen`, and the loop ends once a lower index is there.
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
      r.done = true;
      // Runs on the worker's thread, possibly several at once, and for failed files too.
      if (on_done) on_done(i);
    }
  };

  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < pool; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads still give the same results
    }
  }
  work();  // the calling thread is one of the workers
  for (std::thread& t : threads) t.join();
  // Thrown only after the joins, since destroying a thread still joinable ends the program.
  if (stop.stop_requested()) throw Stopped();
  return results;
}

}  // namespace gf
