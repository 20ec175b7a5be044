"""tessalumen.Pipeline: calls, results, keys, pickling, errors with context, inputs and outputs."""

import os
import pickle
import struct
import warnings
import zlib

import numpy as np
import pytest

import _tessalumen
import tessalumen as tl
from tessalumen.transforms import CenterCrop, HorizontalFlip, Normalize, PadIfNeeded, RandomCrop, VerticalFlip

STEPS = [PadIfNeeded(min_height=48, min_width=48, position="random"), RandomCrop(height=40, width=36),
         HorizontalFlip(), VerticalFlip(p=0.3)]


def scene(height=40, width=44, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, (height, width, 3), dtype=np.uint8), rng.integers(0, 5, (height, width), dtype=np.uint8)


def same(a, b):
    return a.keys() == b.keys() and all(np.array_equal(np.asarray(a[k]), np.asarray(b[k])) for k in a)


class Recording:
    """Stands in for the native pipeline and keeps what apply_targets returned."""

    def __init__(self, native):
        self.native, self.results = native, None

    def apply_targets(self, bindings, key=None):
        self.results = self.native.apply_targets(bindings, key)
        return self.results


def test_call_returns_the_module_outputs_by_target_name_without_copies():
    image, mask = scene()
    pipeline = tl.Pipeline(STEPS, seed=5, targets="image+mask")
    assert pipeline.mode == "compiled" and pipeline.target_names == ("image", "mask")
    raw = _tessalumen.Pipeline([s.to_dict() for s in STEPS], 5, "reference", pipeline.targets)
    for key in range(6):
        (raw_image,), (raw_mask,) = raw.apply_targets((image, mask), key=key)
        assert same(pipeline(image, mask, key=key), {"image": raw_image, "mask": raw_mask})
    pipeline._native = recording = Recording(pipeline._native)
    out = pipeline(image, mask=mask)
    assert out["image"] is recording.results[0][0] and out["mask"] is recording.results[1][0]
    assert tl.Pipeline(STEPS)(image=image)["image"].shape == (40, 36, 3)
    assert tl.Pipeline(STEPS)(image, mask=None)["image"].shape == (40, 36, 3)


def test_tensor_outputs_share_the_returned_arrays_memory():
    torch = pytest.importorskip("torch")
    image, mask = scene()
    pipeline = tl.Pipeline(STEPS + [Normalize()], targets="image+mask", tensor=True)
    pipeline._native = recording = Recording(pipeline._native)
    out = pipeline(image, mask, key=3)
    (chw,), (labels,) = recording.results
    assert isinstance(out["image"], torch.Tensor) and out["image"].dtype == torch.float32
    assert out["image"].shape == (3, 40, 36) and chw.shape == (3, 40, 36)
    assert out["image"].data_ptr() == chw.ctypes.data and np.shares_memory(out["image"].numpy(), chw)
    assert out["mask"] is labels  # masks stay arrays


def test_implicit_keys_and_pickling_continue_the_sequence():
    image, mask = scene()
    pipeline = tl.Pipeline(STEPS, seed=9, targets="image+mask")
    first = [pipeline(image, mask) for _ in range(3)]
    assert pipeline.next_key == 3
    assert all(same(out, pipeline(image, mask, key=k)) for k, out in enumerate(first))
    restored = pickle.loads(pickle.dumps(pipeline))
    assert restored.next_key == 3 and repr(restored) == repr(pipeline)
    for _ in range(3):
        assert same(restored(image, mask), pipeline(image, mask))
    assert restored.next_key == pipeline.next_key == 6
    at_end = pickle.loads(pickle.dumps(tl.Pipeline(STEPS)))
    at_end._native = _tessalumen.Pipeline._restore([s.to_dict() for s in STEPS], 0, "compiled", at_end.targets,
                                                   2**64 - 1)
    at_end(image)
    assert pickle.loads(pickle.dumps(at_end)).next_key == 0


FORKED_CHILD_WARNINGS = "warnings in the forked child: {}"


def test_implicit_key_in_a_forked_process_warns_once():
    image, _ = scene()
    pipeline = tl.Pipeline(STEPS)
    pipeline(image)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports how many warnings each kind of call gave
        try:
            counts = []
            for call in (lambda: pipeline(image, key=1), lambda: pipeline(image), lambda: pipeline(image),
                         lambda: pickle.loads(pickle.dumps(pipeline))(image)):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    call()
                counts.append(sum(issubclass(w.category, tl.ImplicitKeyWarning) for w in caught))
            os.write(write, repr(counts).encode())
        finally:
            os._exit(0)
    os.close(write)
    reported = os.read(read, 100).decode()
    os.waitpid(pid, 0)
    # Explicit key: none; first implicit call: one; the second: none; an unpickled copy: none.
    assert reported == "[0, 1, 0, 0]"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pipeline(image)  # the building process never warns


