#!/usr/bin/env bash
# Configures and builds everything into ${BUILD_DIR:-build} (Release, Ninja, warnings as errors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEK_WERROR=ON "$@" >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"
