#!/usr/bin/env bash
# Installs what is missing, builds, and runs orvek-local-speech on this terminal's standard
# input and output. Arguments are passed to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
"$root/scripts/build.sh" >&2
exec "${BUILD_DIR:-$root/build}/speech-helper/orvek-local-speech" "$@"
