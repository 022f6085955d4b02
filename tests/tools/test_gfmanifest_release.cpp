// The publisher's tool against a careless publisher and an attacker with a hand in the client
// folder: links, files that change while they are read, planted names at the outputs,
// serials that would lock players out, and the limits every patcher holds a release to.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "client_files.h"
#include "engine/base/utf8_path.h"
#include "engine/files/digest.h"
#include "engine/net/http.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "publish_lock.h"
#include "release_build.h"
#include "safe_output.h"
#include "signing_key.h"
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

const char* const SHA_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string sha_of(const std::string& text) {
  gf::Sha256 sha;
  sha.update(text.data(), text.size());
  return sha.hex_digest();
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A manifest as build writes it, with the given serial.
std::string manifest_with_serial(std::uint64_t serial) {
  json m = json::object();
  m["gameVersion"] = "1";
  m["serial"] = serial;
  m["expires"] = "2999-01-01T00:00:00Z";
  m["files"] = json::array({json{{"path", "gh.exe"}, {"size", 3}, {"sha256", SHA_ABC}}});
  return m.dump(2) + "\n";
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(gf::path_to_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

#ifndef _WIN32

// Every kind of entry that is no regular file is named, and nothing is written.
TEST(GfManifestRelease, BuildRefusesLinksAndOtherNonRegularFilesByName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& client)> plant;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a link to a file inside", [](const fs::path& c) { fs::create_symlink("gh.exe", c / "again.exe"); },
       "again.exe: is a link to gh.exe; links are not published"},
      {"a link to a file outside", [](const fs::path& c) { fs::create_symlink("/etc/hostname", c / "host_link"); },
       "host_link: is a link to /etc/hostname"},
      {"a link to a folder outside", [](const fs::path& c) { fs::create_symlink("/etc", c / "data" / "outdir"); },
       "data/outdir: is a link to /etc"},
      {"a link loop", [](const fs::path& c) { fs::create_symlink("loop", c / "loop"); }, "loop: is a link to loop"},
      {"a FIFO", [](const fs::path& c) { ASSERT_EQ(::mkfifo((c / "pipe").c_str(), 0644), 0); },
       "pipe: is not a regular file (a pipe, socket or device); not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir client, out;
    write_file(client / "gh.exe", "abc");
    write_file(client / "data" / "a.bin", "a");
    c.plant(client.path());
    const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "1", "-o", (out / "m.json").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("refusing 1 path(s):\n  " + c.line));
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

// Between the listing and the reading an attacker swaps a listed file (or a folder on its
// way) for a link or a FIFO: nothing outside the client folder is read, nothing hangs, and
// the file is named. A file replaced by another regular file is listed with the size and
// digest of the bytes actually read.
TEST(GfManifestRelease, FileSwappedBetweenListingAndReading) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& client, const fs::path& outside)> swap;
    std::string error;  // empty: the build succeeds
  };
  const std::vector<Case> cases = {
      {"the file for a link to a secret",
       [](const fs::path& c, const fs::path& o) {
         fs::remove(c / "data" / "a.bin");
         fs::create_symlink(o / "secret", c / "data" / "a.bin");
       },
       "data/a.bin: is now a link; not followed"},
      {"the file for a FIFO",
       [](const fs::path& c, const fs::path&) {
         fs::remove(c / "data" / "a.bin");
         ASSERT_EQ(::mkfifo((c / "data" / "a.bin").c_str(), 0644), 0);
       },
       "data/a.bin: is not a regular file (a pipe, socket or device); not read"},
      {"its folder for a link to a folder outside",
       [](const fs::path& c, const fs::path& o) {
         fs::remove_all(c / "data");
         fs::create_symlink(o, c / "data");
       },
       "data/a.bin: a folder on its path is now a link or no folder; not followed"},
      {"the file for a longer regular file",
       [](const fs::path& c, const fs::path&) {
         write_file(c / "data" / "new", "a longer file");
         fs::rename(c / "data" / "new", c / "data" / "a.bin");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir client, outside, copies;
    write_file(client / "gh.exe", "abc");
    write_file(client / "data" / "a.bin", "a");
    write_file(outside / "secret", "root's secret");
    write_file(outside / "a.bin", "root's secret");
    gf::tool::BuildSettings s;
    s.client = client.path();
    s.game_version = "1";
    s.after_listing = [&] { c.swap(client.path(), outside.path()); };
    for (bool copy : {false, true}) {
      if (copy) {
        // The listing again, as publish reads it: each file copied as it is read.
        fs::remove_all(client.path());
        write_file(client / "gh.exe", "abc");
        write_file(client / "data" / "a.bin", "a");
        s.copy_to = copies / "client";
      }
      if (c.error.empty()) {
        const gf::tool::BuiltRelease r = gf::tool::build_release(s);
        const gf::Manifest m = gf::read_manifest(r.manifest, "http://s/");
        ASSERT_EQ(m.files.size(), 2u);
        EXPECT_EQ(m.files[0].size(), 13u);
        EXPECT_EQ(m.files[0].sha256(), sha_of("a longer file"));
        if (copy) {
          EXPECT_EQ(read_file(copies / "client" / "data" / "a.bin"), "a longer file");
        }
      } else {
        try {
          gf::tool::build_release(s);
          ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), c.error);
        }
        if (copy) {
          EXPECT_FALSE(fs::exists(copies / "client" / "data" / "a.bin")) << "nothing of the outside copied";
        }
      }
    }
  }
}

