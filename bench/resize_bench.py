"""Resize speed against the peers, as ratios taken in one process, one thread.

Every contender turns a decoded RGB photo (a contiguous uint8 array, or the
peer's own image type made beforehand) into a 224x224 or 512x512 image:

- ours: a whole `apply_targets` call of a compiled one-step `Resize` pipeline
  returning an array (bilinear, with and without antialias);
- OpenCV `cv2.resize` INTER_LINEAR (no antialias);
- Pillow `Image.resize` BILINEAR, which widens the filter when reducing
  (antialias), timed on a ready `Image` without the array conversions;
- torchvision v2 `Resize(antialias=True)` on a contiguous CHW uint8 tensor;
- and as a floor, a new output-sized array filled by a copy (memory
  traffic and page faults of the output alone).

The photos are RGB JPEGs of testdata/jpeg plus two larger ones
made here by enlarging the largest with bicubic interpolation and adding
noise. Rounds alternate the contenders so that load changes hit all of them;
the figure is the median per-call time over the rounds. A ratio is the
peer's time over ours (above 1: we are faster).

Run with the peers' virtualenv and the extension on the path, e.g.
    PYTHONPATH=build/dev/pyext .venv-bench/bin/python bench/resize_bench.py
"""

from __future__ import annotations

import argparse
import pathlib
import statistics

import cv2
import numpy as np
import torch
from PIL import Image
from torchvision.transforms import v2

import _tessalumen as tl
from interleaved_timing import geometric_mean, median_times

TESTDATA = pathlib.Path(__file__).resolve().parents[1] / "testdata" / "jpeg"
PHOTOS = ["harvesters.jpeg", "hibiscus.primitive.jpeg", "testorig.jpg", "bricks-color.jpeg", "peacock.default.jpeg"]
SIDES = (224, 512)


def photos(folder: pathlib.Path) -> dict[str, np.ndarray]:
    images = {}
    for name in PHOTOS:
        bgr = cv2.imread(str(folder / name), cv2.IMREAD_COLOR)
        if bgr is not None:
            images[name] = np.ascontiguousarray(bgr[..., ::-1])
    largest = max(images.values(), key=lambda image: image.size)
    rng = np.random.default_rng(0)
    for height, width in ((1080, 1920), (2000, 3000)):
        big = cv2.resize(largest, (width, height), interpolation=cv2.INTER_CUBIC).astype(np.int16)
        big += rng.integers(-6, 7, big.shape, dtype=np.int16)
        images[f"generated {width}x{height}"] = np.clip(big, 0, 255).astype(np.uint8)
    return images


def ours(side: int, antialias: bool):
    spec = {"type": "Resize", "height": side, "width": side, "interpolation": "bilinear", "antialias": antialias}
    target = {"role": "image", "carrier": "array", "outputs": [{"type": "return_array"}]}
    pipeline = tl.Pipeline([spec], 0, "compiled", [target])
    return lambda image: pipeline.apply_targets((image,), key=0)[0][0]


def contenders(image: np.ndarray, side: int) -> dict[str, callable]:
    pil = Image.fromarray(image)
    chw = torch.from_numpy(image).permute(2, 0, 1).contiguous()
    to_side = v2.Resize((side, side), antialias=True)
    aa, no_aa = ours(side, True), ours(side, False)
    filled = np.full((side, side, 3), 7, np.uint8)
    return {
        "output copy": lambda: np.copyto(np.empty_like(filled), filled),
        "ours antialias": lambda: aa(image),
        "ours no antialias": lambda: no_aa(image),
        "cv2 INTER_LINEAR": lambda: cv2.resize(image, (side, side), interpolation=cv2.INTER_LINEAR),
        "Pillow BILINEAR": lambda: pil.resize((side, side), Image.BILINEAR),
        "torchvision antialias": lambda: to_side(chw),
    }


RATIOS = [  # (peer, ours, goal)
    ("cv2 INTER_LINEAR", "ours no antialias", 1.3),
    ("Pillow BILINEAR", "ours antialias", 1.5),
    ("torchvision antialias", "ours antialias", 3.0),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.05, help="length of one timed round per contender")
    parser.add_argument("--testdata", type=pathlib.Path, default=TESTDATA)
    args = parser.parse_args()
    cv2.setNumThreads(1)
    torch.set_num_threads(1)
    ratios = {(peer, side): [] for peer, _, _ in RATIOS for side in SIDES}
    floors = {(mine, side): [] for mine in ("ours antialias", "ours no antialias") for side in SIDES}
    print(f"{'photo':<34}{'side':>5}" + "".join(f"{name:>23}" for name in contenders(np.zeros((4, 4, 3), np.uint8), 4)))
    for name, image in photos(args.testdata).items():
        for side in SIDES:
            times = median_times(contenders(image, side), args.rounds, args.seconds)
            label = f"{name} {image.shape[1]}x{image.shape[0]}"
            print(f"{label:<34}{side:>5}" + "".join(f"{t * 1e6:>20.1f} us" for t in times.values()))
            for peer, mine, _ in RATIOS:
                ratios[(peer, side)].append(times[peer] / times[mine])
            for mine in ("ours antialias", "ours no antialias"):
                floors[(mine, side)].append(times[mine] / times["output copy"])
    for mine in ("ours antialias", "ours no antialias"):
        for side in SIDES:
            values = floors[(mine, side)]
            print(f"{mine} at {side}: {statistics.median(values):.1f}x the output copy (median over the photos)")
    print("\nratio = peer time / our time, geometric mean over the photos (min .. max):")
    for peer, mine, goal in RATIOS:
        for side in SIDES:
            values = ratios[(peer, side)]
            mean = geometric_mean(values)
            print(f"  {peer:<22} vs {mine:<18} {side:>4}: {mean:5.2f}x  ({min(values):.2f} .. {max(values):.2f}),"
                  f" goal {goal}x")


if __name__ == "__main__":
    main()
