// gfpatcher-cli --verify FOLDER: every file read whatever the record of verified files
// says, what differs fetched.

#include <gtest/gtest.h>

#include "engine/base/file_stamp.h"
#include "state/support_log.h"
#include "state/verified_record.h"
#include "support/gfmanifest_runner.h"
#include "support/run_fixture.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

TEST(CliVerify, ReadsEveryFileAndRepairsWhatARecordWronglyVouchesFor) {
  TempDir tmp;
  TestServer server;
  // The tool keeps its settings under APPDATA, so both runs below share one private folder, and
  // `settings` names the same place the test edits between them.
  EnvGuard appdata{"APPDATA", path_to_utf8(tmp.path() / "appdata")};
  const fs::path game = tmp.path() / "game";
  const fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";
  const std::vector<ServedFile> client = {{"gh.exe", "new exe"}, {"data/a.bin", std::string(3000, 'a')}};
  lay_out(tmp.path() / "server", client);
  server.serve_directory("/client/", path_to_utf8(tmp.path() / "server"));
  server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0"))));
  lay_out(game, client);
  // The folder already matches the release, so this run's purpose is the record it leaves: the
  // forging below needs its two entries.
  ASSERT_EQ(gfpatcher_cli({"--server", server.base_url(), path_to_utf8(game)}).status, 0);

  // The file changed, and a record says it is as verified.
  const fs::path a = game / "data" / "a.bin";
  // Still 3000 bytes, so the size can't give the change away; a digest has to.
  write_file(a, std::string(3000, 'b'));
  VerifiedRecordFile store(settings);
  VerifiedFiles forged = store.load(game);
  ASSERT_EQ(forged.size(), 2u);
  std::error_code ec;
  // The entry takes the stamp of the file as it is now, so the record agrees with the wrong
  // content.
  stamp_path(a, forged["data/a.bin"].stamp, ec);
  // 3'600'000'000'000 ns is one hour, which dates both entries later than the run that follows.
  for (auto& [path, e] : forged) e.at_ns = clock_now_ns() + 3'600'000'000'000;
  store.save(game, forged);

  const ToolRun r = gfpatcher_cli({"--server", server.base_url(), "--verify", path_to_utf8(game)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(game), as_map(client));
  const std::string log = read_file(support_log_file(settings));
  EXPECT_NE(log.find("check: verify files: record not used, 2 files hashed"), std::string::npos) << log;

  // The two options exclude each other: status 2, with no server named.
  EXPECT_EQ(gfpatcher_cli({"--verify", "--preload", path_to_utf8(game)}).status, 2);
}

}  // namespace
}  // namespace gf::test
