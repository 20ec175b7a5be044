"""How bench/peers.py times a row: every library the same way.

A contender is one library's way of doing the row's work: a function that
processes item i (one image, or one encoded file) and returns its output. For
each row:

1. Warm-up: every contender processes every item once, untimed, on the main
   thread; its output shapes and dtypes are kept for the shape check. A
   contender that raises here is reported ("not available" when our build
   lacks the operation, "error" otherwise) and takes no further part.
2. Calibration: one timed pass over all items fixes how many passes a round
   makes, so that a round lasts at least `round_seconds`.
3. Rounds: each round times every contender once, in rotating order, so that
   changing machine load hits all of them alike. With several threads that
   many workers take the calls of a round from one shared queue.

The figure reported is the median over the rounds of items per second.
"""

from __future__ import annotations

import concurrent.futures
import math
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable

NOT_AVAILABLE_SUFFIX = "is not available in this build"

OK = "ok"
NOT_AVAILABLE = "not available"  # our build does not run the operation yet
MISSING = "n/a"  # the peer has no such operation
ERROR = "error"


@dataclass
class Contender:
    name: str
    call: Callable[[int], Any]  # processes item i, returns its output
    shape_of: Callable[[Any], tuple] = lambda out: tuple(out.shape)  # as (H, W, C) where it has one
    dtype_of: Callable[[Any], str] = lambda out: str(out.dtype).removeprefix("torch.")


@dataclass
class Outcome:
    status: str
    images_per_second: float | None = None
    rounds: list[float] = field(default_factory=list)
    passes_per_round: int = 0
    shapes: list[tuple] = field(default_factory=list)
    dtypes: list[str] = field(default_factory=list)
    message: str = ""

    def to_json(self) -> dict:
        return {key: value for key, value in vars(self).items() if value not in (None, "", [], 0)}


def failure(error: BaseException) -> Outcome:
    message = f"{type(error).__name__}: {error}"
    status = NOT_AVAILABLE if isinstance(error, RuntimeError) and str(error).endswith(NOT_AVAILABLE_SUFFIX) else ERROR
    return Outcome(status, message=message)


def _run(call: Callable[[int], Any], order: list[int], pool: concurrent.futures.Executor | None,
         threads: int) -> None:
    if pool is None:
        for i in order:
            call(i)
        return
    # The workers take the next call from one shared iterator (atomic under
    # the interpreter lock), so that a large photo never leaves one idle.
    shared = iter(order)

    def work() -> None:
        for i in shared:
            call(i)

    for future in [pool.submit(work) for _ in range(threads)]:
        future.result()


def warm_up(contender: Contender, items: int) -> Outcome:
    outcome = Outcome(OK)
    try:
        for i in range(items):
            out = contender.call(i)
            outcome.shapes.append(contender.shape_of(out))
            outcome.dtypes.append(contender.dtype_of(out))
    except Exception as error:  # noqa: BLE001 - any failure is a reported result, never a crash
        return failure(error)
    return outcome


def measure(contenders: list[Contender], items: int, rounds: int, round_seconds: float,
            threads: int = 1, warmed: dict[str, Outcome] | None = None) -> dict[str, Outcome]:
    """Times every contender on items 0 .. items - 1; `warmed` holds warm-up
    outcomes already taken (so that a row can look at the outputs first)."""
    outcomes = dict(warmed or {})
    for contender in contenders:
        if contender.name not in outcomes:
            outcomes[contender.name] = warm_up(contender, items)

    def timed(contender: Contender, order: list[int]) -> float | None:
        """Seconds for the calls in `order`, or None once the contender has failed."""
        if outcomes[contender.name].status != OK:
            return None
        try:
            start = time.perf_counter()
            _run(contender.call, order, pool, threads)
            return max(time.perf_counter() - start, 1e-9)
        except Exception as error:  # noqa: BLE001 - a failure after warm-up is still a result
            outcomes[contender.name] = failure(error)
            return None

    active = [c for c in contenders if outcomes[c.name].status == OK]
    pool = concurrent.futures.ThreadPoolExecutor(threads) if threads > 1 else None
    try:
        for contender in active:
            seconds = timed(contender, list(range(items)))
            if seconds is not None:
                outcomes[contender.name].passes_per_round = max(1, math.ceil(round_seconds / seconds))
        for r in range(rounds):
            shift = r % max(1, len(active))
            for contender in active[shift:] + active[:shift]:
                order = list(range(items)) * outcomes[contender.name].passes_per_round
                seconds = timed(contender, order)
                if seconds is not None:
                    outcomes[contender.name].rounds.append(len(order) / seconds)
    finally:
        if pool is not None:
            pool.shutdown()
    for contender in active:
        outcome = outcomes[contender.name]
        if outcome.status == OK:
            outcome.images_per_second = statistics.median(outcome.rounds)
    return outcomes
