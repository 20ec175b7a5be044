"""What bench/peers.py runs for the transform rows and the training recipe,
written once per library.

Transform settings follow the peers' own published single-transform
benchmarks (the AlbumentationsX benchmark suite: 512-pixel resizes, 128-pixel
crops, 10-pixel padding, ColorJitter 0.5/1.5/1.5/0.5, Affine 25 degrees with
20-pixel shifts, scale 2 and shear 10 to 15, Rotate 45 degrees nearest,
Perspective 0.05 to 0.1, GaussianBlur 5x5 sigma 2, noise std 0.44, Sharpen
0.2 to 0.5 / 0.5 to 1, Posterize 4 bits, Solarize at half range, ImageNet
Normalize). Where a peer has no such benchmark setting its defaults are used
(GridDistortion). Every row states where the operations differ.

Each factory takes the input's height and width (some settings depend on the
size, such as padding by a fixed amount) and returns our step dictionaries, or
a peer's callable transform; a peer without the transform has no factory.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import albumentations as A
import cv2
import torch
from torchvision.transforms import InterpolationMode, v2

Factory = Callable[[int, int], Any]

IMAGENET_MEAN = [0.485, 0.456, 0.406]
IMAGENET_STD = [0.229, 0.224, 0.225]
RESIZE_SIDE = 512
CROP_SIDE = 128
PAD = 10
SCALE_RANGE = (0.08, 1.0)
RATIO_RANGE = (0.75, 4 / 3)

NO_ANTIALIAS_NOTE = "no antialias anywhere: a 2-tap bilinear filter at every scale"
ANTIALIAS_NOTE = ("antialias: ours and torchvision widen the triangle filter by the shrink factor; "
                  "AlbumentationsX has no such filter and uses its own antialiasing option, "
                  "OpenCV INTER_AREA (a box filter) when shrinking, INTER_LINEAR when enlarging")


@dataclass(frozen=True)
class TransformCase:
    name: str
    ours: Factory
    albumentationsx: Factory | None
    torchvision: Factory | None
    note: str = ""
    copy_baseline: bool = False  # also time a NumPy copy of the output bytes


def fixed(value: Any) -> Factory:
    """A factory whose product does not depend on the input size."""
    return lambda h, w: value() if callable(value) else value


def _resize(antialias: bool) -> dict:
    return {"interpolation": "bilinear", "antialias": antialias}


def _albx_area(antialias: bool) -> dict:
    return {"interpolation": cv2.INTER_LINEAR, "area_for_downscale": "image" if antialias else None}


def _resize_case(antialias: bool) -> TransformCase:
    return TransformCase(
        "Resize" + ("" if antialias else ", no antialias"),
        fixed([{"type": "Resize", "height": RESIZE_SIDE, "width": RESIZE_SIDE, **_resize(antialias)}]),
        fixed(lambda: A.Resize(RESIZE_SIDE, RESIZE_SIDE, **_albx_area(antialias), p=1)),
        fixed(lambda: v2.Resize((RESIZE_SIDE, RESIZE_SIDE), InterpolationMode.BILINEAR, antialias=antialias)),
        note=f"{RESIZE_SIDE}x{RESIZE_SIDE}; " + (ANTIALIAS_NOTE if antialias else NO_ANTIALIAS_NOTE),
    )


def _longest_max_size_case(antialias: bool) -> TransformCase:
    return TransformCase(
        "LongestMaxSize" + ("" if antialias else ", no antialias"),
        fixed([{"type": "LongestMaxSize", "max_size": RESIZE_SIDE, **_resize(antialias)}]),
        fixed(lambda: A.LongestMaxSize(max_size=RESIZE_SIDE, **_albx_area(antialias), p=1)),
        fixed(lambda: v2.Resize(None, InterpolationMode.BILINEAR, max_size=RESIZE_SIDE, antialias=antialias)),
        note=f"longer side {RESIZE_SIDE} (smaller photos are enlarged); torchvision rounds the shorter side "
             "down, ours and AlbumentationsX to the nearest (one pixel apart on some photos); "
             + (ANTIALIAS_NOTE if antialias else NO_ANTIALIAS_NOTE),
    )


def _random_resized_crop_case(antialias: bool) -> TransformCase:
    ranges = {"scale": SCALE_RANGE, "ratio": RATIO_RANGE}
    side = (RESIZE_SIDE, RESIZE_SIDE)
    return TransformCase(
        "RandomResizedCrop" + ("" if antialias else ", no antialias"),
        fixed([{"type": "RandomResizedCrop", "height": RESIZE_SIDE, "width": RESIZE_SIDE, **ranges,
                **_resize(antialias)}]),
        fixed(lambda: A.RandomResizedCrop(side, **ranges, **_albx_area(antialias), p=1)),
        fixed(lambda: v2.RandomResizedCrop(side, **ranges, interpolation=InterpolationMode.BILINEAR,
                                           antialias=antialias)),
        note=f"{RESIZE_SIDE}x{RESIZE_SIDE}, scale 0.08-1, ratio 3/4-4/3; "
             + (ANTIALIAS_NOTE if antialias else NO_ANTIALIAS_NOTE),
    )


def _pad_case(border: str) -> TransformCase:
    ours_border, albx_border, tv_mode = {
        "constant": ("constant", cv2.BORDER_CONSTANT, "constant"),
        "reflect101": ("reflect101", cv2.BORDER_REFLECT_101, "reflect"),
    }[border]
    return TransformCase(
        "PadIfNeeded" if border == "constant" else "PadIfNeeded, reflect101",
        lambda h, w: [{"type": "PadIfNeeded", "min_height": h + 2 * PAD, "min_width": w + 2 * PAD,
                       "pad_height_divisor": None, "pad_width_divisor": None, "position": "center",
                       "border_mode": ours_border, "fill": [0]}],
        lambda h, w: A.PadIfNeeded(min_height=h + 2 * PAD, min_width=w + 2 * PAD, position="center",
                                   border_mode=albx_border, fill=0, p=1),
        fixed(lambda: v2.Pad(PAD, fill=0, padding_mode=tv_mode)),
        note=f"{PAD} pixels on every side, {border}"
             + ("" if border == "constant" else " (torchvision 'reflect' is the same mirror)"),
        copy_baseline=True,
    )


def transform_cases() -> list[TransformCase]:
    color_jitter = {"brightness": (0.5, 1.5), "contrast": (0.0, 2.5), "saturation": (0.0, 2.5), "hue": (-0.5, 0.5)}
    cases = [
        _resize_case(antialias=True),
        _resize_case(antialias=False),
        _longest_max_size_case(antialias=True),
        _longest_max_size_case(antialias=False),
        TransformCase(
            "RandomCrop",
            fixed([{"type": "RandomCrop", "height": CROP_SIDE, "width": CROP_SIDE}]),
            fixed(lambda: A.RandomCrop(CROP_SIDE, CROP_SIDE, p=1)),
            fixed(lambda: v2.RandomCrop(CROP_SIDE)),
            note=f"{CROP_SIDE}x{CROP_SIDE}",
            copy_baseline=True,
        ),
        _random_resized_crop_case(antialias=True),
        _random_resized_crop_case(antialias=False),
        TransformCase(
            "HorizontalFlip",
            fixed([{"type": "HorizontalFlip", "p": 1.0}]),
            fixed(lambda: A.HorizontalFlip(p=1)),
            fixed(lambda: v2.RandomHorizontalFlip(p=1)),
            note="AlbumentationsX returns a mirrored view; making it contiguous, as every output here, "
                 "is NumPy's element-by-element reversed copy",
            copy_baseline=True,
        ),
        TransformCase(
            "VerticalFlip",
            fixed([{"type": "VerticalFlip", "p": 1.0}]),
            fixed(lambda: A.VerticalFlip(p=1)),
            fixed(lambda: v2.RandomVerticalFlip(p=1)),
            note="AlbumentationsX returns a view with the rows reversed; making it contiguous is a row-by-row copy",
            copy_baseline=True,
        ),
        TransformCase(
            "CenterCrop",
            fixed([{"type": "CenterCrop", "height": CROP_SIDE, "width": CROP_SIDE}]),
            fixed(lambda: A.CenterCrop(CROP_SIDE, CROP_SIDE, p=1)),
            fixed(lambda: v2.CenterCrop(CROP_SIDE)),
            note=f"{CROP_SIDE}x{CROP_SIDE}",
            copy_baseline=True,
        ),
        _pad_case("constant"),
        _pad_case("reflect101"),
        TransformCase(
            "CoarseDropout",
            fixed([{"type": "CoarseDropout", "num_holes_range": (4, 4), "hole_height_unit": "fraction",
                    "hole_height_range": (0.1, 0.1), "hole_width_unit": "fraction",
                    "hole_width_range": (0.1, 0.1), "fill": [0]}]),
            fixed(lambda: A.CoarseDropout(num_holes_range=(4, 4), hole_height_range=(0.1, 0.1),
                                          hole_width_range=(0.1, 0.1), fill=0, p=1)),
            None,
            note="4 holes of 0.1 x 0.1 of the image; torchvision's RandomErasing erases one rectangle "
                 "of random area, a different operation",
        ),
        TransformCase(
            "ColorJitter",
            fixed([{"type": "ColorJitter", **color_jitter}]),
            fixed(lambda: A.ColorJitter(brightness_range=(0.5, 1.5), contrast_range=(0.0, 2.5),
                                        saturation_range=(0.0, 2.5), hue_range=(-0.5, 0.5), p=1)),
            fixed(lambda: v2.ColorJitter(brightness=0.5, contrast=1.5, saturation=1.5, hue=0.5)),
            note="brightness 0.5-1.5, contrast and saturation 0-2.5, hue +-0.5 turn, random order; "
                 "each library has its own hue conversion",
        ),
        TransformCase(
            "Affine",
            lambda h, w: [{"type": "Affine", "degrees": (25, 25), "translate": (20 / w, 20 / h), "scale": (2, 2),
                           "shear": (10, 15, 0, 0), "interpolation": "bilinear", "border_mode": "constant",
                           "fill": [0]}],
            fixed(lambda: A.Affine(rotate=(25, 25), translate_px=(-20, 20), scale=(2, 2),
                                   shear={"x": (10, 15), "y": (0, 0)}, interpolation=cv2.INTER_LINEAR,
                                   border_mode=cv2.BORDER_CONSTANT, fill=0, p=1)),
            lambda h, w: v2.RandomAffine(degrees=(25, 25), translate=(20 / w, 20 / h), scale=(2, 2),
                                         shear=(10, 15), interpolation=InterpolationMode.BILINEAR, fill=0),
            note="rotate 25 degrees, shift up to 20 pixels, scale 2, x shear 10-15 degrees, bilinear, "
                 "constant border; pixel-centre conventions differ between libraries",
        ),
        TransformCase(
            "RandomRotation",
            fixed([{"type": "RandomRotation", "degrees": (-45, 45), "interpolation": "nearest",
                    "border_mode": "constant", "fill": [0]}]),
            fixed(lambda: A.Rotate(angle_range=(-45, 45), interpolation=cv2.INTER_NEAREST,
                                   border_mode=cv2.BORDER_CONSTANT, fill=0, p=1)),
            fixed(lambda: v2.RandomRotation(45, InterpolationMode.NEAREST, fill=0)),
            note="+-45 degrees, nearest, constant border, same size",
        ),
        TransformCase(
            "GaussianNoise",
            fixed([{"type": "GaussianNoise", "mean": (0, 0), "std": (0.44 * 255, 0.44 * 255),
                    "per_channel": True}]),
            fixed(lambda: A.GaussNoise(std_range=(0.44, 0.44), mean_range=(0, 0), per_channel=True, p=1)),
            fixed(lambda: v2.GaussianNoise(mean=0.0, sigma=0.44)),
            note="std 0.44 of the range (112 levels), one deviate per sample; torchvision truncates the "
                 "noise to integers before adding it",
        ),
        TransformCase(
            "Sharpen",
            fixed([{"type": "Sharpen", "alpha": (0.2, 0.5), "lightness": (0.5, 1.0)}]),
            fixed(lambda: A.Sharpen(alpha_range=(0.2, 0.5), lightness_range=(0.5, 1.0), p=1)),
            fixed(lambda: v2.RandomAdjustSharpness(sharpness_factor=0.5, p=1)),
            note="alpha 0.2-0.5, lightness 0.5-1; AlbumentationsX uses a full 3x3 kernel (ours a 5-tap "
                 "cross); torchvision blends with a fixed 3x3 smoothing kernel (factor 0.5) and keeps "
                 "the border pixels, a different operation",
        ),
        TransformCase(
            "Perspective",
            fixed([{"type": "Perspective", "scale": (0.05, 0.1), "interpolation": "bilinear",
                    "border_mode": "constant", "fill": [0]}]),
            fixed(lambda: A.Perspective(scale=(0.05, 0.1), keep_size=True, interpolation=cv2.INTER_LINEAR,
                                        border_mode=cv2.BORDER_CONSTANT, fill=0, p=1)),
            fixed(lambda: v2.RandomPerspective(distortion_scale=0.1, p=1, interpolation=InterpolationMode.BILINEAR,
                                               fill=0)),
            note="corners moved inward by 5-10% of the size, bilinear, constant border; ours and torchvision "
                 "(distortion scale 0.1: up to 5%) map the whole photo onto the inner quadrilateral, "
                 "AlbumentationsX the inner quadrilateral onto the whole output (keep_size)",
        ),
        TransformCase(
            "GridDistortion",
            fixed([{"type": "GridDistortion", "num_steps": 5, "distort_limit": (-0.3, 0.3),
                    "interpolation": "bilinear", "border_mode": "constant", "fill": [0]}]),
            fixed(lambda: A.GridDistortion(num_steps=5, distort_range=(-0.3, 0.3), interpolation=cv2.INTER_LINEAR,
                                           border_mode=cv2.BORDER_CONSTANT, fill=0, p=1)),
            None,
            note="AlbumentationsX defaults (5 steps, +-0.3), bilinear; AlbumentationsX remaps through "
                 "full per-pixel maps; torchvision has no grid distortion",
        ),
        TransformCase(
            "GaussianBlur",
            fixed([{"type": "GaussianBlur", "kernel_size": 5, "sigma": (2.0, 2.0)}]),
            fixed(lambda: A.GaussianBlur(blur_range=(5, 5), sigma_range=(2.0, 2.0), p=1)),
            fixed(lambda: v2.GaussianBlur(5, sigma=(2.0, 2.0))),
            note="5x5, sigma 2, mirrored border (reflect-101 everywhere); torchvision blurs in float",
        ),
        TransformCase(
            "Grayscale",
            fixed([{"type": "Grayscale"}]),
            fixed(lambda: A.ToGray(num_output_channels=3, p=1)),
            fixed(lambda: v2.Grayscale(num_output_channels=3)),
            note="3 channels out; weights 0.299/0.587/0.114 everywhere, rounding differs",
        ),
        TransformCase(
            "Invert",
            fixed([{"type": "Invert"}]),
            fixed(lambda: A.InvertImg(p=1)),
            fixed(lambda: v2.RandomInvert(p=1)),
        ),
        TransformCase(
            "Solarize",
            fixed([{"type": "Solarize", "threshold": 128}]),
            fixed(lambda: A.Solarize(threshold_range=(0.5, 0.5), p=1)),
            fixed(lambda: v2.RandomSolarize(threshold=128, p=1)),
            note="threshold at half the range (128)",
        ),
        TransformCase(
            "Posterize",
            fixed([{"type": "Posterize", "bits": 4}]),
            fixed(lambda: A.Posterize(num_bits=(4, 4), p=1)),
            fixed(lambda: v2.RandomPosterize(bits=4, p=1)),
            note="4 bits",
        ),
        TransformCase(
            "Normalize",
            fixed([{"type": "Normalize", "mean": IMAGENET_MEAN, "std": IMAGENET_STD}]),
            fixed(lambda: A.Normalize(mean=IMAGENET_MEAN, std=IMAGENET_STD, p=1)),
            fixed(lambda: v2.Compose([v2.ToDtype(torch.float32, scale=True),
                                      v2.Normalize(IMAGENET_MEAN, IMAGENET_STD)])),
            note="ImageNet mean and std to float32; ours and AlbumentationsX write HWC, torchvision CHW",
        ),
    ]
    return cases


# The training recipe: RandomResizedCrop 224 + HorizontalFlip + ColorJitter +
# Normalize to a CHW float32 tensor. ColorJitter 0.4/0.4/0.4 without hue is the
# common ImageNet setting (timm's color_jitter=0.4).
RECIPE_SIDE = 224
RECIPE_JITTER = (0.6, 1.4)
RECIPE_NOTE = ("RandomResizedCrop 224 (scale 0.08-1, antialiased as in the transform table), HorizontalFlip p=0.5, "
               "ColorJitter 0.4/0.4/0.4 without hue, Normalize (ImageNet) to CHW float32")


def recipe_ours() -> list[dict]:
    return [
        {"type": "RandomResizedCrop", "height": RECIPE_SIDE, "width": RECIPE_SIDE, "scale": SCALE_RANGE,
         "ratio": RATIO_RANGE, "interpolation": "bilinear", "antialias": True},
        {"type": "HorizontalFlip"},
        {"type": "ColorJitter", "brightness": RECIPE_JITTER, "contrast": RECIPE_JITTER,
         "saturation": RECIPE_JITTER, "hue": (0.0, 0.0)},
        {"type": "Normalize", "mean": IMAGENET_MEAN, "std": IMAGENET_STD},
    ]


def recipe_albumentationsx() -> Any:
    return A.Compose([
        A.RandomResizedCrop((RECIPE_SIDE, RECIPE_SIDE), scale=SCALE_RANGE, ratio=RATIO_RANGE,
                            interpolation=cv2.INTER_LINEAR, area_for_downscale="image", p=1),
        A.HorizontalFlip(p=0.5),
        A.ColorJitter(brightness_range=RECIPE_JITTER, contrast_range=RECIPE_JITTER,
                      saturation_range=RECIPE_JITTER, hue_range=(0.0, 0.0), p=1),
        A.Normalize(mean=IMAGENET_MEAN, std=IMAGENET_STD, p=1),
    ], telemetry=False)


def recipe_torchvision() -> Any:
    jitter = RECIPE_JITTER[1] - 1.0
    return v2.Compose([
        v2.RandomResizedCrop((RECIPE_SIDE, RECIPE_SIDE), scale=SCALE_RANGE, ratio=RATIO_RANGE,
                             interpolation=InterpolationMode.BILINEAR, antialias=True),
        v2.RandomHorizontalFlip(p=0.5),
        v2.ColorJitter(brightness=jitter, contrast=jitter, saturation=jitter, hue=0.0),
        v2.ToDtype(torch.float32, scale=True),
        v2.Normalize(IMAGENET_MEAN, IMAGENET_STD),
    ])
