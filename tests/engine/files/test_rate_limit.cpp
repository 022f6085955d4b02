// The bandwidth limit over real transfers on loopback: the files of a run together stay
// under it, arrive whole, and a transfer held back by it is not taken for a stalled one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/files/chunk_index.h"
#include "engine/files/delta_transfer.h"
#include "engine/files/digest.h"
#include "engine/files/transfers.h"
#include "engine/net/token_bucket.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using gf::test::Response;
using gf::test::TempDir;
using gf::test::TestServer;
using namespace std::chrono_literals;
constexpr std::size_t KiB = 1024;

std::string content_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed * 5) % 26);
  return s;
}

// What a plan's failure says, or nothing when every file arrived.
std::string failure_text(const std::optional<gf::TransferFailure>& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure->error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "a failure that tells nothing";
}

gf::ManifestEntry entry_for(const std::string& path, const std::string& content) {
  gf::Sha256 h;
  h.update(content.data(), content.size());
  return gf::ManifestEntry(nlohmann::ordered_json{{"path", path}, {"size", content.size()}, {"sha256", h.hex_digest()}});
}

// Three files at once under one limit take at least as long as their bytes at that rate
// (less what may arrive ahead of it), whatever the line could do. The tight row also has a
// time-out of 1 s and a slow-drip window of 1 s at 1 KiB/s: each file gets a third of
// 2 KiB/s (below the guard) and waits 1.5 s between pieces, which must count as neither.
TEST(RateLimit, TransfersTogetherStayUnderTheLimit) {
  struct Row {
    const char* name;
    std::size_t file_size;
    std::uint64_t rate;
  };
  const std::vector<Row> rows = {
      {"1 MiB/s, 3 x 400 KiB", 400 * KiB, 1024 * KiB},
      {"2 KiB/s, 3 x 3 KiB", 3 * KiB, 2 * KiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    std::vector<gf::FileTransfer> plan;
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 3; ++i) {
      const std::string name = "f" + std::to_string(i);
      contents.push_back(content_of(row.file_size, i));
      server.route("/" + name, Response::ok(contents.back()));
      plan.push_back({server.base_url() + name, tmp / name, entry_for(name, contents.back())});
    }
    gf::TransferOptions options;
    options.connections = 3;
    options.limits.timeout_s = 1;
    options.limits.slow_window_s = 1;
    options.retry.retries = 0;
    options.rate_limit = std::make_shared<gf::TokenBucket>(row.rate);
    gf::TransferObserver quiet;
    const auto started = std::chrono::steady_clock::now();
    const auto failure = gf::download_files(plan, quiet, options);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(failure_text(failure), "");
    for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(gf::test::read_file(plan[i].dest) == contents[i]);
    const double bytes = 3.0 * static_cast<double>(row.file_size);
    // What may arrive without waiting: the bucket's start (a tenth of a second) and, in
    // each transfer, the one read that took it into debt (a twentieth, 1 KiB at least).
    const double rate = static_cast<double>(row.rate);
    const double ahead = rate * 0.1 + 3 * std::max(1024.0, rate / 20);
    EXPECT_GE(elapsed, 0.95 * (bytes - ahead) / rate);
  }
}

// A transfer the limit holds back for longer than its time-out (or slow-drip window) is not
// failed for it. Three files each send 700 bytes, then nothing until 2.5 s, then the rest:
// the 2,100 bytes put a 1 KiB/s limit about 2 s in debt, so when the transfers may read again
// the servers are still silent for half a second. Counting the pause would find 2 s of
// silence, and no bytes over the last second, the moment they resume. (Reads are 1 KiB
// at this rate: 700 bytes and the head arrive in one.)
TEST(RateLimit, TimeHeldBackIsNotAStall) {
  struct Row {
    const char* name;
    int timeout_s;
    int slow_window_s;
  };
  const std::vector<Row> rows = {
      {"1 s time-out", 1, 0},
      {"1 s slow-drip window", 30, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    std::vector<gf::FileTransfer> plan;
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 3; ++i) {
      const std::string name = "f" + std::to_string(i);
      contents.push_back(content_of(800, i));
      Response held = Response::ok(contents.back());
      held.stall_after_body_bytes = 700;
      held.stall_ms = 2500;
      server.route("/" + name, held);
      plan.push_back({server.base_url() + name, tmp / name, entry_for(name, contents.back())});
    }
    gf::TransferOptions options;
    options.connections = 3;
    options.limits.timeout_s = row.timeout_s;
    options.limits.slow_window_s = row.slow_window_s;
    options.limits.slow_min_rate = 1024;
    options.retry.retries = 0;
    options.rate_limit = std::make_shared<gf::TokenBucket>(1024);
    gf::TransferObserver quiet;
    const auto failure = gf::download_files(plan, quiet, options);
    EXPECT_EQ(failure_text(failure), "");
    if (failure) continue;
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_TRUE(gf::test::read_file(plan[i].dest) == contents[i]);
      EXPECT_EQ(server.request_count("/f" + std::to_string(i)), 1u);
    }
  }
}

