// Release day with a pre-load against release day without one, from the same nginx through
// a player's line (a 40 ms round trip, 100 Mbit/s):
//   preload_apply_ratio  the run that makes a pre-loaded release live (start to "Patch
//                        complete.") / the same run fetching the files through the line
//                        with no pre-load
// The release: four big files with ten scattered 64 KiB changes each, two new files, and
// the files it leaves unchanged (GF_BENCH_PRELOAD_UNCHANGED_MIB, 4200, in
// GF_BENCH_PRELOAD_FILES, 2,000, three big and the rest small), which the folder's record
// of verified files vouches for, as it does on a player's machine after a run.
//
//   gf_bench_preload ROOT URL [ROUNDS]   ROOT/www is served at URL
//   GF_BENCH_PRELOAD_MIB sets the size of the changed and new files (1024).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "delay_proxy.h"
#include "engine/files/chunk_index.h"
#include "engine/files/digest.h"
#include "engine/run/patch_run.h"
#include "engine/run/preload.h"
#include "state/verified_record.h"

using namespace gf;
using namespace gf::bench;

namespace {

constexpr std::uint64_t MIB = 1ull << 20;
using Json = nlohmann::ordered_json;

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + file.string());
}

// `from` copied to `to` with ten 64 KiB stretches replaced by noise.
void write_changed(const fs::path& from, const fs::path& to, std::uint64_t seed) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const std::uint64_t size = fs::file_size(to);
  std::fstream f(to, std::ios::binary | std::ios::in | std::ios::out);
  std::mt19937_64 g(seed);
  std::string block(64 * 1024, '\0');
  for (int i = 0; i < 10; ++i) {
    for (char& c : block) c = static_cast<char>(g());
    f.seekp(static_cast<std::streamoff>((size / 10) * static_cast<std::uint64_t>(i) + size / 20));
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!f) fail("cannot write " + to.string());
}

struct Release {
  std::vector<std::pair<std::string, fs::path>> files;  // path in the list, file on disk
  std::vector<std::string> unchanged;                   // paths a folder shares with the server's copy
};

// The list of `release`, its files below `client` as named by `base_url`; chunk indexes of
// the big files into `chunks_dir` when given.
std::string list_of(const Release& release, const std::string& version, const std::string& base_url,
                    const fs::path* chunks_dir) {
  Json m = Json::object();
  m["gameVersion"] = version;
  m["baseUrl"] = base_url;
  m["files"] = Json::array();
  int n = 0;
  for (const auto& [path, file] : release.files) {
    Json e = {{"path", path}, {"size", fs::file_size(file)}, {"sha256", sha256_file(file)}};
    if (chunks_dir && fs::file_size(file) >= 8 * MIB) {
      const std::string index = serialize_chunk_index(chunk_file(file));
      const std::string name = "chunks/" + std::to_string(n++) + ".gfci";
      write_text(*chunks_dir / (std::to_string(n - 1) + ".gfci"), index);
      Sha256 h;
      h.update(index.data(), index.size());
      e["chunkIndex"] = {{"path", name}, {"size", index.size()}, {"sha256", h.hex_digest()}};
    }
    m["files"].push_back(e);
  }
  return m.dump(2) + "\n";
}

struct Quiet : RunObserver {
  void status(const std::string& text, const std::string& detail) override {
    if (text == "Patch failed." || text == "Network error.") note(text + " " + detail);
  }
  void progress_range(std::uint64_t) override {}
  void progress(std::uint64_t) override {}
  void latest_version(const VersionLabel&) override {}
  void installed_version(const VersionLabel&) override {}
  void version_recorded() override {}
  void up_to_date() override {}
  void completed() override {}
  void failed(const RunFailure& f) override { note("run failed: " + f.description); }
};

struct NoStatus : StatusSink {
  void status(const std::string&, const std::string&) override {}
};

struct Record : ReleaseRecord {
  std::uint64_t kept_serial() const override { return 0; }
  void keep_serial(std::uint64_t) override {}
  void record_installed_version(const Json&) override {}
};

void reset_game(const Release& live, const fs::path& game) {
  fs::remove_all(game);
  for (const auto& [path, file] : live.files) {
    fs::create_directories((game / path).parent_path());
    // The unchanged files are only ever read: a second name spares copying gigabytes.
    if (std::find(live.unchanged.begin(), live.unchanged.end(), path) != live.unchanged.end())
      fs::create_hard_link(file, game / path);
    else
      fs::copy_file(file, game / path);
  }
}

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

