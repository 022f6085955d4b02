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

#include "engine/base/constants.h"
#include "state/run_lock.h"
#include "support/gfmanifest_runner.h"
#include "support/run_fixture.h"
#include "support/stand_in.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = std::string("gfpatcher-cli") + EXE_SUFFIX;
// Another program of the installation, the same in both releases: on Windows the updated
// program has no name for a moment between two renames, and a kill there leaves this one
// to start and settle the installation.
const std::string SPARE = std::string("gfpatcher-cli-spare") + EXE_SUFFIX;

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
    old_files[SPARE] = old_files[PROGRAM];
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

// The series runs twice: once to a new program that says it runs, once to one that takes
// too long, so that the kills also land between the renames that undo the swap.
class CliSelfUpdateKills : public ::testing::TestWithParam<bool> {};

TEST_P(CliSelfUpdateKills, AKillAfterEveryStepLeavesAnInstallationThatStarts) {
  const bool confirms = GetParam();
  int killed = 0, old_ones = 0, new_ones = 0, mixed = 0, programless = 0;
  for (int step = 1; step < 60; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    UpdateSetup s;
    ToolRun r;
    {
      EnvGuard kill("GF_TEST_UPDATE_KILL_STEP", std::to_string(step));
      EnvGuard quick("GF_TEST_UPDATE_CONFIRM_MS", confirms ? "" : "1");
      r = s.update();
    }
    if (r.status != 137) break;  // past the last step: the series is complete
    ++killed;
    // The installation starts (the spare program when the kill left the other without a
    // name), and says which release it holds once settled...
    fs::path program = s.install / PROGRAM;
    if (!fs::exists(program)) {
      ++programless;
      EXPECT_TRUE(ON_WINDOWS) << "the program went missing";
      program = s.install / SPARE;
    }
    const ToolRun version = run_program(program, {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // ...and is one release or the other.
    const auto left = s.settled();
    const std::string said = version.out.substr(0, version.out.find_first_of("\r\n"));
    if (left == old_release() || left == new_release()) {
      EXPECT_EQ(said, left == old_release() ? "gfpatcher-cli 1" : "gfpatcher-cli 2");
    }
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
  std::printf("kill series: %d kills, %d old installations, %d new, %d mixed, %d without the program\n", killed,
              old_ones, new_ones, mixed, programless);
  EXPECT_GE(killed, 8);
  EXPECT_GT(old_ones, 0);
  EXPECT_GT(new_ones, 0);
  EXPECT_EQ(mixed, 0);
  // A kill lands between any two renames: on Windows also between the old program's and the
  // new one's.
  EXPECT_EQ(programless > 0, ON_WINDOWS);
}

INSTANTIATE_TEST_SUITE_P(CliSelfUpdate, CliSelfUpdateKills, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Confirmed" : "Undone"); });

}  // namespace
}  // namespace gf::test
