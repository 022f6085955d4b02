#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/digest.h"
#include "engine/files/download.h"
#include "engine/base/errors.h"
#include "engine/files/transfers.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using gf::test::Request;
using gf::test::Response;
using gf::test::TempDir;
using gf::test::TestServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t KiB = 1024;

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed * 5) % 26);
  return s;
}

gf::ManifestEntry entry_for(const std::string& path, const std::string& content) {
  return gf::ManifestEntry(
      nlohmann::ordered_json{{"path", path}, {"size", content.size()}, {"sha256", sha_of(content)}});
}

struct Recorder : gf::TransferObserver {
  std::vector<std::size_t> started;
  std::vector<std::uint64_t> progress_values;
  std::vector<std::string> retries;  // "index retry/of cause"
  std::vector<std::chrono::milliseconds> waits;
  void file_started(std::size_t i) override { started.push_back(i); }
  void progress(std::uint64_t bytes) override { progress_values.push_back(bytes); }
  void retry_waiting(std::size_t i, const gf::RetryNotice& n) override {
    retries.push_back(std::to_string(i) + " " + std::to_string(n.retry) + "/" + std::to_string(n.of) + " " + n.cause);
    waits.push_back(n.wait);
  }
};

// Fast retries: the waits are parameters, the real ones are seconds.
gf::TransferOptions quick(int connections = 1, int retries = 3) {
  gf::TransferOptions o;
  o.connections = connections;
  o.limits.timeout_s = 5;
  o.retry.retries = retries;
  o.retry.waits = {10ms, 20ms, 40ms};
  return o;
}

enum class Kind { Ok, Network, Other };

struct Outcome {
  Kind kind = Kind::Ok;
  std::size_t index = 0;
  std::string text;
};

Outcome run(const std::vector<gf::FileTransfer>& plan, gf::TransferObserver& observer, const gf::TransferOptions& o,
            std::stop_token stop = {}) {
  const auto failure = gf::download_files(plan, observer, o, stop);
  if (!failure) return {};
  try {
    std::rethrow_exception(failure->error);
  } catch (const gf::NetworkError& e) {
    return {Kind::Network, failure->index, e.what()};
  } catch (const std::runtime_error& e) {
    return {Kind::Other, failure->index, e.what()};
  }
}

std::vector<std::optional<std::string>> ranges_asked(const TestServer& s, const std::string& path) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : s.requests())
    if (r.path == path) out.push_back(r.header("Range"));
  return out;
}

// Several files in flight, never more than asked for, started in plan order, every file
// in place, and the progress climbing to the plan's total without going back.
TEST(Transfers, SeveralInFlightInPlanOrder) {
  for (const int connections : {1, 3}) {
    SCOPED_TRACE(connections);
    TempDir tmp;
    TestServer server;
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0, most = 0, arrived = 0;
    std::vector<gf::FileTransfer> plan;
    std::vector<std::string> contents;
    std::uint64_t total = 0;
    for (int i = 0; i < 8; ++i) {
      const std::string rel = "dir" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin";
      contents.push_back(pattern((i + 1) * 100 * KiB + 17, i));
      total += contents.back().size();
      const std::string body = contents.back();
      // The first requests hold their answer until as many as allowed have arrived, so
      // they are surely in flight together.
      server.route("/" + rel, [&, body](const Request&) {
        std::unique_lock lock(mu);
        most = std::max(most, ++in_flight);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return arrived >= connections; });
        --in_flight;
        return Response::ok(body);
      });
      gf::test::write_file(tmp / rel, "stale");
      plan.push_back({server.base_url() + rel, tmp / rel, entry_for(rel, contents.back())});
    }
    Recorder rec;
    const Outcome got = run(plan, rec, quick(connections));
    ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(Kind::Ok)) << got.text;
    {
      std::lock_guard lock(mu);  // the handlers ran on the server's threads
      EXPECT_EQ(most, connections);
    }
    EXPECT_EQ(rec.started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(std::is_sorted(rec.progress_values.begin(), rec.progress_values.end()));
    ASSERT_FALSE(rec.progress_values.empty());
    EXPECT_EQ(rec.progress_values.back(), total);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_TRUE(gf::test::read_file(plan[i].dest) == contents[i]) << plan[i].dest;
      EXPECT_FALSE(fs::exists(gf::part_path(plan[i].dest)));
    }
  }
}

