#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
if [ -x "$root/scripts/test-data.sh" ]; then "$root/scripts/test-data.sh"; fi
cd "$build"
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" "$@"
# With ORVEK_SANITIZE_STEP=1, the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency tests built with ThreadSanitizer, each in its
# own folder (scripts/sanitize.sh, scripts/tsan.sh).
if [ "${ORVEK_SANITIZE_STEP:-0}" != 0 ]; then
  "$root/scripts/sanitize.sh"
  "$root/scripts/tsan.sh"
fi
# With ORVEK_FUZZ_BUILD_STEP=1, the fuzz targets built as scripts/fuzz.sh builds them (Clang,
# libFuzzer, the sanitizers; ccache when present), so that code Clang refuses fails here too.
if [ "${ORVEK_FUZZ_BUILD_STEP:-0}" != 0 ]; then
  "$root/scripts/fuzz.sh" build
fi
