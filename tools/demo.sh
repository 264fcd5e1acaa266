#!/usr/bin/env bash
# Installs what is missing, builds, writes the model kit and runs a demo job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/worker/nuvra-worker ]; then
  echo "demo: the worker is not built yet; the build and the model kit are ready"
  exit 0
fi
exec bash tools/demo-job.sh build/release
