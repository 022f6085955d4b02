#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "engine/manifest.h"
#include "engine/utf8_path.h"
#include "state/program_dir.h"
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

// Digests of the fixture contents, computed once with sha256sum.
const char* const SHA_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const SHA_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const SHA_DEEP = "74611c1d6455b534323a21f8133a6f43dc3a8188e7b946f96dcc28dde932fcb2";
const char* const SHA_Z = "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // console text on Windows
    out.push_back(line);
  }
  return out;
}

void make_client(const fs::path& c) {
  write_file(c / "gh.exe", "abc");
  write_file(c / "data" / "a" / "deep.txt", "deep");
  write_file(c / "empty.dat", "");
  write_file(c / "Zed.txt", "Z");
  write_file(c / "data" / "b.pak.part", "half a download");
#ifndef _WIN32
  fs::create_symlink("gh.exe", c / "link.txt");
  fs::create_symlink("data", c / "linkdir");
  fs::create_symlink("/etc", c / "outside");
#endif
}

json file_entry(const char* path, int size, const char* sha) {
  return json{{"path", path}, {"size", size}, {"sha256", sha}};
}

TEST(GfManifest, BuildListsRegularFilesSortedWithDigests) {
  TempDir client, out;
  make_client(client.path());
  json expected = json::object();
  expected["gameVersion"] = "1.4.2";
  expected["baseUrl"] = "files/";
  expected["files"] = json::array({file_entry("Zed.txt", 1, SHA_Z), file_entry("data/a/deep.txt", 4, SHA_DEEP),
                                   file_entry("empty.dat", 0, SHA_EMPTY), file_entry("gh.exe", 3, SHA_ABC)});

  const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "1.4.2", "--base-url",
                            "files/", "-o", (out / "manifest.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("4 files, 0.0 MB"));
  const std::string text = read_file(out / "manifest.json");
  EXPECT_EQ(text, expected.dump(2, ' ', true) + "\n");
  EXPECT_FALSE(fs::exists(out / "manifest.json.tmp"));

  const gf::Manifest m = gf::read_manifest(text, "http://patch.example/");
  EXPECT_EQ(m.base_url, "http://patch.example/files/");
  EXPECT_EQ(m.game_version, gf::VersionLabel("1.4.2"));
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[1].path(), "data/a/deep.txt");
  EXPECT_EQ(m.files[1].size(), 4u);

  // Without -o and --base-url: the same listing on standard output, no "baseUrl".
  expected.erase("baseUrl");
  const ToolRun s = gfmanifest({"build", client.path().string(), "--game-version=1.4.2"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, expected.dump(2, ' ', true) + "\n");
}

// Folder and file names outside ASCII reach the tool intact (through wmain on Windows,
// where the narrow argv is in the ANSI code page).
TEST(GfManifest, NonAsciiFoldersInTheArguments) {
  TempDir dir;
  const fs::path client = dir.path() / gf::path_from_utf8("Cli\xC3\xA9nt \xE5\xB1\xB1 \xF0\x9F\x8E\xAE");
  write_file(client / "gh.exe", "abc");
  const fs::path manifest = dir.path() / gf::path_from_utf8("m\xC3\xA4nifest.json");
  const ToolRun r = gfmanifest({"build", gf::path_to_utf8(client), "--game-version", "1", "-o", gf::path_to_utf8(manifest)});
  ASSERT_EQ(r.status, 0) << r.err;
  const gf::Manifest m = gf::read_manifest(read_file(manifest), "http://patch.example/");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path(), "gh.exe");
  const ToolRun v = gfmanifest({"verify", gf::path_to_utf8(manifest), gf::path_to_utf8(client)});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST(GfManifest, BuildRefusesPathsThePatcherCannotDeliver) {
  TempDir client, out;
  write_file(client / "ok.txt", "fine");
  write_file(client / "a b.txt", "space");
  write_file(client / "x#y", "hash");
  write_file(client / "pct%20", "percent");
  write_file(client.path() / gf::path_from_utf8("caf\xC3\xA9.txt"), "non-ASCII");
  write_file(client / "Macros" / "x", "player's macro");
  write_file(client / "settingsV5.cfg", "player's settings");
  write_file(client / "userOPTIONS" / "x.cfg", "player's options in another letter case");
  // Names Windows reads as other names.
  const std::vector<std::string> aliases = {"gh.exe.", "CON", "nul.txt", "GH~1.EXE", "data/com1.dat"};
  for (const std::string& alias : aliases) write_file(client.path() / alias, "alias");
  const fs::path manifest = out / "manifest.json";

  const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "2", "-o", manifest.string()});
  EXPECT_EQ(r.status, 1);
  for (const char* path :
       {"a b.txt", "x#y", "pct%20", "caf\xC3\xA9.txt", "Macros/x", "settingsV5.cfg", "userOPTIONS/x.cfg"})
    EXPECT_THAT(r.err, HasSubstr(std::string(path) + ":")) << path;
  for (const std::string& alias : aliases) EXPECT_THAT(r.err, HasSubstr(alias + ": is another name")) << alias;
  EXPECT_THAT(r.err, Not(HasSubstr("ok.txt")));
  EXPECT_FALSE(fs::exists(manifest));

  // --allow-protected admits the player's locations, never URL-unsafe names or aliases.
  const ToolRun p = gfmanifest({"build", client.path().string(), "--game-version", "2", "--allow-protected"});
  EXPECT_EQ(p.status, 1);
  EXPECT_THAT(p.err, Not(HasSubstr("Macros/x")));
  EXPECT_THAT(p.err, Not(HasSubstr("settingsV5.cfg")));
  EXPECT_THAT(p.err, Not(HasSubstr("userOPTIONS/x.cfg")));
  EXPECT_THAT(p.err, HasSubstr("a b.txt:"));
  for (const std::string& alias : aliases) EXPECT_THAT(p.err, HasSubstr(alias + ":")) << alias;

  for (const char* unsafe : {"a b.txt", "x#y", "pct%20"}) fs::remove(client / unsafe);
  for (const std::string& alias : aliases) fs::remove(client.path() / alias);
  fs::remove(client.path() / gf::path_from_utf8("caf\xC3\xA9.txt"));
  const ToolRun q = gfmanifest({"build", client.path().string(), "--game-version", "2", "--allow-protected"});
  ASSERT_EQ(q.status, 0) << q.err;
  const gf::Manifest m = gf::read_manifest(q.out, "http://s/");
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[0].path(), "Macros/x");
  EXPECT_EQ(m.files[3].path(), "userOPTIONS/x.cfg");
}