// A file written to while it is read fails, named; its size and digest would describe no
// version of it.
TEST(GfManifestRelease, FileChangingWhileItIsReadFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // during the first block
  };
  const std::vector<Case> cases = {
      {"growing", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
      {"cut short", [](const fs::path& f) { fs::resize_file(f, 10); }},
      {"rewritten at its size",
       [](const fs::path& f) {
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary).write("XY", 2);
         fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir client;
    const std::string content(3 * 1024 * 1024 + 5, 'b');  // several blocks
    write_file(client / "big.bin", content);
    std::vector<char> buffer;
    bool changed = false;
    try {
      gf::tool::read_client_file(client.path(), "big.bin", buffer, [&](const char*, std::size_t) {
        if (!changed) c.change(client / "big.bin");
        changed = true;
      });
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "big.bin: changed while it was read; build again once nothing writes to the client folder");
    }
  }
  TempDir client;
  write_file(client / "same.bin", "abc");
  std::vector<char> buffer;
  const gf::tool::FileRead read = gf::tool::read_client_file(client.path(), "same.bin", buffer);
  EXPECT_EQ(read.size, 3u);
  EXPECT_EQ(read.sha256, SHA_ABC);
}

// A link planted at an output's name, or at the old fixed temporary names, never redirects
// a write: its target keeps its bytes and the output is a regular file of its own.
TEST(GfManifestRelease, OutputsNeverFollowAPlantedLink) {
  TempDir client, out, elsewhere;
  write_file(client / "gh.exe", "abc");
  const fs::path victim = elsewhere / "victim";
  write_file(victim, "precious");
  const fs::path m = out / "manifest.json";
  for (const char* planted : {"manifest.json", "manifest.json.tmp", "manifest.json.sig", "manifest.json.sig.tmp"})
    fs::create_symlink(victim, out / planted);
  ASSERT_EQ(gfmanifest({"build", client.path().string(), "--game-version", "1", "-o", m.string()}).status, 0);
  const gf::SigningKey key = gf::SigningKey::generate();
  write_file(out / "key.pem", key.pem());
  const ToolRun s = gfmanifest({"sign", m.string(), "--key", (out / "key.pem").string()});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(read_file(victim), "precious");
  for (const fs::path& f : {m, out / "manifest.json.sig"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f))) << f;
  }
  EXPECT_TRUE(gf::signature_accepted(read_file(m), read_file(out / "manifest.json.sig"), {key.public_key()}));
  // No temporary file left behind.
  EXPECT_EQ(entries_of(out.path()), (std::vector<std::string>{"key.pem", "manifest.json", "manifest.json.sig",
                                                              "manifest.json.sig.tmp", "manifest.json.tmp"}));

  // A new file is never made where a link already stands, dangling or not.
  fs::create_symlink(elsewhere / "absent", out / "dangling");
  gf::tool::NewFile f;
  EXPECT_THROW(f.create(out / "dangling"), std::runtime_error);
  EXPECT_FALSE(fs::exists(elsewhere / "absent"));
}

