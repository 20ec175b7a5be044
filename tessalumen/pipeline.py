"""``tessalumen.Pipeline``: a friendly, picklable front for ``_tessalumen.Pipeline``.

The native pipeline does all the work; this class builds its arguments from
typed transforms and simple target forms, turns a call's inputs into the
module's bindings and its result tuples into a dict, pickles through the
module's key snapshot and restore hooks, and adds context to errors as
exception notes (the module's own message is never changed).
"""

from __future__ import annotations

import operator
import os
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _tessalumen

from . import serialization
from .bindings import Binding, PathLike, describe_source
from .targets import DEFAULT_MAX_PIXELS, Source, resolve, result_keys, write_counts
from .transforms import Transform, as_transform

MODES = ("reference", "compiled", "staged-fresh", "staged-reuse")

SOURCE_WITH_DECLARATIONS = ("source= applies to the 'image' and 'image+mask' targets; "
                            "a target declaration states its own \"carrier\"")
BAD_SEED = "seed must be an integer, not {type!r}"
TOO_MANY_INPUTS = "this pipeline takes {count} input(s) ({names}), got {given} positional"
UNKNOWN_INPUT = "unexpected input {name!r}; this pipeline's targets are: {names}"
INPUT_TWICE = "input {name!r} given twice"
MISSING_INPUT = "missing input for target {name!r}; this pipeline's targets are: {names}"
UNKNOWN_WRITE = "write= names {name!r}, which is not a target with \"write\" outputs ({names})"
TORCH_MISSING = "tensor=True needs PyTorch: pip install tessalumen[torch]"
FORKED_IMPLICIT_KEY = (
    "a tessalumen Pipeline was called without a key in a process other than the one that built or "
    "unpickled it (a forked worker?). Every such process continues the same key sequence, so workers "
    "repeat each other's augmentations. Pass key= for each call (for example derived from the epoch and "
    "the sample index), or use tessalumen.torch.AugmentedDataset.")

_MISSING = object()


class ImplicitKeyWarning(UserWarning):
    """An implicit-key call in a forked process: its keys repeat those of its siblings."""


class _Forks:
    """How many forks lie between this process and the one that imported the package."""

    generation = 0

    @classmethod
    def after_fork_in_child(cls) -> None:
        cls.generation += 1


os.register_at_fork(after_in_child=_Forks.after_fork_in_child)


