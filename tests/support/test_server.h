#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gf::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // the request target as sent, e.g. "/client/a.bin?sha256=..."
  std::string path;    // the target up to its query, e.g. "/client/a.bin"
  Headers headers;   // in the order received
  std::size_t on_connection = 0;  // requests answered before it on the same connection
  // First header with this name (case-insensitive), or none.
  std::optional<std::string> header(const std::string& name) const;
};

// One scripted answer. By default: "HTTP/1.1 200 OK", the given headers, a correct
// Content-Length, the body, then the connection is closed.
struct Response {
  int status = 200;
  std::string reason = "OK";
  Headers headers;
  std::string body;
  bool send_content_length = true;                    // false: no Content-Length at all
  std::optional<std::string> content_length_value;    // sent verbatim instead of body.size()
  int stall_before_head_ms = 0;                       // read the request, wait, then answer
  std::optional<std::size_t> stall_after_body_bytes;  // send this many body bytes, then...
  int stall_ms = 0;                                   // ...wait this long before going on
  bool close_without_response = false;                // read the request, then hang up
  std::optional<std::string> raw_head;                // sent verbatim instead of the head
  bool endless_body = false;                          // the body over and over, until the client leaves
  std::optional<std::size_t> cut_after_body_bytes;    // send this many body bytes, then hang up
  std::size_t drip_bytes = 0;                         // send the body this many bytes at a time...
  int drip_every_ms = 0;                              // ...with this pause before each piece

  static Response ok(std::string body) { Response r; r.body = std::move(body); return r; }
  static Response status_only(int status, std::string reason) {
    Response r; r.status = status; r.reason = std::move(reason); r.body = reason_body(status); return r;
  }
  static Response redirect(int status, std::string location) {
    Response r; r.status = status; r.reason = "Redirect"; r.headers = {{"Location", std::move(location)}}; return r;
  }
 private:
  static std::string reason_body(int status) { return "status " + std::to_string(status) + "\n"; }
};

using Handler = std::function<Response(const Request&)>;

// `content` as a static file server answers `req`: 206 with its Content-Range for
// "Range: bytes=N-" or "bytes=N-M" when N is inside the content, 416 when it is not, else 200.
Response ranged(const Request& req, const std::string& content);

// An HTTP/1.1 server on 127.0.0.1 and a port picked by the OS, one thread per connection,
// one request per connection unless keep_alive says otherwise. Unrouted paths answer 404
// Not Found.
class TestServer {
 public:
  TestServer();
  ~TestServer();  // stops accepting and joins every connection thread
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void route(const std::string& path, Response response);  // exact path, e.g. "/manifest.json"
  void route(const std::string& path, Handler handler);
  // Serves every file below `root` at prefix + its relative path with "/" separators,
  // honouring Range requests as ranged() does.
  void serve_directory(const std::string& prefix, const std::string& root);

  // Each connection answers up to `requests` requests (kept open between them). After the
  // last, it says "Connection: close"; or, with `hang_up_after_last`, it stays silent, reads
  // the next request and hangs up without an answer: a kept connection the server closed
  // while idle, as the client sees it when the close crosses its request.
  void keep_alive(std::size_t requests, bool hang_up_after_last = false);
  std::size_t connection_count() const;  // connections accepted so far

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT/"
  std::vector<Request> requests() const;
  std::size_t request_count(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gf::test