// The manifest must not land in the folder it lists, however the path is spelt.
TEST(GfManifestRelease, OutputInsideTheClientFolderIsRefused) {
  TempDir dir;
  write_file(dir / "c" / "gh.exe", "abc");
  fs::create_directories(dir / "c" / "sub");
  fs::create_symlink(dir / "c", dir / "alias");
  const std::string c = (dir / "c").string();
  for (const fs::path& out : {dir / "c" / "m.json", dir / "c" / "sub" / ".." / "m.json", dir / "alias" / "m.json"}) {
    SCOPED_TRACE(out.string());
    const ToolRun r = gfmanifest({"build", c, "--game-version", "1", "-o", out.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("is inside the client folder"));
    EXPECT_EQ(entries_of(dir / "c"), (std::vector<std::string>{"gh.exe", "sub"}));
  }
  // publish: neither folder may hold the other (replacing WEBROOT would take the client with it).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{c, (dir / "c" / "web").string()}, std::vector<std::string>{c, dir.path().string()}}) {
    std::vector<std::string> full = {"publish", args[0], args[1], "--game-version", "1"};
    const ToolRun r = gfmanifest(full);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_THAT(r.err, HasSubstr("must lie apart"));
    EXPECT_EQ(read_file(dir / "c" / "gh.exe"), "abc");
  }
}

