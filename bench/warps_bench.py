"""Warp speed against the peers, as ratios taken in one process, one thread.

Affine, RandomRotation, Perspective and GridDistortion, each with nearest and
bilinear sampling and the constant border, on RGB photos (testdata/jpeg and
the scikit-image sample photos when scikit-image is installed):

- ours: a whole `apply_targets` call of a compiled one-step pipeline
  returning an array, a new key per call;
- AlbumentationsX (OpenCV warpAffine / warpPerspective / remap underneath)
  on the HWC array;
- torchvision v2 on a contiguous CHW uint8 tensor (no grid distortion there).

Settings follow bench/peers_cases.py (Affine 25 degrees, 20-pixel shifts,
scale 2, x shear 10-15; rotations +-45; Perspective 0.05-0.1; GridDistortion
5 steps +-0.3). Rounds alternate the contenders so that load changes hit all
of them; the figure is the median per-call time over the rounds. A ratio is
the peer's time over ours (above 1: we are faster).

Run with the peers' virtualenv and the extension on the path, e.g.
    PYTHONPATH=build/dev/pyext .venv-bench/bin/python bench/warps_bench.py
"""

from __future__ import annotations

import argparse
import itertools
import pathlib

import albumentations as A
import cv2
import numpy as np
import torch
from torchvision.transforms import InterpolationMode, v2

import _tessalumen as tl
from interleaved_timing import geometric_mean, median_times

TESTDATA = pathlib.Path(__file__).resolve().parents[1] / "testdata" / "jpeg"
PHOTOS = ["harvesters.jpeg"]
SKIMAGE_PHOTOS = ["astronaut", "chelsea", "coffee"]
INTERPOLATIONS = {"nearest": (cv2.INTER_NEAREST, InterpolationMode.NEAREST),
                  "bilinear": (cv2.INTER_LINEAR, InterpolationMode.BILINEAR)}
TRANSFORMS = ("Affine", "RandomRotation", "Perspective", "GridDistortion")
GOAL = 2.0


def photos(folder: pathlib.Path) -> dict[str, np.ndarray]:
    images = {}
    for name in PHOTOS:
        bgr = cv2.imread(str(folder / name), cv2.IMREAD_COLOR)
        if bgr is not None:
            images[name] = np.ascontiguousarray(bgr[..., ::-1])
    try:
        from skimage import data
    except ImportError:
        return images
    for name in SKIMAGE_PHOTOS:
        images[name] = np.ascontiguousarray(getattr(data, name)())
    return images


def specs(transform: str, interpolation: str, h: int, w: int) -> tuple[dict, object, object | None]:
    """Our step, the AlbumentationsX transform and the torchvision transform."""
    cv, tv = INTERPOLATIONS[interpolation]
    border = {"interpolation": interpolation, "border_mode": "constant", "fill": [0]}
    if transform == "Affine":
        return ({"type": "Affine", "degrees": (25, 25), "translate": (20 / w, 20 / h), "scale": (2, 2),
                 "shear": (10, 15, 0, 0), **border},
                A.Affine(rotate=(25, 25), translate_px=(-20, 20), scale=(2, 2), shear={"x": (10, 15), "y": (0, 0)},
                         interpolation=cv, border_mode=cv2.BORDER_CONSTANT, fill=0, p=1),
                v2.RandomAffine(degrees=(25, 25), translate=(20 / w, 20 / h), scale=(2, 2), shear=(10, 15),
                                interpolation=tv, fill=0))
    if transform == "RandomRotation":
        return ({"type": "RandomRotation", "degrees": (-45, 45), **border},
                A.Rotate(angle_range=(-45, 45), interpolation=cv, border_mode=cv2.BORDER_CONSTANT, fill=0, p=1),
                v2.RandomRotation(45, tv, fill=0))
    if transform == "Perspective":
        return ({"type": "Perspective", "scale": (0.05, 0.1), **border},
                A.Perspective(scale=(0.05, 0.1), keep_size=True, interpolation=cv,
                              border_mode=cv2.BORDER_CONSTANT, fill=0, p=1),
                v2.RandomPerspective(distortion_scale=0.1, p=1, interpolation=tv, fill=0))
    return ({"type": "GridDistortion", "num_steps": 5, "distort_limit": (-0.3, 0.3), **border},
            A.GridDistortion(num_steps=5, distort_range=(-0.3, 0.3), interpolation=cv,
                             border_mode=cv2.BORDER_CONSTANT, fill=0, p=1),
            None)


def contenders(image: np.ndarray, transform: str, interpolation: str) -> dict[str, callable]:
    step, albx, tv = specs(transform, interpolation, *image.shape[:2])
    target = {"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}
    pipeline = tl.Pipeline([step], 0, "compiled", [target])
    keys = itertools.count()
    calls = {"ours": lambda: pipeline.apply_targets((image,), key=next(keys)),
             "AlbumentationsX": lambda: albx(image=image)}
    if tv is not None:
        chw = torch.from_numpy(image).permute(2, 0, 1).contiguous()
        calls["torchvision"] = lambda: tv(chw)
    return calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.05, help="length of one timed round per contender")
    parser.add_argument("--testdata", type=pathlib.Path, default=TESTDATA)
    parser.add_argument("--only", nargs="*", default=TRANSFORMS, help="transforms to time")
    parser.add_argument("--interpolation", nargs="*", default=list(INTERPOLATIONS))
    args = parser.parse_args()
    cv2.setNumThreads(1)
    torch.set_num_threads(1)
    images = photos(args.testdata)
    ratios: dict[tuple[str, str, str], list[float]] = {}
    print(f"{'transform':<28}{'photo':<26}{'ours':>12}{'AlbX':>12}{'torchvision':>12}")
    for transform in args.only:
        for interpolation in args.interpolation:
            for name, image in images.items():
                times = median_times(contenders(image, transform, interpolation), args.rounds, args.seconds)
                label = f"{name} {image.shape[1]}x{image.shape[0]}"
                cells = "".join(f"{times[c] * 1e6:>9.0f} us" if c in times else f"{'-':>12}"
                                for c in ("ours", "AlbumentationsX", "torchvision"))
                print(f"{transform + ' ' + interpolation:<28}{label:<26}{cells}", flush=True)
                for peer in ("AlbumentationsX", "torchvision"):
                    if peer in times:
                        ratios.setdefault((transform, interpolation, peer), []).append(times[peer] / times["ours"])
    print(f"\nratio = peer time / our time, geometric mean over the photos (min .. max); goal {GOAL}x AlbumentationsX:")
    for (transform, interpolation, peer), values in ratios.items():
        print(f"  {transform:<15}{interpolation:<9} vs {peer:<16} {geometric_mean(values):5.2f}x"
              f"  ({min(values):.2f} .. {max(values):.2f})")


if __name__ == "__main__":
    main()
