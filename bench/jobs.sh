#!/usr/bin/env bash
# Times whole jobs of the built worker on synthesised audio and reports the
# worker's own timing line (wall time, peak resident memory).
# Usage: bench/jobs.sh [build folder]   (default build/release)
set -euo pipefail
build=${1:-build/release}
kit="$build/kit"
work="$build/bench-jobs"
mkdir -p "$work"
/usr/bin/python3 - "$work" <<'PY'
import sys, wave, pathlib
import numpy as np
out = pathlib.Path(sys.argv[1])
def tones(seconds, rate, channels):
    t = np.arange(int(seconds * rate)) / rate
    pitch = 48 + (np.floor(t * 2).astype(int) * 5) % 30          # a new note every half second
    f = 440.0 * 2.0 ** ((pitch - 69) / 12.0)
    phase = 2 * np.pi * np.cumsum(f) / rate
    x = 0.3 * (np.sin(phase) + 0.5 * np.sin(2 * phase) + 0.25 * np.sin(3 * phase))
    bass = 0.3 * np.sin(2 * np.pi * 55.0 * t) * (np.floor(t) % 2)
    return np.stack([x + bass, x - bass][:channels], axis=1)
def write(name, seconds, rate, channels):
    path = out / name
    if path.exists():
        return
    data = (np.clip(tones(seconds, rate, channels), -1, 1) * 32767).astype('<i2')
    with wave.open(str(path), 'wb') as w:
        w.setnchannels(channels); w.setsampwidth(2); w.setframerate(rate); w.writeframes(data.tobytes())
write('single-60s.wav', 60, 44100, 1)
write('single-10min.wav', 600, 44100, 1)
write('stereo-10min.wav', 600, 44100, 2)          # 106 MB: the memory aim's input
write('song-4min.wav', 240, 44100, 2)
PY
run() {
  local label=$1; shift
  local line
  line=$("$build/worker/nuvra-worker" "$@" 2>&1 >/dev/null | grep '^nuvra-worker:')
  printf '%-28s %s\n' "$label" "${line#nuvra-worker: }"
}
run "single, C11, 60 s" --single --in "$work/single-60s.wav" --note-model "$kit/c11" --out "$work/a.nvra"
run "single, C11, 10 min" --single --in "$work/single-10min.wav" --note-model "$kit/c11" --out "$work/b.nvra"
run "single, C11, 10 min stereo" --single --in "$work/stereo-10min.wav" --note-model "$kit/c11" --out "$work/b2.nvra"
run "single, note model, 60 s" --single --in "$work/single-60s.wav" --note-model "$kit/notes" --out "$work/c.nvra"
run "single, note model, 10 min" --single --in "$work/single-10min.wav" --note-model "$kit/notes" --out "$work/d.nvra"
run "song, C11, 4 min" --in "$work/song-4min.wav" --stem-model "$kit/stems.onnx" --note-model "$kit/c11" \
  --stems-dir "$work/stems" --out "$work/e.nvra"
