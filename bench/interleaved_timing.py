"""Timing for the single-purpose peer benchmarks (resize_bench.py,
warps_bench.py): every contender timed in rounds of a fixed length, the order
rotating from round to round so that a change of machine load hits all of
them alike; the figure is the median seconds per call."""

from __future__ import annotations

import math
import statistics
import time
from typing import Callable


def time_round(call: Callable[[], object], seconds: float) -> float:
    """Seconds per call over repeated calls lasting at least `seconds`."""
    count = 0
    start = time.perf_counter()
    while True:
        call()
        count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / count


def median_times(calls: dict[str, Callable[[], object]], rounds: int, seconds: float) -> dict[str, float]:
    """Median seconds per call of each contender, after one warm-up call each."""
    for call in calls.values():
        call()
    samples: dict[str, list[float]] = {name: [] for name in calls}
    names = list(calls)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            samples[name].append(time_round(calls[name], seconds))
    return {name: statistics.median(values) for name, values in samples.items()}


def geometric_mean(values: list[float]) -> float:
    return math.exp(statistics.fmean(math.log(v) for v in values))
