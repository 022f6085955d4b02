// Any settings file: loading never throws, and what it loads is written back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/release/version_label.h"
#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Stands outside any try block, so an exception here ends the run as a crash.
  const gf::SettingsRecord record = gf::parse_settings_text(text);
  // Must hold for unreadable text too, since the input is arbitrary bytes.
  if (!record.is_object()) std::abort();
  (void)gf::initial_install_dir(record);
  const gf::VersionLabel version = gf::initial_installed_version(record);
  (void)gf::label_text(version);

  std::string saved;
  try {
    saved = gf::serialize_settings(record);
  } catch (const std::runtime_error&) {
    // A described refusal to serialize is an accepted result; there is then nothing to read back.
    return 0;
  }
  // The unsigned type matters: where char is signed, no value would exceed 0x7f.
  for (unsigned char c : saved)
    if (c > 0x7f) {
      std::cerr << "settings written with a byte outside ASCII\n";
      std::abort();
    }
  const gf::SettingsRecord again = gf::parse_settings_text(saved);
  // Wrapping both records as labels lets labels_equal compare them as whole JSON values.
  if (!gf::labels_equal(gf::VersionLabel(again), gf::VersionLabel(record))) {
    std::cerr << "settings changed on the way through the file:\n" << record.dump() << "\n" << again.dump() << "\n";
    std::abort();
  }
  return 0;
}
