"""Model directories that steer each branch of the risk pass.

Every directory starts from the kit's neutral banks and changes only what
its name says. Feature 0 of both the replace and the both rows is the
candidate's duration, so "*-duration" heads score longer notes higher.
"""
import pathlib
import sys

import numpy as np

import kit_engine1_majrisk as kit


def main():
    root = pathlib.Path(sys.argv[1])

    def variant(name):
        return kit.variant(root, name)

    variant("neutral")
    kit.bank(variant("replace-0.125"), "replace", kit.output_bias("replace", [0.2, 0.2, 0.2, -0.1]))
    kit.bank(variant("replace-0.1"), "replace", kit.output_bias("replace", [0.1] * 4))
    w = np.zeros((75, 2), np.float32)
    w[0, 1] = 1.0
    kit.bank(variant("replace-duration"), "replace", kit.output_bias("replace", [0.0] * 4), [w] * 4)

    kit.bank(variant("both-accept"), "both", kit.output_bias("both", [0.2, 0.2, 0.2, -0.1]))
    w = np.zeros((277, 1), np.float32)
    w[0, 0] = 1.0
    kit.bank(variant("both-duration"), "both", kit.output_bias("both", [0.0] * 4), [w] * 4)
    for k in range(5):
        w = np.zeros((277, 1), np.float32)
        w[212 + k, 0] = 1.0
        kit.bank(variant("both-category-%d" % k), "both", kit.output_bias("both", [-0.5] * 4), [w] * 4)


if __name__ == "__main__":
    main()
