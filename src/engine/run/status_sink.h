#pragma once
#include <string>

namespace gf {

// Where the engine's operations report what they are doing: the window's status lines,
// or the console patcher's output. A call with a text alone clears the detail.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void status(const std::string& text, const std::string& detail = {}) = 0;
};

}  // namespace gf
