/*
 * Runs the fetch functions against a local test server and checks what comes back: the body, or
 * the class and wording of the exception. The outcome table gives each case a server of its own,
 * turns the result into a kind and a text through fetch(), and compares both. The tests after it
 * look at what the server was asked, at the order of the callbacks, at a stop request from a
 * second thread, and at how often a broken fetch is tried again. Nothing is carried from one test
 * to the next, since the servers live inside the test bodies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/net/http.h"
#include "support/test_server.h"

using gf::test::Request;
using gf::test::Response;
using gf::test::TestServer;

namespace {

enum class Kind { Ok, Network, Other };

struct Outcome {
  Kind kind = Kind::Ok;
  std::string text;  // the body, or the failure description
};

// Handlers are tried in order, so NetworkError stands first; a runtime_error handler above it
// would take those failures too if the one class derives from the other. Anything else thrown
// leaves this function and fails the test.
Outcome fetch(const std::string& url, int timeout) {
  try {
    return {Kind::Ok, gf::fetch_url(url, timeout)};
  } catch (const gf::NetworkError& e) {
    return {Kind::Network, e.what()};
  } catch (const std::runtime_error& e) {
    return {Kind::Other, e.what()};
  }
}

const char* kind_name(Kind k) { return k == Kind::Ok ? "ok" : k == Kind::Network ? "network failure" : "other failure"; }

// A server path that redirects `count` times through /hop?n=... before answering "arrived".
void route_hops(TestServer& s, int count) {
  s.route("/hop", [count](const Request& r) {
    const int n = std::stoi(r.target.substr(r.target.find("n=") + 2));
    // With count 10, n=0 to n=9 get ten redirects and n=10 gets the body, so count is exactly the
    // number of redirects sent.
    if (n < count) return Response::redirect(302, "/hop?n=" + std::to_string(n + 1));
    return Response::ok("arrived");
  });
}

std::string dead_url() {
  std::string url;
  {
    // The server is destroyed at the end of this block, so the URL names a port it no longer
    // serves. The string is declared outside to outlive it.
    TestServer gone;
    url = gone.base_url() + "x";
  }
  return url;
}

struct Case {
  const char* name;
  std::function<std::string(TestServer&)> setup;  // routes, returns the URL to fetch
  Kind kind;
  // For Ok only the first entry is used, and it must equal the whole body. For a failure each
  // piece must occur in the text, so an empty list checks the kind alone.
  std::vector<std::string> expect;  // the body (Ok) or pieces of the description
  int timeout = 5;
};

TEST(FetchUrl, OutcomesTable) {
  const std::vector<Case> cases = {
      {"plain 200", [](TestServer& s) { s.route("/a", Response::ok("hello")); return s.base_url() + "a"; },
       Kind::Ok, {"hello"}},
      {"no Content-Length: body read to the close",
       [](TestServer& s) {
         auto r = Response::ok("until close");
         // Without the header, the end of the connection is the only sign that the body is
         // complete.
         r.send_content_length = false;
         s.route("/a", r);
         return s.base_url() + "a";
       },
       Kind::Ok, {"until close"}},
      {"404", [](TestServer& s) { return s.base_url() + "missing"; }, Kind::Network, {"404", "Not Found"}},
      {"500", [](TestServer& s) { s.route("/a", Response::status_only(500, "Internal Server Error"));
         return s.base_url() + "a"; }, Kind::Network, {"500", "Internal Server Error"}},
      {"refused port", [](TestServer&) { return dead_url(); }, Kind::Network, {"127.0.0.1"}},
      {"unresolvable host", [](TestServer&) { return std::string("http://no-such-host.invalid/m.json"); },
       Kind::Network, {}},
      {"308 is not followed",
       [](TestServer& s) { s.route("/a", Response::redirect(308, "/b")); s.route("/b", Response::ok("b"));
         return s.base_url() + "a"; },
       Kind::Network, {"308"}},
      {"ten redirects followed", [](TestServer& s) { route_hops(s, 10); return s.base_url() + "hop?n=0"; },
       Kind::Ok, {"arrived"}},
      {"eleventh redirect fails", [](TestServer& s) { route_hops(s, 11); return s.base_url() + "hop?n=0"; },
       Kind::Network, {"redirect"}},
      {"redirect to file:", [](TestServer& s) { s.route("/a", Response::redirect(302, "file:///etc/passwd"));
         return s.base_url() + "a"; }, Kind::Network, {"file:///etc/passwd"}},
      {"silent server times out",
       [](TestServer& s) {
         auto r = Response::ok("late");
         // Four seconds of silence against this case's time-out of 1 second, so the client gives
         // up first.
         r.stall_before_head_ms = 4000;
         s.route("/a", r);
         return s.base_url() + "a";
       },
       Kind::Other, {"1 second"}, 1},
      {"body shorter than Content-Length",
       [](TestServer& s) {
         auto r = Response::ok("abc");
         // Ten bytes are announced and three are sent, so the body ends seven bytes early.
         r.content_length_value = "10";
         s.route("/a", r);
         return s.base_url() + "a";
       },
       Kind::Other, {"ended early"}},
      {"hang-up without an answer",
       [](TestServer& s) {
         Response r;
         r.close_without_response = true;
         s.route("/a", r);
         return s.base_url() + "a";
       },
       Kind::Other, {"without answering"}},
      {"body over the fetch cap",
       [](TestServer& s) {
         auto r = Response::ok(std::string(gf::MAX_FETCH_BYTES + 1, 'x'));
         // With no length announced, the cap can't be judged from the head: the client has to
         // count the bytes as they arrive, and the last one is one too many.
         r.send_content_length = false;
         s.route("/a", r);
         return s.base_url() + "a";
       },
       // A generous time-out: copying 64 MiB is slow under the thread sanitizer.
       Kind::Other, {"larger than 64 MB"}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, because many cases route the same path /a to different answers.
    TestServer server;
    const std::string url = c.setup(server);
    const Outcome got = fetch(url, c.timeout);
    // Names are compared rather than enum values so that a mismatch prints readable words. One
    // side is a std::string so that the contents are compared, not two pointers.
    EXPECT_EQ(kind_name(got.kind), std::string(kind_name(c.kind))) << got.text;
    if (c.kind == Kind::Ok) {
      EXPECT_EQ(got.text, c.expect.at(0));
    } else {
      for (const auto& piece : c.expect) EXPECT_NE(got.text.find(piece), std::string::npos) << got.text;
    }
  }
}

// Every hop of a chain of 301/302/303/307, relative and absolute Locations, carries our
// User-Agent and no header of our own besides it.
TEST(FetchUrl, RedirectChainKeepsTheRequestHeaders) {
  TestServer s;
  s.route("/r1", Response::redirect(301, "/r2"));
  // A relative Location resolves against the path of the request, so sub/r3 seen at /r2 becomes
  // /sub/r3.
  s.route("/r2", Response::redirect(302, "sub/r3"));
  s.route("/sub/r3", Response::redirect(303, s.base_url() + "r4"));
  s.route("/r4", Response::redirect(307, "final"));
  s.route("/final", Response::ok("done"));
  EXPECT_EQ(gf::fetch_url(s.base_url() + "r1", 5), "done");

  const auto reqs = s.requests();
  std::vector<std::string> paths;
  for (const auto& r : reqs) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/r1", "/r2", "/sub/r3", "/r4", "/final"}));
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), std::optional<std::string>("GlenFallowPatcher/1.0"));
    EXPECT_FALSE(r.header("Accept"));
    // Host is the header HTTP/1.1 itself demands; any other that an HTTP library adds by default
    // would fail here.
    for (const auto& [name, value] : r.headers)
      EXPECT_TRUE(name == "Host" || name == "User-Agent") << name << ": " << value;
  }
}

// http_get hands over the head once, then the body; a callback's exception comes out unchanged.
TEST(HttpGet, HeadThenBodyAndCallbackExceptionsPassThrough) {
  TestServer s;
  s.route("/a", Response::ok("0123456789"));
  std::vector<std::string> events;
  gf::http_get(
      s.base_url() + "a", 5,
      [&](const gf::HttpHead& h) {
        events.push_back("head " + std::to_string(h.status) + " " + h.reason + " " + h.content_length.value_or("-"));
      },
      [&](const char* d, std::size_t n) { events.push_back(std::string(d, n)); });
  // Comparing the whole list pins both order and count: one head, then the ten bytes in a single
  // piece.
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 OK 10", "0123456789"}));

  // Derived from nothing, so a handler for std::exception can't catch it on the way.
  struct Marker {};
  EXPECT_THROW(gf::http_get(s.base_url() + "a", 5, [](const gf::HttpHead&) { throw Marker{}; }, {}), Marker);
  EXPECT_THROW(gf::http_get(s.base_url() + "a", 5, {}, [](const char*, std::size_t) { throw Marker{}; }), Marker);
}

}  // namespace

// A stop request ends a transfer that is waiting on a silent server, long before its
// time-out, and says so with its own exception rather than a failure to report.
TEST(HttpStop, EndsAStalledTransfer) {
  TestServer server;
  Response slow = Response::ok(std::string(4096, 'x'));
  // The server sends 1024 of 4096 bytes and then pauses for 20 seconds. The stop comes after 200
  // ms and the time-out is 30 seconds, so neither the server nor the clock ends the fetch first.
  slow.stall_after_body_bytes = 1024;
  slow.stall_ms = 20000;
  server.route("/slow", slow);
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  EXPECT_THROW(gf::fetch_url(server.base_url() + "slow", 30, source.get_token()), gf::Stopped);
  // A std::thread destroyed while still joinable ends the process. The check above is therefore an
  // EXPECT, which carries on to this line after a failure, where an ASSERT would return.
  stopper.join();
}

// The run's manifest read tries a busy or dropped server again; the start-up check's
// plain fetch_url does not. The slow-drip guard applies to both.
TEST(FetchUrl, RetriesOnlyWhenAskedAndTheSlowDripGuard) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    // Tries after the first one: 2 retries against a server that cuts every answer make 3
    // requests.
    int retries;
    std::vector<Response> answers;  // in turn; the last one repeats
    Kind kind;
    std::string expect;  // body, or piece of the description
    std::size_t requests;
    std::vector<std::string> notices;
  };
  Response cut = Response::ok(std::string(2048, 'm'));
  cut.cut_after_body_bytes = 100;
  Response drip = Response::ok(std::string(4096, 'd'));
  // 50 bytes every 100 ms is about 500 bytes a second, under the 1 KiB/s floor. The full 4096
  // bytes would take some 8 seconds, well past the 1-second window set below.
  drip.drip_bytes = 50;
  drip.drip_every_ms = 100;
  const std::vector<Row> rows = {
      {"503 without retries", 0, {Response::status_only(503, "Service Unavailable"), Response::ok("{}")},
       Kind::Network, "503", 1, {}},
      {"503 then 200 with retries", 3, {Response::status_only(503, "Service Unavailable"), Response::ok("{}")},
       Kind::Ok, "{}", 2, {"1/3 server answered 503"}},
      {"cut, then whole", 3, {cut, Response::ok("{}")}, Kind::Ok, "{}", 2, {"1/3 connection lost"}},
      {"404 is final", 3, {Response::status_only(404, "Not Found")}, Kind::Network, "404", 1, {}},
      {"cut every time", 2, {cut}, Kind::Other, "", 3, {"1/2 connection lost", "2/2 connection lost"}},
      {"a drip fails within the window", 0, {drip}, Kind::Other, "below 1 KiB/s", 1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer s;
    std::atomic<std::size_t> nth{0};
    // The index stops at the last answer: with two answers the requests get 0, 1, 1 and so on. The
    // counter is atomic because the handler may be called from a thread of the server.
    s.route("/m", [&](const Request&) { return row.answers[std::min(nth++, row.answers.size() - 1)]; });
    gf::FetchOptions options;
    options.timeout_s = 5;
    options.slow_window_s = 1;
    options.retry.retries = row.retries;
    options.retry.waits = {10ms};
    std::vector<std::string> notices;
    options.on_retry = [&](const gf::RetryNotice& n) {
      notices.push_back(std::to_string(n.retry) + "/" + std::to_string(n.of) + " " + n.cause);
    };
    Outcome got;
    try {
      got = {Kind::Ok, gf::fetch_url(s.base_url() + "m", options)};
    } catch (const gf::NetworkError& e) {
      got = {Kind::Network, e.what()};
    } catch (const std::runtime_error& e) {
      got = {Kind::Other, e.what()};
    }
    EXPECT_EQ(kind_name(got.kind), std::string(kind_name(row.kind))) << got.text;
    // An empty expect is found at position 0 of any text, so such a row checks only the kind, the
    // requests and the notices.
    EXPECT_NE(got.text.find(row.expect), std::string::npos) << got.text;
    EXPECT_EQ(s.request_count("/m"), row.requests);
    EXPECT_EQ(notices, row.notices);
  }
}
