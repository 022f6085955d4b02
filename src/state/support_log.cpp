/*
 * Appends what a run does to a plain-text log, one line per event, stamped in UTC. run_started
 * comes first: it trims an oversized file, opens out_ and writes the header. Before that, after
 * run_ended, or when the file couldn't be opened, write_line drops whatever the other methods pass
 * it. progress_range sets the total and the timer that progress relies on, and run_ended reports
 * the last figures and closes the file. append_support_note works apart from this, with a handle
 * of its own and no trimming.
 */
#include "state/support_log.h"

#include "build_config.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/base/format.h"
#include "engine/base/os_files.h"
#include "engine/base/utf8_path.h"
#include "engine/base/visible_text.h"


namespace gf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RUN_MARK = "==== ";  // begins the line a run starts with, only that one
// Differs from RUN_MARK so that first_run_at doesn't take a run's last line for the start of one.
constexpr std::string_view END_MARK = "---- ";

std::tm utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // The two platforms take these arguments in opposite order; both fill the caller's tm instead of
  // a shared static one.
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  return tm;
}

std::string format_time(const char* format) {
  const std::tm tm = utc_now();
  char buf[64];
  // strftime returns 0 when the result doesn't fit, and buf is then unspecified, so an empty
  // string is returned instead.
  return std::strftime(buf, sizeof buf, format, &tm) ? std::string(buf) : std::string();
}

// The run header a trimmed log starts at: the first whole run in the kept tail.
std::size_t first_run_at(const std::string& tail) {
  if (tail.starts_with(RUN_MARK)) return 0;
  // The line break is part of the search, so a mark in the middle of a line doesn't count. In
  // "ab\n==== x" the match is at 2 and the run starts at 3.
  const std::size_t at = tail.find("\n" + std::string(RUN_MARK));
  if (at != std::string::npos) return at + 1;
  const std::size_t line = tail.find('\n');  // no header at all: whole lines at least
  // A tail without a single line break is the middle of one long line, and nothing of it is kept.
  return line == std::string::npos ? tail.size() : line + 1;
}

// A patcher killed mid-line left a line without its end: what is appended next starts on
// a line of its own all the same.
void end_cut_line(const fs::path&, NoFollowFile& out) {
  // Read through the handle written to: the file by its name may be another by now.
  std::uint64_t size = 0;
  char last = '\n';
  std::size_t got = 0;
  // An empty file, or one whose last byte can't be read, gets no extra line break.
  if (out.file_size(size) && size > 0 && out.read_at(size - 1, &last, 1, got) && got == 1 && last != '\n')
    out.write("\n", 1);
}

}  // namespace

fs::path support_log_file(const fs::path& settings_file) { return settings_file.parent_path() / SUPPORT_LOG_NAME; }

void append_support_note(const fs::path& file, const std::string& view, const std::string& text) {
  try {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    NoFollowFile out;
    if (!out.open(file, true)) return;
    end_cut_line(file, out);
    // Marked as an entry of its own, so that trimming never keeps half a run around it.
    const std::string line = without_credentials(std::string(RUN_MARK) + format_time("%Y-%m-%d %H:%M:%S UTC") +
                                                 " gfpatcher " + PATCHER_VERSION + " (" + view +
                                                 "): " + visible_text(text)) +
                             "\n";
    out.write(line.data(), line.size());
    out.close();
  } catch (const std::exception&) {
    // The log is a help for support, never a reason to fail.
  }
}

SupportLog::SupportLog(fs::path file, std::string view, SupportLogLimits limits,
                       std::function<Clock::time_point()> clock)
    : file_(std::move(file)), view_(std::move(view)), limits_(limits), clock_(std::move(clock)) {}

SupportLog::~SupportLog() {
  try {
    // Building the closing line can throw, and an exception leaving a destructor would end the
    // program.
    if (started_ && !ended_) run_ended("cut short");
  } catch (...) {
  }
}

void SupportLog::trim_if_large() {
  std::error_code ec;
  if (is_link_or_special(file_)) return;
  const std::uintmax_t size = fs::file_size(file_, ec);
  if (ec || size <= limits_.max_bytes) return;
  FilePtr in = open_file(file_, "rb");
  if (!in) return;
  // Keeps the last half of the limit, not of the file: with 1,048,576 bytes allowed and 1,500,000
  // present, reading starts at 975,712 and takes 524,288. The cut usually falls inside a line,
  // which first_run_at then skips.
  const std::uintmax_t keep = limits_.max_bytes / 2;
  if (std::fseek(in.get(), static_cast<long>(size - keep), SEEK_SET) != 0) return;
  std::string tail(static_cast<std::size_t>(keep), '\0');
  // Shrinks the buffer to what was really read, so a short read leaves no zero bytes in the log.
  tail.resize(std::fread(tail.data(), 1, tail.size(), in.get()));
  // Closed before the replacement below, since Windows can refuse to rename over a file that is
  // still open.
  in.reset();
  // Written beside it and renamed over it: a patcher killed meanwhile leaves the old log.
  replace_file_contents(file_, tail.substr(first_run_at(tail)));
}

