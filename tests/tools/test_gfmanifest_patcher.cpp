// The patcher's own release list: its installation listed with "patcherVersion", under the
// path rules of that list, signed and verified like the game's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/files/digest.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "support/gfmanifest_runner.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::test::TempDir;
using gf::test::ToolRun;
using gf::test::gfmanifest;
using gf::test::read_file;
using gf::test::write_file;
using json = nlohmann::ordered_json;
using testing::HasSubstr;
using testing::Not;

// Drives the gfmanifest tool on small temporary folders and judges it by exit status, printed text
// and the files it writes. The tests share only the constant INSTALLATION table and the helpers
// around it; each makes its own folders, so they can run in any order. Status 1 stands for content
// that was refused or didn't match, status 2 for a command line or an output that can't be used.
// Finished lists are also read back with the engine's own functions, so the tool and the code that
// reads its lists are held to the same format.
std::string sha_of(const std::string& text) {
  gf::Sha256 sha;
  sha.update(text.data(), text.size());
  return sha.hex_digest();
}

// Without a newline, find gives npos and substr keeps the whole text. A '\r' before the newline
// goes too, so "abc\r\nxyz" gives "abc". The empty check must come first, as back() on an empty
// string is undefined.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// An installation as scripts/windows-release ships it, with the files a game list refuses.
const std::vector<std::pair<std::string, std::string>> INSTALLATION = {
    {"GlenFallowPatcher.exe", "the window"},
    {"Qt6Core.dll", "qt core"},
    {"data/gf_bg.png", "png"},
    {"gfpatcher-cli.exe", "the console"},
    {"platforms/qwindows.dll", "plugin"},
};

// Some entries lie in subfolders (data/, platforms/), so this relies on write_file making missing
// parent folders.
void make_installation(const fs::path& dir) {
  for (const auto& [path, text] : INSTALLATION) write_file(dir / path, text);
}

