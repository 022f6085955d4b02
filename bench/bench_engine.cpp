// Engine benchmarks against baselines measured in the same run:
//   check_ratio            check_folder over 1 GiB in 8 files / `openssl dgst -sha256`
//   download_ratio         download_to of a 1 GiB file / `curl -o` then `openssl dgst`
//   small_files_ratio      check + download_to of 5,000 files of 4 KiB / one curl process
//   download_peak_rss_mib  peak resident memory of a process downloading the 1 GiB file
//   parallel_peak_rss_mib  the same for a process fetching six 128 MiB files at once
//   wan_small_files_ratio  check + download of 1,000 stale 16 KiB files through a proxy that
//                          adds a 40 ms round trip / curl --parallel --parallel-immediate
//                          --parallel-max 6 through it
//   wan_speedup            the same run in a build with one connection / this build
//   resume_saved_ratio     a 256 MiB file cut at 200 MiB by the proxy then resumed / the same
//                          cut then fetched from zero
//
//   gf_bench ROOT URL [ROUNDS [check,download,small,wan,resume]]   ROOT/www is served at URL
//   The environment's GF_BENCH_ONE_CONNECTION names the one-connection build of gf_bench.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "delay_proxy.h"
#include "engine/files/check.h"
#include "engine/files/download.h"
#include "engine/base/errors.h"
#include "engine/release/manifest.h"
#include "engine/files/transfers.h"

using namespace gf;
using namespace gf::bench;

namespace {

// Times the engine's check and transfer code against curl, openssl or a variant of the same run,
// and prints medians over the rounds. main either acts as a child, chosen by its first argument,
// or generates files under ROOT and passes the resulting Data to the selected benchmarks in turn.
// Children answer with plain numbers on stdout that the parent reads with sscanf, so they must
// print nothing ahead of them. The stale folders and the work folder must share a file system,
// because the stale files are hard-linked into the work folder before each round.
constexpr std::uint64_t MIB = 1ull << 20;
constexpr int CHECK_FILES = 8;
constexpr std::uint64_t CHECK_FILE_SIZE = 128 * MIB;
constexpr std::uint64_t BIG_SIZE = 1024 * MIB;
constexpr int SMALL_FILES = 5000;
constexpr std::uint64_t SMALL_SIZE = 4096;
constexpr int PARALLEL_FILES = 6;
constexpr std::uint64_t PARALLEL_SIZE = 128 * MIB;
constexpr int WAN_FILES = 1000;
constexpr std::uint64_t WAN_SIZE = 16 * 1024;
constexpr std::uint64_t RESUME_SIZE = 256 * MIB;
// Must stay below RESUME_SIZE, or the first transfer would finish instead of being cut. Counted in
// bytes alone, a resumed run moves about 256 MiB and a run from zero 200 + 256 = 456 MiB, a ratio
// near 0.56 and so under the 0.7 target.
constexpr std::uint64_t RESUME_CUT = 200 * MIB;

// Throws the plan's failure, if any.
void download_all(const std::vector<FileTransfer>& plan) {
  TransferObserver quiet;
  // download_files hands a failure back instead of throwing it here; rethrowing the stored
  // exception lets the callers' catch blocks and main report its own message.
  if (auto failure = download_files(plan, quiet)) std::rethrow_exception(failure->error);
}

// Takes the digits after the last colon; stoi stops at the first other character, so a URL ending
// in ":8080/bench/" gives 8080. The URL must name its port: without one the last colon is the
// scheme's, and stoi throws on the slashes after it.
std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Linux keeps this link pointing at the running binary, so a child can be started whatever the
// working directory or argv[0] is.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Pads to four digits, so 7 becomes f0007.bin. Curl's range f[0001-5000] keeps its leading zeros
// too, which makes both sides ask for the same names; the callers count from 1 for the same
// reason.
std::string small_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%04d.bin", i);
  return name;
}

// What generate made: the folders, the base URL that matches www, and the entries with the size
// and hash each served file must have. Entries of a group that was not asked for stay empty, so a
// benchmark may run only if its flag was set during generation.
struct Data {
  fs::path root, www, work, stale_small, stale_wan;
  std::string url;
  std::vector<ManifestEntry> check_entries;
  std::vector<fs::path> check_files;
  ManifestEntry big, mid, resume;
  std::vector<ManifestEntry> small_entries;
  std::vector<ManifestEntry> wan_entries;
};

// The WAN entries as a manifest file, so the one-connection build reads the same plan.
fs::path wan_manifest(const fs::path& root) { return root / "bench-wan-manifest.json"; }

