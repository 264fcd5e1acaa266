#!/usr/bin/env bash
# Runs the demo jobs on the model kit of a build folder (default build/release).
set -euo pipefail
build=${1:-build/release}
kit="$build/kit"
out="$build/demo"
mkdir -p "$out"
worker="$build/worker/nuvra-worker"

echo "== single mode, C11 kit, on a synthesised melody (48 kHz stereo, resampled)"
echo "\$ nuvra-worker --single --in $kit/demo/melody.wav --note-model $kit/c11 --out $out/melody.nvra"
"$worker" --single --in "$kit/demo/melody.wav" --note-model "$kit/c11" --out "$out/melody.nvra" 2>&1 \
  | sed 's/^/  /'
echo "result: $out/melody.nvra ($(stat -c %s "$out/melody.nvra") bytes)"
if [ -x "$build/viewer/nuvra-notes" ]; then
  echo "notes played (start,end,pitch):"
  sed 's/^/  /' "$kit/demo/melody.csv"
  echo "notes found:"
  "$build/viewer/nuvra-notes" "$out/melody.nvra" --part music | sed 's/^/  /'
fi

if [ -f "$kit/stems.onnx" ] && [ -f "$kit/demo/song.wav" ]; then
  echo
  echo "== song mode, stem kit + C11 kit, on a synthesised song, stems written"
  echo "\$ nuvra-worker --in $kit/demo/song.wav --stem-model $kit/stems.onnx --note-model $kit/c11 --stems-dir $out/stems --out $out/song.nvra"
  "$worker" --in "$kit/demo/song.wav" --stem-model "$kit/stems.onnx" --note-model "$kit/c11" \
    --stems-dir "$out/stems" --out "$out/song.nvra" 2>&1 | sed 's/^/  /'
  echo "result: $out/song.nvra; stems in $out/stems: $(cd "$out/stems" && ls | tr '\n' ' ')"
  if [ -x "$build/viewer/nuvra-notes" ]; then
    echo "notes found in each present part:"
    "$build/viewer/nuvra-notes" "$out/song.nvra" | sed 's/^/  /'
  fi
fi

if [ -d "$kit/engine1" ]; then
  echo
  echo "== Engine 1.0, kit's Engine 1.0 directory, on the same melody"
  echo "\$ nuvra-worker --single --engine1 --in $kit/demo/melody.wav --note-model $kit/engine1 --out $out/melody-engine1.nvra"
  "$worker" --single --engine1 --in "$kit/demo/melody.wav" --note-model "$kit/engine1" \
    --out "$out/melody-engine1.nvra" 2>&1 | sed 's/^/  /'
  echo "result: $out/melody-engine1.nvra ($(stat -c %s "$out/melody-engine1.nvra") bytes)"
  if [ -x "$build/viewer/nuvra-notes" ]; then
    echo "notes played (start,end,pitch) | final notes (part,start,end,pitch):"
    "$build/viewer/nuvra-notes" "$out/melody-engine1.nvra" --part music \
      | paste -d '|' "$kit/demo/melody.csv" - | sed 's/|/ | /; s/^/  /'
  fi
fi
