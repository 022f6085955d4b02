#include "platform/taskbar.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

namespace gf {

namespace {

class NoTaskbar final : public TaskbarProgress {
 public:
  void set_progress(std::uint64_t, std::uint64_t) override {}
  void set_error() override {}
  void clear() override {}
};

#ifdef _WIN32
// ITaskbarList3 on the window's button. Failures of the calls are ignored: a taskbar that
// is gone (Explorer restarting) must not disturb the run.
class WindowsTaskbar final : public TaskbarProgress {
 public:
  WindowsTaskbar(HWND window, ITaskbarList3* list) : window_(window), list_(list) {}
  ~WindowsTaskbar() override {
    list_->SetProgressState(window_, TBPF_NOPROGRESS);
    list_->Release();
  }
  WindowsTaskbar(const WindowsTaskbar&) = delete;
  WindowsTaskbar& operator=(const WindowsTaskbar&) = delete;

  void set_progress(std::uint64_t done, std::uint64_t total) override {
    if (state_ != TBPF_NORMAL) {
      list_->SetProgressState(window_, TBPF_NORMAL);
      state_ = TBPF_NORMAL;
    }
    total = std::max<std::uint64_t>(total, 1);
    list_->SetProgressValue(window_, std::min(done, total), total);
  }
  void set_error() override {
    // The bar keeps its length and turns red.
    list_->SetProgressState(window_, TBPF_ERROR);
    state_ = TBPF_ERROR;
  }
  void clear() override {
    list_->SetProgressState(window_, TBPF_NOPROGRESS);
    state_ = TBPF_NOPROGRESS;
  }

 private:
  HWND window_;
  ITaskbarList3* list_;
  TBPFLAG state_ = TBPF_NOPROGRESS;
};
#endif

}  // namespace

std::unique_ptr<TaskbarProgress> make_taskbar_progress(std::uintptr_t native_window) {
#ifdef _WIN32
  if (native_window != 0) {
    // COM is normally set up on the window's thread by the toolkit already (S_FALSE here,
    // balanced at once). Where this call was the one to set it up, it stays up for the
    // thread's life: the taskbar object needs it.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ITaskbarList3* list = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                   reinterpret_cast<void**>(&list))) &&
        list) {
      if (SUCCEEDED(list->HrInit())) {
        if (init == S_FALSE) CoUninitialize();
        return std::make_unique<WindowsTaskbar>(reinterpret_cast<HWND>(native_window), list);
      }
      list->Release();
    }
    if (init == S_FALSE) CoUninitialize();
  }
#else
  (void)native_window;
#endif
  return std::make_unique<NoTaskbar>();
}

}  // namespace gf
