#!/usr/bin/env bash
# Installs what is missing, builds, writes the model kit and runs a demo job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The programs and the kit are enough for the demo; tools/test.sh builds the rest.
cmake --build build/release -j "$(nproc)" --target nuvra-worker nuvra-notes kit
exec bash tools/demo-job.sh build/release
