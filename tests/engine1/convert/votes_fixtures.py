"""Forests, heads and selectors.bin tables for the pulse, restore and octave-vote tests.

Each directory holds one variant of the decision data:
  neutral/   the kit's own neutral files
  clean/     frozen-pulse: 1 for a duration (row value 0) <= 0.08 s, else 0
  delete/    pulseall and guard give back row values 0 and 1 (lookup on a
             fixed set of scores); chords.tree maps the deleted note's
             duration (restore value 2) to a restore score
  literal12/ literal heads bias (0, 3, 0, 0, 0): +12 where it can be taken
  drift12/   drift heads bias (5, 0, 0, 0, 0): P0 = 0.97, so -12; no selectors.bin
  vote/      drift heads as drift12 plus neutral prototype tables (the vote rejects)
  vote-accept/ the same with every target -1 (the vote accepts)
  ranked/    prototype tables where model 3's prototype 20 row is all ones and
             prototype 3's row NaN
  rebal/     rebal.tree a constant 0.1 (votes); rebal-low/ 0.0999 (does not)
"""
import pathlib
import sys

import numpy as np

import formats as f
import kit_engine1_convert as convert
import kit_engine1_convert_votes as votes

SCORES = [-1.0, -0.31, -0.3, -0.29, 0.0, 0.1, 0.3, 0.34, 0.35, 0.36, 0.44, 0.45, 0.5, 0.8, 0.9, 1.0]
# Deleted note duration -> restore score.
RESTORES = [(0.0, 0.0), (0.1, 0.6), (0.2, 0.5999), (0.3, 0.0), (0.4, 1.0)]


def lookup_tree(feature, pairs):
    """One tree: x[feature] near key i gives value i (thresholds half way between keys)."""
    pairs = sorted(pairs)
    nodes = []
    for i in range(len(pairs) - 1):
        threshold = (pairs[i][0] + pairs[i + 1][0]) / 2
        here = len(nodes)
        # left: a leaf right after; right: the next test after that leaf
        nodes.append(f.node(feature, here + 1, here + 2, 1, threshold, [0.0]))
        nodes.append(f.leaf([pairs[i][1]]))
    nodes.append(f.leaf([pairs[-1][1]]))
    return nodes


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)

    neutral = out / "neutral"
    convert.write_neutral(neutral)
    votes.write_neutral(neutral)

    clean = out / "clean"
    clean.mkdir(exist_ok=True)
    votes.write_forest(clean, "frozen-pulse", votes.PULSE_WIDTH, trees=[f.stump(0, 0.08, [1.0], [0.0])])
    votes.write_forest(clean, "pulseall", votes.PULSE_WIDTH)
    votes.write_forest(clean, "guard", votes.PULSE_WIDTH)
    votes.write_forest(clean, "chords", votes.RESTORE_WIDTH)

    delete = out / "delete"
    delete.mkdir(exist_ok=True)
    identity = [(s, s) for s in SCORES]
    votes.write_forest(delete, "pulseall", votes.PULSE_WIDTH, trees=[lookup_tree(0, identity)])
    votes.write_forest(delete, "guard", votes.PULSE_WIDTH, trees=[lookup_tree(1, identity)])
    votes.write_forest(delete, "chords", votes.RESTORE_WIDTH, trees=[lookup_tree(2, RESTORES)])

    literal = out / "literal12"
    literal.mkdir(exist_ok=True)
    votes.write_heads(literal, "literal", votes.LITERAL_WIDTH, biases=[[0.0, 3.0, 0, 0, 0]] * 3)

    drift = out / "drift12"
    drift.mkdir(exist_ok=True)
    votes.write_heads(drift, "drift", votes.DRIFT_WIDTH, biases=[[5.0, 0, 0, 0, 0]] * 3)

    vote = out / "vote"
    vote.mkdir(exist_ok=True)
    votes.write_heads(vote, "drift", votes.DRIFT_WIDTH, biases=[[5.0, 0, 0, 0, 0]] * 3)
    votes.write_prototypes(vote)

    accept = out / "vote-accept"
    accept.mkdir(exist_ok=True)
    votes.write_heads(accept, "drift", votes.DRIFT_WIDTH, biases=[[5.0, 0, 0, 0, 0]] * 3)
    votes.write_prototypes(accept, targets=np.full((votes.PROTOTYPES, 3), -1.0))

    ranked = out / "ranked"
    ranked.mkdir(exist_ok=True)
    rows = np.zeros((votes.PROTOTYPES, 256))
    rows[20, :] = 1.0
    rows[3, :] = np.nan
    votes.write_prototypes(ranked, rows=[None, None, None, rows])

    for name, value in (("rebal", 0.1), ("rebal-low", 0.0999)):
        d = out / name
        d.mkdir(exist_ok=True)
        votes.write_forest(d, "rebal", votes.REBALANCE_WIDTH, value=value)


if __name__ == "__main__":
    main()
