#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/net/http.h"
#include "engine/net/token_bucket.h"
#ifndef _WIN32
#include "delay_proxy.h"
#include "support/nginx_server.h"
#endif
#include "support/temp_dir.h"
#include "support/test_server.h"

using gf::test::Request;
using gf::test::Response;
using gf::test::TestServer;

namespace {

struct Result {
  std::string body;
  std::string failure;  // the cause when the GET failed
};

// GETs every URL through `multi`, `at_once` at a time; a failed one is started again up to
// `retries` times, as the patcher's transfers do.
std::vector<Result> get_all(gf::HttpMulti& multi, const std::vector<std::string>& urls, std::size_t at_once,
                            const gf::GetLimits& limits = {}, int retries = 0) {
  std::vector<Result> results(urls.size());
  std::vector<int> tries(urls.size(), 0);
  std::vector<std::size_t> queue;
  for (std::size_t i = urls.size(); i-- > 0;) queue.push_back(i);
  const auto start = [&](std::size_t i) {
    results[i].body.clear();
    multi.start(i, urls[i], limits, 0, {}, [&results, i](const char* data, std::size_t size) {
      results[i].body.append(data, size);
    });
  };
  while (!queue.empty() || multi.running() > 0) {
    while (!queue.empty() && multi.running() < at_once) {
      start(queue.back());
      queue.pop_back();
    }
    for (auto& done : multi.run()) {
      results[done.key].failure = done.failure ? done.failure->cause : "";
      if (done.failure && done.failure->transient && tries[done.key]++ < retries) queue.push_back(done.key);
    }
  }
  return results;
}

std::vector<std::string> file_urls(const std::string& base, std::size_t n) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < n; ++i) urls.push_back(base + "f/" + std::to_string(i));
  return urls;
}

std::string body_of(const Request& r) { return "body of " + r.path; }

struct KeptCase {
  const char* name;
  std::size_t per_connection;  // requests a connection answers
  bool hang_up_after_last;     // then it hangs up on the next request instead of closing
  bool drip_one;               // file 5 trickles in below the slow-drip guard
  std::size_t max_connections;
};

class KeptConnections : public testing::TestWithParam<KeptCase> {};

