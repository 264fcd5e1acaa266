"""Decision data for the pulse and octave-vote benchmark: the kit's neutral
files, except that "pulseall" marks every note, so the deletion takes the
whole top third and the chord restore scores each of them.

scattered/ holds the same files with a "pulseall" that marks only the notes
whose onset logit is above 2.75: the benchmark paints every third note so,
and the deletions are spread over the piece as a per-note forest spreads them."""
import pathlib
import sys

import formats as f
import kit_engine1_convert as convert
import kit_engine1_convert_votes as votes

MARKED_LOGIT = 2.75


def main():
    out = pathlib.Path(sys.argv[1])
    convert.write_neutral(out)
    votes.write_neutral(out)
    votes.write_forest(out, "pulseall", votes.PULSE_WIDTH, value=1.0)

    scattered = out / "scattered"
    scattered.mkdir()
    convert.write_neutral(scattered)
    votes.write_neutral(scattered)
    votes.write_forest(scattered, "pulseall", votes.PULSE_WIDTH,
                       trees=[f.stump(1, MARKED_LOGIT, [0.0], [1.0])])


if __name__ == "__main__":
    main()