@pytest.mark.parametrize("call, kind, message", [
    (lambda p, i, m: p(mask=m), TypeError, "missing input for target 'image'; this pipeline's targets are: image, mask"),
    (lambda p, i, m: p(i), TypeError, "missing input for target 'mask'; this pipeline's targets are: image, mask"),
    (lambda p, i, m: p(i, m, m), TypeError, "this pipeline takes 2 input(s) (image, mask), got 3 positional"),
    (lambda p, i, m: p(i, m, labels=m), TypeError, "unexpected input 'labels'; this pipeline's targets are: image, mask"),
    (lambda p, i, m: p(i, m, image=i), TypeError, "input 'image' given twice"),
    (lambda p, i, m: p(i, m, write={"image": "x.png"}), ValueError,
     "write= names 'image', which is not a target with \"write\" outputs (none)"),
    (lambda p, i, m: p(i, i), ValueError, 'target 1 ("mask") must be a non-empty HW array'),
])
def test_call_errors(call, kind, message):
    image, mask = scene()
    with pytest.raises(kind) as raised:
        call(tl.Pipeline(STEPS, targets="image+mask"), image, mask)
    assert str(raised.value) == message


def test_call_errors_keep_the_module_text_and_note_key_inputs_and_step():
    image, mask = scene()
    pipeline = tl.Pipeline([HorizontalFlip(), CenterCrop(height=64, width=64)], targets="image+mask")
    with pytest.raises(ValueError) as raised:
        pipeline(image, mask, key=7)
    assert str(raised.value) == "crop larger than input"
    assert raised.value.__notes__ == [
        "tessalumen call with key 7, inputs image: 40x44x3 uint8 array; mask: 40x44 uint8 array",
        "raised by step 1: CenterCrop(height=64, width=64, p=1.0)"]
    with pytest.raises(ValueError) as raised:
        pipeline(image, mask[:20])
    assert str(raised.value) == 'target 1 ("mask") dimensions do not match the initial coordinate frame'
    assert raised.value.__notes__ == [
        "tessalumen call with key 0 (implicit), inputs image: 40x44x3 uint8 array; mask: 20x44 uint8 array"]
    assert pipeline.next_key == 0


@pytest.mark.parametrize("arguments, kind, message, note", [
    ({"targets": "mask"}, ValueError,
     "targets must be 'image', 'image+mask', or a list of target declarations, not 'mask'", None),
    ({"targets": [tl.image_target(), tl.image_target()]}, ValueError,
     "two targets are named 'image'; give each target its own \"name\"", None),
    ({"targets": [{"role": "image", "carier": "array", "outputs": ["array"]}]}, ValueError,
     "target 0: unknown key 'carier'; target keys are: role, fill, outputs, carrier, max_pixels, "
     "max_encoded_bytes, decode_mode, name", None),
    ({"targets": [tl.image_target(), tl.mask_target(fill=300)]}, ValueError,
     "Mask fill must be an integer in [0, 255]", "in target declaration 1: "),
    ({"targets": [tl.image_target(outputs=["array", "array"])]}, ValueError,
     "two outputs deliver under the result key 'image'; give them distinct \"name\" entries in their output "
     "declarations", None),
    ({"mode": "fast"}, ValueError, "mode must be 'reference', 'compiled', 'staged-fresh', or 'staged-reuse'", None),
    ({"seed": "1"}, TypeError, "seed must be an integer, not 'str'", None),
    ({"targets": [tl.image_target()], "source": "path"}, ValueError,
     "source= applies to the 'image' and 'image+mask' targets; a target declaration states its own \"carrier\"",
     None),
])
def test_construction_errors(arguments, kind, message, note):
    with pytest.raises(kind) as raised:
        tl.Pipeline(STEPS, **arguments)
    assert str(raised.value) == message
    notes = getattr(raised.value, "__notes__", [])
    assert (notes[0].startswith(note) if note else not notes), notes


