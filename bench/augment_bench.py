"""Throughput of ``tessalumen augment`` on a folder of real-size JPEGs, on 1 and 2 threads and on Ray.

The folder is made from the photographs in testdata/jpeg, enlarged by
repeating pixels (and cropped) to 1024 x 768, and written as JPEG quality 90:
FILES files by default. Each run is the whole command in a fresh process, as
a user runs it (start-up included), into an empty output folder; the best of
REPEATS runs counts. Reported: images per second; the speed-up from one to two
threads, whole and beyond the start-up of the command (its time on an empty
folder), with the processor time the command used per second of wall time
(near 2 on two threads means both threads ran all along, lower means the
machine was busy); and the Ray engine's time against the thread pool on the
same number of workers, including the start of a local Ray instance, as a
user of ``--engine ray`` on one machine pays it. All outputs are checked to be
byte-identical across runs.

Usage: python bench/augment_bench.py [FILES] [REPEATS] [--no-ray]
"""

from __future__ import annotations

import hashlib
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

import tessalumen as tl
from tessalumen import transforms as T

HERE = pathlib.Path(__file__).resolve().parent
PHOTOS = sorted(p for p in (HERE.parent / "testdata" / "jpeg").glob("*.jp*g")
                if "truncated" not in p.name and "bad" not in p.name and "swap" not in p.name)
SIZE = (768, 1024)  # height, width
STEPS = [T.RandomResizedCrop(height=512, width=512), T.HorizontalFlip(),
         T.ColorJitter(brightness=0.2, contrast=0.2, saturation=0.2, hue=0.05)]


def enlarged(photo: np.ndarray) -> np.ndarray:
    height, width = SIZE
    factor = max(-(-height // photo.shape[0]), -(-width // photo.shape[1]))
    big = np.repeat(np.repeat(photo, factor, axis=0), factor, axis=1)
    return np.ascontiguousarray(big[:height, :width])


def make_folder(root: pathlib.Path, files: int) -> pathlib.Path:
    photos = []
    for path in PHOTOS:
        try:
            photos.append(enlarged(tl.read_image(path, "rgb")))
        except ValueError:
            continue
    src = root / "src"
    for i in range(files):
        folder = src / f"part{i % 4}"
        folder.mkdir(parents=True, exist_ok=True)
        tl.write_image(folder / f"photo{i:04d}.jpg", photos[i % len(photos)], "jpeg", quality=90)
    return src


def digest(folder: pathlib.Path) -> str:
    h = hashlib.sha256()
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            h.update(path.relative_to(folder).as_posix().encode())
            h.update(path.read_bytes())
    return h.hexdigest()


def timed_run(src: pathlib.Path, dst: pathlib.Path, pipeline: pathlib.Path, *extra: str) -> tuple[float, float]:
    """Wall seconds of one whole command, and the processor seconds its process used (Ray workers excluded)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "tessalumen", "augment", str(src), str(dst), "--pipeline", str(pipeline),
                    "--format", "jpeg", "--quality", "90", "-q", *extra], check=True, cwd=HERE.parent)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main(argv: list[str]) -> int:
    with_ray = "--no-ray" not in argv
    numbers = [int(a) for a in argv if not a.startswith("--")]
    files = numbers[0] if numbers else 300
    repeats = numbers[1] if len(numbers) > 1 else 2
    if with_ray:
        try:
            import ray.data  # noqa: F401
        except ImportError:
            with_ray = False
    with tempfile.TemporaryDirectory(prefix="augment-bench-") as temporary:
        root = pathlib.Path(temporary)
        src = make_folder(root, files)
        pipeline = root / "pipeline.json"
        tl.Pipeline(STEPS, seed=1).save(pipeline)
        empty = root / "empty"
        empty.mkdir()
        start_up = min(timed_run(empty, root / f"out-empty-{i}", pipeline)[0] for i in range(3))
        configurations = {"threads, 1 worker": ["--workers", "1"], "threads, 2 workers": ["--workers", "2"]}
        if with_ray:
            configurations["ray, 2 workers"] = ["--workers", "2", "--engine", "ray"]
        best: dict[str, tuple[float, float]] = {}
        digests = set()
        for repeat in range(repeats):
            for name, extra in configurations.items():  # interleaved, so that load changes hit every one
                dst = root / f"out-{repeat}-{len(best)}-{name.replace(' ', '').replace(',', '-')}"
                seconds = timed_run(src, dst, pipeline, *extra)
                best[name] = min(best.get(name, seconds), seconds)
                digests.add(digest(dst))
        print(f"augment {files} JPEGs of {SIZE[1]}x{SIZE[0]}: {' + '.join(type(s).__name__ for s in STEPS)}, "
              f"to JPEG q90; best of {repeats} whole-command runs")
        for name, (wall, cpu) in best.items():
            print(f"  {name:<20} {wall:6.2f} s  {files / wall:7.1f} images/s  (processor time / wall time of "
                  f"the command's own process: {cpu / wall:.2f})")
        one, two = best["threads, 1 worker"][0], best["threads, 2 workers"][0]
        print(f"  1 -> 2 threads: {one / two:.2f}x; {(one - start_up) / (two - start_up):.2f}x beyond the "
              f"command's start-up ({start_up:.2f} s on an empty folder)")
        if with_ray:
            print(f"  ray / threads on 2 workers: {best['ray, 2 workers'][0] / two:.2f}x the time")
        print(f"  outputs identical across all runs: {len(digests) == 1}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
