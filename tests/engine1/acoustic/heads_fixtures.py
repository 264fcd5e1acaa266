"""Head models and a selectors.bin for the head and selector tests.

Bank heads k = 0..3 of "shuffle" (189 -> 10, divide) and "guard" (93 -> 5,
multiply) compute y[o] = (k + 1) * x[o] + (k + 0.1 o), so a test can predict
them exactly; "replace" (75 -> 2) exists for width errors.
"""
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper

import formats as f
import onnxkit


def selection_head(width, outputs, k):
    w = np.zeros((width, outputs), dtype=np.float32)
    for o in range(outputs):
        w[o, o] = k + 1
    b = np.array([k + 0.1 * o for o in range(outputs)], dtype=np.float32)
    return w, b


def bank_values(bank, k):
    """Means and scales of head k, as written."""
    n = f.BANKS[bank][1] // 4
    i = np.arange(n, dtype=np.float32)
    means = (0.5 * i - 3.0 + k).astype(np.float32)
    scales = (0.25 + 0.01 * i + 0.5 * k).astype(np.float32)
    return means, scales


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)

    slices = []
    for bank in ("shuffle", "guard", "replace"):
        for k in range(4):
            means, scales = bank_values(bank, k)
            slices += f.bank_normalisation(bank, k, means, scales)
    # Values at both ends of the file and in the typed prototype tables.
    slices.append((0, np.arange(1152, dtype=np.float64) * 0.5 - 7.0, "float64"))
    slices.append((f.PROTOTYPE_FLAGS[0], bytes(range(256)) * 17 + bytes(range(19))))
    last_means, last_scales, n = f.candidate_slices(2)
    slices.append((last_scales, np.arange(n // 4, dtype=np.float32) * -1.5 + 2.0))
    f.write_selectors(out / "selectors.bin", slices)

    short = out / "short"
    short.mkdir(exist_ok=True)
    f.write_selectors(short / "selectors.bin", [(0, np.ones(4, dtype=np.float32))], size=1000)

    for bank, width, outputs in (("shuffle", 189, 10), ("guard", 93, 5), ("replace", 75, 2)):
        for k in range(4):
            w, b = selection_head(width, outputs, k)
            f.write_head(out / ("%s-%d.onnx" % (bank, k)), w, b)

    w = np.array([[1, 0], [0, 1], [1, 1], [2, -1]], dtype=np.float32)
    b = np.array([0.5, -0.5], dtype=np.float32)
    f.write_head(out / "lin.onnx", w, b)

    # Odd outputs: any shape of the right count, one value more, float64, NaN.
    nodes, inputs, _, inits = f.head_graph(w, b)
    nodes[-1].output[0] = "yy"
    nodes.append(helper.make_node("Reshape", ["yy", "flat_shape"], ["y"]))
    onnxkit.save(out / "flat.onnx", nodes, inputs, [onnxkit.value("y", ["n"])],
                 inits + [onnxkit.tensor("flat_shape", np.array([-1], dtype=np.int64))])

    nodes, inputs, _, inits = f.head_graph(w, b)
    nodes[-1].output[0] = "yy"
    nodes += [helper.make_node("Reshape", ["yy", "flat_shape"], ["flat"]),
              helper.make_node("Concat", ["flat", "one"], ["y"], axis=0)]
    onnxkit.save(out / "extra.onnx", nodes, inputs, [onnxkit.value("y", ["n"])],
                 inits + [onnxkit.tensor("flat_shape", np.array([-1], dtype=np.int64)),
                          onnxkit.tensor("one", np.array([1.0], dtype=np.float32))])

    nodes, inputs, outputs, inits = f.head_graph(w, b, out_type=TensorProto.DOUBLE)
    onnxkit.save(out / "double.onnx", nodes, inputs, outputs, inits)
    # The right count of bytes: read as floats it would run past the tensor.
    nodes, inputs, outputs, inits = f.head_graph(w, b, out_type=TensorProto.UINT8)
    onnxkit.save(out / "bytes.onnx", nodes, inputs, outputs, inits)

    # No values at all: matches only an output count of 0.
    nodes, inputs, _, inits = f.head_graph(w, b)
    nodes[-1].output[0] = "yy"
    nodes.append(helper.make_node("Slice", ["yy", "zero", "zero", "one_axis"], ["y"]))
    onnxkit.save(out / "empty.onnx", nodes, inputs, [onnxkit.value("y", ["rows", 0])],
                 inits + [onnxkit.tensor("zero", np.array([0], dtype=np.int64)),
                          onnxkit.tensor("one_axis", np.array([1], dtype=np.int64))])

    f.write_head(out / "nan.onnx", w, np.array([np.nan, 0.0], dtype=np.float32))
    f.write_head(out / "inf.onnx", w * np.float32(1e38), b)


if __name__ == "__main__":
    main()
