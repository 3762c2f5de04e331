#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again: packages
# already present are skipped, and apt-get runs only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 pkg-config git
  libclang-rt-14-dev llvm-14
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libcurl4-openssl-dev libssl-dev libsystemd-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev ffmpeg
  liburiparser-dev
  libsoxr-dev libfftw3-dev libopenblas-dev libgoogle-perftools-dev
  libicu-dev libpcre2-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-eng tesseract-ocr
  python3-jinja2
  python3-scipy python3-numpy
  sentencepiece
  libatspi2.0-dev at-spi2-core dbus-daemon dbus-bin libx11-dev libxtst-dev libxfixes-dev libxres-dev
  xvfb openbox x11-utils libgtk-3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm run the reference implementations some tests compare against; a machine
# that already has them (from Debian or elsewhere) keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
