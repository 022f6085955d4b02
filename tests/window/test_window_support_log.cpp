// A window's run in the support log: what it did, the failure's whole description, the
// server's text unable to forge lines, no credentials of the server's address.
#include "support/run_cases.h"
#include "support/test_server.h"
#include "window/test_patch_run_support.h"

#include "state/support_log.h"

namespace gf::test {
namespace {

TEST(WindowSupportLog, AFailedRunIsLoggedWithItsDescription) {
  TestServer server;
  PatcherOptions options;
  // A user name and password in the address stay out of the log.
  std::string base = server.base_url();
  base.insert(base.find("://") + 3, "player:hunter2@");
  options.server_base = base;
  RunHarness h(options);
  const std::string manifest = R"({"gameVersion": "1.2\u001b[2J\nFORGED", "files": [
      {"path": "gh.exe", "size": 3, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}]})";
  server.route("/manifest.json", Response::ok(manifest));
  server.route("/client/gh.exe", Response::status_only(404, "Not Found"));
  write_file(h.game / "gh.exe", "old");
  ASSERT_TRUE(h.check_and_patch());
  ASSERT_EQ(h.dialogs.size(), 1u);

  const fs::path log = support_log_file(h.settings);
  ASSERT_TRUE(fs::is_regular_file(log));
  const std::string text = read_file(log);
  EXPECT_NE(text.find("run started: gfpatcher"), std::string::npos) << text;
  EXPECT_NE(text.find("(window)"), std::string::npos) << text;
  EXPECT_NE(text.find("game folder: " + path_to_utf8(h.game)), std::string::npos) << text;
  EXPECT_NE(text.find("Fetching manifest\u2026"), std::string::npos) << text;
  EXPECT_NE(text.find("release: version 1.2\\x1b[2J\\x0aFORGED"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("player:"), std::string::npos) << text;
  // The failure's own description, as the dialog ends with it.
  const std::size_t failed = text.find("FAILED: ");
  ASSERT_NE(failed, std::string::npos) << text;
  const std::string failed_line = text.substr(failed, text.find('\n', failed) - failed);
  EXPECT_NE(failed_line.find("404"), std::string::npos) << failed_line;
  EXPECT_NE(without_credentials(h.dialogs[0].text).find(failed_line.substr(failed_line.find(": ", 8) + 2)),
            std::string::npos)
      << failed_line << "\n" << h.dialogs[0].text;
  EXPECT_NE(text.find("run ended: failed after "), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  // A second run appends below the first.
  ASSERT_TRUE(h.check_and_patch());
  const std::string again = read_file(log);
  EXPECT_EQ(again.compare(0, text.size(), text), 0);
  EXPECT_NE(again.find("run started", text.size()), std::string::npos);
}

// The console ends with what crossed the line; the window keeps that in its log.
TEST(WindowSupportLog, ACompletedRunLogsWhatItFetched) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);
  const std::string big = pattern(5 * 1024 * 1024 / 2, 'f');  // 2.5 MB
  lay_out(h.tmp.path() / "server", {{"big.pak", big}, {"gh.exe", "exe"}});
  server.serve_directory("/client/", path_to_utf8(h.tmp.path() / "server"));
  server.route("/manifest.json", Response::ok(manifest_body({{"big.pak", big}, {"gh.exe", "exe"}}, json("1"))));
  lay_out(h.game, {{"gh.exe", "exe"}});
  ASSERT_TRUE(h.check_and_patch());

  const std::string text = read_file(support_log_file(h.settings));
  EXPECT_NE(text.find(" fetched 2.5 MB for 2.5 MB of files\n"), std::string::npos) << text;
  EXPECT_LT(text.find(" fetched "), text.find("run ended: completed")) << text;
}

}  // namespace
}  // namespace gf::test
