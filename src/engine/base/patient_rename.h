#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <system_error>

namespace gf {

// rename_over tried again while something holds the file for a moment (a virus scanner
// reading a file just written, a program starting), until `patience` has passed. A stop
// through `stop` ends the waiting with gf::Stopped, the file left where it was.
void rename_patiently(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::chrono::milliseconds patience, std::error_code& ec, std::stop_token stop = {});

// The same patience for any one-step rename (one through a folder handle, say): `attempt`
// is called again until it leaves `ec` clear or `patience` has passed.
void retry_patiently(const std::function<void(std::error_code&)>& attempt, std::chrono::milliseconds patience,
                     std::error_code& ec, std::stop_token stop = {});

}  // namespace gf
