"""``tessalumen augment``: augment a folder of images (and masks) into N copies each, reproducibly.

The command runs a pipeline file over every JPEG/PNG file under SRC and
writes COPIES augmented versions of each under DST, mirroring the folder
tree, with a manifest (DST/manifest.jsonl). The bytes of every output depend
only on the pipeline, its seed, the source and mask, the source's path
relative to SRC and the copy index: never on the worker count, the engine or
the order of work.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import pathlib
import signal
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from .. import serialization
from . import manifest, plan, threads
from .job import Augmenter, FileResult, Recipe, expected_record, input_bytes, remove_stale_temporaries
from .progress import Progress

EXIT_OK, EXIT_FAILURES, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
RAY_MISSING = "--engine ray needs Ray Data: pip install tessalumen[ray]"

EPILOG = """\
outputs:
  Copy C of SRC/a/b/x.jpg is written to DST/a/b/x-CC.jpg (CC: C with at least
  two digits). With --masks, images go to DST/images/a/b/ and masks to
  DST/masks/a/b/x-CC.png; the mask of SRC/a/b/x.jpg is MASKDIR/a/b/x.png (a
  gray or indexed PNG whose values are labels). Every file is written through
  a temporary sibling and a rename, so an output is either absent or complete.

  DST/manifest.jsonl has one JSON line per copy, sorted by source and copy:
  source, mask, copy, key, inputs (the source's and mask's bytes), outputs,
  sizes (bytes), height, width, pipeline.

keys:
  Copy C of the source at relative path P uses the call key
  BLAKE2b-64(P, C) (tessalumen.augment.plan.derive_key); with the pipeline's
  seed it fixes every random decision. Renaming or moving a file within SRC
  changes its augmentations; adding or removing other files does not.

resuming:
  A rerun with the same arguments skips the copies whose manifest record
  matches (same pipeline, key, outputs, and input files of the same sizes)
  and whose files exist with the recorded sizes, and makes the rest. Ctrl-C stops cleanly: the copies in
  progress finish, the manifest is brought up to date, no temporary file
  remains, and the exit status is 130.

exit status:
  0 every file was augmented; 1 some files failed (each is reported with its
  path and the reason, and skipped); 2 bad arguments, pipeline file or
  folders, or the job could not run; 130 interrupted (Ctrl-C or SIGTERM).