TEST(PatcherList, BuildListsTheInstallationWithItsVersion) {
  TempDir install, web;
  make_installation(install.path());
  const fs::path manifest = web / "patcher" / "manifest.json";
  fs::create_directories(manifest.parent_path());

  // A game list never names the patcher's own files.
  const ToolRun game = gfmanifest({"build", install.path().string(), "--game-version", "1"});
  // The same folder is refused as a game list and accepted below, so only the version option makes
  // the difference.
  EXPECT_EQ(game.status, 1);
  EXPECT_THAT(game.err, HasSubstr("GlenFallowPatcher.exe: is one of the"));
  EXPECT_THAT(game.err, HasSubstr("Qt6Core.dll: is one of the patcher's own files"));

  // Every file big enough for a chunk index in a game list: none is written for this one.
  const ToolRun r = gfmanifest({"build", install.path().string(), "--patcher-version", "2.0.1", "-o",
                                manifest.string(), "--serial", "9", "--chunk-index-min", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("5 files"));
  const json doc = json::parse(read_file(manifest));
  // A missing key gives the null default, which fails the comparison instead of throwing.
  EXPECT_EQ(doc.value("patcherVersion", json()), "2.0.1");
  EXPECT_FALSE(doc.contains("gameVersion"));
  EXPECT_FALSE(doc.contains("baseUrl"));
  EXPECT_EQ(doc.value("serial", 0), 9);
  // No expiry is passed to build, so the test can't know the value and asks only that it parses as
  // a time.
  EXPECT_TRUE(gf::parse_utc_time(doc.value("expires", std::string())));
  json files = json::array();
  // Array comparison heeds order, so INSTALLATION must stay in the order the tool writes: by
  // bytes, with capitals before small letters (G, Q, d, g, p). Objects must match whole as well,
  // so an entry with one more key, such as a reference to a chunk index, would fail here.
  for (const auto& [path, text] : INSTALLATION)
    files.push_back(json{{"path", path}, {"size", text.size()}, {"sha256", sha_of(text)}});
  EXPECT_EQ(doc.at("files"), files);
  // Looks for chunk indexes both beside the list and one folder up, where a game list at the web
  // root would have its own.
  EXPECT_FALSE(fs::exists(web / "patcher" / "chunks"));
  EXPECT_FALSE(fs::exists(web / "chunks"));

  // Its files lie below the list's own folder, as the game's do below the server base.
  const gf::Manifest m = gf::read_manifest(read_file(manifest), "http://patch.example/gf/patcher/");
  // The list has no baseUrl, so the reader derives the base from the address passed in, adding
  // "client/" to the list's folder.
  EXPECT_EQ(m.base_url, "http://patch.example/gf/patcher/client/");
}

// One installation file beside each path: refused with the reason, or listed.
TEST(PatcherList, PathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> refusal;  // none: listed
  };
  const std::string staging = "lies in patcher-update/, where the patcher stages its own updates";
  // The refusals are matched with the path as spelt on disk, while the staging reason always names
  // the folder in small letters. The long name counts 10 characters for "platforms/", 160 for the
  // q's and 4 for ".dll", making 174. The guarded rows need a file system that can hold such
  // names, which Windows can't be relied on to do.
  const std::vector<Case> cases = {
      {"patcher-update/x", staging},
      {"Patcher-Update/x", staging},
      {"PATCHER-UPDATE/old/Qt6Core.dll", staging},
      {"patcher-update", staging},
#ifndef _WIN32
      {"a<b.dll", "contains \"<\", which no Windows file name can hold"},
#endif
      {"Read me #1 (100%).txt", std::nullopt},
      {"\xC3\xA9t\xC3\xA9.dll", std::nullopt},
      {"Qt6Gui.dll.part", "is a \".part\" file"},
      {"platforms/" + std::string(160, 'q') + ".dll", "is 174 characters long"},
#ifndef _WIN32
      {"nul.dll", "is another name for a file on Windows"},
#endif
      // What the patcher's list is for, and names that only look like the staging folder.
      {"Qt6Widgets.dll", std::nullopt},
      {"settingsV5.cfg", std::nullopt},
      {"Logs/readme.txt", std::nullopt},
      {"patcher-updates/x", std::nullopt},
      {"data/patcher-update/x", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir install;
    // A good file beside the one under test: it must not be named in a refusal, and it makes the
    // count 2 when the other is listed.
    write_file(install / "GlenFallowPatcher.exe", "the window");
    write_file(install.path() / c.path, "file");
    const ToolRun r = gfmanifest({"build", install.path().string(), "--patcher-version", "3"});
    if (c.refusal) {
      EXPECT_EQ(r.status, 1) << c.path;
      EXPECT_THAT(r.err, HasSubstr(c.path + ": " + *c.refusal)) << c.path;
      EXPECT_THAT(r.err, Not(HasSubstr("GlenFallowPatcher.exe"))) << c.path;
      // Without -o the list goes to standard output, so a refusal must leave that empty rather
      // than print a partial list.
      EXPECT_EQ(r.out, "") << c.path;
    } else {
      ASSERT_EQ(r.status, 0) << c.path << ": " << r.err;
      const gf::Manifest m = gf::read_manifest(r.out, "http://s/");
      ASSERT_EQ(m.files.size(), 2u) << c.path;
    }
  }
}

TEST(PatcherList, ArgumentsThatCannotMakeOne) {
  TempDir dir;
  make_installation(dir / "i");
  const std::string install = (dir / "i").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty version and a missing value are separate rows because they fail with different
  // messages. The last two rows show that the option belongs to build alone: publish explains
  // itself, sign doesn't know it.
  const std::vector<Case> cases = {
      {{"build", install, "--game-version", "1", "--patcher-version", "2"}, "exclude each other"},
      {{"build", install}, "needs --game-version (the game's list) or --patcher-version"},
      {{"build", install, "--patcher-version", ""}, "--patcher-version must not be empty"},
      {{"build", install, "--patcher-version"}, "needs a value"},
      {{"publish", install, (dir / "web").string(), "--patcher-version", "2"}, "publish makes the game's release only"},
      {{"sign", install, "--patcher-version", "2"}, "unknown option --patcher-version"},
  };
  for (const Case& c : cases) {
    const ToolRun r = gfmanifest(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "") << c.err;
  }
  // The publish row names this folder as its web root; a refused command must not have created it.
  EXPECT_FALSE(fs::exists(dir / "web"));
}

// The publisher's cycle for the patcher's list: keygen, build, sign, verify; then a tampered
// program and a tampered list.
TEST(PatcherList, SignedAndVerifiedLikeTheGamesList) {
  TempDir install, web;
  make_installation(install.path());
  // The key and the list are kept out of the installation folder, where verify would find them as
  // files the list doesn't name.
  const std::string key = (web / "publisher.key").string();
  const fs::path manifest = web / "patcher" / "manifest.json";
  fs::create_directories(manifest.parent_path());

  const ToolRun k = gfmanifest({"keygen", "-o", key});
  ASSERT_EQ(k.status, 0) << k.err;
  // keygen writes the private key to the -o file and prints the public key as its first line of
  // output.
  const std::string pub = first_line(k.out);
  ASSERT_EQ(gfmanifest({"build", install.path().string(), "--patcher-version", "2", "--serial", "4", "-o",
                        manifest.string()})
                .status,
            0);
  const ToolRun s = gfmanifest({"sign", manifest.string(), "--key", key});
  ASSERT_EQ(s.status, 0) << s.err;
  // These are the exact bytes that were signed; the forged list below is cut from them too.
  const std::string body = read_file(manifest);
  // Reads the signature from where sign left it, beside the list with ".sig" added, and expects
  // the list's serial back.
  EXPECT_EQ(gf::check_release(body, read_file(web / "patcher" / "manifest.json.sig"), gf::parse_public_keys(pub), 4,
                              std::chrono::system_clock::now()),
            std::optional<std::uint64_t>(4));

  const ToolRun ok = gfmanifest({"verify", manifest.string(), install.path().string(), "--public-key", pub});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("signature: OK, serial 4"));
  EXPECT_THAT(ok.out, HasSubstr("OK: 5 file(s) match the manifest"));
  EXPECT_THAT(ok.out, Not(HasSubstr("warning")));

  // Same size, other bytes: only the digest tells, and the patcher's own files must be read.
  write_file(install / "GlenFallowPatcher.exe", "THE WINDOW");
  write_file(install / "platforms" / "qwindows.dll", "a longer plugin");
  // Both damaged files must be reported, so verify may not stop at the first. "a longer plugin" is
  // 15 bytes against the 6 of "plugin", so its size alone gives it away.
  const ToolRun bad = gfmanifest({"verify", manifest.string(), install.path().string(), "--public-key", pub});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, HasSubstr("GlenFallowPatcher.exe: digest differs"));
  EXPECT_THAT(bad.out, HasSubstr("platforms/qwindows.dll: size 15, manifest says 6"));
  EXPECT_THAT(bad.out, HasSubstr("2 problem(s) in 5 manifest entries"));

  // Swaps the quoted version "2" for "3"; the 3 skipped is the length of the digit with its
  // quotes. The serial is a bare number and can't match. The old .sig stays in place, and with no
  // folder given to verify, the signature is what must fail.
  write_file(manifest, body.substr(0, body.find("\"2\"")) + "\"3\"" + body.substr(body.find("\"2\"") + 3));
  const ToolRun forged = gfmanifest({"verify", manifest.string(), "--public-key", pub});
  EXPECT_EQ(forged.status, 1);
  EXPECT_THAT(forged.out, HasSubstr("no line of"));
}

