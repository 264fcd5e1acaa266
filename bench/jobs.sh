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
def struck(seconds, rate, channels):
    # Engine 1.0 hears onsets: the same pitch walk as struck tones (four
    # partials at 1/m, 5 ms attack, 0.45 s long), as driver_bench plays it.
    y = np.zeros(int(seconds * rate))
    t = np.arange(int(0.45 * rate)) / rate
    env = np.minimum(1, t / 0.005) * np.exp(-t / 1.5) * np.minimum(1, (0.45 - t) / 0.02)
    k = 0
    while 0.5 * k + 0.45 < seconds:
        f0 = 440.0 * 2.0 ** ((48 + (k * 5) % 30 - 69) / 12.0)
        i = int(0.5 * k * rate)
        y[i:i + len(t)] += 6000 / 32768 * env * sum(np.sin(2 * np.pi * f0 * m * t) / m for m in range(1, 5))
        k += 1
    return np.stack([y] * channels, axis=1)
def write_struck(name, seconds, rate):
    path = out / name
    if path.exists():
        return
    data = (np.clip(struck(seconds, rate, 1), -1, 1) * 32767).astype('<i2')
    with wave.open(str(path), 'wb') as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate); w.writeframes(data.tobytes())
write_struck('struck-60s.wav', 60, 44100)
write_struck('struck-10min.wav', 600, 44100)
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
run "Engine 1.0, 60 s" --single --engine1 --in "$work/struck-60s.wav" --note-model "$kit/engine1" --out "$work/f.nvra"
run "Engine 1.0, 10 min" --single --engine1 --in "$work/struck-10min.wav" --note-model "$kit/engine1" --out "$work/g.nvra"
