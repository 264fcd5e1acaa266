"""Note-model directories for the tests, written into OUTDIR/<case>/.

The probe models make the window arithmetic visible: the frontend's value at
frame t is the window's sample 256 t on channel 0 (so a ramp input tells which
input sample a row came from), bin b on channel 1 and c on channels c >= 2;
notes.onnx gives note[t, k] = feature[t, k, 0] and onset[t, k] = feature[t, k, 1]
= k. The other cases break one rule each.
"""
import os
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper

import onnxkit

WINDOW = 43844
FRAMES = 172
BINS = 264
CHANNELS = 8
KEYS = 88
FEATURES = [1, FRAMES, BINS, CHANNELS]
POSTERIOR = [1, FRAMES, KEYS]
OPERATING = '{"onset_threshold": 0.25, "frame_threshold": 0.5, "min_frames": 4, "energy_tolerance": 7}\n'

c = onnxkit.tensor
node = helper.make_node


def failure_nodes(source, index, out):
    """out = 0 * table[source[index]] on a two-entry table: the run fails
    (index out of bounds) when that value is 2 or more."""
    return [
        node("Gather", [source, index], [out + "_v"], axis=0),
        node("Cast", [out + "_v"], [out + "_i"], to=TensorProto.INT64),
        node("Gather", [out + "_table", out + "_i"], [out + "_g"], axis=0),
        node("Mul", [out + "_g", out + "_zero"], [out]),
    ], [c(out + "_table", np.array([1.0, 1.0], np.float32)),
        c(out + "_zero", np.array(0.0, np.float32))]


def probe_frontend(path, frames=FRAMES, input_shape=(1, WINDOW), fail=False,
                   extra_input=False, extra_output=False, sequence=False, out_type=None):
    mask = np.zeros((BINS, CHANNELS), np.float32)
    mask[:, 0] = 1.0
    const = np.zeros((BINS, CHANNELS), np.float32)
    const[:, 1] = np.arange(BINS)
    for ch in range(2, CHANNELS):
        const[:, ch] = ch
    nodes = [
        node("Reshape", ["audio", "flat_shape"], ["flat"]),
        node("Gather", ["flat", "taps"], ["tapped"], axis=0),
        node("Reshape", ["tapped", "column"], ["col"]),
        node("Mul", ["col", "mask"], ["masked"]),
        node("Add", ["masked", "const"], ["features"]),
    ]
    inits = [
        c("flat_shape", np.array([-1], np.int64)),
        c("taps", np.arange(frames, dtype=np.int64) * 256),
        c("column", np.array([1, frames, 1, 1], np.int64)),
        c("mask", mask),
        c("const", const),
    ]
    if fail:
        extra, extra_inits = failure_nodes("flat", "trigger", "boom")
        nodes[-1] = node("Add", ["masked", "const"], ["clean"])
        nodes += extra + [node("Add", ["clean", "boom"], ["features"])]
        inits += extra_inits + [c("trigger", np.array(3840, np.int64))]
    inputs = [onnxkit.value("audio", list(input_shape))]
    if sequence:
        inputs = [helper.make_tensor_sequence_value_info("audios", TensorProto.FLOAT, list(input_shape))]
        nodes.insert(0, node("SequenceAt", ["audios", "first_item"], ["audio"]))
        inits.append(c("first_item", np.array(0, np.int64)))
    out_elem = TensorProto.FLOAT
    if out_type is not None:
        out_elem = out_type
        nodes[-1].output[0] = "float_features"
        nodes.append(node("Cast", ["float_features"], ["features"], to=out_type))
    outputs = [onnxkit.value("features", [1, frames, BINS, CHANNELS], out_elem)]
    if extra_input:
        inputs.append(onnxkit.value("gain", [1]))
        nodes[-1].output[0] = "unbiased"
        nodes += [node("Mul", ["gain", "nothing"], ["bias"]),
                  node("Add", ["unbiased", "bias"], ["features"])]
        inits.append(c("nothing", np.array(0.0, np.float32)))
    elif extra_output:
        nodes.append(node("Identity", ["features"], ["copy"]))
        outputs.append(onnxkit.value("copy", [1, frames, BINS, CHANNELS]))
    onnxkit.save(path, nodes, inputs, outputs, inits, name="probe_frontend")


