#!/usr/bin/env bash
# Builds and runs every test: clang (warnings as errors), ASan + UBSan, the
# Windows DLLs under Wine, the SDK as users get it (install, packages,
# examples, the Windows zip, the docs), and last the default g++ build, so the
# output ends with its ctest summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --windows --sdk
cmake --workflow --preset clang
cmake --workflow --preset asan
bash tools/test-windows.sh
bash tools/test-sdk.sh
cmake --workflow --preset default
