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
#include <iterator>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/constants.h"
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

// The player's game folder and settings, laid out as release 1.0 with the player's own
// files before each series of kills.
struct Installed {
  fs::path game, settings;
  json old_record, new_record;

  Installed(const fs::path& work, const fs::path& appdata)
      : game(work / "GlenFallow"), settings(appdata / "GlenFallowPatcher" / "settings.json") {
    const std::string install_dir = path_to_utf8(game_folder_from_text(game));
    old_record = {{"install_dir", install_dir}, {"installed_version", "1.0"}};
    new_record = {{"install_dir", install_dir}, {"installed_version", "2.0"}};
  }
  void reset(const Releases& rel) const {
    fs::remove_all(game);
    lay_out(game, rel.old_client);
    lay_out(game, PLAYER);
    fs::create_directories(settings.parent_path());
    write_file(settings, old_record.dump(2));
  }
};

// After `kill` (its description): each listed file holds its old bytes or its new ones...
void expect_old_or_new(const Files& now, const Releases& rel, const std::string& kill, Tally& tally) {
  for (const auto& [path, fresh] : rel.new_client) {
    if (PLAYER.count(path)) continue;
    const auto it = now.find(path);
    const auto old = rel.old_client.find(path);
    const bool as_old = old == rel.old_client.end() ? it == now.end() : it != now.end() && it->second == old->second;
    const bool as_new = it != now.end() && it->second == fresh;
    if (!as_old && !as_new) {
      ++tally.inconsistent;
      ADD_FAILURE() << kill << ": " << path << " holds neither its old nor its new bytes";
    }
  }
}

// ...the player's files are untouched...
void expect_player_files_kept(const Files& now, const std::string& kill, Tally& tally) {
  for (const auto& [path, content] : PLAYER) {
    const auto it = now.find(path);
    if (it == now.end() || it->second != content) {
      ++tally.lost;
      ADD_FAILURE() << kill << ": the player's " << path << " changed";
    }
  }
}

// ...and the settings file holds the old record or the new one.
void expect_old_or_new_record(const Installed& at, const std::string& kill, Tally& tally) {
  const json record = json::parse(read_file(at.settings), nullptr, false);
  if (record != at.old_record && record != at.new_record) {
    ++tally.inconsistent;
    ADD_FAILURE() << kill << ": settings.json holds " << read_file(at.settings);
  }
}

