#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace gf {

// What the patcher keeps between runs about the releases it took: the highest serial of a
// signed release list it accepted (so an older list can't roll it back) and the client
// version it installed. The engine reads and writes them only through this; the window and
// the console patcher hand it the settings file's implementation (state/settings_record.h).
class ReleaseRecord {
 public:
  virtual ~ReleaseRecord() = default;
  // The highest serial accepted so far; 0 when none is kept or it can't be read.
  virtual std::uint64_t kept_serial() const = 0;
  // Keeps `serial` as the highest accepted. Throws when it can't be written.
  virtual void keep_serial(std::uint64_t serial) = 0;
  // The digest (list_digest) of the signed list accepted under kept_serial(); "" when none
  // is known (a record kept by an earlier version, or one that keeps no digest). Another
  // list under the kept serial is refused against it.
  virtual std::string kept_list_digest() const { return {}; }
  // Keeps `digest` as that of the list accepted under `serial`. Throws when it can't be
  // written. A record that keeps no digest ignores it.
  virtual void keep_list_digest(std::uint64_t serial, const std::string& digest) {
    (void)serial;
    (void)digest;
  }
  // Records `version` (a "gameVersion" value) as the installed one. Throws when it can't be
  // written.
  virtual void record_installed_version(const nlohmann::ordered_json& version) = 0;
};

}  // namespace gf