// Lines passed with `always` skip the run's limit but still count towards it. The first ordinary
// line that would go over is replaced by the notice, and cut_ then drops each later ordinary line,
// even one short enough to fit. With a limit of 262,144 and 262,100 written, a 60-byte line
// triggers this.
void SupportLog::write_line(const std::string& text, bool always) {
  if (!out_.is_open()) return;
  std::string line = without_credentials(text);
  line += '\n';
  if (!always) {
    if (cut_) return;
    if (written_ + line.size() > limits_.run_bytes) {
      cut_ = true;
      line = "(further lines of this run left out)\n";
    }
  }
  written_ += line.size();
  out_.write(line.data(), line.size());
}

void SupportLog::run_started(const std::string& server_base, const fs::path& folder) {
  if (started_) return;
  started_ = true;
  started_at_ = clock_();
  try {
    // Trimming must come before the open: it puts a new file in place of the old one, and a handle
    // opened earlier would keep writing to the old.
    trim_if_large();
  } catch (const std::exception&) {
    // An old log that can't be trimmed is appended to all the same.
  }
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (!out_.open(file_, true)) return;
  end_cut_line(file_, out_);
  write_line(std::string(RUN_MARK) + format_time("%Y-%m-%d %H:%M:%S UTC") + " run started: gfpatcher " +
                 PATCHER_VERSION + " (" + view_ + ")",
             true);
  write_line(format_time("%H:%M:%S") + " server: " + visible_text(server_base));
  write_line(format_time("%H:%M:%S") + " game folder: " + visible_text(path_to_utf8(folder)));
}

void SupportLog::status(const std::string& text, const std::string& detail) {
  write_line(format_time("%H:%M:%S") + " " + visible_text(text) + (detail.empty() ? "" : " | " + visible_text(detail)));
}

void SupportLog::manifest(const std::string& version, std::uint64_t serial) {
  std::string line = format_time("%H:%M:%S") + " release: version " + (version.empty() ? "none" : visible_text(version));
  if (serial != 0) line += ", serial " + std::to_string(serial);
  write_line(line);
}

void SupportLog::progress_range(std::uint64_t total) {
  total_ = total;
  done_ = 0;
  const Clock::time_point now = clock_();
  // Speed is measured afresh for each range, and the first progress line waits a full interval.
  rate_.reset(total, now);
  next_progress_ = now + limits_.progress_every;
}

void SupportLog::progress(std::uint64_t done) {
  done_ = done;
  const Clock::time_point now = clock_();
  // Each call feeds the rate, including those that write no line, so the speed shown draws on more
  // than the logged moments.
  rate_.add(done, now);
  if (now < next_progress_) return;
  // Counted from now, not from the missed due time: with a 10-second interval, a line due at 10 s
  // but written at 25 s puts the next at 35 s, with no burst to catch up.
  next_progress_ = now + limits_.progress_every;
  const std::string speed = rate_.text();
  write_line(format_time("%H:%M:%S") + " progress: " + mb_text(done) + " of " + mb_text(total_) + " MB" +
             (speed.empty() ? "" : ", " + speed));
}

void SupportLog::failure(const std::string& title, const std::string& description) {
  write_line(format_time("%H:%M:%S") + " FAILED: " + visible_text(title) + ": " + visible_text(description), true);
}

void SupportLog::fetched(std::uint64_t bytes, std::uint64_t of) {
  write_line(format_time("%H:%M:%S") + " fetched " + mb_text(bytes) + " MB for " + mb_text(of) + " MB of files", true);
}

void SupportLog::checked(bool record_used, std::uint64_t trusted, std::uint64_t hashed, bool verify_all) {
  std::string how = verify_all ? "verify files: record not used" : record_used ? "record of verified files used"
                                                                              : "no record of verified files";
  if (record_used) how += " (" + std::to_string(trusted) + " files taken from it)";
  write_line(format_time("%H:%M:%S") + " check: " + how + ", " + std::to_string(hashed) + " files hashed", true);
}

void SupportLog::connection(const std::string& origin, const std::string& protocol) {
  write_line(format_time("%H:%M:%S") + " connection: " + visible_text(without_credentials(origin)) + " over " +
             visible_text(protocol));
}

void SupportLog::run_ended(const std::string& outcome) {
  if (!started_ || ended_) return;
  // Set before anything is written, so a second call, or the destructor after a normal end, adds
  // no second closing line.
  ended_ = true;
  const double seconds = std::chrono::duration<double>(clock_() - started_at_).count();
  std::string line = std::string(END_MARK) + format_time("%Y-%m-%d %H:%M:%S UTC") + " run ended: " + outcome +
                     " after " + seconds_text(seconds) + " s";
  // done_ holds the figure from the latest progress call, including one that came too early to be
  // logged.
  if (total_ > 1) line += "; " + mb_text(done_) + " of " + mb_text(total_) + " MB downloaded";
  write_line(line, true);
  out_.close();
}

}  // namespace gf
