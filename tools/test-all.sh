#!/usr/bin/env bash
# Builds and runs every suite: clang (warnings as errors), the fuzz targets
# (short runs),
# ASan + UBSan, ThreadSanitizer, the Windows DLLs under Wine, the SDK as
# users get it (install, packages, examples, the Windows zip, the docs),
# memcheck over the end-to-end suite and a demo session, the Debian packages
# (built, lintian, installed, upgraded and purged in a throwaway root), and
# the default g++ build. Every suite runs even when an earlier one failed; the output ends
# with a summary of all of them, and the exit status is non-zero when any
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."
# Virtual cameras of the suites keep no state between processes: nothing is
# written into the user's state folder, and runs stay independent.
export OSTREL_VIRTUAL_CAMERA_STATE=off

bash tools/deps.sh --windows --sdk --deb || { echo "test-all: installing the dependencies failed" >&2; exit 1; }

results=()
failures=0
# step NAME COMMAND...: runs one suite and notes how it went.
step() {
  local name=$1
  shift
  echo "==== test-all: $name"
  local start=$SECONDS
  "$@"
  local status=$?
  local took=$((SECONDS - start))
  if ((status == 0)); then
    results+=("passed  $name (${took} s)")
  else
    results+=("FAILED  $name (exit status $status, ${took} s)")
    failures=$((failures + 1))
  fi
}

step clang cmake --workflow --preset clang
step fuzz cmake --workflow --preset fuzz
step asan cmake --workflow --preset asan
step tsan cmake --workflow --preset tsan
step windows bash tools/test-windows.sh
step sdk bash tools/test-sdk.sh
step memcheck bash tools/memcheck.sh
step deb bash tools/test-deb.sh
step default cmake --workflow --preset default

echo "==== test-all: summary"
printf '%s\n' "${results[@]}"
if ((failures > 0)); then
  echo "test-all: $failures of ${#results[@]} suites FAILED"
  exit 1
fi
echo "test-all: all ${#results[@]} suites passed"