// Fills only the groups whose flag is set. Served files go under ROOT/www/bench, while the work
// and stale folders lie beside www, so nothing the benchmarks write lands among the files being
// served.
Data generate(const fs::path& root, const std::string& url, bool check, bool download, bool small, bool wan,
              bool resume) {
  Data d;
  d.root = root;
  d.www = root / "www" / "bench";
  d.work = root / "bench-work";
  d.stale_small = root / "bench-stale-small";
  d.stale_wan = root / "bench-stale-wan";
  d.url = url + "bench/";
  fs::create_directories(d.work);
  note("generating test data in " + root.string());
  // The flag is part of the loop condition, so an unwanted group runs no iteration and leaves its
  // entries empty. The loops for the WAN and small files do the same.
  for (int i = 0; check && i < CHECK_FILES; ++i) {
    const std::string name = std::string("c").append(std::to_string(i)).append(".bin");
    const fs::path p = d.www / "check" / name;
    d.check_entries.push_back(make_entry(name, CHECK_FILE_SIZE, write_random_file(p, CHECK_FILE_SIZE, 100 + i)));
    d.check_files.push_back(p);
  }
  if (download) {
    d.big = make_entry("big.bin", BIG_SIZE, write_random_file(d.www / "big.bin", BIG_SIZE, 7));
    d.mid = make_entry("mid.bin", PARALLEL_SIZE, write_random_file(d.www / "mid.bin", PARALLEL_SIZE, 8));
  }
  if (resume)
    d.resume = make_entry("resume.bin", RESUME_SIZE, write_random_file(d.www / "resume.bin", RESUME_SIZE, 9));
  nlohmann::ordered_json wan_files = nlohmann::ordered_json::array();
  for (int i = 1; wan && i <= WAN_FILES; ++i) {
    const std::string name = small_name(i);
    d.wan_entries.push_back(
        make_entry(name, WAN_SIZE, write_random_file(d.www / "wan" / name, WAN_SIZE, 3000 + i)));
    // The stale copy has the served file's size but other content, so a look at the size cannot
    // settle it: the check has to hash it and then list it for download.
    write_random_file(d.stale_wan / name, WAN_SIZE, 700000 + i);
    // Collected in the same order as wan_entries, so that both builds work through the same list.
    wan_files.push_back(d.wan_entries.back().json());
  }
  // The temporary stream is closed at the end of this statement, so the manifest is complete on
  // disk before a child opens it.
  if (wan) std::ofstream(wan_manifest(root)) << nlohmann::ordered_json{{"files", wan_files}}.dump();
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
  // One openssl process hashes all the files in turn, so its start-up is paid once per round and
  // not once per file.
  for (const auto& p : d.check_files) openssl.push_back(p.string());
  read_through(d.check_files);
  run_checked(openssl);  // warm both the cache and openssl itself

  std::vector<double> engine, baseline;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now_s();
    const DownloadPlan plan = check_folder(d.www / "check", d.check_entries);
    engine.push_back(now_s() - t0);
    // A file rejected early could have skipped the hashing and made the engine look fast, so a
    // round counts only if all eight files were found right.
    if (plan.ok != CHECK_FILES || !plan.to_download.empty()) fail("check_folder did not find every file right");
    baseline.push_back(run_checked(openssl).seconds);
    note("round " + std::to_string(r + 1) + ": engine " + std::to_string(engine.back()) +
         " s, openssl " + std::to_string(baseline.back()) + " s");
  }
  const double e = median(engine), b = median(baseline);
  // Engine time over openssl time, so lower is better: 0.5 s against 1.0 s prints 0.5 and meets
  // the target.
  print_row("check_ratio", e, b, e / b, "<= 0.6", "s");
}