// A list written by hand: verify and lint judge it by the patcher's list's rules.
TEST(PatcherList, VerifyAndLintKnowItsRules) {
  TempDir dir;
  write_file(dir / "i" / "Qt6Core.dll", "qt core");
  write_file(dir / "i" / "Patcher-Update" / "x", "x");
  // Writes the same m.json on each call, so a returned path is good only until the next call.
  // Sizes and digests match the files on disk (7 bytes for "qt core", 1 for "x"), which leaves the
  // staging path and the given version keys as the only possible faults.
  auto list = [&](const json& version_keys) {
    json m = version_keys;
    m["serial"] = 1;
    m["expires"] = "2999-01-01T00:00:00Z";
    m["files"] = json::array({json{{"path", "Qt6Core.dll"}, {"size", 7}, {"sha256", sha_of("qt core")}},
                              json{{"path", "Patcher-Update/x"}, {"size", 1}, {"sha256", sha_of("x")}}});
    write_file(dir / "m.json", m.dump(2));
    return (dir / "m.json").string();
  };
  const std::string install = (dir / "i").string();
  const std::string staging = "Patcher-Update/x: lies in patcher-update/";

  const std::string patcher = list(json{{"patcherVersion", "2"}});
  const ToolRun v = gfmanifest({"verify", patcher, install});
  EXPECT_EQ(v.status, 1);
  EXPECT_THAT(v.out, HasSubstr(staging));
  // Qt6Core.dll is a name a game list refuses, so its absence here shows that the patcher's rules
  // were applied.
  EXPECT_THAT(v.out, Not(HasSubstr("Qt6Core.dll")));
  EXPECT_THAT(v.out, HasSubstr("1 problem(s) in 2 manifest entries"));
  // lint gets no folder, so it must find the bad path from the list alone.
  const ToolRun l = gfmanifest({"lint", patcher});
  EXPECT_EQ(l.status, 1);
  EXPECT_THAT(l.out, HasSubstr(staging));
  EXPECT_THAT(l.out, Not(HasSubstr("Qt6Core.dll")));

  // Versions patchers can't compare, or a list that is both kinds.
  struct Case {
    json keys;
    std::string says;
  };
  const std::vector<Case> cases = {
      {json{{"patcherVersion", ""}}, "patcherVersion: must be non-empty text"},
      {json{{"patcherVersion", 2}}, "patcherVersion: must be non-empty text"},
      {json{{"patcherVersion", nullptr}}, "patcherVersion: must be non-empty text"},
      {json{{"gameVersion", "1"}, {"patcherVersion", "2"}}, "patcherVersion: the list also has \"gameVersion\""},
  };
  for (const Case& c : cases) {
    const std::string m = list(c.keys);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", m, install},
                                                 std::vector<std::string>{"lint", m}}) {
      const ToolRun r = gfmanifest(args);
      EXPECT_EQ(r.status, 1) << c.keys.dump() << " " << args[0];
      // The list still holds the staging path, a fault of its own, so this text, not the status,
      // ties the refusal to the version keys.
      EXPECT_THAT(r.out, HasSubstr(c.says)) << args[0];
    }
  }
}

