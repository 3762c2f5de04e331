#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# ${ASAN_BUILD_DIR:-build-asan} and runs the whole suite there, the committed fuzz corpora
# included (tests fuzz.*). Any report fails the test that caused it. Extra arguments go to
# ctest (e.g. -R SafetensorsTest). scripts/test.sh runs this after the ordinary suite when
# ORVEK_SANITIZE_STEP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ASAN_BUILD_DIR:-$root/build-asan}
"$root/scripts/install-deps.sh"
# Benchmarks are left out: they are never run, and the ordinary build already compiles them.
# Warnings stay warnings here: the ordinary build holds them to -Werror, and the
# instrumentation makes the compiler see false ones.
# -O1 with line tables only: the build is what this step costs (the tests take minutes), and
# reports still name files and lines.
BUILD_DIR=$build "$root/scripts/build.sh" -DORVEK_SANITIZE=address,undefined -DORVEK_BUILD_BENCH=OFF \
  -DORVEK_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
if [ -x "$root/scripts/test-data.sh" ]; then "$root/scripts/test-data.sh"; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Leaks inside third-party libraries only, each explained in the file.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
cd "$build"
status=0
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" -LE desktop "$@" || status=1
# The real-desktop tests drive libatspi, built without frame pointers: only whole stacks show
# LeakSanitizer that a leak is libatspi's own (lsan.supp). Slow unwinding costs these few little.
ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0 \
  ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" -L desktop "$@" || status=1
exit $status
