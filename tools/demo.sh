#!/usr/bin/env bash
# Builds the kit and runs its main job: the example program drives the
# virtual camera through the nine libraries, saves a view frame as JPEG and
# downloads a movie into build/default/demo/. Only what the demo needs is
# installed and built: no test framework, no clang, no benchmark library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset default -DOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target demo
