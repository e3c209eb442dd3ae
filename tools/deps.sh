#!/usr/bin/env bash
# Installs the Debian packages that building and testing ostrel need.
#   tools/deps.sh            the Linux build, tests and the demo
#   tools/deps.sh --windows  also the mingw-w64 cross compiler and Wine
# Packages already present are not fetched again; run as root (or via sudo).
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-dev binutils libgtest-dev libbenchmark-dev libjpeg-dev libjpeg-turbo-progs
  pkg-config libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 googletest)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
