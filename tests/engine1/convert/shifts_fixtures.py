"""Fixtures for the base and home shift tests.

time-X/frozen-reg.tree: register forests on feature 29 of the 220 register
features, the mean of embedding column 1, which the kit's "hidden" output
fills with the site's frame in its tile: the mean onset frame of the notes.
Each forest confirms +12 ((0.2, 0.8, 0, 0, 0)) outside its failing frame
ranges and does not ((0.8, 0.2, 0, 0, 0)) inside them, so a test steers each
register test by where its notes lie in time, and the re-analyses (which
shorten the audio to 0.89 and 0.79 of its length) by the same lever.
"""
import pathlib
import sys

import formats as f

PASS = [0.2, 0.8, 0.0, 0.0, 0.0]
FAIL = [0.8, 0.2, 0.0, 0.0, 0.0]
MEAN_FRAME = 29

# name -> failing (low, high] ranges of the mean onset frame
BANDS = {
    "none": [],
    "upper-plus4": [(200, 265), (330, 400)],
    "upper": [(330, 400)],
    "upper-plus2": [(265, 400)],
    "first": [(100, 200)],
    "early-upper": [(200, 260)],
    "seven-first": [(100, 140)],
}


def band_tree(bands):
    """A chain of stumps: x <= c0, c0 < x <= c1, ... each to its own leaf."""
    cuts, outcomes = [], []
    for low, high in bands:
        cuts += [low, high]
        outcomes += [PASS, FAIL]
    outcomes.append(PASS)
    nodes = []
    for i, cut in enumerate(cuts):
        nodes.append(f.node(MEAN_FRAME, 2 * i + 1, 2 * i + 2, 1, float(cut), [0.0] * 5))
        nodes.append(f.leaf(outcomes[i]))
    nodes.append(f.leaf(outcomes[-1]))
    return nodes


def write_register_bands(directory, bands):
    directory.mkdir(parents=True, exist_ok=True)
    f.write_tree_file(directory / "frozen-reg.tree", 0, 220, 5, 0.0, [band_tree(bands)])


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, bands in BANDS.items():
        write_register_bands(out / ("time-" + name), bands)


if __name__ == "__main__":
    main()
