// The check of a current game folder, against baselines measured in the same run:
//   warm_check_ratio  the check of the folder with its record of verified files (the
//                     record read, every file stamped, none read) / a pass that stats
//                     every listed file
//   check_ratio       Verify files: the check reading every file / `openssl dgst -sha256`
//                     over the same files
// The folder: GF_BENCH_CHECK_MIB (4200) MiB in GF_BENCH_CHECK_FILES (2,000) files, four
// big ones and the rest small.
//
//   gf_bench_check ROOT [ROUNDS]
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/base/file_stamp.h"
#include "engine/files/check.h"
#include "state/verified_record.h"

using namespace gf;
using namespace gf::bench;

namespace {

constexpr std::uint64_t MIB = 1ull << 20;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: gf_bench_check ROOT [ROUNDS]\n");
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int rounds = argc == 3 ? std::stoi(argv[2]) : 3;
  const std::uint64_t total = env_or("GF_BENCH_CHECK_MIB", 4200) * MIB;
  const std::uint64_t count = env_or("GF_BENCH_CHECK_FILES", 2000);
  try {
    const fs::path game = root / "check-game";
    const fs::path settings = root / "check-appdata" / "GlenFallowPatcher" / "settings.json";
    fs::create_directories(game);
    note("check: writing " + std::to_string(total / MIB) + " MiB in " + std::to_string(count) + " files");
    // A few big packs make up most of the bytes, many small files the count.
    const std::uint64_t small_size = 48 * 1024;
    const std::uint64_t big_size = (total - (count - 4) * small_size) / 4;
    std::vector<ManifestEntry> entries;
    std::vector<fs::path> files;
    for (std::uint64_t i = 0; i < count; ++i) {
      const bool big = i < 4;
      const std::string rel = big ? "data/pack" + std::to_string(i) + ".pak"
                                  : "data/" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".bin";
      const std::uint64_t size = big ? big_size : small_size + (i % 7) * 1024;
      const fs::path file = game / rel;
      fs::create_directories(file.parent_path());
      entries.push_back(make_entry(rel, size, write_random_file(file, size, 500 + i)));
      files.push_back(file);
    }
    if (stamp_granularity_ns(game) == 0) fail("the bench folder's file system keeps no trustworthy times");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the files' times behind the record's moment
    read_through(files);

    VerifiedRecordFile store(settings);
    {
      VerifiedFiles learnt;
      CheckOptions verify;
      verify.learnt = &learnt;
      const DownloadPlan plan = check_folder(game, entries, verify);
      if (plan.ok != count) fail("the verify check did not find every file right");
      store.save(game, learnt);
    }

    std::vector<double> warm, stats, verify_t, openssl_t;
    std::vector<std::string> openssl{"openssl", "dgst", "-sha256"};
    for (const auto& f : files) openssl.push_back(f.string());
    run_checked(openssl);  // warm openssl itself
    for (int r = 0; r < rounds; ++r) {
      double t0 = now_s();
      const VerifiedFiles known = store.load(game);
      CheckOptions with_record;
      with_record.known = &known;
      const DownloadPlan plan = check_folder(game, entries, with_record);
      warm.push_back(now_s() - t0);
      if (plan.ok != count || plan.hashed != 0) fail("the warm check read files: " + std::to_string(plan.hashed));

      t0 = now_s();
      std::uint64_t seen = 0;
      for (const ManifestEntry& e : entries) {
        struct stat st {};
        if (::stat((game / e.path()).c_str(), &st) == 0) seen += static_cast<std::uint64_t>(st.st_size);
      }
      stats.push_back(now_s() - t0);
      if (seen == 0) fail("the stat pass found nothing");

      t0 = now_s();
      const DownloadPlan all = check_folder(game, entries, CheckOptions{});
      verify_t.push_back(now_s() - t0);
      if (all.hashed != count) fail("the verify check skipped files");
      openssl_t.push_back(run_checked(openssl).seconds);
      note("round " + std::to_string(r + 1) + ": warm " + std::to_string(warm.back()) + " s, stat pass " +
           std::to_string(stats.back()) + " s, verify " + std::to_string(verify_t.back()) + " s, openssl " +
           std::to_string(openssl_t.back()) + " s");
    }
    const double w = median(warm), s = median(stats), v = median(verify_t), o = median(openssl_t);
    print_row("warm_check_ratio", w, s, w / s, "<= 3", "s");
    print_row("check_ratio", v, o, v / o, "<= 0.6", "s");
    fs::remove_all(game);
    fs::remove_all(root / "check-appdata");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
