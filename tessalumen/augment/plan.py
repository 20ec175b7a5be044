"""What an augmentation job does: the sources it finds, their masks, call keys and output paths.

Planning reads directory listings only; no image is opened. Every path in a
plan is relative (POSIX separators) to its root folder, so a plan, its keys
and the manifest do not depend on where the folders are mounted.

Call keys. Copy ``c`` of the source at relative path ``p`` is augmented with
the key ``derive_key(p, c)``: the first 8 bytes, read little-endian, of
BLAKE2b(digest_size=8, person=KEY_PERSON) over the UTF-8 bytes of ``p``
(undecodable bytes of a file name kept as they are), a zero byte, and ``c`` in
decimal. The pipeline's seed and this key together select the call's random
stream, so an output depends on the pipeline, its seed, the source's bytes,
its relative path and the copy index, and on nothing else: not on the worker
count, the engine, the order of work or which files ran before.

Output paths mirror the source tree. Without masks, copy ``c`` of
``a/b/x.jpg`` goes to ``a/b/x-{c:02d}.jpg``; with masks, images go under
``images/`` and masks under ``masks/`` (``masks/a/b/x-{c:02d}.png``). Two
sources of one folder whose names differ only in suffix (``x.jpg``,
``x.png``) keep the suffix in the output stem (``x_jpg-00.jpg``) so that
their outputs stay apart.
"""

from __future__ import annotations

import hashlib
import os
import pathlib
from collections import defaultdict
from collections.abc import Iterator
from dataclasses import dataclass

IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png")
MASK_SUFFIX = ".png"
FORMAT_SUFFIX = {"jpeg": ".jpg", "png": ".png"}
KEY_PERSON = b"tessalumen-aug1"

NO_MASK = "no mask: expected {stem}.png in {folder}"
SEVERAL_MASKS = "several masks match: {names}"


@dataclass(frozen=True)
class Copy:
    """One augmented copy of a source: its index, call key and output paths (relative to DST)."""

    index: int
    key: int
    image: str
    mask: str | None


@dataclass(frozen=True)
class SourceFile:
    """One source image (relative to SRC), its mask (relative to MASKDIR) and its copies.

    ``problem`` is set when the source cannot be augmented (its mask is
    missing or ambiguous); such a file is reported as failed without being
    read.
    """

    source: str
    mask: str | None
    copies: tuple[Copy, ...]
    problem: str | None = None


def derive_key(relative_path: str, copy: int) -> int:
    """The call key of copy ``copy`` of the source at ``relative_path`` (see the module documentation)."""
    digest = hashlib.blake2b(digest_size=8, person=KEY_PERSON)
    digest.update(os.fsencode(relative_path))
    digest.update(b"\0")
    digest.update(str(copy).encode("ascii"))
    return int.from_bytes(digest.digest(), "little")


def walk(root: pathlib.Path, suffixes: tuple[str, ...], exclude: tuple[pathlib.Path, ...] = ()) -> list[str]:
    """Relative POSIX paths of the files under ``root`` with one of ``suffixes`` (any case), sorted.

    Hidden files and folders (names starting with ".") are skipped, and so
    are the ``exclude`` folders (an output folder inside the source folder).
    Symbolic links to files are followed; links to folders are not.
    """
    excluded = {os.path.realpath(p) for p in exclude}
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".")
                               and os.path.realpath(os.path.join(folder, d)) not in excluded)
        relative = pathlib.PurePath(folder).relative_to(root)
        for name in files:
            if not name.startswith(".") and os.path.splitext(name)[1].lower() in suffixes:
                found.append((relative / name).as_posix())
    return sorted(found)


def plan(src: pathlib.Path, dst: pathlib.Path, copies: int, output_format: str | None,
         masks: pathlib.Path | None = None) -> list[SourceFile]:
    """The job's sources in sorted order, with their masks, keys and output paths.

    ``output_format`` is "jpeg", "png", or None to keep each source's own
    format (and suffix).
    """
    sources = walk(src, IMAGE_SUFFIXES, exclude=(dst,))
    mask_index = _index_masks(masks, exclude=(dst,)) if masks is not None else None
    stems = _output_stems(sources)
    planned = []
    for source in sources:
        path = pathlib.PurePosixPath(source)
        suffix = FORMAT_SUFFIX[output_format] if output_format else path.suffix.lower()
        stem = stems[source]
        mask, problem = None, None
        if mask_index is not None:
            candidates = mask_index.get((path.parent.as_posix(), path.stem), [])
            if len(candidates) == 1:
                mask = candidates[0]
            elif candidates:
                problem = SEVERAL_MASKS.format(names=", ".join(candidates))
            else:
                problem = NO_MASK.format(stem=path.stem, folder=masks / path.parent)
        image_folder = ("images" / path.parent) if mask_index is not None else path.parent
        copies_here = tuple(
            Copy(index=c, key=derive_key(source, c),
                 image=(image_folder / f"{stem}-{c:02d}{suffix}").as_posix(),
                 mask=("masks" / path.parent / f"{stem}-{c:02d}{MASK_SUFFIX}").as_posix()
                 if mask_index is not None else None)
            for c in range(copies))
        planned.append(SourceFile(source, mask, copies_here, problem))
    return planned


def _index_masks(masks: pathlib.Path, exclude: tuple[pathlib.Path, ...]) -> dict[tuple[str, str], list[str]]:
    index: dict[tuple[str, str], list[str]] = defaultdict(list)
    for relative in walk(masks, (MASK_SUFFIX,), exclude):
        path = pathlib.PurePosixPath(relative)
        index[(path.parent.as_posix(), path.stem)].append(relative)
    return index


def _output_stems(sources: list[str]) -> dict[str, str]:
    """Each source's output stem: its own, or stem_suffix where two names of a folder share a stem."""
    groups: dict[tuple[str, str], list[str]] = defaultdict(list)
    for source in sources:
        path = pathlib.PurePosixPath(source)
        groups[(path.parent.as_posix(), path.stem)].append(source)
    stems = {}
    for (_, stem), members in groups.items():
        for source in members:
            suffix = pathlib.PurePosixPath(source).suffix
            stems[source] = stem if len(members) == 1 else f"{stem}_{suffix[1:]}"
    return stems


def pending(sources: list[SourceFile], done: set[tuple[str, int]]) -> Iterator[SourceFile]:
    """The sources with copies left to make, each with only those copies."""
    for item in sources:
        left = tuple(c for c in item.copies if (item.source, c.index) not in done)
        if left:
            yield SourceFile(item.source, item.mask, left, item.problem)