// A failure ends the plan: files done before stay replaced, nothing new starts, and the
// transfers in flight stop with what they received kept in their ".part".
TEST(Transfers, FirstFailureStopsTheRestKeepingTheirParts) {
  TempDir tmp;
  TestServer server;
  std::vector<std::string> contents;
  std::vector<gf::FileTransfer> plan;
  for (int i = 0; i < 5; ++i) {
    const std::string rel = "f" + std::to_string(i);
    contents.push_back(pattern(256 * KiB, i));
    gf::test::write_file(tmp / rel, "old " + rel);
    plan.push_back({server.base_url() + rel, tmp / rel, entry_for(rel, contents.back())});
  }
  Response stalls = Response::ok(contents[1]);
  stalls.stall_after_body_bytes = 64 * KiB;
  stalls.stall_ms = 60000;
  server.route("/f0", Response::ok(contents[0]));
  server.route("/f1", stalls);
  stalls.body = contents[3];
  server.route("/f3", stalls);
  server.route("/f4", Response::ok(contents[4]));
  // f2 fails once f3 (started when f0 completed) is under way.
  server.route("/f2", [&](const Request&) {
    for (int i = 0; i < 500 && server.request_count("/f3") == 0; ++i) std::this_thread::sleep_for(10ms);
    Response r = Response::status_only(404, "Not Found");
    r.stall_before_head_ms = 500;  // time for f1 and f3 to receive their first bytes
    return r;
  });

  Recorder rec;
  const Outcome got = run(plan, rec, quick(3));
  EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(Kind::Network)) << got.text;
  EXPECT_EQ(got.index, 2u);
  EXPECT_NE(got.text.find("404"), std::string::npos) << got.text;
  EXPECT_TRUE(rec.retries.empty()) << ::testing::PrintToString(rec.retries);

  EXPECT_TRUE(gf::test::read_file(tmp / "f0") == contents[0]);
  for (const char* rel : {"f1", "f2", "f3", "f4"}) EXPECT_EQ(gf::test::read_file(tmp / rel), std::string("old ") + rel);
  for (const int i : {1, 3}) {
    const fs::path part = gf::part_path(plan[i].dest);
    ASSERT_TRUE(fs::exists(part)) << part;
    const std::string kept = gf::test::read_file(part);
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(kept == contents[i].substr(0, kept.size())) << "the .part is not the start of the file";
  }
  EXPECT_FALSE(fs::exists(gf::part_path(plan[2].dest)));
  EXPECT_EQ(server.request_count("/f4"), 0u);
  EXPECT_EQ(rec.started, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// A ".part" from an earlier transfer of the same file, and what the server makes of the
// Range asked for it.
TEST(Transfers, ResumeFromAPartFile) {
  const std::string content = pattern(300 * KiB + 5);
  const std::string head = content.substr(0, 100 * KiB);
  const std::string asked = "bytes=102400-";
  using Ranges = std::vector<std::optional<std::string>>;
  struct Row {
    const char* name;
    std::string part;  // before the run
    std::function<Response(const Request&, int nth)> server;
    int retries;
    Kind kind;
    std::string error;      // piece of the description
    Ranges ranges;          // the Range header of each request
  };
  const auto serve_ranges = [&](const Request& r, int) { return gf::test::ranged(r, content); };
  const std::vector<Row> rows = {
      {"206 is appended", head, serve_ranges, 0, Kind::Ok, "", {asked}},
      {"200 starts over", head, [&](const Request&, int) { return Response::ok(content); }, 0, Kind::Ok, "", {asked}},
      {"a Content-Range elsewhere is refused and the retry starts over", head,
       [&](const Request& r, int) {
         if (!r.header("Range")) return Response::ok(content);
         Response wrong = Response::ok(content);
         wrong.status = 206;
         wrong.headers = {{"Content-Range", "bytes 0-" + std::to_string(content.size() - 1) + "/" +
                                                std::to_string(content.size())}};
         return wrong;
       },
       1, Kind::Ok, "", {asked, std::nullopt}},
      {"a Content-Range elsewhere, no retry left: fails and drops the .part", head,
       [&](const Request&, int) {
         Response wrong = Response::ok(content.substr(5));
         wrong.status = 206;
         wrong.headers = {{"Content-Range", "bytes 5-" + std::to_string(content.size() - 1) + "/*"}};
         return wrong;
       },
       0, Kind::Other, "from byte 102400", {asked}},
      {"416 drops the .part and the retry starts over", head,
       [&](const Request& r, int) {
         return r.header("Range") ? Response::status_only(416, "Range Not Satisfiable") : Response::ok(content);
       },
       1, Kind::Ok, "", {asked, std::nullopt}},
      {".part longer than the file is discarded", content + "tail", serve_ranges, 0, Kind::Ok, "", {std::nullopt}},
      {".part as long as the file is discarded", content, serve_ranges, 0, Kind::Ok, "", {std::nullopt}},
      {"empty .part: a plain request", "", serve_ranges, 0, Kind::Ok, "", {std::nullopt}},
      // An older release's ".part": its start is the culprit, and one fetch from zero mends it
      // within the run, without a retry of the network kind.
      {".part with other bytes is fetched once more from zero", pattern(100 * KiB, 9), serve_ranges, 0, Kind::Ok,
       "", {asked, std::nullopt}},
      {".part of another length's file: size mismatch, fetched once more from zero", head,
       [&](const Request& r, int) {
         // The rest is one byte short: the resumed file's size can't match.
         return r.header("Range") ? gf::test::ranged(r, content.substr(0, content.size() - 1))
                                  : Response::ok(content);
       },
       0, Kind::Ok, "", {asked, std::nullopt}},
      {".part with other bytes and a server with other bytes too: fails after the one fetch from zero",
       pattern(100 * KiB, 9), [&](const Request& r, int) { return gf::test::ranged(r, pattern(content.size(), 4)); },
       3, Kind::Other, "does not match the release", {asked, std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    std::atomic<int> nth{0};
    server.route("/a.bin", [&](const Request& r) { return row.server(r, nth++); });
    const fs::path dest = tmp / "a.bin";
    gf::test::write_file(dest, "old");
    gf::test::write_file(gf::part_path(dest), row.part);
    const std::vector<gf::FileTransfer> plan = {{server.base_url() + "a.bin", dest, entry_for("a.bin", content)}};
    Recorder rec;
    const Outcome got = run(plan, rec, quick(1, row.retries));
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(row.kind)) << got.text;
    EXPECT_NE(got.text.find(row.error), std::string::npos) << got.text;
    EXPECT_EQ(ranges_asked(server, "/a.bin"), row.ranges);
    EXPECT_TRUE(gf::test::read_file(dest) == (row.kind == Kind::Ok ? content : "old"));
    EXPECT_FALSE(fs::exists(gf::part_path(dest)));
    ASSERT_FALSE(rec.progress_values.empty());
    EXPECT_TRUE(std::is_sorted(rec.progress_values.begin(), rec.progress_values.end()));

    // The next run starts clean from the first byte and completes.
    if (row.kind != Kind::Ok) {
      server.route("/a.bin", [&](const Request& r) { return gf::test::ranged(r, content); });
      Recorder again;
      EXPECT_EQ(static_cast<int>(run(plan, again, quick(1, 0)).kind), static_cast<int>(Kind::Ok));
      EXPECT_EQ(ranges_asked(server, "/a.bin").back(), std::nullopt);
      EXPECT_TRUE(gf::test::read_file(dest) == content);
    }
  }
}

#ifndef _WIN32
// A ".part" that is a link is removed itself, never written through: whatever it points
// to stays as it was, and the destination ends a regular file with the entry's bytes.
// One that is a folder goes as well.
TEST(Transfers, PartThatIsALinkOrAFolderIsReplaced) {
  const std::string content = pattern(300 * KiB + 5);
  struct Row {
    const char* name;
    std::optional<std::string> outside;  // the link's target before the run; none: missing
    bool folder = false;                 // the ".part" is an empty folder instead
  };
  const std::vector<Row> rows = {
      {"link to a shorter file", pattern(100 * KiB, 3)},
      {"link to an empty file", std::string()},
      {"link to a longer file", content + "more"},
      {"link to nothing", std::nullopt},
      {"empty folder", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    server.route("/a.bin", [&](const Request& r) { return gf::test::ranged(r, content); });
    const fs::path dest = tmp / "game" / "a.bin";
    const fs::path outside = tmp / "outside.bin";
    gf::test::write_file(dest, "old");
    if (row.outside) gf::test::write_file(outside, *row.outside);
    if (row.folder)
      fs::create_directory(gf::part_path(dest));
    else
      fs::create_symlink(outside, gf::part_path(dest));

    Recorder rec;
    const Outcome got = run({{server.base_url() + "a.bin", dest, entry_for("a.bin", content)}}, rec, quick(1, 0));
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(Kind::Ok)) << got.text;
    EXPECT_EQ(ranges_asked(server, "/a.bin"), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(fs::symlink_status(dest).type(), fs::file_type::regular);
    EXPECT_TRUE(gf::test::read_file(dest) == content);
    EXPECT_FALSE(fs::exists(fs::symlink_status(gf::part_path(dest))));
    if (row.outside) {
      EXPECT_TRUE(gf::test::read_file(outside) == *row.outside) << "the link's target was written";
    } else {
      EXPECT_FALSE(fs::exists(outside));
    }
  }
}
#endif

// An earlier ".part" of a large file is hashed a slice at a time between turns of the
// transfer loop, its GET starting once that is done: the files after it start and finish
// meanwhile instead of waiting for it.
TEST(Transfers, LargePartIsHashedWithoutHoldingUpTheOthers) {
  TempDir tmp;
  TestServer server;
  const std::string small = pattern(10 * KiB);
  server.route("/f1", Response::ok(small));
  server.route("/f0", Response::status_only(404, "Not Found"));
  constexpr std::uint64_t BIG = 256ull << 20;  // sparse: slow to hash, nothing to write
  const fs::path big = tmp / "f0";
  gf::test::write_file(gf::part_path(big), "");
  fs::resize_file(gf::part_path(big), BIG);
  const gf::ManifestEntry big_entry(
      nlohmann::ordered_json{{"path", "f0"}, {"size", BIG + 1}, {"sha256", std::string(64, 'a')}});
  Recorder rec;
  const Outcome got = run({{server.base_url() + "f0", big, big_entry},
                           {server.base_url() + "f1", tmp / "f1", entry_for("f1", small)}},
                          rec, quick(2, 0));
  EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(Kind::Network)) << got.text;
  EXPECT_EQ(got.index, 0u);
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"/f1", "/f0"}));
  EXPECT_EQ(ranges_asked(server, "/f0"), (std::vector<std::optional<std::string>>{"bytes=268435456-"}));
  EXPECT_TRUE(gf::test::read_file(tmp / "f1") == small);
  EXPECT_EQ(fs::file_size(gf::part_path(big)), BIG);  // kept for the next run
}

