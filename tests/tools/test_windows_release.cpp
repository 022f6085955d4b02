// scripts/windows-release refuses to build a patcher without the publisher's keys, unless
// asked in so many words, and without the patcher's version. Run on a copy of the scripts
// whose scripts/setup only leaves a mark: the refusal must come before setup and the cross
// build.
#ifndef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/program_dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::test::TempDir;
using gf::test::read_file;
using gf::test::write_file;
using testing::HasSubstr;

// The source tree: GF_SOURCE_DIR under ctest, else above the test program in a build folder.
std::optional<fs::path> source_dir() {
  if (const char* dir = std::getenv("GF_SOURCE_DIR"); dir && *dir) return fs::path(dir);
  for (fs::path p = gf::program_dir().value_or(fs::path()); !p.empty() && p != p.parent_path(); p = p.parent_path())
    if (fs::exists(p / "scripts" / "windows-release")) return p;
  return std::nullopt;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Case {
  const char* name;
  std::optional<std::string> keys;  // GF_MANIFEST_KEYS; none: unset
  std::vector<std::string> args;
  bool reaches_setup;
  std::vector<std::string> says;  // on standard error
  std::optional<std::string> version = "1.3";  // GF_PATCHER_VERSION; none: unset
};

TEST(WindowsRelease, BuildsOnlyWithKeysOrAnExplicitUnsigned) {
  const std::optional<fs::path> src = source_dir();
  if (!src) GTEST_SKIP() << "no source tree (set GF_SOURCE_DIR)";

  const std::string no_keys = "no GF_MANIFEST_KEYS: a patcher built without the publisher's public keys installs "
                              "whatever release list anyone between the patch server and a player serves";
  std::vector<Case> cases = {
      {"no keys", std::nullopt, {}, false, {no_keys, "add --unsigned"}},
      {"empty keys", "", {}, false, {no_keys}},
      {"blank keys", " ; ;", {}, false, {no_keys}},
      {"a misspelt --unsigned", std::nullopt, {"--unsigend"}, false, {"unknown option --unsigend"}},
      {"--unsigned beside keys", "8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q=", {"--unsigned"}, false,
       {"contradict"}},
      {"keys", "8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q=", {}, true, {}},
      {"--unsigned", std::nullopt, {"--unsigned"}, true, {}},
  };
  const std::string key = "8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q=";
  const std::string no_version = "no patcher version: give this release's version with --version VERSION";
  const std::vector<Case> version_cases = {
      {"no version", key, {}, false, {no_version}, std::nullopt},
      {"blank version", key, {}, false, {no_version}, " "},
      {"--version", key, {"--version", "1.4"}, true, {}, std::nullopt},
      {"--version=", key, {"--version=1.4"}, true, {}, std::nullopt},
      {"--version without a value", key, {"--version"}, false, {"--version needs a value"}, std::nullopt},
      {"--version and the same GF_PATCHER_VERSION", key, {"--version", "1.3"}, true, {}, "1.3"},
      {"--version against GF_PATCHER_VERSION", key, {"--version", "1.4"}, false, {"two patcher versions given"}, "1.3"},
      {"a quote in the version", key, {"--version", "1\"4"}, false, {"must not hold quotes"}, std::nullopt},
  };
  cases.insert(cases.end(), version_cases.begin(), version_cases.end());
  for (const Case& c : cases) {
    TempDir tree;
    for (const char* script : {"scripts/windows-release", "scripts/lib/common.sh", "scripts/lib/windows.sh"}) {
      fs::create_directories((tree / script).parent_path());
      fs::copy_file(*src / script, tree / script);
    }
    // The real setup installs packages; this one marks that the script got that far.
    write_file(tree / "scripts" / "setup", "#!/usr/bin/env bash\ntouch \"$(dirname \"$0\")/../setup-ran\"\nexit 3\n");
    fs::permissions(tree / "scripts" / "setup", fs::perms::owner_all, fs::perm_options::add);

    std::string command = "cd " + quoted(tree.path().string()) +
                          " && env -u GF_MANIFEST_KEYS -u GF_PATCHER_VERSION GF_SERVER_BASE=http://patch.example.com/glenfallow/";
    if (c.keys) command += " GF_MANIFEST_KEYS=" + quoted(*c.keys);
    if (c.version) command += " GF_PATCHER_VERSION=" + quoted(*c.version);
    command += " bash scripts/windows-release";
    for (const std::string& a : c.args) command += " " + quoted(a);
    command += " </dev/null >/dev/null 2>" + quoted((tree / "err.txt").string());
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.name;
    const int status = WEXITSTATUS(raw);
    const std::string err = read_file(tree / "err.txt");

    EXPECT_EQ(fs::exists(tree / "setup-ran"), c.reaches_setup) << c.name << ": " << err;
    // Past the check it stops where the stand-in setup fails; before it, with its own message.
    EXPECT_NE(status, 0) << c.name;
    if (!c.reaches_setup) {
      EXPECT_THAT(err, HasSubstr("error: ")) << c.name;
    }
    for (const std::string& text : c.says) EXPECT_THAT(err, HasSubstr(text)) << c.name;
    EXPECT_FALSE(fs::exists(tree / "dist")) << c.name;
  }
}

}  // namespace

#endif  // _WIN32