// The game's list and the patcher's lie side by side: -o never swaps one for the other.
TEST(PatcherList, OutputNeverReplacesTheOtherKindOfList) {
  TempDir install, game_client, web;
  make_installation(install.path());
  // The game list needs a folder of its own, since it would refuse the patcher's files.
  write_file(game_client / "gh.exe", "abc");
  const fs::path game_list = web / "manifest.json", patcher_list = web / "patcher" / "manifest.json";
  fs::create_directories(patcher_list.parent_path());
  ASSERT_EQ(gfmanifest({"build", game_client.path().string(), "--game-version", "1", "-o", game_list.string()}).status, 0);
  ASSERT_EQ(gfmanifest({"build", install.path().string(), "--patcher-version", "1", "-o", patcher_list.string()}).status, 0);
  const std::string game_body = read_file(game_list), patcher_body = read_file(patcher_list);

  // --allow-lower-serial relaxes the rule on serials only; it must not let one kind of list
  // overwrite the other.
  const ToolRun p = gfmanifest({"build", install.path().string(), "--patcher-version", "2", "-o", game_list.string(),
                                "--allow-lower-serial"});
  EXPECT_EQ(p.status, 2);
  EXPECT_THAT(p.err, HasSubstr("is the game's release list"));
  const ToolRun g = gfmanifest({"build", game_client.path().string(), "--game-version", "2", "-o", patcher_list.string()});
  EXPECT_EQ(g.status, 2);
  EXPECT_THAT(g.err, HasSubstr("is the patcher's own release list"));
  // Compares whole contents, so a refused build may not even have rewritten the list with a new
  // serial.
  EXPECT_EQ(read_file(game_list), game_body);
  EXPECT_EQ(read_file(patcher_list), patcher_body);

  // Its own kind is replaced as before.
  const ToolRun again = gfmanifest({"build", install.path().string(), "--patcher-version", "2", "-o",
                                    patcher_list.string()});
  // No serial is given, and both builds may fall within one second, so the tool itself must pick a
  // serial that doesn't clash with the list in place.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(read_file(patcher_list)).value("patcherVersion", json()), "2");
}

}  // namespace
