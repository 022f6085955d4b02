#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/run/patch_run.h"

namespace gf {

// `text` as a console may show it: control characters (C0, DEL, the C1 range U+0080 to
// U+009F) and bytes that aren't UTF-8 are written out as "\x1b", one per byte, so text
// from a server can't move the cursor, retitle the window or clear the screen. With
// `keep_lines` a line feed stays a line feed.
std::string visible_text(std::string_view text, bool keep_lines = false);

// The run on a console: each status as a line on `out` (its detail indented below it), a
// redrawn progress bar when `out` is a terminal, failures on `err`. Asks nothing. Every
// text goes through visible_text: only the view's own layout breaks lines.
class ConsoleView final : public RunObserver {
 public:
  ConsoleView(std::FILE* out, std::FILE* err, bool terminal) : out_(out), err_(err), terminal_(terminal) {}

  void status(const std::string& text, const std::string& detail) override;
  void progress_range(std::uint64_t maximum) override;
  void progress(std::uint64_t value) override;
  void latest_version(const VersionLabel&) override {}
  void installed_version(const VersionLabel&) override {}
  void version_recorded() override {}
  void up_to_date() override {}
  void completed() override {}
  void fetched(std::uint64_t bytes, std::uint64_t of) override;
  void failed(const RunFailure& failure) override;

  // A failure outside the run (bad folder, settings): the same form as a run's.
  void error(const std::string& title, const std::string& message);

 private:
  void end_bar();
  void write_error(const std::string& title, const std::string& shown_message);

  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  std::uint64_t maximum_ = 1;
  int shown_permille_ = -1;  // what the bar shows now; -1: no bar on screen
};

}  // namespace gf
