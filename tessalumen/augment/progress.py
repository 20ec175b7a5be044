"""Progress of a job on standard error: a bar with rate and time left on a terminal, nothing otherwise.

tqdm draws the bar when it is installed; without it a one-line status
(done/total, rate, time left) is redrawn at most twice a second. Messages
(failures) go through ``write`` so that they do not tear the bar.
"""

from __future__ import annotations

import sys
import time
from typing import Any, TextIO


class Progress:
    def __init__(self, total: int, enabled: bool, stream: TextIO | None = None, unit: str = "image") -> None:
        self._stream = stream or sys.stderr
        self._enabled = enabled and self._stream.isatty()
        self._bar: Any = None
        self._done = 0
        self._total = total
        self._start = time.monotonic()
        self._drawn = 0.0
        if self._enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                tqdm = None
            if tqdm is not None:
                self._bar = tqdm(total=total, unit=unit, file=self._stream, dynamic_ncols=True, smoothing=0.1)

    def update(self, count: int) -> None:
        self._done += count
        if self._bar is not None:
            self._bar.update(count)
        elif self._enabled and (time.monotonic() - self._drawn >= 0.5 or self._done >= self._total):
            self._draw()

    def write(self, message: str) -> None:
        if self._bar is not None:
            self._bar.write(message, file=self._stream)
            return
        if self._enabled:
            self._stream.write("\r\033[K")
        print(message, file=self._stream, flush=True)
        if self._enabled and self._done:
            self._draw()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._enabled and self._drawn:
            self._stream.write("\n")
            self._stream.flush()

    def _draw(self) -> None:
        self._drawn = time.monotonic()
        elapsed = self._drawn - self._start
        rate = self._done / elapsed if elapsed > 0 else 0.0
        left = (self._total - self._done) / rate if rate > 0 else float("nan")
        left_text = f"{left:.0f} s left" if left == left else "time left unknown"
        self._stream.write(f"\r\033[K{self._done}/{self._total} images, {rate:.1f} images/s, {left_text}")
        self._stream.flush()