def test_named_outputs_encoded_outputs_and_written_files(tmp_path):
    image, mask = scene()
    targets = [tl.image_target(outputs=["array", {"type": "encode", "format": "png", "name": "png"}, "write"]),
               tl.mask_target(fill=9, outputs=["write"])]
    pipeline = tl.Pipeline(STEPS, targets=targets)
    out = pipeline(image, mask, key=4, write={"image": tmp_path / "a.jpg", "mask": [str(tmp_path / "a.png")]})
    assert list(out) == ["image", "png"]  # written outputs return nothing
    assert np.array_equal(tl.decode_image(out["png"]), out["image"])
    assert tl.read_image(tmp_path / "a.jpg").shape == out["image"].shape
    # The same call through the module, with the public Binding for the write destination.
    raw = _tessalumen.Pipeline([s.to_dict() for s in STEPS], 0, "compiled",
                               [targets[0], dict(targets[1], outputs=[{"type": "return_array"}])])
    (array, _, _), (raw_mask,) = raw.apply_targets((tl.Binding(image, tmp_path / "b.jpg"), mask), 4)
    assert np.array_equal(array, out["image"])
    assert np.array_equal(tl.read_image(tmp_path / "a.png", "unchanged"), raw_mask)
    assert repr(tl.Binding(image, "x.png")) == "Binding(<40x44x3 uint8 array>, 'x.png')"


def test_command_line_lists_its_commands(capsys):
    from tessalumen.__main__ import main

    assert main([]) == 2
    assert "demo" in capsys.readouterr().err


def test_encoded_and_file_inputs_with_the_default_pixel_limit(tmp_path):
    image, mask = scene()
    png, mask_png = tl.encode_image(image, "png"), tl.encode_image(mask, "png")
    (tmp_path / "i.png").write_bytes(png)
    (tmp_path / "m.png").write_bytes(mask_png)
    expected = tl.Pipeline(STEPS, targets="image+mask")(image, mask, key=2)
    for source, inputs in (("encoded", (png, mask_png)), ("path", (tmp_path / "i.png", str(tmp_path / "m.png")))):
        pipeline = tl.Pipeline(STEPS, targets="image+mask", source=source)
        assert [t["max_pixels"] for t in pipeline.targets] == [tl.DEFAULT_MAX_PIXELS] * 2
        assert same(pipeline(*inputs, key=2), expected)
    small = tl.Pipeline([], source="encoded", max_pixels=1000)
    with pytest.raises(ValueError, match="^target 0 \\(\"image\"\\): image has 1760 pixels, exceeding"):
        small(png)
    assert tl.Pipeline([], source="encoded", max_pixels=None).targets[0]["max_pixels"] is None
    declared = tl.Pipeline([], targets=[{"role": "image", "carrier": "encoded", "outputs": [{"type": "return_array"}]}])
    assert declared.targets[0]["max_pixels"] == tl.DEFAULT_MAX_PIXELS and declared.target_names == ("image",)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def test_a_small_file_declaring_a_huge_image_is_refused_by_default():
    # 20000 x 20000 one-bit gray: 42 KB of PNG, 400 million pixels (1.2 GB as RGB).
    width = height = 20000
    row = b"\0" + bytes((width + 7) // 8)
    body = zlib.compress(row * height, 9)
    bomb = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0))
            + png_chunk(b"IDAT", body) + png_chunk(b"IEND", b""))
    assert len(bomb) < 100_000
    with pytest.raises(ValueError) as raised:
        tl.Pipeline([], source="encoded")(bomb)
    assert str(raised.value).startswith('target 0 ("image"): image has 400000000 pixels, exceeding')


def test_copied_arrays_give_the_same_bytes_and_leave_the_input_alone():
    image, mask = scene()
    before = image.copy()
    shared = tl.Pipeline(STEPS, targets="image+mask")
    copying = tl.Pipeline(STEPS, targets="image+mask", copy_arrays=True)
    for key in range(5):
        assert same(copying(image, mask, key=key), shared(image, mask, key=key))
    strided = image[:, ::2]
    assert same(copying(strided, mask[:, ::2], key=1), shared(strided, mask[:, ::2], key=1))
    assert np.array_equal(image, before)


def test_properties_and_repr():
    pipeline = tl.Pipeline([{"type": "HorizontalFlip"}, RandomCrop(height=2, width=2)], seed=3, mode="reference",
                           targets="image+mask", copy_arrays=True)
    assert pipeline.transforms == (HorizontalFlip(), RandomCrop(height=2, width=2))
    assert (pipeline.seed, pipeline.mode, pipeline.tensor, pipeline.copy_arrays) == (3, "reference", False, True)
    assert repr(pipeline) == ("Pipeline([HorizontalFlip(p=0.5), RandomCrop(height=2, width=2, p=1.0)], seed=3, "
                              "mode='reference', targets='image+mask', copy_arrays=True)")
    targets = pipeline.targets
    targets[0]["name"] = "changed"
    assert pipeline.targets[0]["name"] == "image"
    assert isinstance(pipeline.native, _tessalumen.Pipeline)