def probe_notes(path, input_shape=FEATURES, names=("onset", "note", "extra"), keys=KEYS,
                fail=False, extra_input=False, note_type=None):
    nodes = [
        node("Slice", ["features", "starts", "ends", "axes"], ["window"]),  # [1, 172, keys, 2]
        node("Split", ["window", "two"], ["ch0", "ch1"], axis=3),
        node("Reshape", ["ch0", "out_shape"], ["note_v"]),
        node("Reshape", ["ch1", "out_shape"], ["onset_v"]),
    ]
    inits = [
        c("starts", np.array([0, 0], np.int64)),
        c("ends", np.array([keys, 2], np.int64)),
        c("axes", np.array([2, 3], np.int64)),
        c("two", np.array([1, 1], np.int64)),
        c("out_shape", np.array([1, FRAMES, keys], np.int64)),
    ]
    if fail:
        extra, extra_inits = failure_nodes("flat", "trigger", "boom")
        nodes += [node("Reshape", ["features", "flat_shape"], ["flat"])] + extra
        nodes[2] = node("Reshape", ["ch0", "out_shape"], ["note_clean"])
        nodes.append(node("Add", ["note_clean", "boom"], ["note_v"]))
        # Frame 15, bin 0, channel 0: the window's sample 3840.
        inits += extra_inits + [c("flat_shape", np.array([-1], np.int64)),
                                c("trigger", np.array(15 * BINS * CHANNELS, np.int64))]
    inputs = [onnxkit.value("features", list(input_shape))]
    if extra_input:
        inputs.append(onnxkit.value("gain", [1]))
        nodes[0].input[0] = "biased"
        nodes = [node("Mul", ["gain", "nothing"], ["bias"]),
                 node("Add", ["features", "bias"], ["biased"])] + nodes
        inits.append(c("nothing", np.array(0.0, np.float32)))
    outputs = []
    for name in names:
        source = "onset_v" if name in ("onset", "onsets") else "note_v"
        if name == "note" and note_type is not None:
            nodes.append(node("Cast", [source], [name], to=note_type))
            outputs.append(onnxkit.value(name, [1, FRAMES, keys], note_type))
            continue
        nodes.append(node("Identity", [source], [name]))
        outputs.append(onnxkit.value(name, [1, FRAMES, keys]))
    onnxkit.save(path, nodes, inputs, outputs, inits, name="probe_notes")


def case(root, name, operating=OPERATING):
    d = root / name
    d.mkdir(parents=True, exist_ok=True)
    if operating is not None:
        (d / "operating.json").write_text(operating)
    return d


def main():
    root = pathlib.Path(sys.argv[1])

    d = case(root, "probe")
    probe_frontend(d / "frontend.onnx")
    probe_notes(d / "notes.onnx")

    # A frontend reached through a symbolic link still counts as a file.
    d = case(root, "linked")
    probe_frontend(d / "real_frontend.onnx")
    if not (d / "frontend.onnx").exists():
        os.symlink("real_frontend.onnx", d / "frontend.onnx")
    probe_notes(d / "notes.onnx")

    d = case(root, "no_operating", operating=None)
    probe_frontend(d / "frontend.onnx")
    probe_notes(d / "notes.onnx")

    d = case(root, "no_frontend")
    probe_notes(d / "notes.onnx")

    d = case(root, "no_notes")
    probe_frontend(d / "frontend.onnx")

    # Only "operating.json": the frontend is named first.
    case(root, "only_operating")

    # Both sessions load before either shape is checked, and the frontend's
    # shape is checked before the notes model's.
    d = case(root, "short_frontend_corrupt_notes")
    probe_frontend(d / "frontend.onnx", input_shape=(1, WINDOW - 1))
    (d / "notes.onnx").write_bytes(b"not an onnx model\n")

    d = case(root, "both_shapes_bad")
    probe_frontend(d / "frontend.onnx", input_shape=(1, WINDOW - 1))
    probe_notes(d / "notes.onnx", input_shape=[1, FRAMES, BINS, 7])

    d = case(root, "frontend_is_dir")
    (d / "frontend.onnx").mkdir(exist_ok=True)
    probe_notes(d / "notes.onnx")

    d = case(root, "corrupt_notes")
    probe_frontend(d / "frontend.onnx")
    (d / "notes.onnx").write_bytes(b"not an onnx model\n")

    for name, kwargs in [("frontend_short", dict(input_shape=(1, WINDOW - 1))),
                         ("frontend_dynamic", dict(input_shape=("batch", WINDOW))),
                         ("frontend_flat", dict(input_shape=(WINDOW,))),
                         ("frontend_two_inputs", dict(extra_input=True)),
                         ("frontend_two_outputs", dict(extra_output=True)),
                         ("frontend_sequence", dict(sequence=True))]:
        d = case(root, name)
        probe_frontend(d / "frontend.onnx", **kwargs)
        probe_notes(d / "notes.onnx")

    for name, kwargs in [("notes_channels", dict(input_shape=[1, FRAMES, BINS, 7])),
                         ("notes_dynamic", dict(input_shape=[1, "frames", BINS, CHANNELS])),
                         ("notes_two_inputs", dict(extra_input=True)),
                         ("notes_no_onset", dict(names=("note", "onsets"))),
                         ("notes_no_note", dict(names=("notes", "onset"))),
                         ("notes_exact", dict(names=("note", "onset"))),
                         ("notes_short_keys", dict(keys=87))]:
        d = case(root, name)
        probe_frontend(d / "frontend.onnx")
        probe_notes(d / "notes.onnx", **kwargs)

    # The frontend declares [1, 43844] but gives 171 frames; notes still loads.
    d = case(root, "frontend_frames")
    probe_frontend(d / "frontend.onnx", frames=FRAMES - 1)
    probe_notes(d / "notes.onnx")

    # Outputs of another element type than float32 are refused when run.
    d = case(root, "frontend_bytes")
    probe_frontend(d / "frontend.onnx", out_type=TensorProto.UINT8)
    probe_notes(d / "notes.onnx")

    d = case(root, "notes_bytes")
    probe_frontend(d / "frontend.onnx")
    probe_notes(d / "notes.onnx", note_type=TensorProto.UINT8)

    # Runs that fail when the window's sample 3840 is 2 or more.
    d = case(root, "frontend_fails")
    probe_frontend(d / "frontend.onnx", fail=True)
    probe_notes(d / "notes.onnx")

    d = case(root, "notes_fails")
    probe_frontend(d / "frontend.onnx")
    probe_notes(d / "notes.onnx", fail=True)


if __name__ == "__main__":
    main()
