#include "cli/console_view.h"

#include "engine/base/format.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/base/transfer_rate.h"

namespace gf {

namespace {

constexpr int BAR_WIDTH = 40;

}  // namespace

void ConsoleView::end_bar() {
  if (shown_permille_ < 0) return;
  std::fputs("\n", out_);
  shown_permille_ = -1;
  shown_rate_.clear();
  shown_width_ = 0;
}

void ConsoleView::status(const std::string& text, const std::string& detail) {
  if (log_) log_->status(text, detail);
  end_bar();
  std::fprintf(out_, "%s\n", visible_text(text).c_str());
  if (!detail.empty()) std::fprintf(out_, "  %s\n", visible_text(detail).c_str());
  std::fflush(out_);
}

// The last line of a completed run: what crossed the line, which chunk-level updates keep
// well below the size of the files they bring up to date.
void ConsoleView::connection_used(const std::string& origin, const std::string& protocol) {
  if (log_) log_->connection(origin, protocol);
}

void ConsoleView::fetched(std::uint64_t bytes, std::uint64_t of) {
  if (log_) log_->fetched(bytes, of);
  end_bar();
  std::fprintf(out_, "Fetched %s MB for %s MB of files.\n", mb_text(bytes).c_str(), mb_text(of).c_str());
  std::fflush(out_);
}

// One line for the whole reading, then the bar.
void ConsoleView::checking(std::uint64_t done, std::uint64_t total) {
  if (!check_shown_) status(checking_text(done, total), {});
  check_shown_ = true;
  progress(done);
}

void ConsoleView::checked(bool record_used, std::uint64_t trusted, std::uint64_t hashed) {
  if (log_) log_->checked(record_used, trusted, hashed, verify_all_);
}

void ConsoleView::progress_range(std::uint64_t maximum) {
  if (log_) log_->progress_range(maximum);
  maximum_ = std::max<std::uint64_t>(maximum, 1);
  rate_.reset(maximum_, TransferRate::Clock::now());
}

void ConsoleView::progress(std::uint64_t value) {
  if (log_) log_->progress(value);
  if (!terminal_) return;  // a redirected output gets the status lines, not a bar redrawn in place
  rate_.add(value, TransferRate::Clock::now());
  const auto permille = static_cast<int>(std::min<std::uint64_t>(value, maximum_) * 1000 / maximum_);
  const std::string rate = rate_.text();
  if (permille == shown_permille_ && rate == shown_rate_) return;
  shown_permille_ = permille;
  shown_rate_ = rate;
  const int filled = permille * BAR_WIDTH / 1000;
  std::string line(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d.%d%%", permille / 10, permille % 10);
  line = "  [" + line + "] " + percent;
  if (!rate.empty()) line += "  " + rate;
  // Blanks over the end of a longer line drawn before.
  const std::size_t width = line.size();
  if (width < shown_width_) line.append(shown_width_ - width, ' ');
  shown_width_ = width;
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
}

void ConsoleView::latest_version(const VersionLabel& version) {
  if (log_) log_->manifest(label_known(version) ? label_text(version) : std::string(), serial_ ? serial_() : 0);
}

// The message's lines are ours; the description ending it is the failure's own, which may
// quote the server, so a line break in it is shown, not obeyed.
void ConsoleView::failed(const RunFailure& failure) {
  if (log_) log_->failure(failure.title, failure.description.empty() ? failure.message : failure.description);
  const std::string& message = failure.message;
  const std::string& description = failure.description;
  if (!description.empty() && message.ends_with(description)) {
    const std::string layout = message.substr(0, message.size() - description.size());
    write_error(failure.title, visible_text(layout, true) + visible_text(description));
  } else {
    write_error(failure.title, visible_text(message, true));
  }
}

void ConsoleView::error(const std::string& title, const std::string& message) {
  if (log_) log_->failure(title, message);
  write_error(title, visible_text(message, true));
}

void ConsoleView::write_error(const std::string& title, const std::string& shown_message) {
  end_bar();
  std::fflush(out_);
  std::fprintf(err_, "%s\n%s\n", visible_text(title).c_str(), shown_message.c_str());
  std::fflush(err_);
}

}  // namespace gf
