// The publisher's next release, pre-loaded by the console patcher and made live by the
// publisher's ordinary publish: the release day asks the server for the list alone.

#ifndef _WIN32

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/cli_runner.h"
#include "support/gfmanifest_runner.h"
#include "support/noise.h"
#include "support/run_fixture.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

void lay_out(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) write_file(root / path, content);
}

TEST(PreloadPublish, NextReleasePreloadedThenMadeLive) {
  TempDir dir, appdata;
  const fs::path v14 = dir / "v14", v15 = dir / "v15", web = dir / "web", game = dir / "game";
  const std::string big = noise(3 << 20, 5);
  std::string big_new = big;
  big_new.replace(1 << 20, 3000, noise(3000, 6));
  const std::map<std::string, std::string> live = {{"gh.exe", "game 1.4"}, {"data/big.pak", big}, {"data/same.dat", "same"}};
  const std::map<std::string, std::string> next = {
      {"gh.exe", "game 1.5"}, {"data/big.pak", big_new}, {"data/same.dat", "same"}, {"data/new.dat", "new in 1.5"}};
  lay_out(v14, live);
  lay_out(v15, next);
  lay_out(game, live);

  auto publish = [&](const fs::path& client, const std::string& version, const std::string& serial,
                     std::vector<std::string> more) {
    std::vector<std::string> args = {"publish", client.string(), web.string(), "--game-version", version,
                                     "--serial", serial, "--chunk-index-min", "1048576"};
    args.insert(args.end(), more.begin(), more.end());
    return gfmanifest(args);
  };
  ToolRun p = publish(v14, "1.4", "100", {});
  ASSERT_EQ(p.status, 0) << p.err;
  const std::string live_list = read_file(web / "manifest.json");

  // A next list must go above the live one's serial.
  p = publish(v15, "1.5", "100", {"--next"});
  EXPECT_NE(p.status, 0);
  EXPECT_NE(p.err.find("not above the live release's serial 100"), std::string::npos) << p.err;

  p = publish(v15, "1.5", "101", {"--next", "--live-at", "2027-01-31T12:00:00Z"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(read_file(web / "manifest.json"), live_list);  // the live release untouched
  EXPECT_TRUE(tree(web / "client") == live);
  EXPECT_TRUE(tree(web / "next" / "client") == next);
  EXPECT_NE(read_file(web / "next" / "manifest.json").find("\"liveAt\": \"2027-01-31T12:00:00Z\""), std::string::npos);
  EXPECT_TRUE(fs::exists(web / "next" / "chunks"));

  TestServer server;
  server.serve_directory("/", path_to_utf8(web));
  CliRun run = run_cli({"--server", server.base_url(), "--preload", game.string()}, appdata.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Pre-loading 1.5: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Version 1.5 is pre-loaded and will be ready on 2027-01-31"), std::string::npos) << run.out;
  EXPECT_TRUE(tree(game, "patcher-preload") == live);

  // A hotfix of the live release keeps the next one in place...
  std::map<std::string, std::string> hotfix = live;
  hotfix["gh.exe"] = "game 1.4.1";
  lay_out(v14, hotfix);
  p = publish(v14, "1.4.1", "102", {});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.err.find("next/ kept"), std::string::npos) << p.err;
  EXPECT_TRUE(tree(web / "next" / "client") == next);
  // ...and the release of the next one removes it.
  p = publish(v15, "1.5", "103", {});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.err.find("the next release is live now"), std::string::npos) << p.err;
  EXPECT_FALSE(fs::exists(web / "next"));

  const std::size_t asked_before = server.requests().size();
  run = run_cli({"--server", server.base_url(), game.string()}, appdata.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("came from the pre-load"), std::string::npos) << run.out;
  EXPECT_TRUE(tree(game) == next);
  // Every file that changed was pre-loaded: the day asks for the list alone.
  std::vector<std::string> fetched;
  const auto requests = server.requests();
  for (std::size_t i = asked_before; i < requests.size(); ++i)
    if (requests[i].path.rfind("/client/", 0) == 0) fetched.push_back(requests[i].path);
  EXPECT_EQ(fetched, std::vector<std::string>{}) << run.out;
}

}  // namespace
}  // namespace gf::test

#endif
