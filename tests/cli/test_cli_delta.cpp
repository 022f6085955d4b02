// A release published by gfmanifest with chunk indexes, patched by gfpatcher-cli: only
// the changed parts of the big file travel, and the last line says how much did.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/base/utf8_path.h"
#include "support/gfmanifest_runner.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

TEST(CliDelta, FetchesOnlyTheChangedPartsOfABigFile) {
  TempDir tmp;
  TestServer server;
  EnvGuard appdata{"APPDATA", path_to_utf8(tmp.path() / "appdata")};
  const fs::path web = tmp / "web";
  const fs::path game = tmp / "game";
  const std::string old_pak = noise(4 << 20, 1);
  std::string new_pak = old_pak;
  new_pak.replace(1 << 20, 20000, noise(20000, 2));
  new_pak.insert(3 << 20, noise(5000, 3));
  write_file(web / "client/gh.exe", "new exe");
  write_file(web / "client/data/world.pak", new_pak);
  const ToolRun built = gfmanifest({"build", path_to_utf8(web / "client"), "--game-version", "2.0", "-o",
                                    path_to_utf8(web / "manifest.json"), "--chunk-index-min", "1000000"});
  ASSERT_EQ(built.status, 0) << built.err;
  server.serve_directory("/", path_to_utf8(web));
  write_file(game / "gh.exe", "old exe");
  write_file(game / "data/world.pak", old_pak);

  const ToolRun r = gfpatcher_cli({"--server", server.base_url(), path_to_utf8(game)});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(read_file(game / "data/world.pak") == new_pak);
  EXPECT_EQ(read_file(game / "gh.exe"), "new exe");
  EXPECT_FALSE(fs::exists(game / "data/world.pak.part"));

  // The last line: what crossed the line against the size of the files brought up to date.
  std::smatch m;
  const std::regex last(R"(Fetched (\d+\.\d) MB for 4\.0 MB of files\.\r?\n$)");
  ASSERT_TRUE(std::regex_search(r.out, m, last)) << r.out;
  EXPECT_LT(std::stod(m[1]), 0.8);
  for (const Request& req : server.requests()) {
    if (req.path != "/client/data/world.pak") continue;
    const auto range = req.header("Range");
    EXPECT_TRUE(range && range->back() != '-') << "fetched whole";
  }
}

}  // namespace
}  // namespace gf::test
