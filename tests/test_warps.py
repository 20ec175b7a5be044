"""Affine, RandomRotation, Perspective and GridDistortion through whole calls:
every mode, both interpolations, both borders, both channel counts, with
masks that must follow the image geometry."""

import itertools

import numpy as np
import pytest

import _tessalumen as tl

MODES = ("reference", "compiled", "staged-fresh", "staged-reuse")
SETTINGS = list(itertools.product(("nearest", "bilinear"), ("constant", "reflect101")))


def image_target():
    return {"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}


def mask_target(fill):
    return {"role": "mask", "carrier": "array", "fill": fill, "outputs": [{"type": "return_array"}]}


def photo(height=29, width=41, channels=3, seed=0):
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(seed)
    planes = [(y * 7 + x * 3 + c * 50) % 256 for c in range(channels)]
    image = np.clip(np.stack(planes, axis=-1) + rng.integers(-30, 31, (height, width, channels)), 0, 255)
    image = image.astype(np.uint8)
    return image if channels == 3 else image[..., 0].copy()


def warp(kind, interpolation, border, fill, **overrides):
    spec = {
        "Affine": {"type": "Affine", "degrees": (-30, 30), "translate": (0.1, 0.2), "scale": (0.7, 1.3),
                   "shear": (-10, 10, -5, 5)},
        "RandomRotation": {"type": "RandomRotation", "degrees": (-180, 180)},
        "Perspective": {"type": "Perspective", "scale": (0.05, 0.2)},
        "GridDistortion": {"type": "GridDistortion", "num_steps": 5, "distort_limit": (-0.4, 0.4)},
    }[kind]
    return dict(spec, interpolation=interpolation, border_mode=border, fill=fill, **overrides)


KINDS = ("Affine", "RandomRotation", "Perspective", "GridDistortion")


def run(specs, bindings, targets, mode="reference", key=0, seed=11):
    return tl.Pipeline(specs, seed, mode, targets).apply_targets(bindings, key=key)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("interpolation, border", SETTINGS)
@pytest.mark.parametrize("channels", [1, 3])
def test_every_mode_gives_the_same_image_and_the_mask_follows(kind, interpolation, border, channels):
    image = photo(channels=channels)
    labels = (np.arange(29 * 41) % 5).astype(np.uint8).reshape(29, 41)
    kept_image, kept_labels = image.copy(), labels.copy()
    fill = [250, 3, 90] if channels == 3 else [250]
    spec = warp(kind, interpolation, border, fill)
    for key in range(3):
        outputs = [run([spec], (image, labels), [image_target(), mask_target(7)], mode, key)
                   for mode in MODES]
        (out,), (mask,) = outputs[0]
        assert out.shape == image.shape and out.dtype == np.uint8 and mask.shape == labels.shape
        assert not np.array_equal(out, image)
        for (other,), (other_mask,) in outputs[1:]:
            assert np.array_equal(other, out) and np.array_equal(other_mask, mask)
        # Masks take input labels or their own fill, never a blend.
        assert set(np.unique(mask)) <= set(range(5)) | {7}
    assert np.array_equal(image, kept_image) and np.array_equal(labels, kept_labels)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("border", ["constant", "reflect101"])
def test_a_nearest_image_and_its_mask_agree_pixel_for_pixel(kind, border):
    labels = np.random.default_rng(3).integers(0, 200, (31, 26), dtype=np.uint8)
    spec = warp(kind, "nearest", border, [201])
    for key in range(4):
        (out,), (mask,) = run([spec], (labels, labels), [image_target(), mask_target(201)], "compiled", key)
        assert np.array_equal(out, mask)


@pytest.mark.parametrize("interpolation, border", SETTINGS)
@pytest.mark.parametrize("channels", [1, 3])
def test_identity_parameters_reproduce_the_image(interpolation, border, channels):
    image = photo(channels=channels)
    fill = [9] if channels == 1 else [9, 9, 9]
    identities = [
        warp("Affine", interpolation, border, fill, degrees=(0, 0), translate=(0, 0), scale=(1, 1),
             shear=(0, 0, 0, 0)),
        warp("RandomRotation", interpolation, border, fill, degrees=(0, 0)),
        warp("GridDistortion", interpolation, border, fill, distort_limit=(0, 0)),
    ]
    for spec in identities:
        for mode in ("reference", "compiled"):
            ((out,),) = run([spec], (image,), [image_target()], mode)
            assert np.array_equal(out, image), spec["type"]


def test_half_turn_of_an_odd_square_is_exact():
    image = photo(15, 15)
    for interpolation, border in SETTINGS:
        spec = warp("RandomRotation", interpolation, border, [1, 2, 3], degrees=(180, 180))
        ((out,),) = run([spec], (image,), [image_target()])
        if interpolation == "nearest":
            assert np.array_equal(out, image[::-1, ::-1])
        else:
            # cos and sin of pi in f32 are not exactly -1 and 0: bilinear
            # weights stay within a step of the exact turn.
            assert np.abs(out.astype(int) - image[::-1, ::-1]).max() <= 2


def test_constant_border_fills_exactly_where_nothing_maps():
    # Scale 0.01 sends every pixel but the centre (20, 14) of a 29 x 41 image
    # a hundred pixels away from it per pixel of distance: outside the source.
    outside = np.ones((29, 41), bool)
    outside[14, 20] = False
    for channels, fill in ((3, [255, 0, 0]), (1, [200])):
        for interpolation in ("nearest", "bilinear"):
            spec = warp("Affine", interpolation, "constant", fill, degrees=(0, 0), translate=(0, 0),
                        scale=(0.01, 0.01), shear=(0, 0, 0, 0))
            ((out,),) = run([spec], (photo(channels=channels),), [image_target()])
            assert (out[outside] == np.array(fill, np.uint8)).all()


def test_images_wider_than_the_affine_limit_are_rejected():
    image = np.zeros((1, 16777217), np.uint8)
    spec = warp("RandomRotation", "nearest", "constant", [0])
    with pytest.raises(ValueError, match="^Affine image dimensions must not exceed 16777216 per axis$"):
        run([spec], (image,), [image_target()])
