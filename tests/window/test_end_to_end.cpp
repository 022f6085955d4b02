// The publisher's chain against a real nginx: a client published with gfmanifest build,
// a stale folder brought up to date through the window and then passing gfmanifest
// verify, and a second press that finds nothing to do.

#include <gtest/gtest.h>

#include "support/gfmanifest_runner.h"
#include "support/nginx_server.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {

std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(EndToEnd, PublishedClientPatchesAStaleFolderThatThenVerifies) {
  TempDir site;
  const std::vector<ServedFile> client = {
      {"gh.exe", bytes(200 * 1024, 1)},
      {"Gravenholt.exe", bytes(4096, 2)},
      {"data/world.pak", bytes(2 * 1024 * 1024 + 333, 3)},  // more than two blocks
      {"data/maps/north/field.map", bytes(70000, 4)},
      {"Config/Default.cfg", "volume=5\n"},
      {"empty.flag", ""},
  };
  lay_out(site.path() / "client", client);
  const ToolRun built = gfmanifest({"build", (site.path() / "client").string(), "--game-version", "2024.11.2",
                                    "-o", (site.path() / "manifest.json").string()});
  ASSERT_EQ(built.status, 0) << built.err;
  NginxServer nginx(site.path());

  PatcherOptions options;
  options.server_base = nginx.base_url();
  RunHarness h(options);
  // Stale: an old executable, a truncated pack, one file right, the rest missing, and the
  // player's own files.
  lay_out(h.game, {{"gh.exe", bytes(150 * 1024, 9)},
                   {"data/world.pak", client[2].content.substr(0, 1000)},
                   {"Config/Default.cfg", "volume=5\n"},
                   {"Macros/fight.mac", "/cast fireball"},
                   {"Config/ArcanePref.cfg", "mine"}});
  write_file(h.settings, R"({"installed_version": "2024.10.1"})");

  ASSERT_TRUE(h.check_and_patch());
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses.back().first, "Patch complete.");
  EXPECT_TRUE(text_matches("5 files updated, 2.3 MB in {secs}s.  Version 2024.10.1 \u2192 2024.11.2.",
                           h.statuses.back().second, ""))
      << h.statuses.back().second;
  EXPECT_TRUE(h.dialogs.empty());
  auto expected = as_map(client);
  expected["Macros/fight.mac"] = "/cast fireball";
  expected["Config/ArcanePref.cfg"] = "mine";
  EXPECT_EQ(tree(h.game), expected);
  EXPECT_TRUE(probe(h.app).launch_btn->isEnabled());
  EXPECT_EQ(h.launch_style(), "Go");
  const ToolRun verified = gfmanifest({"verify", (site.path() / "manifest.json").string(), h.game.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  h.statuses.clear();
  ASSERT_TRUE(h.check_and_patch());
  EXPECT_TRUE(pairs_match({{"Fetching manifest\u2026", ""},
                           {"Manifest loaded (6 files). Comparing\u2026", ""},
                           {"6 files up to date, 0 need patching (0.0 MB).", ""},
                           {"Already up to date.", "Nothing to download."}},
                          h.statuses, ""));
  EXPECT_TRUE(probe(h.app).launch_btn->isEnabled());
  EXPECT_EQ(h.settings_record()->value("installed_version", json()), json("2024.11.2"));
}

}  // namespace
}  // namespace gf::test
