"""Writes small valid analysis files of versions 1, 2 and 3 as fuzz seeds."""
import os
import struct
import sys

MAGIC = b"NVRAAN1\0"
KEYS = 88


def floats(n, base):
    return struct.pack("<%df" % n, *[base + i * 0.5 for i in range(n)])


def v1(frames):
    out = MAGIC + struct.pack("<Id", 1, 12.5)
    for pid, f in enumerate(frames):
        out += struct.pack("<BBfI", pid, pid == 1, -10.0 - pid, f)
        out += floats(f * KEYS, 0.0) + floats(f * KEYS, 1.0)
    return out


def c11_part(pid, silent, frames, samples):
    out = struct.pack("<BBfIq", pid, silent, -20.0, frames, samples)
    for m in range(5):
        out += floats(frames * KEYS, m)
    return out


def v2(frames):
    out = MAGIC + struct.pack("<IdB", 2, 3.0, 1)
    for pid, f in enumerate(frames):
        out += c11_part(pid, f == 0, f, f * 256)
    return out


def v3(notes, opening):
    out = MAGIC + struct.pack("<IdB", 3, 1.5, 1)
    out += c11_part(0, 1, 0, 0) + c11_part(1, 0, 1, 256) + c11_part(2, 1, 0, 0)
    out += struct.pack("<iI", -12, len(notes))
    for start, release, pitch in notes:
        out += struct.pack("<ddi", start, release, pitch)
    out += struct.pack("<Iq", opening, opening * 256 + 22528)
    for m in range(5):
        out += floats(opening * KEYS, 10.0 * m)
    return out


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    seeds = {
        "v1_empty": v1([0, 0, 0]),
        "v1_frames": v1([1, 0, 2]),
        "v2_empty": v2([0, 0, 0]),
        "v2_frames": v2([2, 1, 0]),
        "v3_no_opening": v3([], 0),
        "v3_notes": v3([(0.0, 0.5, 21), (0.25, 1.0, 108), (1.0, 1.5, 60)], 2),
    }
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
