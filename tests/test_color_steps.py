"""The colour steps through whole pipeline calls: ColorJitter, Grayscale,
Invert, Solarize and Posterize in every mode on gray and RGB images, against
values computed here from the arithmetic each step states."""

import numpy as np
import pytest

import _tessalumen as tl

MODES = ("reference", "compiled", "staged-fresh", "staged-reuse")


def image_target():
    return {"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}


def mask_target():
    return {"role": "mask", "carrier": "array", "fill": 0, "outputs": [{"type": "return_array"}]}


def run(specs, image, mode, key=0, targets=None, extra=()):
    pipeline = tl.Pipeline(specs, 11, mode, targets or [image_target()])
    return pipeline.apply_targets((image, *extra), key=key)


def every_byte(channels):
    """All 256 byte values, in every channel (shifted per channel for RGB)."""
    values = np.arange(256, dtype=np.uint8).reshape(16, 16)
    if channels == 1:
        return values
    return np.stack([values, np.roll(values, 85), values[::-1]], axis=-1).copy()


def jitter(brightness=1.0, contrast=1.0, saturation=1.0, hue=0.0):
    """A ColorJitter whose factors are fixed (each range a single value)."""
    return {
        "type": "ColorJitter",
        "brightness": (brightness, brightness),
        "contrast": (contrast, contrast),
        "saturation": (saturation, saturation),
        "hue": (hue, hue),
    }


# --- byte maps and Grayscale -----------------------------------------------------


def posterized(x, bits):
    return x & np.uint8((0xFF << (8 - bits)) & 0xFF)


BYTE_MAPS = [
    ({"type": "Invert"}, lambda x: 255 - x),
    ({"type": "Solarize", "threshold": 128}, lambda x: np.where(x >= 128, 255 - x, x)),
    ({"type": "Solarize", "threshold": 0}, lambda x: 255 - x),
    ({"type": "Solarize", "threshold": 255}, lambda x: np.where(x == 255, 0, x)),
] + [({"type": "Posterize", "bits": b}, lambda x, b=b: posterized(x, b)) for b in range(1, 9)]


@pytest.mark.parametrize("spec, expected", BYTE_MAPS, ids=lambda v: str(v) if isinstance(v, dict) else "")
@pytest.mark.parametrize("channels", [1, 3])
def test_byte_maps_in_every_mode(spec, expected, channels):
    image = every_byte(channels)
    before = image.copy()
    for mode in MODES:
        # The first step reads the caller's array in compiled mode; a second
        # Invert pair runs the in-place form after it.
        for specs in ([spec], [spec, {"type": "Invert"}, {"type": "Invert"}]):
            ((out,),) = run(specs, image, mode)
            assert out.dtype == np.uint8 and out.shape == image.shape
            np.testing.assert_array_equal(out, expected(image.astype(np.int64)).astype(np.uint8), err_msg=mode)
    np.testing.assert_array_equal(image, before)


def test_grayscale_weights_and_gray_images():
    rgb = every_byte(3)
    r, g, b = (rgb[..., c].astype(np.int64) for c in range(3))
    weighted = (77 * r + 150 * g + 29 * b + 128) >> 8
    gray = every_byte(1)
    for mode in MODES:
        ((out,),) = run([{"type": "Grayscale"}], rgb, mode)
        np.testing.assert_array_equal(out, np.repeat(weighted[..., None], 3, axis=-1).astype(np.uint8))
        ((same,),) = run([{"type": "Grayscale"}], gray, mode)
        np.testing.assert_array_equal(same, gray)


# --- ColorJitter -----------------------------------------------------------------


def q14(x, factor, offset=0.0):
    """One channel through a Q14 stage: coefficient and offset rounded half
    away from zero after scaling by 2^14 in f32."""
    q = int(np.round(np.float32(factor) * np.float32(16384)))
    o = int(np.round(np.float32(offset) * np.float32(16384)))
    a = q * x.astype(np.int64) + o + 8192
    return np.clip(a >> 14, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("channels", [1, 3])
def test_jitter_brightness_alone_is_the_same_on_every_path(channels):
    image = every_byte(channels)
    for factor in (0.0, 0.37, 1.0, 2.0):
        for hue in (0.0, 0.25) if channels == 1 else (0.0,):
            for mode in MODES:
                ((out,),) = run([jitter(brightness=factor, hue=hue)], image, mode)
                np.testing.assert_array_equal(out, q14(image, factor), err_msg=f"{mode} {factor}")


def test_jitter_contrast_zero_gives_the_mean_gray():
    image = np.array([[[10, 20, 30], [50, 60, 70]]], dtype=np.uint8)
    for mode in MODES:
        ((out,),) = run([jitter(contrast=0.0)], image, mode)
        # 0.114 * 100 / 2 + (0.587 * 80 / 2 + 0.299 * 60 / 2) = 38.15
        np.testing.assert_array_equal(out, np.full_like(image, 38))


def test_jitter_contrast_far_beyond_fixed_point_splits_at_the_mean():
    image = np.array([[[100, 160, 140], [200, 140, 160]]], dtype=np.uint8)
    for mode in MODES:
        ((out,),) = run([jitter(contrast=1000.0)], image, mode)
        np.testing.assert_array_equal(out, [[[0, 255, 0], [255, 0, 255]]])


def test_composed_and_staged_paths_follow_the_mode():
    # Brightness 2 and contrast 0.5: composed, the contrast mean is predicted
    # from the input (200, so x -> x + 100); stage by stage it depends on the
    # sampled order (brightness first clips 150 to 255 and measures 177.5).
    rgb = np.repeat(np.array([[50, 150]], dtype=np.uint8)[..., None], 3, axis=-1)
    gray = rgb[..., 0].copy()
    staged = set()
    for key in range(12):
        for mode in MODES:
            ((out,),) = run([jitter(brightness=2.0, contrast=0.5)], rgb, mode, key=key)
            assert (out == out[..., :1]).all()
            if mode in ("reference", "compiled"):
                assert out[0, :, 0].tolist() == [150, 250], mode
            else:
                staged.add(tuple(out[0, :, 0].tolist()))
            # One channel composes in every mode while the hue stage is inactive.
            ((out_gray,),) = run([jitter(brightness=2.0, contrast=0.5)], gray, mode, key=key)
            assert out_gray.tolist() == [[150, 250]], mode
    assert staged == {(139, 216), (150, 250)}


def roundf(x):
    """Round half away from zero, exactly (x - trunc(x) is exact in f32)."""
    whole = np.trunc(x)
    return whole + np.sign(x) * (np.abs(x - whole) >= np.float32(0.5))


def hue_reference(rgb, shift):
    """The hue rotation of each pixel in f32, step by step."""
    f32 = np.float32
    r, g, b = (rgb[..., c].astype(f32) / f32(255) for c in range(3))
    v = np.maximum(np.maximum(r, g), b)
    n = np.minimum(np.minimum(r, g), b)
    d = v - n
    safe = np.where(d == 0, f32(1), d)
    red = np.fmod((g - b) / safe, f32(6))
    red = np.where(red < 0, red + f32(6), red) / f32(6)
    green = ((b - r) / safe + f32(2)) / f32(6)
    blue = ((r - g) / safe + f32(4)) / f32(6)
    h = np.where(d == 0, f32(0), np.where(v == r, red, np.where(v == g, green, blue)))
    turned = np.fmod(f32(shift) + h, f32(1))
    turned = np.where(turned < 0, turned + f32(1), turned)
    s = np.where(v != 0, d / np.where(v == 0, f32(1), v), f32(0))
    x = turned * f32(6)
    whole = np.floor(x)
    sector = np.clip(whole, 0, 255).astype(np.int64) % 6
    frac = x - whole
    p = (f32(1) - s) * v
    q = (f32(1) - s * frac) * v
    t = (f32(1) - s * (f32(1) - frac)) * v
    table = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)]
    out = np.zeros(rgb.shape, dtype=np.float32)
    for i, channels in enumerate(table):
        for c in range(3):
            out[..., c] = np.where(sector == i, channels[c], out[..., c])
    return np.clip(roundf(out * f32(255)), 0, 255).astype(np.uint8)


