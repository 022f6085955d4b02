#pragma once
// The patcher keeping itself current: its own release list ("patcherVersion" and the files
// of its installation), published at {server base}patcher/manifest.json, fetched and checked
// like the game's; the files that differ staged in the installation's update folder; then
// swapped in by renames recorded in a journal, so that whatever program starts next can
// finish or undo a swap that was cut short.
//
// The swap's life, as the journal (UPDATE_FOLDER/swap.json) records it:
//   "swapping"     files are being set aside and the staged ones renamed in (and the
//                  installation's own files the new list no longer names set aside);
//   "started"      every file is in place and the new program was started;
//   "confirmed"    the new program said it runs (UPDATE_FOLDER/confirmed); what was set
//                  aside can go;
//   "rolling back" the old files are being put back.
// Every step is one rename or one write of a whole file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "build_config.h"
#include "engine/base/constants.h"
#include "engine/net/http.h"
#include "engine/release/manifest.h"
#include "engine/release/release_record.h"
#include "engine/release/release_signature.h"
#include "engine/run/patcher_list.h"
#include "engine/run/status_sink.h"
#include "patcher_serial.h"

namespace gf {

struct PatcherUpdateRequest {
  std::filesystem::path install_dir;  // the folder holding the running program
  // The program to start once the files are swapped, relative to install_dir, and its
  // arguments (the running program's own).
  std::filesystem::path program;
  std::vector<std::string> program_args;
  std::string running_version = PATCHER_VERSION;
  std::string server_base = SERVER_BASE;  // the game's bases; the list lies below them
  std::shared_ptr<ReleaseRecord> record;  // keeps the patcher list's serial
  // The serial of the list this program was released with (0: not known): a signed list
  // below it is older than the running program, even where no serial was kept yet.
  std::uint64_t built_serial = PATCHER_SERIAL;
  std::vector<PublicKey> keys = builtin_manifest_keys();
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  TlsTrust tls;
  RetryPolicy retry{3};
  int timeout = 30;  // seconds without progress before a fetch is given up
  // Starts the new program; false when it could not be started.
  std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args)> start;
  // Ends the program `start` started when it did not say it runs in time, before its files
  // are put back (it must not carry on from files that are going).
  std::function<void()> end_started;
  // How long the new program has to say it runs before everything is put back.
  std::chrono::milliseconds confirm_within{30000};
  // Whether a replaced file keeps a second name aside while the new one takes its name in
  // one rename. Windows can't replace a running program or a loaded library, nor remove a
  // second name of one, only rename it: there the old file is renamed aside and the new one
  // in right after (tests take that way anywhere).
  bool second_names = !ON_WINDOWS;
  // How long a rename refused by a file held open (a virus scanner) is tried again.
  std::chrono::milliseconds rename_patience{30000};
  // Called once every file is fetched and checked, before the first rename; returns when
  // the swap may begin (the window waits there for a game run to end). May throw Stopped.
  std::function<void()> before_swap;
  // Called after each step of the swap with the step's number, from 1 (tests end the
  // process there).
  std::function<void(int)> at_step;
};

enum class PatcherUpdateEnding {
  Current,     // the installation already is what the list names
  Handed,      // the new program runs and said so: the caller exits now
  RolledBack,  // the swap was undone; the old program carries on
  Failed,      // nothing was changed (the list or a file could not be had)
  Stopped,
};

struct PatcherUpdateOutcome {
  PatcherUpdateEnding ending = PatcherUpdateEnding::Failed;
  std::string version;  // the list's "patcherVersion", once read
  std::string message;  // why it failed or was rolled back
};

// The whole update, on the caller's thread, told to `status`. Call it holding the
// installation's update lock, after settle_patcher_update. Never throws.
PatcherUpdateOutcome update_patcher(const PatcherUpdateRequest& request, StatusSink& status,
                                    std::stop_token stop = {});

// At the start of every program of the installation, before anything else: tells the
// updater that started this program (journal "started" for this version and, when given,
// this program: its path relative to install_dir) that it runs. Needs no lock; true when
// it confirmed.
bool confirm_patcher_started(const std::filesystem::path& install_dir, const std::string& running_version,
                             const std::filesystem::path& program = {});

enum class SwapSettled { Nothing, Finished, RolledBack };

// With the update lock held: what an earlier update left is settled. A confirmed swap,
// or a started one whose new version is the one running, is finished (what was set aside
// removed); a swap cut short is undone. Staged files of an update that never reached the
// swap are removed. Throws std::runtime_error when a file can't be put back. `version_left`,
// when given, is set to the version the installation holds afterwards: the one it was
// rolled back to, else `running_version`.
SwapSettled settle_patcher_update(const std::filesystem::path& install_dir, const std::string& running_version,
                                  std::chrono::milliseconds patience = std::chrono::milliseconds(5000),
                                  std::string* version_left = nullptr);

}  // namespace gf
