"""Decision data for the pulse and octave-vote benchmark: the kit's neutral
files, except that "pulseall" marks every note, so the deletion takes the
whole top third and the chord restore scores each of them."""
import pathlib
import sys

import kit_engine1_convert as convert
import kit_engine1_convert_votes as votes


def main():
    out = pathlib.Path(sys.argv[1])
    convert.write_neutral(out)
    votes.write_neutral(out)
    votes.write_forest(out, "pulseall", votes.PULSE_WIDTH, value=1.0)


if __name__ == "__main__":
    main()
