// Chunk-level updates against the loopback server: what travels, and that every way an
// index or a server can let the delta down ends with the right file or a clean failure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/files/chunk_index.h"
#include "engine/files/delta_transfer.h"
#include "engine/files/digest.h"
#include "engine/files/download.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using gf::test::Request;
using gf::test::Response;
using gf::test::TempDir;
using gf::test::TestServer;
using gf::test::read_file;
using gf::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t SIZE = 3 << 20;

using gf::test::noise;

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

std::string overwritten(std::string s, std::size_t at, std::size_t n, std::uint64_t seed) {
  s.replace(at, n, noise(n, seed));
  return s;
}

std::string index_of(const TempDir& tmp, const std::string& content) {
  write_file(tmp / "indexed.bin", content);
  return gf::serialize_chunk_index(gf::chunk_file(tmp / "indexed.bin"));
}

class Recorder : public gf::TransferObserver {
 public:
  void progress(std::uint64_t bytes) override {
    if (bytes < last) went_back = true;
    last = bytes;
  }
  std::uint64_t last = 0;
  bool went_back = false;
};

enum class IndexServed { Right, Missing, Corrupt, SizeMisstated, OfOtherContent };
enum class FileServed { Ranged, IgnoresRange, CutsFirstRange, NotTheListedFile };

struct Case {
  const char* name;
  std::function<std::optional<std::string>(const std::string& fresh)> old_copy;  // none: no old copy
  IndexServed index = IndexServed::Right;
  FileServed file = FileServed::Ranged;
  bool succeeds = true;
  bool by_delta = true;          // only ranges of the file travel, never the whole of it
  double most_fetched = 0.25;    // of the file's size, index included, when by delta
};

TEST(DeltaTransfer, BringsTheNewFileWhateverTheIndexOrServerDo) {
  const std::string base = noise(SIZE, 11);
  const std::string fresh = overwritten(overwritten(overwritten(base, 500000, 3000, 1), 1500000, 3000, 2),
                                        2600000, 3000, 3);
  auto same = [](const std::string& content) { return [content](const std::string&) { return content; }; };
  const std::vector<Case> cases = {
      {"scattered edits", same(base)},
      {"an insertion", same(fresh.substr(0, 1 << 20) + fresh.substr((1 << 20) + 40000))},
      {"an old copy cut short", same(fresh.substr(0, SIZE * 7 / 10)), IndexServed::Right, FileServed::Ranged, true,
       true, 0.4},
      {"no old copy", [](const std::string&) { return std::nullopt; }, IndexServed::Right, FileServed::Ranged, true,
       false},
      {"index missing", same(base), IndexServed::Missing, FileServed::Ranged, true, false},
      {"index corrupt", same(base), IndexServed::Corrupt, FileServed::Ranged, true, false},
      {"index of another size than listed", same(base), IndexServed::SizeMisstated, FileServed::Ranged, true, false},
      {"index that lies about the chunks", same(base), IndexServed::OfOtherContent, FileServed::Ranged, true, false},
      {"server ignores Range", same(base), IndexServed::Right, FileServed::IgnoresRange, true, false},
      {"range cut mid-body", same(base), IndexServed::Right, FileServed::CutsFirstRange},
      {"most of the file changed", same(noise(SIZE, 99)), IndexServed::Right, FileServed::Ranged, true, false},
      {"file unlike the manifest", same(base), IndexServed::Right, FileServed::NotTheListedFile, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TestServer server;
    const fs::path dest = tmp / "game/data/big.pak";
    const std::optional<std::string> old = c.old_copy(base);
    if (old) write_file(dest, *old);

    const std::string served = c.file == FileServed::NotTheListedFile ? overwritten(fresh, 500001, 1, 8) : fresh;
    std::atomic<int> ranges{0};
    // The ranges arrive on several connections at once: the one cut is known here, not by
    // its place among the recorded requests.
    std::atomic<std::uint64_t> cut_start{0};
    server.route("/client/data/big.pak", [&, c](const Request& req) {
      if (c.file == FileServed::IgnoresRange) return Response::ok(served);
      Response r = gf::test::ranged(req, served);
      if (c.file == FileServed::CutsFirstRange && req.header("Range") && ranges++ == 0) {
        r.cut_after_body_bytes = 1000;
        cut_start = std::stoull(req.header("Range")->substr(6));
      }
      return r;
    });
    const std::string index = index_of(tmp, c.index == IndexServed::OfOtherContent ? noise(SIZE, 5) : fresh);
    std::string index_served = index;
    if (c.index == IndexServed::Corrupt) index_served[40] ^= 1;
    if (c.index == IndexServed::OfOtherContent || c.index == IndexServed::Corrupt || c.index == IndexServed::Right ||
        c.index == IndexServed::SizeMisstated)
      server.route("/chunks/big.gfci", Response::ok(index_served));

    const gf::ManifestEntry entry(nlohmann::ordered_json{{"path", "data/big.pak"}, {"size", fresh.size()},
                                                         {"sha256", sha_of(fresh)}});
    gf::DeltaSource source{server.base_url() + "chunks/big.gfci",
                           {"chunks/big.gfci", index.size() + (c.index == IndexServed::SizeMisstated ? 1 : 0),
                            sha_of(index)}};
    gf::TransferOptions options;
    options.limits.timeout_s = 5;
    options.retry = {3, {10ms, 10ms, 10ms}};
    Recorder seen;
    const gf::PlanOutcome outcome = gf::download_plan({{server.base_url() + "client/data/big.pak", dest, entry}},
                                                      {source}, seen, options);

    int whole_gets = 0;
    std::vector<std::uint64_t> range_starts;
    for (const Request& r : server.requests()) {
      if (r.path != "/client/data/big.pak") continue;
      // The delta asks for closed ranges; a whole download for all of it, or the rest of it.
      const auto range = r.header("Range");
      if (range && range->back() != '-')
        range_starts.push_back(std::stoull(range->substr(6)));
      else
        ++whole_gets;
    }
    EXPECT_FALSE(fs::exists(gf::part_path(dest)));
    EXPECT_FALSE(seen.went_back);
    if (!c.succeeds) {
      EXPECT_TRUE(outcome.failure.has_value());
      EXPECT_TRUE(read_file(dest) == *old);  // untouched
      continue;
    }
    ASSERT_FALSE(outcome.failure.has_value());
    EXPECT_TRUE(read_file(dest) == fresh);
    EXPECT_EQ(seen.last, fresh.size());
    if (c.by_delta) {
      EXPECT_EQ(whole_gets, 0);
      EXPECT_FALSE(range_starts.empty());
      EXPECT_LE(static_cast<double>(outcome.fetched), c.most_fetched * SIZE) << outcome.fetched;
    } else {
      EXPECT_EQ(whole_gets, 1);
    }
    if (c.file == FileServed::CutsFirstRange) {
      // The broken range went on from where it stopped, not from its first byte.
      ASSERT_GE(range_starts.size(), 2u);
      bool resumed = false;
      for (const std::uint64_t s : range_starts) resumed = resumed || s == cut_start + 1000;
      EXPECT_TRUE(resumed);
    }
  }
}

}  // namespace
