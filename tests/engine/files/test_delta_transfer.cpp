// Chunk-level updates against the loopback server: what travels, and that every way an
// index or a server can let the delta down ends with the right file or a clean failure.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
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

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

namespace {

// A big file changed in three places, its index, and where each is served.
struct Release {
  std::string base = noise(SIZE, 11);
  std::string fresh = overwritten(overwritten(overwritten(base, 500000, 3000, 1), 1500000, 3000, 2), 2600000, 3000, 3);
  std::string index;
  gf::ManifestEntry entry;
  explicit Release(const TempDir& tmp)
      : index(index_of(tmp, fresh)),
        entry(nlohmann::ordered_json{{"path", "data/big.pak"}, {"size", fresh.size()}, {"sha256", sha_of(fresh)}}) {}
  void serve(TestServer& server) const {
    server.route("/client/data/big.pak", [this](const Request& req) { return gf::test::ranged(req, fresh); });
    server.route("/chunks/big.gfci", Response::ok(index));
  }
  gf::FileTransfer transfer(const TestServer& primary, const fs::path& dest,
                            const std::vector<const TestServer*>& mirrors = {}) const {
    gf::FileTransfer t{primary.base_url() + "client/data/big.pak", dest, entry};
    for (const TestServer* m : mirrors) t.mirror_urls.push_back(m->base_url() + "client/data/big.pak");
    return t;
  }
  gf::DeltaSource source(const TestServer& primary, const std::vector<const TestServer*>& mirrors = {}) const {
    gf::DeltaSource s{primary.base_url() + "chunks/big.gfci", {"chunks/big.gfci", index.size(), sha_of(index)}};
    for (const TestServer* m : mirrors) s.mirror_index_urls.push_back(m->base_url() + "chunks/big.gfci");
    return s;
  }
};

// Requests for the big file: those for closed ranges (a delta's) and the others (whole).
struct FileRequests {
  int ranges = 0;
  int whole = 0;
};
FileRequests file_requests(const TestServer& server) {
  FileRequests n;
  for (const Request& r : server.requests()) {
    if (r.path != "/client/data/big.pak") continue;
    const auto range = r.header("Range");
    if (range && range->back() != '-')
      ++n.ranges;
    else
      ++n.whole;
  }
  return n;
}

gf::TransferOptions quick_options() {
  gf::TransferOptions options;
  options.limits.timeout_s = 5;
  options.retry = {3, {10ms, 10ms, 10ms}};
  return options;
}

#ifndef _WIN32
// Something other than the old copy at its name: a FIFO that nothing writes to or a link
// (to a device that never ends, or to a file outside the game folder), there from the
// start or swapped in once the old copy has been opened (when the index is asked for).
// Nothing is waited on, nothing is followed, and the file ends right.
TEST(DeltaTransfer, AnOldCopySwappedForSomethingElseIsNeverWaitedOnOrFollowed) {
  enum class Swap { Fifo, DevZero, OutsideFile };
  struct Row {
    const char* name;
    Swap swap;
    bool from_the_start;  // else once the index is asked for
  };
  const std::vector<Row> rows = {
      {"a FIFO from the start", Swap::Fifo, true},
      {"a link to /dev/zero from the start", Swap::DevZero, true},
      {"a link to an outside copy from the start", Swap::OutsideFile, true},
      {"swapped for a FIFO mid-run", Swap::Fifo, false},
      {"swapped for a link to /dev/zero mid-run", Swap::DevZero, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    const Release rel(tmp);
    const fs::path dest = tmp / "game/data/big.pak";
    write_file(dest, rel.base);
    write_file(tmp / "outside.bin", rel.base);
    auto swap = [&] {
      fs::remove(dest);
      if (row.swap == Swap::Fifo) {
        ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0);
      }
      if (row.swap == Swap::DevZero) fs::create_symlink("/dev/zero", dest);
      if (row.swap == Swap::OutsideFile) fs::create_symlink(tmp / "outside.bin", dest);
    };
    server.route("/client/data/big.pak", [&](const Request& req) { return gf::test::ranged(req, rel.fresh); });
    std::atomic<bool> swapped{false};
    server.route("/chunks/big.gfci", [&](const Request&) {
      if (!row.from_the_start && !swapped.exchange(true)) swap();
      return Response::ok(rel.index);
    });
    if (row.from_the_start) swap();

    // A run that hangs is ended after a while (a writer for a FIFO, a stop for the rest),
    // so that the failure shows instead of the test hanging.
    std::stop_source stop;
    Recorder seen;
    std::optional<gf::PlanOutcome> outcome;
    std::string thrown;
    std::mutex m;
    std::condition_variable cv;
    bool over = false;
    std::thread run([&] {
      try {
        outcome = gf::download_plan({rel.transfer(server, dest)}, {rel.source(server)}, seen, quick_options(),
                                    stop.get_token());
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      std::lock_guard lock(m);
      over = true;
      cv.notify_all();
    });
    bool hung = false;
    {
      std::unique_lock lock(m);
      hung = !cv.wait_for(lock, 30s, [&] { return over; });
    }
    if (hung) {
      stop.request_stop();
      const int w = ::open(dest.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    run.join();
    ASSERT_FALSE(hung) << "the run waited on the old copy";
    ASSERT_TRUE(outcome) << thrown;
    ASSERT_FALSE(outcome->failure.has_value());
    EXPECT_TRUE(read_file(dest) == rel.fresh);
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_TRUE(read_file(tmp / "outside.bin") == rel.base);
    const FileRequests asked = file_requests(server);
    if (row.from_the_start) {
      // Nothing of the outside file steered the ranges asked for.
      EXPECT_EQ(asked.ranges, 0);
      EXPECT_EQ(asked.whole, 1);
    } else {
      // The copy opened before the swap is the one read.
      EXPECT_EQ(asked.whole, 0);
      EXPECT_GT(asked.ranges, 0);
    }
  }
}
#endif

// The new file was rebuilt and checked, but its name is taken by something that won't go
// (a folder here; a program holding the file on Windows): the file fails without being
// fetched whole, its ".part" kept, and the next run puts that ".part" in place without
// fetching the ranges again.
TEST(DeltaTransfer, AVerifiedPartIsKeptWhenOnlyTheRenameFails) {
  TempDir tmp;
  TestServer server;
  const Release rel(tmp);
  rel.serve(server);
  const fs::path dest = tmp / "game/data/big.pak";
  write_file(dest, rel.base);
  // Once the last byte of the new file is written, its name is taken for good: on Windows
  // by a program holding the old copy open for reading only (the delta itself still reads
  // it, so it can't go), elsewhere by a folder.
  struct Blocker : Recorder {
    fs::path dest;
    std::uint64_t size = 0;
#ifdef _WIN32
    HANDLE held = INVALID_HANDLE_VALUE;
    ~Blocker() { let_go(); }
    void let_go() {
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
    }
#endif
    void file_progress(std::size_t, std::uint64_t read, std::uint64_t) override {
      if (read != size) return;
#ifdef _WIN32
      if (held == INVALID_HANDLE_VALUE)
        held = CreateFileW(dest.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
#else
      if (fs::is_directory(dest)) return;
      fs::remove(dest);
      write_file(dest / "in the way", "x");
#endif
    }
  } blocker;
  blocker.dest = dest;
  blocker.size = rel.fresh.size();
  gf::TransferOptions options = quick_options();
  options.rename_patience = 100ms;
  const gf::PlanOutcome first = gf::download_plan({rel.transfer(server, dest)}, {rel.source(server)}, blocker, options);
  ASSERT_TRUE(first.failure.has_value());
  try {
    std::rethrow_exception(first.failure->error);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Could not replace"), std::string::npos) << e.what();
  }
  EXPECT_EQ(file_requests(server).whole, 0) << "fetched whole after it was built";
  ASSERT_TRUE(fs::exists(gf::part_path(dest)));
  EXPECT_TRUE(read_file(gf::part_path(dest)) == rel.fresh);

  // The name is free again, the old copy back: the ".part" goes in as it is.
#ifdef _WIN32
  ASSERT_NE(blocker.held, INVALID_HANDLE_VALUE);
  blocker.let_go();
#endif
  fs::remove_all(dest);
  write_file(dest, rel.base);
  const int ranges_before = file_requests(server).ranges;
  Recorder seen;
  const gf::PlanOutcome second = gf::download_plan({rel.transfer(server, dest)}, {rel.source(server)}, seen, options);
  ASSERT_FALSE(second.failure.has_value());
  EXPECT_TRUE(read_file(dest) == rel.fresh);
  EXPECT_FALSE(fs::exists(gf::part_path(dest)));
  EXPECT_EQ(file_requests(server).ranges, ranges_before);
  EXPECT_EQ(file_requests(server).whole, 0);
}

// What the bases did lasts for the whole run: the index comes from the base the ranges will
// come from, a base that gave up on an earlier file or refused a connection is passed
// over, and an index that doesn't come is tried once at each base, briefly, before the
// file goes whole.
TEST(DeltaTransfer, TheIndexAndRangesComeFromTheBaseTheRunUses) {
  enum class Primary { Busy, BusyForIndexAndFile, Down, IndexSilent };
  struct Row {
    const char* name;
    Primary primary;
    bool small_file_first;       // a plain file before the big one, which the primary fails
    int primary_index_requests;  // -1: not counted (nobody listens there)
  };
  const std::vector<Row> rows = {
      {"primary busy for the index and the file: the mirror's index and ranges", Primary::BusyForIndexAndFile, false,
       1},
      {"primary gave up on an earlier file: its index is never asked for", Primary::Busy, true, 0},
      {"primary refuses connections: index and ranges from the mirror", Primary::Down, true, -1},
      {"primary's index silent: tried once, briefly, then the mirror's", Primary::IndexSilent, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    std::optional<TestServer> primary;
    primary.emplace();
    TestServer mirror;
    const Release rel(tmp);
    rel.serve(mirror);
    const std::string small = noise(10000, 4);
    mirror.route("/client/small.bin", Response::ok(small));
    const Response busy = Response::status_only(503, "Service Unavailable");
    const std::string primary_base = primary->base_url();
    switch (row.primary) {
      case Primary::Busy:
      case Primary::BusyForIndexAndFile:
        primary->route("/client/data/big.pak", busy);
        primary->route("/chunks/big.gfci", busy);
        primary->route("/client/small.bin", busy);
        break;
      case Primary::Down:
        primary.reset();
        break;
      case Primary::IndexSilent: {
        primary->route("/client/data/big.pak", [&](const Request& req) { return gf::test::ranged(req, rel.fresh); });
        Response silent = Response::ok(rel.index);
        silent.stall_before_head_ms = 60000;
        primary->route("/chunks/big.gfci", silent);
        break;
      }
    }
    const fs::path game = tmp / "game";
    write_file(game / "data/big.pak", rel.base);
    std::vector<gf::FileTransfer> plan;
    std::vector<std::optional<gf::DeltaSource>> sources;
    const std::string mirror_base = mirror.base_url();
    if (row.small_file_first) {
      plan.push_back({primary_base + "client/small.bin", game / "small.bin",
                      gf::ManifestEntry(nlohmann::ordered_json{
                          {"path", "small.bin"}, {"size", small.size()}, {"sha256", sha_of(small)}}),
                      {mirror_base + "client/small.bin"}});
      sources.push_back(std::nullopt);
    }
    gf::FileTransfer big{primary_base + "client/data/big.pak", game / "data/big.pak", rel.entry,
                         {mirror_base + "client/data/big.pak"}};
    plan.push_back(big);
    sources.push_back(gf::DeltaSource{primary_base + "chunks/big.gfci",
                                      {"chunks/big.gfci", rel.index.size(), sha_of(rel.index)},
                                      {mirror_base + "chunks/big.gfci"}});
    gf::TransferOptions options = quick_options();
    options.retry = {2, {10ms}};
    // One file at a time: what the earlier file learnt of the primary is known when the big
    // one starts (files in flight together each find out for themselves).
    if (row.small_file_first) options.connections = 1;
    gf::DeltaTuning tuning;
    tuning.index_timeout_s = 1;
    Recorder seen;
    const gf::PlanOutcome outcome = gf::download_plan(plan, sources, seen, options, {}, tuning);
    ASSERT_FALSE(outcome.failure.has_value());
    EXPECT_TRUE(read_file(game / "data/big.pak") == rel.fresh);
    // Only what changed travelled, all of it from the mirror.
    const FileRequests from_mirror = file_requests(mirror);
    EXPECT_EQ(from_mirror.whole, 0);
    EXPECT_GT(from_mirror.ranges, 0);
    EXPECT_EQ(mirror.request_count("/chunks/big.gfci"), 1u);
    if (primary) {
      EXPECT_EQ(file_requests(*primary).ranges + file_requests(*primary).whole, 0);
      EXPECT_EQ(primary->request_count("/chunks/big.gfci"), static_cast<std::size_t>(row.primary_index_requests));
    }
    EXPECT_LE(static_cast<double>(outcome.fetched), 0.25 * SIZE + (row.small_file_first ? small.size() : 0));
  }
}

// What a plan reports as fetched is what crossed the line: a file continued from its
// ".part" counts only the rest, an indexed file with no old copy its whole body.
TEST(DeltaTransfer, TheFetchedFigureCountsEachByteReceivedOnce) {
  TempDir tmp;
  TestServer server;
  const std::string resumed = noise(600000, 21), indexed = noise(SIZE, 22);
  write_file(tmp / "web/client/resumed.bin", resumed);
  write_file(tmp / "web/client/big.pak", indexed);
  server.serve_directory("/", (tmp / "web").string());
  write_file(tmp / "game/resumed.bin.part", resumed.substr(0, 250000));
  const std::string index = index_of(tmp, indexed);
  server.route("/chunks/big.gfci", Response::ok(index));
  std::vector<gf::FileTransfer> plan;
  for (const auto& [name, content] : {std::pair{"resumed.bin", resumed}, std::pair{"big.pak", indexed}})
    plan.push_back({server.base_url() + "client/" + name, tmp / "game" / name,
                    gf::ManifestEntry(nlohmann::ordered_json{{"path", name}, {"size", content.size()},
                                                             {"sha256", sha_of(content)}})});
  const std::vector<std::optional<gf::DeltaSource>> sources = {
      std::nullopt, gf::DeltaSource{server.base_url() + "chunks/big.gfci", {"chunks/big.gfci", index.size(), sha_of(index)}}};
  gf::TransferObserver quiet;
  const gf::PlanOutcome outcome = gf::download_plan(plan, sources, quiet, quick_options());
  ASSERT_FALSE(outcome.failure.has_value());
  EXPECT_TRUE(read_file(tmp / "game/resumed.bin") == resumed);
  EXPECT_TRUE(read_file(tmp / "game/big.pak") == indexed);
  EXPECT_EQ(outcome.fetched, resumed.size() - 250000 + indexed.size());
}

}  // namespace

namespace {

// Names that requests announce as they arrive, and a wait for one of them.
class Arrivals {
 public:
  void arrive(const std::string& what) {
    {
      std::lock_guard lock(mu_);
      seen_.insert(what);
    }
    cv_.notify_all();
  }
  bool wait(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return seen_.count(what) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

// One loop for the whole plan: an update's ranges travel while files fetched whole are in
// flight, and a file whose update can't be done is fetched whole while the next update is
// still going, never after a batch of others has drained. Each row holds one request open
// until another that only a shared loop sends at that moment has arrived.
TEST(DeltaTransfer, UpdatesAndWholeFilesRideOneLoop) {
  enum class Meet { WholeFileMeetsARange, RangeMeetsAFallback };
  struct Row {
    const char* name;
    Meet meet;
  };
  const std::vector<Row> rows = {
      {"a file fetched whole is in flight when the update's ranges come", Meet::WholeFileMeetsARange},
      {"a file whose index is missing goes whole while the next update runs", Meet::RangeMeetsAFallback},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    TestServer server;
    const Release rel(tmp);
    Arrivals arrivals;
    std::atomic<bool> met{false};
    server.route("/chunks/big.gfci", Response::ok(rel.index));
    server.route("/client/data/big.pak", [&](const Request& req) {
      const auto range = req.header("Range");
      if (range && range->back() != '-') {
        arrivals.arrive("range");
        if (row.meet == Meet::RangeMeetsAFallback && arrivals.wait("whole")) met = true;
      }
      return gf::test::ranged(req, rel.fresh);
    });
    const std::string other = noise(600000, 31);
    server.route("/client/other.bin", [&](const Request&) {
      arrivals.arrive("whole");
      if (row.meet == Meet::WholeFileMeetsARange && arrivals.wait("range")) met = true;
      return Response::ok(other);
    });
    const fs::path game = tmp / "game";
    write_file(game / "data/big.pak", rel.base);
    write_file(game / "other.bin", noise(600000, 32));  // an old copy, but its index is missing
    const gf::FileTransfer other_file{server.base_url() + "client/other.bin", game / "other.bin",
                                      gf::ManifestEntry(nlohmann::ordered_json{
                                          {"path", "other.bin"}, {"size", other.size()}, {"sha256", sha_of(other)}})};
    const std::optional<gf::DeltaSource> no_index =
        gf::DeltaSource{server.base_url() + "chunks/other.gfci", {"chunks/other.gfci", 100, std::string(64, 'a')}};
    std::vector<gf::FileTransfer> plan;
    std::vector<std::optional<gf::DeltaSource>> sources;
    if (row.meet == Meet::WholeFileMeetsARange) {
      plan = {rel.transfer(server, game / "data/big.pak"), other_file};
      sources = {rel.source(server), std::nullopt};
    } else {
      plan = {other_file, rel.transfer(server, game / "data/big.pak")};
      sources = {no_index, rel.source(server)};
    }
    Recorder seen;
    const gf::PlanOutcome outcome = gf::download_plan(plan, sources, seen, quick_options());
    ASSERT_FALSE(outcome.failure.has_value());
    EXPECT_TRUE(met);
    EXPECT_TRUE(read_file(game / "data/big.pak") == rel.fresh);
    EXPECT_TRUE(read_file(game / "other.bin") == other);
    EXPECT_EQ(file_requests(server).whole, 0);
    EXPECT_FALSE(seen.went_back);
  }
}

}  // namespace

namespace {

// More updates than run at once: those waiting for their turn, and the plain files after
// them, all end right, each update by its ranges alone.
TEST(DeltaTransfer, UpdatesBeyondThoseAtOnceWaitTheirTurn) {
  TempDir tmp;
  TestServer server;
  const Release rel(tmp);
  server.route("/chunks/big.gfci", Response::ok(rel.index));
  const std::string small = noise(20000, 41);
  server.route("/client/small.bin", Response::ok(small));
  const fs::path game = tmp / "game";
  std::vector<gf::FileTransfer> plan;
  std::vector<std::optional<gf::DeltaSource>> sources;
  constexpr int UPDATES = 5;
  for (int i = 0; i < UPDATES; ++i) {
    const std::string name = "big" + std::to_string(i) + ".pak";
    server.route("/client/" + name, [&rel](const Request& req) { return gf::test::ranged(req, rel.fresh); });
    write_file(game / name, rel.base);
    plan.push_back({server.base_url() + "client/" + name, game / name, rel.entry});
    sources.push_back(rel.source(server));
  }
  plan.push_back({server.base_url() + "client/small.bin", game / "small.bin",
                  gf::ManifestEntry(nlohmann::ordered_json{
                      {"path", "small.bin"}, {"size", small.size()}, {"sha256", sha_of(small)}})});
  sources.push_back(std::nullopt);
  Recorder seen;
  const gf::PlanOutcome outcome = gf::download_plan(plan, sources, seen, quick_options());
  ASSERT_FALSE(outcome.failure.has_value());
  for (int i = 0; i < UPDATES; ++i) {
    const std::string name = "big" + std::to_string(i) + ".pak";
    EXPECT_TRUE(read_file(game / name) == rel.fresh) << name;
    for (const Request& r : server.requests())
      if (r.path == "/client/" + name) {
        EXPECT_TRUE(r.header("Range").has_value()) << name;
      }
  }
  EXPECT_TRUE(read_file(game / "small.bin") == small);
  EXPECT_LE(static_cast<double>(outcome.fetched), UPDATES * 0.25 * SIZE + small.size());
  EXPECT_FALSE(seen.went_back);
}

}  // namespace