// ---- one 1 GiB download, in a child process so its peak memory is its own -----------
int download_one(const std::string& url, const fs::path& dest, std::uint64_t size, const std::string& sha) {
  // The child modes return from main before its own curl_global_init, so each child has to make
  // this call itself, before any transfer.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    const double t0 = now_s();
    // The entry is rebuilt from the destination's file name and the size and hash on the command
    // line, so the parent passes plain strings and no manifest.
    download_to(url, dest, make_entry(dest.filename().string(), size, sha));
    const double seconds = now_s() - t0;
    // Seconds first, then the peak in MiB: bench_download scans them in this order. The peak is
    // read after the transfer so that it covers all of it.
    std::printf("%.6f %.3f\n", seconds, own_peak_rss_mib());
  } catch (const std::exception& e) {
    // Goes to stderr because the parent parses stdout as figures.
    std::cerr << "download failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// Six copies of one file at once, in a child process so its peak memory is its own.
int download_many(const std::string& url, const fs::path& dir, std::uint64_t size, const std::string& sha) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    std::vector<FileTransfer> plan;
    // The copies share one URL, size and hash but have different names, so each gets a destination
    // and a ".part" file of its own.
    for (int i = 0; i < PARALLEL_FILES; ++i) {
      const std::string name = "copy" + std::to_string(i) + ".bin";
      plan.push_back({url, dir / name, make_entry(name, size, sha)});
    }
    const double t0 = now_s();
    download_all(plan);
    std::printf("%.6f %.3f\n", now_s() - t0, own_peak_rss_mib());
  } catch (const std::exception& e) {
    std::cerr << "download failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// Runs the engine in a child that times only download_to, so starting that process is not in the
// engine's figure; the baseline is timed from here and includes starting curl and openssl. openssl
// belongs to the baseline because the engine's download is judged as fetch plus hash check. The
// second half repeats the child scheme for six files at once and keeps only the memory figure.
void bench_download(const Data& d, int rounds) {
  note("download_ratio: download_to vs curl -o + openssl dgst, 1 GiB");
  const std::string url = d.url + "big.bin";
  const fs::path engine_dest = d.work / "big-engine.bin";
  const fs::path curl_dest = d.work / "big-curl.bin";
  read_through({d.www / "big.bin"});

  std::vector<double> engine, baseline, engine_rss;
  for (int r = 0; r < rounds; ++r) {
    // Both results go first, so no round finds a finished file from the one before or pays for
    // replacing it.
    fs::remove(engine_dest);
    fs::remove(curl_dest);
    warm_up_write(d.work);
    // The program name, the mode and four values make the argc of 6 that main tests for; their
    // order has to match the call to download_one there.
    const ChildResult c = run_checked({self_exe(), "--download-one", url, engine_dest.string(),
                                       std::to_string(BIG_SIZE), d.big.sha256()},
                                      true);
    double seconds = 0, peak = 0;
    // Both numbers must convert. A child that printed less would otherwise leave zeros here and
    // pull the medians down.
    if (std::sscanf(c.out.c_str(), "%lf %lf", &seconds, &peak) != 2) fail("no figures from the download child");
    engine.push_back(seconds);
    engine_rss.push_back(peak);
    if (fs::file_size(engine_dest) != BIG_SIZE) fail("download_to left a file of the wrong size");
    // Frees the engine's 1 GiB before curl writes its own, so the two copies never take up disk
    // space together.
    fs::remove(engine_dest);

    // The same warm-up comes before both timed sides, so the one that runs second does not start
    // from a different state of the disk.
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
  // Memory has no baseline, so that column gets 0 and the median itself stands where the ratio
  // would, to be compared with the target.
  print_row("download_peak_rss_mib", median(engine_rss), 0, median(engine_rss), "<= 32", "MiB");

  note("parallel_peak_rss_mib: peak memory fetching " + std::to_string(PARALLEL_FILES) + " x 128 MiB at once");
  const fs::path many = d.work / "many";
  std::vector<double> many_rss;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(many);
    fs::create_directories(many);
    // Six files of 128 MiB make 768 MiB of bodies against a target of 32 MiB, so holding even one
    // whole file in memory would show at once.
    const ChildResult c = run_checked({self_exe(), "--download-many", d.url + "mid.bin", many.string(),
                                       std::to_string(PARALLEL_SIZE), d.mid.sha256()},
                                      true);
    // The seconds are scanned only to reach the peak behind them and for the note; no row is
    // printed for them.
    double seconds = 0, peak = 0;
    if (std::sscanf(c.out.c_str(), "%lf %lf", &seconds, &peak) != 2) fail("no figures from the download child");
    many_rss.push_back(peak);
    note("round " + std::to_string(r + 1) + ": " + std::to_string(seconds) + " s, peak " + std::to_string(peak) +
         " MiB");
  }
  fs::remove_all(many);
  print_row("parallel_peak_rss_mib", median(many_rss), 0, median(many_rss), "<= 32", "MiB");
}

// ---- 5,000 small files, one connection each ------------------------------------------
void bench_small(const Data& d, int rounds) {
  note("small_files_ratio: check + download_files vs one curl process, 5000 x 4 KiB");
  // Each round gives the engine a folder of stale files to check and repair, while curl fetches
  // the same files into an empty folder without checking anything.
  const fs::path engine_dir = d.work / "small-engine";
  const fs::path curl_dir = d.work / "small-curl";
  const std::string base = d.url + "small/";
  // The header makes the server close after each answer, so curl opens a new connection for each
  // file. In the output name, #1 stands for the current value of the range, so the first file is
  // saved as f0001.bin.
  const std::vector<std::string> curl{"curl", "-s", "-H", "Connection: close",
                                      base + "f[0001-" + std::to_string(SMALL_FILES) + "].bin", "-o",
                                      (curl_dir / "f#1.bin").string()};

  std::vector<double> engine, baseline;
  for (int r = 0; r < rounds; ++r) {
    // A stale folder: every file has the right size and the wrong content.
    fs::remove_all(engine_dir);
    fs::create_directories(engine_dir);
    // Linking avoids copying 5,000 files per round and brings each stale file's link count to 2.
    // Renaming a new file over the link drops it back to 1; writing through it would keep 2 and
    // also change the stale content that later rounds rely on.
    for (const auto& e : d.small_entries) fs::create_hard_link(d.stale_small / e.path(), engine_dir / e.path());
    warm_up_write(d.work);
    const double t0 = now_s();
    // The clock covers the check, building the transfer list and the downloads, since a user waits
    // for all three.
    const DownloadPlan plan = check_folder(engine_dir, d.small_entries);
    std::vector<FileTransfer> transfers;
    for (const auto& e : plan.to_download) transfers.push_back({base + e.path(), engine_dir / e.path(), e});
    download_all(transfers);
    engine.push_back(now_s() - t0);
    // Fewer entries would mean less work was timed than curl is given, so the round would not
    // compare like with like.
    if (plan.to_download.size() != SMALL_FILES) fail("check_folder missed stale small files");
    // download_to must have renamed new files into place, never written through the link.
    if (fs::hard_link_count(d.stale_small / d.small_entries.front().path()) != 1)
      fail("download_to wrote into the existing file instead of replacing it");

    fs::remove_all(curl_dir);
    fs::create_directories(curl_dir);
    warm_up_write(d.work);
    baseline.push_back(run_checked(curl).seconds);
    std::size_t got = 0;
    // Each comparison adds 1 or 0. Without --fail, curl ends with success even when the server
    // answers with an error page, so only files of the exact size count as fetched.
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

// ---- over a 40 ms round trip ---------------------------------------------------------
// Stale copies back in `dir`, as links the run must replace rather than write through.
void reset_stale(const fs::path& stale, const fs::path& dir, const std::vector<ManifestEntry>& entries) {
  // The folder has to be emptied first, as create_hard_link throws if the name exists. Only links
  // are removed, so the content in the stale folder stays for the next round.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& e : entries) fs::create_hard_link(stale / e.path(), dir / e.path());
}

// Check plus download of the stale WAN folder through `proxy`; seconds.
double wan_round(const std::string& base, const fs::path& dir, const std::vector<ManifestEntry>& entries) {
  // Shared by bench_wan and wan_child, so both builds time exactly the same steps. base must end
  // in a slash, because paths are appended to it directly.
  const double t0 = now_s();
  const DownloadPlan plan = check_folder(dir, entries);
  std::vector<FileTransfer> transfers;
  for (const auto& e : plan.to_download) transfers.push_back({base + e.path(), dir / e.path(), e});
  download_all(transfers);
  const double t = now_s() - t0;
  // Tested after the clock has stopped, so it costs the figure nothing.
  if (plan.to_download.size() != entries.size()) fail("check_folder missed stale WAN files");
  return t;
}

// Only the list of files is used. The URLs are built later in wan_round from the proxy's base, so
// the base given to the reader is left empty.
std::vector<ManifestEntry> read_wan_entries(const fs::path& root) {
  std::ifstream in(wan_manifest(root));
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_manifest(body, "").files;
}

// The one-connection build's side of wan_speedup: one round, its seconds on stdout.
int wan_child(const fs::path& root, const std::string& url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    const auto entries = read_wan_entries(root);
    // The child puts a proxy of its own before the same server, built with the same options as the
    // one in bench_wan, so both builds see the same line.
    DelayProxy proxy({port_of(url)});
    // Differs from bench_wan's engine folder, so the child does not touch the parent's files in
    // the work folder.
    const fs::path dir = root / "bench-work" / "wan-one";
    reset_stale(root / "bench-stale-wan", dir, entries);
    // The connection count compiled into this binary follows the seconds, so the parent can tell
    // whether it really started the one-connection build.
    std::printf("%.6f %d\n", wan_round(proxy.base_url() + "bench/wan/", dir, entries), DOWNLOAD_CONNECTIONS);
    fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::cerr << "WAN run failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

void bench_wan(const Data& d, int rounds) {
  note("wan_small_files_ratio: check + download_files vs curl --parallel-max 6, 1000 x 16 KiB, 40 ms round trip");
  // One proxy serves the engine and curl in all rounds, so both sides meet the same delay.
  DelayProxy proxy({port_of(d.url)});
  const std::string base = proxy.base_url() + "bench/wan/";
  const fs::path engine_dir = d.work / "wan-engine";
  const fs::path curl_dir = d.work / "wan-curl";
  // --parallel-immediate: without it curl waits for each connection to learn whether it could
  // multiplex, and fetches these one after another.
  const std::vector<std::string> curl{"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate",
                                      "--parallel-max", "6", "-H", "Connection: close",
                                      base + "f[0001-" + std::to_string(WAN_FILES) + "].bin", "-o",
                                      (curl_dir / "f#1.bin").string()};
  // Unset and empty are treated alike: the other build is not run and the wan_speedup row is left
  // out, while the comparison with curl still takes place.
  const char* one_exe = std::getenv("GF_BENCH_ONE_CONNECTION");
  if (!one_exe || !*one_exe) note("GF_BENCH_ONE_CONNECTION not set: no wan_speedup");

  std::vector<double> engine, baseline, one;
  for (int r = 0; r < rounds; ++r) {
    reset_stale(d.stale_wan, engine_dir, d.wan_entries);
    warm_up_write(d.work, 256 * MIB);
    engine.push_back(wan_round(base, engine_dir, d.wan_entries));
    note("engine " + std::to_string(engine.back()) + " s");
    // The first file stands for the rest: its count is back at 1 only if the link in the engine's
    // folder was replaced.
    if (fs::hard_link_count(d.stale_wan / d.wan_entries.front().path()) != 1)
      fail("the transfers wrote into an existing file instead of replacing it");

    fs::remove_all(curl_dir);
    fs::create_directories(curl_dir);
    warm_up_write(d.work, 256 * MIB);
    baseline.push_back(run_checked(curl).seconds);
    std::size_t got = 0;
    // An error page saved under the right name has another size and is not counted, so the test
    // below catches a partly failed run.
    for (const auto& entry : fs::directory_iterator(curl_dir)) got += entry.file_size() == WAN_SIZE;
    if (got != WAN_FILES) fail("curl fetched " + std::to_string(got) + " WAN files");

    std::string line = "round " + std::to_string(r + 1) + ": engine " + std::to_string(engine.back()) +
                       " s, curl " + std::to_string(baseline.back()) + " s";
    if (one_exe && *one_exe) {
      warm_up_write(d.work, 256 * MIB);
      // The URL passed on already ends in "bench/", which does no harm: wan_child takes only the
      // port from it and adds the path to its own proxy's base.
      const ChildResult c = run_checked({one_exe, "--wan-run", d.root.string(), d.url}, true);
      double seconds = 0;
      int connections = 0;
      // Any count but 1 is refused. Pointing the variable at the ordinary build by mistake would
      // otherwise yield a believable speedup near 1.
      if (std::sscanf(c.out.c_str(), "%lf %d", &seconds, &connections) != 2 || connections != 1)
        fail("the one-connection build gave no figure, or is not built with one connection");
      one.push_back(seconds);
      line += ", one connection " + std::to_string(seconds) + " s";
    }
    note(line);
  }
  fs::remove_all(engine_dir);
  fs::remove_all(curl_dir);
  const double e = median(engine), b = median(baseline);
  print_row("wan_small_files_ratio", e, b, e / b, "<= 1.0", "s");
  // The division is the other way round here, so higher is better: 8 s with one connection against
  // 2 s gives 4, which just meets the target.
  if (!one.empty()) print_row("wan_speedup", median(one), e, median(one) / e, ">= 4", "s");
}

void bench_resume(const Data& d, int rounds) {
  note("resume_saved_ratio: 256 MiB cut at 200 MiB, then resumed vs fetched from zero, 40 ms round trip");
  DelayProxy proxy({port_of(d.url)});
  const std::string url = proxy.base_url() + "bench/resume.bin";
  const fs::path dest = d.work / "resume.bin";
  read_through({d.www / "resume.bin"});

  // The first transfer, cut by the proxy; then the second, from the ".part" or from zero.
  const auto attempt = [&](bool resume) {
    // Both the finished file and the ".part" must go, or the first transfer could start from
    // leftovers of the previous attempt and never reach the cut.
    fs::remove(dest);
    fs::remove(part_path(dest));
    warm_up_write(d.work, 512 * MIB);
    // The clock starts before the cut transfer, so both variants carry its cost and the ratio
    // compares the whole wait, not just the second fetch.
    const double t0 = now_s();
    proxy.cut_next_after(RESUME_CUT);
    try {
      download_to(url, dest, d.resume);
      fail("the proxy did not cut the transfer");
    } catch (const std::runtime_error& e) {
      note(std::string("cut: ") + e.what());
    }
    // A reset drops what the client's socket had not read yet: a few MiB short of the cut.
    const std::uint64_t kept = fs::file_size(part_path(dest));
    // At least 200 - 32 = 168 MiB must have survived: 190 MiB passes, 100 MiB stops the run. With
    // little kept, resuming would have little to save and the ratio would say nothing.
    if (kept + 32 * MIB < RESUME_CUT) fail("the cut transfer kept only " + std::to_string(kept) + " bytes");
    // The only difference between the two variants: without the ".part" the second call has to
    // fetch all 256 MiB again.
    if (!resume) fs::remove(part_path(dest));
    download_to(url, dest, d.resume);
    const double t = now_s() - t0;
    if (fs::file_size(dest) != RESUME_SIZE) fail("the resumed file has the wrong size");
    return t;
  };
  std::vector<double> resumed, from_zero;
  for (int r = 0; r < rounds; ++r) {
    // The variants alternate within a round, so a slow drift of the machine affects both medians
    // alike.
    resumed.push_back(attempt(true));
    from_zero.push_back(attempt(false));
    note("round " + std::to_string(r + 1) + ": resumed " + std::to_string(resumed.back()) + " s, from zero " +
         std::to_string(from_zero.back()) + " s");
  }
  fs::remove(dest);
  const double e = median(resumed), b = median(from_zero);
  print_row("resume_saved_ratio", e, b, e / b, "<= 0.7", "s");
}

}  // namespace

// The child modes are tested before the ordinary arguments. A download child's argc of 6 would be
// refused as too many, and "--wan-run" with its argc of 4 would be taken for ROOT URL ROUNDS.
int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--download-one") {
    return download_one(argv[2], argv[3], std::stoull(argv[4]), argv[5]);
  }
  if (argc == 6 && std::string(argv[1]) == "--download-many") {
    return download_many(argv[2], argv[3], std::stoull(argv[4]), argv[5]);
  }
  if (argc == 4 && std::string(argv[1]) == "--wan-run") {
    std::string url = argv[3];
    return wan_child(argv[2], url);
  }
  if (argc < 3 || argc > 5) {
    std::cerr << "usage: gf_bench ROOT URL [ROUNDS [check,download,small,wan,resume]]   (ROOT/www served at URL)\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path root = fs::absolute(argv[1]);
  std::string url = argv[2];
  // Paths such as "bench/" are appended without a separator, so the slash has to be there.
  if (url.empty() || url.back() != '/') url += '/';
  const int rounds = argc >= 4 ? std::stoi(argv[3]) : 3;
  const std::string only = argc == 5 ? argv[4] : "check,download,small,wan,resume";
  // A plain substring search, so order and separators in the list do not matter. A new benchmark's
  // name must not contain another's or be contained in it, or asking for one would also run the
  // other.
  const auto wanted = [&](const char* name) { return only.find(name) != std::string::npos; };

  try {
    // Takes the same flags as the calls below, so each benchmark that runs finds its data.
    const Data d = generate(root, url, wanted("check"), wanted("download"), wanted("small"), wanted("wan"),
                            wanted("resume"));
    if (wanted("check")) bench_check(d, rounds);
    if (wanted("download")) bench_download(d, rounds);
    if (wanted("small")) bench_small(d, rounds);
    if (wanted("wan")) bench_wan(d, rounds);
    if (wanted("resume")) bench_resume(d, rounds);
    // Removes only the "bench" folder inside ROOT/www, not www itself. Reached only when no
    // benchmark threw, so after an exception the data stays on disk.
    fs::remove_all(d.www);
    fs::remove_all(d.work);
    fs::remove_all(d.stale_small);
    fs::remove_all(d.stale_wan);
    fs::remove(wan_manifest(root));
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
