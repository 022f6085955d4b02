/*
 * Repeats an operation with growing pauses until it succeeds, the time runs out or a stop is
 * requested. The rename is just one such operation, handed to the general loop as a lambda.
 */
#include "engine/base/patient_rename.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine/base/errors.h"
#include "engine/base/file_io.h"

namespace gf {

using namespace std::chrono_literals;

void rename_patiently(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::chrono::milliseconds patience, std::error_code& ec, std::stop_token stop) {
  retry_patiently([&](std::error_code& e) { rename_over(from, to, e); }, patience, ec, std::move(stop));
}

// The first attempt is always made, even with zero patience. With 1000 ms and instant attempts,
// tries fall at 0, 50, 150, 350 and 750 ms; the next pause of 800 ms would pass the limit, so the
// last error is returned.
void retry_patiently(const std::function<void(std::error_code&)>& attempt, std::chrono::milliseconds patience,
                     std::error_code& ec, std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + patience;
  std::chrono::milliseconds wait = 50ms;
  std::mutex m;
  std::condition_variable_any woken;
  for (;;) {
    attempt(ec);
    if (!ec || std::chrono::steady_clock::now() + wait > until) return;
    std::unique_lock lock(m);
    // Nothing notifies this variable and the predicate is never true, so only the timeout or a
    // stop ends the wait. A plain sleep would hold up a stop for as long as a second.
    woken.wait_for(lock, stop, wait, [] { return false; });
    if (stop.stop_requested()) throw Stopped();
    wait = std::min<std::chrono::milliseconds>(wait * 2, 1000ms);
  }
}

}  // namespace gf
