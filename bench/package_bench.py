"""Costs of the tessalumen package over the native module, as ratios measured in one process.

- Per-call overhead: ``pipeline(image, mask)`` against
  ``pipeline.native.apply_targets((image, mask))`` on 1 x 1 inputs through an
  empty pipeline, so the difference is the wrapper alone (goal: at most 2 us).
- Threads: 512 x 512 RGB inputs through a crop, flip and pad pipeline on 1
  and 2 threads, for contiguous arrays read in place (the call keeps the
  interpreter lock), ``copy_arrays=True`` (the module gets a copy and runs
  without the lock), and PNG bytes (decoded without the lock).
"""

import concurrent.futures
import statistics
import time
import timeit

import numpy as np

import tessalumen as tl
from tessalumen.transforms import HorizontalFlip, PadIfNeeded, RandomCrop, VerticalFlip

STEPS = [RandomCrop(height=448, width=448), HorizontalFlip(), PadIfNeeded(min_height=480, min_width=480),
         VerticalFlip(p=0.3)]


def per_call_overhead():
    image, mask = np.zeros((1, 1, 3), np.uint8), np.zeros((1, 1), np.uint8)
    pipeline = tl.Pipeline([], targets="image+mask")
    native, bindings = pipeline.native, (image, mask)
    wrapped, raw = [], []
    for _ in range(9):  # interleaved, so that frequency changes hit both
        wrapped.append(min(timeit.repeat(lambda: pipeline(image, mask, key=0), number=20_000, repeat=3)) / 20_000)
        raw.append(min(timeit.repeat(lambda: native.apply_targets(bindings, 0), number=20_000, repeat=3)) / 20_000)
    w, r = statistics.median(wrapped), statistics.median(raw)
    print(f"per call, image+mask 1x1, empty pipeline: pipeline() {w * 1e6:.2f} us, apply_targets {r * 1e6:.2f} us; "
          f"wrapper adds {(w - r) * 1e6:.2f} us (ratio {w / r:.2f})")


def throughput(call, calls, threads):
    def work(first):
        for key in range(first, calls, threads):
            call(key)

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(work, range(threads)))
    return calls / (time.perf_counter() - start)


def thread_scaling():
    rng = np.random.default_rng(1)
    image = np.ascontiguousarray(np.cumsum(rng.integers(0, 256, (512, 512, 3), dtype=np.uint8), axis=1,
                                           dtype=np.uint16).astype(np.uint8))
    mask = (image[..., 0] // 64).copy()
    png, mask_png = tl.encode_image(image, "png"), tl.encode_image(mask, "png")
    cases = {
        "contiguous arrays (lock kept)": (tl.Pipeline(STEPS, targets="image+mask"), (image, mask)),
        "copy_arrays=True": (tl.Pipeline(STEPS, targets="image+mask", copy_arrays=True), (image, mask)),
        "PNG bytes": (tl.Pipeline(STEPS, targets="image+mask", source="encoded"), (png, mask_png)),
    }
    for name, (pipeline, inputs) in cases.items():
        call = lambda key: pipeline(*inputs, key=key)  # noqa: E731
        calls = 60 if name == "PNG bytes" else 300
        throughput(call, 20, 2)
        ratios, ones, twos = [], [], []
        for _ in range(3):
            one, two = throughput(call, calls, 1), throughput(call, calls, 2)
            ones.append(one)
            twos.append(two)
            ratios.append(two / one)
        print(f"512x512 image+mask, {name}: {statistics.median(ones):.0f} calls/s on 1 thread, "
              f"{statistics.median(twos):.0f} on 2; speedup {statistics.median(ratios):.2f}x (median of 3)")


if __name__ == "__main__":
    per_call_overhead()
    thread_scaling()
