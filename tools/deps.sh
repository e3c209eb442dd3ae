#!/usr/bin/env bash
# Installs the Debian packages that building and testing ostrel need.
#   tools/deps.sh            the libraries, the program and the demo
#   tools/deps.sh --test     also the tests, benchmarks and clang
#   tools/deps.sh --windows  also the mingw-w64 cross compiler and Wine (and --test)
#   tools/deps.sh --sdk      also doxygen, pkg-config, LLVM's lld and dlltool (SDK checks)
#   tools/deps.sh --deb      also what building the Debian packages and trying them needs
# Options combine. Packages already present are not fetched again; run as
# root (or via sudo).
set -euo pipefail

# libboost1.81-dev: Beast and Asio (headers only) for `ostrel serve`; libssl-dev: its TLS.
packages=(cmake ninja-build g++ binutils libjpeg-dev libjpeg-turbo-progs pkg-config libusb-1.0-0-dev libboost1.81-dev
  libssl-dev)
test=0 windows=0 sdk=0 deb=0
for arg in "$@"; do
  case "$arg" in
    --test) test=1 ;;
    --windows) test=1 windows=1 ;;
    --sdk) sdk=1 ;;
    --deb) deb=1 ;;
    *) echo "deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
if ((test)); then
  packages+=(clang libclang-rt-dev libgtest-dev libbenchmark-dev python3 python3-pytest python3-setuptools python3-pip python3-matplotlib valgrind
    umockdev libumockdev-dev libglib2.0-dev
    chromium chromium-driver python3-selenium  # the serve page's test in headless Chromium
    python3-prometheus-client  # the serve metrics parsed as Prometheus does
    openssl curl systemd)  # serve over TLS (a certificate made in the test), socket activation
fi
if ((windows)); then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 googletest)
fi
if ((sdk)); then
  packages+=(doxygen pkg-config make clang lld llvm unzip)
fi
if ((deb)); then
  # tools/deb.sh and its install trial: the packaging tools, the manual page
  # made from the program's help, man to read it, udevadm for the udev rule
  # (under umockdev), systemd-analyze for the unit files.
  packages+=(debhelper dh-python dpkg-dev devscripts fakeroot lintian help2man python3 man-db udev umockdev systemd
    gcc pkg-config cmake)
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