// What is tried again (resuming from what arrived) and what is not.
TEST(Transfers, Retries) {
  const std::string content = pattern(300 * KiB + 5);
  using Ranges = std::vector<std::optional<std::string>>;
  const auto cut = [&](const Request& r) {
    Response c = gf::test::ranged(r, content);
    c.cut_after_body_bytes = 100 * KiB;
    return c;
  };
  struct Row {
    const char* name;
    std::function<Response(const Request&, int nth)> server;
    Kind kind;
    std::string error;
    Ranges ranges;
    std::vector<std::string> retries;  // the notices
    bool part_after = false;
  };
  const std::vector<Row> rows = {
      {"cut mid-body, then a Range request completes",
       [&](const Request& r, int nth) { return nth == 0 ? cut(r) : gf::test::ranged(r, content); }, Kind::Ok, "",
       {std::nullopt, "bytes=102400-"}, {"0 1/3 connection lost"}},
      {"503 then 200",
       [&](const Request&, int nth) {
         return nth == 0 ? Response::status_only(503, "Service Unavailable") : Response::ok(content);
       },
       Kind::Ok, "", {std::nullopt, std::nullopt}, {"0 1/3 server answered 503"}},
      {"408, 429 and 500 are tried again",
       [&](const Request&, int nth) {
         static const int statuses[] = {408, 429, 500};
         return nth < 3 ? Response::status_only(statuses[nth], "Not Now") : Response::ok(content);
       },
       Kind::Ok, "", {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {"0 1/3 server answered 408", "0 2/3 server answered 429", "0 3/3 server answered 500"}},
      {"502 and 504 are tried again",
       [&](const Request&, int nth) {
         static const int statuses[] = {502, 504};
         return nth < 2 ? Response::status_only(statuses[nth], "Not Now") : Response::ok(content);
       },
       Kind::Ok, "", {std::nullopt, std::nullopt, std::nullopt},
       {"0 1/3 server answered 502", "0 2/3 server answered 504"}},
      {"404 is not tried again", [&](const Request&, int) { return Response::status_only(404, "Not Found"); },
       Kind::Network, "404 Not Found", {std::nullopt}, {}},
      {"a mismatch is not tried again", [&](const Request&, int) { return Response::ok(pattern(content.size(), 4)); },
       Kind::Other, "does not match the release", {std::nullopt}, {}},
      {"four cuts in a row fail with the last one's description",
       [&](const Request& r, int nth) {
         Response c = gf::test::ranged(r, content);
         c.cut_after_body_bytes = 20 * KiB + static_cast<std::size_t>(nth);
         return c;
       },
       Kind::Other, "",
       {std::nullopt, "bytes=20480-", "bytes=40961-", "bytes=61443-"},
       {"0 1/3 connection lost", "0 2/3 connection lost", "0 3/3 connection lost"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    std::atomic<int> nth{0};
    server.route("/a.bin", [&](const Request& r) { return row.server(r, nth++); });
    const fs::path dest = tmp / "a.bin";
    gf::test::write_file(dest, "old");
    const std::vector<gf::FileTransfer> plan = {{server.base_url() + "a.bin", dest, entry_for("a.bin", content)}};
    Recorder rec;
    const Outcome got = run(plan, rec, quick());
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(row.kind)) << got.text;
    EXPECT_NE(got.text.find(row.error), std::string::npos) << got.text;
    EXPECT_EQ(ranges_asked(server, "/a.bin"), row.ranges);
    EXPECT_EQ(rec.retries, row.retries);
    EXPECT_TRUE(gf::test::read_file(dest) == (row.kind == Kind::Ok ? content : "old"));
    EXPECT_EQ(fs::exists(gf::part_path(dest)), row.part_after);
    if (row.part_after) {
      const std::string kept = gf::test::read_file(gf::part_path(dest));
      EXPECT_TRUE(kept == content.substr(0, 61443 + 20 * KiB + 3)) << kept.size();
    }
  }
}

// The wait is the server's when it names one, and a local write failure is not retried.
TEST(Transfers, RetryAfterIsHonouredAndLocalFailuresAreFinal) {
  TempDir tmp;
  TestServer server;
  std::atomic<int> nth{0};
  server.route("/busy", [&](const Request&) {
    if (nth++ > 0) return Response::ok("fine");
    Response r = Response::status_only(429, "Too Many Requests");
    r.headers = {{"Retry-After", "0"}};
    return r;
  });
  server.route("/a", Response::ok("fine"));
  gf::test::write_file(tmp / "busy", "old");
  fs::create_directories(gf::part_path(tmp / "a") / "in-the-way");
  Recorder rec;
  auto options = quick();
  options.retry.waits = {5s};
  options.retry.retry_after_spread = 200ms;
  EXPECT_EQ(run({{server.base_url() + "busy", tmp / "busy", entry_for("busy", "fine")}}, rec, options).text, "");
  ASSERT_EQ(rec.waits.size(), 1u);
  EXPECT_LE(rec.waits[0], 200ms);  // the server's 0 s and a little spread, not our 5 s

  const Outcome local = run({{server.base_url() + "a", tmp / "a", entry_for("a", "fine")}}, rec, quick());
  EXPECT_NE(local.text.find("Could not create"), std::string::npos) << local.text;
  EXPECT_EQ(server.request_count("/a"), 1u);
}

// A server that keeps the line alive with a trickle fails within the window; one just
// above the floor completes.
TEST(Transfers, SlowDripGuard) {
  struct Row {
    const char* name;
    std::size_t size, piece;
    int every_ms;
    Kind kind;
  };
  const std::vector<Row> rows = {
      {"50 bytes every 100 ms", 64 * KiB, 50, 100, Kind::Other},
      {"400 bytes every 50 ms", 8 * KiB, 400, 50, Kind::Ok},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    const std::string content = pattern(row.size);
    Response r = Response::ok(content);
    r.drip_bytes = row.piece;
    r.drip_every_ms = row.every_ms;
    server.route("/a", r);
    auto options = quick(1, 0);
    options.limits.timeout_s = 30;
    options.limits.slow_window_s = 1;
    Recorder rec;
    const Outcome got = run({{server.base_url() + "a", tmp / "a", entry_for("a", content)}}, rec, options);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(row.kind)) << got.text;
    if (row.kind != Kind::Ok) {
      EXPECT_NE(got.text.find("below 1 KiB/s for 1 second"), std::string::npos) << got.text;
    }
  }
}

// A stop ends the transfers at once, whether they are waiting on a silent server (with a
// time-out far away) or waiting to retry; the ".part" stays.
TEST(Transfers, StopEndsEverythingKeepingParts) {
  TempDir tmp;
  TestServer server;
  const std::string content = pattern(200 * KiB);
  Response stalls = Response::ok(content);
  stalls.stall_after_body_bytes = 10 * KiB;
  stalls.stall_ms = 60000;
  server.route("/stalls", stalls);
  server.route("/busy", Response::status_only(503, "Service Unavailable"));
  const std::vector<gf::FileTransfer> plan = {
      {server.base_url() + "stalls", tmp / "stalls", entry_for("stalls", content)},
      {server.base_url() + "busy", tmp / "busy", entry_for("busy", "x")},
  };
  struct StopOnRetry : Recorder {
    std::stop_source source;
    std::jthread stopper;  // joined before `source` goes
    void retry_waiting(std::size_t i, const gf::RetryNotice& n) override {
      Recorder::retry_waiting(i, n);
      stopper = std::jthread([this] {
        std::this_thread::sleep_for(500ms);  // time for the first 10 KiB of "stalls" to arrive
        source.request_stop();
      });
    }
  } rec;
  auto options = quick(2);
  options.limits.timeout_s = 30;
  options.retry.waits = {30s};
  EXPECT_THROW(gf::download_files(plan, rec, options, rec.source.get_token()), gf::Stopped);
  EXPECT_EQ(rec.retries, (std::vector<std::string>{"1 1/3 server answered 503"}));
  ASSERT_TRUE(fs::exists(gf::part_path(tmp / "stalls")));
  EXPECT_TRUE(gf::test::read_file(gf::part_path(tmp / "stalls")) == content.substr(0, 10 * KiB));
}

}  // namespace

