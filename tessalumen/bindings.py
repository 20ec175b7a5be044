"""Call bindings: a target's input together with where its "write" outputs go.

``tessalumen.Pipeline`` builds these itself from its ``write=`` argument.
They are public for code that calls the low-level ``_tessalumen`` module
directly: ``apply_targets`` takes, per target, either the source alone or a
``Binding`` of the source and one destination per "write" output.
"""

from __future__ import annotations

import os
from typing import Any, Union

PathLike = Union[str, "os.PathLike[str]"]


class Destination:
    """One file that a "write" output replaces atomically. ``path``: str or path-like."""

    __slots__ = ("path",)

    def __init__(self, path: PathLike) -> None:
        self.path = path

    @property
    def _destination(self) -> PathLike:  # read by the native module
        return self.path

    def __repr__(self) -> str:
        return f"Destination({self.path!r})"


class Binding:
    """A target's source (array, encoded bytes or path) and the destinations of its "write" outputs.

    ``Binding(image, "out/0001.jpg")`` binds one write output; give as many
    destinations as the target declares "write" outputs, in their order. The
    file format follows the destination's suffix (.png, .jpg, .jpeg) unless
    the output declares one.
    """

    __slots__ = ("source", "destinations")

    def __init__(self, source: Any, *destinations: PathLike) -> None:
        self.source = source
        self.destinations = tuple(Destination(d) for d in destinations)

    @property
    def _source(self) -> Any:  # read by the native module
        return self.source

    @property
    def _write_bindings(self) -> tuple[Destination, ...]:  # read by the native module
        return self.destinations

    def __repr__(self) -> str:
        paths = "".join(f", {d.path!r}" for d in self.destinations)
        return f"Binding(<{describe_source(self.source)}>{paths})"


def describe_source(source: object) -> str:
    """A short description of a call input for error notes: shape and dtype, byte count, or path."""
    if isinstance(source, Binding):
        source = source.source
    shape = getattr(source, "shape", None)
    if shape is not None:
        return f"{'x'.join(map(str, shape))} {getattr(source, 'dtype', '')} array"
    if isinstance(source, memoryview):
        return f"{source.nbytes} encoded bytes"
    if isinstance(source, (bytes, bytearray)):
        return f"{len(source)} encoded bytes"
    if isinstance(source, (str, os.PathLike)):
        return f"file {os.fspath(source)!r}"
    return type(source).__name__
