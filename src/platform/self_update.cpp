#include "platform/self_update.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "engine/base/constants.h"
#include "engine/base/utf8_path.h"
#include "engine/files/paths.h"
#include "platform/program_start.h"
#include "state/program_dir.h"
#include "state/run_lock.h"
#include "state/settings_record.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

// The lock of updates to `install`: one per installation, among the run locks, its file in
// the installation beside (never in) the update folder the update removes.
std::optional<RunLock> try_lock_install(const fs::path& settings, const fs::path& install) {
  return try_lock_folder(settings.parent_path(), install / fs::path(std::string(UPDATE_FOLDER)), install,
                         UPDATE_LOCK_FILE);
}

// Set for the new program alone (never in this process: other threads read the environment).
constexpr const char* STARTED_BY_UPDATE = "GF_STARTED_BY_UPDATE";

}  // namespace

bool started_by_update() {
  const char* marker = std::getenv(STARTED_BY_UPDATE);
  return marker && *marker;
}

StartSettled settle_at_start(const fs::path& settings, const std::string& running_version,
                             std::chrono::milliseconds wait, std::optional<fs::path> install,
                             std::stop_token stop) {
  StartSettled out;
  out.version = running_version;
  // Only the program the update started confirms it: another program of the installation
  // started meanwhile proves nothing about that one.
  fs::path program;
  if (!install) {
    const auto exe = program_file();
    if (!exe) return out;
    install = exe->parent_path();
    program = exe->filename();
  }
  out.confirmed = confirm_patcher_started(*install, running_version, program);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*install / fs::path(std::string(UPDATE_FOLDER)), ec))) return out;
  try {
    // The program that started this one holds the lock until it has seen the confirmation
    // and ended.
    const auto until = std::chrono::steady_clock::now() + wait;
    std::optional<RunLock> lock;
    while (!(lock = try_lock_install(settings, *install))) {
      // Another copy is updating, or this program is closing.
      if (std::chrono::steady_clock::now() >= until || stop.stop_requested()) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.settled = settle_patcher_update(*install, running_version, std::chrono::milliseconds(5000), &out.version);
  } catch (const std::exception& e) {
    out.message = std::string("The patcher could not finish its last update: ") + e.what();
  }
  return out;
}

std::optional<PatcherUpdateRequest> self_update_request(const fs::path& settings, const std::string& server_base,
                                                        std::vector<std::string> args) {
  const auto exe = program_file();
  if (!exe) return std::nullopt;
  PatcherUpdateRequest r;
  r.install_dir = exe->parent_path();
  r.program = exe->filename();
  r.program_args = std::move(args);
  r.server_base = server_base;
  r.record = patcher_settings_record(settings);
  auto end = std::make_shared<std::function<void()>>();
  r.start = [end](const fs::path& program, const std::vector<std::string>& a) {
    return start_program(program, a, STARTED_BY_UPDATE, *end);
  };
  r.end_started = [end] {
    if (*end) (*end)();
  };
  return r;
}

PatcherUpdateOutcome run_self_update(const PatcherUpdateRequest& request, const fs::path& settings, StatusSink& status,
                                     std::stop_token stop) {
  PatcherUpdateOutcome out;
  std::optional<RunLock> lock;
  try {
    std::error_code ec;
    fs::create_directories(settings.parent_path(), ec);
    lock = try_lock_install(settings, request.install_dir);
    if (!lock) {
      out.message = UPDATE_BUSY_MESSAGE;
      return out;
    }
    settle_patcher_update(request.install_dir, request.running_version);
  } catch (const std::exception& e) {
    out.message = e.what();
    return out;
  }
  return update_patcher(request, status, stop);
}

}  // namespace gf
