#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace gf {

// An allocator whose vectors grow without zeroing the new elements: a read buffer's bytes
// are always written by the read before they are used, and zeroing a block cost more than
// hashing most game files.
template <class T, class Base = std::allocator<T>>
class UninitializedAllocator : public Base {
  using Traits = std::allocator_traits<Base>;

 public:
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U, typename Traits::template rebind_alloc<U>>;
  };
  using Base::Base;
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    Traits::construct(static_cast<Base&>(*this), at, std::forward<Args>(args)...);
  }
};

// A reusable block for reading files.
using ReadBuffer = std::vector<char, UninitializedAllocator<char>>;

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex_digest();  // lowercase; call once

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Lowercase hex SHA-256 of a file's content, read in CHUNK blocks. Throws
// std::runtime_error naming the file when it can't be opened or read, and gf::Stopped
// (checked before every block) once a stop is requested through `stop`.
std::string sha256_file(const std::filesystem::path& path, std::stop_token stop = {});

// The same, reading through `buffer` (grown to CHUNK when smaller), so a caller that
// hashes many files reuses one block; each block read is added to `counted` when given.
std::string sha256_file(const std::filesystem::path& path, ReadBuffer& buffer, std::stop_token stop = {},
                        std::atomic<std::uint64_t>* counted = nullptr);

struct FileDigest {
  bool done = false;         // false: skipped because an earlier file failed
  std::string hex;           // the digest, when done without error
  std::exception_ptr error;  // the failure of sha256_file, when done with one
};

// sha256_file of every file on up to `workers` threads (0: one per core), each thread
// reading through one CHUNK buffer. Once a file fails, the files after it in the list
// are skipped, so the first failure in list order is always among the results.
// `on_done(index)` runs on a worker thread after each file. A stop through `stop` ends
// every worker within a block; the call then throws gf::Stopped. Every block read is
// added to `counted` when given, for whoever shows the progress.
std::vector<FileDigest> sha256_files(const std::vector<std::filesystem::path>& files,
                                     unsigned workers = 0,
                                     const std::function<void(std::size_t)>& on_done = {},
                                     std::stop_token stop = {}, std::atomic<std::uint64_t>* counted = nullptr);

}  // namespace gf
