"""Tree files for the forest tests: good ones to predict with and broken ones to refuse."""
import pathlib
import struct
import sys

import formats as f

NAN = float("nan")
INF = float("inf")


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)

    def tree(name, *args, **kw):
        f.write_tree_file(out / name, *args, **kw)

    def raw(name, data):
        (out / name).write_bytes(data)

    stump = f.stump(0, 0.1, [1.0], [2.0])
    # Good files.
    tree("constant.tree", 1, 3, 1, 0.5, [f.constant_tree([2.0])])
    tree("constant3.tree", 0, 2, 3, 1.0, [f.constant_tree([1.0, 2.0, 3.0])])
    tree("average.tree", 0, 1, 1, 1.0, [f.constant_tree([2.0]), f.constant_tree([4.0])])
    tree("stump0.tree", 0, 1, 1, 0.0, [stump])
    tree("stump1.tree", 1, 1, 1, 0.0, [stump])
    tree("missing_left.tree", 1, 2, 1, 0.0, [f.stump(1, 0.0, [1.0], [2.0], missing_left=1)])
    tree("missing_right.tree", 1, 2, 1, 0.0, [f.stump(1, 0.0, [1.0], [2.0], missing_left=0)])
    tree("logistic.tree", 2, 1, 1, 0.0, [f.constant_tree([0.0])])
    tree("logistic_stump.tree", 2, 1, 1, 0.5, [f.stump(0, 0.0, [-2.5], [1.5])])
    tree("summed.tree", 1, 2, 1, 0.25,
         [f.stump(0, 1.0, [1.0], [10.0]), f.stump(1, -1.0, [100.0], [1000.0]), f.constant_tree([0.5])])
    # Two levels, children far from the parent, an infinite threshold, garbage
    # in a leaf's unchecked fields, values on internal nodes (unused).
    deep = [
        f.node(0, 2, 1, 0, 0.0, [9.0, 9.0]),           # x0 <= 0 -> node 2 else node 1
        f.node(1, 3, 4, 1, -INF, [9.0, 9.0]),          # x1 <= -inf: never for finite x1
        (f.LEAF, 99, 7, 5, NAN, [1.0, -1.0]),          # leaf: fields unchecked
        f.leaf([2.0, -2.0]),
        f.leaf([3.0, -3.0]),
    ]
    tree("deep.tree", 0, 2, 2, 0.0, [deep])
    # Every header count at its largest allowed value.
    tree("width4096.tree", 1, 4096, 1, 0.0, [f.stump(4095, 0.0, [1.0], [2.0])])
    tree("outputs32.tree", 0, 1, 32, 0.0, [f.constant_tree([float(j) for j in range(32)])])
    tree("trees8192.tree", 1, 1, 1, 0.0, [f.constant_tree([0.5])] * 8192)

    # Broken files.
    good_header = dict(kind=1, input_width=2, outputs=1, base=0.0)

    def bad(name, trees=None, **kw):
        args = dict(good_header)
        args.update({k: kw.pop(k) for k in list(kw) if k in args})
        tree(name, args["kind"], args["input_width"], args["outputs"], args["base"],
             trees if trees is not None else [stump], **kw)

    raw("empty.tree", b"")
    raw("short_magic.tree", b"VUZIR")
    bad("magic.tree", magic=b"VUZIRUD2")
    raw("short_header.tree", f.tree_bytes(1, 2, 1, 0.0, [stump])[:27])
    bad("kind3.tree", kind=3)
    bad("width0.tree", input_width=0)
    bad("width4097.tree", input_width=4097)
    bad("outputs0.tree", outputs=0, trees=[f.constant_tree([])])
    bad("outputs33.tree", kind=0, outputs=33, trees=[f.constant_tree([0.0] * 33)])
    bad("kind1_outputs2.tree", kind=1, outputs=2, trees=[f.constant_tree([0.0, 0.0])])
    bad("kind2_outputs2.tree", kind=2, outputs=2, trees=[f.constant_tree([0.0, 0.0])])
    bad("trees0.tree", trees=[])
    bad("trees8193.tree", tree_count=8193)
    bad("base_nan.tree", base=NAN)
    bad("base_inf.tree", base=-INF)
    bad("nodes0.tree", trees=[[]])
    bad("feature_width.tree", trees=[f.stump(2, 0.0, [1.0], [2.0])])
    bad("feature_minus2.tree", trees=[f.stump(-2, 0.0, [1.0], [2.0])])
    bad("left_self.tree", trees=[[f.node(0, 0, 1, 0, 0.0, [0.0]), f.leaf([1.0])]])
    bad("right_self.tree", trees=[[f.node(0, 1, 0, 0, 0.0, [0.0]), f.leaf([1.0])]])
    bad("left_beyond.tree", trees=[[f.node(0, 2, 1, 0, 0.0, [0.0]), f.leaf([1.0])]])
    bad("right_beyond.tree", trees=[[f.node(0, 1, 2, 0, 0.0, [0.0]), f.leaf([1.0])]])
    bad("back_edge.tree", trees=[[f.node(0, 1, 2, 0, 0.0, [0.0]), f.node(1, 0, 2, 0, 0.0, [0.0]),
                                  f.leaf([1.0])]])
    bad("missing2.tree", trees=[f.stump(0, 0.0, [1.0], [2.0], missing_left=2)])
    bad("threshold_nan.tree", trees=[f.stump(0, NAN, [1.0], [2.0])])
    bad("leaf_nan.tree", trees=[f.stump(0, 0.0, [1.0], [NAN])])
    bad("internal_inf.tree", trees=[f.stump(0, 0.0, [1.0], [2.0], root_values=[INF])])
    bad("trailing.tree", trailing=b"\0")
    bad("second_tree_short.tree", trees=[stump, stump], tree_count=3)
    raw("values_short.tree", f.tree_bytes(1, 2, 1, 0.0, [stump])[:-4])
    # A node count past the 128 MiB cap, the file padded (sparsely) to hold
    # it; and a second tree whose size wraps to almost nothing in 32 bits.
    cap_nodes = 134217728 // 32 + 1
    over = f.tree_bytes(1, 2, 1, 0.0, [], tree_count=1) + struct.pack("<I", cap_nodes)
    with open(out / "over_cap.tree", "wb") as fh:
        fh.write(over)
        fh.truncate(len(over) + cap_nodes * 32)
    wrap = f.tree_bytes(0, 2, 32, 0.0, [f.constant_tree([0.0] * 32)], tree_count=2)
    raw("wrap32.tree", wrap + struct.pack("<I", (1 << 32) // 280 + 1))

if __name__ == "__main__":
    main()
