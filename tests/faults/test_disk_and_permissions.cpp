// The console patcher on a disk that is too small or fills up during the run, and on a
// folder it may not write: the run fails with the system's reason, naming the place, and
// the player's files stay as they were.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "faults/faults_support.h"
#include "support/cli_runner.h"
#include "support/mounts.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

struct Place {
  TempDir site, appdata;
  TestServer server;
  Place() { server.serve_directory("/", site.path().string()); }
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.rfind("/client/", 0) == 0;
    return n;
  }
};

const Files PLAYER = {{"Macros/fight.mac", "/cast fireball"}, {"Config/ArcanePref.cfg", "mine"}};

TEST(DiskFull, TooSmallForThePatchFailsBeforeAnything) {
  TempDir tmp;
  const TmpfsMount disk(tmp / "games", 8 * MiB);
  const fs::path game = disk.path() / "GlenFallow";
  Files old = {{"gh.exe", "old exe"}};
  old.insert(PLAYER.begin(), PLAYER.end());
  lay_out(game, old);
  Place p;
  publish(p.site.path(), {{"gh.exe", noise(1000, 1)}, {"data/a.pak", noise(5 * MiB, 2)},
                          {"data/b.pak", noise(5 * MiB + 1, 3)}}, "2");

  const CliRun r = run_cli({"--server", p.server.base_url(), game.string()}, p.appdata.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Not enough free space for the patch: it needs 11 MB, 7 MB are free on " +
                       fs::canonical(disk.path()).string() + "."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(p.file_requests(), 0u);
  EXPECT_EQ(tree(game), old);
  for (const auto& e : fs::recursive_directory_iterator(game)) EXPECT_NE(e.path().extension(), ".part");
}

// Another program fills the disk while the second of three files downloads.
TEST(DiskFull, FillingUpDuringTheRunFailsCleanly) {
  TempDir tmp;
  const TmpfsMount disk(tmp / "games", 12 * MiB);
  const fs::path game = disk.path() / "GlenFallow";
  Files old = {{"gh.exe", "old exe"}, {"a.pak", "old a"}, {"b.pak", "old b"}, {"c.pak", "old c"}};
  old.insert(PLAYER.begin(), PLAYER.end());
  lay_out(game, old);
  Place p;
  const Files release = {{"gh.exe", "old exe"}, {"a.pak", noise(3 * MiB, 1)}, {"b.pak", noise(3 * MiB, 2)},
                         {"c.pak", noise(3 * MiB, 3)}};
  publish(p.site.path(), release, "2");
  p.server.route("/client/b.pak", [&](const Request&) {
    fill_disk(disk.path(), MiB);
    return Response::ok(release.at("b.pak"));
  });

  const CliRun r = run_cli({"--server", p.server.base_url(), game.string()}, p.appdata.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Several files download at once: whichever write meets the full disk first is named.
  EXPECT_NE(r.err.find(".pak.part: No space left on device"), std::string::npos) << r.err;
  fs::remove(disk.path() / "filler");
  // Each file holds its old bytes or, when it was replaced before the disk filled up, its
  // new ones; the player's files are as they were.
  const Files after = tree(game);
  for (const auto& [path, content] : old) {
    const auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    const bool is_old = it->second == content;
    const bool is_new = release.count(path) && it->second == release.at(path);
    EXPECT_TRUE(is_old || is_new) << path;
    if (!release.count(path)) {
      EXPECT_TRUE(is_old) << path;
    }
  }
  EXPECT_EQ(after.at("b.pak"), "old b");  // its request is what filled the disk
}

// As an unprivileged user, on a folder owned by someone else: the run fails naming the
// folder, and nothing is lost.
TEST(Unwritable, FolderOfAnotherUser) {
  TempDir tmp;
  const fs::path game = tmp / "GlenFallow";
  Files old = {{"gh.exe", "old exe"}, {"data/a.pak", "old a"}};
  old.insert(PLAYER.begin(), PLAYER.end());
  lay_out(game, old);
  Place p;
  fs::permissions(p.appdata.path(), fs::perms::all);  // nobody keeps its settings here
  publish(p.site.path(), {{"gh.exe", "new exe"}, {"data/a.pak", "new a"}}, "2");

  const CliRun r = run_cli({"--server", p.server.base_url(), game.string()}, p.appdata.path(), true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(game.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(tree(game), old);
}

}  // namespace
}  // namespace gf::test
