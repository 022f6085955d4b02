#pragma once
#include <cstdint>
#include <memory>

namespace gf {

// The progress a window's taskbar button shows while a patch runs, where the system has
// such a thing (Windows); elsewhere it does nothing. Used from the window's thread only.
class TaskbarProgress {
 public:
  virtual ~TaskbarProgress() = default;
  // A download under way: `done` of `total` bytes, in the normal (green) state.
  virtual void set_progress(std::uint64_t done, std::uint64_t total) = 0;
  // The run failed: the button turns red until clear().
  virtual void set_error() = 0;
  // Nothing shown any more.
  virtual void clear() = 0;
};

// For the top-level window with the system's handle `native_window` (an HWND on Windows).
// Where there is no taskbar to speak to, or it can't be reached, a stand-in that does
// nothing: the patcher works the same without it.
std::unique_ptr<TaskbarProgress> make_taskbar_progress(std::uintptr_t native_window);

}  // namespace gf
