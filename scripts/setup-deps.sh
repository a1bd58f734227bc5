#!/usr/bin/env bash
# Installs what qel needs to build and test, once per machine.
# Debian packages come from the system's apt; Botan 3 and the SHA-1 collision detector are built
# from Debian's own source packages into a cache outside the checkout (QEL_DEPS_DIR). The OpenPGP
# peers of the interoperability tests are GnuPG and Sequoia's sq (Debian packages) and
# OpenPGP.js 5 (npm, installed into the same cache, never into the checkout).
set -euo pipefail

DEPS_DIR=${QEL_DEPS_DIR:-/var/cache/qel-deps}
BOTAN_MIN=3.6.0
OPENPGPJS_VERSION=5.11
JOBS=$(nproc)

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local pkgs=(build-essential cmake ninja-build pkg-config python3 xz-utils ca-certificates
              zlib1g-dev libbz2-dev nlohmann-json3-dev libgtest-dev libgmock-dev
              libbenchmark-dev gnupg gpg-agent dpkg-dev clang sq)
  # Node.js may come from elsewhere than Debian (with its own npm); only a missing one is added.
  command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
  command -v npm >/dev/null 2>&1 || pkgs+=(npm)
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    as_root apt-get update -qq
    # Set through env: sudo drops the caller's environment, and a prompt must never come up.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The mirror the system already uses; nothing here names a host of its own.
system_mirror() {
  local m=""
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    m=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' \
        | grep -v -- '-security' | head -n 1)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(grep -E '^deb ' /etc/apt/sources.list | grep -v -- '-security' | awk '{
          for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' | head -n 1)
  fi
  [ -n "$m" ] || { log "no Debian mirror found in the apt configuration"; exit 1; }
  printf '%s\n' "${m%/}"
}

# A private apt setup: its own sources, lists and cache, so the system's configuration is untouched.
APT_OPTS=()
private_apt() {
  local dir="$DEPS_DIR/apt"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/etc/preferences.d" "$dir/etc/sources.list.d"
  local mirror; mirror=$(system_mirror)
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    for suite in unstable testing bookworm; do
      echo "deb-src [signed-by=$keyring] $mirror $suite main"
    done
  } > "$dir/etc/sources.list"
  APT_OPTS=(-o "Dir::Etc::SourceList=$dir/etc/sources.list"
            -o "Dir::Etc::SourceParts=$dir/etc/sources.list.d"
            -o "Dir::Etc::Preferences=$dir/etc/preferences"
            -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d"
            -o "Dir::State::Lists=$dir/lists"
            -o "Dir::Cache=$dir/cache"
            -o "Acquire::Check-Valid-Until=false"
            -o "APT::Get::Only-Source=true")
  if [ ! -f "$dir/lists/.updated" ] || [ -n "$(find "$dir/lists/.updated" -mmin +1440 2>/dev/null)" ]; then
    log "updating private source lists"
    apt-get "${APT_OPTS[@]}" update -qq >&2 || true
    touch "$dir/lists/.updated"
  fi
}

