// The console patcher killed (SIGKILL) at random moments against nginx: after every kill
// each listed file holds exactly its old bytes or its new ones, the player's files are
// untouched and the settings file holds the old record or the new one. Then one run
// without a kill completes and the folder verifies.
//
// GF_KILLS (30) kills, GF_KILL_SEED (random, printed) for the delays; scripts/soak runs
// a long series. The last line printed: "kills N, inconsistent files M, lost player files K".

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/utf8_path.h"
#include "faults/faults_support.h"
#include "state/game_folder.h"
#include "state/settings.h"
#include "support/cli_runner.h"
#include "support/nginx_server.h"

namespace gf::test {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// A release of a few hundred files, most small, some of several MiB so that kills land
// mid-write; the next one changes most of them (some keeping their size, the biggest in a
// few places only, so that they travel by delta), drops a few and adds a few. Both list files in the player's locations, which must never be delivered.
struct Releases {
  Files old_client, new_client;
};

Releases make_releases(std::mt19937& rng) {
  Releases r;
  std::uniform_int_distribution<std::size_t> small(0, 48 * KiB);
  for (int i = 0; i < 240; ++i) {
    const bool big = i % 24 == 0;
    const std::string path = (big ? "data/packs/p" : "data/d" + std::to_string(i % 7) + "/f") + std::to_string(i) +
                             (big ? ".pak" : ".dat");
    const std::size_t size = big ? 2 * MiB + (i / 24) * 700 * KiB : small(rng);
    const auto seed = static_cast<std::uint32_t>(i);
    if (i % 10 != 9) r.old_client[path] = noise(size, seed);       // 1 in 10 is new
    if (i % 10 == 8) continue;                                     // 1 in 10 is dropped
    if (i % 5 == 0) r.new_client[path] = r.old_client.count(path) ? r.old_client[path] : noise(size, seed);
    else if (big && r.old_client.count(path) && size >= 4 * MiB) {
      // Changed in a few places: published with a chunk index, patched by delta.
      std::string s = r.old_client[path];
      s.replace(s.size() / 3, 5000, noise(5000, seed + 300000));
      s.insert(s.size() / 2, noise(3000, seed + 400000));
      r.new_client[path] = s;
    } else if (i % 5 == 1) r.new_client[path] = noise(size, seed + 100000);  // same size, other bytes
    else r.new_client[path] = noise(size + 1 + i, seed + 200000);
  }
  r.old_client["gh.exe"] = noise(300 * KiB, 7);
  r.new_client["gh.exe"] = noise(310 * KiB, 8);
  r.new_client["Macros/default.mac"] = "the publisher's default macro";
  r.new_client["Config/ArcanePref.cfg"] = "the publisher's defaults";
  return r;
}

const Files PLAYER = {{"Macros/default.mac", "the player's own macro"},
                      {"Macros/fight.mac", "/cast fireball"},
                      {"Config/ArcanePref.cfg", "volume=2"},
                      {"userOptions/keys.ini", "jump=space"},
                      {"settingsV5.cfg", "gamma=1.2"},
                      {"screenshots/s1.png", "not listed anywhere"}};

struct Tally {
  long kills = 0, inconsistent = 0, lost = 0;
  long mid_write = 0;  // kills that left a ".part" file: the run was writing
  long finished = 0;   // runs that ended before their kill
};

TEST(KillAnyMoment, Series) {
  const long kills = env_number("GF_KILLS", 30);
  const auto seed = static_cast<unsigned>(env_number("GF_KILL_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::cout << "kill series: " << kills << " kills, seed " << seed << " (GF_KILL_SEED)" << std::endl;
  std::mt19937 rng(seed);

  TempDir site, appdata, work;
  Releases rel = make_releases(rng);
  publish(site.path(), rel.new_client, "2.0");
  NginxServer nginx(site.path());

  const fs::path game = work / "GlenFallow";
  const fs::path settings = appdata / "GlenFallowPatcher" / "settings.json";
  const std::string install_dir = path_to_utf8(game_folder_from_text(game));
  json old_record = {{"install_dir", install_dir}, {"installed_version", "1.0"}};
  json new_record = {{"install_dir", install_dir}, {"installed_version", "2.0"}};
  const auto reset = [&] {
    fs::remove_all(game);
    lay_out(game, rel.old_client);
    lay_out(game, PLAYER);
    fs::create_directories(settings.parent_path());
    write_file(settings, old_record.dump(2));
  };
  const std::vector<std::string> args = {"--server", nginx.base_url(), game.string()};
  const auto run = [&] { return run_cli(args, appdata.path()); };

  // One whole run sets the scale of the delays.
  reset();
  const auto t0 = Clock::now();
  const CliRun whole = run();
  const double run_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  std::cout << "one whole run: " << static_cast<long>(run_ms) << " ms" << std::endl;

  std::set<std::string> listed;
  for (const auto& [path, content] : rel.new_client) listed.insert(path);
  Tally tally;
  std::uniform_real_distribution<double> delay(0.0, run_ms * 1.1);
  bool complete = true;  // the folder holds the new release: start again from the old one
  for (long k = 0; k < kills; ++k) {
    if (complete) reset();
    const pid_t pid = start_cli(args, appdata.path(), work / "out", work / "err");
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delay(rng) * 1000)));
    ::kill(pid, SIGKILL);
    complete = wait_for(pid) == 0;  // finished before the kill
    ++tally.kills;
    tally.finished += complete;

    const Files now = tree(game);
    for (const auto& e : fs::recursive_directory_iterator(game))
      if (e.path().extension() == ".part") {
        ++tally.mid_write;
        break;
      }
    for (const auto& [path, content] : PLAYER) {
      const auto it = now.find(path);
      if (it == now.end() || it->second != content) {
        ++tally.lost;
        ADD_FAILURE() << "kill " << k + 1 << ": the player's " << path << " changed";
      }
    }
    for (const std::string& path : listed) {
      if (PLAYER.count(path)) continue;
      const auto it = now.find(path);
      const auto old = rel.old_client.find(path);
      const bool as_old = old == rel.old_client.end() ? it == now.end() : it != now.end() && it->second == old->second;
      const bool as_new = it != now.end() && it->second == rel.new_client.at(path);
      if (!as_old && !as_new) {
        ++tally.inconsistent;
        ADD_FAILURE() << "kill " << k + 1 << ": " << path << " holds neither its old nor its new bytes";
      }
    }
    const json record = json::parse(read_file(settings), nullptr, false);
    if (record != old_record && record != new_record) {
      ++tally.inconsistent;
      ADD_FAILURE() << "kill " << k + 1 << ": settings.json holds " << read_file(settings);
    }
  }

  const CliRun last = run();
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  // The served manifest lists the publisher's files in the player's locations, which are
  // never delivered; the release without them must verify.
  Files deliverable = rel.new_client;
  for (const auto& [path, content] : PLAYER) deliverable.erase(path);
  publish(work / "verify", deliverable, "2.0");
  const ToolRun verified = gfmanifest({"verify", (work / "verify" / "manifest.json").string(), game.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(json::parse(read_file(settings), nullptr, false), new_record);
  std::cout << "kills that left a .part file: " << tally.mid_write << ", runs that ended before their kill: "
            << tally.finished << std::endl;
  std::cout << "kills " << tally.kills << ", inconsistent files " << tally.inconsistent << ", lost player files "
            << tally.lost << std::endl;
}

}  // namespace
}  // namespace gf::test
