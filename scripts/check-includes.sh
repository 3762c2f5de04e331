#!/usr/bin/env bash
# The speech package and the language-model packages never include each other.
set -euo pipefail
root=$1
status=0
if [ -d "$root/speech" ] && grep -rnE '#include\s+"lm/' "$root/speech"; then
  echo "speech/ must not include lm/" >&2; status=1
fi
if [ -d "$root/lm" ] && grep -rnE '#include\s+"(speech|speech-helper)/' "$root/lm"; then
  echo "lm/ must not include speech/" >&2; status=1
fi
if [ -d "$root/platform" ] && grep -rnE '#include\s+"(speech|speech-helper|lm|accessibility-helper)/' "$root/platform"; then
  echo "platform/ must not include the layers above it" >&2; status=1
fi
exit $status