def hue_pixels():
    """Primaries, secondaries and grays at several values (their hues sit on
    sector boundaries), and random pixels."""
    pixels = []
    for v in (1, 17, 128, 200, 255):
        for n in (0, v // 3, v):
            pixels += [(v, n, n), (v, v, n), (n, v, n), (n, v, v), (n, n, v), (v, n, v)]
    rng = np.random.default_rng(3)
    pixels += [tuple(p) for p in rng.integers(0, 256, (400, 3))]
    return np.array(pixels, dtype=np.uint8).reshape(1, -1, 3)


@pytest.mark.parametrize("shift", [0.5, -0.5, 1 / 3, -1 / 6, 0.1, -0.0371])
def test_jitter_hue_rotation(shift):
    image = hue_pixels()
    expected = hue_reference(image, np.float32(shift))
    for mode in MODES:
        ((out,),) = run([jitter(hue=shift)], image, mode)
        np.testing.assert_array_equal(out, expected, err_msg=mode)
        # One channel has no hue.
        ((gray,),) = run([jitter(hue=shift)], image[..., 0].copy(), mode)
        np.testing.assert_array_equal(gray, image[..., 0])


def test_hue_half_turn_turns_red_to_cyan_and_keeps_grays():
    image = np.array([[[255, 0, 0], [0, 0, 0], [128, 128, 128], [255, 255, 255]]], dtype=np.uint8)
    ((out,),) = run([jitter(hue=0.5)], image, "compiled")
    np.testing.assert_array_equal(out, [[[0, 255, 255], [0, 0, 0], [128, 128, 128], [255, 255, 255]]])


@pytest.mark.parametrize("channels", [1, 3])
def test_random_jitter_agrees_across_modes_where_the_path_is_the_same(channels):
    rng = np.random.default_rng(channels)
    image = rng.integers(0, 256, (37, 53, channels) if channels == 3 else (37, 53), dtype=np.uint8)
    specs = [
        {"type": "ColorJitter", "brightness": (0.6, 1.4), "contrast": (0.6, 1.4), "saturation": (0.6, 1.4),
         "hue": (-0.1, 0.1)},
        {"type": "Solarize", "threshold": 200, "p": 0.5},
        {"type": "Grayscale", "p": 0.3},
    ]
    for key in range(6):
        outs = {mode: run(specs, image, mode, key=key)[0][0] for mode in MODES}
        for mode in MODES[1:]:
            np.testing.assert_array_equal(outs[mode], outs["reference"], err_msg=f"{mode} key {key}")


def test_masks_are_left_alone_and_stay_aligned():
    y, x = np.mgrid[0:12, 0:14]
    image = np.stack([y * 9, x * 7, (y + x) * 5], axis=-1).astype(np.uint8)
    mask = (y * 14 + x).astype(np.uint8)
    specs = [
        {"type": "Invert"},
        {"type": "HorizontalFlip"},
        jitter(brightness=1.3, contrast=0.7, saturation=0.5, hue=0.2),
        {"type": "Grayscale"},
        {"type": "Posterize", "bits": 5},
    ]
    for mode in MODES:
        (out,), (out_mask,) = run(specs, image, mode, targets=[image_target(), mask_target()], extra=(mask,))
        np.testing.assert_array_equal(out_mask, mask[:, ::-1])
        assert out.shape == image.shape