// 24 small files, 3 at once, from a loopback server whose connections behave as the case
// says: every file arrives (none costs a retry: the GETs have none), over no more
// connections than the case allows.
TEST_P(KeptConnections, EveryFileArrivesOverFewConnections) {
  const KeptCase& c = GetParam();
  TestServer server;
  server.keep_alive(c.per_connection, c.hang_up_after_last);
  server.route("/f/5", [&c](const Request& r) {
    Response out = Response::ok(body_of(r) + std::string(c.drip_one ? 4000 : 0, 'x'));
    if (c.drip_one) {
      out.drip_bytes = 10;
      out.drip_every_ms = 100;
    }
    return out;
  });
  for (int i = 0; i < 24; ++i)
    if (i != 5) server.route("/f/" + std::to_string(i), [](const Request& r) { return Response::ok(body_of(r)); });

  gf::HttpMulti multi;
  gf::GetLimits limits;
  limits.timeout_s = 10;
  limits.slow_window_s = 1;
  limits.slow_min_rate = 1024;
  const auto urls = file_urls(server.base_url(), 24);
  const auto results = get_all(multi, urls, 3, limits);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    if (c.drip_one && i == 5) {
      EXPECT_EQ(results[i].failure, "too slow");
      continue;
    }
    EXPECT_EQ(results[i].failure, "");
    EXPECT_EQ(results[i].body, "body of /f/" + std::to_string(i));
  }
  EXPECT_LE(server.connection_count(), c.max_connections);
  if (c.hang_up_after_last) {
    EXPECT_GT(server.requests().size(), urls.size()) << "no kept connection was hung up on";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptConnections,
    testing::Values(KeptCase{"kept_for_the_run", 1000, false, false, 3},
                    // A kept connection closed by the server while idle: the request that
                    // met the close is sent again, at no cost to the file.
                    KeptCase{"closed_while_idle", 3, true, false, 20},
                    // Keep-alive refused: a fresh connection for every file still works.
                    KeptCase{"closed_after_every_response", 1, false, false, 24},
                    // The slow-drip guard ends the one trickling file; the rest flow on.
                    KeptCase{"slow_drip_on_one_while_others_flow", 1000, false, true, 4}),
    [](const testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// A server (or a proxy before it) that breaks every kept connection mid-answer: after a few
// such breaks each file gets a connection of its own, and the change is told.
TEST(KeptConnectionsFallBack, ServerThatBreaksKeptConnectionsGetsFreshOnes) {
  TestServer server;
  server.keep_alive(1000);
  for (int i = 0; i < 30; ++i)
    server.route("/f/" + std::to_string(i), [](const Request& r) {
      Response out = Response::ok(body_of(r) + std::string(2000, 'x'));
      if (r.on_connection > 0) out.cut_after_body_bytes = 100;
      return out;
    });
  gf::HttpMulti multi;
  std::vector<std::string> notices;
  multi.on_notice([&](const std::string& text) { notices.push_back(text); });
  const auto urls = file_urls(server.base_url(), 30);
  const auto results = get_all(multi, urls, 3, {}, 3);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(results[i].failure, "");
    EXPECT_EQ(results[i].body, "body of /f/" + std::to_string(i) + std::string(2000, 'x'));
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("new connection for every file"), std::string::npos) << notices[0];
}

#ifndef _WIN32  // nginx runs on Linux only
// nginx over TLS with HTTP/2: many files at once ride two connections as streams (each
// answer names the connection nginx served it on), and the bandwidth limit holds across
// the streams together.
struct Nginx {
  gf::test::TempDir web, certs;
  gf::test::TlsFiles tls = gf::test::make_test_certificate(certs.path());
  std::unique_ptr<gf::test::NginxServer> server;
  gf::GetLimits limits;

  explicit Nginx(const std::string& extra = {}) {
    gf::test::write_file(web / "big.bin", std::string(150 * 1024, 'b'));
    server = std::make_unique<gf::test::NginxServer>(
        web.path(), tls, extra + "    location /f/ { default_type text/plain; return 200 \"$connection\"; }\n");
    limits.trust.ca_file = tls.certificate.string();
  }
};

TEST(KeptConnectionsHttp2, ManyFilesRideTwoConnectionsAsStreams) {
  Nginx nginx;
  gf::HttpMulti multi;
  const auto urls = file_urls(nginx.server->base_url(), 200);
  const auto results = get_all(multi, urls, 40, nginx.limits);
  std::set<std::string> connections;
  for (const auto& r : results) {
    EXPECT_EQ(r.failure, "");
    connections.insert(r.body);
  }
  EXPECT_EQ(connections.size(), 2u);
  EXPECT_TRUE(multi.multiplexes(urls.front()));
}

// nginx retires a connection after 20 requests (a GOAWAY; its default is 1,000), on a
// line with a 40 ms round trip: the GETs it turned away are sent again at no cost, and
// each retirement costs a new connection or two (two per server at most), not one per GET
// that was waiting while the new one was being made. The protocol is told once.
TEST(KeptConnectionsHttp2, ARetiredConnectionIsFollowedByAFewNewOnes) {
  Nginx nginx("    keepalive_requests 20;\n");
  gf::bench::DelayProxy::Options line;
  const std::string direct = nginx.server->base_url();
  line.upstream_port = static_cast<std::uint16_t>(std::stoi(direct.substr(direct.rfind(':') + 1)));
  gf::bench::DelayProxy proxy(line);
  const std::string base = "https" + proxy.base_url().substr(4);
  gf::HttpMulti multi;
  std::vector<std::string> told;
  multi.on_protocol([&](const std::string& origin, const std::string& protocol) { told.push_back(origin + " " + protocol); });
  const auto results = get_all(multi, file_urls(base, 200), 40, nginx.limits);
  std::set<std::string> connections;
  for (const auto& r : results) {
    EXPECT_EQ(r.failure, "");
    connections.insert(r.body);
  }
  EXPECT_LE(connections.size(), 20u);
  EXPECT_EQ(told, std::vector<std::string>{base.substr(0, base.size() - 1) + " HTTP/2"});
}

// A resumed file over HTTP/2: the Range is asked on a stream and answered 206 from the
// byte asked for, beside streams of whole files.
TEST(KeptConnectionsHttp2, ARangeIsAskedAndAnsweredOnAStream) {
  Nginx nginx;
  gf::HttpMulti multi;
  get_all(multi, file_urls(nginx.server->base_url(), 10), 10, nginx.limits);
  ASSERT_TRUE(multi.multiplexes(nginx.server->base_url()));
  gf::HttpHead head;
  std::string body;
  multi.start(0, nginx.server->base_url() + "big.bin", nginx.limits, 100000, [&](const gf::HttpHead& h) { head = h; },
              [&](const char* data, std::size_t size) { body.append(data, size); });
  std::optional<gf::GetFailure> failure;
  while (multi.running() > 0)
    for (auto& done : multi.run()) failure = done.failure;
  EXPECT_FALSE(failure) << failure->cause;
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.content_range.value_or(""), "bytes 100000-153599/153600");
  EXPECT_EQ(body, std::string(150 * 1024 - 100000, 'b'));
}

// A stream the server resets (nginx's 444 over HTTP/2) fails that GET alone, as one worth
// trying again; the files beside it arrive.
TEST(KeptConnectionsHttp2, AResetStreamFailsOnlyItsOwnGet) {
  Nginx nginx("    location /reset/ { return 444; }\n");
  gf::HttpMulti multi;
  auto urls = file_urls(nginx.server->base_url(), 30);
  urls.insert(urls.begin() + 15, nginx.server->base_url() + "reset/x");
  const auto results = get_all(multi, urls, 31, nginx.limits);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    if (i == 15) {
      EXPECT_NE(results[i].failure, "");
    } else {
      EXPECT_EQ(results[i].failure, "");
      EXPECT_FALSE(results[i].body.empty());
    }
  }
}

TEST(KeptConnectionsHttp2, BandwidthLimitHoldsAcrossStreams) {
  Nginx nginx;
  constexpr std::uint64_t RATE = 256 * 1024;
  gf::HttpMulti multi;
  auto bucket = std::make_shared<gf::TokenBucket>(RATE);
  multi.limit_rate(bucket);
  const std::vector<std::string> urls(6, nginx.server->base_url() + "big.bin");
  const auto began = std::chrono::steady_clock::now();
  const auto results = get_all(multi, urls, 6, nginx.limits);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::uint64_t bytes = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.body.size(), 150u * 1024);
    bytes += r.body.size();
  }
  // Never faster than the limit, give or take the bucket's burst and a frame per stream.
  EXPECT_LE(static_cast<double>(bytes), RATE * seconds + RATE / 10.0 + 6 * 32 * 1024.0);
  EXPECT_TRUE(multi.multiplexes(urls.front()));
}
#endif

}  // namespace
