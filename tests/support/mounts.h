#pragma once
#include <cstdint>
#include <filesystem>

namespace gf::test {

// A tmpfs of `bytes` mounted on the folder `dir` for the guard's life: a disk that fills
// up at a known size. Needs root (CI runs as root); a refused mount throws
// std::runtime_error saying so, so the test fails instead of passing unseen.
class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path dir, std::uint64_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The folder `dir` bound onto itself read-only for the guard's life: a place nobody, root
// included, can write to. Same rules as TmpfsMount.
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::filesystem::path dir);
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

 private:
  std::filesystem::path dir_;
};

// Fills the file system holding `dir` until at most `leave` bytes stay free, with one file
// `dir`/filler, as another program writing would.
void fill_disk(const std::filesystem::path& dir, std::uint64_t leave);

}  // namespace gf::test
