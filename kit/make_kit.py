"""Writes the model kit: every model file and directory the worker loads.

Usage: make_kit.py OUTDIR. Each module kit_*.py beside this file has a
generate(out_dir) function; they run in name order. Deterministic.
"""
import importlib
import pathlib
import sys


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    for module in sorted(here.glob("kit_*.py")):
        importlib.import_module(module.stem).generate(out)


if __name__ == "__main__":
    main()
