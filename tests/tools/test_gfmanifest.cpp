/*
 * Runs the gfmanifest tool as a user would, through build, lint, verify, keygen and sign, and
 * checks its exit status, output streams and the files it leaves. A test lays out a small game
 * folder or a hand-written manifest in temporary folders, starts the tool, then compares its text
 * or reads the result back with the patcher's own library code. Many tests walk a table of cases
 * with the expected status and message. Status 0 means success, 1 means the folder or manifest has
 * problems, and 2 means the arguments, key or input could not be used. Tests share fixture helpers
 * and digests but no files, so their order is free.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "engine/base/utf8_path.h"
#include "state/program_dir.h"
#include "support/gfmanifest_runner.h"
#include "path_checks.h"
#include "signing_key.h"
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
// Of the three bytes "abc", which is why entries with this digest give size 3. The lint cases
// reuse it for files that exist nowhere, since lint is given a manifest and no folder.
const char* const SHA_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Of "deep", four bytes with no newline after it; an added newline would change both the size and
// the digest.
const char* const SHA_DEEP = "74611c1d6455b534323a21f8133a6f43dc3a8188e7b946f96dcc28dde932fcb2";
const char* const SHA_Z = "bbeebd879e1dff6918546dc0c179fdde505f2a21591c9a9c96e36b054ec5af83";

// Splits at newlines, and a final newline adds no empty element: "a\nb\n" gives two lines and ""
// gives none. Check the size before taking an element by index, as output may be empty after a
// failure.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // console text on Windows
    out.push_back(line);
  }
  return out;
}

// The files are written out of path order, and "Zed.txt" has a capital so that byte order, where
// 'Z' comes before 'd', can be told from order without regard to case. The set also covers a
// nested folder and an empty file. Its sizes and contents must stay in step with the digests above
// and with the counts in the tests.
void make_client(const fs::path& c) {
  write_file(c / "gh.exe", "abc");
  write_file(c / "data" / "a" / "deep.txt", "deep");
  write_file(c / "empty.dat", "");
  write_file(c / "Zed.txt", "Z");
}

// The manifest's "expires", checked to lie `days` after `from` (give or take a minute).
std::string expires_near(const std::string& manifest, std::chrono::system_clock::time_point from, int days) {
  // A missing key gives an empty string here instead of an exception, so the failure shows up as a
  // failed check on the parsed time.
  const std::string text = json::parse(manifest).value("expires", std::string());
  const auto t = gf::parse_utc_time(text);
  EXPECT_TRUE(t) << text;
  // EXPECT_TRUE lets the test go on after a failure, so the empty optional must not be
  // dereferenced.
  if (t) {
    // `from` is taken before the tool starts, so the running time makes the offset positive, while
    // dropping the fraction of a second can make it slightly negative. That is why the absolute
    // value is compared.
    const auto off = *t - (from + std::chrono::days(days));
    EXPECT_LT(std::chrono::abs(off), std::chrono::minutes(1)) << text;
  }
  // Handed back so that the caller can put the tool's exact text into its expected JSON and still
  // compare whole documents.
  return text;
}

// ordered_json keeps the keys in the order given here, and the build test compares text byte for
// byte, so path, size, sha256 is part of what is tested.
json file_entry(const char* path, int size, const char* sha) {
  return json{{"path", path}, {"size", size}, {"sha256", sha}};
}

// Builds the expected document by hand and compares the tool's text with it exactly, so key order,
// indentation and the final newline count as well as the values.
TEST(GfManifest, BuildListsRegularFilesSortedWithDigests) {
  TempDir client, out;
  make_client(client.path());
  json expected = json::object();
  expected["gameVersion"] = "1.4.2";
  expected["baseUrl"] = "files/";

  expected["serial"] = 7;
  // A placeholder that fixes the key's position before "files". Assigning to it later changes the
  // value and leaves the order alone; adding the key only then would put it last and break the
  // comparison.
  expected["expires"] = "";
  expected["files"] = json::array({file_entry("Zed.txt", 1, SHA_Z), file_entry("data/a/deep.txt", 4, SHA_DEEP),
                                   file_entry("empty.dat", 0, SHA_EMPTY), file_entry("gh.exe", 3, SHA_ABC)});

  const auto before = std::chrono::system_clock::now();
  const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "1.4.2", "--base-url",
                            "files/", "-o", (out / "manifest.json").string(), "--serial", "7", "--expires-in", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The four files hold 1 + 4 + 0 + 3 = 8 bytes, which rounds to 0.0 MB. The summary goes to
  // standard error, so standard output can carry the manifest alone when there is no -o.
  EXPECT_THAT(r.err, HasSubstr("4 files, 0.0 MB"));
  const std::string text = read_file(out / "manifest.json");
  expected["expires"] = expires_near(text, before, 30);
  EXPECT_EQ(text, expected.dump(2, ' ', true) + "\n");
  // No temporary file may stay beside the finished manifest.
  EXPECT_FALSE(fs::exists(out / "manifest.json.tmp"));

  const gf::Manifest m = gf::read_manifest(text, "http://patch.example/");
  // The manifest says "files/", a relative address, and the reader resolves it against the address
  // passed in.
  EXPECT_EQ(m.base_url, "http://patch.example/files/");
  EXPECT_EQ(m.game_version, gf::VersionLabel("1.4.2"));
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[1].path(), "data/a/deep.txt");
  EXPECT_EQ(m.files[1].size(), 4u);

  // Without -o and --base-url: the same listing on standard output, no "baseUrl"; by
  // default the serial is the time in seconds and the list expires in 90 days.
  expected.erase("baseUrl");
  const auto now = std::chrono::system_clock::now();
  const ToolRun s = gfmanifest({"build", client.path().string(), "--game-version=1.4.2"});
  ASSERT_EQ(s.status, 0) << s.err;
  expected["expires"] = expires_near(s.out, now, 90);
  const std::uint64_t serial = json::parse(s.out).value("serial", std::uint64_t{0});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both sides are signed because the difference may be negative; in unsigned arithmetic a serial
  // one second low would wrap to a huge number. A missing serial reads as 0 and fails the lower
  // bound below.
  EXPECT_LE(static_cast<std::int64_t>(serial) - seconds, 60);
  EXPECT_GE(static_cast<std::int64_t>(serial) - seconds, -1);
  expected["serial"] = serial;
  EXPECT_EQ(s.out, expected.dump(2, ' ', true) + "\n");
}

// Folder and file names outside ASCII reach the tool intact (through wmain on Windows,
// where the narrow argv is in the ANSI code page).
TEST(GfManifest, NonAsciiFoldersInTheArguments) {
  TempDir dir;
  // Mixes characters of two, three and four UTF-8 bytes with plain spaces. The four-byte one needs
  // a surrogate pair in Windows' UTF-16, and the spaces test the quoting of arguments.
  const fs::path client = dir.path() / gf::path_from_utf8("Cli\xC3\xA9nt \xE5\xB1\xB1 \xF0\x9F\x8E\xAE");
  write_file(client / "gh.exe", "abc");
  const fs::path manifest = dir.path() / gf::path_from_utf8("m\xC3\xA4nifest.json");
  // The arguments are passed as UTF-8 and not with string(), which on Windows converts to the
  // narrow code page and can't hold these names.
  const ToolRun r = gfmanifest({"build", gf::path_to_utf8(client), "--game-version", "1", "-o", gf::path_to_utf8(manifest)});
  ASSERT_EQ(r.status, 0) << r.err;
  const gf::Manifest m = gf::read_manifest(read_file(manifest), "http://patch.example/");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path(), "gh.exe");
  const ToolRun v = gfmanifest({"verify", gf::path_to_utf8(manifest), gf::path_to_utf8(client)});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Plants one file for each kind of refusal and builds once, so it also checks that the tool goes
// through the whole folder and names them together instead of stopping at the first.
TEST(GfManifest, BuildRefusesPathsThePatcherCannotDeliver) {
  TempDir client, out;
  // The control: a file with nothing wrong, which must not appear among the refusals.
  write_file(client / "ok.txt", "fine");
  write_file(client / "Macros" / "x", "player's macro");
  write_file(client / "settingsV5.cfg", "player's settings");
  write_file(client / "userOPTIONS" / "x.cfg", "player's options in another letter case");
  write_file(client / "Qt6Core.dll", "a DLL of the patcher's release, which players unpack here");
  write_file(client / "data" / "b.pak.part", "half a download, copied from a game folder");
  // Names Windows reads as other names. On Windows itself only the short-name look-alike
  // can be a file; the others name a device or lose their trailing dot on the way in.
#ifdef _WIN32
  const std::vector<std::string> aliases = {"GH~1.EXE"};
#else
  const std::vector<std::string> aliases = {"gh.exe.", "CON", "nul.txt", "GH~1.EXE", "data/com1.dat"};
#endif
  for (const std::string& alias : aliases) write_file(client.path() / alias, "alias");
  const fs::path manifest = out / "manifest.json";

  const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "2", "-o", manifest.string()});
  // Refused content gives status 1, unlike a wrong argument, which gives 2.
  EXPECT_EQ(r.status, 1);
  for (const char* path : {"Macros/x", "settingsV5.cfg", "userOPTIONS/x.cfg"})
    EXPECT_THAT(r.err, HasSubstr(std::string(path) + ":")) << path;
  for (const std::string& alias : aliases) EXPECT_THAT(r.err, HasSubstr(alias + ": is another name")) << alias;
  EXPECT_THAT(r.err, HasSubstr("Qt6Core.dll: is one of the patcher's own files"));
  EXPECT_THAT(r.err, HasSubstr("data/b.pak.part: is a \".part\" file"));
  EXPECT_THAT(r.err, Not(HasSubstr("ok.txt")));
  // One refused path is enough to withhold the whole manifest; a partial list is never left at the
  // -o path in this case.
  EXPECT_FALSE(fs::exists(manifest));

  // --allow-protected admits the player's locations, never aliases or ".part" files.
  const ToolRun p = gfmanifest({"build", client.path().string(), "--game-version", "2", "--allow-protected"});
  EXPECT_EQ(p.status, 1);
  EXPECT_THAT(p.err, Not(HasSubstr("Macros/x")));
  EXPECT_THAT(p.err, Not(HasSubstr("settingsV5.cfg")));
  EXPECT_THAT(p.err, Not(HasSubstr("userOPTIONS/x.cfg")));
  // The switch admits the patcher's own DLL too, not just the player's files.
  EXPECT_THAT(p.err, Not(HasSubstr("Qt6Core.dll")));
  EXPECT_THAT(p.err, HasSubstr("data/b.pak.part:"));  // never a file to publish
  for (const std::string& alias : aliases) EXPECT_THAT(p.err, HasSubstr(alias + ":")) << alias;

  // With the names that no switch admits gone, the same command must succeed, which shows that
  // they alone caused the refusal above.
  fs::remove(client / "data" / "b.pak.part");
  for (const std::string& alias : aliases) fs::remove(client.path() / alias);
  const ToolRun q = gfmanifest({"build", client.path().string(), "--game-version", "2", "--allow-protected"});
  ASSERT_EQ(q.status, 0) << q.err;
  const gf::Manifest m = gf::read_manifest(q.out, "http://s/");
  // In byte order the five are Macros/x, Qt6Core.dll, ok.txt, settingsV5.cfg and
  // userOPTIONS/x.cfg: capitals come first, which gives the indexes checked below.
  ASSERT_EQ(m.files.size(), 5u);
  EXPECT_EQ(m.files[0].path(), "Macros/x");
  EXPECT_EQ(m.files[1].path(), "Qt6Core.dll");
  EXPECT_EQ(m.files[4].path(), "userOPTIONS/x.cfg");
}

// A game's own names go into the release whatever their characters, since the patcher
// percent-encodes them in URLs; what a player's Windows can't hold as that very file is
// still refused, with the reason.
TEST(GfManifest, BuildTakesAnyNameAWindowsFolderHolds) {
  // Each path is built in a folder of its own beside one ordinary file. `refusal` holds the start
  // of the reason that must follow the path in the error text.
  struct Case {
    std::string path;
    std::optional<std::string> refusal;  // none: listed
  };
  const std::string alias = "is another name for a file on Windows";
  const std::string reserved = "is the name of a folder the patcher leaves to the player or keeps for itself";
  // Refused names stand beside near misses that pass. "Macros" is reserved in any of the letter
  // cases tried, but "Macros.txt" and "data/Macros" are not, and "DoubleFusion/cache" is reserved
  // while "DoubleFusion/caches" is not. A match on a mere prefix, or at any depth, would fail
  // these cases.
  const std::vector<Case> cases = {
      {"tracks/mushroom/Mushroom 1.png", std::nullopt},
      {"a#b.txt", std::nullopt},
      {"100%.txt", std::nullopt},
      {"\xC3\xA9/\xC3\xBC.pak", std::nullopt},
      {"x+y(1)!,;=@$&'~.pak", std::nullopt},
      // A file where the player's folder or the patcher's own stands on the players' disks.
      {"patcher-preload", reserved},
      {"Macros", reserved},
      {"macros", reserved},
      {"LOGS", reserved},
      {"patcher-update", reserved},
      {"DoubleFusion/cache", reserved},
      {"Config", reserved},
      {"platforms", reserved},
      {"data/Macros", std::nullopt},
      {"Macros.txt", std::nullopt},
      {"DoubleFusion/caches", std::nullopt},
#ifndef _WIN32  // names Windows can't create at all
      {"trailing space ", alias},
      {"data/trailing dot.", alias},
      {"CON.txt", alias},
      {"a\\b.txt", "contains a backslash"},
      {"what?.txt", "contains \"?\", which no Windows file name can hold"},
      {"a|b.txt", "contains \"|\", which no Windows file name can hold"},
      {"bell\a.txt", "contains a control character"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new folder for each case, because "Macros" and "macros" would be one file on a disk that
    // ignores case and would clash with each other on one that doesn't.
    TempDir client;
    write_file(client / "gh.exe", "the game");
    write_file(client.path() / gf::path_from_utf8(c.path), "a file of the game");
    const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "1"});
    if (c.refusal) {
      EXPECT_EQ(r.status, 1);
      // The path is compared in the form the tool prints, since a control character such as the
      // one in "bell\a.txt" is not written out raw.
      EXPECT_THAT(r.err, HasSubstr(gf::tool::shown(c.path) + ": " + *c.refusal));
      // gh.exe is fine in these cases too, yet nothing is listed: a refusal stops the output as a
      // whole.
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      const gf::Manifest m = gf::read_manifest(r.out, "http://s/");
      ASSERT_EQ(m.files.size(), 2u);
      // Where the file lands depends on its name: "100%.txt" sorts before gh.exe and
      // "tracks/mushroom/Mushroom 1.png" after it.
      EXPECT_TRUE(m.files[0].path() == c.path || m.files[1].path() == c.path);
    }
  }
}

#ifndef _WIN32
// Names that differ only in letter case are one file (or folder) on the players' Windows:
// whichever the patcher wrote last would win. Only a case-sensitive disk can hold them.
TEST(GfManifest, BuildRefusesNamesThatAreOneFileOnWindows) {
  TempDir client;
  // 'D' sorts before 'd', so this file comes first in path order and becomes the one the other two
  // spellings are reported against.
  write_file(client / "Data" / "a.bin", "1");
  write_file(client / "data" / "a.bin", "2");
  write_file(client / "data" / "A.BIN", "3");
  write_file(client / "X", "a file");
  write_file(client / "x" / "y", "in a folder of the same name");
  write_file(client / "readme.txt", "r");
  // Shares its beginning with readme.txt when case is ignored, but it is a longer name, so it must
  // not be reported.
  write_file(client / "README.txt.bak", "not the same name");
  const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The entire error text is compared, so an extra line or another order fails too. The count is
  // of refused paths: the first holder of a name, such as Data/a.bin or X, is not included.
  EXPECT_EQ(lines(r.err), (std::vector<std::string>{"gfmanifest: refusing 3 path(s):",
                                                    "  data/A.BIN: names the same file as Data/a.bin on Windows",
                                                    "  data/a.bin: names the same file as Data/a.bin on Windows",
                                                    "  x/y: needs a folder where X is a file"}));
}
#endif

// lint reads a manifest written by any tool and names each entry that can't be a file of
// its own on a player's Windows disk, one line each, after the entries' own problems.
TEST(GfManifest, LintNamesEntriesThatClash) {
  struct Case {
    const char* name;
    std::vector<json> paths;
    int status;
    std::vector<std::string> out;
  };
  // The tail shared by the cases whose name Windows would read as another; the entry's path goes
  // in front of it.
  const std::string alias = ": is another name for a file on Windows (a trailing dot or space, a device name or a "
                            "\"~1\" short name), never touched by the patcher";
  // An entry can earn two lines. In "slash forms" the backslash path is named once for the
  // backslash and again for its clash, so one plus four clashes makes 5 problems, though x/a.bin
  // has none. The length cases straddle the limit: 150 + 1 + 9 = 160 passes and 150 + 1 + 10 = 161
  // does not. The order of entries doesn't hide a clash: D/E comes last and still conflicts with
  // d/e/f.bin. The literal "c\xC2\x85" "d" is in two pieces because the d would otherwise be read
  // as another hex digit.
  const std::vector<Case> cases = {
      {"distinct files, the player's defaults among them",
       {"gh.exe", "data/a.bin", "data/a.bin.bak", "data/a.binpart", "Macros/default.mac"},
       0,
       {"OK: 5 manifest entries, each a file of its own"}},
      {"slash forms",
       {"x/a.bin", "x//a.bin", "x/./a.bin", "x\\a.bin", "./x/a.bin/"},
       1,
       {"x\\a.bin: contains a backslash; folders are separated by \"/\"", "x//a.bin: names the same file as x/a.bin on Windows",
        "x/./a.bin: names the same file as x/a.bin on Windows", "x\\a.bin: names the same file as x/a.bin on Windows",
        "./x/a.bin/: names the same file as x/a.bin on Windows", "5 problem(s) in 5 manifest entries"}},
      {"letter case",
       {"Data/World.pak", "data/world.PAK", "DATA/other.pak"},
       1,
       {"data/world.PAK: names the same file as Data/World.pak on Windows", "1 problem(s) in 3 manifest entries"}},
      {"\".part\" names",
       {"a.bin.part", "a.bin", "B.dat", "b.DAT.Part", "lone.PART"},
       1,
       {"a.bin.part: is the \".part\" file the patcher downloads a.bin into",
        "b.DAT.Part: is the \".part\" file the patcher downloads B.dat into",
        "lone.PART: is a \".part\" file, the name the patcher gives an unfinished download",
        "3 problem(s) in 5 manifest entries"}},
      {"paths too long for a game folder under Windows' limit",
       {std::string(150, 'd') + "/" + std::string(9, 'f'), std::string(150, 'd') + "/" + std::string(10, 'f')},
       1,
       {std::string(150, 'd') + "/" + std::string(10, 'f') +
            ": is 161 characters long, over the 160 that leave room for a game folder under Windows' 260",
        "1 problem(s) in 2 manifest entries"}},
      {"a file where another needs a folder",
       {"d/e/f.bin", "x", "X/a.bin", "D/E"},
       1,
       {"d/e/f.bin: needs a folder where D/E is a file", "X/a.bin: needs a folder where x is a file",
        "2 problem(s) in 4 manifest entries"}},
      {"names no Windows folder can hold",
       {"a\nb.txt", "tab\there", "../up.bin", "gh.exe.", "CON", "ok", "what?.txt", "a*b", "c\xC2\x85" "d"},
       1,
       {"a\\x0ab.txt: contains a control character", "tab\\x09here: contains a control character",
        "../up.bin: leaves the game folder, never touched by the patcher", "gh.exe." + alias, "CON" + alias,
        "what?.txt: contains \"?\", which no Windows file name can hold",
        "a*b: contains \"*\", which no Windows file name can hold", "c\\xc2\\x85d: contains a control character",
        "8 problem(s) in 9 manifest entries"}},
      {"names any Windows folder holds, served under their encoded paths",
       {"tracks/Mushroom 1.png", "a#b.txt", "100%.txt", "\xC3\xA9/\xC3\xBC.pak", "x+y(1)!,;=@$&'~.pak"},
       0,
       {"OK: 5 manifest entries, each a file of its own"}},
      {"letter case outside ASCII",
       {"\xC3\xA9/\xC3\xBC.pak", "\xC3\x89/\xC3\x9C.PAK", "\xCE\xB1.txt", "\xCE\x91.TXT"},
       1,
       {"\xC3\x89/\xC3\x9C.PAK: names the same file as \xC3\xA9/\xC3\xBC.pak on Windows",
        "\xCE\x91.TXT: names the same file as \xCE\xB1.txt on Windows", "2 problem(s) in 4 manifest entries"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json m = json::object();
    m["gameVersion"] = "1";
    m["files"] = json::array();
    // The same size and digest for all entries, because just the paths matter here: equal contents
    // under different names are no clash.
    for (const json& path : c.paths) m["files"].push_back(json{{"path", path}, {"size", 3}, {"sha256", SHA_ABC}});
    write_file(dir / "manifest.json", m.dump(2));
    const ToolRun r = gfmanifest({"lint", (dir / "manifest.json").string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Compares the full output, including the last line with its totals.
    EXPECT_EQ(lines(r.out), c.out);
  }

  // An entry whose path isn't text is named by its place; the rest are still checked.
  TempDir dir;
  json m = json::object();
  // The bad entry stands between two that clash, so the last line but one proves that checking
  // went on past it. Places are counted from 1, which makes it entry 2.
  m["files"] = json::array({file_entry("a.bin", 3, SHA_ABC), json{{"path", 5}, {"size", 3}, {"sha256", SHA_ABC}},
                            file_entry("A.bin", 3, SHA_ABC)});
  write_file(dir / "manifest.json", m.dump());
  const ToolRun r = gfmanifest({"lint", (dir / "manifest.json").string()});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  EXPECT_THAT(l[0], HasSubstr("entry 2: manifest entry \"path\" is not text"));
  EXPECT_EQ(l[1], "A.bin: names the same file as a.bin on Windows");
  EXPECT_EQ(l[2], "2 problem(s) in 3 manifest entries");
}

// Builds a manifest from a good folder, then damages four of its six files, each in a different
// way, and expects one line for each.
TEST(GfManifest, VerifyReportsEveryProblemOnce) {
  TempDir client, out;
  make_client(client.path());
  write_file(client / "big.bin", std::string(5000, 'b'));
  write_file(client / "sub" / "file", "a file to replace by a folder");
  const fs::path manifest = out / "manifest.json";
  ASSERT_EQ(gfmanifest({"build", client.path().string(), "--game-version", "3", "-o", manifest.string()}).status, 0);

  const ToolRun ok = gfmanifest({"verify", manifest.string(), client.path().string()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // A folder in order yields a single line, with no listing of the files that match.
  EXPECT_EQ(lines(ok.out).size(), 1u) << ok.out;

  fs::remove(client / "Zed.txt");
  // Still three bytes long, so the size can't give it away and the digest has to be computed.
  write_file(client / "gh.exe", "abd");                      // one changed byte
  // The digest differs as well, but the wrong size is reported alone, which keeps it to one line
  // per file.
  write_file(client / "big.bin", std::string(4000, 'b'));    // truncated
  // The file has to go first, since a folder can't be created where a file of that name stands.
  fs::remove(client / "sub" / "file");
  fs::create_directories(client / "sub" / "file");
  const ToolRun bad = gfmanifest({"verify", manifest.string(), client.path().string()});
  EXPECT_EQ(bad.status, 1);
  std::vector<std::string> problems = lines(bad.out);
  ASSERT_FALSE(problems.empty());
  EXPECT_THAT(problems.back(), HasSubstr("4 problem(s)"));
  // Takes the summary off, so that the rest can be compared as a plain list of problems.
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
  // Problems are printed first and warnings after them, which is why the output order differs from
  // this one. The last line counts the two problems out of five entries and leaves the warnings
  // out. MACROS/m.txt is not on a case-sensitive disk, yet it gets its warning and no "missing"
  // line.
  m["files"] = json::array({file_entry("Macros/m.txt", 3, SHA_ABC), file_entry("../gh.exe", 3, SHA_ABC),
                            file_entry("MACROS/m.txt", 3, SHA_ABC), file_entry("GH.EXE.", 3, SHA_ABC),
                            file_entry("gh.exe", 3, SHA_ABC)});
  write_file(out / "manifest.json", m.dump());
  const ToolRun r = gfmanifest({"verify", (out / "manifest.json").string(), client.path().string()});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> l = lines(r.out);
  ASSERT_EQ(l.size(), 5u) << r.out;
  EXPECT_THAT(l[0], HasSubstr("../gh.exe: "));
  EXPECT_THAT(l[1], HasSubstr("GH.EXE.: is another name"));
  // The player's locations, listed on purpose (build --allow-protected): patchers skip
  // them, so they are said without failing the check.
  EXPECT_EQ(l[2], "warning: Macros/m.txt: is one of the player's own locations, never touched by the patcher");
  EXPECT_THAT(l[3], HasSubstr("warning: MACROS/m.txt: is one of the player's own locations"));
  EXPECT_EQ(l[4], "2 problem(s) in 5 manifest entries");

  // A release built with --allow-protected verifies.
  TempDir own;
  // An ordinary file beside the player's one, so the release has something that is checked without
  // a warning.
  write_file(client / "data.bin", "abc");
  const ToolRun b = gfmanifest({"build", client.path().string(), "--game-version", "1", "--allow-protected", "-o",
                                (own / "manifest.json").string()});
  ASSERT_EQ(b.status, 0) << b.err;
  const ToolRun v = gfmanifest({"verify", (own / "manifest.json").string(), client.path().string()});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_THAT(v.out, HasSubstr("warning: Macros/m.txt: is one of the player's own locations"));
}

#ifndef _WIN32
mode_t permissions(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the permission, set-id and sticky bits and drops the file type, so the result can be
  // compared directly with a mode such as 0600. If stat fails, the zeroed struct makes this 0.
  return st.st_mode & 07777;
}
#endif

// The publisher's whole cycle through the binary: a key, a build, a signature the patcher's
// own check accepts under the printed key, verify; then a second key appended for a rotation.
TEST(GfManifestSigning, KeygenBuildSignVerifyRoundTrip) {
  TempDir client, out;
  write_file(client / "gh.exe", "abc");
  const std::string key1 = (out / "publisher.key").string(), key2 = (out / "next.key").string();
  // sign takes no output path: it writes beside the manifest under this name, and verify looks for
  // the signature there.
  const std::string manifest = (out / "manifest.json").string(), sig = manifest + ".sig";

  const ToolRun k1 = gfmanifest({"keygen", "-o", key1});
  ASSERT_EQ(k1.status, 0) << k1.err;
  // Standard output carries the public key and nothing else, so a script can capture it; the
  // advice on using it goes to standard error.
  ASSERT_EQ(lines(k1.out).size(), 1u);
  const std::string pub1 = lines(k1.out)[0];
  EXPECT_EQ(gf::parse_public_keys(pub1).size(), 1u);
  EXPECT_THAT(k1.err, HasSubstr("-DGF_MANIFEST_KEYS=" + pub1));
  // A PKCS#8 PEM file, the form OpenSSL and other tools read (the header spelt in two pieces
  // so that no checker of the repository takes this line for a committed key).
  EXPECT_THAT(read_file(key1), testing::StartsWith(std::string("-----BEGIN ") + "PRIVATE KEY-----\n"));
#ifndef _WIN32
  EXPECT_EQ(permissions(key1), 0600u);
#endif
  // Never overwritten, not even by another keygen.
  const std::string pem1 = read_file(key1);
  // Overwriting would lose the private half of a public key that may already be in use, so the
  // tool must fail, print no key and leave the file's bytes as they were.
  const ToolRun again = gfmanifest({"keygen", "-o", key1});
  EXPECT_EQ(again.status, 2);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(read_file(key1), pem1);

  ASSERT_EQ(gfmanifest({"build", client.path().string(), "--game-version", "2", "--serial", "5", "--expires-in",
                        "10", "-o", manifest})
                .status,
            0);
  const ToolRun s1 = gfmanifest({"sign", manifest, "--key", key1});
  ASSERT_EQ(s1.status, 0) << s1.err;
  EXPECT_EQ(lines(read_file(sig)).size(), 1u);
  const std::string body = read_file(manifest);
  // The patcher's check gives back the serial of a list it accepts, here the 5 passed to build.
  EXPECT_EQ(gf::check_release(body, read_file(sig), gf::parse_public_keys(pub1), 5, std::chrono::system_clock::now()),
            std::optional<std::uint64_t>(5));

  const ToolRun v = gfmanifest({"verify", manifest, client.path().string(), "--public-key", pub1});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  // std::regex, not gtest's: on Windows gtest has only a simple regex dialect of its own.
  std::string said = v.out;
  // Drops the carriage returns of Windows console text, as the pattern below has bare newlines.
  std::erase(said, '\r');
  // The list was built for 10 days a moment ago, so what remains is either a full "10 days, 0
  // hours" or, once some time has counted, "9 days, 23 hours". Both are accepted, or the result
  // would depend on the speed of the machine.
  EXPECT_TRUE(std::regex_match(said, std::regex("signature: OK, serial 5, expires [-0-9]+ [0-9:]+ UTC \\(in (9 days, 23|10 days, 0) "
                                               "hours\\)\nOK: 1 file\\(s\\) match the manifest\n")))
      << said;

  // Rotation: the next key signs the same bytes beside the first; either key alone verifies.
  const std::string pub2 = lines(gfmanifest({"keygen", "-o", key2}).out).at(0);
  ASSERT_EQ(gfmanifest({"sign", manifest, "--key", key2, "--append"}).status, 0);
  EXPECT_EQ(lines(read_file(sig)).size(), 2u);
  // The last case names both keys with the newer first: one match is enough, and the keys need not
  // follow the order of the lines in the .sig file. With a key given, verify also works without a
  // game folder.
  for (const std::string& keys : {pub1, pub2, pub2 + ";" + pub1}) {
    const ToolRun r = gfmanifest({"verify", manifest, "--public-key", keys});
    EXPECT_EQ(r.status, 0) << keys << "\n" << r.out << r.err;
  }
  // Without --append the file holds the new signature alone.
  ASSERT_EQ(gfmanifest({"sign", manifest, "--key", key2}).status, 0);
  EXPECT_EQ(lines(read_file(sig)).size(), 1u);
  // The first key's line is gone from the file, so a patcher that knows that key alone would now
  // refuse the list.
  EXPECT_EQ(gfmanifest({"verify", manifest, "--public-key", pub1}).status, 1);
  EXPECT_EQ(read_file(manifest), body) << "signing never changes the manifest";
}

// Each failed check is named, with exit status 1; the folder check still runs beside it.
TEST(GfManifestSigning, VerifySaysWhichCheckFailed) {
  TempDir client, out;
  write_file(client / "gh.exe", "abc");
  // `other` makes well-formed signatures that fail just because the checker is given the public
  // half of `key`.
  const gf::SigningKey key = gf::SigningKey::generate(), other = gf::SigningKey::generate();
  const fs::path m = out / "m.json", sig = out / "m.json.sig";
  json doc = json::object();
  doc["serial"] = 3;
  doc["expires"] = "2999-01-01T00:00:00Z";
  doc["files"] = json::array({file_entry("gh.exe", 3, SHA_ABC)});
  const std::string good = doc.dump(2);
  // Gives the good document with one key replaced, or removed when the value is null. It works on
  // a copy, so `doc` stays as it was for the next case.
  auto with = [&](const char* k, const json& v) {
    json d = doc;
    if (v.is_null()) d.erase(k); else d[k] = v;
    return d.dump(2);
  };
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;  // none: no .sig at all
    std::string first_line;
  };
  // Except in the "changed after signing" case, signatures are made over the very text that is
  // written, so a bad serial or date is reached behind a signature that holds. A single added
  // space leaves the JSON's meaning alone but still breaks the signature, which covers bytes. The
  // valid case's line stops at "(in " because the time left depends on the clock.
  const std::vector<Case> cases = {
      {"valid", good, key.signature_line(good), "signature: OK, serial 3, expires 2999-01-01 00:00 UTC (in "},
      {"no .sig", good, std::nullopt, "signature: " + sig.string() + " not found"},
      {"changed after signing", good + " ", key.signature_line(good),
       "signature: no line of " + sig.string() + " verifies the manifest under the given key(s)"},
      {"another key", good, other.signature_line(good),
       "signature: no line of " + sig.string() + " verifies the manifest under the given key(s)"},
      {"no serial", with("serial", nullptr), key.signature_line(with("serial", nullptr)),
       "serial: missing or not a whole number above 0"},
      {"bad expires", with("expires", "2999-01-01"), key.signature_line(with("expires", "2999-01-01")),
       "expires: missing or not in the form YYYY-MM-DDTHH:MM:SSZ"},
      {"expired", with("expires", "2001-02-03T04:05:00Z"), key.signature_line(with("expires", "2001-02-03T04:05:00Z")),
       "expires: the list expired on 2001-02-03 04:05 UTC; patchers refuse it until it is built and signed again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(m, c.manifest);
    // Clears the signature of the case before, which the case without one would otherwise find.
    // Removing a file that isn't there is no error.
    fs::remove(sig);
    if (c.signature) write_file(sig, *c.signature);
    const ToolRun r = gfmanifest({"verify", m.string(), client.path().string(), "--public-key", key.public_key_base64()});
    const std::vector<std::string> l = lines(r.out);
    // Exactly two lines: the first check that failed, or the good signature, and then the result
    // for the folder, which is in order in these cases.
    ASSERT_EQ(l.size(), 2u) << r.out << r.err;
    EXPECT_THAT(l[0], testing::StartsWith(c.first_line));
    EXPECT_EQ(l[1], "OK: 1 file(s) match the manifest");
    EXPECT_EQ(r.status, c.first_line.starts_with("signature: OK") ? 0 : 1);
  }
}

// A private key of a kind the publisher's tool must refuse: ECDSA on P-256, as PEM.
std::string ec_key_pem() {
  // The unique_ptrs call OpenSSL's own free functions, so both objects are released when the
  // function returns and also when it throws.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and password arguments make the PEM unencrypted, so reading it asks for no
  // password and the refusal can come from the kind of key alone.
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("could not make an EC key");
  char* data = nullptr;
  // Points `data` into the BIO's own buffer, which has no terminating zero and is freed with the
  // BIO. The returned string is therefore made with an explicit size, as a copy, before the BIO
  // goes away.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// sign refuses what it cannot sign well: keys that are not the publisher's kind, and lists
// the patcher would refuse whatever the signature.
TEST(GfManifestSigning, SignRefusals) {
  TempDir dir;
  const gf::SigningKey key = gf::SigningKey::generate();
  write_file(dir / "key.pem", key.pem());
  write_file(dir / "not-a-key.pem", "hello\n");
  write_file(dir / "ec.pem", ec_key_pem());
  json doc = json::object();
  doc["serial"] = 1;
  doc["expires"] = "2999-01-01T00:00:00Z";
  doc["files"] = json::array();
  write_file(dir / "good.json", doc.dump());
  doc["expires"] = "2000-01-01T00:00:00Z";
  write_file(dir / "expired.json", doc.dump());
  // This document keeps the expired date from the one before, so its case also fixes the order of
  // the checks: a missing serial is reported ahead of the expiry.
  doc.erase("serial");
  write_file(dir / "unnumbered.json", doc.dump());
  write_file(dir / "broken.json", "{\"files\": [");

  struct Case {
    const char* manifest;
    const char* key;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"good.json", "not-a-key.pem", "not-a-key.pem: not a PEM private key"},
      {"good.json", "ec.pem", "ec.pem: not an Ed25519 key"},
      {"expired.json", "key.pem", "expired.json: it expired on 2000-01-01 00:00 UTC; build it again"},
      {"unnumbered.json", "key.pem", "unnumbered.json: needs \"serial\" and \"expires\""},
      {"broken.json", "key.pem", "broken.json: manifest is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest + std::string(" ") + c.key);
    const ToolRun r = gfmanifest({"sign", (dir / c.manifest).string(), "--key", (dir / c.key).string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // A refusal must not leave a signature file behind.
    EXPECT_FALSE(fs::exists(dir / (std::string(c.manifest) + ".sig")));
  }
  // The manifest and the key each appeared in refused cases, and together they work, so those
  // refusals came from the other half of the pair. This has to follow the loop, whose checks
  // expect no good.json.sig.
  EXPECT_EQ(gfmanifest({"sign", (dir / "good.json").string(), "--key", (dir / "key.pem").string()}).status, 0);
}

#ifndef _WIN32

// The key is read only from a regular file of a key's size, never through a link, and a
// key others can read is signed with but named.
TEST(GfManifestSigning, KeyFileIsARegularFileOfBoundedSize) {
  TempDir dir;
  const std::string pem = gf::SigningKey::generate().pem();
  json doc = json::object();
  doc["serial"] = 1;
  doc["expires"] = "2999-01-01T00:00:00Z";
  doc["files"] = json::array();
  write_file(dir / "good.json", doc.dump());
  write_file(dir / "key.pem", pem);
  write_file(dir / "open.pem", pem);
  // A good key followed by enough newlines to pass the limit by the key's own length, so the size
  // is the sole reason to refuse it.
  write_file(dir / "big.pem", pem + std::string(gf::MAX_KEY_FILE_BYTES, '\n'));
  // Modes are set explicitly because those of a new file depend on the umask of whoever runs the
  // tests.
  ASSERT_EQ(::chmod((dir / "key.pem").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir / "big.pem").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir / "open.pem").c_str(), 0644), 0);
  // Leads to a key that is accepted under its own name, so the refusal can only come from the
  // link.
  fs::create_symlink(dir / "key.pem", dir / "link.pem");
  fs::create_symlink("/dev/zero", dir / "zero.pem");
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);  // no writer: an open that waits never returns

  struct Case {
    std::string key;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"link.pem", 2, "link.pem: not a regular file"},
      {"zero.pem", 2, "zero.pem: not a regular file"},
      {"fifo.pem", 2, "fifo.pem: not a regular file"},
      {"/dev/zero", 2, "/dev/zero: not a regular file"},
      {"big.pem", 2, "big.pem: larger than 64 KiB"},
      {"open.pem", 0, "open.pem can be read by other users (mode 0644)"},
      {"key.pem", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // /dev/zero is used as it stands, to test the device itself as well as a link to it; the other
    // names are files in the temporary folder.
    const std::string key = c.key.starts_with("/") ? c.key : (dir / c.key).string();
    const ToolRun r = gfmanifest({"sign", (dir / "good.json").string(), "--key", key});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("warning")));
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    // Signing with a key that others can read still produces the signature, while a refused key
    // produces none. The file is removed afterwards so that the next case starts without one.
    EXPECT_EQ(fs::exists(dir / "good.json.sig"), c.status == 0);
    fs::remove(dir / "good.json.sig");
  }
}

#endif

// Covers what stops a command before it can do its work. Those failures give status 2 with the
// reason on standard error, which keeps them apart from the status 1 of a check that ran and found
// problems.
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
  // Several cases are wrong in two ways and so fix which fault is named: a bad --public-key is
  // reported before the broken manifest beside it. "AAAA" is proper base64 but decodes to 3 bytes,
  // while an Ed25519 public key has 32. The serial of twenty nines is above the largest 64-bit
  // number, 18446744073709551615, and must be refused, not wrapped. 0 and 36501 lie just outside
  // the range for --expires-in.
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
      {{"build", c, "--game-version", "1", "--serial", "0"}, 2, "--serial must be a whole number from 1"},
      {{"build", c, "--game-version", "1", "--serial", "-5"}, 2, "--serial must be a whole number from 1"},
      {{"build", c, "--game-version", "1", "--serial", "12abc"}, 2, "--serial must be a whole number from 1"},
      {{"build", c, "--game-version", "1", "--serial", "99999999999999999999"}, 2, "--serial must be"},
      {{"build", c, "--game-version", "1", "--expires-in", "0"}, 2, "--expires-in must be a whole number from 1 to 36500"},
      {{"build", c, "--game-version", "1", "--expires-in", "36501"}, 2, "--expires-in must be"},
      {{"keygen"}, 2, "keygen needs -o KEY_FILE"},
      {{"keygen", "-o", (dir / "k.pem").string(), "extra"}, 2, "keygen takes no arguments"},
      {{"keygen", "-o", (dir / "no" / "k.pem").string()}, 2, "cannot create"},
      {{"sign", (dir / "broken.json").string()}, 2, "sign needs --key KEY_FILE"},
      {{"sign", "--key", (dir / "k.pem").string()}, 2, "sign needs exactly one MANIFEST"},
      {{"sign", (dir / "broken.json").string(), "--key", (dir / "absent.pem").string()}, 2,
       "No such file or directory"},
      {{"verify", (dir / "c" / "gh.exe").string()}, 2, "MANIFEST and CLIENT_DIR"},
      {{"verify", (dir / "broken.json").string(), "--public-key", "AAAA"}, 2, "--public-key: not an Ed25519"},
      {{"verify", (dir / "broken.json").string(), "--public-key", ";"}, 2, "--public-key needs at least one key"},
      {{"verify", (dir / "absent.json").string(), c}, 2, "No such file or directory"},
      {{"verify", (dir / "broken.json").string(), c}, 2, "broken.json"},
      {{"verify", c, c}, 2, "Is a directory"},
      {{"lint"}, 2, "lint needs exactly one MANIFEST"},
      {{"lint", (dir / "broken.json").string(), (dir / "broken.json").string()}, 2, "exactly one MANIFEST"},
      {{"lint", (dir / "broken.json").string(), "--public-key", "AAAA"}, 2, "unknown option --public-key"},
      {{"lint", (dir / "absent.json").string()}, 2, "No such file or directory"},
      {{"lint", (dir / "broken.json").string()}, 2, "broken.json: manifest is not valid JSON"},
  };
  for (const Case& k : cases) {
    const ToolRun r = gfmanifest(k.args);
    // Joins the arguments so that a failed check says which command line it was.
    std::string shown;
    for (const std::string& a : k.args) shown += a + " ";
    EXPECT_EQ(r.status, k.status) << shown;
    EXPECT_THAT(r.err, HasSubstr(k.err)) << shown;
  }
  for (const char* help : {"--help", "-h"}) {
    // Asking for help wins over the missing folder and --game-version, and the usage text goes to
    // standard output with status 0, since it is what was asked for.
    const ToolRun r = gfmanifest({"build", help});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("usage: gfmanifest build"));
  }
}

}  // namespace
