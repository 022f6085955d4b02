// Chunk indexes under a signed release list: the list names each index with its size and
// digest, so an index changed on its way to the player is never used.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/files/chunk_index.h"
#include "engine/run/patch_run.h"
#include "signing_key.h"
#include "state/settings_record.h"
#include "support/noise.h"
#include "support/run_fixture.h"
#include "support/run_recorder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

using Json = nlohmann::ordered_json;

// Both rounds serve the same signed list and differ only in the index bytes. The request log then
// tells the two paths apart: ranged requests mean the index was used, one whole download means it
// was dropped.
TEST(SignedDelta, UsesThePublishedIndexAndNeverATamperedOne) {
  const SigningKey key = SigningKey::generate();
  const std::string old_pak = noise(2 << 20, 1);
  std::string new_pak = old_pak;
  // Ten thousand bytes are swapped in place, so the size stays 2 MiB and nearly all of the old
  // file can be reused by a delta.
  new_pak.replace(700000, 10000, noise(10000, 2));
  TempDir scratch;
  write_file(scratch / "new.pak", new_pak);
  const std::string index = serialize_chunk_index(chunk_file(scratch / "new.pak"));

  Json e = entry("data/big.pak", new_pak);
  e["chunkIndex"] = {{"path", "chunks/big.gfci"}, {"size", index.size()}, {"sha256", sha256_hex(index)}};
  Json m = Json::object();
  m["gameVersion"] = "1.5";
  m["serial"] = 43;
  m["expires"] = "2999-01-01T00:00:00Z";
  m["files"] = Json::array({e});
  const std::string body = m.dump(2) + "\n";

  for (const bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered index" : "published index");
    TempDir game, appdata;
    write_file(game / "data/big.pak", old_pak);
    const fs::path settings = appdata / "settings.json";
    write_file(settings, R"({"install_dir": "G", "installed_version": "1.4"})");
    TestServer server;
    server.route("/manifest.json", Response::ok(body));
    server.route("/manifest.json.sig", Response::ok(key.signature_line(body)));
    std::string served_index = index;
    // Flipping one bit keeps the length equal to the listed size, so only the SHA-256 can expose
    // the change.
    if (tampered) served_index[60] ^= 1;
    server.route("/chunks/big.gfci", Response::ok(served_index));
    server.route("/client/data/big.pak", [&](const Request& req) { return ranged(req, new_pak); });

    RunRequest request;
    request.target = game.path();
    request.server_base = server.base_url();
    request.record = settings_record(settings);
    request.installed_version = "1.4";
    request.manifest_timeout = 5;
    request.download_timeout = 5;
    request.manifest_keys = {key.public_key()};
    RunRecorder view;
    // A refused index must not fail the run: both rounds have to end with the full new file.
    ASSERT_EQ(run_patch(request, view, {}), RunEnding::Completed);
    EXPECT_TRUE(read_file(game / "data/big.pak") == new_pak);

    std::size_t ranges = 0, whole = 0;
    for (const Request& r : server.requests()) {
      if (r.path != "/client/data/big.pak") continue;
      // Only a range with an end counts as a delta piece: "bytes=0-99" goes to ranges, while
      // "bytes=500-" or no header at all goes to whole.
      const auto range = r.header("Range");
      (range && range->back() != '-' ? ranges : whole) += 1;
    }
    // One request in both rounds: a bad index is not fetched a second time.
    EXPECT_EQ(server.request_count("/chunks/big.gfci"), 1u);
    EXPECT_EQ(ranges > 0, !tampered);
    EXPECT_EQ(whole, tampered ? 1u : 0u);
  }
}

}  // namespace
}  // namespace gf::test