# Fetches the upstream tarball of a source package version; judged by the tarball, since a missing
# .dsc makes apt-get exit non-zero even when the tarball arrived.
fetch_orig() {
  local pkg=$1 ver=$2 into=$3
  mkdir -p "$into"
  ( cd "$into" && apt-get "${APT_OPTS[@]}" source --download-only "$pkg=$ver" >&2 ) || true
  ls "$into"/*.orig.tar.* 2>/dev/null | head -n 1
}

source_versions() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -Vr | uniq
}

botan_installed() {
  PKG_CONFIG_PATH="$DEPS_DIR/botan/lib/pkgconfig:${PKG_CONFIG_PATH:-}" \
    pkg-config --atleast-version="$BOTAN_MIN" botan-3 2>/dev/null
}

build_botan() {
  if pkg-config --atleast-version="$BOTAN_MIN" botan-3 2>/dev/null; then
    log "system Botan $(pkg-config --modversion botan-3) found"; return
  fi
  if botan_installed; then log "cached Botan found in $DEPS_DIR/botan"; return; fi
  private_apt
  local versions; versions=$(source_versions botan3)
  [ -n "$versions" ] || { log "no botan3 source package found"; exit 1; }
  local want="" v
  for v in $versions; do case "$v" in 3.13.0*) want=$v ;; esac; done
  local tried=()
  for v in ${want:+$want} $versions; do
    local up=${v#*:}; up=${up%%-*}; up=${up%%+*}
    case "$up" in 3.*) ;; *) continue ;; esac
    printf '%s\n' "$up" | sort -V -C <(printf '%s\n%s\n' "$BOTAN_MIN" "$up") 2>/dev/null || true
    local work="$DEPS_DIR/src/botan-$up"
    local tarball; tarball=$(fetch_orig botan3 "$v" "$work")
    tried+=("$v")
    [ -n "$tarball" ] || continue
    log "building Botan $up from $(basename "$tarball")"
    rm -rf "$work/tree" && mkdir -p "$work/tree"
    tar -xf "$tarball" -C "$work/tree" --strip-components=1
    local prefix="$DEPS_DIR/botan-$up"
    ( cd "$work/tree" &&
      python3 configure.py --prefix="$prefix" --disable-static-library --without-documentation \
        --without-sphinx --without-pdf --without-rst2man --no-install-python-module \
        --build-targets=shared >&2 &&
      make -j"$JOBS" >&2 && make install >&2 )
    ln -sfn "$prefix" "$DEPS_DIR/botan"
    rm -rf "$work/tree"
    return
  done
  log "could not fetch any botan3 source (tried: ${tried[*]})"; exit 1
}

build_sha1dc() {
  local prefix="$DEPS_DIR/sha1dc"
  [ -f "$prefix/lib/libsha1detectcoll.a" ] && { log "cached sha1dc found"; return; }
  private_apt
  local v; v=$(source_versions git | head -n 1)
  local work="$DEPS_DIR/src/git"
  local tarball; tarball=$(fetch_orig git "$v" "$work")
  [ -n "$tarball" ] || { log "could not fetch the git source package"; exit 1; }
  rm -rf "$work/tree" && mkdir -p "$work/tree"
  tar -xf "$tarball" -C "$work/tree" --strip-components=1 --wildcards '*/sha1dc/*'
  mkdir -p "$prefix/lib" "$prefix/include/sha1dc" "$work/obj"
  local f
  for f in sha1 ubc_check; do
    cc -O2 -fPIC -include stdint.h -DSHA1DC_INIT_SAFE_HASH_DEFAULT=1 \
      -c "$work/tree/sha1dc/$f.c" -o "$work/obj/$f.o"
  done
  ar rcs "$prefix/lib/libsha1detectcoll.a" "$work/obj/sha1.o" "$work/obj/ubc_check.o"
  cp "$work/tree/sha1dc/sha1.h" "$work/tree/sha1dc/ubc_check.h" "$prefix/include/sha1dc/"
  rm -rf "$work/tree" "$work/obj"
  log "sha1dc built into $prefix"
}

# OpenPGP.js into $DEPS_DIR/node/node_modules/openpgp, where the tests look for it.
install_openpgpjs() {
  local dir="$DEPS_DIR/node"
  local manifest="$dir/node_modules/openpgp/package.json"
  if [ -f "$manifest" ] &&
     node -e 'const v = require(require("path").resolve(process.argv[1])).version;
              process.exit(v.startsWith(process.argv[2] + ".") ? 0 : 1)' \
       "$manifest" "$OPENPGPJS_VERSION"; then
    log "cached OpenPGP.js found in $dir"; return
  fi
  mkdir -p "$dir"
  [ -f "$dir/package.json" ] || printf '{ "private": true }\n' > "$dir/package.json"
  log "installing OpenPGP.js $OPENPGPJS_VERSION into $dir"
  npm install --prefix "$dir" --no-audit --no-fund --loglevel=error \
    "openpgp@$OPENPGPJS_VERSION" >&2
  [ -f "$manifest" ] || { log "OpenPGP.js did not install"; exit 1; }
}

mkdir -p "$DEPS_DIR"
install_packages
build_botan
build_sha1dc
install_openpgpjs
log "dependencies ready in $DEPS_DIR"
