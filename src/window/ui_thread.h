#pragma once
#include <QObject>

#include <functional>
#include <stop_token>

namespace gf {

// The two ways a worker thread changes the window. `fn` runs on the thread that owns
// `context`; capture copies, never references to the worker's locals. A call queued for
// a context that is destroyed before it runs is dropped.

// Runs `fn` on the UI thread and waits until it has run; an exception it throws is
// rethrown here. Returns false, without waiting further, once `stop` is requested: the
// window is going away and its owner is waiting for this thread. Called on the UI thread
// itself, it runs `fn` directly (a blocking queued call there would deadlock).
bool run_on_ui(QObject* context, std::function<void()> fn, std::stop_token stop = {});

// Queues `fn` for the UI thread and returns at once.
void post_to_ui(QObject* context, std::function<void()> fn);

}  // namespace gf