"""


@dataclass(frozen=True)
class Options:
    src: pathlib.Path
    dst: pathlib.Path
    pipeline: pathlib.Path
    masks: pathlib.Path | None = None
    copies: int = 1
    seed: int | None = None
    workers: int = 0  # 0: one per available core
    output_format: str | None = None
    quality: int | None = None
    engine: str = "threads"
    address: str | None = None
    quiet: bool = False


@dataclass
class Summary:
    files: int = 0          # source files found
    copies: int = 0         # copies planned
    skipped: int = 0        # copies already made by an earlier run
    written: int = 0        # copies made by this run
    failed: list[tuple[str, str]] = field(default_factory=list)  # (source, reason)
    interrupted: bool = False
    seconds: float = 0.0

    def text(self) -> str:
        failed = len(self.failed)
        rate = self.written / self.seconds if self.seconds > 0 else 0.0
        parts = [f"{self.files} files, {self.copies} copies planned",
                 f"{self.written} written in {self.seconds:.1f} s ({rate:.1f} images/s)"]
        if self.skipped:
            parts.append(f"{self.skipped} already done")
        if failed:
            parts.append(f"{failed} file{'s' if failed != 1 else ''} failed")
        if self.interrupted:
            parts.append("interrupted: run the same command again to resume")
        return "augment: " + "; ".join(parts)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="tessalumen augment", description=__doc__, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("src", type=pathlib.Path, metavar="SRC", help="folder of JPEG/PNG images, searched recursively")
    p.add_argument("dst", type=pathlib.Path, metavar="DST", help="output folder (created if missing)")
    p.add_argument("--pipeline", type=pathlib.Path, required=True, metavar="FILE",
                   help="pipeline file (.json, .yaml or .yml) as written by Pipeline.save; its transforms, seed, "
                        "mode and max_pixels are used, its targets are replaced by the command's own")
    p.add_argument("--masks", type=pathlib.Path, metavar="MASKDIR",
                   help="folder of label masks matched to the images by relative path and stem")
    p.add_argument("--copies", type=_positive, default=1, metavar="N", help="augmented copies per image (default 1)")
    p.add_argument("--seed", type=_seed, metavar="S", help="pipeline seed, 0 to 2**64-1 (default: the file's)")
    p.add_argument("--workers", type=_positive, metavar="W",
                   help="parallel workers: threads, or Ray workers with --engine ray (default: one per core; "
                        "with --address, the cluster's CPUs)")
    p.add_argument("--format", dest="output_format", choices=("png", "jpeg"),
                   help="output format (default: each source's own)")
    p.add_argument("--quality", type=_quality, metavar="Q", help="JPEG quality 1-100 (default 95)")
    p.add_argument("--engine", choices=("threads", "ray"), default="threads",
                   help="threads: a thread pool in this process (default); ray: Ray Data, on a local instance "
                        "or the cluster at --address (needs tessalumen[ray])")
    p.add_argument("--address", metavar="ADDR",
                   help="Ray cluster address (e.g. ray://head:10001 or auto); without it a local Ray instance "
                        "is started. SRC, MASKDIR and DST must then be paths every node can read and write")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary (failures are "
                   "still reported); the bar is also off when standard error is not a terminal")
    return p


def main(argv: list[str]) -> int:
    p = parser()
    args = p.parse_args(argv)
    if args.output_format == "png" and args.quality is not None:
        p.error("--quality applies to JPEG outputs, not --format png")
    if args.address is not None and args.engine != "ray":
        p.error("--address needs --engine ray")
    if args.engine == "ray" and importlib.util.find_spec("ray") is None:
        print(f"tessalumen augment: {RAY_MISSING}", file=sys.stderr)
        return EXIT_USAGE
    options = Options(src=args.src, dst=args.dst, pipeline=args.pipeline, masks=args.masks, copies=args.copies,
                      seed=args.seed, workers=args.workers or 0, output_format=args.output_format,
                      quality=args.quality, engine=args.engine, address=args.address, quiet=args.quiet)
    try:
        recipe = load_recipe(options.pipeline, options.seed, options.quality)
        for folder, what in ((options.src, "SRC"), (options.masks, "MASKDIR")):
            if folder is not None and not folder.is_dir():
                raise ValueError(f"{what} {str(folder)!r} is not a folder")
            if folder is not None and os.path.realpath(folder) == os.path.realpath(options.dst):
                raise ValueError(f"DST must differ from {what} (it may lie inside it)")
    except (OSError, ValueError, TypeError, ImportError) as error:
        print(f"tessalumen augment: {error}", file=sys.stderr)
        return EXIT_USAGE
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _interrupt) if in_main_thread else None
    try:
        summary = run(options, recipe)
    except KeyboardInterrupt:
        print("tessalumen augment: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (OSError, ValueError, TypeError, RuntimeError, ImportError) as error:
        print(f"tessalumen augment: {error}", file=sys.stderr)
        return EXIT_USAGE
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
    if summary.interrupted:
        return EXIT_INTERRUPTED
    return EXIT_FAILURES if summary.failed else EXIT_OK


def load_recipe(path: pathlib.Path, seed: int | None, quality: int | None) -> Recipe:
    """The recipe of a pipeline file, with an optional seed override; the pipeline is built once to check it."""
    arguments = serialization.arguments(serialization.load(path))
    recipe = Recipe(transforms=tuple(t.to_dict() for t in arguments["transforms"]),
                    seed=arguments["seed"] if seed is None else seed, mode=arguments["mode"],
                    max_pixels=arguments["max_pixels"], quality=quality)
    for output_format in ("jpeg", "png"):
        recipe.pipeline(output_format, masks=True)
    return recipe


def run(options: Options, recipe: Recipe, stream: Any = None) -> Summary:
    """Run a job; returns its summary (also printed unless quiet)."""
    stream = stream or sys.stderr
    started = time.monotonic()
    dst = options.dst
    dst.mkdir(parents=True, exist_ok=True)
    sources = plan.plan(options.src, dst, options.copies, options.output_format, options.masks)
    fingerprint = recipe.fingerprint()

    previous = manifest.read(dst)
    kept: dict[tuple[str, int], manifest.Record] = {}
    for item in sources:
        if not any((item.source, c.index) in previous for c in item.copies):
            continue
        paths = {"image": options.src / item.source}
        if item.mask is not None and options.masks is not None:
            paths["mask"] = options.masks / item.mask
        try:
            inputs = input_bytes(paths)
        except OSError:
            continue  # the run reports it
        for copy in item.copies:
            outputs = {"image": copy.image} | ({"mask": copy.mask} if copy.mask else {})
            record = previous.get((item.source, copy.index))
            expected = expected_record(item, copy.index, copy.key, inputs, outputs, fingerprint)
            if manifest.is_done(record, dst, expected):
                kept[(item.source, copy.index)] = record  # type: ignore[assignment]
    folders = {str(pathlib.PurePosixPath(c.image).parent) for s in sources for c in s.copies}
    folders |= {str(pathlib.PurePosixPath(c.mask).parent) for s in sources for c in s.copies if c.mask}
    remove_stale_temporaries(dst, sorted(folders))
    manifest.rewrite(dst, kept.values())

    todo = list(plan.pending(sources, set(kept)))
    summary = Summary(files=len(sources), copies=len(sources) * options.copies, skipped=len(kept))
    records = dict(kept)
    progress = Progress(sum(len(s.copies) for s in todo), enabled=not options.quiet, stream=stream)
    appender = manifest.Appender(dst)

    def on_result(result: FileResult) -> None:
        for record in result.records:
            appender.add(record)
            records[(record["source"], record["copy"])] = record
        summary.written += len(result.records)
        progress.update(result.attempted if result.failure else len(result.records))
        if result.failure is not None:
            summary.failed.append((result.source, result.failure))
            progress.write(f"failed: {options.src / result.source}: {result.failure}")

    def on_interrupt(finishing: int) -> None:
        progress.write(f"interrupted: finishing the copies in progress of {finishing} file(s)" if finishing
                       else "interrupted: stopping")

    try:
        summary.interrupted = engine(options)(recipe, options, todo, on_result, on_interrupt)
    finally:
        progress.close()
        appender.close()
        manifest.rewrite(dst, records.values())
    summary.seconds = time.monotonic() - started
    if not options.quiet:
        print(summary.text(), file=stream)
    return summary


EngineRun = Callable[[Recipe, Options, list[plan.SourceFile], Callable[[FileResult], None], Callable[[int], None]],
                     bool]


def engine(options: Options) -> EngineRun:
    if options.engine == "ray":
        from ..ray import run_job
        return run_job
    return run_threads


def run_threads(recipe: Recipe, options: Options, items: list[plan.SourceFile],
                on_result: Callable[[FileResult], None], on_interrupt: Callable[[int], None]) -> bool:
    augmenter = Augmenter(recipe, options.src, options.dst, options.masks)
    return threads.run(augmenter, items, options.workers or available_cores(), on_result, on_interrupt)


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _seed(text: str) -> int:
    value = int(text, 0)
    if not 0 <= value < 2**64:
        raise argparse.ArgumentTypeError(f"must be in 0 to 2**64-1, not {value}")
    return value


def _quality(text: str) -> int:
    value = int(text)
    if not 1 <= value <= 100:
        raise argparse.ArgumentTypeError(f"must be in 1 to 100, not {value}")
    return value


def _interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt

