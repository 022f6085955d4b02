#pragma once
#include <QObject>

#include <functional>

namespace gf {

// The two ways a worker thread changes the window. `fn` runs on the thread that owns
// `context`; capture copies, never references to the worker's locals.
//
// `context` must stay alive until the call is queued. A worker that may outlive its
// window (the start-up check) passes qApp as the context and captures a QPointer to the
// window, created on the UI thread, which the lambda checks before touching anything:
// a window destroyed in between turns the call into a no-op instead of a crash.

// Runs `fn` on the UI thread and waits until it has run. Called on the UI thread itself,
// it runs `fn` directly (a blocking queued call there would deadlock).
void run_on_ui(QObject* context, std::function<void()> fn);

// Queues `fn` for the UI thread and returns at once.
void post_to_ui(QObject* context, std::function<void()> fn);

}  // namespace gf
