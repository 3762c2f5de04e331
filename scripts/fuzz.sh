#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer.
#
#   scripts/fuzz.sh TARGET|all [SECONDS]     e.g. scripts/fuzz.sh chat_template 1800
#   scripts/fuzz.sh list                     the targets (fuzz/<target>.cpp)
#   scripts/fuzz.sh build                    only builds them (CI's check of the fuzz build)
#
# Builds the targets with Clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# ${FUZZ_BUILD_DIR:-build-fuzz}, then runs the target (or each target in turn) for SECONDS
# (default 60) in one process, starting from its committed corpus fuzz/corpus/<target>/.
# New inputs go to <build>/corpus/<target>/, findings to <build>/artifacts/<target>/, each
# input is limited to ${FUZZ_TIMEOUT:-10} seconds (some targets take longer, see timeout_of) and
# the process to ${FUZZ_RSS_MB:-2048} MB.
# Extra libFuzzer options can be given in FUZZ_ARGS. Exits non-zero on any finding (crash,
# leak, time-out, out-of-memory). Reproduce one by running the target on the file:
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/artifacts/<target>/crash-...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${FUZZ_BUILD_DIR:-$root/build-fuzz}")
target=${1:-}
seconds=${2:-60}
targets=$(cd "$root/fuzz" && ls corpus)
if [ -z "$target" ]; then
  sed -n '2,16s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
if [ "$target" = list ]; then
  echo "$targets"
  exit 0
fi
if [ "$target" != all ] && [ "$target" != build ] && ! grep -qx "$target" <<<"$targets"; then
  echo "unknown fuzz target '$target'; one of: all build" $targets >&2
  exit 2
fi

"$root/scripts/install-deps.sh"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" \
  -DORVEK_SANITIZE=address,undefined -DORVEK_FUZZ=ON \
  -DORVEK_BUILD_TESTS=ON -DORVEK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target orvek_fuzz_targets --parallel "${JOBS:-$(nproc)}"
if [ "$target" = build ]; then exit 0; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The time-out of one input, FUZZ_TIMEOUT when given, else 10 s or the target's own below.
timeout_of() {
  if [ -n "${FUZZ_TIMEOUT:-}" ]; then echo "$FUZZ_TIMEOUT"; return; fi
  case $1 in
    # A render stops at its step and loop budgets (a tenth of the defaults in the target) after
    # at most ~0.5 s of work in an optimised build; the instrumentation makes template
    # evaluation 20-45 times slower, so ~5-20 s on a busy machine.
    chat_template) echo 30 ;;
    *) echo 10 ;;
  esac
}
status=0
run() {
  local name=$1
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
  echo "== $name: $seconds s" >&2
  # shellcheck disable=SC2086
  if ! "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="$(timeout_of "$name")" \
      -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name/" ${FUZZ_ARGS:-} \
      "$build/corpus/$name" "$root/fuzz/corpus/$name"; then
    echo "== $name: finding in $build/artifacts/$name/" >&2
    status=1
  fi
}
if [ "$target" = all ]; then
  for name in $targets; do run "$name"; done
else
  run "$target"
fi
exit $status
