#!/usr/bin/env bash
# Builds the kit and runs its main job: the example program drives the
# virtual camera through the nine libraries, saves a view frame as JPEG and
# downloads a movie into build/default/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
cmake --build --preset default --target demo
