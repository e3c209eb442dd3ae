#!/usr/bin/env bash
# Cross-builds the nine DLLs and the tests for Windows (preset `windows`,
# mingw-w64) and runs the tests under Wine. Exits non-zero when the build or
# a test fails.
#
# Wine runs in a prefix of its own under the build folder. Its server is
# started up front with every descriptor redirected (the run's locks
# included): a server that a test program (or test discovery during the
# build) starts itself inherits the pipes of ninja or ctest, which then wait
# for it, for seconds per program or until it exits. It is stopped again at
# the end, whatever happened. The test programs run through
# cmake/wine-run.sh (so does wineboot, and with it the services it starts),
# which keeps Wine's error messages, names a failing exit status and turns
# off the address-space randomisation that makes Wine fail to start a
# program now and then.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh --windows

build=build/windows
export WINEPREFIX="${OSTREL_WINEPREFIX:-$PWD/$build/wineprefix}"

# One run at a time per build folder and per prefix. Two runs would share the
# prefix's server, and each stops it as it starts and ends: every test of the
# other run that is under way then fails at once without a word. A build in
# the folder under running tests takes their DLLs away just as silently.
mkdir -p "$build" "$(dirname "$WINEPREFIX")"
exec 8>"$build/.test-windows.lock" 9>"${WINEPREFIX%/}.lock"
for fd in 8 9; do
  if ! flock -n "$fd"; then
    echo "test-windows: waiting for another run in $build / $WINEPREFIX to end" >&2
    flock "$fd"
  fi
done
export WINEDEBUG=-all
# No .NET or HTML engine: a new prefix then neither asks for nor installs them.
export WINEDLLOVERRIDES="mscoree,mshtml="

cmake --preset windows >/dev/null

stop_wine() { wineserver -k </dev/null >/dev/null 2>&1 || true; }
trap stop_wine EXIT
stop_wine
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 8>&- 9>&- || { echo "test-windows: wineserver did not start" >&2; exit 1; }
# Plain wineboot, not `wineboot -i`: the first program of a new server
# initialises the prefix anyway, and a second initialisation starts a second
# service manager, under which COM cannot start the WIA service
# (CoCreateInstance of the device manager then fails).
cmake/wine-run.sh wineboot </dev/null >/dev/null 2>&1 8>&- 9>&- || { echo "test-windows: wineboot failed in $WINEPREFIX" >&2; exit 1; }

cmake --build --preset windows
# Wine starts its WIA service on the first CoCreateInstance of the device
# manager in a prefix. Two test programs racing to be that first one can get
# the class object of a service still starting (seen once on a new prefix:
# CoCreateInstance failed with 0x800703E6 after the RPC fault ERROR_NOACCESS).
# Start the service once, alone, before the tests run side by side; the
# program's own answer (Wine's enumerator is not implemented) does not matter.
cmake/wine-run.sh "$build/bin/ostrel.exe" devices </dev/null >/dev/null 2>&1 8>&- 9>&- || true
ctest --preset windows
