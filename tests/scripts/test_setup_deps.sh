#!/usr/bin/env bash
# scripts/setup-deps.sh run by a user who is not root, with no standard input: the packages it
# installs go through sudo, which starts commands with a clean environment, and apt must still
# never ask anything. apt, dpkg and sudo are stand-ins that record what they were given; the
# dependency cache is one that already holds everything else.
set -euo pipefail
repo=$1
deps=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bin=$work/bin
mkdir -p "$bin"
cat > "$bin/id" <<'STUB'
#!/bin/sh
[ "$1" = "-u" ] && { echo 1000; exit 0; }
exec /usr/bin/id "$@"
STUB
# Like sudo's env_reset: only the search path survives.
cat > "$bin/sudo" <<'STUB'
#!/bin/sh
exec env -i PATH="$PATH" QEL_STUB_LOG="$QEL_STUB_LOG" "$@"
STUB
cat > "$bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $* frontend=${DEBIAN_FRONTEND:-}" >> "$QEL_STUB_LOG"
STUB
chmod +x "$bin"/*

cache=$work/deps
mkdir -p "$cache/sha1dc/lib" "$cache/node/node_modules/openpgp"
# Botan as the build found it: in the cache given to it, or else installed on the system.
if [ -e "$deps/botan" ]; then
  ln -s "$(readlink -f "$deps/botan")" "$cache/botan"
fi
touch "$cache/sha1dc/lib/libsha1detectcoll.a"
printf '{ "name": "openpgp", "version": "5.11.2" }\n' > "$cache/node/node_modules/openpgp/package.json"

export QEL_STUB_LOG=$work/log
: > "$QEL_STUB_LOG"
if ! PATH="$bin:$PATH" QEL_DEPS_DIR="$cache" bash "$repo/scripts/setup-deps.sh" < /dev/null \
     > "$work/out" 2>&1; then
  echo "setup-deps.sh failed:"; cat "$work/out"; exit 1
fi
cat "$QEL_STUB_LOG"
grep -q '^apt-get install ' "$QEL_STUB_LOG" || { echo "no package was installed"; exit 1; }
if grep '^apt-get install ' "$QEL_STUB_LOG" | grep -qv 'frontend=noninteractive$'; then
  echo "apt-get install ran without the noninteractive frontend"; exit 1
fi
