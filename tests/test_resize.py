"""Resize, LongestMaxSize and RandomResizedCrop through whole pipeline calls in
every mode, against a double-precision evaluation of the bilinear weights,
with masks that must stay aligned with their images."""

import numpy as np
import pytest

import _tessalumen as tl

MODES = ("reference", "compiled", "staged-fresh", "staged-reuse")


def image_target():
    return {"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}


def mask_target():
    return {"role": "mask", "carrier": "array", "fill": 0, "outputs": [{"type": "return_array"}]}


def photo(height=37, width=53, channels=3, seed=0):
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(seed)
    planes = [(y * 6 + x * 4 + c * 50) % 256 for c in range(channels)]
    image = np.stack(planes, axis=-1) + rng.integers(-25, 26, (height, width, channels))
    image = np.clip(image, 0, 255).astype(np.uint8)
    return image if channels == 3 else image[..., 0].copy()


def run(specs, image, mode="reference", key=0, targets=None, bindings=None):
    pipeline = tl.Pipeline(specs, 3, mode, targets or [image_target()])
    results = pipeline.apply_targets(bindings or (image,), key=key)
    return results if targets else results[0][0]


def resize(height, width, interpolation="bilinear", antialias=True):
    return {"type": "Resize", "height": height, "width": width, "interpolation": interpolation,
            "antialias": antialias}


def axis_weights(source, output, antialias):
    """The output x source weight matrix of one axis, from the definition."""
    s = source / output
    f = max(s, 1.0) if antialias else 1.0
    weights = np.zeros((output, source))
    for t in range(output):
        c = (t + 0.5) * s
        lo, hi = max(0, int(np.floor(c - f))), min(source, int(np.ceil(c + f)))
        i = np.arange(lo, hi)
        w = np.maximum(0.0, 1.0 - np.abs((i - c + 0.5) / f))
        weights[t, lo:hi] = w / w.sum()
    return weights


def reference_resize(image, height, width, antialias):
    planes = image.reshape(image.shape[0], image.shape[1], -1).astype(np.float64)
    rows = axis_weights(image.shape[0], height, antialias)
    columns = axis_weights(image.shape[1], width, antialias)
    out = np.einsum("ys,sxc,tx->ytc", rows, planes, columns)
    out = np.clip(np.floor(out + 0.5), 0, 255).astype(np.uint8)
    return out.reshape((height, width) + image.shape[2:])


@pytest.mark.parametrize("size", [(12, 17), (90, 31), (224, 224), (37, 53)])
@pytest.mark.parametrize("antialias", [True, False])
@pytest.mark.parametrize("channels", [1, 3])
def test_resize_follows_the_double_evaluation_in_every_mode(size, antialias, channels):
    image = photo(channels=channels)
    expected = reference_resize(image, *size, antialias)
    outputs = [run([resize(*size, antialias=antialias)], image, mode) for mode in MODES]
    for out in outputs:
        assert out.shape == expected.shape and out.dtype == np.uint8
        assert np.array_equal(out, outputs[0])
    difference = np.abs(outputs[0].astype(int) - expected)
    assert difference.max() <= 1
    assert np.mean(difference == 0) > 0.99


@pytest.mark.parametrize("interpolation, antialias", [("nearest", False), ("bilinear", True), ("bilinear", False)])
def test_same_size_returns_the_input(interpolation, antialias):
    image = photo()
    for mode in MODES:
        assert np.array_equal(run([resize(37, 53, interpolation, antialias)], image, mode), image)


def test_longest_max_size_shrinks_and_enlarges():
    image = photo()
    assert run([{"type": "LongestMaxSize", "max_size": 20, "interpolation": "bilinear", "antialias": True}],
               image).shape == (14, 20, 3)
    enlarged = run([{"type": "LongestMaxSize", "max_size": 106, "interpolation": "bilinear", "antialias": True}],
                   image)
    assert enlarged.shape == (74, 106, 3)
    assert np.abs(enlarged.astype(int) - reference_resize(image, 74, 106, True)).max() <= 1


def checkerboard(height, width, block):
    """A label map of blocks 0 and 1, and the RGB image that paints them."""
    y, x = np.mgrid[0:height, 0:width]
    labels = ((y // block + x // block) % 2).astype(np.uint8)
    return np.repeat(labels[..., None] * 255, 3, axis=-1).astype(np.uint8), labels


STEPS = {
    "Resize": lambda i, a: [resize(30, 50, i, a)],
    "LongestMaxSize": lambda i, a: [{"type": "LongestMaxSize", "max_size": 70, "interpolation": i, "antialias": a}],
    "RandomResizedCrop": lambda i, a: [{"type": "RandomResizedCrop", "height": 40, "width": 40, "scale": (0.3, 1.0),
                                        "ratio": (0.75, 1.333), "interpolation": i, "antialias": a}],
    "crop after flip": lambda i, a: [{"type": "HorizontalFlip"},
                                     {"type": "RandomResizedCrop", "height": 33, "width": 45, "scale": (0.2, 0.9),
                                      "ratio": (0.5, 2.0), "interpolation": i, "antialias": a}],
}


@pytest.mark.parametrize("name", STEPS)
@pytest.mark.parametrize("interpolation, antialias", [("nearest", False), ("bilinear", True), ("bilinear", False)])
def test_masks_stay_aligned_with_their_images_in_every_mode(name, interpolation, antialias):
    image, labels = checkerboard(48, 64, 8)
    kept = image.copy(), labels.copy()
    targets = [image_target(), mask_target()]
    for key in range(4):
        results = [run(STEPS[name](interpolation, antialias), image, mode, key, targets, (image, labels))
                   for mode in MODES]
        (out,), (mask,) = results[0]
        for (other,), (other_mask,) in results[1:]:
            assert np.array_equal(other, out) and np.array_equal(other_mask, mask)
        assert set(np.unique(mask)) <= {0, 1}
        assert out.shape[:2] == mask.shape
        painted = (out[..., 0] >= 128).astype(np.uint8)
        if interpolation == "nearest":
            assert np.array_equal(out, np.repeat(mask[..., None] * 255, 3, axis=-1))
        else:
            # Blending only blurs the block edges.
            assert np.mean(painted == mask) > 0.8
    assert np.array_equal(image, kept[0]) and np.array_equal(labels, kept[1])


def test_gray_and_rgb_resize_alike():
    rgb = photo()
    gray = np.ascontiguousarray(rgb[..., 1])
    for antialias in (True, False):
        spec = [resize(19, 71, antialias=antialias)]
        assert np.array_equal(run(spec, gray, "compiled"), run(spec, rgb, "compiled")[..., 1])
