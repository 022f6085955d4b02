#pragma once
// What the patch-run tests share: a window on its own settings location and loopback
// server, a recorder of every status pair and dialog, and helpers to lay out folders.

#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QLineEdit>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/digest.h"
#include "engine/utf8_path.h"
#include "support/temp_dir.h"
#include "window/patcher_app.h"
#include "window/qt_paths.h"
#include "window/window_probe.h"

namespace gf::test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using StatusPair = std::pair<std::string, std::string>;

struct FileSpec {
  std::string path;
  std::string content;
};

inline std::string sha256_hex(const std::string& s) {
  Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

inline json entry(const std::string& path, const std::string& content) {
  return json{{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
}

// A manifest listing `files` (plus `extra` entries as given), with an optional version.
inline std::string manifest_body(const std::vector<FileSpec>& files, std::optional<json> version,
                                 const std::vector<json>& extra = {}) {
  json m = json::object();
  if (version) m["gameVersion"] = *version;
  m["files"] = json::array();
  for (const auto& f : files) m["files"].push_back(entry(f.path, f.content));
  for (const auto& e : extra) m["files"].push_back(e);
  return m.dump(2);
}

inline void lay_out(const fs::path& root, const std::vector<FileSpec>& files) {
  fs::create_directories(root);
  for (const auto& f : files) write_file(root / path_from_utf8(f.path), f.content);
}

// Every regular file below `root`, "/"-separated relative path -> content.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_symlink() && e.is_regular_file()) {
      const std::u8string rel = fs::relative(e.path(), root).generic_u8string();
      out[std::string(rel.begin(), rel.end())] = read_file(e.path());
    }
  return out;
}

inline std::map<std::string, std::string> as_map(const std::vector<FileSpec>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) out[f.path] = f.content;
  return out;
}

// Exact text, except "{secs}" (a whole number), "{any}" (anything) and "{game}".
inline bool text_matches(const std::string& pattern, const std::string& text, const std::string& game) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string rx;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t open = pattern.find('{', pos);
    std::string lit = pattern.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
    rx += std::regex_replace(lit, special, R"(\$&)");
    if (open == std::string::npos) break;
    const std::size_t close = pattern.find('}', open);
    const std::string name = pattern.substr(open, close - open + 1);
    if (name == "{secs}") rx += "[0-9]+";
    else if (name == "{any}") rx += "[\\s\\S]*";
    else if (name == "{game}") rx += std::regex_replace(game, special, R"(\$&)");
    else rx += std::regex_replace(name, special, R"(\$&)");
    pos = close + 1;
  }
  return std::regex_match(text, std::regex(rx));
}

inline std::string dump(const std::vector<StatusPair>& v) {
  std::string s;
  for (const auto& [a, b] : v) s += "  [" + a + "] [" + b + "]\n";
  return s;
}

inline ::testing::AssertionResult pairs_match(const std::vector<StatusPair>& expected,
                                              const std::vector<StatusPair>& actual, const std::string& game) {
  bool ok = expected.size() == actual.size();
  for (std::size_t i = 0; ok && i < expected.size(); ++i)
    ok = text_matches(expected[i].first, actual[i].first, game) &&
         text_matches(expected[i].second, actual[i].second, game);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected:\n" << dump(expected) << "actual:\n" << dump(actual);
}

struct ShownDialog {
  std::string title;
  std::string text;
  StatusPair status_while_shown;  // what the status lines read behind the dialog
};

// A window on a temporary settings location, with every status pair and dialog recorded.
// Build order matters: APPDATA must point at the temp folder before the window reads it.
class RunHarness {
 public:
  TempDir tmp;
  EnvGuard appdata{"APPDATA", path_to_utf8(tmp.path() / "appdata")};
  fs::path game = tmp.path() / "game";
  fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";
  std::unique_ptr<PatcherApp> app;
  std::vector<StatusPair> statuses;
  std::vector<ShownDialog> dialogs;

  explicit RunHarness(PatcherOptions options, bool startup_check = false) {
    options.check_version_at_startup = startup_check;
    options.manifest_timeout = 5;
    options.download_timeout = 5;
    options.kill_timeout_ms = std::min(options.kill_timeout_ms, 5000);
    opts_ = options;
    dismisser_.setInterval(10);
    QObject::connect(&dismisser_, &QTimer::timeout, [this] { dismiss(); });
    dismisser_.start();
  }

  ~RunHarness() {
    // A run still going would touch the window after it is gone.
    if (app) (void)QTest::qWaitFor([this] { return !app->is_busy(); }, 30000);
  }

  // The window as the program builds it, with the recorder attached afterwards.
  PatcherApp& window() {
    if (!app) {
      app = std::make_unique<PatcherApp>(opts_);
      QObject::connect(app.get(), &PatcherApp::status_shown, [this](const QString& t, const QString& d) {
        statuses.emplace_back(t.toStdString(), d.toStdString());
      });
    }
    return *app;
  }

  // Types `field` into the folder entry, presses Check & Patch and waits for the end.
  ::testing::AssertionResult check_and_patch(const QString& field) {
    PatcherApp& w = window();
    probe(w).install_dir->setText(field);
    probe(w).patch_btn->click();
    if (!QTest::qWaitFor([&w] { return !w.is_busy(); }, 60000))
      return ::testing::AssertionFailure() << "the run did not end\n" << dump(statuses);
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult check_and_patch() { return check_and_patch(to_qstring(game)); }

  std::string launch_style() const { return probe(app).launch_btn->property("gfStyle").toString().toStdString(); }

  std::optional<json> settings_record() const {
    if (!fs::exists(settings)) return std::nullopt;
    return json::parse(read_file(settings));
  }

 private:
  void dismiss() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->property("gfSeen").toBool()) return;
    box->setProperty("gfSeen", true);
    dialogs.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                       statuses.empty() ? StatusPair{} : statuses.back()});
    box->accept();
  }

  PatcherOptions opts_;
  QTimer dismisser_;
};

}  // namespace gf::test
