// Release day behind a CDN: nginx as the origin, nginx as a caching edge in front of it that
// still holds the previous release, and the release changed in place at the origin.

#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/net/http.h"
#include "engine/run/patch_run.h"
#include "state/settings_record.h"
#include "support/gfmanifest_runner.h"
#include "support/nginx_server.h"
#include "support/run_fixture.h"
#include "support/run_recorder.h"
#include "support/temp_dir.h"

namespace gf::test {
namespace {

using Files = std::map<std::string, std::string>;

// A pack big enough for a chunk index (published with a low threshold), changed in a few
// places from release to release, so its update goes by ranges of its URL.
std::string pack(char version) {
  std::string p;
  for (int i = 0; p.size() < 1024 * 1024; ++i) p += "chunk " + std::to_string(i * 7919 % 104729) + " of the pack\n";
  for (std::size_t at : {100000u, 500000u, 900000u}) p.replace(at, 20, std::string(20, version));
  return p;
}

Files release(char version) {
  return {{"gh.exe", std::string("gh.exe of release ") + version},
          {"data/font0.png", std::string(40000, version)},
          {"data/sound.bank", "the same sounds in every release"},
          {"data/big.pak", pack(version)}};
}

// gfmanifest publish, as a publisher runs it: the release replaces the last one in place,
// every file at the URL it had.
void publish(const fs::path& client, const fs::path& web, char version) {
  fs::remove_all(client);
  for (const auto& [path, content] : release(version)) write_file(client / path, content);
  const ToolRun p = gfmanifest({"publish", client.string(), web.string(), "--game-version", std::string(1, version),
                                "--chunk-index-min", "65536"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
}

RunEnding patch(const fs::path& game, const std::string& servers, const fs::path& appdata, RunRecorder& view) {
  RunRequest request;
  request.target = game;
  request.server_base = servers;
  request.record = settings_record(appdata / "settings.json");
  request.manifest_timeout = 10;
  request.download_timeout = 10;
  request.retry.retries = 0;
  request.manifest_keys = {};
  return run_patch(request, view, {});
}

// A player's folder of an old release, without the file every release has alike, the
// player's own file beside it.
Files old_folder(const fs::path& game) {
  Files before = release('0');
  before.erase("data/sound.bank");
  before["Macros/mine.mac"] = "/cast Heal";
  for (const auto& [path, content] : before) write_file(game / path, content);
  return before;
}

// Release 1 through `edge`, which keeps it: a player who patched then, and every file asked
// for once more without a query, as patchers that sent none asked for them.
void warm(const std::string& edge) {
  TempDir game, appdata;
  old_folder(game.path());
  RunRecorder view;
  ASSERT_EQ(patch(game.path(), edge, appdata.path(), view), RunEnding::Completed);
  for (const auto& [path, content] : release('1')) EXPECT_EQ(fetch_url(edge + "client/" + path, 10), content);
}

std::size_t count(const std::vector<std::string>& log, const std::string& piece) {
  return std::count_if(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

// The edge keyed on the full URL, as nginx and most CDNs are by default: release 2 changed
// in place behind it while it holds release 1 patches in one run, changed files fresh from
// the origin, the unchanged one from the cache.
TEST(BehindACdn, AReleaseChangedInPlaceBehindAWarmEdgePatchesInOneRun) {
  TempDir dir;
  publish(dir / "client", dir / "web", '1');
  NginxServer origin(dir / "web");
  const auto edge = caching_edge(origin.base_url(), EdgeKey::FullUrl);
  warm(edge->base_url());
  publish(dir / "client", dir / "web", '2');

  TempDir game, appdata;
  old_folder(game.path());
  RunRecorder view;
  const RunEnding ending = patch(game.path(), edge->base_url(), appdata.path(), view);
  ASSERT_EQ(ending, RunEnding::Completed) << (view.failures.empty() ? "" : view.failures[0].failure.message);
  Files want = release('2');
  want["Macros/mine.mac"] = "/cast Heal";
  EXPECT_EQ(tree(game.path()), want);

  const std::vector<std::string> log = edge->access_log();
  auto url = [](const std::string& path) { return "/client/" + path + "?sha256=" + sha256_hex(release('2').at(path)); };
  EXPECT_GE(count(log, "200 HIT " + url("data/sound.bank")), 1u) << "the unchanged file comes from the cache";
  for (const std::string path : {"gh.exe", "data/font0.png", "data/big.pak"}) {
    const auto first =
        std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(url(path)); });
    ASSERT_NE(first, log.end()) << path;
    EXPECT_NE(first->find(" MISS "), std::string::npos) << *first << ": release 2's file is new to the edge";
  }
  EXPECT_GE(count(log, "206 "), 1u) << "the pack came by ranges through the edge";
}

// An edge set to ignore query strings hands out release 1 under release 2's URLs. The file
// is asked from the next base, as a failed transfer would be; where every base sends the
// old copy the run fails saying so, and nothing of release 1 is installed.
TEST(BehindACdn, AnEdgeThatIgnoresTheQueryFailsOrTheNextBaseServes) {
  struct Case {
    const char* name;
    bool second_is_origin;  // else another such edge
  };
  for (const Case& c : {Case{"two stale edges: fails", false}, Case{"the mirror is the origin: completes", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    publish(dir / "client", dir / "web", '1');
    NginxServer origin(dir / "web");
    const auto first = caching_edge(origin.base_url(), EdgeKey::PathOnly);
    const auto second = caching_edge(origin.base_url(), EdgeKey::PathOnly);
    warm(first->base_url());
    warm(second->base_url());
    publish(dir / "client", dir / "web", '2');

    TempDir game, appdata;
    const Files before = old_folder(game.path());
    RunRecorder view;
    const std::string servers = first->base_url() + ";" + (c.second_is_origin ? origin.base_url() : second->base_url());
    const RunEnding ending = patch(game.path(), servers, appdata.path(), view);

    const Files after = tree(game.path());
    const Files stale = release('1'), fresh = release('2');
    for (const auto& [path, content] : after) {
      SCOPED_TRACE(path);
      if (!fresh.count(path)) continue;  // the player's own, and transfers cut short (".part")
      EXPECT_TRUE((before.count(path) && content == before.at(path)) || content == fresh.at(path))
          << "neither the old file nor the new one";
      EXPECT_TRUE(content != stale.at(path) || content == fresh.at(path));
    }
    EXPECT_GE(count(first->access_log(), "/client/data/big.pak?sha256="), 1u);
    if (c.second_is_origin) {
      ASSERT_EQ(ending, RunEnding::Completed) << (view.failures.empty() ? "" : view.failures[0].failure.message);
      Files want = fresh;
      want["Macros/mine.mac"] = "/cast Heal";
      EXPECT_EQ(after, want);
      continue;
    }
    ASSERT_EQ(ending, RunEnding::Failed);
    ASSERT_EQ(view.failures.size(), 1u);
    const RunFailure& f = view.failures[0].failure;
    EXPECT_EQ(f.title, "Patch failed");
    EXPECT_EQ(f.message.rfind("The patch server sent an out-of-date copy of " + game.path().string() + "/", 0), 0u)
        << f.message;
    EXPECT_NE(f.message.find("A cache on the way may still hold the previous release: try again in a few minutes."),
              std::string::npos)
        << f.message;
    EXPECT_EQ(view.statuses.back(), StatusPair("Patch failed.", f.description));
    EXPECT_GE(count(second->access_log(), "/client/data/"), 1u) << "the next base was asked";
  }
}

// A server that refuses any query on its files (403, as some firewalls do) is asked without
// it for the rest of the run, and the support log says so; a 404 there without a query
// still moves the file to the next base, which is asked with it.
TEST(BehindACdn, AServerThatRefusesTheQueryIsAskedWithoutIt) {
  TempDir dir;
  for (const auto& [path, content] : release('2')) {
    write_file(dir / "full" / "client" / path, content);
    if (path != "gh.exe") write_file(dir / "partial" / "client" / path, content);
  }
  std::vector<ServedFile> files;
  for (const auto& [path, content] : release('2')) files.push_back({path, content});
  const std::string list = manifest_body(files, json("2"));
  write_file(dir / "full" / "manifest.json", list);
  write_file(dir / "partial" / "manifest.json", list);
  NginxServer primary(dir / "partial", std::nullopt, "    location / { if ($args) { return 403; } }\n");
  NginxServer mirror(dir / "full");

  TempDir game, appdata;
  write_file(game / "gh.exe", "gh.exe of release 0");
  RunRequest request;
  request.target = game.path();
  request.server_base = primary.base_url() + ";" + mirror.base_url();
  request.record = settings_record(appdata / "settings.json");
  request.connections = 1;  // one file after another: the servers' logs in plan order
  request.deltas = false;
  request.manifest_keys = {};
  RunRecorder view;
  ASSERT_EQ(run_patch(request, view, {}), RunEnding::Completed)
      << (view.failures.empty() ? "" : view.failures[0].failure.message);
  EXPECT_EQ(tree(game.path()), release('2'));

  auto query = [](const std::string& path) { return "?sha256=" + sha256_hex(release('2').at(path)); };
  EXPECT_EQ(primary.access_log(), (std::vector<std::string>{
                                      "200 - /manifest.json",
                                      "403 - /client/data/big.pak" + query("data/big.pak"),
                                      "200 - /client/data/big.pak",
                                      "200 - /client/data/font0.png",
                                      "200 - /client/data/sound.bank",
                                      "404 - /client/gh.exe",
                                  }));
  EXPECT_EQ(mirror.access_log(), (std::vector<std::string>{"200 - /client/gh.exe" + query("gh.exe")}));
  std::size_t told = 0;
  for (const auto& [text, detail] : view.statuses)
    told += detail.find(primary.base_url().substr(0, primary.base_url().size() - 1) +
                        " refuses file URLs with a query: asking it without") != std::string::npos;
  EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace gf::test

#endif
