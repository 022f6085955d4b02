# Debian's own source packages, for the scripts that build libraries from them. Source after
# common.sh, with `work` set: sources unpack to $work/src/PACKAGE.

apt_retry() {  # apt may be locked by another job on the machine: wait for it
  local i
  for i in $(seq 1 60); do
    "$@" && return 0
    sleep 10
  done
  return 1
}

# A deb-src entry with the same URIs and suites as the deb ones.
deb_src() {
  local sources=/etc/apt/sources.list.d/debian.sources
  local ours=/etc/apt/sources.list.d/gf-deb-src.sources
  if ! grep -qs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources &&
     ! grep -qs '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
    [ -f "$sources" ] || { echo "no $sources to copy the deb entries from"; return 1; }
    sed 's/^Types: deb$/Types: deb-src/' "$sources" >"$ours"
  fi
  apt_retry apt-get update -qq
}

# fetch PACKAGE: the newest source version whose .dsc the mirror has (the newest
# security version's can be missing), unpacked with Debian's patches applied.
fetch() {
  local pkg=$1 version
  mkdir -p "$work/src"
  cd "$work/src"
  rm -rf "$pkg" "${pkg}"_* "${pkg}"-*
  for version in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -Vr | uniq); do
    echo "trying $pkg $version"
    if apt-get source -qq "$pkg=$version"; then
      local dir
      dir=$(find . -maxdepth 1 -type d -name "${pkg}-*" | head -n1)
      [ -n "$dir" ] || return 1
      mv "$dir" "$pkg"
      echo "$pkg $version" >"$pkg/.gf-version"
      return 0
    fi
  done
  echo "no source version of $pkg could be fetched"
  return 1
}
