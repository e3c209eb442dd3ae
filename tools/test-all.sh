#!/usr/bin/env bash
# Builds and runs every test: clang (warnings as errors), ASan + UBSan, the
# Windows DLLs under Wine, and last the default g++ build, so the output ends
# with its ctest summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --windows
cmake --workflow --preset clang
cmake --workflow --preset asan
bash tools/test-windows.sh
cmake --workflow --preset default
