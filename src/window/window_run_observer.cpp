#include "window/window_run_observer.h"

#include <QString>

#include <utility>

#include "engine/base/errors.h"
#include "state/support_log.h"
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
  if (log_) log_->status(text, detail);
  post_to_ui(&app_, [app = &app_, t = q(text), d = q(detail)] { app->set_status(t, d); });
}

// The status line follows the reading; the log gets its start alone.
void WindowRunObserver::checking(std::uint64_t done, std::uint64_t total) {
  if (stop_.stop_requested()) throw Stopped();
  const std::string text = checking_text(done, total);
  if (log_ && !check_logged_) log_->status(text, {});
  check_logged_ = true;
  post_to_ui(&app_, [app = &app_, t = q(text)] { app->set_status(t); });
  progress(done);
}

void WindowRunObserver::checked(bool record_used, std::uint64_t trusted, std::uint64_t hashed) {
  if (log_) log_->checked(record_used, trusted, hashed, verify_all_);
}

void WindowRunObserver::progress_range(std::uint64_t maximum) {
  if (log_) log_->progress_range(maximum);
  rate_.reset(maximum, TransferRate::Clock::now());
  next_rate_ = {};
  shown_rate_.clear();
  on_ui([app = &app_, maximum] { app->_show_progress_range(maximum); });
}

void WindowRunObserver::progress(std::uint64_t value) {
  if (stop_.stop_requested()) throw Stopped();
  if (log_) log_->progress(value);
  app_._post_progress(value);
  // The tooltip changes once a second at most: the window's own texts stay as they are.
  const auto now = TransferRate::Clock::now();
  rate_.add(value, now);
  if (now < next_rate_) return;
  next_rate_ = now + std::chrono::seconds(1);
  std::string rate = rate_.text();
  if (rate == shown_rate_) return;
  shown_rate_ = rate;
  post_to_ui(&app_, [app = &app_, tip = q(rate)] { app->_show_rate(tip); });
}

void WindowRunObserver::latest_version(const VersionLabel& version) {
  if (log_) log_->manifest(label_known(version) ? label_text(version) : std::string(), record_ ? record_->kept_serial() : 0);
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

// Only for the support log: the window's texts stay as they are.
void WindowRunObserver::connection_used(const std::string& origin, const std::string& protocol) {
  if (log_) log_->connection(origin, protocol);
}

void WindowRunObserver::fetched(std::uint64_t bytes, std::uint64_t of) {
  if (log_) log_->fetched(bytes, of);
}

void WindowRunObserver::completed() {
  on_ui([app = &app_] { app->_light_launch(); });
}

void WindowRunObserver::failed(const RunFailure& failure) {
  if (log_) log_->failure(failure.title, failure.description.empty() ? failure.message : failure.description);
  on_ui([app = &app_, title = q(failure.title), message = q(failure.message)] { app->_show_failure(title, message); });
}

}  // namespace gf
