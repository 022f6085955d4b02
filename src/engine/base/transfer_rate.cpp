#include "engine/base/transfer_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/base/format.h"

namespace gf {

namespace {

// Samples closer together than this are merged: a run reports every block, and a few
// points per second are all a smoothed speed needs.
constexpr std::chrono::milliseconds SAMPLE_STEP{100};

double seconds_between(TransferRate::Clock::time_point a, TransferRate::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

void TransferRate::reset(std::uint64_t total, Clock::time_point now) {
  total_ = total;
  samples_.clear();
  samples_.push_back({now, 0});
}

void TransferRate::add(std::uint64_t done, Clock::time_point now) {
  if (samples_.empty() || done < samples_.back().done || now < samples_.back().at) {
    // A count that runs backwards (a file fetched again from zero) starts the window anew.
    samples_.clear();
    samples_.push_back({now, done});
    return;
  }
  if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].at < SAMPLE_STEP) {
    samples_.back() = {now, done};
  } else {
    samples_.push_back({now, done});
  }
  // Drop what lies wholly before the window, keeping one sample at or before its start.
  while (samples_.size() >= 2 && now - samples_[1].at >= window_) samples_.pop_front();
}

std::optional<double> TransferRate::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  if (last.at - first.at < window_) return std::nullopt;
  return static_cast<double>(last.done - first.done) / seconds_between(first.at, last.at);
}

std::optional<double> TransferRate::seconds_left() const {
  const std::optional<double> speed = bytes_per_second();
  if (!speed || *speed <= 0.0) return std::nullopt;
  const std::uint64_t done = samples_.back().done;
  return done >= total_ ? 0.0 : static_cast<double>(total_ - done) / *speed;
}

std::string TransferRate::text() const {
  const std::optional<double> speed = bytes_per_second();
  if (!speed) return {};
  std::string out = mb_text(static_cast<std::uint64_t>(std::llround(*speed))) + " MB/s";
  if (const std::optional<double> left = seconds_left()) out += ", " + duration_text(*left) + " left";
  return out;
}

std::string duration_text(double seconds) {
  // A crawl of a few bytes a second would give a meaningless figure of years; beyond 99
  // hours the text stays at that bound.
  constexpr double MOST = 99 * 3600 + 59 * 60 + 59;
  const long long s = seconds > 0 ? std::llround(std::ceil(std::min(seconds, MOST))) : 0;
  char buf[40];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace gf
