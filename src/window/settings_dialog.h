#pragma once
#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <functional>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace gf {

// The player's settings: the bandwidth limit (shown in MB/s, kept in KiB/s as
// "download_limit_kib"), pre-loading on or off ("preload"), Verify files, and the folder of
// the support log. OK writes what was changed, each key through update_settings, so every
// other key of the file stays; a value left alone is not written back (a hand-set limit
// keeps its exact KiB).
class SettingsDialog final : public QDialog {
  Q_OBJECT
 public:
  SettingsDialog(std::filesystem::path settings_file, bool can_verify, QWidget* parent = nullptr);

  // Writes what changed; false with `error` set when the settings file can't be written.
  bool save(QString& error);
  bool verify_requested() const { return verify_requested_; }
  bool preload_changed() const { return preload_changed_; }

  // Opens a folder in the system's file manager; the default is the desktop's.
  using FolderOpener = std::function<bool(const std::filesystem::path&)>;
  void set_folder_opener(FolderOpener opener) { open_folder_ = std::move(opener); }

  // The limit the field shows, in KiB a second; 0: none.
  static std::uint64_t kib_of_mb(double mb_per_second);
  static double mb_of_kib(std::uint64_t kib);

 private:
  std::filesystem::path settings_;
  QCheckBox* limit_on_ = nullptr;
  QDoubleSpinBox* limit_ = nullptr;
  QCheckBox* preload_ = nullptr;
  QPushButton* verify_ = nullptr;
  QPushButton* open_log_ = nullptr;
  bool initial_limit_on_ = false;
  double initial_limit_ = 0;
  bool initial_preload_ = true;
  bool verify_requested_ = false;
  bool preload_changed_ = false;
  FolderOpener open_folder_;
};

}  // namespace gf
