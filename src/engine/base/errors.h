#pragma once
#include <stdexcept>
#include <string>

namespace gf {

// The patch server could not be reached or refused the request: no connection, a
// redirect loop, or a final status outside 200-299. Every other failure is a plain
// std::runtime_error whose what() is the text the player sees.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller asked the operation to stop (the window closing mid-run). Not a failure to
// report: whoever requested the stop is no longer listening.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("Stopped.") {}
};

// A final status outside 200-299, which callers may need to tell apart (a 404 for a file
// the server doesn't have).
class HttpStatusError : public NetworkError {
 public:
  HttpStatusError(long status, const std::string& what) : NetworkError(what), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

}  // namespace gf
