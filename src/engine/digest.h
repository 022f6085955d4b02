#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace gf {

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
// std::runtime_error naming the file when it can't be opened or read.
std::string sha256_file(const std::filesystem::path& path);

// The same, reading through `buffer` (grown to CHUNK when smaller), so a caller that
// hashes many files reuses one block.
std::string sha256_file(const std::filesystem::path& path, std::vector<char>& buffer);

}  // namespace gf
