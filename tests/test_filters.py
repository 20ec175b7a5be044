"""GaussianBlur, Sharpen, GaussianNoise and CoarseDropout through whole calls."""

import numpy as np
import pytest

import _tessalumen as tl

MODES = ("reference", "compiled", "staged-fresh", "staged-reuse")


def image_target():
    return {"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}


def mask_target():
    return {"role": "mask", "carrier": "array", "fill": 0, "outputs": [{"type": "return_array"}]}


def photo(height=23, width=37, channels=3, seed=0):
    """A smooth picture with texture, so that every filter changes it."""
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(seed)
    planes = [(y * 5 + x * 3 + c * 40) % 256 for c in range(channels)]
    image = np.stack(planes, axis=-1) + rng.integers(-20, 21, (height, width, channels))
    image = np.clip(image, 0, 255).astype(np.uint8)
    return image if channels == 3 else image[..., 0].copy()


def run(specs, image, mode="reference", key=0, targets=None, bindings=None, seed=5):
    pipeline = tl.Pipeline(specs, seed, mode, targets or [image_target()])
    results = pipeline.apply_targets(bindings or (image,), key=key)
    return results if targets else results[0][0]


BLUR = {"type": "GaussianBlur", "kernel_size": 5, "sigma": (1.0, 1.0)}
SHARPEN = {"type": "Sharpen", "alpha": (0.2, 0.8), "lightness": (0.5, 1.0)}
NOISE = {"type": "GaussianNoise", "mean": (-3, 3), "std": (5, 20), "per_channel": True}
SHARED_NOISE = dict(NOISE, per_channel=False)
DROPOUT = {
    "type": "CoarseDropout", "num_holes_range": (1, 4), "hole_height_unit": "fraction",
    "hole_height_range": (0.1, 0.3), "hole_width_unit": "pixels", "hole_width_range": (2, 9), "fill": [0, 128, 255],
}
STEPS = {"blur": [BLUR], "sharpen": [SHARPEN], "noise": [NOISE], "shared noise": [SHARED_NOISE],
         "dropout": [DROPOUT], "all": [SHARPEN, DROPOUT, SHARED_NOISE, dict(BLUR, sigma=(0.5, 2.0))]}


@pytest.mark.parametrize("name", STEPS)
@pytest.mark.parametrize("channels", [1, 3])
def test_every_mode_gives_the_same_image_and_leaves_masks_and_inputs_alone(name, channels):
    image = photo(channels=channels)
    mask = (np.arange(23 * 37) % 7).astype(np.uint8).reshape(23, 37)
    kept_image, kept_mask = image.copy(), mask.copy()
    # A three-byte fill needs RGB images; gray ones take a single byte.
    specs = [dict(s, fill=[200]) if channels == 1 and "fill" in s else s for s in STEPS[name]]
    for key in range(3):
        outputs = []
        for mode in MODES:
            (out,), (out_mask,) = run(specs, image, mode, key, [image_target(), mask_target()], (image, mask))
            assert out.shape == image.shape and out.dtype == np.uint8
            assert np.array_equal(out_mask, mask)
            outputs.append(out)
        assert all(np.array_equal(out, outputs[0]) for out in outputs)
        assert not np.array_equal(outputs[0], image)
    assert np.array_equal(image, kept_image) and np.array_equal(mask, kept_mask)


def blur_reference(image, weights):
    """Both passes of the separable Q8 blur, with numpy's mirror padding (which
    does not repeat the edge sample and repeats as often as needed)."""
    q = np.array(weights, np.uint64)
    h = len(q) // 2
    planar = image.reshape(image.shape[0], image.shape[1], -1).astype(np.uint64)
    padded = np.pad(planar, ((0, 0), (h, h), (0, 0)), mode="reflect")
    rows = sum(q[l] * padded[:, l:l + planar.shape[1]] for l in range(len(q)))
    padded = np.pad(rows, ((h, h), (0, 0), (0, 0)), mode="reflect")
    sums = sum(q[l] * padded[l:l + planar.shape[0]] for l in range(len(q)))
    out = np.minimum(255, (sums + 32768) >> 16).astype(np.uint8)
    return out.reshape(image.shape)


@pytest.mark.parametrize("kernel_size, sigma, weights", [
    (5, 1.0, [14, 63, 102, 63, 14]),
    (3, 1.0, [70, 116, 70]),
    (7, 1.5, [9, 29, 55, 70, 55, 29, 9]),
])
@pytest.mark.parametrize("shape", [(23, 37, 3), (23, 37), (4, 100, 3), (3, 2)])
def test_blur_matches_the_separable_definition(kernel_size, sigma, weights, shape):
    image = photo(shape[0], shape[1], 3 if len(shape) == 3 else 1)
    spec = {"type": "GaussianBlur", "kernel_size": kernel_size, "sigma": (sigma, sigma)}
    for mode in ("reference", "compiled"):
        assert np.array_equal(run([spec], image, mode), blur_reference(image, weights))


def test_blur_keeps_uniform_images():
    image = np.full((9, 8, 3), 77, np.uint8)
    spec = {"type": "GaussianBlur", "kernel_size": 9, "sigma": (0.5, 4.0)}
    for key in range(4):
        assert np.array_equal(run([spec], image, key=key), image)


def sharpen_reference(image, alpha, lightness):
    f32 = np.float32
    centre = image.astype(f32).reshape(image.shape[0], image.shape[1], -1)
    padded = np.pad(centre, ((1, 1), (1, 1), (0, 0)), mode="reflect")
    neighbours = padded[:-2, 1:-1] + padded[2:, 1:-1] + padded[1:-1, :-2] + padded[1:-1, 2:]
    f = f32(4) * f32(lightness) + f32(1)
    value = ((f * centre - f32(lightness) * neighbours) - centre) * f32(alpha) + centre
    rounded = np.trunc(value.astype(np.float64) + np.copysign(0.5, value))
    return np.clip(rounded, 0, 255).astype(np.uint8).reshape(image.shape)


@pytest.mark.parametrize("alpha, lightness", [(0.5, 1.0), (1.0, 0.25), (0.3, 7.5)])
@pytest.mark.parametrize("channels", [1, 3])
def test_sharpen_matches_its_formula(alpha, lightness, channels):
    image = photo(channels=channels)
    spec = {"type": "Sharpen", "alpha": (alpha, alpha), "lightness": (lightness, lightness)}
    for mode in ("reference", "compiled"):
        assert np.array_equal(run([spec], image, mode), sharpen_reference(image, alpha, lightness))


def test_sharpen_identities():
    image = photo()
    assert np.array_equal(run([{"type": "Sharpen", "alpha": (0, 0), "lightness": (0.5, 1.0)}], image), image)
    uniform = np.full((6, 5, 3), 201, np.uint8)
    spec = {"type": "Sharpen", "alpha": (1, 1), "lightness": (1, 1)}
    assert np.array_equal(run([spec], uniform, "compiled"), uniform)


@pytest.mark.parametrize("per_channel", [True, False])
def test_noise_identities_and_saturation(per_channel):
    image = photo()
    spec = {"type": "GaussianNoise", "mean": (0, 0), "std": (0, 0), "per_channel": per_channel}
    assert np.array_equal(run([spec], image), image)
    spec = dict(spec, mean=(300, 300))
    assert np.array_equal(run([spec], image), np.full_like(image, 255))


@pytest.mark.parametrize("spec", [NOISE, SHARED_NOISE], ids=["per channel", "shared"])
def test_noise_is_the_same_for_every_image_target_of_a_call(spec):
    image = photo()
    other = image.copy()
    for mode in MODES:
        (first,), (second,) = run([spec], None, mode, 3, [image_target(), image_target()], (image, other))
        assert np.array_equal(first, second)
        (again,), _ = run([spec], None, mode, 3, [image_target(), image_target()], (image, other))
        assert np.array_equal(again, first)
        (next_key,), _ = run([spec], None, mode, 4, [image_target(), image_target()], (image, other))
        assert not np.array_equal(next_key, first)


@pytest.mark.parametrize("per_channel", [True, False])
def test_noise_has_the_requested_spread(per_channel):
    image = np.full((200, 150, 3), 128, np.uint8)
    spec = {"type": "GaussianNoise", "mean": (4, 4), "std": (10, 10), "per_channel": per_channel}
    noise = run([spec], image, "compiled").astype(np.float64) - 128
    assert abs(noise.mean() - 4) < 0.2
    assert abs(noise.std() - 10) < 0.3
    channels_agree = np.all(noise[..., 0] == noise[..., 1]) and np.all(noise[..., 1] == noise[..., 2])
    assert channels_agree != per_channel


@pytest.mark.parametrize("channels", [1, 3])
def test_dropout_fills_whole_rectangles(channels):
    image = np.full((30, 40, channels), 50, np.uint8) if channels == 3 else np.full((30, 40), 50, np.uint8)
    spec = {"type": "CoarseDropout", "num_holes_range": (1, 1), "hole_height_unit": "pixels",
            "hole_height_range": (7, 7), "hole_width_unit": "fraction", "hole_width_range": (0.25, 0.25),
            "fill": [1, 2, 3] if channels == 3 else [1]}
    fill = np.array(spec["fill"], np.uint8)
    for key in range(5):
        out = run([spec], image, "compiled", key)
        filled = np.all(out.reshape(30, 40, channels) == fill, axis=-1)
        rows, columns = np.nonzero(filled)
        assert filled.sum() == 7 * 10
        assert rows.max() - rows.min() == 6 and columns.max() - columns.min() == 9
        assert np.all(out[~filled] == 50)
