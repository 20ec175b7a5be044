"""Pipeline.explain(): golden dictionaries written from the explanation's
rules by hand, and tables of the cases where targets, modes and channel
variants change what it reports. Key order is part of the comparison."""

import gc
import sys

import pytest

import _tessalumen
from _tessalumen import Pipeline

MODES = ["reference", "compiled", "staged-fresh", "staged-reuse"]
ARRAY_TENSOR = {"role": "image", "carrier": "array", "outputs": [{"type": "return_tensor"}]}
ARRAY_IMAGE = {"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}
PATH_IMAGE = {"role": "image", "carrier": "path", "outputs": [{"type": "return_array"}]}
ARRAY_MASK = {"role": "mask", "fill": 0, "carrier": "array", "outputs": [{"type": "return_array"}]}


def ordered(value):
    """Dictionaries as lists of items, so that comparisons see insertion order."""
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


def assert_same(actual, expected):
    assert actual == expected
    assert ordered(actual) == ordered(expected)


# ---- Record builders (each writes one dictionary shape of the schema) ----


def policies(*pairs):
    return [{"name": name, "value": value} for name, value in pairs]


def step(name, category, probability, status, execution, pixel_passes, allocation, fallback, materialization,
         kernel_form, output_slot, reason, step_policies, scratch=()):
    return {
        "name": name, "category": category, "probability": probability, "status": status,
        "execution": execution, "pixel_passes": pixel_passes, "allocation": allocation, "fallback": fallback,
        "input_materialization": materialization, "kernel_form": kernel_form, "output_slot": output_slot,
        "scratch_slots": list(scratch), "selection_reason": reason, "policies": step_policies,
    }


def copy(stage, count, condition, reason):
    return {"stage": stage, "count": count, "condition": condition, "reason": reason}


def buffer(name, dtype, layout, lifecycle, condition):
    return {"name": name, "dtype": dtype, "layout": layout, "lifecycle": lifecycle, "condition": condition}


def contract():
    return {"container": "borrowed-buffer", "dtype": "uint8", "layout": "per-target",
            "channels": "per-target-channel-alternatives", "contiguous": True, "ownership": "caller"}


REUSABLE = "owned-per-run-workspace-reusable"
INPUT_BUFFER = buffer("input", "uint8", "HWC", "borrowed-for-call", "always")
WORKING_BUFFER = buffer("working-u8", "uint8", "HWC", REUSABLE, "always")
SCRATCH_BUFFER = buffer("scratch-u8", "uint8", "HWC", REUSABLE, "out-of-place-step-applied")
RETURN_COPY = copy("target-python-output", "0-or-1", "sibling-return-isolation", "transfer-or-isolate-returned-storage")
TRANSFER = copy("output-delivery", "0", "always", "transfer-owned-terminal-artifact")
ISOLATE = copy("output-delivery", "1", "always", "isolate-returned-sibling-storage")
ENCODED_OUTPUT = buffer("encoded-output", "uint8", "encoded", "owned-per-output", "always")


# ---- Golden 1: compiled crop, flip and Normalize to a tensor from an array ----

CROP_FLIP_NORMALIZE = [
    {"type": "RandomCrop", "height": 4, "width": 4, "p": 0.5},
    {"type": "HorizontalFlip", "p": 0.5},
    {"type": "Normalize", "mean": [0.5], "std": [0.25]},
]


def crop_flip_normalize_steps(gray):
    flip_fallback = "portable-scalar" if gray else "runtime-avx2-or-scalar"
    normalize_fallback = "portable-scalar" if gray else "runtime-avx2-or-scalar"
    normalize_reason = "benchmark-policy:composed-color-matrix" if gray else "semantic-legality:owned-to-owned"
    return [
        step("RandomCrop", "geometry", 0.5, "conditional", "out-of-place", 1, "workspace-u8", "portable-scalar",
             "borrowed-input", "borrowed-to-owned", "working-u8", "benchmark-policy:elide-entry-copy",
             policies(("size", "4x4"), ("origin", "uniform-inclusive"))),
        step("HorizontalFlip", "geometry", 0.5, "conditional", "in-place", 1, "none", flip_fallback,
             "previous-output", "owned-in-place", "working-u8", "semantic-legality:owned-in-place", []),
        step("Normalize", "dtype", 1.0, "always", "terminal", 1, "owned-f32-output", normalize_fallback,
             "previous-output", "owned-to-owned", "output-f32-hwc", normalize_reason,
             policies(("max-pixel-value", "255"), ("mean", "[0.5]"), ("std", "[0.25]"))),
    ]


def crop_flip_normalize_target(input_layout, terminal_layout):
    return {
        "index": 0,
        "name": "photo",
        "role": "image",
        "fill": None,
        "carrier": {"type": "array"},
        "outputs": [{
            "type": "return_tensor", "name": "t", "container": "Torch CPU Tensor", "layout": "CHW",
            "dtype": "float32", "contiguous": True, "ownership": "independent-result",
            "terminal_layout": terminal_layout, "delivery": "torch-from-numpy", "copies": [TRANSFER],
            "buffers": [buffer("terminal-raster", "float32", "CHW", "transferred-or-isolated", "always")],
        }],
        "input_dtype": "uint8",
        "input_layout": input_layout,
        "ownership": "owned-contiguous-result",
        "gil": "held-during-aggregate-array-call",
        "pixel_passes": 3,
        "copies": [
            copy("target-acquisition", "0-or-1", "non-contiguous-input", "normalize-array-into-call-owned-storage"),
            copy("native-entry", "0-or-1", "sample-dependent", "establish-owned-working-buffer"),
            RETURN_COPY,
        ],
        "buffers": [
            buffer("target-array-input", "uint8", input_layout, "borrowed-or-normalized-for-call", "always"),
            INPUT_BUFFER,
            WORKING_BUFFER,
            buffer("output-f32", "float32", "CHW", "owned-output", "Normalize-applied"),
            buffer("target-result", "float32", "per-output", "owned-per-run", "always"),
        ],
    }


def test_golden_compiled_normalize_to_tensor():
    targets = [dict(ARRAY_TENSOR, name="photo", outputs=[{"type": "return_tensor", "name": "t"}])]
    explained = Pipeline(CROP_FLIP_NORMALIZE, 5, "compiled", targets).explain()
    gray = dict(crop_flip_normalize_target("HW-or-HWC1", "single-channel-owned-layout"), channels=1,
                steps=crop_flip_normalize_steps(True), unit_specializations=["single-channel-normalize"],
                raster_elements="H*W*1")
    rgb = dict(crop_flip_normalize_target("HWC", "direct-CHW"), channels=3, steps=crop_flip_normalize_steps(False),
               unit_specializations=[], raster_elements="H*W*3")
    target = dict(crop_flip_normalize_target("HW-or-HWC", "direct-CHW"), channels=[1, 3],
                  channel_selection="validated-array-shape-before-sampling", channel_alternatives=[gray, rgb])
    expected = {
        "channel_scope": "per-target-immutable-alternatives",
        "schema_version": 5,
        "mode": "compiled",
        "sampling": "native-plan-before-execution",
        "transforms": ["RandomCrop", "HorizontalFlip", "Normalize"],
        "steps": crop_flip_normalize_steps(False),
        "fusions": ["Normalize+terminal-layout:direct-CHW"],
        "unit_specializations": [],
        "optimizations": ["input-copy-elision"],
        "passes": 3,
        "pixel_passes": 3,
        "input": contract(),
        "targets": [target],
        "fallbacks": ["portable-scalar", "runtime-avx2-or-scalar"],
        "python_boundary": {
            "crossings_per_call": 1,
            "gil": "held-during-aggregate-array-call",
            "binding_validation": "before-acquisition-and-sampling",
            "augmentation": "held",
        },
    }
    assert_same(explained, expected)


# ---- Golden 2: reference pad and never-flip over a gray file and an encoded mask ----

PAD_NEVER_FLIP = [
    {"type": "PadIfNeeded", "p": 1.0, "min_height": 8, "min_width": 8, "pad_height_divisor": None,
     "pad_width_divisor": None, "position": "center", "border_mode": "reflect101", "fill": [0]},
    {"type": "VerticalFlip", "p": 0.0},
]


def pad_never_flip_steps():
    return [
        step("PadIfNeeded", "geometry", 1.0, "always", "out-of-place", 1, "workspace-u8", "portable-scalar",
             "owned-input-copy", "owned-to-owned", "scratch-u8", "semantic-legality:owned-to-owned",
             policies(("height", "minimum-8"), ("width", "minimum-8"), ("position", "center"),
                      ("border", "reflect101"), ("fill", "[0]"))),
        step("VerticalFlip", "geometry", 0.0, "never", "skipped", 0, "none", "none", "not-required", "skipped",
             "unchanged-u8", "probability-zero", []),
    ]


def gray_file_target():
    return {
        "index": 0,
        "name": "scan",
        "role": "image",
        "fill": None,
        "carrier": {"type": "path", "mode": "gray", "formats": ["jpeg", "png"], "max_pixels": 1000000,
                    "max_encoded_bytes": None},
        "outputs": [
            {"type": "write", "format": None, "quality": 90, "compression": None, "format_inference": True,
             "name": None, "container": "pathlib.Path", "layout": "HW", "dtype": "uint8", "contiguous": True,
             "ownership": "independent-result", "terminal_layout": "semantic-HWC-raster",
             "delivery": "atomic-file-replace", "copies": [],
             "buffers": [buffer("terminal-raster", "uint8", "HW", "borrowed-during-encoding", "always"),
                         ENCODED_OUTPUT]},
            {"type": "encode", "format": "png", "compression": 6, "name": "png", "container": "bytes",
             "layout": "HW", "dtype": "uint8", "contiguous": True, "ownership": "independent-result",
             "terminal_layout": "semantic-HWC-raster", "delivery": "python-bytes",
             "copies": [copy("output-delivery", "1", "always", "copy-compressed-buffer-into-Python-bytes")],
             "buffers": [buffer("terminal-raster", "uint8", "HW", "borrowed-during-encoding", "always"),
                         ENCODED_OUTPUT]},
        ],
        "input_dtype": "uint8",
        "input_layout": "HW",
        "ownership": "owned-contiguous-result",
        "gil": "released-during-native-work",
        "pixel_passes": 1,
        "copies": [
            copy("target-acquisition", "0", "always", "read-file-directly-into-call-owned-storage"),
            copy("native-entry", "1", "always", "establish-owned-working-buffer"),
            copy("target-python-output", "0", "per-written-output", "no-Python-raster-transfer"),
            copy("target-python-output", "1", "per-encoded-output", "copy-compressed-buffer-into-Python-bytes"),
        ],
        "buffers": [
            buffer("target-encoded-input", "uint8", "encoded", "call-owned-file-read", "always"),
            buffer("target-decoded-input", "uint8", "HW", "call-owned", "always"),
            INPUT_BUFFER,
            WORKING_BUFFER,
            SCRATCH_BUFFER,
            buffer("target-result", "uint8", "per-output", "owned-per-run", "always"),
            buffer("target-encoded-output", "uint8", "encoded", "call-owned", "always"),
        ],
    }


def encoded_mask_target():
    def mask_output(kind, container, delivery, delivery_copy):
        return {"type": kind, "name": None, "container": container, "layout": "HW", "dtype": "uint8",
                "contiguous": True, "ownership": "independent-result", "terminal_layout": "semantic-HW-raster",
                "delivery": delivery, "copies": [delivery_copy],
                "buffers": [buffer("terminal-raster", "uint8", "HW", "transferred-or-isolated", "always")]}

    mask_return = copy("target-python-output", "1", "per-return-output", "isolate-returned-mask-storage")
    return {
        "index": 1,
        "name": "labels",
        "role": "mask",
        "fill": 7,
        "carrier": {"type": "encoded", "mode": "unchanged", "formats": ["png"],
                    "sample_policy": "preserve-grayscale-samples-or-palette-indices", "max_pixels": None,
                    "max_encoded_bytes": 4096},
        "outputs": [
            mask_output("return_array", "NumPy ndarray", "numpy", ISOLATE),
            mask_output("return_tensor", "Torch CPU Tensor", "torch-from-numpy", TRANSFER),
            {"type": "write", "format": "png", "quality": None, "compression": None, "format_inference": True,
             "name": None, "container": "pathlib.Path", "layout": "HW", "dtype": "uint8", "contiguous": True,
             "ownership": "independent-result", "terminal_layout": "semantic-HW-raster",
             "delivery": "atomic-file-replace", "copies": [],
             "buffers": [buffer("terminal-raster", "uint8", "HW", "borrowed-during-encoding", "always"),
                         ENCODED_OUTPUT]},
        ],
        "input_dtype": "uint8",
        "input_layout": "HW",
        "ownership": "owned-contiguous-result",
        "gil": "released-during-native-work",
        "pixel_passes": 1,
        "steps": [
            {"name": "PadIfNeeded", "classification": "geometric", "raster_policy": "shared-offsets-reflect101",
             "pixel_passes": 1, "fill": 7},
            {"name": "VerticalFlip", "classification": "geometric", "raster_policy": "shared-flip",
             "pixel_passes": 0, "fill": None},
        ],
        "copies": [
            copy("target-acquisition", "1", "always", "snapshot-compressed-input-into-call-owned-storage"),
            copy("target-native-entry", "0", "always", "adopt-call-owned-mask-storage"),
            mask_return,
            mask_return,
            copy("target-python-output", "0", "per-written-output", "no-Python-raster-transfer"),
        ],
        "buffers": [
            buffer("target-encoded-input", "uint8", "encoded", "call-owned-snapshot", "always"),
            buffer("target-decoded-input", "uint8", "HW", "call-owned", "always"),
            buffer("target-result", "uint8", "HW", "owned-per-run", "always"),
            buffer("target-encoded-output", "uint8", "encoded", "call-owned", "always"),
        ],
    }


def test_golden_reference_gray_file_and_encoded_mask():
    targets = [
        {"role": "image", "name": "scan", "carrier": "path", "decode_mode": "gray", "max_pixels": 1000000,
         "outputs": [{"type": "write", "quality": 90}, {"type": "encode", "format": "png", "name": "png"}]},
        {"role": "mask", "name": "labels", "fill": 7, "carrier": "encoded", "max_encoded_bytes": 4096,
         "outputs": [{"type": "return_array"}, {"type": "return_tensor"}, {"type": "write"}]},
    ]
    explained = Pipeline(PAD_NEVER_FLIP, 5, "reference", targets).explain()
    image = dict(gray_file_target(), channels=[1], channel_selection="decoder-mode-at-compilation",
                 channel_alternatives=[dict(gray_file_target(), channels=1, steps=pad_never_flip_steps(),
                                            unit_specializations=[], raster_elements="H*W*1")])
    expected = {
        "channel_scope": "per-target-immutable-alternatives",
        "schema_version": 5,
        "mode": "reference",
        "sampling": "native-plan-before-execution",
        "transforms": ["PadIfNeeded", "VerticalFlip"],
        "steps": pad_never_flip_steps(),
        "fusions": [],
        "unit_specializations": [],
        "optimizations": [],
        "passes": 1,
        "pixel_passes": 2,
        "input": contract(),
        "targets": [image, encoded_mask_target()],
        "fallbacks": ["portable-scalar"],
        "python_boundary": {
            "crossings_per_call": 1,
            "gil": "released-during-acquisition-augmentation-and-delivery",
            "binding_validation": "before-acquisition-and-sampling",
            "augmentation": "released",
        },
    }
    assert_same(explained, expected)


# ---- Tables of cases ----


def resize(p=1.0):
    return {"type": "Resize", "height": 8, "width": 8, "interpolation": "bilinear", "antialias": False, "p": p}


def normalize(p):
    return {"type": "Normalize", "p": p, "mean": [0.5], "std": [0.25]}


def only_output(explained, target=0):
    return explained["targets"][target]["outputs"][0]


def copies_of(entry, stage):
    return [c for c in entry["copies"] if c["stage"] == stage]


def buffer_named(entry, name):
    return next(b for b in entry["buffers"] if b["name"] == name)


@pytest.mark.parametrize(
    "mode, steps, outputs, terminal_layout, chw_copy, f32_layout, fusions",
    [
        ("compiled", [resize(), normalize(1.0)], ["return_tensor"], "direct-CHW", None, "CHW",
         ["Normalize+terminal-layout:direct-CHW"]),
        ("compiled", [resize(), normalize(0.5)], ["return_tensor"], "sample-dependent-direct-CHW-or-terminal-copy",
         copy("terminal-layout", "0-or-1", "sample-dependent", "materialize-contiguous-CHW-when-Normalize-is-skipped"),
         "CHW", ["Normalize+terminal-layout:direct-CHW"]),
        ("compiled", [resize(0.5)], ["return_tensor"], "sample-dependent-direct-CHW-or-terminal-copy",
         copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster"), None, []),
        ("compiled", [resize()], ["return_tensor"], "terminal-HWC-to-CHW-copy",
         copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster"), None, []),
        ("compiled", [resize(0.0)], ["return_tensor"], "direct-CHW",
         copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster"), None, []),
        ("compiled", [], ["return_tensor"], "direct-CHW",
         copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster"), None, []),
        ("reference", [resize(), normalize(1.0)], ["return_tensor"], "terminal-HWC-to-CHW-copy",
         copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster"), "HWC", []),
        ("staged-reuse", [resize(), normalize(0.5)], ["return_tensor"], "terminal-HWC-to-CHW-copy",
         copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster"), "HWC", []),
        ("compiled", [resize(), normalize(1.0)], ["return_tensor", "return_array"], "from-shared-HWC-raster",
         copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster"), "HWC", []),
    ],
)
def test_tensor_terminal_layouts_copies_and_fusion(mode, steps, outputs, terminal_layout, chw_copy, f32_layout,
                                                  fusions):
    target = {"role": "image", "carrier": "array", "outputs": [{"type": kind} for kind in outputs]}
    explained = Pipeline(steps, 1, mode, [target]).explain()
    entry = explained["targets"][0]
    assert only_output(explained)["terminal_layout"] == terminal_layout
    assert copies_of(entry, "terminal-layout") == ([chw_copy] if chw_copy else [])
    f32 = [b for b in entry["buffers"] if b["name"] == "output-f32"]
    assert [b["layout"] for b in f32] == ([f32_layout] if f32_layout else [])
    assert explained["fusions"] == fusions


def test_gray_tensor_targets_own_their_single_channel_layout():
    gray_file = {"role": "image", "carrier": "path", "decode_mode": "gray", "outputs": [{"type": "return_tensor"}]}
    for mode, steps, copies in [
        ("compiled", [resize(), normalize(0.5)], []),
        ("reference", [resize()], []),
        ("reference", [resize(), normalize(1.0)],
         [copy("terminal-layout", "1", "always", "materialize-contiguous-CHW-raster")]),
    ]:
        entry = Pipeline(steps, 1, mode, [gray_file]).explain()["targets"][0]
        layout = entry["outputs"][0]["terminal_layout"]
        assert copies_of(entry, "terminal-layout") == copies, (mode, steps)
        expected_layout = "terminal-HWC-to-CHW-copy" if copies else "single-channel-owned-layout"
        assert layout == expected_layout, (mode, steps)


def test_return_siblings_are_isolated_only_from_a_later_output_of_their_type():
    cases = [
        (ARRAY_IMAGE["role"], ["return_array", "return_tensor"], [TRANSFER, TRANSFER]),
        ("image", ["return_array", "return_array"], [ISOLATE, TRANSFER]),
        ("image", ["return_tensor", "return_array", "return_tensor"], [ISOLATE, TRANSFER, TRANSFER]),
        ("mask", ["return_tensor", "return_array"], [ISOLATE, TRANSFER]),
        ("mask", ["return_array", "write"], [TRANSFER, None]),
    ]
    for role, kinds, delivery in cases:
        target = {"role": role, "fill": 0, "carrier": "array", "outputs": [{"type": kind} for kind in kinds]}
        outputs = Pipeline([], 1, "reference", [target]).explain()["targets"][0]["outputs"]
        assert [o["copies"] for o in outputs] == [[c] if c else [] for c in delivery], (role, kinds)


def test_channel_variant_and_input_layouts():
    gray_file = dict(PATH_IMAGE, decode_mode="gray")
    rgb_fill = {"type": "Affine", "degrees": (0, 0), "translate": (0, 0), "scale": (1, 1), "shear": (0, 0, 0, 0),
                "interpolation": "nearest", "border_mode": "constant", "fill": [1, 2, 3]}
    cases = [
        # targets, top-level gray variant, per target: (input_layout, channels, alternative input layouts)
        ([ARRAY_IMAGE], False, [("HW-or-HWC", [1, 3], ["HW-or-HWC1", "HWC"])]),
        ([PATH_IMAGE], False, [("HWC", [3], ["HWC"])]),
        ([gray_file], True, [("HW", [1], ["HW"])]),
        ([ARRAY_MASK, ARRAY_MASK], True, [("HW", None, None), ("HW", None, None)]),
        ([gray_file, ARRAY_MASK], True, [("HW", [1], ["HW"]), ("HW", None, None)]),
        ([gray_file, ARRAY_IMAGE], False, [("HW", [1], ["HW"]), ("HW-or-HWC", [1, 3], ["HW-or-HWC1", "HWC"])]),
    ]
    for targets, gray, entries in cases:
        explained = Pipeline([{"type": "Invert"}], 1, "reference", targets).explain()
        assert explained["steps"][0]["fallback"] == "runtime-avx2-or-scalar"
        assert explained["input"] == contract()
        for entry, (layout, channels, alternative_layouts) in zip(explained["targets"], entries):
            assert entry["input_layout"] == layout
            assert entry.get("channels") == channels
            if channels is not None:
                alternatives = entry["channel_alternatives"]
                assert [a["input_layout"] for a in alternatives] == alternative_layouts
                assert [a["raster_elements"] for a in alternatives] == [f"H*W*{c}" for c in channels]
        flip = Pipeline([{"type": "VerticalFlip"}], 1, "reference", targets).explain()
        assert flip["steps"][0]["fallback"] == "portable-scalar"  # same in both variants
        grayscale = Pipeline([{"type": "Grayscale"}], 1, "reference", targets).explain()
        assert grayscale["steps"][0]["execution"] == ("identity" if gray else "in-place")

    # An RGB requirement leaves array images only the 3-channel variant.
    entry = Pipeline([rgb_fill], 1, "reference", [ARRAY_IMAGE]).explain()["targets"][0]
    assert (entry["input_layout"], entry["channels"]) == ("HWC", [3])


def test_pixel_passes_of_targets():
    two_passes_for_rgb = [{"type": "Grayscale"}, {"type": "Invert"}]
    cases = [
        # steps, targets, top-level pixel_passes, per-target pixel_passes
        (two_passes_for_rgb, [ARRAY_IMAGE], 2, [2]),
        (two_passes_for_rgb, [dict(PATH_IMAGE, decode_mode="gray")], 1, [1]),
        ([resize(), {"type": "RandomResizedCrop", "height": 4, "width": 4, "scale": (0.5, 1), "ratio": (1, 1),
                     "interpolation": "nearest", "antialias": False}],
         [ARRAY_MASK, ARRAY_MASK], 6, [3, 3]),
        ([{"type": "Invert"}, {"type": "HorizontalFlip", "p": 0.0}], [ARRAY_IMAGE, ARRAY_MASK], 1, [1, 0]),
        ([], [ARRAY_IMAGE, ARRAY_MASK], 0, [0, 0]),
    ]
    for steps, targets, total, per_target in cases:
        explained = Pipeline(steps, 1, "reference", targets).explain()
        assert explained["pixel_passes"] == total
        assert [t["pixel_passes"] for t in explained["targets"]] == per_target


def test_compiled_buffers_of_a_pipeline_that_never_runs_a_step():
    for steps in [[], [{"type": "Invert", "p": 0.0}]]:
        entry = Pipeline(steps, 1, "compiled", [ARRAY_IMAGE]).explain()["targets"][0]
        assert buffer_named(entry, "working-u8")["condition"] == "not-required"
        entry = Pipeline(steps, 1, "reference", [ARRAY_IMAGE]).explain()["targets"][0]
        assert buffer_named(entry, "working-u8")["condition"] == "always"


def test_lone_normalize_in_compiled_mode():
    explained = Pipeline([normalize(1.0)], 1, "compiled", [ARRAY_IMAGE]).explain()
    entry = explained["targets"][0]
    assert explained["optimizations"] == ["input-copy-elision"]
    assert buffer_named(entry, "working-u8")["condition"] == "not-required"
    assert entry["outputs"][0]["dtype"] == "float32"
    assert copies_of(entry, "native-entry") == [copy("native-entry", "0", "always-elided",
                                                     "establish-owned-working-buffer")]
    for p, dtype in [(0.5, "uint8-or-float32"), (0.0, "uint8")]:
        output = Pipeline([normalize(p)], 1, "reference", [ARRAY_IMAGE]).explain()["targets"][0]["outputs"][0]
        assert output["dtype"] == dtype


def test_probability_is_the_widened_single_precision_value():
    step_record = Pipeline([{"type": "Invert", "p": 0.1}], 1, "reference", [ARRAY_IMAGE]).explain()["steps"][0]
    assert step_record["probability"] == 0.10000000149011612
    assert isinstance(step_record["probability"], float)


def test_carriers_and_write_outputs():
    targets = [
        {"role": "image", "carrier": "encoded", "decode_mode": "rgb", "max_encoded_bytes": 10,
         "outputs": [{"type": "write", "format": "jpeg", "compression": 3}, {"type": "encode", "format": "jpeg"}]},
        {"role": "mask", "fill": 255, "carrier": "path", "max_pixels": 64, "outputs": [{"type": "write"}]},
    ]
    explained = Pipeline([], 1, "staged-fresh", targets).explain()
    image, mask = explained["targets"]
    assert image["carrier"] == {"type": "encoded", "mode": "rgb", "formats": ["jpeg", "png"], "max_pixels": None,
                                "max_encoded_bytes": 10}
    write, encode = image["outputs"]
    assert ordered(write)[:6] == [("type", "write"), ("format", "jpeg"), ("quality", None), ("compression", 3),
                                  ("format_inference", False), ("name", None)]
    assert ordered(encode)[:4] == [("type", "encode"), ("format", "jpeg"), ("quality", 95), ("name", None)]
    assert mask["carrier"]["type"] == "path" and mask["carrier"]["max_pixels"] == 64
    assert mask["outputs"][0]["format"] == "png" and mask["outputs"][0]["format_inference"] is True
    assert mask["outputs"][0]["terminal_layout"] == "semantic-HW-raster"
    assert mask["pixel_passes"] == 0
    assert explained["python_boundary"]["augmentation"] == "released"


# ---- Every transform, mode and target kind ----

ALL_STEPS = [
    resize(0.5),
    {"type": "LongestMaxSize", "max_size": 16, "interpolation": "nearest", "antialias": True},
    {"type": "RandomCrop", "height": 4, "width": 4, "p": 0.0},
    {"type": "RandomResizedCrop", "height": 4, "width": 4, "scale": (0.08, 1), "ratio": (0.75, 1.3333334),
     "interpolation": "bilinear", "antialias": False},
    {"type": "HorizontalFlip"},
    {"type": "VerticalFlip"},
    {"type": "CenterCrop", "height": 2, "width": 2},
    {"type": "PadIfNeeded", "min_height": None, "min_width": 4, "pad_height_divisor": 4, "pad_width_divisor": None,
     "position": "random", "border_mode": "constant", "fill": [9]},
    {"type": "CoarseDropout", "num_holes_range": (1, 2), "hole_height_unit": "pixels", "hole_height_range": (1, 2),
     "hole_width_unit": "fraction", "hole_width_range": (0.1, 0.2), "fill": [0]},
    {"type": "ColorJitter", "brightness": (0.8, 1.2), "contrast": (0.5, 1.5), "saturation": (1, 1), "hue": (0, 0)},
    {"type": "Affine", "degrees": (-5, 5), "translate": (0.1, 0.2), "scale": (0.9, 1.1), "shear": (0, 0, 0, 0),
     "interpolation": "nearest", "border_mode": "reflect101", "fill": [0]},
    {"type": "RandomRotation", "degrees": (-5, 5), "interpolation": "bilinear", "border_mode": "constant",
     "fill": [4]},
    {"type": "GaussianNoise", "mean": (0, 0), "std": (1, 5), "per_channel": True},
    {"type": "Sharpen", "alpha": (0, 0.5), "lightness": (0.5, 1)},
    {"type": "Perspective", "scale": (0.05, 0.1), "interpolation": "nearest", "border_mode": "constant", "fill": [1]},
    {"type": "GridDistortion", "num_steps": 4, "distort_limit": (-0.3, 0.3), "interpolation": "nearest",
     "border_mode": "reflect101", "fill": [0]},
    {"type": "GaussianBlur", "kernel_size": 3, "sigma": (1, 1)},
    {"type": "Grayscale"},
    {"type": "Invert"},
    {"type": "Solarize", "threshold": 128},
    {"type": "Posterize", "bits": 4},
    normalize(0.5),
]

STEP_KEYS = ["name", "category", "probability", "status", "execution", "pixel_passes", "allocation", "fallback",
             "input_materialization", "kernel_form", "output_slot", "scratch_slots", "selection_reason", "policies"]
TOP_KEYS = ["channel_scope", "schema_version", "mode", "sampling", "transforms", "steps", "fusions",
            "unit_specializations", "optimizations", "passes", "pixel_passes", "input", "targets", "fallbacks",
            "python_boundary"]
TARGET_KEYS = ["index", "name", "role", "fill", "carrier", "outputs", "input_dtype", "input_layout", "ownership",
               "gil", "pixel_passes"]


@pytest.mark.parametrize("mode", MODES)
def test_every_transform_in_every_mode_and_target_kind(mode):
    targets = [
        ARRAY_TENSOR,
        dict(PATH_IMAGE, decode_mode="gray"),
        {"role": "image", "carrier": "encoded", "outputs": [{"type": "return_array"}, {"type": "return_tensor"}]},
        ARRAY_MASK,
    ]
    explained = Pipeline(ALL_STEPS, 3, mode, targets).explain()
    assert list(explained) == TOP_KEYS
    assert explained["mode"] == mode
    assert explained["transforms"] == _tessalumen.registered_transform_names()
    for record in explained["steps"]:
        assert list(record) == STEP_KEYS
    names = [t["name"] for t in explained["targets"]]
    assert names == [None] * 4
    for entry in explained["targets"]:
        keys = list(entry)
        if entry["role"] == "mask":
            assert keys == TARGET_KEYS + ["steps", "copies", "buffers"]
            assert len(entry["steps"]) == len(ALL_STEPS)
        else:
            assert keys == TARGET_KEYS + ["copies", "buffers", "channels", "channel_selection",
                                          "channel_alternatives"]
            for alternative in entry["channel_alternatives"]:
                assert list(alternative) == TARGET_KEYS + ["copies", "buffers", "channels", "steps",
                                                           "unit_specializations", "raster_elements"]
    staged = mode.startswith("staged")
    jitter = explained["steps"][9]
    assert jitter["pixel_passes"] == (4 if staged else 2)
    assert explained["unit_specializations"] == ([] if staged else ["ColorJitter:composed-color-matrix"])


def test_explain_returns_equal_but_distinct_dictionaries_and_keeps_no_references():
    pipeline = Pipeline(ALL_STEPS, 3, "compiled", [ARRAY_IMAGE, ARRAY_MASK])
    first = pipeline.explain()
    second = pipeline.explain()
    assert first == second and first is not second
    assert first["steps"][0] is not second["steps"][0]
    first["steps"].clear()
    assert pipeline.explain() == second
    before = sys.getrefcount(pipeline)
    for _ in range(200):
        pipeline.explain()
    gc.collect()
    assert sys.getrefcount(pipeline) == before


def test_explain_takes_no_arguments():
    with pytest.raises(TypeError):
        Pipeline([], 1, "reference", [ARRAY_IMAGE]).explain(1)
