#include "cli/console_view.h"

#include "engine/base/format.h"

#include <algorithm>
#include <string_view>

namespace gf {

namespace {

constexpr int BAR_WIDTH = 40;

bool is_continuation(std::string_view text, std::size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF); 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  for (std::size_t k = 1; k < n; ++k)
    if (!is_continuation(text, i + k)) return 0;
  if ((c == 0xE0 && next(1) < 0xA0) || (c == 0xED && next(1) > 0x9F) || (c == 0xF0 && next(1) < 0x90) ||
      (c == 0xF4 && next(1) > 0x8F))
    return 0;
  return n;
}

void append_hex(std::string& out, unsigned char c) {
  static const char* const HEX = "0123456789abcdef";
  out += "\\x";
  out += HEX[c >> 4];
  out += HEX[c & 0xF];
}

}  // namespace

std::string visible_text(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(keep_lines && c == '\n')) || c == 0x7F) append_hex(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    // U+0080..U+009F are controls too (CSI among them, for some terminals).
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      append_hex(out, c);  // a stray byte alone: what follows may be fine
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

void ConsoleView::end_bar() {
  if (shown_permille_ < 0) return;
  std::fputs("\n", out_);
  shown_permille_ = -1;
}

void ConsoleView::status(const std::string& text, const std::string& detail) {
  end_bar();
  std::fprintf(out_, "%s\n", visible_text(text).c_str());
  if (!detail.empty()) std::fprintf(out_, "  %s\n", visible_text(detail).c_str());
  std::fflush(out_);
}

// The last line of a completed run: what crossed the line, which chunk-level updates keep
// well below the size of the files they bring up to date.
void ConsoleView::fetched(std::uint64_t bytes, std::uint64_t of) {
  end_bar();
  std::fprintf(out_, "Fetched %s MB for %s MB of files.\n", mb_text(bytes).c_str(), mb_text(of).c_str());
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

// The message's lines are ours; the description ending it is the failure's own, which may
// quote the server, so a line break in it is shown, not obeyed.
void ConsoleView::failed(const RunFailure& failure) {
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
  write_error(title, visible_text(message, true));
}

void ConsoleView::write_error(const std::string& title, const std::string& shown_message) {
  end_bar();
  std::fflush(out_);
  std::fprintf(err_, "%s\n%s\n", visible_text(title).c_str(), shown_message.c_str());
  std::fflush(err_);
}

}  // namespace gf
