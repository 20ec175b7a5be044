"""Pipeline descriptions: the plain dict behind ``to_dict``/``from_dict`` and pipeline files.

A description is JSON and YAML compatible::

    {"format_version": 1, "seed": 42, "mode": "compiled",
     "transforms": [{"type": "RandomCrop", "height": 224, "width": 224, "p": 1.0}, ...],
     "targets": "image+mask", "source": "array", "max_pixels": 100000000,
     "tensor": false, "copy_arrays": false}

"transforms" holds the module's transform dictionaries, complete (every key,
"p" included), so a description rebuilds the same steps whatever the package
defaults become. "targets" is "image", "image+mask" or the module's list of
target declarations. Files are read with JSON or PyYAML's safe loader only:
no object in a file is ever constructed from a tag or a class name.
"""

from __future__ import annotations

import json
import os
import pathlib
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from .targets import DEFAULT_MAX_PIXELS, SHORTHANDS
from .transforms import from_dict as transform_from_dict

if TYPE_CHECKING:
    from .pipeline import Pipeline

FORMAT_VERSION = 1

NOT_A_DESCRIPTION = "a pipeline description must be a dict, not {type!r}"
MISSING = "pipeline description: missing field {field!r}"
UNKNOWN_FIELD = "pipeline description: unknown field {field!r}; fields are: {fields}"
WRONG_TYPE = "pipeline description: field {field!r} must be {expected}, not {type!r}"
UNSUPPORTED_VERSION = ("pipeline description: unsupported format_version {version!r}; "
                       "this version of tessalumen reads format_version {supported}")
IN_FIELD = "pipeline description: field {field!r}: {message}"
NOT_PLAIN = "cannot describe {type!r} in a pipeline description (field {field!r}); use plain numbers, strings and lists"
BAD_SUFFIX = "{path}: a pipeline file must end in .json, .yaml or .yml"
NOT_PARSED = "{path}: not a valid {kind} pipeline file: {error}"
YAML_MISSING = "YAML pipeline files need PyYAML: pip install tessalumen[yaml]"

_FIELDS: dict[str, tuple[str, type | tuple[type, ...]]] = {
    # field: (expected, accepted types); the first five are required.
    "format_version": ("an integer", int),
    "transforms": ("a list", list),
    "seed": ("an integer", int),
    "mode": ("a string", str),
    "targets": ("'image', 'image+mask' or a list", (str, list)),
    "source": ("a string", str),
    "max_pixels": ("an integer or null", (int, type(None))),
    "tensor": ("true or false", bool),
    "copy_arrays": ("true or false", bool),
}
_REQUIRED = ("format_version", "transforms", "seed", "mode", "targets")
_DEFAULTS = {"source": "array", "max_pixels": DEFAULT_MAX_PIXELS, "tensor": False, "copy_arrays": False}


def describe(pipeline: Pipeline) -> dict[str, Any]:
    """The description of a pipeline (see the module documentation)."""
    targets = pipeline._targets_argument
    description = {
        "format_version": FORMAT_VERSION,
        "seed": pipeline.seed,
        "mode": pipeline.mode,
        "transforms": [step.to_dict() for step in pipeline.transforms],
        "targets": targets if isinstance(targets, str) else pipeline.targets,
    }
    if isinstance(targets, str):
        description.update(source=pipeline._source, max_pixels=pipeline._max_pixels)
    description.update(tensor=pipeline.tensor, copy_arrays=pipeline.copy_arrays)
    return _plain(description, "")


def arguments(description: Mapping[str, Any]) -> dict[str, Any]:
    """The ``Pipeline`` arguments a description stands for, every field checked first."""
    if not isinstance(description, Mapping):
        raise TypeError(NOT_A_DESCRIPTION.format(type=type(description).__name__))
    for field in description:
        if field not in _FIELDS:
            raise ValueError(UNKNOWN_FIELD.format(field=field, fields=", ".join(_FIELDS)))
    for field in _REQUIRED:
        if field not in description:
            raise ValueError(MISSING.format(field=field))
    for field, value in description.items():
        expected, types = _FIELDS[field]
        if not isinstance(value, types) or (isinstance(value, bool) and bool not in _as_tuple(types)):
            raise TypeError(WRONG_TYPE.format(field=field, expected=expected, type=type(value).__name__))
    if description["format_version"] != FORMAT_VERSION:
        raise ValueError(UNSUPPORTED_VERSION.format(version=description["format_version"], supported=FORMAT_VERSION))
    targets = description["targets"]
    if isinstance(targets, str) and targets not in SHORTHANDS:
        raise ValueError(IN_FIELD.format(field="targets", message=f"expected 'image' or 'image+mask', got {targets!r}"))
    transforms = []
    for index, wire in enumerate(description["transforms"]):
        try:
            transforms.append(transform_from_dict(wire))
        except (TypeError, ValueError) as error:
            raise type(error)(IN_FIELD.format(field=f"transforms[{index}]", message=error)) from error
    result = {key: description.get(key, default) for key, default in _DEFAULTS.items()}
    result.update(transforms=transforms, seed=description["seed"], mode=description["mode"], targets=targets)
    if not isinstance(targets, str):
        result["source"] = None
    return result


def save(description: Mapping[str, Any], path: os.PathLike[str] | str) -> None:
    """Write a description as JSON or YAML, by the file's suffix."""
    path = pathlib.Path(path)
    kind = _kind(path)
    if kind == "JSON":
        text = json.dumps(description, indent=2) + "\n"
    else:
        text = _yaml().safe_dump(dict(description), sort_keys=False)
    path.write_text(text, encoding="utf-8")


def load(path: os.PathLike[str] | str) -> Any:
    """Read the data of a JSON or YAML pipeline file (checked by ``arguments``)."""
    path = pathlib.Path(path)
    kind = _kind(path)
    text = path.read_text(encoding="utf-8")
    if kind == "JSON":
        try:
            return json.loads(text)
        except json.JSONDecodeError as error:
            raise ValueError(NOT_PARSED.format(path=path, kind=kind, error=error)) from error
    yaml = _yaml()
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as error:
        raise ValueError(NOT_PARSED.format(path=path, kind=kind, error=error)) from error


def _kind(path: pathlib.Path) -> str:
    suffix = path.suffix.lower()
    if suffix == ".json":
        return "JSON"
    if suffix in (".yaml", ".yml"):
        return "YAML"
    raise ValueError(BAD_SUFFIX.format(path=path))


def _yaml() -> Any:
    try:
        import yaml  # type: ignore[import-untyped]
    except ImportError as error:
        raise ImportError(YAML_MISSING) from error
    return yaml


def _as_tuple(types: type | tuple[type, ...]) -> tuple[type, ...]:
    return types if isinstance(types, tuple) else (types,)


def _plain(value: Any, field: str) -> Any:
    """``value`` with tuples as lists and NumPy scalars as Python numbers; other objects refused."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, Mapping):
        return {str(k): _plain(v, f"{field}.{k}" if field else str(k)) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v, f"{field}[{i}]") for i, v in enumerate(value)]
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if hasattr(value, "item") and getattr(value, "shape", None) == ():
        return _plain(value.item(), field)
    raise TypeError(NOT_PLAIN.format(type=type(value).__name__, field=field))
