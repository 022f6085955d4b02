// gfpatcher-cli --update-patcher on a real installation: a copy of the program in a folder
// of its own, updated from a loopback server to a release whose program differs, killed
// after every step of the swap in turn. After each kill the installation must start and
// settle into the old release or the new one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "state/run_lock.h"
#include "support/gfmanifest_runner.h"
#include "support/run_fixture.h"
#include "support/stand_in.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = std::string("gfpatcher-cli") + EXE_SUFFIX;

struct Release {
  std::map<std::string, std::string> files;
};

// The old installation: the built program and what lies beside it (on Windows the
// libraries it loads), its version "1". The new release changes the program, one library
// the running program has loaded (on Windows), a data file, and adds one.
struct Installations {
  std::map<std::string, std::string> old_files, new_files;
  Installations() {
    const fs::path exe = tool_path("gfpatcher-cli");
    old_files[PROGRAM] = read_file(exe);
#ifdef _WIN32
    for (const auto& e : fs::directory_iterator(exe.parent_path())) {
      const std::string name = path_to_utf8(e.path().filename());
      if (e.path().extension() == ".dll" && name.rfind("Qt6", 0) != 0) old_files[name] = read_file(e.path());
    }
#endif
    old_files["patcher-version-for-tests"] = "1";
    old_files["data/a.txt"] = "old a";
    new_files = old_files;
    new_files[PROGRAM] += "\n(release 2)\n";  // still the same program, other bytes
#ifdef _WIN32
    new_files["libwinpthread-1.dll"] += "\n(release 2)\n";
#endif
    new_files["patcher-version-for-tests"] = "2";
    new_files["data/a.txt"] = "new a";
    new_files["data/added.txt"] = "added";
  }
};

const Installations& installations() {
  static const Installations i;
  return i;
}

void lay_out(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) write_file(root / path_from_utf8(rel), content);
#ifndef _WIN32
  fs::permissions(root / PROGRAM, fs::perms::owner_all, fs::perm_options::add);
#endif
}

struct UpdateSetup {
  TempDir tmp;
  TestServer server;
  EnvGuard appdata{"APPDATA", path_to_utf8(tmp.path() / "appdata")};
  fs::path install = tmp.path() / "install";

  UpdateSetup() {
    const Installations& i = installations();
    lay_out(install, i.old_files);
    lay_out(tmp.path() / "web", i.new_files);
    server.serve_directory("/patcher/client/", path_to_utf8(tmp.path() / "web"));
    json list = json::object();
    list["patcherVersion"] = "2";
    list["files"] = json::array();
    for (const auto& [rel, content] : i.new_files) list["files"].push_back(entry(rel, content));
    server.route("/patcher/manifest.json", Response::ok(list.dump(2)));
  }

  ToolRun update() { return run_program(install / PROGRAM, {"--server", server.base_url(), "--update-patcher"}); }

  // What is left once whatever program runs there has settled (the new program finishes
  // the swap in the background after its old self has gone).
  std::map<std::string, std::string> settled() {
    for (int i = 0; i < 600 && fs::exists(install / "patcher-update"); ++i) std::this_thread::sleep_for(50ms);
    return tree(install);
  }
};

TEST(CliSelfUpdate, UpdatesHandsOverAndTheNewProgramReportsItsVersion) {
  UpdateSetup s;
  const ToolRun r = s.update();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The patcher is now version 2; the new program carries on."), std::string::npos) << r.out;
  EXPECT_EQ(s.settled(), installations().new_files);
  const ToolRun version = run_program(s.install / PROGRAM, {"--version"});
  EXPECT_EQ(version.out.substr(0, version.out.find_first_of("\r\n")), "gfpatcher-cli 2");
  // The new program updates nothing more.
  const ToolRun again = s.update();
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("The patcher is up to date (version 2)."), std::string::npos) << again.out;
}

TEST(CliSelfUpdate, ANewProgramThatDoesNotConfirmInTimeIsRolledBack) {
  UpdateSetup s;
  EnvGuard quick("GF_TEST_UPDATE_CONFIRM_MS", "1");
  const ToolRun r = s.update();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("The old files were put back; this is still version 1."), std::string::npos) << r.err;
  EXPECT_EQ(s.settled(), installations().old_files);
}

TEST(CliSelfUpdate, ASecondCopyLeavesAnUpdateInProgressAlone) {
  UpdateSetup s;
  // The lock the updating copy holds.
  const auto held = try_lock_folder(s.tmp.path() / "appdata" / "GlenFallowPatcher", s.install / "patcher-update");
  ASSERT_TRUE(held);
  const ToolRun r = s.update();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Another copy of the patcher is updating it."), std::string::npos) << r.err;
  EXPECT_EQ(tree(s.install), installations().old_files);
}

TEST(CliSelfUpdate, AKillAfterEveryStepLeavesAnInstallationThatStarts) {
  int killed = 0, old_ones = 0, new_ones = 0, mixed = 0;
  for (int step = 1; step < 40; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    UpdateSetup s;
    ToolRun r;
    {
      EnvGuard kill("GF_TEST_UPDATE_KILL_STEP", std::to_string(step));
      r = s.update();
    }
    if (r.status == 0) break;  // past the last step: the series is complete
    ASSERT_EQ(r.status, 137) << r.out << r.err;
    ++killed;
    // The installation starts...
    const ToolRun version = run_program(s.install / PROGRAM, {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // ...and is one release or the other.
    const auto left = s.settled();
    if (left == installations().old_files)
      ++old_ones;
    else if (left == installations().new_files)
      ++new_ones;
    else
      ++mixed;
  }
  std::printf("kill series: %d kills, %d old installations, %d new, %d mixed\n", killed, old_ones, new_ones, mixed);
  EXPECT_GE(killed, 8);
  EXPECT_GT(old_ones, 0);
  EXPECT_GT(new_ones, 0);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace gf::test
