#include "window/window_run_observer.h"

#include <QString>

#include <utility>

#include "engine/base/errors.h"
#include "window/patcher_app.h"
#include "window/ui_thread.h"

namespace gf {

namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

template <typename Fn>
void WindowRunObserver::on_ui(Fn fn) {
  if (!run_on_ui(&app_, std::move(fn), stop_)) throw Stopped();
}

// Posted, not waited for: with several files in flight a status comes with every file
// that starts, and a worker waiting on the window each time would hold up all transfers.
// Posts and waited-for changes share one queue, so the window still shows them in order.
void WindowRunObserver::status(const std::string& text, const std::string& detail) {
  if (stop_.stop_requested()) throw Stopped();
  post_to_ui(&app_, [app = &app_, t = q(text), d = q(detail)] { app->set_status(t, d); });
}

void WindowRunObserver::progress_range(std::uint64_t maximum) {
  on_ui([app = &app_, maximum] { app->_show_progress_range(maximum); });
}

void WindowRunObserver::progress(std::uint64_t value) {
  if (stop_.stop_requested()) throw Stopped();
  app_._post_progress(value);
}

void WindowRunObserver::latest_version(const VersionLabel& version) {
  on_ui([app = &app_, version] { app->_show_latest_version(version); });
}

void WindowRunObserver::installed_version(const VersionLabel& version) {
  on_ui([app = &app_, version] { app->_set_installed_version(version); });
}

void WindowRunObserver::version_recorded() {
  on_ui([app = &app_] { app->_refresh_version_line(); });
}

void WindowRunObserver::up_to_date() {
  on_ui([app = &app_] { app->_update_launch_state(); });
}

void WindowRunObserver::completed() {
  on_ui([app = &app_] { app->_light_launch(); });
}

void WindowRunObserver::failed(const RunFailure& failure) {
  on_ui([app = &app_, title = q(failure.title), message = q(failure.message)] { app->_show_failure(title, message); });
}

}  // namespace gf
