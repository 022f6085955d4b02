#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace gf {

// Starts `program` with `args` and leaves it running on its own: it outlives this process,
// shares its console (the console patcher's new self writes where the old one did) and
// inherits none of its files or locks. `marker`, when not empty, is an environment variable
// set to "1" for it alone. False when the system could not start it.
bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker = {});

// The same, and `end` is set to end that program should it still run: for a program that
// was to say it runs and did not. `end` waits until it has gone.
bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker, std::function<void()>& end);

}  // namespace gf