double timed_run(const RunRequest& request) {
  Quiet view;
  const double t0 = now_s();
  const RunEnding ending = run_patch(request, view);
  const double t = now_s() - t0;
  if (ending != RunEnding::Completed) fail("the release-day run did not complete");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: gf_bench_preload ROOT URL [ROUNDS]   (ROOT/www served at URL)\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path root = fs::absolute(argv[1]);
  std::string url = argv[2];
  if (url.back() != '/') url += '/';
  const int rounds = argc == 4 ? std::stoi(argv[3]) : 3;
  const char* mib_env = std::getenv("GF_BENCH_PRELOAD_MIB");
  const std::uint64_t size = (mib_env ? std::stoull(mib_env) : 1024) * MIB;

  try {
    const fs::path site = root / "www" / "pl";
    const fs::path work = root / "preload";
    fs::create_directories(site);
    note("preload: writing a " + std::to_string(size / MIB) + " MiB release and the one before it");
    Release live, next;
    live.files.push_back({"gh.exe", site / "live/gh.exe"});
    write_random_file(site / "live/gh.exe", 64 * 1024, 1);
    next.files.push_back({"gh.exe", site / "next/client/gh.exe"});
    write_changed(site / "live/gh.exe", site / "next/client/gh.exe", 2);
    const std::uint64_t big = size * 15 / 64;  // four of them: 15/16 of the release
    for (int i = 0; i < 4; ++i) {
      const std::string path = "data/big" + std::to_string(i) + ".pak";
      write_random_file(site / "live" / path, big, 10 + static_cast<std::uint64_t>(i));
      write_changed(site / "live" / path, site / "next/client" / path, 20 + static_cast<std::uint64_t>(i));
      live.files.push_back({path, site / "live" / path});
      next.files.push_back({path, site / "next/client" / path});
    }
    for (int i = 0; i < 2; ++i) {
      const std::string path = "data/new" + std::to_string(i) + ".pak";
      write_random_file(site / "next/client" / path, size / 32, 30 + static_cast<std::uint64_t>(i));
      next.files.push_back({path, site / "next/client" / path});
    }
    const std::uint64_t unchanged_bytes = env_or("GF_BENCH_PRELOAD_UNCHANGED_MIB", 4200) * MIB;
    const std::uint64_t unchanged_files = env_or("GF_BENCH_PRELOAD_FILES", 2000);
    note("preload: writing " + std::to_string(unchanged_bytes / MIB) + " MiB of unchanged files");
    const std::uint64_t small = 48 * 1024;
    for (std::uint64_t i = 0; i < unchanged_files; ++i) {
      const std::string path = i < 3 ? "data/same" + std::to_string(i) + ".pak"
                                     : "data/" + std::to_string(i % 40) + "/same" + std::to_string(i) + ".bin";
      const std::uint64_t bytes = i < 3 ? (unchanged_bytes - (unchanged_files - 3) * small) / 3 : small;
      write_random_file(site / "live" / path, bytes, 1000 + i);
      fs::create_directories((site / "next/client" / path).parent_path());
      fs::create_hard_link(site / "live" / path, site / "next/client" / path);
      live.files.push_back({path, site / "live" / path});
      next.files.push_back({path, site / "next/client" / path});
      live.unchanged.push_back(path);
    }
    const std::string live_list = list_of(live, "1.4", "live/", nullptr);
    const fs::path next_chunks = site / "next/chunks";
    const std::string next_list = list_of(next, "1.5", "client/", &next_chunks);
    // On the day the same files go live where they lie.
    const std::string day_list = list_of(next, "1.5", "next/client/", nullptr);

    DelayProxy::Options line;
    line.upstream_port = port_of(url);
    line.bits_per_second = 100'000'000;
    DelayProxy proxy(line);

    const fs::path game = work / "game";
    RunRequest request;
    request.target = game;
    request.record = std::make_shared<Record>();
    request.manifest_keys = {};
    request.server_base = proxy.base_url() + "pl/";
    request.verified = std::make_shared<VerifiedRecordFile>(work / "appdata" / "GlenFallowPatcher" / "settings.json");

    // A player's folder after a run: its record vouches for every file. The files' times
    // first lie behind the moment the record is taken.
    const auto record_folder = [&](const RunRequest& direct) {
      write_text(site / "manifest.json", live_list);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Quiet quiet;
      if (run_patch(direct, quiet) != RunEnding::UpToDate) fail("the folder is not current before the day");
    };
    std::vector<double> apply_t, fetch_t;
    for (int r = 0; r < rounds; ++r) {
      note("preload: round " + std::to_string(r + 1));
      // The days before: the folder current with 1.4, 1.5 pre-loaded (straight from nginx).
      reset_game(live, game);
      write_text(site / "next/manifest.json", next_list);
      RunRequest before = request;
      before.server_base = url + "pl/";
      record_folder(before);
      NoStatus quiet;
      const PreloadOutcome pre = run_preload(before, std::make_shared<Record>(), quiet);
      if (pre.ending != PreloadEnding::Preloaded) fail("pre-load: " + pre.message);

      // The day: 1.5 goes live.
      write_text(site / "manifest.json", day_list);
      apply_t.push_back(timed_run(request));

      // The same day without a pre-load: every changed file over the line.
      reset_game(live, game);
      record_folder(before);
      write_text(site / "manifest.json", day_list);
      RunRequest whole = request;
      whole.deltas = false;
      fetch_t.push_back(timed_run(whole));
      note("preload: applied in " + std::to_string(apply_t.back()) + " s, fetched in " +
           std::to_string(fetch_t.back()) + " s");
    }
    const double a = median(apply_t), f = median(fetch_t);
    print_row("preload_apply_ratio", a, f, a / f, "<= 0.05", "s");
    fs::remove_all(work);
    fs::remove_all(site);
  } catch (const std::exception& ex) {
    fail(ex.what());
  }
  return 0;
}