TEST(GfManifest, VerifyReportsEveryProblemOnce) {
  TempDir client, out;
  make_client(client.path());
  write_file(client / "big.bin", std::string(5000, 'b'));
  write_file(client / "sub" / "file", "a file to replace by a folder");
  const fs::path manifest = out / "manifest.json";
  ASSERT_EQ(gfmanifest({"build", client.path().string(), "--game-version", "3", "-o", manifest.string()}).status, 0);

  const ToolRun ok = gfmanifest({"verify", manifest.string(), client.path().string()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(lines(ok.out).size(), 1u) << ok.out;

  fs::remove(client / "Zed.txt");
  write_file(client / "gh.exe", "abd");                      // one changed byte
  write_file(client / "big.bin", std::string(4000, 'b'));    // truncated
  fs::remove(client / "sub" / "file");
  fs::create_directories(client / "sub" / "file");
  const ToolRun bad = gfmanifest({"verify", manifest.string(), client.path().string()});
  EXPECT_EQ(bad.status, 1);
  std::vector<std::string> problems = lines(bad.out);
  ASSERT_FALSE(problems.empty());
  EXPECT_THAT(problems.back(), HasSubstr("4 problem(s)"));
  problems.pop_back();
  // In manifest order, which is path order.
  EXPECT_EQ(problems, (std::vector<std::string>{"Zed.txt: missing", "big.bin: size 4000, manifest says 5000",
                                                "gh.exe: digest differs", "sub/file: not a file"}));
}

TEST(GfManifest, VerifyNamesEntriesThePatcherWouldNeverDeliver) {
  TempDir client, out;
  write_file(client / "Macros" / "m.txt", "abc");
  write_file(client / "gh.exe", "abc");
  json m = json::object();
  m["files"] = json::array({file_entry("Macros/m.txt", 3, SHA_ABC), file_entry("../gh.exe", 3, SHA_ABC),
                            file_entry("MACROS/m.txt", 3, SHA_ABC), file_entry("GH.EXE.", 3, SHA_ABC),
                            file_entry("gh.exe", 3, SHA_ABC)});
  write_file(out / "manifest.json", m.dump());
  const ToolRun r = gfmanifest({"verify", (out / "manifest.json").string(), client.path().string()});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 5u) << r.out;
  EXPECT_THAT(l[0], HasSubstr("Macros/m.txt: "));
  EXPECT_THAT(l[1], HasSubstr("../gh.exe: "));
  EXPECT_THAT(l[2], HasSubstr("MACROS/m.txt: is one of the player's own locations"));
  EXPECT_THAT(l[3], HasSubstr("GH.EXE.: is another name"));
}

TEST(GfManifest, ArgumentsAndUnreadableInput) {
  TempDir dir;
  write_file(dir / "c" / "gh.exe", "abc");
  write_file(dir / "broken.json", "{\"files\": [");
  const std::string c = (dir / "c").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
  };
  const std::vector<Case> cases = {
      {{}, 2, "missing command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"build"}, 2, "CLIENT_DIR"},
      {{"build", c}, 2, "--game-version"},
      {{"build", c, "--game-version"}, 2, "needs a value"},
      {{"build", c, "--game-version", ""}, 2, "must not be empty"},
      {{"build", c, "--game-version", "1", "--base-url", "client"}, 2, "end with"},
      {{"build", c, "--game-version", "1", "--bogus"}, 2, "unknown option --bogus"},
      {{"build", c, c, "--game-version", "1"}, 2, "exactly one"},
      {{"build", (dir / "absent").string(), "--game-version", "1"}, 2, "No such file or directory"},
      {{"build", c, "--game-version", "1", "-o", (dir / "no" / "m.json").string()}, 2, "Could not create"},
      {{"verify", (dir / "c" / "gh.exe").string()}, 2, "MANIFEST and CLIENT_DIR"},
      {{"verify", (dir / "absent.json").string(), c}, 2, "No such file or directory"},
      {{"verify", (dir / "broken.json").string(), c}, 2, "broken.json"},
      {{"verify", c, c}, 2, "Is a directory"},
  };
  for (const Case& k : cases) {
    const ToolRun r = gfmanifest(k.args);
    std::string shown;
    for (const std::string& a : k.args) shown += a + " ";
    EXPECT_EQ(r.status, k.status) << shown;
    EXPECT_THAT(r.err, HasSubstr(k.err)) << shown;
  }
  for (const char* help : {"--help", "-h"}) {
    const ToolRun r = gfmanifest({"build", help});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("usage: gfmanifest build"));
  }
}

}  // namespace
