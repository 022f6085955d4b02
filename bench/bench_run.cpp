// run_overhead_ratio: a whole Check & Patch through the (offscreen) window, against the
// engine alone doing the same work (manifest, check_folder, download_files of the stale
// files), on a 1 GiB client of 320 files of which half are stale.
//
//   gf_bench_run ROOT URL [ROUNDS]   ROOT/www is served at URL (ending in "/")
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/files/check.h"
#include "engine/files/transfers.h"
#include "engine/release/manifest.h"
#include "engine/files/paths.h"
#include "state/settings.h"
#include "window/patcher_app.h"

using namespace gf;
using namespace gf::bench;

namespace {

// 1 GiB does not divide evenly by 320, so generate gives the last file the remainder.
constexpr std::uint64_t CLIENT_BYTES = 1ull << 30;
constexpr int CLIENT_FILES = 320;
// The two versions must differ: reset_game records the old one as installed, and the manifest
// offers the new one.
const char* OLD_VERSION = "bench-1";
const char* NEW_VERSION = "bench-2";

// `entries` and `is_stale` run in parallel: index i means the same file in both, and reset_game
// and check_replaced depend on that.
struct Client {
  fs::path www, game, stale, appdata;
  std::string server_base;
  std::vector<ManifestEntry> entries;
  std::vector<bool> is_stale;
};

// File 0 is the executable and the rest are spread over 16 folders, so file 17 is
// data/pak01/part017.pak.
std::string client_path(int i) {
  if (i == 0) return "gh.exe";
  char name[64];
  std::snprintf(name, sizeof name, "data/pak%02d/part%03d.pak", i % 16, i);
  return name;
}

Client generate(const fs::path& root, const std::string& url) {
  Client c;
  c.www = root / "www" / "run";
  c.game = root / "run-game";
  c.stale = root / "run-stale";
  c.appdata = root / "run-appdata";
  c.server_base = url + "run/";
  note("generating a 1 GiB client of " + std::to_string(CLIENT_FILES) + " files");
  const std::uint64_t each = CLIENT_BYTES / CLIENT_FILES;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (int i = 0; i < CLIENT_FILES; ++i) {
    const std::string rel = client_path(i);
    // The first 319 files get 3,355,443 bytes each and the last 3,355,507, which brings the sum to
    // exactly 1 GiB.
    const std::uint64_t size = i + 1 < CLIENT_FILES ? each : CLIENT_BYTES - each * (CLIENT_FILES - 1);
    const std::string sha = write_random_file(c.www / "client" / rel, size, 5000 + i);
    c.entries.push_back(make_entry(rel, size, sha));
    files.push_back(c.entries.back().json());
    // Odd indexes are stale, 160 of the 320. engine_round checks for that number, so a change here
    // has to be matched there.
    const bool stale = i % 2 == 1;
    c.is_stale.push_back(stale);
    // Since the size matches, comparing sizes cannot reveal a stale file; its contents have to be
    // read.
    if (stale) write_random_file(c.stale / rel, size, 80000 + i);  // right size, wrong bytes
  }
  nlohmann::ordered_json manifest;
  manifest["gameVersion"] = NEW_VERSION;
  // The address is relative to the server base, and "client/" must match the folder the files were
  // just written to.
  manifest["baseUrl"] = "client/";
  manifest["files"] = files;
  std::ofstream(c.www / "manifest.json") << manifest.dump(1);
  return c;
}

// Puts the stale copies back. The right files are links to the published ones, which a
// run never replaces; stale ones are links into the stale store, replaced by rename.
void reset_game(const Client& c) {
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    const std::string rel = c.entries[i].path();
    const fs::path dest = local_file(c.game, rel);
    fs::create_directories(dest.parent_path());
    // A hard link cannot be created over an existing name. On the first round there is nothing to
    // remove, which is not an error.
    fs::remove(dest);
    // Linking avoids copying 1 GiB before each round, but needs both names on one filesystem; all
    // these folders lie below root.
    fs::create_hard_link((c.is_stale[i] ? c.stale : c.www / "client") / rel, dest);
  }
  // A completed run may have recorded the new version, so the old one is put back each time.
  // APPDATA must already point at our own folder by now.
  SettingsRecord record;
  record["install_dir"] = c.game.string();
  record["installed_version"] = OLD_VERSION;
  save_settings(record);
}

// While the game folder links to a stale copy, that copy has two names. Replacement by rename
// leaves it with one, so any other count means the file was overwritten or not touched. It must
// run before the next reset_game, which removes the links itself.
void check_replaced(const Client& c) {
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    if (c.is_stale[i] && fs::hard_link_count(c.stale / c.entries[i].path()) != 1)
      fail("a stale file was written in place instead of replaced: " + c.entries[i].path());
  }
}

