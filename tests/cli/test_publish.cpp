// A release made with `gfmanifest publish`, served by nginx and patched by gfpatcher-cli:
// the publisher's one command gives players exactly the client folder.

#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "engine/release/release_signature.h"
#include "signing_key.h"
#include "support/cli_runner.h"
#include "support/gfmanifest_runner.h"
#include "support/nginx_server.h"
#include "support/run_fixture.h"

namespace gf::test {
namespace {

// Keeps the serial in memory, as a signed patcher keeps it in its settings.
struct KeptSerial : ReleaseRecord {
  std::uint64_t serial = 0;
  std::uint64_t kept_serial() const override { return serial; }
  void keep_serial(std::uint64_t s) override { serial = s; }
  void record_installed_version(const nlohmann::ordered_json&) override {}
};

TEST(Publish, PublishedReleasePatchesAGameFolder) {
  for (bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "signed" : "unsigned");
    TempDir dir, appdata;
    const fs::path client = dir / "client", web = dir / "web", game = dir / "game";
    const std::map<std::string, std::string> release = {
        {"gh.exe", "the game, 1.1"}, {"data/maps/a.map", std::string(300000, 'm')}, {"readme.txt", "hello"}};
    for (const auto& [path, content] : release) write_file(client / path, content);
    write_file(game / "gh.exe", "the game, 1.0");
    write_file(game / "Macros" / "mine.mac", "the player's");

    std::vector<std::string> args = {"publish", client.string(), web.string(), "--game-version", "1.1"};
    const SigningKey key = SigningKey::generate();
    if (with_key) {
      write_file(dir / "publisher.key", key.pem());
      args.insert(args.end(), {"--key", (dir / "publisher.key").string()});
    }
    const ToolRun p = gfmanifest(args);
    ASSERT_EQ(p.status, 0) << p.out << p.err;

    NginxServer nginx(web);
    if (with_key) {
      // What a patcher built with this key accepts from the server.
      ManifestSource source;
      source.server_base = nginx.base_url();
      source.keys = {key.public_key()};
      source.record = std::make_shared<KeptSerial>();
      EXPECT_EQ(fetch_checked_manifest(source, std::chrono::system_clock::now(), true),
                read_file(web / "manifest.json"));
    }
    const CliRun run = run_cli({"--server", nginx.base_url(), game.string()}, appdata.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::string> expected = release;
    expected["Macros/mine.mac"] = "the player's";
    EXPECT_EQ(tree(game), expected);
  }
}

// Any name a game ships reaches the player: each file's URL carries its path percent-encoded,
// so nginx serves that very file, while a path that could always stand in a URL keeps the
// path it always had; the query after it names the file's content.
TEST(Publish, NamesWithSpacesHashesPercentsAndAccentsArePatched) {
  struct Case {
    std::string path;
    std::string target;  // the request line's target nginx must see
  };
  const std::vector<Case> cases = {
      {"gh.exe", "/client/gh.exe"},
      {"mods/x+y(1)!,;=@$&'~.pak", "/client/mods/x+y(1)!,;=@$&'~.pak"},
      {"tracks/mushroom/Mushroom 1.png", "/client/tracks/mushroom/Mushroom%201.png"},
      {"a#b.txt", "/client/a%23b.txt"},
      {"100%.txt", "/client/100%25.txt"},
      {"%41.txt", "/client/%2541.txt"},  // not "A.txt", which is another file
      {"A.txt", "/client/A.txt"},
      {"\xC3\xA9/\xC3\xBC.pak", "/client/%C3%A9/%C3%BC.pak"},
      // Refused by build (no Windows name holds it), so added to the list by hand.
      {"what?.txt", "/client/what%3F.txt"},
  };
  TempDir dir, appdata;
  const fs::path client = dir / "client", web = dir / "web", game = dir / "game";
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    expected[c.path] = "the bytes of " + c.path;
    if (c.path != "what?.txt") write_file(client / path_from_utf8(c.path), expected[c.path]);
  }
  const ToolRun p = gfmanifest({"publish", client.string(), web.string(), "--game-version", "1"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  json manifest = json::parse(read_file(web / "manifest.json"));
  manifest["files"].push_back(entry("what?.txt", expected["what?.txt"]));
  write_file(web / "manifest.json", manifest.dump(2));
  write_file(web / "client" / "what?.txt", expected["what?.txt"]);

  write_file(game / "gh.exe", "the game, before");
  const fs::path access_log = dir / "access.log";
  NginxServer nginx(web, std::nullopt, "access_log " + access_log.string() + ";");
  const CliRun run = run_cli({"--server", nginx.base_url(), game.string()}, appdata.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(tree(game), expected);
  const std::string seen = read_file(access_log);
  for (const Case& c : cases)
    EXPECT_NE(seen.find("\"GET " + c.target + "?sha256=" + sha256_hex(expected[c.path]) + " HTTP/1.1\" 200 "),
              std::string::npos)
        << c.path << "\n" << seen;
}

}  // namespace
}  // namespace gf::test

#endif
