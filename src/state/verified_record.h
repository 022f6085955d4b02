#pragma once
// The record of what was verified in a game folder, kept per user beside the settings
// file (never in the game folder, which others may write): one small text file per folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/release/verified_files.h"

namespace gf {

// A record holds a game's files, a few hundred bytes each; anything larger is no record of
// ours and is never read.
inline constexpr std::uintmax_t MAX_VERIFIED_RECORD_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t MAX_VERIFIED_RECORD_FILES = 250'000;

// {settings folder}/verified/{a digest of the folder's name}.txt
std::filesystem::path verified_record_file(const std::filesystem::path& settings_file,
                                           const std::filesystem::path& folder);

// Whom and which folder a record is for; a record for anyone or anything else is ignored.
struct VerifiedOwner {
  std::string user;            // current_user_id()
  std::string folder;          // the game folder's name, UTF-8, in its normal form
  FileStamp folder_stamp;      // the folder's volume and ID (its times aren't compared)
};

// The file's whole text, a digest of it at its end, so a record cut short or changed by
// hand is seen as broken.
std::string serialize_verified(const VerifiedOwner& owner, const VerifiedFiles& files);
// The files a record's text holds; none when it is broken, too large, or for another user
// or folder.
std::optional<VerifiedFiles> parse_verified(const std::string& text, const VerifiedOwner& owner);

class VerifiedRecordFile final : public VerifiedStore {
 public:
  explicit VerifiedRecordFile(std::filesystem::path settings_file) : settings_(std::move(settings_file)) {}
  VerifiedFiles load(const std::filesystem::path& folder) override;
  void save(const std::filesystem::path& folder, const VerifiedFiles& files) override;

 private:
  std::filesystem::path settings_;
};

inline std::shared_ptr<VerifiedStore> verified_store(const std::filesystem::path& settings_file) {
  return std::make_shared<VerifiedRecordFile>(settings_file);
}

}  // namespace gf
