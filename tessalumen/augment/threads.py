"""The embedded engine: a thread pool in this process.

The module runs each call (read, decode, augment, encode, write) without
the interpreter lock, so threads give real parallelism. Work is handed out
one source file at a time, with at most two files per thread in flight.

Interruption (Ctrl-C): no new file or copy is started, the copies in
progress finish (a native call cannot be stopped half way, and its writes
are atomic anyway), their results are reported, and the engine returns.
"""

from __future__ import annotations

import concurrent.futures as futures
import threading
from collections.abc import Callable, Iterable

from .job import Augmenter, FileResult
from .plan import SourceFile


def run(augmenter: Augmenter, items: Iterable[SourceFile], workers: int,
        on_result: Callable[[FileResult], None], on_interrupt: Callable[[int], None]) -> bool:
    """Augment ``items`` on ``workers`` threads; ``on_result`` runs in this thread for each file.

    Returns True when the run was interrupted. ``on_interrupt`` is told how
    many files are still finishing their current copy.
    """
    stop = threading.Event()
    pending = iter(items)
    in_flight: set[futures.Future[FileResult]] = set()
    executor = futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="tessalumen-augment")

    def fill() -> None:
        while len(in_flight) < 2 * workers:
            item = next(pending, None)
            if item is None:
                return
            in_flight.add(executor.submit(augmenter, item, stop.is_set))

    try:
        try:
            fill()
            while in_flight:
                done, _ = futures.wait(in_flight, timeout=0.5, return_when=futures.FIRST_COMPLETED)
                for future in done:
                    in_flight.discard(future)
                    on_result(future.result())
                fill()
            return False
        except KeyboardInterrupt:
            stop.set()
            for future in list(in_flight):
                if future.cancel():
                    in_flight.discard(future)
            on_interrupt(len(in_flight))
            while in_flight:
                try:
                    done, _ = futures.wait(in_flight, return_when=futures.FIRST_COMPLETED)
                except KeyboardInterrupt:
                    continue  # the copies in progress finish whatever happens; keep reporting them
                for future in done:
                    in_flight.discard(future)
                    on_result(future.result())
            return True
    finally:
        executor.shutdown(wait=True, cancel_futures=True)
