/*
 * Times child processes on the steady clock, prepares the disk and page cache before a
 * measurement, generates reproducible data files with their SHA-256, and prints results. Result
 * rows go to standard output while notes and failures go to standard error, so a script can read
 * the rows alone. A child that can't be started or a file that can't be written ends the whole
 * process through fail(), with status 2. run_checked() builds on run_child(), which takes its wall
 * time from now_s().
 */
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "engine/files/digest.h"

extern char** environ;

namespace gf::bench {

double now_s() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
  // No samples give 0, which also keeps the index arithmetic below from wrapping.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // For 1, 2, 4, 9 the middle pair sits at indexes 1 and 2 and gives 3; an odd count takes its
  // middle value directly.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void note(const std::string& text) { std::cerr << "  " << text << std::endl; }

void fail(const std::string& text) {
  std::cerr << "bench: " << text << std::endl;
  std::exit(2);
}

ChildResult run_child(const std::vector<std::string>& argv, bool capture_stdout) {
  // These pointers reach into argv's own strings, so argv must stay unchanged until the spawn. It
  // needs at least one element, because args[0] names the program.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the copy dup2 makes on its standard
  // output doesn't carry the flag and survives.
  if (capture_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }

  ChildResult result;
  const double start = now_s();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));

  // The parent's write end must be closed first, or read() would never see end of file. Draining
  // before waitpid() matters too: a child with more output than the pipe holds would block and
  // never exit.
  if (capture_stdout) {
    close(pipe_fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid failed");
  }
  result.seconds = now_s() - start;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ChildResult run_checked(const std::vector<std::string>& argv, bool capture_stdout) {
  ChildResult r = run_child(argv, capture_stdout);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    fail("command failed (status " + std::to_string(r.status) + "): " + line);
  }
  return r;
}

void warm_up_write(const fs::path& dir, std::uint64_t bytes) {
  // Flushes earlier dirty data first, so its write-back doesn't mix with what follows.
  sync();
  const fs::path scratch = dir / "warm-up.zeros";
  {
    std::vector<char> block(1 << 20, 0);
    std::FILE* f = std::fopen(scratch.c_str(), "wb");
    if (!f) fail("cannot write " + scratch.string());
    // Writes whole 1 MiB blocks, so the size is rounded up: 1.5 MiB asks for two blocks.
    for (std::uint64_t done = 0; done < bytes; done += block.size()) {
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) {
        // fail() exits without unwinding the stack, so the file is closed and removed by hand
        // before it.
        std::fclose(f);
        fs::remove(scratch);
        fail("warm-up write failed (disk full?)");
      }
    }
    std::fclose(f);
  }
  fs::remove(scratch);
}

namespace {
// splitmix64: fast, and good enough that nothing compresses or repeats.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
}  // namespace

std::string write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot write " + path.string());
  // The multiplier is odd and the arithmetic wraps at 64 bits, so different seeds give different
  // starting states; seed 0 starts at 1.
  std::uint64_t state = seed * 0x2545f4914f6cdd1dull + 1;
  std::vector<std::uint64_t> block((1 << 20) / 8);
  Sha256 sha;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = next(state);
    // The last block may be partial: 1.5 MiB takes 1 MiB, then 512 KiB. Hash and file get the same
    // n bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1 << 20));
    sha.update(block.data(), n);
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      fail("write failed for " + path.string() + " (disk full?)");
    }
    done += n;
  }
  // Buffered data may reach the disk only here, so a full disk can first show up in fclose().
  if (std::fclose(f) != 0) fail("write failed for " + path.string());
  return sha.hex_digest();
}

ManifestEntry make_entry(const std::string& path, std::uint64_t size, const std::string& sha256) {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["size"] = size;
  j["sha256"] = sha256;
  return ManifestEntry(std::move(j));
}

double own_peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stod skips the leading blanks and stops at the unit, so a value of 2048 kB returns 2.0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  fail("no VmHWM in /proc/self/status");
}

void read_through(const std::vector<fs::path>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    // A final short read sets the fail state but still has a non-zero gcount, so the loop ends one
    // round later, when nothing was read.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

void print_row(const std::string& name, double engine, double baseline, double value,
               const std::string& goal, const std::string& unit) {
  std::printf("ROW\t%s\t%.3f\t%.3f\t%.3f\t%s\t%s\n", name.c_str(), engine, baseline, value,
              goal.c_str(), unit.c_str());
  std::fflush(stdout);
}

}  // namespace gf::bench
