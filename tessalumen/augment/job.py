"""The work of one source file, the same in every engine.

``Recipe`` is the picklable description of a job's pipeline (what a Ray
worker receives); ``Augmenter`` builds its pipelines once and augments one
source file at a time: every planned copy is one pipeline call with the
copy's key, whose image and mask go straight to their files through the
module's atomic ``write`` outputs (a temporary sibling, then a rename), so an
output file is either absent or complete. A file that fails (it does not
decode, its mask does not fit, a write fails) yields a message and the
records of the copies made before the failure; later copies of that file are
not attempted.
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from ..pipeline import Pipeline
from ..targets import DEFAULT_MAX_PIXELS, image_target, mask_target
from .manifest import Record
from .plan import SourceFile

# Temporary siblings of the module's atomic writes: ".{name}.tessalumen-{pid}-{counter}", and the
# manifest's own ".manifest.jsonl.tessalumen-augment-{pid}".
TEMPORARY = re.compile(r"^\..+\.tessalumen-(?:augment-)?(\d+)(?:-\d+)?$")


@dataclass(frozen=True)
class Recipe:
    """The pipeline of a job: module transform dicts, seed, mode, decode limit and encoder settings."""

    transforms: tuple[Mapping[str, Any], ...]
    seed: int
    mode: str = "compiled"
    max_pixels: int | None = DEFAULT_MAX_PIXELS
    quality: int | None = None  # JPEG outputs; the module's default when None

    def fingerprint(self) -> str:
        """A digest of everything besides the key that decides an output's bytes."""
        text = json.dumps({"transforms": list(self.transforms), "seed": self.seed, "mode": self.mode,
                           "max_pixels": self.max_pixels, "quality": self.quality}, sort_keys=True)
        return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]

    def pipeline(self, output_format: str, masks: bool) -> Pipeline:
        """The pipeline for outputs of one format: file inputs; the image's array and file, the mask's file."""
        written: dict[str, Any] = {"type": "write", "format": output_format}
        if output_format == "jpeg" and self.quality is not None:
            written["quality"] = self.quality
        targets = [image_target(source="path", outputs=["array", written], max_pixels=self.max_pixels)]
        if masks:
            targets.append(mask_target(source="path", outputs=[{"type": "write", "format": "png"}],
                                       max_pixels=self.max_pixels))
        return Pipeline(list(self.transforms), self.seed, mode=self.mode, targets=targets)


@dataclass
class FileResult:
    """What became of one source file: a record per copy written, and the failure if any."""

    source: str
    records: list[Record] = field(default_factory=list)
    failure: str | None = None
    attempted: int = 0  # copies the run had planned for this file


class Augmenter:
    """Augments source files with a job's pipelines, built once (per thread pool or per Ray worker).

    The module reads the source and mask files itself, without the
    interpreter lock.
    """

    def __init__(self, recipe: Recipe, src: pathlib.Path, dst: pathlib.Path, masks: pathlib.Path | None) -> None:
        self._fingerprint = recipe.fingerprint()
        self._src, self._dst, self._masks = src, dst, masks
        self._pipelines: dict[str, Pipeline] = {}
        for output_format in ("jpeg", "png"):  # built now, so that a bad recipe fails before any work
            self._pipelines[output_format] = recipe.pipeline(output_format, masks is not None)

    def __call__(self, item: SourceFile, stop: Callable[[], bool] = lambda: False) -> FileResult:
        """Make the planned copies of ``item``.

        ``stop`` is asked before each copy: when it returns True the
        remaining copies are left for a later run.
        """
        result = FileResult(item.source, attempted=len(item.copies))
        if item.problem is not None:
            result.failure = item.problem
            return result
        inputs = [str(self._src / item.source)]
        paths = {"image": self._src / item.source}
        if item.mask is not None:
            assert self._masks is not None
            inputs.append(str(self._masks / item.mask))
            paths["mask"] = self._masks / item.mask
        try:
            input_sizes = input_bytes(paths)
        except OSError as error:
            result.failure = str(error)
            return result
        for copy in item.copies:
            if stop():
                break
            image_path = self._dst / copy.image
            destinations = {"image": image_path}
            outputs = {"image": copy.image}
            if copy.mask is not None:
                destinations["mask"] = self._dst / copy.mask
                outputs["mask"] = copy.mask
            try:
                for destination in destinations.values():
                    destination.parent.mkdir(parents=True, exist_ok=True)
                pipeline = self._pipelines["png" if image_path.suffix.lower() == ".png" else "jpeg"]
                out = pipeline(*inputs, key=copy.key, write=destinations)
                sizes = {role: os.stat(path).st_size for role, path in destinations.items()}
            except (OSError, ValueError, TypeError, RuntimeError) as error:
                result.failure = str(error)
                break
            result.records.append({
                "source": item.source, "mask": item.mask, "copy": copy.index, "key": copy.key,
                "inputs": input_sizes, "outputs": outputs, "sizes": sizes,
                "height": int(out["image"].shape[0]), "width": int(out["image"].shape[1]),
                "pipeline": self._fingerprint})
        return result


def input_bytes(paths: Mapping[str, pathlib.Path]) -> dict[str, int]:
    """The byte counts of a copy's input files: a source or mask replaced since a record was made differs."""
    return {role: os.stat(path).st_size for role, path in paths.items()}


def expected_record(item: SourceFile, copy_index: int, key: int, inputs: Mapping[str, int],
                    outputs: Mapping[str, str], fingerprint: str) -> dict[str, Any]:
    """The fields an existing manifest record must have for its copy to count as done."""
    return {"source": item.source, "mask": item.mask, "copy": copy_index, "key": key, "inputs": dict(inputs),
            "outputs": dict(outputs), "pipeline": fingerprint}


def remove_stale_temporaries(dst: pathlib.Path, folders: Sequence[str]) -> int:
    """Delete temporary siblings that processes no longer running left in the output folders.

    A process killed while writing a file leaves its temporary sibling behind
    (the destination itself is never partial); a later run removes those of
    dead processes. Returns how many were removed.
    """
    removed = 0
    for folder in sorted({dst / f for f in folders} | {dst}):
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            match = TEMPORARY.match(name)
            if match and not _running(int(match.group(1))):
                try:
                    os.unlink(folder / name)
                    removed += 1
                except OSError:
                    pass
    return removed


def _running(pid: int) -> bool:
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
