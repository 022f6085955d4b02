// A whole run from a release published with chunk indexes, over a hostile HTTP/2 server
// that tears its connections down mid-transfer until the run falls back to HTTP/1.1, at
// server URLs that carry a user name and password: what the support log and the player's
// view are told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run/patch_run.h"
#include "state/settings_record.h"
#include "state/support_log.h"
#include "support/gfmanifest_runner.h"
#include "support/h2_server.h"
#include "support/noise.h"
#include "support/run_fixture.h"
#include "support/run_recorder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

// Everything the player sees, also written to a support log as the programs do.
class LoggedRun : public RunRecorder {
 public:
  explicit LoggedRun(const fs::path& file) : log(file, "console") {}
  void status(const std::string& text, const std::string& detail) override {
    RunRecorder::status(text, detail);
    log.status(text, detail);
    seen += text + "\n" + detail + "\n";
  }
  void connection_used(const std::string& origin, const std::string& protocol) override {
    log.connection(origin, protocol);
    seen += origin + " " + protocol + "\n";
  }
  void failed(const RunFailure& failure) override {
    RunRecorder::failed(failure);
    log.failure(failure.title, failure.description);
    seen += failure.title + "\n" + failure.message + "\n";
  }
  SupportLog log;
  std::string seen;
};

std::string closed_port() {
  TestServer gone;
  const std::string base = gone.base_url();
  return base.substr(base.rfind(':') + 1, base.size() - base.rfind(':') - 2);
}

TEST(Http2Run, TheLogNamesTheProtocolsAndTheFallBackButNoPassword) {
  TempDir tmp, certs;
  const auto tls = make_test_certificate(certs.path());
  const fs::path client = tmp / "client", web = tmp / "web", game = tmp / "game";
  write_file(client / "gh.exe", "new exe");
  for (int i = 0; i < 30; ++i) write_file(client / ("data/f" + std::to_string(i) + ".bin"), noise(3000 + 500 * i, i));
  const std::string old_pak = noise(3 << 20, 100);
  std::string new_pak = old_pak;
  new_pak.replace(1 << 20, 30000, noise(30000, 101));
  write_file(client / "data/world.pak", new_pak);
  write_file(client / "data/new.pak", noise(2 << 20, 102));
  const ToolRun published = gfmanifest({"publish", path_to_utf8(client), path_to_utf8(web), "--game-version", "2.0",
                                        "--chunk-index-min", "1000000"});
  ASSERT_EQ(published.status, 0) << published.err;
  write_file(game / "gh.exe", "old exe");
  write_file(game / "data/world.pak", old_pak);

  H2Server server(web, tls, H2Faults{-1, 0, 200 * 1024, 6});
  const std::string port = server.base_url().substr(18, server.base_url().size() - 19);
  const fs::path appdata = tmp / "appdata";
  RunRequest request;
  request.target = game;
  // The list's base refuses the connection; the mirror serves it all.
  request.server_base = "https://alice:s3cret@127.0.0.1:" + closed_port() + "/;https://bob:hunter2@127.0.0.1:" + port + "/";
  request.record = settings_record(appdata / "settings.json");
  request.manifest_keys = {};
  request.tls.ca_file = tls.certificate.string();
  request.manifest_timeout = request.download_timeout = 10;
  request.retry.retries = 3;
  request.retry.waits = {std::chrono::milliseconds(10)};
  request.retry.random = {};
  request.manifest_refetch_wait = std::chrono::milliseconds(0);

  const fs::path log_file = appdata / "gfpatcher.log";
  {
    LoggedRun view(log_file);
    view.log.run_started(request.server_base, game);
    ASSERT_EQ(run_patch(request, view, {}), RunEnding::Completed)
        << (view.failures.empty() ? "" : view.failures[0].failure.message);
    view.log.run_ended("completed");
    EXPECT_EQ(read_file(game / "data/world.pak"), new_pak);
    EXPECT_EQ(tree(game), tree(client));
    for (const char* secret : {"alice", "s3cret", "bob", "hunter2"}) EXPECT_EQ(view.seen.find(secret), std::string::npos) << view.seen;
  }
  // The run after: a file the server has lost fails it, and its description names the URL.
  fs::remove(web / "client/data/f3.bin");
  fs::remove(game / "data/f3.bin");
  {
    LoggedRun view(log_file);
    view.log.run_started(request.server_base, game);
    EXPECT_EQ(run_patch(request, view, {}), RunEnding::Failed);
    view.log.run_ended("failed");
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_NE(view.failures[0].failure.description.find("404"), std::string::npos)
        << view.failures[0].failure.description;
    EXPECT_NE(view.failures[0].failure.description.find("https://127.0.0.1:" + port + "/client/data/f3.bin"),
              std::string::npos)
        << view.failures[0].failure.description;
    for (const char* secret : {"alice", "s3cret", "bob", "hunter2"}) EXPECT_EQ(view.seen.find(secret), std::string::npos) << view.seen;
  }

  const std::string log = read_file(log_file);
  for (const char* secret : {"alice", "s3cret", "bob", "hunter2"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_NE(log.find("connection: https://127.0.0.1:" + port + " over HTTP/2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("connection: https://127.0.0.1:" + port + " over HTTP/1.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("using HTTP/1.1 from now on"), std::string::npos) << log;
  EXPECT_NE(log.find("trying mirror 127.0.0.1:" + port + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace gf::test
