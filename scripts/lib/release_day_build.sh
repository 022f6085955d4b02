# The players' gfpatcher-cli (and gfmanifest) of the release-day simulation, built in BUILD
# with or without the random spread of retry waits. It links libcurl and OpenSSL statically,
# as the Windows program does: Debian's shared libcurl brings some thirty libraries, and
# loading them would be half of each run where hundreds start within seconds on two cores.
# Source after common.sh, with `root` set.
#   release_day_build BUILD ON|OFF
release_day_build() {
  local build=$1 jitter=$2 curl_prefix
  curl_prefix=$("$root/scripts/static-curl")
  # A cache made against another libcurl is made again.
  grep -qsx "CURL_DIR:PATH=$curl_prefix/lib/cmake/CURL" "$build/CMakeCache.txt" || rm -f "$build/CMakeCache.txt"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGF_BUILD_TESTS=OFF \
        -DGF_MANIFEST_KEYS= "-DGF_RETRY_JITTER=$jitter" \
        "-DCMAKE_PREFIX_PATH=$curl_prefix" -DOPENSSL_USE_STATIC_LIBS=ON >/dev/null
  nice cmake --build "$build" -j 2 --target gfpatcher-cli gfmanifest >/dev/null
}
