#pragma once
// Helpers shared by the benchmark programs: clocks, child processes, data files, and the
// machine-readable rows that scripts/bench turns into its table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/release/manifest.h"

namespace gf::bench {

namespace fs = std::filesystem;

double now_s();
double median(std::vector<double> values);

struct ChildResult {
  int status = -1;         // exit status, or -1 when it didn't exit normally
  double seconds = 0;      // wall time from spawn to exit
  std::string out;         // its standard output, when captured
};

// Runs argv[0] (looked up in PATH) and waits. (No ru_maxrss here: a spawned child
// inherits the parent's high-water mark until exec, so it would report ours.) Standard output goes to /dev/null unless
// capture_stdout; standard error is inherited.
ChildResult run_child(const std::vector<std::string>& argv, bool capture_stdout = false);

// Same, failing loudly on a non-zero exit status.
ChildResult run_checked(const std::vector<std::string>& argv, bool capture_stdout = false);

// This VM hands freed memory back to its host and the first write after that pays for
// it again: write 2 GiB of zeros to a scratch file in `dir` and delete it, after a sync,
// before every timed step that writes.
void warm_up_write(const fs::path& dir, std::uint64_t bytes = 2ull << 30);

// Writes `size` pseudo-random bytes (seeded) to `path`; returns their SHA-256.
std::string write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed);

// A manifest entry as the patch server would publish it.
ManifestEntry make_entry(const std::string& path, std::uint64_t size, const std::string& sha256);

// This process's peak resident memory (VmHWM), in MiB.
double own_peak_rss_mib();

// Reads every byte of the files once so the page cache is warm.
void read_through(const std::vector<fs::path>& files);

// One figure for scripts/bench: "ROW\tname\tengine\tbaseline\tvalue\tgoal\tunit".
void print_row(const std::string& name, double engine, double baseline, double value,
               const std::string& goal, const std::string& unit);

// Progress lines on standard error.
void note(const std::string& text);

[[noreturn]] void fail(const std::string& text);

}  // namespace gf::bench
