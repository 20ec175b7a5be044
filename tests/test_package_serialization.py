"""Pipeline descriptions and files: lossless round trips, clear errors naming the field."""

import json

import numpy as np
import pytest

import tessalumen as tl
from tessalumen import transforms as T

STEPS = [T.PadIfNeeded(min_height=None, pad_height_divisor=16, min_width=40, position="random", fill=(1, 2, 3)),
         T.RandomCrop(height=30, width=28), T.HorizontalFlip(), T.VerticalFlip(p=0.25),
         T.Normalize(mean=0.5, std=(0.2, 0.3, 0.4), max_pixel_value=np.float32(200.5))]


def scene(seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, (36, 44, 3), dtype=np.uint8), rng.integers(0, 5, (36, 44), dtype=np.uint8)


def outputs(pipeline, keys=range(6)):
    image, mask = scene()
    return [{k: np.asarray(v).tobytes() for k, v in pipeline(image, mask, key=key).items()} for key in keys]


@pytest.mark.parametrize("targets", ["image+mask", [tl.image_target("photo", outputs=["array", {"type": "return_tensor", "name": "chw"}]),
                                                    tl.mask_target("labels", fill=7)]])
@pytest.mark.parametrize("suffix", ["json", "yaml", "yml", None])
def test_round_trips_are_lossless(tmp_path, suffix, targets):
    original = tl.Pipeline(STEPS, seed=2**64 - 1, mode="staged-reuse", targets=targets)
    if suffix is None:
        description = original.to_dict()
        assert json.loads(json.dumps(description)) == description  # plain data only
        rebuilt = tl.Pipeline.from_dict(description)
    else:
        path = tmp_path / f"pipeline.{suffix}"
        original.save(path)
        rebuilt = tl.load(path)
    assert rebuilt.to_dict() == original.to_dict()
    assert repr(rebuilt) == repr(original) and rebuilt.targets == original.targets
    assert outputs(rebuilt) == outputs(original)


def test_a_description_states_every_key_and_its_format_version():
    description = tl.Pipeline([{"type": "VerticalFlip"}], seed=4).to_dict()
    assert description == {
        "format_version": tl.FORMAT_VERSION, "seed": 4, "mode": "compiled",
        "transforms": [{"type": "VerticalFlip", "p": 1.0}], "targets": "image", "source": "array",
        "max_pixels": tl.DEFAULT_MAX_PIXELS, "tensor": False, "copy_arrays": False}


GOOD = tl.Pipeline([T.RandomCrop(height=4, width=4)], seed=1).to_dict()


def changed(**fields):
    description = dict(GOOD, **{k: v for k, v in fields.items() if v is not DROP})
    for key in [k for k, v in fields.items() if v is DROP]:
        del description[key]
    return description


DROP = object()


@pytest.mark.parametrize("description, kind, message", [
    (changed(format_version=2), ValueError,
     "pipeline description: unsupported format_version 2; this version of tessalumen reads format_version 1"),
    (changed(format_version=DROP), ValueError, "pipeline description: missing field 'format_version'"),
    (changed(transforms=DROP), ValueError, "pipeline description: missing field 'transforms'"),
    (changed(seed="1"), TypeError, "pipeline description: field 'seed' must be an integer, not 'str'"),
    (changed(seed=True), TypeError, "pipeline description: field 'seed' must be an integer, not 'bool'"),
    (changed(tensor=1), TypeError, "pipeline description: field 'tensor' must be true or false, not 'int'"),
    (changed(transforms={"type": "Invert"}), TypeError,
     "pipeline description: field 'transforms' must be a list, not 'dict'"),
    (changed(extra=1), ValueError, "pipeline description: unknown field 'extra'; fields are: format_version, "
                                   "transforms, seed, mode, targets, source, max_pixels, tensor, copy_arrays"),
    (changed(targets="mask"), ValueError,
     "pipeline description: field 'targets': expected 'image' or 'image+mask', got 'mask'"),
    (changed(transforms=[{"type": "Invert", "p": 0.5}, {"type": "Blur"}]), ValueError,
     "pipeline description: field 'transforms[1]': unknown transform type: Blur"),
    (changed(transforms=[{"type": "RandomCrop", "height": "4", "width": 4, "p": 1.0}]), TypeError,
     "pipeline description: field 'transforms[0]': RandomCrop height must be an integer, not 'str'"),
    (changed(transforms=[{"type": "RandomCrop", "height": 4, "p": 1.0}]), ValueError,
     "pipeline description: field 'transforms[0]': missing transform field: width"),
    ([GOOD], TypeError, "a pipeline description must be a dict, not 'list'"),
])
def test_malformed_descriptions(description, kind, message):
    with pytest.raises(kind) as raised:
        tl.Pipeline.from_dict(description)
    assert str(raised.value) == message


@pytest.mark.parametrize("name, text, message", [
    ("p.json", "{", "not a valid JSON pipeline file: Expecting property name enclosed in double quotes"),
    ("p.yaml", "seed: [", "not a valid YAML pipeline file:"),
    # Objects are never constructed from a file: PyYAML's safe loader refuses the tag.
    ("p.yaml", "!!python/object/apply:os.system ['echo owned']", "not a valid YAML pipeline file: could not "
                                                                  "determine a constructor for the tag"),
    ("p.txt", "{}", "a pipeline file must end in .json, .yaml or .yml"),
])
def test_unreadable_files(tmp_path, name, text, message):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(ValueError) as raised:
        tl.load(path)
    assert str(raised.value).startswith(f"{path}: {message}")


def test_foreign_objects_are_not_described():
    targets = [{"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}], "name": "image"}]
    pipeline = tl.Pipeline([], targets=targets)
    pipeline._declarations[0]["name"] = object()  # what a foreign value in a declaration would be
    with pytest.raises(TypeError) as raised:
        pipeline.to_dict()
    assert str(raised.value) == ("cannot describe 'object' in a pipeline description (field 'targets[0].name'); "
                                 "use plain numbers, strings and lists")