// An answer that arrives while the limit holds every transfer back is read as the answer
// it is: its head is the head, whatever comes in one piece once they may read again. Each
// file is refused once ("busy", 503) before it is served, so refusals and files keep
// arriving while the limit pauses and resumes the transfers beside them. A refusal read as
// a file would fail it with the size of the refusal's page.
TEST(RateLimit, AnswersHeldBackByTheLimitKeepTheirHeads) {
  TempDir tmp;
  TestServer server;
  server.keep_alive(100);
  std::vector<gf::FileTransfer> plan;
  std::vector<std::string> contents;
  auto refused = std::make_shared<std::vector<bool>>(24, false);
  auto guard = std::make_shared<std::mutex>();
  for (unsigned i = 0; i < 24; ++i) {
    const std::string name = "f" + std::to_string(i);
    contents.push_back(content_of(6 * KiB + i * 97, i));
    server.route("/" + name, [i, refused, guard, body = contents.back()](const gf::test::Request&) {
      std::lock_guard lock(*guard);
      if ((*refused)[i]) return Response::ok(body);
      (*refused)[i] = true;
      Response busy = Response::status_only(503, "Service Unavailable");
      busy.body = std::string(197, 'x');
      busy.headers = {{"Retry-After", "0"}};
      busy.stall_before_head_ms = static_cast<int>(i % 5) * 40;
      return busy;
    });
    plan.push_back({server.base_url() + name, tmp / name, entry_for(name, contents.back())});
  }
  gf::TransferOptions options;
  options.connections = 6;
  options.retry.retries = 3;
  options.rate_limit = std::make_shared<gf::TokenBucket>(48 * KiB);
  gf::TransferObserver quiet;
  const auto failure = gf::download_files(plan, quiet, options);
  ASSERT_EQ(failure_text(failure), "");
  for (unsigned i = 0; i < 24; ++i) {
    EXPECT_TRUE(gf::test::read_file(plan[i].dest) == contents[i]) << i;
    EXPECT_EQ(server.request_count("/f" + std::to_string(i)), 2u) << i;
  }
}

// Chunk-level updates take their bytes from the run's limit too: every byte that crossed the
// line for the plan (indexes, ranges, whole files) went through the one bucket.
TEST(RateLimit, ChunkLevelUpdatesShareTheLimit) {
  struct Row {
    const char* name;
    bool whole_file_beside;
  };
  const std::vector<Row> rows = {{"a delta alone", false}, {"a delta and a whole file", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    const std::string old_copy = gf::test::noise(2 << 20, 1);
    std::string fresh = old_copy;
    fresh.replace(300000, 40000, gf::test::noise(40000, 2));
    fresh.replace(1500000, 40000, gf::test::noise(40000, 3));
    gf::test::write_file(tmp / "indexed", fresh);
    const std::string index = gf::serialize_chunk_index(gf::chunk_file(tmp / "indexed"));
    server.route("/big", [&](const gf::test::Request& req) { return gf::test::ranged(req, fresh); });
    server.route("/big.gfci", Response::ok(index));
    gf::test::write_file(tmp / "game/big", old_copy);
    gf::Sha256 h;
    h.update(index.data(), index.size());
    std::vector<gf::FileTransfer> plan = {{server.base_url() + "big", tmp / "game/big", entry_for("big", fresh)}};
    std::vector<std::optional<gf::DeltaSource>> sources = {
        gf::DeltaSource{server.base_url() + "big.gfci", {"big.gfci", index.size(), h.hex_digest()}}};
    const std::string small = content_of(300 * KiB, 4);
    if (row.whole_file_beside) {
      server.route("/small", Response::ok(small));
      plan.push_back({server.base_url() + "small", tmp / "game/small", entry_for("small", small)});
      sources.push_back(std::nullopt);
    }
    gf::TransferOptions options;
    options.retry.retries = 0;
    // High enough not to slow the test: what counts is what it was told of.
    auto bucket = std::make_shared<gf::TokenBucket>(256 * 1024 * KiB);
    options.rate_limit = bucket;
    gf::TransferObserver quiet;
    const gf::PlanOutcome outcome = gf::download_plan(plan, sources, quiet, options);
    ASSERT_FALSE(outcome.failure.has_value());
    EXPECT_TRUE(gf::test::read_file(tmp / "game/big") == fresh);
    // By delta: far less than the file travelled, and all of it through the bucket.
    EXPECT_LT(outcome.fetched, fresh.size() / 4 + (row.whole_file_beside ? small.size() : 0));
    EXPECT_GT(outcome.fetched, 80 * KiB);
    EXPECT_EQ(bucket->taken(), outcome.fetched);
  }
}

}  // namespace
