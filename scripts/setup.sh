#!/usr/bin/env bash
# Installs the dependencies (once per machine) and builds qel, plainly and with sanitizers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup-deps.sh"
bash "$here/scripts/build.sh"
