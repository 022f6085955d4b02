// HTTP/2 that breaks: a hostile server (Python's h2) resets streams after their first
// bytes and tears connections down with a GOAWAY mid-transfer. Every file must come out
// right, each break costing at most one of the file's tries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/digest.h"
#include "engine/files/transfers.h"
#include "support/h2_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gf::test::H2Faults;
using gf::test::H2Server;
using gf::test::TempDir;

namespace {

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

// Lower-case letters that depend on position and seed, so bytes written to the wrong place or the
// wrong file tend to show. The i / 13 term keeps the text from repeating every 26 bytes. With seed
// 3, byte 0 is (0 + 0 + 15) % 26 = 15, a 'p', and byte 13 is (91 + 1 + 15) % 26 = 3, a 'd'.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed * 5) % 26);
  return s;
}

struct Release {
  // Parallel lists: contents[i] is the text of the file names[i].
  std::vector<std::string> names, contents;
};

// Files of a few bytes to a few hundred KiB, written below `root`.
Release write_release(const fs::path& root, std::size_t count) {
  Release r;
  for (std::size_t i = 0; i < count; ++i) {
    // The test for 7 comes first, so file 21 is a large one although 3 divides it too. File 0 has
    // 307200 bytes, file 1 has 2997 and file 3 has 9.
    const std::size_t size = i % 7 == 0 ? 300 * 1024 + i : i % 3 == 0 ? 9 : 2000 + 997 * i;
    r.names.push_back("f" + std::to_string(i) + ".bin");
    r.contents.push_back(pattern(size, static_cast<unsigned>(i)));
    gf::test::write_file(root / r.names.back(), r.contents.back());
  }
  return r;
}

// Collects what the transfer reports so a test can compare it afterwards. A retry is noted as the
// file's index in the plan and the cause, as in "0 connection lost".
struct Recorder : gf::TransferObserver {
  std::vector<std::string> retries, notices, protocols;
  void retry_waiting(std::size_t i, const gf::RetryNotice& n) override {
    retries.push_back(std::to_string(i) + " " + n.cause);
  }
  void connection_notice(const std::string& text) override { notices.push_back(text); }
  void protocol_used(const std::string&, const std::string& protocol) override { protocols.push_back(protocol); }
};

gf::TransferOptions options_for(const gf::test::TlsFiles& tls) {
  gf::TransferOptions o;
  o.limits.timeout_s = 10;
  // The test server's certificate is made for the run, so the client has to be told to trust it or
  // the TLS handshake would fail.
  o.limits.trust.ca_file = tls.certificate.string();
  o.retry.retries = 3;
  o.retry.waits = {10ms};
  // An empty random source switches the spread off, so the waits stay at the 10 ms given above.
  o.retry.random = {};
  return o;
}

std::string failure_text(const std::optional<gf::TransferFailure>& failure) {
  if (!failure) return "";
  try {
    // The failure holds an exception pointer, whose text can be read only by throwing it again and
    // catching it.
    std::rethrow_exception(failure->error);
  } catch (const std::exception& e) {
    return "file " + std::to_string(failure->index) + ": " + e.what();
  }
}

TEST(Http2Faults, StreamResetAfterDataIsResumedWithRangeAsOneTry) {
  TempDir web, certs, game;
  const auto tls = gf::test::make_test_certificate(certs.path());
  const std::string content = pattern(200 * 1024, 3);
  gf::test::write_file(web / "big.bin", content);
  H2Server server(web.path(), tls, H2Faults{1000, 1, -1, 0});

  Recorder seen;
  const std::vector<gf::FileTransfer> plan = {
      {server.base_url() + "big.bin", game / "big.bin",
       gf::ManifestEntry(nlohmann::ordered_json{{"path", "big.bin"}, {"size", content.size()}, {"sha256", sha_of(content)}})}};
  const auto failure = gf::download_files(plan, seen, options_for(tls));
  ASSERT_FALSE(failure) << failure_text(failure);
  EXPECT_EQ(gf::test::read_file(game / "big.bin"), content);
  // Exactly one entry: the reset used up one of the three retries, and no other try was needed.
  EXPECT_EQ(seen.retries, std::vector<std::string>{"0 connection lost"});
  const auto requests = server.requests();
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u) << ::testing::PrintToString(requests);
  EXPECT_NE(requests[0].find("HTTP/2 /big.bin -"), std::string::npos) << requests[0];
  // The second request starts at byte 1000, so what had arrived before the reset is kept and not
  // fetched again.
  EXPECT_NE(requests[1].find("/big.bin bytes=1000-"), std::string::npos) << requests[1];
}

// Connections torn down mid-body, again and again until the client gives HTTP/2 up: each
// answer's bytes must still go to the file that asked for them.
TEST(Http2Faults, GoawayMidTransferThenHttp1KeepsEveryFileRight) {
  TempDir web, certs;
  const auto tls = gf::test::make_test_certificate(certs.path());
  const Release release = write_release(web.path(), 40);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    // A new game folder and server for each run, so a file left by an earlier run can't pass the
    // comparison. Only the release being served is shared.
    TempDir game;
    H2Server server(web.path(), tls, H2Faults{-1, 0, 150 * 1024, 6});
    std::vector<gf::FileTransfer> plan;
    for (std::size_t i = 0; i < release.names.size(); ++i)
      plan.push_back({server.base_url() + release.names[i], game / release.names[i],
                      gf::ManifestEntry(nlohmann::ordered_json{{"path", release.names[i]},
                                                               {"size", release.contents[i].size()},
                                                               {"sha256", sha_of(release.contents[i])}})});
    Recorder seen;
    const auto failure = gf::download_files(plan, seen, options_for(tls));
    ASSERT_FALSE(failure) << failure_text(failure) << "\n" << ::testing::PrintToString(server.requests());
    for (std::size_t i = 0; i < release.names.size(); ++i)
      ASSERT_EQ(gf::test::read_file(game / release.names[i]), release.contents[i]) << release.names[i];
    // Shows that the fallback really took place; without this check a run that finished on HTTP/2
    // alone would pass as well.
    EXPECT_NE(std::find(seen.protocols.begin(), seen.protocols.end(), "HTTP/1.1"), seen.protocols.end())
        << ::testing::PrintToString(seen.protocols);
    EXPECT_FALSE(seen.notices.empty());
  }
}

}  // namespace