// The served manifest lists the publisher's files in the player's locations, which are
// never delivered; the folder must verify against the release without them.
void expect_release_verifies(const Releases& rel, const fs::path& work, const fs::path& game) {
  Files deliverable = rel.new_client;
  for (const auto& [path, content] : PLAYER) deliverable.erase(path);
  publish(work / "verify", deliverable, "2.0");
  const ToolRun verified = gfmanifest({"verify", (work / "verify" / "manifest.json").string(), game.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST(KillAnyMoment, Series) {
  const long kills = env_number("GF_KILLS", 30);
  const auto seed = static_cast<unsigned>(env_number("GF_KILL_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::cout << "kill series: " << kills << " kills, seed " << seed << " (GF_KILL_SEED)" << std::endl;
  std::mt19937 rng(seed);

  TempDir site, appdata, work;
  Releases rel = make_releases(rng);
  publish(site.path(), rel.new_client, "2.0");
  NginxServer nginx(site.path());

  const Installed at(work.path(), appdata.path());
  const fs::path& game = at.game;
  const auto reset = [&] { at.reset(rel); };
  const std::vector<std::string> args = {"--server", nginx.base_url(), game.string()};
  const auto run = [&] { return run_cli(args, appdata.path()); };

  // One whole run sets the scale of the delays.
  reset();
  const auto t0 = Clock::now();
  const CliRun whole = run();
  const double run_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  std::cout << "one whole run: " << static_cast<long>(run_ms) << " ms" << std::endl;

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
    const std::string kill = "kill " + std::to_string(k + 1);
    expect_player_files_kept(now, kill, tally);
    expect_old_or_new(now, rel, kill, tally);
    expect_old_or_new_record(at, kill, tally);
  }

  const CliRun last = run();
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  expect_release_verifies(rel, work.path(), game);
  EXPECT_EQ(json::parse(read_file(at.settings), nullptr, false), at.new_record);
  std::cout << "kills that left a .part file: " << tally.mid_write << ", runs that ended before their kill: "
            << tally.finished << std::endl;
  std::cout << "kills " << tally.kills << ", inconsistent files " << tally.inconsistent << ", lost player files "
            << tally.lost << std::endl;
}


// The same kills over the pre-load and the release day. Each round pre-loads the next
// release (2.0 in next/ beside live 1.0) and is killed at a random moment, then runs the
// day's patch against 2.0 live and is killed again. After a pre-load kill the game's files
// are all as they were and whatever sits in the pre-load folder (".part" files aside) is
// the next release's file; after a day kill each listed file holds its old bytes or its new
// ones; the player's files never change. Then one day without a kill completes and verifies.
//
// GF_PRELOAD_KILLS (20) kills, half of each; GF_KILL_SEED as above.
TEST(KillAnyMoment, PreloadAndGoLive) {
  const long kills = env_number("GF_PRELOAD_KILLS", 20);
  const auto seed = static_cast<unsigned>(env_number("GF_KILL_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::cout << "pre-load kill series: " << kills << " kills, seed " << seed << " (GF_KILL_SEED)" << std::endl;
  std::mt19937 rng(seed);

  TempDir before_day, on_day, appdata, work;
  Releases rel = make_releases(rng);
  publish(before_day.path(), rel.old_client, "1.0");
  publish(before_day.path() / "next", rel.new_client, "2.0");
  publish(on_day.path(), rel.new_client, "2.0");
  NginxServer early(before_day.path());
  NginxServer live(on_day.path());

  const Installed at(work.path(), appdata.path());
  const fs::path& game = at.game;
  const fs::path preload = game / "patcher-preload";
  const auto reset = [&] { at.reset(rel); };
  const std::vector<std::string> preload_args = {"--server", early.base_url(), "--preload", game.string()};
  const std::vector<std::string> day_args = {"--server", live.base_url(), game.string()};
  const auto timed = [&](const std::vector<std::string>& args) {
    const auto t0 = Clock::now();
    const CliRun r = run_cli(args, appdata.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  reset();
  const double preload_ms = timed(preload_args);
  const double day_ms = timed(day_args);
  std::cout << "one whole pre-load: " << static_cast<long>(preload_ms) << " ms, its day: " << static_cast<long>(day_ms)
            << " ms" << std::endl;

  Tally tally;
  const auto kill_after = [&](const std::vector<std::string>& args, double scale_ms) {
    std::uniform_real_distribution<double> delay(0.0, scale_ms * 1.1);
    const pid_t pid = start_cli(args, appdata.path(), work / "out", work / "err");
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delay(rng) * 1000)));
    ::kill(pid, SIGKILL);
    ++tally.kills;
    const bool finished = wait_for(pid) == 0;
    tally.finished += finished;
    return finished;
  };

  bool complete = true;
  for (long k = 0; k + 1 < kills; k += 2) {
    if (complete) reset();
    // Before the day: nothing of the game changes, and what waits is the next release's.
    const auto game_files = [&] {
      Files files = tree(game);
      for (auto it = files.begin(); it != files.end();)
        // The run's lock file may outlive a killed run (the next one takes it over).
        it = it->first.rfind("patcher-preload/", 0) == 0 || it->first == RUN_LOCK_FILE ? files.erase(it)
                                                                                        : std::next(it);
      return files;
    };
    const Files game_before = game_files();
    kill_after(preload_args, preload_ms);
    Files now = game_files();
    if (now != game_before) {
      ++tally.inconsistent;
      std::string which;
      for (const auto& [path, content] : now)
        if (!game_before.count(path) || game_before.at(path) != content) which += " " + path;
      for (const auto& [path, content] : game_before)
        if (!now.count(path)) which += " -" + path;
      ADD_FAILURE() << "pre-load kill " << k + 1 << ": files of the game changed:" << which;
    }
    if (fs::exists(preload))
      for (const auto& [path, content] : tree(preload)) {
        const auto it = rel.new_client.find(path);
        if (it == rel.new_client.end() || it->second != content) {
          ++tally.inconsistent;
          ADD_FAILURE() << "pre-load kill " << k + 1 << ": patcher-preload/" << path << " is not the next release's";
        }
      }
    expect_player_files_kept(tree(game), "pre-load kill " + std::to_string(k + 1), tally);

    // The day: each listed file old or new, the settings old or new.
    complete = kill_after(day_args, day_ms);
    now = tree(game);
    const std::string kill = "day kill " + std::to_string(k + 2);
    expect_old_or_new(now, rel, kill, tally);
    expect_player_files_kept(now, kill, tally);
    expect_old_or_new_record(at, kill, tally);
  }

  const CliRun last = run_cli(day_args, appdata.path());
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  expect_release_verifies(rel, work.path(), game);
  std::cout << "kills " << tally.kills << ", inconsistent files " << tally.inconsistent << ", lost player files "
            << tally.lost << ", runs that ended before their kill " << tally.finished << std::endl;
}

}  // namespace
}  // namespace gf::test
