#include "window/ui_thread.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

namespace gf {

void run_on_ui(QObject* context, std::function<void()> fn) {
  if (QThread::currentThread() == context->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(context, std::move(fn), Qt::BlockingQueuedConnection);
}

void post_to_ui(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

}  // namespace gf
