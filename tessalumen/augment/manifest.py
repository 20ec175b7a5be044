"""The job's manifest: one JSON line per written copy, kept beside the outputs.

A record::

    {"source": "a/x.jpg", "mask": "a/x.png", "copy": 0, "key": 1234,
     "inputs": {"image": 301544, "mask": 5120},
     "outputs": {"image": "images/a/x-00.jpg", "mask": "masks/a/x-00.png"},
     "sizes": {"image": 48213, "mask": 2210}, "height": 224, "width": 224,
     "pipeline": "9f2c..."}

Paths are relative: sources to SRC, masks to MASKDIR, outputs to DST.
"inputs" are the source's and mask's byte counts when the copy was made (a
file replaced by another of a different size is augmented again on a
rerun), "sizes" the output files' byte counts, "height" and "width" the
augmented image's, and "pipeline" a fingerprint of everything besides the
key that decides the output bytes (steps, seed, mode, decode limit, output
format and quality).

While a job runs, each record is appended as soon as its files are in place,
so a run that is stopped in any way leaves a manifest of what it finished. At
the end, and when a run is interrupted, the manifest is rewritten in sorted
order (by source, then copy) through a temporary file and a rename, so the
final manifest is the same whatever the worker count or engine.
"""

from __future__ import annotations

import json
import os
import pathlib
from collections.abc import Iterable, Mapping
from typing import Any, TextIO

NAME = "manifest.jsonl"

Record = dict[str, Any]


def path(dst: pathlib.Path) -> pathlib.Path:
    return dst / NAME


def line(record: Mapping[str, Any]) -> str:
    return json.dumps(record, sort_keys=False, separators=(", ", ": ")) + "\n"


def read(dst: pathlib.Path) -> dict[tuple[str, int], Record]:
    """The records of an existing manifest by (source, copy); the last record of a copy wins.

    Lines that are not whole records (a line cut short when a process was
    killed mid-write) are ignored.
    """
    records: dict[tuple[str, int], Record] = {}
    try:
        text = path(dst).read_text(encoding="utf-8", errors="surrogateescape")
    except FileNotFoundError:
        return records
    for raw in text.splitlines():
        try:
            record = json.loads(raw)
            records[(record["source"], record["copy"])] = record
        except (ValueError, TypeError, KeyError):
            continue
    return records


def is_done(record: Record | None, dst: pathlib.Path, expected: Mapping[str, Any]) -> bool:
    """Whether ``record`` describes the expected copy and its output files are there, with their sizes."""
    if record is None or any(record.get(k) != v for k, v in expected.items()):
        return False
    sizes = record.get("sizes", {})
    for role, relative in record["outputs"].items():
        try:
            if os.stat(dst / relative).st_size != sizes.get(role):
                return False
        except OSError:
            return False
    return True


def rewrite(dst: pathlib.Path, records: Iterable[Record]) -> None:
    """Replace the manifest with ``records`` sorted by (source, copy), atomically."""
    ordered = sorted(records, key=lambda r: (r["source"], r["copy"]))
    final = path(dst)
    temporary = final.with_name(f".{NAME}.tessalumen-augment-{os.getpid()}")
    try:
        with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as file:
            file.writelines(line(r) for r in ordered)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, final)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


class Appender:
    """Appends records to the manifest as copies finish (one writer: the job's main thread)."""

    def __init__(self, dst: pathlib.Path) -> None:
        self._file: TextIO = open(path(dst), "a", encoding="utf-8", errors="surrogateescape")

    def add(self, record: Record) -> None:
        self._file.write(line(record))
        self._file.flush()

    def close(self) -> None:
        self._file.close()
