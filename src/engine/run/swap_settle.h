#pragma once
// Settling a swap: undoing one cut short or never confirmed, finishing one confirmed.
#include <chrono>
#include <filesystem>
#include <functional>

#include "engine/base/constants.h"
#include "engine/run/swap_journal.h"

namespace gf::swap {

// Puts back what the journal's swap set aside, the last file first, and removes the files
// it added. Each step can be repeated: a kill here leaves a journal that undoes the rest.
// `at_step` is called after each rename, as the swap's are.
void roll_back(const std::filesystem::path& install, Journal journal, std::chrono::milliseconds patience,
               bool second_names = !ON_WINDOWS, const std::function<void()>& at_step = [] {});

// The swap is over: what was set aside goes. The journal stays until it has all gone.
void finish(const std::filesystem::path& install, std::chrono::milliseconds patience);

}  // namespace gf::swap