class Pipeline:
    """A randomized augmentation pipeline over images and their masks.

    ``Pipeline([RandomCrop(height=224, width=224), HorizontalFlip()], seed=0,
    targets="image+mask")`` builds it once; each call ``pipeline(image,
    mask)`` draws one set of parameters and applies it to every target, so
    masks stay aligned with their images, and returns a dict of outputs
    (``{"image": ..., "mask": ...}``).

    Arguments:

    - ``transforms``: typed transforms from ``tessalumen.transforms``, or
      plain transform dicts (the module's wire format; unknown keys are
      refused).
    - ``seed``: 0 to 2**64 - 1. Seed and call key together fix every random
      decision: the same seed, key and inputs always give the same bytes.
    - ``mode``: "compiled" (default; fused fast paths), "reference",
      "staged-fresh" or "staged-reuse". Modes change buffer handling only,
      never the sampled parameters.
    - ``targets``: "image" (default), "image+mask", or a list of target
      declarations (``image_target(...)``, ``mask_target(...)`` or the
      module's dicts). Each target's name is its result key and the keyword
      of its input.
    - ``source``: for "image" and "image+mask", what the inputs are: "array"
      (NumPy uint8, default), "encoded" (JPEG/PNG bytes) or "path" (files).
    - ``tensor``: return CHW float32/uint8 outputs as ``torch`` tensors that
      share the returned array's memory (no copy). With "image" and
      "image+mask" it also makes the image output CHW.
    - ``max_pixels``: the decoding limit for encoded and file inputs that do
      not set their own (default ``DEFAULT_MAX_PIXELS``, 100 million pixels;
      None switches it off).
    - ``copy_arrays``: hand the module a private copy of every array input.
      A call that reads a caller's contiguous array in place keeps the
      interpreter lock for its whole native part (so the array cannot change
      under it); with a copy the native part runs without the lock and calls
      from several threads run in parallel, at the cost of copying the input.
      Encoded and file inputs never keep the lock.

    Calls: ``pipeline(image, mask, key=None, write=None)``. Inputs go by
    position in target order or by target name. ``key`` (0 to 2**64 - 1)
    selects the call's random stream; without it the pipeline uses its next
    implicit key (0, 1, 2, ... in call order). ``write`` maps target names to
    the destination path (or list of paths) of their "write" outputs.
    """

    def __init__(self, transforms: Sequence[Transform | Mapping[str, Any]] = (), seed: int = 0, *,
                 mode: str = "compiled", targets: str | Sequence[Mapping[str, Any]] = "image",
                 source: Source | None = None, tensor: bool = False, max_pixels: int | None = DEFAULT_MAX_PIXELS,
                 copy_arrays: bool = False) -> None:
        if not isinstance(targets, str) and source is not None:
            raise ValueError(SOURCE_WITH_DECLARATIONS)
        self._build(transforms, seed, mode, targets, source or "array", tensor, max_pixels, copy_arrays, None)

    def _build(self, transforms: Sequence[Transform | Mapping[str, Any]], seed: int, mode: str,
               targets: str | Sequence[Mapping[str, Any]], source: Source, tensor: bool, max_pixels: int | None,
               copy_arrays: bool, next_key: int | None) -> None:
        steps = tuple(_step(i, t) for i, t in enumerate(transforms))
        seed = _seed(seed)
        declarations = resolve(targets, source=source, tensor=tensor, max_pixels=max_pixels)
        specs = [step.to_dict() for step in steps]
        try:
            if next_key is None:
                native = _tessalumen.Pipeline(specs, seed, mode, declarations)
            else:
                native = _tessalumen.Pipeline._restore(specs, seed, mode, declarations, next_key)
        except Exception as error:
            _note_construction_error(error, steps, declarations)
            raise
        plan = [(name, t, o, tensor and is_tensor) for name, t, o, is_tensor in result_keys(declarations)]
        if any(is_tensor for *_, is_tensor in plan):
            try:
                import torch
            except ImportError as error:
                raise ImportError(TORCH_MISSING) from error
            self._from_numpy = torch.from_numpy

        self._native = native
        self._steps = steps
        self._seed = seed
        self._mode = mode
        self._targets_argument = targets if isinstance(targets, str) else declarations
        self._declarations = declarations
        self._source = source
        self._tensor = bool(tensor)
        self._max_pixels = max_pixels
        self._copy_arrays = bool(copy_arrays)
        self._names = tuple(d["name"] for d in declarations)
        self._count = len(declarations)
        self._write_counts = write_counts(declarations)
        self._plan = tuple(plan)
        # The common case, one returned array of one target, skips the general loop.
        single = len(plan) == 1 and not plan[0][3] and plan[0][1:3] == (0, 0)
        self._single = plan[0][0] if single else None
        self._generation = _Forks.generation

    # --- calls ---------------------------------------------------------------

    def __call__(self, *inputs: Any, key: int | None = None, write: Mapping[str, PathLike | Sequence[PathLike]]
                 | None = None, **named: Any) -> dict[str, Any]:
        """Augment one set of inputs; see the class documentation for the arguments."""
        bindings = inputs
        if named or write is not None or len(inputs) != self._count or self._copy_arrays:
            bindings = self._bindings(inputs, named, write)
        if key is None and self._generation != _Forks.generation:
            self._warn_forked()
        try:
            results = self._native.apply_targets(bindings, key)
        except Exception as error:
            self._note_call_error(error, bindings, key)
            raise
        if self._single is not None:
            return {self._single: results[0][0]}
        return {name: self._from_numpy(results[t][o]) if tensor else results[t][o]
                for name, t, o, tensor in self._plan}

    def _bindings(self, inputs: tuple, named: dict[str, Any],
                  write: Mapping[str, PathLike | Sequence[PathLike]] | None) -> tuple:
        names = self._names
        listing = ", ".join(names)
        if len(inputs) > self._count:
            raise TypeError(TOO_MANY_INPUTS.format(count=self._count, names=listing, given=len(inputs)))
        values = list(inputs) + [_MISSING] * (self._count - len(inputs))
        for name, value in named.items():
            if name not in names:
                if value is None:
                    continue  # pipeline(image, mask=None) on an image-only pipeline
                raise TypeError(UNKNOWN_INPUT.format(name=name, names=listing))
            index = names.index(name)
            if values[index] is not _MISSING:
                raise TypeError(INPUT_TWICE.format(name=name))
            values[index] = value
        for name, value in zip(names, values):
            if value is _MISSING:
                raise TypeError(MISSING_INPUT.format(name=name, names=listing))
        if self._copy_arrays:
            values = [_private_copy(v) for v in values]
        for name, destinations in (write or {}).items():
            index = names.index(name) if name in names else -1
            if index < 0 or not self._write_counts[index]:
                writers = ", ".join(n for n, c in zip(names, self._write_counts) if c) or "none"
                raise ValueError(UNKNOWN_WRITE.format(name=name, names=writers))
            if isinstance(destinations, (str, os.PathLike)):
                destinations = (destinations,)
            values[index] = Binding(values[index], *destinations)
        return tuple(values)

    def _warn_forked(self) -> None:
        self._generation = _Forks.generation  # once per pipeline and process
        warnings.warn(FORKED_IMPLICIT_KEY, ImplicitKeyWarning, stacklevel=3)

    def _note_call_error(self, error: Exception, bindings: object, key: int | None) -> None:
        call_key = key if key is not None else _safe_next_key(self)
        key_text = str(key) if key is not None else "implicit" if call_key is None else f"{call_key} (implicit)"
        if not (isinstance(bindings, tuple) and len(bindings) == self._count):
            error.add_note(f"tessalumen call with key {key_text}")
            return
        inputs = "; ".join(f"{name}: {describe_source(b)}" for name, b in zip(self._names, bindings))
        error.add_note(f"tessalumen call with key {key_text}, inputs {inputs}")
        if isinstance(error, (ValueError, RuntimeError)) and call_key is not None:
            step = self._failing_step(error, bindings, call_key)
            if step is not None:
                error.add_note(f"raised by step {step}: {self._steps[step]!r}")

    def _failing_step(self, error: Exception, bindings: tuple, key: int) -> int | None:
        """The first step whose prefix of the pipeline fails the same way on the same inputs.

        Steps draw their parameters in order from one stream, so a prefix
        samples exactly what the whole pipeline samples for its steps. The
        probes return arrays only, so they never write files. Runs only when
        a call has failed.
        """
        sources = tuple(b.source if isinstance(b, Binding) else b for b in bindings)
        probe_targets = [dict(d, outputs=[{"type": "return_array"}]) for d in self._declarations]
        specs = [step.to_dict() for step in self._steps]
        for end in range(len(specs) + 1):
            try:
                _tessalumen.Pipeline(specs[:end], self._seed, self._mode, probe_targets).apply_targets(sources, key)
            except Exception as probe:
                if type(probe) is type(error) and str(probe) == str(error):
                    return end - 1 if end else None
                return None
        return None

    # --- properties ----------------------------------------------------------

    @property
    def transforms(self) -> tuple[Transform, ...]:
        """The steps, in order, as typed transforms."""
        return self._steps

    @property
    def seed(self) -> int:
        return self._seed

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def targets(self) -> list[dict[str, Any]]:
        """The target declarations as the module received them (a copy)."""
        return [dict(d, outputs=[dict(o) for o in d["outputs"]]) for d in self._declarations]

    @property
    def target_names(self) -> tuple[str, ...]:
        """The targets' names: the keywords of a call's inputs, in order."""
        return self._names

    @property
    def tensor(self) -> bool:
        return self._tensor

    @property
    def copy_arrays(self) -> bool:
        return self._copy_arrays

    @property
    def next_key(self) -> int:
        """The key that the next call without a key will use."""
        return self._native._snapshot_next_key()

    @property
    def native(self) -> _tessalumen.Pipeline:
        """The low-level ``_tessalumen.Pipeline`` behind this one (shares its key sequence)."""
        return self._native

    def __repr__(self) -> str:
        steps = ", ".join(map(repr, self._steps))
        targets = self._targets_argument if isinstance(self._targets_argument, str) else list(self._names)
        extra = "".join(f", {name}={value!r}" for name, value, default in (
            ("source", self._source, "array"), ("tensor", self._tensor, False),
            ("copy_arrays", self._copy_arrays, False)) if value != default)
        return f"Pipeline([{steps}], seed={self._seed}, mode={self._mode!r}, targets={targets!r}{extra})"

    # --- serialization and pickling ------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """A plain description (JSON and YAML compatible) that ``from_dict`` rebuilds exactly.

        It holds the configuration, not the position in the implicit key
        sequence: a rebuilt pipeline starts at key 0 (pickling keeps it).
        """
        return serialization.describe(self)

    @classmethod
    def from_dict(cls, description: Mapping[str, Any]) -> Pipeline:
        """Rebuild a pipeline from ``to_dict()``; errors name the offending field."""
        return cls(**serialization.arguments(description))

    def save(self, path: PathLike) -> None:
        """Write ``to_dict()`` to a .json, .yaml or .yml file (YAML needs PyYAML)."""
        serialization.save(self.to_dict(), path)

    @classmethod
    def load(cls, path: PathLike) -> Pipeline:
        """Read a pipeline written by ``save``."""
        return cls.from_dict(serialization.load(path))

    def __getstate__(self) -> dict[str, Any]:
        return {"description": self.to_dict(), "next_key": self._native._snapshot_next_key()}

    def __setstate__(self, state: dict[str, Any]) -> None:
        arguments = serialization.arguments(state["description"])
        targets = arguments.pop("targets")
        source: Source = arguments.pop("source", None) or "array"
        self._build(arguments.pop("transforms"), arguments.pop("seed"), arguments.pop("mode"), targets, source,
                    next_key=state["next_key"], **arguments)


def _step(index: int, step: Transform | Mapping[str, Any]) -> Transform:
    try:
        return as_transform(step, f"step {index}: ")
    except (TypeError, ValueError) as error:
        error.add_note(f"in step {index}: {step!r}")
        raise


def _seed(seed: object) -> int:
    if isinstance(seed, bool):
        raise TypeError(BAD_SEED.format(type=type(seed).__name__))
    try:
        return operator.index(seed)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(BAD_SEED.format(type=type(seed).__name__)) from None


def _safe_next_key(pipeline: Pipeline) -> int | None:
    try:
        return pipeline._native._snapshot_next_key()
    except Exception:
        return None


def _note_construction_error(error: Exception, steps: tuple[Transform, ...], declarations: list[dict]) -> None:
    """Name the target declaration or the step that a construction error comes from, when one alone fails."""
    def fails_alike(specs: list[dict], targets: list) -> bool:
        try:
            _tessalumen.Pipeline(specs, 0, "reference", targets)
        except Exception as probe:
            return type(probe) is type(error) and str(probe) == str(error)
        return False

    for index, declaration in enumerate(declarations):
        if fails_alike([], [declaration]):
            error.add_note(f"in target declaration {index}: {declaration!r}")
            return
    for index, step in enumerate(steps):
        if fails_alike([step.to_dict()], declarations):
            error.add_note(f"in step {index}: {step!r}")
            return


def _private_copy(value: object) -> object:
    """A copy of an array input that the module reads without the interpreter lock.

    The module borrows C-contiguous arrays in place, holding the lock, and
    copies any other array before it releases the lock. Copying into rows
    one element wider and passing the view of the original width gives it a
    private, non-contiguous array of the same pixels.
    """
    if not isinstance(value, np.ndarray) or value.ndim < 2:
        return value
    height, width = value.shape[:2]
    padded = np.empty((height, width + 1) + value.shape[2:], dtype=value.dtype)
    view = padded[:, :width]
    view[...] = value
    return view