// A serial below the one of the manifest being replaced, or one that leaves later releases
// no room, is refused, and the manifest in place stays as it was.
TEST(GfManifestRelease, SerialsThatCannotGoWrongQuietly) {
  const std::uint64_t now = now_seconds();
  const std::uint64_t ahead = now + 3ull * 365 * 24 * 3600;  // a serial ahead of the clock, within the bound
  struct Case {
    const char* name;
    std::optional<std::uint64_t> existing;  // the serial of the manifest at -o
    bool signed_existing;
    std::vector<std::string> options;
    int status;
    std::string err;
    std::optional<std::uint64_t> serial = std::nullopt;  // the serial built, when known
  };
  const std::vector<Case> cases = {
      {"lower than the unsigned list in place", 50, false, {"--serial", "5"}, 2,
       "serial 5 is lower than serial 50 of "},
      {"lower than the signed list in place", 50, true, {"--serial", "49"}, 2, "give --serial 51 or more"},
      {"lower, told to", 50, true, {"--serial", "5", "--allow-lower-serial"}, 0, ""},
      // Under one serial, patchers take one list only.
      {"the same, other content", 50, true, {"--serial", "50"}, 2,
       "serial 50 is the serial of " },
      {"the same, other content, told to", 50, true, {"--serial", "50", "--allow-lower-serial"}, 0, "", 50},
      {"the same, the same list", 50, true, {"--serial", "50", "--game-version", "1"}, 0, "", 50},
      {"the clock's, above it", 50, false, {}, 0, ""},
      {"the clock's, below a serial ahead of it: one above that", ahead, false, {}, 0, "", ahead + 1},
      {"2^64-1", std::nullopt, false, {"--serial", "18446744073709551615"}, 2,
       "more than five years of seconds ahead of the clock"},
      {"six years ahead", std::nullopt, false, {"--serial", std::to_string(now + 6ull * 365 * 24 * 3600)}, 2,
       "more than five years of seconds ahead"},
      {"four years ahead", std::nullopt, false, {"--serial", std::to_string(now + 4ull * 365 * 24 * 3600)}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir client, out;
    write_file(client / "gh.exe", "abc");
    const fs::path m = out / "manifest.json";
    std::string before;
    if (c.existing) {
      before = manifest_with_serial(*c.existing);
      write_file(m, before);
      if (c.signed_existing) write_file(out / "manifest.json.sig", gf::SigningKey::generate().signature_line(before));
    }
    std::vector<std::string> args = {"build", client.path().string(), "--game-version", "2", "-o", m.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = gfmanifest(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.serial) {
      EXPECT_EQ(json::parse(read_file(m)).at("serial").get<std::uint64_t>(), *c.serial);
    }
    if (c.name == std::string("the same, the same list")) {
      EXPECT_EQ(read_file(m), before);  // built again, byte for byte
    }
    if (c.status != 0) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
      if (c.existing) {
        EXPECT_EQ(read_file(m), before);
      } else {
        EXPECT_FALSE(fs::exists(m));
      }
    }
  }
}

// Names the players' Windows can't hold apart, or can't reach under its classic path limit.
TEST(GfManifestRelease, BuildRefusesNamesForWindows) {
  TempDir client;
  write_file(client / "x.PART", "a download's name in capitals");
  write_file(client / "A.bin", "1");
  write_file(client / "a.bin", "2");
  std::string deep;
  for (int i = 0; i < 19; ++i) deep += std::string(200, 'd') + "/";  // 4,000 characters with the file
  deep += std::string(177, 'f') + ".dat";
  ASSERT_EQ(deep.size(), 4000u);
  write_file(client / deep, "deep");
  const std::string fits = std::string(150, 'e') + "/" + std::string(9, 'f');  // 160 characters
  write_file(client / fits, "fits");
  const ToolRun r = gfmanifest({"build", client.path().string(), "--game-version", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("x.PART: is a \".part\" file"));
  EXPECT_THAT(r.err, HasSubstr("a.bin: names the same file as A.bin on Windows"));
  EXPECT_THAT(r.err, HasSubstr(deep + ": is 4000 characters long, over the 160"));
  EXPECT_THAT(r.err, Not(HasSubstr(fits)));
  EXPECT_THAT(r.err, HasSubstr("refusing 3 path(s)"));
}

// verify refuses what every patcher would refuse, though the signature and files hold.
TEST(GfManifestRelease, VerifyHoldsThePatchersLimits) {
  const gf::SigningKey key = gf::SigningKey::generate();
  const std::string pub = key.public_key_base64();
  struct Case {
    const char* name;
    std::function<void(const fs::path& m)> make;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a manifest over the fetch limit",
       [](const fs::path& m) {
         write_file(m, manifest_with_serial(1));
         fs::resize_file(m, gf::MAX_FETCH_BYTES + 1);
       },
       "is " + std::to_string(gf::MAX_FETCH_BYTES + 1) + " bytes, over the 64 MB patchers read"},
      {"a .sig over the signature limit",
       [&](const fs::path& m) {
         const std::string body = manifest_with_serial(1);
         write_file(m, body);
         // A good line first: the patcher's check alone would pass it, were it ever read.
         write_file(m.string() + ".sig", key.signature_line(body) + std::string(gf::MAX_SIGNATURE_BYTES, '#'));
       },
       "KiB patchers read"},
      {"a path too long for Windows",
       [&](const fs::path& m) {
         json doc = json::parse(manifest_with_serial(1));
         doc["files"].push_back(json{{"path", std::string(161, 'p')}, {"size", 3}, {"sha256", SHA_ABC}});
         write_file(m, doc.dump());
         write_file(m.string() + ".sig", key.signature_line(doc.dump()));
       },
       std::string(161, 'p') + ": is 161 characters long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "client" / "gh.exe", "abc");
    const fs::path m = dir / "manifest.json";
    c.make(m);
    const ToolRun r = gfmanifest({"verify", m.string(), (dir / "client").string(), "--public-key", pub});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(c.line));
  }
}

// The published folder as the web server serves it: a link anywhere serves what it points
// to and fails; a file the manifest doesn't list is only a warning.
TEST(GfManifestRelease, VerifyChecksThePublishedTree) {
  TempDir dir;
  const fs::path client = dir / "client";
  write_file(client / "gh.exe", "abc");
  write_file(dir / "manifest.json", manifest_with_serial(1));
  const std::string m = (dir / "manifest.json").string();

  write_file(client / "notes.txt", "left in by hand");
  ToolRun r = gfmanifest({"verify", m, client.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "warning: notes.txt: not in the manifest; players never get it\n"
                   "OK: 1 file(s) match the manifest; 1 warning(s)\n");

  fs::create_symlink("/etc/hostname", client / "host_link");
  fs::create_directories(client / "sub");
  fs::create_symlink("/etc", client / "sub" / "outdir");
  r = gfmanifest({"verify", m, client.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("host_link: is a link to /etc/hostname"));
  EXPECT_THAT(r.out, HasSubstr("sub/outdir: is a link to /etc"));
  EXPECT_THAT(r.out, HasSubstr("2 problem(s) in 1 manifest entry"));

  // A manifest kept inside the folder it describes is no unlisted file.
  fs::remove(client / "host_link");
  fs::remove(client / "sub" / "outdir");
  fs::remove(client / "notes.txt");
  fs::copy_file(m, client / "manifest.json");
  r = gfmanifest({"verify", (client / "manifest.json").string(), client.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK: 1 file(s) match the manifest\n");
}

// --append adds a key's line once, and never replaces a .sig it couldn't read.
TEST(GfManifestRelease, SignAppendKeepsWhatIsThere) {
  TempDir dir;
  const gf::SigningKey key = gf::SigningKey::generate();
  write_file(dir / "key.pem", key.pem());
  const fs::path m = dir / "manifest.json", sig = dir / "manifest.json.sig";
  write_file(m, manifest_with_serial(1));
  const std::vector<std::string> append = {"sign", m.string(), "--key", (dir / "key.pem").string(), "--append"};
  ASSERT_EQ(gfmanifest(append).status, 0);
  const ToolRun again = gfmanifest(append);
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("already holds this key's signature"));
  EXPECT_EQ(read_file(sig), key.signature_line(read_file(m)));

  // A .sig that can't be read: a link loop and a folder stay as they are.
  fs::remove(sig);
  fs::create_symlink("manifest.json.sig", sig);
  ToolRun r = gfmanifest(append);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(sig)));
  fs::remove(sig);
  fs::create_directory(sig);
  r = gfmanifest(append);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(fs::is_directory(sig));

  // Appending past what patchers read is refused.
  fs::remove(sig);
  write_file(sig, std::string(gf::MAX_SIGNATURE_BYTES - 10, '#') + "\n");
  r = gfmanifest(append);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("over the 64 KiB patchers read"));
  EXPECT_EQ(read_file(sig).size(), gf::MAX_SIGNATURE_BYTES - 9);
}

// publish puts exactly the listed files, as regular files, beside a signed manifest, and
// replaces an earlier release only once the new one verifies.
TEST(GfManifestPublish, PublishesExactlyTheListedFiles) {
  TempDir dir;
  const fs::path client = dir / "client-src", web = dir / "web";
  write_file(client / "gh.exe", "abc");
  write_file(client / "data" / "a.bin", "a");
  const gf::SigningKey key = gf::SigningKey::generate(), second = gf::SigningKey::generate();
  write_file(dir / "key.pem", key.pem());
  write_file(dir / "second.pem", second.pem());

  ToolRun r = gfmanifest({"publish", client.string(), web.string() + "/", "--game-version", "1.0", "--key",
                          (dir / "key.pem").string(), "--key", (dir / "second.pem").string(), "--serial", "10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("published 2 files"));
  EXPECT_EQ(entries_of(web), (std::vector<std::string>{"client", "manifest.json", "manifest.json.sig"}));
  EXPECT_EQ(read_file(web / "client" / "data" / "a.bin"), "a");
  const std::string body = read_file(web / "manifest.json");
  for (const gf::SigningKey* k : {&key, &second})
    EXPECT_TRUE(gf::signature_accepted(body, read_file(web / "manifest.json.sig"), {k->public_key()}));
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"client-src", "key.pem", "second.pem", "web"}));

  // A refusal (a link in the client folder) and a lower serial leave the release as it was.
  fs::create_symlink("/etc/hostname", client / "host_link");
  r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.1"});
  EXPECT_EQ(r.status, 1);
  fs::remove(client / "host_link");
  r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.1", "--serial", "9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("lower than serial 10"));
  EXPECT_EQ(read_file(web / "manifest.json"), body);
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"client-src", "key.pem", "second.pem", "web"}));

  // The next release, unsigned: the old files and signature are gone with the old release.
  fs::remove(client / "data" / "a.bin");
  write_file(client / "b.bin", "b");
  r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(entries_of(web), (std::vector<std::string>{"client", "manifest.json"}));
  EXPECT_EQ(entries_of(web / "client"), (std::vector<std::string>{"b.bin", "gh.exe"}));
  EXPECT_EQ(gf::read_manifest(read_file(web / "manifest.json"), "http://s/").game_version, gf::VersionLabel("1.1"));
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"client-src", "key.pem", "second.pem", "web"}));

  // What the web root holds besides a release would be lost: refused, named.
  write_file(web / "index.html", "the publisher's page");
  r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("holds more than a release (index.html)"));
  EXPECT_EQ(read_file(web / "index.html"), "the publisher's page");
}

