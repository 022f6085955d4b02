#pragma once
// A window on its own settings location, with no start-up check and no picture unless a
// test asks for them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "window/patcher_app.h"
#include "window/window_probe.h"

namespace gf::test {

class WindowTest : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvGuard appdata{"APPDATA", tmp.path().string()};

  static PatcherOptions quiet_options() {
    PatcherOptions o;
    o.check_version_at_startup = false;
    o.server_base = "http://127.0.0.1:9/";
    o.startup_check_timeout = 2;
    o.background_file = "/nonexistent/gf_bg.png";
    return o;
  }

  void write_settings(const nlohmann::ordered_json& record) {
    write_file(tmp / "GlenFallowPatcher/settings.json", record.dump(2));
  }

  std::unique_ptr<PatcherApp> make_window(PatcherOptions options = quiet_options()) {
    return std::make_unique<PatcherApp>(std::move(options));
  }
};

}  // namespace gf::test
