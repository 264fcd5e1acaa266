"""Seeds for the lead fuzz target: a few chordal and melodic inputs in its
byte layout (header, then 4 bytes per note: list, start, length, pitch)."""
import os
import sys


def note(lst, start, length, pitch):
    return bytes([lst % 256, start % 256, length % 256, (pitch - 15) % 256])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = []
    # Chords every half second in home and stream 0, voted by stream 1.
    chords = bytearray([0, 0])
    for c in range(6):
        for p in (60, 64, 67, 71)[: 2 + c % 3]:
            for lst in (0, 3, 4):
                chords += note(lst, 16 * c + 4, 24, p)
    seeds.append(bytes(chords))
    # A melody with octave-up fronts and a link-only note (retrace register).
    melody = bytearray([0b0000011, 7])
    for i, p in enumerate((60, 62, 64, 65, 67, 72, 76)):
        melody += note(0, 8 * i + 4, 12, p) + note(3, 8 * i + 4, 12, p) + note(15, 8 * i + 4, 12, p + 12)
        melody += note(16, 8 * i + 4, 12, p + 12) + note(1, 8 * i + 4, 12, p + 12)
    seeds.append(bytes(melody))
    for i, s in enumerate(seeds):
        with open(os.path.join(out, "seed%d" % i), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main()
