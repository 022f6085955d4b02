// gfpatcher-cli --update-patcher on a real installation: a copy of the program in a folder
// of its own, updated from a loopback server to a release whose program differs, killed
// after every step of the swap in turn. After each kill the installation must start and
// settle into the old release or the new one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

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

std::string digest(const std::string& content) { return sha256_hex(content).substr(0, 16); }

std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, content] : files) out[rel] = digest(content);
  return out;
}

// The old installation: the built program and what lies beside it (on Windows the
// libraries it loads), its version "1". The new release changes the program, one library
// the running program has loaded (on Windows), a data file, and adds one.
struct Installations {
  std::map<std::string, std::string> old_files, new_files;
  Installations() {
    const fs::path exe = tool_path("gfpatcher-cli");
    old_files[PROGRAM] = read_file(exe);
#ifdef _WIN32
    // A library the program loads, beside it, where Windows looks first.
    wchar_t found[MAX_PATH];
    if (SearchPathW(nullptr, L"libwinpthread-1.dll", nullptr, MAX_PATH, found, nullptr) == 0)
      throw std::runtime_error("libwinpthread-1.dll is not on the PATH");
    old_files["libwinpthread-1.dll"] = read_file(fs::path(found));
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

// The two releases as settled() gives them, compared without printing whole programs.
const std::map<std::string, std::string>& old_release() {
  static const auto d = digests(installations().old_files);
  return d;
}
const std::map<std::string, std::string>& new_release() {
  static const auto d = digests(installations().new_files);
  return d;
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
  // the swap in the background after its old self has gone), each file by its digest. A
  // program that can't remove its own running file on Windows leaves it in the update
  // folder for the next start: that folder is not part of the installation. Once the
  // journal has gone the installation's files stay as they are, while the update folder
  // may still be being cleared, so it isn't entered.
  std::map<std::string, std::string> settled() {
    const fs::path journal = install / "patcher-update" / "swap.json";
    for (int i = 0; i < 600 && fs::exists(journal); ++i) std::this_thread::sleep_for(50ms);
    std::map<std::string, std::string> files;
    for (const auto& [rel, content] : tree(install, "patcher-update")) files[rel] = digest(content);
    return files;
  }
};

TEST(CliSelfUpdate, UpdatesHandsOverAndTheNewProgramReportsItsVersion) {
  UpdateSetup s;
  const ToolRun r = s.update();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The patcher is now version 2; the new program carries on."), std::string::npos) << r.out;
  EXPECT_EQ(s.settled(), new_release());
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
  EXPECT_EQ(s.settled(), old_release());
}

TEST(CliSelfUpdate, ASecondCopyLeavesAnUpdateInProgressAlone) {
  UpdateSetup s;
  // The lock the updating copy holds.
  const auto held = try_lock_folder(s.tmp.path() / "appdata" / "GlenFallowPatcher", s.install / "patcher-update");
  ASSERT_TRUE(held);
  const ToolRun r = s.update();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Another copy of the patcher is updating it."), std::string::npos) << r.err;
  EXPECT_EQ(s.settled(), old_release());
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
    if (left == old_release())
      ++old_ones;
    else if (left == new_release())
      ++new_ones;
    else {
      ++mixed;
      for (const auto& [rel, d] : left)
        ADD_FAILURE() << rel << " " << d << (old_release().count(rel) && old_release().at(rel) == d ? " (old)" : "")
                      << (new_release().count(rel) && new_release().at(rel) == d ? " (new)" : "");
    }
  }
  std::printf("kill series: %d kills, %d old installations, %d new, %d mixed\n", killed, old_ones, new_ones, mixed);
  EXPECT_GE(killed, 8);
  EXPECT_GT(old_ones, 0);
  EXPECT_GT(new_ones, 0);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace gf::test
