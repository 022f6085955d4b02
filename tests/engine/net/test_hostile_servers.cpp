// Servers that lie, loop, never stop or send what no server should: every one ends in a
// clear failure, within the caps, and leaves the player's file as it was.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/files/digest.h"
#include "engine/files/download.h"
#include "engine/base/errors.h"
#include "engine/net/http.h"
#include "engine/release/manifest.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using gf::test::Request;
using gf::test::Response;
using gf::test::TempDir;
using gf::test::TestServer;
namespace fs = std::filesystem;

namespace {

// Serves broken, looping or endless answers from a local server and runs both gf::fetch_url and
// gf::download_to against each row of a table. What each call throws is folded into a Kind:
// NetworkError becomes Network, any other std::runtime_error becomes Other, and a normal return
// stays Ok. The row then says which kind and which pieces of the error text to expect. After the
// download the file on disk must be the new content on Ok and the old content otherwise.
enum class Kind { Ok, Network, Other };
const char* kind_name(Kind k) { return k == Kind::Ok ? "ok" : k == Kind::Network ? "network failure" : "other failure"; }

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

// The head goes in verbatim, so it must carry its own closing blank line, and its Content-Length
// can disagree with the body.
Response raw(std::string head, std::string body = {}) {
  Response r;
  r.raw_head = std::move(head);
  r.body = std::move(body);
  return r;
}

// Without a Content-Length the client can't refuse from the headers; it has to count what arrives
// and stop by itself.
Response endless(std::string chunk) {
  Response r = Response::ok(std::move(chunk));
  r.send_content_length = false;
  r.endless_body = true;
  return r;
}

Response redirect(std::string location) { return Response::redirect(302, std::move(location)); }

// Five bytes, matching the size of 5 in the manifest entry and the Content-Length: 5 of several
// rows; changing its length breaks those rows.
const std::string HELLO = "hello";
const std::string OLD = "the player's old file";

struct Case {
  const char* name;
  std::vector<std::pair<std::string, Response>> routes;  // the first is fetched
  Kind fetch_kind;                // fetch_url of the first route
  // An empty list asks only for the right kind and, on a failure, a short non-empty text. An Ok
  // row must have a first element, since it is read with at(0).
  std::vector<std::string> fetch_error;  // pieces of its description (or the body when Ok)
  Kind download_kind;             // download_to of the first route, expecting HELLO
  // Must stay empty in an Ok row: the text is empty after a download that succeeds, so no piece
  // could be found in it.
  std::vector<std::string> download_error;
};

TEST(HostileServers, FetchAndDownloadTable) {
  const std::string mib_line(1024 * 1024, 'x');
  // The two huge lengths sit on either side of the 64-bit limit: 18446744073709551616 is one more
  // than an unsigned 64-bit integer holds, while 18446744073709551615 still fits but promises far
  // more than the 5 bytes sent.
  const std::vector<Case> cases = {
      {"endless body", {{"/a", endless(std::string(64 * 1024, '{'))}},
       Kind::Other, {"larger than 64 MB"}, Kind::Other, {"more than the 5 bytes the release lists"}},
      {"redirect loop", {{"/a", redirect("/b")}, {"/b", redirect("/a")}},
       Kind::Network, {"Too many redirects"}, Kind::Network, {"Too many redirects"}},
      {"redirect to file://", {{"/a", redirect("file:///etc/passwd")}},
       Kind::Network, {"non-HTTP address: file:///etc/passwd"}, Kind::Network, {"non-HTTP"}},
      {"redirect to ftp://", {{"/a", redirect("ftp://127.0.0.1/x")}},
       Kind::Network, {"non-HTTP address: ftp://"}, Kind::Network, {"non-HTTP"}},
      {"redirect to gopher://", {{"/a", redirect("gopher://127.0.0.1/x")}},
       Kind::Network, {"non-HTTP"}, Kind::Network, {"non-HTTP"}},
      {"redirect to data:", {{"/a", redirect("data:text/plain,hello")}},
       Kind::Network, {"data:text/plain"}, Kind::Network, {"data:text/plain"}},
      {"Content-Length 2^64",
       {{"/a", raw("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\nConnection: close\r\n\r\n", HELLO)}},
       Kind::Other, {"18446744073709551616"}, Kind::Other, {"18446744073709551616"}},
      {"Content-Length 2^64-1, body short",
       {{"/a", raw("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\nConnection: close\r\n\r\n", HELLO)}},
       Kind::Other, {}, Kind::Other, {}},
      {"two different Content-Lengths",
       {{"/a", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
                   HELLO)}},
       Kind::Other, {"Content-Length \"100, 5\""}, Kind::Other, {"Content-Length \"100, 5\""}},
      {"negative Content-Length",
       {{"/a", raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\nConnection: close\r\n\r\n", HELLO)}},
       Kind::Other, {}, Kind::Other, {}},
      {"status line without reason phrase",
       {{"/a", raw("HTTP/1.1 200\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", HELLO)}},
       Kind::Ok, {HELLO}, Kind::Ok, {}},
      {"error status without reason phrase",
       {{"/a", raw("HTTP/1.1 503\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", HELLO)}},
       Kind::Network, {"HTTP 503 ("}, Kind::Network, {"HTTP 503 ("}},
      {"header line of 1 MiB",
       {{"/a", raw("HTTP/1.1 200 OK\r\nX-Junk: " + mib_line + "\r\nContent-Length: 5\r\n\r\n", HELLO)}},
       Kind::Other, {}, Kind::Other, {}},
      {"body after a 304",
       {{"/a", raw("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", HELLO)}},
       Kind::Network, {"HTTP 304 Not Modified"}, Kind::Network, {"HTTP 304 Not Modified"}},
      {"not HTTP at all", {{"/a", raw("SSH-2.0-OpenSSH_9.2\r\n\r\n", HELLO)}},
       Kind::Other, {}, Kind::Other, {}},
  };
  // Each row gets a server of its own, so a route such as "/b" can't leak into the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    for (const auto& [path, response] : c.routes) server.route(path, response);
    // The base URL already ends in a slash, so the route's leading one is dropped: "/a" adds just
    // "a".
    const std::string url = server.base_url() + c.routes.front().first.substr(1);

    Kind kind = Kind::Ok;
    std::string text;
    try {
      text = gf::fetch_url(url, 5);
    } catch (const gf::NetworkError& e) {
      kind = Kind::Network;
      text = e.what();
    } catch (const std::runtime_error& e) {
      kind = Kind::Other;
      text = e.what();
    }
    // Comparing the names instead of the enum values makes a mismatch print in words.
    EXPECT_STREQ(kind_name(kind), kind_name(c.fetch_kind)) << text;
    if (c.fetch_kind == Kind::Ok) {
      EXPECT_EQ(text, c.fetch_error.at(0));
    } else {
      EXPECT_FALSE(text.empty());
      // Keeps an error from quoting the server at length, as the 1 MiB header line would.
      EXPECT_LT(text.size(), 1000u) << "a description the player can read";
      for (const auto& piece : c.fetch_error) EXPECT_NE(text.find(piece), std::string::npos) << text;
    }

    TempDir game;
    const fs::path dest = game / "a.bin";
    // The old content differs from HELLO, so a replaced file and an untouched one can be told
    // apart.
    gf::test::write_file(dest, OLD);
    kind = Kind::Ok;
    // Both variables still hold the fetch's outcome, which would otherwise pass for the
    // download's.
    text.clear();
    try {
      gf::download_to(url, dest, gf::ManifestEntry({{"path", "a.bin"}, {"size", 5}, {"sha256", sha_of(HELLO)}}),
                      {}, 5);
    } catch (const gf::NetworkError& e) {
      kind = Kind::Network;
      text = e.what();
    } catch (const std::runtime_error& e) {
      kind = Kind::Other;
      text = e.what();
    }
    EXPECT_STREQ(kind_name(kind), kind_name(c.download_kind)) << text;
    for (const auto& piece : c.download_error) EXPECT_NE(text.find(piece), std::string::npos) << text;
    if (c.download_kind == Kind::Ok) {
      EXPECT_EQ(gf::test::read_file(dest), HELLO);
    } else {
      EXPECT_EQ(gf::test::read_file(dest), OLD);
      // Nothing a lying server sent stays on the disk beyond one file's listed size.
      std::error_code ec;
      // A missing partial file counts as 0 bytes. For the endless body, whose first chunk alone is
      // 65536 bytes, this shows that the excess was not left on disk.
      EXPECT_LE(fs::exists(gf::part_path(dest)) ? fs::file_size(gf::part_path(dest)) : 0, 5u);
    }
  }
}

}  // namespace