namespace {

// Two files on a primary that fails and a mirror that has them. A base that refused a
// connection is passed over at once (no retries there) and by every file after it; one
// that wore out a file's retries is passed over by the files of every later call of the
// same run, not only of its own.
TEST(Transfers, BasesThatFailedStayPassedOverForTheRun) {
  struct Row {
    const char* name;
    bool primary_down;  // else it answers 503
    bool two_calls;     // the files in two download_files calls sharing the run's bases
    std::size_t primary_requests;
    std::size_t retries_seen;
  };
  const std::vector<Row> rows = {
      {"primary refuses: each file straight from the mirror", true, false, 0, 0},
      {"primary refuses, two calls", true, true, 0, 0},
      {"primary busy: the first file wears it out, the second call starts on the mirror", false, true, 3, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    std::optional<TestServer> primary;
    primary.emplace();
    TestServer mirror;
    const std::vector<std::string> contents = {pattern(5000, 1), pattern(6000, 2)};
    std::vector<gf::FileTransfer> plan;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      primary->route("/" + name, Response::status_only(503, "Service Unavailable"));
      mirror.route("/" + name, Response::ok(contents[i]));
      plan.push_back(
          {primary->base_url() + name, tmp / name, entry_for(name, contents[i]), {mirror.base_url() + name}});
    }
    if (row.primary_down) primary.reset();
    gf::TransferOptions options = quick(1, 2);
    options.bases = std::make_shared<gf::BaseState>();
    Recorder seen;
    if (row.two_calls) {
      for (const gf::FileTransfer& t : plan) EXPECT_FALSE(gf::download_files({t}, seen, options).has_value());
    } else {
      EXPECT_FALSE(gf::download_files(plan, seen, options).has_value());
    }
    for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(gf::test::read_file(plan[i].dest), contents[i]);
    if (primary) {
      EXPECT_EQ(primary->requests().size(), row.primary_requests);
    }
    EXPECT_EQ(seen.retries.size(), row.retries_seen);
    EXPECT_EQ(mirror.requests().size(), contents.size());
  }
}

// A file whose name is held for a moment when it is to be replaced (on Windows a virus
// scanner reading it; here a folder that goes soon after) is renamed once it is free.
TEST(Transfers, ADestinationHeldForAMomentIsReplacedOnceFree) {
  TempDir tmp;
  TestServer server;
  const std::string content = pattern(4000, 3);
  const fs::path dest = tmp / "game.dat";
  gf::test::write_file(dest / "held", "x");
  std::thread freeing;
  server.route("/game.dat", [&](const Request&) {
    freeing = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      fs::remove_all(dest);
    });
    return Response::ok(content);
  });
  gf::TransferOptions options = quick();
  options.rename_patience = 20s;
  Recorder seen;
  const auto failure =
      gf::download_files({{server.base_url() + "game.dat", dest, entry_for("game.dat", content)}}, seen, options);
  if (freeing.joinable()) freeing.join();
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(gf::test::read_file(dest), content);
}

}  // namespace
