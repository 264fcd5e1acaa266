#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite in an
# optimised build, again under AddressSanitizer + UBSan, then each fuzz
# target for a bounded time. Any failure fails the whole run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh

jobs=$(nproc)
fuzz_seconds=${NUVRA_FUZZ_SECONDS:-60}

echo "== optimised build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVRA_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== fuzz targets (${fuzz_seconds} s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVRA_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
pids=()
names=()
while read -r name binary seeds; do
  [ -n "$name" ] || continue
  corpus="build/fuzz/corpus/$name"
  rm -rf "$corpus"; mkdir -p "$corpus"
  PYTHONPATH="$root/kit" /usr/bin/python3 "$seeds" "$corpus"
  # The malloc limit makes an allocation the input cannot justify a failure.
  ASAN_OPTIONS=detect_leaks=1 "$binary" "$corpus" -max_total_time="$fuzz_seconds" \
    -max_len=65536 -malloc_limit_mb=256 -rss_limit_mb=2048 -print_final_stats=1 \
    >"build/fuzz/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done < build/fuzz/fuzz-targets.txt
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -m1 'stat::number_of_executed_units' "build/fuzz/${names[$i]}.log" | awk '{print $2}') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -60 "build/fuzz/${names[$i]}.log"; failed=1
  fi
done
[ "$failed" = 0 ]
echo "all tests passed"
