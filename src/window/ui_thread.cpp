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

// Qt's event queue runs a queued call only after it was posted, but it orders the two in code
// ThreadSanitizer can't see (Qt isn't built with it), which then reports the receiving thread's
// first read of the call against the posting thread's writes. Posting under this mutex and
// taking it first thing on the receiving side states the same order where it can see it; the
// mutex is held for the posting alone.
std::mutex handover_mutex;

// The one place a call crosses to the context's thread.
void hand_over_to_ui(QObject* context, std::function<void()> fn) {
  const std::lock_guard posting(handover_mutex);
  QMetaObject::invokeMethod(
      context,
      [fn = std::move(fn)] {
        { const std::lock_guard posted(handover_mutex); }
        fn();
      },
      Qt::QueuedConnection);
}

}  // namespace

bool run_on_ui(QObject* context, std::function<void()> fn, std::stop_token stop) {
  if (QThread::currentThread() == context->thread()) {
    fn();
    return true;
  }
  auto handoff = std::make_shared<Handoff>();
  hand_over_to_ui(context, [handoff, fn = std::move(fn)] {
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
  });
  std::unique_lock lock(handoff->mutex);
  if (!handoff->done_cv.wait(lock, stop, [&] { return handoff->done; })) return false;
  if (handoff->error) std::rethrow_exception(handoff->error);
  return true;
}

void post_to_ui(QObject* context, std::function<void()> fn) { hand_over_to_ui(context, std::move(fn)); }

}  // namespace gf
