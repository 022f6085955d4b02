// A release published by gfmanifest with chunk indexes, patched by gfpatcher-cli: only
// the changed parts of the big file travel, and the last line says how much did.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine/base/utf8_path.h"
#include "state/run_lock.h"
#include "support/gfmanifest_runner.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#ifndef _WIN32
#include "support/cli_runner.h"
#endif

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


#ifndef _WIN32
// Ctrl+C or a termination request mid-run, the old copy of the big file swapped for a FIFO
// once the run has begun with it and the ranges slow to come: the run ends at once, says
// so, and leaves the folder free for the next.
TEST(CliDelta, ASignalEndsTheRunWhateverTheOldCopyBecame) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir tmp;
    TestServer server;
    const fs::path appdata = tmp.path() / "appdata";
    const fs::path web = tmp / "web";
    const fs::path game = tmp / "game";
    const std::string old_pak = noise(4 << 20, 1);
    std::string new_pak = old_pak;
    new_pak.replace(1 << 20, 20000, noise(20000, 2));
    write_file(web / "client/gh.exe", "new exe");
    write_file(web / "client/data/world.pak", new_pak);
    const ToolRun built = gfmanifest({"build", path_to_utf8(web / "client"), "--game-version", "2.0", "-o",
                                      path_to_utf8(web / "manifest.json"), "--chunk-index-min", "1000000"});
    ASSERT_EQ(built.status, 0) << built.err;
    server.serve_directory("/", path_to_utf8(web));
    for (const auto& e : fs::recursive_directory_iterator(web / "chunks")) {
      const std::string content = read_file(e.path());
      const fs::path pak = game / "data/world.pak";
      server.route("/chunks/" + path_to_utf8(e.path().filename()), [pak, content](const Request&) {
        fs::remove(pak);
        ::mkfifo(pak.c_str(), 0600);
        return Response::ok(content);
      });
    }
    Response slow = Response::ok(new_pak);
    slow.stall_before_head_ms = 120000;  // cut short when the server goes
    server.route("/client/data/world.pak", slow);
    write_file(game / "gh.exe", "old exe");
    write_file(game / "data/world.pak", old_pak);

    const pid_t pid = start_cli({"--server", server.base_url(), path_to_utf8(game)}, appdata, tmp / "out", tmp / "err");
    // Under way: asking for a range, or held up by the FIFO after the index.
    for (int i = 0; i < 3000 && server.request_count("/client/data/world.pak") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, sig);
    // A run that doesn't end is given a writer for the FIFO, then killed, so that the
    // failure shows instead of the test hanging.
    int raw = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = ::waitpid(pid, &raw, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      const int w = ::open((game / "data/world.pak").c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
    }
    ASSERT_TRUE(ended) << "still running 30 s after the signal";
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 130);
    EXPECT_NE(read_file(tmp / "err").find("Interrupted."), std::string::npos) << read_file(tmp / "err");
    EXPECT_TRUE(try_lock_folder(appdata / "GlenFallowPatcher", game).has_value());
  }
}
#endif

}  // namespace
}  // namespace gf::test