std::string secs(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

// Takes the same steps as the window's run, in the same order, but calls the engine directly. The
// stages feed one another: the manifest's files go to the check, and the check's stale files
// become the transfers.
double engine_round(const Client& c) {
  const double t0 = now_s();
  const Manifest m = read_manifest(fetch_url(manifest_url(c.server_base)), c.server_base);
  const double t_manifest = now_s();
  const DownloadPlan plan = check_folder(c.game, m.files);
  const double t_check = now_s();
  std::vector<FileTransfer> transfers;
  for (const auto& e : plan.to_download) transfers.push_back({m.base_url + e.path(), local_file(c.game, e.path()), e});
  TransferObserver quiet;
  if (const auto failure = download_files(transfers, quiet)) std::rethrow_exception(failure->error);
  // The total is taken before the note is written, so logging does not count towards it.
  const double t = now_s() - t0;
  note("engine: manifest " + secs(t_manifest - t0) + " s, check " + secs(t_check - t_manifest) +
       " s, downloads " + secs(now_s() - t_check) + " s");
  // A different number would mean the round did other work than the window's, and the ratio would
  // mean nothing.
  if (plan.to_download.size() != CLIENT_FILES / 2) fail("the engine found " + std::to_string(plan.to_download.size()) + " stale files");
  return t;
}

double window_round(const Client& c) {
  PatcherOptions options;
  options.server_base = c.server_base;
  // A version check at startup would send a request of its own before or during the timed part.
  options.check_version_at_startup = false;
  PatcherApp app(options);
  app.show();
  app.findChild<QLineEdit*>("install_dir")->setText(QString::fromStdString(c.game.string()));
  QString last_status, failure;
  // When the run reaches each stage, for the breakdown below.
  double t_manifest = 0, t_compare = 0, t_first_file = 0;
  // The stages are recognised by the start of the status text. If a text never appears its time
  // stays 0 and the breakdown is skipped, while the total is unaffected.
  QObject::connect(&app, &PatcherApp::status_shown, [&](const QString& text, const QString&) {
    last_status = text;
    if (text.startsWith("Fetching manifest")) t_manifest = now_s();
    if (text.startsWith("Manifest loaded")) t_compare = now_s();
    if (text.startsWith("[1/")) t_first_file = now_s();
  });
  // Handles the events that showing the window has queued, so they are not charged to the run.
  QCoreApplication::processEvents();

  QEventLoop loop;
  QTimer poll;
  // The end is noticed at the next tick, so polling can add about 5 ms to the measured time.
  poll.setInterval(5);
  const double deadline = now_s() + 300;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // A failed run shows a dialog; note its text and dismiss it so the run can end.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      failure = box->windowTitle() + ": " + box->text();
      box->reject();
    }
    // Running past the deadline also leaves the loop; the app is then still busy, which the check
    // after the timing turns into a failure.
    if (!app.is_busy() || now_s() > deadline) loop.quit();
  });

  const double t0 = now_s();
  app.start_patch();
  // A run that is already over when start_patch returns needs no loop.
  if (app.is_busy()) {
    poll.start();
    loop.exec();
  }
  const double t_end = now_s();
  const double t = t_end - t0;
  if (t_manifest > 0 && t_compare > 0 && t_first_file > 0)
    note("window: start " + secs(t_manifest - t0) + " s, manifest " + secs(t_compare - t_manifest) +
         " s, check " + secs(t_first_file - t_compare) + " s, downloads " + secs(t_end - t_first_file) + " s");
  if (app.is_busy()) fail("the window's run did not end within 300 s");
  if (!failure.isEmpty()) fail("the window's run failed: " + failure.toStdString());
  // Ending without a dialog is not proof of success, so the last status must be the completion
  // text.
  if (last_status != "Patch complete.")
    fail("the window's run did not complete (last status: " + last_status.toStdString() + ")");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: gf_bench_run ROOT URL [ROUNDS]   (ROOT/www served at URL)\n";
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  std::string url = argv[2];
  if (url.empty() || url.back() != '/') url += '/';
  const int rounds = argc == 4 ? std::stoi(argv[3]) : 3;

  // Qt reads this when the QApplication is constructed, so it must be set before that. It lets the
  // window run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    const Client c = generate(root, url);
    // Settings of our own: nothing of the user's is read or written.
    setenv("APPDATA", c.appdata.c_str(), 1);
    const fs::path runtime = root / "run-xdg";
    fs::create_directories(runtime);
    // Qt expects the runtime folder to be accessible to its owner alone.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Qt sees the program name but not ROOT and URL. It keeps a reference to this variable, which
    // must therefore outlive the application object.
    int qargc = 1;
    QApplication qapp(qargc, argv);

    note("run_overhead_ratio: Check & Patch in the window vs the engine alone");
    std::vector<double> window, engine;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which goes first, so neither always inherits the other's leftovers.
      for (int k = 0; k < 2; ++k) {
        // In round 0 the window goes first, because both comparisons are true; in round 1 the
        // second is false, so the engine does.
        const bool window_turn = (k == 0) == (r % 2 == 0);
        reset_game(c);
        warm_up_write(root);
        if (window_turn) {
          window.push_back(window_round(c));
        } else {
          engine.push_back(engine_round(c));
        }
        check_replaced(c);
      }
      note("round " + std::to_string(r + 1) + ": window " + std::to_string(window.back()) + " s, engine " +
           std::to_string(engine.back()) + " s");
    }
    const double w = median(window), e = median(engine);
    // The engine's time is the baseline: 4.4 s in the window against 4.0 s gives 1.1, just within
    // the target.
    print_row("run_overhead_ratio", w, e, w / e, "<= 1.1", "s");
    fs::remove_all(c.www);
    fs::remove_all(c.game);
    fs::remove_all(c.stale);
    fs::remove_all(c.appdata);
    fs::remove_all(runtime);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return 0;
}
