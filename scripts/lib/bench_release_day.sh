#!/usr/bin/env bash
# The release-day figures of scripts/bench, as its ROW lines (tab-separated: name, ours,
# baseline, value, goal, unit):
#   limit_accuracy    gfpatcher-cli --limit-rate 4M fetching six files for about 30 s from
#                     nginx on loopback: bytes a second over the limit (goal 0.9 to 1.05)
#   retry_wave_ratio  scripts/release-day: the most requests the mirror sees in any 100 ms
#                     once the primary is stopped, over the mean per 100 ms of the eight
#                     seconds around them, with the random spread of retry waits (ours) and
#                     without (baseline); goal at most 3
# Each figure is taken on a machine shared with whatever else runs: the load average before
# each goes to stderr.
#   scripts/lib/bench_release_day.sh WORKDIR
# Environment: GF_BENCH_RD_PATCHERS (patchers of each simulation, 500).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/lib/common.sh"
source "$root/scripts/lib/release_day_build.sh"
work=$1
patchers=${GF_BENCH_RD_PATCHERS:-500}
trap gf_stop_all EXIT

build=${GF_BENCH_RD_BUILD_DIR:-$root/build/release-day}
release_day_build "$build" ON

# ---- limit_accuracy ----
lw="$work/limit"
mkdir -p "$lw/www/client" "$lw/game" "$lw/appdata"
per_file=$((20 * 1024 * 1024))  # 6 x 20 MiB at 4 MiB/s: 30 s
for i in 1 2 3 4 5 6; do head -c "$per_file" /dev/urandom >"$lw/www/client/f$i.bin"; done
printf 'gh.exe' >"$lw/www/client/gh.exe"
cp "$lw/www/client/gh.exe" "$lw/game/gh.exe"
"$build/bin/gfmanifest" build "$lw/www/client" --game-version 2.0 -o "$lw/www/manifest.json" >/dev/null 2>&1
gf_nginx_start "$lw/nginx" "$lw/www"
gf_log "limit_accuracy: load average $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$(date +%s.%N)
APPDATA="$lw/appdata" HOME="$lw/appdata" NO_PROXY='*' no_proxy='*' \
  "$build/bin/gfpatcher-cli" --server "$GF_NGINX_URL" --limit-rate 4M "$lw/game" >"$lw/out" 2>&1 </dev/null
t1=$(date +%s.%N)
gf_stop_all
awk -v t0="$t0" -v t1="$t1" -v bytes=$((6 * per_file)) 'BEGIN {
  rate = bytes / (t1 - t0) / 1048576
  printf "ROW\tlimit_accuracy\t%.3f\t%.3f\t%.3f\t0.9 to 1.05\tMiB/s\n", rate, 4, rate / 4 }'
rm -rf "$lw"

# ---- retry_wave_ratio ----
gf_log "retry_wave_ratio, jitter: load average $(cut -d' ' -f1-3 /proc/loadavg)"
GF_RD_REPORT="$work/wave_on" GF_RD_JITTER=ON "$root/scripts/release-day" "$patchers" >&2
gf_log "retry_wave_ratio, no jitter: load average $(cut -d' ' -f1-3 /proc/loadavg)"
GF_RD_REPORT="$work/wave_off" GF_RD_JITTER=OFF "$root/scripts/release-day" "$patchers" >&2
on=$(awk '{ print $2 }' "$work/wave_on")
off=$(awk '{ print $2 }' "$work/wave_off")
printf 'ROW\tretry_wave_ratio\t%s\t%s\t%s\tat most 3 (baseline: no jitter)\tpeak/mean\n' "$on" "$off" "$on"
