#include "cli/console_view.h"

#include <algorithm>

namespace gf {

namespace {

constexpr int BAR_WIDTH = 40;

}  // namespace

void ConsoleView::end_bar() {
  if (shown_permille_ < 0) return;
  std::fputs("\n", out_);
  shown_permille_ = -1;
}

void ConsoleView::status(const std::string& text, const std::string& detail) {
  end_bar();
  std::fprintf(out_, "%s\n", text.c_str());
  if (!detail.empty()) std::fprintf(out_, "  %s\n", detail.c_str());
  std::fflush(out_);
}

void ConsoleView::progress_range(std::uint64_t maximum) {
  maximum_ = std::max<std::uint64_t>(maximum, 1);
}

void ConsoleView::progress(std::uint64_t value) {
  if (!terminal_) return;  // a log gets the status lines, not a bar redrawn in place
  const auto permille = static_cast<int>(std::min<std::uint64_t>(value, maximum_) * 1000 / maximum_);
  if (permille == shown_permille_) return;
  shown_permille_ = permille;
  const int filled = permille * BAR_WIDTH / 1000;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
  std::fprintf(out_, "\r  [%s] %3d.%d%%", bar.c_str(), permille / 10, permille % 10);
  std::fflush(out_);
}

void ConsoleView::failed(const RunFailure& failure) { error(failure.title, failure.message); }

void ConsoleView::error(const std::string& title, const std::string& message) {
  end_bar();
  std::fflush(out_);
  std::fprintf(err_, "%s\n%s\n", title.c_str(), message.c_str());
  std::fflush(err_);
}

}  // namespace gf