// One publish at a time on a web root, and each list's serial above the one it replaces
// whatever the clock says.
TEST(GfManifestPublish, OneAtATimeEachSerialAboveTheLast) {
  TempDir dir;
  const fs::path client = dir / "client-src", web = dir / "web";
  write_file(client / "gh.exe", "abc");
  const std::uint64_t ahead = now_seconds() + 1000;  // a release made on a clock that ran fast
  ToolRun r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.0", "--serial",
                          std::to_string(ahead)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = read_file(web / "manifest.json");

  write_file(client / "gh.exe", "abd");
  {
    const gf::tool::PublishLock held(web);  // another publish at work
    r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("another gfmanifest publish is at work on " + web.string()));
    EXPECT_EQ(read_file(web / "manifest.json"), first);
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"client-src", "web", "web.publish.lock"}));
  }
  for (std::uint64_t serial = ahead + 1; serial <= ahead + 3; ++serial) {
    SCOPED_TRACE(serial);
    write_file(client / "gh.exe", std::to_string(serial));
    r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("serial " + std::to_string(serial)));
    EXPECT_EQ(json::parse(read_file(web / "manifest.json")).at("serial").get<std::uint64_t>(), serial);
  }
  // The lock file is no link to follow and no FIFO to wait on.
  fs::remove(dir / "web.publish.lock");
  fs::create_symlink(dir / "elsewhere", dir / "web.publish.lock");
  r = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1.2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("cannot lock " + (dir / "web.publish.lock").string()));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The next release beside the live one: marked as the next release's under its signature,
