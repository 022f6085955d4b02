#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/digest.h"
#include "engine/files/transfers.h"
#include "engine/net/http.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using gf::test::TempDir;

namespace {

// An https server someone else started, named by the environment (scripts/test-windows runs
// nginx on Linux with "ssl http2" and this test under Wine, where no nginx can start):
//   GF_TEST_TLS_BASE  its base URL, "https://127.0.0.1:PORT/"
//   GF_TEST_TLS_ROOT  the folder it serves (the test writes its files there)
//   GF_TEST_TLS_CA    the CA file vouching for its certificate
//   GF_TEST_TLS_LOG   its access log, one "$server_protocol $status $uri" line a request
struct NamedServer {
  std::string base;
  fs::path root, ca, log;
};

std::optional<NamedServer> named_server() {
  const char* base = std::getenv("GF_TEST_TLS_BASE");
  const char* root = std::getenv("GF_TEST_TLS_ROOT");
  const char* ca = std::getenv("GF_TEST_TLS_CA");
  const char* log = std::getenv("GF_TEST_TLS_LOG");
  if (!base || !root || !ca || !log) return std::nullopt;
  return NamedServer{base, root, ca, log};
}

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

// The protocol of each request the server logged, by path.
std::map<std::string, std::vector<std::string>> logged_protocols(const fs::path& log) {
  std::map<std::string, std::vector<std::string>> by_path;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string protocol, status, uri;
    if (fields >> protocol >> status >> uri) by_path[uri].push_back(protocol + " " + status);
  }
  return by_path;
}

struct NoticeRecorder : gf::TransferObserver {
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> protocols;  // origin, protocol
  void connection_notice(const std::string& text) override { notices.push_back(text); }
  void protocol_used(const std::string& origin, const std::string& protocol) override {
    protocols.emplace_back(origin, protocol);
  }
};

TEST(TransfersOverTls, ManyFilesRideOneHttp2Server) {
  const auto server = named_server();
  if (!server) GTEST_SKIP() << "no server named by GF_TEST_TLS_BASE, _ROOT, _CA and _LOG";

  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  ASSERT_TRUE(curl->features & CURL_VERSION_HTTP2) << "libcurl " << curl->version << " was built without HTTP/2";

  // Files of this run only, in a folder of their own below the server's root.
  std::random_device entropy;
  const std::string folder = "run-" + std::to_string(entropy());
  std::mt19937 bytes(entropy());
  TempDir game;
  std::vector<std::string> contents;
  std::vector<gf::FileTransfer> plan;
  for (std::size_t i = 0; i < 24; ++i) {
    std::string content((i % 6 + 1) * 3000 + i, '\0');
    for (char& c : content) c = static_cast<char>(bytes());
    const std::string name = "data/file" + std::to_string(i) + ".bin";
    gf::test::write_file(server->root / folder / name, content);
    plan.push_back({server->base + folder + "/" + name, game / name,
                    gf::ManifestEntry(nlohmann::ordered_json{
                        {"path", name}, {"size", content.size()}, {"sha256", sha_of(content)}})});
    contents.push_back(std::move(content));
  }

  gf::TransferOptions options;
  options.limits.timeout_s = 20;
  options.limits.trust.ca_file = server->ca.string();
  NoticeRecorder observer;
  const auto failure = gf::download_files(plan, observer, options);
  if (failure) {
    try {
      std::rethrow_exception(failure->error);
    } catch (const std::exception& e) {
      FAIL() << "file " << failure->index << " failed: " << e.what();
    }
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(gf::test::read_file(plan[i].dest), contents[i]) << plan[i].url;
  }
  EXPECT_TRUE(observer.notices.empty()) << "the connections fell back: " << observer.notices.front();
  // What the support log is told: the one server, over HTTP/2.
  ASSERT_EQ(observer.protocols.size(), 1u);
  EXPECT_EQ(observer.protocols[0].second, "HTTP/2");
  EXPECT_EQ(server->base.rfind(observer.protocols[0].first, 0), 0u) << observer.protocols[0].first;

  // Every file was asked for once, and over HTTP/2.
  const auto logged = logged_protocols(server->log);
  for (const gf::FileTransfer& t : plan) {
    const std::string path = "/" + folder + "/" + t.entry.path();
    const auto found = logged.find(path);
    ASSERT_NE(found, logged.end()) << path << " is not in " << server->log;
    EXPECT_EQ(found->second, std::vector<std::string>{"HTTP/2.0 200"}) << path;
  }

  // And the client knows it: a GET of its own marks the server as multiplexed.
  gf::HttpMulti multi;
  std::string body;
  multi.start(0, plan[0].url, options.limits, 0, [](const gf::HttpHead&) {},
              [&](const char* data, std::size_t size) { body.append(data, size); });
  const auto done = multi.run();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].failure.has_value());
  EXPECT_EQ(body, contents[0]);
  EXPECT_TRUE(multi.multiplexes(plan[0].url));
  std::error_code ignored;
  fs::remove_all(server->root / folder, ignored);
}

}  // namespace
