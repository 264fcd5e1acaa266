"""Writes small WAV files of every accepted format as fuzz seeds."""
import os
import struct
import sys


def chunk(cid, data):
    out = cid + struct.pack("<I", len(data)) + data
    return out + (b"\0" if len(data) % 2 else b"")


def fmt(tag, channels, rate, bits):
    return struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)


def extensible(sub, channels, rate, bits):
    guid = struct.pack("<H", sub) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return fmt(0xFFFE, channels, rate, bits) + struct.pack("<HHI", 22, bits, 3) + guid


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    pcm16 = struct.pack("<8h", -32768, 32767, 1, -1, 1000, -1000, 0, 5)
    pcm24 = b"".join(struct.pack("<i", v)[:3] for v in (-8388608, 8388607, 1, -1, 4194304, 0))
    seeds = {
        "pcm16_stereo": riff(chunk(b"fmt ", fmt(1, 2, 44100, 16)), chunk(b"data", pcm16)),
        "pcm24_mono": riff(chunk(b"fmt ", fmt(1, 1, 48000, 24)), chunk(b"data", pcm24)),
        "pcm32": riff(chunk(b"fmt ", fmt(1, 2, 8000, 32)), chunk(b"data", struct.pack("<4i", -2**31, 2**31 - 1, 7, -7))),
        "float32": riff(chunk(b"fmt ", fmt(3, 2, 96000, 32)), chunk(b"data", struct.pack("<4f", 0.5, -0.25, 1.5, -2.0))),
        "float64": riff(chunk(b"fmt ", fmt(3, 1, 22050, 64)), chunk(b"data", struct.pack("<3d", 0.1, -1.0, 3.0))),
        "extensible_pcm24": riff(chunk(b"fmt ", extensible(1, 2, 48000, 24)), chunk(b"data", pcm24)),
        "odd_chunk_first": riff(chunk(b"fmt ", fmt(1, 1, 44100, 16)), chunk(b"LIST", b"abc"), chunk(b"data", pcm16)),
        "data_first": riff(chunk(b"data", pcm16), chunk(b"fmt ", fmt(1, 2, 44100, 16))),
        "float32_written": riff(chunk(b"fmt ", fmt(3, 1, 44100, 32) + b"\0\0"), chunk(b"fact", struct.pack("<I", 2)),
                                chunk(b"data", struct.pack("<2f", 0.125, -0.5))),
    }
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