// its serial above the live one's whenever a patcher may compare the two, and verify says
// when it is not.
TEST(GfManifestPublish, TheNextReleaseStaysAboveTheLiveOne) {
  TempDir dir;
  const fs::path live = dir / "live", next = dir / "next-src", web = dir / "web";
  write_file(live / "gh.exe", "1.4");
  write_file(next / "gh.exe", "1.5");
  const gf::SigningKey key = gf::SigningKey::generate();
  write_file(dir / "key.pem", key.pem());
  const std::string key_file = (dir / "key.pem").string();
  const std::string pub = key.public_key_base64();
  auto publish = [&](const fs::path& client, const std::string& version, std::vector<std::string> more) {
    std::vector<std::string> args = {"publish", client.string(), web.string(), "--game-version", version};
    args.insert(args.end(), more.begin(), more.end());
    return gfmanifest(args);
  };
  auto serial_of = [](const fs::path& manifest) { return json::parse(read_file(manifest)).at("serial").get<std::uint64_t>(); };
  auto signed_ok = [&](const fs::path& manifest) {
    return gf::signature_accepted(read_file(manifest), read_file(fs::path(manifest) += ".sig"), {key.public_key()});
  };

  // A live release the same second (here: a clock ahead), then the next one without --serial.
  const std::uint64_t ahead = now_seconds() + 1000;
  ToolRun r = publish(live, "1.4", {"--key", key_file, "--serial", std::to_string(ahead)});
  ASSERT_EQ(r.status, 0) << r.err;
  r = publish(next, "1.5", {"--next", "--key", key_file, "--live-at", "2027-01-31T12:00:00Z"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(serial_of(web / "next" / "manifest.json"), ahead + 1);
  const json next_list = json::parse(read_file(web / "next" / "manifest.json"));
  EXPECT_EQ(next_list.value("role", ""), "next");
  EXPECT_FALSE(json::parse(read_file(web / "manifest.json")).contains("role"));
  r = gfmanifest({"verify", (web / "manifest.json").string(), (web / "client").string(), "--public-key", pub});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("next/manifest.json: OK, serial " + std::to_string(ahead + 1)));
  r = gfmanifest({"verify", (web / "next" / "manifest.json").string(), (web / "next" / "client").string(),
                  "--public-key", pub});
  EXPECT_EQ(r.status, 0) << r.out;

  // A hotfix of the live release goes to the next one's serial: the next one is signed again
  // above it, its files untouched.
  write_file(live / "gh.exe", "1.4.1");
  r = publish(live, "1.4.1", {"--key", key_file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("next/ kept"));
  const std::uint64_t hotfix = serial_of(web / "manifest.json");
  EXPECT_GT(serial_of(web / "next" / "manifest.json"), hotfix);
  EXPECT_TRUE(signed_ok(web / "next" / "manifest.json"));
  EXPECT_EQ(read_file(web / "next" / "client" / "gh.exe"), "1.5");
  r = gfmanifest({"verify", (web / "manifest.json").string(), (web / "client").string(), "--public-key", pub});
  EXPECT_EQ(r.status, 0) << r.out;

  // Without a key to sign it again, the hotfix is refused and says how; nothing changes.
  const std::string live_before = read_file(web / "manifest.json"), next_before = read_file(web / "next" / "manifest.json");
  write_file(live / "gh.exe", "1.4.2");
  r = publish(live, "1.4.2", {"--serial", std::to_string(serial_of(web / "next" / "manifest.json"))});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("give --key to sign it again"));
  EXPECT_EQ(read_file(web / "manifest.json"), live_before);
  EXPECT_EQ(read_file(web / "next" / "manifest.json"), next_before);

  // A next list patchers would refuse is reported by verify of the live folder: one below the
  // live serial, and one signed before lists said what they are for.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"below the live serial", [&](json& m) { m["serial"] = hotfix - 1; }, "is below the live release's serial"},
      {"not marked", [](json& m) { m.erase("role"); }, "role: "},
      {"a malformed day", [](json& m) { m["liveAt"] = "tomorrow"; }, "liveAt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json m = json::parse(next_before);
    c.change(m);
    const std::string body = m.dump(2) + "\n";
    write_file(web / "next" / "manifest.json", body);
    write_file(web / "next" / "manifest.json.sig", key.signature_line(body));
    r = gfmanifest({"verify", (web / "manifest.json").string(), (web / "client").string(), "--public-key", pub});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("next/manifest.json: "));
    EXPECT_THAT(r.out, HasSubstr(c.says));
  }
}

#endif

}  // namespace
