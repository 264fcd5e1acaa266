"""Writers of the system's own formats, for the kit and for test fixtures.

- Tree files ("VUZIRUD1"): write_tree_file(path, kind, input_width, outputs, base, trees).
  Writes exactly what it is given, so fixtures can hold faults on purpose.
- selectors.bin: write_selectors(path, slices) makes a full-length sparse file with the
  chosen slices filled; patch_selectors(path, slices) fills slices of the file in place
  (making it first when it is missing), so each kit module writes only its own slices.
- Head models: write_head(path, weights, bias) writes an ONNX model "x" [rows, width] ->
  "y" = x . W + b.

The tree writer needs only the standard library; numpy and onnx are imported by the
head writer when it runs.
"""
import os
import struct

TREE_MAGIC = b"VUZIRUD1"
LEAF = -1

# selectors.bin: the file ends with the last slice.
SELECTORS_SIZE = 47055499

# Head banks: (first slice offset, slice bytes); head k's means lie at
# first + 2nk, its scales at first + n + 2nk.
BANKS = {
    "shuffle": (47029163, 756),
    "guard": (47035211, 372),
    "replace": (47038187, 300),
    "both": (47040587, 1108),
}
# Conversion's candidate heads h = 0, 1, 2: means at first + 2016 h, scales 1008 further.
CANDIDATE_FIRST = 47049451
CANDIDATE_BYTES = 1008
# Prototype tables: (offset, bytes).
PROTOTYPE_FLAGS = (46989824, 4371)
PROTOTYPE_TARGETS = (46994195, 34968)


def prototype_slices(model):
    """(offset, bytes) of means, scales, rows, projection and projected rows of model 0..3."""
    width = 256 if model == 3 else 1152
    starts = [0, 14448000, 28896000, 43344000]
    offset = starts[model]
    out = []
    for count in (width, width, 1457 * width, width * 48, 1457 * 48):
        out.append((offset, count * 8))
        offset += count * 8
    return out


def bank_slices(bank, k):
    """(means offset, scales offset, bytes) of head k of a bank."""
    first, n = BANKS[bank]
    return first + 2 * n * k, first + n + 2 * n * k, n


def candidate_slices(h):
    """(means offset, scales offset, bytes) of conversion's candidate head h."""
    means = CANDIDATE_FIRST + 2 * CANDIDATE_BYTES * h
    return means, means + CANDIDATE_BYTES, CANDIDATE_BYTES


# ---- tree files ------------------------------------------------------------

def node(feature, left, right, missing_left, threshold, values):
    return (feature, left, right, missing_left, threshold, list(values))


def leaf(values, threshold=0.0):
    """A leaf node; the child fields are written as 0."""
    return node(LEAF, 0, 0, 0, threshold, values)


def constant_tree(values):
    """A tree whose root is a leaf: the same values for every input."""
    return [leaf(values)]


def stump(feature, threshold, left_values, right_values, missing_left=1, root_values=None):
    """x[feature] <= threshold goes to node 1 (left_values), else node 2 (right_values)."""
    width = len(left_values)
    root = node(feature, 1, 2, missing_left, threshold, root_values or [0.0] * width)
    return [root, leaf(left_values), leaf(right_values)]


def tree_bytes(kind, input_width, outputs, base, trees, magic=TREE_MAGIC, tree_count=None,
               trailing=b""):
    """The file's bytes. Nothing is checked; tree_count defaults to len(trees)."""
    out = bytearray(magic)
    out += struct.pack("<IIII", kind, input_width, outputs,
                       len(trees) if tree_count is None else tree_count)
    out += struct.pack("<d", base)
    for nodes in trees:
        out += struct.pack("<I", len(nodes))
        for feature, left, right, missing_left, threshold, values in nodes:
            out += struct.pack("<iIIId", feature, left, right, missing_left, threshold)
            out += struct.pack("<%dd" % len(values), *values)
    out += trailing
    return bytes(out)


def write_tree_file(path, kind, input_width, outputs, base, trees, **options):
    with open(path, "wb") as f:
        f.write(tree_bytes(kind, input_width, outputs, base, trees, **options))


# ---- selectors.bin ---------------------------------------------------------

def _slice_bytes(data, dtype):
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    import numpy as np
    return np.asarray(data, dtype=dtype).astype("<" + np.dtype(dtype).str[1:]).tobytes()


def write_selectors(path, slices, size=SELECTORS_SIZE):
    """slices: iterable of (offset, data[, dtype]) with data as bytes or numbers
    (dtype defaults to float32). The rest of the file reads as zeros."""
    with open(path, "wb") as f:
        f.truncate(size)
        for entry in slices:
            offset, data = entry[0], entry[1]
            dtype = entry[2] if len(entry) > 2 else "float32"
            raw = _slice_bytes(data, dtype)
            if offset + len(raw) > size:
                raise ValueError("slice beyond the end of selectors.bin")
            f.seek(offset)
            f.write(raw)


def patch_selectors(path, slices, size=SELECTORS_SIZE):
    """Like write_selectors, but keeps the slices already in the file."""
    if not os.path.exists(path) or os.path.getsize(path) != size:
        write_selectors(path, [], size)
    with open(path, "r+b") as f:
        for entry in slices:
            offset, data = entry[0], entry[1]
            dtype = entry[2] if len(entry) > 2 else "float32"
            raw = _slice_bytes(data, dtype)
            if offset + len(raw) > size:
                raise ValueError("slice beyond the end of selectors.bin")
            f.seek(offset)
            f.write(raw)


def bank_normalisation(bank, k, means, scales):
    """The two slices of head k of a bank, for write_selectors."""
    mean_at, scale_at, n = bank_slices(bank, k)
    if len(means) * 4 != n or len(scales) * 4 != n:
        raise ValueError("bank slice width")
    return [(mean_at, means), (scale_at, scales)]


# ---- head models -----------------------------------------------------------

def head_graph(weights, bias, out_type=None):
    """Nodes, inputs, outputs and initialisers of y = x . W + b."""
    import numpy as np
    from onnx import TensorProto, helper
    import onnxkit

    w = np.asarray(weights, dtype=np.float32)
    b = np.asarray(bias, dtype=np.float32).reshape(-1)
    width, outs = w.shape
    if b.shape[0] != outs:
        raise ValueError("bias length")
    nodes = [helper.make_node("MatMul", ["x", "W"], ["xw"]),
             helper.make_node("Add", ["xw", "b"], ["y" if out_type is None else "yf"])]
    elem = TensorProto.FLOAT
    if out_type is not None:
        nodes.append(helper.make_node("Cast", ["yf"], ["y"], to=out_type))
        elem = out_type
    inputs = [onnxkit.value("x", ["rows", width])]
    outputs = [onnxkit.value("y", ["rows", outs], elem)]
    inits = [onnxkit.tensor("W", w), onnxkit.tensor("b", b)]
    return nodes, inputs, outputs, inits


def write_head(path, weights, bias):
    """A head model: float32 "x" [rows, width] -> "y" [rows, outputs] = x . W + b."""
    import onnxkit
    nodes, inputs, outputs, inits = head_graph(weights, bias)
    onnxkit.save(path, nodes, inputs, outputs, inits, name="head")


def write_bank(directory, bank, weights, biases):
    """Heads bank-0 .. bank-3 in directory (four weight matrices and biases)."""
    for k in range(4):
        write_head(os.path.join(str(directory), "%s-%d.onnx" % (bank, k)), weights[k], biases[k])
