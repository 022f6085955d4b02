// Engine benchmarks against baselines measured in the same run:
//   check_ratio            check_folder over 1 GiB in 8 files / `openssl dgst -sha256`
//   download_ratio         download_to of a 1 GiB file / `curl -o` then `openssl dgst`
//   small_files_ratio      check + download_to of 5,000 files of 4 KiB / one curl process
//   download_peak_rss_mib  peak resident memory of a process downloading the 1 GiB file
//
//   gf_bench ROOT URL [ROUNDS [check,download,small]]   ROOT/www is served at URL (ending in "/")
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/check.h"
#include "engine/download.h"

using namespace gf;
using namespace gf::bench;

namespace {

constexpr std::uint64_t MIB = 1ull << 20;
constexpr int CHECK_FILES = 8;
constexpr std::uint64_t CHECK_FILE_SIZE = 128 * MIB;
constexpr std::uint64_t BIG_SIZE = 1024 * MIB;
constexpr int SMALL_FILES = 5000;
constexpr std::uint64_t SMALL_SIZE = 4096;

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string small_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%04d.bin", i);
  return name;
}

struct Data {
  fs::path root, www, work, stale_small;
  std::string url;
  std::vector<ManifestEntry> check_entries;
  std::vector<fs::path> check_files;
  ManifestEntry big;
  std::vector<ManifestEntry> small_entries;
};

Data generate(const fs::path& root, const std::string& url, bool check, bool download, bool small) {
  Data d;
  d.root = root;
  d.www = root / "www" / "bench";
  d.work = root / "bench-work";
  d.stale_small = root / "bench-stale-small";
  d.url = url + "bench/";
  fs::create_directories(d.work);
  note("generating test data in " + root.string());
  for (int i = 0; check && i < CHECK_FILES; ++i) {
    const std::string name = std::string("c").append(std::to_string(i)).append(".bin");
    const fs::path p = d.www / "check" / name;
    d.check_entries.push_back(make_entry(name, CHECK_FILE_SIZE, write_random_file(p, CHECK_FILE_SIZE, 100 + i)));
    d.check_files.push_back(p);
  }
  if (download) d.big = make_entry("big.bin", BIG_SIZE, write_random_file(d.www / "big.bin", BIG_SIZE, 7));
  for (int i = 1; small && i <= SMALL_FILES; ++i) {
    const std::string name = small_name(i);
    d.small_entries.push_back(
        make_entry(name, SMALL_SIZE, write_random_file(d.www / "small" / name, SMALL_SIZE, 1000 + i)));
    // Same size, other content: the check must read each one and then fetch it.
    write_random_file(d.stale_small / name, SMALL_SIZE, 900000 + i);
  }
  return d;
}

// ---- check ------------------------------------------------------------------------
void bench_check(const Data& d, int rounds) {
  note("check_ratio: check_folder vs openssl dgst -sha256 over 8 x 128 MiB");
  std::vector<std::string> openssl{"openssl", "dgst", "-sha256"};
  for (const auto& p : d.check_files) openssl.push_back(p.string());
  read_through(d.check_files);
  run_checked(openssl);  // warm both the cache and openssl itself

  std::vector<double> engine, baseline;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now_s();
    const DownloadPlan plan = check_folder(d.www / "check", d.check_entries);
    engine.push_back(now_s() - t0);
    if (plan.ok != CHECK_FILES || !plan.to_download.empty()) fail("check_folder did not find every file right");
    baseline.push_back(run_checked(openssl).seconds);
    note("round " + std::to_string(r + 1) + ": engine " + std::to_string(engine.back()) +
         " s, openssl " + std::to_string(baseline.back()) + " s");
  }
  const double e = median(engine), b = median(baseline);
  print_row("check_ratio", e, b, e / b, "<= 0.6", "s");
}

