"""tessalumen.transforms: typed transforms produce the module's dictionaries."""

import numpy as np
import pytest

import _tessalumen
import tessalumen as tl
from tessalumen import transforms as T

ARRAY_TARGET = [{"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}]

# Arguments for the transforms that have required ones.
REQUIRED = {
    "Resize": {"height": 8, "width": 6},
    "LongestMaxSize": {"max_size": 8},
    "RandomCrop": {"height": 4, "width": 4},
    "RandomResizedCrop": {"height": 4, "width": 4},
    "CenterCrop": {"height": 4, "width": 4},
    "RandomRotation": {"degrees": 10},
    "GaussianBlur": {"kernel_size": 5},
}


def every_transform():
    return [cls(**REQUIRED.get(name, {})) for name, cls in T.TRANSFORMS.items()]


def test_one_class_per_registered_transform_whose_dicts_the_module_accepts():
    assert list(T.TRANSFORMS) == _tessalumen.registered_transform_names()
    steps = every_transform()
    # Constructing the native pipeline parses and validates every dictionary.
    _tessalumen.Pipeline([s.to_dict() for s in steps], 0, "reference", ARRAY_TARGET)
    for step in steps:
        wire = step.to_dict()
        assert wire["type"] == step.name and "p" in wire
        assert T.from_dict(wire) == step
        assert step.__doc__ and T.TRANSFORMS[step.name] is type(step)


@pytest.mark.parametrize("step, expected", [
    # Defaults that follow the peers' conventions and differ from the module's own dict defaults.
    (T.VerticalFlip(), {"type": "VerticalFlip", "p": 0.5}),
    (T.HorizontalFlip(), {"type": "HorizontalFlip", "p": 0.5}),
    (T.RandomResizedCrop(height=4, width=4),
     {"type": "RandomResizedCrop", "height": 4, "width": 4, "scale": [0.08, 1.0], "ratio": [3 / 4, 4 / 3],
      "interpolation": "bilinear", "antialias": True, "p": 1.0}),
    (T.PadIfNeeded(),
     {"type": "PadIfNeeded", "min_height": 1024, "min_width": 1024, "pad_height_divisor": None,
      "pad_width_divisor": None, "position": "center", "border_mode": "constant", "fill": [0], "p": 1.0}),
    (T.Normalize(), {"type": "Normalize", "mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225],
                     "max_pixel_value": 255.0, "p": 1.0}),
    # Shortcuts a user of the peers writes, expanded to the explicit dictionary.
    (T.ColorJitter(brightness=0.25, contrast=0, saturation=(0.5, 2), hue=0.1, p=1),
     {"type": "ColorJitter", "brightness": [0.75, 1.25], "contrast": [1.0, 1.0], "saturation": [0.5, 2.0],
      "hue": [-0.1, 0.1], "p": 1.0}),
    (T.Affine(degrees=15, shear=5, fill=(1, 2, 3)),
     {"type": "Affine", "degrees": [-15.0, 15.0], "translate": [0.0, 0.0], "scale": [1.0, 1.0],
      "shear": [-5.0, 5.0, 0.0, 0.0], "interpolation": "bilinear", "border_mode": "constant",
      "fill": [1, 2, 3], "p": 0.5}),
    (T.Affine(shear=(1, 2)).to_dict()["shear"], [1.0, 2.0, 0.0, 0.0]),
    (T.CoarseDropout(num_holes_range=3, hole_height_range=(4, 8), hole_width_range=0.25),
     {"type": "CoarseDropout", "num_holes_range": [3, 3], "hole_height_unit": "pixels",
      "hole_height_range": [4, 8], "hole_width_unit": "fraction", "hole_width_range": [0.25, 0.25],
      "fill": [0], "p": 0.5}),
    (T.GaussianBlur(kernel_size=3, sigma=1.5).to_dict()["sigma"], [1.5, 1.5]),
    (T.Normalize(mean=0.5, std=np.float32(0.25)).to_dict()["std"], [0.25]),
    # NumPy values serve like Python ones: arrays as sequences, scalars as numbers.
    (T.Affine(degrees=np.array([-5, 5]), fill=np.uint8(7)).to_dict()["degrees"], [-5.0, 5.0]),
    (T.PadIfNeeded(fill=np.uint8(7), min_height=np.int64(8)).to_dict()["fill"], [7]),
    (T.CoarseDropout(num_holes_range=np.int32(2), hole_height_range=np.array([3, 5])).to_dict()["hole_height_unit"],
     "pixels"),
])
def test_defaults_and_shortcuts(step, expected):
    assert (step.to_dict() if isinstance(step, T.Transform) else step) == expected


@pytest.mark.parametrize("make, message", [
    (lambda: T.RandomCrop(height="224", width=224), "RandomCrop height must be an integer, not 'str'"),
    (lambda: T.RandomCrop(height=2.0, width=224), "RandomCrop height must be an integer, not 'float'"),
    (lambda: T.Resize(height=True, width=2), "Resize height must be an integer, not 'bool'"),
    (lambda: T.Resize(height=2, width=2, antialias=1), "Resize antialias must be True or False, not 'int'"),
    (lambda: T.HorizontalFlip(p="0.5"), "HorizontalFlip p must be a number, not 'str'"),
    (lambda: T.Resize(height=2, width=2, interpolation=1), "Resize interpolation must be a string, not 'int'"),
    (lambda: T.Affine(degrees="10"), "Affine degrees must be a number or a (lo, hi) pair, not 'str'"),
    (lambda: T.PadIfNeeded(fill="0"), "PadIfNeeded fill must be an integer or a sequence of integers, not 'str'"),
    (lambda: T.CoarseDropout(hole_height_range=(1.5, 3), hole_height_unit="pixels"),
     "CoarseDropout hole_height_range must be an integer, not 'float'"),
])
def test_wrong_argument_types_name_the_field(make, message):
    with pytest.raises(TypeError) as raised:
        make()
    assert str(raised.value) == message


def test_wrong_lengths_and_unknown_keywords():
    with pytest.raises(ValueError) as raised:
        T.RandomRotation(degrees=(1, 2, 3))
    assert str(raised.value) == "RandomRotation degrees: expected a sequence of length 2 (got 3)"
    with pytest.raises(TypeError, match="prob"):
        T.VerticalFlip(prob=0.2)


@pytest.mark.parametrize("step, message", [
    # Values are checked by the module, with its own messages.
    (T.RandomCrop(height=0, width=4), "dimensions must be positive"),
    (T.ColorJitter(hue=(-0.6, 0.0)), "ColorJitter hue must be an ordered finite range in [-0.5, 0.5]"),
    (T.RandomResizedCrop(height=4, width=4, scale=(0.5, 1.5)), "scale must be an ordered finite positive range at most 1"),
    (T.HorizontalFlip(p=1.5), "probability must be in [0, 1]"),
    (T.Resize(height=4, width=4, interpolation="cubic"), "interpolation must be 'nearest' or 'bilinear'"),
])
def test_bad_values_keep_the_module_message_and_name_the_step(step, message):
    with pytest.raises(ValueError) as raised:
        tl.Pipeline([T.HorizontalFlip(), step])
    assert str(raised.value) == message
    assert raised.value.__notes__ == [f"in step 1: {step!r}"]


def test_plain_dicts_are_the_wire_format():
    # A misspelt key is refused, naming the step and the key, instead of being ignored.
    with pytest.raises(ValueError) as raised:
        tl.Pipeline([{"type": "HorizontalFlip"}, {"type": "VerticalFlip", "prob": 0.2}])
    assert str(raised.value) == "step 1: VerticalFlip has no key 'prob'; its keys are: p"
    with pytest.raises(ValueError) as raised:
        tl.Pipeline([{"type": "PadIfNeeded", "min_height": 8}])
    assert str(raised.value) == "missing transform field: min_width"
    assert raised.value.__notes__ == ["in step 0: {'type': 'PadIfNeeded', 'min_height': 8}"]
    for steps, kind, message in [([{"type": "resize"}], ValueError, "unknown transform type: resize"),
                                 (["HorizontalFlip"], TypeError, "a transform must be a Transform or a dict, not 'str'")]:
        with pytest.raises(kind) as raised:
            tl.Pipeline(steps)
        assert str(raised.value) == message
    # A dict without "p" keeps the module's default: VerticalFlip always flips.
    pipeline = tl.Pipeline([{"type": "VerticalFlip"}, {"type": "HorizontalFlip"}])
    assert pipeline.transforms == (T.VerticalFlip(p=1.0), T.HorizontalFlip(p=0.5))
