/*
 * Sets up disks that are small, read-only or full, using Linux mounts. Each guard mounts in its
 * constructor and detaches in its destructor, and a refused mount throws through refused(), which
 * reads the reason from errno. fill_disk needs no mount of its own and works on whatever file
 * system holds the folder.
 */
#include "support/mounts.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace gf::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refused(const char* what, const fs::path& dir) {
  throw std::runtime_error(std::string("mounting ") + what + " on " + dir.string() + " was refused: " +
                           std::strerror(errno) + " (this test needs root, as CI runs it)");
}

}  // namespace

TmpfsMount::TmpfsMount(fs::path dir, std::uint64_t bytes) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) refused("a tmpfs", dir_);
}

// Detaching lazily works even while a file on the mount is still open.
TmpfsMount::~TmpfsMount() { ::umount2(dir_.c_str(), MNT_DETACH); }

ReadOnlyBind::ReadOnlyBind(fs::path dir) : dir_(std::move(dir)) {
  if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) refused("a bind mount", dir_);
  // A new bind mount ignores the read-only flag, so it takes this second call, a remount.
  if (::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // The destructor doesn't run when a constructor throws, so the first mount is undone here,
    // with errno kept for the message.
    const int e = errno;
    ::umount2(dir_.c_str(), MNT_DETACH);
    errno = e;
    refused("a read-only bind", dir_);
  }
}

ReadOnlyBind::~ReadOnlyBind() { ::umount2(dir_.c_str(), MNT_DETACH); }

void fill_disk(const fs::path& dir, std::uint64_t leave) {
  const std::uint64_t available = fs::space(dir).available;
  if (available <= leave) return;
  std::ofstream out(dir / "filler", std::ios::binary | std::ios::app);
  const std::vector<char> block(64 * 1024, 'f');
  std::uint64_t left = available - leave;
  // A failed write, as on a full disk, ends the loop early without an error.
  while (left > 0 && out) {
    // The last block is cut to fit: 150000 bytes go out as 65536, 65536 and 18928.
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace gf::test
