#include "window/ui_thread.h"

#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace gf {

namespace {

// Shared by the waiting worker and the queued call, which may outlive the wait.
struct Handoff {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

bool run_on_ui(QObject* context, std::function<void()> fn, std::stop_token stop) {
  if (QThread::currentThread() == context->thread()) {
    fn();
    return true;
  }
  auto handoff = std::make_shared<Handoff>();
  QMetaObject::invokeMethod(
      context,
      [handoff, fn = std::move(fn)] {
        std::exception_ptr error;
        try {
          fn();
        } catch (...) {
          error = std::current_exception();  // never into Qt's event loop
        }
        const std::lock_guard lock(handoff->mutex);
        handoff->error = error;
        handoff->done = true;
        handoff->done_cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(handoff->mutex);
  if (!handoff->done_cv.wait(lock, stop, [&] { return handoff->done; })) return false;
  if (handoff->error) std::rethrow_exception(handoff->error);
  return true;
}

void post_to_ui(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

}  // namespace gf
