#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/base/file_io.h"
#include "engine/base/text.h"
#include "engine/base/transfer_rate.h"

namespace gf {

// The log a player can send to support: a plain-text file beside the settings file to
// which every run, of the window and of the console patcher alike, appends what it did.
inline constexpr const char* SUPPORT_LOG_NAME = "gfpatcher.log";
std::filesystem::path support_log_file(const std::filesystem::path& settings_file);

struct SupportLogLimits {
  // When a run starts with the file above this size, the oldest runs go, leaving about
  // half of it.
  std::uintmax_t max_bytes = 1024 * 1024;
  // What one run may add; past it only its failure and its end are written.
  std::uintmax_t run_bytes = 256 * 1024;
  // How often a download's progress and speed are written.
  std::chrono::seconds progress_every{10};
};

// One run's entry in the support log. Every text is written on one line with control
// characters shown escaped (a server's text can't forge lines), and credentials in a URL
// are left out. Writing never fails the run: a log that can't be opened or written is
// simply not kept. Used by one thread at a time.
class SupportLog {
 public:
  using Clock = TransferRate::Clock;

  // `view` names the program that runs ("window", "console").
  SupportLog(std::filesystem::path file, std::string view, SupportLogLimits limits = {},
             std::function<Clock::time_point()> clock = [] { return Clock::now(); });
  ~SupportLog();  // a run that never reported its end is marked as cut short
  SupportLog(const SupportLog&) = delete;
  SupportLog& operator=(const SupportLog&) = delete;

  void run_started(const std::string& server_base, const std::filesystem::path& folder);
  void status(const std::string& text, const std::string& detail);
  void manifest(const std::string& version, std::uint64_t serial);
  void progress_range(std::uint64_t total);
  void progress(std::uint64_t done);
  void failure(const std::string& title, const std::string& description);
  // What a completed run received over the line against the size of the files it brought.
  void fetched(std::uint64_t bytes, std::uint64_t of);
  // How the check went: whether it relied on the record of what was verified (and for
  // how many files), how many files it read, and whether the player asked to verify all.
  void checked(bool record_used, std::uint64_t trusted, std::uint64_t hashed, bool verify_all);
  // Which protocol a server's answers came in.
  void connection(const std::string& origin, const std::string& protocol);
  // `outcome`: "completed", "up to date", "failed", "stopped".
  void run_ended(const std::string& outcome);

  const std::filesystem::path& file() const { return file_; }

 private:
  void write_line(const std::string& text, bool always = false);
  void trim_if_large();

  std::filesystem::path file_;
  std::string view_;
  SupportLogLimits limits_;
  std::function<Clock::time_point()> clock_;
  NoFollowFile out_;
  bool started_ = false;
  bool ended_ = false;
  bool cut_ = false;  // the run's share is used up
  std::uintmax_t written_ = 0;
  Clock::time_point started_at_{};
  TransferRate rate_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  Clock::time_point next_progress_{};
};

// One entry of a single line outside any run, such as how an update of the patcher itself
// ended, appended to the log `file` like a run's header line. Never fails.
void append_support_note(const std::filesystem::path& file, const std::string& view, const std::string& text);


}  // namespace gf
