// gfpatcher-cli as a player's script runs it: the same run, its texts as lines, the
// outcome in the exit status.

#include <gtest/gtest.h>

#include "support/gfmanifest_runner.h"
#include "support/run_fixture.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

struct CliSetup {
  TempDir tmp;
  TestServer server;
  EnvGuard appdata{"APPDATA", path_to_utf8(tmp.path() / "appdata")};
  fs::path game = tmp.path() / "game";
  fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";
};

// The console as these tests read it. On Windows its lines end in CR LF, and a run that
// gets past its checks first closes the game through the system's taskkill, which shows
// its status line first (nothing of these tests is named gh.exe or Gravenholt.exe).
ToolRun cli(const std::vector<std::string>& args, bool closes_game) {
  ToolRun r = gfpatcher_cli(args);
  for (std::string* text : {&r.out, &r.err}) {
    std::string unix_lines;
    for (std::size_t i = 0; i < text->size(); ++i)
      if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) unix_lines += (*text)[i];
    *text = unix_lines;
  }
#ifdef _WIN32
  const std::string closing = "Killing any Gravenholt processes...\n";
  if (closes_game) {
    EXPECT_EQ(r.out.rfind(closing, 0), 0u) << r.out;
    if (r.out.rfind(closing, 0) == 0) r.out.erase(0, closing.size());
  }
#else
  (void)closes_game;
#endif
  return r;
}

TEST(Cli, PatchesAStaleFolderAndRemembersIt) {
  CliSetup s;
  const std::vector<FileSpec> client = {{"gh.exe", "new exe"}, {"data/a.bin", std::string(3000, 'a')}};
  lay_out(s.tmp.path() / "server", client);
  s.server.serve_directory("/client/", path_to_utf8(s.tmp.path() / "server"));
  s.server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0"))));
  lay_out(s.game, {{"gh.exe", "old exe"}, {"Macros/m.txt", "mine"}});
  write_file(s.settings, R"({"installed_version": "1.0"})");

  const ToolRun r = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Not a terminal: the statuses as lines, each detail indented below its status.
  EXPECT_TRUE(text_matches("Fetching manifest\u2026\n"
                           "Manifest loaded (2 files). Comparing\u2026\n"
                           "0 files up to date, 2 need patching (0.0 MB).\n"
                           "[1/2] gh.exe\n  0.0 / 0.0 MB\n"
                           "[2/2] data/a.bin\n  0.0 / 0.0 MB\n"
                           "Patch complete.\n  2 files updated, 0.0 MB in {secs}s.  Version 1.0 \u2192 2.0.\n",
                           r.out, ""))
      << r.out;
  EXPECT_EQ(tree(s.game), as_map({client[0], client[1], {"Macros/m.txt", "mine"}}));
  EXPECT_EQ(json::parse(read_file(s.settings)).dump(),
            (json{{"installed_version", "2.0"}, {"install_dir", path_to_utf8(s.game)}}.dump()));

  const ToolRun again = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Already up to date.\n  Nothing to download.\n"), std::string::npos) << again.out;
}

TEST(Cli, FailedRunsExitOneWithTheDescriptionOnStandardError) {
  CliSetup s;
  lay_out(s.game, {{"gh.exe", "exe"}});
  const ToolRun network = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(network.status, 1);
  EXPECT_TRUE(text_matches("Network error\nCould not reach the patch server.\n\n{any}404{any}manifest.json{any}",
                           network.err, ""))
      << network.err;
  EXPECT_NE(network.out.find("Network error.\n"), std::string::npos) << network.out;

  s.server.route("/manifest.json", Response::ok("[1, 2]"));
  const ToolRun broken = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("Patch failed\n", 0), 0u) << broken.err;

  const fs::path empty = s.tmp.path() / "empty";
  fs::create_directories(empty);
  const ToolRun no_game = cli({"--server", s.server.base_url(), path_to_utf8(empty)}, false);
  EXPECT_EQ(no_game.status, 1);
  EXPECT_EQ(no_game.err.rfind("gh.exe not found\ngh.exe was not found in:\n\n" + path_to_utf8(empty), 0), 0u)
      << no_game.err;
  EXPECT_EQ(no_game.out, "gh.exe not found in selected folder.\n");
}

TEST(Cli, UsageErrorsExitTwoAndTouchNothing) {
  CliSetup s;
  lay_out(s.game, {{"gh.exe", "exe"}});
  const std::vector<std::vector<std::string>> cases = {
      {},
      {path_to_utf8(s.game), path_to_utf8(s.game)},
      {"--server"},
      {"--server", "ftp://example.com/", path_to_utf8(s.game)},
      {"--server", "http://127.0.0.1:1/no-slash", path_to_utf8(s.game)},
      {"--bogus", path_to_utf8(s.game)},
  };
  for (const auto& args : cases) {
    const ToolRun r = cli(args, false);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: gfpatcher-cli"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(s.settings));
  EXPECT_TRUE(s.server.requests().empty());
}

}  // namespace
}  // namespace gf::test