// ---- one 1 GiB download, in a child process so its peak memory is its own -----------
int download_one(const std::string& url, const fs::path& dest, std::uint64_t size, const std::string& sha) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    const double t0 = now_s();
    download_to(url, dest, make_entry(dest.filename().string(), size, sha));
    const double seconds = now_s() - t0;
    std::printf("%.6f %.3f\n", seconds, own_peak_rss_mib());
  } catch (const std::exception& e) {
    std::cerr << "download failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

void bench_download(const Data& d, int rounds) {
  note("download_ratio: download_to vs curl -o + openssl dgst, 1 GiB");
  const std::string url = d.url + "big.bin";
  const fs::path engine_dest = d.work / "big-engine.bin";
  const fs::path curl_dest = d.work / "big-curl.bin";
  read_through({d.www / "big.bin"});

  std::vector<double> engine, baseline, engine_rss;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(engine_dest);
    fs::remove(curl_dest);
    warm_up_write(d.work);
    const ChildResult c = run_checked({self_exe(), "--download-one", url, engine_dest.string(),
                                       std::to_string(BIG_SIZE), d.big.sha256()},
                                      true);
    double seconds = 0, peak = 0;
    if (std::sscanf(c.out.c_str(), "%lf %lf", &seconds, &peak) != 2) fail("no figures from the download child");
    engine.push_back(seconds);
    engine_rss.push_back(peak);
    if (fs::file_size(engine_dest) != BIG_SIZE) fail("download_to left a file of the wrong size");
    fs::remove(engine_dest);

    warm_up_write(d.work);
    const double t0 = now_s();
    run_checked({"curl", "-s", "-o", curl_dest.string(), url});
    run_checked({"openssl", "dgst", "-sha256", curl_dest.string()});
    baseline.push_back(now_s() - t0);
    fs::remove(curl_dest);
    note("round " + std::to_string(r + 1) + ": engine " + std::to_string(engine.back()) + " s (peak " +
         std::to_string(engine_rss.back()) + " MiB), curl+openssl " + std::to_string(baseline.back()) + " s");
  }
  const double e = median(engine), b = median(baseline);
  print_row("download_ratio", e, b, e / b, "<= 0.6", "s");
  print_row("download_peak_rss_mib", median(engine_rss), 0, median(engine_rss), "<= 32", "MiB");
}

// ---- 5,000 small files, one connection each ------------------------------------------
void bench_small(const Data& d, int rounds) {
  note("small_files_ratio: check + download_to vs one curl process, 5000 x 4 KiB");
  const fs::path engine_dir = d.work / "small-engine";
  const fs::path curl_dir = d.work / "small-curl";
  const std::string base = d.url + "small/";
  const std::vector<std::string> curl{"curl", "-s", "-H", "Connection: close",
                                      base + "f[0001-" + std::to_string(SMALL_FILES) + "].bin", "-o",
                                      (curl_dir / "f#1.bin").string()};

  std::vector<double> engine, baseline;
  for (int r = 0; r < rounds; ++r) {
    // A stale folder: every file has the right size and the wrong content.
    fs::remove_all(engine_dir);
    fs::create_directories(engine_dir);
    for (const auto& e : d.small_entries) fs::create_hard_link(d.stale_small / e.path(), engine_dir / e.path());
    warm_up_write(d.work);
    const double t0 = now_s();
    const DownloadPlan plan = check_folder(engine_dir, d.small_entries);
    for (const auto& e : plan.to_download) download_to(base + e.path(), engine_dir / e.path(), e);
    engine.push_back(now_s() - t0);
    if (plan.to_download.size() != SMALL_FILES) fail("check_folder missed stale small files");
    // download_to must have renamed new files into place, never written through the link.
    if (fs::hard_link_count(d.stale_small / d.small_entries.front().path()) != 1)
      fail("download_to wrote into the existing file instead of replacing it");

    fs::remove_all(curl_dir);
    fs::create_directories(curl_dir);
    warm_up_write(d.work);
    baseline.push_back(run_checked(curl).seconds);
    std::size_t got = 0;
    for (const auto& entry : fs::directory_iterator(curl_dir)) got += entry.file_size() == SMALL_SIZE;
    if (got != SMALL_FILES) fail("curl fetched " + std::to_string(got) + " small files");
    note("round " + std::to_string(r + 1) + ": engine " + std::to_string(engine.back()) + " s, curl " +
         std::to_string(baseline.back()) + " s");
  }
  fs::remove_all(engine_dir);
  fs::remove_all(curl_dir);
  const double e = median(engine), b = median(baseline);
  print_row("small_files_ratio", e, b, e / b, "<= 0.9", "s");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--download-one") {
    return download_one(argv[2], argv[3], std::stoull(argv[4]), argv[5]);
  }
  if (argc < 3 || argc > 5) {
    std::cerr << "usage: gf_bench ROOT URL [ROUNDS [check,download,small]]   (ROOT/www served at URL)\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path root = fs::absolute(argv[1]);
  std::string url = argv[2];
  if (url.empty() || url.back() != '/') url += '/';
  const int rounds = argc >= 4 ? std::stoi(argv[3]) : 3;
  const std::string only = argc == 5 ? argv[4] : "check,download,small";
  const auto wanted = [&](const char* name) { return only.find(name) != std::string::npos; };

  try {
    const Data d = generate(root, url, wanted("check"), wanted("download"), wanted("small"));
    if (wanted("check")) bench_check(d, rounds);
    if (wanted("download")) bench_download(d, rounds);
    if (wanted("small")) bench_small(d, rounds);
    fs::remove_all(d.www);
    fs::remove_all(d.work);
    fs::remove_all(d.stale_small);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
