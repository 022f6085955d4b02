// gfmanifest build writes a chunk index for every big file beside the manifest, and verify
// holds each index to its file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/utf8_path.h"
#include "engine/files/chunk_index.h"
#include "engine/files/digest.h"
#include "support/gfmanifest_runner.h"
#include "support/noise.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::test::TempDir;
using gf::test::gfmanifest;
using gf::test::read_file;
using gf::test::write_file;
using json = nlohmann::ordered_json;
using testing::HasSubstr;

using gf::test::noise;

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

// A client folder with a 3-byte file and a 600000-byte one, and a separate folder for the
// manifest. Fields are initialised in the order they are declared and the paths build on `tmp`, so
// it has to stay first.
struct Release {
  TempDir tmp;
  fs::path client = tmp / "client";
  fs::path web = tmp / "web";
  fs::path manifest = web / "manifest.json";
  std::string big = noise(600000, 1);

  Release() {
    write_file(client / "gh.exe", "abc");
    write_file(client / "data/big.pak", big);
    // build doesn't create the folder its -o file goes into.
    fs::create_directories(web);
  }
  gf::test::ToolRun build(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build", gf::path_to_utf8(client), "--game-version", "1", "-o",
                                     gf::path_to_utf8(manifest)};
    args.insert(args.end(), extra.begin(), extra.end());
    return gfmanifest(args);
  }
  json entry(const std::string& path) {
    const json doc = json::parse(read_file(manifest));
    for (const json& e : doc["files"])
      if (e["path"] == path) return e;
    // A path that isn't listed gives null, on which contains() is false, so an ASSERT_TRUE on
    // contains() also catches a missing entry.
    return {};
  }
};

TEST(ChunkIndexes, BuildIndexesTheBigFilesBesideTheManifest) {
  Release r;
  // The threshold lies between the sizes of the two files, 3 and 600000 bytes, so exactly one of
  // them should get an index.
  const auto run = r.build({"--chunk-index-min", "100000"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json big = r.entry("data/big.pak");
  ASSERT_TRUE(big.contains("chunkIndex")) << big.dump();
  EXPECT_FALSE(r.entry("gh.exe").contains("chunkIndex"));  // below the threshold
  const json& ref = big["chunkIndex"];
  // The index is named after the digest of the file's content, not after the file's path, and is
  // listed relative to the manifest's folder.
  EXPECT_EQ(ref["path"], "chunks/" + sha_of(r.big) + ".gfci");
  const std::string index = read_file(r.web / ref["path"].get<std::string>());
  // Size and digest here describe the index file itself; the size of the indexed file is inside
  // it, as the parsed form shows.
  EXPECT_EQ(ref["size"], index.size());
  EXPECT_EQ(ref["sha256"], sha_of(index));
  const gf::ChunkIndex parsed = gf::parse_chunk_index(index);
  EXPECT_EQ(parsed.file_size, r.big.size());

  const auto ok = gfmanifest({"verify", gf::path_to_utf8(r.manifest), gf::path_to_utf8(r.client)});
  EXPECT_EQ(ok.status, 0) << ok.out;

  // Without the option, files this small get none; with --no-chunk-index none at all.
  ASSERT_EQ(r.build().status, 0);
  EXPECT_FALSE(r.entry("data/big.pak").contains("chunkIndex"));
  ASSERT_EQ(r.build({"--chunk-index-min", "1", "--no-chunk-index"}).status, 0);
  EXPECT_FALSE(r.entry("data/big.pak").contains("chunkIndex"));
}

TEST(ChunkIndexes, VerifyNamesAnIndexThatDoesNotFitItsFile) {
  // `spoil` damages a release that has just been built and verifies no more; `says` is part of
  // what verify must then print.
  struct Case {
    const char* name;
    std::function<void(Release&, const fs::path& index)> spoil;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"index missing", [](Release&, const fs::path& index) { fs::remove(index); }, "chunk index"},
      {"index changed", [](Release&, const fs::path& index) {
         std::string s = read_file(index);
         // One flipped bit leaves the length as it was, so the size can't give the change away.
         s[50] ^= 1;
         write_file(index, s);
       }, "digest differs"},
      {"index of other content, listed as it is", [](Release& r, const fs::path& index) {
         // A well-formed index made from other content of the same length. Its own digest goes
         // into the manifest, so the digest check passes and only a comparison with the file's
         // chunks can find the mismatch.
         write_file(r.tmp / "other.bin", noise(r.big.size(), 9));
         const std::string other = gf::serialize_chunk_index(gf::chunk_file(r.tmp / "other.bin"));
         write_file(index, other);
         json m = json::parse(read_file(r.manifest));
         for (json& e : m["files"])
           if (e.contains("chunkIndex")) e["chunkIndex"]["sha256"] = sha_of(other);
         write_file(r.manifest, m.dump(2));
       }, "does not match the file's chunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's damage doesn't reach the next.
    Release r;
    ASSERT_EQ(r.build({"--chunk-index-min", "100000"}).status, 0);
    c.spoil(r, r.web / r.entry("data/big.pak")["chunkIndex"]["path"].get<std::string>());
    const auto run = gfmanifest({"verify", gf::path_to_utf8(r.manifest), gf::path_to_utf8(r.client)});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr("data/big.pak: "));
    EXPECT_THAT(run.out, HasSubstr(c.says));
  }
}

// A client folder that is itself the folder the indexes would go to (a manifest written
// beside a client folder named "chunks"): the next build would list the indexes as client
// files, so build says so instead of writing them there.
TEST(ChunkIndexes, BuildKeepsIndexesOutOfTheClientFolder) {
  Release r;
  const fs::path client = r.client.parent_path() / "chunks";
  // From here on r.client names a folder that no longer exists; the test uses `client` instead.
  fs::rename(r.client, client);
  const auto run = gfmanifest({"build", gf::path_to_utf8(client), "--game-version", "1", "-o",
                               gf::path_to_utf8(client.parent_path() / "manifest.json"), "--chunk-index-min", "100000"});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("--no-chunk-index"));
  // The refusal has to come before anything is written: no manifest, and no index among the
  // client's files.
  EXPECT_FALSE(fs::exists(client.parent_path() / "manifest.json"));
  for (const auto& e : fs::recursive_directory_iterator(client)) EXPECT_NE(e.path().extension(), ".gfci") << e.path();
}

}  // namespace
